/*
 * Holds the state that WebSocket transports share and decides which way an outgoing message takes.
 * A text, binary message or ping first joins the send queue if that is busy, else the level queue
 * set for its kind, else it goes straight to the virtual write operations. Received messages come
 * back through the event methods, which also feed the wait in WriteAndWaitData. The level queues
 * own their messages and are emptied on disconnect. Ping times are atomics, the pong text has its
 * own mutex, and the subscription list is used under its own lock index, with events raised after
 * that lock is released.
 */
#include "websocket/wynWebSocket_Classes.h"

#include <algorithm>
#include <chrono>

#include "foundation/wynBase_Helpers.h"
#include "foundation/wynWebSocket_Helpers.h"
#include "platform/rtl/Threads.h"
#include "websocket/wynWebSocket_SendQueue.h"

namespace wyn {

namespace {

// Streams are copied in steps of this size.
constexpr int64_t kCopyStep = 1048576;

// Reads from position 0 whatever the source's position was and does not put that position back. An
// empty piece is the only end signal: 2621440 bytes read in full steps arrive as 1048576, 1048576
// and 524288, then an empty piece ends the loop. The copy is rewound so that its reader starts at
// the first byte.
void CopyWholeStream(TStream* aSource, TMemoryStream& aDest) {
    aSource->SetPosition(0);
    TBytes buffer;
    for (;;) {
        TBytes piece = aSource->ReadBytes(kCopyStep);
        if (piece.empty()) break;
        aDest.WriteBuffer(piece.data(), int64_t(piece.size()));
    }
    aDest.SetPosition(0);
}

// The channels of a comma-separated list, as the delimited list splits them.
std::vector<std::string> SplitChannels(const std::string& aChannels) {
    TwynDelimitedStringList list;
    list.SetDelimitedText(aChannels);
    return list.ToStringArray();
}

// Waits for aDone up to aTimeOut ms, letting the main thread's queued work run when called there.
bool WaitFor(const std::function<bool()>& aDone, int32_t aTimeOut) {
    if (TThread::IsMainThread()) return WaitDraining(aDone, std::chrono::milliseconds(aTimeOut));
    const uint64_t start = GetTicks64();
    for (;;) {
        if (aDone()) return true;
        // The condition is tested before the clock, so it is checked at least once even when the
        // time is already up. aTimeOut must not be negative: the cast would turn it into a huge
        // wait, which is why the callers here return early for values of 0 or less.
        if (GetTicks64() - start >= uint64_t(aTimeOut)) return false;
        TThread::Sleep(1);
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Queues

void TwynQueueObject::SetStream(TStream* aSource) {
    // The old copy goes first, so a null source leaves the item without a stream rather than with
    // the previous one.
    FStream.reset();
    if (aSource == nullptr) return;
    FStream = std::make_unique<TMemoryStream>();
    CopyWholeStream(aSource, *FStream);
}

// The base list holds plain void pointers, which free nothing by themselves, so the items must be
// deleted here.
TwynQueueList::~TwynQueueList() {
    FreeObjects();
}

void TwynQueueList::AddObject(std::unique_ptr<TwynQueueObject> aItem) {
    TwynThreadListLock hold(*this);
    hold.Items().push_back(aItem.release());
}

std::unique_ptr<TwynQueueObject> TwynQueueList::Extract() {
    TwynThreadListLock hold(*this);
    if (hold.Items().empty()) return nullptr;
    // Ownership returns from the raw pointer to a unique_ptr, undoing the release in AddObject.
    // The entry must then leave the list under the same lock, or FreeObjects would delete the item
    // a second time.
    std::unique_ptr<TwynQueueObject> item(static_cast<TwynQueueObject*>(hold.Items().front()));
    hold.Items().erase(hold.Items().begin());
    return item;
}

void TwynQueueList::FreeObjects() {
    TwynThreadListLock hold(*this);
    for (void* item : hold.Items())
        delete static_cast<TwynQueueObject*>(item);
    hold.Items().clear();
}

int TwynQueueList::Count() {
    TwynThreadListLock hold(*this);
    return int(hold.Items().size());
}

void TwynWSQueue::Assign(const TPersistent* Source) {
    // A null or foreign Source fails the cast and is left to the base class.
    if (auto* src = dynamic_cast<const TwynWSQueue*>(Source)) {
        Level = src->Level;
        return;
    }
    TPersistent::Assign(Source);
}

TwynWSQueueOptions::TwynWSQueueOptions()
    : FBinary(std::make_unique<TwynWSQueue>()), FPing(std::make_unique<TwynWSQueue>()),
      FText(std::make_unique<TwynWSQueue>()) {}

TwynWSQueueOptions::~TwynWSQueueOptions() = default;

void TwynWSQueueOptions::Assign(const TPersistent* Source) {
    if (auto* src = dynamic_cast<const TwynWSQueueOptions*>(Source)) {
        // The levels are copied into the existing objects, so references handed out by Binary,
        // Ping and Text stay valid.
        FBinary->Assign(src->FBinary.get());
        FPing->Assign(src->FPing.get());
        FText->Assign(src->FText.get());
        return;
    }
    TPersistent::Assign(Source);
}

// ---------------------------------------------------------------------------------------------------
// The connection

TwynWSConnection::TwynWSConnection()
    : FExtensions(std::make_unique<TwynWSExtensions>()),
      FQueueOptions(std::make_unique<TwynWSQueueOptions>()), FQueueLevel0(std::make_unique<TwynQueueList>()),
      FQueueLevel1(std::make_unique<TwynQueueList>()), FQueueLevel2(std::make_unique<TwynQueueList>()),
      FSendQueue(std::make_unique<TwynWSSendQueue>()), FProtocolData(std::make_unique<TwynQueue>()) {
    FTransport = trpUndefined;
    FTCPEndOfFrameScanBuffer = eofScanNone;
}

TwynWSConnection::~TwynWSConnection() {
    // The API object is not owned, so the pointer is only cleared, while the queues delete the
    // messages still in them.
    FApiData = nullptr;
    FQueueLevel2.reset();
    FQueueLevel1.reset();
    FQueueLevel0.reset();
}

void TwynWSConnection::SetExtensions(const TwynWSExtensions& Value) {
    FExtensions->Assign(&Value);
}

TStringList& TwynWSConnection::Subscriptions() {
    {
        // The lock covers creation, so two threads asking first get the same list. It is released
        // before the return, so whoever uses the list takes the lock again, as DoSubscribe and
        // Subscribed do.
        TwynLockHold hold(*this, TwynConnectionLockIndex::Subscriptions);
        if (!FSubscriptions) FSubscriptions = std::make_unique<TStringList>();
    }
    return *FSubscriptions;
}

TStringList& TwynWSConnection::HeadersResponse() {
    std::call_once(FHeadersResponseOnce, [this] { FHeadersResponse = std::make_unique<TStringList>(); });
    return *FHeadersResponse;
}

void TwynWSConnection::SetLastPong(TDateTime Value) {
    FLastPong.store(Value, std::memory_order_release);
    FLastPongTicks.store(GetTicks64(), std::memory_order_release);
}

void TwynWSConnection::ResetFirstPing() {
    // Zero is the value DoPing looks for when it decides whether a ping starts a new run.
    FFirstPing.store(0, std::memory_order_release);
    FFirstPingTicks.store(0, std::memory_order_release);
}

void TwynWSConnection::RestartFirstPing() {
    // With pings sent at ticks 1000, 2000 and 3000, the first ping moves from 1000 to 3000, and
    // durations are then counted from there.
    FFirstPing.store(FLastPing.load(std::memory_order_acquire), std::memory_order_release);
    FFirstPingTicks.store(FLastPingTicks.load(std::memory_order_acquire), std::memory_order_release);
}

std::string TwynWSConnection::Pong() const {
    std::lock_guard<std::mutex> hold(FPongLock);
    return FPong;
}

void TwynWSConnection::SetPong(const std::string& Value) {
    std::lock_guard<std::mutex> hold(FPongLock);
    FPong = Value;
}

void TwynWSConnection::SetDisconnected(bool Value) {
    // Once the connection is disconnected, further calls skip the emptying; what was queued later
    // is dropped by ReleaseBuffers.
    if (!Disconnected()) {
        // No queued message outlives the connection.
        for (auto* queue : {FQueueLevel0.get(), FQueueLevel1.get(), FQueueLevel2.get()})
            if (queue) queue->FreeObjects();
        if (FSendQueue) FSendQueue->Clear();
    }
    TwynTCPConnection::SetDisconnected(Value);
}

void TwynWSConnection::MarkFreed() {
    FFreed.store(true, std::memory_order_release);
    SetDisconnected(true);
    DetachSocket();
}

void TwynWSConnection::ReleaseBuffers() {
    for (auto* queue : {FQueueLevel0.get(), FQueueLevel1.get(), FQueueLevel2.get()})
        if (queue) queue->FreeObjects();
    FSendQueue->Clear();
    FExtensions->ReleaseState();
}

TwynQueueList* TwynWSConnection::QueueLevel(TwsQueueMsgLevels aLevel) {
    switch (aLevel) {
    case qmLevel0:
        return FQueueLevel0.get();
    case qmLevel1:
        return FQueueLevel1.get();
    case qmLevel2:
        return FQueueLevel2.get();
    case qmNone:
        break;
    }
    return nullptr;
}

// --- Writing

void TwynWSConnection::WriteData(const std::string& aText, int32_t aSize, TwsStreaming aStreaming) {
    // Busy is tested first so that the text is copied only when it may be queued. PushIfBusy
    // decides again, since the queue may have drained in between; when it refuses, the message
    // takes the normal way below.
    if (FSendQueue->Busy() && FSendQueue->PushIfBusy({opText, std::make_shared<const std::string>(aText),
                                                      nullptr, aSize, aStreaming}))
        return;
    if (TwynQueueList* queue = QueueLevel(FQueueOptions->Text().Level)) {
        auto item = std::make_unique<TwynQueueObject>();
        item->OpCode = opText;
        item->Text = aText;
        item->Size = aSize;
        item->Streaming = aStreaming;
        queue->AddObject(std::move(item));
        return;
    }
    DoWriteData(aText, aSize, aStreaming);
}

void TwynWSConnection::WriteData(TStream* aStream, int32_t aSize, TwsStreaming aStreaming) {
    // A null stream has no bytes to copy, so it bypasses the send queue and is handled further
    // down.
    if (FSendQueue->Busy() && aStream != nullptr) {
        auto bytes = std::make_shared<const TBytes>(WholeStreamBytes(aStream));
        if (FSendQueue->PushIfBusy({opBinary, nullptr, std::move(bytes), aSize, aStreaming})) return;
    }
    if (TwynQueueList* queue = QueueLevel(FQueueOptions->Binary().Level)) {
        // Queued as it is: it is compressed when it is sent, in sending order.
        auto item = std::make_unique<TwynQueueObject>();
        item->OpCode = opBinary;
        item->SetStream(aStream);
        item->Size = aSize;
        item->Streaming = aStreaming;
        queue->AddObject(std::move(item));
        return;
    }
    SendBinaryNow(aStream, aSize, aStreaming);
}

// With compression active and aSize 1024, a whole message is compressed first and the result is
// then written with that frame limit. With aSize 0, or with stmFirst, the stream is passed on
// unchanged and marked as not compressed.
void TwynWSConnection::SendBinaryNow(TStream* aStream, int32_t aSize, TwsStreaming aStreaming) {
    // Only a whole message is compressed here; pieces the caller delivers go out as they are.
    if (aSize <= 0 || aStreaming != stmNone || !FExtensions->Compression() || aStream == nullptr) {
        DoWriteData(aStream, aSize, aStreaming, false);
        return;
    }
    // Compressing and writing in one hold of the main lock keeps the deflate context in sending order.
    TwynConnectionLock hold(*this);
    TMemoryStream copy;
    try {
        CopyWholeStream(aStream, copy);
        FExtensions->WriteStream(&copy);
    } catch (const Exception& e) {
        throw TwynWSException(Format("Error Deflating Frame: %s", {e.Message()}));
    }
    // Kept outside the try block, so a failed write is not reported as a deflating error.
    DoWriteData(&copy, aSize, aStreaming, true);
}

std::string TwynWSConnection::WriteAndWaitData(const std::string& aText, int32_t aTimeOut) {
    // Must come before the write: an older text would pass for the answer, and clearing later
    // could wipe out a quick reply.
    SetMsgReceived("");
    WriteData(aText, 0, stmNone);
    if (aTimeOut <= 0) return "";
    std::string result;
    WaitFor(
        [&] {
            // The text tested is the one returned; reading it again after the wait could give a
            // later message. An empty reply counts as no reply.
            result = MsgReceived();
            return !result.empty();
        },
        aTimeOut);
    return result;
}

void TwynWSConnection::Ping(const std::string& aText) {
    if (FSendQueue->Busy() &&
        FSendQueue->PushIfBusy({opPing, std::make_shared<const std::string>(aText), nullptr, 0, stmNone}))
        return;
    if (FQueueOptions->Ping().Level != qmNone)
        DoQueuePing(aText);
    else
        DoPing(aText);
}

bool TwynWSConnection::Ping(const std::string& aText, int32_t aTimeOut) {
    Ping(aText);
    if (aTimeOut <= 0) return false;
    // The match is by text alone against the last stored pong, so a distinct text for each ping is
    // what ties the answer to this one.
    return WaitFor([&] { return Pong() == aText; }, aTimeOut);
}

void TwynWSConnection::DoQueuePing(const std::string& aText) {
    // At level qmNone nothing is queued or sent, so Ping checks the level before it calls this.
    if (TwynQueueList* queue = QueueLevel(FQueueOptions->Ping().Level)) {
        auto item = std::make_unique<TwynQueueObject>();
        item->OpCode = opPing;
        item->Text = aText;
        queue->AddObject(std::move(item));
    }
}

void TwynWSConnection::DoPing(const std::string&) {
    const TDateTime now = Now();
    const uint64_t ticks = GetTicks64();
    double none = 0;
    // The exchange succeeds only while the value is still 0. Pings at ticks 1000 and 2000
    // therefore leave the first at 1000 and the last at 2000, until ResetFirstPing sets the first
    // back to 0.
    FFirstPing.compare_exchange_strong(none, now);
    uint64_t noTicks = 0;
    FFirstPingTicks.compare_exchange_strong(noTicks, ticks);
    FLastPing.store(now, std::memory_order_release);
    FLastPingTicks.store(ticks, std::memory_order_release);
}

// This and the closing methods below only mark the connection disconnected and ignore code and
// reason; sending a close frame is left to the overrides.
void TwynWSConnection::Disconnect() {
    SetDisconnected(true);
}

void TwynWSConnection::Disconnect(int32_t) {
    SetDisconnected(true);
}

void TwynWSConnection::SendCloseNotice(int32_t) {
    SetDisconnected(true);
}

void TwynWSConnection::Close() {
    SetDisconnected(true);
}

void TwynWSConnection::Close(int32_t) {
    SetDisconnected(true);
}

void TwynWSConnection::Close(int32_t, const std::string&) {
    SetDisconnected(true);
}

// --- Subscriptions

void TwynWSConnection::DoSubscribe(const std::string& aChannels) {
    TStringList& list = Subscriptions();
    for (const std::string& channel : SplitChannels(aChannels)) {
        bool added = false;
        {
            TwynLockHold hold(*this, TwynConnectionLockIndex::Subscriptions);
            // Test and insert share one hold of the lock, so a channel is added and reported once
            // even if two threads subscribe to it together. The list "a,b,a" raises OnSubscription
            // for a and for b, once each.
            added = list.IndexOf(channel) < 0;
            if (added) list.Add(channel);
        }
        if (added && OnSubscription) OnSubscription(this, channel);
    }
}

void TwynWSConnection::DoUnSubscribe(const std::string& aChannels) {
    TStringList& list = Subscriptions();
    for (const std::string& channel : SplitChannels(aChannels)) {
        int index = -1;
        {
            TwynLockHold hold(*this, TwynConnectionLockIndex::Subscriptions);
            index = list.IndexOf(channel);
            // A channel that is not in the list is passed over without an event.
            if (index >= 0) list.Delete(index);
        }
        if (index >= 0 && OnUnSubscription) OnUnSubscription(this, channel);
    }
}

bool TwynWSConnection::Subscribed(const std::string& aChannel) {
    if (aChannel.empty()) return true;
    TStringList& list = Subscriptions();
    // Split before the lock is taken, so that only the lookups run under it.
    const auto channels = SplitChannels(aChannel);
    TwynLockHold hold(*this, TwynConnectionLockIndex::Subscriptions);
    return std::any_of(channels.begin(), channels.end(),
                       [&](const std::string& c) { return list.IndexOf(c) >= 0; });
}

// --- Own events

void TwynWSConnection::DoMessageEvent(const std::string& Text) {
    // Unlike the overload below, this one leaves MsgReceived alone.
    if (OnMessage) OnMessage(this, Text);
}

void TwynWSConnection::DoMessageEvent(std::string&& Text) {
    SetMsgReceived(std::move(Text));
    // The shared pointer keeps this text alive through the handler, even if MsgReceived is
    // replaced meanwhile, for example by a WriteAndWaitData call.
    const std::shared_ptr<const std::string> held = MsgReceivedShared();
    if (OnMessage) OnMessage(this, *held);
}

void TwynWSConnection::DoBinaryEvent(TMemoryStream* Data) {
    if (OnBinary) OnBinary(this, Data);
}

void TwynWSConnection::DoFragmentedEvent(TMemoryStream* Data, TOpcode OpCode, bool Continuation) {
    if (OnFragmented) OnFragmented(this, Data, OpCode, Continuation);
}

// ---------------------------------------------------------------------------------------------------

void TwynWSConnection_Abstract::WriteCollected(const std::function<void()>& aWrites) {
    // Opened outside the try block: if opening fails, there is nothing to close.
    WriteBufferOpen();
    try {
        aWrites();
        WriteBufferFlush();
    } catch (...) {
        try {
            WriteBufferClose();
        } catch (...) {
            // The first failure is the one to report.
        }
        throw;
    }
    // On the normal way a failure to close reaches the caller, since no earlier failure takes
    // precedence.
    WriteBufferClose();
}

} // namespace wyn
