// The library's blocking HTTP/1.1 client: the network pack's client plus what every request passes
// through first: a TLS IO handler built from TLSOptions for https URLs, an optional HTTP CONNECT or
// SOCKS proxy, an optional log file of the traffic (credential headers masked), an optional bearer
// token from a token component, and a GET that hands a server-sent-events body to OnSSEMessage.
//
// Everything runs on the caller's thread; one thread uses a client at a time. A token component may
// report its token (or its failure) from another thread while the requesting thread waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/wynHTTP_Classes.h"
#include "foundation/wynSocket_Classes_Indy.h"
#include "foundation/wynTCP_Classes.h"
#include "platform/net/IdHTTP.h"
#include "platform/rtl/DateUtils.h"

namespace wyn {

class TIdConnectThroughHttpProxy;
class TIdEventStream;
class TIdIOHandlerStack;
class TIdSSLIOHandlerSocketBase;
class TIdSSLOptions;
class TIdSocksInfo;
class TwynHTTPComponentClient_JWT;
class TwynHTTPComponentClient_OAuth;

// Sender, the block of the event stream as text, and Cancel (set by the handler to end the GET).
using TwynHTTPSSEMessageEvent =
    std::function<void(TObject* Sender, const std::string& aMessage, bool& Cancel)>;

class TwynHttpLogFile : public TPersistent {
public:
    void Assign(const TPersistent* Source) override;

    std::string FileName; // the log file of the client's traffic
};

// The TLS settings of the HTTP client. Assign takes the client fields of any TwynTCPTLS_Options (all
// but VerifyDepth). The handler gets them through ApplyTLSOptions, the road every client shares.
class TwynIdHTTPTLS_Options : public TwynTCPTLS_Options {
public:
    void Assign(const TPersistent* Source) override;
};

// A token component as the client calls it: the component whose events it binds, how to start it,
// and (for a JWT component) how long its tokens live. SetOAuth/SetJWT fill it from the real
// components; tests and other providers may fill it directly.
struct TwynAuthTokenProviderLink {
    TwynHTTPComponentClientAuthToken_Base* Component = nullptr;
    std::function<void()> Start;
    // Seconds a token stays good when the token itself names no end (a JWT's own exp rules where it
    // has one); 0 when the component says nothing.
    std::function<int32_t()> RefreshTokenAfter;
};

class TwynHTTPAuthentication_Token : public TPersistent {
public:
    // Copies OAuth, JWT and ReadTimeout.
    void Assign(const TPersistent* Source) override;

    // The components are not owned. The setters take the component's own class (or a subclass);
    // its Start is called when a token is needed. A JWT is used until a margin before its own exp (a
    // quarter of its lifetime, 1 to 30 seconds); one without exp lives the component's
    // JWTOptions().RefreshTokenAfter seconds. An OAuth token whose answer named "expires_in" is used
    // until the same margin before that end; then a component that holds a refresh token is asked to
    // refresh with it, any other to start again.
    TwynHTTPComponentClient_OAuth* OAuth() const { return FOAuth; }
    template <class T> void SetOAuth(T* aValue) {
        FOAuth = aValue;
        FOAuthLink = {aValue,
                      [aValue] {
                          if constexpr (requires { aValue->Refresh(aValue->RefreshToken()); }) {
                              const std::string refresh = aValue->RefreshToken();
                              if (!refresh.empty()) {
                                  aValue->Refresh(refresh);
                                  return;
                              }
                          }
                          aValue->Start();
                      },
                      nullptr};
    }
    void SetOAuth(std::nullptr_t) { ClearOAuth(); }
    TwynHTTPComponentClient_JWT* JWT() const { return FJWT; }
    template <class T> void SetJWT(T* aValue) {
        FJWT = aValue;
        FJWTLink = {aValue, [aValue] { aValue->Start(); },
                    [aValue] { return int32_t(aValue->JWTOptions().RefreshTokenAfter); }};
    }
    void SetJWT(std::nullptr_t) { ClearJWT(); }

    // The same through a link, for any token provider (the typed getters then give null).
    void SetOAuthProvider(const TwynAuthTokenProviderLink& aLink);
    void SetJWTProvider(const TwynAuthTokenProviderLink& aLink);
    const TwynAuthTokenProviderLink& OAuthLink() const { return FOAuthLink; }
    const TwynAuthTokenProviderLink& JWTLink() const { return FJWTLink; }
    void ClearOAuth();
    void ClearJWT();

    int32_t ReadTimeout = 60000; // ms to wait for a token the component reports

private:
    TwynHTTPComponentClient_OAuth* FOAuth = nullptr;
    TwynHTTPComponentClient_JWT* FJWT = nullptr;
    TwynAuthTokenProviderLink FOAuthLink;
    TwynAuthTokenProviderLink FJWTLink;
};

class TwynIdHTTPAuthentication_Options : public TPersistent {
public:
    TwynIdHTTPAuthentication_Options();
    ~TwynIdHTTPAuthentication_Options() override;
    void Assign(const TPersistent* Source) override;

    TwynHTTPAuthentication_Token& Token() { return *FToken; }
    const TwynHTTPAuthentication_Token& Token() const { return *FToken; }
    void SetToken(const TwynHTTPAuthentication_Token& aValue) { FToken->Assign(&aValue); }

private:
    std::unique_ptr<TwynHTTPAuthentication_Token> FToken;
};

namespace detail {

// The host of a URL as a URI to check: "http://" + host.
std::string URIToCheckForURL(const std::string& aURL);

} // namespace detail

class TwynIdHTTP : public TIdHTTP {
public:
    explicit TwynIdHTTP(TComponent* AOwner = nullptr);
    ~TwynIdHTTP() override;
    // Detaches the log and the token component before the members go.
    void BeforeDestruction() override;

    // Switching the log off detaches and frees the log intercept at once.
    bool Log() const { return FLog; }
    void SetLog(bool aValue);
    TwynHttpLogFile& LogOptions() { return *FLogOptions; }
    void SetLogOptions(const TwynHttpLogFile& aValue) { FLogOptions->Assign(&aValue); }
    TwynIdHTTPTLS_Options& TLSOptions() { return *FTLSOptions; }
    void SetTLSOptions(const TwynTCPTLS_Options& aValue) { FTLSOptions->Assign(&aValue); }
    TwynIdHTTPAuthentication_Options& Authentication() { return *FAuthentication; }
    void SetAuthentication(const TwynIdHTTPAuthentication_Options& aValue) {
        FAuthentication->Assign(&aValue);
    }
    TwynHTTPProxy_Options& Proxy() { return *FProxy; }
    void SetProxy(const TwynSocketProxy_Options& aValue) { FProxy->Assign(&aValue); }
    // The library version, "2023.6.0".
    std::string Version() const;

    // A GET of aURL whose body goes, block by block as it arrives, to OnSSEMessage. Accept is
    // "text/event-stream" (";charset=UTF-8" added whenever aCharset is not empty); Cache-Control
    // "no-store". Ends without an exception when the connection closes under the read (also after a
    // handler set Cancel); every other failure propagates.
    void GetSSE(const std::string& aURL, const std::string& aCharset = {});
    TwynHTTPSSEMessageEvent OnSSEMessage;

    // What the client holds now (for inspection): the TLS handler, the log intercept, the token.
    TIdSSLIOHandlerSocketBase* TLSHandler() const { return FTLSHandler; }
    TwynIdLogFileClient* LogIntercept() const { return FLogIntercept.get(); }
    std::string AuthToken() const;
    std::string AuthTokenType() const;
    TDateTime AuthTokenExpiry() const;

protected:
    // The pass phrase of the private key: TLSOptions.Password.
    virtual void GetKeyPassword(std::string& Password);
    // The token events of the token component (any thread).
    virtual void HandleAuthToken(TObject* Sender, const std::string& TokenType, const std::string& Token,
                                 const std::string& Data);
    virtual void HandleAuthTokenError(TObject* Sender, const std::string& Error,
                                      const std::string& ErrorDescription, const std::string& Data);
    virtual void SetAuthToken(const std::string& aTokenType, const std::string& aToken, TDateTime aExpiry);
    // Gets a token when none is stored (starting the component and waiting for it) and puts
    // "Authorization: <type> <token>" in place of any custom Authorization header. A failure the
    // component reports raises "Error %s. %s" here, on the requesting thread.
    virtual void InjectAuthToken();
    virtual void HandleSSEWrite(const TIdBytes& aBuffer);

    // Every request: the token, the log, the TLS handler or its removal, the proxy; then the request.
    void DoRequest(const std::string& AMethod, const std::string& AURL, TStream* ASource,
                   TStream* AResponseContent, const TIdHTTPIgnoreReplies& AIgnoreReplies) override;
    virtual void PrepareRequest(const std::string& AMethod, const std::string& AURL, TStream* ASource,
                                TStream* AResponseContent, const TIdHTTPIgnoreReplies& AIgnoreReplies);
    // Redirects: the TLS handler and the name it checks follow each new URL.
    void PrepareRedirect(const std::string& AMethod, const std::string& AURL) override;
    // Builds the TLS handler once (it stays until a plain request drops it) and makes it the IO handler.
    virtual void SetupTLSHandler();
    // The SChannel handler with the TLS options' version, verification, certificate and cipher settings.
    TIdSSLIOHandlerSocketBase* NewSChannelHandler();
    // Makes the IO handler go through the proxy of Proxy (only while Proxy.Enabled).
    virtual void SetupProxy(bool aTLS);
    void Notification(TComponent* AComponent, TOperation Operation) override;

private:
    // The TLS handler, its proxy and the name it checks for an https URL.
    void PrepareTLSRequest(const std::string& AURL);
    void Teardown();
    void AttachLog();
    void DetachLog();
    void DropIOHandler();
    void BindTokenProvider(TwynHTTPComponentClientAuthToken_Base* aProvider);
    void UnbindTokenProvider();
    void StoreAuthToken(const std::string& aTokenType, const std::string& aToken, TDateTime aExpiry,
                        std::chrono::steady_clock::time_point aDeadline);

    TIdSSLIOHandlerSocketBase* FTLSHandler = nullptr; // owned (component owner: this)
    TOwned<TwynIdLogFileClient> FLogIntercept;
    bool FLog = false;
    std::unique_ptr<TwynHttpLogFile> FLogOptions;
    std::unique_ptr<TwynIdHTTPTLS_Options> FTLSOptions;

    mutable std::mutex FTokenLock;          // the token, its type, expiry and a reported error
    std::condition_variable FTokenReported; // a token or an error was stored
    std::string FToken;
    std::string FTokenType;
    TDateTime FTokenExpiry = 0;
    // When a JWT token is dropped, on the monotonic clock: the wall clock may jump (a daylight-saving
    // change, a clock set by hand) while a token lives.
    std::chrono::steady_clock::time_point FTokenDeadline{};
    // The OAuth token held names its end (its answer's expires_in): it is dropped at FTokenDeadline too.
    bool FOAuthTokenTimed = false;
    bool FTokenErrorSet = false;
    std::string FTokenError;
    TwynHTTPComponentClientAuthToken_Base* FBoundProvider = nullptr; // its events point here

    std::unique_ptr<TwynIdHTTPAuthentication_Options> FAuthentication;
    std::unique_ptr<TwynHTTPProxy_Options> FProxy;
    TIdIOHandlerStack* FProxyIOHandler = nullptr;     // owned (component owner: this)
    TIdConnectThroughHttpProxy* FProxyHTTP = nullptr; // owned (component owner: this)
    TIdSocksInfo* FProxySocks = nullptr;              // owned (component owner: this)
    std::unique_ptr<TIdEventStream> FEventStream;
};

} // namespace wyn
