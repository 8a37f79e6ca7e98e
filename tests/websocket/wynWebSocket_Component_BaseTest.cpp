// The component's event delivery: the three modes and their threads, drains (re-entry, raising and
// destroying handlers), held-back messages, internal connections, failure reports and exception copies.
#include "websocket/wynWebSocket_Component_Base.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "FakeWSConnection.h"
#include "platform/net/IdExceptions.h"
#include "platform/rtl/Threads.h"

namespace wyn {
namespace {

using namespace std::chrono_literals;
using test::FakeWSConnection;

// Runs queued main-thread calls until the condition holds or five seconds have passed, and returns
// false in the second case. The limit turns a missing event into a failed test instead of a hang.
bool Pump(const std::function<bool()>& aCond) {
    return PumpMainThreadUntil(aCond, 5s);
}

// The component is held by a unique_ptr so that a test can destroy it halfway, and the connection
// by a shared_ptr so that a test can drop its share while notifications still hold theirs.
struct Fixture : testing::Test {
    std::unique_ptr<TwynWSComponent_Base> Component = std::make_unique<TwynWSComponent_Base>(nullptr);
    std::shared_ptr<FakeWSConnection> Conn = NewWSConnection<FakeWSConnection>();

    ~Fixture() override {
        // Nothing queued by one test reaches the next.
        Component.reset();
        // The component is gone by now, so calls left in the queue run without delivering
        // anything.
        PumpMainThreadUntil([] { return PendingMainThreadCalls() == 0; }, 1s);
    }

    // Reports a text from another thread, as a reading thread does.
    void ReportFromThread(const std::string& aText) {
        // Joins without pumping, so it is usable with neNoSync and neAsynchronous only. With
        // neSynchronous the reporter would wait for the main thread while the main thread waits
        // for it.
        std::thread t([&] {
            Conn->SetMsgReceived(aText);
            Component->DoNotifyMessage(Conn.get());
        });
        t.join();
    }
};

using Delivery = Fixture;

TEST_F(Delivery, EachModeDeliversOnItsThread) {
    const TThreadID main = TThread::CurrentThreadID();
    for (auto mode : {neNoSync, neAsynchronous, neSynchronous}) {
        SCOPED_TRACE(int(mode));
        Component->SetNotifyEvents(mode);
        std::atomic<TThreadID> seen{0};
        std::atomic<bool> handlerDone{false};
        Component->OnMessage = [&](TwynWSConnection*, const std::string& text) {
            EXPECT_EQ(text, "hi");
            // The pause gives a reporter that only queues the event time to return before
            // handlerDone is set. Without it, doneWhenReturned could be true in neAsynchronous as
            // well.
            TThread::Sleep(30);
            seen = TThread::CurrentThreadID();
            // Set last, since the test thread reads the other results as soon as it sees this
            // flag.
            handlerDone = true;
        };
        TThreadID reporter = 0;
        bool doneWhenReturned = false;
        std::thread t([&] {
            reporter = TThread::CurrentThreadID();
            Conn->SetMsgReceived("hi");
            Component->DoNotifyMessage(Conn.get());
            doneWhenReturned = handlerDone;
        });
        // Pumping comes before the join because in neSynchronous the reporter cannot finish until
        // the main thread has run the handler.
        ASSERT_TRUE(Pump([&] { return handlerDone.load(); }));
        t.join();
        EXPECT_EQ(seen.load(), mode == neNoSync ? reporter : main);
        // The reporter waits for the handler except when it is only queued.
        EXPECT_EQ(doneWhenReturned, mode != neAsynchronous);
    }
}

TEST_F(Delivery, KindsDoNotBlockEachOtherAndAKindDoesNotReenter) {
    Component->SetNotifyEvents(neAsynchronous);
    std::vector<std::string> order;
    Component->OnError = [&](TwynWSConnection*, const std::string& e) { order.push_back("error " + e); };
    Component->OnMessage = [&](TwynWSConnection*, const std::string& text) {
        order.push_back("begin " + text);
        if (text == "first") {
            // While this handler pumps, an error and a second text arrive: the error is delivered inside,
            // the text only after this handler has returned.
            std::thread t([&] {
                Conn->MsgError = "boom";
                Component->DoNotifyError(Conn.get());
                Conn->SetMsgReceived("second");
                Component->DoNotifyMessage(Conn.get());
            });
            t.join();
            // A nested pump inside the handler, always for the full 50 ms. The error gets through
            // here, while the second text is held back because a message handler is still running.
            PumpMainThreadUntil([] { return false; }, 50ms);
        }
        order.push_back("end " + text);
    };
    ReportFromThread("first");
    // Five entries: begin and end for each of the two texts, plus the error.
    ASSERT_TRUE(Pump([&] { return order.size() >= 5; }));
    EXPECT_EQ(order, (std::vector<std::string>{"begin first", "error boom", "end first", "begin second",
                                               "end second"}));
}

TEST_F(Delivery, ARaisingHandlerLosesOnlyItsOwnItem) {
    Component->SetNotifyEvents(neAsynchronous);
    std::vector<std::string> got;
    Component->OnMessage = [&](TwynWSConnection*, const std::string& text) {
        // Leaves the drain in the middle of three queued texts; "three" must still be delivered
        // afterwards.
        if (text == "two") throw Exception("handler failed");
        got.push_back(text);
    };
    int raised = 0;
    // Receives exceptions that escape from queued main-thread calls. It is set for the whole
    // process and refers to a local, so it is taken off again before the test ends.
    SetQueuedExceptionHandler([&](std::exception_ptr) { ++raised; });
    for (const char* t : {"one", "two", "three"})
        ReportFromThread(t);
    Pump([&] { return got.size() >= 2; });
    SetQueuedExceptionHandler(nullptr);
    EXPECT_EQ(got, (std::vector<std::string>{"one", "three"}));
    EXPECT_EQ(raised, 1);
}

TEST_F(Delivery, ComponentDestroyedInsideADrainOrWithDrainsQueued) {
    Component->SetNotifyEvents(neAsynchronous);
    int calls = 0;
    Component->OnMessage = [&](TwynWSConnection*, const std::string&) {
        // Counted before the reset, because destroying the component also destroys its OnMessage
        // and may take this closure along.
        ++calls;
        Component.reset(); // the handler destroys its component
    };
    for (const char* t : {"a", "b", "c"})
        ReportFromThread(t);
    Pump([&] { return PendingMainThreadCalls() == 0; });
    // Only "a" was delivered. The drain notices that its component is gone after the handler
    // returns, and "b" and "c" are dropped.
    EXPECT_EQ(calls, 1);

    // Destroyed before the main thread runs anything: the queued drains do nothing.
    Component = std::make_unique<TwynWSComponent_Base>(nullptr);
    Component->SetNotifyEvents(neAsynchronous);
    Component->OnMessage = [&](TwynWSConnection*, const std::string&) { ++calls; };
    for (const char* t : {"d", "e"})
        ReportFromThread(t);
    // The main thread has not pumped since the two reports, so their calls are still queued when
    // the component goes.
    Component.reset();
    Pump([&] { return PendingMainThreadCalls() == 0; });
    EXPECT_EQ(calls, 1);
}

TEST_F(Delivery, DisconnectDeliversWithTheCodeThenFreesTheConnection) {
    for (auto mode : {neNoSync, neAsynchronous}) {
        Component->SetNotifyEvents(mode);
        auto conn = NewWSConnection<FakeWSConnection>();
        // Watches the connection without keeping it alive, to show when the last owner lets go.
        std::weak_ptr<FakeWSConnection> watch = conn;
        int code = 0;
        bool freedInHandler = true;
        Component->OnDisconnect = [&](TwynWSConnection* c, int32_t aCode) {
            code = aCode;
            freedInHandler = c->Freed();
        };
        conn->SetCloseCode(1001);
        std::thread t([&] { Component->DoNotifyDisconnect(conn.get()); });
        t.join();
        conn.reset(); // the reporter lets go; the notification keeps it alive
        // In neNoSync the code is already set by the time of the join, so this returns at once; in
        // neAsynchronous the handler runs here.
        ASSERT_TRUE(Pump([&] { return code != 0; }));
        EXPECT_EQ(code, 1001);
        // Freeing comes after the handler, which can therefore still use the connection.
        EXPECT_FALSE(freedInHandler);
        // Once delivered, the notification gives up its share, and nothing else holds the
        // connection.
        EXPECT_TRUE(watch.expired());
    }
}

TEST_F(Delivery, InternalAndSilencedConnections) {
    Component->SetNotifyEvents(neNoSync);
    // One counter for all seven handlers, so any event that slips through shows up.
    int events = 0;
    Component->OnConnect = [&](TwynWSConnection*) { ++events; };
    Component->OnDisconnect = [&](TwynWSConnection*, int32_t) { ++events; };
    Component->OnMessage = [&](TwynWSConnection*, const std::string&) { ++events; };
    Component->OnBinary = [&](TwynWSConnection*, TMemoryStream*) { ++events; };
    Component->OnError = [&](TwynWSConnection*, const std::string&) { ++events; };
    Component->OnException = [&](TwynWSConnection*, Exception&) { ++events; };
    Component->OnFragmented = [&](TwynWSConnection*, TMemoryStream*, TOpcode, bool) { ++events; };

    auto internal = NewWSConnection<FakeWSConnection>();
    // An internal connection is hidden from the application: none of its events reach a handler,
    // but the disconnect still frees it.
    internal->SetInternal(true);
    TStringStream data("x");
    Component->DoNotifyConnect(internal.get());
    Component->DoNotifyMessage(internal.get());
    Component->DoNotifyBinary(internal.get());
    Component->DoNotifyFragmented(internal.get(), &data, opText, true);
    Component->DoNotifyError(internal.get());
    Component->DoNotifyException(internal.get());
    EXPECT_EQ(events, 0);
    Component->DoNotifyDisconnect(internal.get());
    EXPECT_EQ(events, 0);
    EXPECT_TRUE(internal->Freed());

    auto quiet = NewWSConnection<FakeWSConnection>();
    // Switches off only the connect and disconnect events. The bookkeeping goes on without them:
    // the connection is marked as disconnected and freed.
    quiet->SetNotifyConnection(false);
    quiet->SetNotifyDisconnection(false);
    Component->DoNotifyConnect(quiet.get());
    Component->DoNotifyDisconnect(quiet.get());
    EXPECT_EQ(events, 0);
    EXPECT_TRUE(quiet->Freed());
    EXPECT_TRUE(quiet->Disconnected());
}

using HoldBack = Fixture;

// The messages are reported in the reverse order of their release, fragment, binary, then texts,
// so the expected order can only come from the release going kind by kind.
TEST_F(HoldBack, ReleasesTextsThenBinariesThenFragments) {
    Component->SetNotifyEvents(neNoSync);
    std::vector<std::string> order;
    Component->OnMessage = [&](TwynWSConnection*, const std::string& t) {
        order.push_back("text " + t);
        // If this took effect, the texts after the first would be held back again instead of being
        // released.
        Component->SetQueueMessages(true); // ignored during the release
    };
    Component->OnBinary = [&](TwynWSConnection*, TMemoryStream* d) {
        order.push_back("bin " + std::to_string(d->Size()));
    };
    Component->OnFragmented = [&](TwynWSConnection*, TMemoryStream* d, TOpcode op, bool more) {
        order.push_back("frag " + std::to_string(d->Size()) + " " + std::to_string(int(op)) +
                        (more ? " more" : ""));
    };
    Component->SetQueueMessages(true);
    TStringStream frag("abc");
    Component->DoNotifyFragmented(Conn.get(), &frag, opBinary, true);
    Conn->MsgBinaryReceived()->WriteRawString("12345");
    Component->DoNotifyBinary(Conn.get());
    for (const char* t : {"1", "2", "3"}) {
        Conn->SetMsgReceived(t);
        Component->DoNotifyMessage(Conn.get());
    }
    EXPECT_TRUE(order.empty());
    // Held past the disconnect: the connection is still alive, and disconnected, when delivered.
    std::weak_ptr<FakeWSConnection> watch = Conn;
    Component->DoNotifyDisconnect(Conn.get());
    Conn.reset();
    ASSERT_FALSE(watch.expired());
    bool disconnectedSeen = false;
    // Replaced while the binary is held: the handler in place at the release is the one called,
    // not the one set when the message came in.
    Component->OnBinary = [&](TwynWSConnection* c, TMemoryStream* d) {
        disconnectedSeen = c->Disconnected();
        order.push_back("bin " + std::to_string(d->Size()));
    };
    Component->SetQueueMessages(false);
    // "bin 5" is the length of "12345"; "frag 3 2 more" is the length of "abc", the value of
    // opBinary and the flag for further fragments.
    EXPECT_EQ(order, (std::vector<std::string>{"text 1", "text 2", "text 3", "bin 5", "frag 3 2 more"}));
    EXPECT_TRUE(disconnectedSeen);
    EXPECT_FALSE(Component->QueueMessages()); // the handlers' writes during the release were ignored
}

TEST_F(HoldBack, QueueClearDiscards) {
    Component->SetNotifyEvents(neNoSync);
    int texts = 0;
    Component->OnMessage = [&](TwynWSConnection*, const std::string&) { ++texts; };
    Component->SetQueueMessages(true);
    Conn->SetMsgReceived("x");
    Component->DoNotifyMessage(Conn.get());
    // Has to come before the switch-off, which would otherwise deliver the held text.
    Component->QueueClear();
    Component->SetQueueMessages(false);
    EXPECT_EQ(texts, 0);
}

using Failures = Fixture;

TEST_F(Failures, DoErrorAndDoExceptionReportAndEndTheConnection) {
    Component->SetNotifyEvents(neNoSync);
    std::string error, exceptionText, exceptionClass;
    Component->OnError = [&](TwynWSConnection*, const std::string& e) { error = e; };
    Component->OnException = [&](TwynWSConnection*, Exception& e) {
        exceptionText = e.Message();
        exceptionClass = e.ClassName();
        // DoException must swallow this; if it escaped, the test would fail and the connection
        // would not be ended.
        throw Exception("a raising handler still ends the connection");
    };
    Component->DoError(Conn.get(), "bad frame");
    EXPECT_EQ(error, "bad frame");
    // Goes up by one with each report that ends this connection, so the later checks count the
    // reports made so far.
    EXPECT_EQ(Conn->Hooks(), 1);

    // Created without a text, so the one passed to DoException is filled in while the class stays
    // as it was.
    TwynWSException raised("");
    Component->DoException(Conn.get(), "Error writing message x.", &raised);
    EXPECT_EQ(exceptionText, "Error writing message x.");
    EXPECT_EQ(exceptionClass, "TwynWSException");
    EXPECT_EQ(Conn->Hooks(), 2);

    // No connection, no exception object: a temporary one carries the text.
    Component->DoException(nullptr, "lonely", nullptr);
    EXPECT_EQ(exceptionText, "lonely");
    EXPECT_EQ(exceptionClass, "Exception");

    // Without handlers the connection is only ended.
    Component->OnError = nullptr;
    Component->OnException = nullptr;
    Component->DoError(Conn.get(), "x");
    Component->DoException(Conn.get(), "y", nullptr);
    // Two more than before. The report with a null connection in between added nothing.
    EXPECT_EQ(Conn->Hooks(), 4);
}

TEST_F(Failures, ExceptionReportedLaterKeepsItsCopy) {
    Component->SetNotifyEvents(neAsynchronous);
    std::string got;
    Component->OnException = [&](TwynWSConnection*, Exception& e) {
        got = e.ClassName() + ": " + e.Message();
    };
    std::thread t([&] {
        try {
            throw EIdSocketError("Socket Error # 10054", 10054);
        } catch (const Exception& e) {
            // The exception has its own text, so "reset" is not used. The object dies when this
            // catch block ends, while the delivery is still queued, so the handler has to get a
            // copy that keeps class and text.
            Component->DoException(Conn.get(), "reset", &e);
        }
    });
    t.join();
    // The handler runs only now, after the reporting thread has ended.
    ASSERT_TRUE(Pump([&] { return !got.empty(); }));
    EXPECT_EQ(got, "EIdSocketError: Socket Error # 10054");
}

// A copy keeps its class only for the first five rows. Others, including EIdNotConnected and
// exceptions from the standard library, arrive as a plain Exception, but with their text.
TEST(NotifyExceptionCopy, KeepsListedClassesOnly) {
    const struct {
        std::function<void()> Raise;
        const char* Class;
    } cases[] = {
        {[] { throw TwynWSException("m"); }, "TwynWSException"},
        {[] { throw EIdSocketError("m", 10053); }, "EIdSocketError"},
        {[] { throw EIdConnClosedGracefully("m"); }, "EIdConnClosedGracefully"},
        {[] { throw EIdCouldNotBindSocket("m"); }, "EIdCouldNotBindSocket"},
        {[] { throw EIdSilentException("m"); }, "EIdSilentException"},
        {[] { throw EIdNotConnected("m"); }, "Exception"},
        {[] { throw EConvertError("m"); }, "Exception"},
        {[] { throw std::runtime_error("m"); }, "Exception"},
    };
    for (const auto& c : cases) {
        std::exception_ptr p;
        try {
            c.Raise();
        } catch (...) {
            // Keeps the exception alive beyond the catch block, in the form CopyNotifyException
            // takes.
            p = std::current_exception();
        }
        auto copy = CopyNotifyException(p);
        ASSERT_TRUE(copy);
        EXPECT_EQ(copy->ClassName(), c.Class);
        EXPECT_EQ(copy->Message(), "m");
    }
    auto socket = CopyNotifyException(std::make_exception_ptr(EIdSocketError("m", 10053)));
    // The error code is copied along with the text. The cast to a reference throws if the copy has
    // lost its class.
    EXPECT_EQ(dynamic_cast<EIdSocketError&>(*socket).LastError(), 10053);
}

TEST(WSSpecifications, AssignCopiesAll) {
    TwynWSSpecifications a, b;
    a.RFC6455 = false;
    a.RFC8441 = true;
    // Set inside the nested Drafts object, so the copy has to reach into that as well.
    a.Drafts().Hixie76 = false;
    b.Assign(&a);
    EXPECT_FALSE(b.RFC6455);
    EXPECT_TRUE(b.RFC8441);
    EXPECT_FALSE(b.Drafts().Hixie76);
}

} // namespace
} // namespace wyn
