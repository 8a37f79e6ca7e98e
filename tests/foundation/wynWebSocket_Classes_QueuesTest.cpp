// The queue family: id look-up, ownership, the bounded FIFO, sorting, the cached queue and the cache
// list, named queues; and all of it under concurrent add, delete and look-up.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/wynWebSocket_Classes_Queues.h"

using namespace wyn;

namespace {

// Rises in the Item constructor and falls in its destructor. It is atomic because the concurrent
// tests create and free items on several threads at once.
std::atomic<int> gLiveItems{0};

// An item that counts live instances and carries a check value that dies with it.
class Item : public TwynQueueNameItemBase {
public:
    explicit Item(const std::string& id, int64_t order = 0, const std::string& queue = {}) {
        SetID(id);
        SetOrder(order);
        SetQueue(queue);
        ++gLiveItems;
    }
    ~Item() override {
        Check = 0;
        --gLiveItems;
    }
    uint32_t Check = 0xC0FFEE;
};

class Queues : public testing::Test {
protected:
    // Resets the count so that a leak in one test does not also fail the next one.
    void SetUp() override { gLiveItems = 0; }
    // Runs after the test body has returned, so its local queues are already destroyed and have
    // freed what they own. A count above zero means a leak, one below zero a double free.
    void TearDown() override { EXPECT_EQ(gLiveItems.load(), 0) << "every owned item is freed exactly once"; }
};

// Collects the ids in index order, so contents and order can be compared in one assertion. Count
// and GetItem are separate calls, so use it only while no other thread changes the queue.
std::vector<std::string> Ids(TwynQueueBase& q) {
    std::vector<std::string> ids;
    for (int i = 0; i < q.Count(); ++i)
        ids.push_back(q.GetItem(i)->ID());
    return ids;
}

} // namespace

TEST_F(Queues, LooksUpByIdAndIndexCaseSensitively) {
    TwynQueue q;
    q.SetOwnObjects(true);
    q.AddItem(new Item("a"));
    q.AddItem(new Item("A"));
    // The queue now holds a, A, a at the indexes 0, 1 and 2.
    q.AddItem(new Item("a")); // ids are not checked for duplicates
    EXPECT_EQ(q.Count(), 3);
    EXPECT_EQ(q.GetItem("A"), q.GetItem(1));
    EXPECT_EQ(q.GetItem("a"), q.GetItem(0)) << "the first of equal ids";
    EXPECT_EQ(q.GetItem("b"), nullptr);
    EXPECT_EQ(q.GetItem(3), nullptr);
    EXPECT_EQ(q.GetItem(-1), nullptr);
    // A failed delete, by index or by id, returns false and leaves the count at 3.
    EXPECT_FALSE(q.DeleteItem(3));
    EXPECT_FALSE(q.DeleteItem("b"));
    EXPECT_EQ(q.Count(), 3);
    // Removes just the first of the equal ids: index 0 goes, and the second "a" moves from index 2
    // to 1.
    EXPECT_TRUE(q.DeleteItem("a"));
    EXPECT_EQ(Ids(q), (std::vector<std::string>{"A", "a"}));
    EXPECT_EQ(gLiveItems.load(), 2);
    EXPECT_TRUE(q.DeleteItem(0));
    EXPECT_EQ(Ids(q), std::vector<std::string>{"a"});
}

// SetOwnObjects is not called here, so this also pins the default: a queue does not own its items.
TEST_F(Queues, NotOwningQueuesLeaveTheItemsAlone) {
    // The items live on the stack, so a queue that deleted one would corrupt the test.
    Item a("a"), b("b");
    {
        TwynQueue q;
        q.AddItem(&a);
        q.AddItem(&b);
        q.DeleteItem("a");
        q.Clear();
        // Puts b back so that the queue's destructor, too, runs with a foreign item inside;
        // DeleteItem and Clear were covered above.
        q.AddItem(&b);
    }
    // Both items are still in scope here, hence 2; they are destroyed before TearDown expects 0.
    EXPECT_EQ(gLiveItems.load(), 2);
}

TEST_F(Queues, FIFODropsItsOldestItemWhenFull) {
    TwynFIFOQueue q;
    q.SetOwnObjects(true);
    q.SetMaxItems(2);
    q.AddItem(new Item("a"));
    q.AddItem(new Item("b"));
    q.AddItem(new Item("c"));
    EXPECT_EQ(Ids(q), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(gLiveItems.load(), 2) << "a was freed";

    // SetMaxItems is not called, so the default must be no limit.
    TwynFIFOQueue unbounded;
    unbounded.SetOwnObjects(true);
    for (int i = 0; i < 5; ++i)
        unbounded.AddItem(new Item(std::to_string(i)));
    EXPECT_EQ(unbounded.Count(), 5);
}

TEST_F(Queues, SortsByOrder) {
    // The items go in as 3, 1, 2, which matches neither direction, so a sort that did nothing
    // would fail both cases.
    struct Case {
        bool Ascending;
        std::vector<std::string> Expected;
    } cases[] = {{true, {"one", "two", "three"}}, {false, {"three", "two", "one"}}};
    for (const auto& c : cases) {
        TwynQueue q;
        q.SetOwnObjects(true);
        q.AddItem(new Item("three", 3));
        q.AddItem(new Item("one", 1));
        q.AddItem(new Item("two", 2));
        q.SortByOrder(c.Ascending);
        EXPECT_EQ(Ids(q), c.Expected);
    }
}

TEST_F(Queues, CacheQueueFindsThroughItsCacheAndNeverKeepsADeletedItem) {
    // The queue holds two items, so the sizes cover no cache, a cache smaller than the content and
    // one larger than it.
    for (int cacheSize : {0, 1, 3}) {
        TwynCacheQueue q;
        q.SetOwnObjects(true);
        q.SetCacheSize(cacheSize);
        EXPECT_EQ(q.CacheSize(), cacheSize);
        auto* x = new Item("x");
        auto* y = new Item("y");
        q.AddItem(x);
        q.AddItem(y);
        // The look-ups alternate so that, with a cache of one, x can be displaced by y and must
        // then be found in the queue itself.
        EXPECT_EQ(q.GetItem("x"), x);
        EXPECT_EQ(q.GetItem("y"), y);
        EXPECT_EQ(q.GetItem("x"), x) << "found again whether or not the cache still holds it";
        EXPECT_EQ(q.Count(), 2);
        // x was looked up just before, so a cache may still refer to it. The delete must drop that
        // entry as well, or the next look-up would return a freed item.
        EXPECT_TRUE(q.DeleteItem("x"));
        EXPECT_EQ(q.GetItem("x"), nullptr) << cacheSize;
        EXPECT_FALSE(q.DeleteItem("x"));
        EXPECT_EQ(q.GetItemByIndex(0), y);
        EXPECT_EQ(q.Count(), 1);
    }
}

TEST_F(Queues, CacheListSpreadsIdsOverGroupQueues) {
    // The key is the first GroupLevel characters of the id. At level 2, ab1 and ab2 share "ab",
    // ac1 goes to "ac", and "b", being shorter, is its own key. At level 0 all four ids share the
    // empty key.
    struct Case {
        int GroupLevel;
        std::vector<std::string> Keys;
    } cases[] = {{1, {"a", "b"}}, {0, {""}}, {2, {"ab", "ac", "b"}}};
    for (const auto& c : cases) {
        // Ownership is not switched on here, yet TearDown expects no live items: this list frees
        // its items by default.
        TwynCacheQueueListBase list;
        list.SetGroupLevel(c.GroupLevel);
        list.SetCacheSize(2);
        for (const char* id : {"ab1", "ab2", "ac1", "b"})
            list.AddItem(new Item(id));
        EXPECT_EQ(list.Count(), 4);
        // The qualified call counts the group queues, whereas the list's own Count adds up the
        // items in them.
        EXPECT_EQ(list.TwynQueueCommon::Count(), int(c.Keys.size()))
            << "group queues, level " << c.GroupLevel;
        for (const auto& key : c.Keys)
            EXPECT_GT(list.GetGroupQueue(key)->Count(), 0) << key;
        EXPECT_EQ(list.GetItem("ac1")->ID(), "ac1");
        EXPECT_EQ(list.GetItem("AC1"), nullptr);
        EXPECT_TRUE(list.DeleteItem("ab2"));
        EXPECT_EQ(list.GetItem("ab2"), nullptr);
        EXPECT_EQ(list.Count(), 3);
    }
    // The wrapper is used without any setup to pin its defaults: grouping by one character and a
    // cache size of 0.
    TwynCacheQueueList wrapper;
    EXPECT_EQ(wrapper.GroupLevel(), 1);
    EXPECT_EQ(wrapper.CacheSize(), 0);
    wrapper.AddItem(new Item("zz"));
    EXPECT_EQ(wrapper.Count(), 1);
    EXPECT_NE(wrapper.GetItem("zz"), nullptr);
    EXPECT_TRUE(wrapper.DeleteItem("zz"));
    EXPECT_EQ(wrapper.Count(), 0);
}

TEST_F(Queues, NamedQueuesTakeAnIdOnceAndListTheirNamesNewestFirst) {
    TwynQueueNameListBase channels;
    EXPECT_EQ(channels.GetQueuesDelimitedText(), "");
    auto* first = new Item("id1", 0, "a");
    EXPECT_TRUE(channels.AddItem(first));
    // Lives on the stack, so a list that wrongly took it over would later delete memory that was
    // never allocated with new.
    Item duplicate("id1", 0, "a");
    EXPECT_FALSE(channels.AddItem(&duplicate)) << "the caller keeps the refused item";
    // Ids are unique per queue, not across the list: id1 may stand in both "a" and "b".
    EXPECT_TRUE(channels.AddItem(new Item("id1", 0, "b")));
    EXPECT_TRUE(channels.AddItem(new Item("id2", 0, "b")));
    EXPECT_EQ(channels.Count(), 3);
    EXPECT_EQ(channels.GetQueuesDelimitedText(), "b,a");

    // Asking for an unknown name creates an empty queue and puts it first. Its name holds blanks
    // and a comma, so the delimited text has to quote it.
    TwynQueueNameBase* fresh = channels.GetQueueByName("with blank, comma");
    EXPECT_EQ(fresh->Count(), 0);
    EXPECT_EQ(channels.GetQueuesDelimitedText(), "\"with blank, comma\",b,a");
    EXPECT_EQ(channels.GetQueueByName("a"), channels.GetQueueByName("a"));

    // With a queue name, the result tells whether the queue exists, not whether an item was
    // removed.
    EXPECT_TRUE(channels.DeleteItem("b", "absent")) << "the queue exists";
    EXPECT_FALSE(channels.DeleteItem("nope", "id1"));
    // id1 stands in "a" and in "b", so the count falls from 3 to 1 and id2 remains.
    channels.DeleteItem("id1"); // from every queue
    EXPECT_EQ(channels.Count(), 1);
    EXPECT_EQ(channels.GetQueueByName("b")->GetItem("id2")->ID(), "id2");
    EXPECT_TRUE(channels.DeleteItem("b", "id2"));
    EXPECT_EQ(channels.Count(), 0);
}

// Owners add, look up and delete their own ids while other threads look up every id (filling the
// group caches with items that their owners are about to delete). Afterwards nothing deleted may be
// found again, and every item must have been freed once.
TEST_F(Queues, CacheListSurvivesConcurrentAddDeleteAndLookUp) {
    constexpr int Owners = 4, Readers = 3, Rounds = 400;
    TwynCacheQueueListBase list;
    list.SetCacheSize(4);
    list.SetGroupLevel(1);
    std::atomic<bool> stop{false};
    std::atomic<int> badItems{0};
    // Even owners use the group "a" and odd ones "b", so two owners always compete for one group
    // queue. The number keeps ids unique: owner 2 with i = 5 gives "a805".
    auto idOf = [](int owner, int i) {
        return std::string(1, char('a' + owner % 2)) + std::to_string(owner * Rounds + i);
    };

    std::vector<std::thread> threads;
    for (int r = 0; r < Readers; ++r)
        threads.emplace_back([&, r] {
            // Seeded with the reader's index, so the readers follow different but repeatable
            // sequences.
            std::mt19937 rng{static_cast<unsigned>(r)};
            while (!stop) {
                int owner = int(rng() % Owners), i = int(rng() % Rounds);
                (void)list.GetItem(idOf(owner, i)); // not dereferenced: its owner may free it any time
                (void)list.Count();
            }
        });
    std::vector<std::thread> owners;
    for (int o = 0; o < Owners; ++o)
        owners.emplace_back([&, o] {
            for (int i = 0; i < Rounds; ++i) {
                std::string id = idOf(o, i);
                list.AddItem(new Item(id));
                // May be dereferenced, unlike in the readers, because no other thread deletes this
                // id.
                auto* found = static_cast<Item*>(list.GetItem(id));
                if (!found || found->Check != 0xC0FFEE || found->ID() != id) ++badItems;
                if (!list.DeleteItem(id)) ++badItems;
            }
        });
    // The owners are joined first so that the readers keep looking up during all adds and deletes.
    // Joining the readers before stop is set would wait forever.
    for (auto& t : owners)
        t.join();
    stop = true;
    for (auto& t : threads)
        t.join();

    EXPECT_EQ(badItems.load(), 0);
    EXPECT_EQ(list.Count(), 0);
    for (int o = 0; o < Owners; ++o)
        for (int i = 0; i < Rounds; ++i)
            ASSERT_EQ(list.GetItem(idOf(o, i)), nullptr) << idOf(o, i);
    // The list still exists here, so the deletes themselves must have freed the items, not the
    // list's destructor.
    EXPECT_EQ(gLiveItems.load(), 0);
}

TEST_F(Queues, NamedQueueAcceptsAnIdOnceUnderConcurrentAdds) {
    TwynQueueNameListBase channels;
    // All six threads offer the same 200 ids, so most adds meet an id that is already there.
    constexpr int Threads = 6, Ids = 200;
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < Ids; ++i) {
                auto* item = new Item("id" + std::to_string(i), 0, i % 2 ? "odd" : "even");
                // On true the list owns the item; on false it stays with the caller, who must free
                // it.
                if (channels.AddItem(item))
                    ++accepted;
                else
                    delete item;
                // Removes the even id added ten rounds earlier: i = 10 deletes id0, while i = 0
                // asks for "id-10", which was never added. A slower thread may then add id0 again,
                // so accepted can exceed 200.
                if (i % 10 == 0) channels.DeleteItem("even", "id" + std::to_string(i - 10));
            }
        });
    for (auto& t : threads)
        t.join();
    // Odd ids are never deleted: a test-and-append that is not atomic would let some in twice.
    TwynQueueNameBase* odd = channels.GetQueueByName("odd");
    EXPECT_EQ(odd->Count(), Ids / 2);
    for (int i = 1; i < Ids; i += 2)
        EXPECT_NE(odd->GetItem("id" + std::to_string(i)), nullptr) << i;
    // Accepted counts successful adds, and deletes only lower the number of items, so the count
    // cannot be higher.
    EXPECT_LE(channels.Count(), accepted.load());
}
