// The generic part of the OAuth client components: the options of the local redirect listener and of
// the authorization server, the listener's start and stop, and opening the authorization page in the
// user's browser. The OAuth 2.0 grants are in wynHTTP_OAuth2_Client.
#pragma once

#include <cstdint>
#include <memory>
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

// The TLS settings of the local listener (a server's SSL settings, nothing added).
class TwynHTTPOAuthSSL_Options : public TwynWSSSL_Options {};
// The traffic log of the local listener: Enabled and FileName.
class TwynHTTPOAuthLogFile : public TwynTCPLogFile {};

class TwynHTTPOAuth_LocalServerOptions : public TPersistent {
public:
    TwynHTTPOAuth_LocalServerOptions();
    ~TwynHTTPOAuth_LocalServerOptions() override;
    // IP, RedirectURL, Port, SSL and the values of the SSL and log options.
    void Assign(const TPersistent* Source) override;

    std::string IP = "127.0.0.1"; // the address the listener binds
    int32_t Port = 8080;          // its port, also the one the default redirect URI names
    std::string RedirectURL;      // the redirect URI sent; empty: made from SSL, IP and Port
    bool SSL = false;             // the listener speaks TLS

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

} // namespace detail

// Threads: Start and Stop run on the caller's thread; HandleRedirect on the listener's connection
// thread.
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
    // The listener (an HTTP server on IP and the port of the redirect URI, TLS with SSL, its GETs
    // going to HandleRedirect) is not wired to a server component yet: StartLocalServer raises
    // "The local redirect listener is not wired.", StopLocalServer has nothing to stop, and
    // StopLocalServerAfterAnswer is where the listener will be stopped once the answer in progress is
    // written, off its own request thread. Subclasses may supply a listener by overriding the three.
    virtual void StartLocalServer();
    virtual void StopLocalServer();
    virtual void StopLocalServerAfterAnswer();
    // ---------------------------------------------------------------------------------------------

    virtual void Start() = 0;
    // StopLocalServer.
    virtual void Stop();

    // Opens aURL in the user's default browser (TWebBrowser); true when it opened.
    bool OpenBrowser(const std::string& aURL);

private:
    void Teardown();

    std::unique_ptr<TwynHTTPOAuth_AuthorizationServer> FAuthorizationServerOptions;
    std::unique_ptr<TwynHTTPOAuth_LocalServerOptions> FLocalServerOptions;
};

} // namespace wyn
