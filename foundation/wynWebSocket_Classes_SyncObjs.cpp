/*
 * Implements a recursive lock over a pthread mutex and the containers guarded by it. The pointer
 * list and the string list each own one lock and hold it for the length of a call through
 * std::lock_guard, so an exception releases it too. LockList leaves the lock with the caller
 * instead, until UnlockList. Because the lock is recursive, a thread between those two calls can
 * still use the list's other methods.
 */
#include "foundation/wynWebSocket_Classes_SyncObjs.h"

#include <algorithm>
#include <cstdint>
#include <ctime>

#include "platform/rtl/SysUtils.h"

namespace wyn {

// ---------------------------------------------------------------------------------------------------
// TwynCriticalSection

TwynCriticalSection::TwynCriticalSection() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // A recursive mutex also checks its owner: an unbalanced release fails with EPERM instead of
    // unlocking another thread's hold.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&FSection, &attr);
    pthread_mutexattr_destroy(&attr);
}

TwynCriticalSection::~TwynCriticalSection() {
    pthread_mutex_destroy(&FSection);
}

void TwynCriticalSection::Acquire() {
    (void)pthread_mutex_lock(&FSection);
}

void TwynCriticalSection::Release() {
    (void)pthread_mutex_unlock(&FSection);
}

bool TwynCriticalSection::TryAcquire() {
    return pthread_mutex_trylock(&FSection) == 0;
}

bool TwynCriticalSection::TryAcquireFor(int32_t aMilliseconds) {
    if (aMilliseconds <= 0) return TryAcquire();
    timespec until{};
    // pthread_mutex_timedlock takes an absolute time on the realtime clock, not a duration, so the
    // wait is added to the current time.
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += aMilliseconds / 1000;
    until.tv_nsec += long(aMilliseconds % 1000) * 1000000L;
    // tv_nsec must stay below one second. Both parts of the sum are under a second, so one carry
    // is enough: 1500 ms added at 700000000 ns gives 1200000000 ns, which becomes one more second
    // and 200000000 ns.
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    return pthread_mutex_timedlock(&FSection, &until) == 0;
}

// ---------------------------------------------------------------------------------------------------
// TwynThreadSafeBase

void TwynThreadSafeBase::DoEnterCS() {
    FSection.Acquire();
}

void TwynThreadSafeBase::DoLeaveCS() {
    FSection.Release();
}

// ---------------------------------------------------------------------------------------------------
// TwynThreadList

TwynThreadList::TwynThreadList() = default;

// The guard waits for a thread still inside a call and lets go at the end of the body, before
// FLock itself is destroyed.
TwynThreadList::~TwynThreadList() {
    std::lock_guard<TwynCriticalSection> lk(FLock);
    FList.clear();
}

void TwynThreadList::Clear() {
    std::lock_guard<TwynCriticalSection> lk(FLock);
    FList.clear();
}

// The reference is guarded only until UnlockList, which the same thread must call once for each
// LockList.
TwynThreadList::TItems& TwynThreadList::LockList() {
    FLock.Acquire();
    return FList;
}

void TwynThreadList::UnlockList() {
    FLock.Release();
}

void TwynThreadList::Add(void* Item) {
    std::lock_guard<TwynCriticalSection> lk(FLock);
    // The search is linear and is skipped for dupAccept. A duplicate under dupIgnore passes both
    // tests and leaves the list unchanged.
    if (FDuplicates == dupAccept || std::find(FList.begin(), FList.end(), Item) == FList.end()) {
        FList.push_back(Item);
        return;
    }
    if (FDuplicates == dupError)
        throw EListError(Format("List does not allow duplicates ($0%x)",
                                {static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(Item))}));
}

void TwynThreadList::Delete(int Index) {
    std::lock_guard<TwynCriticalSection> lk(FLock);
    if (Index < 0 || size_t(Index) >= FList.size())
        throw EListError(Format("List index out of bounds (%d)", {Index}));
    FList.erase(FList.begin() + Index);
}

void TwynThreadList::Remove(void* Item) {
    RemoveItem(Item, FromBeginning);
}

void TwynThreadList::RemoveItem(void* Item, TwynListDirection Direction) {
    std::lock_guard<TwynCriticalSection> lk(FLock);
    if (Direction == FromBeginning) {
        auto it = std::find(FList.begin(), FList.end(), Item);
        if (it != FList.end()) FList.erase(it);
    } else {
        auto it = std::find(FList.rbegin(), FList.rend(), Item);
        // A reverse iterator's base() is one element past the one it denotes, so it is advanced
        // first. In [A, B, A] a search for A from the end finds index 2: base() is the end of the
        // list, next(it).base() is index 2.
        if (it != FList.rend()) FList.erase(std::next(it).base());
    }
}

bool TwynThreadList::IsEmpty() const {
    std::lock_guard<TwynCriticalSection> lk(FLock);
    return FList.empty();
}

TDuplicates TwynThreadList::Duplicates() const {
    std::lock_guard<TwynCriticalSection> lk(FLock);
    return FDuplicates;
}

void TwynThreadList::SetDuplicates(TDuplicates Value) {
    std::lock_guard<TwynCriticalSection> lk(FLock);
    FDuplicates = Value;
}

void TwynThreadList::AddKey(void* Item, const std::string&) {
    Add(Item);
}

void TwynThreadList::DeleteKey(int Index, const std::string&) {
    Delete(Index);
}

void* TwynThreadList::GetValue(const std::string&) const {
    return nullptr;
}

// ---------------------------------------------------------------------------------------------------
// TwynThreadSafeStringList

int TwynThreadSafeStringList::Add(const std::string& S) {
    std::lock_guard<TwynCriticalSection> lk(FLock);
    // The qualified call runs the inherited version; an unqualified Add would call this override
    // again without end.
    return TStringList::Add(S);
}

void TwynThreadSafeStringList::Clear() {
    std::lock_guard<TwynCriticalSection> lk(FLock);
    TStringList::Clear();
}

void TwynThreadSafeStringList::Delete(int Index) {
    std::lock_guard<TwynCriticalSection> lk(FLock);
    TStringList::Delete(Index);
}

int TwynThreadSafeStringList::IndexOf(const std::string& S) const {
    std::lock_guard<TwynCriticalSection> lk(FLock);
    return TStringList::IndexOf(S);
}

int TwynThreadSafeStringList::IndexOfName(const std::string& Name) const {
    std::lock_guard<TwynCriticalSection> lk(FLock);
    return TStringList::IndexOfName(Name);
}

} // namespace wyn
