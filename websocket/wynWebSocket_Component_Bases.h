// The bases of the server component and of the WebSocket client. The server base keeps a cache of
// connections by Guid, the channel memberships and the closed connections that its "ConnectionsFree"
// timer lets go later, on the timer's own thread (a closed connection gave back its buffers when it
// ended: only the object waits); the client base keeps the last closed connection alive until the next one
// closes (a reading thread that reported the disconnect may still use it). Also the client-side API object.
//
// The cache and channel entries hold their connections strongly; looking one up gives a shared pointer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/wynWebSocket_Classes_Queues.h"
#include "websocket/wynWebSocket_Component.h"
#include "websocket/wynWebSocket_Options.h"

namespace wyn {

// --- Cache and channel entries

class TwynQueueItemConnection : public TwynQueueItemBase {
public:
    const TwynWSConnectionPtr& Connection() const { return FConnection; }
    // Also makes the connection's Guid the item's ID.
    void SetConnection(const TwynWSConnectionPtr& Value);

private:
    TwynWSConnectionPtr FConnection;
};

class TwynCacheQueueListConnections : public TwynCacheQueueList {
public:
    using TwynCacheQueueList::TwynCacheQueueList;
    // The connection cached under that Guid, or null.
    TwynWSConnectionPtr GetConnection(const std::string& aGuid);
};

class TwynQueueItemChannel : public TwynQueueNameItemBase {
public:
    const TwynWSConnectionPtr& Connection() const { return FConnection; }
    void SetConnection(const TwynWSConnectionPtr& Value);

private:
    TwynWSConnectionPtr FConnection;
};

class TwynQueueListChannels : public TwynQueueNameListBase {
public:
    // The channels (last to first) that hold the ID.
    void GetChannels(const std::string& aID, std::vector<std::string>& aList);
    // The connections (last to first) of the channel.
    void GetConnections(const std::string& aChannel, std::vector<TwynWSConnectionPtr>& aList);
};

using TwynWSUnknownProtocolEvent = std::function<void(TwynWSConnection* Connection, bool& Accept)>;

// --- Server base

class TwynWSAPI_server;

class TwynWSComponent_Server : public TwynWSComponent {
public:
    explicit TwynWSComponent_Server(TComponent* aOwner);
    ~TwynWSComponent_Server() override;
    void BeforeDestruction() override;

    TwynWSOptimization_Options& Optimizations() { return *FOptimizations; }
    void SetOptimizations(const TwynWSOptimization_Options& Value) { FOptimizations->Assign(&Value); }
    TwynWSWatchDogServer_Options& WatchDog() { return *FWatchDog; }
    virtual void SetWatchDog(const TwynWSWatchDogServer_Options& Value) { FWatchDog->Assign(&Value); }
    TwynWSUnknownProtocolEvent OnUnknownProtocol;

    // Object forms ask the object to attach itself here (or, when registered here, to detach); name
    // forms make or free the component's own protocol objects.
    void RegisterProtocol(TwynWSProtocol* aObject) {
        if (aObject) aObject->DoAttach(this);
    }
    void UnRegisterProtocol(TwynWSProtocol* aObject) {
        if (aObject && aObject->Router == this) aObject->DoAttach(nullptr);
    }
    void RegisterProtocol(const std::string& aProtocol) { DoRegisterProtocol(aProtocol); }
    void UnRegisterProtocol(const std::string& aProtocol) { DoUnRegisterProtocol(aProtocol); }

    virtual void Broadcast(const std::string& aText) = 0;
    virtual void Broadcast(TStream* aStream) = 0;
    virtual void WriteData(TwynWSConnection* aConnection, const std::string& aText) = 0;
    virtual void WriteData(TwynWSConnection* aConnection, TStream* aStream) = 0;
    virtual void LockList() = 0;
    virtual void UnLockList() = 0;

    // Hands an HTTP request to the registered server-side API; false without one.
    virtual bool DoHTTPRequestApi(const std::string& aMethod, const std::string& aDocument,
                                  TwynHTTPResponse& aResponse, TStream* aStream,
                                  const std::string& aQueryParams);
    virtual void StartConnectionsFree();
    virtual void StopConnectionsFree();
    virtual void DoConnectionsFreeTimer(TObject* Sender);
    virtual void DoConnectionsFreeException(TObject* Sender, const Exception& E);
    // OnUnknownProtocol with Accept false; its answer (false without a handler).
    virtual bool DoUnknownProtocol(TwynWSConnection* Connection);

    // With ConnectionsFree enabled a closed connection waits for the timer's next tick.
    void FreeConnection(TwynSocketConnection_Base* aConnection) override;
    void DoNotifyConnect(TwynWSConnection* Connection) override;
    void DoNotifyDisconnect(TwynWSConnection* Connection) override;
    TwynWSWatchDog_Options& GetWatchDog() override { return *FWatchDog; }

    // The connection cached under the Guid (null after its disconnect); the channel memberships.
    TwynWSConnectionPtr GetConnection(const std::string& aGuid);
    TwynQueueListChannels& Channels() { return *FChannels; }
    // Closed connections waiting to be let go.
    size_t PendingFrees();
    TwynTimer* ConnectionsFreeTimer() const { return FConnectionsFreeTimer; }

private:
    TwynCacheQueueListConnections& Connections();
    void ReleaseWaiting();

    std::unique_ptr<TwynCacheQueueListConnections> FConnections; // ServerConnections lock
    std::unique_ptr<TwynQueueListChannels> FChannels;
    std::mutex FConnectionsFreeLock;                   // the list below only; a leaf
    std::vector<TwynWSConnectionPtr> FConnectionsFree; // FConnectionsFreeLock
    TwynTimer* FConnectionsFreeTimer = nullptr;        // main lock
    std::unique_ptr<TwynWSOptimization_Options> FOptimizations;
    std::unique_ptr<TwynWSWatchDogServer_Options> FWatchDog;
};

// A server-side API object: HTTP requests reach it too.
class TwynWSAPI_server : public TwynWSAPI {
public:
    using TwynWSAPI::TwynWSAPI;
    // Answers a request; true when it did. False here.
    virtual bool DoHTTPRequest(const TwynHTTPRequest&, TwynHTTPResponse&) { return false; }
    // The server's ping (heartbeat or Ping) of a connection that its heartbeat handler left alone; an
    // API that keeps connections alive its own way answers here. A WebSocket ping with the text here.
    virtual void DoPing(TwynWSConnection* Connection, const std::string& aText);
};

// A server-side protocol object: registering it with a server attaches it there (moving it from the
// server it was on); it hears of its server's end and leaves its server when it ends.
class TwynWSProtocol_server : public TwynWSProtocol {
public:
    using TwynWSProtocol::TwynWSProtocol;
    ~TwynWSProtocol_server() override;
    TwynWSComponent_Server* Server() const { return FServer; }
    void SetServer(TwynWSComponent_Server* Value);
    // Attaches to a server, detaches on null; a client is not its kind and is ignored.
    void DoAttach(TwynWSComponent* aComponent) override;

protected:
    void Notification(TComponent* AComponent, TOperation Operation) override;

private:
    TwynWSComponent_Server* FServer = nullptr;
};

// --- Client bases

class TwynWSComponent_WSClient;

class TwynWSComponent_Client : public TwynWSComponent {
public:
    explicit TwynWSComponent_Client(TComponent* aOwner);
    ~TwynWSComponent_Client() override;

    // True exactly in neNoSync: then the last closed connection is kept until the next one closes.
    bool FreeConnectionOnDestroy() const { return FFreeConnectionOnDestroy; }
    TwynWSWatchDogClient_Options& WatchDog() { return *FWatchDog; }
    virtual void SetWatchDog(const TwynWSWatchDogClient_Options& Value) { FWatchDog->Assign(&Value); }
    virtual void SetURL(const std::string& Value) = 0;

    // Object forms ask the object to attach itself here (or, when registered here, to detach); name
    // forms make or free the component's own protocol objects.
    void RegisterProtocol(TwynWSProtocol* aObject) {
        if (aObject) aObject->DoAttach(this);
    }
    void UnRegisterProtocol(TwynWSProtocol* aObject) {
        if (aObject && aObject->Router == this) aObject->DoAttach(nullptr);
    }
    void RegisterProtocol(const std::string& aProtocol) { DoRegisterProtocol(aProtocol); }
    void UnRegisterProtocol(const std::string& aProtocol) { DoUnRegisterProtocol(aProtocol); }

    virtual void WriteData(const std::string& aText, int32_t aSize) = 0;
    virtual void WriteData(TStream* aStream, int32_t aSize) = 0;
    virtual std::string WriteAndWaitData(const std::string& aText, int32_t aTimeOut) = 0;

    void SetNotifyEvents(TwsNotifyEvent aValue) override;
    void FreeConnection(TwynSocketConnection_Base* aConnection) override;
    // Stops the watchdog, raises OnConnect, then counts the watchdog's attempts from 0.
    void DoEventConnect(TwynWSConnection* Connection) override;
    TwynWSWatchDog_Options& GetWatchDog() override { return *FWatchDog; }
    // Only TwynWSAPI_client objects; others raise Exception "Error API: %s not supported.".
    void RegisterAPI(TwynWSAPI* aObject) override;
    void UnRegisterAPI(TwynWSAPI* aObject) override;
    // The closed connection being kept; null when none.
    TwynWSConnection* DelayedFreeConnection() const { return FDelayedFreeConnection.get(); }
    void ResetWatchDogAttempts() { FWatchDogAttempts = 0; }

private:
    bool FFreeConnectionOnDestroy = false;
    std::unique_ptr<TwynWSWatchDogClient_Options> FWatchDog;
    TwynWSConnectionPtr FDelayedFreeConnection;
};

class TwynWSComponent_WSClient : public TwynWSComponent_Client {
public:
    explicit TwynWSComponent_WSClient(TComponent* aOwner);
    ~TwynWSComponent_WSClient() override;

    virtual bool Active() = 0;
    // Turning on with a client-side API attached to this client first lets the API prepare.
    virtual void SetActive(bool Value);
    std::string BoundIP;
    uint16_t BoundPort = 0, BoundPortMax = 0, BoundPortMin = 0;
    std::string Host;
    int32_t Port = 0;
    bool TLS = false;
    TwynWSTLS_Options& TLSOptions() { return *FTLSOptions; }
    virtual void SetTLSOptions(const TwynWSTLS_Options& Value) { FTLSOptions->Assign(&Value); }

private:
    std::unique_ptr<TwynWSTLS_Options> FTLSOptions;
};

class TwynWSComponent_Client_Indy : public TwynWSComponent_WSClient {
public:
    using TwynWSComponent_WSClient::TwynWSComponent_WSClient;
    ~TwynWSComponent_Client_Indy() override;
    // Created on first read.
    TwynWSThrottle& Throttle();
    void SetThrottle(const TwynWSThrottle& Value) { Throttle().Assign(&Value); }

private:
    std::once_flag FThrottleOnce;
    std::unique_ptr<TwynWSThrottle> FThrottle;
};

// A client-side protocol object: the same as the server-side one, for a client.
class TwynWSProtocol_client : public TwynWSProtocol {
public:
    using TwynWSProtocol::TwynWSProtocol;
    ~TwynWSProtocol_client() override;
    TwynWSComponent_Client* Client() const { return FClient; }
    void SetClient(TwynWSComponent_Client* Value);
    // Attaches to a client, detaches on null; a server is not its kind and is ignored.
    void DoAttach(TwynWSComponent* aComponent) override;

protected:
    void Notification(TComponent* AComponent, TOperation Operation) override;

private:
    TwynWSComponent_Client* FClient = nullptr;
};

// The client-side API object: attached to one client, whose destruction it hears of.
class TwynWSAPI_client : public TwynWSAPI {
public:
    using TwynWSAPI::TwynWSAPI;
    ~TwynWSAPI_client() override;

    TwynWSComponent_WSClient* Client() const { return FClient; }
    void SetClient(TwynWSComponent_WSClient* Value) { AttachClient(Value); }
    std::string URL() { return GetURL(); }

    // Moves the API to another client (or none), registering and unregistering it there.
    virtual void AttachClient(TwynWSComponent_WSClient* Value);
    // Runs before the client connects; nothing here.
    virtual void DoBeforeConnect() {}
    virtual std::string GetURL() { return {}; }
    // True when the API keeps the connection alive itself, so the client's heartbeat sends no ping.
    virtual bool TakesHeartBeat() { return false; }

    // While not watching the raw traffic, a connect stops the client's watchdog and a disconnect stops its
    // heartbeats and starts the watchdog (unless it has given up).
    void DoNotifyConnect(TwynWSConnection* Connection) override;
    void DoNotifyDisconnect(TwynWSConnection* Connection) override;

protected:
    void Notification(TComponent* AComponent, TOperation Operation) override;
    void Loaded() override;

private:
    TwynWSComponent_WSClient* FClient = nullptr;
};

} // namespace wyn
