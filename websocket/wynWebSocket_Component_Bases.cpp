/*
 * Caches a server's connections by Guid while they are open, puts off the release of closed ones,
 * and ties protocol and API objects to the component they work for. On a server, a connect report
 * adds a cache entry before the event goes out, and a disconnect report removes the entry and the
 * channel memberships first, so the base then frees a connection these lists no longer hold.
 * Closed connections may wait in a list that the timer, the stopping of the timer and the
 * destructor all empty through ReleaseWaiting. Attach and detach calls can run in a circle between
 * object and component; the holder field is set first so that the second pass ends at once.
 */
#include "websocket/wynWebSocket_Component_Bases.h"

#include "platform/rtl/BestEffort.h"
#include <algorithm>

namespace wyn {

// ---------------------------------------------------------------------------------------------------
// Cache and channel entries

void TwynQueueItemConnection::SetConnection(const TwynWSConnectionPtr& Value) {
    // The ID must match the connection held, because look-ups and deletes go by Guid. A null
    // connection gives an empty ID.
    FConnection = Value;
    SetID(Value ? Value->Guid() : std::string());
}

TwynWSConnectionPtr TwynCacheQueueListConnections::GetConnection(const std::string& aGuid) {
    // An absent Guid and an item of another class both give null. The pointer is returned as a
    // copy, so the caller shares ownership and the entry may be deleted afterwards.
    auto* item = dynamic_cast<TwynQueueItemConnection*>(GetItem(aGuid));
    return item ? item->Connection() : nullptr;
}

void TwynQueueItemChannel::SetConnection(const TwynWSConnectionPtr& Value) {
    FConnection = Value;
    // The Guid as ID is what lets DoNotifyDisconnect drop the connection's memberships with a
    // single DeleteItem(guid) on the channel list.
    SetID(Value ? Value->Guid() : std::string());
}

void TwynQueueListChannels::GetChannels(const std::string& aID, std::vector<std::string>& aList) {
    TwynThreadListLock hold(*this);
    // Testing before decrementing keeps the unsigned index valid: 3 items give 2, 1, 0, and an
    // empty list gives no pass. Names are appended to aList; what it already holds stays.
    for (size_t i = hold.Items().size(); i-- > 0;) {
        auto* queue = dynamic_cast<TwynQueueNameBase*>(ObjectOf(hold.Items()[i]));
        if (queue == nullptr) continue;
        if (queue->GetItem(aID)) aList.push_back(queue->QueueName());
    }
}

void TwynQueueListChannels::GetConnections(const std::string& aChannel,
                                           std::vector<TwynWSConnectionPtr>& aList) {
    TwynQueueNameBase* queue = GetQueueByName(aChannel);
    // The lock covers only the copying of shared pointers. The caller works on its own list later,
    // when members may already have left the channel, and the copies keep those connections alive.
    TwynThreadListLock hold(*queue);
    for (size_t i = hold.Items().size(); i-- > 0;) {
        if (auto* item = dynamic_cast<TwynQueueItemChannel*>(static_cast<TObject*>(hold.Items()[i])))
            if (item->Connection()) aList.push_back(item->Connection());
    }
}

// ---------------------------------------------------------------------------------------------------
// Server base

TwynWSComponent_Server::TwynWSComponent_Server(TComponent* aOwner)
    : TwynWSComponent(aOwner), FChannels(std::make_unique<TwynQueueListChannels>()),
      FOptimizations(std::make_unique<TwynWSOptimization_Options>()),
      FWatchDog(std::make_unique<TwynWSWatchDogServer_Options>()) {}

// StopConnectionsFree returns early when there is no timer, so ReleaseWaiting is called again for
// connections that were queued without one, or after BeforeDestruction had stopped it.
TwynWSComponent_Server::~TwynWSComponent_Server() {
    StopConnectionsFree();
    ReleaseWaiting();
}

// The timer's callbacks capture this and call virtual methods, so the timer is stopped here,
// before the destructors start taking the object apart.
void TwynWSComponent_Server::BeforeDestruction() {
    StopConnectionsFree();
    TwynWSComponent::BeforeDestruction();
}

TwynCacheQueueListConnections& TwynWSComponent_Server::Connections() {
    {
        TwynLockHold hold(*this, TwynComponentLockIndex::ServerConnections);
        // Created on first use, and the cache size and group level are read only then; later
        // option changes do not reach an existing cache. The reference stays valid after the lock
        // is dropped because FConnections is not replaced before the server is destroyed.
        if (!FConnections) {
            FConnections = std::make_unique<TwynCacheQueueListConnections>(nullptr);
            FConnections->SetCacheSize(FOptimizations->Connections().CacheSize);
            FConnections->SetGroupLevel(FOptimizations->Connections().GroupLevel);
        }
    }
    return *FConnections;
}

TwynWSConnectionPtr TwynWSComponent_Server::GetConnection(const std::string& aGuid) {
    TwynCacheQueueListConnections& cache = Connections();
    // Look-ups and deletes share one lock, so a found item is not freed while it is read.
    TwynLockHold hold(*this, TwynComponentLockIndex::ServerConnections);
    // The returned shared pointer is made before the lock is released, so a disconnect right
    // afterwards removes the entry but leaves the caller's connection alive.
    return cache.GetConnection(aGuid);
}

void TwynWSComponent_Server::DoNotifyConnect(TwynWSConnection* Connection) {
    if (IsDestroying()) return;
    if (Connection && FOptimizations->Connections().Enabled) {
        // The entry is built before the lock is taken, which keeps the locked part down to the
        // insertion. Connections() takes the same lock itself and is therefore called before it
        // too.
        auto item = std::make_unique<TwynQueueItemConnection>();
        item->SetConnection(Connection->weak_from_this().lock());
        TwynCacheQueueListConnections& cache = Connections();
        TwynLockHold hold(*this, TwynComponentLockIndex::ServerConnections);
        // Ownership of the entry passes to the cache. This comes before the base reports the
        // connect, so an OnConnect handler can already find the connection by its Guid.
        cache.AddItem(item.release());
    }
    TwynWSComponent::DoNotifyConnect(Connection);
}

void TwynWSComponent_Server::DoNotifyDisconnect(TwynWSConnection* Connection) {
    if (IsDestroying()) return;
    if (Connection) {
        // The entries go before the base reports, since the base ends by freeing the connection
        // and a strong reference left in a list would keep the object alive. An OnDisconnect
        // handler therefore no longer finds it through GetConnection.
        const std::string guid = Connection->Guid();
        if (FOptimizations->Channels().Enabled) FChannels->DeleteItem(guid);
        if (FOptimizations->Connections().Enabled) {
            TwynCacheQueueListConnections& cache = Connections();
            TwynLockHold hold(*this, TwynComponentLockIndex::ServerConnections);
            cache.DeleteItem(guid);
        }
    }
    TwynWSComponent::DoNotifyDisconnect(Connection);
}

void TwynWSComponent_Server::FreeConnection(TwynSocketConnection_Base* aConnection) {
    auto* ws = dynamic_cast<TwynWSConnection*>(aConnection);
    if (ws && FOptimizations->ConnectionsFree().Enabled) {
        // Only a connection owned by a shared pointer can wait in the list. Without an owner the
        // lock gives null and the base frees the connection now.
        if (auto keep = ws->weak_from_this().lock()) {
            // Marked at once, so the connection counts as disconnected while it waits, although
            // the base's release steps run only in ReleaseWaiting.
            ws->SetDisconnected(true);
            std::lock_guard<std::mutex> hold(FConnectionsFreeLock);
            FConnectionsFree.push_back(std::move(keep));
            return;
        }
    }
    TwynWSComponent::FreeConnection(aConnection);
}

size_t TwynWSComponent_Server::PendingFrees() {
    std::lock_guard<std::mutex> hold(FConnectionsFreeLock);
    return FConnectionsFree.size();
}

void TwynWSComponent_Server::ReleaseWaiting() {
    std::vector<TwynWSConnectionPtr> waiting;
    {
        std::lock_guard<std::mutex> hold(FConnectionsFreeLock);
        // The swap empties the shared list in one step, so a connection closed during the loop
        // below goes to the next round. The loop names the base's FreeConnection on purpose: the
        // override here would put each connection back into the list while the option is enabled.
        waiting.swap(FConnectionsFree);
    }
    // Released outside the lock: a last reference runs the connection's destructor.
    for (auto& c : waiting)
        TwynWSComponent::FreeConnection(c.get());
}

void TwynWSComponent_Server::StartConnectionsFree() {
    if (!FOptimizations->ConnectionsFree().Enabled) return;
    // The main lock makes the test and the creation one step, so simultaneous starts share one
    // timer. A further call only enables it again if it was off.
    TwynLockHold hold(*this);
    if (!FConnectionsFreeTimer) {
        auto* timer = new TwynTimer;
        timer->SetDebugName("ConnectionsFree");
        // The sweep ticks on its own thread whatever the server's events do: a server whose main thread
        // runs no event loop would otherwise keep every closed connection for good.
        timer->SetNotifyEvents(neNoSync);
        // Both handlers hold a bare this, so the server must outlive the timer;
        // StopConnectionsFree sees to that.
        timer->OnTimer = [this](TObject* s) { DoConnectionsFreeTimer(s); };
        timer->OnException = [this](TObject* s, const Exception& e) { DoConnectionsFreeException(s, e); };
        // The interval is taken once; later changes of the option leave the running timer alone.
        timer->SetInterval(FOptimizations->ConnectionsFree().Interval * 1000);
        FConnectionsFreeTimer = timer;
    }
    if (!FConnectionsFreeTimer->Enabled()) FConnectionsFreeTimer->SetEnabled(true);
}

void TwynWSComponent_Server::StopConnectionsFree() {
    TwynTimer* timer = nullptr;
    {
        TwynLockHold hold(*this);
        // Taking the pointer out under the lock gives the timer to one caller only; a second one
        // gets null and returns. The timer is then freed outside the lock.
        std::swap(timer, FConnectionsFreeTimer);
    }
    if (timer == nullptr) return;
    // From its own tick the release is deferred until the tick ends.
    FreeTimerThread(timer);
    // No further tick will come from this timer, so what it left waiting is released here.
    ReleaseWaiting();
}

void TwynWSComponent_Server::DoConnectionsFreeTimer(TObject*) {
    ReleaseWaiting();
}

// A failure during a sweep belongs to no single connection, so it is reported through the form of
// DoNotifyException that takes none.
void TwynWSComponent_Server::DoConnectionsFreeException(TObject*, const Exception& E) {
    DoNotifyException(E.Message(), &E);
}

bool TwynWSComponent_Server::DoHTTPRequestApi(const std::string& aMethod, const std::string& aDocument,
                                              TwynHTTPResponse& aResponse, TStream* aStream,
                                              const std::string& aQueryParams) {
    // Null and an API that is not server-side both fail the cast and give false, leaving aResponse
    // untouched.
    auto* api = dynamic_cast<TwynWSAPI_server*>(API());
    if (api == nullptr) return false;
    TwynHTTPRequest request;
    request.Method = aMethod;
    request.Document = aDocument;
    request.QueryParams = aQueryParams;
    if (aStream) {
        TBytes body = aStream->ToBytes();
        // Copied by range, not as a C string, so zero bytes in the body are kept.
        request.Content.assign(body.begin(), body.end());
    }
    return api->DoHTTPRequest(request, aResponse);
}

void TwynWSAPI_server::DoPing(TwynWSConnection* Connection, const std::string& aText) {
    if (Connection) Connection->Ping(aText);
}

bool TwynWSComponent_Server::DoUnknownProtocol(TwynWSConnection* Connection) {
    bool accept = false;
    if (OnUnknownProtocol) OnUnknownProtocol(Connection, accept);
    return accept;
}

// ---------------------------------------------------------------------------------------------------
// Client bases

TwynWSComponent_Client::TwynWSComponent_Client(TComponent* aOwner)
    : TwynWSComponent(aOwner), FFreeConnectionOnDestroy(NotifyEvents() == neNoSync),
      FWatchDog(std::make_unique<TwynWSWatchDogClient_Options>()) {}

TwynWSComponent_Client::~TwynWSComponent_Client() {
    // Calls the base directly, because this class's own FreeConnection would in neNoSync only
    // store the connection again. Moving it out first leaves the field empty during the release.
    if (FDelayedFreeConnection) {
        TwynWSConnectionPtr kept = std::move(FDelayedFreeConnection);
        TwynWSComponent::FreeConnection(kept.get());
    }
}

void TwynWSComponent_Client::SetNotifyEvents(TwsNotifyEvent aValue) {
    TwynWSComponent::SetNotifyEvents(aValue);
    // Affects later closes only: a connection already kept stays in FDelayedFreeConnection when
    // the mode changes.
    FFreeConnectionOnDestroy = aValue == neNoSync;
}

void TwynWSComponent_Client::FreeConnection(TwynSocketConnection_Base* aConnection) {
    auto* ws = dynamic_cast<TwynWSConnection*>(aConnection);
    if (!FFreeConnectionOnDestroy || ws == nullptr) {
        TwynWSComponent::FreeConnection(aConnection);
        return;
    }
    // Connections follow each other through one slot: when A closes it is kept, and when B closes
    // B takes the slot and A is freed. If A is reported twice, previous equals ws and it simply
    // stays. Moving the old pointer to a local keeps A alive until the base has released it
    // properly.
    TwynWSConnectionPtr previous = std::move(FDelayedFreeConnection);
    FDelayedFreeConnection = ws->weak_from_this().lock();
    ws->SetDisconnected(true);
    if (previous && previous.get() != ws) TwynWSComponent::FreeConnection(previous.get());
}

void TwynWSComponent_Client::DoEventConnect(TwynWSConnection* Connection) {
    StopWatchDog();
    TwynWSComponent::DoEventConnect(Connection);
    // Reset after the event, so an OnConnect handler can still read how many attempts the
    // reconnect took.
    FWatchDogAttempts = 0;
}

namespace {

TwynWSAPI_client* ClientAPI(TwynWSAPI* aObject) {
    // A null object fails the cast as well, and the message then names it "nil".
    auto* api = dynamic_cast<TwynWSAPI_client*>(aObject);
    if (api == nullptr)
        throw Exception(
            Format("Error API: %s not supported.", {aObject ? aObject->ClassName() : std::string("nil")}));
    return api;
}

} // namespace

void TwynWSComponent_Client::RegisterAPI(TwynWSAPI* aObject) {
    TwynWSAPI_client* api = ClientAPI(aObject);
    // For an API not yet attached, AttachClient sets its client and calls back into RegisterAPI;
    // that inner call finds the client already set and goes on to the base. The outer call then
    // reaches the base with the same object again.
    if (auto* self = dynamic_cast<TwynWSComponent_WSClient*>(this)) api->AttachClient(self);
    TwynWSComponent::RegisterAPI(api);
    // An API without a URL of its own leaves the client's URL as it is.
    const std::string url = api->URL();
    if (!url.empty()) SetURL(url);
}

void TwynWSComponent_Client::UnRegisterAPI(TwynWSAPI* aObject) {
    TwynWSComponent::UnRegisterAPI(ClientAPI(aObject));
}

TwynWSComponent_WSClient::TwynWSComponent_WSClient(TComponent* aOwner)
    : TwynWSComponent_Client(aOwner), FTLSOptions(std::make_unique<TwynWSTLS_Options>()) {}

TwynWSComponent_WSClient::~TwynWSComponent_WSClient() = default;

void TwynWSComponent_WSClient::SetActive(bool Value) {
    if (!Value) return;
    auto* api = dynamic_cast<TwynWSAPI_client*>(API());
    // Only prepares the API, and only when its client is not active yet; this base opens no
    // connection, which is left to derived classes.
    if (api && api->Client() && !api->Client()->Active()) api->DoBeforeConnect();
}

TwynWSComponent_Client_Indy::~TwynWSComponent_Client_Indy() = default;

TwynWSThrottle& TwynWSComponent_Client_Indy::Throttle() {
    // Threads that read it first at the same moment still get one object. If the creation throws,
    // the flag stays unset and the next call tries again.
    std::call_once(FThrottleOnce, [this] { FThrottle = std::make_unique<TwynWSThrottle>(); });
    return *FThrottle;
}

// ---------------------------------------------------------------------------------------------------
// Server-side and client-side protocol objects

namespace {

// Moves aObject from aHolder's component to aValue: out of the old list, into the new one once, and
// watching the new component's end.
template <class TComp> void MoveProtocol(TwynWSProtocol* aObject, TComp*& aHolder, TComp* aValue) {
    if (aValue == aHolder) return;
    if (aHolder) {
        TComp* old = aHolder;
        // Cleared before the old component is called, so a detach that comes back through
        // DoAttach(nullptr) finds nothing to move and returns.
        aHolder = nullptr;
        old->RemoveFreeNotification(aObject);
        old->ExtractProtocol(aObject);
    }
    // Set before AddProtocol for the same reason: a nested attach to the same component ends at
    // the first test.
    aHolder = aValue;
    if (aValue) {
        aValue->AddProtocol(aObject);
        aValue->FreeNotification(aObject);
    }
}

// The destructors' form of MoveProtocol. An exception leaving a destructor would end the program,
// so the extraction goes through RunTeardownStep.
template <class TComp> void LeaveProtocol(TwynWSProtocol* aObject, TComp*& aHolder) {
    if (aHolder == nullptr) return;
    TComp* old = aHolder;
    aHolder = nullptr;
    old->RemoveFreeNotification(aObject);
    RunTeardownStep([&] { old->ExtractProtocol(aObject); });
}

} // namespace

TwynWSProtocol_server::~TwynWSProtocol_server() {
    LeaveProtocol(this, FServer);
}

void TwynWSProtocol_server::SetServer(TwynWSComponent_Server* Value) {
    MoveProtocol<TwynWSComponent_Server>(this, FServer, Value);
}

void TwynWSProtocol_server::DoAttach(TwynWSComponent* aComponent) {
    if (aComponent == nullptr) {
        SetServer(nullptr);
    } else if (auto* server = dynamic_cast<TwynWSComponent_Server*>(aComponent)) {
        SetServer(server);
    }
}

void TwynWSProtocol_server::Notification(TComponent* AComponent, TOperation Operation) {
    TwynWSProtocol::Notification(AComponent, Operation);
    // The server is going away, so the pointers are only cleared and it is not called back. The
    // destructor's LeaveProtocol then finds null and does nothing.
    if (Operation == opRemove && AComponent == FServer) {
        FServer = nullptr;
        Router = nullptr;
    }
}

TwynWSProtocol_client::~TwynWSProtocol_client() {
    LeaveProtocol(this, FClient);
}

void TwynWSProtocol_client::SetClient(TwynWSComponent_Client* Value) {
    MoveProtocol<TwynWSComponent_Client>(this, FClient, Value);
}

void TwynWSProtocol_client::DoAttach(TwynWSComponent* aComponent) {
    if (aComponent == nullptr) {
        SetClient(nullptr);
    } else if (auto* client = dynamic_cast<TwynWSComponent_Client*>(aComponent)) {
        SetClient(client);
    }
}

void TwynWSProtocol_client::Notification(TComponent* AComponent, TOperation Operation) {
    TwynWSProtocol::Notification(AComponent, Operation);
    if (Operation == opRemove && AComponent == FClient) {
        FClient = nullptr;
        Router = nullptr;
    }
}

// ---------------------------------------------------------------------------------------------------
// Client-side API

TwynWSAPI_client::~TwynWSAPI_client() {
    // Must happen in this destructor: the object still counts as a TwynWSAPI_client here, so the
    // cast in UnRegisterAPI accepts it, which it would not in the base's destructor.
    if (FClient) {
        TwynWSComponent_WSClient* client = FClient;
        FClient = nullptr;
        client->RemoveFreeNotification(this);
        RunTeardownStep([&] { client->UnRegisterAPI(this); });
    }
}

void TwynWSAPI_client::AttachClient(TwynWSComponent_WSClient* Value) {
    if (Value == FClient) return; // also ends the round trip through the client's RegisterAPI
    // Done before the branches, each of which changes FClient; the last line then watches
    // whichever client is set.
    if (FClient) FClient->RemoveFreeNotification(this);
    if (IsLoading() || IsDesigning()) {
        // While loading or designing, the client is only remembered; Loaded registers the API
        // afterwards.
        FClient = Value;
    } else if (FClient == nullptr) {
        FClient = Value;
        if (Value) Value->RegisterAPI(this);
    } else if (Value == nullptr) {
        TwynWSComponent_WSClient* old = FClient;
        FClient = nullptr;
        old->UnRegisterAPI(this);
    } else {
        // The old client lets go first. FClient then changes before the new client's RegisterAPI,
        // whose nested AttachClient relies on finding it equal.
        FClient->UnRegisterAPI(this);
        FClient = Value;
        Value->RegisterAPI(this);
    }
    if (FClient) FClient->FreeNotification(this);
}

void TwynWSAPI_client::Notification(TComponent* AComponent, TOperation Operation) {
    TwynWSAPI::Notification(AComponent, Operation);
    if (Operation == opRemove && AComponent == FClient) FClient = nullptr;
}

void TwynWSAPI_client::Loaded() {
    TwynWSAPI::Loaded();
    // AttachClient returns at once here because FClient is already set, so this call performs just
    // the registration and the URL transfer that loading had put off.
    if (FClient) FClient->RegisterAPI(this);
}

void TwynWSAPI_client::DoNotifyConnect(TwynWSConnection* Connection) {
    // With RawMessages on, the watchdog is left alone and the base is not called either, so the
    // API passes on no connect.
    if (FClient == nullptr || RawMessages) return;
    FClient->StopWatchDog();
    FClient->ResetWatchDogAttempts();
    TwynWSAPI::DoNotifyConnect(Connection);
}

void TwynWSAPI_client::DoNotifyDisconnect(TwynWSConnection* Connection) {
    if (FClient == nullptr || RawMessages) return;
    FClient->StopHeartBeatTimeout();
    FClient->StopHeartBeat();
    const int32_t attempts = FClient->WatchDog().Attempts;
    // Zero Attempts means no limit. With Attempts 3 the watchdog starts again at counts 0, 1 and 2
    // and stays off at 3; a successful connect sets the count back to 0.
    if (attempts == 0 || FClient->WatchDogAttempts() < attempts) FClient->StartWatchDog();
    TwynWSAPI::DoNotifyDisconnect(Connection);
}

} // namespace wyn
