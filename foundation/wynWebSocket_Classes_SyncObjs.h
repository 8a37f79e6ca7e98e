// The library's locks and thread-safe lists: the recursive critical section every library object
// locks with, objects that carry one, a pointer list guarded by one, and a string list whose changes
// are guarded.
#pragma once

#include <pthread.h>

#include <cstdint>

#include <string>
#include <vector>

#include "platform/rtl/Classes.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/System.h"
#include "platform/rtl/Threads.h"

namespace wyn {

// A recursive lock: the holder may acquire it again and releases it as often. Acquire and Release
// never raise (a release by a thread that does not hold it does nothing). Also usable with
// std::lock_guard / std::unique_lock (lock, unlock, try_lock).
class TwynCriticalSection : public TSynchroObject {
public:
    TwynCriticalSection();
    ~TwynCriticalSection() override;
    TwynCriticalSection(const TwynCriticalSection&) = delete;
    TwynCriticalSection& operator=(const TwynCriticalSection&) = delete;

    void Acquire() override;
    void Release() override;
    // Takes the lock only when it is free or already the caller's; never waits.
    bool TryAcquire();
    // Takes the lock when it becomes free within aMilliseconds (<= 0: TryAcquire); tells whether it did.
    bool TryAcquireFor(int32_t aMilliseconds);
    void Enter() { Acquire(); }
    void Leave() { Release(); }

    void lock() { Acquire(); }
    void unlock() { Release(); }
    bool try_lock() { return TryAcquire(); }

private:
    pthread_mutex_t FSection;
};

// The indexed locks of a connection, by what each guards.
enum class TwynConnectionLockIndex : int {
    Subscriptions = 0, // the channel subscription list (made on first use, searched, added to, deleted from)
};

// The indexed locks of a socket component, by what each guards. The meaning depends on the component:
// one component never uses two names of the same number.
enum class TwynComponentLockIndex : int {
    // Server: the connection cache (made on first use, looked up, added to, deleted from), so that a
    // connection found is not freed while it is read.
    ServerConnections = 1,
    // Load-balancer client: one message of each kind in flight, sent or read whole.
    BalancerTextSend = 0,
    BalancerBinarySend = 1,
    BalancerBinaryRead = 2,
    BalancerTextRead = 3,
};

// Holds the main lock, or one named indexed lock, of a connection, a socket component or any object
// with DoEnterCS/DoLeaveCS for a scope; released also when an exception leaves it. The only way the
// library's code takes these locks.
//
// Where two locks are held at once they are taken in this order, never the other way round:
//   the client's connect lock (TwynWSClient::FActiveLock), then a connection's main lock;
//   a connection's main lock, then the locks below it: the TCP client's lock, the queues' own locks
//   (list, then queue), the traffic log's lock (its intercept runs inside the write);
//   a server's connection-cache lock (ServerConnections), then the cache's and its queues' own locks.
// An indexed lock of a connection and the ping and address locks are leaves: nothing else is taken
// while one is held. A connection's main lock is held for one write (the frames of one message, or a
// compression and its write) or one short change of state; application events run outside it.
// Tells TwynLockHold that the caller holds the main lock already (taken by a timed try): the hold only
// releases it.
struct TwynLockAdopt {};

template <class TOwner> class TwynLockHold {
public:
    explicit TwynLockHold(TOwner& aOwner) : FOwner(aOwner) { FOwner.DoEnterCS(); }
    TwynLockHold(TOwner& aOwner, TwynLockAdopt) : FOwner(aOwner) {}
    TwynLockHold(TOwner& aOwner, TwynConnectionLockIndex aIndex) : FOwner(aOwner), FIndex(int(aIndex)) {
        FOwner.DoEnterCS(FIndex);
    }
    TwynLockHold(TOwner& aOwner, TwynComponentLockIndex aIndex) : FOwner(aOwner), FIndex(int(aIndex)) {
        FOwner.DoEnterCS(FIndex);
    }
    ~TwynLockHold() {
        // Owners with only a main lock have no indexed form to call.
        if constexpr (requires(TOwner & aOwner) { aOwner.DoLeaveCS(0); }) {
            if (FIndex >= 0) {
                FOwner.DoLeaveCS(FIndex);
                return;
            }
        }
        FOwner.DoLeaveCS();
    }
    TwynLockHold(const TwynLockHold&) = delete;
    TwynLockHold& operator=(const TwynLockHold&) = delete;

private:
    TOwner& FOwner;
    int FIndex = -1;
};

// An object that carries its own lock.
class TwynThreadSafeBase : public TObject {
public:
    TwynThreadSafeBase() = default;
    TwynThreadSafeBase(const TwynThreadSafeBase&) = delete;
    TwynThreadSafeBase& operator=(const TwynThreadSafeBase&) = delete;

protected:
    virtual void DoEnterCS();
    virtual void DoLeaveCS();

private:
    TwynCriticalSection FSection;
};

class TwynThreadSafe : public TwynThreadSafeBase {
public:
    void EnterCS() { DoEnterCS(); }
    void LeaveCS() { DoLeaveCS(); }
};

enum TwynThreadListType { tdlThreadDictionary, tdlOnlyThread, tdlOnlyDictionary };

// Which end RemoveItem searches from.
enum TwynListDirection { FromBeginning, FromEnd };

// A list of pointers guarded by a recursive lock. It never frees what the pointers point to. Every
// operation locks; code that walks or changes the list itself does so between LockList and UnlockList.
class TwynThreadList : public TObject {
public:
    using TItems = std::vector<void*>;

    TwynThreadList();
    ~TwynThreadList() override;
    TwynThreadList(const TwynThreadList&) = delete;
    TwynThreadList& operator=(const TwynThreadList&) = delete;

    // Empties the list (the items are not freed).
    virtual void Clear();

    // Acquires the lock and gives the inner list; UnlockList releases it.
    TItems& LockList();
    void UnlockList();

    // Appends unless the item is there already (dupIgnore: nothing; dupError: EListError
    // "List does not allow duplicates ($0%x)" with the item's address); dupAccept always appends.
    void Add(void* Item);
    // EListError "List index out of bounds (%d)" for an index outside the list.
    void Delete(int Index);
    // Removes the first occurrence (nothing when absent).
    void Remove(void* Item);
    void RemoveItem(void* Item, TwynListDirection Direction);

    bool IsEmpty() const;
    TDuplicates Duplicates() const;
    void SetDuplicates(TDuplicates Value);

    // The list keeps no keys: ListType is always tdlOnlyThread, the keyed forms ignore the key.
    TwynThreadListType ListType() const { return tdlOnlyThread; }
    void SetListType(TwynThreadListType) {}
    void AddKey(void* Item, const std::string& aKey);
    void DeleteKey(int Index, const std::string& aKey);
    void* GetValue(const std::string& aKey) const;

protected:
    // For subclasses that lock in const members.
    TwynCriticalSection& Lock() const { return FLock; }
    TItems& Items() { return FList; }
    const TItems& Items() const { return FList; }

private:
    TItems FList;
    mutable TwynCriticalSection FLock;
    TDuplicates FDuplicates = dupIgnore;
};

// RAII hold of a thread list's lock.
class TwynThreadListLock {
public:
    explicit TwynThreadListLock(TwynThreadList& AList) : FList(AList), FItems(AList.LockList()) {}
    ~TwynThreadListLock() { FList.UnlockList(); }
    TwynThreadListLock(const TwynThreadListLock&) = delete;
    TwynThreadListLock& operator=(const TwynThreadListLock&) = delete;
    TwynThreadList::TItems& Items() { return FItems; }

private:
    TwynThreadList& FList;
    TwynThreadList::TItems& FItems;
};

// A string list whose Add, Clear, Delete, IndexOf and IndexOfName run under its own lock. Other reads
// are not locked: callers that need a stable view hold Lock() around them.
class TwynThreadSafeStringList : public TStringList {
public:
    TwynThreadSafeStringList() = default;

    int Add(const std::string& S) override;
    void Clear() override;
    void Delete(int Index) override;
    int IndexOf(const std::string& S) const override;
    int IndexOfName(const std::string& Name) const override;

    TwynCriticalSection& Lock() const { return FLock; }

private:
    mutable TwynCriticalSection FLock;
};

} // namespace wyn
