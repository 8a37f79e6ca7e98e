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
