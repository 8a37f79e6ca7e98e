/*
 * Runs the TCP client and its read thread against real loopback peers: delivery order, closes and
 * resets, reconnecting, freeing during a handler, linger and locking. Handlers run on the read
 * thread and record into guarded or atomic state, while the test thread polls with WaitUntil until
 * a time limit. That state is declared before the client, so it outlives the thread that writes to
 * it. Expected data is computed locally and compared with what the peer sent.
 */
#include "foundation/wynTCP_Client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/IdExceptions.h"
#include "platform/net/IdStack.h"
#include "support/LoopbackPeer.h"
#include "support/TestSupport.h"

using namespace wyn;
using namespace std::chrono_literals;

namespace {

using Peer = test::LoopbackPeer;

// What the client's events saw, guarded for the read thread.
struct Seen {
    std::mutex Lock;
    std::string Data;
    std::vector<std::string> Exceptions; // class name, then " " and LastError for socket errors
    std::set<uint32_t> ReadThreads;      // OS thread ids OnRead ran on

    std::string DataNow() {
        // Returns a copy made under the lock, so the caller can compare it while the read thread
        // goes on writing.
        std::lock_guard<std::mutex> g(Lock);
        return Data;
    }
    std::vector<std::string> ExceptionsNow() {
        std::lock_guard<std::mutex> g(Lock);
        return Exceptions;
    }
};

// Both arguments are captured by reference, so aSeen must live until the client's read thread has
// ended.
void Wire(TwynIdTCPClient& aClient, Seen& aSeen) {
    aClient.OnRead = [&aClient, &aSeen](TObject*) {
        // Empties the input buffer before taking the lock, so the lock is held only for the
        // bookkeeping.
        std::string chunk = aClient.IOHandler()->InputBuffer().ExtractToString();
        std::lock_guard<std::mutex> g(aSeen.Lock);
        aSeen.Data += chunk;
        aSeen.ReadThreads.insert(TThread::CurrentThreadID());
    };
    aClient.OnReadException = [&aSeen](const Exception& E) {
        std::string text = E.ClassName();
        // Gives "EIdSocketError" followed by the number for socket errors, and the bare class name
        // for others.
        if (auto* s = dynamic_cast<const EIdSocketError*>(&E)) text += " " + std::to_string(s->LastError());
        std::lock_guard<std::mutex> g(aSeen.Lock);
        aSeen.Exceptions.push_back(text);
    };
}

std::string ChunkStream(int aCount) {
    std::string out;
    // Chunk i has i % 251 + 1 bytes of value i % 256: chunk 0 is one byte of 0, chunk 250 is 251
    // bytes of 250, chunk 251 is one byte of 251. The two periods share no factor, so a swapped or
    // lost chunk changes the text. 600 chunks make 68103 bytes.
    for (int i = 0; i < aCount; ++i)
        out.append(size_t(i % 251 + 1), char(i % 256));
    return out;
}

// The process-wide linger value survives a test; put the default back.
class TCPClient : public testing::Test {
protected:
    void TearDown() override { GStack().SetLingerState(IdLingerOff); }
};

TEST_F(TCPClient, ReadThreadDeliversEverythingInOrderThenReportsTheClose) {
    const int count = 600;
    Peer peer("chunks", {"--count", std::to_string(count)});
    const std::string expected = ChunkStream(count);
    Seen seen; // outlives the client, whose read thread writes into it
    TwynIdTCPClient client;
    Wire(client, seen);
    client.Connect("127.0.0.1", peer.Port());

    // The close is reported after the data, so once an exception is there the whole stream has
    // been collected.
    ASSERT_TRUE(test::WaitUntil([&] { return !seen.ExceptionsNow().empty(); }, 20s));
    EXPECT_EQ(seen.ExceptionsNow(), std::vector<std::string>{"EIdConnClosedGracefully"});
    std::string data = seen.DataNow();
    ASSERT_EQ(data.size(), expected.size());
    // Compared as a bool, so a failure does not print tens of thousands of bytes.
    EXPECT_TRUE(data == expected) << "bytes arrived out of order or changed";
    {
        // Released before Disconnect, which waits for the read thread; a handler in need of this
        // lock would otherwise never finish.
        std::lock_guard<std::mutex> g(seen.Lock);
        EXPECT_EQ(seen.ReadThreads.size(), 1u);
    }
    client.Disconnect();
}

TEST_F(TCPClient, PeerResetSurfacesAsSocketErrorAndLaterWritesOnlyRaise) {
    Peer peer("reset", {"--data", "hello", "--count", "3"});
    Seen seen; // outlives the client, whose read thread writes into it
    TwynIdTCPClient client;
    Wire(client, seen);
    // A copy of the wired handler, because the assignment below replaces it and the new one still
    // has to call it.
    auto read = client.OnRead;
    client.OnRead = [&](TObject* Sender) {
        read(Sender);
        // The text may arrive in pieces, so the answer waits until all of it has been collected.
        if (seen.DataNow() == "hello") client.IOHandler()->Write("ack");
    };
    client.Connect("127.0.0.1", peer.Port());

    ASSERT_TRUE(test::WaitUntil([&] { return !seen.ExceptionsNow().empty(); }, 20s));
    EXPECT_EQ(seen.DataNow(), "hello");
    EXPECT_EQ(seen.ExceptionsNow(), std::vector<std::string>{"EIdSocketError 10054"});
    // The process survives writing to the reset connection: the write raises, no signal ends it.
    for (int i = 0; i < 3; ++i)
        EXPECT_THROW(client.IOHandler()->Write("more"), EIdException);
    client.Disconnect();
    EXPECT_FALSE(client.Connected());
}

TEST_F(TCPClient, DisconnectEndsTheReadThreadBeforeTheNextConnectionOpens) {
    Peer first("silent", {"--data", "ready"});
    Peer second("chunks", {"--count", "300"});
    Seen seen; // outlives the client, whose read thread writes into it
    TwynIdTCPClient client;
    Wire(client, seen);
    client.Connect("127.0.0.1", first.Port());
    ASSERT_TRUE(test::WaitUntil([&] { return seen.DataNow() == "ready"; }, 20s));
    // Used only until the second Connect, which brings a new read thread.
    TwynTCPReadThread* firstThread = client.TCPRead();

    client.Disconnect();
    // Joined, not merely told: nothing of the old thread runs any more.
    EXPECT_TRUE(firstThread->Finished());
    // A disconnect by the client itself is not reported as a read exception.
    EXPECT_TRUE(seen.ExceptionsNow().empty());

    {
        // Cleared only after the old thread has ended, so whatever is recorded from here on
        // belongs to the second connection.
        std::lock_guard<std::mutex> g(seen.Lock);
        seen.Data.clear();
        seen.ReadThreads.clear();
    }
    // The next connection usually gets the same descriptor number; its data must reach the new thread
    // only, complete and in order.
    client.Connect("127.0.0.1", second.Port());
    ASSERT_TRUE(test::WaitUntil([&] { return !seen.ExceptionsNow().empty(); }, 20s));
    EXPECT_TRUE(seen.DataNow() == ChunkStream(300));
    // Declared last and so released first: the lock is free again before the client's destructor
    // runs.
    std::lock_guard<std::mutex> g(seen.Lock);
    EXPECT_EQ(seen.ReadThreads.size(), 1u);
    EXPECT_EQ(seen.Exceptions, std::vector<std::string>{"EIdConnClosedGracefully"});
}

TEST_F(TCPClient, ConnectingTwiceLeavesOnlyTheNewReadThread) {
    Peer peer("silent", {"--data", "ready"});
    std::atomic<int> phase{1};
    std::mutex lock;
    std::set<uint32_t> cyclesAfterReconnect;
    std::atomic<int> cycles{0};
    TwynIdTCPClient client;
    client.OnThread = [&](TObject*) {
        // Cycles count only once phase is 2, which is set after the second Connect. A thread of
        // the first connection that was still running would then add its id to the set.
        if (phase.load() != 2) return;
        std::lock_guard<std::mutex> g(lock);
        cyclesAfterReconnect.insert(TThread::CurrentThreadID());
        ++cycles;
    };
    client.Connect("127.0.0.1", peer.Port());
    uint32_t firstId = 0;
    // The id reads 0 until the thread has started, so the test waits for a real one to compare
    // with.
    ASSERT_TRUE(test::WaitUntil([&] { return (firstId = client.TCPRead()->ThreadId()) != 0; }, 20s));
    client.Disconnect();
    client.Connect("127.0.0.1", peer.Port());
    phase = 2;
    ASSERT_TRUE(test::WaitUntil([&] { return cycles.load() >= 20; }, 20s));
    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ(cyclesAfterReconnect.size(), 1u);
    EXPECT_EQ(cyclesAfterReconnect.count(firstId), 0u);
}

TEST_F(TCPClient, DisconnectFromInsideOnReadDoesNotWaitForItself) {
    Peer peer("silent", {"--data", "ready"});
    std::atomic<bool> done{false};
    TwynIdTCPClient client;
    client.OnRead = [&](TObject*) {
        // Takes the data out first, so nothing is left that would call the handler again.
        client.IOHandler()->InputBuffer().Clear();
        client.Disconnect();
        // Reached only if Disconnect returns on the read thread itself; waiting for that thread to
        // end here would block forever.
        done = true;
    };
    client.Connect("127.0.0.1", peer.Port());
    ASSERT_TRUE(test::WaitUntil([&] { return done.load(); }, 20s));
    TwynTCPReadThread* thread = client.TCPRead();
    // Disconnect could not wait for the thread from inside it, so the thread ends on its own after
    // the handler returns.
    ASSERT_TRUE(test::WaitUntil([&] { return thread->Finished(); }, 20s));
    EXPECT_FALSE(client.Connected());
}

TEST_F(TCPClient, FreeingTheClientWaitsForAHandlerInProgress) {
    Peer peer("silent", {"--data", "ready"});
    for (bool viaFree : {true, false}) {
        SCOPED_TRACE(viaFree ? "Free" : "delete");
        // Shared with the handler, so that the test itself never touches freed memory.
        auto inside = std::make_shared<std::atomic<int>>(0);
        auto entered = std::make_shared<std::atomic<bool>>(false);
        auto* client = new TwynIdTCPClient();
        // Nothing consumes the data, so the handler runs again and again.
        client->OnRead = [inside, entered](TObject*) {
            *inside = 1;
            *entered = true;
            // Keeps the handler inside for 20 ms at a time, so freeing the client is likely to
            // fall within a call.
            TThread::Sleep(20);
            *inside = 0;
        };
        client->Connect("127.0.0.1", peer.Port());
        ASSERT_TRUE(test::WaitUntil([&] { return entered->load(); }, 20s));
        if (viaFree)
            TObject::Free(client);
        else
            delete client;
        // A handler still asleep would have left 1 here; 0 means it had run to its end before the
        // client was gone.
        EXPECT_EQ(inside->load(), 0) << "the client went while its handler still ran";
    }
}

TEST_F(TCPClient, DisconnectDropsDataLeftInTheInputBuffer) {
    Peer peer("silent", {"--data", "ready"});
    std::atomic<bool> buffered{false};
    TwynIdTCPClient client;
    // The handler leaves the data where it is.
    client.OnRead = [&](TObject*) { buffered = true; };
    client.Connect("127.0.0.1", peer.Port());
    ASSERT_TRUE(test::WaitUntil([&] { return buffered.load(); }, 20s));
    client.Disconnect();
    // The handler object can still be asked after Disconnect, and bytes of the old connection must
    // not reach the next one.
    EXPECT_TRUE(client.IOHandler()->InputBufferIsEmpty());
}

TEST_F(TCPClient, CommandsModeKeepsOneThreadThatReadsAgainAfterReconnect) {
    Peer peer("chunks", {"--count", "3"});
    Seen seen; // outlives the client, whose read thread writes into it
    TwynIdTCPClient client;
    client.SetTCPMode(tcpmCommands);
    Wire(client, seen);

    client.Connect("127.0.0.1", peer.Port());
    ASSERT_TRUE(test::WaitUntil([&] { return !seen.ExceptionsNow().empty(); }, 20s));
    TwynTCPReadThread* thread = client.TCPRead();
    // After the peer's close the thread has stopped reading but has not ended, ready for the next
    // connection.
    EXPECT_FALSE(thread->ReadSocket());
    EXPECT_FALSE(thread->Finished());
    client.Disconnect();

    client.Connect("127.0.0.1", peer.Port());
    // Waits for the second close, as the first is still in the list; Disconnect in between adds
    // none.
    ASSERT_TRUE(test::WaitUntil([&] { return seen.ExceptionsNow().size() == 2; }, 20s));
    EXPECT_EQ(client.TCPRead(), thread);
    // Each connection brings chunks of 1, 2 and 3 bytes, so 12 bytes in all.
    EXPECT_EQ(seen.DataNow(), ChunkStream(3) + ChunkStream(3));
    std::lock_guard<std::mutex> g(seen.Lock);
    EXPECT_EQ(seen.Exceptions,
              (std::vector<std::string>{"EIdConnClosedGracefully", "EIdConnClosedGracefully"}));
    EXPECT_EQ(seen.ReadThreads.size(), 1u);
}

TEST_F(TCPClient, LingerZeroResetsTheConnectionAndTheDefaultClosesGracefully) {
    Peer peer("observe");
    struct Case {
        int32_t Linger;
        const char* PeerSees;
    };
    // The peer numbers its connections, so the order of the rows matters. The third row shows that
    // zero works again after the default has been in force.
    const Case cases[] = {{0, "CONN 1 RESET"}, {IdLingerOff, "CONN 2 EOF"}, {0, "CONN 3 RESET"}};
    for (const Case& c : cases) {
        TwynIdTCPClient client;
        // Set before Connect, after which the process-wide value must match it.
        client.SetLingerState(c.Linger);
        client.Connect("127.0.0.1", peer.Port());
        EXPECT_EQ(GStack().LingerState(), c.Linger);
        client.Disconnect();
        EXPECT_TRUE(peer.WaitFor(c.PeerSees, 20000)) << c.Linger << "\n" << peer.Log();
    }
}

TEST_F(TCPClient, ReadThreadWaitsForDataWithoutHoldingTheClientLock) {
    Peer peer("silent", {"--data", "ready"});
    Seen seen; // outlives the client, whose read thread writes into it
    TwynIdTCPClient client;
    Wire(client, seen);
    std::atomic<int> cycles{0};
    client.OnThread = [&](TObject*) { ++cycles; };
    client.Connect("127.0.0.1", peer.Port());
    ASSERT_TRUE(test::WaitUntil([&] { return seen.DataNow() == "ready"; }, 20s));

    // Once per read cycle, while the thread waits on a silent peer, the lock is free for the asking.
    int refused = 0;
    for (int i = 0; i < 20; ++i) {
        // Waiting for a cycle newer than this one spreads the 20 attempts over different read
        // cycles.
        const int seenCycles = cycles.load();
        ASSERT_TRUE(test::WaitUntil([&] { return cycles.load() > seenCycles; }, 20s));
        if (client.TryEnterCS())
            client.LeaveCS();
        else
            ++refused;
    }
    EXPECT_EQ(refused, 0);

    // Connected from another thread goes through while the read loop runs.
    std::atomic<int> calls{0};
    std::thread asker([&] {
        // If the read loop held the lock while waiting for data, these 40 calls would each have to
        // sit out a wait and could miss the 10 second limit.
        for (int i = 0; i < 40; ++i) {
            EXPECT_TRUE(client.Connected());
            ++calls;
        }
    });
    // Not an ASSERT: returning here would destroy a thread that has not been joined, which ends
    // the process.
    EXPECT_TRUE(test::WaitUntil([&] { return calls.load() == 40; }, 10s)) << calls.load() << " of 40";
    asker.join();
    client.Disconnect();
}

} // namespace
