// Named groups of connections: masks, membership, events, failing and freed members, and many threads
// adding, removing and broadcasting at once.
#include <gtest/gtest.h>

#include <thread>

#include "server/wynWebSocket_Server.h"
#include "websocket/FakeWSConnection.h"

namespace wyn {
namespace {

using test::FakeWSConnection;

// Tests named connection groups against fake connections that record what is sent to them, so no
// socket is involved. Connections join a group by name, a broadcast picks groups by mask, and the
// tests then compare each member's recorded text, the counted add and remove events, and the group
// sizes. The last test runs the same calls from several threads and checks that the totals still
// balance.
class FailingConnection : public FakeWSConnection {
public:
    void DoWriteData(const std::string&, int32_t, TwsStreaming) override {
        throw TwynWSException("write failed");
    }
};

std::shared_ptr<FakeWSConnection> Member() {
    auto c = NewWSConnection<FakeWSConnection>();
    c->Enable();
    return c;
}

// Each payload ends in ";", so message borders stay visible: "1" then "2" gives "1;2;", and a
// connection that got nothing gives "".
std::string TextsOf(FakeWSConnection& c) {
    std::string out;
    for (const auto& r : c.Sent())
        out += std::string(r.Payload.begin(), r.Payload.end()) + ";";
    return out;
}

// The counters are atomic because the threaded test fires these handlers from several threads at
// once.
struct TEvents {
    std::atomic<int> Added{0}, Removed{0};
    void Bind(TwynWSServerGroups& g) {
        g.OnClientAdded = [this](TObject*, const TwynWSServerGroupItem*, const TwynWSConnection*) {
            ++Added;
        };
        g.OnClientRemoved = [this](TObject*, const TwynWSServerGroupItem*, const TwynWSConnection*) {
            ++Removed;
        };
    }
};

TEST(ServerGroups, AMaskReachesMatchingGroupsInAnyLetterCase) {
    TwynWSServerGroups groups;
    auto a = Member(), b = Member(), other = Member();
    groups.Add("RoomA", a.get());
    groups.Add("roomB", b.get());
    groups.Add("Other", other.get());
    struct Case {
        const char* Mask;
        const char* A;
        const char* B;
        const char* Other;
    } cases[] = {
        {"ROOM*", "1;", "1;", ""},
        {"room?", "1;2;", "1;2;", ""},
        {"*", "1;2;3;", "1;2;3;", "3;"},
        {"RoomA", "1;2;3;4;", "1;2;3;", "3;"},
    };
    int n = 0;
    // Sent payloads pile up across the cases, so each row expects the running total: "RoomA" is
    // the fourth broadcast and adds "4;" to a alone, while b stays at "1;2;3;".
    for (const Case& c : cases) {
        groups.BroadCast(c.Mask, std::to_string(++n));
        EXPECT_EQ(TextsOf(*a), c.A) << c.Mask;
        EXPECT_EQ(TextsOf(*b), c.B) << c.Mask;
        EXPECT_EQ(TextsOf(*other), c.Other) << c.Mask;
    }
}

TEST(ServerGroups, MembershipAndItsEvents) {
    TwynWSServerGroups groups;
    TEvents events;
    events.Bind(groups);
    auto a = Member();
    // Nothing before the first Add.
    groups.Remove(a.get());
    groups.BroadCast("*", "x");
    EXPECT_FALSE(groups.Initialized());
    EXPECT_EQ(events.Removed.load(), 0);

    EXPECT_TRUE(groups.Add("g", a.get()));
    EXPECT_FALSE(groups.Add("g", a.get()));
    EXPECT_EQ(events.Added.load(), 1);
    // Names are exact.
    EXPECT_TRUE(groups.Add("G", a.get()));
    EXPECT_EQ(events.Added.load(), 2);
    // "G" became a group of its own, so "g" still has one member; only masks ignore letter case.
    EXPECT_EQ(groups.GetGroupByName("g")->Clients().Count(), 1);

    auto stranger = Member();
    groups.Remove(stranger.get());
    EXPECT_EQ(events.Removed.load(), 0);
    groups.Remove(a.get());
    // One Remove takes the connection out of both "g" and "G", with one event for each group.
    EXPECT_EQ(events.Removed.load(), 2);
    EXPECT_EQ(groups.GetGroupByName("g")->Clients().Count(), 0);
    // A closed connection is not taken in.
    a->SetDisconnected(true);
    // The connection has already left "g", so this refusal comes from its closed state, not from a
    // duplicate.
    EXPECT_FALSE(groups.Add("g", a.get()));
    EXPECT_EQ(events.Added.load(), 2);
}

TEST(ServerGroups, AFailingOrFreedMemberDoesNotStopTheOthers) {
    TwynWSServerGroups groups;
    auto first = Member();
    auto failing = NewWSConnection<FailingConnection>();
    failing->Enable();
    auto freed = Member();
    auto last = Member();
    for (TwynWSConnection* c :
         {static_cast<TwynWSConnection*>(first.get()), static_cast<TwynWSConnection*>(failing.get()),
          static_cast<TwynWSConnection*>(freed.get()), static_cast<TwynWSConnection*>(last.get())})
        groups.Add("g", c);
    // Marked only after joining, so the broadcast still finds it in the group and has to skip it.
    freed->MarkFreed();
    groups.BroadCast("g", "hi");
    EXPECT_EQ(TextsOf(*first), "hi;");
    EXPECT_EQ(TextsOf(*freed), "");
    EXPECT_EQ(TextsOf(*last), "hi;");
}

TEST(ServerGroups, ConcurrentAddRemoveAndBroadcast) {
    TwynWSServerGroups groups;
    TEvents events;
    events.Bind(groups);
    constexpr int kThreads = 4, kRounds = 300;
    std::vector<std::shared_ptr<FakeWSConnection>> members;
    for (int i = 0; i < kThreads; ++i)
        members.push_back(Member());
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            for (int r = 0; r < kRounds; ++r) {
                // Each thread moves only its own member, so no Add is a duplicate, while r % 3
                // makes all threads share the groups g0 to g2.
                groups.Add("g" + std::to_string(r % 3), members[size_t(i)].get());
                groups.Remove(members[size_t(i)].get());
            }
        });
    std::thread broadcaster([&] {
        while (!stop.load())
            groups.BroadCast("g*", "b");
    });
    for (auto& t : threads)
        t.join();
    // Set only after the workers have joined, so broadcasts keep overlapping their adds and
    // removes.
    stop = true;
    broadcaster.join();
    // Exact despite the races: 4 threads with 300 rounds each make 1200 adds and as many removes.
    EXPECT_EQ(events.Added.load(), kThreads * kRounds);
    EXPECT_EQ(events.Removed.load(), kThreads * kRounds);
    for (int g = 0; g < 3; ++g)
        EXPECT_EQ(groups.GetGroupByName("g" + std::to_string(g))->Clients().Count(), 0);
}

} // namespace
} // namespace wyn
