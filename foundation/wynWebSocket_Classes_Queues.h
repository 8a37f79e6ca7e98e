// Thread-safe queues of identified items: id-addressed queues, a bounded FIFO, sorting by order, a queue
// with a small cache of recently found items, a cache list spread over group queues by id prefix, and
// a list of named queues (channels).
//
// Items are compared by ID with exact, case-sensitive equality. Every operation takes the lock of the
// queue it works on; where a list of queues and one of its queues are both held, the list is locked
// first. Items handed out by GetItem are not locked: an owning queue frees an item when another thread
// deletes it, so callers that keep an item across calls coordinate with the deleting side.
//
// A queue's entries are TObject pointers (a TwynThreadList holds them as void*): add them through the
// queue's own operations, which convert from TObject*.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "foundation/wynWebSocket_Classes_SyncObjs.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/System.h"

namespace wyn {

class TwynQueueItemBase : public TObject {
public:
    TwynQueueItemBase() = default;

    int64_t Order() const { return GetOrder(); }
    void SetOrder(int64_t Value) { FOrder = Value; }
    std::string ID() const { return GetID(); }
    void SetID(const std::string& Value) { FID = Value; }

protected:
    // Subclasses may compute the order and the id.
    virtual int64_t GetOrder() const { return FOrder; }
    virtual std::string GetID() const { return FID; }

    int64_t FOrder = 0;
    std::string FID;
};

// An item that names the queue it belongs to.
class TwynQueueNameItemBase : public TwynQueueItemBase {
public:
    const std::string& Queue() const { return FQueue; }
    void SetQueue(const std::string& Value) { FQueue = Value; }

protected:
    std::string FQueue;
};

class TwynQueueCommon : public TwynThreadList {
public:
    TwynQueueCommon() = default;
    // Clears (freeing owned items).
    ~TwynQueueCommon() override;

    // Under the lock, last to first: frees each item when OwnObjects (swallowing what its destructor
    // raises), then removes it.
    void Clear() override;
    int Count() const;

    bool OwnObjects() const { return FOwnObjects.load(std::memory_order_acquire); }
    void SetOwnObjects(bool Value) { FOwnObjects.store(Value, std::memory_order_release); }

    // Appends any object (no id check).
    void AddObject(TObject* aObject);

protected:
    static void* EntryOf(TObject* aObject) { return static_cast<void*>(aObject); }
    static TObject* ObjectOf(void* aEntry) { return static_cast<TObject*>(aEntry); }
    static TwynQueueItemBase* ItemOf(void* aEntry) {
        return static_cast<TwynQueueItemBase*>(static_cast<TObject*>(aEntry));
    }
    // Removes the entry at Index (the lock is held), freeing it when OwnObjects.
    void DeleteAt(int Index);

private:
    std::atomic<bool> FOwnObjects{false};
};

// The id-addressed queue. Ids are not checked for duplicates.
class TwynQueueBase : public TwynQueueCommon {
public:
    // The first item with that id, or null.
    TwynQueueItemBase* GetItem(const std::string& aID);
    // The item at Index, or null when Index is outside the queue.
    TwynQueueItemBase* GetItem(int Index);
    virtual TwynQueueItemBase* GetItemByIndex(int Index);
    // Appends under the lock.
    virtual void AddItem(TwynQueueItemBase* aItem);
    // Deletes (frees when OwnObjects) the first item with that id; true when one was found.
    bool DeleteItem(const std::string& aID);
    // The same for the item at Index; false when Index is outside the queue.
    bool DeleteItem(int Index);
};

// A queue that drops its oldest item (freed when OwnObjects) when an add finds it full.
class TwynFIFOQueue : public TwynQueueBase {
public:
    // 0 or less: unbounded.
    int32_t MaxItems() const { return FMaxItems.load(std::memory_order_acquire); }
    void SetMaxItems(int32_t Value) { FMaxItems.store(Value, std::memory_order_release); }

    void AddItem(TwynQueueItemBase* aItem) override;

private:
    std::atomic<int32_t> FMaxItems{0};
};

class TwynQueue : public TwynQueueBase {
public:
    // Sorts by Order under the lock; items of equal order end in no particular relative order.
    void SortByOrder(bool aAscending);
};

class TwynQueueNameBase : public TwynQueueBase {
public:
    std::string QueueName() const;
    void SetQueueName(const std::string& Value);

private:
    std::string FQueueName; // under the queue's lock
};

// A queue with a small cache of the items found last. Look-up-and-cache and delete run under one lock
// of the whole object, so a look-up never puts an item back into the cache that a delete has just
// removed (and freed).
class TwynCacheQueue : public TComponent {
public:
    explicit TwynCacheQueue(TComponent* AOwner = nullptr);
    ~TwynCacheQueue() override;

    // Appends to the queue (the cache is not touched).
    virtual void AddItem(TwynQueueItemBase* aItem);
    // Without a cache the queue's look-up; with one, the cache first, then the queue, and an item found
    // there enters the cache (whose oldest entry drops out when full).
    TwynQueueItemBase* GetItem(const std::string& aID);
    // Removes the id from the cache (never freed there), then deletes it from the queue.
    bool DeleteItem(const std::string& aID);
    virtual TwynQueueItemBase* GetItemByIndex(int Index);
    // Empties the cache, then the queue.
    void Clear();

    // The cache's capacity; 0 or less means no cache.
    int32_t CacheSize() const;
    void SetCacheSize(int32_t Value);
    int Count() const;
    bool OwnObjects() const;
    void SetOwnObjects(bool Value);
    std::string QueueName() const;
    void SetQueueName(const std::string& Value);

private:
    mutable TwynCriticalSection FLock; // taken before the cache's and the queue's own locks
    TOwned<TwynFIFOQueue> FCache;
    TOwned<TwynQueue> FQueue;
    std::string FQueueName; // FLock
};

// Group queues (TwynCacheQueue, owned) keyed by the first GroupLevel characters of the items' ids.
class TwynCacheQueueListBase : public TwynQueueCommon {
public:
    TwynCacheQueueListBase();
    ~TwynCacheQueueListBase() override;

    // The item goes to the group queue of its id (found or made).
    virtual void AddItem(TwynQueueItemBase* aItem);
    // In the group queue of the id (found or made: a look-up of a new group leaves an empty group).
    TwynQueueItemBase* GetItem(const std::string& aID);
    bool DeleteItem(const std::string& aID);
    // The sum over the group queues, under the list's lock.
    int Count() const;

    // Applies to group queues made after the change.
    int32_t CacheSize() const { return FCacheSize.load(std::memory_order_acquire); }
    void SetCacheSize(int32_t Value) { FCacheSize.store(Value, std::memory_order_release); }
    // The id prefix length (UTF-16 units) that picks the group; 0 or less puts every item in one group.
    int32_t GroupLevel() const { return FGroupLevel.load(std::memory_order_acquire); }
    void SetGroupLevel(int32_t Value) { FGroupLevel.store(Value, std::memory_order_release); }

    // The group key of an id under the current GroupLevel.
    std::string GroupKey(const std::string& aID) const;
    // The group queue of the key; made and appended in the same hold of the lock when missing.
    TwynCacheQueue* GetGroupQueue(const std::string& aKey);

private:
    std::atomic<int32_t> FCacheSize{0};
    std::atomic<int32_t> FGroupLevel{1};
};

class TwynCacheQueueList : public TComponent {
public:
    explicit TwynCacheQueueList(TComponent* AOwner = nullptr);
    ~TwynCacheQueueList() override;

    virtual void AddItem(TwynQueueItemBase* aItem);
    virtual bool DeleteItem(const std::string& aID);
    TwynQueueItemBase* GetItem(const std::string& aID);
    int Count() const { return GetCount(); }

    int32_t CacheSize() const { return FQueueCache->CacheSize(); }
    void SetCacheSize(int32_t Value) { FQueueCache->SetCacheSize(Value); }
    int32_t GroupLevel() const { return FQueueCache->GroupLevel(); }
    void SetGroupLevel(int32_t Value) { FQueueCache->SetGroupLevel(Value); }

    TwynCacheQueueListBase& QueueCache() { return *FQueueCache; }

protected:
    virtual int GetCount() const;

private:
    TOwned<TwynCacheQueueListBase> FQueueCache;
};

// Named queues (TwynQueueNameBase, owned, each owning its items): channels.
class TwynQueueNameListBase : public TwynQueueCommon {
public:
    TwynQueueNameListBase();
    ~TwynQueueNameListBase() override;

    // The first queue of that name; made, appended and returned when missing (never null).
    TwynQueueNameBase* GetQueueByName(const std::string& aQueueName);
    // Into the queue named by the item's Queue (found or made), unless that queue holds the id already:
    // then false, and the caller still owns the item.
    virtual bool AddItem(TwynQueueNameItemBase* aItem);
    // From every queue, last to first (owned items are freed).
    void DeleteItem(const std::string& aID);
    // From the last queue of that name: true when there is one (whether or not it held the id).
    bool DeleteItem(const std::string& aQueueName, const std::string& aID);
    int Count() const;
    // The names from the last queue to the first, comma-separated, quoted where they hold blanks,
    // commas or double quotes.
    std::string GetQueuesDelimitedText() const;
};

} // namespace wyn
