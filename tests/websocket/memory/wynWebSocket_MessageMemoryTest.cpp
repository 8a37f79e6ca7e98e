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
#include "websocket/wynWebSocket_Client.h"

namespace {

std::atomic<bool> gCounting{false};
std::atomic<int64_t> gLive{0};
std::atomic<int64_t> gPeak{0};

void* Allocate(size_t aSize) {
    void* p = std::malloc(aSize == 0 ? 1 : aSize);
    if (p == nullptr) throw std::bad_alloc();
    if (gCounting.load(std::memory_order_relaxed)) {
        const int64_t live = gLive.fetch_add(int64_t(malloc_usable_size(p))) + int64_t(malloc_usable_size(p));
        int64_t peak = gPeak.load();
        while (live > peak && !gPeak.compare_exchange_weak(peak, live)) {
        }
    }
    return p;
}

void Release(void* aPointer) {
    if (aPointer == nullptr) return;
    // Blocks made before counting began count as freed too: the totals are relative to the start.
    if (gCounting.load(std::memory_order_relaxed)) gLive.fetch_sub(int64_t(malloc_usable_size(aPointer)));
    std::free(aPointer);
}

// The peak of live bytes since the call, above what was live at the call.
class TPeakCounter {
public:
    TPeakCounter() {
        gLive = 0;
        gPeak = 0;
        gCounting = true;
    }
    ~TPeakCounter() { gCounting = false; }
    int64_t Peak() const { return gPeak.load(); }
};

} // namespace

void* operator new(size_t aSize) {
    return Allocate(aSize);
}
void* operator new[](size_t aSize) {
    return Allocate(aSize);
}
void* operator new(size_t aSize, const std::nothrow_t&) noexcept {
    try {
        return Allocate(aSize);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t aSize, const std::nothrow_t&) noexcept {
    try {
        return Allocate(aSize);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* aPointer) noexcept {
    Release(aPointer);
}
void operator delete[](void* aPointer) noexcept {
    Release(aPointer);
}
void operator delete(void* aPointer, size_t) noexcept {
    Release(aPointer);
}
void operator delete[](void* aPointer, size_t) noexcept {
    Release(aPointer);
}
void operator delete(void* aPointer, const std::nothrow_t&) noexcept {
    Release(aPointer);
}
void operator delete[](void* aPointer, const std::nothrow_t&) noexcept {
    Release(aPointer);
}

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
            peakInEvent = gPeak.load();
            received = int64_t(aText.size());
        };
        p.Client->OnBinary = [&](TwynWSConnection*, TMemoryStream* aData) {
            peakInEvent = gPeak.load();
            received = aData->Size();
        };
        p.Client->SetURL("ws://127.0.0.1:" + std::to_string(port) + "/");
        p.Client->Extensions().PerMessage_Deflate().Enabled = c.Deflate;
        ASSERT_TRUE(p.Client->Connect(5000)) << p.ExceptionText() << peer.Log();
        ASSERT_EQ(p.Client->Connection()->Extensions().Compression(), c.Deflate);
        {
            TPeakCounter counter;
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
        TPeakCounter counter;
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
