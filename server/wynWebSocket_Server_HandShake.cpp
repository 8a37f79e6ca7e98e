/*
 * Turns the head of an upgrade request into a running server connection and judges the credentials
 * it carries. DoHandshake parses the header lines, checks key and version, picks a sub-protocol,
 * tests the origin, reads the extensions and then writes the 101 answer as one group; a failed
 * check goes through RefuseUpgrade, which ends in an exception. AuthenticateConnection picks a
 * scheme from the server's options and the request, and leaves its verdict in the connection's
 * credentials object, which the later steps read. Session ids wait in a locked list and are
 * consumed when presented. The helpers in detail work on plain text and hold no connection state.
 */
#include "server/wynWebSocket_Server_HandShake.h"

#include <algorithm>

#include "foundation/wynBase_Classes.h"
#include "foundation/wynBase_Helpers.h"
#include "foundation/wynWebSocket_Helpers.h"
#include "platform/net/IdURI.h"
#include "platform/rtl/SysUtils.h"
#include "server/wynWebSocket_Server.h"
#include "websocket/wynWebSocket_Frames.h"

namespace wyn {

namespace {

const std::string kServerLine = std::string("Server: ") + kwynServerSoftware;

// The unsigned char matters: with a signed one, a byte such as 0xAF would shift to a negative
// index. Here it gives 10 and 15, so "AF".
std::string HexOf(const std::string& aBytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : aBytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Credentials of a connection

void TwynWSConnectionAuthentication::Assign(const TPersistent* Source) {
    // The session id is copied as stored, not through SessionID(), so copying a source that has no
    // id yet does not create one. A source of another type, or null, fails the cast and goes to
    // the base class.
    if (auto* src = dynamic_cast<const TwynWSConnectionAuthentication*>(Source)) {
        Authenticated = src->Authenticated;
        AuthType = src->AuthType;
        User = src->User;
        Password = src->Password;
        FSessionID = src->FSessionID;
        return;
    }
    TPersistent::Assign(Source);
}

const std::string& TwynWSConnectionAuthentication::SessionID() {
    // Reading has a side effect: the first read fixes the id, and later reads repeat it until
    // SetSessionID changes it. Setting an empty text makes the next read draw a new token.
    if (FSessionID.empty()) FSessionID = NewGuidToken();
    return FSessionID;
}

// ---------------------------------------------------------------------------------------------------
// The parsed request

TwynWSHandShakeServer_Base::TwynWSHandShakeServer_Base(const TStrings& aHeaders, const std::string& aKey3) {
    // List fields may come on several lines and are gathered here before they are tested. Fields
    // with a single value go straight to their member, so the last such line wins.
    std::string upgrade, connection, protocols, extensions;
    bool requestLine = false;
    for (int i = 0; i < aHeaders.Count(); ++i) {
        const std::string line = aHeaders[i];
        if (line.empty()) break; // the head ends here; what follows is body or key bytes
        if (!requestLine) {
            requestLine = true;
            // "GET target HTTP/1.x": anything else, and HTTP/1.0, cannot upgrade.
            const size_t sp1 = line.find(' ');
            // The last space ends the target, so spaces inside it survive: "GET /a b HTTP/1.1" has
            // its spaces at 3, 6 and 8 and yields "/a b". With a single space sp1 equals sp2 and
            // the line is rejected.
            const size_t sp2 = line.rfind(' ');
            const std::string version = sp2 == std::string::npos ? std::string() : line.substr(sp2 + 1);
            if (sp1 == std::string::npos || sp2 <= sp1 || line.compare(0, sp1, "GET") != 0 ||
                !StartsWithText(version, "HTTP/1.") || version == "HTTP/1.0")
                throw TwynWSException("Error Decoding Header: GET");
            FGet = line.substr(sp1 + 1, sp2 - sp1 - 1);
            GETSeen = true;
            continue;
        }
        std::string_view name, value;
        // A line that is no header field is passed over; it does not fail the request.
        if (!ReadHeaderField(line, name, value)) continue;
        // Joins repeated lines into one list: "keep-alive" and then "Upgrade" become "keep-alive,
        // Upgrade", which the token tests below read as a whole.
        auto join = [&](std::string& aInto) {
            if (!aInto.empty()) aInto += ", ";
            aInto += value;
        };
        if (SameText(name, "Upgrade")) {
            UpgradeSeen = true;
            join(upgrade);
        } else if (SameText(name, "Connection")) {
            ConnectionSeen = true;
            join(connection);
        } else if (SameText(name, "Host")) {
            HostSeen = true;
            FHost = std::string(value);
        } else if (SameText(name, "Sec-WebSocket-Key")) {
            KeySeen = true;
            FKey = std::string(value);
        } else if (SameText(name, "Origin")) {
            OriginSeen = true;
            FOrigin = std::string(value);
        } else if (SameText(name, "Sec-WebSocket-Protocol")) {
            ProtocolsSeen = true;
            join(protocols);
        } else if (SameText(name, "Sec-WebSocket-Version")) {
            VersionSeen = true;
            FVersion = std::string(value);
        } else if (SameText(name, "Sec-WebSocket-Extensions")) {
            ExtensionsSeen = true;
            join(extensions);
        } else if (SameText(name, "Sec-WebSocket-Key1")) {
            Key1Seen = true;
            FKey1 = std::string(value);
        } else if (SameText(name, "Sec-WebSocket-Key2")) {
            Key2Seen = true;
            FKey2 = std::string(value);
        }
    }
    // Reached without a request line when the list is empty or its first line is blank.
    if (!GETSeen) throw TwynWSException("Error Decoding Header: GET");
    if (!HeaderListHasToken(upgrade, "websocket")) throw TwynWSException("Error Decoding Header: WebSocket");
    if (!HeaderListHasToken(connection, "Upgrade")) throw TwynWSException("Error Decoding Header: Upgrade");
    // Tests presence only. An empty Sec-WebSocket-Key passes here and is turned down by the key
    // check in DoHandshake.
    if (!KeySeen && !Key1Seen && !Key2Seen) throw TwynWSException("Error Decoding Header: WebSocket-Key");
    Protocols = protocols;
    Extensions = extensions;
    // The third key is kept only beside both others. Bytes past the eighth are cut off, and fewer
    // bytes simply give fewer digits.
    if (!FKey1.empty() && !FKey2.empty()) FKey3 = HexOf(aKey3.substr(0, 8));
}

namespace detail {

std::vector<std::string> TrimmedCommaList(const std::string& aText) {
    std::vector<std::string> out;
    size_t start = 0;
    // The bound includes the size itself so that an empty text or a trailing comma gets its last
    // pass without reading past the end. After the final entry start is size + 1, which stops the
    // loop. "a, ,b" gives "a" and "b".
    while (start <= aText.size()) {
        size_t end = aText.find(',', start);
        if (end == std::string::npos) end = aText.size();
        std::string entry = Trim(std::string_view(aText).substr(start, end - start));
        if (!entry.empty()) out.push_back(std::move(entry));
        start = end + 1;
    }
    return out;
}

std::string SelectSubProtocol(const std::string& aOffered, const std::string& aServerList) {
    const std::vector<std::string> offered = TrimmedCommaList(aOffered);
    if (offered.empty()) return {};
    const std::vector<std::string> ours = TrimmedCommaList(aServerList);
    // The client's offer is the outer loop, so its order of preference wins, but the server's
    // spelling is returned: offer "chat, superchat" against "SuperChat,Chat" gives "Chat".
    for (const std::string& o : offered)
        for (const std::string& s : ours)
            if (SameText(o, s)) return s;
    // None in common: the upgrade goes on without a sub-protocol, and the client decides.
    return {};
}

bool IsWebSocketKey(const std::string& aKey) {
    // 16 bytes in base64: 22 characters of the alphabet, the last of them free of the 4 bits that do
    // not exist, then "==".
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string key = Trim(aKey);
    // Fixes the length first, which keeps the indexes below in range.
    if (key.size() != 24 || key.compare(22, 2, "==") != 0) return false;
    for (size_t i = 0; i < 22; ++i) {
        // The position in the alphabet is the character's 6-bit value. 21 characters carry 126
        // bits and the 22nd adds the last 2 of 128, so its low 4 bits must be zero: only A, Q, g
        // and w (0, 16, 32, 48) pass there.
        const size_t at = kAlphabet.find(key[i]);
        if (at == std::string_view::npos) return false;
        if (i == 21 && (at & 0x0F) != 0) return false;
    }
    return true;
}

bool OriginAllowed(const std::string& aOrigin, const std::string& aMasks) {
    // Masks restrict only requests that name an origin. A mask list made of nothing but commas and
    // blanks counts as no masks.
    if (aOrigin.empty()) return true;
    const std::vector<std::string> masks = TrimmedCommaList(aMasks);
    if (masks.empty()) return true;
    return std::any_of(masks.begin(), masks.end(),
                       [&](const std::string& m) { return MatchesMaskText(aOrigin, m); });
}

std::vector<std::string> CORSOriginLines(const std::string& aOrigin, const std::string& aMasks) {
    // OriginAllowed also says yes to a missing origin and to an empty mask list, so both are ruled
    // out first; what remains is a real match.
    if (aOrigin.empty() || TrimmedCommaList(aMasks).empty() || !OriginAllowed(aOrigin, aMasks)) return {};
    // The origin goes back as sent: a header line must not be split by it.
    if (aOrigin.find_first_of("\r\n") != std::string::npos) return {};
    // Vary keeps a cache from handing an answer made for one origin to a page of another.
    return {"Access-Control-Allow-Origin: " + aOrigin, "Vary: Origin"};
}

std::string RequestOrigin(const TStrings& aHeaders) {
    std::string origin;
    // The "Origin: value" form is tried first; the loop then takes the first line in the other
    // form, whose prefix "origin=" is 7 characters long.
    if (GetHeaderField(aHeaders, "Origin", origin)) return origin;
    for (int i = 0; i < aHeaders.Count(); ++i) {
        const std::string& line = aHeaders[i];
        if (StartsText("origin=", line)) return line.substr(7);
    }
    return {};
}

std::vector<std::string> RFC6455AnswerLines(const std::string& aKey, const std::string& aProtocol) {
    std::vector<std::string> lines{"HTTP/1.1 101 Switching Protocols", "Upgrade: websocket",
                                   "Connection: Upgrade"};
    // Left out when nothing was agreed, because a client fails the connection if it is told a
    // sub-protocol it did not ask for.
    if (!aProtocol.empty()) lines.push_back("Sec-WebSocket-Protocol: " + aProtocol);
    lines.push_back("Sec-WebSocket-Accept: " + ComputeWebSocketAccept(aKey));
    lines.push_back(kServerLine);
    return lines;
}

std::vector<std::string> Hixie76AnswerLines(const TwynWSHandShakeServer_Base& aRequest,
                                            const std::string& aProtocol, bool aTLS) {
    return {"HTTP/1.1 101 WebSocket Protocol Handshake",
            "Upgrade: WebSocket",
            "Connection: Upgrade",
            "Sec-WebSocket-Origin: " + aRequest.Origin(),
            std::string(aTLS ? "Sec-WebSocket-Location: wss://" : "Sec-WebSocket-Location: ws://") +
                aRequest.Host() + aRequest.Get(),
            "Sec-WebSocket-Protocol: " + (aProtocol.empty() ? std::string("*") : aProtocol),
            kServerLine};
}

std::vector<std::string> DecodedPathSegments(const std::string& aTarget) {
    // Splitting comes before decoding, so an encoded slash stays inside its segment:
    // "/wyn/auth/url/bob/a%2Fb" gives "", "wyn", "auth", "url", "bob" and "a/b". Without a "?" the
    // whole target is the path.
    const std::string path = aTarget.substr(0, aTarget.find('?'));
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        // Empty segments are kept because callers pick items by position. The result has at least
        // one item, even for an empty target, and a trailing "/" adds an empty one.
        const size_t end = path.find('/', start);
        out.push_back(TIdURI::URLDecode(std::string_view(path).substr(
            start, end == std::string::npos ? std::string::npos : end - start)));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

bool SplitBasicCredentials(const std::string& aCredentials, std::string& aUser, std::string& aPassword) {
    const size_t colon = aCredentials.find(':');
    // Without a colon the caller's two strings are left untouched.
    if (colon == std::string::npos) return false;
    aUser = aCredentials.substr(0, colon);
    aPassword = aCredentials.substr(colon + 1);
    return true;
}

bool UsersListAccepts(const TStringList& aUsers, const std::string& aUser, const std::string& aPassword) {
    if (aUser.empty()) return false;
    for (int i = 0; i < aUsers.Count(); ++i) {
        const std::string_view line = aUsers.ItemText(i);
        const size_t eq = line.find('=');
        if (eq == 0 || eq == std::string_view::npos) continue;
        // A line that does not match does not end the search, so a user may have several lines
        // with different passwords. The password starts after the first "=" and may hold more of
        // them: "bob=a=b" means "a=b".
        if (SameText(line.substr(0, eq), aUser) && line.substr(eq + 1) == aPassword) return true;
    }
    return false;
}

} // namespace detail

// ---------------------------------------------------------------------------------------------------
// Session list

int64_t TwynWSSessionList::Clock() const {
    // A steady clock by default, so a change of the system time neither expires entries early nor
    // keeps them longer.
    if (Now) return Now();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void TwynWSSessionList::Expire(int64_t aNow) {
    // erase hands back the following iterator, since the erased one may not be advanced. The limit
    // is inclusive: with the default 60000 ms an entry aged 59999 stays and one aged 60000 goes.
    for (auto it = FEntries.begin(); it != FEntries.end();)
        it = aNow - it->second.Added >= TimeToLive.count() ? FEntries.erase(it) : std::next(it);
}

bool TwynWSSessionList::Add(const std::string& aID, const std::string& aUser, const std::string& aPassword) {
    // The clock is read before the lock is taken, so a Now function of the caller's does not run
    // while the list is locked.
    const int64_t now = Clock();
    std::lock_guard<std::mutex> hold(FLock);
    Expire(now);
    // Comes after Expire, so an id whose time has run out can be added again.
    if (FEntries.count(aID)) return false;
    // A loop, because Capacity may have been lowered below the present count. It makes room for
    // the new entry first: with capacity 3 and 3 waiting, one goes. A capacity of 0 is treated as
    // 1, so the id just added can still be taken.
    while (!FEntries.empty() && FEntries.size() >= std::max<size_t>(Capacity, 1)) {
        auto oldest = std::min_element(FEntries.begin(), FEntries.end(), [](const auto& a, const auto& b) {
            return a.second.Added < b.second.Added;
        });
        FEntries.erase(oldest);
    }
    FEntries[aID] = TEntry{aUser, aPassword, now};
    return true;
}

bool TwynWSSessionList::Take(const std::string& aID, std::string& aUser, std::string& aPassword) {
    const int64_t now = Clock();
    // Finding, copying and erasing happen under one lock, so of two upgrades presenting the same
    // id at once only one gets the credentials.
    std::lock_guard<std::mutex> hold(FLock);
    Expire(now);
    auto it = FEntries.find(aID);
    if (it == FEntries.end()) return false;
    aUser = it->second.User;
    aPassword = it->second.Password;
    FEntries.erase(it);
    return true;
}

size_t TwynWSSessionList::Count() {
    const int64_t now = Clock();
    std::lock_guard<std::mutex> hold(FLock);
    // Counting also drops the expired entries, so the result covers just the ids that can still be
    // taken.
    Expire(now);
    return FEntries.size();
}

// ---------------------------------------------------------------------------------------------------
// The server-side connection: handshake and authentication

TwynWSConnectionAuthentication& TwynWSConnectionServer::Authentication() {
    // Made on first use. Threads that arrive together wait for the one creation and then share the
    // same object, whose reference stays valid for later calls.
    std::call_once(FAuthenticationOnce,
                   [this] { FAuthentication = std::make_shared<TwynWSConnectionAuthentication>(); });
    return *FAuthentication;
}

void TwynWSConnectionServer::SendResponseHTTP(const std::string& aContent, const std::string& aContentType) {
    TStringList headers;
    headers.Add("Content-Length: " + std::to_string(aContent.size()));
    headers.Add("Connection: close");
    SendHTTPTextResponse(this, aContent, aContentType, 0, &headers);
}

void TwynWSConnectionServer::CheckOrigin() {
    // Before a request has been parsed there is no origin to judge. A mismatch is raised as an
    // exception, which DoHandshake turns into a 403.
    if (!FHandShake) return;
    if (!detail::OriginAllowed(FHandShake->Origin(), ServerOriginsAllowed))
        throw TwynWSException(Format("Origin %s not allowed", {FHandShake->Origin()}));
}

void TwynWSConnectionServer::ApplyExtensions() {
    // Hands over the client's offer; DoHandshake later asks the same extensions object to write
    // its answer lines, so this must come first.
    if (FHandShake) Extensions().DecodeExtensions(FHandShake->Extensions);
}

void TwynWSConnectionServer::SelectProtocolByURL() {
    const std::string url = GetURL();
    std::string chosen;
    // Protocol holds the server's list on entry and the one choice, or nothing, on return, so a
    // second call no longer sees the full list. List order decides: with "chat,chat2" the URL
    // "/chat2" matches "*chat*" first and gives "chat".
    for (const std::string& p : detail::TrimmedCommaList(Protocol))
        if (MatchesMaskText(url, "*" + p + "*")) {
            chosen = p;
            break;
        }
    Protocol = chosen;
}

void TwynWSConnectionServer::DoAuthenticate() {
    TwynWSConnectionAuthentication& auth = Authentication();
    if (!OnAuthentication) return;
    // The handler starts from the present verdict, so one that leaves the flag alone changes
    // nothing. Without a handler the earlier verdict stands too.
    bool authenticated = auth.Authenticated;
    OnAuthentication(this, auth.User, auth.Password, authenticated);
    auth.Authenticated = authenticated;
}

void TwynWSConnectionServer::RefuseUpgrade(int32_t aCode, const std::string& aText,
                                           const std::vector<std::string>& aHeaders,
                                           const std::string& aError) {
    // Does not return: it writes the refusal and then throws aError. DoHandshake relies on that
    // and has no return of its own after these calls.
    TStringList headers;
    for (const std::string& h : aHeaders)
        headers.Add(h);
    headers.Add("Content-Length: 0");
    headers.Add("Connection: close");
    try {
        WriteHTTPStatus(aCode, aText, &headers);
    } catch (const Exception&) {
        // A peer that went already: the refusal below still ends the connection.
    }
    throw TwynWSException(aError);
}

void TwynWSConnectionServer::DoHandshake() {
    // A repeated call on a connection already enabled does nothing.
    if (Enabled()) return;
    try {
        // If parsing fails, the refusal in the handler throws, so the dereference below is reached
        // only with a parsed request.
        FHandShake = std::make_shared<TwynWSHandShakeServer>(HeadersRequest(), HandShakeKey3);
    } catch (const TwynWSException& e) {
        RefuseUpgrade(400, "Bad Request", {}, e.Message());
    }
    const TwynWSHandShakeServer& hs = *FHandShake;
    Specification = hs.Specification();
    // These checks belong to RFC 6455; a Hixie-76 request proves itself with its two numbered keys
    // and has neither field to test. The 426 answer names the version the server speaks, so the
    // client can try again with it.
    if (Specification == spRFC6455) {
        if (!detail::IsWebSocketKey(hs.Key()))
            RefuseUpgrade(400, "Bad Request", {}, "Error Decoding Header: WebSocket-Key");
        if (Trim(hs.Version()) != "13")
            RefuseUpgrade(426, "Upgrade Required", {"Sec-WebSocket-Version: 13"},
                          "Error Decoding Header: WebSocket-Version");
    }
    // From here Protocol no longer holds the server's list but the one agreed name, or nothing;
    // the answer lines below use it.
    Protocol = detail::SelectSubProtocol(hs.Protocols, Protocol);
    TStringList& answer = HeadersResponse();
    answer.Clear();
    try {
        // Tested before any answer line is written, while a plain HTTP refusal can still take the
        // place of the 101.
        CheckOrigin();
    } catch (const TwynWSException& e) {
        RefuseUpgrade(403, "Forbidden", {}, e.Message());
    }
    ApplyExtensions();
    std::vector<std::string> lines;
    if (Specification == spHixie76) {
        // Set only when still undefined, so a transport chosen earlier is kept.
        if (Transport() == trpUndefined) SetTransport(trpHixie76);
        lines = detail::Hixie76AnswerLines(hs, Protocol, ServerSSL);
    } else {
        if (Transport() == trpUndefined) SetTransport(trpRFC6455);
        lines = detail::RFC6455AnswerLines(hs.Key(), Protocol);
    }
    for (const std::string& l : lines)
        answer.Add(l);
    if (Specification != spHixie76) Extensions().WriteHeader(answer);
    // The last point at which the answer lines can be inspected: they are sent from this same list
    // just below. A request refused above does not get here.
    if (OnHandshake) OnHandshake(this, answer);
    TBytes hixie;
    // Computed before writing starts, so an error raised here comes before any part of the 101 is
    // written.
    if (Specification == spHixie76) hixie = ComputeHixie76Response(hs.Key1(), hs.Key2(), hs.Key3());
    WriteCollected([&] {
        for (int i = 0; i < answer.Count(); ++i)
            WriteLn(answer[i]);
        WriteLn("");
        // The Hixie-76 response is raw bytes directly after the blank line and takes no line end
        // of its own.
        if (!hixie.empty()) WriteBytes(hixie);
    });
    // Looked at only after the 101, because the client can read a close frame only once the
    // connection has switched.
    const int32_t closeCode = AuthenticationCloseCode();
    if (closeCode != wscNormalClosure) {
        // Refused with a reason: the peer learns it from the close frame, and the connection is never
        // announced (no connect event, no broadcasts).
        Close(closeCode);
        return;
    }
    EnableConnection();
}

// ---------------------------------------------------------------------------------------------------
// The server: the authentication chain and the session list

TwynWSSessionList& TwynWSServer_Indy_Base::SessionList() {
    // The lock covers only the creation. The returned list guards itself with its own lock, so
    // callers use it without holding this one.
    std::lock_guard<std::mutex> hold(FLazyLock);
    if (!FSessionList) FSessionList = std::make_shared<TwynWSSessionList>();
    return *FSessionList;
}

bool TwynWSServer_Indy_Base::AuthenticateConnection(TwynWSConnectionServer* aConnection,
                                                    IwynRequestAnswer& aAnswer) {
    TwynWSConnectionAuthentication& auth = aConnection->Authentication();
    TIdHeaderList& headers = aConnection->HeadersRequest();
    TwynWSAuthenticationServer_Options& opts = *FAuthentication;
    // The first branch that applies decides, and a failure inside it does not move on to the next
    // scheme. The OAuth2 provider is the exception: its token test is part of the condition, so a
    // request it does not accept falls through to the schemes below.
    if (IwynServerOAuth2* oauth = opts.OAuth().OAuth2()) {
        // The authorization server alone judges: no other scheme is asked.
        auth.Authenticated = oauth->IsOAuth2TokenValid(aConnection, &headers, aAnswer);
        // A token that is not valid leads to a second question: unless IsOAuth2Unauthorized says
        // yes, the connection counts as authenticated, with AuthType left as it was.
        if (auth.Authenticated)
            auth.AuthType = authOAuth2;
        else
            auth.Authenticated = !oauth->IsOAuth2Unauthorized(aConnection);
    } else if (IwynServerOAuth2* provider = opts.OAuth().OAuth2Provider();
               provider && provider->IsOAuth2TokenValid(aConnection, &headers, aAnswer)) {
        auth.AuthType = authOAuth2Provider;
        auth.Authenticated = true;
    } else if (IwynServerJWTValidator* jwt = opts.JWT().JWT()) {
        // The same two steps as for OAuth2: a valid token sets the type, otherwise
        // IsJWTUnauthorized decides and the type is left alone.
        auth.Authenticated = jwt->IsJWTTokenValid(aConnection, &headers);
        if (auth.Authenticated)
            auth.AuthType = authJWT;
        else
            auth.Authenticated = !jwt->IsJWTUnauthorized(aConnection);
    } else if (opts.Basic().Enabled && HasBasicAuthorization(headers)) {
        // Stands before the URL and session branches, so credentials in the header win over those
        // in the path.
        auth.Authenticated = AuthenticateBasic(aConnection, GetBasicAuthorization(headers));
    } else if (opts.URL().Enabled && IsAuthURLRequest(headers)) {
        auth.Authenticated = AuthenticateURL(aConnection, GetGETRequestPath(headers));
    } else if (opts.Session().Enabled && IsAuthSessionRequest(headers)) {
        auth.Authenticated = AuthenticateSession(aConnection, GetGETRequestPath(headers));
    } else if (HasAuthorizationHeader(headers)) {
        // Also takes Basic credentials when the Basic option is off. A request with an
        // Authorization header therefore does not reach the plain event below.
        auth.Authenticated = AuthenticateUnknownScheme(aConnection);
    } else if (OnAuthentication) {
        // No scheme found credentials, so the event gets empty ones and starts from the present
        // verdict.
        bool authenticated = auth.Authenticated;
        OnAuthentication(aConnection, "", "", authenticated);
        auth.Authenticated = authenticated;
    }
    return auth.Authenticated;
}

bool TwynWSServer_Indy_Base::AuthenticationRefused(TwynWSConnectionServer* aConnection) {
    // All three must hold. A close code other than the normal one means the refusal is to be told
    // by a close frame, so the handshake has to go through first and this answers false.
    return !aConnection->Authentication().Authenticated && !FAuthentication->AllowNonAuth &&
           aConnection->AuthenticationCloseCode() == wscNormalClosure;
}

bool TwynWSServer_Indy_Base::AuthenticateBasic(TwynWSConnectionServer* aConnection,
                                               const std::string& aCredentials) {
    TwynWSConnectionAuthentication& auth = aConnection->Authentication();
    std::string user, password;
    // RFC 7617: the user ends at the first ":", the password may hold more.
    if (!detail::SplitBasicCredentials(aCredentials, user, password)) return false;
    // The fields are filled before DoAuthenticate, which passes them to the connection's event;
    // the verdict is then read back from the same object. Malformed credentials return earlier and
    // record nothing.
    auth.AuthType = authBasic;
    auth.User = user;
    auth.Password = password;
    aConnection->DoAuthenticate();
    return auth.Authenticated;
}

bool TwynWSServer_Indy_Base::AuthenticateURL(TwynWSConnectionServer* aConnection, const std::string& aPath) {
    // "", "wyn", "auth", "url", user, password
    const std::vector<std::string> items = detail::DecodedPathSegments(aPath);
    // "/wyn/auth/url/bob/pw" splits into exactly 6 items, with the user at 4 and the password at
    // 5; further segments are ignored. A shorter path leaves the credentials object untouched.
    if (items.size() < 6) return false;
    TwynWSConnectionAuthentication& auth = aConnection->Authentication();
    auth.AuthType = authURL;
    auth.User = items[4];
    auth.Password = items[5];
    aConnection->DoAuthenticate();
    return auth.Authenticated;
}

bool TwynWSServer_Indy_Base::AuthenticateSession(TwynWSConnectionServer* aConnection,
                                                 const std::string& aPath) {
    // "", "wyn", "auth", "session", id
    const std::vector<std::string> items = detail::DecodedPathSegments(aPath);
    if (items.size() < 5 || items[4].empty()) return false;
    std::string user, password;
    // Take removes the entry, so a second upgrade with the same id fails. Finding the id is the
    // whole proof here: DoAuthenticate is not called.
    if (!SessionList().Take(items[4], user, password)) return false;
    TwynWSConnectionAuthentication& auth = aConnection->Authentication();
    auth.AuthType = authSession;
    // Keeps the presented id, so that SessionID() goes on returning it and does not draw a new
    // one.
    auth.SetSessionID(items[4]);
    auth.User = user;
    auth.Password = password;
    return true;
}

bool TwynWSServer_Indy_Base::AuthenticateUnknownScheme(TwynWSConnectionServer* aConnection) {
    if (!OnUnknownAuthentication) return false;
    std::string value;
    if (!GetHeaderField(aConnection->HeadersRequest(), "Authorization", value) || value.empty()) return false;
    // "Custom abc" gives the type "Custom" and the data "abc". Without a space the whole value is
    // the type and the data is empty.
    const size_t space = value.find(' ');
    const std::string type = value.substr(0, space);
    const std::string data = space == std::string::npos ? std::string() : value.substr(space + 1);
    TwynWSConnectionAuthentication& auth = aConnection->Authentication();
    // The handler works on copies, so what it writes to them is dropped when it refuses. Its flag
    // starts at false: an earlier verdict does not carry over, and the handler must accept
    // explicitly.
    std::string user = auth.User, password = auth.Password;
    bool authenticated = false;
    OnUnknownAuthentication(aConnection, type, data, user, password, authenticated);
    if (authenticated) {
        auth.User = user;
        auth.Password = password;
    }
    return authenticated;
}

void TwynWSServer_Indy_Base::AnswerSessionRequest(TwynWSConnectionServer* aConnection,
                                                  const std::string& aPath) {
    // "", "wyn", "req", "auth", "session", user [, password]
    const std::vector<std::string> items = detail::DecodedPathSegments(aPath);
    TwynWSConnectionAuthentication& auth = aConnection->Authentication();
    // "/wyn/req/auth/session/bob/pw" gives 7 items, with the user at 5 and the password at 6.
    // Without a user segment no check is run and the verdict already on the connection decides.
    if (items.size() > 5) {
        auth.AuthType = authSession;
        auth.User = items[5];
        if (items.size() > 6) auth.Password = items[6];
        aConnection->DoAuthenticate();
    }
    if (!auth.Authenticated) {
        TStringList headers;
        headers.Add("Content-Length: 0");
        headers.Add("Connection: close");
        aConnection->WriteHTTPStatus(404, "Not Found", &headers);
        return;
    }
    // The id comes first, then one extension name per line, a blank line and the sub-protocol. The
    // blank line marks the end of the names, whose number varies; with none, the id is followed
    // directly by it. Reading SessionID() here creates the id if there was none.
    std::string body = Trim(auth.SessionID()) + "\r\n";
    TStringList& names = aConnection->Extensions().List();
    for (int i = 0; i < names.Count(); ++i)
        body += Trim(names[i]) + "\r\n";
    body += "\r\n" + Trim(aConnection->Protocol) + "\r\n";
    aConnection->SendResponseHTTP(body, "text/plain");
}

} // namespace wyn
