// The WebSocket component base: protocol matching and routing, registration by name, the protocol list,
// the timers, the queued send order and the handshake notification.
#include "websocket/wynWebSocket_Component.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "FakeWSConnection.h"
#include "platform/rtl/Threads.h"

namespace wyn {
namespace {

using namespace std::chrono_literals;
using test::FakeWSConnection;

// The smallest class that can be instantiated: it fills in the hooks with empty bodies, except
// that heartbeat ticks are counted and GetWatchDog hands the base an options object the tests can
// set. DoWatchDogTimer is not overridden here, so the base's own attempt counting runs.
class TestComponent : public TwynWSComponent {
public:
    using TwynWSComponent::TwynWSComponent;
    // Atomic because the tests poll it while ticks may come in on another thread.
    std::atomic<int> HeartBeats{0};
    TwynWSWatchDog_Options WatchDog;
    void DoHeartBeatTimeoutTimer(TObject*) override {}
    void DoHeartBeatTimeoutException(TObject*, const Exception&) override {}
    void DoHeartBeatTimer(TObject*) override { ++HeartBeats; }
    void DoHeartBeatException(TObject*, const Exception&) override {}
    TwynWSWatchDog_Options& GetWatchDog() override { return WatchDog; }
    void DoWatchDogException(TObject*, const Exception&) override {}
};

using ComponentPtr = std::unique_ptr<TestComponent, FreeDeleter>;

// With neNoSync the handlers run on the reporting thread before the DoNotify call returns, so a
// test can check the outcome on its next line without pumping. Tests that need another mode set it
// afterwards.
ComponentPtr NewComponent() {
    ComponentPtr c(new TestComponent(nullptr));
    c->SetNotifyEvents(neNoSync);
    return c;
}

TEST(WSComponentProtocols, MatchesGuidPrefixAndCommaLists) {
    auto c = NewComponent();
    TwynWSProtocol p(nullptr, "chat,echo");
    p.Guid = "g1";
    // A requested name matches one item of the comma list, with or without the "g1." prefix, and
    // upper or lower case makes no difference.
    for (const char* name : {"chat", "echo", "g1.chat", "G1.ECHO", "CHAT"})
        EXPECT_TRUE(c->MatchesProtocol(name, &p)) << name;
    // A foreign prefix fails even when the rest is served, and so does "chat,echo2", although
    // "chat" alone would match. An empty name matches nothing.
    for (const char* name : {"other", "g2.chat", "chat,echo2", ""})
        EXPECT_FALSE(c->MatchesProtocol(name, &p)) << name;
}

// One log shared by several event sources, so a test sees both who received an event and in which
// order. The handlers keep a pointer to this object, so nothing hooked may report after it is
// gone.
struct Counts {
    std::vector<std::string> Seen;
    void Hook(TwynWSComponent_Base& aTarget, const std::string& aWho) {
        aTarget.OnConnect = [this, aWho](TwynWSConnection*) { Seen.push_back(aWho + " connect"); };
        aTarget.OnDisconnect = [this, aWho](TwynWSConnection*, int32_t) {
            Seen.push_back(aWho + " disconnect");
        };
        aTarget.OnMessage = [this, aWho](TwynWSConnection*, const std::string& t) {
            Seen.push_back(aWho + " message " + t);
        };
    }
};

// Plays the life of one connection. The text is stored on the connection first, because
// DoNotifyMessage takes no text and reads it from there. The disconnect has to come last, since it
// frees the connection.
void Report(TwynWSComponent& aComponent, TwynWSConnection& aConnection) {
    aComponent.DoNotifyConnect(&aConnection);
    aConnection.SetMsgReceived("hi");
    aComponent.DoNotifyMessage(&aConnection);
    aComponent.DoNotifyDisconnect(&aConnection);
}

TEST(WSComponentProtocols, RoutingAsTable) {
    // Each row gives the receivers in order. When nobody serves the protocol, the connect and the
    // message reach no handler, yet the disconnect still reaches the component. With RawMessages
    // the component gets its events next to the API, and the text goes to DoRawMessage instead of
    // the API's OnMessage.
    const struct {
        const char* Name;
        const char* Protocol;
        int Api; // 0 none, 1 API, 2 API with RawMessages
        std::vector<std::string> Expected;
    } cases[] = {
        {"no protocol", "", 0, {"component connect", "component message hi", "component disconnect"}},
        {"matching protocol", "chat", 0, {"chat connect", "chat message hi", "chat disconnect"}},
        {"protocol nobody serves", "nomatch", 0, {"component disconnect"}},
        {"api", "", 1, {"api connect", "api message hi", "api disconnect"}},
        {"api with raw messages",
         "",
         2,
         {"api connect", "component connect", "raw hi", "component message hi", "api disconnect",
          "component disconnect"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.Name);
        auto c = NewComponent();
        Counts counts;
        counts.Hook(*c, "component");
        TwynWSProtocol chat(nullptr, "chat");
        counts.Hook(chat, "chat");
        c->AddProtocol(&chat);
        // Returning false from DoRawMessage lets the text go on to the component, which is why
        // "component message hi" follows "raw hi" in the last row.
        struct RawAPI : TwynWSAPI {
            using TwynWSAPI::TwynWSAPI;
            Counts* Log = nullptr;
            bool DoRawMessage(TwynWSConnection*, const std::string& t) override {
                Log->Seen.push_back("raw " + t);
                return false;
            }
        } api(nullptr);
        api.Log = &counts;
        counts.Hook(api, "api");
        // Rows with 0 leave the API unregistered, so its hooked handlers must stay silent.
        if (k.Api) {
            api.RawMessages = k.Api == 2;
            c->RegisterAPI(&api);
        }
        // A new connection for each row, since the disconnect in Report frees it.
        auto conn = NewWSConnection<FakeWSConnection>();
        conn->Protocol = k.Protocol;
        Report(*c, *conn);
        EXPECT_EQ(counts.Seen, k.Expected);
        EXPECT_TRUE(conn->Freed());
        // Both objects live on the stack and are destroyed before the component, so they are taken
        // out first or it would keep pointers to dead objects. For rows without an API,
        // UnRegisterAPI is called for one that was never registered and has to accept that.
        c->ExtractProtocol(&chat);
        c->UnRegisterAPI(&api);
    }
}

TEST(WSComponentProtocols, RegisteringByNameAndTheProtocolList) {
    auto c = NewComponent();
    Counts counts;
    counts.Hook(*c, "component");
    c->DoRegisterProtocol("chat");
    // Neither the repeated name nor the default broker name gives a second entry in the list
    // checked below.
    c->DoRegisterProtocol("chat");
    c->DoRegisterProtocol(wynDefaultBrokerProtocol);
    TwynWSProtocol listed(nullptr, "x,y");
    listed.Guid = "g";
    c->AddProtocol(&listed);
    std::string list;
    c->GetProtocolsList(list);
    // The Guid is put before each item, not before the list as a whole: "x,y" with Guid "g"
    // becomes "g.x,g.y".
    EXPECT_EQ(list, "wyn,chat,g.x,g.y");

    // A connection of the registered name reaches the component's handlers through its object.
    auto conn = NewWSConnection<FakeWSConnection>();
    conn->Protocol = "chat";
    Report(*c, *conn);
    EXPECT_EQ(counts.Seen, (std::vector<std::string>{"component connect", "component message hi",
                                                     "component disconnect"}));
    c->DoUnRegisterProtocol("chat");
    // Removing a name that is already gone changes nothing.
    c->DoUnRegisterProtocol("chat");
    c->GetProtocolsList(list);
    EXPECT_EQ(list, "wyn,g.x,g.y");
    // The application's own object is only taken out.
    c->DoUnRegisterProtocol("x,y");
    c->GetProtocolsList(list);
    EXPECT_EQ(list, "wyn");
    // The object is a local of this test, so the component must not delete it; reading its
    // protocol shows it is still intact.
    EXPECT_EQ(listed.Protocol(), "x,y");
}

TEST(WSComponentTimers, HeartBeatWithIntervalZeroStaysOffAndRestartsAfterStop) {
    auto c = NewComponent();
    c->HeartBeat().Enabled = true;
    c->HeartBeat().Interval = 0;
    c->StartHeartBeat();
    // Interval 0 still creates the timer object, only disabled, so a later start with a real
    // interval can switch it on.
    ASSERT_NE(c->HeartBeatTimer(), nullptr);
    EXPECT_FALSE(c->HeartBeatTimer()->Enabled());

    c->HeartBeat().Interval = 1;
    c->StartHeartBeat();
    EXPECT_TRUE(c->HeartBeatTimer()->Enabled());
    ASSERT_TRUE(PumpMainThreadUntil([&] { return c->HeartBeats.load() >= 1; }, 5s));
    c->StopHeartBeat();
    // The last wait compares with the count at the stop, so beats of the first run do not satisfy
    // it.
    const int before = c->HeartBeats.load();
    c->StartHeartBeat();
    ASSERT_TRUE(PumpMainThreadUntil([&] { return c->HeartBeats.load() > before; }, 5s));
}

TEST(WSComponentTimers, WatchDogStopsAtItsAttempts) {
    // Real ticks, delivered on the main thread (so the test reads the timer without racing it), at the
    // timer's shortest period.
    struct Counting : TestComponent {
        using TestComponent::TestComponent;
        int Ticks = 0;
        TwynTimer* TimerAtTick[8] = {};
        // The base handler runs first, so each slot shows the timer as that tick left it: for
        // three attempts, slot 1 still holds a timer and slot 2 is null. The bound keeps further
        // ticks from writing past the array.
        void DoWatchDogTimer(TObject* Sender) override {
            TestComponent::DoWatchDogTimer(Sender);
            if (Ticks < 8) TimerAtTick[Ticks] = WatchDogTimer();
            ++Ticks;
        }
    };
    for (int attempts : {3, 0}) {
        SCOPED_TRACE(attempts);
        std::unique_ptr<Counting, FreeDeleter> c(new Counting(nullptr));
        // Queues the ticks to the main thread, which lets Ticks and TimerAtTick be plain members.
        c->SetNotifyEvents(neAsynchronous);
        c->WatchDog.Enabled = true;
        c->WatchDog.Interval = 60;
        c->WatchDog.Attempts = attempts;
        c->StartWatchDog();
        ASSERT_NE(c->WatchDogTimer(), nullptr);
        // Possible only after StartWatchDog, which creates the timer from the options.
        c->WatchDogTimer()->SetInterval(100);
        // Two ways to finish: with 3 attempts the timer disappears, with 0 it never does and five
        // ticks are enough.
        ASSERT_TRUE(PumpMainThreadUntil([&] { return c->Ticks >= 5 || !c->WatchDogTimer(); }, 10s));
        if (attempts == 3) {
            EXPECT_EQ(c->Ticks, 3);
            EXPECT_NE(c->TimerAtTick[1], nullptr);
            EXPECT_EQ(c->TimerAtTick[2], nullptr); // freed at the third tick
            EXPECT_EQ(c->WatchDogAttempts(), 3);
            // Keeps pumping with a condition that is never met, so a fourth tick would have time
            // to arrive and be counted.
            PumpMainThreadUntil([] { return false; }, 400ms);
            EXPECT_EQ(c->Ticks, 3);
        } else {
            EXPECT_NE(c->WatchDogTimer(), nullptr);
            // Attempts of 0 means no limit, and then the counter is not advanced at all, even
            // after five ticks.
            EXPECT_EQ(c->WatchDogAttempts(), 0);
        }
    }
}

TEST(WSComponentQueues, SendsLevelByLevelOnlyWhenEnabled) {
    auto c = NewComponent();
    auto conn = NewWSConnection<FakeWSConnection>();
    conn->QueueOptions().Ping().Level = qmLevel0;
    conn->QueueOptions().Text().Level = qmLevel0;
    conn->Ping("p");
    conn->WriteData("t1");
    // The level in force at the time of the write picks the queue. "t3" goes to level 2 although
    // it is written before "t2", which goes back to level 0.
    conn->QueueOptions().Text().Level = qmLevel2;
    conn->WriteData("t3");
    conn->QueueOptions().Text().Level = qmLevel0;
    conn->WriteData("t2");
    c->DoWriteQueuedMessages(conn.get());
    EXPECT_TRUE(conn->Sent().empty()); // not enabled yet: everything stays
    // These are "p", "t1" and "t2"; "t3" waits in level 2.
    EXPECT_EQ(conn->QueueLevel(qmLevel0)->Count(), 3);
    conn->Enable();
    c->DoWriteQueuedMessages(conn.get());
    std::vector<std::string> order;
    for (const auto& r : conn->Sent())
        order.emplace_back(r.Payload.begin(), r.Payload.end());
    // Level 0 is emptied first, in the order of queuing and with pings and texts mixed, then level
    // 2. So "t3" leaves last though it was written third.
    EXPECT_EQ(order, (std::vector<std::string>{"p", "t1", "t2", "t3"}));
    EXPECT_EQ(conn->QueueLevel(qmLevel0)->Count() + conn->QueueLevel(qmLevel2)->Count(), 0);
}

TEST(WSComponentQueues, EachItemGoesOutOnceAndInOrderWhileAnotherThreadQueues) {
    auto c = NewComponent();
    auto conn = NewWSConnection<FakeWSConnection>();
    conn->Enable();
    conn->QueueOptions().Text().Level = qmLevel1;
    constexpr int kItems = 2000;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < kItems; ++i)
            conn->WriteData(std::to_string(i));
        done = true;
    });
    // Sends on this thread while the writer is still adding, so taking items out and putting them
    // in overlap.
    while (!done.load())
        c->DoWriteQueuedMessages(conn.get());
    writer.join();
    // The loop may see the flag before it has sent the last items, so one more pass after the join
    // picks them up.
    c->DoWriteQueuedMessages(conn.get());
    auto sent = conn->Sent();
    // The count shows a lost or doubled item, and the comparison by index a swapped one.
    ASSERT_EQ(sent.size(), size_t(kItems));
    for (int i = 0; i < kItems; ++i)
        ASSERT_EQ(std::string(sent[size_t(i)].Payload.begin(), sent[size_t(i)].Payload.end()),
                  std::to_string(i));
}

TEST(WSComponentHandshake, TheReporterWaitsForTheMainThread) {
    for (auto mode : {neAsynchronous, neSynchronous}) {
        auto c = NewComponent();
        c->SetNotifyEvents(mode);
        c->OnHandshake = [](TwynWSConnection*, TStringList& headers) { headers.Add("X-Added: 1"); };
        auto conn = NewWSConnection<FakeWSConnection>();
        std::atomic<bool> returned{false};
        // Needs no atomic, because it is read only after the join.
        int linesWhenReturned = -1;
        std::thread reporter([&] {
            c->DoNotifyHandshake(conn.get());
            linesWhenReturned = conn->HeadersResponse().Count();
            returned = true;
        });
        // The reporter is blocked until the main thread has run the handler, so pumping must come
        // before the join; joining first would hang.
        ASSERT_TRUE(PumpMainThreadUntil([&] { return returned.load(); }, 5s));
        reporter.join();
        // The line is already there when the call returns, in neAsynchronous too: a handshake is
        // not merely queued like other events, since its handler changes the headers the caller
        // goes on to use.
        EXPECT_EQ(linesWhenReturned, 1);
    }
}

} // namespace
} // namespace wyn
