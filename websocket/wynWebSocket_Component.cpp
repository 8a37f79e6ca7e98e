/*
 * Passes each connection's events to the objects that should hear of them, and runs the timers,
 * the queued messages and the handshake event of a WebSocket component. A connection that names a
 * protocol is served by the registered protocol objects that match it; one without goes to the
 * registered API, or to the base class when there is none. Registering sets an object's Router to
 * the component, through which it later releases connections. The timers are shared between
 * threads: their pointers are changed under the component's lock, but the timers are freed after
 * leaving it.
 */
#include "websocket/wynWebSocket_Component.h"

#include <algorithm>

#include "foundation/wynBase_Helpers.h"
#include "foundation/wynWebSocket_Helpers.h"
#include "platform/rtl/Threads.h"

namespace wyn {

// ---------------------------------------------------------------------------------------------------
// Protocol and API objects

bool TwynWSProtocol::DoRawMessage(TwynWSConnection* Connection, const std::string& Text) {
    // Stays false without a handler, so the message then counts as not handled.
    bool handled = false;
    if (OnRawMessage) OnRawMessage(Connection, Text, handled);
    return handled;
}

void TwynWSProtocol::DoReleaseConnection(TwynWSConnection* aConnection) {
    // Router is null before registering and again after ExtractProtocol; a release is then a no-op
    // here.
    if (Router) Router->FreeConnection(aConnection);
}

void TwynWSAPI::DoReleaseConnection(TwynWSConnection* aConnection) {
    if (Router) Router->FreeConnection(aConnection);
}

void TwynWSHeartBeat_Options::Assign(const TPersistent* Source) {
    // The cast gives null for a null source and for another class alike, and both are left to the
    // base class.
    if (auto* src = dynamic_cast<const TwynWSHeartBeat_Options*>(Source)) {
        Enabled = src->Enabled;
        Interval = src->Interval;
        Timeout = src->Timeout;
        return;
    }
    TPersistent::Assign(Source);
}

// ---------------------------------------------------------------------------------------------------
// The component

TwynWSComponent::TwynWSComponent(TComponent* aOwner)
    : TwynWSComponent_Base(aOwner), FSpecifications(std::make_unique<TwynWSSpecifications>()),
      FLogFile(std::make_unique<TwynWSLogFile>()), FHeartBeat(std::make_unique<TwynWSHeartBeat_Options>()),
      FTCPKeepAlive(std::make_unique<TwynTCPKeepAlive>()), FExtensions(std::make_unique<TwynWSExtensions>()),
      FSyncHandshake(std::make_unique<TwynThreadList>()) {
    FSpecifications->RFC6455 = true;
    FSpecifications->RFC8441 = false;
    FSpecifications->Drafts().Hixie76 = true;
    FTCPKeepAlive->Enabled = false;
    FTCPKeepAlive->Time = 7200000;
    FTCPKeepAlive->Interval = 1000;
}

TwynWSComponent::~TwynWSComponent() {
    // Finds only null pointers when BeforeDestruction has already run; StopTimers may be called
    // any number of times.
    StopTimers();
}

void TwynWSComponent::BeforeDestruction() {
    // The timer handlers capture this and call its methods, so they are ended while the object is
    // still whole. In the destructor the parts of a derived class are already gone.
    StopTimers();
    TwynWSComponent_Base::BeforeDestruction();
}

// The pointers are taken and cleared in one step under the lock, so two threads stopping at once
// cannot both free the same timer. Freeing comes after the lock is released, because it waits for
// a running handler that may itself want the lock. Timers never made are passed on as null.
void TwynWSComponent::StopTimers() {
    TwynTimer* timers[3];
    {
        TwynLockHold hold(*this);
        timers[0] = FHeartBeatTimer;
        timers[1] = FHeartBeatTimeoutTimer;
        timers[2] = FWatchDogTimer;
        FHeartBeatTimer = FHeartBeatTimeoutTimer = FWatchDogTimer = nullptr;
    }
    for (TwynTimer* t : timers)
        FreeTimerThread(t);
}

TwynWSSpecifications& TwynWSComponent::Specifications() {
    return *FSpecifications;
}

TwynWSLogFile& TwynWSComponent::LogFile() {
    return *FLogFile;
}

TwynWSExtensions& TwynWSComponent::Extensions() {
    return *FExtensions;
}

// --- Sub-protocols

bool TwynWSComponent::MatchesProtocol(const std::string& aProtocol, TwynWSProtocol* aObject) {
    if (aObject == nullptr) return false;
    // All sides are put in upper case, which makes the comparison blind to case.
    const std::string wanted = UpperCase(aProtocol);
    const std::string guid = UpperCase(aObject->Guid);
    const std::string protocol = UpperCase(aObject->Protocol());
    // The whole text is compared first, with and without the Guid. An object with Guid "g1" and
    // protocol "chat,news" matches "chat,news" here, and "news" or "g1.news" in the loop below.
    if (guid + "." + protocol == wanted || protocol == wanted) return true;
    if (protocol.find(',') == std::string::npos) return false;
    TwynDelimitedStringList names;
    names.SetDelimitedText(protocol);
    for (int i = 0; i < names.Count(); ++i)
        if (guid + "." + names[i] == wanted || names[i] == wanted) return true;
    return false;
}

void TwynWSComponent::AddProtocol(TwynWSProtocol* aObject) {
    if (aObject == nullptr) return;
    aObject->SetNotifyEvents(NotifyEvents());
    aObject->Router = this;
    // The list holds plain pointers and owns nothing: an object of the application has to stay
    // alive until it is taken out again. Objects made by DoRegisterProtocol are owned through
    // FOwnedProtocols instead.
    FProtocolObjectList.push_back(aObject);
}

// The handlers are taken as they stand at this call, so the component's events need to be assigned
// before the protocol is registered. A name already in the list is left as it is.
void TwynWSComponent::DoRegisterProtocol(const std::string& aProtocol) {
    // Compared exactly, case included, unlike the matching in MatchesProtocol.
    for (TwynWSProtocol* p : FProtocolObjectList)
        if (p->Protocol() == aProtocol) return;
    std::unique_ptr<TwynWSProtocol, FreeDeleter> object(new TwynWSProtocol(nullptr, aProtocol));
    // The connection reaches the component's own handlers through the protocol object.
    object->OnConnect = OnConnect;
    object->OnDisconnect = OnDisconnect;
    object->OnMessage = OnMessage;
    object->OnBinary = OnBinary;
    object->OnFragmented = OnFragmented;
    object->OnError = OnError;
    object->OnException = OnException;
    AddProtocol(object.get());
    // Moving the unique_ptr does not move the object, so the pointer AddProtocol has just stored
    // stays valid.
    FOwnedProtocols.push_back(std::move(object));
}

void TwynWSComponent::ExtractProtocol(TwynWSProtocol* aObject) {
    FProtocolObjectList.erase(std::remove(FProtocolObjectList.begin(), FProtocolObjectList.end(), aObject),
                              FProtocolObjectList.end());
    // The link is cut only when it points here; an object meanwhile registered with another
    // component keeps its Router.
    if (aObject && aObject->Router == this) aObject->Router = nullptr;
}

void TwynWSComponent::DoUnRegisterProtocol(const std::string& aProtocol) {
    // Runs from the end because ExtractProtocol shortens the list during the loop.
    for (size_t i = FProtocolObjectList.size(); i-- > 0;) {
        TwynWSProtocol* p = FProtocolObjectList[i];
        if (p->Protocol() != aProtocol) continue;
        ExtractProtocol(p);
        // Only what the component made is freed; the application's own objects stay the application's.
        auto owned = std::find_if(FOwnedProtocols.begin(), FOwnedProtocols.end(),
                                  [&](const auto& o) { return o.get() == p; });
        // Frees the object, which is why ExtractProtocol comes first: the list must not keep a
        // pointer to it.
        if (owned != FOwnedProtocols.end()) FOwnedProtocols.erase(owned);
    }
}

void TwynWSComponent::RegisterAPI(TwynWSAPI* aObject) {
    if (aObject == nullptr) return;
    aObject->SetNotifyEvents(NotifyEvents());
    aObject->Router = this;
    FAPI = aObject;
}

void TwynWSComponent::UnRegisterAPI(TwynWSAPI* aObject) {
    // An object that is not the registered one is left untouched, its Router included.
    if (FAPI == aObject) {
        // Both can be null, when nothing is registered and null is passed in, hence the second
        // test.
        if (FAPI) FAPI->Router = nullptr;
        FAPI = nullptr;
    }
}

void TwynWSComponent::GetProtocolsList(std::string& aList) {
    TStringList list;
    bool broker = std::any_of(FProtocolObjectList.begin(), FProtocolObjectList.end(),
                              [](TwynWSProtocol* p) { return p->Protocol() == wynDefaultBrokerProtocol; });
    // The broker's name goes first, once and without a Guid, however many objects carry it; the
    // loop below skips those objects.
    if (broker) list.Add(wynDefaultBrokerProtocol);
    for (TwynWSProtocol* p : FProtocolObjectList) {
        if (p->Protocol() == wynDefaultBrokerProtocol) continue;
        auto add = [&](const std::string& aName) {
            // Guid "g1" with protocol "chat,news" adds "g1.chat" and "g1.news"; without a Guid the
            // plain names are added.
            list.Add(p->Guid.empty() ? aName : p->Guid + "." + aName);
        };
        if (p->Protocol().find(',') != std::string::npos) {
            TStringList names;
            names.SetCommaText(p->Protocol());
            for (int i = 0; i < names.Count(); ++i)
                add(names[i]);
        } else {
            add(p->Protocol());
        }
    }
    aList = list.CommaText();
}

// --- Routing

std::vector<TwynWSProtocol*> TwynWSComponent::ProtocolObjects() {
    DoEnterCS();
    // Copied under the lock, so the caller can walk the result without holding it while others
    // register or unregister.
    std::vector<TwynWSProtocol*> result = FProtocolObjectList;
    DoLeaveCS();
    return result;
}

// The result is a vector of its own, so a handler that changes the registrations does not upset
// the loop of the notifying method. The order is that of registration, which decides who is first
// with aFirstOnly.
std::vector<TwynWSProtocol*> TwynWSComponent::Matching(TwynWSConnection* Connection, bool aFirstOnly) {
    std::vector<TwynWSProtocol*> result;
    for (TwynWSProtocol* p : FProtocolObjectList) {
        if (MatchesProtocol(Connection->Protocol, p)) {
            result.push_back(p);
            if (aFirstOnly) break;
        }
    }
    return result;
}

namespace {

bool HasProtocol(TwynWSConnection* aConnection) {
    return aConnection != nullptr && !aConnection->Protocol.empty();
}

} // namespace

void TwynWSComponent::DoNotifyConnect(TwynWSConnection* Connection) {
    if (IsDestroying()) return;
    if (HasProtocol(Connection)) {
        // All matching objects hear of a connect, whereas a disconnect goes to one object only.
        for (TwynWSProtocol* p : Matching(Connection, false))
            p->DoNotifyConnect(Connection);
    } else if (FAPI && Connection) {
        // Kept in a local because the handler may call UnRegisterAPI, which sets FAPI to null;
        // RawMessages is still read afterwards.
        TwynWSAPI* api = FAPI;
        try {
            api->DoNotifyConnect(Connection);
        } catch (...) {
            // The component still hears of the connect; the API's failure goes on to the caller.
            if (api->RawMessages) TwynWSComponent_Base::DoNotifyConnect(Connection);
            throw;
        }
        if (api->RawMessages) TwynWSComponent_Base::DoNotifyConnect(Connection);
    } else {
        TwynWSComponent_Base::DoNotifyConnect(Connection);
    }
}

void TwynWSComponent::DoNotifyDisconnect(TwynWSConnection* Connection) {
    if (IsDestroying()) return;
    if (HasProtocol(Connection)) {
        auto first = Matching(Connection, true);
        // Reached when the connection's protocol text matches no object but contains the broker's
        // name, as a combined or prefixed name would. The first object registered for the broker
        // then takes the disconnect.
        if (first.empty() && ContainsText(Connection->Protocol, wynDefaultBrokerProtocol)) {
            for (TwynWSProtocol* p : FProtocolObjectList)
                if (MatchesProtocol(wynDefaultBrokerProtocol, p)) {
                    first.push_back(p);
                    break;
                }
        }
        // Without a matching object the component's own event is raised, so a disconnect is still
        // reported.
        if (!first.empty())
            first.front()->DoNotifyDisconnect(Connection);
        else
            TwynWSComponent_Base::DoNotifyDisconnect(Connection);
    } else if (FAPI && Connection) {
        TwynWSAPI* api = FAPI;
        // Freed connections stay readable, so the component's own notification may follow the API's.
        auto keep = Connection->weak_from_this().lock();
        // The share in keep lasts until this branch is left, by the rethrow too, so the second
        // notification does not touch a connection destroyed in the first.
        try {
            api->DoNotifyDisconnect(Connection);
        } catch (...) {
            if (api->RawMessages) TwynWSComponent_Base::DoNotifyDisconnect(Connection);
            throw;
        }
        if (api->RawMessages) TwynWSComponent_Base::DoNotifyDisconnect(Connection);
    } else {
        TwynWSComponent_Base::DoNotifyDisconnect(Connection);
    }
}

void TwynWSComponent::DoNotifyMessage(TwynWSConnection* Connection) {
    if (IsDestroying()) return;
    if (HasProtocol(Connection)) {
        for (TwynWSProtocol* p : Matching(Connection, false))
            p->DoNotifyMessage(Connection);
    } else if (FAPI && Connection) {
        // With RawMessages the API gets the text through DoRawMessage and the component's own
        // event follows; without it the API alone is told.
        if (!FAPI->RawMessages) {
            FAPI->DoNotifyMessage(Connection);
        } else {
            FAPI->DoRawMessage(Connection, Connection->MsgReceived());
            TwynWSComponent_Base::DoNotifyMessage(Connection);
        }
    } else {
        TwynWSComponent_Base::DoNotifyMessage(Connection);
    }
}

// Shared body of the four notifications below. It counts on a parameter named Connection, and its
// return leaves the enclosing method. CALL is pasted once for each route, and its arguments are
// evaluated anew for each matching object, so they must have no side effects. With RawMessages the
// API is passed over here and the component's own event is raised in its place.
#define WYN_ROUTE(CALL)                                                                                      \
    if (IsDestroying()) return;                                                                              \
    if (HasProtocol(Connection)) {                                                                           \
        for (TwynWSProtocol * p : Matching(Connection, false))                                               \
            p->CALL;                                                                                         \
    } else if (FAPI && Connection) {                                                                         \
        if (!FAPI->RawMessages)                                                                              \
            FAPI->CALL;                                                                                      \
        else                                                                                                 \
            TwynWSComponent_Base::CALL;                                                                      \
    } else {                                                                                                 \
        TwynWSComponent_Base::CALL;                                                                          \
    }

void TwynWSComponent::DoNotifyBinary(TwynWSConnection* Connection) {
    WYN_ROUTE(DoNotifyBinary(Connection))
}

void TwynWSComponent::DoNotifyFragmented(TwynWSConnection* Connection, TStream* Data, TOpcode OpCode,
                                         bool Continuation) {
    WYN_ROUTE(DoNotifyFragmented(Connection, Data, OpCode, Continuation))
}

void TwynWSComponent::DoNotifyError(TwynWSConnection* Connection) {
    WYN_ROUTE(DoNotifyError(Connection))
}

void TwynWSComponent::DoNotifyException(TwynWSConnection* Connection) {
    WYN_ROUTE(DoNotifyException(Connection))
}

#undef WYN_ROUTE

// --- Timers

TwynTimer* TwynWSComponent::NewTimer(const char* aName, std::function<void(TObject*)> aOnTimer,
                                     TwynTimerOnException aOnException) {
    // The timer is neither given an interval nor switched on here; ArmTimer does both. It is a
    // plain pointer owned by the caller, to be ended with FreeTimerThread.
    auto* timer = new TwynTimer;
    timer->SetDebugName(aName);
    timer->SetNotifyEvents(NotifyEvents());
    timer->OnTimer = std::move(aOnTimer);
    timer->OnException = std::move(aOnException);
    return timer;
}

namespace {

// A stopped timer never runs again, so starting after a stop needs a new one. An interval of 0 leaves
// the timer made but stopped (it would otherwise fire without pause). The stopped one comes back in
// aStale for the caller to free once it has left the lock: freeing waits for a handler still running on
// that timer, and the handler may be waiting for the lock.
void ArmTimer(TwynTimer*& aTimer, int32_t aInterval, const std::function<TwynTimer*()>& aMake,
              TwynTimer*& aStale) {
    if (aTimer && aTimer->Terminated()) {
        aStale = aTimer;
        aTimer = nullptr;
    }
    // Also taken right after a terminated timer was set aside, so a start after a stop always has
    // a fresh one. In the callers aMake runs under the component's lock.
    if (!aTimer) aTimer = aMake();
    if (aInterval > 0) {
        // The interval is set before the timer is switched on, so its first wait already uses it.
        // A timer that is running only gets the new interval and is not switched on again.
        aTimer->SetInterval(aInterval);
        if (!aTimer->Enabled()) aTimer->SetEnabled(true);
    } else {
        aTimer->SetEnabled(false);
    }
}

} // namespace

void TwynWSComponent::StartHeartBeat() {
    if (!FHeartBeat->Enabled) return;
    TwynTimer* stale = nullptr;
    {
        TwynLockHold hold(*this);
        // The setting is multiplied by 1000 for the timer: Interval 30 arms it with 30000. Calling
        // this again while the timer lives adjusts it and makes no second one.
        ArmTimer(
            FHeartBeatTimer, FHeartBeat->Interval * 1000,
            [this] {
                return NewTimer(
                    "HeartBeat", [this](TObject* s) { DoHeartBeatTimer(s); },
                    [this](TObject* s, const Exception& e) { DoHeartBeatException(s, e); });
            },
            stale);
    }
    // Null unless ArmTimer replaced a terminated timer.
    FreeTimerThread(stale);
}

void TwynWSComponent::StopHeartBeat() {
    TwynLockHold hold(*this);
    // Only switched off and kept, so the next start can reuse it; StopWatchDog takes its timer out
    // and frees it.
    if (FHeartBeatTimer) FHeartBeatTimer->SetEnabled(false);
}

void TwynWSComponent::StartHeartBeatTimeout() {
    // A Timeout of 0 or below means that no timeout is watched, so no timer is made.
    if (FHeartBeat->Timeout < 1) return;
    TwynTimer* stale = nullptr;
    {
        TwynLockHold hold(*this);
        ArmTimer(
            FHeartBeatTimeoutTimer, FHeartBeat->Timeout * 1000,
            [this] {
                return NewTimer(
                    "HeartBeatTimeout", [this](TObject* s) { DoHeartBeatTimeoutTimer(s); },
                    [this](TObject* s, const Exception& e) { DoHeartBeatTimeoutException(s, e); });
            },
            stale);
    }
    FreeTimerThread(stale);
}

void TwynWSComponent::StopHeartBeatTimeout() {
    TwynLockHold hold(*this);
    if (FHeartBeatTimeoutTimer) FHeartBeatTimeoutTimer->SetEnabled(false);
}

void TwynWSComponent::StartWatchDog() {
    if (!GetWatchDog().Enabled) return;
    TwynTimer* stale = nullptr;
    {
        TwynLockHold hold(*this);
        ArmTimer(
            FWatchDogTimer, GetWatchDog().Interval * 1000,
            [this] {
                return NewTimer(
                    "WatchDog", [this](TObject* s) { DoWatchDogTimer(s); },
                    [this](TObject* s, const Exception& e) { DoWatchDogException(s, e); });
            },
            stale);
    }
    FreeTimerThread(stale);
}

void TwynWSComponent::StopWatchDog() {
    // Taken out under the lock, freed outside it: freeing waits for the timer's thread.
    TwynTimer* timer = nullptr;
    {
        TwynLockHold hold(*this);
        // The member is null from here on: a second stop finds nothing to free, and the next
        // StartWatchDog makes a new timer.
        std::swap(timer, FWatchDogTimer);
    }
    FreeTimerThread(timer);
}

void TwynWSComponent::DoWatchDogTimer(TObject*) {
    const int32_t attempts = GetWatchDog().Attempts;
    // Below 1 there is no limit, and the runs are not even counted. With Attempts at 3, the third
    // counted run stops the watchdog.
    if (attempts < 1) return;
    ++FWatchDogAttempts;
    if (FWatchDogAttempts >= attempts) StopWatchDog();
}

void TwynWSComponent::SetNotifyEvents(TwsNotifyEvent aValue) {
    TwynWSComponent_Base::SetNotifyEvents(aValue);
    // The lock keeps a timer from being taken out and freed between the test and the call. A timer
    // not made yet is skipped and gets the mode in NewTimer.
    TwynLockHold hold(*this);
    for (TwynTimer* t : {FHeartBeatTimer, FHeartBeatTimeoutTimer, FWatchDogTimer})
        if (t) t->SetNotifyEvents(aValue);
}

// --- Queued messages

void TwynWSComponent::DoWriteQueuedMessages(TwynWSConnection* Connection) {
    if (Connection == nullptr) return;
    // The levels are emptied in this order, so what was found on level 0 is sent before anything
    // on level 1.
    for (auto level : {qmLevel0, qmLevel1, qmLevel2}) {
        TwynQueueList* queue = Connection->QueueLevel(level);
        // Enabled is asked again for each level, so once the connection goes down during sending,
        // the later levels stay queued.
        if (queue == nullptr || !Connection->Enabled()) continue;
        // Moved out under the queue's lock, so writers go on queueing while these are sent.
        std::vector<std::unique_ptr<TwynQueueObject>> items;
        // Extract gives null on an empty queue, which ends the loop; items queued after that wait
        // for the next call.
        while (auto item = queue->Extract())
            items.push_back(std::move(item));
        for (auto& item : items) {
            switch (item->OpCode) {
            case opText:
                Connection->DoWriteData(item->Text, item->Size, item->Streaming);
                break;
            case opBinary:
                Connection->SendBinaryNow(item->Stream(), item->Size, item->Streaming);
                break;
            case opPing:
                Connection->DoPing(item->Text);
                break;
            default:
                break;
            }
            // Frees the text or stream as soon as it is sent, not when the whole batch is through,
            // so a long queue shrinks while it is being written.
            item.reset();
        }
    }
}

// --- Handshake

void TwynWSComponent::DoEventHandshake(TwynWSConnection* Connection, TStringList& Headers) {
    if (OnHandshake) OnHandshake(Connection, Headers);
}

void TwynWSComponent::DoNotifyHandshake(TwynWSConnection* Connection) {
    if (Connection == nullptr) return;
    // Without synchronizing, the handler runs directly on the calling thread and the list is not
    // used.
    if (NotifyEvents() == neNoSync) {
        DoEventHandshake(Connection, Connection->HeadersResponse());
        return;
    }
    // Added before the synchronized call, since the code run there learns from this list which
    // connections to serve.
    FSyncHandshake->Add(Connection);
    // Both queued modes wait here: the handler may change the headers the handshake then sends.
    SynchronizeMethod([this] {
        // Serves whatever is waiting, including connections added by other threads. The call made
        // for one of those may then find the list empty and end at once, its handler having
        // already run.
        for (;;) {
            TwynWSConnection* next = nullptr;
            {
                TwynThreadListLock hold(*FSyncHandshake);
                if (hold.Items().empty()) break;
                next = static_cast<TwynWSConnection*>(hold.Items().front());
                // Taken out and the list's lock released before the handler runs, so a slow
                // handler does not block other threads from adding, and no connection is served
                // twice for one entry.
                hold.Items().erase(hold.Items().begin());
            }
            DoEventHandshake(next, next->HeadersResponse());
        }
    });
}

} // namespace wyn
