// What one large received message costs in memory, from its first byte on the socket to the end of the
// application's event: counted in bytes by a global allocator that keeps the live total and its peak
// while a test asks it to. The message arrives from tests/peers/ws_raw_peer.py.
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ClientTestSupport.h"
#include "support/TestSupport.h"
#include "support/counting/PeakAllocator.h"
#include "websocket/wynWebSocket_Client.h"

namespace wyn {
namespace {

using namespace std::chrono_literals;

TEST(WSClientMessageMemory, ALargeMessageCostsAtMostTwoCopiesOnTheWayIn) {
    constexpr int64_t kSize = 32 * 1024 * 1024;
    struct Case {
        const char* Name;
        bool Text;
        int Fragments;
        bool Deflate;
    };
    const Case cases[] = {{"text", true, 1, false},
                          {"binary", false, 1, false},
                          {"text in fragments", true, 8, false},
                          {"binary in fragments", false, 8, false},
                          {"compressed text", true, 1, true},
                          {"compressed binary in fragments", false, 8, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> args{"send", "--send", std::to_string(kSize), "--fragments",
                                      std::to_string(c.Fragments)};
        if (c.Text) args.push_back("--text");
        if (c.Deflate) args.push_back("--deflate");
        std::vector<std::string> argv{test::SystemPython(), test::PeersDir() + "/ws_raw_peer.py"};
        argv.insert(argv.end(), args.begin(), args.end());
        test::PeerProcess peer(argv);
        const int port = peer.WaitForPort();
        ASSERT_GT(port, 0) << peer.Log();

        test::ClientProbe p;
        std::atomic<int64_t> received{-1};
        std::atomic<int64_t> peakInEvent{0};
        p.Client->OnMessage = [&](TwynWSConnection*, const std::string& aText) {
            peakInEvent = test::CountedPeak();
            received = int64_t(aText.size());
        };
        p.Client->OnBinary = [&](TwynWSConnection*, TMemoryStream* aData) {
            peakInEvent = test::CountedPeak();
            received = aData->Size();
        };
        p.Client->SetURL("ws://127.0.0.1:" + std::to_string(port) + "/");
        p.Client->Extensions().PerMessage_Deflate().Enabled = c.Deflate;
        ASSERT_TRUE(p.Client->Connect(5000)) << p.ExceptionText() << peer.Log();
        ASSERT_EQ(p.Client->Connection()->Extensions().Compression(), c.Deflate);
        {
            test::TPeakCounter counter;
            p.Client->WriteData("go", 0);
            ASSERT_TRUE(test::WaitUntil([&] { return received.load() >= 0; }, 60s)) << p.ExceptionText();
            EXPECT_EQ(received.load(), kSize);
            // Two copies of the message, and a little for everything else the connection does.
            EXPECT_LE(peakInEvent.load(), 2 * kSize + kSize / 8)
                << "peak " << peakInEvent.load() / 1048576 << " MiB";
            EXPECT_LE(counter.Peak(), 2 * kSize + kSize / 8) << "peak " << counter.Peak() / 1048576 << " MiB";
        }
        EXPECT_TRUE(p.Client->Disconnect(5000));
    }
}

TEST(WSClientMessageMemory, SendingALargeMessageCostsAtMostTwoCopiesBesideTheCallers) {
    constexpr int64_t kSize = 32 * 1024 * 1024;
    for (const bool text : {false, true}) {
        SCOPED_TRACE(text ? "text" : "binary");
        test::PeerProcess peer({test::SystemPython(), test::PeersDir() + "/ws_raw_peer.py", "close-silent"});
        const int port = peer.WaitForPort();
        ASSERT_GT(port, 0) << peer.Log();
        test::ClientProbe p;
        p.Client->SetURL("ws://127.0.0.1:" + std::to_string(port) + "/");
        ASSERT_TRUE(p.Client->Connect(5000)) << p.ExceptionText() << peer.Log();
        // The caller's message exists before the count begins; the frame the writer builds (masked,
        // header in front) and the socket's write buffer are the copies a send makes, none for a log
        // that is not there.
        TMemoryStream data;
        data.SetSize(kSize);
        const std::string letters(size_t(kSize), 'a');
        test::TPeakCounter counter;
        if (text)
            p.Client->WriteData(letters, 0);
        else
            p.Client->WriteData(&data, 0);
        EXPECT_LE(counter.Peak(), 2 * kSize + kSize / 8) << "peak " << counter.Peak() / 1048576 << " MiB";
        EXPECT_EQ(p.ExceptionText(), "");
    }
}

} // namespace
} // namespace wyn
