// TCP connection and client. A connection reads and writes through its IO handler; the client
// connects it, using an implicit TIdIOHandlerStack that it owns when none was assigned.
#pragma once

#include <memory>
#include <string>

#include "platform/net/IdComponent.h"
#include "platform/net/IdGlobal.h"
#include "platform/net/IdIOHandler.h"
#include "platform/net/IdSocketHandle.h"

namespace wyn {

class TIdConnectionIntercept;

class TIdTCPConnection : public TIdComponent {
public:
    explicit TIdTCPConnection(TComponent* AOwner = nullptr);
    ~TIdTCPConnection() override;

    // The IO handler; an assigned one is not owned (cleared when it is freed), the implicit one of a
    // client is. Assigning another frees the implicit one. The handler's OnStatus is routed to this
    // connection's DoStatus while assigned.
    TIdIOHandler* IOHandler() const { return FIOHandler; }
    virtual void SetIOHandler(TIdIOHandler* AValue);
    // The IO handler when it is a socket handler, else null.
    TIdIOHandlerSocket* Socket() const { return FSocket; }
    // True while the IO handler is one this connection owns (its implicit one, or an assigned one it
    // was told to manage: a server's accepted connection). Setting true takes the assigned handler
    // over; false hands it back to its creator.
    bool ManagedIOHandler() const { return FManagedIOHandler != nullptr; }
    void SetManagedIOHandler(bool AValue);

    // The intercept of the connection, handed to the IO handler; not owned.
    TIdConnectionIntercept* Intercept() const { return FIntercept; }
    virtual void SetIntercept(TIdConnectionIntercept* AValue);

    // The IO handler's Connected (a peer's close is noticed here); false without a handler.
    virtual bool Connected();
    // Disconnect(true).
    void Disconnect() { Disconnect(true); }
    // ANotifyPeer and connected: DisconnectNotifyPeer. Then, when the handler is open: hsDisconnecting,
    // the handler's Close (which tells the intercept), OnDisconnected, hsDisconnected. A handler that a
    // peer's close has closed already gives no events. The input buffer keeps its bytes.
    virtual void Disconnect(bool ANotifyPeer);
    // Raises EIdConnClosedGracefully when the peer has closed and nothing is left to read.
    void CheckForGracefulDisconnect(bool ARaiseExceptionIfDisconnected = true);

    // Fired on the thread that connects or disconnects.
    TIdNotifyEvent OnConnected;
    TIdNotifyEvent OnDisconnected;

protected:
    // What a protocol says before it hangs up; nothing for plain TCP.
    virtual void DisconnectNotifyPeer() {}
    virtual void DoOnConnected();
    virtual void DoOnDisconnected();
    void Notification(TComponent* AComponent, TOperation Operation) override;
    // Makes an implicit IO handler owned by this connection (the client's Connect uses it).
    void CreateIOHandler();

    TIdIOHandler* FIOHandler = nullptr;
    TIdIOHandlerSocket* FSocket = nullptr;
    TOwned<TIdIOHandler> FManagedIOHandler;
    TIdConnectionIntercept* FIntercept = nullptr;
};

class TIdTCPClientCustom : public TIdTCPConnection {
public:
    explicit TIdTCPClientCustom(TComponent* AOwner = nullptr);

    // Copies Host, Port, bound IP and ports, IP version, reuse, Nagle, time-outs and the linger value
    // into the socket IO handler (creating the implicit one when none is assigned) and opens it, which
    // connects; then the intercept's Connect, hsConnected and OnConnected. A failure closes the
    // handler and propagates (EIdConnectTimeout, EIdSocketError 10061 ...). EIdAlreadyConnected while
    // the handler is open and connected. EIdHostRequired without a Host.
    virtual void Connect();
    void Connect(const std::string& AHost, TIdPort APort);

    // A socket IO handler assigned here takes the client's settings, linger included.
    void SetIOHandler(TIdIOHandler* AValue) override;

    const std::string& Host() const { return FHost; }
    void SetHost(const std::string& AValue) { FHost = AValue; }
    TIdPort Port() const { return FPort; }
    void SetPort(TIdPort AValue) { FPort = AValue; }
    const std::string& BoundIP() const { return FBoundIP; }
    void SetBoundIP(const std::string& AValue) { FBoundIP = AValue; }
    TIdPort BoundPort() const { return FBoundPort; }
    void SetBoundPort(TIdPort AValue) { FBoundPort = AValue; }
    TIdPort BoundPortMin() const { return FBoundPortMin; }
    void SetBoundPortMin(TIdPort AValue) { FBoundPortMin = AValue; }
    TIdPort BoundPortMax() const { return FBoundPortMax; }
    void SetBoundPortMax(TIdPort AValue) { FBoundPortMax = AValue; }
    TIdIPVersion IPVersion() const { return FIPVersion; }
    void SetIPVersion(TIdIPVersion AValue) { FIPVersion = AValue; }
    // Milliseconds; <= 0 no limit.
    int ConnectTimeout() const { return FConnectTimeout; }
    void SetConnectTimeout(int AValue);
    int ReadTimeout() const { return FReadTimeout; }
    void SetReadTimeout(int AValue);
    TIdReuseSocket ReuseSocket() const { return FReuseSocket; }
    void SetReuseSocket(TIdReuseSocket AValue) { FReuseSocket = AValue; }
    bool UseNagle() const { return FUseNagle; }
    void SetUseNagle(bool AValue) { FUseNagle = AValue; }
    // Linger seconds (-1: graceful close); written on to a socket IO handler at once.
    int32_t LingerState() const { return FLingerState; }
    void SetLingerState(int32_t AValue);

    // Passed to the socket IO handler at connect.
    TIdNotifyEvent OnBeforeBind;
    TIdNotifyEvent OnAfterBind;
    TIdNotifyEvent OnSocketAllocated;

protected:
    void CopySettingsTo(TIdIOHandlerSocket* AHandler);

    std::string FHost;
    TIdPort FPort = 0;
    std::string FBoundIP;
    TIdPort FBoundPort = 0, FBoundPortMin = 0, FBoundPortMax = 0;
    TIdIPVersion FIPVersion = ID_DEFAULT_IP_VERSION;
    int FConnectTimeout = 0;
    int FReadTimeout = 0;
    TIdReuseSocket FReuseSocket = rsOSDependent;
    bool FUseNagle = true;
    int32_t FLingerState = IdLingerOff;
};

class TIdTCPClient : public TIdTCPClientCustom {
public:
    explicit TIdTCPClient(TComponent* AOwner = nullptr) : TIdTCPClientCustom(AOwner) {}
};

} // namespace wyn
