/*
 * Carries what connections report to the application's handlers, either directly on the reporting
 * thread (neNoSync) or through one list per event kind. In the listed modes a DoNotify method
 * stores a filled item first and then calls Dispatch; the scheduled DoAsync takes items out one by
 * one, and Deliver passes them to the same DoEvent methods that the direct path uses. Text, binary
 * and fragment events can be held back once more, in queues that are replayed when
 * SetQueueMessages turns holding off. Exceptions are copied on the way, because the reporter's
 * object may be gone by delivery. Disconnect events also release the connection after the handler
 * returns, and a shared alive flag lets scheduled drains outlive the component.
 */
#include "websocket/wynWebSocket_Component_Base.h"

#include <typeindex>
#include <unordered_map>

#include "foundation/wynWebSocket_Helpers.h"
#include "platform/net/IdExceptions.h"
#include "platform/rtl/BestEffort.h"
#include "platform/rtl/Threads.h"

namespace wyn {

// ---------------------------------------------------------------------------------------------------
// Exception copies

namespace {

// The two ways to copy one exception class: Copy gives an object a handler can receive by pointer,
// Store gives a pointer that can be kept in a connection and rethrown with its class intact.
struct TCopier {
    std::unique_ptr<Exception> (*Copy)(const Exception&);
    std::exception_ptr (*Store)(const Exception&);
};

// Fits classes that can be built from the message alone; any further field would be lost, which is
// why EIdSocketError has its own entry in the table. The lambdas capture nothing, so they convert
// to plain function pointers.
template <class T> TCopier CopierOf() {
    return {[](const Exception& e) -> std::unique_ptr<Exception> { return std::make_unique<T>(e.Message()); },
            [](const Exception& e) { return std::make_exception_ptr(T(e.Message())); }};
}

// The classes whose copies keep their class; matched exactly.
const std::unordered_map<std::type_index, TCopier>& Copiers() {
    // Built on first use, with the language's guarantee that concurrent first callers wait for one
    // initialisation; afterwards it is read without a lock.
    static const std::unordered_map<std::type_index, TCopier> table = {
        {typeid(EIdSilentException), CopierOf<EIdSilentException>()},
        {typeid(EIdConnClosedGracefully), CopierOf<EIdConnClosedGracefully>()},
        {typeid(EIdSocketHandleError), CopierOf<EIdSocketHandleError>()},
        {typeid(EIdCouldNotBindSocket), CopierOf<EIdCouldNotBindSocket>()},
        {typeid(EIdCanNotBindPortInRange), CopierOf<EIdCanNotBindPortInRange>()},
        {typeid(EIdInvalidPortRange), CopierOf<EIdInvalidPortRange>()},
        {typeid(EIdCannotSetIPVersionWhenConnected), CopierOf<EIdCannotSetIPVersionWhenConnected>()},
        {typeid(EIdSocketError),
         {[](const Exception& e) -> std::unique_ptr<Exception> {
              // The cast needs no check because the table is searched by exact type: this entry
              // runs for an EIdSocketError and for nothing derived from it. It carries LastError
              // along with the message.
              return std::make_unique<EIdSocketError>(e.Message(),
                                                      static_cast<const EIdSocketError&>(e).LastError());
          },
          [](const Exception& e) {
              return std::make_exception_ptr(
                  EIdSocketError(e.Message(), static_cast<const EIdSocketError&>(e).LastError()));
          }}},
        {typeid(TwynWSException), CopierOf<TwynWSException>()},
    };
    return table;
}

} // namespace

// The lookup uses the object's dynamic type. A class that is not listed, even one derived from a
// listed class, comes back as a plain Exception with the same message, so a handler that tests for
// a class needs that class in the table.
std::unique_ptr<Exception> CopyNotifyException(const Exception& E) {
    auto it = Copiers().find(typeid(E));
    if (it != Copiers().end()) return it->second.Copy(E);
    return std::make_unique<Exception>(E.Message());
}

// Reads a stored exception by rethrowing it, as an exception_ptr gives no other access to its
// object. Null gives null, which DoEventException later replaces with a temporary made from the
// text.
std::unique_ptr<Exception> CopyNotifyException(const std::exception_ptr& E) {
    if (!E) return nullptr;
    try {
        std::rethrow_exception(E);
    } catch (const Exception& e) {
        // This handler stands before the std::exception one so that the library's own classes
        // reach the table and keep their type.
        return CopyNotifyException(e);
    } catch (const std::exception& e) {
        return std::make_unique<Exception>(e.what());
    } catch (...) {
        // Something that is no exception class, such as a thrown int, has no message to take over.
        return std::make_unique<Exception>();
    }
}

// Same lookup and same fallback as CopyNotifyException, but in the form DoException stores in the
// connection, where it must survive the end of the caller's catch block.
std::exception_ptr CopyNotifyExceptionPtr(const Exception& E) {
    auto it = Copiers().find(typeid(E));
    if (it != Copiers().end()) return it->second.Store(E);
    return std::make_exception_ptr(Exception(E.Message()));
}

// ---------------------------------------------------------------------------------------------------
// Notifications

void TwynWSNotifyObject::SetConnection(TwynWSConnection* aConnection) {
    FConnection = aConnection;
    // The shared reference keeps the connection's memory valid while the item waits. When no
    // shared_ptr owns the connection, lock gives null and the item has just the raw pointer.
    FKeep = aConnection ? aConnection->weak_from_this().lock() : nullptr;
}

void TwynWSNotifyObject::SetRawException(const Exception* E) {
    // A null E leaves an earlier copy in place; it does not clear it.
    if (E) FRawException = CopyNotifyException(*E);
}

TMemoryStream* TwynWSNotifyObject::Stream() {
    // Created on first request, so items without data carry no stream and callers get a non-null
    // pointer.
    if (!FStream) FStream = std::make_unique<TMemoryStream>();
    return FStream.get();
}

// The list stores untyped pointers, so the remaining items have to be deleted here under their
// real type. Their connections are not marked freed.
TwynWSObjectList::~TwynWSObjectList() {
    DeleteAll(false);
}

// The item is visible to other threads as soon as the lock is released, so a drain may already
// have taken and deleted it when the caller uses the returned reference. Items with content are
// therefore filled before they are added, as the overloads below do.
TwynWSNotifyObject& TwynWSObjectList::Append(TwynWSConnection* aConnection) {
    auto item = std::make_unique<TwynWSNotifyObject>();
    item->SetConnection(aConnection);
    TwynWSNotifyObject& ref = *item;
    TwynThreadListLock hold(*this);
    hold.Items().push_back(item.release());
    return ref;
}

namespace {

void LoadCopy(TMemoryStream& aDest, TStream* aSource) {
    // A null source leaves the new stream empty, so an event without data still reaches its
    // handler with a stream.
    if (aSource == nullptr) return;
    aDest.LoadFromStream(aSource);
}

} // namespace

// Each item is filled before it is appended, so the drain never sees a half-made one.
void TwynWSObjectList::AddNotifyObject(TwynWSConnection* aConnection, const std::string& aText) {
    auto item = std::make_unique<TwynWSNotifyObject>();
    item->SetConnection(aConnection);
    item->Text = aText;
    TwynThreadListLock hold(*this);
    hold.Items().push_back(item.release());
}

void TwynWSObjectList::AddNotifyObject(TwynWSConnection* aConnection, int32_t aInt) {
    auto item = std::make_unique<TwynWSNotifyObject>();
    item->SetConnection(aConnection);
    item->Int = aInt;
    TwynThreadListLock hold(*this);
    hold.Items().push_back(item.release());
}

void TwynWSObjectList::AddNotifyObject(TwynWSConnection* aConnection, TStream* aStream) {
    auto item = std::make_unique<TwynWSNotifyObject>();
    item->SetConnection(aConnection);
    // The bytes are copied before the lock is taken: the reporter can reuse its stream afterwards,
    // and a large copy does not hold up a drain.
    LoadCopy(*item->Stream(), aStream);
    TwynThreadListLock hold(*this);
    hold.Items().push_back(item.release());
}

void TwynWSObjectList::AddNotifyObject(TwynWSConnection* aConnection) {
    Append(aConnection);
}

void TwynWSObjectList::AddNotifyObject(TwynWSConnection* aConnection, const std::string& aText,
                                       const std::string& aText1) {
    auto item = std::make_unique<TwynWSNotifyObject>();
    item->SetConnection(aConnection);
    item->Text = aText;
    item->Text1 = aText1;
    TwynThreadListLock hold(*this);
    hold.Items().push_back(item.release());
}

void TwynWSObjectList::AddNotifyObject(TwynWSConnection* aConnection, TStream* aStream, bool aContinuation,
                                       TOpcode aOpCode) {
    auto item = std::make_unique<TwynWSNotifyObject>();
    item->SetConnection(aConnection);
    LoadCopy(*item->Stream(), aStream);
    // The opcode and the continuation flag travel in the general fields: a continued fragment has
    // its opcode number in Int and "1" in Text1. Deliver and DoReleaseQueuedMessages decode
    // exactly this form, so all three must change together.
    item->Int = int32_t(aOpCode);
    item->Text1 = std::string(1, aContinuation ? '1' : '0');
    TwynThreadListLock hold(*this);
    hold.Items().push_back(item.release());
}

void TwynWSObjectList::AddNotifyObject(TwynWSConnection* aConnection, const std::string& aText,
                                       const Exception* E) {
    auto item = std::make_unique<TwynWSNotifyObject>();
    item->SetConnection(aConnection);
    item->Text = aText;
    item->SetRawException(E);
    TwynThreadListLock hold(*this);
    hold.Items().push_back(item.release());
}

// Takes the oldest item, so events of one kind leave in the order they were added; null means the
// list is empty. The caller owns the item, and the lock is gone before a handler runs, so a
// handler may add to the same list.
std::unique_ptr<TwynWSNotifyObject> TwynWSObjectList::Extract() {
    TwynThreadListLock hold(*this);
    if (hold.Items().empty()) return nullptr;
    std::unique_ptr<TwynWSNotifyObject> item(static_cast<TwynWSNotifyObject*>(hold.Items().front()));
    hold.Items().erase(hold.Items().begin());
    return item;
}

// A snapshot: other threads may add or take items as soon as the lock is released.
int TwynWSObjectList::Count() {
    TwynThreadListLock hold(*this);
    return int(hold.Items().size());
}

void TwynWSObjectList::DeleteAll(bool aFreeConnection, const std::function<void(TwynWSConnection*)>& aFree) {
    // Taken out under the lock, released outside it: dropping the last reference runs a destructor.
    TwynThreadList::TItems items;
    {
        TwynThreadListLock hold(*this);
        items.swap(hold.Items());
    }
    for (void* p : items) {
        std::unique_ptr<TwynWSNotifyObject> item(static_cast<TwynWSNotifyObject*>(p));
        // The raw pointer stays usable for the rest of this pass because the item, with its shared
        // reference, is destroyed at the end of it.
        TwynWSConnection* connection = item->Connection();
        // A connection may appear in several items; once the first has marked it freed, the later
        // ones skip it.
        if (aFreeConnection && connection && !connection->Freed()) {
            RunTeardownStep([&] {
                if (aFree)
                    aFree(connection);
                else
                    connection->MarkFreed();
            });
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// Specifications

void TwynWSDrafts::Assign(const TPersistent* Source) {
    // A source of another class, or null, fails the cast and is left to the inherited Assign.
    if (auto* src = dynamic_cast<const TwynWSDrafts*>(Source)) {
        Hixie76 = src->Hixie76;
        return;
    }
    TPersistent::Assign(Source);
}

TwynWSSpecifications::TwynWSSpecifications() : FDrafts(std::make_unique<TwynWSDrafts>()) {}

TwynWSSpecifications::~TwynWSSpecifications() = default;

void TwynWSSpecifications::Assign(const TPersistent* Source) {
    if (auto* src = dynamic_cast<const TwynWSSpecifications*>(Source)) {
        RFC6455 = src->RFC6455;
        RFC8441 = src->RFC8441;
        // Copies the values into the object's own drafts, so the two specifications share nothing
        // afterwards.
        FDrafts->Assign(src->FDrafts.get());
        return;
    }
    TPersistent::Assign(Source);
}

// ---------------------------------------------------------------------------------------------------
// The component

TwynWSComponent_Base::TwynWSComponent_Base(TComponent* aOwner)
    : TwynTCPComponent_Base(aOwner), FQueueMessage(std::make_unique<TwynWSObjectList>()),
      FQueueBinary(std::make_unique<TwynWSObjectList>()),
      FQueueFragmented(std::make_unique<TwynWSObjectList>()),
      FAlive(std::make_shared<std::atomic<bool>>(true)) {
    // One list for each event kind, made up front so that the notify methods can use them without
    // a null check.
    for (auto& list : FNotify)
        list = std::make_unique<TwynWSObjectList>();
}

TwynWSComponent_Base::~TwynWSComponent_Base() {
    // The flag goes first: a drain that starts later sees false and leaves the component alone.
    // RemoveQueued then withdraws the drains queued under this object, and the lists are emptied
    // last.
    FAlive->store(false, std::memory_order_release);
    TThread::RemoveQueued(this);
    // A pending disconnect owes its connection the release.
    FNotify[nkDisconnect]->DeleteAll(true);
    // This comes after the disconnect list was emptied with true; in the other order its items
    // would be dropped with their connections left unmarked.
    for (auto& list : FNotify)
        list->DeleteAll(false);
    DoQueueClear();
}

void TwynWSComponent_Base::FreeConnection(TwynSocketConnection_Base* aConnection) {
    if (auto* ws = dynamic_cast<TwynWSConnection*>(aConnection)) {
        // Whoever still holds the connection keeps a readable, freed, disconnected object.
        auto keep = ws->weak_from_this().lock();
        // Marked before the release, so code that runs during DoReleaseConnection already sees a
        // freed connection, and so does the check in DoAsync that prevents a second release.
        ws->MarkFreed();
        DoReleaseConnection(ws);
        return;
    }
    TwynTCPComponent_Base::FreeConnection(aConnection);
}

// --- Application events

void TwynWSComponent_Base::DoEventConnect(TwynWSConnection* Connection) {
    if (OnConnect) OnConnect(Connection);
}

void TwynWSComponent_Base::DoEventDisconnect(TwynWSConnection* Connection, int32_t Code) {
    if (OnDisconnect) OnDisconnect(Connection, Code);
}

void TwynWSComponent_Base::DoEventMessage(TwynWSConnection* Connection, const std::string& Text) {
    // Without a handler the text is dropped even while messages are being held back; assigning
    // OnMessage later does not bring it back.
    if (!OnMessage) return;
    if (QueueMessages())
        FQueueMessage->AddNotifyObject(Connection, Text);
    else
        OnMessage(Connection, Text);
}

void TwynWSComponent_Base::DoEventBinary(TwynWSConnection* Connection, TMemoryStream* Data) {
    if (!OnBinary) return;
    // The queue stores its own copy of the bytes, while the direct call passes the caller's
    // stream, which is valid for the length of the call.
    if (QueueMessages())
        FQueueBinary->AddNotifyObject(Connection, Data);
    else
        OnBinary(Connection, Data);
}

void TwynWSComponent_Base::DoEventFragmented(TwynWSConnection* Connection, TMemoryStream* Data,
                                             TOpcode OpCode, bool Continuation) {
    if (!OnFragmented) return;
    if (QueueMessages())
        FQueueFragmented->AddNotifyObject(Connection, Data, Continuation, OpCode);
    else
        OnFragmented(Connection, Data, OpCode, Continuation);
}

void TwynWSComponent_Base::DoEventError(TwynWSConnection* Connection, const std::string& Error) {
    if (OnError) OnError(Connection, Error);
}

void TwynWSComponent_Base::DoEventException(TwynWSConnection* Connection, const std::string& Text,
                                            Exception* E) {
    if (!OnException) return;
    if (E) {
        // Writes into the exception, which is why callers pass a private copy and not the object
        // that was thrown. An exception that has its own message keeps it.
        if (E->Message().empty()) E->SetMessage(Text);
        OnException(Connection, *E);
    } else {
        // The handler takes a reference, so a report without an exception gets one made from the
        // text. It ends with the call; a handler must not keep its address.
        Exception temporary(Text);
        OnException(Connection, temporary);
    }
}

// --- Delivery

void TwynWSComponent_Base::Dispatch(TNotifyKind aKind) {
    // The closure holds its own reference to the flag, so it can test it after the component is
    // gone without reading a member.
    std::shared_ptr<std::atomic<bool>> alive = FAlive;
    auto drain = [this, alive, aKind] {
        if (alive->load(std::memory_order_acquire)) DoAsync(aKind);
    };
    if (NotifyEvents() == neSynchronous)
        SynchronizeMethod(drain);
    else
        QueueMethod(drain, this);
}

void TwynWSComponent_Base::Deliver(TNotifyKind aKind, TwynWSNotifyObject& aItem) {
    TwynWSConnection* c = aItem.Connection();
    switch (aKind) {
    case nkConnect:
        DoEventConnect(c);
        break;
    case nkDisconnect:
        DoEventDisconnect(c, aItem.Int);
        break;
    case nkMessage:
        DoEventMessage(c, aItem.Text);
        break;
    case nkBinary:
        // Filling the stream may have left its position at the end, so it is rewound for the
        // handler to read from the first byte.
        aItem.Stream()->SetPosition(0);
        DoEventBinary(c, aItem.Stream());
        break;
    case nkFragmented:
        aItem.Stream()->SetPosition(0);
        DoEventFragmented(c, aItem.Stream(), TOpcode(aItem.Int), aItem.Text1 == "1");
        break;
    case nkError:
        DoEventError(c, aItem.Text);
        break;
    case nkException:
        DoEventException(c, aItem.Text, aItem.RawException());
        break;
    case nkCount:
        break;
    }
}

void TwynWSComponent_Base::DoAsync(TNotifyKind aKind) {
    if (IsDestroying()) return;
    // A drain of the same kind further up this thread (a handler that pumps) delivers these too.
    if (FAsync[aKind]) return;
    FAsync[aKind] = true;
    // A local reference, since the handler may destroy the component and FAlive with it; the
    // checks below must not go through a member.
    std::shared_ptr<std::atomic<bool>> alive = FAlive;
    for (;;) {
        std::unique_ptr<TwynWSNotifyObject> item = FNotify[aKind]->Extract();
        if (!item) break;
        try {
            Deliver(aKind, *item);
        } catch (...) {
            // Only this item is lost; the rest wait for the next drain.
            if (alive->load(std::memory_order_acquire)) FAsync[aKind] = false;
            throw;
        }
        // The handler destroyed the component: touch nothing of it.
        if (!alive->load(std::memory_order_acquire)) return;
        // The release waits until the handler has returned, so the handler can still use the
        // connection. If the handler freed it itself, Freed is true and nothing more is done; the
        // item keeps the object readable for that test.
        if (aKind == nkDisconnect && item->Connection() && !item->Connection()->Freed()) {
            RunTeardownStep([&] { FreeConnection(item->Connection()); });
        }
    }
    FAsync[aKind] = false;
}

namespace {

// Internal connections raise no events. DoNotifyDisconnect makes its own checks because it must
// still free the connections it does not report.
bool Reportable(const TwynWSComponent_Base& aComponent, TwynWSConnection* aConnection) {
    return !aComponent.IsDestroying() && aConnection != nullptr && !aConnection->IsInternal();
}

} // namespace

void TwynWSComponent_Base::DoNotifyConnect(TwynWSConnection* Connection) {
    if (!Reportable(*this, Connection) || !Connection->FNotifyConnection) return;
    if (NotifyEvents() == neNoSync) {
        DoEventConnect(Connection);
        return;
    }
    // Added before Dispatch, because in neSynchronous mode the drain may run inside that call and
    // would find the list empty.
    FNotify[nkConnect]->AddNotifyObject(Connection);
    Dispatch(nkConnect);
}

void TwynWSComponent_Base::DoNotifyDisconnect(TwynWSConnection* Connection) {
    if (IsDestroying() || Connection == nullptr) return;
    // No item will exist for such a connection and so no drain would release it; it is freed here
    // at once.
    if (Connection->IsInternal() || !Connection->FNotifyDisconnection) {
        FreeConnection(Connection);
        return;
    }
    const int32_t code = Connection->CloseCode();
    if (NotifyEvents() == neNoSync) {
        // Holds the connection through the handler, which may drop the last other reference, so
        // that FreeConnection still gets a valid object.
        auto keep = Connection->weak_from_this().lock();
        DoEventDisconnect(Connection, code);
        FreeConnection(Connection);
        return;
    }
    FNotify[nkDisconnect]->AddNotifyObject(Connection, code);
    Dispatch(nkDisconnect);
}

void TwynWSComponent_Base::DoNotifyMessage(TwynWSConnection* Connection) {
    if (!Reportable(*this, Connection)) return;
    if (NotifyEvents() == neNoSync) {
        // The held text itself, not a copy: a large message costs no more here (both arms are lvalues,
        // or the choice would be a copy of the text).
        static const std::string kNone;
        // The local reference keeps this text alive even if the connection replaces its received
        // text while the handler runs.
        const std::shared_ptr<const std::string> text = Connection->MsgReceivedShared();
        DoEventMessage(Connection, text ? *text : kNone);
        return;
    }
    // Copied now, since the connection may receive its next message before the drain runs.
    FNotify[nkMessage]->AddNotifyObject(Connection, Connection->MsgReceived());
    Dispatch(nkMessage);
}

void TwynWSComponent_Base::DoNotifyBinary(TwynWSConnection* Connection) {
    if (!Reportable(*this, Connection)) return;
    if (NotifyEvents() == neNoSync) {
        // The connection's own stream is passed without a copy, so a handler that needs the data
        // later must copy it during the call.
        TMemoryStream* data = Connection->MsgBinaryReceived();
        data->SetPosition(0);
        DoEventBinary(Connection, data);
        return;
    }
    FNotify[nkBinary]->AddNotifyObject(Connection, static_cast<TStream*>(Connection->MsgBinaryReceived()));
    Dispatch(nkBinary);
}

void TwynWSComponent_Base::DoNotifyFragmented(TwynWSConnection* Connection, TStream* Data, TOpcode OpCode,
                                              bool Continuation) {
    if (!Reportable(*this, Connection)) return;
    if (NotifyEvents() == neNoSync) {
        if (auto* mem = dynamic_cast<TMemoryStream*>(Data)) {
            DoEventFragmented(Connection, mem, OpCode, Continuation);
        } else {
            // The handler takes a memory stream, so any other stream is loaded into a temporary
            // one. Null Data also ends up here and arrives as an empty stream.
            TMemoryStream copy;
            if (Data) copy.LoadFromStream(Data);
            DoEventFragmented(Connection, &copy, OpCode, Continuation);
        }
        return;
    }
    FNotify[nkFragmented]->AddNotifyObject(Connection, Data, Continuation, OpCode);
    Dispatch(nkFragmented);
}

void TwynWSComponent_Base::DoNotifyError(TwynWSConnection* Connection) {
    if (!Reportable(*this, Connection)) return;
    if (NotifyEvents() == neNoSync) {
        DoEventError(Connection, Connection->MsgError);
        return;
    }
    FNotify[nkError]->AddNotifyObject(Connection, Connection->MsgError);
    Dispatch(nkError);
}

void TwynWSComponent_Base::DoNotifyException(TwynWSConnection* Connection) {
    if (!Reportable(*this, Connection)) return;
    // The copy lives until this method returns. In the listed modes AddNotifyObject makes another
    // copy for the item, so the drain does not depend on this one.
    std::unique_ptr<Exception> raw = CopyNotifyException(Connection->RawException());
    if (NotifyEvents() == neNoSync) {
        DoEventException(Connection, Connection->MsgException(), raw.get());
        return;
    }
    FNotify[nkException]->AddNotifyObject(Connection, Connection->MsgException(), raw.get());
    Dispatch(nkException);
}

void TwynWSComponent_Base::DoNotifyException(const std::string& Text, const Exception* E) {
    if (IsDestroying()) return;
    if (NotifyEvents() == neNoSync) {
        // The caller's exception is const, and DoEventException may fill in an empty message, so
        // it works on a copy. The handler gets a null Connection for these reports.
        std::unique_ptr<Exception> copy = E ? CopyNotifyException(*E) : nullptr;
        DoEventException(nullptr, Text, copy.get());
        return;
    }
    FNotify[nkException]->AddNotifyObject(nullptr, Text, E);
    Dispatch(nkException);
}

// --- Failure reports

namespace {

// The connection ends whatever the handler did, also when it raised.
void Terminate(TwynWSConnection* aConnection) {
    // Reports that belong to no connection have nothing to end.
    if (aConnection == nullptr) return;
    RunTeardownStep([&] { aConnection->DisconnectHook(); });
}

} // namespace

void TwynWSComponent_Base::DoError(TwynWSConnection* Connection, const std::string& Text) {
    if (IsDestroying()) return;
    if (OnError) {
        RunReportStep([&] {
            if (Connection) {
                // DoNotifyError takes its text from the connection, so it must be stored before
                // the call.
                Connection->MsgError = Text;
                DoNotifyError(Connection);
            } else {
                // Without a connection there is nowhere to store the text, so the event is raised
                // directly on the calling thread, whatever NotifyEvents says.
                DoEventError(nullptr, Text);
            }
        });
    }
    // Outside the handler test: a connection with an error is ended even when nobody listens. In
    // the queued mode the handler may run after this, with the text kept in its item.
    Terminate(Connection);
}

void TwynWSComponent_Base::DoException(TwynWSConnection* Connection, const std::string& Text,
                                       const Exception* E) {
    if (IsDestroying()) return;
    if (OnException) {
        RunReportStep([&] {
            if (Connection) {
                Connection->SetMsgException(Text);
                // A report without an exception stores null, so the handler is not given the
                // exception of an earlier report.
                Connection->SetRawException(E ? CopyNotifyExceptionPtr(*E) : nullptr);
                DoNotifyException(Connection);
            } else {
                DoNotifyException(Text, E);
            }
        });
    }
    Terminate(Connection);
}

// --- Held-back messages

void TwynWSComponent_Base::SetQueueMessages(bool Value) {
    // A handler called during the release cannot switch holding on again. If it could,
    // DoEventMessage would put each extracted item back into the queue being emptied, and the loop
    // would not end.
    if (FQueueProcessing) return;
    FQueueMessages.store(Value, std::memory_order_release);
    // The flag is already false here, so the replayed events reach the handlers and are not queued
    // again. They run on the thread that made this call.
    if (!Value) DoReleaseQueuedMessages();
}

// Order is kept within each kind but not between kinds: held as text A, binary B, text C, they are
// delivered as A, C, B.
void TwynWSComponent_Base::DoReleaseQueuedMessages() {
    FQueueProcessing = true;
    try {
        while (auto item = FQueueMessage->Extract())
            DoEventMessage(item->Connection(), item->Text);
        while (auto item = FQueueBinary->Extract()) {
            item->Stream()->SetPosition(0);
            DoEventBinary(item->Connection(), item->Stream());
        }
        while (auto item = FQueueFragmented->Extract()) {
            item->Stream()->SetPosition(0);
            DoEventFragmented(item->Connection(), item->Stream(), TOpcode(item->Int), item->Text1 == "1");
        }
    } catch (...) {
        // Without this reset SetQueueMessages would ignore calls from then on. The item whose
        // handler threw is gone; the others stay queued for the next release.
        FQueueProcessing = false;
        throw;
    }
    FQueueProcessing = false;
}

// Drops held messages undelivered. Their connections lose the items' references but are not marked
// freed.
void TwynWSComponent_Base::DoQueueClear() {
    FQueueMessage->DeleteAll(false);
    FQueueBinary->DeleteAll(false);
    FQueueFragmented->DeleteAll(false);
}

} // namespace wyn
