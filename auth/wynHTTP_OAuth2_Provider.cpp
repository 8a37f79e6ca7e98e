/*
 * Runs the server side of a sign-in through an outside OAuth 2.0 provider and keeps the tokens it
 * yields. Login records a random state in FPending, sends the browser away with that state in a
 * cookie, and Callback accepts the return only when query, FPending and cookie agree. Callback
 * then exchanges the code through the sign-in's own client and stores the result with AddToken.
 * From there the browser holds only the stored token's ID; ValidateRequest checks that ID on later
 * requests, and Call swaps it for the access token when calling the provider's API. FPendingLock
 * guards FPending.
 */
#include "auth/wynHTTP_OAuth2_Provider.h"

#include <charconv>
#include <limits>

#include "auth/wynHTTP_OAuth_Client.h"
#include "foundation/wynBase_Helpers.h"
#include "foundation/wynWebSocket_Helpers.h"
#include "platform/rtl/SysUtils.h"

namespace wyn {

namespace {

// Joins two GUID tokens in lower case. The result serves both as a sign-in's state and as a
// token's ID, so it has to stay hard to guess and free of characters with a meaning in a cookie or
// query.
std::string DoubleToken() {
    return LowerCase(NewGuidToken() + NewGuidToken());
}

// Strips spaces and tabs only, at both ends; text made of nothing else gives an empty string, as b
// then meets e.
std::string Trimmed(std::string_view aText) {
    size_t b = 0, e = aText.size();
    while (b < e && (aText[b] == ' ' || aText[b] == '\t'))
        ++b;
    while (e > b && (aText[e - 1] == ' ' || aText[e - 1] == '\t'))
        --e;
    return std::string(aText.substr(b, e - b));
}

// The path of a request target or URL: query and fragment stripped, then the scheme and authority of
// an absolute URL dropped. Only the part before the query says whether it is one: a query may hold
// anything, "://" among it.
std::string PathOf(const std::string& aTarget) {
    std::string path = aTarget.substr(0, aTarget.find_first_of("?#"));
    // A path, or nothing at all, is returned as it is; only what is left can be an absolute URL.
    if (path.empty() || path[0] == '/') return path;
    const size_t scheme = path.find("://");
    if (scheme != std::string::npos) {
        // Searching from scheme + 3 steps over the two slashes of "://": with "https" scheme is 5,
        // so the search starts at 8, the first character of the host. A URL with no slash after
        // the host means the root path.
        const size_t slash = path.find('/', scheme + 3);
        path = slash == std::string::npos ? "/" : path.substr(slash);
    }
    return path;
}

// The value of the cookie aName in the request's Cookie lines (HTTP/1 "Cookie: ..." or HTTP/2
// "cookie=...", which may come split over several lines); empty when none holds it.
std::string RequestCookie(const TStrings& aHeaders, const std::string& aName) {
    // The first line tells the two forms apart, and with them the separator between a header's
    // name and its value.
    const bool http2 = aHeaders.Count() > 0 && aHeaders.Get(0).rfind(":method=", 0) == 0;
    for (int i = 1; i < aHeaders.Count() && !aHeaders.Get(i).empty(); ++i) {
        const std::string& line = aHeaders.Get(i);
        // Only the first separator counts. In the HTTP/2 form "cookie=a=1" the name ends at index
        // 6 and "a=1" stays whole for OAuth2CookieValue.
        const size_t sep = line.find(http2 ? '=' : ':');
        if (sep == std::string::npos || !SameText(line.substr(0, sep), "Cookie")) continue;
        std::string value = detail::OAuth2CookieValue(std::string_view(line).substr(sep + 1), aName);
        // An empty result may just mean that this line lacks the cookie, so the next lines are
        // still tried.
        if (!value.empty()) return value;
    }
    return {};
}

// A whole number of seconds; false for anything else.
bool ParseSeconds(const std::string& aText, int64_t& aValue) {
    const char* first = aText.data();
    const char* last = first + aText.size();
    auto [end, ec] = std::from_chars(first, last, aValue);
    return !aText.empty() && ec == std::errc() && end == last && aValue >= 0;
}

} // namespace

namespace detail {

// Walks the pairs between semicolons and returns the first one whose name matches, in exact letter
// case, even if its value is empty. In "a=1; b=2" the first pair ends at 3, the next starts at 4,
// and Trimmed removes the space before b.
std::string OAuth2CookieValue(std::string_view aCookieHeader, std::string_view aName) {
    // Without this an empty name would match a pair such as "=x".
    if (aName.empty()) return {};
    size_t pos = 0;
    while (pos <= aCookieHeader.size()) {
        size_t end = aCookieHeader.find(';', pos);
        // The last pair has no semicolon after it. Its end becomes the size, pos then moves one
        // past the size, and the loop stops.
        if (end == std::string_view::npos) end = aCookieHeader.size();
        const std::string_view pair = aCookieHeader.substr(pos, end - pos);
        // The first "=" splits the pair, so a value may itself contain "=".
        const size_t eq = pair.find('=');
        if (eq != std::string_view::npos && Trimmed(pair.substr(0, eq)) == aName) {
            std::string value = Trimmed(pair.substr(eq + 1));
            // One surrounding pair of quotes is removed. The size test keeps a lone quote, which
            // is both front and back, from counting as a pair.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            return value;
        }
        pos = end + 1;
    }
    return {};
}

// Splits the start of a request into method and target for both header forms. The outputs may be
// partly filled when the result is false, so callers have to test the result first.
bool OAuth2RequestTarget(const TStrings& aHeaders, std::string& aMethod, std::string& aTarget) {
    aMethod.clear();
    aTarget.clear();
    if (aHeaders.Count() == 0) return false;
    const std::string& first = aHeaders.Get(0);
    // HTTP/2 form: the method follows the 8 characters of ":method=", and the target is taken from
    // the first ":path=" line, wherever it stands.
    if (first.rfind(":method=", 0) == 0) {
        aMethod = first.substr(8);
        for (int i = 1; i < aHeaders.Count(); ++i)
            if (aHeaders.Get(i).rfind(":path=", 0) == 0) {
                aTarget = aHeaders.Get(i).substr(6);
                break;
            }
        return !aMethod.empty() && !aTarget.empty();
    }
    // HTTP/1 form, split at the first two spaces: in "GET /cb?x=1 HTTP/1.1" they are at 3 and 11,
    // so the target is the 7 characters from 4, and the text from 12 has to begin with "HTTP/".
    const size_t sp1 = first.find(' ');
    if (sp1 == std::string::npos) return false;
    const size_t sp2 = first.find(' ', sp1 + 1);
    if (sp2 == std::string::npos) return false;
    aMethod = first.substr(0, sp1);
    aTarget = first.substr(sp1 + 1, sp2 - sp1 - 1);
    return !aMethod.empty() && !aTarget.empty() && first.compare(sp2 + 1, 5, "HTTP/") == 0;
}

} // namespace detail

// --- Tokens

TwynHTTPOAuth2ProviderToken::TwynHTTPOAuth2ProviderToken() {
    // The ID is made at construction, so a token is never stored without one. It is independent of
    // the access token, which lets it go to the browser in a cookie while the access token stays
    // here.
    SetID(DoubleToken());
}

// Compares in constant time, so the time taken does not tell how much of a guessed ID was right.
// The shared pointer returned keeps the token usable even if a purge on another thread removes it
// meanwhile.
TwynHTTPOAuth2ProviderTokenPtr TwynHTTPOAuth2ProviderTokens::GetTokenByID(const std::string& aID) const {
    if (aID.empty()) return nullptr;
    return FItems.Find([&](const TwynHTTPOAuth2ProviderTokenPtr& aToken) {
        return detail::ConstantTimeEquals(aToken->ID(), aID);
    });
}

// A token expiring exactly at aNow is removed too, matching AddToken, which refuses one that
// expires at the current time.
int TwynHTTPOAuth2ProviderTokens::Purge(TDateTime aNow) {
    return FItems.RemoveIf(
        [&](const TwynHTTPOAuth2ProviderTokenPtr& aToken) { return aToken->Expires <= aNow; });
}

// --- Response

TStringList& TwynHTTPOAuth2ProviderResponse::CustomHeaders() {
    // Made on first use; SendResponse tests the pointer in its redirect branch, so a redirect
    // without extra headers does not create the list.
    if (!FCustomHeaders) FCustomHeaders = std::make_unique<TStringList>();
    return *FCustomHeaders;
}

// Sends at most one answer, chosen in a fixed order: RedirectURL, then a positive ErrorCode, then
// Content. A handler may therefore call it itself, and the call after the event does nothing more.
void TwynHTTPOAuth2ProviderResponse::SendResponse() {
    if (!FSink || FSent) return;
    if (!RedirectURL.empty()) {
        // A line break in the URL would end the Location line early and let the rest pass as
        // further headers, so the redirect is replaced by a 400.
        if (RedirectURL.find_first_of("\r\n") != std::string::npos) {
            FSink->WriteStatus(400, "Bad Request");
        } else {
            TStringList headers;
            headers.Add("Location: " + RedirectURL);
            // Custom headers go out with a redirect too, so cookies prepared by Callback still
            // reach the browser when the handler redirects.
            if (FCustomHeaders) headers.AddStrings(FCustomHeaders.get());
            FSink->WriteText(302, "Found", ContentType, "", headers);
        }
    } else if (ErrorCode > 0) {
        // Custom headers are not passed on this path, so a handler that sets ErrorCode also drops
        // the cookie lines waiting in them.
        FSink->WriteStatus(ErrorCode, Content);
    } else if (!Content.empty()) {
        FSink->WriteText(200, "OK", ContentType, Content, CustomHeaders());
    } else {
        // Nothing was filled in, so nothing is written and FSent stays false: a later call can
        // still send.
        return;
    }
    FSent = true;
}

// --- Options

void TwynHTTPOAuth2ServerCookies_Options::Assign(const TPersistent* Source) {
    // Copies field by field, so a newly added option has to be added here as well or it keeps its
    // old value. A source of another type is left to the base class.
    if (auto s = dynamic_cast<const TwynHTTPOAuth2ServerCookies_Options*>(Source)) {
        CookieName = s->CookieName;
        Domain = s->Domain;
        Enabled = s->Enabled;
        HttpOnly = s->HttpOnly;
        MaxAge = s->MaxAge;
        SameSite = s->SameSite;
        Secure = s->Secure;
        Path = s->Path;
    } else {
        TPersistent::Assign(Source);
    }
}

TwynHTTPOAuth2ServerProvider_Options::TwynHTTPOAuth2ServerProvider_Options()
    : FCookies(std::make_unique<TwynHTTPOAuth2ServerCookies_Options>()),
      FHTTPClientOptions(std::make_unique<TwynHTTPClient_Options>()) {}

TwynHTTPOAuth2ServerProvider_Options::~TwynHTTPOAuth2ServerProvider_Options() = default;

void TwynHTTPOAuth2ServerProvider_Options::Assign(const TPersistent* Source) {
    // Copies the values into the groups already owned instead of replacing the objects, so
    // references handed out earlier stay valid.
    if (auto s = dynamic_cast<const TwynHTTPOAuth2ServerProvider_Options*>(Source)) {
        FCookies->Assign(s->FCookies.get());
        FHTTPClientOptions->Assign(s->FHTTPClientOptions.get());
    } else {
        TPersistent::Assign(Source);
    }
}

// Wraps the bare query in a made-up GET target so that it goes through the same parsing as a real
// request. The list returned belongs to this object and must not outlive it.
TStringList& TwynIdHTTPRequestInfo::DecodeQuery(const std::string& aQuery) {
    SetCommandAndTarget("GET", "/?" + aQuery);
    return Params();
}

// --- The provider

TwynHTTPComponentServer_OAuth2_Provider::TwynHTTPComponentServer_OAuth2_Provider(TComponent* aOwner)
    : TwynHTTPComponentServer_OAuth2_Base(aOwner),
      FOAuth2Options(std::make_unique<TwynHTTPOAuth2ServerProvider_Options>()) {}

TwynHTTPComponentServer_OAuth2_Provider::~TwynHTTPComponentServer_OAuth2_Provider() = default;

TwynHTTPOAuth2ProviderTokens& TwynHTTPComponentServer_OAuth2_Provider::Tokens() {
    // Several connections may ask for the list at once; call_once makes sure they all get the same
    // one.
    std::call_once(FTokensOnce, [this] { FTokens = std::make_unique<TwynHTTPOAuth2ProviderTokens>(); });
    return *FTokens;
}

// Stores a provider's token under a new random ID. The result is null when the token has already
// expired or the list did not take it, so callers have to test it.
TwynHTTPOAuth2ProviderTokenPtr
TwynHTTPComponentServer_OAuth2_Provider::AddToken(const TwynHTTPOAuthProviderPtr& aProvider,
                                                  const std::string& aToken, const std::string& aScope,
                                                  TDateTime aExpires, const std::string& aRefreshToken) {
    const TDateTime now = CurrentTime();
    if (aExpires <= now) return nullptr;
    // Adding is one of the moments when expired tokens are cleared out, so the list does not grow
    // with sign-ins long past.
    Tokens().Purge(now);
    auto token = std::make_shared<TwynHTTPOAuth2ProviderToken>();
    token->Provider = aProvider;
    token->AccessToken = aToken;
    token->Scope = aScope;
    token->Expires = aExpires;
    token->RefreshToken = aRefreshToken;
    return Tokens().Add(token) ? token : nullptr;
}

// Without a handler no endpoint is private.
bool TwynHTTPComponentServer_OAuth2_Provider::IsPrivateEndpoint(const std::string& aEndpoint) {
    bool isPrivate = false;
    if (OnOAuth2IsPrivateEndpoint) OnOAuth2IsPrivateEndpoint(this, aEndpoint, isPrivate);
    return isPrivate;
}

// With no provider registered nobody could sign in, so no request counts as private and the event
// is not fired.
bool TwynHTTPComponentServer_OAuth2_Provider::IsPrivateRequest(const TStrings& aHeaders) {
    return Providers().Count() > 0 && IsPrivateEndpoint(GetRequestPath(aHeaders));
}

int TwynHTTPComponentServer_OAuth2_Provider::PendingCount() const {
    std::lock_guard<std::mutex> hold(FPendingLock);
    return int(FPending.size());
}

// Drops the sign-ins that were begun but not finished within PendingLifetime seconds, together
// with their clients. Login and Callback both call it first, so neither counts nor accepts a stale
// one.
void TwynHTTPComponentServer_OAuth2_Provider::PurgePending(TDateTime aNow) {
    std::vector<std::string> gone;
    {
        std::lock_guard<std::mutex> hold(FPendingLock);
        for (auto it = FPending.begin(); it != FPending.end();) {
            // An entry from the future means the clock was set back; it goes as well, since its
            // age can no longer be told.
            if (SecondsBetween(it->second, aNow) >= PendingLifetime || aNow < it->second) {
                gone.push_back(it->first);
                it = FPending.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The clients die outside the lock.
    for (const std::string& key : gone) {
        // The key is the provider's name, a newline and the state, split at the first newline. A
        // provider's name must therefore not contain one.
        const size_t nl = key.find('\n');
        // The provider may have been removed since the login, in which case there is no client
        // left to delete here.
        if (auto provider = Providers().GetProvider(key.substr(0, nl)))
            provider->DeleteProviderClient(key.substr(nl + 1));
    }
}

bool TwynHTTPComponentServer_OAuth2_Provider::ProcessHTTP(TwynWSConnection* aConnection,
                                                          TStringList* aHeaders, IwynRequestAnswer& aSink) {
    // The base class gets the request first; true means it was dealt with and ends the matter.
    if (TwynHTTPComponentServer_OAuth2_Base::ProcessHTTP(aConnection, aHeaders, aSink)) return true;
    if (aHeaders == nullptr) return false;
    std::string method, target;
    if (!detail::OAuth2RequestTarget(*aHeaders, method, target) || method != "GET") return false;
    const std::string path = PathOf(target);
    const size_t q = target.find('?');
    const std::string query = q == std::string::npos ? std::string() : target.substr(q + 1);
    // The callback first: its path may lie under the login path.
    if (auto provider = Providers().Find([&](const TwynHTTPOAuthProviderPtr& aProvider) {
            return !aProvider->CallbackURL.empty() && PathOf(aProvider->CallbackURL) == path;
        }))
        return Callback(provider, aConnection, *aHeaders, query, aSink);
    if (auto provider = Providers().Find([&](const TwynHTTPOAuthProviderPtr& aProvider) {
            return !aProvider->URL.empty() && PathOf(aProvider->URL) == path;
        }))
        return Login(provider, aSink);
    return false;
}

// Begins a sign-in: reserves a place in FPending, gets a client for the state and redirects the
// browser to the provider. False means no authorization URL could be had and nothing was written
// to aSink.
bool TwynHTTPComponentServer_OAuth2_Provider::Login(const TwynHTTPOAuthProviderPtr& aProvider,
                                                    IwynRequestAnswer& aSink) {
    const TDateTime now = CurrentTime();
    // Expired sign-ins are cleared before the count below, or they would use up places under
    // PendingLimit.
    PurgePending(now);
    // A fresh random state per sign-in: a connection's id is reused by every request it carries.
    const std::string state = DoubleToken();
    const std::string key = aProvider->ProviderName() + "\n" + state;
    {
        // Counted and registered in one step, so parallel logins cannot pass the cap together.
        std::lock_guard<std::mutex> hold(FPendingLock);
        if (int(FPending.size()) >= PendingLimit) {
            aSink.WriteStatus(503, "Service Unavailable");
            return true;
        }
        FPending[key] = now;
    }
    TwynHTTPOAuthProviderClientPtr item = aProvider->GetClient(state, true);
    std::string url;
    if (item && item->Client()) {
        // The state has to be set before GetAuthorizeURL, which puts it into the URL; otherwise
        // the state coming back would not match the key and the cookie.
        item->Client()->OAuth2Options().SetState(state);
        url = item->Client()->GetAuthorizeURL();
    }
    // Either failure gives the reserved place and the client back, so a failed login does not
    // count towards PendingLimit until it expires. A line break is refused because the URL goes
    // into a header line.
    if (url.empty() || url.find_first_of("\r\n") != std::string::npos) {
        {
            std::lock_guard<std::mutex> hold(FPendingLock);
            FPending.erase(key);
        }
        aProvider->DeleteProviderClient(state);
        if (url.empty()) return false;
        aSink.WriteStatus(400, "Bad Request");
        return true;
    }
    TStringList headers;
    headers.Add("Location: " + url);
    // SameSite=Lax: the provider's redirect back is a top-level navigation from another site.
    headers.Add("set-cookie: " + StateCookieName + "=" + state +
                "; Max-Age=" + std::to_string(PendingLifetime) + "; Path=/; Secure; HttpOnly; SameSite=Lax");
    aSink.WriteText(302, "Found", "text/html", "", headers);
    return true;
}

// Builds the cookie that carries the token's ID, leaving out each attribute that is unset. With
// MaxAge 3600 and both flags on, the line ends "; Secure; HttpOnly; Max-Age=3600"; with MaxAge 0
// there is no Max-Age and the browser keeps the cookie for its session only.
std::string TwynHTTPComponentServer_OAuth2_Provider::CookieLine(const std::string& aTokenId) const {
    const TwynHTTPOAuth2ServerCookies_Options& c = FOAuth2Options->Cookies();
    std::string line = "set-cookie: " + c.CookieName + "=" + aTokenId;
    if (c.Secure) line += "; Secure";
    if (c.HttpOnly) line += "; HttpOnly";
    if (c.MaxAge > 0) line += "; Max-Age=" + std::to_string(c.MaxAge);
    if (!c.Domain.empty()) line += "; Domain=" + c.Domain;
    if (!c.SameSite.empty()) line += "; SameSite=" + c.SameSite;
    if (!c.Path.empty()) line += "; Path=" + c.Path;
    return line;
}

// Ends a sign-in. The checks run from harmless to final: the state has to be pending, then the
// cookie has to match, and only then is the entry taken and the code exchanged. False, before the
// entry is taken, means the request belongs to no sign-in pending here and was not answered.
bool TwynHTTPComponentServer_OAuth2_Provider::Callback(const TwynHTTPOAuthProviderPtr& aProvider,
                                                       TwynWSConnection* aConnection,
                                                       const TStrings& aHeaders, const std::string& aQuery,
                                                       IwynRequestAnswer& aSink) {
    TwynIdHTTPRequestInfo info;
    TStringList& params = info.DecodeQuery(aQuery);
    // When a parameter is repeated, the last value counts; other parameters are ignored.
    std::string code, state, error;
    for (int i = 0; i < params.Count(); ++i) {
        const std::string name = params.Names(i);
        if (name == "code")
            code = params.ValueFromIndex(i);
        else if (name == "state")
            state = params.ValueFromIndex(i);
        else if (name == "error")
            error = params.ValueFromIndex(i);
    }
    const TDateTime now = CurrentTime();
    PurgePending(now);
    if (state.empty()) return false;
    const std::string key = aProvider->ProviderName() + "\n" + state;
    {
        std::lock_guard<std::mutex> hold(FPendingLock);
        // Only looks, without removing: the cookie is not checked yet, and a stranger who knows
        // the state must not be able to end the sign-in.
        if (FPending.find(key) == FPending.end()) return false;
    }
    // Passes false where Login passes true, and allows for a missing client: a purge on another
    // thread may have deleted it since the look above.
    TwynHTTPOAuthProviderClientPtr item = aProvider->GetClient(state, false);
    if (!item || !item->Client()) return false;

    // The browser that began this sign-in carries its state in the login cookie.
    const std::string cookie = RequestCookie(aHeaders, StateCookieName);
    if (cookie.empty() || !detail::ConstantTimeEquals(cookie, state)) {
        // Another browser's callback: refused, and the pending sign-in stays for its own browser.
        aSink.WriteStatus(401, "Unauthorized");
        return true;
    }

    // Taken once: of two callbacks with one state only the first exchanges the code.
    {
        std::lock_guard<std::mutex> hold(FPendingLock);
        // The erase decides between parallel callbacks: under the lock one of them gets 1 and goes
        // on, the others get 0.
        if (FPending.erase(key) == 0) return false;
    }
    // From here the sign-in ends, whatever happens.
    struct TEnd {
        // Holds references to key and state, so it has to be declared after them: locals are
        // destroyed in reverse order, and the destructor still needs both. It runs on every return
        // below, failures included, so a failed exchange means a new login.
        TwynHTTPComponentServer_OAuth2_Provider& Self;
        const TwynHTTPOAuthProviderPtr& Provider;
        const std::string& Key;
        const std::string& State;
        ~TEnd() {
            {
                std::lock_guard<std::mutex> hold(Self.FPendingLock);
                Self.FPending.erase(Key);
            }
            Provider->DeleteProviderClient(State);
        }
    } end{*this, aProvider, key, state};

    TwynHTTPComponentClient_OAuth2& client = *item->Client();
    // The provider refused, or sent no code. The entry is already taken, so repeating this
    // callback does not help.
    if (!error.empty() || code.empty()) {
        aSink.WriteStatus(401, "Unauthorized");
        return true;
    }
    // The provider's options replace the client's before the request, so its TLS settings, log and
    // time-out apply to the exchange.
    client.SetHTTPClientOptions(FOAuth2Options->HTTPClientOptions());
    std::string accessToken, expiresIn, refreshToken, scope;
    // Has to be set before the request: this event is how the single token values reach Callback.
    // It writes into locals of this call by reference, so the client must not fire it after
    // Callback has returned.
    client.OnAfterAccessToken = [&](TObject*, const std::string& aAccess, const std::string&,
                                    const std::string& aExpires, const std::string& aRefresh,
                                    const std::string& aScope, const std::string&, bool& Handled) {
        accessToken = aAccess;
        expiresIn = aExpires;
        refreshToken = aRefresh;
        scope = aScope;
        // The provider keeps the token; the sign-in's client neither reports nor refreshes it.
        Handled = true;
    };
    std::string raw, text;
    int32_t status = 0;
    bool ok = false;
    // A network failure may raise; it is turned into the same 401 as a refused code, so the
    // browser still gets an answer.
    try {
        ok = client.RequestAccessTokenByCode(code, raw, text, &status);
    } catch (const Exception&) {
        ok = false;
    }
    // An absent expires_in leaves the default, "3600" replaces it, and text such as "soon" fails
    // the sign-in rather than giving the token a guessed lifetime.
    int64_t seconds = DefaultExpiresIn;
    if (ok && !expiresIn.empty() && !ParseSeconds(expiresIn, seconds)) ok = false;
    // Success needs all three: the exchange's own result, a token delivered by the event, and a
    // 2xx status. A status left at 0 is refused too.
    if (!ok || accessToken.empty() || status < 200 || status > 299) {
        aSink.WriteStatus(401, "Unauthorized");
        return true;
    }
    // Caps the lifetime before it is added to a date: 5000000000 seconds become 2147483647.
    seconds = std::min<int64_t>(seconds, std::numeric_limits<int32_t>::max());
    // The lifetime counts from now, read before the exchange, so the token expires here slightly
    // early rather than late. With expires_in "0" AddToken returns null.
    TwynHTTPOAuth2ProviderTokenPtr token =
        AddToken(aProvider, accessToken, scope, IncSecond(now, seconds), refreshToken);
    TStringList lines;
    // No token, no cookie; the line that clears the login cookie is added either way.
    if (FOAuth2Options->Cookies().Enabled && token) lines.Add(CookieLine(token->ID()));
    // The login cookie has done its work.
    lines.Add("set-cookie: " + StateCookieName + "=; Max-Age=0; Path=/; Secure; HttpOnly; SameSite=Lax");
    DoProviderTokenValid(aConnection, token.get(), text, lines, aSink);
    return true;
}

// Lets the application shape the answer to a successful sign-in. It starts from the exchange's
// text and the cookie lines, the handler may change any of it, and SendResponse writes what is
// left. aToken can be null, and it and the response are only lent for the event.
void TwynHTTPComponentServer_OAuth2_Provider::DoProviderTokenValid(TwynWSConnection* aConnection,
                                                                   TwynHTTPOAuth2ProviderToken* aToken,
                                                                   const std::string& aContent,
                                                                   const TStringList& aHeaders,
                                                                   IwynRequestAnswer& aSink) {
    if (!OnOAuth2ProviderTokenValid) return;
    TwynHTTPOAuth2ProviderResponse response(&aSink);
    response.Content = aContent;
    response.ContentType = "text/html";
    response.Connection = aConnection;
    response.CustomHeaders().Assign(&aHeaders);
    OnOAuth2ProviderTokenValid(this, aConnection, aToken, &response);
    response.SendResponse();
}

// Fired when a request shows no valid token. The response starts empty, so nothing is written
// unless the handler fills in a redirect, an error code or content.
void TwynHTTPComponentServer_OAuth2_Provider::DoProviderTokenUnknown(TwynWSConnection* aConnection,
                                                                     const TStrings& aHeaders,
                                                                     IwynRequestAnswer& aSink) {
    if (!OnOAuth2ProviderTokenUnknown) return;
    TwynHTTPOAuth2ProviderResponse response(&aSink);
    response.Connection = aConnection;
    OnOAuth2ProviderTokenUnknown(this, aConnection, GetRequestPath(aHeaders), &response);
    response.SendResponse();
}

// The one check behind cookie, bearer and direct lookups. aTokenId is an ID made here, not the
// provider's access token; the latter is what aAccessToken receives, when given.
bool TwynHTTPComponentServer_OAuth2_Provider::LookUp(TwynWSConnection* aConnection,
                                                     const std::string& aTokenId, std::string* aAccessToken) {
    if (OnOAuth2BeforeRequest) {
        bool cancel = false;
        OnOAuth2BeforeRequest(this, aConnection, nullptr, cancel);
        // A handler that sets cancel settles the check itself: the result is true with no token
        // looked up and aAccessToken untouched.
        if (cancel) return true;
    }
    if (aTokenId.empty()) return false;
    // Purging first keeps an expired token from being found, since GetTokenByID does not look at
    // the expiry.
    Tokens().Purge(CurrentTime());
    TwynHTTPOAuth2ProviderTokenPtr token = Tokens().GetTokenByID(aTokenId);
    if (!token) return false;
    if (aAccessToken) *aAccessToken = token->AccessToken;
    return true;
}

// For callers that hold only the ID; no answer is written, whatever the result.
bool TwynHTTPComponentServer_OAuth2_Provider::IsOAuth2TokenValid(TwynWSConnection* aConnection,
                                                                 const std::string& aTokenId) {
    return LookUp(aConnection, aTokenId, nullptr);
}

// Looks for the ID in the cookie first, then in the bearer header. When the result is false, the
// unknown-token event has had its chance to answer.
bool TwynHTTPComponentServer_OAuth2_Provider::ValidateRequest(TwynWSConnection* aConnection,
                                                              const TStrings& aHeaders,
                                                              IwynRequestAnswer& aSink) {
    bool valid = false;
    bool handled = false;
    if (FOAuth2Options->Cookies().Enabled) {
        const std::string id = RequestCookie(aHeaders, FOAuth2Options->Cookies().CookieName);
        if (!id.empty()) {
            // A cookie that is present decides alone: if its ID is unknown or expired, a valid
            // bearer token in the same request is not tried.
            handled = true;
            valid = LookUp(aConnection, id, nullptr);
        }
    }
    if (!handled && HasAuthorizationHeader(aHeaders)) {
        const std::string bearer = GetBearerToken(aHeaders);
        if (!bearer.empty()) valid = LookUp(aConnection, bearer, nullptr);
    }
    if (!valid) DoProviderTokenUnknown(aConnection, aHeaders, aSink);
    return valid;
}

bool TwynHTTPComponentServer_OAuth2_Provider::IsOAuth2TokenValid(TwynWSConnection* aConnection,
                                                                 TStringList* aHeaders,
                                                                 IwynRequestAnswer& aAnswer) {
    // Missing headers give false without firing the unknown-token event.
    return aHeaders != nullptr && ValidateRequest(aConnection, *aHeaders, aAnswer);
}

bool TwynHTTPComponentServer_OAuth2_Provider::IsOAuth2Unauthorized(TwynWSConnection*) {
    return true;
}

// Reads the ID from the cookie only; it comes out empty when cookies are switched off.
void TwynHTTPComponentServer_OAuth2_Provider::GetRequestToken(const TIdHTTPRequestInfo& aRequestInfo,
                                                              std::string& aTokenId) {
    aTokenId.clear();
    if (FOAuth2Options->Cookies().Enabled)
        aTokenId = aRequestInfo.CookieValue(FOAuth2Options->Cookies().CookieName);
}

// --- Provider API calls

std::string TwynHTTPComponentServer_OAuth2_Provider::Call(
    const std::string& aTokenId, const TStrings* aHeaders,
    const std::function<std::string(TwynHTTPAPI_client&, const TStrings*)>& aCall) {
    std::string access;
    TwynHTTPOAuth2ProviderTokenPtr token;
    if (!aTokenId.empty()) {
        Tokens().Purge(CurrentTime());
        // Holding the shared pointer keeps the token alive for the whole call, even if it is
        // purged meanwhile.
        token = Tokens().GetTokenByID(aTokenId);
    }
    // The caller's headers are copied, so the access token is never added to the caller's own
    // list.
    TStringList headers;
    if (aHeaders) headers.AddStrings(aHeaders);
    headers.Add("Authorization: Bearer " + (token ? token->AccessToken : std::string()));
    // A new client for each call, so parallel calls share no connection or settings.
    TwynHTTPAPI_client client(nullptr);
    client.SetTLSOptions(FOAuth2Options->HTTPClientOptions().TLSOptions());
    client.ReadTimeout = APITimeout;
    return aCall(client, &headers);
}

std::string TwynHTTPComponentServer_OAuth2_Provider::Get(const std::string& aTokenId, const std::string& aURL,
                                                         const TStrings* aHeaders) {
    return Call(aTokenId, aHeaders, [&](TwynHTTPAPI_client& c, const TStrings* h) { return c.Get(aURL, h); });
}
std::string TwynHTTPComponentServer_OAuth2_Provider::Post(const std::string& aTokenId,
                                                          const std::string& aURL, const std::string& aBody,
                                                          const TStrings* aHeaders) {
    return Call(aTokenId, aHeaders, [&](TwynHTTPAPI_client& c, const TStrings* h) {
        return c.Post(aURL, aBody, h, nullptr, true);
    });
}
std::string TwynHTTPComponentServer_OAuth2_Provider::Delete(const std::string& aTokenId,
                                                            const std::string& aURL, const TStrings* aHeaders,
                                                            const std::string& aBody) {
    return Call(aTokenId, aHeaders,
                [&](TwynHTTPAPI_client& c, const TStrings* h) { return c.Delete(aURL, h, aBody); });
}
std::string TwynHTTPComponentServer_OAuth2_Provider::Patch(const std::string& aTokenId,
                                                           const std::string& aURL, const std::string& aBody,
                                                           const TStrings* aHeaders) {
    return Call(aTokenId, aHeaders,
                [&](TwynHTTPAPI_client& c, const TStrings* h) { return c.Patch(aURL, aBody, h); });
}
std::string TwynHTTPComponentServer_OAuth2_Provider::Put(const std::string& aTokenId, const std::string& aURL,
                                                         const std::string& aBody, const TStrings* aHeaders) {
    return Call(aTokenId, aHeaders,
                [&](TwynHTTPAPI_client& c, const TStrings* h) { return c.Put(aURL, aBody, h); });
}

// This and the four overloads below serve a page handler acting for its visitor: the ID comes from
// the request's cookie, and the overload taking an ID does the rest. A bearer header in the
// request is not consulted.
std::string TwynHTTPComponentServer_OAuth2_Provider::Get(const TIdHTTPRequestInfo& aRequestInfo,
                                                         const std::string& aURL, const TStrings* aHeaders) {
    std::string id;
    GetRequestToken(aRequestInfo, id);
    return Get(id, aURL, aHeaders);
}
std::string TwynHTTPComponentServer_OAuth2_Provider::Post(const TIdHTTPRequestInfo& aRequestInfo,
                                                          const std::string& aURL, const std::string& aBody,
                                                          const TStrings* aHeaders) {
    std::string id;
    GetRequestToken(aRequestInfo, id);
    return Post(id, aURL, aBody, aHeaders);
}
std::string TwynHTTPComponentServer_OAuth2_Provider::Delete(const TIdHTTPRequestInfo& aRequestInfo,
                                                            const std::string& aURL, const TStrings* aHeaders,
                                                            const std::string& aBody) {
    std::string id;
    GetRequestToken(aRequestInfo, id);
    return Delete(id, aURL, aHeaders, aBody);
}
std::string TwynHTTPComponentServer_OAuth2_Provider::Patch(const TIdHTTPRequestInfo& aRequestInfo,
                                                           const std::string& aURL, const std::string& aBody,
                                                           const TStrings* aHeaders) {
    std::string id;
    GetRequestToken(aRequestInfo, id);
    return Patch(id, aURL, aBody, aHeaders);
}
std::string TwynHTTPComponentServer_OAuth2_Provider::Put(const TIdHTTPRequestInfo& aRequestInfo,
                                                         const std::string& aURL, const std::string& aBody,
                                                         const TStrings* aHeaders) {
    std::string id;
    GetRequestToken(aRequestInfo, id);
    return Put(id, aURL, aBody, aHeaders);
}

} // namespace wyn
