// The event model of every WebSocket-family component: reporters (reading and timer threads) tell the
// component what happened on a connection (connected, disconnected, text, binary, fragment, error,
// exception) and the component delivers the matching application event as NotifyEvents says: at once on
// the reporting thread (neNoSync), queued to the main thread (neAsynchronous) or on the main thread while
// the reporter waits (neSynchronous). Received messages can be held back (QueueMessages) until released.
//
// Notifications copy what they report (streams, exceptions) and keep their connection alive, so a
// reporter may reuse its buffers and a connection may disconnect meanwhile. A drain delivers every
// pending notification of its kind, one at a time and outside any lock, so reporters never wait for an
// application handler (except in neSynchronous, where the reporter waits for its own delivery).
// DoError and DoException never raise; they end the connection.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "foundation/wynTCP_Classes.h"
#include "foundation/wynWebSocket_Classes_SyncObjs.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Streams.h"
#include "websocket/wynWebSocket_Classes.h"

namespace wyn {

// A copy of an exception to deliver later on another thread: the socket-layer classes and
// TwynWSException keep their class (exactly those classes, not their descendants), anything else
// becomes a plain Exception with the same message.
std::unique_ptr<Exception> CopyNotifyException(const Exception& E);
// The same from a stored exception; a non-Exception becomes an Exception with its what() text.
std::unique_ptr<Exception> CopyNotifyException(const std::exception_ptr& E);
// A stored copy (the same classes kept).
std::exception_ptr CopyNotifyExceptionPtr(const Exception& E);

// One pending notification or held-back message.
class TwynWSNotifyObject : public TObject {
public:
    TwynWSConnection* Connection() const { return FConnection; }
    // Keeps a strong reference when the connection is shared.
    void SetConnection(TwynWSConnection* aConnection);
    int32_t Int = 0;
    std::string Text;
    std::string Text1;
    Exception* RawException() const { return FRawException.get(); }
    // Stores a copy (CopyNotifyException); null leaves the field unchanged.
    void SetRawException(const Exception* E);
    // Created on first read; owned.
    TMemoryStream* Stream();

private:
    TwynWSConnection* FConnection = nullptr;
    TwynWSConnectionPtr FKeep;
    std::unique_ptr<Exception> FRawException;
    std::unique_ptr<TMemoryStream> FStream;
};

// A thread-safe list of notifications, owned by the list.
class TwynWSObjectList : public TwynThreadList {
public:
    ~TwynWSObjectList() override;
    void AddNotifyObject(TwynWSConnection* aConnection, const std::string& aText);
    void AddNotifyObject(TwynWSConnection* aConnection, int32_t aInt);
    // The stream is copied from position 0.
    void AddNotifyObject(TwynWSConnection* aConnection, TStream* aStream);
    void AddNotifyObject(TwynWSConnection* aConnection);
    void AddNotifyObject(TwynWSConnection* aConnection, const std::string& aText, const std::string& aText1);
    // Int is the opcode's ordinal, Text1 "1" for a continuation, else "0".
    void AddNotifyObject(TwynWSConnection* aConnection, TStream* aStream, bool aContinuation,
                         TOpcode aOpCode);
    void AddNotifyObject(TwynWSConnection* aConnection, const std::string& aText, const Exception* E);
    // Removes and gives the first item; null when empty.
    std::unique_ptr<TwynWSNotifyObject> Extract();
    int Count();
    // Removes every item; with aFreeConnection each item's connection that is not freed yet is freed first
    // (aFree, or MarkFreed without one); failures of that are swallowed.
    void DeleteAll(bool aFreeConnection, const std::function<void(TwynWSConnection*)>& aFree = {});

private:
    TwynWSNotifyObject& Append(TwynWSConnection* aConnection);
};

class TwynWSDrafts : public TPersistent {
public:
    void Assign(const TPersistent* Source) override;
    bool Hixie76 = true; // accept the Hixie-76 draft
};

// Which protocol revisions a component accepts.
class TwynWSSpecifications : public TPersistent {
public:
    TwynWSSpecifications();
    ~TwynWSSpecifications() override;
    void Assign(const TPersistent* Source) override;
    TwynWSDrafts& Drafts() { return *FDrafts; }
    const TwynWSDrafts& Drafts() const { return *FDrafts; }
    void SetDrafts(const TwynWSDrafts& Value) { FDrafts->Assign(&Value); }
    bool RFC6455 = true;  // RFC 6455 WebSocket
    bool RFC8441 = false; // WebSocket over HTTP/2

private:
    std::unique_ptr<TwynWSDrafts> FDrafts;
};

using TwynWSConnectEvent = std::function<void(TwynWSConnection* Connection)>;
using TwynWSDisconnectEvent = std::function<void(TwynWSConnection* Connection, int32_t Code)>;
using TwynWSErrorEvent = std::function<void(TwynWSConnection* Connection, const std::string& Error)>;
using TwynExceptionEvent = std::function<void(TwynWSConnection* Connection, Exception& E)>;

class TwynWSComponent_Base : public TwynTCPComponent_Base {
public:
    explicit TwynWSComponent_Base(TComponent* aOwner);
    ~TwynWSComponent_Base() override;

    // While true, received texts, binaries and fragments wait; false releases them (texts, then
    // binaries, then fragments). Ignored while a release runs.
    bool QueueMessages() const { return FQueueMessages.load(std::memory_order_acquire); }
    virtual void SetQueueMessages(bool Value);
    // Discards the held-back messages.
    void QueueClear() { DoQueueClear(); }

    TwynWSConnectEvent OnConnect;
    TwynWSDisconnectEvent OnDisconnect;
    TwynWSMessageEvent OnMessage;
    TwynWSBinaryEvent OnBinary;
    TwynWSFragmentedEvent OnFragmented;
    TwynWSErrorEvent OnError;
    TwynExceptionEvent OnException;

    // --- Application events (run wherever the mode delivers).
    virtual void DoEventConnect(TwynWSConnection* Connection);
    virtual void DoEventDisconnect(TwynWSConnection* Connection, int32_t Code);
    virtual void DoEventMessage(TwynWSConnection* Connection, const std::string& Text);
    virtual void DoEventBinary(TwynWSConnection* Connection, TMemoryStream* Data);
    virtual void DoEventFragmented(TwynWSConnection* Connection, TMemoryStream* Data, TOpcode OpCode,
                                   bool Continuation);
    virtual void DoEventError(TwynWSConnection* Connection, const std::string& Error);
    // With E: an empty message becomes Text. Without: a temporary Exception carries Text.
    virtual void DoEventException(TwynWSConnection* Connection, const std::string& Text, Exception* E);

    // --- Reports. Each takes what it reports from the connection (MsgReceived, MsgBinaryReceived,
    // MsgError, MsgException and RawException, CloseCode). Nothing happens while the component is being
    // destroyed, for a null or an internal connection (whose disconnect only frees it).
    virtual void DoNotifyConnect(TwynWSConnection* Connection);
    // Delivers OnDisconnect with the connection's CloseCode, then frees the connection.
    virtual void DoNotifyDisconnect(TwynWSConnection* Connection);
    virtual void DoNotifyMessage(TwynWSConnection* Connection);
    virtual void DoNotifyBinary(TwynWSConnection* Connection);
    virtual void DoNotifyFragmented(TwynWSConnection* Connection, TStream* Data, TOpcode OpCode,
                                    bool Continuation);
    virtual void DoNotifyError(TwynWSConnection* Connection);
    virtual void DoNotifyException(TwynWSConnection* Connection);
    // An exception that belongs to no connection.
    virtual void DoNotifyException(const std::string& Text, const Exception* E);

    // Failure reports: deliver OnError / OnException (when assigned) and end the connection. Never raise.
    void DoError(TwynWSConnection* Connection, const std::string& Text);
    virtual void DoException(TwynWSConnection* Connection, const std::string& Text, const Exception* E);

    virtual void DoReleaseQueuedMessages();
    virtual void DoQueueClear();

    // A WebSocket connection is marked freed and disconnected, its socket detached, and its owner lets
    // go of it (DoReleaseConnection); it goes with its last reference. Others are freed at once.
    void FreeConnection(TwynSocketConnection_Base* aConnection) override;

protected:
    // Owners that keep connections drop their reference here; nothing in the base.
    virtual void DoReleaseConnection(TwynWSConnection*) {}

    enum TNotifyKind {
        nkConnect,
        nkDisconnect,
        nkMessage,
        nkBinary,
        nkFragmented,
        nkError,
        nkException,
        nkCount
    };
    // Delivers every pending notification of the kind (the main thread's drain).
    void DoAsync(TNotifyKind aKind);
    // Hands the kind's drain to the main thread as NotifyEvents says.
    void Dispatch(TNotifyKind aKind);
    TwynWSObjectList& NotifyList(TNotifyKind aKind) { return *FNotify[aKind]; }

private:
    void Deliver(TNotifyKind aKind, TwynWSNotifyObject& aItem);

    std::unique_ptr<TwynWSObjectList> FQueueMessage, FQueueBinary, FQueueFragmented;
    std::array<std::unique_ptr<TwynWSObjectList>, nkCount> FNotify;
    std::array<bool, nkCount> FAsync{}; // a drain of the kind runs (main thread only)
    std::atomic<bool> FQueueMessages{false};
    bool FQueueProcessing = false;
    // Cleared when the component dies: queued drains and a drain whose handler destroyed it check it.
    std::shared_ptr<std::atomic<bool>> FAlive;
};

} // namespace wyn
