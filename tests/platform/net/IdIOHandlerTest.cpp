#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "platform/net/IdBuffer.h"
#include "platform/net/IdIOHandler.h"
#include "platform/net/IdStack.h"
#include "platform/net/IdTCPConnection.h"
#include "platform/rtl/Streams.h"
#include "support/LoopbackPeer.h"

using namespace wyn;
using wyn::test::LoopbackPeer;

namespace {

// A connected client; a read time-out keeps a faulty read from hanging the run.
std::unique_ptr<TIdTCPClient> ConnectTo(TIdPort APort, int AReadTimeout = 5000) {
    auto client = std::make_unique<TIdTCPClient>();
    client->SetHost("127.0.0.1");
    client->SetPort(APort);
    client->SetReadTimeout(AReadTimeout);
    client->Connect();
    return client;
}

// Taking everything hands the storage over; bytes put back come first again, whether they fit before
// the unread part or not.
TEST(IdBuffer, ExtractAllAndUnreadKeepTheOrder) {
    TIdBuffer buffer;
    buffer.Write(std::string_view("abcdef"));
    TIdBytes got{'x'};
    buffer.ExtractToBytes(got, -1, false);
    EXPECT_EQ(std::string(got.begin(), got.end()), "abcdef");
    EXPECT_EQ(buffer.Size(), 0u);
    buffer.Write(std::string_view("ghi"));
    buffer.Unread(got.data() + 4, 2);
    EXPECT_EQ(buffer.Peek(), "efghi");
    TIdBytes one;
    buffer.ExtractToBytes(one, 2, false);
    EXPECT_EQ(std::string(one.begin(), one.end()), "ef");
    buffer.Unread(reinterpret_cast<const uint8_t*>("e"), 1);    // fits before the unread part
    buffer.Unread(reinterpret_cast<const uint8_t*>("abcd"), 4); // does not
    EXPECT_EQ(buffer.ExtractToString(), "abcdeghi");
}

// A source of fixed bytes that remembers where each read put them.
class TRecordingHandler : public TIdIOHandler {
public:
    std::string Input;
    size_t Pos = 0;
    size_t Step = 7;
    std::vector<const uint8_t*> Targets; // where each read wrote
    bool Readable(int) override { return Pos < Input.size(); }

protected:
    int ReadDataFromSource(TIdBytes& VBuffer) override {
        const size_t n = std::min({Step, VBuffer.size(), Input.size() - Pos});
        std::memcpy(VBuffer.data(), Input.data() + Pos, n);
        Pos += n;
        Targets.push_back(VBuffer.data());
        return int(n);
    }
    int WriteDataToTarget(const TIdBytes&, size_t, int ALength) override { return ALength; }
};

// A read lands in the input buffer's own storage when nothing waits there, and a reader takes the bytes
// from where they lie: received bytes are not copied on their way to the reader. Bytes left unread make
// the next read go in behind them, in order.
TEST(IdIOHandler, AReadLandsWhereTheReaderTakesItsBytes) {
    TRecordingHandler h;
    h.Input = "0123456789abcdefghij";
    h.Open();
    ASSERT_EQ(h.ReadFromSource(false, 0, false), 7);
    struct TSeen {
        const uint8_t* At = nullptr;
        std::string Bytes;
        size_t Take = 0;
    } seen;
    auto use = [](void* aSeen, const uint8_t* aData, size_t aCount) {
        auto& s = *static_cast<TSeen*>(aSeen);
        s.At = aData;
        const size_t n = std::min(aCount, s.Take);
        s.Bytes.append(reinterpret_cast<const char*>(aData), n);
        return n;
    };
    seen.Take = 100;
    EXPECT_EQ(h.InputBuffer().ReadInPlace(100, use, &seen), 7u);
    ASSERT_EQ(h.Targets.size(), 1u);
    EXPECT_EQ(seen.At, h.Targets[0]);
    EXPECT_EQ(seen.Bytes, "0123456");
    EXPECT_TRUE(h.InputBuffer().Empty());

    // Three of the next seven stay unread: the read after them lands elsewhere and is added behind.
    ASSERT_EQ(h.ReadFromSource(false, 0, false), 7);
    seen = {};
    seen.Take = 4;
    EXPECT_EQ(h.InputBuffer().ReadInPlace(100, use, &seen), 4u);
    EXPECT_EQ(seen.At, h.Targets[1]);
    ASSERT_EQ(h.ReadFromSource(false, 0, false), 6);
    EXPECT_EQ(h.InputBuffer().ExtractToString(), "bcdefghij");
}

TEST(IdIOHandler, ReadLnJoinsALineDrippedOneByteAtATime) {
    LoopbackPeer peer("drip", {"--data", "first line\\r\\nsecond\\nthird|x\\r\\nrest"});
    auto client = ConnectTo(peer.Port());
    TIdIOHandler* io = client->IOHandler();
    EXPECT_EQ(io->ReadLn(), "first line"); // CR before the LF goes too
    EXPECT_EQ(io->ReadLn(), "second");
    EXPECT_EQ(io->ReadLn("|"), "third");
    EXPECT_EQ(io->ReadLn("\r\n"), "x"); // a two-byte terminator arriving in two reads
    EXPECT_EQ(io->ReadString(4), "rest");
}

TEST(IdIOHandler, ReadBytesGivesExactCountsAcrossReads) {
    LoopbackPeer peer("drip", {"--data", "0123456789", "--delay", "0.003"});
    auto client = ConnectTo(peer.Port());
    TIdBytes got;
    client->IOHandler()->ReadBytes(got, 3);
    EXPECT_EQ(BytesToString(got), "012");
    client->IOHandler()->ReadBytes(got, 5); // appends
    EXPECT_EQ(BytesToString(got), "01234567");
    client->IOHandler()->ReadBytes(got, 2, false); // replaces
    EXPECT_EQ(BytesToString(got), "89");
}

TEST(IdIOHandler, LargeEchoComesBackWhole) {
    LoopbackPeer peer("echo");
    auto client = ConnectTo(peer.Port());
    TIdBytes out(300000);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = uint8_t(i * 7 + i / 251);
    std::thread writer([&] { client->IOHandler()->Write(out); });
    TIdBytes in;
    client->IOHandler()->ReadBytes(in, int64_t(out.size()));
    writer.join();
    EXPECT_TRUE(in == out);
}

TEST(IdIOHandler, LongLinesFailOrSplitByMaxLineAction) {
    LoopbackPeer peer("close", {"--data", "abcdefghij\\nok\\n"});
    auto client = ConnectTo(peer.Port());
    TIdIOHandler* io = client->IOHandler();
    io->SetMaxLineLength(4);
    io->SetMaxLineAction(maSplit);
    EXPECT_EQ(io->ReadLn(), "abcd");
    EXPECT_TRUE(io->ReadLnSplit());
    io->SetMaxLineAction(maException);
    EXPECT_THROW(io->ReadLn(), EIdReadLnMaxLineLengthExceeded);
    io->SetMaxLineLength(0); // no limit
    EXPECT_EQ(io->ReadLn(), "efghij");
    EXPECT_EQ(io->ReadLn(), "ok");
}

TEST(IdIOHandler, OneFlushIsOneSend) {
    LoopbackPeer peer("echo");
    auto client = ConnectTo(peer.Port());
    TIdIOHandler* io = client->IOHandler();

    uint64_t before = detail::StackSendCalls();
    io->WriteBufferOpen();
    io->Write("GET / HTTP/1.1");
    io->WriteLn();
    io->WriteLn("Host: x");
    io->Write(ToBytes("\r\n"));
    EXPECT_EQ(detail::StackSendCalls(), before); // nothing left yet
    EXPECT_EQ(io->WriteBufferSize(), 27u);
    io->WriteBufferClose();
    EXPECT_EQ(detail::StackSendCalls(), before + 1);
    EXPECT_FALSE(io->WriteBufferingActive());
    EXPECT_EQ(io->ReadString(27), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");

    // Without the buffer every write is its own send.
    before = detail::StackSendCalls();
    io->Write("a");
    io->WriteLn("b");
    EXPECT_EQ(detail::StackSendCalls(), before + 2);
    EXPECT_EQ(io->ReadString(4), "ab\r\n");
}

TEST(IdIOHandler, NestedBufferedBlocksLeaveAsOne) {
    LoopbackPeer peer("echo");
    auto client = ConnectTo(peer.Port());
    TIdIOHandler* io = client->IOHandler();
    uint64_t before = detail::StackSendCalls();
    io->WriteBufferOpen();
    io->Write("head;");
    io->WriteBufferOpen(); // a writer inside another's block
    io->Write("frame;");
    io->WriteBufferClose();
    EXPECT_EQ(detail::StackSendCalls(), before);
    io->Write("tail");
    io->WriteBufferClose();
    EXPECT_EQ(detail::StackSendCalls(), before + 1);
    EXPECT_EQ(io->ReadString(15), "head;frame;tail");
}

TEST(IdIOHandler, ThresholdFlushesAndCancelDrops) {
    LoopbackPeer peer("echo");
    auto client = ConnectTo(peer.Port());
    TIdIOHandler* io = client->IOHandler();
    uint64_t before = detail::StackSendCalls();
    io->WriteBufferOpen(4);
    io->Write("ab");
    EXPECT_EQ(detail::StackSendCalls(), before);
    io->Write("cd"); // reaches the threshold
    EXPECT_EQ(detail::StackSendCalls(), before + 1);
    io->Write("xy"); // below the threshold: stays buffered
    io->WriteBufferCancel();
    EXPECT_EQ(detail::StackSendCalls(), before + 1);
    io->Write("!");
    EXPECT_EQ(io->ReadString(5), "abcd!");
}

TEST(IdIOHandler, SilentPeerGivesReadTimeout) {
    LoopbackPeer peer("silent");
    auto client = ConnectTo(peer.Port(), 150);
    TIdIOHandler* io = client->IOHandler();
    EXPECT_THROW(io->ReadLn(), EIdReadTimeout);
    EXPECT_TRUE(io->ReadLnTimedOut());
    TIdBytes b;
    EXPECT_THROW(io->ReadBytes(b, 1), EIdReadTimeout);
    EXPECT_FALSE(io->CheckForDataOnSource(20));
    EXPECT_TRUE(client->Connected()); // a time-out is no disconnect
}

// A close from another thread while a write is blocked on a peer that reads nothing: the write ends
// at once, and the descriptor, whose close waits for the send to let go of it, is closed after it.
TEST(IdIOHandler, ACloseDuringABlockedWriteEndsItAndClosesAfterIt) {
    LoopbackPeer peer("stall");
    auto client = ConnectTo(peer.Port());
    TIdIOHandlerSocket* io = client->Socket();
    const int fd = int(io->Binding()->Handle());
    // Bounds the send if the close does not end it, so the run still ends (well beyond the bound below).
    timeval limit{15, 0};
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit), 0);
    std::atomic<bool> ended{false};
    std::thread writer([&] {
        try {
            io->Write(std::string(32 << 20, 'x')); // more than both sides' buffers hold
        } catch (const Exception&) {
            // The close ends it with a socket error; what matters is that it ends.
        }
        ended = true;
    });
    // The write is blocked once the send queue holds bytes and stops growing. A spin, not a sleep:
    // a sleep would hide the race from the thread sanitizer.
    auto queued = [fd] {
        int n = 0;
        return ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
    };
    bool blocked = false;
    int last = -1;
    auto sample = std::chrono::steady_clock::now();
    for (const auto until = sample + std::chrono::seconds(20);
         !blocked && std::chrono::steady_clock::now() < until;) {
        std::this_thread::yield();
        if (std::chrono::steady_clock::now() - sample < std::chrono::milliseconds(100)) continue;
        sample = std::chrono::steady_clock::now();
        const int now = queued();
        blocked = now > 0 && now == last;
        last = now;
    }
    EXPECT_TRUE(blocked) << "the write never blocked"; // closed all the same, so the writer ends
    EXPECT_FALSE(ended.load());
    const auto start = std::chrono::steady_clock::now();
    io->Close();
    writer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(IdIOHandler, CleanCloseKeepsBufferedBytesThenEndsGracefully) {
    LoopbackPeer peer("close", {"--count", "3", "--data", "bye\\nabc"});
    auto client = ConnectTo(peer.Port());
    TIdIOHandler* io = client->IOHandler();
    io->Write("go!");
    EXPECT_EQ(io->ReadLn(), "bye");
    TIdBytes b;
    io->ReadBytes(b, 3);
    EXPECT_EQ(BytesToString(b), "abc");
    EXPECT_THROW(io->ReadBytes(b, 1), EIdConnClosedGracefully);
    EXPECT_THROW(io->ReadLn(), EIdConnClosedGracefully);
    EXPECT_FALSE(client->Connected());
    EXPECT_FALSE(io->Opened()); // the peer's close closed the handler
    EXPECT_THROW(io->Write("x"), EIdNotConnected);
}

TEST(IdIOHandler, CheckForDisconnectRaisesOnlyWhenNothingIsLeft) {
    LoopbackPeer peer("close", {"--data", "tail"});
    auto client = ConnectTo(peer.Port());
    TIdIOHandler* io = client->IOHandler();
    ASSERT_TRUE(wyn::test::WaitUntil(
        [&] {
            io->CheckForDataOnSource(10);
            return io->ClosedGracefully();
        },
        std::chrono::seconds(10)));
    EXPECT_NO_THROW(io->CheckForDisconnect()); // "tail" still waits
    EXPECT_EQ(io->InputBuffer().ExtractToString(), "tail");
    EXPECT_THROW(io->CheckForDisconnect(), EIdConnClosedGracefully);
    EXPECT_NO_THROW(io->CheckForDisconnect(false));
}

TEST(IdIOHandler, PeerResetGivesSocketError10054AndWritesSurvive) {
    LoopbackPeer peer("reset", {"--count", "1"});
    auto client = ConnectTo(peer.Port());
    TIdIOHandler* io = client->IOHandler();
    io->Write("x");
    ASSERT_TRUE(peer.WaitFor("RESET SENT"));
    TIdBytes b;
    try {
        io->ReadBytes(b, 1);
        FAIL() << "read after a reset succeeded";
    } catch (const EIdSocketError& e) {
        EXPECT_EQ(e.LastError(), Id_WSAECONNRESET);
    }
    // Writing into the dead connection fails with an exception, never with SIGPIPE.
    int failures = 0;
    for (int i = 0; i < 20; ++i) {
        try {
            io->Write(TIdBytes(1000, 'y'));
        } catch (const EIdSocketError& e) {
            EXPECT_TRUE(e.LastError() == Id_WSAECONNRESET || e.LastError() == Id_WSAECONNABORTED)
                << e.LastError();
            ++failures;
        }
    }
    EXPECT_EQ(failures, 20);
    // So does a write that lacks MSG_NOSIGNAL, as OpenSSL's are: SIGPIPE is ignored.
    TIdStackSocketHandle h = client->Socket()->Binding()->Handle();
    EXPECT_LT(::send(h, "z", 1, 0), 0);
    EXPECT_EQ(errno, EPIPE);
    // Hanging up a broken connection still works.
    EXPECT_NO_THROW(client->Disconnect());
    EXPECT_FALSE(io->Opened());
}

TEST(IdIOHandler, StreamsGoOutAndComeBackWithAndWithoutLengthPrefix) {
    LoopbackPeer peer("echo");
    auto client = ConnectTo(peer.Port());
    TIdIOHandler* io = client->IOHandler();
    TStringStream out("0123456789abcdef");
    out.SetPosition(5);
    io->Write(&out, 0, true); // 0: the whole stream from its start, after a 32-bit count
    TMemoryStream in;
    io->ReadStream(&in, -1);
    EXPECT_EQ(BytesToString(in.ToBytes()), "0123456789abcdef");

    out.SetPosition(10);
    io->Write(&out, -1); // from the position to the end
    TMemoryStream rest;
    io->ReadStream(&rest, 6);
    EXPECT_EQ(BytesToString(rest.ToBytes()), "abcdef");
}

TEST(IdIOHandler, ReadStreamUntilTheDisconnect) {
    LoopbackPeer peer("close", {"--data", "everything the peer had"});
    auto client = ConnectTo(peer.Port());
    TMemoryStream in;
    client->IOHandler()->ReadStream(&in, -1, true);
    EXPECT_EQ(BytesToString(in.ToBytes()), "everything the peer had");
}

TEST(IdIOHandler, InjectedFailuresRaiseCloseAndLeaveTheClientReusable) {
    LoopbackPeer peer("echo");
    // Fail the n-th send and then the n-th receive for n = 1, 2, 3: each path raises the mapped error,
    // the client disconnects cleanly, and the next connection works.
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        auto client = ConnectTo(peer.Port());
        TIdIOHandler* io = client->IOHandler();
        detail::SetStackFault(detail::TIdStackFaultOp::Send, n, ECONNRESET);
        int sent = 0;
        try {
            for (; sent < 5; ++sent)
                io->Write("s");
            ADD_FAILURE() << "no send failed";
        } catch (const EIdSocketError& e) {
            EXPECT_EQ(e.LastError(), Id_WSAECONNRESET);
        }
        EXPECT_EQ(sent, n - 1);
        EXPECT_EQ(io->ReadString(sent), std::string(size_t(sent), 's'));

        // One round trip of one byte is one receive.
        detail::SetStackFault(detail::TIdStackFaultOp::Receive, n, ECONNABORTED);
        TIdBytes b;
        int rounds = 0;
        try {
            for (; rounds < 5; ++rounds) {
                io->Write("r");
                io->ReadBytes(b, 1);
            }
            ADD_FAILURE() << "no receive failed";
        } catch (const EIdSocketError& e) {
            EXPECT_EQ(e.LastError(), Id_WSAECONNABORTED);
        }
        EXPECT_EQ(rounds, n - 1);
        client->Disconnect();
        EXPECT_FALSE(client->IOHandler()->Opened());
        EXPECT_FALSE(client->Socket()->BindingAllocated());
        detail::ClearStackFaults();
        client->Connect();
        client->IOHandler()->WriteLn("again");
        EXPECT_EQ(client->IOHandler()->ReadLn(), "again");
    }
}

TEST(IdIOHandler, ReaderWriterAndProbeThreadsKeepTheOrder) {
    LoopbackPeer peer("echo");
    auto client = ConnectTo(peer.Port());
    TIdIOHandler* io = client->IOHandler();
    constexpr int kLines = 300;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < kLines; ++i)
            io->WriteLn("line " + std::to_string(i));
    });
    // Connected reads from the socket too; it must never reorder what the reader gets.
    std::thread prober([&] {
        try {
            while (!done) {
                client->Connected();
                std::this_thread::yield();
            }
        } catch (const std::exception& e) {
            ADD_FAILURE() << "Connected raised " << e.what();
        }
    });
    int wrong = 0;
    try {
        for (int i = 0; i < kLines; ++i)
            if (io->ReadLn() != "line " + std::to_string(i)) ++wrong;
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    done = true;
    writer.join();
    prober.join();
    EXPECT_EQ(wrong, 0);
}

TEST(IdIOHandler, ReadTimeoutZeroOrLessMeansNoLimit) {
    LoopbackPeer peer("drip", {"--data", "late\\n", "--delay", "0.05"});
    for (int t : {0, -1}) {
        auto client = ConnectTo(peer.Port(), t);
        EXPECT_EQ(client->IOHandler()->ReadLn(), "late");
    }
}

} // namespace

namespace {

TEST(IdIOHandler, WritesOfAnySizeGoInPiecesThatFitTheHooks) {
    // 5 GiB: far past what an int can count. Every piece fits, the offsets follow on, nothing is lost,
    // also when the hook takes less than it was offered.
    const size_t total = size_t(5) << 30;
    for (bool partial : {false, true}) {
        size_t expectedOffset = 0, pieces = 0;
        bool inOrder = true, fits = true;
        int stop = 0;
        size_t written = detail::WriteInPieces(
            total,
            [&](size_t AOffset, int ALength) {
                ++pieces;
                inOrder = inOrder && AOffset == expectedOffset;
                fits = fits && ALength > 0 && size_t(ALength) <= detail::kMaxWritePiece;
                int taken = partial ? std::max(1, ALength / 3) : ALength;
                expectedOffset += size_t(taken);
                return taken;
            },
            stop);
        EXPECT_EQ(written, total) << partial;
        EXPECT_EQ(stop, 1);
        EXPECT_TRUE(inOrder);
        EXPECT_TRUE(fits);
        EXPECT_GE(pieces, partial ? 15u : 5u);
    }
    // A hook that reports a failure or the peer's close stops the write there, and says which.
    int stop = 0;
    EXPECT_EQ(detail::WriteInPieces(
                  total, [](size_t AOffset, int) { return AOffset == 0 ? 100 : -1; }, stop),
              100u);
    EXPECT_EQ(stop, -1);
    EXPECT_EQ(detail::WriteInPieces(
                  10, [](size_t, int) { return 0; }, stop),
              0u);
    EXPECT_EQ(stop, 0);
}

} // namespace
