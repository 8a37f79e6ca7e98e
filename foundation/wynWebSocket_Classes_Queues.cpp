/*
 * Keeps objects in lock-guarded pointer lists and builds look-up, eviction, caching and grouping
 * on top of them. Items are found by a linear scan over their ids. A cached queue puts a small
 * non-owning list of finds in front of its main one; the two list classes pick or make an inner
 * queue, by id prefix or by name, and pass the item on to it. Ownership runs downwards: a list
 * frees its inner queues, and these free their items. Methods call one another with the lock
 * already held, so the lock must be recursive; where locks nest, the outer object's comes first.
 */
#include "foundation/wynWebSocket_Classes_Queues.h"

#include <algorithm>
#include <mutex>

#include "foundation/wynBase_Helpers.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/SysUtils.h"

namespace wyn {

namespace {

using TLock = std::lock_guard<TwynCriticalSection>;

} // namespace

// ---------------------------------------------------------------------------------------------------
// TwynQueueCommon

TwynQueueCommon::~TwynQueueCommon() {
    TwynQueueCommon::Clear();
}

void TwynQueueCommon::Clear() {
    TLock lk(Lock());
    TItems& items = Items();
    while (!items.empty()) {
        // Ownership is read afresh for each entry; a non-owning queue leaves its objects to
        // whoever added them.
        TObject* item = OwnObjects() ? ObjectOf(items.back()) : nullptr;
        // Removed first: a destructor that looks into this queue must not find itself.
        items.pop_back();
        FreeAndNilObjectSafe(item);
    }
}

int TwynQueueCommon::Count() const {
    TLock lk(Lock());
    // A snapshot: unless the caller holds the lock, another thread may change the count at once.
    return int(Items().size());
}

void TwynQueueCommon::AddObject(TObject* aObject) {
    TLock lk(Lock());
    Items().push_back(EntryOf(aObject));
}

// Index is not checked: callers test the range in the same hold of the lock. The entry leaves the
// list before its object is freed, as in Clear.
void TwynQueueCommon::DeleteAt(int Index) {
    TItems& items = Items();
    TObject* item = OwnObjects() ? ObjectOf(items[size_t(Index)]) : nullptr;
    items.erase(items.begin() + Index);
    FreeAndNilObjectSafe(item);
}

// ---------------------------------------------------------------------------------------------------
// TwynQueueBase

TwynQueueItemBase* TwynQueueBase::GetItem(const std::string& aID) {
    TLock lk(Lock());
    // Scans from the front, so among duplicate ids the earliest added wins unless the queue was
    // sorted. Null entries are skipped, but the cast in ItemOf is unchecked: a queue searched by
    // id must hold only TwynQueueItemBase objects.
    for (void* entry : Items()) {
        TwynQueueItemBase* item = ItemOf(entry);
        if (item && item->ID() == aID) return item;
    }
    return nullptr;
}

TwynQueueItemBase* TwynQueueBase::GetItem(int Index) {
    // Goes through the virtual method, so an override serves both ways of asking.
    return GetItemByIndex(Index);
}

TwynQueueItemBase* TwynQueueBase::GetItemByIndex(int Index) {
    TLock lk(Lock());
    if (Index < 0 || size_t(Index) >= Items().size()) return nullptr;
    return ItemOf(Items()[size_t(Index)]);
}

void TwynQueueBase::AddItem(TwynQueueItemBase* aItem) {
    AddObject(aItem);
}

bool TwynQueueBase::DeleteItem(const std::string& aID) {
    TLock lk(Lock());
    TItems& items = Items();
    for (size_t i = 0; i < items.size(); ++i) {
        TwynQueueItemBase* item = ItemOf(items[i]);
        if (item && item->ID() == aID) {
            // The erase shifts the later entries down, so the loop ends here; a second item with
            // the same id stays.
            DeleteAt(int(i));
            return true;
        }
    }
    return false;
}

bool TwynQueueBase::DeleteItem(int Index) {
    TLock lk(Lock());
    if (Index < 0 || size_t(Index) >= Items().size()) return false;
    DeleteAt(Index);
    return true;
}

// ---------------------------------------------------------------------------------------------------
// TwynFIFOQueue

void TwynFIFOQueue::AddItem(TwynQueueItemBase* aItem) {
    // One hold covers the test, the eviction and the append, so no other thread can fill the freed
    // place. With MaxItems 3 and three items, 3 >= 3 drops the front one and the append brings the
    // count back to 3.
    TLock lk(Lock());
    int32_t max = MaxItems();
    if (max > 0 && Items().size() >= size_t(max)) {
        TwynQueueItemBase* oldest = ItemOf(Items().front());
        if (oldest)
            DeleteItem(oldest->ID());
        else
            DeleteAt(0);
    }
    TwynQueueBase::AddItem(aItem);
}

// ---------------------------------------------------------------------------------------------------
// TwynQueue

void TwynQueue::SortByOrder(bool aAscending) {
    TLock lk(Lock());
    TItems& items = Items();
    // Both directions compare strictly, as std::sort requires: equal orders must give false
    // whichever way round they are asked.
    std::sort(items.begin(), items.end(), [aAscending](void* a, void* b) {
        int64_t oa = ItemOf(a)->Order();
        int64_t ob = ItemOf(b)->Order();
        return aAscending ? oa < ob : oa > ob;
    });
}

// ---------------------------------------------------------------------------------------------------
// TwynQueueNameBase

std::string TwynQueueNameBase::QueueName() const {
    TLock lk(Lock());
    return FQueueName;
}

void TwynQueueNameBase::SetQueueName(const std::string& Value) {
    TLock lk(Lock());
    FQueueName = Value;
}

// ---------------------------------------------------------------------------------------------------
// TwynCacheQueue

TwynCacheQueue::TwynCacheQueue(TComponent* AOwner)
    : TComponent(AOwner), FCache(new TwynFIFOQueue), FQueue(new TwynQueue) {}

TwynCacheQueue::~TwynCacheQueue() {
    Clear();
}

void TwynCacheQueue::AddItem(TwynQueueItemBase* aItem) {
    TLock lk(FLock);
    FQueue->AddItem(aItem);
}

TwynQueueItemBase* TwynCacheQueue::GetItem(const std::string& aID) {
    TLock lk(FLock);
    // This test must come first: to the FIFO a MaxItems of 0 means unbounded, so caching here
    // would grow without limit.
    if (FCache->MaxItems() <= 0) return FQueue->GetItem(aID);
    // A hit does not renew the entry, so eviction follows the order of entry, not of last use.
    // With a size of 2, looking up A, B, A and then C drops A.
    if (TwynQueueItemBase* cached = FCache->GetItem(aID)) return cached;
    TwynQueueItemBase* item = FQueue->GetItem(aID);
    if (item) FCache->AddItem(item);
    return item;
}

bool TwynCacheQueue::DeleteItem(const std::string& aID) {
    TLock lk(FLock);
    // The cache goes first: its search calls ID() on the items it points to, so none of them may
    // have been freed by the queue yet.
    if (FCache->MaxItems() > 0) FCache->DeleteItem(aID);
    return FQueue->DeleteItem(aID);
}

TwynQueueItemBase* TwynCacheQueue::GetItemByIndex(int Index) {
    TLock lk(FLock);
    return FQueue->GetItemByIndex(Index);
}

void TwynCacheQueue::Clear() {
    TLock lk(FLock);
    // Cache before queue, so that it never points to freed items.
    FCache->Clear();
    FQueue->Clear();
}

int32_t TwynCacheQueue::CacheSize() const {
    return FCache->MaxItems();
}

void TwynCacheQueue::SetCacheSize(int32_t Value) {
    TLock lk(FLock);
    FCache->SetMaxItems(Value);
    // Without a cache nothing may stay behind in it: a later delete would not look there.
    if (Value <= 0) FCache->Clear();
}

int TwynCacheQueue::Count() const {
    return FQueue->Count();
}

bool TwynCacheQueue::OwnObjects() const {
    return FQueue->OwnObjects();
}

void TwynCacheQueue::SetOwnObjects(bool Value) {
    // Only the main queue is told. The cache holds the same pointers and must stay non-owning, or
    // an eviction would free an item still queued.
    FQueue->SetOwnObjects(Value);
}

std::string TwynCacheQueue::QueueName() const {
    TLock lk(FLock);
    return FQueueName;
}

void TwynCacheQueue::SetQueueName(const std::string& Value) {
    TLock lk(FLock);
    FQueueName = Value;
}

// ---------------------------------------------------------------------------------------------------
// TwynCacheQueueListBase

TwynCacheQueueListBase::TwynCacheQueueListBase() {
    // The list owns its group queues; freeing one runs its destructor, which clears it and so
    // frees its items.
    SetOwnObjects(true);
}

TwynCacheQueueListBase::~TwynCacheQueueListBase() {
    Clear();
}

// With GroupLevel 2 the id "order7" gives "or"; with 0 the key is empty for each id. Items are not
// moved when the level changes: one filed under "o" at level 1 is not found through "or" at level
// 2.
std::string TwynCacheQueueListBase::GroupKey(const std::string& aID) const {
    int32_t level = GroupLevel();
    if (level <= 0) return {};
    return Utf16Copy(aID, 1, size_t(level));
}

TwynCacheQueue* TwynCacheQueueListBase::GetGroupQueue(const std::string& aKey) {
    TLock lk(Lock());
    for (void* entry : Items()) {
        auto* queue = static_cast<TwynCacheQueue*>(ObjectOf(entry));
        if (queue->QueueName() == aKey) return queue;
    }
    // Made without an owner component, since the list itself frees it. It is fully set up before
    // it is appended, and takes over the items added to it.
    auto* queue = new TwynCacheQueue(nullptr);
    queue->SetCacheSize(CacheSize());
    queue->SetQueueName(aKey);
    queue->SetOwnObjects(true);
    Items().push_back(EntryOf(queue));
    return queue;
}

void TwynCacheQueueListBase::AddItem(TwynQueueItemBase* aItem) {
    // The list lock is held only while the group is picked; the append runs under the group's own
    // lock.
    GetGroupQueue(GroupKey(aItem->ID()))->AddItem(aItem);
}

TwynQueueItemBase* TwynCacheQueueListBase::GetItem(const std::string& aID) {
    return GetGroupQueue(GroupKey(aID))->GetItem(aID);
}

bool TwynCacheQueueListBase::DeleteItem(const std::string& aID) {
    // Deleting an id of an unknown group also makes that group, empty, and returns false.
    return GetGroupQueue(GroupKey(aID))->DeleteItem(aID);
}

// Hides the base's non-virtual Count, which counts entries: for two groups of 3 and 4 items this
// gives 7, while a call through TwynQueueCommon gives 2.
int TwynCacheQueueListBase::Count() const {
    TLock lk(Lock());
    int total = 0;
    for (void* entry : Items())
        total += static_cast<TwynCacheQueue*>(ObjectOf(entry))->Count();
    return total;
}

// ---------------------------------------------------------------------------------------------------
// TwynCacheQueueList

TwynCacheQueueList::TwynCacheQueueList(TComponent* AOwner)
    : TComponent(AOwner), FQueueCache(new TwynCacheQueueListBase) {}

TwynCacheQueueList::~TwynCacheQueueList() = default;

void TwynCacheQueueList::AddItem(TwynQueueItemBase* aItem) {
    FQueueCache->AddItem(aItem);
}

bool TwynCacheQueueList::DeleteItem(const std::string& aID) {
    return FQueueCache->DeleteItem(aID);
}

TwynQueueItemBase* TwynCacheQueueList::GetItem(const std::string& aID) {
    return FQueueCache->GetItem(aID);
}

int TwynCacheQueueList::GetCount() const {
    return FQueueCache->Count();
}

// ---------------------------------------------------------------------------------------------------
// TwynQueueNameListBase

TwynQueueNameListBase::TwynQueueNameListBase() {
    SetOwnObjects(true);
}

TwynQueueNameListBase::~TwynQueueNameListBase() {
    Clear();
}

TwynQueueNameBase* TwynQueueNameListBase::GetQueueByName(const std::string& aQueueName) {
    // Search and append share one hold, so two threads asking for a new name get the same queue.
    TLock lk(Lock());
    for (void* entry : Items()) {
        auto* queue = static_cast<TwynQueueNameBase*>(ObjectOf(entry));
        if (queue->QueueName() == aQueueName) return queue;
    }
    auto* queue = new TwynQueueNameBase;
    queue->SetQueueName(aQueueName);
    queue->SetOwnObjects(true);
    Items().push_back(EntryOf(queue));
    return queue;
}

bool TwynQueueNameListBase::AddItem(TwynQueueNameItemBase* aItem) {
    TwynQueueNameBase* queue = GetQueueByName(aItem->Queue());
    // Test and append in one hold of the queue's lock, so two threads cannot both add the same id.
    TwynThreadListLock lk(*queue);
    // Ids are unique within one queue only; another queue may hold the same id.
    if (queue->GetItem(aItem->ID())) return false;
    queue->AddItem(aItem);
    return true;
}

// Visits all queues, as the same id may sit in several of them.
void TwynQueueNameListBase::DeleteItem(const std::string& aID) {
    TLock lk(Lock());
    TItems& items = Items();
    for (size_t i = items.size(); i-- > 0;)
        static_cast<TwynQueueNameBase*>(ObjectOf(items[i]))->DeleteItem(aID);
}

bool TwynQueueNameListBase::DeleteItem(const std::string& aQueueName, const std::string& aID) {
    TLock lk(Lock());
    TItems& items = Items();
    for (size_t i = items.size(); i-- > 0;) {
        auto* queue = static_cast<TwynQueueNameBase*>(ObjectOf(items[i]));
        if (queue->QueueName() == aQueueName) {
            // The result is dropped on purpose of the contract: true reports that the queue
            // exists, not that the id was found.
            queue->DeleteItem(aID);
            return true;
        }
    }
    return false;
}

int TwynQueueNameListBase::Count() const {
    TLock lk(Lock());
    int total = 0;
    for (void* entry : Items())
        total += static_cast<TwynQueueNameBase*>(ObjectOf(entry))->Count();
    return total;
}

std::string TwynQueueNameListBase::GetQueuesDelimitedText() const {
    TStringList names;
    names.SetDelimiter(',');
    names.SetQuoteChar('"');
    {
        // The lock covers only the copying of the names; the text is built after it is released.
        // Queues made in the order a, b, c give c,b,a.
        TLock lk(Lock());
        const TItems& items = Items();
        for (size_t i = items.size(); i-- > 0;)
            names.Add(static_cast<TwynQueueNameBase*>(ObjectOf(items[i]))->QueueName());
    }
    return names.DelimitedText();
}

} // namespace wyn
