/*
 * Runs an OAuth2 sign-in and keeps its token fresh. The code grant starts a local listener, opens
 * the browser and waits for the redirect, whose state must match before its code is exchanged;
 * client credentials go straight to the token request. Both grants and refreshes share
 * RunTokenRequest, which posts the form, reads the JSON answer, fires the events and arms a
 * one-shot timer at half the token's lifetime. The timer's event runs the next refresh on its own
 * thread. FTimerLock guards the timer, its epoch and the handler count, FRefreshLock the refresh
 * token, lifetime and code verifier, and FStateLock the state.
 */
#include "auth/wynHTTP_OAuth2_Client.h"

#include <charconv>
#include <limits>
#include <utility>

#include "foundation/wynBase_Helpers.h"
#include "foundation/wynJSON.h"
#include "platform/net/IdCoderMIME.h"
#include "platform/net/IdHTTP.h"
#include "platform/net/IdHash.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"

namespace wyn {

namespace {

constexpr const char* kSuccessText = "The operation was successful, you can close your browser now.";
constexpr const char* kTokenURLMustUseHTTPS = "Token URL must use HTTPS";
// Error code reported when the server gave none of its own: a refused URL, a failed connection or
// an answer that is no usable error object.
constexpr const char* kInvalidRequest = "invalid_request";
// Seconds whose milliseconds still fit the timer's signed 32-bit interval.
constexpr int64_t kMaxTimerSeconds = 2147483;
// A first token is refreshed only when it lives longer than this.
constexpr int32_t kMinRefreshLifetime = 60;

// One value of a form body or query (RFC 6749 appendix B).
std::string Encoded(std::string_view aValue) {
    return URLEncodeText(aValue);
}

// The members of a token or error answer, read as text.
struct TTokenAnswer {
    // The members are filled even from a broken body, so they count for nothing until this is
    // true.
    bool Complete = false; // one whole JSON object
    bool HasError = false; // an "error" member is present
    std::string Access_Token, Token_Type, Expires_In, Refresh_Token, Scope;
    std::string Error, Error_Description, Error_URI;

    // An answer holding both a token and an error member counts as failed. A missing expires_in
    // does not: it only means that no refresh is scheduled.
    bool Succeeded() const { return Complete && !HasError && !Access_Token.empty(); }
};

// Owns one JSON instance for a scope, so it is freed on an exception too. Copying is deleted
// because two owners would free the same instance.
class TScopedJSON {
public:
    TScopedJSON() : FDoc(CreateJSONInstance()) {}
    ~TScopedJSON() { FreeJSONInstance(FDoc); }
    TScopedJSON(const TScopedJSON&) = delete;
    TScopedJSON& operator=(const TScopedJSON&) = delete;
    IwynJSONIntf* operator->() const { return FDoc.get(); }

private:
    IwynJSON FDoc;
};

// Gives a member as text whatever its scalar type, so expires_in may come as 3600 or "3600".
// Objects, arrays and absent members give "". aPresent depends only on the node being found, so an
// error member that holds an object still counts as an error.
std::string MemberText(TScopedJSON& aDoc, std::string_view aName, bool* aPresent = nullptr) {
    IwynObjectJSON node = aDoc->GetNode(aName);
    if (aPresent) *aPresent = bool(node);
    if (!node) return {};
    switch (node->JSONType()) {
    case wynJSONString:
        try {
            return node->ValueAsText();
        } catch (const Exception&) {
            // Text that ValueAsText cannot convert is handed on in its plain form rather than
            // failing the whole answer.
            return node->Value().AsString();
        }
    case wynJSONNumber:
    case wynJSONBoolean:
        return node->Value().AsString();
    default:
        return {};
    }
}

TTokenAnswer ReadTokenAnswer(const std::string& aBody) {
    TTokenAnswer a;
    TScopedJSON doc;
    doc->Read(aBody);
    // An array is well-formed JSON but has no named members to read, so it does not count as a
    // token answer.
    a.Complete = doc->ReadComplete() && !doc->IsArray();
    a.Access_Token = MemberText(doc, "access_token");
    a.Token_Type = MemberText(doc, "token_type");
    a.Expires_In = MemberText(doc, "expires_in");
    a.Refresh_Token = MemberText(doc, "refresh_token");
    a.Scope = MemberText(doc, "scope");
    // The one member whose presence matters apart from its text: an error with an empty value must
    // still block success.
    a.Error = MemberText(doc, "error", &a.HasError);
    a.Error_Description = MemberText(doc, "error_description");
    a.Error_URI = MemberText(doc, "error_uri");
    return a;
}

// expires_in as whole seconds: 0 when empty or not a whole number, capped to 32 bits.
int32_t LifetimeSeconds(const std::string& aText) {
    // "3600" gives 3600; "3600s", "12.5" and "-5" give 0, which callers treat as an unknown
    // lifetime.
    int64_t value = 0;
    const char* first = aText.data();
    const char* last = first + aText.size();
    auto [end, ec] = std::from_chars(first, last, value);
    // Too large even for 64 bits: still a very long lifetime, so it becomes the cap and not 0. A
    // negative number of that size falls through to 0.
    if (ec == std::errc::result_out_of_range && !aText.empty() && aText[0] != '-')
        return std::numeric_limits<int32_t>::max();
    // The end check refuses trailing characters, as from_chars alone would accept the leading
    // digits.
    if (ec != std::errc() || end != last || value < 0) return 0;
    return int32_t(std::min<int64_t>(value, std::numeric_limits<int32_t>::max()));
}

// The calls on the timer thread: teardown waits for them.
class TTimerHandlerScope {
public:
    // Counts the handler in before it looks at the timer, so a teardown on another thread sees it
    // from its first step.
    TTimerHandlerScope(std::mutex& aLock, int& aCount, std::condition_variable& aIdle)
        : FLock(aLock), FCount(aCount), FIdle(aIdle) {
        std::lock_guard<std::mutex> lock(FLock);
        ++FCount;
    }
    // Notified under the lock: once it is released, a waiting teardown may free the object.
    ~TTimerHandlerScope() {
        std::lock_guard<std::mutex> lock(FLock);
        --FCount;
        FIdle.notify_all();
    }
    TTimerHandlerScope(const TTimerHandlerScope&) = delete;
    TTimerHandlerScope& operator=(const TTimerHandlerScope&) = delete;

private:
    std::mutex& FLock;
    int& FCount;
    std::condition_variable& FIdle;
};

// The component whose timer event runs on this thread now (teardown must not wait for itself).
thread_local const void* tTimerHandlerOf = nullptr;

} // namespace

namespace detail {

// The S256 challenge of PKCE: SHA-256 of the verifier in Base64URL without padding. The 32 hash
// bytes make 44 Base64 characters, the last one "=", so the result has 43.
std::string PKCEChallenge(const std::string& aVerifier) {
    TIdHashSHA256 sha;
    std::string b64 = TIdEncoderMIME::EncodeBytes(sha.HashString(aVerifier));
    std::string out;
    for (char c : b64) {
        if (c == '+')
            out += '-';
        else if (c == '/')
            out += '_';
        else if (c != '=')
            out += c;
    }
    return out;
}

// Compares just the first eight characters, in upper case, so the scheme matches in any letter
// case. A shorter URL cannot match.
bool IsHTTPSURL(const std::string& aURL) {
    return StartsStr("HTTPS://", UpperCase(aURL.substr(0, 8)));
}

} // namespace detail

// --- Options ---------------------------------------------------------------------------------------

void TwynHTTPOAuth2_Options::Assign(const TPersistent* Source) {
    // The cast gives null for a null source and for a foreign class; both are left to the base
    // class.
    auto* src = dynamic_cast<const TwynHTTPOAuth2_Options*>(Source);
    if (!src) {
        TPersistent::Assign(Source);
        return;
    }
    // The state is not copied: it belongs to one sign-in in progress, not to the configuration.
    ClientId = src->ClientId;
    ClientSecret = src->ClientSecret;
    Username = src->Username;
    Password = src->Password;
    GrantType = src->GrantType;
}

// Created on first use and then kept, so the authorization URL and the later check of the redirect
// see the same value.
std::string TwynHTTPOAuth2_Options::State() {
    std::lock_guard<std::mutex> lock(FStateLock);
    if (FState.empty()) FState = NewGuidToken();
    return FState;
}

void TwynHTTPOAuth2_Options::SetState(const std::string& aValue) {
    std::lock_guard<std::mutex> lock(FStateLock);
    FState = aValue;
}

// Checks and consumes the state under one lock, so of two identical redirects arriving together
// just one is accepted. aExpected receives the state in either case.
bool TwynHTTPOAuth2_Options::TakeState(std::string_view aReceived, std::string& aExpected) {
    std::lock_guard<std::mutex> lock(FStateLock);
    // With no sign-in pending a fresh random value is made, so that a request with an empty or
    // missing state cannot match an empty one.
    if (FState.empty()) FState = NewGuidToken();
    aExpected = FState;
    // A mismatch leaves the state in place, so a stray request does not spoil the sign-in that is
    // still waiting.
    if (!detail::ConstantTimeEquals(aReceived, FState)) return false;
    FState.clear();
    return true;
}

TwynHTTPClient_Options::TwynHTTPClient_Options()
    : FLogOptions(std::make_unique<TwynHttpLogFile>()),
      FTLSOptions(std::make_unique<TwynIdHTTPTLS_Options>()) {}

TwynHTTPClient_Options::~TwynHTTPClient_Options() = default;

void TwynHTTPClient_Options::Assign(const TPersistent* Source) {
    auto* src = dynamic_cast<const TwynHTTPClient_Options*>(Source);
    if (!src) {
        TPersistent::Assign(Source);
        return;
    }
    // Assigned into the existing objects, not replaced, so references already handed out stay
    // valid.
    FLogOptions->Assign(src->FLogOptions.get());
    FTLSOptions->Assign(src->FTLSOptions.get());
    ReadTimeout = src->ReadTimeout;
}

// --- Component -------------------------------------------------------------------------------------

struct TwynHTTPComponentClient_OAuth2::TExchange {
    // Stays 0 when a handler took the request over before it was sent; the redirect then leaves
    // the response number alone.
    int32_t Status = 0; // for the browser
    std::string Raw;    // the answer's body
    std::string Text;   // for the browser
    bool Succeeded = false;
};

TwynHTTPComponentClient_OAuth2::TwynHTTPComponentClient_OAuth2(TComponent* aOwner)
    : TwynHTTPComponentClient_OAuth(aOwner), FOAuth2Options(std::make_unique<TwynHTTPOAuth2_Options>()),
      FHTTPClientOptions(std::make_unique<TwynHTTPClient_Options>()) {}

TwynHTTPComponentClient_OAuth2::~TwynHTTPComponentClient_OAuth2() {
    Teardown();
}

// Teardown runs here and again in the destructor. The second pass finds no timer left, and it
// covers an object destroyed without this call.
void TwynHTTPComponentClient_OAuth2::BeforeDestruction() {
    Teardown();
    TwynHTTPComponentClient_OAuth::BeforeDestruction();
}

void TwynHTTPComponentClient_OAuth2::Teardown() {
    // The listener's requests run this object's grant (and may arm the timer): they end first.
    CloseLocalServer();
    // After the listener, since a grant finishing there could otherwise arm a new timer behind
    // this call.
    DropTimer();
    // A refresh running on the timer's thread uses this object to its end.
    if (tTimerHandlerOf == this) return;
    // Dropping the timer does not prove that its event has ended. The count does, and the object's
    // members must outlive it.
    std::unique_lock<std::mutex> lock(FTimerLock);
    FTimerIdle.wait(lock, [&] { return FTimerHandlers == 0; });
}

void TwynHTTPComponentClient_OAuth2::DropTimer() {
    TwynTimer* timer = nullptr;
    {
        std::lock_guard<std::mutex> lock(FTimerLock);
        // Outdates each request now in flight: one that began at epoch 4 finds 5 when it wants to
        // schedule, and arms nothing.
        ++FEpoch;
        timer = std::exchange(FTimer, nullptr);
    }
    // Outside the lock: this may wait for the timer's thread, which may want the lock.
    FreeTimerThread(timer);
}

// Taken at the start of a token request and handed back to ScheduleRefresh, which compares the
// two.
uint64_t TwynHTTPComponentClient_OAuth2::CurrentEpoch() const {
    std::lock_guard<std::mutex> lock(FTimerLock);
    return FEpoch;
}

// Replaces the timer by one that fires after aSeconds, unless DropTimer ran since aEpoch was read.
// A negative or too long delay still removes the old timer but arms none: a lifetime of 5000000
// seconds asks for 2500000, above the limit of 2147483.
void TwynHTTPComponentClient_OAuth2::ScheduleRefresh(int64_t aSeconds, uint64_t aEpoch) {
    TwynTimer* old = nullptr;
    {
        std::lock_guard<std::mutex> lock(FTimerLock);
        if (aEpoch != FEpoch) return;
        // A timer that was switched off cannot run again: a new one takes its place.
        old = std::exchange(FTimer, nullptr);
        if (aSeconds >= 0 && aSeconds <= kMaxTimerSeconds) {
            auto* timer = new TwynTimer();
            timer->SetDebugName("OAuth2 Timer");
            timer->OnTimer = [this](TObject* Sender) { DoRefreshTimer(Sender); };
            timer->OnException = [this](TObject* Sender, const Exception& E) {
                DoRefreshTimerException(Sender, E);
            };
            timer->SetInterval(int32_t(aSeconds * 1000));
            // The event takes FTimerLock first, so even one that fires at once waits until FTimer
            // is set below and then recognises itself as the current timer.
            timer->SetEnabled(true);
            FTimer = timer;
        }
    }
    // Freed outside the lock for the same reason as in DropTimer. During a timed refresh this is
    // the very timer whose event is running this call.
    FreeTimerThread(old);
}

bool TwynHTTPComponentClient_OAuth2::RefreshTimerArmed() const {
    std::lock_guard<std::mutex> lock(FTimerLock);
    // FTimer alone proves nothing: after its event it stays set but switched off until it is
    // replaced or dropped.
    return FTimer && FTimer->Enabled() && !FTimer->Terminated();
}

// In milliseconds, or 0 when no refresh is pending.
int32_t TwynHTTPComponentClient_OAuth2::RefreshTimerInterval() const {
    std::lock_guard<std::mutex> lock(FTimerLock);
    return FTimer && FTimer->Enabled() && !FTimer->Terminated() ? FTimer->Interval() : 0;
}

// Runs on the timer's thread. It fires once per timer; the next refresh comes from the new timer
// that a successful RunTokenRequest schedules, so a failed one ends the chain.
void TwynHTTPComponentClient_OAuth2::DoRefreshTimer(TObject* Sender) {
    TTimerHandlerScope scope(FTimerLock, FTimerHandlers, FTimerIdle);
    // Marks this thread as inside the component's event, which Teardown checks. The former value
    // is put back on each way out, so events of two components may nest.
    const void* outer = std::exchange(tTimerHandlerOf, this);
    struct TRestore {
        const void* Outer;
        ~TRestore() { tTimerHandlerOf = Outer; }
    } restore{outer};
    {
        std::lock_guard<std::mutex> lock(FTimerLock);
        // A timer dropped by Stop (or replaced) while its event was on the way does nothing.
        if (Sender != FTimer) return;
        // Keeps the timer from firing again while the request, which may take longer than the
        // interval, is still running.
        FTimer->SetEnabled(false);
    }
    // Read as a copy, so no lock is held during the network request.
    std::string token = RefreshToken();
    if (!token.empty()) RunTokenRequest(grRefresh, token);
}

void TwynHTTPComponentClient_OAuth2::DoRefreshTimerException(TObject* Sender, const Exception& E) {
    (void)Sender;
    // Receives what a timed refresh raises, such as a failed connection, since no caller is there
    // to catch it.
    DoAuthTokenError("TimerException", E.Message(), "");
}

std::string TwynHTTPComponentClient_OAuth2::RefreshToken() const {
    std::lock_guard<std::mutex> lock(FRefreshLock);
    return FRefreshToken;
}

int32_t TwynHTTPComponentClient_OAuth2::ExpiresIn() const {
    std::lock_guard<std::mutex> lock(FRefreshLock);
    return FExpiresIn;
}

// A null aRefreshToken keeps the stored one, for servers that renew the access token without
// sending a new refresh token. An empty string, by contrast, clears it.
void TwynHTTPComponentClient_OAuth2::SetRefreshFields(const std::string* aRefreshToken, int32_t aExpiresIn) {
    std::lock_guard<std::mutex> lock(FRefreshLock);
    if (aRefreshToken) FRefreshToken = *aRefreshToken;
    FExpiresIn = aExpiresIn;
}

// Made on demand and kept until the code is exchanged: the server hashes the verifier of the token
// request and compares it with the challenge sent earlier, so both must come from the same value.
std::string TwynHTTPComponentClient_OAuth2::CodeVerifier() {
    std::lock_guard<std::mutex> lock(FRefreshLock);
    // Two random tokens: 64 characters of the unreserved set, inside the 43 to 128 a verifier allows.
    if (FCodeVerifier.empty()) FCodeVerifier = NewGuidToken() + NewGuidToken();
    return FCodeVerifier;
}

// Each sign-in gets its own verifier, even if an earlier one was abandoned before its exchange.
void TwynHTTPComponentClient_OAuth2::NewCodeVerifier() {
    std::lock_guard<std::mutex> lock(FRefreshLock);
    FCodeVerifier = NewGuidToken() + NewGuidToken();
}

// --- Start, stop, authorization ---------------------------------------------------------------------

void TwynHTTPComponentClient_OAuth2::Start() {
    StartGrant();
}

void TwynHTTPComponentClient_OAuth2::Stop() {
    // The listener goes first because a redirect handled there may still arm the timer. A request
    // that outlasts both calls is held back by the epoch.
    StopLocalServer();
    DropTimer();
}

// Runs on the caller's thread. Server errors arrive through the events, while a failed connection
// is raised to the caller.
void TwynHTTPComponentClient_OAuth2::Refresh(const std::string& aRefreshToken) {
    RunTokenRequest(grRefresh, aRefreshToken);
}

void TwynHTTPComponentClient_OAuth2::StartGrant() {
    {
        // A token of an earlier sign-in must not be used for a refresh once a new grant has begun.
        std::lock_guard<std::mutex> lock(FRefreshLock);
        FRefreshToken.clear();
    }
    if (FOAuth2Options->GrantType == auth2ClientCredentials) {
        // Nothing comes back through a browser: no listener.
        RunTokenRequest(grClientCredentials, {});
        return;
    }
    try {
        // The listener must be up before the browser opens, as a user already signed in may be
        // redirected at once.
        StartLocalServer();
        OpenAuthorization();
    } catch (const Exception&) {
        // Without an authorization page no redirect will come, so the port is given back before
        // the error goes on.
        StopLocalServer();
        throw;
    }
}

void TwynHTTPComponentClient_OAuth2::OpenAuthorization() {
    // These three are checked before state and verifier are renewed, so a configuration error is
    // raised before anything is sent.
    if (AuthorizationServerOptions().AuthURL.empty())
        throw Exception("Authentication URL must not be empty.");
    if (AuthorizationServerOptions().TokenURL.empty()) throw Exception("Token URL must not be empty.");
    if (FOAuth2Options->ClientId.empty()) throw Exception("Client ID must not be empty.");
    // Emptied so that State() makes a new value when the URL is built; a redirect left over from
    // an earlier attempt then no longer matches.
    FOAuth2Options->SetState("");
    NewCodeVerifier();
    std::string url = GetAuthorizeURL();
    // The handler may change the URL, or set handled to open it in its own way. The listener stays
    // up for the redirect in that case.
    if (!DoBeforeAuthorizeCode(url)) return;
    if (!OpenBrowser(url)) throw Exception("WebBrowser cannot be opened.");
}

// Builds the authorization request from the options, creating state and verifier where they are
// still empty. Values are encoded one by one; the challenge needs no encoding, as Base64URL uses
// just letters, digits, "-" and "_".
std::string TwynHTTPComponentClient_OAuth2::GetAuthorizeURL() {
    std::string params = "response_type=code";
    if (!FOAuth2Options->ClientId.empty()) params += "&client_id=" + Encoded(FOAuth2Options->ClientId);
    std::string redirect = LocalServerOptions().GetURL();
    if (!redirect.empty()) params += "&redirect_uri=" + Encoded(redirect);
    params += "&scope=" + Encoded(AuthorizationServerOptions().GetScopeUnEncoded());
    params += "&state=" + Encoded(FOAuth2Options->State());
    params += "&code_challenge=" + detail::PKCEChallenge(CodeVerifier()) + "&code_challenge_method=S256";
    // An endpoint that carries a query of its own keeps it.
    const std::string& auth = AuthorizationServerOptions().AuthURL;
    // "/auth" becomes "/auth?response_type=code...", while "/auth?tenant=a" becomes
    // "/auth?tenant=a&response_type=code...".
    return auth + (auth.find('?') == std::string::npos ? "?" : "&") + params;
}

// --- Redirect --------------------------------------------------------------------------------------

void TwynHTTPComponentClient_OAuth2::HandleRedirect(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                                    TIdHTTPResponseInfo* AResponseInfo) {
    (void)AContext;
    const std::string& document = ARequestInfo->Document;
    // Browsers ask for the icon by themselves; this and other foreign paths are turned away before
    // the state is looked at.
    if (document == "/favicon.ico" || document != detail::RedirectPath(LocalServerOptions().GetURL())) {
        AResponseInfo->SetResponseNo(404);
        return;
    }
    std::string code, state, scope, error, errorDescription, errorURI;
    TStringList& params = ARequestInfo->Params();
    // Unknown names are skipped, and of a repeated name the last value counts.
    for (int i = 0; i < params.Count(); ++i) {
        std::string name = params.Names(i);
        std::string value = params.ValueFromIndex(i);
        if (name == "code")
            code = value;
        else if (name == "state")
            state = value;
        else if (name == "scope")
            scope = value;
        else if (name == "error")
            error = value;
        else if (name == "error_description")
            errorDescription = value;
        else if (name == "error_uri")
            errorURI = value;
    }
    const std::string rawParams = params.Text();

    std::string expected;
    // Comes before the error branch, so a request without the right state can neither report a
    // failure to the application nor stop the listener.
    if (!FOAuth2Options->TakeState(state, expected)) {
        // Any local process, or any web page through the browser, can reach this port: a request without
        // the sign-in's state is not its redirect, and the sign-in goes on waiting for that.
        AResponseInfo->SetResponseNo(400);
        AResponseInfo->ContentType = "text/plain; charset=utf-8";
        AResponseInfo->ContentText = "This is not the redirect of the sign-in in progress.";
        return;
    }
    if (!error.empty()) {
        DoErrorAuthorizeCode(error, errorDescription, errorURI, state, rawParams);
        // This code runs inside one of the listener's own requests, whose answer must still go
        // out, so the stop is deferred.
        StopLocalServerAfterAnswer();
        return;
    }
    // A handler that sets handled takes the code over: no token request is made here and the
    // answer is left as it stands.
    if (!DoAfterAuthorizeCode(code, state, scope, rawParams)) return;

    std::string raw, text;
    int32_t status = 0;
    bool succeeded = RequestAccessTokenByCode(code, raw, text, &status);
    // The application may replace status and text before they are copied into the answer.
    DoHTTPResponse(status, text);
    if (status != 0) AResponseInfo->SetResponseNo(status);
    AResponseInfo->ContentType = "text/plain; charset=utf-8";
    AResponseInfo->ContentText = text;
    if (succeeded) StopLocalServerAfterAnswer();
}

bool TwynHTTPComponentClient_OAuth2::RequestAccessTokenByCode(const std::string& aCode,
                                                              std::string& aRawResponse, std::string& aText,
                                                              int32_t* aStatus) {
    // The exchange runs within the browser's request, so the page shows its outcome and waits as
    // long as it takes.
    TExchange exchange = RunTokenRequest(grCode, aCode);
    aRawResponse = exchange.Raw;
    aText = exchange.Text;
    if (aStatus) *aStatus = exchange.Status;
    // The verifier belongs to this one code.
    {
        std::lock_guard<std::mutex> lock(FRefreshLock);
        FCodeVerifier.clear();
    }
    return exchange.Succeeded;
}

// --- Token requests --------------------------------------------------------------------------------

std::string TwynHTTPComponentClient_OAuth2::RequestBody(TGrantRequest aKind, const std::string& aValue) {
    std::string body;
    const TwynHTTPOAuth2_Options& o = *FOAuth2Options;
    // A refresh with token "r1", client "app" and no secret gives
    // "grant_type=refresh_token&refresh_token=r1&scope=...&client_id=app".
    switch (aKind) {
    case grCode:
        body = "grant_type=authorization_code&code=" + Encoded(aValue);
        break;
    case grClientCredentials:
        body = "grant_type=client_credentials&scope=" +
               Encoded(AuthorizationServerOptions().GetScopeUnEncoded());
        break;
    case grRefresh:
        body = "grant_type=refresh_token&refresh_token=" + Encoded(aValue) +
               "&scope=" + Encoded(AuthorizationServerOptions().GetScopeUnEncoded());
        break;
    }
    if (aKind != grRefresh) {
        // For a code the server compares this with the redirect_uri of the authorization request,
        // so both are taken from LocalServerOptions().GetURL().
        std::string redirect = LocalServerOptions().GetURL();
        if (!redirect.empty()) body += "&redirect_uri=" + Encoded(redirect);
    }
    if (!o.ClientId.empty()) body += "&client_id=" + Encoded(o.ClientId);
    if (!o.ClientSecret.empty()) body += "&client_secret=" + Encoded(o.ClientSecret);
    // Sent with the code alone: it proves that this request comes from whoever sent the challenge.
    if (aKind == grCode) body += "&code_verifier=" + Encoded(CodeVerifier());
    return body;
}

// Client credentials share the access token event with the code grant; refreshes have their own.
void TwynHTTPComponentClient_OAuth2::ReportError(TGrantRequest aKind, const std::string& aError,
                                                 const std::string& aDescription, const std::string& aURI,
                                                 const std::string& aRawParams) {
    if (aKind == grRefresh)
        DoErrorRefreshToken(aError, aDescription, aURI, aRawParams);
    else
        DoErrorAccessToken(aError, aDescription, aURI, aRawParams);
}

// One token request from start to end, for all three kinds: before-event, HTTPS check, post,
// reading the answer, then the error or after-event and the next refresh. No lock is held while
// events or the network run, so handlers may call back into the component.
TwynHTTPComponentClient_OAuth2::TExchange
TwynHTTPComponentClient_OAuth2::RunTokenRequest(TGrantRequest aKind, const std::string& aValue) {
    TExchange result;
    // Read before anything slow happens, so a Stop during the request or in a handler keeps
    // ScheduleRefresh from arming a timer afterwards.
    const uint64_t epoch = CurrentEpoch();
    if (aKind == grRefresh) {
        std::lock_guard<std::mutex> lock(FRefreshLock);
        // Stored before sending, so the token is still there for the next refresh if the answer
        // brings no new one.
        FRefreshToken = aValue;
    }
    // A copy, as is the body: what the before-event changes holds for this request alone.
    std::string url = AuthorizationServerOptions().TokenURL;
    std::string body = RequestBody(aKind, aValue);
    if (!(aKind == grRefresh ? DoBeforeRefreshToken(url, body) : DoBeforeAccessToken(url, body)))
        return result;
    // Checked after the event, because the handler may have put in another URL.
    if (!detail::IsHTTPSURL(url)) {
        // The request would carry the client's secret in clear: refused, and said so.
        result.Status = 500;
        result.Text = kTokenURLMustUseHTTPS;
        ReportError(aKind, kInvalidRequest, kTokenURLMustUseHTTPS, "", "");
        return result;
    }

    // The request alone is guarded: what the events raise passes to the caller.
    bool completed = false;
    int protocolError = 0;
    std::string failure;
    {
        const TwynHTTPClient_Options& options = *FHTTPClientOptions;
        TOwned<detail::TwynOAuthLogFileClient> log; // outlives the client, which logs its disconnect
        TwynIdHTTP http(nullptr);
        http.SetTLSOptions(options.TLSOptions());
        // One setting limits both phases, so connecting and then reading may together take about
        // twice as long.
        http.SetConnectTimeout(options.ReadTimeout);
        http.SetReadTimeout(options.ReadTimeout);
        // Basic authentication is added to the client_id and client_secret in the body; it does
        // not replace them.
        if (!FOAuth2Options->Username.empty()) {
            http.Request().BasicAuthentication = true;
            http.Request().Username = FOAuth2Options->Username;
            http.Request().Password = FOAuth2Options->Password;
        }
        http.Request().Accept = "application/json";
        http.Request().ContentType = "application/x-www-form-urlencoded";
        if (!options.LogOptions().FileName.empty()) {
            log.reset(new detail::TwynOAuthLogFileClient(nullptr));
            log->SetFilename(options.LogOptions().FileName);
            log->SetReplaceCRLF(false);
            log->SetActive(true);
            http.SetIntercept(log.get());
        }
        try {
            TStringStream source(body);
            result.Raw = http.Post(url, &source);
            result.Status = http.ResponseCode();
            completed = true;
        } catch (const EIdHTTPProtocolException& E) {
            // An HTTP error status still has a body, often the JSON error object, so it is kept in
            // Raw and parsed below like a normal answer.
            protocolError = E.ErrorCode();
            result.Status = E.ErrorCode();
            result.Raw = E.ErrorMessage();
            result.Text = E.ErrorMessage();
        } catch (const Exception& E) {
            // Refreshes raise what is no answer of the server; the timer reports it.
            if (aKind == grRefresh) {
                http.SetIntercept(nullptr);
                throw;
            }
            // For a grant the failure becomes an error event and a 500 for the browser, which is
            // waiting for a page.
            failure = E.Message();
            result.Status = 500;
            result.Text = E.Message();
        }
        http.SetIntercept(nullptr);
    }

    if (!failure.empty()) {
        ReportError(aKind, kInvalidRequest, failure, "", "");
        return result;
    }
    TTokenAnswer answer = ReadTokenAnswer(result.Raw);
    // Success needs both a good HTTP status and a token: a 200 answer with
    // {"error":"invalid_grant"} fails here too.
    if (protocolError != 0 || !answer.Succeeded()) {
        if (completed) {
            // A 2xx answer without a token is no success either.
            result.Status = 500;
            result.Text =
                answer.HasError && !answer.Error_Description.empty() ? answer.Error_Description : result.Raw;
        }
        // The server's own error is passed on when it can be read; otherwise the whole body
        // becomes the description, so nothing of it is lost.
        if (answer.Complete && answer.HasError && !answer.Error.empty())
            ReportError(aKind, answer.Error, answer.Error_Description, answer.Error_URI, result.Raw);
        else
            ReportError(aKind, kInvalidRequest, result.Raw, "", "");
        return result;
    }

    // Set before the after-events, so a handler that takes the token over still leaves a success
    // for the caller and the browser.
    result.Succeeded = true;
    result.Text = kSuccessText;
    const int32_t lifetime = LifetimeSeconds(answer.Expires_In);
    if (aKind == grRefresh) {
        // A handler that sets handled also takes over what follows: neither the token fields nor
        // the timer are touched.
        if (!DoAfterRefreshToken(answer.Access_Token, answer.Token_Type, answer.Expires_In,
                                 answer.Refresh_Token, answer.Scope, result.Raw))
            return result;
        SetRefreshFields(answer.Refresh_Token.empty() ? nullptr : &answer.Refresh_Token, lifetime);
        // Before the new token expires, as for the first one.
        if (lifetime > 0) ScheduleRefresh(std::max<int64_t>(1, lifetime / 2), epoch);
        return result;
    }
    {
        std::lock_guard<std::mutex> lock(FRefreshLock);
        // Before the event, so its handler does not find an old token stored beside the new access
        // token.
        FRefreshToken.clear();
    }
    if (!DoAfterAccessToken(answer.Access_Token, answer.Token_Type, answer.Expires_In, answer.Refresh_Token,
                            answer.Scope, result.Raw))
        return result;
    SetRefreshFields(&answer.Refresh_Token, lifetime);
    // 3600 seconds give a refresh after 1800. A first token of 60 seconds gets no timer, one of 61
    // gets 30 seconds.
    if (!answer.Refresh_Token.empty() && lifetime > kMinRefreshLifetime) ScheduleRefresh(lifetime / 2, epoch);
    return result;
}

// --- Firing operations -----------------------------------------------------------------------------

bool TwynHTTPComponentClient_OAuth2::DoBeforeAuthorizeCode(std::string& aURL) {
    bool handled = false;
    if (OnBeforeAuthorizeCode) OnBeforeAuthorizeCode(this, aURL, handled);
    return !handled;
}

bool TwynHTTPComponentClient_OAuth2::DoAfterAuthorizeCode(const std::string& aCode, const std::string& aState,
                                                          const std::string& aScope,
                                                          const std::string& aRawParams) {
    bool handled = false;
    if (OnAfterAuthorizeCode) OnAfterAuthorizeCode(this, aCode, aState, aScope, aRawParams, handled);
    return !handled;
}

void TwynHTTPComponentClient_OAuth2::DoErrorAuthorizeCode(const std::string& aError,
                                                          const std::string& aError_Description,
                                                          const std::string& aError_URI,
                                                          const std::string& aState,
                                                          const std::string& aRawParams) {
    // The specific event comes first and gets the URI and state too; the general error report
    // follows in either case.
    if (OnErrorAuthorizeCode)
        OnErrorAuthorizeCode(this, aError, aError_Description, aError_URI, aState, aRawParams);
    DoAuthTokenError(aError, aError_Description, aRawParams);
}

bool TwynHTTPComponentClient_OAuth2::DoBeforeAccessToken(std::string& aURL, std::string& aParameters) {
    bool handled = false;
    if (OnBeforeAccessToken) OnBeforeAccessToken(this, aURL, aParameters, handled);
    return !handled;
}

bool TwynHTTPComponentClient_OAuth2::DoAfterAccessToken(
    const std::string& aAccess_Token, const std::string& aToken_Type, const std::string& aExpires_In,
    const std::string& aRefresh_Token, const std::string& aScope, const std::string& aRawParams) {
    bool handled = false;
    if (OnAfterAccessToken)
        OnAfterAccessToken(this, aAccess_Token, aToken_Type, aExpires_In, aRefresh_Token, aScope, aRawParams,
                           handled);
    // A handled token is not passed on to DoAuthToken, so the general token event is left to the
    // handler as well.
    if (handled) return false;
    DoAuthToken(aToken_Type, aAccess_Token, aRawParams);
    return true;
}

void TwynHTTPComponentClient_OAuth2::DoErrorAccessToken(const std::string& aError,
                                                        const std::string& aError_Description,
                                                        const std::string& aError_URI,
                                                        const std::string& aRawParams) {
    if (OnErrorAccessToken) OnErrorAccessToken(this, aError, aError_Description, aError_URI, aRawParams);
    DoAuthTokenError(aError, aError_Description, aRawParams);
}

bool TwynHTTPComponentClient_OAuth2::DoBeforeRefreshToken(std::string& aURL, std::string& aParameters) {
    bool handled = false;
    if (OnBeforeRefreshToken) OnBeforeRefreshToken(this, aURL, aParameters, handled);
    return !handled;
}

bool TwynHTTPComponentClient_OAuth2::DoAfterRefreshToken(
    const std::string& aAccess_Token, const std::string& aToken_Type, const std::string& aExpires_In,
    const std::string& aRefresh_Token, const std::string& aScope, const std::string& aRawParams) {
    bool handled = false;
    if (OnAfterRefreshToken)
        OnAfterRefreshToken(this, aAccess_Token, aToken_Type, aExpires_In, aRefresh_Token, aScope, aRawParams,
                            handled);
    // As for a first token, handled stops both the general report here and the rescheduling in
    // RunTokenRequest.
    if (handled) return false;
    DoAuthToken(aToken_Type, aAccess_Token, aRawParams);
    return true;
}

void TwynHTTPComponentClient_OAuth2::DoErrorRefreshToken(const std::string& aError,
                                                         const std::string& aError_Description,
                                                         const std::string& aError_URI,
                                                         const std::string& aRawParams) {
    if (OnErrorRefreshToken) OnErrorRefreshToken(this, aError, aError_Description, aError_URI, aRawParams);
    // Reached for answers the server gave and for a refused URL; a failed connection during a
    // refresh is raised instead and does not pass through here.
    DoAuthTokenError(aError, aError_Description, aRawParams);
}

void TwynHTTPComponentClient_OAuth2::DoHTTPResponse(int32_t& aCode, std::string& aText) {
    // Both arguments are references into HandleRedirect's locals, so what the handler writes is
    // what the browser gets.
    if (OnHTTPResponse) OnHTTPResponse(this, aCode, aText);
}

} // namespace wyn
