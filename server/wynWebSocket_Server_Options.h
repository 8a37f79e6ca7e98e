// The server's option groups, and the interfaces through which it reaches the token checks of the
// components above it (JWT validator, OAuth2 server and sign-in provider).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "http2/wynHTTP2_Frames.h"
#include "platform/rtl/System.h"
#include "websocket/wynWebSocket_Classes.h"
#include "websocket/wynWebSocket_Frames.h"
#include "websocket/wynWebSocket_Options.h"

namespace wyn {

class TStringList;
class TwynWSConnection;

enum TwsIOHandler { iohDefault, iohIOCP, iohEPOLL };
enum TwsPostStreamType { pstMemoryStream, pstFileStream };

// ---------------------------------------------------------------------------------------------------
// How the server reaches the token checks of the components above it

// A JWT validator as the server calls it.
class IwynServerJWTValidator {
public:
    // The bearer token of the request's header lines; never raises.
    virtual bool IsJWTTokenValid(TwynWSConnection* aConnection, TStringList* aHeaders) = 0;
    virtual bool IsJWTTokenValid(TwynWSConnection* aConnection, const std::string& aToken) = 0;
    // For a connection whose token did not validate: true refuses it.
    virtual bool IsJWTUnauthorized(TwynWSConnection* aConnection) = 0;

protected:
    ~IwynServerJWTValidator() = default;
};

// Where a check above the server writes the request's one answer: the server's answer object for the
// request (its HTTP/1 connection or its HTTP/2 stream). What is written here, the server never follows
// with a refusal of its own.
class IwynRequestAnswer {
public:
    // A status without a body.
    virtual void WriteStatus(int32_t aCode, const std::string& aText) = 0;
    // 302 to aURL (no line break in it).
    virtual void WriteRedirect(const std::string& aURL) = 0;
    // A status with a body; aHeaders holds further "Name: value" lines (no line break in any).
    virtual void WriteText(int32_t aCode, const std::string& aText, const std::string& aContentType,
                           const std::string& aBody, const TStringList& aHeaders) = 0;

protected:
    ~IwynRequestAnswer() = default;
};

// An OAuth2 authorization server or sign-in provider as the server calls it.
class IwynServerOAuth2 {
public:
    // Offered each HTTP request first (header lines, body after the empty line): true when it claimed
    // the request (and answered it through aAnswer, or left it unanswered on purpose).
    virtual bool DoProcessHTTP(TwynWSConnection* aConnection, TStringList* aHeaders,
                               IwynRequestAnswer& aAnswer) = 0;
    // The request's token; a handler that shapes the refusal of a request without one writes it
    // through aAnswer.
    virtual bool IsOAuth2TokenValid(TwynWSConnection* aConnection, TStringList* aHeaders,
                                    IwynRequestAnswer& aAnswer) = 0;
    virtual bool IsOAuth2TokenValid(TwynWSConnection* aConnection, const std::string& aToken) = 0;
    // For a connection that did not validate: true refuses it.
    virtual bool IsOAuth2Unauthorized(TwynWSConnection* aConnection) = 0;
    // A sign-in provider protects only its private endpoints; every document unless told otherwise.
    virtual bool IsPrivateEndpoint(const std::string& /*aDocument*/) { return true; }

protected:
    ~IwynServerOAuth2() = default;
};

// ---------------------------------------------------------------------------------------------------
// Option groups. Each Assign copies every property (nested groups included) from a group of its class
// and otherwise defers to the base. A group's plain settings sit in its _Values struct, which Assign
// copies whole: a setting added there is copied without another edit.

struct TwynWSOptionsServer_Values {
    bool ValidateUTF8 = true;
    bool JavascriptFiles = true;
    bool HTMLFiles = false;
    int32_t WriteTimeOut = 0; // above 0: the socket's send time-out, ms
    bool RaiseDisconnectExceptions = true;
    TwsFragmentedMessages FragmentedMessages = frgOnlyBuffer;
    bool CleanDisconnect = false;
    // The largest message a connection takes (a longer one closes with 1009).
    int64_t MaxMessageSize = wynDefaultMaxMessageSize;
    // How long a close this side began waits for the peer's close before the socket goes, ms.
    int32_t CloseTimeout = wynDefaultCloseTimeout;
    // Bytes of broadcasts a connection may have waiting to be sent. A peer that falls further behind
    // gets what it has waiting and a close with 1008; when that stays unsent past WriteTimeOut (or 5 s
    // without one) its socket goes.
    int64_t SendQueueSize = 8 * 1024 * 1024;
};

class TwynWSOptionsServer : public TPersistent, public TwynWSOptionsServer_Values {
public:
    using TValues = TwynWSOptionsServer_Values;
    void Assign(const TPersistent* Source) override;
    // Milliseconds; any value below 1 reads as 1 (and is stored so).
    int32_t ReadTimeOut();
    void SetReadTimeOut(int32_t Value) { FReadTimeOut = Value; }

private:
    // Read by every connection's set-up.
    std::atomic<int32_t> FReadTimeOut{10};
};

struct TwynWSSecurity_Options_Values {
    std::string OriginsAllowed; // comma list of origin masks; empty: every origin
};

class TwynWSSecurity_Options : public TPersistent, public TwynWSSecurity_Options_Values {
public:
    using TValues = TwynWSSecurity_Options_Values;
    void Assign(const TPersistent* Source) override;
};

class TwynWSQueueServer_Options : public TwynWSQueueOptions {};

struct TwynWSThreadPool_Options_Values {
    int32_t MaxThreads = 0;
    int32_t PoolSize = 32;
};

class TwynWSThreadPool_Options : public TPersistent, public TwynWSThreadPool_Options_Values {
public:
    using TValues = TwynWSThreadPool_Options_Values;
    void Assign(const TPersistent* Source) override;
};

struct TwynWSIOHandler_IO_Options_Values {
    int32_t WorkOpThreads = 0;
};

class TwynWSIOHandler_IO_Options : public TPersistent, public TwynWSIOHandler_IO_Options_Values {
public:
    using TValues = TwynWSIOHandler_IO_Options_Values;
    void Assign(const TPersistent* Source) override;
};

struct TwynWSIOHandler_IOCP_Options_Values {
    int32_t IOCPThreads = 0;
    int32_t TimeOut = 30000;
    int32_t AcceptExMultiplier = 1;
};

class TwynWSIOHandler_IOCP_Options : public TwynWSIOHandler_IO_Options,
                                     public TwynWSIOHandler_IOCP_Options_Values {
public:
    using TValues = TwynWSIOHandler_IOCP_Options_Values;
    void Assign(const TPersistent* Source) override;
};

struct TwynWSIOHandler_EPOLL_Options_Values {
    int32_t EPOLLThreads = 0;
};

class TwynWSIOHandler_EPOLL_Options : public TwynWSIOHandler_IO_Options,
                                      public TwynWSIOHandler_EPOLL_Options_Values {
public:
    using TValues = TwynWSIOHandler_EPOLL_Options_Values;
    void Assign(const TPersistent* Source) override;
};

struct TwynWSIOHandler_Options_Values {
    TwsIOHandler IOHandlerType = iohDefault;
};

class TwynWSIOHandler_Options : public TPersistent, public TwynWSIOHandler_Options_Values {
public:
    using TValues = TwynWSIOHandler_Options_Values;
    TwynWSIOHandler_Options();
    ~TwynWSIOHandler_Options() override;
    void Assign(const TPersistent* Source) override;
    TwynWSIOHandler_IOCP_Options& IOCP() { return *FIOCP; }
    const TwynWSIOHandler_IOCP_Options& IOCP() const { return *FIOCP; }
    void SetIOCP(const TwynWSIOHandler_IOCP_Options& Value) { FIOCP->Assign(&Value); }
    TwynWSIOHandler_EPOLL_Options& EPOLL() { return *FEPOLL; }
    const TwynWSIOHandler_EPOLL_Options& EPOLL() const { return *FEPOLL; }
    void SetEPOLL(const TwynWSIOHandler_EPOLL_Options& Value) { FEPOLL->Assign(&Value); }

private:
    std::unique_ptr<TwynWSIOHandler_IOCP_Options> FIOCP;
    std::unique_ptr<TwynWSIOHandler_EPOLL_Options> FEPOLL;
};

struct TwynWSLoadBalancerServer_Options_Values {
    bool AutoRegisterBindings = false;
    int32_t AutoRestart = 0;
    bool Enabled = false;
    std::string Host;
    int32_t Port = 0;
    std::string Guid;
};

class TwynWSLoadBalancerServer_Options : public TPersistent, public TwynWSLoadBalancerServer_Options_Values {
public:
    using TValues = TwynWSLoadBalancerServer_Options_Values;
    TwynWSLoadBalancerServer_Options();
    ~TwynWSLoadBalancerServer_Options() override;
    void Assign(const TPersistent* Source) override;
    TStringList& Bindings() { return *FBindings; }
    const TStringList& Bindings() const { return *FBindings; }
    void SetBindings(const TStringList& Value) { FBindings->Assign(&Value); }

private:
    std::unique_ptr<TStringList> FBindings;
};

struct TwynWSFallBack_Flash_Values {
    std::string Domain = "*";
    bool Enabled = false;
    std::string Ports = "*";
};

class TwynWSFallBack_Flash : public TPersistent, public TwynWSFallBack_Flash_Values {
public:
    using TValues = TwynWSFallBack_Flash_Values;
    void Assign(const TPersistent* Source) override;
};

struct TwynWSFallBack_SSE_Values {
    bool Enabled = false;
    int32_t Retry = 3000;
};

class TwynWSFallBack_SSE : public TPersistent, public TwynWSFallBack_SSE_Values {
public:
    using TValues = TwynWSFallBack_SSE_Values;
    void Assign(const TPersistent* Source) override;
};

class TwynWSFallBack_Options : public TPersistent {
public:
    TwynWSFallBack_Options();
    ~TwynWSFallBack_Options() override;
    void Assign(const TPersistent* Source) override;
    TwynWSFallBack_Flash& Flash() { return *FFlash; }
    const TwynWSFallBack_Flash& Flash() const { return *FFlash; }
    void SetFlash(const TwynWSFallBack_Flash& Value) { FFlash->Assign(&Value); }
    TwynWSFallBack_SSE& ServerSentEvents() { return *FServerSentEvents; }
    const TwynWSFallBack_SSE& ServerSentEvents() const { return *FServerSentEvents; }
    void SetServerSentEvents(const TwynWSFallBack_SSE& Value) { FServerSentEvents->Assign(&Value); }

private:
    std::unique_ptr<TwynWSFallBack_Flash> FFlash;
    std::unique_ptr<TwynWSFallBack_SSE> FServerSentEvents;
};

struct TwynWSHTTP2AlternateService_Values {
    bool Enabled = true;
};

class TwynWSHTTP2AlternateService : public TPersistent, public TwynWSHTTP2AlternateService_Values {
public:
    using TValues = TwynWSHTTP2AlternateService_Values;
    void Assign(const TPersistent* Source) override;
};

struct TwynHTTP2ServerEvents_Values {
    bool OnConnect = false;
    bool OnDisconnect = false;
};

class TwynHTTP2ServerEvents : public TPersistent, public TwynHTTP2ServerEvents_Values {
public:
    using TValues = TwynHTTP2ServerEvents_Values;
    void Assign(const TPersistent* Source) override;
};

// The settings a server connection offers: the fields of TwynHTTP2_SettingValues, each starting at the
// protocol's default (HeaderTableSize 4096, EnablePush true, MaxConcurrentStreams and MaxHeaderListSize
// 2147483647, InitialWindowSize 65535, MaxFrameSize 16384, EnableConnectProtocol false).
class TwynHTTP2ServerSettings : public TPersistent, public TwynHTTP2_SettingValues {
public:
    using TValues = TwynHTTP2_SettingValues;
    TwynHTTP2ServerSettings() { SetDefaults(); }
    void Assign(const TPersistent* Source) override;
};

struct TwynWSHTTP2Server_Options_Values {
    bool Enabled = false;
    Th2FragmentedData FragmentedData = h2fdOnlyBuffer;
};

class TwynWSHTTP2Server_Options : public TPersistent, public TwynWSHTTP2Server_Options_Values {
public:
    using TValues = TwynWSHTTP2Server_Options_Values;
    TwynWSHTTP2Server_Options();
    ~TwynWSHTTP2Server_Options() override;
    void Assign(const TPersistent* Source) override;
    TwynWSHTTP2AlternateService& AltSvc() { return *FAltSvc; }
    const TwynWSHTTP2AlternateService& AltSvc() const { return *FAltSvc; }
    void SetAltSvc(const TwynWSHTTP2AlternateService& Value) { FAltSvc->Assign(&Value); }
    TwynHTTP2ServerEvents& Events() { return *FEvents; }
    const TwynHTTP2ServerEvents& Events() const { return *FEvents; }
    void SetEvents(const TwynHTTP2ServerEvents& Value) { FEvents->Assign(&Value); }
    TwynHTTP2ServerSettings& Settings() { return *FSettings; }
    const TwynHTTP2ServerSettings& Settings() const { return *FSettings; }
    void SetSettings(const TwynHTTP2ServerSettings& Value) { FSettings->Assign(&Value); }

private:
    std::unique_ptr<TwynWSHTTP2AlternateService> FAltSvc;
    std::unique_ptr<TwynHTTP2ServerEvents> FEvents;
    std::unique_ptr<TwynHTTP2ServerSettings> FSettings;
};

struct TwynHTTPUploadFilesServer_Values {
    TwsPostStreamType StreamType = pstMemoryStream;
    int64_t MinSize = 0;
    bool RemoveBoundaries = true;
    std::string SaveDirectory;
    // The largest body written to an upload file (memory bodies keep the inner server's cap); beyond: 413.
    int64_t MaxSize = int64_t(1) << 30;
    // File parts one upload may hold; beyond: 413 and nothing of it stays. Below 1: no limit.
    int32_t MaxFileParts = 1000;
};

class TwynHTTPUploadFilesServer : public TPersistent, public TwynHTTPUploadFilesServer_Values {
public:
    using TValues = TwynHTTPUploadFilesServer_Values;
    void Assign(const TPersistent* Source) override;
};

class TwynWSAuthenticationServer_URL : public TwynWSAuthentication_URL {
public:
    TwynWSAuthenticationServer_URL() { Enabled = true; }
};

class TwynWSAuthenticationServer_Session : public TwynWSAuthentication_Session {
public:
    TwynWSAuthenticationServer_Session() { Enabled = true; }
};

class TwynWSAuthenticationServer_Basic : public TwynWSAuthentication_Basic {
public:
    TwynWSAuthenticationServer_Basic();
    ~TwynWSAuthenticationServer_Basic() override;
    void Assign(const TPersistent* Source) override;
    TStringList& CustomHeaders() { return *FCustomHeaders; }
    const TStringList& CustomHeaders() const { return *FCustomHeaders; }
    void SetCustomHeaders(const TStringList& Value) { FCustomHeaders->Assign(&Value); }

private:
    std::unique_ptr<TStringList> FCustomHeaders;
};

// A reference to a token check, held by an option group. When the check is a component, the component
// the group belongs to (its watcher) hears of the check's end and the reference is cleared, so nothing
// calls a freed check.
template <class T> class TwynWSWatchedReference {
public:
    T* Get() const { return FValue.load(); }
    void Set(T* aValue, TComponent* aWatcher) {
        FComponent = dynamic_cast<TComponent*>(aValue);
        FValue.store(aValue);
        Watch(aWatcher);
    }
    void Watch(TComponent* aWatcher) {
        if (aWatcher && FComponent) FComponent->FreeNotification(aWatcher);
    }
    // aComponent is going: a reference to it is cleared.
    void Forget(const TComponent* aComponent) {
        if (aComponent == nullptr || aComponent != FComponent) return;
        FValue.store(nullptr);
        FComponent = nullptr;
    }

private:
    std::atomic<T*> FValue{nullptr};
    TComponent* FComponent = nullptr; // FValue as a component; null when it is none
};

// The JWT validator the server asks; not owned (copied as a reference).
class TwynWSAuthenticationServer_JWT : public TPersistent {
public:
    void Assign(const TPersistent* Source) override;
    IwynServerJWTValidator* JWT() const { return FJWT.Get(); }
    void SetJWT(IwynServerJWTValidator* Value) { FJWT.Set(Value, FWatcher); }
    // The component told when a referenced component is freed (the options' watcher).
    void SetWatcher(TComponent* aWatcher);
    void Forget(const TComponent* aComponent) { FJWT.Forget(aComponent); }

private:
    TwynWSWatchedReference<IwynServerJWTValidator> FJWT;
    TComponent* FWatcher = nullptr;
};

// The OAuth2 authorization server and sign-in provider the server asks; not owned.
class TwynWSAuthenticationServer_OAuth : public TPersistent {
public:
    void Assign(const TPersistent* Source) override;
    IwynServerOAuth2* OAuth2() const { return FOAuth2.Get(); }
    void SetOAuth2(IwynServerOAuth2* Value) { FOAuth2.Set(Value, FWatcher); }
    IwynServerOAuth2* OAuth2Provider() const { return FOAuth2Provider.Get(); }
    void SetOAuth2Provider(IwynServerOAuth2* Value) { FOAuth2Provider.Set(Value, FWatcher); }
    void SetWatcher(TComponent* aWatcher);
    void Forget(const TComponent* aComponent) {
        FOAuth2.Forget(aComponent);
        FOAuth2Provider.Forget(aComponent);
    }

private:
    TwynWSWatchedReference<IwynServerOAuth2> FOAuth2;
    TwynWSWatchedReference<IwynServerOAuth2> FOAuth2Provider;
    TComponent* FWatcher = nullptr;
};

struct TwynWSAuthenticationServer_Options_Values {
    bool AllowNonAuth = false;
};

class TwynWSAuthenticationServer_Options : public TwynWSAuthentication_Options,
                                           public TwynWSAuthenticationServer_Options_Values {
public:
    using TValues = TwynWSAuthenticationServer_Options_Values;
    TwynWSAuthenticationServer_Options();
    ~TwynWSAuthenticationServer_Options() override;
    void Assign(const TPersistent* Source) override;
    // user=password lines.
    TStringList& AuthUsers() { return *FAuthUsers; }
    const TStringList& AuthUsers() const { return *FAuthUsers; }
    void SetAuthUsers(const TStringList& Value) { FAuthUsers->Assign(&Value); }
    TwynWSAuthenticationServer_URL& URL() { return *FURL; }
    const TwynWSAuthenticationServer_URL& URL() const { return *FURL; }
    TwynWSAuthenticationServer_Session& Session() { return *FSession; }
    const TwynWSAuthenticationServer_Session& Session() const { return *FSession; }
    TwynWSAuthenticationServer_Basic& Basic() { return *FBasic; }
    const TwynWSAuthenticationServer_Basic& Basic() const { return *FBasic; }
    TwynWSAuthenticationServer_JWT& JWT() { return *FJWT; }
    const TwynWSAuthenticationServer_JWT& JWT() const { return *FJWT; }
    TwynWSAuthenticationServer_OAuth& OAuth() { return *FOAuth; }
    const TwynWSAuthenticationServer_OAuth& OAuth() const { return *FOAuth; }
    // A referenced token check that is going: references to it are cleared.
    void Forget(const TComponent* aComponent) {
        FJWT->Forget(aComponent);
        FOAuth->Forget(aComponent);
    }

private:
    std::unique_ptr<TStringList> FAuthUsers;
    std::unique_ptr<TwynWSAuthenticationServer_URL> FURL;
    std::unique_ptr<TwynWSAuthenticationServer_Session> FSession;
    std::unique_ptr<TwynWSAuthenticationServer_Basic> FBasic;
    std::unique_ptr<TwynWSAuthenticationServer_JWT> FJWT;
    std::unique_ptr<TwynWSAuthenticationServer_OAuth> FOAuth;
    // Hears of the end of the token checks referred to (a component of its own: the state of the
    // server, which connection threads read, is not touched when one goes).
    TOwned<TComponent> FWatcher;
};

} // namespace wyn
