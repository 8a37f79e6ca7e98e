/*
 * Runs an OAuth 2.0 authorization server: it serves a sign-in page, turns a successful sign-in
 * into a one-time code, trades codes, client credentials and refresh tokens for access tokens, and
 * checks those tokens on later requests. Until a user signs in, the request lives only in a sealed
 * ticket inside the page; afterwards it is a grant in the registry, moving from the code state to
 * the access-token state. Connection threads share the registry and the list of spent tickets, so
 * a grant found by a look-up is locked and tested for Revoked again before it is changed. Removing
 * a grant takes that same lock, so it happens after the lock is released. Expired grants are swept
 * out when new ones are added or a token is checked.
 */
#include "auth/wynHTTP_OAuth2_Server.h"

#include <mutex>

#include <cmath>

#include "auth/wynHTTP_JWT_Helpers.h"
#include "auth/wynHTTP_OAuth2_Client.h"
#include "foundation/wynBase_Helpers.h"
#include "foundation/wynWebSocket_Helpers.h"
#include "platform/net/IdCustomHTTPServer.h"
#include "platform/net/IdHash.h"
#include "platform/rtl/SysUtils.h"
#include "server/wynWebSocket_Server_HTTPResponse.h"
#include "websocket/wynWebSocket_Classes_Indy.h"

namespace wyn {

namespace detail {
// Generated at build time from auth/resources.
void RegisterAuthResources();
} // namespace detail

namespace {

// The page joins the resource registry before the first look-up; calling the generated function from
// here is also what keeps its table in the link.
void EnsureAuthResources() {
    // Pages can be served on several threads at once; the flag makes one of them register the
    // table while the others wait until it is there.
    static std::once_flag once;
    std::call_once(once, [] { detail::RegisterAuthResources(); });
}

constexpr const char* kPageResource = "WYN_HTML_OAUTH2_AUTHORIZATION";
constexpr const char* kSecretMismatch = "The client secret does not match the one registered for the client.";

// How many used refresh tokens of a public client's grant are remembered.
constexpr size_t kSpentRefreshTokensKept = 64;

// 64 hexadecimal digits from 256 random bits.
std::string DoubleToken() {
    return NewRandomHexToken();
}

// Either character alone counts, since a lone CR or LF can already end a header line for some
// readers.
bool HasLineBreakText(const std::string& aText) {
    return aText.find_first_of("\r\n") != std::string::npos;
}

// Covers the statuses the token endpoint answers with. The 503 of a full registry has no case of
// its own and takes the default text, as would a code added later without a case here.
const char* StatusText(int32_t aCode) {
    switch (aCode) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    default:
        return "Service Unavailable";
    }
}

// A redirect, or 400 when the target would break the answer's head.
void SendRedirect(IwynRequestAnswer& aSink, const std::string& aURL) {
    if (HasLineBreakText(aURL))
        aSink.WriteStatus(400, "Bad Request");
    else
        aSink.WriteRedirect(aURL);
}

// The values of an authorization request (names without regard to case), from its query or from the
// ticket that sealed them.
void ReadAuthorizationParams(const TStrings& aParams, TwynHTTPOAuth2Request& aRequest) {
    // Both sources lead to a code grant, and DoSignIn and CodeGrant refuse a grant of another
    // type. The challenge method is not read here: DoPageRequest checks it before sealing, so a
    // ticket with a challenge implies S256.
    aRequest.GrantType = auth2Code;
    aRequest.Response_Type = detail::OAuth2FormValue(aParams, "response_type");
    aRequest.Client_Id = detail::OAuth2FormValue(aParams, "client_id");
    aRequest.Redirect_URI = detail::OAuth2FormValue(aParams, "redirect_uri");
    aRequest.Scope = detail::OAuth2FormValue(aParams, "scope");
    aRequest.State = detail::OAuth2FormValue(aParams, "state");
    aRequest.CodeChallenge = detail::OAuth2FormValue(aParams, "code_challenge");
}

// Begins with '&', so it must follow another parameter. An absent state and an empty one look the
// same here, and both are left out of the redirect.
std::string StateParam(const std::string& aState) {
    return aState.empty() ? std::string() : "&state=" + URLEncodeText(aState);
}

} // namespace

namespace detail {

void DecodeOAuth2Form(const std::string& aText, TStrings& aParams) {
    DecodeHTTPFormParams(aText, aParams);
}

// The list holds the header lines, one empty line, then the body. Body lines are joined with
// nothing between them, so "a=1&b" followed by "=2" is read as "a=1&b=2". Without an empty line
// the body is empty and no parameter is added.
void ParseOAuth2FormBody(const TStrings& aHeaders, TStrings& aParams) {
    std::string body;
    int i = 0;
    while (i < aHeaders.Count() && !aHeaders.Get(i).empty())
        ++i;
    // The first step moves off the empty line that ended the headers; when there was none, the
    // index is already past the end and the loop does not run.
    for (++i; i < aHeaders.Count(); ++i)
        body += aHeaders.Get(i);
    DecodeOAuth2Form(body, aParams);
}

// The first line with the name wins and later duplicates are ignored. Only the first '=' splits,
// so "scope=a=b" gives "a=b". An absent name, a name without '=' and an empty value all give an
// empty string, so callers can't tell them apart.
std::string OAuth2FormValue(const TStrings& aParams, const std::string& aName) {
    for (int i = 0; i < aParams.Count(); ++i) {
        const std::string& line = aParams.Get(i);
        const size_t eq = line.find('=');
        const std::string_view name = std::string_view(line).substr(0, eq);
        if (SameText(std::string(name), aName))
            return eq == std::string::npos ? std::string() : line.substr(eq + 1);
    }
    return {};
}

// Puts the parameters before any fragment, because what follows '#' is not part of the query. With
// "code=7", "/cb" becomes "/cb?code=7", "/cb?x=1#top" becomes "/cb?x=1&code=7#top", and "/cb?"
// becomes "/cb?code=7". The parameters are added as they are, so the caller encodes them.
std::string AppendQueryParams(const std::string& aURI, const std::string& aParams) {
    const size_t hash = aURI.find('#');
    const std::string base = aURI.substr(0, hash);
    const std::string fragment = hash == std::string::npos ? std::string() : aURI.substr(hash);
    char joiner = '?';
    // '\0' stands for no joiner, used when the query already ends in '?' or '&'. Reading the last
    // character is valid because a base containing '?' is not empty.
    if (base.find('?') != std::string::npos) joiner = (base.back() == '?' || base.back() == '&') ? '\0' : '&';
    std::string out = base;
    if (joiner != '\0') out += joiner;
    return out + aParams + fragment;
}

// Works in one pass over the input, so the ampersands it writes are not escaped a second time.
// Both kinds of quote are covered, which lets the result stand inside a quoted attribute as well
// as in text.
std::string HTMLEscapeText(const std::string& aText) {
    std::string out;
    out.reserve(aText.size());
    for (char c : aText) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace detail

// --- Tokens and requests

int32_t TwynHTTPOAuth2AccessToken::ExpiresIn(TDateTime aNow) const {
    // Gives -1 once the expiry is reached. With no whole second left the result can be 0, so
    // callers test for "<= 0" rather than for -1. The cap keeps a far-off expiry from overflowing
    // the 32-bit result.
    if (aNow >= Expires) return -1;
    const int64_t seconds = SecondsBetween(aNow, Expires);
    return seconds > INT32_MAX ? INT32_MAX : int32_t(seconds);
}

// The token is drawn at the first call and kept until it is cleared, so a renewal only clears it.
// Look-ups use AccessTokenValue and test for empty instead, as a mere search must not create
// tokens.
std::string TwynHTTPOAuth2AccessToken::AccessToken() {
    if (FAccessToken.empty()) FAccessToken = DoubleToken();
    return FAccessToken;
}

std::string TwynHTTPOAuth2AccessToken::RefreshToken() {
    if (FRefreshToken.empty()) FRefreshToken = DoubleToken();
    return FRefreshToken;
}

// Clearing both texts makes the old tokens stop matching at once; new ones are drawn when the
// answer is built.
void TwynHTTPOAuth2AccessToken::NewTokens(TDateTime aExpires) {
    FAccessToken.clear();
    FRefreshToken.clear();
    Expires = aExpires;
}

// The refresh token stays as it was. RefreshGrant replaces it separately, and only for a public
// client.
void TwynHTTPOAuth2AccessToken::RenewAccessToken(TDateTime aExpires) {
    FAccessToken.clear();
    Expires = aExpires;
}

// This random id stays for grants made by client credentials or AddToken. In the sign-in flow the
// sealed ticket replaces it.
TwynHTTPOAuth2Request::TwynHTTPOAuth2Request() {
    SetID(DoubleToken());
}
TwynHTTPOAuth2Request::~TwynHTTPOAuth2Request() = default;

TwynHTTPOAuth2Authentication& TwynHTTPOAuth2Request::Authentication() {
    if (!FAuthentication) FAuthentication = std::make_unique<TwynHTTPOAuth2Authentication>();
    return *FAuthentication;
}

// Repeated calls give the same code. Look-ups read AuthorizationCodeValue, so searching the
// registry gives no code to a grant that never had one.
std::string TwynHTTPOAuth2Request::AuthorizationCode() {
    if (FAuthorizationCode.empty()) FAuthorizationCode = NewRandomHexToken();
    return FAuthorizationCode;
}

TwynHTTPOAuth2AccessToken& TwynHTTPOAuth2Request::Token() {
    if (!FToken) FToken = std::make_unique<TwynHTTPOAuth2AccessToken>();
    return *FToken;
}

// The lifetime comes from the application: with ExpiresIn at 3600, a call at 10:00:00 sets the
// expiry to 11:00:00. App must be set first, or the call throws before anything changes.
void TwynHTTPOAuth2Request::NewToken(TDateTime aNow) {
    if (!App) throw Exception("Application is not Assigned.");
    Token().NewTokens(IncSecond(aNow, App->ExpiresIn));
}

// Same lifetime rule as NewToken, but the refresh token survives, so a confidential client can go
// on using the one it holds.
void TwynHTTPOAuth2Request::RefreshToken(TDateTime aNow) {
    if (!App) throw Exception("Application is not Assigned.");
    Token().RenewAccessToken(IncSecond(aNow, App->ExpiresIn));
}

TwynHTTPOAuth2RequestPtr
TwynHTTPOAuth2Requests::GetRequestByAuthorizationCode(const std::string& aCode) const {
    // Grants from client credentials or AddToken never had a code made, so an empty code must not
    // reach the comparison.
    if (aCode.empty()) return nullptr;
    return Find([&](const TwynHTTPOAuth2RequestPtr& aRequest) {
        return !aRequest->Revoked && detail::ConstantTimeEquals(aRequest->AuthorizationCodeValue(), aCode);
    });
}

TwynHTTPOAuth2RequestPtr
TwynHTTPOAuth2Requests::GetRequestByRefreshToken(const std::string& aRefreshToken) const {
    // An empty text could otherwise match a grant whose refresh token was never drawn.
    if (aRefreshToken.empty()) return nullptr;
    return Find([&](const TwynHTTPOAuth2RequestPtr& aRequest) {
        const TwynHTTPOAuth2AccessToken* token = aRequest->TokenIfMade();
        // RefreshIssued is tested as well as the text, so a grant whose application hands out no
        // refresh tokens can't be refreshed.
        return !aRequest->Revoked && aRequest->RefreshIssued && token != nullptr &&
               detail::ConstantTimeEquals(token->RefreshTokenValue(), aRefreshToken);
    });
}

TwynHTTPOAuth2RequestPtr
TwynHTTPOAuth2Requests::GetRequestBySpentRefreshToken(const std::string& aRefreshToken) const {
    // Looks through the used-up tokens each grant remembers, not the current one. RefreshGrant
    // comes here after the normal look-up fails, to tell a reused token from an unknown one.
    if (aRefreshToken.empty()) return nullptr;
    return Find([&](const TwynHTTPOAuth2RequestPtr& aRequest) {
        for (const std::string& spent : aRequest->SpentRefreshTokens)
            if (detail::ConstantTimeEquals(spent, aRefreshToken)) return true;
        return false;
    });
}

bool TwynHTTPOAuth2Requests::Remove(const TwynHTTPOAuth2RequestPtr& aRequest) {
    if (!aRequest) return false;
    {
        // The mark is set under the grant's lock before the grant leaves the registry: a thread
        // that found it earlier and is waiting for the lock then sees Revoked and gives up. The
        // lock is released before the registry is touched, and callers here release theirs before
        // calling.
        auto hold = aRequest->Lock();
        aRequest->Revoked = true;
    }
    return FItems.RemoveItem(aRequest);
}

void TwynHTTPOAuth2Requests::Clear() {
    RemoveIf([](const TwynHTTPOAuth2RequestPtr&) { return true; });
}

// --- Options

void TwynHTTPOAuth2Server_Authorization::Assign(const TPersistent* Source) {
    // A source of another class, or a null one, goes to TPersistent::Assign and leaves both fields
    // here as they were.
    if (auto s = dynamic_cast<const TwynHTTPOAuth2Server_Authorization*>(Source)) {
        Enabled = s->Enabled;
        URL = s->URL;
    } else {
        TPersistent::Assign(Source);
    }
}

void TwynHTTPOAuth2Server_Token::Assign(const TPersistent* Source) {
    if (auto s = dynamic_cast<const TwynHTTPOAuth2Server_Token*>(Source)) {
        Enabled = s->Enabled;
        URL = s->URL;
    } else {
        TPersistent::Assign(Source);
    }
}

TwynHTTPOAuth2Server_Options::TwynHTTPOAuth2Server_Options()
    : FAuthorization(std::make_unique<TwynHTTPOAuth2Server_Authorization>()),
      FToken(std::make_unique<TwynHTTPOAuth2Server_Token>()) {}

TwynHTTPOAuth2Server_Options::~TwynHTTPOAuth2Server_Options() = default;

void TwynHTTPOAuth2Server_Options::Assign(const TPersistent* Source) {
    // Copies values into the two owned objects instead of replacing them, so references obtained
    // from Authorization() and Token() stay valid.
    if (auto s = dynamic_cast<const TwynHTTPOAuth2Server_Options*>(Source)) {
        FAuthorization->Assign(s->FAuthorization.get());
        FToken->Assign(s->FToken.get());
    } else {
        TPersistent::Assign(Source);
    }
}

// --- The base

TwynHTTPComponentServer_OAuth2_Base::TwynHTTPComponentServer_OAuth2_Base(TComponent* aOwner)
    : TwynHTTPComponentServer_OAuth(aOwner) {}

TwynHTTPComponentServer_OAuth2_Base::~TwynHTTPComponentServer_OAuth2_Base() = default;

// The call to ProcessHTTP is virtual, so a request entering here reaches the paths of the derived
// server.
bool TwynHTTPComponentServer_OAuth2_Base::DoProcessHTTP(TwynWSConnection* aConnection, TStringList* aHeaders,
                                                        IwynRequestAnswer& aAnswer) {
    return ProcessHTTP(aConnection, aHeaders, aAnswer);
}

// True means the request is taken, although nothing is written to the answer. Null headers give
// false; a derived class that calls this first must still test for null before using them.
bool TwynHTTPComponentServer_OAuth2_Base::ProcessHTTP(TwynWSConnection*, TStringList* aHeaders,
                                                      IwynRequestAnswer&) {
    return aHeaders != nullptr && GetRequestPath(*aHeaders) == "favicon.ico";
}

// --- The authorization server

struct TwynHTTPComponentServer_OAuth2::TTokenAnswer {
    int32_t Status = 200;
    std::string Error; // empty: Body is the success answer
    std::string Description;
    std::string Body;

    // Body stays empty; a non-empty aError is what makes Text() build the error object, so each
    // failure must name one.
    static TTokenAnswer Fail(int32_t aStatus, const std::string& aError, const std::string& aDescription) {
        TTokenAnswer a;
        a.Status = aStatus;
        a.Error = aError;
        a.Description = aDescription;
        return a;
    }
    // The description can hold text the client sent, such as its code or client id, so it is
    // escaped to keep the JSON well formed. A success body is returned untouched because TokenJSON
    // has already escaped it.
    std::string Text() const {
        if (Error.empty()) return Body;
        return "{\"error\":\"" + EscapeJSONString(Error) + "\",\"error_description\":\"" +
               EscapeJSONString(Description) + "\"}";
    }
};

TwynHTTPComponentServer_OAuth2::TwynHTTPComponentServer_OAuth2(TComponent* aOwner)
    : TwynHTTPComponentServer_OAuth2_Base(aOwner),
      FOAuth2Options(std::make_unique<TwynHTTPOAuth2Server_Options>()),
      FRequests(std::make_unique<TwynHTTPOAuth2Requests>()) {
    // The key is drawn anew for each server object and kept only in memory. A page served before a
    // restart, or by another instance, therefore carries a ticket this object refuses.
    const std::string key = NewRandomHexToken();
    FTicketKey.assign(key.begin(), key.end());
}

TwynHTTPComponentServer_OAuth2::~TwynHTTPComponentServer_OAuth2() = default;

// Looks the application up again by name and compares the pointers. One that was removed, or
// replaced by a new object under the same name, gives null, and the token endpoint then answers
// 401 for grants made under the old one.
TwynHTTPOAuthAppPtr TwynHTTPComponentServer_OAuth2::CurrentApp(const TwynHTTPOAuth2Request& aRequest) {
    if (!aRequest.App) return nullptr;
    TwynHTTPOAuthAppPtr current = GetApp(aRequest.App->AppName());
    return current == aRequest.App ? current : nullptr;
}

// Builds "payload.mac", the payload encoded as a JWT segment and the HMAC-SHA256 as hexadecimal
// digits. The payload is authenticated but not encrypted, so the browser can read it and nothing
// secret may be added. The nonce keeps two pages for the same request apart, so spending one
// ticket doesn't spend the other. A TDateTime counts days: 1.5 is written as issued=129600000.
std::string TwynHTTPComponentServer_OAuth2::SealTicket(const TwynHTTPOAuth2Request& aRequest,
                                                       TDateTime aNow) const {
    // The time in milliseconds keeps the text free of the locale and of rounding.
    // The request's values under the names of the authorization request's query, so that one reader
    // takes them from either.
    const std::string payload = "nonce=" + NewRandomHexToken(16) +
                                "&issued=" + std::to_string(int64_t(std::llround(aNow * 86400000.0))) +
                                "&response_type=" + URLEncodeText(aRequest.Response_Type) +
                                "&client_id=" + URLEncodeText(aRequest.Client_Id) +
                                "&redirect_uri=" + URLEncodeText(aRequest.Redirect_URI) +
                                "&scope=" + URLEncodeText(aRequest.Scope) +
                                "&state=" + URLEncodeText(aRequest.State) +
                                "&code_challenge=" + URLEncodeText(aRequest.CodeChallenge);
    const TBytes bytes(payload.begin(), payload.end());
    // The MAC is taken over the payload bytes before encoding, which is why OpenTicket has to
    // decode first and compare afterwards.
    return JWTSegmentFromBytes(bytes) + "." +
           BytesToHexText(TIdHMACSHA256::Compute(FTicketKey, bytes), false);
}

// Rebuilds the request from a ticket, or gives null for a bad form, a wrong MAC, an expired ticket
// or an application that no longer fits. It neither checks nor marks whether the ticket was used;
// DoSignIn does that with TicketSpent and SpendTicket.
TwynHTTPOAuth2RequestPtr TwynHTTPComponentServer_OAuth2::OpenTicket(const std::string& aTicket,
                                                                    TDateTime aNow) {
    const size_t dot = aTicket.find('.');
    if (dot == std::string::npos) return nullptr;
    TBytes payload;
    try {
        // The segment is still unverified text here, so a decoding error is an ordinary refusal
        // and not a server fault.
        payload = JWTBytesFromSegment(std::string_view(aTicket).substr(0, dot));
    } catch (const Exception&) {
        return nullptr;
    }
    const std::string mac = BytesToHexText(TIdHMACSHA256::Compute(FTicketKey, payload), false);
    // The comparison comes before any value of the payload is used, so the time, client and
    // redirect URI read below are the ones this server sealed.
    if (!detail::ConstantTimeEquals(mac, std::string_view(aTicket).substr(dot + 1))) return nullptr;
    TStringList params;
    detail::DecodeOAuth2Form(std::string(payload.begin(), payload.end()), params);
    int64_t ms = 0;
    if (!TryStrToInt64(detail::OAuth2FormValue(params, "issued"), ms)) return nullptr;
    const TDateTime started = double(ms) / 86400000.0;
    // The end is exclusive: with a CodeLifetime of 600, a ticket sealed at 12:00:00 opens at
    // 12:09:59 and is refused at 12:10:00.
    if (aNow >= IncSecond(started, CodeLifetime)) return nullptr;
    auto request = std::make_shared<TwynHTTPOAuth2Request>();
    // With the ticket as its id, a stored grant is found by Requests().GetRequest when the same
    // page is submitted again.
    request->SetID(aTicket);
    request->Started = started;
    ReadAuthorizationParams(params, *request);
    // The application may have changed since the page was served.
    TwynHTTPOAuthAppPtr app = GetAppByClientId(request->Client_Id);
    // Repeats the checks DoPageRequest made, against the application as it is now. A client that
    // began to require PKCE after the page was served thus gets no code for a request without a
    // challenge.
    if (!app || app->RedirectURI != request->Redirect_URI || !app->AllowedGrantTypes.Contains(auth2Code) ||
        (app->RequirePKCE && request->CodeChallenge.empty()))
        return nullptr;
    request->App = app;
    return request;
}

// The answer can be out of date as soon as the lock is released. DoSignIn uses it as an early
// check, while SpendTicket makes the binding decision.
bool TwynHTTPComponentServer_OAuth2::TicketSpent(const std::string& aTicket) {
    std::lock_guard<std::mutex> hold(FSpentLock);
    return FSpentTickets.count(aTicket) != 0;
}

// Sweeping, checking and adding happen under one lock, so of two simultaneous sign-ins with the
// same ticket only one gets true. False means either already spent or no room; the caller tells
// these apart with TicketSpent.
bool TwynHTTPComponentServer_OAuth2::SpendTicket(const std::string& aTicket, TDateTime aStarted,
                                                 TDateTime aNow) {
    std::lock_guard<std::mutex> hold(FSpentLock);
    // Only signed-in users add here, each for at most CodeLifetime seconds; the cap is the registry's.
    for (auto it = FSpentTickets.begin(); it != FSpentTickets.end();)
        it = aNow >= it->second ? FSpentTickets.erase(it) : std::next(it);
    if (FSpentTickets.count(aTicket) != 0 || int32_t(FSpentTickets.size()) >= Requests().Capacity())
        return false;
    // The entry ends at the moment OpenTicket starts refusing the ticket for its age. Dropping it
    // earlier would let the ticket be used twice.
    FSpentTickets.emplace(aTicket, IncSecond(aStarted, CodeLifetime));
    return true;
}

// Applies only before the code is exchanged. Once a grant is in the access-token state, Started no
// longer counts and the token and refresh expiries decide.
bool TwynHTTPComponentServer_OAuth2::PendingExpired(const TwynHTTPOAuth2Request& aRequest,
                                                    TDateTime aNow) const {
    return (aRequest.CurrentState == oat2RequestAuthorization ||
            aRequest.CurrentState == oat2AuthorizationCode) &&
           aNow >= IncSecond(aRequest.Started, CodeLifetime);
}

// Called before a new grant is added, so that dead ones don't take its place under the registry's
// capacity.
void TwynHTTPComponentServer_OAuth2::PurgeExpired(TDateTime aNow) {
    Requests().RemoveIf([&](const TwynHTTPOAuth2RequestPtr& aRequest) {
        if (PendingExpired(*aRequest, aNow)) return true;
        const TwynHTTPOAuth2AccessToken* token = aRequest->TokenIfMade();
        // An expired access token alone doesn't end a grant: one that ran out at 10:00 with a
        // refresh token valid until 18:00 stays until 18:00, since the client may still refresh
        // it.
        return aRequest->CurrentState == oat2AccessToken && token != nullptr && token->ExpiresIn(aNow) <= 0 &&
               (!aRequest->RefreshIssued || aNow >= aRequest->RefreshExpires);
    });
}

// The result says whether the request was taken; false leaves it to the rest of the server. The
// handlers below return false only before they have written anything, and the 404 here relies on
// that: a handler that wrote an answer must return true.
bool TwynHTTPComponentServer_OAuth2::ProcessHTTP(TwynWSConnection* aConnection, TStringList* aHeaders,
                                                 IwynRequestAnswer& aSink) {
    if (TwynHTTPComponentServer_OAuth2_Base::ProcessHTTP(aConnection, aHeaders, aSink)) return true;
    if (aHeaders == nullptr) return false;
    if (OnOAuth2BeforeRequest) {
        bool cancel = false;
        OnOAuth2BeforeRequest(this, aConnection, aHeaders, cancel);
        // A cancelled request counts as taken and nothing is written here, so the event handler is
        // responsible for any answer.
        if (cancel) return true;
    }
    const TwynHTTPOAuth2Server_Authorization& authorization = OAuth2Options().Authorization();
    const TwynHTTPOAuth2Server_Token& token = OAuth2Options().Token();
    if (authorization.Enabled && HeadersMatchPath(*aHeaders, authorization.URL, "GET")) {
        if (!DoPageRequest(aConnection, *aHeaders, aSink)) aSink.WriteStatus(404, "Not Found");
        return true;
    }
    if (authorization.Enabled && HeadersMatchPath(*aHeaders, authorization.URL, "POST")) {
        TStringList form;
        detail::ParseOAuth2FormBody(*aHeaders, form);
        // A POST without this marker falls through to the token check, so the two endpoints may
        // share one URL.
        if (detail::OAuth2FormValue(form, "request_type") == "sign-in") {
            if (!DoSignIn(aConnection, *aHeaders, aSink)) aSink.WriteStatus(404, "Not Found");
            return true;
        }
    }
    if (token.Enabled && HeadersMatchPath(*aHeaders, token.URL, "POST")) {
        if (!DoTokenRequest(aConnection, *aHeaders, aSink)) aSink.WriteStatus(404, "Not Found");
        return true;
    }
    return false;
}

// Checks an authorization request and answers with the sign-in page. Until client and redirect URI
// are confirmed a failure returns false and ends as a 404; after that, errors are sent to the
// redirect URI for the client to handle.
bool TwynHTTPComponentServer_OAuth2::DoPageRequest(TwynWSConnection*, const TStrings& aHeaders,
                                                   IwynRequestAnswer& aSink) {
    TStringList params;
    detail::DecodeOAuth2Form(GetRequestQuery(aHeaders), params);
    if (params.Count() == 0) return false;
    // The sign-in carries a password: it comes as a form POST only, never in a URL.
    if (detail::OAuth2FormValue(params, "request_type") == "sign-in") return false;

    auto request = std::make_shared<TwynHTTPOAuth2Request>();
    ReadAuthorizationParams(params, *request);
    const std::string challengeMethod = detail::OAuth2FormValue(params, "code_challenge_method");

    // Until the client and its redirect URI are known nothing goes back to the URI the request named.
    TwynHTTPOAuthAppPtr app = GetAppByClientId(request->Client_Id);
    // The URIs must be equal character for character; a different case, a trailing slash or an
    // added query is refused. An unknown client gets the same result as a wrong URI.
    if (!app || request->Redirect_URI != app->RedirectURI) return false;
    request->App = app;
    const TDateTime now = CurrentTime();
    request->Started = now;

    // Writes the error redirect and returns true, because the request has then been answered. For
    // "/cb" with state "xyz" the target is "/cb?error=invalid_request&state=xyz". The error names
    // are plain words that need no encoding.
    auto fail = [&](const char* aError) {
        SendRedirect(aSink, detail::AppendQueryParams(request->Redirect_URI, std::string("error=") + aError +
                                                                                 StateParam(request->State)));
        return true;
    };
    if (request->Response_Type != "code") return fail("unsupported_response_type");
    // CodeGrant compares the challenge with a hash of the verifier, so a challenge sent with the
    // plain method, or with no method named, is refused here and not at the exchange.
    if (!request->CodeChallenge.empty() && challengeMethod != "S256") return fail("invalid_request");
    if (request->CodeChallenge.empty() && app->RequirePKCE) return fail("invalid_request");
    if (!app->AllowedGrantTypes.Contains(auth2Code)) return fail("unauthorized_client");
    // Nothing is kept until a user signs in: the page carries the request, sealed.
    request->SetID(SealTicket(*request, now));

    EnsureAuthResources();
    std::string html;
    LoadResourceText(kPageResource, html);
    // The values are escaped because they go into markup: the scope comes straight from the query,
    // and the application name may hold special characters.
    html = ReplaceAllText(html, "{%app.name%}", detail::HTMLEscapeText(app->AppName()));
    html = ReplaceAllText(html, "{%app.scope%}", detail::HTMLEscapeText(request->Scope));
    html = ReplaceAllText(html, "{%request.id%}", detail::HTMLEscapeText(request->ID()));
    // The handler sees the finished page and may change or replace it; whatever it inserts is not
    // escaped afterwards. The request object belongs to this call, so its pointer must not be
    // kept.
    if (OnOAuth2BeforeDispatchPage) OnOAuth2BeforeDispatchPage(this, request.get(), html);
    // Reached when no page text was loaded or the handler emptied it. Nothing has been written
    // yet, so false still leads to the 404.
    if (html.empty()) return false;
    TStringList headers;
    // The page holds a one-time ticket, so it should not come back from a cache, and it may not be
    // framed, which keeps another site from laying its own content over the sign-in form.
    headers.Add("Cache-Control: no-store");
    headers.Add("X-Frame-Options: DENY");
    aSink.WriteText(200, "OK", "text/html", html, headers);
    return true;
}

// Takes the posted user name, password and ticket id. The first success creates the grant and
// redirects with a code; another successful sign-in with the same ticket ends that grant. False,
// which becomes a 404, covers a bad ticket and a wrong password alike.
bool TwynHTTPComponentServer_OAuth2::DoSignIn(TwynWSConnection* aConnection, const TStrings& aHeaders,
                                              IwynRequestAnswer& aSink) {
    TStringList form;
    detail::ParseOAuth2FormBody(aHeaders, form);
    const std::string user = detail::OAuth2FormValue(form, "username");
    const std::string password = detail::OAuth2FormValue(form, "password");
    const std::string id = detail::OAuth2FormValue(form, "id");
    if (id.empty()) return false;
    const TDateTime now = CurrentTime();
    // A grant of this ticket exists once its first sign-in succeeded.
    TwynHTTPOAuth2RequestPtr request = Requests().GetRequest(id);
    // A fresh request was just opened from the ticket and is known to this thread alone, so it
    // needs no lock. One found in the registry is shared and is locked before its state is read.
    const bool fresh = !request;
    if (fresh) {
        // The grant may already be gone, for example revoked after its code was presented twice,
        // while its ticket is still young enough to open. Without this check the old page could
        // then make a second grant.
        if (TicketSpent(id)) return false;
        request = OpenTicket(id, now);
        if (!request) return false;
    } else {
        bool expired;
        {
            auto hold = request->Lock();
            if (request->Revoked || request->GrantType != auth2Code) return false;
            // Only the result is taken under the lock; the removal waits until the lock is
            // released because Remove locks the grant itself.
            expired = PendingExpired(*request, now);
        }
        if (expired) {
            Requests().Remove(request);
            return false;
        }
    }
    // Starts as false, so without an authentication handler no one can sign in.
    bool authenticated = false;
    if (OnOAuth2Authentication)
        OnOAuth2Authentication(aConnection, request.get(), user, password, authenticated);
    // The ticket is not spent by a failed attempt, so the user can try again with the same page
    // until it expires.
    if (!authenticated) return false;

    // State, user and code are set before Add, because from then on other threads can find the
    // grant by its code. The local copy of the code also avoids reading the shared grant
    // afterwards.
    if (fresh) {
        request->CurrentState = oat2AuthorizationCode;
        request->Authentication().User = user;
        // The code's life counts from the page, as the ticket's did.
        const std::string code = request->AuthorizationCode();
        // Runs before the ticket is spent and the grant added, so places held by expired grants
        // are free again for this one.
        PurgeExpired(now);
        if (!SpendTicket(id, request->Started, now)) {
            // Signed in meanwhile through another request with the same ticket, or too many sign-ins.
            if (TicketSpent(id)) return false;
            SendRedirect(aSink,
                         detail::AppendQueryParams(request->Redirect_URI, "error=temporarily_unavailable" +
                                                                              StateParam(request->State)));
            return true;
        }
        // The ticket remains spent when the registry is full, so a retry has to start from a new
        // authorization page.
        if (!Requests().Add(request)) {
            SendRedirect(aSink,
                         detail::AppendQueryParams(request->Redirect_URI, "error=temporarily_unavailable" +
                                                                              StateParam(request->State)));
            return true;
        }
        SendRedirect(aSink, detail::AppendQueryParams(request->Redirect_URI, "code=" + URLEncodeText(code) +
                                                                                 StateParam(request->State)));
        return true;
    }

    // A second sign-in for a grant that issued a code ends the grant.
    std::string target;
    {
        auto hold = request->Lock();
        // The authentication handler ran without the lock, and another thread may have removed the
        // grant in the meantime.
        if (request->Revoked) return false;
        target = detail::AppendQueryParams(request->Redirect_URI,
                                           "error=invalid_request" + StateParam(request->State));
    }
    // The redirect is written after the lock is released, so a slow connection doesn't hold up
    // other threads that need the grant.
    SendRedirect(aSink, target);
    Requests().Remove(request);
    return true;
}

// Settles who the client claims to be, passes the form to the matching grant, then writes one JSON
// answer for success or failure. It returns true in each case, since an answer has been written.
bool TwynHTTPComponentServer_OAuth2::DoTokenRequest(TwynWSConnection* aConnection, const TStrings& aHeaders,
                                                    IwynRequestAnswer& aSink) {
    TStringList params;
    detail::ParseOAuth2FormBody(aHeaders, params);
    const std::string grant = detail::OAuth2FormValue(params, "grant_type");

    // The client authenticates with HTTP Basic or with the body's fields, never both.
    std::string clientId = detail::OAuth2FormValue(params, "client_id");
    std::string secret = detail::OAuth2FormValue(params, "client_secret");
    const bool basic = HasBasicAuthorization(aHeaders);
    TTokenAnswer answer;
    bool failed = false;
    if (basic) {
        std::string credentials;
        try {
            credentials = GetBasicAuthorization(aHeaders);
        } catch (const Exception&) {
            // Credentials that can't be decoded become empty text, which has no colon and so ends
            // as the 401 below.
            credentials.clear();
        }
        const size_t colon = credentials.find(':');
        std::string basicId, basicSecret;
        if (colon != std::string::npos) {
            // Both halves are form-encoded before they are joined.
            TStringList decoded;
            // The split is at the first colon, and the form decoder undoes the encoding of each
            // half. "my%20app:p%3Aq" gives the id "my app" and the secret "p:q"; decoding before
            // the split would confuse a colon inside the id with the separator.
            detail::DecodeOAuth2Form(
                "i=" + credentials.substr(0, colon) + "&s=" + credentials.substr(colon + 1), decoded);
            basicId = detail::OAuth2FormValue(decoded, "i");
            basicSecret = detail::OAuth2FormValue(decoded, "s");
        }
        if (colon == std::string::npos || basicId.empty()) {
            answer = TTokenAnswer::Fail(401, "invalid_client", "Invalid client authentication");
            failed = true;
        } else if (!secret.empty() || (!clientId.empty() && clientId != basicId)) {
            // A client_id in the body may repeat the Basic one, but a different id, or a body
            // secret of any value, is refused.
            answer = TTokenAnswer::Fail(400, "invalid_request", "The client authenticated more than once");
            failed = true;
        } else {
            clientId = basicId;
            secret = basicSecret;
        }
    }

    TwynHTTPOAuth2RequestPtr request;
    bool refresh = false;
    // Left empty on purpose: the failure is already in the answer, and no grant may run for a
    // client whose authentication was malformed.
    if (failed) {
    } else if (SameText(grant, "authorization_code")) {
        answer = CodeGrant(params, clientId, secret, request);
    } else if (SameText(grant, "client_credentials")) {
        answer = ClientCredentialsGrant(params, clientId, secret, request);
    } else if (SameText(grant, "refresh_token")) {
        refresh = true;
        answer = RefreshGrant(params, clientId, secret, request);
    } else {
        answer = TTokenAnswer::Fail(400, grant.empty() ? "invalid_request" : "unsupported_grant_type",
                                    grant.empty() ? "grant_type is missing" : "Unsupported grant type");
    }

    TStringList headers;
    headers.Add("Cache-Control: no-store");
    headers.Add("Pragma: no-cache");
    // Every 401 names the scheme the endpoint takes, also when the client tried the body's fields.
    if (answer.Status == 401) headers.Add("WWW-Authenticate: Basic realm=\"oauth2\"");
    const std::string text = answer.Text();
    // The answer goes out before the events below, so a handler sees the final text but can't
    // change it.
    aSink.WriteText(answer.Status, StatusText(answer.Status), "application/json", text, headers);
    if (refresh) {
        // The events run for failures too, and the request pointer is null when no grant was found
        // or made, so a handler must test it. Only the refresh_token grant comes here; an unknown
        // or missing grant type goes to OnOAuth2AfterAccessToken.
        if (OnOAuth2AfterRefreshToken) OnOAuth2AfterRefreshToken(this, aConnection, request.get(), text);
    } else if (OnOAuth2AfterAccessToken) {
        OnOAuth2AfterAccessToken(this, aConnection, request.get(), text);
    }
    return true;
}

namespace {

// AccessToken() and RefreshToken() draw the texts cleared beforehand, so this call changes the
// grant; it needs the grant's lock unless the grant is still private. The tokens written are
// freshly made hexadecimal text and need no escaping, whereas the scope came from the client.
std::string TokenJSON(TwynHTTPOAuth2Request& aRequest, TDateTime aNow, bool aWithRefreshToken) {
    std::string json = "{\"token_type\":\"Bearer\",\"access_token\":\"" + aRequest.Token().AccessToken() +
                       "\",\"expires_in\":" + std::to_string(aRequest.Token().ExpiresIn(aNow));
    if (aWithRefreshToken) json += ",\"refresh_token\":\"" + aRequest.Token().RefreshToken() + "\"";
    return json + ",\"scope\":\"" + EscapeJSONString(aRequest.Scope) + "\"}";
}

} // namespace

// Exchanges a code for tokens. The checks run in order under the grant's lock: client, secret,
// state, age, redirect URI, PKCE, then grant type. A failed check leaves the grant as it was,
// except for a code already exchanged or expired, where the grant is removed.
TwynHTTPComponentServer_OAuth2::TTokenAnswer
TwynHTTPComponentServer_OAuth2::CodeGrant(const TStrings& aParams, const std::string& aClientId,
                                          const std::string& aSecret, TwynHTTPOAuth2RequestPtr& aRequest) {
    const std::string code = detail::OAuth2FormValue(aParams, "code");
    const std::string redirect = detail::OAuth2FormValue(aParams, "redirect_uri");
    const std::string verifier = detail::OAuth2FormValue(aParams, "code_verifier");
    const TDateTime now = CurrentTime();
    TwynHTTPOAuth2RequestPtr request = Requests().GetRequestByAuthorizationCode(code);
    const TTokenAnswer notFound =
        TTokenAnswer::Fail(400, "invalid_grant", "Authorization Code not found " + code);
    if (!request) return notFound;
    // Set before the checks, so the event after the answer receives the grant even when the
    // exchange is refused.
    aRequest = request;
    TTokenAnswer answer;
    bool revoke = false;
    {
        // The look-up and the lock are separate steps, so Revoked is tested again once the lock is
        // held.
        auto hold = request->Lock();
        TwynHTTPOAuthAppPtr app = CurrentApp(*request);
        // The client proves who it is before anything about the grant is told or changed.
        if (request->Revoked || request->GrantType != auth2Code) {
            answer = notFound;
        } else if (request->Client_Id != aClientId) {
            answer = TTokenAnswer::Fail(
                400, "invalid_grant",
                Format("Client_Id %s is different from previous value %s", {request->Client_Id, aClientId}));
        } else if (!app) {
            answer = TTokenAnswer::Fail(401, "invalid_client", "Application not found");
        } else if (!detail::ConstantTimeEquals(app->ClientSecret, aSecret)) {
            // The registered secret of a public client is empty, so such a client passes only when
            // it sends no secret.
            answer = TTokenAnswer::Fail(401, "invalid_client", kSecretMismatch);
        } else if (request->CurrentState != oat2AuthorizationCode) {
            // A code presented again: what it gave is revoked.
            revoke = request->CurrentState == oat2AccessToken;
            answer = TTokenAnswer::Fail(400, "invalid_grant", "Invalid request");
        } else if (PendingExpired(*request, now)) {
            revoke = true;
            // An expired code is reported like an unknown one, and the grant is removed after the
            // lock is released.
            answer = notFound;
        } else if (request->Redirect_URI != redirect) {
            answer = TTokenAnswer::Fail(400, "invalid_grant",
                                        Format("Redirect_URI %s is different from previous value %s",
                                               {request->Redirect_URI, redirect}));
        } else if (request->CodeChallenge.empty() && !verifier.empty()) {
            // A verifier proves nothing without the challenge it answers: such a code came from a
            // request that was not the client's own.
            answer = TTokenAnswer::Fail(400, "invalid_grant",
                                        "The authorization request carried no code challenge");
        } else if (!request->CodeChallenge.empty() &&
                   (verifier.empty() ||
                    !detail::ConstantTimeEquals(detail::PKCEChallenge(verifier), request->CodeChallenge))) {
            // The challenge is recomputed from the verifier, so only a client that knows the
            // original verifier passes. A missing verifier fails as well when the authorization
            // request carried a challenge.
            answer = TTokenAnswer::Fail(400, "invalid_grant",
                                        "The code verifier does not match the code challenge");
        } else if (!app->AllowedGrantTypes.Contains(request->GrantType)) {
            answer = TTokenAnswer::Fail(400, "unauthorized_client",
                                        "Currenty GrantType is not Allowed by the Application Configuration");
        } else {
            // Changed under the lock and before the tokens are made, which is what limits a code
            // to one successful exchange.
            request->CurrentState = oat2AccessToken;
            request->NewToken(now);
            // When the application gives no refresh tokens, this stays false and
            // GetRequestByRefreshToken never matches the grant.
            request->RefreshIssued = app->RefreshToken;
            // Counted from the exchange and not moved by RefreshGrant. With a lifetime of 86400
            // seconds the grant can be refreshed for one day in total, however often the client
            // does so.
            request->RefreshExpires = IncSecond(now, RefreshTokenLifetime);
            answer.Body = TokenJSON(*request, now, app->RefreshToken);
        }
    }
    if (revoke) Requests().Remove(request);
    return answer;
}

// Issues a token to the client itself, with no user and no code. The grant is built completely
// while private, and is added last.
TwynHTTPComponentServer_OAuth2::TTokenAnswer
TwynHTTPComponentServer_OAuth2::ClientCredentialsGrant(const TStrings& aParams, const std::string& aClientId,
                                                       const std::string& aSecret,
                                                       TwynHTTPOAuth2RequestPtr& aRequest) {
    // An empty id is not looked up, so an application registered without one can't be matched by
    // leaving the field out.
    TwynHTTPOAuthAppPtr app = aClientId.empty() ? nullptr : GetAppByClientId(aClientId);
    if (!app) return TTokenAnswer::Fail(401, "invalid_client", "Application not found");
    // Only a confidential client can prove who it is with its credentials alone.
    if (app->ClientSecret.empty())
        return TTokenAnswer::Fail(401, "invalid_client", "Client credentials need a client secret");
    if (!detail::ConstantTimeEquals(app->ClientSecret, aSecret))
        return TTokenAnswer::Fail(401, "invalid_client", kSecretMismatch);
    if (!app->AllowedGrantTypes.Contains(auth2ClientCredentials))
        return TTokenAnswer::Fail(400, "unauthorized_client",
                                  "Currenty GrantType is not Allowed by the Application Configuration");
    const TDateTime now = CurrentTime();
    auto request = std::make_shared<TwynHTTPOAuth2Request>();
    request->GrantType = auth2ClientCredentials;
    request->Client_Id = aClientId;
    request->Redirect_URI = detail::OAuth2FormValue(aParams, "redirect_uri");
    request->Scope = detail::OAuth2FormValue(aParams, "scope");
    request->App = app;
    request->Started = now;
    // Set directly, as there is no code to exchange; in an earlier state the token check would
    // pass over the grant.
    request->CurrentState = oat2AccessToken;
    request->NewToken(now);
    // The client asks again with its credentials: a refresh token would only keep the grant alive.
    request->RefreshIssued = false;
    TTokenAnswer answer;
    answer.Body = TokenJSON(*request, now, false);
    PurgeExpired(now);
    // With a full registry the drawn token is dropped along with the request and never sent.
    // aRequest stays null in that case, so the event after the answer gets no grant.
    if (!Requests().Add(request))
        return TTokenAnswer::Fail(503, "temporarily_unavailable", "Too many grants");
    aRequest = request;
    return answer;
}

// Renews the access token of an existing grant. The early returns release the lock by leaving its
// scope; an expired grant needs the flag instead, because it has to be removed after the lock is
// gone.
TwynHTTPComponentServer_OAuth2::TTokenAnswer
TwynHTTPComponentServer_OAuth2::RefreshGrant(const TStrings& aParams, const std::string& aClientId,
                                             const std::string& aSecret, TwynHTTPOAuth2RequestPtr& aRequest) {
    const std::string refreshToken = detail::OAuth2FormValue(aParams, "refresh_token");
    const std::string scope = detail::OAuth2FormValue(aParams, "scope");
    TwynHTTPOAuth2RequestPtr request = Requests().GetRequestByRefreshToken(refreshToken);
    const TTokenAnswer notFound =
        TTokenAnswer::Fail(400, "invalid_grant", "Refresh Token not found " + refreshToken);
    if (!request) {
        // A rotated refresh token presented again: it leaked, so what it gave is revoked.
        if (TwynHTTPOAuth2RequestPtr spent = Requests().GetRequestBySpentRefreshToken(refreshToken)) {
            Requests().Remove(spent);
            // Passed on so that the event can tell which grant was ended, although the client is
            // told no more than that the token was not found.
            aRequest = spent;
        }
        return notFound;
    }
    aRequest = request;
    const TDateTime now = CurrentTime();
    TTokenAnswer answer;
    bool expired = false;
    {
        auto hold = request->Lock();
        TwynHTTPOAuthAppPtr app = CurrentApp(*request);
        if (request->Revoked) return notFound;
        if (request->Client_Id != aClientId)
            return TTokenAnswer::Fail(
                400, "invalid_grant",
                Format("Client_Id %s is different from previous value %s", {request->Client_Id, aClientId}));
        if (!app) return TTokenAnswer::Fail(401, "invalid_client", "Application not found");
        // As with codes, a public client passes this test by sending no secret.
        if (!detail::ConstantTimeEquals(app->ClientSecret, aSecret))
            return TTokenAnswer::Fail(401, "invalid_client", kSecretMismatch);
        if (request->CurrentState != oat2AccessToken)
            return TTokenAnswer::Fail(400, "invalid_grant", "Invalid request");
        // Without a scope the refresh keeps the one granted.
        if (!scope.empty() && scope != request->Scope)
            return TTokenAnswer::Fail(
                400, "invalid_scope",
                Format("Scope %s is different from previous value %s", {request->Scope, scope}));
        if (now >= request->RefreshExpires) {
            expired = true;
            answer = TTokenAnswer::Fail(400, "invalid_grant", "Refresh Token expired");
        } else {
            // The previous access token stops working now, even if it had time left, because a
            // grant holds one access token at a time.
            request->RefreshToken(now);
            // A public client's refresh token is used once: each refresh hands out the next one.
            const bool rotate = app->ClientSecret.empty();
            if (rotate) {
                // The order matters: the old refresh token is remembered before it is cleared, and
                // clearing it makes TokenJSON draw the next one.
                request->SpentRefreshTokens.push_back(request->Token().RefreshTokenValue());
                // Keeps the list bounded: the 65th used token pushes out the first. A token
                // dropped this way is treated as unknown when it returns, and no longer ends the
                // grant.
                if (request->SpentRefreshTokens.size() > kSpentRefreshTokensKept)
                    request->SpentRefreshTokens.erase(request->SpentRefreshTokens.begin());
                request->Token().SetRefreshToken({});
            }
            // A confidential client's answer carries no refresh_token, and it goes on using the
            // one it has.
            answer.Body = TokenJSON(*request, now, rotate);
        }
    }
    if (expired) Requests().Remove(request);
    return answer;
}

// --- Tokens of the server's requests

bool TwynHTTPComponentServer_OAuth2::IsOAuth2TokenValid(TwynWSConnection* aConnection, TStringList* aHeaders,
                                                        IwynRequestAnswer&) {
    // Takes the token from the bearer header and leaves the answer untouched, so a refusal is up
    // to the caller.
    if (aHeaders == nullptr || !HasAuthorizationHeader(*aHeaders)) return false;
    const std::string token = GetBearerToken(*aHeaders);
    return !token.empty() && IsOAuth2TokenValid(aConnection, token);
}

bool TwynHTTPComponentServer_OAuth2::IsOAuth2TokenValid(TwynWSConnection* aConnection,
                                                        const std::string& aToken) {
    try {
        // Cancelling here makes the result true: the request is accepted without its token being
        // looked at. The handler receives null in place of the headers and must allow for that.
        if (OnOAuth2BeforeRequest) {
            bool cancel = false;
            OnOAuth2BeforeRequest(this, aConnection, nullptr, cancel);
            if (cancel) return true;
        }
        if (aToken.empty()) return false;
        const TDateTime now = CurrentTime();
        TwynHTTPOAuth2RequestPtr found;
        // From the last grant to the first; an expired access token ends there (and with it a grant
        // that has no refresh token).
        Requests().RemoveIf([&](const TwynHTTPOAuth2RequestPtr& aRequest) {
            // Search and clean-up share one pass over the registry. After a match the remaining
            // grants are left as they are, so a valid token is not proof that later entries have
            // been swept.
            if (found || aRequest->Revoked || aRequest->CurrentState != oat2AccessToken) return false;
            const TwynHTTPOAuth2AccessToken* token = aRequest->TokenIfMade();
            // A grant whose access token was blanked by an earlier check is skipped here;
            // PurgeExpired removes it once its refresh token has run out.
            if (token == nullptr || token->AccessTokenValue().empty()) return false;
            if (token->ExpiresIn(now) <= 0) {
                // Take an access token that ended at 10:00 with a refresh token valid until 18:00.
                // First met at 11:00, the grant stays and only its access token is blanked; first
                // met at 19:00, the whole grant goes.
                if (!aRequest->RefreshIssued || now >= aRequest->RefreshExpires) return true;
                aRequest->Token().SetAccessToken({});
                return false;
            }
            if (detail::ConstantTimeEquals(token->AccessTokenValue(), aToken)) found = aRequest;
            return false;
        });
        if (!found) return false;
        // Starts as true, so the handler can refuse a token that was found but can't rescue one
        // that was not. The shared pointer keeps the grant alive during the event even if another
        // thread removes it.
        bool valid = true;
        if (OnOAuth2AfterValidateAccessToken)
            OnOAuth2AfterValidateAccessToken(this, aConnection, found.get(), valid);
        return valid;
    } catch (...) {
        // A failure of any kind refuses the token.
        return false;
    }
}

bool TwynHTTPComponentServer_OAuth2::IsOAuth2Unauthorized(TwynWSConnection* aConnection) {
    // Without a handler the result is true; a handler has to clear the flag to keep the
    // connection.
    bool disconnect = true;
    if (OnOAuth2Unauthorized) OnOAuth2Unauthorized(this, aConnection, disconnect);
    return disconnect;
}

// Registers tokens made elsewhere, for instance ones the application kept across a restart, as a
// grant already past its code. An unknown application or a full registry gives false.
bool TwynHTTPComponentServer_OAuth2::AddToken(const std::string& aAppName, const std::string& aToken,
                                              TDateTime aExpires, const std::string& aRefreshToken,
                                              const std::string& aScope) {
    TwynHTTPOAuthAppPtr app = GetApp(aAppName);
    if (!app) return false;
    const TDateTime now = CurrentTime();
    // An access token that has already ended is accepted together with a refresh token, since the
    // client can still renew it. Without one the grant would be useless from the start.
    if (aExpires <= now && aRefreshToken.empty()) return false;
    auto request = std::make_shared<TwynHTTPOAuth2Request>();
    request->GrantType = auth2Code;
    request->CurrentState = oat2AccessToken;
    request->App = app;
    request->Client_Id = app->ClientId;
    request->Redirect_URI = app->RedirectURI;
    request->Scope = aScope;
    request->Started = now;
    request->Token().SetAccessToken(aToken);
    request->Token().SetRefreshToken(aRefreshToken);
    request->Token().Expires = aExpires;
    request->RefreshIssued = !aRefreshToken.empty();
    // The refresh period starts again at this call, whatever part of it the token had used before.
    request->RefreshExpires = IncSecond(now, RefreshTokenLifetime);
    PurgeExpired(now);
    return Requests().Add(request);
}

bool TwynHTTPComponentServer_OAuth2::RemoveToken(const std::string& aToken) {
    // Grants with a blanked or undrawn access token hold an empty text, and an empty argument
    // would match and remove them.
    if (aToken.empty()) return false;
    // Ends the whole grant and not just the access token, so its refresh token stops working as
    // well.
    return Requests().RemoveIf(
               [&](const TwynHTTPOAuth2RequestPtr& aRequest) {
                   const TwynHTTPOAuth2AccessToken* token = aRequest->TokenIfMade();
                   return token != nullptr && token->AccessTokenValue() == aToken;
               },
               true) > 0;
}

} // namespace wyn
