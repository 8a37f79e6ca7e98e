#include "websocket/wynWebSocket_Classes_Indy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "IndyTestSupport.h"
#include "MemoryWSConnection.h"
#include "platform/rtl/StringList.h"
#include "support/TestSupport.h"

using namespace wyn;
using wyn::test::TcpPair;
using wyn::test::TestIndyConnection;

namespace {

std::string Bytes(std::initializer_list<int> aBytes) {
    std::string s;
    for (int b : aBytes)
        s.push_back(char(b));
    return s;
}

std::string FileText(const std::string& aPath) {
    std::ifstream in(aPath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace

// --- Byte primitives and addresses

TEST(IndyConnection, ReadBytesTakesOnlyWhatIsWaiting) {
    TcpPair pair;
    TestIndyConnection c;
    BindWSConnectionTCP(&c, &pair.Server);
    TcpPair::Write(pair.Client, "abcdef");
    ASSERT_TRUE(wyn::test::WaitUntil(
        [&] {
            pair.ServerHandler.CheckForDataOnSource(10);
            return c.GetInputBufferSize() == 6;
        },
        std::chrono::seconds(5)));
    TBytes got{'>'};
    c.ReadBytes(got, 4);
    EXPECT_EQ(std::string(got.begin(), got.end()), ">abcd");
    c.ReadBytes(got, 100); // more than is waiting
    EXPECT_EQ(std::string(got.begin(), got.end()), ">abcdef");
    EXPECT_EQ(c.RecBytes(), 6);
    TcpPair::Write(pair.Client, "xyz");
    ASSERT_TRUE(wyn::test::WaitUntil(
        [&] {
            pair.ServerHandler.CheckForDataOnSource(10);
            return c.GetInputBufferSize() == 3;
        },
        std::chrono::seconds(5)));
    got.clear();
    c.ReadBytes(got, -1);
    EXPECT_EQ(std::string(got.begin(), got.end()), "xyz");
    EXPECT_EQ(c.GetInputBufferSize(), 0);
}

TEST(IndyConnection, KeepsAddressesAfterTheSocketIsGone) {
    TestIndyConnection unbound;
    EXPECT_EQ(unbound.IP(), "");
    EXPECT_EQ(unbound.Port(), 0);
    EXPECT_FALSE(unbound.Active());

    TcpPair pair;
    TestIndyConnection c;
    BindWSConnectionTCP(&c, &pair.Server);
    EXPECT_TRUE(c.Active());
    EXPECT_EQ(c.IP(), "127.0.0.1");
    const int32_t port = c.Port();
    EXPECT_GT(port, 0);
    EXPECT_EQ(c.LocalIP(), "127.0.0.1");
    EXPECT_EQ(c.IPVersion(), ipV4);
    pair.Server.Disconnect(false);
    EXPECT_FALSE(c.Active());
    EXPECT_EQ(c.IP(), "127.0.0.1");
    EXPECT_EQ(c.Port(), port);
    BindWSConnectionTCP(nullptr, &pair.Server); // does nothing
}

// --- HTTP/1.1 answers

TEST(IndyConnection, HttpWritersSendExactlyTheirLines) {
    TcpPair pair;
    TestIndyConnection c;
    BindWSConnectionTCP(&c, &pair.Server);
    TStringList headers;
    headers.Add("X-One: 1");
    headers.Add("Content-Length: 2");

    c.WriteHTTPStatus(404, "Not Found", &headers);
    EXPECT_EQ(TcpPair::ReadAvailable(pair.Client),
              "HTTP/1.1 404 Not Found\r\nX-One: 1\r\nContent-Length: 2\r\n\r\n");

    c.SetAltSvc("h2=\":443\"");
    SendHTTPTextResponse(&c, "hi", "text/plain", 0, &headers);
    EXPECT_EQ(
        TcpPair::ReadAvailable(pair.Client),
        "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Type: text/plain\r\nAlt-Svc: h2=\":443\"\r\n"
        "X-One: 1\r\nContent-Length: 2\r\nServer: wynWebSockets 2023.6.0\r\n\r\nhi");

    c.WriteHTTPRedirect("https://127.0.0.1/next", nullptr);
    EXPECT_EQ(TcpPair::ReadAvailable(pair.Client),
              "HTTP/1.1 302 Moved Temporarily\r\nConnection: close\r\nLocation: https://127.0.0.1/next\r\n"
              "Server: wynWebSockets 2023.6.0\r\n\r\n");
}

TEST(IndyConnection, HttpWritersRefuseLineBreaksInHeaderValues) {
    TcpPair pair;
    TestIndyConnection c;
    BindWSConnectionTCP(&c, &pair.Server);
    TStringList injected;
    injected.Add("X-A: 1\r\nSet-Cookie: evil=1");
    TStringList lf;
    lf.Add("X-A: 1\nX-B: 2");
    const std::vector<std::function<void()>> writes{
        [&] { c.WriteHTTPStatus(200, "OK", &injected); },
        [&] { c.WriteHTTPStatus(200, "OK\r\nX-B: 2", nullptr); },
        [&] { c.WriteHTTPRedirect("/x\r\nSet-Cookie: a=b", nullptr); },
        [&] { c.WriteHTTPRedirect("/x", &lf); },
        [&] { SendHTTPTextResponse(&c, "body", "text/html\rX: y", 0, nullptr); },
        [&] { SendHTTPTextResponse(&c, "body", "text/html", 0, &lf); },
    };
    for (size_t i = 0; i < writes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_THROW(writes[i](), TwynWSException);
    }
    EXPECT_EQ(TcpPair::ReadAvailable(pair.Client, 100), "");
}

// --- Server-sent events

TEST(IndyConnection, SseSendsTheHeadOnceAndEndsEveryEvent) {
    TcpPair pair;
    TestIndyConnection c(trpSSE);
    BindWSConnectionTCP(&c, &pair.Server);
    c.SSEHeadLines = {"Access-Control-Allow-Origin: http://a.test"};
    c.WriteSSERetry(2500);
    c.WriteData("hello");
    c.WriteData("two\nlines\r\nid: 3");
    c.WriteData("event: update\ndata: x");
    c.Ping("p");
    TBytesStream binary(TBytes{0x00, 0xFF, 'a'});
    c.WriteData(&binary);
    // A code no peer may be sent is refused here too; a valid close names its code and reason, then
    // the stream ends.
    EXPECT_THROW(c.Close(1005, "no"), TwynWSException);
    EXPECT_FALSE(c.Disconnected());
    c.Close(4001, "bye\nnow");
    EXPECT_TRUE(c.Disconnected());
    EXPECT_EQ(TcpPair::ReadAvailable(pair.Client),
              "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
              "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\n"
              "Expires: Fri, 01 Jan 1990 00:00:00 GMT\r\nPragma: no-cache\r\nConnection: close\r\n"
              "Access-Control-Allow-Origin: http://a.test\r\n\r\n"
              "retry: 2500\r\n\r\n"
              "data: hello\r\n\r\n"
              "data: two\r\ndata: lines\x10R\r\ndata: id: 3\r\n\r\n"
              "data: event: update\r\ndata: data: x\r\n\r\n"
              "event: Ping\r\ndata: p\r\n\r\n"
              "event: binary\r\ndata: AP9h\r\n\r\n"
              "event: close\r\ndata: 4001 bye\r\ndata: now\r\n\r\n");
}

// Each line of a text is a data line of its own, so no text sets a field; the line breaks a browser
// would fold into LF are marked, and the mark character itself is doubled.
TEST(SSEDataLines, EveryLineIsDataAndEveryLineBreakIsKept) {
    const struct {
        const char* Text;
        std::vector<std::string> Lines;
    } cases[] = {
        {"a", {"data: a"}},
        {"", {"data: "}},
        {"data: one\n\ndata: two", {"data: data: one", "data: ", "data: data: two"}},
        {"DATA:x", {"data: DATA:x"}},
        {"retry: 10", {"data: retry: 10"}},
        {"event: ping", {"data: event: ping"}},
        {"id: 7", {"data: id: 7"}},
        {": comment", {"data: : comment"}},
        {" lead", {"data:  lead"}},
        {"a\nb", {"data: a", "data: b"}},
        {"a\r\nb", {"data: a\x10R", "data: b"}},
        {"a\rb", {"data: a\x10r", "data: b"}},
        {"x\r\r\ny\n", {"data: x\x10r", "data: \x10R", "data: y", "data: "}},
        {"\n", {"data: ", "data: "}},
        {"end\r", {"data: end\x10r", "data: "}},
        {"\x10r\x10", {"data: \x10\x10r\x10\x10"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.Text)));
        EXPECT_EQ(detail::SSEDataLines(c.Text), c.Lines);
    }
}

// --- Raw TCP

TEST(TCPFrameScanner, CutsMessagesByMode) {
    const TBytes crlf{'\r', '\n'};
    const struct {
        TtcpEOFScanBuffer Mode;
        TBytes Eof;
        std::vector<std::string> Reads;
        std::vector<std::string> Messages;
    } cases[] = {
        {eofScanNone, crlf, {"ab", "c\r\n"}, {"ab", "c\r\n"}},
        {eofScanAllBytes, crlf, {"a\r\nb\r\n"}, {"a\r\n", "b\r\n"}},
        {eofScanAllBytes, crlf, {"a\r", "\nb", "c\r\nd"}, {"a\r\n", "bc\r\n"}},
        {eofScanAllBytes, crlf, {"\r\n\r\n"}, {"\r\n", "\r\n"}},
        // The latest read alone is judged: a marker split over two reads is not seen.
        {eofScanLatestBytes, crlf, {"a\r", "\nb"}, {}},
        {eofScanLatestBytes, crlf, {"a\r", "\nb", "c\r\n"}, {"a\r\nbc\r\n"}},
        {eofScanLatestBytes, crlf, {"x\r\ny\r\n"}, {"x\r\ny\r\n"}},
        {eofScanAllBytes, {}, {"ab", "cd"}, {"ab", "cd"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.Reads));
        detail::TwynTCPFrameScanner scanner;
        scanner.Mode = c.Mode;
        scanner.EndOfFrame = c.Eof;
        std::vector<TBytes> out;
        for (const auto& r : c.Reads)
            ASSERT_TRUE(scanner.Feed(reinterpret_cast<const uint8_t*>(r.data()), r.size(), out));
        std::vector<std::string> got;
        for (const auto& m : out)
            got.emplace_back(m.begin(), m.end());
        EXPECT_EQ(got, c.Messages);
    }
}

TEST(TCPFrameScanner, GatheringIsBoundedByMaxMessageSize) {
    for (auto mode : {eofScanAllBytes, eofScanLatestBytes}) {
        detail::TwynTCPFrameScanner scanner;
        scanner.Mode = mode;
        scanner.EndOfFrame = {'\n'};
        scanner.MaxMessageSize = 8;
        std::vector<TBytes> out;
        const std::string fits = "1234567\n";
        EXPECT_TRUE(scanner.Feed(reinterpret_cast<const uint8_t*>(fits.data()), fits.size(), out));
        EXPECT_EQ(out.size(), 1u);
        const std::string many = "12345";
        EXPECT_TRUE(scanner.Feed(reinterpret_cast<const uint8_t*>(many.data()), many.size(), out));
        EXPECT_FALSE(scanner.Feed(reinterpret_cast<const uint8_t*>(many.data()), many.size(), out));
        const std::string end = "\n";
        EXPECT_FALSE(scanner.Feed(reinterpret_cast<const uint8_t*>(end.data()), end.size(), out));
        EXPECT_EQ(out.size(), 1u);
    }
    // A message found whole in one read is held to the limit too; the ones before it still go out.
    detail::TwynTCPFrameScanner scanner;
    scanner.Mode = eofScanAllBytes;
    scanner.EndOfFrame = {'\n'};
    scanner.MaxMessageSize = 8;
    std::vector<TBytes> out;
    const std::string reads = "ab\n0123456789\n";
    EXPECT_FALSE(scanner.Feed(reinterpret_cast<const uint8_t*>(reads.data()), reads.size(), out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], (TBytes{'a', 'b', '\n'}));
}

TEST(IndyConnection, RawTcpDeliversScannedMessagesAndWritesPlainBytes) {
    TcpPair pair;
    TestIndyConnection c(trpTCP);
    c.SetTCPEndOfFrameScanBuffer(eofScanAllBytes);
    c.AddTCPEndOfFrame('\r');
    c.AddTCPEndOfFrame('\n');
    BindWSConnectionTCP(&c, &pair.Server);
    TcpPair::Write(pair.Client, "a\r\nb\r\nc");
    ASSERT_TRUE(wyn::test::WaitUntil(
        [&] {
            c.DoReadData(false);
            return c.BinaryCount() == 2;
        },
        std::chrono::seconds(5)));
    EXPECT_EQ(c.Binaries[0], (TBytes{'a', '\r', '\n'}));
    EXPECT_EQ(c.Binaries[1], (TBytes{'b', '\r', '\n'}));

    c.WriteData("text");
    TStringStream s("bin");
    c.WriteData(&s);
    c.Ping("ping");
    EXPECT_EQ(TcpPair::ReadAvailable(pair.Client), "textbinping");
}

TEST(IndyConnection, RawTcpOverlongGatheringCloses) {
    TcpPair pair;
    TestIndyConnection c(trpTCP);
    c.SetTCPEndOfFrameScanBuffer(eofScanAllBytes);
    c.AddTCPEndOfFrame('\n');
    c.MaxMessageSize = 16;
    BindWSConnectionTCP(&c, &pair.Server);
    TcpPair::Write(pair.Client, std::string(40, 'x'));
    std::string error;
    ASSERT_TRUE(wyn::test::WaitUntil(
        [&] {
            try {
                c.DoReadData(false);
            } catch (const TwynWSException& e) {
                error = e.Message();
            }
            return c.Disconnected();
        },
        std::chrono::seconds(5)));
    EXPECT_EQ(error, detail::ReasonText(detail::TwynWSReason::TooBig));
    EXPECT_EQ(c.CloseCode(), 1009);
}

// --- Hixie-76

TEST(Hixie76, HandshakeAnswerOfTheDraftsExample) {
    const TBytes key3{'^', 'n', ':', 'd', 's', '[', '4', 'U'};
    std::string hex;
    for (uint8_t b : key3)
        hex += IntToHex(b, 2);
    const TBytes answer = ComputeHixie76Response("4 @1  46546xW%0l 1 5", "12998 5 Y3 1  .P00", hex);
    EXPECT_EQ(std::string(answer.begin(), answer.end()), "8jKS'y:G*Co,Wxa-");
}

TEST(Hixie76, RefusesKeysWithoutSpacesOrBeyond32Bits) {
    for (const char* key : {"1234", "42949672 96", "99999999999 1", ""}) {
        SCOPED_TRACE(key);
        try {
            ComputeHixie76Response(key, "1 2", "0000000000000000");
            ADD_FAILURE() << "accepted";
        } catch (const TwynWSException& e) {
            EXPECT_EQ(e.Message(), "Error decoding sec-webSocket-key.");
        }
    }
    EXPECT_NO_THROW(ComputeHixie76Response("4294967295 ", "1 2", "0000000000000000"));
}

TEST(Hixie76Reader, SameOutcomeAtEverySplit) {
    const std::string input = Bytes({'x', 0x00}) + "h\xC3\xA9llo" + Bytes({0xFF, 0xFF, 'q', 0x00}) + "two" +
                              Bytes({0xFF, 0xFF, 0x00, 0x00, 'z'});
    for (size_t split = 0; split <= input.size(); ++split) {
        SCOPED_TRACE(split);
        detail::TwynHixie76Reader reader;
        std::vector<std::string> events;
        for (const auto& part : {input.substr(0, split), input.substr(split)}) {
            size_t pos = 0;
            while (pos < part.size()) {
                detail::TwynHixie76Reader::TResult r;
                pos += reader.Feed(reinterpret_cast<const uint8_t*>(part.data()) + pos, part.size() - pos, r);
                if (r == detail::TwynHixie76Reader::hrText) events.push_back("text " + reader.TakeText());
                if (r == detail::TwynHixie76Reader::hrClose) events.push_back("close");
            }
        }
        EXPECT_EQ(events, (std::vector<std::string>{"text h\xC3\xA9llo", "text two", "close"}));
    }
}

TEST(Hixie76Reader, CollectorIsBoundedByMaxMessageSize) {
    detail::TwynHixie76Reader reader;
    reader.MaxMessageSize = 4;
    const std::string ok = Bytes({0x00}) + "abcd" + Bytes({0xFF});
    detail::TwynHixie76Reader::TResult r;
    reader.Feed(reinterpret_cast<const uint8_t*>(ok.data()), ok.size(), r);
    EXPECT_EQ(r, detail::TwynHixie76Reader::hrText);
    EXPECT_EQ(reader.TakeText(), "abcd");
    const std::string big = Bytes({0x00}) + "abcde" + Bytes({0xFF});
    reader.Feed(reinterpret_cast<const uint8_t*>(big.data()), big.size(), r);
    EXPECT_EQ(r, detail::TwynHixie76Reader::hrTooBig);
    EXPECT_EQ(reader.Feed(reinterpret_cast<const uint8_t*>(ok.data()), ok.size(), r), 0u);
    EXPECT_EQ(r, detail::TwynHixie76Reader::hrTooBig);
}

TEST(IndyConnection, Hixie76MessagesAndTheClosingHandshake) {
    TcpPair pair;
    TestIndyConnection c(trpHixie76);
    BindWSConnectionTCP(&c, &pair.Server);
    c.WriteData("hi");
    c.WriteData(static_cast<TStream*>(nullptr)); // no binary messages on this transport
    EXPECT_EQ(TcpPair::ReadAvailable(pair.Client), Bytes({0x00}) + "hi" + Bytes({0xFF}));

    TcpPair::Write(pair.Client, Bytes({0x00}) + "hello" + Bytes({0xFF, 0xFF, 0x00}));
    ASSERT_TRUE(wyn::test::WaitUntil(
        [&] {
            c.DoReadData(false);
            return c.Disconnected();
        },
        std::chrono::seconds(5)));
    EXPECT_EQ(c.Texts, (std::vector<std::string>{"hello"}));
    EXPECT_EQ(TcpPair::ReadAvailable(pair.Client), Bytes({0xFF, 0x00}));
}

TEST(IndyConnection, ReadLoopRunsTheHandshakeUntilEnabled) {
    TcpPair pair;
    TestIndyConnection c(trpHixie76);
    c.SetEnabled(false);
    BindWSConnectionTCP(&c, &pair.Server);
    TcpPair::Write(pair.Client, Bytes({0x00}) + "x");
    c.DoReadData(false);
    EXPECT_EQ(c.Handshakes, 1);
    EXPECT_TRUE(c.Texts.empty());
}

// --- Dropping the socket

namespace {

class OrderedItem : public TwynQueueObject {
public:
    OrderedItem(std::vector<int>& aLog, int aLevel) : FLog(aLog), FLevel(aLevel) {}
    ~OrderedItem() override { FLog.push_back(FLevel); }

private:
    std::vector<int>& FLog;
    int FLevel;
};

} // namespace

TEST(IndyConnection, DisconnectPeerFreesTheQueuesFromLevelTwoDown) {
    TcpPair pair;
    TestIndyConnection c;
    BindWSConnectionTCP(&c, &pair.Server);
    std::vector<int> freed;
    c.QueueLevel(qmLevel0)->AddObject(std::make_unique<OrderedItem>(freed, 0));
    c.QueueLevel(qmLevel1)->AddObject(std::make_unique<OrderedItem>(freed, 1));
    c.QueueLevel(qmLevel2)->AddObject(std::make_unique<OrderedItem>(freed, 2));
    c.DisconnectPeer(false);
    EXPECT_TRUE(c.Disconnected());
    EXPECT_FALSE(c.Active());
    EXPECT_EQ(freed, (std::vector<int>{2, 1, 0}));
    EXPECT_EQ(TcpPair::ReadAvailable(pair.Client), "");
    EXPECT_FALSE(pair.Client.Connected());

    TestIndyConnection unbound;
    unbound.DisconnectPeer(false); // nothing without a socket
    EXPECT_FALSE(unbound.Disconnected());
}

TEST(IndyConnection, DisconnectPeerOnAClosedHandlerReportsTheStatus) {
    TcpPair pair;
    TestIndyConnection c;
    BindWSConnectionTCP(&c, &pair.Server);
    std::vector<std::string> statuses;
    pair.Server.OnStatus = [&](TObject*, TIdStatus, const std::string& text) { statuses.push_back(text); };
    pair.ServerHandler.Close();
    statuses.clear();
    c.DisconnectPeer(true);
    EXPECT_EQ(statuses, (std::vector<std::string>{IdStatusText(hsDisconnected)}));
}

// --- Frame logging

TEST(IndyConnection, ClientLogRecordsFramesUnmaskedAndMasksCredentials) {
    wyn::test::TempDir dir;
    TwynWSIdLogFileClient log;
    log.SetFilename(dir.File("client.log"));
    log.UnMaskFrames = true;
    log.SetActive(true);
    TcpPair pair(&log);
    TestIndyConnection c;
    c.Masked = true;
    BindWSConnectionTCP(&c, &pair.Client);
    c.WriteLn("Authorization: Bearer s3cret-token");
    c.WriteData("hello");
    TStringStream bin("bytes");
    c.WriteData(&bin);
    const std::string wire = TcpPair::ReadAvailable(pair.Server);
    log.SetActive(false);
    const std::string text = FileText(dir.File("client.log"));
    EXPECT_NE(text.find("Authorization:***"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_NE(text.find(": [text] hello\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find(": [binary] bytes\r\n"), std::string::npos) << text;
    // The masked frame on the wire is not recorded.
    const size_t frameStart = wire.find(char(0x81));
    ASSERT_NE(frameStart, std::string::npos);
    EXPECT_EQ(text.find(wire.substr(frameStart + 6, 5)), std::string::npos);
}

TEST(IndyConnection, ServerLogRecordsReceivedMessagesDecoded) {
    wyn::test::TempDir dir;
    TwynWSIdLogFileServer log;
    log.SetFilename(dir.File("server.log"));
    log.UnMaskFrames = true;
    log.SetActive(true);
    TcpPair pair;
    TOwned<TIdConnectionIntercept> intercept = log.Accept(&pair.Server);
    pair.Server.SetIntercept(intercept.get());
    TestIndyConnection c;
    BindWSConnectionTCP(&c, &pair.Server);

    TestIndyConnection client;
    client.Masked = true;
    BindWSConnectionTCP(&client, &pair.Client);
    client.WriteData("hi there");
    ASSERT_TRUE(wyn::test::WaitUntil(
        [&] {
            c.DoReadData(true);
            return c.TextCount() == 1;
        },
        std::chrono::seconds(5)));
    pair.Server.SetIntercept(nullptr);
    const std::string text = FileText(dir.File("server.log"));
    EXPECT_NE(text.find("127.0.0.1:" + std::to_string(c.Port()) + " <<-- "), std::string::npos) << text;
    EXPECT_NE(text.find(": [text] hi there\r\n"), std::string::npos) << text;
}

// The send path's log hooks run after every send. While no log that records sent frames exists they
// touch nothing of the connection, so a writer never waits there for the main lock that another thread
// (the connection's own reader, a broadcast) holds; with one, they log under that lock.
TEST(IndyConnection, SentMessageHooksWaitForNoLockWithoutALog) {
    struct TConnection : TestIndyConnection {
        using TwynWSConnection::DoEnterCS;
        using TwynWSConnection::DoLeaveCS;
        using TwynWSConnection_Indy::DoLogSentStream;
        using TwynWSConnection_Indy::DoLogSentText;
    };
    TcpPair pair;
    TConnection c;
    BindWSConnectionTCP(&c, &pair.Client);
    std::atomic<bool> done{false};
    c.DoEnterCS();
    std::thread writer([&] {
        const uint8_t bytes[] = {1, 2, 3};
        c.DoLogSentText(opText, "hello");
        c.DoLogSentStream(opBinary, bytes, sizeof bytes);
        done = true;
    });
    EXPECT_TRUE(wyn::test::WaitUntil([&] { return done.load(); }, std::chrono::seconds(10)));
    c.DoLeaveCS();
    writer.join();

    // A log that exists (here one of another connection) brings the lock back, and a log on this one
    // still records what is sent.
    wyn::test::TempDir dir;
    TwynWSIdLogFileClient log;
    log.SetFilename(dir.File("client.log"));
    log.UnMaskFrames = true;
    log.SetActive(true);
    pair.Client.SetIntercept(&log);
    c.DoLogSentText(opText, "logged");
    pair.Client.SetIntercept(nullptr);
    log.SetActive(false);
    EXPECT_NE(FileText(dir.File("client.log")).find(": [text] logged\r\n"), std::string::npos);
}

TEST(ServerForwardHTTP, ForwardURL) {
    TwynWSServerForwardHTTP forward;
    forward.URL = "https://127.0.0.1:8443";
    forward.Document = "/app";
    EXPECT_EQ(forward.GetForwardURL(), "https://127.0.0.1:8443/app");
}
