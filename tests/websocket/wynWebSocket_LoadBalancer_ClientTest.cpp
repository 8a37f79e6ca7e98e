// The load-balancer link against a fake balancer written with node's ws (tests/peers/lb_fake_peer.js):
// the lookup before the connect, the request path, both framings as an independent reader checks them
// (the text header counted in UTF-16 units), the events for GUID writes and broadcasts, the header
// limit, a message that does not convert, and text and binary sends from two threads at once.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ClientTestSupport.h"
#include "platform/rtl/Streams.h"
#include "support/TestSupport.h"
#include "websocket/wynWebSocket_LoadBalancer_Client.h"

namespace wyn {
namespace {

using namespace std::chrono_literals;

// The handlers run while the test thread waits, so they only record what arrives, under Lock, and
// the tests poll the counts before comparing. GUID writes and broadcasts share the same lists,
// with "*" standing in the GUID's place for a broadcast.
class LoadBalancerLink : public testing::Test {
protected:
    void SetUp() override {
        WYN_REQUIRE_NODE_WS();
        FPeer = std::make_unique<test::PeerProcess>(
            std::vector<std::string>{"node", test::PeersDir() + "/lb_fake_peer.js"});
        FPort = FPeer->WaitForPort();
        ASSERT_GT(FPort, 0) << FPeer->Log();
        Link.reset(new TwynWSLoadBalancerClient(nullptr));
        // Recorded rather than failed at once, because one test expects an exception; the others
        // print the collected text when a wait runs out.
        Link->OnException = [this](TwynWSConnection*, Exception& E) {
            std::lock_guard<std::mutex> hold(Lock);
            Exceptions.push_back(E.Message());
        };
        Link->OnWriteDataText = [this](const std::string& aGuid, const std::string& aText) {
            std::lock_guard<std::mutex> hold(Lock);
            Texts.push_back(aGuid + "|" + aText);
        };
        // All five fields are joined, so empty ones stay visible: a broadcast with only a text is
        // kept as "*|as broadcast||||".
        Link->OnBroadCastText = [this](const std::string& aText, const std::string& aChannel,
                                       const std::string& aProtocol, const std::string& aExclude,
                                       const std::string& aInclude) {
            std::lock_guard<std::mutex> hold(Lock);
            Texts.push_back("*|" + aText + "|" + aChannel + "|" + aProtocol + "|" + aExclude + "|" +
                            aInclude);
        };
        // The position is kept beside the bytes because it tells a receiver where the payload
        // begins. Braces evaluate from left to right, so it is read before ToBytes runs. The cast
        // relies on the link handing over a memory stream.
        Link->OnWriteDataBinary = [this](const std::string& aGuid, TStream* aStream) {
            std::lock_guard<std::mutex> hold(Lock);
            Binaries.push_back({aGuid, aStream->Position(), static_cast<TMemoryStream*>(aStream)->ToBytes()});
        };
        // The binary framing has room for a GUID but not for the other arguments, so they arrive
        // empty, 0 and stmNone even when the sender gave values.
        Link->OnBroadCastBinary = [this](TStream* aStream, const std::string& aChannel,
                                         const std::string& aProtocol, const std::string& aExclude,
                                         const std::string& aInclude, int32_t aSize,
                                         TwsStreaming aStreaming) {
            std::lock_guard<std::mutex> hold(Lock);
            EXPECT_EQ(aChannel + aProtocol + aExclude + aInclude, "");
            EXPECT_EQ(aSize, 0);
            EXPECT_EQ(aStreaming, stmNone);
            Binaries.push_back({"*", aStream->Position(), static_cast<TMemoryStream*>(aStream)->ToBytes()});
        };
    }

    // Through the lookup: the link's own Host and Port lead nowhere.
    void ConnectThroughLookup() {
        Link->Host = "127.0.0.1";
        // This port refuses connections, so Connect can succeed only if the address came from the
        // lookup.
        Link->Port = FRefusing.Port();
        Link->LoadBalancer().Enabled = true;
        Link->LoadBalancer().Host = "127.0.0.1";
        Link->LoadBalancer().Port = FPort;
        ASSERT_TRUE(Link->Connect(5000)) << ExceptionText() << FPeer->Log();
    }
    // Takes Lock, as the two counters below do. The mutex is not recursive, so none of them may be
    // called while the caller holds it.
    std::string ExceptionText() {
        std::lock_guard<std::mutex> hold(Lock);
        std::string out;
        for (const auto& e : Exceptions)
            out += e + "\n";
        return out;
    }
    size_t TextCount() {
        std::lock_guard<std::mutex> hold(Lock);
        return Texts.size();
    }
    size_t BinaryCount() {
        std::lock_guard<std::mutex> hold(Lock);
        return Binaries.size();
    }

    // Guid is "*" for a broadcast. Bytes is the whole stream, including anything that lies before
    // Position.
    struct Received {
        std::string Guid;
        int64_t Position;
        TBytes Bytes;
    };
    std::unique_ptr<test::PeerProcess> FPeer;
    int FPort = 0;
    test::RefusingLoopbackPort FRefusing;
    TOwned<TwynWSLoadBalancerClient> Link;
    std::mutex Lock;
    std::vector<std::string> Exceptions, Texts;
    std::vector<Received> Binaries;
};

TEST_F(LoadBalancerLink, LooksUpItsServerAndAsksForTheLinkPath) {
    ConnectThroughLookup();
    // The lookup's answer has replaced the refusing port set before the connect.
    EXPECT_EQ(Link->Port, FPort);
    EXPECT_TRUE(FPeer->WaitForLog("LOOKUP"));
    // The line break in the expected text makes sure the path ends there and is not the start of a
    // longer one.
    EXPECT_TRUE(FPeer->WaitForLog("REQUEST /wyn@load_balancer_client\n")) << FPeer->Log();
    EXPECT_EQ(Link->NotifyEvents(), neNoSync);
}

// One thread sends all four messages, so the events can be compared by index.
TEST_F(LoadBalancerLink, TextFramingsReachTheBalancerAndComeBackAsEvents) {
    ConnectThroughLookup();
    Link->WriteData("g-1", "to one");
    // The last character of the channel is four bytes in UTF-8 but two units in UTF-16. The
    // channel therefore counts as 4 units, not 6 bytes, and a header length taken from the bytes
    // would be wrong for the peer.
    Link->Broadcast("to all", "ch\xF0\x9F\x98\x80", "pr", "ex", "in");
    // A write to an empty GUID frames as a broadcast with empty fields.
    Link->WriteData("", "as broadcast");
    // An empty text to a real GUID is still a message and must raise its event.
    Link->WriteData("g-2", "");
    ASSERT_TRUE(test::WaitUntil([&] { return TextCount() == 4; }, 5s)) << ExceptionText() << FPeer->Log();
    EXPECT_EQ(Texts[0], "g-1|to one");
    EXPECT_EQ(Texts[1], "*|to all|ch\xF0\x9F\x98\x80|pr|ex|in");
    EXPECT_EQ(Texts[2], "*|as broadcast||||");
    EXPECT_EQ(Texts[3], "g-2|");
    const std::string log = FPeer->Log();
    // The peer checks each header length on its own, so this catches a wrong count that the link's
    // own reader might share.
    EXPECT_EQ(log.find("TEXT BAD"), std::string::npos) << log;
    EXPECT_NE(log.find("TEXT OK 0"), std::string::npos) << "three digits with leading zeros: " << log;
}

TEST_F(LoadBalancerLink, HeaderOf999UnitsGoesAndOf1000IsRefused) {
    ConnectThroughLookup();
    TwynWSLoadBalancerMessage empty;
    // An empty message starts with its own header length in three digits. Filling up to 999 with
    // one-unit letters gives the longest header those digits can state: with a base of 60, the
    // GUID would be 939 letters.
    const int base = std::stoi(empty.Write().substr(0, 3));
    const std::string fits(size_t(999 - base), 'g');
    Link->WriteData(fits, "x");
    ASSERT_TRUE(test::WaitUntil([&] { return TextCount() == 1; }, 5s)) << ExceptionText();
    EXPECT_EQ(Texts[0], fits + "|x");
    EXPECT_TRUE(FPeer->WaitForLog("TEXT OK 999 ")) << FPeer->Log();
    // One more letter makes 1000, which three digits cannot hold, so the write must raise.
    EXPECT_ANY_THROW(Link->WriteData(fits + "g", "x"));
    // Refused before anything went out: the link still works.
    Link->WriteData("after", "y");
    // The second text being "after" also shows that nothing of the refused message was delivered.
    ASSERT_TRUE(test::WaitUntil([&] { return TextCount() == 2; }, 5s)) << ExceptionText();
    EXPECT_EQ(Texts[1], "after|y");
}

// The two binary forms arrive differently. A GUID write is delivered with its prefix removed and
// the position at 0; a broadcast keeps its ten digits in the stream, with the position just past
// them.
TEST_F(LoadBalancerLink, BinaryGuidWriteAndBroadcast) {
    ConnectThroughLookup();
    const std::string guid = "0123456789abcdef0123456789abcdef0123";
    ASSERT_EQ(guid.size(), 36u);
    const TBytes payload{1, 2, 3, 0, 255};
    TMemoryStream a;
    // Writing leaves the position at the end of the stream, yet the whole content is expected to
    // arrive.
    a.WriteBuffer(payload.data(), payload.size());
    Link->WriteData(guid, &a, 0, stmNone);
    // The caller's memory stream keeps the prefixed form.
    EXPECT_EQ(a.Size(), int64_t(10 + 36 + payload.size()));
    TMemoryStream b;
    b.WriteBuffer(payload.data(), payload.size());
    // None of the values after the stream travel with it; the handler in SetUp expects them empty,
    // 0 and stmNone.
    Link->Broadcast(&b, "ch", "pr", "ex", "in", 77, stmFirst);
    ASSERT_TRUE(test::WaitUntil([&] { return BinaryCount() == 2; }, 5s)) << ExceptionText();
    EXPECT_TRUE(FPeer->WaitForLog("BINARY 0000000036 " + guid)) << FPeer->Log();
    // The length is zero and the line ends right after the space, so no GUID was sent.
    EXPECT_TRUE(FPeer->WaitForLog("BINARY 0000000000 \n")) << FPeer->Log();
    EXPECT_EQ(Binaries[0].Guid, guid);
    EXPECT_EQ(Binaries[0].Position, 0);
    EXPECT_EQ(Binaries[0].Bytes, payload);
    EXPECT_EQ(Binaries[1].Guid, "*");
    // A handler that reads on from here gets the payload without the ten digits.
    EXPECT_EQ(Binaries[1].Position, 10);
    const TBytes prefixed{'0', '0', '0', '0', '0', '0', '0', '0', '0', '0', 1, 2, 3, 0, 255};
    EXPECT_EQ(Binaries[1].Bytes, prefixed);
}

TEST_F(LoadBalancerLink, MessageThatDoesNotConvertEndsTheLink) {
    ConnectThroughLookup();
    // The text is a command that makes the fake balancer send a message the link cannot convert.
    // The error must be reported, the link must end, and no text event may come of it.
    Link->WriteData("g", "send-bad");
    EXPECT_TRUE(test::WaitUntil([&] { return !Link->Active(); }, 5s));
    EXPECT_NE(ExceptionText(), "");
    EXPECT_EQ(TextCount(), 0u);
}

// Lengths and contents derive from i, so a frame cut or mixed by the other thread shows up in the
// comparison. Each thread sends one kind, which is why index i in each list must be that thread's
// message i.
TEST_F(LoadBalancerLink, TextAndBinarySendsFromTwoThreadsArriveIntact) {
    ConnectThroughLookup();
    constexpr int kEach = 100;
    std::thread texts([&] {
        for (int i = 0; i < kEach; ++i)
            Link->WriteData("t" + std::to_string(i), std::string(size_t(100 + i), char('a' + i % 26)));
    });
    std::thread binaries([&] {
        for (int i = 0; i < kEach; ++i) {
            // A new stream for each message, because the write leaves its prefix in the caller's
            // stream; reusing one would send the earlier prefix along.
            TMemoryStream s;
            const TBytes bytes(size_t(50 + i), uint8_t(i));
            s.WriteBuffer(bytes.data(), bytes.size());
            Link->WriteData("b" + std::to_string(i), &s, 0, stmNone);
        }
    });
    texts.join();
    binaries.join();
    ASSERT_TRUE(test::WaitUntil([&] { return TextCount() == kEach && BinaryCount() == kEach; }, 10s))
        << TextCount() << " " << BinaryCount() << ExceptionText();
    // Held to the end of the test, so nothing below may call the counters or ExceptionText, which
    // take the same lock.
    std::lock_guard<std::mutex> hold(Lock);
    for (int i = 0; i < kEach; ++i) {
        EXPECT_EQ(Texts[size_t(i)],
                  "t" + std::to_string(i) + "|" + std::string(size_t(100 + i), char('a' + i % 26)));
        EXPECT_EQ(Binaries[size_t(i)].Guid, "b" + std::to_string(i));
        EXPECT_EQ(Binaries[size_t(i)].Bytes, TBytes(size_t(50 + i), uint8_t(i)));
    }
    EXPECT_EQ(FPeer->Log().find("BAD"), std::string::npos);
}

} // namespace
} // namespace wyn
