// The generic part of the OAuth client components: the options of the local redirect listener and of
// the authorization server, the listener's start and stop, and opening the authorization page in the
// user's browser. The OAuth 2.0 grants are in wynHTTP_OAuth2_Client.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/wynHTTP_Classes.h"
#include "foundation/wynSocket_Classes_Indy.h"
#include "foundation/wynTCP_Classes.h"
#include "platform/net/IdCustomHTTPServer.h"
#include "platform/rtl/StringList.h"
#include "websocket/wynWebSocket_Options.h"

namespace wyn {

class TIdContext;
class TwynWSHTTPServer;

// The TLS settings of the local listener (a server's SSL settings, nothing added).
class TwynHTTPOAuthSSL_Options : public TwynWSSSL_Options {};
// The traffic log of the local listener: Enabled and FileName.
class TwynHTTPOAuthLogFile : public TwynTCPLogFile {};

class TwynHTTPOAuth_LocalServerOptions : public TPersistent {
public:
    TwynHTTPOAuth_LocalServerOptions();
    ~TwynHTTPOAuth_LocalServerOptions() override;
    // IP, RedirectURL, Port, SSL, Timeout and the values of the SSL and log options.
    void Assign(const TPersistent* Source) override;

    std::string IP = "127.0.0.1"; // the address the listener binds
    int32_t Port = 8080;          // its port, also the one the default redirect URI names
    std::string RedirectURL;      // the redirect URI sent; empty: made from SSL, IP and Port
    bool SSL = false;             // the listener speaks TLS
    // Seconds from a start of the listener after which it stops unless a sign-in ended it before; 0:
    // it waits for the sign-in however long that takes.
    int32_t Timeout = 300;

    TwynHTTPOAuthSSL_Options& SSLOptions() { return *FSSLOptions; }
    const TwynHTTPOAuthSSL_Options& SSLOptions() const { return *FSSLOptions; }
    void SetSSLOptions(const TwynHTTPOAuthSSL_Options& aValue) { FSSLOptions->Assign(&aValue); }
    // Created on first read.
    TwynHTTPOAuthLogFile& LogOptions();
    void SetLogOptions(const TwynHTTPOAuthLogFile& aValue) { LogOptions().Assign(&aValue); }

    // RedirectURL when set; else "https://" (with SSL) or "http://", IP, ":" and Port in decimal.
    std::string GetURL() const;

private:
    std::unique_ptr<TwynHTTPOAuthSSL_Options> FSSLOptions;
    std::unique_ptr<TwynHTTPOAuthLogFile> FLogOptions;
};

class TwynHTTPOAuth_AuthorizationServer : public TPersistent {
public:
    TwynHTTPOAuth_AuthorizationServer();
    ~TwynHTTPOAuth_AuthorizationServer() override;
    // AuthURL, Scope and TokenURL.
    void Assign(const TPersistent* Source) override;

    std::string AuthURL;  // the authorization endpoint
    std::string TokenURL; // the token endpoint; only https is used
    // One scope per line.
    TStringList& Scope() { return *FScope; }
    const TStringList& Scope() const { return *FScope; }
    void SetScope(const TStrings& aValue) { FScope->Assign(&aValue); }

    // The non-empty lines, each trimmed, joined with one blank.
    std::string GetScopeUnEncoded() const;
    // GetScopeUnEncoded as one percent-encoded value.
    std::string GetScope() const;

private:
    std::unique_ptr<TStringList> FScope;
};

namespace detail {

// The client log of the token requests: credential headers as every client log masks them, and the
// OAuth secrets of bodies, queries and answers.
class TwynOAuthLogFileClient : public TwynIdLogFileClient {
public:
    explicit TwynOAuthLogFileClient(TComponent* AOwner = nullptr) : TwynIdLogFileClient(AOwner) {}
    void Connect(TComponent* AConnection) override;

protected:
    void Open() override;
    void LogReceivedData(const std::string& AText, const std::string& AData) override;
    void LogSentData(const std::string& AText, const std::string& AData) override;

private:
    TwynOAuthSecretMask FSendMask; // FLock
    TwynOAuthSecretMask FRecvMask; // FLock
};

// Equal texts, in a time that does not depend on where they differ.
bool ConstantTimeEquals(std::string_view aA, std::string_view aB);
// The path of a redirect URI ("/" when it names none), without its query.
std::string RedirectPath(const std::string& aURL);
// The port a redirect URI names: its explicit port, else 443 for https and 80 for http; aFallback when
// the URI names none that can be bound (no scheme, or a port that is not 1 to 65535).
int32_t RedirectPort(const std::string& aURL, int32_t aFallback);

class TwynOAuthListenerStopper;

} // namespace detail

// Threads: Start and Stop run on the caller's thread; HandleRedirect on the listener's connection
// thread; a deferred stop of the listener on a stopper thread of the component. Freeing the component
// while the listener runs waits for the requests in progress.
class TwynHTTPComponentClient_OAuth : public TwynHTTPComponentClientAuthToken_Base {
public:
    explicit TwynHTTPComponentClient_OAuth(TComponent* aOwner);
    ~TwynHTTPComponentClient_OAuth() override;
    void BeforeDestruction() override;

    TwynHTTPOAuth_AuthorizationServer& AuthorizationServerOptions() { return *FAuthorizationServerOptions; }
    void SetAuthorizationServerOptions(const TwynHTTPOAuth_AuthorizationServer& aValue) {
        FAuthorizationServerOptions->Assign(&aValue);
    }
    TwynHTTPOAuth_LocalServerOptions& LocalServerOptions() { return *FLocalServerOptions; }
    void SetLocalServerOptions(const TwynHTTPOAuth_LocalServerOptions& aValue) {
        FLocalServerOptions->Assign(&aValue);
    }

    // One GET that reached the listener.
    virtual void HandleRedirect(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                TIdHTTPResponseInfo* AResponseInfo) = 0;

    // --- The local redirect listener -------------------------------------------------------------
    // An HTTP server (a TwynWSHTTPServer, made on first use) with one binding: IP and the port that the
    // redirect URI names, TLS with SSL (SSLOptions' certificate files), its traffic log from
    // LogOptions (codes, tokens and secrets masked). It answers GETs through HandleRedirect and
    // nothing else: no built-in files, no WebSocket upgrades. Caller's thread; an active listener is
    // left as it is apart from its log settings.
    virtual void StartLocalServer();
    // Deactivates the listener and clears its binding. Called on one of the listener's own request
    // threads (a handler of the events that HandleRedirect fires), it defers like
    // StopLocalServerAfterAnswer, since that thread cannot wait for itself.
    virtual void StopLocalServer();
    // Called inside HandleRedirect: the answer in progress is written first and its connection closed,
    // then the listener is stopped on a thread of its own. A Start in between keeps the listener.
    virtual void StopLocalServerAfterAnswer();
    // Whether the listener is accepting (for inspection; any thread).
    bool LocalServerActive();
    // ---------------------------------------------------------------------------------------------

    virtual void Start() = 0;
    // StopLocalServer.
    virtual void Stop();

    // Opens aURL in the user's default browser (TWebBrowser); true when it opened.
    bool OpenBrowser(const std::string& aURL);

protected:
    // Stops the listener for good and waits for its request threads and its stopper: after it, no
    // thread of the listener runs in this object. Non-virtual, for the teardown of subclasses, which
    // call it before their own parts go. Not from the listener's own events.
    void CloseLocalServer();

private:
    void Teardown();
    // One GET of the listener: HandleRedirect, then the stop it asked for.
    void AnswerListenerRequest(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                               TIdHTTPResponseInfo* AResponseInfo);
    // Hands the stop of listener generation aGeneration to the stopper thread, at once or (aSeconds
    // above 0) once that many seconds have passed.
    void RequestListenerStop(uint64_t aGeneration, int32_t aSeconds = 0);
    // The stop waits until the answering connection has closed on its own thread: a deactivation
    // would otherwise reach into a connection that is closing itself.
    void StopWhenConnectionGone(TIdContext* AContext, uint64_t aGeneration);
    void ListenerConnectionGone(TIdContext* AContext);
    // The stopper's step: stops the listener unless it was started (or stopped) again meanwhile.
    void StopListenerGeneration(uint64_t aGeneration);
    void DeactivateListener();
    bool OnOwnListenerThread() const;

    std::unique_ptr<TwynHTTPOAuth_AuthorizationServer> FAuthorizationServerOptions;
    std::unique_ptr<TwynHTTPOAuth_LocalServerOptions> FLocalServerOptions;

    // Activations and deactivations of the listener, one at a time. Never taken on a request thread of
    // the listener: a deactivation holds it while it waits for them.
    std::recursive_mutex FActivationLock;
    std::mutex FListenerLock;                             // the fields below
    TwynWSHTTPServer* FHTTPServer = nullptr;              // owned; made under FActivationLock too
    detail::TwynOAuthListenerStopper* FStopper = nullptr; // owned, made on the first deferred stop
    uint64_t FListenerGeneration = 0;                     // moved on by every start and stop
    bool FListenerClosed = false;                         // the component is going: nothing is started
    TIdContext* FStopContext = nullptr;                   // the connection whose end stops the listener
    uint64_t FStopContextGeneration = 0;
};

} // namespace wyn
