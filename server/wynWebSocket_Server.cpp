/*
 * Runs a WebSocket server component on an inner HTTP server. SetActive installs TLS, I/O handler
 * and scheduler in the inner server before starting it, and the inner server's hooks then drive
 * the rest: a connect builds a connection object, fills it from the option groups and parks it in
 * the context's data slot, its callbacks raise the component's events, and a disconnect takes it
 * out of the slot again. That slot changes under the contexts list's lock; senders take strong
 * references under it and write after letting it go. Start, stop and restart can run on threads of
 * their own, which are joined before the component goes.
 */
#include "server/wynWebSocket_Server.h"

#include "foundation/wynBase_Classes.h"
#include "platform/rtl/BestEffort.h"

#include <algorithm>
#include <limits>
#include <typeinfo>

#include "foundation/wynBase_Helpers.h"
#include "foundation/wynWebSocket_Helpers.h"
#include "platform/net/IdExceptions.h"
#include "platform/net/IdIntercept.h"
#include "platform/net/IdSSL.h"
#include "platform/net/IdSchedulerOfThread.h"
#include "platform/net/IdServerIOHandler.h"
#include "platform/net/IdStack.h"
#include "platform/rtl/BestEffort.h"
#include "server/wynWebSocket_Server_HandShake.h"
#include "transport/wynIdSSLOpenSSL.h"
#include "transport/wynIdSSLOpenSSLHeaders.h"
#include "transport/wynIdSSLOpenSSL_IOHandler.h"
#include "transport/wynIndy_IOHandler_IO_OpenSSL.h"
#include "transport/wynIndy_IOHandler_IO_Server.h"
#include "transport/wynIndy_IOHandler_IO_Server_OpenSSL.h"
#include "transport/wynIndy_Scheduler_IO.h"
#include "websocket/wynWebSocket_Client_Rules.h"
#include "websocket/wynWebSocket_LoadBalancer_Client.h"

namespace wyn {

namespace {

// How long a refused peer's queue may stay unsent without a WriteTimeOut, ms.
constexpr int32_t kDefaultSendQueueTimeOut = 5000;

// A comma list as its trimmed, non-empty entries.
std::vector<std::string> CommaEntries(const std::string& aText) {
    // The loop runs while start is at most the length, so the piece after a final comma is looked
    // at too and dropped as empty. "a, ,b" gives "a" and "b"; an empty text makes one pass, finds
    // an empty entry and returns an empty list. After the last entry start is the length plus one,
    // which ends the loop.
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= aText.size()) {
        size_t end = aText.find(',', start);
        if (end == std::string::npos) end = aText.size();
        std::string entry = Trim(aText.substr(start, end - start));
        if (!entry.empty()) out.push_back(std::move(entry));
        start = end + 1;
    }
    return out;
}

// An exact comparison, case included, by a linear walk. DoBroadcast calls it for each target, so
// its cost is targets times list entries.
bool Listed(const std::vector<std::string>& aList, const std::string& aGuid) {
    return std::find(aList.begin(), aList.end(), aGuid) != aList.end();
}

// The text of any exception.
std::string MessageOf(const std::exception& E) {
    // The library's own exceptions carry their text in Message(); exceptions of the standard
    // library or other code answer through what().
    if (auto* e = dynamic_cast<const Exception*>(&E)) return e->Message();
    return E.what();
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Option groups

void TwynWSOptionsServer::Assign(const TPersistent* Source) {
    // Plain settings sit in the TValues base and are copied in one assignment, so a setting added
    // there is carried along without a change here. The read time-out is an atomic outside
    // TValues, which has no copy assignment, and is loaded and stored by hand. A source of another
    // type goes to the base class.
    if (auto* src = dynamic_cast<const TwynWSOptionsServer*>(Source)) {
        static_cast<TValues&>(*this) = *src;
        FReadTimeOut = src->FReadTimeOut.load();
        return;
    }
    TPersistent::Assign(Source);
}

// A value below 1 counts as 1 and is written back, so that later readers see the value in effect:
// 0 is returned as 1 and stored as 1. Atomic because connection threads may ask while the
// application sets it.
int32_t TwynWSOptionsServer::ReadTimeOut() {
    int32_t value = FReadTimeOut.load();
    if (value < 1) {
        value = 1;
        FReadTimeOut.store(value);
    }
    return value;
}

void TwynWSSecurity_Options::Assign(const TPersistent* Source) {
    if (auto* src = dynamic_cast<const TwynWSSecurity_Options*>(Source)) {
        static_cast<TValues&>(*this) = *src;
        return;
    }
    TPersistent::Assign(Source);
}

void TwynWSThreadPool_Options::Assign(const TPersistent* Source) {
    if (auto* src = dynamic_cast<const TwynWSThreadPool_Options*>(Source)) {
        static_cast<TValues&>(*this) = *src;
        return;
    }
    TPersistent::Assign(Source);
}

void TwynWSIOHandler_IO_Options::Assign(const TPersistent* Source) {
    if (auto* src = dynamic_cast<const TwynWSIOHandler_IO_Options*>(Source)) {
        static_cast<TValues&>(*this) = *src;
        return;
    }
    TPersistent::Assign(Source);
}

// The base class copies the settings both engines share and deals with a source it does not know,
// so no further fallback stands here. A source that is an IO options object but not an IOCP one
// fills just the shared part.
void TwynWSIOHandler_IOCP_Options::Assign(const TPersistent* Source) {
    TwynWSIOHandler_IO_Options::Assign(Source);
    if (auto* src = dynamic_cast<const TwynWSIOHandler_IOCP_Options*>(Source))
        static_cast<TValues&>(*this) = *src;
}

void TwynWSIOHandler_EPOLL_Options::Assign(const TPersistent* Source) {
    TwynWSIOHandler_IO_Options::Assign(Source);
    if (auto* src = dynamic_cast<const TwynWSIOHandler_EPOLL_Options*>(Source))
        static_cast<TValues&>(*this) = *src;
}

// Both engine groups exist from construction on, whichever engine is chosen, so Assign and the
// code that reads the options use them without a null check.
TwynWSIOHandler_Options::TwynWSIOHandler_Options()
    : FIOCP(std::make_unique<TwynWSIOHandler_IOCP_Options>()),
      FEPOLL(std::make_unique<TwynWSIOHandler_EPOLL_Options>()) {}

TwynWSIOHandler_Options::~TwynWSIOHandler_Options() = default;

// The engine groups are copied in place rather than replaced: each object keeps its own two
// groups, and references already handed out by IOCP() and EPOLL() stay good.
void TwynWSIOHandler_Options::Assign(const TPersistent* Source) {
    if (auto* src = dynamic_cast<const TwynWSIOHandler_Options*>(Source)) {
        static_cast<TValues&>(*this) = *src;
        FIOCP->Assign(src->FIOCP.get());
        FEPOLL->Assign(src->FEPOLL.get());
        return;
    }
    TPersistent::Assign(Source);
}

TwynWSLoadBalancerServer_Options::TwynWSLoadBalancerServer_Options()
    : FBindings(std::make_unique<TStringList>()) {}

TwynWSLoadBalancerServer_Options::~TwynWSLoadBalancerServer_Options() = default;

// The list of bindings is held through an owning pointer outside TValues, so its contents are
// assigned separately and the two objects share nothing afterwards.
void TwynWSLoadBalancerServer_Options::Assign(const TPersistent* Source) {
    if (auto* src = dynamic_cast<const TwynWSLoadBalancerServer_Options*>(Source)) {
        static_cast<TValues&>(*this) = *src;
        FBindings->Assign(src->FBindings.get());
        return;
    }
    TPersistent::Assign(Source);
}

void TwynWSFallBack_Flash::Assign(const TPersistent* Source) {
    if (auto* src = dynamic_cast<const TwynWSFallBack_Flash*>(Source)) {
        static_cast<TValues&>(*this) = *src;
        return;
    }
    TPersistent::Assign(Source);
}

void TwynWSFallBack_SSE::Assign(const TPersistent* Source) {
    if (auto* src = dynamic_cast<const TwynWSFallBack_SSE*>(Source)) {
        static_cast<TValues&>(*this) = *src;
        return;
    }
    TPersistent::Assign(Source);
}

TwynWSFallBack_Options::TwynWSFallBack_Options()
    : FFlash(std::make_unique<TwynWSFallBack_Flash>()),
      FServerSentEvents(std::make_unique<TwynWSFallBack_SSE>()) {}

TwynWSFallBack_Options::~TwynWSFallBack_Options() = default;

// There are no plain values at this level; the two groups are copied in place, each by its own
// Assign.
void TwynWSFallBack_Options::Assign(const TPersistent* Source) {
    if (auto* src = dynamic_cast<const TwynWSFallBack_Options*>(Source)) {
        FFlash->Assign(src->FFlash.get());
        FServerSentEvents->Assign(src->FServerSentEvents.get());
        return;
    }
    TPersistent::Assign(Source);
}

void TwynWSHTTP2AlternateService::Assign(const TPersistent* Source) {
    if (auto* src = dynamic_cast<const TwynWSHTTP2AlternateService*>(Source)) {
        static_cast<TValues&>(*this) = *src;
        return;
    }
    TPersistent::Assign(Source);
}

void TwynHTTP2ServerEvents::Assign(const TPersistent* Source) {
    if (auto* src = dynamic_cast<const TwynHTTP2ServerEvents*>(Source)) {
        static_cast<TValues&>(*this) = *src;
        return;
    }
    TPersistent::Assign(Source);
}

void TwynHTTP2ServerSettings::Assign(const TPersistent* Source) {
    if (auto* src = dynamic_cast<const TwynHTTP2ServerSettings*>(Source)) {
        static_cast<TValues&>(*this) = *src;
        return;
    }
    TPersistent::Assign(Source);
}

TwynWSHTTP2Server_Options::TwynWSHTTP2Server_Options()
    : FAltSvc(std::make_unique<TwynWSHTTP2AlternateService>()),
      FEvents(std::make_unique<TwynHTTP2ServerEvents>()),
      FSettings(std::make_unique<TwynHTTP2ServerSettings>()) {}

TwynWSHTTP2Server_Options::~TwynWSHTTP2Server_Options() = default;

// The three nested groups are outside TValues and need a line each. A nested group added to this
// class has to be added here too, or an assigned copy would keep its old settings for it.
void TwynWSHTTP2Server_Options::Assign(const TPersistent* Source) {
    if (auto* src = dynamic_cast<const TwynWSHTTP2Server_Options*>(Source)) {
        static_cast<TValues&>(*this) = *src;
        FAltSvc->Assign(src->FAltSvc.get());
        FEvents->Assign(src->FEvents.get());
        FSettings->Assign(src->FSettings.get());
        return;
    }
    TPersistent::Assign(Source);
}

void TwynHTTPUploadFilesServer::Assign(const TPersistent* Source) {
    if (auto* src = dynamic_cast<const TwynHTTPUploadFilesServer*>(Source)) {
        static_cast<TValues&>(*this) = *src;
        return;
    }
    TPersistent::Assign(Source);
}

TwynWSAuthenticationServer_Basic::TwynWSAuthenticationServer_Basic()
    : FCustomHeaders(std::make_unique<TStringList>()) {}

TwynWSAuthenticationServer_Basic::~TwynWSAuthenticationServer_Basic() = default;

// The user and password settings of the base class come first; the custom headers follow just when
// the source is a server-side object as well.
void TwynWSAuthenticationServer_Basic::Assign(const TPersistent* Source) {
    TwynWSAuthentication_Basic::Assign(Source);
    if (auto* src = dynamic_cast<const TwynWSAuthenticationServer_Basic*>(Source))
        FCustomHeaders->Assign(src->FCustomHeaders.get());
}

// Takes over the reference to the JWT component through the setter, not a copy of the component.
// The watcher is left alone: it belongs to the options object around this one, and each of those
// has its own.
void TwynWSAuthenticationServer_JWT::Assign(const TPersistent* Source) {
    if (auto* src = dynamic_cast<const TwynWSAuthenticationServer_JWT*>(Source)) {
        SetJWT(src->JWT());
        return;
    }
    TPersistent::Assign(Source);
}

// The watcher is kept as well as passed to the present reference, and it is set by
// TwynWSAuthenticationServer_Options once both objects exist.
void TwynWSAuthenticationServer_JWT::SetWatcher(TComponent* aWatcher) {
    FWatcher = aWatcher;
    FJWT.Watch(aWatcher);
}

void TwynWSAuthenticationServer_OAuth::Assign(const TPersistent* Source) {
    if (auto* src = dynamic_cast<const TwynWSAuthenticationServer_OAuth*>(Source)) {
        SetOAuth2(src->OAuth2());
        SetOAuth2Provider(src->OAuth2Provider());
        return;
    }
    TPersistent::Assign(Source);
}

// Both references get the same watcher, so the removal of either component arrives at one place,
// TAuthenticationWatcher::Notification.
void TwynWSAuthenticationServer_OAuth::SetWatcher(TComponent* aWatcher) {
    FWatcher = aWatcher;
    FOAuth2.Watch(aWatcher);
    FOAuth2Provider.Watch(aWatcher);
}

namespace {

// Option groups are not components and so get no notice when a component they refer to is removed.
// This ownerless component gets it for them and passes it to the options' Forget. It holds a plain
// reference to the options, which is valid because the options own the watcher and it goes with
// them.
class TAuthenticationWatcher : public TComponent {
public:
    explicit TAuthenticationWatcher(TwynWSAuthenticationServer_Options& aOptions)
        : TComponent(nullptr), FOptions(aOptions) {}

protected:
    void Notification(TComponent* AComponent, TOperation Operation) override {
        // Without this step the JWT or OAuth settings could go on pointing at a component that has
        // been destroyed.
        if (Operation == opRemove) FOptions.Forget(AComponent);
        TComponent::Notification(AComponent, Operation);
    }

private:
    TwynWSAuthenticationServer_Options& FOptions;
};

} // namespace

TwynWSAuthenticationServer_Options::TwynWSAuthenticationServer_Options()
    : FAuthUsers(std::make_unique<TStringList>()), FURL(std::make_unique<TwynWSAuthenticationServer_URL>()),
      FSession(std::make_unique<TwynWSAuthenticationServer_Session>()),
      FBasic(std::make_unique<TwynWSAuthenticationServer_Basic>()),
      FJWT(std::make_unique<TwynWSAuthenticationServer_JWT>()),
      FOAuth(std::make_unique<TwynWSAuthenticationServer_OAuth>()),
      FWatcher(new TAuthenticationWatcher(*this)) {
    // Done in the body, when all members have been built: the watcher and both groups have to
    // exist before they can be linked.
    FJWT->SetWatcher(FWatcher.get());
    FOAuth->SetWatcher(FWatcher.get());
}

TwynWSAuthenticationServer_Options::~TwynWSAuthenticationServer_Options() = default;

// Unlike most groups here, the base class is asked first and also handles a source of an unknown
// type. FWatcher is not copied, since it is tied by reference to this very object.
void TwynWSAuthenticationServer_Options::Assign(const TPersistent* Source) {
    TwynWSAuthentication_Options::Assign(Source);
    if (auto* src = dynamic_cast<const TwynWSAuthenticationServer_Options*>(Source)) {
        static_cast<TValues&>(*this) = *src;
        FAuthUsers->Assign(src->FAuthUsers.get());
        FURL->Assign(src->FURL.get());
        FSession->Assign(src->FSession.get());
        FBasic->Assign(src->FBasic.get());
        FJWT->Assign(src->FJWT.get());
        FOAuth->Assign(src->FOAuth.get());
    }
}

// ---------------------------------------------------------------------------------------------------
// The server-side connection

TwynWSConnectionServer::TwynWSConnectionServer() {
    // RFC 6455 has clients mask their frames and servers send theirs unmasked. PrepareConnection
    // sets the same value again when the server takes the connection up.
    Masked = false;
}

TwynWSConnectionServer::~TwynWSConnectionServer() = default;

// Made at the first use, once even when two threads ask together. GetURL tests the pointer instead
// of calling this, so asking for the URL does not create an empty list.
TIdHeaderList& TwynWSConnectionServer::HeadersRequest() {
    std::call_once(FHeadersRequestOnce, [this] { FHeadersRequest = std::make_unique<TIdHeaderList>(); });
    return *FHeadersRequest;
}

std::string TwynWSConnectionServer::GetURL() {
    std::lock_guard<std::mutex> hold(FURLLock);
    // Kept once known; the request lines may not have been read yet.
    if (FURL.empty() && FHeadersRequest) {
        // The GET line is tried first and the POST line after it. When neither is there the result
        // stays empty and is not held as final, so a later call looks again. The text is returned
        // by value, so the caller's copy does not depend on the lock.
        FURL = GetGETRequestPath(*FHeadersRequest);
        if (FURL.empty()) FURL = GetPOSTRequestPath(*FHeadersRequest);
    }
    return FURL;
}

// The mark comes before the callback, because the code the callback reaches may already send:
// DoBroadcast leaves out connections that are not enabled. Update type 1 is the one StateChanged
// turns into the connect event.
void TwynWSConnectionServer::EnableConnection() {
    SetEnabled(true);
    if (OnUpdate) OnUpdate(this, 1);
}

// Puts the throttler at the head of the intercept chain: TCP connection, throttler, then whatever
// was there before, such as the log intercept. The throttler is linked to its successor before it
// is installed, so no data can pass it without reaching the rest of the chain. Without a TCP
// connection nothing happens.
void TwynWSConnectionServer::SetThrottle(int32_t aBitsPerSec) {
    TIdTCPConnection* tcp = GetTCPConnection();
    if (tcp == nullptr) return;
    FThrottle = TOwned<TIdInterceptThrottler>(new TIdInterceptThrottler(nullptr));
    FThrottle->SetBitsPerSec(aBitsPerSec);
    FPreviousIntercept = tcp->Intercept();
    FThrottle->SetIntercept(FPreviousIntercept);
    tcp->SetIntercept(FThrottle.get());
}

// Undoes SetThrottle, and does nothing if there is no throttle. It has to run before
// ReleaseSocket, while the TCP connection can still be reached through this object, or the
// connection would keep a pointer to a freed intercept.
void TwynWSConnectionServer::ReleaseThrottle() {
    if (!FThrottle) return;
    if (TIdTCPConnection* tcp = GetTCPConnection())
        if (tcp->Intercept() == FThrottle.get()) tcp->SetIntercept(FPreviousIntercept);
    // The throttler does not own the earlier intercept, so it is unlinked from it before being
    // freed. The remembered pointer is cleared too, as that intercept may go at a time of its own.
    FThrottle->SetIntercept(nullptr);
    FThrottle.reset();
    FPreviousIntercept = nullptr;
}

void TwynWSConnectionServer::ReleaseSocket() {
    // A writer inside its message holds the main lock: it finishes on the socket first; so does a
    // disconnect from another thread (DisconnectPeer).
    TwynConnectionLock hold(*this);
    DetachSocket();
    // The connection is over: its memory goes now, not when the free sweep lets go of the object.
    ReleaseBuffers();
    // Upload streams that are still here belong to requests that did not finish; dropping the
    // owning pointers frees them. Finished ones were taken out by OnHTTP2PostStreamRaised.
    HTTP2PostStreams.clear();
}

void TwynWSConnectionServer::DisconnectPeer(bool aCallOnDisconnectIfClosed) {
    // With no context, or on the context's own thread, the base class closes directly. On the
    // other path aCallOnDisconnectIfClosed plays no part: the end is reported when the
    // connection's own thread comes to HandleDisconnect.
    TIdContext* owner = Context();
    if (owner == nullptr || TIdContext::Current() == owner) {
        TwynWSConnection_Indy::DisconnectPeer(aCallOnDisconnectIfClosed);
        return;
    }
    // Another thread than the connection's own, which may be reading the socket or closing it itself
    // at this moment, and frees the TCP connection after that. The socket is shut down (a read or write
    // under way wakes with an error) and the connection marked disconnected; its own thread then closes
    // it. The main lock keeps the TCP connection: the owner lets go of it under that lock.
    for (auto level : {qmLevel2, qmLevel1, qmLevel0})
        if (TwynQueueList* queue = QueueLevel(level)) queue->FreeObjects();
    // Marked before waiting for the lock, so that broadcasts and group adds, which test the mark,
    // already leave this connection out while a writer is still being woken.
    SetDisconnected(true);
    // A writer stalled on a peer that reads nothing would hold the lock for good.
    WakeStalledWriter();
    TwynConnectionLock hold(*this);
    AbortSocket();
}

// ---------------------------------------------------------------------------------------------------
// Groups

void TwynWSServerGroupClientItem::SetConnection(const TwynWSConnectionPtr& Value) {
    // The item's ID is the connection's Guid, which is the key Add and Remove look members up by,
    // so the two are set together. A null connection gives an empty ID. The shared pointer keeps
    // the connection object alive as long as it is a member.
    FConnection = Value;
    SetID(Value ? Value->Guid() : std::string());
}

// Returns false for null and for a connection that is a member already. Lookup and insertion share
// one hold of the lock, so two threads adding the same connection cannot both succeed, and the
// added event is raised once.
bool TwynWSServerGroups_Clients::Add(TwynWSConnection* aConnection) {
    if (aConnection == nullptr) return false;
    const std::string guid = aConnection->Guid();
    TwynThreadListLock hold(*this);
    if (GetItem(guid)) return false;
    auto* item = new TwynWSServerGroupClientItem;
    item->SetConnection(aConnection->weak_from_this().lock());
    AddItem(item);
    return true;
}

bool TwynWSServerGroups_Clients::Remove(TwynWSConnection* aConnection) {
    if (aConnection == nullptr) return false;
    // Declared before the lock on purpose: locals are destroyed in reverse order, so the list is
    // unlocked first and this reference dropped afterwards.
    TwynWSConnectionPtr last;
    TwynThreadListLock hold(*this);
    auto* item = dynamic_cast<TwynWSServerGroupClientItem*>(GetItem(aConnection->Guid()));
    if (item == nullptr) return false;
    // The member's reference goes after the lock: it may be the connection's last one.
    last = item->Connection();
    return DeleteItem(aConnection->Guid());
}

TwynWSServerGroupClientItem* TwynWSServerGroups_Clients::GetClientByIndex(int Index) {
    return dynamic_cast<TwynWSServerGroupClientItem*>(GetItemByIndex(Index));
}

// Gives strong references, so the caller can write to the members without the lock, and a member
// that leaves or closes meanwhile stays a valid object until the vector goes.
std::vector<TwynWSConnectionPtr> TwynWSServerGroups_Clients::Snapshot() {
    std::vector<TwynWSConnectionPtr> out;
    TwynThreadListLock hold(*this);
    for (void* entry : hold.Items())
        if (auto* item = dynamic_cast<TwynWSServerGroupClientItem*>(ObjectOf(entry)))
            if (item->Connection()) out.push_back(item->Connection());
    return out;
}

TwynWSServerGroupItem::~TwynWSServerGroupItem() = default;

// The member list is made at the first use, and call_once keeps two threads from making two of
// them.
TwynWSServerGroups_Clients& TwynWSServerGroupItem::Clients() {
    std::call_once(FClientsOnce, [this] { FClients = std::make_unique<TwynWSServerGroups_Clients>(); });
    return *FClients;
}

// Works together with HandleDisconnect, which marks a connection disconnected and then takes it
// out of the groups, while this adds and then tests the mark. Whatever the interleaving, either
// that removal finds the member or the second test here sees the mark. The added event is raised
// outside the member list's lock and not for a duplicate.
bool TwynWSServerGroupItem::Add(TwynWSConnection* aConnection) {
    if (aConnection == nullptr || aConnection->Disconnected()) return false;
    if (!Clients().Add(aConnection)) return false;
    // A connection that closed meanwhile has already left every group: it must not stay in this one.
    if (aConnection->Disconnected()) {
        Clients().Remove(aConnection);
        return false;
    }
    if (OnClientAdded) OnClientAdded(this, this, aConnection);
    return true;
}

// The removed event follows a real removal, so it is not raised for a connection that was no
// member. That lets TwynWSServerGroups::Remove ask each group without checking first.
bool TwynWSServerGroupItem::Remove(TwynWSConnection* aConnection) {
    if (!Clients().Remove(aConnection)) return false;
    if (OnClientRemoved) OnClientRemoved(this, this, aConnection);
    return true;
}

void TwynWSServerGroupItem::DoBroadCast(const std::string& aMessage) {
    // One shared copy of the text serves all queued sends and lives until the last of them lets
    // go. Without a pump the members are written one after the other on the caller's thread, so a
    // slow one delays those behind it.
    const auto text = std::make_shared<const std::string>(aMessage);
    for (const TwynWSConnectionPtr& c : Clients().Snapshot()) {
        if (c->Freed() || c->Disconnected()) continue;
        try {
            if (SendPump)
                SendPump->Send(c, {opText, text, nullptr, 0, stmNone});
            else
                c->WriteData(aMessage, 0, stmNone);
        } catch (...) {
            // One failing member does not keep the text from the others.
        }
    }
}

// Returns plain pointers collected under the lock, so that callers can raise events and send
// without it. They stay valid because groups are not removed while the list exists.
std::vector<TwynWSServerGroupItem*> TwynWSServerGroups::Groups() {
    std::vector<TwynWSServerGroupItem*> out;
    TwynThreadListLock hold(*this);
    // Walks from the newest group to the oldest. The test comes before the decrement: with 3
    // groups the body sees 2, 1, 0, and with none it does not run, so the unsigned index is not
    // used after it wraps.
    for (size_t i = hold.Items().size(); i-- > 0;)
        if (auto* g = dynamic_cast<TwynWSServerGroupItem*>(ObjectOf(hold.Items()[i]))) out.push_back(g);
    return out;
}

bool TwynWSServerGroups::Add(const std::string& aGroupName, TwynWSConnection* aConnection) {
    // Remove and BroadCast test this mark before anything else. A server that uses no groups thus
    // pays one atomic read per closing connection instead of a lock and a walk.
    FInitialized = true;
    TwynWSServerGroupItem* group = nullptr;
    {
        // Lookup and creation happen under one hold of the lock, so two threads adding to the same
        // new name end up in the same group.
        TwynThreadListLock hold(*this);
        group = GetGroupByName(aGroupName);
        if (group == nullptr) {
            group = new TwynWSServerGroupItem;
            group->SetID(aGroupName);
            group->SendPump = SendPump;
            // The callbacks and the pump are set before AddItem makes the group visible, so even
            // its first member is reported. They capture this list, which outlives the groups it
            // holds.
            group->OnClientAdded = [this](TObject*, const TwynWSServerGroupItem* g,
                                          const TwynWSConnection* c) { DoClientAdded(g, c); };
            group->OnClientRemoved = [this](TObject*, const TwynWSServerGroupItem* g,
                                            const TwynWSConnection* c) { DoClientRemoved(g, c); };
            AddItem(group);
        }
    }
    // Groups stay until the list goes, so the group outlives the lock.
    return group->Add(aConnection);
}

// Asks each group, since a connection may be in several; it raises one removed event for each
// group it really was in.
void TwynWSServerGroups::Remove(TwynWSConnection* aConnection) {
    if (!FInitialized.load()) return;
    for (TwynWSServerGroupItem* g : Groups())
        g->Remove(aConnection);
}

// Each matching group sends to its own members, so a connection that belongs to two groups
// matching the mask gets the message twice.
void TwynWSServerGroups::BroadCast(const std::string& aGroupMask, const std::string& aMessage) {
    if (!FInitialized.load()) return;
    for (TwynWSServerGroupItem* g : Groups())
        if (MatchesMaskText(g->ID(), aGroupMask)) g->BroadCast(aMessage);
}

TwynWSServerGroupItem* TwynWSServerGroups::GetGroupByName(const std::string& aGroupName) {
    return dynamic_cast<TwynWSServerGroupItem*>(GetItem(aGroupName));
}

TwynWSServerGroupItem* TwynWSServerGroups::GetGroupByIndex(int Index) {
    return dynamic_cast<TwynWSServerGroupItem*>(GetItemByIndex(Index));
}

void TwynWSServerGroups::DoClientAdded(const TwynWSServerGroupItem* aGroup,
                                       const TwynWSConnection* aConnection) {
    if (OnClientAdded) OnClientAdded(this, aGroup, aConnection);
}

void TwynWSServerGroups::DoClientRemoved(const TwynWSServerGroupItem* aGroup,
                                         const TwynWSConnection* aConnection) {
    if (OnClientRemoved) OnClientRemoved(this, aGroup, aConnection);
}

// ---------------------------------------------------------------------------------------------------
// The inner HTTP server

bool TwynWSHTTPCustomServer::DoQuerySSLPort(int32_t aPort) {
    // Without a handler the answer is true for any port. With one it starts as false, so a handler
    // that leaves the variable untouched means a plain port.
    bool ssl = !OnQuerySSLPort;
    if (OnQuerySSLPort) OnQuerySSLPort(aPort, ssl);
    return ssl;
}

bool TwynWSHTTPCustomServer::DoExecute(TIdContext* AContext) {
    if (!OnExecute || !AContext) return TIdCustomHTTPServer::DoExecute(AContext);
    // The handler does the connection's work for this round; the result then tells the inner
    // server whether the context is to be run again. Without a handler the request is served as
    // ordinary HTTP by the base class. The comparison by typeid takes the plain socket handler
    // itself and not classes derived from it, which dynamic_cast would let in.
    OnExecute(AContext);
    TIdTCPConnection* tcp = AContext->Connection();
    TIdIOHandler* io = tcp ? tcp->IOHandler() : nullptr;
    // A plain socket on a thread per connection: what the last read saw, without reading again (a TLS
    // handler, and the IO engine's, keep their own answer).
    if (io && !SchedulerIsIO() && typeid(*io) == typeid(TIdIOHandlerStack))
        return static_cast<TIdIOHandlerStack*>(io)->TIdIOHandlerSocket::Connected();
    return tcp && tcp->Connected();
}

// Decides between TLS and plain text by the port the peer came in on. This has to happen before
// the base class goes on with the connection, because pass-through tells the handler to leave the
// bytes as they are. A context without a binding is asked about as port 0.
void TwynWSHTTPCustomServer::ContextConnected(TIdContext* AContext) {
    TIdTCPConnection* tcp = AContext ? AContext->Connection() : nullptr;
    if (auto* tls = dynamic_cast<TIdSSLIOHandlerSocketBase*>(tcp ? tcp->IOHandler() : nullptr)) {
        TIdSocketHandle* binding = AContext->Binding();
        tls->SetPassThrough(!DoQuerySSLPort(binding ? int32_t(binding->Port()) : 0));
    }
    TIdHTTPServer::ContextConnected(AContext);
}

// Answers for the IO engine's TLS handler by whether it is passing bytes through; connections on
// other handlers are left to the base class.
bool TwynWSHTTPCustomServer::IsSecureConnection(TIdContext* AContext) {
    TIdTCPConnection* tcp = AContext ? AContext->Connection() : nullptr;
    if (auto* tls = dynamic_cast<TwynIndy_IOHandler_IO_OpenSSL*>(tcp ? tcp->IOHandler() : nullptr))
        return !tls->PassThrough();
    return TIdHTTPServer::IsSecureConnection(AContext);
}

void TwynWSHTTPCustomServer::Startup() {
    TIdHTTPServer::Startup();
    if (OnStartup) OnStartup(this);
}

void TwynWSHTTPCustomServer::Shutdown() {
    // A failure of the base class is held until OnShutdown has run, so the load-balancer link and
    // the watchdog secret are put away even when the inner server did not stop cleanly. The caller
    // then still gets the exception.
    std::exception_ptr failure;
    try {
        TIdHTTPServer::Shutdown();
    } catch (...) {
        failure = std::current_exception();
    }
    if (OnShutdown) OnShutdown(this);
    if (failure) std::rethrow_exception(failure);
}

// ---------------------------------------------------------------------------------------------------
// Start, stop and restart threads

TServerThread::TServerThread(TwynWSServer_Indy_Base* aServer, const std::string& aMethod)
    : TThread(true), FServer(aServer), FMethod(aMethod) {
    // The thread is created suspended. StartServerThread starts it after putting it in its list,
    // so a thread that runs can be found by JoinServerThreads.
    SetThreadName("TServerThread " + aMethod);
}

// Runs one action, chosen by its name; an unknown name does nothing. Exceptions are turned into
// the component's exception event here, because no caller is left above a thread to catch them.
// The starting branches test for destruction first, since the component may have begun to go
// between the request and this moment.
void TServerThread::Execute() {
    TwynWSServer_Indy_Base* server = FServer;
    try {
        if (FMethod == "start") {
            if (!server->IsDestroyingServer()) server->SetActive(true);
        } else if (FMethod == "stop") {
            server->SetActive(false);
        } else if (FMethod == "restart") {
            // The stop and the start run here, one after the other: the component joins this thread
            // before it goes, so neither can run on a freed component.
            if (server->Active()) server->SetActive(false);
            if (!server->IsDestroyingServer()) server->SetActive(true);
        } else if (FMethod == "watchdog start" || FMethod == "watchdog restart") {
            server->WatchDogActivate(FMethod == "watchdog restart");
        }
    } catch (const Exception& E) {
        server->DoException(nullptr, E.Message(), &E);
    } catch (const std::exception& E) {
        server->DoException(nullptr, E.what(), nullptr);
    }
}

// ---------------------------------------------------------------------------------------------------
// The component: construction and settings

TwynWSServer_Indy_Base::TwynWSServer_Indy_Base(TComponent* aOwner)
    : TwynWSComponent_Server(aOwner), FOptions(std::make_unique<TwynWSOptionsServer>()),
      FSecurityOptions(std::make_unique<TwynWSSecurity_Options>()),
      FQueueOptions(std::make_unique<TwynWSQueueServer_Options>()),
      FSSLOptions(std::make_unique<TwynWSSSL_Options>()),
      FThreadPoolOptions(std::make_unique<TwynWSThreadPool_Options>()),
      FIOHandlerOptions(std::make_unique<TwynWSIOHandler_Options>()),
      FHTTPUploadFiles(std::make_unique<TwynHTTPUploadFilesServer>()),
      FHTTP2Options(std::make_unique<TwynWSHTTP2Server_Options>()),
      FAuthentication(std::make_unique<TwynWSAuthenticationServer_Options>()),
      FFallBack(std::make_unique<TwynWSFallBack_Options>()),
      FLoadBalancer(std::make_unique<TwynWSLoadBalancerServer_Options>()) {
    // Set after the options object is built, as this server's own start value. SetActive hands it
    // to the thread pool scheduler at each activation, so a change takes effect at the next start.
    FThreadPoolOptions->PoolSize = 32;
    Extensions().SetMode(appServer);
}

// Most of this has been done by BeforeDestruction; the destructor then frees what the component
// still owns. Joining a second time costs nothing, because with FClosing set no new thread is
// listed and an empty list returns at once. The handlers and schedulers detach themselves from the
// inner server if one is still bound.
TwynWSServer_Indy_Base::~TwynWSServer_Indy_Base() {
    FClosing = true;
    FDestroying = true;
    JoinServerThreads();
    FreeSSLHandler();
    FreeIOCPHandler();
    FreeIOScheduler();
    TObject::Free(FThreadPoolScheduler);
    FThreadPoolScheduler = nullptr;
    TObject::Free(FLogIntercept);
    FLogIntercept = nullptr;
    TObject::Free(FClientLoadBalancer);
    FClientLoadBalancer = nullptr;
}

void TwynWSServer_Indy_Base::BeforeDestruction() {
    // No start, restart or upkeep from here on; the connections still end as in a stop, through their
    // own disconnect path, while everything that path reaches is whole.
    FClosing = true;
    JoinServerThreads();
    // The connections end before the timers and lists they reach go.
    if (FTCPServerBound && FTCPServerBound->Active()) {
        RunTeardownStep([&] { FTCPServerBound->SetActive(false); });
        FTCPServerBound->Bindings().Clear();
    }
    // Set after the connections have ended, because ReportConnectionEnd raises no disconnect event
    // once it is true. Set any earlier, the closes above would pass without the application
    // hearing of them.
    FDestroying = true;
    StopUpkeep();
    // Its workers may be inside a write that reaches the component: joined outside every lock.
    TwynWSSendPump* pump = nullptr;
    {
        std::lock_guard<std::mutex> hold(FLazyLock);
        pump = FSendPump.get();
    }
    if (pump) pump->Stop();
    TwynWSComponent_Server::BeforeDestruction();
}

// While the component is being loaded or designed, properties are kept in fields and touch no real
// server. Active, SetActive and ThreadPool ask this, and Loaded applies the kept values
// afterwards.
bool TwynWSServer_Indy_Base::Storing() const {
    return ComponentState().Contains(csLoading) || ComponentState().Contains(csDesigning);
}

int32_t TwynWSServer_Indy_Base::Port() {
    return int32_t(GetTCPServer()->DefaultPort());
}

void TwynWSServer_Indy_Base::SetPort(int32_t Value) {
    // A 16-bit port: a wider value would wrap to some other port.
    if (Value < 0 || Value > 65535)
        throw EArgumentOutOfRangeException(Format("Port %d is outside 0 to 65535.", {Value}));
    // Without the check 70000 would come out as 70000 - 65536 = 4464. The ends of the range, 0 and
    // 65535, both pass.
    GetTCPServer()->SetDefaultPort(TIdPort(Value));
}

int32_t TwynWSServer_Indy_Base::MaxConnections() {
    return GetTCPServer()->MaxConnections;
}

void TwynWSServer_Indy_Base::SetMaxConnections(int32_t Value) {
    GetTCPServer()->MaxConnections = Value;
}

// Made at the first use and bound to the component before the lock is released, so no caller gets
// a client without its callbacks. The component owns it and frees it in its destructor.
TwynWSLoadBalancerClient& TwynWSServer_Indy_Base::ClientLoadBalancer() {
    std::lock_guard<std::mutex> hold(FLazyLock);
    if (!FClientLoadBalancer) {
        FClientLoadBalancer = new TwynWSLoadBalancerClient(nullptr);
        BindLoadBalancerClient(*FClientLoadBalancer);
    }
    return *FClientLoadBalancer;
}

// Uses SendPumpLocked and not SendPump, because FLazyLock is already held here and is not
// recursive. Asking for the groups also brings the pump's limits up to date.
TwynWSServerGroups& TwynWSServer_Indy_Base::Groups() {
    std::lock_guard<std::mutex> hold(FLazyLock);
    if (!FGroups) FGroups = std::make_unique<TwynWSServerGroups>();
    FGroups->SendPump = &SendPumpLocked();
    return *FGroups;
}

TwynWSSendPump& TwynWSServer_Indy_Base::SendPump() {
    std::lock_guard<std::mutex> hold(FLazyLock);
    return SendPumpLocked();
}

// The caller holds FLazyLock. The time limit is the option where it is positive and the default
// otherwise: a WriteTimeOut of 2000 gives 2000 ms, one of 0 gives 5000 ms.
TwynWSSendPump& TwynWSServer_Indy_Base::SendPumpLocked() {
    if (!FSendPump) FSendPump = std::make_unique<TwynWSSendPump>();
    // Read at each use, so that a changed option holds for the next broadcast.
    FSendPump->SetLimits(FOptions->SendQueueSize,
                         FOptions->WriteTimeOut > 0 ? FOptions->WriteTimeOut : kDefaultSendQueueTimeOut);
    return *FSendPump;
}

// Made when the application first asks for it. HandleConnect looks at the pointer itself, so a
// server whose throttle was not asked for has none created by its connections.
TwynWSThrottle& TwynWSServer_Indy_Base::Throttle() {
    std::lock_guard<std::mutex> hold(FLazyLock);
    if (!FThrottle) FThrottle = std::make_unique<TwynWSThrottle>();
    return *FThrottle;
}

// Counts the contexts of the inner server: TCP connections, including those whose handshake is not
// finished. The connections of HTTP/2 streams are not in this number, though ConnectionsSnapshot
// lists them.
int TwynWSServer_Indy_Base::Count() {
    return GetTCPServer()->Contexts()->Count();
}

// Outside loading and design the answer is the scheduler really in place and not the stored wish,
// so it is false while the IO scheduler serves.
bool TwynWSServer_Indy_Base::ThreadPool() {
    if (Storing()) return FThreadPool;
    return dynamic_cast<TIdSchedulerOfThreadPool*>(GetTCPServer()->Scheduler()) != nullptr;
}

// The wish is stored first, for Loaded to apply. Outside loading and design the pool scheduler is
// made and installed at once; it has no owner, so the component has to free it itself.
void TwynWSServer_Indy_Base::SetThreadPool(bool Value) {
    FThreadPool = Value;
    if (ComponentState().Contains(csLoading)) return;
    if (ComponentState().Contains(csDesigning)) return;
    TwynWSHTTPCustomServer* tcp = GetTCPServer();
    if (Value) {
        if (!FThreadPoolScheduler) FThreadPoolScheduler = new TIdSchedulerOfThreadPool(nullptr);
        tcp->SetScheduler(FThreadPoolScheduler);
    } else if (FThreadPoolScheduler) {
        // Taken out of the server before it is freed, and just if it is the one in use, since
        // another scheduler may have been installed in its place.
        if (tcp->Scheduler() == FThreadPoolScheduler) tcp->SetScheduler(nullptr);
        TObject::Free(FThreadPoolScheduler);
        FThreadPoolScheduler = nullptr;
    }
}

// The base class ends the loading state first; before that, the getters would return the stored
// values and the comparisons would find nothing to do. The pool is applied before activation,
// because the scheduler has to be in place when the server starts. In design mode the getters
// still return the stored values, so nothing starts.
void TwynWSServer_Indy_Base::Loaded() {
    TwynWSComponent_Server::Loaded();
    if (FThreadPool != ThreadPool()) SetThreadPool(FThreadPool);
    if (FActive != Active()) SetActive(FActive);
}

// Keeps a borrowed pointer next to GetTCPServer, because that one creates a server when there is
// none, which teardown must not do. The hooks capture this component, so the inner server has to
// be stopped or freed before the component goes.
void TwynWSServer_Indy_Base::BindTCPServer(TwynWSHTTPCustomServer& aServer) {
    FTCPServerBound = &aServer;
    aServer.OnConnect = [this](TIdContext* c) { HandleConnect(c); };
    aServer.OnDisconnect = [this](TIdContext* c) { HandleDisconnect(c); };
    aServer.OnException = [this](TIdContext* c, const std::exception& e) { HandleServerException(c, e); };
    aServer.OnExecute = [this](TIdContext* c) { HandleExecute(c); };
    aServer.OnStartup = [this](TObject*) { DoStartup(); };
    aServer.OnShutdown = [this](TObject*) { DoShutdown(); };
    aServer.OnQuerySSLPort = [this](int32_t aPort, bool& aSSL) { QuerySSLPort(aPort, aSSL); };
}

// ---------------------------------------------------------------------------------------------------
// Activation

bool TwynWSServer_Indy_Base::Active() {
    if (Storing()) return FActive;
    return GetTCPServer()->Active();
}

void TwynWSServer_Indy_Base::SetActive(bool Value) {
    if (Storing()) {
        FActive = Value;
        return;
    }
    // One activation at a time; its own lock rather than the component's, which connection threads
    // take while the stop waits for them.
    std::lock_guard<std::recursive_mutex> hold(FActiveLock);
    // Recorded before the early return, so the wish is known even when the server is running
    // already. It is what Stop clears ahead of its thread to hold the watchdog back.
    FActiveWanted = Value;
    TwynWSHTTPCustomServer* tcp = GetTCPServer();
    if (Value && tcp->Active()) return;
    if (Value) {
        // A completion-port handler only takes the IO scheduler, so that one comes first.
        if (FIOHandlerOptions->IOHandlerType != iohDefault) ApplyScheduler();
        ApplySSLHandler();
        // The pool's sizes are passed on at each start, so changed options hold from the next
        // activation. This is skipped when another scheduler is in place or the pool is not this
        // component's own.
        if (ThreadPool() && FThreadPoolScheduler) {
            FThreadPoolScheduler->SetMaxThreads(FThreadPoolOptions->MaxThreads);
            FThreadPoolScheduler->SetPoolSize(FThreadPoolOptions->PoolSize);
        }
        // The log intercept is kept from one start to the next, with its file name and mask option
        // set anew each time. Switching the log off takes it out of the server but leaves the
        // object for a later start.
        if (LogFile().Enabled) {
            if (!FLogIntercept) {
                FLogIntercept = new TwynWSIdLogFileServer(nullptr);
                FLogIntercept->SetReplaceCRLF(false);
            }
            FLogIntercept->SetFilename(LogFile().FileName);
            FLogIntercept->UnMaskFrames = LogFile().UnMaskFrames;
            FLogIntercept->SetActive(true);
            tcp->SetIntercept(FLogIntercept);
        } else {
            tcp->SetIntercept(nullptr);
        }
        // Does nothing with TLS on, as ApplySSLHandler has then installed the handler already.
        // ApplyScheduler follows a second time for the default handler, where it puts an IO
        // scheduler of an earlier run away; for the IO engine the call above has done the work and
        // this one returns at once.
        ApplyIOHandler();
        ApplyScheduler();
    }
    // Activating a running server has returned above, so an active server here is one being
    // stopped. Its connections are shut down first: their threads may be blocked in a read or
    // write, and the stop below waits for them. Otherwise timers left from an earlier run are
    // stopped before going on.
    if (tcp->Active()) {
        DisconnectAll();
    } else {
        StopHeartBeat();
        StopHeartBeatTimeout();
        StopConnectionsFree();
    }
    // Read by the listener threads as they accept: written only before they start.
    if (Value) tcp->UseNagle = UseNagle;
    tcp->SetActive(Value);
    // Asks the server for its state after the change instead of relying on Value, so that the
    // timers run exactly when it is really up.
    if (tcp->Active()) {
        StartHeartBeat();
        StartConnectionsFree();
        FWatchDogEnabled = WatchDog().Enabled;
        if (FWatchDogEnabled) StartWatchDog();
    } else {
        FWatchDogEnabled = false;
        StopWatchDog();
        StopConnectionsFree();
        StopHeartBeatTimeout();
        StopHeartBeat();
    }
}

void TwynWSServer_Indy_Base::StartServerThread(const std::string& aMethod) {
    std::lock_guard<std::mutex> hold(FServerThreadsLock);
    // Tested under the same lock JoinServerThreads takes the list under, after FClosing was set. A
    // new thread is therefore either in the list when it is taken or not created at all.
    if (FClosing.load()) return;
    // Threads that have ended are let go here, so a long-lived server keeps no list of them.
    for (auto it = FServerThreads.begin(); it != FServerThreads.end();) {
        if ((*it)->Finished()) {
            TObject::Free(*it);
            it = FServerThreads.erase(it);
        } else {
            ++it;
        }
    }
    auto* thread = new TServerThread(this, aMethod);
    // Listed before it is started, so no running thread is missing from the list that teardown
    // waits on.
    FServerThreads.push_back(thread);
    thread->Start();
}

// Takes the whole list under the lock but waits outside it: a thread that called StartServerThread
// while being waited for under the lock would block both sides for good. The loop looks again
// until it finds the list empty.
void TwynWSServer_Indy_Base::JoinServerThreads() {
    for (;;) {
        std::vector<TServerThread*> threads;
        {
            std::lock_guard<std::mutex> hold(FServerThreadsLock);
            threads.swap(FServerThreads);
        }
        if (threads.empty()) return;
        for (TServerThread* t : threads)
            TObject::Free(t); // waits for the thread
    }
}

// Counts threads still at work. Ended ones may stay in the list until the next StartServerThread
// lets them go, so the list's size would be too high.
size_t TwynWSServer_Indy_Base::ServerThreadCount() {
    std::lock_guard<std::mutex> hold(FServerThreadsLock);
    return size_t(std::count_if(FServerThreads.begin(), FServerThreads.end(),
                                [](TServerThread* t) { return !t->Finished(); }));
}

// Returns at once, before the server is up. A failure to start does not come back to the caller
// but arrives as the exception event raised by TServerThread::Execute.
void TwynWSServer_Indy_Base::Start() {
    StartServerThread("start");
}

void TwynWSServer_Indy_Base::Stop() {
    // Known at once: a watchdog tick meanwhile must not start the server again.
    FActiveWanted = false;
    StartServerThread("stop");
}

void TwynWSServer_Indy_Base::ReStart() {
    StartServerThread("restart");
}

// ---------------------------------------------------------------------------------------------------
// TLS, I/O handler and scheduler

void TwynWSServer_Indy_Base::FreeSSLHandler() {
    // The handler is detached from the inner server before it is freed, and just when it is the
    // installed one. The borrowed pointer is used because GetTCPServer could create an inner
    // server in the middle of teardown. The two methods below follow the same order.
    if (!FSSLHandler) return;
    if (auto* tcp = FTCPServerBound)
        if (tcp->IOHandler() == FSSLHandler) tcp->SetIOHandler(nullptr);
    TObject::Free(FSSLHandler);
    FSSLHandler = nullptr;
}

void TwynWSServer_Indy_Base::FreeIOCPHandler() {
    if (!FIOCPHandler) return;
    if (auto* tcp = FTCPServerBound)
        if (tcp->IOHandler() == FIOCPHandler) tcp->SetIOHandler(nullptr);
    TObject::Free(FIOCPHandler);
    FIOCPHandler = nullptr;
}

void TwynWSServer_Indy_Base::FreeIOScheduler() {
    if (!FIOScheduler) return;
    if (auto* tcp = FTCPServerBound)
        if (tcp->Scheduler() == FIOScheduler) tcp->SetScheduler(nullptr);
    TObject::Free(FIOScheduler);
    FIOScheduler = nullptr;
}

// With TLS on, Port 0 means each port speaks it. With Port 443 a peer on 443 gets TLS and one on
// 80 gets plain text; with TLS off the answer is false for both.
void TwynWSServer_Indy_Base::QuerySSLPort(int32_t aPort, bool& aSSL) {
    aSSL = SSL && (FSSLOptions->Port == 0 || FSSLOptions->Port == aPort);
}

void TwynWSServer_Indy_Base::CreateSSLHandler(TwsSSLHandler aType, TIdServerIOHandlerSSLBase*& aHandler) {
    // The application may supply a handler of its own; then none of the settings below are applied
    // to it. FSSLHandlerOwnKind remembers which case it was, so that ApplySSLHandler rebuilds for
    // another I/O model just what was built here.
    if (OnSSLGetHandler) OnSSLGetHandler(this, aType, aHandler);
    FSSLHandlerOwnKind = aHandler == nullptr;
    FSSLHandlerIOCP = false;
    if (aHandler == nullptr) {
        TIdServerIOHandlerSSLOpenSSL* ossl = nullptr;
        switch (FIOHandlerOptions->IOHandlerType) {
        case iohIOCP: {
            auto* iocp = new TwynIdServerIOHandlerOpenSSLIOCP(nullptr);
            const TwynWSIOHandler_IOCP_Options& o = FIOHandlerOptions->IOCP();
            iocp->SetThreads(o.IOCPThreads);
            iocp->SetWorkOpThreads(o.WorkOpThreads);
            iocp->SetTimeOut(o.TimeOut);
            iocp->SetAcceptExMultiplier(o.AcceptExMultiplier);
            ossl = iocp;
            FSSLHandlerIOCP = true;
            break;
        }
        case iohEPOLL:
            throw Exception(Format("The IOHandler %s is not available.", {"EPOLL"}));
        case iohDefault:
            ossl = new TIdServerIOHandlerSSLOpenSSL(nullptr);
            break;
        }
        // Both callbacks capture the component and ask it at the moment of use, so a password or a
        // protocol choice changed later is taken into account without a new handler.
        ossl->OnGetPassword = [this](std::string& Password) { Password = GetSSLPassword(); };
        ossl->OnALPNSelect = [this](TObject*, TStringList& aProtocols, std::string& aProtocol) {
            SelectALPN(aProtocols, aProtocol);
        };
        const TwynWSSSL_Options& o = *FSSLOptions;
        ApplyOpenSSLOptions(o.OpenSSL_Options());
        TIdSSLOptions& ssl = ossl->SSLOptions();
        // A named version and the newer ones; none named: TLS 1.2 and newer.
        ApplyTLSVersion(ssl, o.Version);
        ssl.Mode = sslmServer;
        ssl.CipherList = o.OpenSSL_Options().CipherList;
        // Elliptic-curve key exchange with no list of one's own: the list that offers it.
        if (o.OpenSSL_Options().ECDHE && ssl.CipherList.empty())
            ssl.CipherList = "EECDH+AESGCM:EDH+AESGCM:AES256+EECDH:AES256+EDH";
        // Without VerifyCertificate the set stays empty and clients are not asked for a
        // certificate. The two further flags refine sslvrfPeer and are therefore added under the
        // same condition. A negative depth leaves the handler's own limit in place.
        TIdSSLVerifyModeSet verify;
        if (o.VerifyCertificate) {
            verify.Include(sslvrfPeer);
            if (o.VerifyCertificate_Options().FailIfNoCertificate) verify.Include(sslvrfFailIfNoPeerCert);
            if (o.VerifyCertificate_Options().VerifyClientOnce) verify.Include(sslvrfClientOnce);
            if (o.VerifyDepth >= 0) ssl.VerifyDepth = o.VerifyDepth;
        }
        ssl.VerifyMode = verify;
        aHandler = ossl;
    }
    // Raised for a supplied handler as well as for one built here, after the settings above, so
    // the application can still change them.
    if (OnSSLAfterCreateHandler) OnSSLAfterCreateHandler(this, aType, aHandler);
}

// Installs the TLS handler, or frees it when TLS is off. An existing handler is used again at the
// next start and keeps what CreateSSLHandler set on it; the certificate, key and root file names
// are assigned anew each time.
void TwynWSServer_Indy_Base::ApplySSLHandler() {
    TwynWSHTTPCustomServer* tcp = GetTCPServer();
    if (SSL) {
        // A handler of ours made for the other I/O model is made again.
        const bool iocp = FIOHandlerOptions->IOHandlerType == iohIOCP;
        if (FSSLHandler && FSSLHandlerOwnKind && FSSLHandlerIOCP != iocp) FreeSSLHandler();
        if (!FSSLHandler) {
            // A plain completion-port handler left from a run without TLS goes first, as the inner
            // server works with one handler at a time.
            FreeIOCPHandler();
            TIdServerIOHandlerSSLBase* handler = nullptr;
            CreateSSLHandler(sslServer, handler);
            FSSLHandler = handler;
        }
        tcp->SetIOHandler(FSSLHandler);
        // The files are read again on every activation (the context is built at the start).
        if (auto* ossl = dynamic_cast<TIdServerIOHandlerSSLOpenSSL*>(FSSLHandler)) {
            ossl->SSLOptions().CertFile = FSSLOptions->CertFile;
            ossl->SSLOptions().KeyFile = FSSLOptions->KeyFile;
            ossl->SSLOptions().RootCertFile = FSSLOptions->RootCertFile;
        }
    } else if (!ComponentState().Contains(csDesigning)) {
        FreeSSLHandler();
    }
}

// When HTTP/2 is enabled and the client offers "h2", that is the choice and the application is not
// asked. In all other cases its event decides; without an event aProtocol stays as it was passed
// in.
void TwynWSServer_Indy_Base::SelectALPN(TStringList& aProtocols, std::string& aProtocol) {
    if (FHTTP2Options->Enabled && aProtocols.IndexOf("h2") >= 0) {
        aProtocol = "h2";
        return;
    }
    if (OnSSLALPNSelect) OnSSLALPNSelect(this, aProtocols, aProtocol);
}

// Needed for the 1.0 API, where automatic curve selection has to be switched on; OpenSSL does it
// by itself from 1.1.0 on. Called from DoStartup, as it works on the SSL context, which is built
// at the start, and each step towards that context is tested for null.
void TwynWSServer_Indy_Base::EnableECDHAuto() {
    if (!SSL || !FSSLOptions->OpenSSL_Options().ECDHE) return;
    if (FSSLOptions->OpenSSL_Options().APIVersion != oslAPI_1_0) return;
    auto* ossl = dynamic_cast<TIdServerIOHandlerSSLOpenSSL*>(FSSLHandler);
    if (ossl && ossl->SSLContext() && ossl->SSLContext()->Context())
        SetSslCtxEcdhAuto(ossl->SSLContext()->Context(), 1);
}

void TwynWSServer_Indy_Base::ApplyIOHandler() {
    if (SSL) return;
    TwynWSHTTPCustomServer* tcp = GetTCPServer();
    switch (FIOHandlerOptions->IOHandlerType) {
    case iohDefault:
        // The server's own socket handler then serves.
        if (tcp->IOHandler() && !tcp->ImplicitIOHandler()) tcp->SetIOHandler(nullptr);
        FreeIOCPHandler();
        break;
    case iohIOCP: {
        // The handler is made again when there is none or when the server holds another one. An
        // implicit handler, which the server made for itself, is not taken out by hand.
        if (!FIOCPHandler || tcp->IOHandler() != FIOCPHandler) {
            if (tcp->IOHandler() && !tcp->ImplicitIOHandler()) tcp->SetIOHandler(nullptr);
            FreeIOCPHandler();
            FIOCPHandler = new TwynIdServerIOHandlerIOCP(nullptr);
        }
        const TwynWSIOHandler_IOCP_Options& o = FIOHandlerOptions->IOCP();
        FIOCPHandler->SetThreads(o.IOCPThreads);
        FIOCPHandler->SetWorkOpThreads(o.WorkOpThreads);
        FIOCPHandler->SetTimeOut(o.TimeOut);
        FIOCPHandler->SetAcceptExMultiplier(o.AcceptExMultiplier);
        tcp->SetIOHandler(FIOCPHandler);
        TIdSocketHandles& bindings = tcp->Bindings();
        // The loop below marks each binding for the IO engine, and an empty list would leave it
        // nothing to mark. So the defaults are written out here: one IPv4 binding, and an IPv6 one
        // where the system supports it.
        if (bindings.Count() == 0) {
            TIdSocketHandle* first = bindings.Add();
            first->SetIPVersion(Id_IPv4);
            if (GStack().SupportsIPv6()) bindings.Add()->SetIPVersion(Id_IPv6);
        }
        for (const auto& b : bindings)
            b->SetIO(true);
        break;
    }
    case iohEPOLL:
        throw Exception(Format("The IOHandler %s is not available.", {"EPOLL"}));
    }
}

// Matches the scheduler to the I/O handler type. Going back to the default type puts the thread
// pool scheduler in place, or null when there is none, before the IO scheduler is freed.
void TwynWSServer_Indy_Base::ApplyScheduler() {
    TwynWSHTTPCustomServer* tcp = GetTCPServer();
    if (FIOHandlerOptions->IOHandlerType == iohDefault) {
        if (FIOScheduler) {
            if (tcp->Scheduler() == FIOScheduler) tcp->SetScheduler(FThreadPoolScheduler);
            FreeIOScheduler();
        }
        return;
    }
    if (FIOHandlerOptions->IOHandlerType == iohEPOLL)
        throw Exception(Format("The IOHandler %s is not available.", {"EPOLL"}));
    // An IO scheduler already in place is kept, which is what makes the second call in SetActive
    // harmless.
    if (dynamic_cast<TwynIdSchedulerOfIO*>(tcp->Scheduler())) return;
    // The IO scheduler takes the pool's place, so the pool is detached and freed. After this
    // ThreadPool() answers false.
    if (FThreadPoolScheduler && tcp->Scheduler() == FThreadPoolScheduler) {
        tcp->SetScheduler(nullptr);
        TObject::Free(FThreadPoolScheduler);
        FThreadPoolScheduler = nullptr;
    }
    if (!FIOScheduler) FIOScheduler = new TwynIdSchedulerOfIO(nullptr);
    tcp->SetScheduler(FIOScheduler);
}

// ---------------------------------------------------------------------------------------------------
// Start-up and shut-down

void TwynWSServer_Indy_Base::DoStartup() {
    {
        std::lock_guard<std::mutex> hold(FWatchDogMonitorLock);
        // A fresh token for each run, written under its lock; DoShutdown empties it, so a token
        // from one run does not hold in the next.
        FWatchDogMonitorSecret = NewGuidToken();
    }
    if (OnStartup) OnStartup(this);
    if (FLoadBalancer->Enabled) StartLoadBalancerLink();
    EnableECDHAuto();
}

void TwynWSServer_Indy_Base::DoShutdown() {
    {
        std::lock_guard<std::mutex> hold(FWatchDogMonitorLock);
        FWatchDogMonitorSecret.clear();
    }
    // The reverse of DoStartup: there the application's event comes before the link is started,
    // here the link is stopped before the event. The link thus lives within the two events.
    StopLoadBalancerLink();
    if (OnShutdown) OnShutdown(this);
}

// ---------------------------------------------------------------------------------------------------
// Connections

TwynWSConnectionServerPtr TwynWSServer_Indy_Base::ConnectionOf(TIdContext* aContext) {
    // Gives a strong reference, or null for a null context, an empty slot or data of another kind.
    // The slot is changed under the contexts list's lock, so a thread other than the context's own
    // has to hold that lock while calling this.
    auto* holder = aContext ? dynamic_cast<TwynWSConnectionHolder*>(aContext->Data()) : nullptr;
    return holder ? holder->Connection : nullptr;
}

// Copies the options into a connection at its creation, so a later change of an option reaches new
// connections and not the open ones. Used for TCP connections and for those of HTTP/2 streams
// alike; whatever both need belongs here.
void TwynWSServer_Indy_Base::PrepareConnection(TwynWSConnectionServer& aConnection) {
    TwynWSConnectionServer* conn = &aConnection;
    conn->ServerSSL = SSL;
    conn->ServerOriginsAllowed = FSecurityOptions->OriginsAllowed;
    conn->ValidateUTF8 = FOptions->ValidateUTF8;
    conn->CleanDisconnect = FOptions->CleanDisconnect;
    conn->RaiseDisconnectExceptions = FOptions->RaiseDisconnectExceptions;
    conn->FragmentedMessages = FOptions->FragmentedMessages;
    conn->MaxMessageSize = FOptions->MaxMessageSize;
    conn->CloseTimeout = FOptions->CloseTimeout;
    conn->SetQueueOptions(*FQueueOptions);
    conn->SetExtensions(Extensions());
    conn->Masked = false;
    GetProtocolsList(conn->Protocol);
    conn->ReadTimeOut = FOptions->ReadTimeOut();
    conn->OnMessage = [this](TwynWSConnection* c, const std::string& t) { HandleMessage(c, t); };
    conn->OnBinary = [this](TwynWSConnection* c, TMemoryStream* s) { HandleBinary(c, s); };
    conn->OnFragmented = [this](TwynWSConnection* c, TMemoryStream* d, TOpcode o, bool k) {
        HandleFragmented(c, d, o, k);
    };
    conn->OnUpdate = [this](TwynWSConnection* c, int32_t aType) { StateChanged(c, aType); };
    conn->OnHandshake = [this](TwynWSConnection* c, TStringList& h) { DoEventHandshake(c, h); };
    // The channel index that DoBroadcast reads is kept up to date by these two callbacks. They are
    // set at connection time, so the optimisation has to be on before a connection arrives for its
    // subscriptions to be indexed.
    if (Optimizations().Channels().Enabled) {
        conn->OnSubscription = [this](TwynWSConnection* c, const std::string& aChannel) {
            if (FDestroying.load() || IsDestroying()) return;
            // Owned here until the list accepts it: AddItem answers true when it has taken the
            // item over, and ownership is given up just then. A refused item is freed when the
            // callback returns.
            auto item = std::make_unique<TwynQueueItemChannel>();
            item->SetConnection(c->weak_from_this().lock());
            item->SetQueue(aChannel);
            if (Channels().AddItem(item.get())) item.release();
        };
        conn->OnUnSubscription = [this](TwynWSConnection* c, const std::string& aChannel) {
            if (FDestroying.load() || IsDestroying()) return;
            Channels().DeleteItem(aChannel, c->Guid());
        };
    }
    if (FAuthentication->Enabled)
        conn->OnAuthentication = [this](TwynWSConnection* c, const std::string& u, const std::string& p,
                                        bool& a) { OnServerAuthenticationEvent(c, u, p, a); };
}

TwynWSConnectionServerPtr TwynWSServer_Indy_Base::NewStreamConnection(TwynWSConnectionServer* aOwner,
                                                                      const TStringList& aHeaders) {
    // Builds the connection object for one HTTP/2 stream, with the options of the server and the
    // protocol, origins and addresses of the connection that carries it.
    auto conn = NewWSConnection<TwynWSConnectionServer>();
    PrepareConnection(*conn);
    // What OnTCPConnect chose for the TCP connection holds for its streams too.
    conn->Protocol = aOwner->Protocol;
    conn->ServerOriginsAllowed = aOwner->ServerOriginsAllowed;
    conn->CopyAddresses(*aOwner);
    // The request as HTTP/1 lines, so that the checks read it as they read an HTTP/1 request.
    TIdHeaderList& headers = conn->HeadersRequest();
    // A WebSocket over HTTP/2 is opened with CONNECT, where HTTP/1 uses GET. So ":method" CONNECT
    // with ":path" /chat becomes "GET /chat HTTP/1.1"; other methods keep their name.
    const std::string method = aHeaders.Values(":method");
    headers.Add((method == "CONNECT" ? std::string("GET") : method) + " " + aHeaders.Values(":path") +
                " HTTP/1.1");
    if (!aHeaders.Values(":authority").empty()) headers.Add("Host: " + aHeaders.Values(":authority"));
    for (int i = 0; i < aHeaders.Count(); ++i) {
        const std::string name = aHeaders.Names(i);
        // Pseudo-headers start with a colon and have been turned into the request line and the
        // Host line above. The rest are ordinary headers; the test for an empty name protects the
        // look at its first character.
        if (!name.empty() && name[0] != ':') headers.Add(name + ": " + aHeaders.ValueFromIndex(i));
    }
    conn->OnStreamEnded = [this](TwynWSConnection* c) { HandleStreamEnded(c); };
    conn->OnStreamReadError = [this](TwynWSConnection* c, const Exception& E) {
        if (!IdIsSilentException(E)) DoError(c, E.Message());
    };
    return conn;
}

void TwynWSServer_Indy_Base::LeaveGroups(TwynWSConnection* aConnection) {
    // The pointer is taken under the lock and used outside it, because leaving a group raises an
    // application event, and a handler that calls Groups() would wait on this same lock. Reading
    // FGroups directly also avoids creating a list just to leave it.
    std::unique_lock<std::mutex> lazy(FLazyLock);
    TwynWSServerGroups* groups = FGroups.get();
    lazy.unlock();
    if (groups) groups->Remove(aConnection);
}

// Chooses how an end is told. A connection that was not enabled had no connect event, so it is let
// go without a disconnect event; during destruction it is just marked freed; otherwise the
// disconnect event is raised.
void TwynWSServer_Indy_Base::ReportConnectionEnd(TwynWSConnectionServer* aConnection) {
    if (!aConnection->Enabled())
        TwynWSComponent_Base::FreeConnection(aConnection);
    else if (FDestroying.load() || IsDestroying())
        aConnection->MarkFreed();
    else
        DoNotifyDisconnect(aConnection);
}

void TwynWSServer_Indy_Base::HandleStreamEnded(TwynWSConnection* aConnection) {
    // This reference keeps the object alive through the steps below, one of which may drop the
    // last other one. The order is that of HandleDisconnect: marked first, then out of the groups,
    // then the resources, then the report.
    auto conn = std::dynamic_pointer_cast<TwynWSConnectionServer>(aConnection->weak_from_this().lock());
    if (!conn) return;
    try {
        conn->SetDisconnected(true);
        LeaveGroups(conn.get());
        // As a TCP connection's end: its memory goes now.
        conn->ReleaseSocket();
        ReportConnectionEnd(conn.get());
    } catch (const Exception& E) {
        DoError(conn.get(), E.Message());
    }
}

void TwynWSServer_Indy_Base::HandleConnect(TIdContext* AContext) {
    // The atomic mark alone: it is set before the component state, which other threads do not read.
    if (FDestroying.load() || AContext == nullptr) return;
    TwynWSConnectionServerPtr conn;
    try {
        TIdSocketHandle* binding = AContext->Binding();
        // Stays -1 when the context has no open socket; the socket options below are then left
        // out, but the connection object is still made.
        const int fd = binding && binding->HandleAllocated() ? int(binding->Handle()) : -1;
        if (fd >= 0) {
            // Through the server's IO handler: a completion-port socket keeps its write time-out there.
            if (FOptions->WriteTimeOut > 0)
                if (TIdServerIOHandler* handler = GetTCPServer()->IOHandler())
                    if (TIdTCPConnection* tcp = AContext->Connection())
                        handler->SetWriteTimeout(tcp->IOHandler(), FOptions->WriteTimeOut);
            if (TCPKeepAlive().Enabled)
                detail::SetKeepAlive(fd, TCPKeepAlive().Time, TCPKeepAlive().Interval);
            // Each HTTP/2 frame is one write: Nagle would hold back every small one for an ACK.
            if (SSL && FHTTP2Options->Enabled) binding->SetUseNagle(false);
        }
        conn = NewWSConnection<TwynWSConnectionServer>();
        PrepareConnection(*conn);
        BindWSConnectionTCP(conn.get(), AContext->Connection());
        {
            TwynConnectionLock hold(*conn);
            TwynHTTP2_Frame_Settings& s = conn->GetHTTP2FrameWrite().Frame_Settings();
            const TwynHTTP2ServerSettings& o = FHTTP2Options->Settings();
            // Copies all settings at once; the two limits below are then put right, so they have
            // to come after this line.
            static_cast<TwynHTTP2_SettingValues&>(s) = o;
            // The option's default names no limit: the connection's own bound then holds, so that a peer
            // cannot keep streams open without end (what is set explicitly is offered as it stands).
            const int32_t streams = o.MaxConcurrentStreams == std::numeric_limits<int32_t>::max()
                                        ? kHTTP2MaxConcurrentStreams
                                        : o.MaxConcurrentStreams;
            s.MaxConcurrentStreams = streams;
            // So does the header list: the default is offered as the bound the decoder holds anyway.
            s.MaxHeaderListSize = o.MaxHeaderListSize == std::numeric_limits<int32_t>::max()
                                      ? int32_t(detail::kHPackDefaultHeaderListBound)
                                      : o.MaxHeaderListSize;
            TwynHTTP2_Frame& read = conn->GetHTTP2FrameRead();
            // The number offered to the peer is also the one the reading side is given: an option
            // of 50 gives 50 on both, the default gives kHTTP2MaxConcurrentStreams on both.
            read.SetMaxConcurrentStreams(streams);
            read.SetFragmentedData(FHTTP2Options->FragmentedData);
            // The connection is the Sender: it keeps the upload streams its requests write to.
            TwynWSConnectionServer* self = conn.get();
            read.OnReadCreatePostStream = [this, self](TObject*, const TStrings& h, TStream*& st) {
                DoHTTP2CreatePostStream(self, h, st);
            };
            read.OnReadDonePostStream = [this, self](TObject*, const TStrings& h, TStream* st) {
                DoHTTP2DonePostStream(self, h, st);
            };
        }
        conn->SetContext(AContext);
        conn->OnHTTP2Request = [this](TwynWSConnection* c, const TStringList& h, const TBytes& b, int32_t r,
                                      int32_t p, TStream* st) { DoHTTP2Request(c, h, b, r, p, st); };
        conn->OnHTTP2PostStreamRaised = [](TwynWSConnection* c, TStream* st) {
            // Once the request of an upload has been raised its stream is finished with; removing
            // the owning pointer frees it. Streams not raised by then are freed in ReleaseSocket.
            std::erase_if(static_cast<TwynWSConnectionServer*>(c)->HTTP2PostStreams,
                          [st](const std::unique_ptr<TStream>& p) { return p.get() == st; });
        };
        if (SSL && FHTTP2Options->Enabled && FHTTP2Options->AltSvc().Enabled) {
            // With TLS on every binding (Port 0) the port to name is the one this peer came in on.
            const int32_t tlsPort = FSSLOptions->Port != 0 ? FSSLOptions->Port
                                    : binding              ? int32_t(binding->Port())
                                                           : 0;
            conn->SetAltSvc("Alt-Svc: h2=\":" + std::to_string(tlsPort) + "\"");
        }
        if (FIOHandlerOptions->IOHandlerType != iohDefault) {
            // No thread waits on a completion-port socket: a close of the server's own marks the
            // connection's end to the engine at once, as a read of the peer's close does; the engine lets
            // the context go once nothing of it is outstanding.
            if (TIdTCPConnection* tcp = AContext->Connection()) {
                tcp->OnDisconnected = [this, tcp](TObject*) {
                    // DisconnectAll sets this mark while it shuts the sockets down, so the hook
                    // adds nothing of its own during that sweep.
                    if (FDisconnecting.load()) return;
                    try {
                        tcp->CheckForGracefulDisconnect(true);
                    } catch (const std::exception&) {
                        // The check reports the end it has marked by raising: nothing to tell here.
                    }
                };
            }
        }
        // Comes after BindWSConnectionTCP, because the throttle is inserted into the TCP
        // connection's intercept chain and without one SetThrottle does nothing.
        if (FThrottle && FThrottle->Enabled) conn->SetThrottle(FThrottle->BitsPerSec);
        {
            // Other threads read the slot under the list's lock.
            auto holder = std::make_unique<TwynWSConnectionHolder>(conn);
            TContextsHold hold(*this);
            // The context's slot takes the holder over here, and HandleDisconnect takes it out and
            // frees it. From this line on the connection can be found by ConnectionsSnapshot and
            // DisconnectAll.
            AContext->SetData(holder.release());
        }
        if (binding) conn->SetBindingIPVersion(binding->IPVersion() == Id_IPv6 ? ipV6 : ipV4);
        // Asked after the connection is complete and listed, so the handler can still change its
        // protocol or origins. A refusal raises and so leaves by the same way as other failures,
        // through DoError below.
        if (OnTCPConnect) {
            bool accept = true;
            OnTCPConnect(conn.get(), accept);
            if (!accept) throw TwynWSException("Connection rejected by server.");
        }
    } catch (const Exception& E) {
        if (conn) DoError(conn.get(), E.Message());
        // Without a connection object the socket is closed here.
        else if (AContext->Connection())
            AContext->Connection()->Disconnect(false);
    }
}

void TwynWSServer_Indy_Base::StateChanged(TwynWSConnection* aConnection, int32_t aType) {
    // Type 1 comes from EnableConnection, once a connection is ready; other updates are of no
    // interest here. A peer speaking a version of the protocol that is switched off is
    // disconnected without a connect event.
    if (aType != 1 || aConnection == nullptr) return;
    if ((aConnection->Specification == spRFC6455 && !Specifications().RFC6455) ||
        (aConnection->Specification == spHixie76 && !Specifications().Drafts().Hixie76)) {
        aConnection->Disconnect();
        return;
    }
    DoNotifyConnect(aConnection);
}

void TwynWSServer_Indy_Base::HandleMessage(TwynWSConnection* aConnection, const std::string& aText) {
    // Once the component is going, messages are dropped without an event, because a handler could
    // reach parts that are gone. HandleBinary and HandleFragmented begin in the same way, and in
    // all three a failing handler ends in DoError.
    if (FDestroying.load() || IsDestroying()) return;
    try {
        // A connection raises the event with the text it holds already: kept, not copied again.
        if (aConnection->MsgReceivedShared().get() != &aText) aConnection->SetMsgReceived(aText);
        DoNotifyMessage(aConnection);
    } catch (const Exception& E) {
        DoError(aConnection, E.Message());
    }
}

void TwynWSServer_Indy_Base::HandleBinary(TwynWSConnection* aConnection, TMemoryStream* aStream) {
    if (FDestroying.load() || IsDestroying()) return;
    try {
        TMemoryStream* target = aConnection->MsgBinaryReceived();
        // The message's bytes are taken over, as the client does: a large one is not copied again.
        if (target != aStream) {
            if (aStream)
                target->TakeFrom(*aStream);
            else
                target->Clear();
        }
        // The application reads from the start whichever way the bytes came in. A null stream has
        // emptied the target above, so it does not see the message before this one again.
        target->SetPosition(0);
        DoNotifyBinary(aConnection);
    } catch (const Exception& E) {
        DoError(aConnection, E.Message());
    }
}

void TwynWSServer_Indy_Base::HandleFragmented(TwynWSConnection* aConnection, TMemoryStream* aData,
                                              TOpcode aOpCode, bool aContinuation) {
    if (FDestroying.load() || IsDestroying()) return;
    try {
        DoNotifyFragmented(aConnection, aData, aOpCode, aContinuation);
    } catch (const Exception& E) {
        DoError(aConnection, E.Message());
    }
}

void TwynWSServer_Indy_Base::HandleDisconnect(TIdContext* AContext) {
    if (AContext == nullptr) return;
    // Taken out under the list's lock, which every other reader of the slot holds.
    TwynWSConnectionHolder* holder = nullptr;
    {
        // After this block other threads no longer find the connection in the contexts list; those
        // that took a reference earlier keep a valid object.
        TContextsHold hold(*this);
        holder = dynamic_cast<TwynWSConnectionHolder*>(AContext->Data());
        AContext->SetData(nullptr);
    }
    if (holder == nullptr) return;
    // Copied out before the holder is freed, since the holder may have the last reference and the
    // steps below still need the connection.
    TwynWSConnectionServerPtr conn = holder->Connection;
    TObject::Free(holder);
    try {
        // Marked first: a group Add racing with this close then leaves the connection out.
        conn->SetDisconnected(true);
        // Before ReleaseSocket, because taking the throttle out needs the TCP connection that step
        // lets go of.
        conn->ReleaseThrottle();
        LeaveGroups(conn.get());
        // The connections of its streams end with it.
        conn->EndStreamConnections();
        // The TCP connection goes with its context: nothing may reach it through this object afterwards.
        conn->ReleaseSocket();
        conn->SetContext(nullptr);
        ReportConnectionEnd(conn.get());
    } catch (const Exception& E) {
        DoError(conn.get(), E.Message());
    }
}

void TwynWSServer_Indy_Base::HandleServerException(TIdContext* AContext, const std::exception& AException) {
    if (FDestroying.load() || IsDestroying()) return;
    // May be null, when the error belongs to no connection. An exception that is not of the
    // library's own class is passed on as text with a null pointer, which DoNotifyException does
    // not filter.
    TwynWSConnectionServerPtr conn = ConnectionOf(AContext);
    DoException(conn.get(), MessageOf(AException), dynamic_cast<const Exception*>(&AException));
}

// Keeps the library's silent exceptions, such as an ordinary close by the peer, from the
// application unless RaiseDisconnectExceptions asks for them. An error without an exception object
// is passed on in either case.
void TwynWSServer_Indy_Base::DoNotifyException(const std::string& Text, const Exception* E) {
    if (E == nullptr || FOptions->RaiseDisconnectExceptions || !IdIsSilentException(*E))
        TwynWSComponent_Server::DoNotifyException(Text, E);
}

void TwynWSServer_Indy_Base::OnServerAuthenticationEvent(TwynWSConnection* Connection,
                                                         const std::string& aUser,
                                                         const std::string& aPassword, bool& Authenticated) {
    // The users list can say yes but not no: Authenticated is left as it is when the user is not
    // found. The event runs last, so the application may accept a user the list lacks or turn down
    // one it has.
    if (detail::UsersListAccepts(FAuthentication->AuthUsers(), aUser, aPassword)) Authenticated = true;
    if (OnAuthentication) OnAuthentication(Connection, aUser, aPassword, Authenticated);
    // A session request that passed: its id works for one upgrade.
    auto* sc = dynamic_cast<TwynWSConnectionServer*>(Connection);
    // Registered after the event has had its say, so a user the application turned down gets no
    // session id that works.
    if (Authenticated && sc && sc->Authentication().AuthType == authSession) {
        TwynWSConnectionAuthentication& auth = sc->Authentication();
        SessionList().Add(auth.SessionID(), auth.User, auth.Password);
    }
}

void TwynWSServer_Indy_Base::DisconnectAll() {
    // Under the list's lock a listed context keeps its TCP connection. This runs on another thread than
    // the connections' own: the socket is shut down (which wakes a reader and a writer blocked on a
    // peer that reads nothing) and the connection marked disconnected; each connection's own thread
    // then closes it, so no descriptor is closed under a thread still using it.
    TContextsHold hold(*this);
    std::vector<TIdContext*>& list = hold.List();
    FDisconnecting = true;
    for (size_t i = list.size(); i-- > 0;) {
        // Contexts without a connection object, not set up yet or already taken apart, are passed
        // over. A failure on one connection is reported and the sweep goes on with the rest.
        TwynWSConnectionServerPtr c = ConnectionOf(list[i]);
        if (!c) continue;
        try {
            // Not the connection's Active: that probe reads, and on a peer that has gone it closes
            // (and frees the TLS session of) the socket under the connection's own writer.
            TIdSocketHandle* binding = list[i]->Binding();
            if (!c->Disconnected() && binding && binding->HandleAllocated()) {
                binding->ShutdownSocket();
                c->SetDisconnected(true);
            }
        } catch (const Exception& E) {
            DoException(c.get(), E.Message(), &E);
        }
    }
    FDisconnecting = false;
}

// The caller holds the lock on return and has to give it back with UnLockList. The list may be
// used until then and not after, as connections come and go.
std::vector<TIdContext*>& TwynWSServer_Indy_Base::LockContexts() {
    return GetTCPServer()->Contexts()->LockList();
}

void TwynWSServer_Indy_Base::UnLockList() {
    GetTCPServer()->Contexts()->UnlockList();
}

// Collects strong references under the list's lock, so callers can work on the connections without
// it. With a connection A that has a stream connection s, followed by B, the result is A, s, B.
// Connections that are not enabled yet are included; callers test for that themselves.
std::vector<TwynWSConnectionServerPtr> TwynWSServer_Indy_Base::ConnectionsSnapshot() {
    std::vector<TwynWSConnectionServerPtr> all;
    TContextsHold hold(*this);
    all.reserve(hold.List().size());
    std::vector<std::shared_ptr<TwynWSConnection_Base_HTTP2>> streams;
    for (TIdContext* ctx : hold.List())
        if (auto c = ConnectionOf(ctx)) {
            // The connections of an HTTP/2 connection's streams follow it (the transport is the
            // connection's own thread's to read: the list is asked of every one).
            c->StreamConnections(streams);
            all.push_back(std::move(c));
            for (auto& s : streams)
                if (auto sc = std::dynamic_pointer_cast<TwynWSConnectionServer>(s))
                    all.push_back(std::move(sc));
            streams.clear();
        }
    return all;
}

TwynWSConnectionServerPtr TwynWSServer_Indy_Base::GetConnectionByGuid(const std::string& aGuid) {
    // With the optimisation on, the index answers; otherwise the snapshot is walked, at a cost
    // that grows with the number of connections. Null means not found.
    if (Optimizations().Connections().Enabled)
        return std::dynamic_pointer_cast<TwynWSConnectionServer>(GetConnection(aGuid));
    for (const auto& c : ConnectionsSnapshot()) {
        try {
            if (c->Guid() == aGuid) return c;
        } catch (const Exception& E) {
            DoException(c.get(), E.Message(), &E);
        }
    }
    return nullptr;
}

// The index is a position in the list at this moment and may mean another connection after the
// next connect or close. Null is returned for a position out of range and for a context without a
// connection object. Stream connections are not reachable this way.
TwynWSConnectionServerPtr TwynWSServer_Indy_Base::GetConnectionByIndex(int Index) {
    TContextsHold hold(*this);
    const std::vector<TIdContext*>& list = hold.List();
    if (Index >= 0 && size_t(Index) < list.size()) return ConnectionOf(list[size_t(Index)]);
    return nullptr;
}

// ---------------------------------------------------------------------------------------------------
// Sending

void TwynWSServer_Indy_Base::Broadcast(const std::string& aMessage, const std::string& aChannel,
                                       const std::string& aProtocol, const std::string& Exclude,
                                       const std::string& Include) {
    // With the load balancer on, the message goes to its link alone; this call writes nothing to
    // the server's own connections.
    if (FLoadBalancer->Enabled) {
        ClientLoadBalancer().Broadcast(aMessage, aChannel, aProtocol, Exclude, Include);
        return;
    }
    DoBroadcast(&aMessage, nullptr, Include, Exclude, aProtocol, aChannel, bkText);
}

void TwynWSServer_Indy_Base::Broadcast(TStream* aStream, const std::string& aChannel,
                                       const std::string& aProtocol, const std::string& Exclude,
                                       const std::string& Include, int32_t aSize, TwsStreaming aStreaming) {
    if (FLoadBalancer->Enabled) {
        ClientLoadBalancer().Broadcast(aStream, aChannel, aProtocol, Exclude, Include, aSize, aStreaming);
        return;
    }
    DoBroadcast(nullptr, aStream, Include, Exclude, aProtocol, aChannel, bkStream, aSize, aStreaming);
}

void TwynWSServer_Indy_Base::DoBroadcast(const std::string* aText, TStream* aStream,
                                         const std::string& Include, const std::string& Exclude,
                                         const std::string& aProtocol, const std::string& aChannel,
                                         TwynBroadcastKind aKind, int32_t aSize, TwsStreaming aStreaming) {
    // Parsed once, ahead of the loop. Exclusion is tested first: with Include "a,b" and Exclude
    // "b" just a gets the message. An empty Include means no restriction.
    const std::vector<std::string> exclude = CommaEntries(Exclude);
    const std::vector<std::string> include = CommaEntries(Include);
    const bool fromChannels = !aChannel.empty() && Optimizations().Channels().Enabled;
    // The targets are taken under the lock and written outside it.
    std::vector<TwynWSConnectionPtr> targets;
    if (fromChannels) {
        Channels().GetConnections(aChannel, targets);
    } else {
        // Newest first, as the list is walked from its end.
        const std::vector<TwynWSConnectionServerPtr> all = ConnectionsSnapshot();
        targets.assign(all.rbegin(), all.rend());
    }
    // One payload for every target; the pump writes each copy, so no target waits on another.
    TwynWSSendPump& pump = SendPump();
    // The payload that is not used stays null. The bytes are copied out of the stream because
    // queued sends may run after the caller has freed it.
    const auto text = aText ? std::make_shared<const std::string>(*aText) : nullptr;
    const auto data = aStream ? std::make_shared<const TBytes>(WholeStreamBytes(aStream)) : nullptr;
    for (const TwynWSConnectionPtr& c : targets) {
        if (!c || !c->Enabled()) continue;
        if (aKind != bkPing && c->Disconnected()) continue;
        try {
            const std::string guid = c->Guid();
            if (Listed(exclude, guid)) continue;
            if (!include.empty() && !Listed(include, guid)) continue;
            if (aKind == bkPing) {
                // Pings are settled here, before the protocol and channel tests, so those do not
                // limit them. The application can take a connection's heartbeat over; its answer
                // is noted on the connection either way, so that one returned to the server is no
                // longer marked as custom.
                bool handled = false;
                if (OnBeforeHeartBeat) OnBeforeHeartBeat(this, c.get(), handled);
                if (auto* sc = dynamic_cast<TwynWSConnectionServer*>(c.get()))
                    sc->SetCustomHeartBeat(handled);
                if (handled) continue;
                // An API object that keeps connections alive its own way pings them itself.
                if (auto* api = dynamic_cast<TwynWSAPI_server*>(API()))
                    api->DoPing(c.get(), aText ? *aText : std::string());
                else
                    c->Ping(aText ? *aText : std::string());
                continue;
            }
            // An HTTP/2 connection gets no WebSocket data itself, though a ping above does reach
            // it. The connections of its streams are separate entries among the targets.
            if (c->Transport() == trpHTTP2) continue;
            // Compared ignoring case, and an empty aProtocol is no wildcard: it matches
            // connections that have no protocol.
            if (!SameText(c->Protocol, aProtocol)) continue;
            // Targets from the channel index are subscribers already; those from the full snapshot
            // have to be asked one by one.
            if (!fromChannels && !c->Subscribed(aChannel)) continue;
            // A connection with queue levels sends its queues itself.
            if (c->QueueOptions().Text().Level != qmNone || c->QueueOptions().Binary().Level != qmNone) {
                if (aText)
                    c->WriteData(*aText, aSize, aStreaming);
                else
                    c->WriteData(aStream, aSize, aStreaming);
            } else if (aText) {
                pump.Send(c, {opText, text, nullptr, aSize, aStreaming});
            } else {
                pump.Send(c, {opBinary, nullptr, data, aSize, aStreaming});
            }
        } catch (const Exception& E) {
            // Reported for the one connection it concerns, and the loop goes on, so a target that
            // fails does not keep the message from the others.
            DoException(c.get(), E.Message(), &E);
        }
    }
}

bool TwynWSServer_Indy_Base::WriteData(const std::string& aGuid, const std::string& aMessage) {
    // A local connection is tried first. True means written here or handed to the load-balancer
    // link, not that the peer has received it; false means no usable connection and no link.
    if (TwynWSConnectionServerPtr c = GetConnectionByGuid(aGuid)) {
        if (c->Enabled() && !c->Disconnected()) {
            try {
                c->WriteData(aMessage);
                return true;
            } catch (const Exception&) {
                // A write that fails here falls to the load-balancer link, or reports false.
            }
        }
    }
    if (!FLoadBalancer->Enabled) return false;
    ClientLoadBalancer().WriteData(aGuid, aMessage);
    return true;
}

bool TwynWSServer_Indy_Base::WriteData(const std::string& aGuid, TStream* aStream, int32_t aSize,
                                       TwsStreaming aStreaming) {
    if (TwynWSConnectionServerPtr c = GetConnectionByGuid(aGuid)) {
        if (c->Enabled() && !c->Disconnected()) {
            try {
                c->WriteData(aStream, aSize, aStreaming);
                return true;
            } catch (const Exception&) {
                // A write that fails here falls to the load-balancer link, or reports false.
            }
        }
    }
    if (!FLoadBalancer->Enabled) return false;
    ClientLoadBalancer().WriteData(aGuid, aStream, aSize, aStreaming);
    return true;
}

void TwynWSServer_Indy_Base::WriteData(TwynWSConnection* aConnection, const std::string& aText) {
    // A null connection is passed over without an error, here and in the stream version below.
    if (aConnection) aConnection->WriteData(aText);
}

void TwynWSServer_Indy_Base::WriteData(TwynWSConnection* aConnection, TStream* aStream) {
    if (aConnection) aConnection->WriteData(aStream);
}

// ---------------------------------------------------------------------------------------------------
// The concrete server

TwynWSHTTPServer::TwynWSHTTPServer(TComponent* aOwner) : TwynWSServer_Indy_Base(aOwner) {
    // The first call of GetTCPServer creates the inner server. It stands in this constructor and
    // not in the base one because the method belongs to this class, and a virtual call does not
    // reach a derived class while its base is being built.
    GetTCPServer()->ServerSoftware = kwynServerSoftware;
    SetPort(80);
}

TwynWSHTTPServer::~TwynWSHTTPServer() {
    // Normally done by BeforeDestruction.
    ForgetTCPServer();
    TObject::Free(FTCPServer);
    FTCPServer = nullptr;
}

void TwynWSHTTPServer::BeforeDestruction() {
    // The base class goes first: it stops the server and ends the connections, which needs the
    // inner server whole.
    TwynWSServer_Indy_Base::BeforeDestruction();
    if (FTCPServer) {
        ForgetTCPServer();
        TwynWSHTTPCustomServer* tcp = FTCPServer;
        // Cleared before the object is freed, so that a call of GetTCPServer during its
        // destruction returns null and not a half-destroyed server; call_once does not make a
        // second one.
        FTCPServer = nullptr;
        TObject::Free(tcp);
    }
}

// Takes off one trailing separator of either kind: "www/" gives "www", and "/" alone gives an
// empty text.
std::string TwynWSHTTPServer::DocumentRoot() const {
    std::string root = FDocumentRoot;
    if (!root.empty() && (root.back() == '/' || root.back() == '\\')) root.pop_back();
    return root;
}

TwynWSHTTPCustomServer* TwynWSHTTPServer::GetTCPServer() {
    // Creates the inner server once, even when several threads ask first, and sets FTCPServer
    // after all hooks are bound. The bind steps get the server as an argument, because a call of
    // GetTCPServer from inside this block would wait on itself.
    std::call_once(FTCPServerOnce, [this] {
        auto* tcp = new TwynWSHTTPCustomServer(nullptr);
        BindTCPServer(*tcp);
        BindHTTPHandlers(*tcp);
        BindUploads(*tcp);
        FTCPServer = tcp;
    });
    return FTCPServer;
}

} // namespace wyn
