// One WebSocket-family connection (client or server side): what the handshake settled (specification,
// sub-protocol, extensions), close code and reason, ping and pong times, channel subscriptions, the three
// queues of outgoing messages and the connection's own events; and the byte primitives every transport
// supplies.
//
// Connections are shared: they live in a std::shared_ptr (made with NewWSConnection), and whatever must
// outlive a disconnect (notifications, held-back messages, lists of owners) holds a strong reference.
// Freeing one (MarkFreed) marks it freed and disconnected and detaches its socket; the object itself goes
// with its last reference. Any thread may write, ping, subscribe or close.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/wynTCP_Classes.h"
#include "foundation/wynWebSocket_Classes_Queues.h"
#include "foundation/wynWebSocket_Classes_SyncObjs.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/SysUtils.h"
#include "websocket/wynWebSocket_Extensions.h"

namespace wyn {

enum TOpcode { opContinuation, opText, opBinary, opClose, opPing, opPong, opNone };
enum TwsSpecification { spRFC6455, spHixie76, spRFC8441 };
// How received fragments reach the application: whole messages only, each fragment, or both.
enum TwsFragmentedMessages { frgOnlyBuffer, frgOnlyFragmented, frgAll };
// A caller-driven fragment of a message being written.
enum TwsStreaming { stmNone, stmFirst, stmContinue, stmLast, stmContinueAndLast };
enum TwsQueueMsgLevels { qmNone, qmLevel0, qmLevel1, qmLevel2 };

WYN_DECLARE_EXCEPTION(TwynWSException, Exception);

class TwynWSConnection;
using TwynWSConnectionPtr = std::shared_ptr<TwynWSConnection>;
class TwynWSSendQueue;

// Makes a connection of class T owned by a shared pointer that releases it through Free.
template <class T, class... Args> std::shared_ptr<T> NewWSConnection(Args&&... args) {
    return std::shared_ptr<T>(new T(std::forward<Args>(args)...), FreeDeleter{});
}

// ---------------------------------------------------------------------------------------------------
// Outgoing queues

// One queued outgoing message.
class TwynQueueObject : public TObject {
public:
    int32_t Size = 0;
    TwsStreaming Streaming = stmNone;
    std::string Text;
    TOpcode OpCode = opText;

    // The owned copy of the message; SetStream copies the whole source from position 0 (the source stays
    // the caller's).
    TStream* Stream() const { return FStream.get(); }
    void SetStream(TStream* aSource);

private:
    std::unique_ptr<TMemoryStream> FStream;
};

// A thread-safe list of queued messages, owned by the list.
class TwynQueueList : public TwynThreadList {
public:
    ~TwynQueueList() override;
    // Adds under the list's lock and takes ownership.
    void AddObject(std::unique_ptr<TwynQueueObject> aItem);
    // Removes and gives the first item; null when empty.
    std::unique_ptr<TwynQueueObject> Extract();
    // Frees every item, front to back, under the lock, and empties the list.
    void FreeObjects();
    int Count();
};

class TwynWSQueue : public TPersistent {
public:
    void Assign(const TPersistent* Source) override;
    TwsQueueMsgLevels Level = qmNone; // the queue a message kind goes to; qmNone: sent at once
};

// Queue level per outgoing message kind.
class TwynWSQueueOptions : public TPersistent {
public:
    TwynWSQueueOptions();
    ~TwynWSQueueOptions() override;
    void Assign(const TPersistent* Source) override;

    TwynWSQueue& Binary() { return *FBinary; }
    TwynWSQueue& Ping() { return *FPing; }
    TwynWSQueue& Text() { return *FText; }
    const TwynWSQueue& Binary() const { return *FBinary; }
    const TwynWSQueue& Ping() const { return *FPing; }
    const TwynWSQueue& Text() const { return *FText; }

private:
    std::unique_ptr<TwynWSQueue> FBinary, FPing, FText;
};

// ---------------------------------------------------------------------------------------------------
// Events of a connection

using TwynWSUpdateEvent = std::function<void(TwynWSConnection* Connection, int32_t aType)>;
using TwynWSMessageEvent = std::function<void(TwynWSConnection* Connection, const std::string& Text)>;
using TwynWSBinaryEvent = std::function<void(TwynWSConnection* Connection, TMemoryStream* Data)>;
using TwynWSFragmentedEvent =
    std::function<void(TwynWSConnection* Connection, TMemoryStream* Data, TOpcode OpCode, bool Continuation)>;
using TwynWSSubscriptionEvent =
    std::function<void(TwynWSConnection* Connection, const std::string& Subscription)>;
using TwynWSHandshakeEvent = std::function<void(TwynWSConnection* Connection, TStringList& Headers)>;

// ---------------------------------------------------------------------------------------------------
// The connection

class TwynWSConnection : public TwynTCPConnection, public std::enable_shared_from_this<TwynWSConnection> {
public:
    TwynWSConnection();
    ~TwynWSConnection() override;

    // The extensions negotiated for this connection; the setter copies.
    TwynWSExtensions& Extensions() { return *FExtensions; }
    virtual void SetExtensions(const TwynWSExtensions& Value);
    TwynWSQueueOptions& QueueOptions() { return *FQueueOptions; }
    void SetQueueOptions(const TwynWSQueueOptions& Value) { FQueueOptions->Assign(&Value); }

    int32_t CloseCode() const { return FCloseCode.load(std::memory_order_acquire); }
    void SetCloseCode(int32_t Value) { FCloseCode.store(Value, std::memory_order_release); }
    std::string CloseReason; // reason text of a received close frame
    std::string MsgError;    // the last error text (what OnError reports)
    TwsSpecification Specification = spRFC6455;
    bool Masked = false;      // this side masks what it sends (the client side)
    std::string Protocol;     // the negotiated sub-protocol
    bool ValidateUTF8 = true; // check received text for well-formed UTF-8
    bool RaiseDisconnectExceptions = true;
    TwsFragmentedMessages FragmentedMessages = frgOnlyBuffer;
    bool CleanDisconnect = true; // send a close frame before dropping the socket
    std::string LastSubscription, LastUnSubscription;

    std::string URL() { return GetURL(); }
    // Channels subscribed to (compared without regard to case); created on first read.
    TStringList& Subscriptions();
    // The handshake headers handed to OnHandshake; created on first read.
    TStringList& HeadersResponse();
    // Ready for messages (handshake done); set by the transport.
    bool Enabled() const { return FEnabled.load(std::memory_order_acquire); }

    // Local times of the last and first ping sent and the last pong received (0: none yet), and the same
    // moments on the monotonic millisecond clock, which durations are computed from.
    TDateTime LastPing() const { return FLastPing.load(std::memory_order_acquire); }
    TDateTime FirstPing() const { return FFirstPing.load(std::memory_order_acquire); }
    TDateTime LastPong() const { return FLastPong.load(std::memory_order_acquire); }
    uint64_t LastPingTicks() const { return FLastPingTicks.load(std::memory_order_acquire); }
    uint64_t FirstPingTicks() const { return FFirstPingTicks.load(std::memory_order_acquire); }
    uint64_t LastPongTicks() const { return FLastPongTicks.load(std::memory_order_acquire); }
    void SetLastPong(TDateTime Value);
    // The unanswered run of pings is over: the next ping starts a new one.
    void ResetFirstPing();
    // The run starts again with the last ping sent (an earlier one of the run was answered).
    void RestartFirstPing();

    // An internal connection raises no application events.
    bool IsInternal() const { return FIsInternal; }
    // The text of the last pong that matched a ping sent.
    std::string Pong() const;
    void SetPong(const std::string& Value);

    // Emptying the queues comes first when the connection becomes disconnected.
    void SetDisconnected(bool Value) override;
    // Marks the connection freed and disconnected and detaches its socket (DetachSocket); the object goes
    // with its last reference.
    void MarkFreed();
    // The connection has ended: what only a live connection needs goes now (queued messages and
    // compression state here; buffers and frame objects in the transports), while the small object
    // stays readable for whoever still holds it. On the connection's own thread once its reading is
    // over, under the main lock.
    virtual void ReleaseBuffers();

    // --- Writing. aSize > 0 asks for frames of at most aSize bytes; aStreaming marks a caller-driven
    // fragment. Queued when the kind's queue level is set, else written at once.
    void WriteData(const std::string& aText, int32_t aSize = 0, TwsStreaming aStreaming = stmNone);
    // The caller's stream is never changed: what is compressed is a private copy.
    void WriteData(TStream* aStream, int32_t aSize = 0, TwsStreaming aStreaming = stmNone);
    // Writes a binary message now. A message that goes out in pieces while an extension is active is
    // compressed whole first, under the main lock and in the same hold as its frames, so that messages
    // are compressed in the order they are sent. Raises TwynWSException "Error Deflating Frame: %s".
    void SendBinaryNow(TStream* aStream, int32_t aSize, TwsStreaming aStreaming);
    // Sends the text and waits up to aTimeOut ms for the next received text (empty: none, or aTimeOut
    // <= 0). On the main thread the dispatcher keeps running meanwhile.
    std::string WriteAndWaitData(const std::string& aText, int32_t aTimeOut);
    void Ping(const std::string& aText);
    // Pings and waits up to aTimeOut ms for the matching pong; false at once for aTimeOut <= 0.
    bool Ping(const std::string& aText, int32_t aTimeOut);

    // --- Subscriptions: comma-separated channel lists; events run outside the lock on the caller's
    // thread.
    void DoSubscribe(const std::string& aChannels);
    void DoUnSubscribe(const std::string& aChannels);
    // True for an empty text or when any of the channels is subscribed.
    bool Subscribed(const std::string& aChannel);

    // --- Raised by the framing on the reading thread.
    void DoMessageEvent(const std::string& Text);
    // Keeps the text as MsgReceived (taken over, not copied) and raises OnMessage with that one text.
    void DoMessageEvent(std::string&& Text);
    void DoBinaryEvent(TMemoryStream* Data);
    void DoFragmentedEvent(TMemoryStream* Data, TOpcode OpCode, bool Continuation);

    // --- Virtual operations the transports implement.
    virtual void Disconnect();
    virtual void Disconnect(int32_t aCloseCode);
    virtual void SendCloseNotice(int32_t aCloseCode);
    virtual void Close();
    virtual void Close(int32_t aCloseCode);
    // Close with a reason text for the peer (where the transport has a place for one).
    virtual void Close(int32_t aCloseCode, const std::string& aReason);
    virtual void DoQueuePing(const std::string& aText);
    // Records the ping times; the transports then send the ping.
    virtual void DoPing(const std::string& aText);
    virtual void DoWriteData(const std::string& aText, int32_t aSize, TwsStreaming aStreaming) = 0;
    // aCompressed: the stream already holds the compressed message (it must not be compressed again).
    virtual void DoWriteData(TStream* aStream, int32_t aSize, TwsStreaming aStreaming, bool aCompressed) = 0;

    // The queue of a level (null for qmNone).
    TwynQueueList* QueueLevel(TwsQueueMsgLevels aLevel);
    // The messages a send pump sends for this connection (broadcasts); while it holds them, WriteData
    // and Ping join the queue instead of overtaking it.
    TwynWSSendQueue& SendQueue() { return *FSendQueue; }
    // Slots that sub-protocol and API objects fill: the first owned, the second not.
    TwynQueue& ProtocolData() { return *FProtocolData; }
    TObject* ApiData() const { return FApiData; }
    void SetApiData(TObject* Value) { FApiData = Value; }

    TwynWSUpdateEvent OnUpdate;
    TwynWSMessageEvent OnMessage;
    TwynWSBinaryEvent OnBinary;
    TwynWSFragmentedEvent OnFragmented;
    TwynWSSubscriptionEvent OnSubscription;
    TwynWSSubscriptionEvent OnUnSubscription;
    TwynWSHandshakeEvent OnHandshake;

protected:
    virtual std::string GetURL() = 0;
    // Lets go of the socket when the connection is freed; nothing here.
    virtual void DetachSocket() {}
    void SetEnabled(bool Value) { FEnabled.store(Value, std::memory_order_release); }

    bool FNotifyConnection = true;    // the component reports this connection's connect
    bool FNotifyDisconnection = true; // the component reports this connection's disconnect

private:
    std::unique_ptr<TwynWSExtensions> FExtensions;
    std::unique_ptr<TwynWSQueueOptions> FQueueOptions;
    std::unique_ptr<TwynQueueList> FQueueLevel0, FQueueLevel1, FQueueLevel2;
    std::unique_ptr<TwynWSSendQueue> FSendQueue;
    std::unique_ptr<TwynQueue> FProtocolData;
    TObject* FApiData = nullptr;
    std::unique_ptr<TStringList> FSubscriptions; // TwynConnectionLockIndex::Subscriptions
    std::unique_ptr<TStringList> FHeadersResponse;
    std::once_flag FHeadersResponseOnce;
    std::atomic<int32_t> FCloseCode{0};
    std::atomic<bool> FEnabled{false};
    std::atomic<TDateTime> FLastPing{0}, FFirstPing{0}, FLastPong{0};
    std::atomic<uint64_t> FLastPingTicks{0}, FFirstPingTicks{0}, FLastPongTicks{0};
    mutable std::mutex FPongLock; // FPong only; a leaf
    std::string FPong;            // FPongLock

    friend class TwynWSComponent_Base;
};

// Adds the byte primitives on which the framing and the HTTP/2 layer are written.
class TwynWSConnection_Abstract : public TwynWSConnection {
public:
    // Bytes received and waiting to be read.
    virtual int64_t GetInputBufferSize() = 0;
    // Appends up to aCount waiting bytes (-1: all) to aBytes and adds their number to RecBytes.
    virtual void ReadBytes(TBytes& aBytes, int32_t aCount) = 0;
    // Where ReadsInPlace says so, ReadInPlace hands up to aMax waiting bytes, where they lie, to aUse,
    // which returns how many it used; those are read (and added to RecBytes). aUse may not call the
    // connection's byte primitives.
    using TInPlaceUse = size_t (*)(void* aContext, const uint8_t* aData, size_t aCount);
    virtual bool ReadsInPlace() { return false; }
    virtual size_t ReadInPlace(size_t /*aMax*/, TInPlaceUse /*aUse*/, void* /*aContext*/) { return 0; }
    // Sends the bytes and adds their number to SendBytes.
    virtual void WriteBytes(const TBytes& aBytes) = 0;
    // Sends the text and CR LF.
    virtual void WriteLn(const std::string& aText) = 0;
    // Collect writes, send what was collected, end collecting (sending what is left).
    virtual void WriteBufferOpen() = 0;
    virtual void WriteBufferFlush() = 0;
    virtual void WriteBufferClose() = 0;

    // Runs aWrites with the write buffer open and sends what they wrote in one flush; on a failure
    // the buffer is still closed and the failure raised.
    void WriteCollected(const std::function<void()>& aWrites);
};

} // namespace wyn
