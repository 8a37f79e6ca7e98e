#include "webapi/wynHTTP_Client.h"

#include <algorithm>
#include <chrono>

#include "foundation/wynBase_Classes.h"
#include "foundation/wynBase_Helpers.h"
#include "foundation/wynJSON.h"
#include "platform/net/IdCoderMIME.h"
#include "platform/net/IdConnectThroughHttpProxy.h"
#include "platform/net/IdEventStream.h"
#include "platform/net/IdIOHandler.h"
#include "platform/net/IdSSL.h"
#include "platform/net/IdSocks.h"
#include "platform/net/IdURI.h"
#include "platform/rtl/BestEffort.h"
#include "platform/rtl/SysUtils.h"
#include "transport/wynBase_Helpers_OpenSSL.h"
#include "transport/wynIdSSLOpenSSL.h"
#include "transport/wynIdSSLOpenSSLHeaders.h"
#include "transport/wynIdSSLOpenSSL_IOHandler.h"
#include "transport/wynSSL_SChannel_Indy.h"

namespace wyn {

namespace {

// A numeric claim of a JWT's payload (Unix seconds, UTC); false when the token is no JWT or the claim
// is missing or no number.
bool TokenClaim(const std::string& aToken, std::string_view aName, int64_t& aValue) {
    const size_t dot1 = aToken.find('.');
    const size_t dot2 = dot1 == std::string::npos ? dot1 : aToken.find('.', dot1 + 1);
    if (dot2 == std::string::npos) return false;
    std::string segment = aToken.substr(dot1 + 1, dot2 - dot1 - 1);
    for (char& c : segment) {
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
    }
    while (segment.size() % 4 != 0)
        segment += '=';
    try {
        const TBytes bytes = TIdDecoderMIME::DecodeBytes(segment);
        TwynJSON payload(nullptr);
        payload.Read(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        if (!payload.ReadComplete() || payload.IsArray()) return false;
        IwynObjectJSON node = payload.GetNode(aName);
        if (!node || node->JSONType() != wynJSONNumber) return false;
        aValue = node->ValueAsInt64();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// How long a token just received may be sent, in milliseconds from now. A JWT carries its own end
// (exp, UTC seconds; it is refused from that second on): it is dropped a margin before, a quarter of
// its lifetime but at least one second and at most thirty, so that a request never carries a token
// that ends on its way. A token without exp lives aRefreshAfter seconds.
int64_t TokenLifetimeMs(const std::string& aToken, int32_t aRefreshAfter) {
    int64_t exp = 0;
    if (!TokenClaim(aToken, "exp", exp)) return std::max<int64_t>(0, int64_t(aRefreshAfter) * 1000);
    const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    const int64_t now = nowMs / 1000;
    // A century is "never" here and still fits the monotonic clock's range.
    constexpr int64_t kCentury = int64_t(100) * 365 * 86400;
    if (exp <= now) return 0;
    if (exp - now > kCentury) return kCentury * 1000;
    int64_t iat = 0;
    const bool hasIat = TokenClaim(aToken, "iat", iat) && iat <= exp && exp - iat <= kCentury;
    const int64_t lifetime = hasIat ? exp - iat : exp - now;
    const int64_t margin = std::clamp<int64_t>(lifetime / 4, 1, 30);
    return std::max<int64_t>(0, (exp - margin) * 1000 - nowMs);
}

// The same for an OAuth 2.0 token: its answer (aAnswer, the token endpoint's JSON) names its lifetime
// in "expires_in" seconds (a number, or a text holding one). False when it names none.
bool OAuthTokenLifetimeMs(const std::string& aAnswer, int64_t& aMs) {
    int64_t seconds = 0;
    try {
        TwynJSON answer(nullptr);
        answer.Read(aAnswer);
        if (!answer.ReadComplete() || answer.IsArray()) return false;
        IwynObjectJSON node = answer.GetNode("expires_in");
        if (!node) return false;
        // A number, or a text that holds one (some servers quote it).
        seconds = node->ValueAsInt64();
    } catch (const std::exception&) {
        return false;
    }
    if (seconds <= 0) return false;
    constexpr int64_t kCentury = int64_t(100) * 365 * 86400;
    seconds = std::min(seconds, kCentury);
    const int64_t margin = std::clamp<int64_t>(seconds / 4, 1, 30);
    aMs = (seconds - margin) * 1000;
    return true;
}

} // namespace

// --- Option groups -------------------------------------------------------------------------------

void TwynHttpLogFile::Assign(const TPersistent* Source) {
    if (auto* src = dynamic_cast<const TwynHttpLogFile*>(Source)) {
        FileName = src->FileName;
        return;
    }
    TPersistent::Assign(Source);
}

void TwynIdHTTPTLS_Options::Assign(const TPersistent* Source) {
    if (!dynamic_cast<const TwynTCPTLS_Options*>(Source)) {
        TwynTCPTLS_Options::Assign(Source);
        return;
    }
    // VerifyDepth is left out on purpose: a client handed settings keeps its own depth (0: the TLS
    // library's default), so a copied group cannot change how long a chain it accepts.
    int32_t depth = VerifyDepth;
    TwynTCPTLS_Options::Assign(Source);
    VerifyDepth = depth;
}

void TwynHTTPAuthentication_Token::Assign(const TPersistent* Source) {
    auto* src = dynamic_cast<const TwynHTTPAuthentication_Token*>(Source);
    if (!src) {
        TPersistent::Assign(Source);
        return;
    }
    FOAuth = src->FOAuth;
    FJWT = src->FJWT;
    FOAuthLink = src->FOAuthLink;
    FJWTLink = src->FJWTLink;
    ReadTimeout = src->ReadTimeout;
}

void TwynHTTPAuthentication_Token::SetOAuthProvider(const TwynAuthTokenProviderLink& aLink) {
    FOAuth = nullptr;
    FOAuthLink = aLink;
}

void TwynHTTPAuthentication_Token::SetJWTProvider(const TwynAuthTokenProviderLink& aLink) {
    FJWT = nullptr;
    FJWTLink = aLink;
}

void TwynHTTPAuthentication_Token::ClearOAuth() {
    FOAuth = nullptr;
    FOAuthLink = {};
}

void TwynHTTPAuthentication_Token::ClearJWT() {
    FJWT = nullptr;
    FJWTLink = {};
}

TwynIdHTTPAuthentication_Options::TwynIdHTTPAuthentication_Options()
    : FToken(std::make_unique<TwynHTTPAuthentication_Token>()) {}

TwynIdHTTPAuthentication_Options::~TwynIdHTTPAuthentication_Options() = default;

void TwynIdHTTPAuthentication_Options::Assign(const TPersistent* Source) {
    if (auto* src = dynamic_cast<const TwynIdHTTPAuthentication_Options*>(Source)) {
        FToken->Assign(src->FToken.get());
        return;
    }
    TPersistent::Assign(Source);
}

// --- Helpers -------------------------------------------------------------------------------------

std::string detail::URIToCheckForURL(const std::string& aURL) {
    TIdURI uri(aURL);
    std::string host = uri.Host();
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return "http://" + host;
}

// --- TwynIdHTTP ----------------------------------------------------------------------------------

TwynIdHTTP::TwynIdHTTP(TComponent* AOwner)
    : TIdHTTP(AOwner), FLogOptions(std::make_unique<TwynHttpLogFile>()),
      FTLSOptions(std::make_unique<TwynIdHTTPTLS_Options>()),
      FAuthentication(std::make_unique<TwynIdHTTPAuthentication_Options>()),
      FProxy(std::make_unique<TwynHTTPProxy_Options>()) {
    Request().UserAgent = kwynUserAgent;
}

TwynIdHTTP::~TwynIdHTTP() {
    Teardown();
}

void TwynIdHTTP::BeforeDestruction() {
    Teardown();
    TIdHTTP::BeforeDestruction();
}

void TwynIdHTTP::Teardown() {
    // Runs before any member goes: the connection still refers to the log and the handlers.
    if (Connected()) {
        RunTeardownStep([&] { TIdTCPConnection::Disconnect(); });
    }
    DetachLog();
    UnbindTokenProvider();
    if (FEventStream) FEventStream->OnWrite = nullptr;
}

std::string TwynIdHTTP::Version() const {
    return kwynVersion;
}

void TwynIdHTTP::SetLog(bool aValue) {
    if (FLog && !aValue) DetachLog();
    FLog = aValue;
}

void TwynIdHTTP::AttachLog() {
    if (FLogIntercept) return;
    TOwned<TwynIdLogFileClient> log(new TwynIdLogFileClient(nullptr));
    log->SetFilename(FLogOptions->FileName);
    log->SetReplaceCRLF(false);
    log->SetActive(true);
    FLogIntercept = std::move(log);
    SetIntercept(FLogIntercept.get());
}

void TwynIdHTTP::DetachLog() {
    if (!FLogIntercept) return;
    if (Intercept() == FLogIntercept.get()) SetIntercept(nullptr);
    FLogIntercept.reset();
}

std::string TwynIdHTTP::AuthToken() const {
    std::lock_guard<std::mutex> lock(FTokenLock);
    return FToken;
}

std::string TwynIdHTTP::AuthTokenType() const {
    std::lock_guard<std::mutex> lock(FTokenLock);
    return FTokenType;
}

TDateTime TwynIdHTTP::AuthTokenExpiry() const {
    std::lock_guard<std::mutex> lock(FTokenLock);
    return FTokenExpiry;
}

void TwynIdHTTP::GetKeyPassword(std::string& Password) {
    Password = FTLSOptions->Password;
}

void TwynIdHTTP::SetAuthToken(const std::string& aTokenType, const std::string& aToken, TDateTime aExpiry) {
    // An expiry given as a local time: how far away it is now, on the monotonic clock from here on.
    // Bounded to a century either way, which the monotonic clock's range holds.
    const double ms = std::clamp((aExpiry - Now()) * MSecsPerDay, -3.1e12, 3.1e12);
    {
        std::lock_guard<std::mutex> lock(FTokenLock);
        FOAuthTokenTimed = false;
    }
    StoreAuthToken(aTokenType, aToken, aExpiry,
                   std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(ms)));
}

void TwynIdHTTP::StoreAuthToken(const std::string& aTokenType, const std::string& aToken, TDateTime aExpiry,
                                std::chrono::steady_clock::time_point aDeadline) {
    {
        std::lock_guard<std::mutex> lock(FTokenLock);
        FTokenType = aTokenType;
        FToken = aToken;
        FTokenExpiry = aExpiry;
        FTokenDeadline = aDeadline;
    }
    FTokenReported.notify_all();
}

void TwynIdHTTP::HandleAuthToken(TObject* /*Sender*/, const std::string& TokenType, const std::string& Token,
                                 const std::string& Data) {
    const TwynAuthTokenProviderLink& oauth = FAuthentication->Token().OAuthLink();
    const TwynAuthTokenProviderLink& jwt = FAuthentication->Token().JWTLink();
    int64_t oauthMs = 0;
    // The OAuth component is the one asked when both are set, so an OAuth answer is what arrived.
    if (!Token.empty() && oauth.Component && OAuthTokenLifetimeMs(Data, oauthMs)) {
        {
            std::lock_guard<std::mutex> lock(FTokenLock);
            FOAuthTokenTimed = true;
        }
        StoreAuthToken(TokenType, Token, Now() + double(oauthMs) / MSecsPerDay,
                       std::chrono::steady_clock::now() + std::chrono::milliseconds(oauthMs));
        return;
    }
    if (!Token.empty() && oauth.Component) {
        std::lock_guard<std::mutex> lock(FTokenLock);
        FOAuthTokenTimed = false;
    }
    if (Token.empty() || !jwt.Component || oauth.Component) {
        TDateTime expiry;
        std::chrono::steady_clock::time_point deadline;
        {
            std::lock_guard<std::mutex> lock(FTokenLock);
            expiry = FTokenExpiry;
            deadline = FTokenDeadline;
        }
        StoreAuthToken(TokenType, Token, expiry, deadline);
        return;
    }
    const int64_t ms = TokenLifetimeMs(Token, jwt.RefreshTokenAfter ? jwt.RefreshTokenAfter() : 0);
    StoreAuthToken(TokenType, Token, Now() + double(ms) / MSecsPerDay,
                   std::chrono::steady_clock::now() + std::chrono::milliseconds(ms));
}

void TwynIdHTTP::HandleAuthTokenError(TObject* /*Sender*/, const std::string& Error,
                                      const std::string& ErrorDescription, const std::string& /*Data*/) {
    // Kept for the requesting thread, which raises it: this may be the component's own thread.
    {
        std::lock_guard<std::mutex> lock(FTokenLock);
        FTokenErrorSet = true;
        FTokenError = Format("Error %s. %s", {Error, ErrorDescription});
    }
    FTokenReported.notify_all();
}

void TwynIdHTTP::BindTokenProvider(TwynHTTPComponentClientAuthToken_Base* aProvider) {
    if (FBoundProvider != aProvider) UnbindTokenProvider();
    aProvider->SetAuthTokenEvents(
        [this](TObject* Sender, const std::string& TokenType, const std::string& Token,
               const std::string& Data) { HandleAuthToken(Sender, TokenType, Token, Data); },
        [this](TObject* Sender, const std::string& Error, const std::string& ErrorDescription,
               const std::string& Data) { HandleAuthTokenError(Sender, Error, ErrorDescription, Data); });
    if (FBoundProvider != aProvider) {
        FBoundProvider = aProvider;
        FreeNotification(aProvider);
    }
}

void TwynIdHTTP::UnbindTokenProvider() {
    if (!FBoundProvider) return;
    // The component outlives this client: its events must not call into a freed object. This waits for
    // a report that the component's thread is making right now.
    FBoundProvider->SetAuthTokenEvents(nullptr, nullptr);
    RemoveFreeNotification(FBoundProvider);
    FBoundProvider = nullptr;
}

void TwynIdHTTP::Notification(TComponent* AComponent, TOperation Operation) {
    if (Operation == opRemove && AComponent) {
        TwynHTTPAuthentication_Token& token = FAuthentication->Token();
        if (AComponent == FBoundProvider) FBoundProvider = nullptr;
        if (AComponent == token.OAuthLink().Component) token.ClearOAuth();
        if (AComponent == token.JWTLink().Component) token.ClearJWT();
        if (AComponent == FTLSHandler) FTLSHandler = nullptr;
        if (AComponent == FProxyIOHandler) FProxyIOHandler = nullptr;
        if (AComponent == FProxyHTTP) FProxyHTTP = nullptr;
        if (AComponent == FProxySocks) FProxySocks = nullptr;
    }
    TIdHTTP::Notification(AComponent, Operation);
}

void TwynIdHTTP::InjectAuthToken() {
    const TwynHTTPAuthentication_Token& settings = FAuthentication->Token();
    const TwynAuthTokenProviderLink& oauth = settings.OAuthLink();
    const TwynAuthTokenProviderLink& jwt = settings.JWTLink();
    if (!oauth.Component && !jwt.Component) return;

    {
        // A JWT token, and an OAuth one that named its end, stay good while the monotonic clock has not
        // passed their deadline.
        std::lock_guard<std::mutex> lock(FTokenLock);
        const bool timed = oauth.Component ? FOAuthTokenTimed : jwt.Component != nullptr;
        if (timed && FTokenDeadline < std::chrono::steady_clock::now()) FToken.clear();
    }
    if (AuthToken().empty()) {
        const TwynAuthTokenProviderLink& link = oauth.Component ? oauth : jwt;
        {
            std::lock_guard<std::mutex> lock(FTokenLock);
            FTokenErrorSet = false;
            FTokenError.clear();
        }
        BindTokenProvider(link.Component);
        if (link.Start) link.Start();
        // Woken by the report itself; the wait ends at ReadTimeout (at least one millisecond, as a
        // wait of one sleep would).
        auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(std::max<int64_t>(1, settings.ReadTimeout));
        std::string error;
        {
            std::unique_lock<std::mutex> lock(FTokenLock);
            FTokenReported.wait_until(lock, deadline, [&] { return !FToken.empty() || FTokenErrorSet; });
            if (FTokenErrorSet) error = FTokenError;
            FTokenErrorSet = false;
        }
        if (!error.empty()) throw Exception(error);
    }

    std::string token, type;
    {
        std::lock_guard<std::mutex> lock(FTokenLock);
        token = FToken;
        type = FTokenType;
    }
    if (token.empty()) return;
    TIdHeaderList& custom = Request().CustomHeaders();
    for (int i = custom.Count() - 1; i >= 0; --i)
        if (LowerCase(custom[i].substr(0, 13)) == "authorization") custom.Delete(i);
    custom.Add("Authorization: " + type + " " + token);
}

void TwynIdHTTP::DropIOHandler() {
    TIdIOHandler* current = IOHandler();
    if (!current) return;
    if (Connected()) Disconnect();
    bool managed = ManagedIOHandler();
    SetIOHandler(nullptr);
    // A plain request leaves no TLS handler behind; a later https request builds a new one.
    if (current == FTLSHandler) FreeAndNil(FTLSHandler);
    if (current == FProxyIOHandler) FreeAndNil(FProxyIOHandler);
    (void)managed; // the implicit handler went with SetIOHandler
}

TIdSSLIOHandlerSocketBase* TwynIdHTTP::NewSChannelHandler() {
    auto* handler = new TwynIdSSLIOHandlerSocketSChannel(this);
    handler->SetPassThrough(false);
    handler->SetTLSVersion(FTLSOptions->Version);
    TwynSChannelCertificate& cert = handler->Certificate();
    cert.VerifyCertificate = FTLSOptions->VerifyCertificate;
    cert.CertHash = FTLSOptions->SChannel_Options().CertHash;
    cert.CertStorePath = FTLSOptions->SChannel_Options().CertStorePath;
    cert.CertStoreName = FTLSOptions->SChannel_Options().CertStoreName;
    cert.CertFile = FTLSOptions->CertFile;
    cert.CertFilePassword = FTLSOptions->Password;
    handler->SetCipherList(FTLSOptions->SChannel_Options().CipherList);
    return handler;
}

void TwynIdHTTP::SetupTLSHandler() {
    if (!FTLSHandler) {
        if (FTLSOptions->IOHandler == iohSChannel) {
            FTLSHandler = NewSChannelHandler();
            if (IOHandler() != FTLSHandler) {
                if (Connected()) Disconnect();
                SetIOHandler(FTLSHandler);
            }
            return;
        }
        ApplyOpenSSLOptions(FTLSOptions->OpenSSL_Options());
        auto* handler = new TIdSSLIOHandlerSocketOpenSSL(this);
        handler->SetPassThrough(false);
        ApplyTLSOptions(*FTLSOptions, handler->SSLOptions());
        // The handler's own setter copies only into a list it already has, and a new handler has none.
        handler->ALPNProtocols().Assign(&FTLSOptions->ALPNProtocols());
        handler->OnGetPassword = [this](std::string& Password) { GetKeyPassword(Password); };
        FTLSHandler = handler;
    }
    if (IOHandler() != FTLSHandler) {
        if (Connected()) Disconnect();
        SetIOHandler(FTLSHandler);
    }
}

void TwynIdHTTP::SetupProxy(bool aTLS) {
    if (!FProxy->Enabled) return;
    if (FProxy->Port < 1 || FProxy->Port > 65535)
        throw EIdHTTPException(Format("Invalid proxy port %d.", {FProxy->Port}));
    TIdIOHandlerSocket* handler = nullptr;
    if (aTLS) {
        handler = FTLSHandler;
    } else {
        if (!FProxyIOHandler) FProxyIOHandler = new TIdIOHandlerStack(this);
        handler = FProxyIOHandler;
    }
    if (IOHandler() != handler) {
        if (Connected()) Disconnect();
        SetIOHandler(handler);
    }
    TIdCustomTransparentProxy* proxy = nullptr;
    if (FProxy->ProxyType == pxyHTTP) {
        if (!FProxyHTTP) FProxyHTTP = new TIdConnectThroughHttpProxy(this);
        FProxyHTTP->SetEnabled(FProxy->Enabled);
        proxy = FProxyHTTP;
        FreeAndNil(FProxySocks);
    } else {
        if (!FProxySocks) FProxySocks = new TIdSocksInfo(this);
        FProxySocks->Authentication = FProxy->Username.empty() ? saNoAuthentication : saUsernamePassword;
        FProxySocks->Version = FProxy->ProxyType == pxySocks4    ? svSocks4
                               : FProxy->ProxyType == pxySocks4A ? svSocks4A
                                                                 : svSocks5;
        proxy = FProxySocks;
        FreeAndNil(FProxyHTTP);
    }
    proxy->Host = FProxy->Host;
    proxy->Port = TIdPort(FProxy->Port);
    proxy->Username = FProxy->Username;
    proxy->Password = FProxy->Password;
    // A changed proxy means a different way to the server: no connection is reused across it.
    if (handler->TransparentProxy() != proxy && Connected()) Disconnect();
    handler->SetTransparentProxy(proxy);
}

void TwynIdHTTP::PrepareRequest(const std::string& /*AMethod*/, const std::string& AURL, TStream* /*ASource*/,
                                TStream* /*AResponseContent*/,
                                const TIdHTTPIgnoreReplies& /*AIgnoreReplies*/) {
    InjectAuthToken();
    if (FLog)
        AttachLog();
    else
        DetachLog();
    if (StartsStr("HTTPS", UpperCase(AURL))) {
        PrepareTLSRequest(AURL);
    } else {
        // A plain connection stays for the next request to the same scheme, host and port (the request
        // itself opens a new one for any other); a TLS or proxy handler goes, as before.
        TIdIOHandler* current = IOHandler();
        if (current == FTLSHandler || current == FProxyIOHandler || FProxy->Enabled) DropIOHandler();
        if (FProxy->Enabled) SetupProxy(false);
    }
}

void TwynIdHTTP::PrepareTLSRequest(const std::string& AURL) {
    SetupTLSHandler();
    if (FProxy->Enabled) {
        SetupProxy(true);
    } else if (FTLSHandler->TransparentProxy()) {
        // The proxy was switched off since the last request.
        if (Connected()) Disconnect();
        FTLSHandler->SetTransparentProxy(nullptr);
    }
    // The name to check is the requested server's, never the proxy's nor a previous request's.
    FTLSHandler->SetURIToCheck(detail::URIToCheckForURL(AURL));
}

void TwynIdHTTP::PrepareRedirect(const std::string& /*AMethod*/, const std::string& AURL) {
    // Each request of a redirect chain checks and names its own server; an http request redirected
    // to https gets its TLS handler as a direct https request would. (https to http never comes here.)
    if (StartsStr("HTTPS", UpperCase(AURL))) PrepareTLSRequest(AURL);
}

void TwynIdHTTP::DoRequest(const std::string& AMethod, const std::string& AURL, TStream* ASource,
                           TStream* AResponseContent, const TIdHTTPIgnoreReplies& AIgnoreReplies) {
    PrepareRequest(AMethod, AURL, ASource, AResponseContent, AIgnoreReplies);
    TIdHTTP::DoRequest(AMethod, AURL, ASource, AResponseContent, AIgnoreReplies);
}

void TwynIdHTTP::GetSSE(const std::string& aURL, const std::string& aCharset) {
    Request().Accept = aCharset.empty() ? "text/event-stream" : "text/event-stream;charset=UTF-8";
    Request().CacheControl = "no-store";
    if (!FEventStream) FEventStream = std::make_unique<TIdEventStream>();
    FEventStream->OnWrite = [this](const TIdBytes& ABuffer, int64_t& /*VResult*/) {
        HandleSSEWrite(ABuffer);
    };
    try {
        Get(aURL, FEventStream.get());
    } catch (const EIdSilentException&) {
        // The connection closed under the read: the stream is over.
    }
}

void TwynIdHTTP::HandleSSEWrite(const TIdBytes& aBuffer) {
    if (!OnSSEMessage) return;
    bool cancel = false;
    OnSSEMessage(this, IndyBytesToString(aBuffer), cancel);
    if (cancel) Disconnect();
}

} // namespace wyn
