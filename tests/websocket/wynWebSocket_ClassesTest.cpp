// The connection model: subscriptions, queue routing, ping and wait time-outs, and the order in which
// compressed messages go out when several threads write.
#include "websocket/wynWebSocket_Classes.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <thread>

#include "FakeWSConnection.h"
#include "WebSocketTestSupport.h"
#include "support/TestSupport.h"

namespace wyn {
namespace {

using test::FakeWSConnection;

// Each call takes a comma-separated list. Events are raised only for names that change something,
// so "a,b,a" reports a and b once each, and a later "A" finds the a already there.
TEST(WSConnectionSubscriptions, AddRemoveAndTestWithoutRegardToCase) {
    auto c = NewWSConnection<FakeWSConnection>();
    std::vector<std::string> added, removed;
    c->OnSubscription = [&](TwynWSConnection*, const std::string& s) { added.push_back(s); };
    c->OnUnSubscription = [&](TwynWSConnection*, const std::string& s) { removed.push_back(s); };
    // An empty name counts as subscribed even before anything has been added.
    EXPECT_TRUE(c->Subscribed(""));
    c->DoSubscribe("a,b,a");
    EXPECT_EQ(added, (std::vector<std::string>{"a", "b"}));
    c->DoSubscribe("A");
    EXPECT_EQ(added.size(), 2u);
    // One match in the list is enough: B finds the stored b although x is unknown.
    EXPECT_TRUE(c->Subscribed("x,B"));
    EXPECT_FALSE(c->Subscribed("x,y"));
    // The event passes on the caller's spelling, "B" and not the stored "b"; zz was never
    // subscribed and raises nothing.
    c->DoUnSubscribe("B,zz");
    EXPECT_EQ(removed, (std::vector<std::string>{"B"}));
    EXPECT_EQ(c->Subscriptions().CommaText(), "a");
}

TEST(WSConnectionQueues, EachKindGoesToItsLevelOrOutAtOnce) {
    // The rows are all kinds sent at once, each kind on a level of its own, and text and binary
    // sharing level 0 with pings on level 2.
    const struct {
        TwsQueueMsgLevels Text, Binary, Ping;
    } cases[] = {{qmNone, qmNone, qmNone}, {qmLevel1, qmLevel2, qmLevel0}, {qmLevel0, qmLevel0, qmLevel2}};
    for (const auto& k : cases) {
        auto c = NewWSConnection<FakeWSConnection>();
        c->QueueOptions().Text().Level = k.Text;
        c->QueueOptions().Binary().Level = k.Binary;
        c->QueueOptions().Ping().Level = k.Ping;
        TStringStream stream("bin");
        c->WriteData("txt", 0, stmNone);
        c->WriteData(&stream, 0, stmNone);
        c->Ping("png");
        int queued = 0;
        for (auto level : {qmLevel0, qmLevel1, qmLevel2})
            queued += c->QueueLevel(level)->Count();
        // Each comparison adds 0 or 1: the first row expects 0 queued and 3 sent, the other two 3
        // queued and 0 sent.
        const int expectQueued = (k.Text != qmNone) + (k.Binary != qmNone) + (k.Ping != qmNone);
        EXPECT_EQ(queued, expectQueued);
        EXPECT_EQ(int(c->Sent().size()), 3 - expectQueued);
        if (k.Text != qmNone) {
            // The queue keeps its own copy in arrival order; the text item comes first on its level.
            auto item = c->QueueLevel(k.Text)->Extract();
            ASSERT_TRUE(item);
            EXPECT_EQ(item->OpCode, opText);
            EXPECT_EQ(item->Text, "txt");
        }
        // When both kinds share a level, the Extract above has already taken an item from it, so
        // the binary item is checked only on a level of its own.
        if (k.Binary != qmNone && k.Binary != k.Text) {
            auto item = c->QueueLevel(k.Binary)->Extract();
            ASSERT_TRUE(item);
            EXPECT_EQ(item->OpCode, opBinary);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(item->Stream()->ToBytes().data()), 3), "bin");
        }
    }
}

TEST(WSConnectionQueues, DisconnectingFreesWhatWaits) {
    auto c = NewWSConnection<FakeWSConnection>();
    c->QueueOptions().Text().Level = qmLevel1;
    c->WriteData("one");
    c->WriteData("two");
    EXPECT_EQ(c->QueueLevel(qmLevel1)->Count(), 2);
    c->SetDisconnected(true);
    EXPECT_EQ(c->QueueLevel(qmLevel1)->Count(), 0);
    EXPECT_TRUE(c->Disconnected());
    // Disconnecting a second time must be harmless and leave the state as it is.
    c->SetDisconnected(true);
    EXPECT_TRUE(c->Disconnected());
}

TEST(WSConnectionWaits, PingAndWriteAndWaitTimeOuts) {
    auto c = NewWSConnection<FakeWSConnection>();
    // With a wait of 0 the ping still goes out, but the call returns false because no pong can
    // have been seen.
    EXPECT_FALSE(c->Ping("p0", 0));
    ASSERT_EQ(c->Sent().size(), 1u);
    EXPECT_GT(c->FirstPing(), 0);
    EXPECT_EQ(c->WriteAndWaitData("hello", 0), "");
    EXPECT_FALSE(c->Ping("p1", 30));

    // Another thread answers once the caller's ping or text has gone out, so the caller is waiting (on
    // the main thread, which keeps draining).
    auto sentCount = [&] { return c->Sent().size(); };
    // Taken before the thread starts, so a send that happens first still counts as new. The thread
    // reads this variable by reference, and it is changed again only after the join.
    size_t before = sentCount();
    std::thread answer([&] {
        test::WaitUntil([&] { return sentCount() > before; }, std::chrono::seconds(20));
        // The text is set before the pong that releases the caller, so a stale reply is surely in
        // place for the next check.
        c->SetMsgReceived("reply");
        c->SetPong("p2");
    });
    EXPECT_TRUE(c->Ping("p2", 5000));
    answer.join();
    EXPECT_EQ(c->WriteAndWaitData("ask", 20), ""); // the reply came before the call cleared it
    // This reply is given only after the text has gone out, so the call must clear the old reply
    // before it sends, or it could wipe out the new one.
    before = sentCount();
    std::thread again([&] {
        test::WaitUntil([&] { return sentCount() > before; }, std::chrono::seconds(20));
        c->SetMsgReceived("second reply");
    });
    EXPECT_EQ(c->WriteAndWaitData("ask", 5000), "second reply");
    again.join();
}

// Inflates messages with one raw stream, as a peer that keeps its context does.
class PeerInflater {
public:
    // Negative window bits select raw deflate without a zlib header, with a 32 KiB window (2 to
    // the 15th).
    PeerInflater() { inflateInit2(&FStream, -15); }
    ~PeerInflater() { inflateEnd(&FStream); }
    std::string Inflate(TBytes aData) {
        // A permessage-deflate sender strips these four bytes from the end of each message;
        // inflate needs them back to reach the flush point. The parameter is a copy, so appending
        // leaves the caller's payload alone.
        const uint8_t tail[4] = {0, 0, 0xFF, 0xFF};
        aData.insert(aData.end(), tail, tail + 4);
        // 1 MiB is ample: the longest body in the test below is 2001 bytes.
        std::string out(1 << 20, '\0');
        FStream.next_in = aData.data();
        FStream.avail_in = uInt(aData.size());
        FStream.next_out = reinterpret_cast<Bytef*>(out.data());
        FStream.avail_out = uInt(out.size());
        int rc = inflate(&FStream, Z_SYNC_FLUSH);
        // Z_BUF_ERROR only means that no more progress was possible. The error text ends in '>',
        // so it also fails the caller's check of the last character.
        if (rc != Z_OK && rc != Z_BUF_ERROR) return "<inflate error>";
        out.resize(out.size() - FStream.avail_out);
        return out;
    }

private:
    z_stream FStream{};
};

// Two threads write through one compression context, where a message may refer back to earlier
// ones. If messages were compressed in one order and sent in another, the single inflater could
// not follow.
TEST(WSConnectionCompression, MessagesAreCompressedInSendingOrderAndCallersKeepTheirBytes) {
    auto c = NewWSConnection<FakeWSConnection>();
    c->Extensions().SetMode(appServer);
    c->Extensions().PerMessage_Deflate().Enabled = true;
    // The connection plays the server and reads a client's offer; this is what turns compression
    // on.
    c->Extensions().DecodeExtensions("permessage-deflate");
    ASSERT_TRUE(c->Extensions().Compression());

    constexpr int kEach = 150;
    auto writer = [&](int aThread) {
        std::mt19937 rng{uint32_t(aThread)};
        for (int i = 0; i < kEach; ++i) {
            // Sizes run from 200 to 2000 bytes (i % 7 from 0 to 6), and the thread's digit comes
            // last, so a whole message ends in 1 or 2.
            std::string body = test::JsonLikeText(rng, 200 + (i % 7) * 300) + std::to_string(aThread);
            if (i % 2 == 0) {
                TStringStream stream(body);
                c->WriteData(&stream, 64, stmNone); // compressed up front, then cut into pieces
                // Compression must not replace the content of the caller's stream.
                EXPECT_EQ(stream.DataString(), body);
            } else {
                c->WriteData(body, 0, stmNone);
            }
        }
    };
    std::thread a(writer, 1), b(writer, 2);
    a.join();
    b.join();

    std::vector<FakeWSConnection::Record> sent = c->Sent();
    // 300 records are expected, one for each message, including those written in pieces.
    ASSERT_EQ(sent.size(), size_t(2 * kEach));
    PeerInflater peer;
    for (size_t i = 0; i < sent.size(); ++i) {
        ASSERT_TRUE(sent[i].Compressed);
        // Inflate in the recorded order and skip none, because each call advances the shared
        // context that the next message depends on.
        std::string plain = peer.Inflate(sent[i].Payload);
        ASSERT_TRUE(plain.back() == '1' || plain.back() == '2')
            << "message " << i << ": " << plain.substr(0, 40);
    }
}

} // namespace
} // namespace wyn
