/*
 * Builds the client's opening request, as HTTP/1.1 lines or as an HTTP/2 header list, and judges
 * the server's answer to it. ParseClientURL splits a URL into host, port, TLS choice and path,
 * which the request builders turn into lines and UpgradeRequestBytes into bytes. Feed gathers the
 * answer's lines across reads, and CheckHandshakeAnswer parses such lines and compares them with
 * what was asked. The key and protocol list of the request must therefore be kept until the answer
 * is checked. When the outcome is a redirect, ResolveRedirect gives the next URL, and the request
 * starts over from there.
 */
#include "websocket/wynWebSocket_Client_HandShake.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>

#include "foundation/wynBase_Helpers.h"
#include "foundation/wynWebSocket_Helpers.h"
#include "platform/net/IdCoderMIME.h"
#include "platform/net/IdHTTPSyntax.h"
#include "platform/rtl/SysUtils.h"
#include "websocket/wynWebSocket_Frames.h"

namespace wyn {

namespace {

// A line no longer than the prefix gives an empty text; substr alone would throw when the start
// lies past the end.
std::string From(const std::string& aLine, size_t aPrefixLength) {
    return aLine.size() > aPrefixLength ? aLine.substr(aPrefixLength) : std::string();
}

std::string Lower(std::string aText) {
    // std::tolower is undefined for negative values other than EOF, and bytes above 127 are
    // negative where char is signed, hence the cast.
    for (char& c : aText)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return aText;
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Answer parsing

TwynWSHandShakeClient::TwynWSHandShakeClient(const TStrings& aHeaders) {
    // Fields are read as HTTP has them: any white space around the value, list fields split at commas,
    // several lines of one field taken together.
    bool upgrade = false, connection = false;
    for (int i = 0; i < aHeaders.Count(); ++i) {
        const std::string line = aHeaders[i];
        if (line.empty()) break;
        if (MatchesMaskText(line, "HTTP/*")) {
            ReadStatus(line);
            continue;
        }
        std::string_view name, value;
        // A line that does not read as a field is skipped and does not fail the handshake.
        if (!ReadHeaderField(line, name, value)) continue;
        auto is = [&](std::string_view aName) { return detail::SameAscii(name, aName); };
        // FRedirect is set by the status line, so that line has to come before the fields for a
        // redirect's Upgrade and Connection to be ignored.
        if (FRedirect) {
            // The first location ends the parse: nothing else matters for a redirect.
            if (is("Location")) {
                FLocation = std::string(value);
                break;
            }
            continue;
        }
        if (is("Upgrade")) {
            if (!HeaderListHasToken(value, "websocket"))
                throw TwynWSException("Error Decoding Header: Upgrade");
            upgrade = true;
        } else if (is("Connection")) {
            // One matching token is enough: "Connection: keep-alive, Upgrade" passes, while
            // "Connection: close" raises.
            if (!HeaderListHasToken(value, "Upgrade"))
                throw TwynWSException("Error Decoding Header: Upgrade");
            connection = true;
        } else if (is("Sec-WebSocket-Accept")) {
            FAccept = std::string(value);
        } else if (is("Sec-WebSocket-Protocol")) {
            Protocols = std::string(value);
        } else if (is("Sec-WebSocket-Extensions")) {
            // Two lines with "a" and "b" end up as "a, b", the same as one list field; an empty
            // value adds no stray separator.
            if (!Extensions.empty() && !value.empty()) Extensions += ", ";
            Extensions.append(value);
        }
    }
    // A switch to WebSocket names both; a redirect needs neither.
    if (!FRedirect && (!upgrade || !connection)) throw TwynWSException("Error Decoding Header: Upgrade");
}

// "HTTP/1.1 " status: 30x redirects, anything without 101 fails.
void TwynWSHandShakeClient::ReadStatus(const std::string& aLine) {
    // Reset first, so that the status line read last decides when an answer holds more than one.
    FRedirect = false;
    // 9 is the length of "HTTP/1.1 ", so "HTTP/1.1 302 Found" leaves "302 Found", which starts
    // with "30" and marks a redirect.
    const std::string status = From(aLine, 9);
    if (StartsWithText(status, "30")) {
        FRedirect = true;
        return;
    }
    if (!MatchesMaskText(status, "*101*"))
        throw TwynWSException("Error Decoding Header: Switching Protocols [" + aLine + "]");
}

namespace detail {

// ---------------------------------------------------------------------------------------------------
// URL

std::string HostForURL(const std::string& aHost) {
    // A colon can only mean an IPv6 literal here, because the port is kept apart from the host.
    // "::1" becomes "[::1]", and a host already in brackets is returned as it is, so applying this
    // twice does no harm.
    if (aHost.find(':') != std::string::npos && (aHost.empty() || aHost.front() != '['))
        return "[" + aHost + "]";
    return aHost;
}

std::string HostHeaderValue(const std::string& aHost, int32_t aPort) {
    // The brackets keep the colons of the address apart from the one before the port: "::1" with
    // port 8080 gives "[::1]:8080".
    std::string out = HostForURL(aHost);
    if (aPort != 80 && aPort != 443) out += ":" + IntToStr(aPort);
    return out;
}

TwynWSClientURL ParseClientURL(const std::string& aURL) {
    std::string scheme, host, port, path, query;
    SplitURL(aURL, scheme, host, port, path, query);
    // Lowered once here because the comparisons below are exact.
    scheme = Lower(scheme);
    TwynWSClientURL out;
    out.Host = host;
    out.TLS = scheme == "wss" || scheme == "https" || scheme == "tcps";
    out.RFC6455 = scheme != "tcp" && scheme != "tcps";
    if (port.empty()) {
        out.Port = out.TLS ? 443 : 80;
    } else {
        // Text that is no number and a number out of range, such as 0 or 70000, both end in
        // EConvertError, so a caller has one exception type to catch.
        out.Port = StrToInt(port);
        if (out.Port < 1 || out.Port > 65535) throw EConvertError("'" + port + "' is not a valid port");
    }
    // Scheme "wss", no port, path "chat" and query "x=1" give TLS, port 443 and Parameters
    // "/chat?x=1".
    out.Parameters = path.empty() || path.front() != '/' ? "/" + path : path;
    if (!query.empty()) out.Parameters += "?" + query;
    return out;
}

std::string URLAuthenticationPath(const std::string& aUser, const std::string& aPassword) {
    return "/wyn/auth/url/" + EncodeURLPathComponent(aUser) + "/" + EncodeURLPathComponent(aPassword);
}

std::string SessionAuthenticationPath(const std::string& aID) {
    return "/wyn/auth/session/" + EncodeURLPathComponent(aID);
}

std::string MaskAuthenticationPaths(std::string_view aText) {
    // Masks aSegments path segments after each occurrence of aPrefix.
    auto mask = [](std::string text, std::string_view aPrefix, int aSegments) {
        size_t at = 0;
        while ((at = text.find(aPrefix, at)) != std::string::npos) {
            size_t pos = at + aPrefix.size();
            for (int i = 0; i < aSegments; ++i) {
                // find_first_of gives npos when the segment runs to the end of the text; the
                // minimum turns that into the text's size.
                const size_t end = std::min(text.find_first_of("/? \r\n", pos), text.size());
                text.replace(pos, end - pos, "***");
                // Steps over the three characters just written, since the replaced segment may
                // have been longer or shorter than them.
                pos += 3;
                // Fewer segments than expected end the masking here, so what follows a blank or
                // "?" is left alone.
                if (pos >= text.size() || text[pos] != '/') break;
                ++pos;
            }
            // Continues behind the masked part; searching from the prefix again would find the
            // same place without end.
            at = pos;
        }
        return text;
    };
    return mask(mask(std::string(aText), "/wyn/auth/url/", 2), "/wyn/auth/session/", 1);
}

// ---------------------------------------------------------------------------------------------------
// Redirects

TwynWSRedirectTarget ResolveRedirect(const TwynWSClientURL& aFrom, const std::string& aLocation,
                                     int32_t aRedirects) {
    // The count starts at 1, so the fifth redirect is still followed and the sixth raises.
    if (aRedirects > MaxClientRedirects) throw TwynWSException("Too many redirects.");
    TwynWSRedirectTarget out;
    if (!aLocation.empty() && aLocation.front() == '/') {
        // A location that is only a path keeps the scheme, host and port of the source, so
        // SameHost comes out true for it.
        out.URL = aFrom;
        out.URL.Parameters = aLocation;
    } else {
        out.URL = ParseClientURL(aLocation);
    }
    // Leaving TLS would hand the connection, and what it carries, to anyone on the path.
    if (aFrom.TLS && !out.URL.TLS) throw TwynWSException("Redirect from wss to ws refused.");
    // The port counts as well: from port 8080 to the same host without a port the target has 80 or
    // 443, and SameHost is false. A step from ws to wss on default ports, 80 to 443, is also a
    // change.
    out.SameHost = Lower(out.URL.Host) == Lower(aFrom.Host) && out.URL.Port == aFrom.Port;
    return out;
}

// ---------------------------------------------------------------------------------------------------
// Request

std::string NewHandshakeKey() {
    // A clock-seeded generator gives equal keys within one tick; the system's source never does.
    uint8_t key[16];
    size_t got = 0;
    // One call may yield fewer bytes than asked for, and bytes of 255 are thrown away, so drawing
    // goes on until all 16 are filled.
    while (got < sizeof key) {
        uint8_t pool[32];
        const ssize_t n = getrandom(pool, sizeof pool, 0);
        if (n < 0) {
            // A signal interrupted the call before it gave anything; that is no failure, so it is
            // tried again.
            if (errno == EINTR) continue;
            RaiseLastOSError();
        }
        // Each byte is below 255: drawn again rather than folded, so the rest stay uniform.
        for (ssize_t i = 0; i < n && got < sizeof key; ++i)
            if (pool[i] != 255) key[got++] = pool[i];
    }
    // 16 bytes make 24 Base64 characters, the last two of them padding.
    return TIdEncoderMIME::EncodeBytes(key, sizeof key);
}

void BuildUpgradeRequest(const TwynWSClientRequest& aRequest, const std::string& aKey, TStrings& aLines) {
    aLines.Clear();
    // The request target has to start with "/": an empty value becomes "/", and "chat" becomes
    // "/chat".
    const std::string params = aRequest.Parameters.empty() || aRequest.Parameters.front() != '/'
                                   ? "/" + aRequest.Parameters
                                   : aRequest.Parameters;
    aLines.Add("GET " + params + " HTTP/1.1");
    aLines.Add("Host: " + HostHeaderValue(aRequest.Host, aRequest.Port));
    aLines.Add("Upgrade: websocket");
    aLines.Add("Connection: Upgrade");
    aLines.Add("Sec-WebSocket-Key: " + aKey);
    aLines.Add("Origin: " + (aRequest.Origin.empty() ? HostForURL(aRequest.Host) : aRequest.Origin));
    if (!aRequest.Protocols.empty()) aLines.Add("Sec-WebSocket-Protocol: " + aRequest.Protocols);
    if (aRequest.Authentication) {
        if (aRequest.Basic)
            aLines.Add("Authorization: Basic " +
                       EncodeBase64String(aRequest.User + ":" + aRequest.Password, false));
        if (aRequest.Token) aLines.Add("Authorization: " + aRequest.AuthName + " " + aRequest.AuthToken);
    }
    if (aRequest.Extensions) aRequest.Extensions->WriteHeader(aLines);
    aLines.Add("Sec-WebSocket-Version: 13");
}

// HTTP/2 has no Upgrade or Connection fields, and the extended CONNECT does without the key, so
// unlike BuildUpgradeRequest this takes no key and writes none of the three.
void BuildRFC8441Headers(const TwynWSClientRequest& aRequest, TStrings& aLines) {
    aLines.Clear();
    const std::string params = aRequest.Parameters.empty() || aRequest.Parameters.front() != '/'
                                   ? "/" + aRequest.Parameters
                                   : aRequest.Parameters;
    // HTTP/2 requires the names starting with ":" to stand before the ordinary fields, so new
    // ordinary entries belong below :authority.
    aLines.Add(":method = CONNECT");
    aLines.Add(":protocol = websocket");
    aLines.Add(":scheme = https");
    aLines.Add(":path = " + params);
    aLines.Add(":authority = " + HostHeaderValue(aRequest.Host, aRequest.Port));
    aLines.Add("origin = " + (aRequest.Origin.empty() ? HostForURL(aRequest.Host) : aRequest.Origin));
    if (!aRequest.Protocols.empty()) aLines.Add("sec-websocket-protocol = " + aRequest.Protocols);
    if (aRequest.Authentication) {
        if (aRequest.Basic)
            aLines.Add("authorization = Basic " +
                       EncodeBase64String(aRequest.User + ":" + aRequest.Password, false));
        if (aRequest.Token) aLines.Add("authorization = " + aRequest.AuthName + " " + aRequest.AuthToken);
    }
    if (aRequest.Extensions) {
        TStringList offer;
        // WriteHeader produces HTTP/1.1 lines, so the offer goes to a scratch list first and is
        // rewritten from there.
        aRequest.Extensions->WriteHeader(offer);
        const std::string prefix = "Sec-WebSocket-Extensions: ";
        // Only the length is tested, so this relies on WriteHeader's lines starting with exactly
        // this prefix; a line with nothing behind it is left out.
        for (int i = 0; i < offer.Count(); ++i)
            if (offer[i].size() > prefix.size())
                aLines.Add("sec-websocket-extensions = " + offer[i].substr(prefix.size()));
    }
    aLines.Add("sec-websocket-version = 13");
}

std::string UpgradeRequestBytes(const TStrings& aLines) {
    std::string out;
    for (int i = 0; i < aLines.Count(); ++i)
        out += aLines[i] + "\r\n";
    // The empty line ends the request head; without it the server would go on waiting for more
    // fields.
    out += "\r\n";
    return out;
}

// ---------------------------------------------------------------------------------------------------
// Answer

size_t TwynWSHandshakeAnswerReader::Feed(const uint8_t* aData, size_t aSize) {
    // FLine and FTaken live on between calls, so a head may be split at any byte, even between CR
    // and LF. Once FDone is set, further calls use nothing and return 0.
    size_t used = 0;
    while (used < aSize && !FDone) {
        const char c = char(aData[used++]);
        // Counts all bytes taken, line ends included, and does so before storing: byte 16385
        // raises, which also bounds the length of a single unfinished line.
        if (++FTaken > MaxHandshakeAnswerSize)
            throw TwynWSException("Error Decoding Header: answer too long");
        if (c != '\n') {
            FLine += c;
            continue;
        }
        if (!FLine.empty() && FLine.back() == '\r') FLine.pop_back();
        if (FLine.empty()) {
            FDone = true;
        } else {
            FLines.Add(FLine);
        }
        FLine.clear();
    }
    return used;
}

TwynWSHandshakeOutcome CheckHandshakeAnswer(const TStrings& aHeaders, const std::string& aKey,
                                            const std::string& aProtocols) {
    TwynWSHandShakeClient answer(aHeaders);
    TwynWSHandshakeOutcome out;
    // Has to come before the accept check, because a redirect answer carries no accept value to
    // compare.
    if (answer.Redirect() && !answer.Location().empty()) {
        out.Redirect = true;
        out.Location = answer.Location();
        return out;
    }
    // A redirect without a location ends here too.
    if (answer.Accept() != ComputeWebSocketAccept(aKey))
        throw TwynWSException("Handshake Error: Invalid Accept Key");
    // Entered when either side names a protocol. An answer naming one that was not requested
    // fails, and so does an answer naming none after a request for some; with neither the check is
    // skipped.
    if (!aProtocols.empty() || !answer.Protocols.empty()) {
        bool found = false;
        // With "chat, news" requested, the answer "news" passes; the answered text is compared as
        // a whole, so it has to be a single name.
        for (const std::string& requested : HeaderListTokens(aProtocols))
            if (detail::SameAscii(requested, answer.Protocols)) found = true;
        if (!found) throw TwynWSException(Format("Protocol not supported %s.", {answer.Protocols}));
    }
    out.Protocol = answer.Protocols;
    out.Extensions = answer.Extensions;
    return out;
}

} // namespace detail
} // namespace wyn
