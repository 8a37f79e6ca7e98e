/*
 * Runs a TCP server: it binds sockets, accepts connections and hands each to a context driven by a
 * yarn from the scheduler. SetActive drives Startup and Shutdown, and the scheduler's class
 * decides whether listener threads or the IO handler do the listening. On the thread path,
 * TIdListenerThread::Run takes a yarn, accepts a connection and passes both to AcceptConnection,
 * which builds the context and starts the yarn. The hooks set in NewContext then lead back to the
 * server's Do methods and user events. Stopping ends the listening first, then the connections,
 * then the scheduler and IO handler.
 */
#include "platform/net/IdCustomTCPServer.h"

#include <algorithm>

#include "platform/net/IdExceptions.h"
#include "platform/net/IdSchedulerOfThread.h"
#include "platform/net/IdServerIOHandlerStack.h"
#include "platform/net/IdStack.h"
#include "platform/rtl/BestEffort.h"

namespace wyn {

namespace {

// A listener's wait for a pending connection; the stop wakes it sooner (TerminatedSet).
constexpr int kListenWaitMS = 1000;
// A pause after a failed accept or a full scheduler, so a lasting fault (no descriptors left, the
// thread cap reached) does not spin the listener.
constexpr uint32_t kListenRetryMS = 10;

// SchedulerIsIO compares this with the scheduler's ClassName() as a whole string, so a scheduler
// of a derived class with its own name counts as not IO.
const char* const kIOSchedulerClassName = "TwynIdSchedulerOfIO";

} // namespace

// --- TIdListenerThread ---------------------------------------------------------------------------

TIdListenerThread::TIdListenerThread(TIdCustomTCPServer* AServer, TIdSocketHandle* ABinding,
                                     const std::string& AName)
    : TIdThread(true, true, AName), FServer(AServer), FBinding(ABinding) {}

// Shuts the socket down but leaves it open, because Run may still be using the descriptor on the
// listener's thread. CloseAllBindings closes it after StopListening has freed the threads.
void TIdListenerThread::TerminatedSet() {
    TIdThread::TerminatedSet();
    FBinding->ShutdownSocket();
}

// One pass takes at most one connection. The local yarn pointer is non-null only while this method
// has to give the yarn back, and both catch blocks rely on that.
void TIdListenerThread::Run() {
    TIdScheduler* scheduler = FServer->Scheduler();
    TIdServerIOHandler* ioHandler = FServer->IOHandler();
    TIdYarn* yarn = nullptr;
    try {
        if (!FBinding->Readable(kListenWaitMS) || Stopped()) return;
        // The yarn comes before the accept: if none is to be had, the connection has not been
        // taken from the backlog and nothing needs closing.
        try {
            yarn = scheduler->AcquireYarn();
        } catch (const EIdSchedulerMaxThreadsExceeded&) {
            // The connection waits in the backlog until a thread is free.
            IndySleep(kListenRetryMS);
            return;
        }
        TIdIOHandler* accepted = ioHandler->Accept(FBinding, this, yarn);
        if (!accepted) {
            // Cleared before the call, so that if TerminateYarn throws, the catch blocks do not
            // terminate the same yarn again.
            TIdYarn* unused = yarn;
            yarn = nullptr;
            scheduler->TerminateYarn(unused);
            return;
        }
        // From here on the server owns the yarn (and undoes it on failure).
        TIdYarn* handedOver = yarn;
        yarn = nullptr;
        FServer->AcceptConnection(accepted, handedOver);
    } catch (const std::exception& e) {
        if (yarn) {
            RunTeardownStep([&] { scheduler->TerminateYarn(yarn); });
        }
        // An accept that fails because the listener is being closed is no fault.
        if (Stopped()) return;
        RunReportStep([&] { FServer->DoListenException(this, e); });
        IndySleep(kListenRetryMS);
    } catch (...) {
        // Something other than a std::exception cannot be passed to DoListenException, so it is
        // only cleaned up after and followed by the pause.
        if (yarn) {
            RunTeardownStep([&] { scheduler->TerminateYarn(yarn); });
        }
        IndySleep(kListenRetryMS);
    }
}

// --- TIdCustomTCPServer --------------------------------------------------------------------------

TIdCustomTCPServer::TIdCustomTCPServer(TComponent* AOwner) : TIdComponent(AOwner) {}

TIdCustomTCPServer::~TIdCustomTCPServer() {
    // Normally stopped by BeforeDestruction; a plain delete still must not leave threads running.
    if (FActive.load()) {
        // In a destructor the derived parts are already gone, so only this class's own Shutdown
        // can run. An override gets its chance earlier, in BeforeDestruction.
        RunTeardownStep([&] { TIdCustomTCPServer::Shutdown(); });
        FActive = false;
    }
    FreeRetiredSchedulers(true);
}

// Stops the server while the object is still whole, so overrides and event handlers can take part.
// Passing true then drops retired schedulers even if they still have active yarns.
void TIdCustomTCPServer::BeforeDestruction() {
    try {
        SetActive(false);
    } catch (...) {
        // A time-out while stopping: the threads are joined with their scheduler below.
    }
    FreeRetiredSchedulers(true);
    TIdComponent::BeforeDestruction();
}

// FActive becomes true only after Startup has succeeded and false before Shutdown begins. A stop
// that throws, for instance on a time-out, therefore still leaves the server inactive. The mutex
// is recursive because event handlers raised during Startup run on this thread and may call back
// in.
void TIdCustomTCPServer::SetActive(bool AValue) {
    std::lock_guard<std::recursive_mutex> lock(FActiveLock);
    if (AValue == FActive.load()) return;
    if (AValue) {
        // Outside the try block: a refusal here comes before anything has begun, so there is
        // nothing to undo.
        CheckOkToBeActive();
        try {
            Startup();
        } catch (...) {
            // As if it had started and stopped again: whatever began is undone.
            FActive = true;
            RunTeardownStep([&] { Shutdown(); });
            FActive = false;
            throw;
        }
        FActive = true;
    } else {
        FActive = false;
        Shutdown();
    }
}

void TIdCustomTCPServer::SetIOHandler(TIdServerIOHandler* AValue) {
    if (AValue == FIOHandler) return;
    if (FActive.load()) throw EIdTCPServerError("Cannot change the IOHandler while the server is active.");
    // Startup assigns the implicit handler directly, without FreeNotification, so there is no
    // registration to remove for it.
    if (FIOHandler && FIOHandler != FImplicitIOHandler.get()) RemoveFreeNotification(FIOHandler);
    FIOHandler = AValue;
    if (FImplicitIOHandler && FImplicitIOHandler.get() != AValue) FImplicitIOHandler.reset();
    if (AValue) {
        FreeNotification(AValue);
        AValue->SetScheduler(FScheduler);
    }
}

void TIdCustomTCPServer::SetScheduler(TIdScheduler* AValue) {
    if (AValue == FScheduler) return;
    if (FActive.load()) throw EIdTCPServerError("Cannot change the scheduler while the server is active.");
    if (FScheduler && FScheduler != FImplicitScheduler.get()) RemoveFreeNotification(FScheduler);
    // May retire the old scheduler instead of deleting it, if yarns are still active. It also
    // clears FScheduler, which the next line sets again.
    if (FImplicitScheduler && FImplicitScheduler.get() != AValue) ReleaseImplicitScheduler();
    FScheduler = AValue;
    // The cached answer is keyed by address. A new scheduler could be allocated where an old one
    // was, so the cache must be cleared with each change.
    FSchedulerIsIO = 0;
    if (AValue) FreeNotification(AValue);
    if (FIOHandler) FIOHandler->SetScheduler(AValue);
}

void TIdCustomTCPServer::SetIntercept(TIdServerIntercept* AValue) {
    if (AValue == FIntercept) return;
    if (FIntercept) RemoveFreeNotification(FIntercept);
    FIntercept = AValue;
    if (AValue) FreeNotification(AValue);
}

// Drops pointers to components that are being destroyed. Shutdown and TerminateAllThreads test for
// null because this can happen while the server is active.
void TIdCustomTCPServer::Notification(TComponent* AComponent, TOperation Operation) {
    if (Operation == opRemove && AComponent) {
        if (AComponent == FIOHandler) FIOHandler = nullptr;
        if (AComponent == FScheduler) FScheduler = nullptr, FSchedulerIsIO = 0;
        if (AComponent == FIntercept) FIntercept = nullptr;
    }
    TIdComponent::Notification(AComponent, Operation);
}

int TIdCustomTCPServer::ListenerThreadCount() const {
    std::lock_guard<std::mutex> lock(FListenersLock);
    return int(FListeners.size());
}

bool TIdCustomTCPServer::SchedulerIsIO() const {
    TIdScheduler* scheduler = FScheduler;
    if (!scheduler) return false;
    // Asked on every pass of a connection: the class name is looked up once per scheduler, since
    // building it costs far more than the pass itself. The answer rides in the low bit beside the
    // scheduler it belongs to.
    const uintptr_t key = reinterpret_cast<uintptr_t>(scheduler);
    // Object addresses are even, which leaves bit 0 free. An IO scheduler at 0x1000 is stored as
    // 0x1001; on the next call, masking gives 0x1000, which matches the key, and bit 0 gives true.
    // The cleared value 0 never matches, since a null scheduler has returned above.
    const uintptr_t known = FSchedulerIsIO.load(std::memory_order_acquire);
    if ((known & ~uintptr_t(1)) == key) return (known & 1) != 0;
    const bool io = scheduler->ClassName() == kIOSchedulerClassName;
    FSchedulerIsIO.store(key | (io ? 1 : 0), std::memory_order_release);
    return io;
}

// --- Start and stop ------------------------------------------------------------------------------

void TIdCustomTCPServer::Startup() {
    FreeRetiredSchedulers(false);
    // With no bindings configured, one is added for the default IP version and one for the other,
    // IPv6 as the second only if the stack supports it. They stay in FBindings, so the next start
    // reuses them.
    if (FBindings.Count() == 0) {
        FBindings.Add()->SetIPVersion(ID_DEFAULT_IP_VERSION);
        TIdIPVersion other = ID_DEFAULT_IP_VERSION == Id_IPv4 ? Id_IPv6 : Id_IPv4;
        if (other == Id_IPv4 || GStack().SupportsIPv6()) FBindings.Add()->SetIPVersion(other);
    }
    if (!FIOHandler) {
        FImplicitIOHandler.reset(new TIdServerIOHandlerStack(nullptr));
        FIOHandler = FImplicitIOHandler.get();
    }
    FIOHandler->Init();
    if (!FScheduler) {
        FImplicitScheduler.reset(new TIdSchedulerOfThreadDefault(nullptr));
        FImplicitScheduler->SetName(Name() + "Scheduler");
        FScheduler = FImplicitScheduler.get();
        FSchedulerIsIO = 0;
    }
    FScheduler->Init();
    FIOHandler->SetScheduler(FScheduler);
    if (FIntercept) FIntercept->Init();
    // Remembered for the whole run, so Shutdown takes the matching stop path even if the scheduler
    // has been removed by then.
    FIOListening = SchedulerIsIO();
    if (FIOListening)
        StartIOListening();
    else
        StartListening();
}

// A failing step does not keep the later ones from running. The first exception is kept and
// rethrown at the end: if the listening stop throws and the threads also time out, the caller sees
// the former. Listening ends first so that new connections do not arrive while the existing ones
// are being shut down.
void TIdCustomTCPServer::Shutdown() {
    std::exception_ptr failure;
    try {
        if (FIOListening)
            StopIOListening();
        else
            StopListening();
    } catch (...) {
        failure = std::current_exception();
    }
    bool ended = true;
    try {
        ended = TerminateAllThreads();
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    // Whatever happened above.
    ReleaseImplicitScheduler();
    try {
        if (FIOHandler) FIOHandler->Shutdown();
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    FIOListening = false;
    if (failure) std::rethrow_exception(failure);
    if (!ended) throw EIdTerminateThreadTimeout("Terminate Thread Timeout");
}

// The order matters: the options need an allocated socket, and address reuse and IPv6-only must be
// set before Bind to have effect on it. DoBeforeBind comes last before Bind, so a handler can
// still change what was set here.
void TIdCustomTCPServer::BindListener(TIdSocketHandle* ABinding, bool AIO) {
    if (AIO) ABinding->SetIO(true);
    ABinding->AllocateSocket(Id_SOCK_STREAM);
    ABinding->SetServerSide(true);
    // A definite server setting overrides the binding's own. With rsOSDependent the binding keeps
    // its choice, and only if that is rsOSDependent too does the next step set SO_REUSEADDR.
    if (ReuseSocket != rsOSDependent) ABinding->SetReuseSocket(ReuseSocket);
    // A restart must find its port again while connections of the last run sit in TIME_WAIT.
    if (ABinding->ReuseSocket() == rsOSDependent) ABinding->SetSockOpt(Id_SOL_SOCKET, Id_SO_REUSEADDR, 1);
    // An IPv6 listener takes IPv6 only, so an IPv4 listener can have the same port.
    if (ABinding->IPVersion() == Id_IPv6) ABinding->SetSockOpt(Id_IPPROTO_IPV6, Id_IPV6_V6ONLY, 1);
    DoBeforeBind(ABinding);
    ABinding->Bind();
    ABinding->SetUseNagle(UseNagle);
}

void TIdCustomTCPServer::CloseAllBindings() {
    for (const auto& binding : FBindings) {
        RunTeardownStep([&] { binding->CloseSocket(); });
    }
}

// Two loops, so that every address is bound before any listener runs: a port already taken on the
// second binding fails the start before the first has accepted anything.
void TIdCustomTCPServer::StartListening() {
    try {
        for (const auto& binding : FBindings)
            BindListener(binding.get(), false);
        DoAfterBind();
        int index = 0;
        for (const auto& binding : FBindings) {
            binding->Listen(ListenQueue);
            // The accept after a wait must never block: the connection may be gone by then.
            GStack().SetBlocking(binding->Handle(), false);
            auto* thread =
                new TIdListenerThread(this, binding.get(), Name() + " Listener #" + std::to_string(++index));
            {
                // Listed before it is started, so that if Start throws, StopListening in the catch
                // block finds the thread and frees it.
                std::lock_guard<std::mutex> lock(FListenersLock);
                FListeners.push_back(thread);
            }
            thread->Start();
        }
    } catch (...) {
        RunTeardownStep([&] { StopListening(); });
        CloseAllBindings();
        throw;
    }
}

// The list is swapped out under the lock, so a repeated call finds it empty and frees nothing
// twice. The threads are all told to terminate before the first is freed, so their endings
// overlap. The sockets are closed last, when no listener uses them.
void TIdCustomTCPServer::StopListening() {
    std::vector<TIdListenerThread*> listeners;
    {
        std::lock_guard<std::mutex> lock(FListenersLock);
        listeners.swap(FListeners);
    }
    for (TIdListenerThread* thread : listeners)
        thread->Terminate();
    for (TIdListenerThread* thread : listeners)
        TObject::Free(thread);
    CloseAllBindings();
}

void TIdCustomTCPServer::StartIOListening() {
    try {
        for (const auto& binding : FBindings)
            BindListener(binding.get(), true);
        DoAfterBind();
        // The handler must know its server before the first Listen, from which point connections
        // can arrive.
        FIOHandler->SetServer(this);
        for (const auto& binding : FBindings) {
            binding->Listen(ListenQueue);
            FIOHandler->Listen(binding.get());
        }
    } catch (const Exception&) {
        CloseAllBindings();
        throw;
    }
}

// The bindings are closed on both paths; a failure still reaches Shutdown, which holds it until
// its other steps are done.
void TIdCustomTCPServer::StopIOListening() {
    try {
        if (FIOHandler) FIOHandler->StopListening();
    } catch (...) {
        CloseAllBindings();
        throw;
    }
    CloseAllBindings();
}

bool TIdCustomTCPServer::TerminateAllThreads() {
    // Shut down, not closed: the connection's own thread still uses the descriptor and closes it. A
    // stop from inside a connection's handler leaves that connection alone, so the handler can still
    // answer; its thread ends once the handler returns.
    TIdContext* self = TIdContext::Current();
    std::vector<TIdContext*>& list = FContexts.LockList();
    for (TIdContext* context : list) {
        if (context == self) continue;
        if (TIdSocketHandle* binding = context->Binding()) binding->ShutdownSocket();
    }
    // Released before the wait below: holding it would block threads that need the list, such as
    // an accept checking MaxConnectionsReached, for up to TerminateWaitTime.
    FContexts.UnlockList();
    if (!FScheduler) return true;
    FScheduler->TerminateAllYarns();
    return FScheduler->WaitForYarns(TerminateWaitTime);
}

// A stop called from a connection's handler runs on a yarn of this very scheduler, so one with
// active yarns is set aside instead of destroyed. FreeRetiredSchedulers deletes it at a later
// start once it is idle, or at destruction.
void TIdCustomTCPServer::ReleaseImplicitScheduler() {
    if (!FImplicitScheduler) return;
    if (FScheduler == FImplicitScheduler.get()) FScheduler = nullptr, FSchedulerIsIO = 0;
    if (FImplicitScheduler->ActiveYarnCount() > 0)
        FRetiredSchedulers.push_back(std::move(FImplicitScheduler));
    else
        FImplicitScheduler.reset();
}

void TIdCustomTCPServer::FreeRetiredSchedulers(bool AAll) {
    for (auto it = FRetiredSchedulers.begin(); it != FRetiredSchedulers.end();) {
        if (AAll || (*it)->ActiveYarnCount() == 0)
            it = FRetiredSchedulers.erase(it);
        else
            ++it;
    }
}

// --- Connections ---------------------------------------------------------------------------------

bool TIdCustomTCPServer::MaxConnectionsReached() const {
    // Zero or less means no limit. With a limit of 2, two contexts are not fewer than 2, so the
    // next connection is turned away.
    return MaxConnections > 0 && !FContexts.IsCountLessThan(MaxConnections);
}

TIdServerContext* TIdCustomTCPServer::CreateContext(TIdTCPConnection* AConnection, TIdYarn* AYarn) {
    return new TIdServerContext(AConnection, AYarn, &FContexts);
}

// The hooks capture the server as a plain pointer, so it must outlive the contexts that call them.
// CreateContext only makes the object; the wiring here applies to whatever it returns.
TIdServerContext* TIdCustomTCPServer::NewContext(TIdTCPConnection* AConnection, TIdYarn* AYarn) {
    TIdServerContext* context = CreateContext(AConnection, AYarn);
    context->SetServer(this);
    context->OnBeforeRun = [this](TIdContext* AContext) { ContextConnected(AContext); };
    context->OnRun = [this](TIdContext* AContext) { return DoExecute(AContext); };
    context->OnAfterRun = [this](TIdContext* AContext) { ContextDisconnected(AContext); };
    context->OnException = [this](TIdContext* AContext, const std::exception& E) {
        DoException(AContext, E);
    };
    return context;
}

// Takes over both arguments, and on failure or refusal disposes of them itself, so the caller must
// not touch them again. Returns false when the connection limit is reached and throws on other
// failures.
bool TIdCustomTCPServer::AcceptConnection(TIdIOHandler* AIOHandler, TIdYarn* AYarn) {
    TIdScheduler* scheduler = FScheduler;
    // Declared first, so it dies after the connection that uses it.
    TOwned<TIdConnectionIntercept> intercept;
    TOwned<TIdTCPConnection> peer;
    TIdServerContext* context = nullptr;
    try {
        peer.reset(new TIdTCPConnection(nullptr));
        peer->SetIOHandler(AIOHandler);
        peer->SetManagedIOHandler(true);
    } catch (...) {
        // Until SetManagedIOHandler(true) has succeeded, the peer does not own the handler and it
        // must be freed here. Afterwards the peer frees it, and a second free would be a double
        // delete.
        if (!peer || !peer->ManagedIOHandler()) TObject::Free(AIOHandler);
        peer.reset();
        if (scheduler) scheduler->TerminateYarn(AYarn);
        throw;
    }
    try {
        if (auto* socket = dynamic_cast<TIdIOHandlerSocket*>(AIOHandler)) {
            if (TIdSocketHandle* binding = socket->Binding()) {
                binding->SetServerSide(true);
                if (binding->HandleAllocated()) binding->SetUseNagle(UseNagle);
            }
        }
        if (FIntercept) {
            intercept = FIntercept->Accept(peer.get());
            peer->SetIntercept(intercept.get());
        }
        {
            // The limit check and the creation of the context stay under one lock, because
            // listener threads for several bindings can arrive here together.
            std::lock_guard<std::mutex> lock(FAcceptLock);
            if (MaxConnectionsReached()) {
                // Called before the disconnect, so the handler can still send the client an
                // answer. Other accepts wait on the lock until it returns.
                DoMaxConnectionsExceeded(AIOHandler);
                peer->Disconnect(false);
                peer.reset();
                intercept.reset();
                if (scheduler) scheduler->TerminateYarn(AYarn);
                return false;
            }
            context = NewContext(peer.get(), AYarn);
        }
        // Released only once the context exists. If NewContext throws, context is still null and
        // the catch block frees the connection through peer.
        peer.release();
        context->SetConnectionIntercept(std::move(intercept));
        ContextCreated(context);
        // Last step: from here the context runs on its yarn and may end at any moment, so nothing
        // may touch it afterwards.
        scheduler->StartYarn(AYarn, context);
        return true;
    } catch (...) {
        // The context owns the connection and its intercept once it exists.
        if (context) {
            TObject::Free(context);
        } else {
            peer.reset();
            intercept.reset();
        }
        if (scheduler) {
            RunTeardownStep([&] { scheduler->TerminateYarn(AYarn); });
        }
        throw;
    }
}

void TIdCustomTCPServer::ContextConnected(TIdContext* AContext) {
    DoConnect(AContext);
}

// The connection is tested after the handler has run, since the handler may have closed it. The
// result goes back to the context through OnRun.
bool TIdCustomTCPServer::DoExecute(TIdContext* AContext) {
    if (OnExecute) OnExecute(AContext);
    return AContext && AContext->Connection() && AContext->Connection()->Connected();
}

void TIdCustomTCPServer::ContextDisconnected(TIdContext* AContext) {
    DoDisconnect(AContext);
}

void TIdCustomTCPServer::DoConnect(TIdContext* AContext) {
    if (OnConnect) OnConnect(AContext);
}

void TIdCustomTCPServer::DoDisconnect(TIdContext* AContext) {
    if (OnDisconnect) OnDisconnect(AContext);
}

void TIdCustomTCPServer::DoException(TIdContext* AContext, const std::exception& AException) {
    if (OnException) OnException(AContext, AException);
}

// Runs on the listener's thread, called from Run, and not for failures that occur once the
// listener is stopping.
void TIdCustomTCPServer::DoListenException(TIdListenerThread* AThread, const std::exception& AException) {
    if (OnListenException) OnListenException(AThread, AException);
}

void TIdCustomTCPServer::DoBeforeBind(TIdSocketHandle* AHandle) {
    if (OnBeforeBind) OnBeforeBind(AHandle);
}

// Raised once per start, when all bindings are bound but none is listening yet.
void TIdCustomTCPServer::DoAfterBind() {
    if (OnAfterBind) OnAfterBind(this);
}

// --- TIdTCPServer --------------------------------------------------------------------------------

void TIdTCPServer::CheckOkToBeActive() {
    TIdCustomTCPServer::CheckOkToBeActive();
    // Without a handler, DoExecute would do no work yet keep returning true while the client stays
    // connected. SetActive calls this check before Startup, so the throw leaves no socket or
    // thread behind.
    if (!OnExecute) throw EIdTCPNoOnExecute("An OnExecute handler is required.");
}

} // namespace wyn
