/*
 * Ties a served connection to its task steps and to a list that other threads may walk. A context
 * adds itself to the list when built and takes itself out first when destroyed, because the list
 * holds plain pointers and owns nothing. Around its before, run and after steps, a thread-local
 * pointer names the running context, which is how Current finds it without a parameter.
 */
#include "platform/net/IdContext.h"

#include "platform/rtl/BestEffort.h"
#include <algorithm>

namespace wyn {

// --- TIdContextThreadList ------------------------------------------------------------------------

std::vector<TIdContext*>& TIdContextThreadList::LockList() {
    // Stays locked on return, until UnlockList on the same thread. The mutex is recursive, so
    // Count, Add and Remove still work on that thread meanwhile, but the last two can invalidate
    // iterators into the vector.
    FLock.lock();
    return FList;
}

void TIdContextThreadList::UnlockList() {
    FLock.unlock();
}

int TIdContextThreadList::Count() const {
    std::lock_guard<std::recursive_mutex> lock(FLock);
    return int(FList.size());
}

void TIdContextThreadList::Add(TIdContext* AContext) {
    std::lock_guard<std::recursive_mutex> lock(FLock);
    FList.push_back(AContext);
}

void TIdContextThreadList::Remove(TIdContext* AContext) {
    std::lock_guard<std::recursive_mutex> lock(FLock);
    std::erase(FList, AContext);
}

// --- TIdContext ----------------------------------------------------------------------------------

TIdContext::TIdContext(TIdTCPConnection* AConnection, TIdYarn* AYarn, TIdContextThreadList* AList)
    : TIdTask(AYarn), FConnection(AConnection), FContextList(AList) {
    if (FContextList) FContextList->Add(this);
}

TIdContext::~TIdContext() {
    // Out of the list before the connection goes: whoever walks the list under its lock finds only
    // contexts whose connection still exists.
    if (FContextList) FContextList->Remove(this);
    if (FOwnsConnection) {
        TIdTCPConnection* connection = FConnection;
        FConnection = nullptr;
        RunTeardownStep([&] { TObject::Free(connection); });
    }
    FIntercept.reset();
}

TIdSocketHandle* TIdContext::Binding() const {
    TIdIOHandlerSocket* socket = FConnection ? FConnection->Socket() : nullptr;
    return socket ? socket->Binding() : nullptr;
}

void TIdContext::SetConnectionIntercept(TOwned<TIdConnectionIntercept> AIntercept) {
    FIntercept = std::move(AIntercept);
}

void TIdContext::HandleException(const std::exception& AException) {
    if (OnException) OnException(this, AException);
}

namespace {

thread_local TIdContext* tCurrentContext = nullptr;

// Marks the context as the calling thread's for the duration of one step.
class TCurrentContext {
public:
    // Keeps the previous value, so a step nested inside another on the same thread restores the
    // outer context rather than null.
    explicit TCurrentContext(TIdContext* AContext) : FPrevious(tCurrentContext) {
        tCurrentContext = AContext;
    }
    ~TCurrentContext() { tCurrentContext = FPrevious; }
    TCurrentContext(const TCurrentContext&) = delete;
    TCurrentContext& operator=(const TCurrentContext&) = delete;

private:
    TIdContext* FPrevious;
};

} // namespace

TIdContext* TIdContext::Current() {
    return tCurrentContext;
}

void TIdContext::BeforeRun() {
    TCurrentContext current(this);
    if (OnBeforeRun) OnBeforeRun(this);
}

bool TIdContext::Run() {
    TCurrentContext current(this);
    // Without a handler the answer is false, so the step is not run again.
    return OnRun ? OnRun(this) : false;
}

void TIdContext::AfterRun() {
    TCurrentContext current(this);
    if (OnAfterRun) OnAfterRun(this);
}

} // namespace wyn
