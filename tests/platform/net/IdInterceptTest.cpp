/*
 * Checks connection intercepts: how a chain passes a buffer along, how links to a freed intercept
 * are dropped, what the logging and throttling kinds do with data, and where they sit relative to
 * a TLS layer. Hooks and subclasses collect records and pauses in vectors, so order and content
 * can be compared directly. Tests with real traffic connect a client to a loopback echo peer, so
 * what goes out through the send side comes back through the receive side. Where sent or received
 * records are compared exactly, the time stamp is turned off first, as it differs from run to run.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/net/IdIntercept.h"
#include "platform/net/IdSSL.h"
#include "platform/net/IdTCPConnection.h"
#include "support/LoopbackPeer.h"
#include "support/TestSupport.h"

using namespace wyn;
using wyn::test::LoopbackPeer;

namespace {

// Records the order in which a chain of intercepts sees each buffer.
struct Recorder {
    // One list for all hooked intercepts, so it shows the order between them.
    std::vector<std::string> Seen;
    // The handlers hold this recorder by pointer and the name by value, so the recorder must still
    // exist whenever a hooked intercept sends or receives. Each call also appends the first letter
    // of the name to the buffer, which leaves the order in the data as well as in Seen.
    void Hook(TIdConnectionIntercept& AIntercept, const std::string& AName) {
        AIntercept.OnSend = [this, AName](TObject*, TIdBytes& b) {
            Seen.push_back("send " + AName);
            b.push_back(uint8_t(AName[0]));
        };
        AIntercept.OnReceive = [this, AName](TObject*, TIdBytes& b) {
            Seen.push_back("recv " + AName);
            b.push_back(uint8_t(AName[0]));
        };
    }
};

TEST(IdConnectionIntercept, SendRunsOutsideInAndReceiveInsideOut) {
    TIdConnectionIntercept a, b, c;
    a.SetIntercept(&b);
    b.SetIntercept(&c); // c is nearest the wire
    Recorder r;
    r.Hook(a, "a");
    r.Hook(b, "b");
    r.Hook(c, "c");
    TIdBytes out = ToBytes(">");
    // The call enters at a, which runs its own hook before b and c get the buffer, so the letters
    // are added as a, b, c.
    a.Send(out);
    EXPECT_EQ(BytesToString(out), ">abc");
    TIdBytes in = ToBytes("<");
    // This call enters at a too, but the hook nearest the wire runs first: c, then b, then a,
    // which gives "<cba".
    a.Receive(in);
    EXPECT_EQ(BytesToString(in), "<cba");
    EXPECT_EQ(r.Seen, (std::vector<std::string>{"send a", "send b", "send c", "recv c", "recv b", "recv a"}));
}

TEST(IdConnectionIntercept, RefusesACircleAndForgetsAFreedLink) {
    TIdConnectionIntercept a, b;
    a.SetIntercept(&b);
    // a already leads to b, so a link from b back to a would close a loop of two, and passing a
    // buffer along it would not end. Linking a to itself is the loop of one.
    EXPECT_THROW(b.SetIntercept(&a), EIdInterceptCircularLink);
    EXPECT_THROW(a.SetIntercept(&a), EIdInterceptCircularLink);
    {
        // c is destroyed at the end of this block while b still links to it, so b has to end up
        // with null and not a dangling pointer.
        TIdConnectionIntercept c;
        b.SetIntercept(&c);
    }
    EXPECT_EQ(b.Intercept(), nullptr);
    TIdIOHandlerStack handler;
    {
        // The same rule for an IO handler that holds the intercept.
        TIdConnectionIntercept d;
        handler.SetIntercept(&d);
    }
    EXPECT_EQ(handler.Intercept(), nullptr);
}

TEST(IdConnectionIntercept, AConnectionForgetsAnInterceptFreedAfterUse) {
    LoopbackPeer peer("echo");
    TIdTCPClient client;
    client.SetHost("127.0.0.1");
    client.SetPort(peer.Port());
    client.SetReadTimeout(5000);
    {
        // Destroyed at the end of the block, before the client, while still set as the client's
        // intercept.
        TIdConnectionIntercept intercept;
        client.SetIntercept(&intercept);
        client.Connect();
        EXPECT_EQ(intercept.Connection(), &client);
        client.Disconnect(); // the intercept lets go of the connection here
        EXPECT_EQ(intercept.Connection(), nullptr);
    }
    EXPECT_EQ(client.Intercept(), nullptr);
    // The client and its handler are asked separately, as a stale pointer in either one could be
    // followed by the next Connect.
    EXPECT_EQ(client.IOHandler()->Intercept(), nullptr);
    // A second session with a write and a read shows that none of these steps still reaches for
    // the freed intercept.
    client.Connect();
    client.IOHandler()->WriteLn("still fine");
    EXPECT_EQ(client.IOHandler()->ReadLn(), "still fine");
}

// A log whose records stay in memory.
class MemoryLog : public TIdLogBase {
public:
    // With the time turned off AText is empty for data records, which is why they read "Sent :
    // data" with a space before the colon.
    std::vector<std::string> Records;

protected:
    void LogStatus(const std::string& AText) override { Records.push_back("Stat " + AText); }
    void LogReceivedData(const std::string& AText, const std::string& AData) override {
        Records.push_back("Recv " + AText + ": " + AData);
    }
    void LogSentData(const std::string& AText, const std::string& AData) override {
        Records.push_back("Sent " + AText + ": " + AData);
    }
    // Changes the first match only, in place, in the text meant for the record.
    void FilterData(std::string& AData) override {
        size_t at = AData.find("secret");
        if (at != std::string::npos) AData.replace(at, 6, "***");
    }
};

TEST(IdLogBase, FiltersBeforeLineBreaksBecomeMarkers) {
    struct Case {
        bool Replace;
        std::string In, Out;
    };
    // A CR LF pair counts as one break and becomes <EOL>; a byte without its partner gets its own
    // marker. The last case is CR, CR LF, LF, hence <CR><EOL><LF>. With Replace off the breaks
    // stay as they are, but the filter still runs.
    for (const Case& c :
         {Case{true, "A: secret\r\nB\rC\nD", "A: ***<EOL>B<CR>C<LF>D"},
          Case{false, "A: secret\r\nB", "A: ***\r\nB"}, Case{true, "\r\r\n\n", "<CR><EOL><LF>"}}) {
        MemoryLog log;
        log.SetLogTime(false);
        log.SetReplaceCRLF(c.Replace);
        log.SetActive(true);
        TIdBytes b = ToBytes(c.In);
        log.Send(b);
        EXPECT_EQ(BytesToString(b), c.In); // the data itself goes on unchanged
        ASSERT_EQ(log.Records.size(), 1u);
        EXPECT_EQ(log.Records[0], "Sent : " + c.Out);
    }
}

TEST(IdLogBase, LogsOnlyWhileActiveAndStampsTheTime) {
    MemoryLog log;
    TIdBytes b = ToBytes("x");
    // Not active yet, so this buffer leaves no record. It is not held back for later either: after
    // activation there is exactly one record, from the second call.
    log.Receive(b);
    EXPECT_TRUE(log.Records.empty());
    log.SetActive(true);
    log.Receive(b);
    ASSERT_EQ(log.Records.size(), 1u);
    // "Recv yyyy-mm-dd hh:nn:ss: x"
    const std::string& r = log.Records[0];
    // A 9 stands for some digit and every other character for itself, so the check does not depend
    // on the clock.
    const std::string shape = "Recv 9999-99-99 99:99:99: x";
    // The sizes are asserted first because the loop uses one index for both strings.
    ASSERT_EQ(r.size(), shape.size()) << r;
    for (size_t i = 0; i < r.size(); ++i)
        if (shape[i] == '9')
            EXPECT_TRUE(r[i] >= '0' && r[i] <= '9') << r;
        else
            EXPECT_EQ(r[i], shape[i]) << r;
}

TEST(IdLogFile, WritesByteExactRecordsOfAConnection) {
    wyn::test::TempDir dir;
    LoopbackPeer peer("echo");
    TIdLogFile log;
    // The name is set before activation, since SetActive(true) is the step that opens the file.
    log.SetFilename(dir.File("traffic.log"));
    log.SetLogTime(false);
    log.SetActive(true);
    TIdTCPClient client;
    client.SetHost("127.0.0.1");
    client.SetPort(peer.Port());
    client.SetReadTimeout(5000);
    client.SetIntercept(&log);
    client.Connect();
    // The byte 0xFF cannot occur in valid UTF-8, so finding it again in the log shows that the
    // data was not converted as text.
    const std::string request = std::string("GET / HTTP/1.1\r\nX: ") + "\xff\x01" + "\r\n\r\n";
    client.IOHandler()->Write(request);
    // Asking for exactly the request's size brings in the whole echo before the disconnect, so the
    // log has all of it.
    EXPECT_EQ(client.IOHandler()->ReadString(int64_t(request.size())), request);
    client.Disconnect();
    log.SetActive(false);

    std::string file = wyn::test::ReadFileBytes(dir.File("traffic.log"));
    // Breaks inside the data become markers, while the CR LF that ends a record stays real. The
    // loop below relies on this to tell where one record stops.
    const std::string marked = "GET / HTTP/1.1<EOL>X: \xff\x01<EOL><EOL>";
    const std::string head = "Stat Connected.\r\nSent : " + marked + "\r\n";
    ASSERT_EQ(file.substr(0, head.size()), head);
    const std::string tail = "Stat Disconnected.\r\n";
    // Guards the subtractions below: the sizes are unsigned, so a file that is too short would
    // wrap round to a huge number.
    ASSERT_GE(file.size(), head.size() + tail.size());
    EXPECT_EQ(file.substr(file.size() - tail.size()), tail);
    // The echo may come back in several reads: one record each, together the whole request.
    std::string middle = file.substr(head.size(), file.size() - head.size() - tail.size());
    std::string received;
    for (size_t pos = 0; pos < middle.size();) {
        ASSERT_EQ(middle.compare(pos, 7, "Recv : "), 0) << middle.substr(pos);
        size_t end = middle.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos);
        // "Recv : " is 7 characters long, so the data runs from pos + 7 up to the line end.
        received += middle.substr(pos + 7, end - pos - 7);
        pos = end + 2;
    }
    EXPECT_EQ(received, marked);
}

TEST(IdLogFile, AppendsAndFailsToOpenAMissingFolder) {
    wyn::test::TempDir dir;
    // Content from before, to show that opening the log keeps it and writes after it.
    wyn::test::WriteFileBytes(dir.File("a.log"), "old\r\n");
    {
        TIdLogFile log;
        log.SetFilename(dir.File("a.log"));
        log.SetActive(true);
        // No connection is needed to write the status line. The time is left at its default here,
        // and the expected line still carries no stamp.
        log.Connect(nullptr);
    }
    EXPECT_EQ(wyn::test::ReadFileBytes(dir.File("a.log")), "old\r\nStat Connected.\r\n");

    TIdLogFile bad;
    bad.SetFilename(dir.File("no/such/folder.log"));
    // Opening fails during activation, not at the first record, and the log stays inactive
    // afterwards.
    EXPECT_THROW(bad.SetActive(true), EFCreateError);
    EXPECT_FALSE(bad.Active());
}

TEST(IdLogFile, RecordsFromTwoThreadsStayWhole) {
    wyn::test::TempDir dir;
    TIdLogFile log;
    log.SetFilename(dir.File("threads.log"));
    log.SetLogTime(false);
    log.SetActive(true);
    auto work = [&log](char tag) {
        for (int i = 0; i < 1000; ++i) {
            // Each buffer is 200 copies of one letter, so a record mixed with one from the other
            // thread cannot match either expected text.
            TIdBytes b(200, uint8_t(tag));
            log.Send(b);
        }
    };
    std::thread t1(work, 'a'), t2(work, 'b');
    t1.join();
    t2.join();
    log.SetActive(false);
    std::string file = wyn::test::ReadFileBytes(dir.File("threads.log"));
    const std::string a = "Sent : " + std::string(200, 'a') + "\r\n";
    const std::string b = "Sent : " + std::string(200, 'b') + "\r\n";
    size_t as = 0, bs = 0, pos = 0;
    // Both kinds of record are 7 + 200 + 2 = 209 bytes long, so one step size fits both. The loop
    // stops at the first place where neither matches, and pos then tells where that was.
    while (pos < file.size()) {
        if (file.compare(pos, a.size(), a) == 0)
            ++as;
        else if (file.compare(pos, b.size(), b) == 0)
            ++bs;
        else
            break;
        pos += a.size();
    }
    EXPECT_EQ(pos, file.size()) << "a record was cut at " << pos;
    // The counts show that no record was lost, which whole records alone would not prove.
    EXPECT_EQ(as, 1000u);
    EXPECT_EQ(bs, 1000u);
}

// Records the pauses instead of sleeping them.
class RecordingThrottler : public TIdInterceptThrottler {
public:
    std::vector<uint32_t> Pauses;

protected:
    void Pause(uint32_t AMilliseconds) override { Pauses.push_back(AMilliseconds); }
};

TEST(IdInterceptThrottler, PausesForTheTimeABufferTakesAtTheRate) {
    RecordingThrottler t;
    // 1000 bytes are 8000 bits, which take 100 ms at 80000 bits a second and 1000 ms at 8000.
    TIdBytes kb(1000, 0);
    t.Send(kb); // no limit
    EXPECT_TRUE(t.Pauses.empty());
    t.SetBitsPerSec(80000); // 10 000 bytes a second
    // SetBitsPerSec sets both directions at once; the setters used further down change one and
    // leave the other.
    EXPECT_EQ(t.RecvBitsPerSec(), 80000);
    EXPECT_EQ(t.SendBitsPerSec(), 80000);
    t.Send(kb);
    t.Receive(kb);
    t.SetRecvBitsPerSec(8000);
    t.Receive(kb);
    // Zero means no limit, so the last send adds no pause and the list ends at three entries.
    t.SetSendBitsPerSec(0);
    t.Send(kb);
    EXPECT_EQ(t.Pauses, (std::vector<uint32_t>{100, 100, 1000}));
}

TEST(IdServerInterceptLogFile, WritesPeerAddressedRecordsThroughOneLock) {
    wyn::test::TempDir dir;
    LoopbackPeer peer("echo");
    TIdServerInterceptLogFile server;
    server.SetFilename(dir.File("server.log"));
    server.SetLogTime(false);
    server.SetActive(true);

    TIdTCPClient connection;
    connection.SetHost("127.0.0.1");
    connection.SetPort(peer.Port());
    // Connected before Accept, so the peer's address and port are there to be put in front of each
    // record.
    connection.Connect();
    std::string id = "127.0.0.1:" + std::to_string(peer.Port());

    TOwned<TIdConnectionIntercept> known = server.Accept(&connection);
    TOwned<TIdConnectionIntercept> unknown = server.Accept(nullptr);
    EXPECT_FALSE(known->IsClient());
    auto work = [](TIdConnectionIntercept* AIntercept, char ATag) {
        for (int i = 0; i < 500; ++i) {
            TIdBytes b(50, uint8_t(ATag));
            AIntercept->Receive(b);
        }
    };
    std::thread t1(work, known.get(), 'k'), t2(work, unknown.get(), 'u');
    t1.join();
    t2.join();

    // The server log is still active here, so the records have to be in the file without waiting
    // for it to be closed.
    std::string file = wyn::test::ReadFileBytes(dir.File("server.log"));
    // Only the accepted connection leaves a status line. One for the null connection would match
    // neither pattern in the loop below and stop it early.
    const std::string first = id + " Stat Connected.\r\n";
    ASSERT_EQ(file.substr(0, first.size()), first);
    const std::string k = id + " Recv : " + std::string(50, 'k') + "\r\n";
    const std::string u = "0.0.0.0:0 Recv : " + std::string(50, 'u') + "\r\n";
    size_t ks = 0, us = 0, pos = first.size();
    // The two prefixes may differ in length, so the step depends on which record matched.
    while (pos < file.size()) {
        if (file.compare(pos, k.size(), k) == 0) {
            ++ks;
            pos += k.size();
        } else if (file.compare(pos, u.size(), u) == 0) {
            ++us;
            pos += u.size();
        } else {
            break;
        }
    }
    EXPECT_EQ(pos, file.size()) << "a record was cut at " << pos;
    EXPECT_EQ(ks, 500u);
    EXPECT_EQ(us, 500u);
}

// A stand-in TLS handler: "encrypts" by XOR with 0x5A while TLS is on.
class XorTLSHandler : public TIdSSLIOHandlerSocketBase {
public:
    TIdSSLIOHandlerSocketBase* Clone() override { return new XorTLSHandler(); }
    // Reads PassThrough at the moment of the call, so a change made later has no effect on Started
    // until the next start.
    void StartSSL() override { Started = !PassThrough(); }
    bool Started = false;

protected:
    void ConnectSocket() override {
        // The socket has to be connected before TLS can start on it.
        TIdSSLIOHandlerSocketBase::ConnectSocket();
        StartSSL();
    }
    int ReceiveTLS(TIdBytes& VBuffer) override {
        // The qualified call reads raw bytes below the TLS layer. If n is zero or negative the
        // loop is skipped and the result is handed on as it came.
        int n = TIdIOHandlerStack::ReadDataFromSource(VBuffer);
        for (int i = 0; i < n; ++i)
            VBuffer[size_t(i)] ^= 0x5A;
        return n;
    }
    int SendTLS(const TIdBytes& ABuffer, size_t AOffset, int ALength) override {
        // ABuffer is const, so the requested slice is copied and the copy is changed. The copy
        // begins at the slice, which is why the write below uses offset 0.
        TIdBytes wire(ABuffer.begin() + AOffset, ABuffer.begin() + AOffset + ALength);
        for (uint8_t& b : wire)
            b ^= 0x5A;
        return TIdIOHandlerStack::WriteDataToTarget(wire, 0, ALength);
    }
};

TEST(IdSSLIOHandlerSocketBase, InterceptsSeePlaintextAboveTheTLSLayer) {
    LoopbackPeer peer("echo");
    // The handler and the log are declared before the client, so they are destroyed after it.
    XorTLSHandler tls;
    // Set before Connect, because StartSSL looks at it while connecting.
    tls.SetPassThrough(false);
    MemoryLog log;
    log.SetLogTime(false);
    log.SetActive(true);
    TIdTCPClient client;
    client.SetHost("127.0.0.1");
    client.SetPort(peer.Port());
    client.SetReadTimeout(5000);
    client.SetIOHandler(&tls);
    client.SetIntercept(&log);
    client.Connect();
    EXPECT_TRUE(tls.Started);
    tls.WriteLn("plain");
    EXPECT_EQ(tls.ReadLn(), "plain");
    client.Disconnect();

    // The peer's data is compared only once it has seen the end of the stream, when nothing more
    // can arrive.
    ASSERT_TRUE(peer.WaitFor("EOF"));
    std::string wire;
    for (char c : std::string("plain\r\n"))
        wire += char(c ^ 0x5A);
    EXPECT_EQ(peer.ReceivedData(), wire);
    ASSERT_GE(log.Records.size(), 3u);
    // Entry 0 is the Connected status, so the sent line is entry 1. It is readable text although
    // the wire carried XORed bytes.
    EXPECT_EQ(log.Records[1], "Sent : plain<EOL>");
    // The echo may be split over several reads, so the received records are joined before
    // comparing.
    std::string received;
    for (const std::string& r : log.Records)
        if (r.rfind("Recv : ", 0) == 0) received += r.substr(7);
    EXPECT_EQ(received, "plain<EOL>");

    // With PassThrough the same handler is a plain one.
    tls.SetPassThrough(true);
    client.Connect();
    tls.WriteLn("clear");
    EXPECT_EQ(tls.ReadLn(), "clear");
}

} // namespace
