/*
 * Checks what the client and server log classes write to disk, mostly byte for byte: the record
 * layout, the masking of credentials, the peer prefix and whole records under several threads. The
 * first tests feed a mask object directly, in one or more pieces. The later ones drive a log over
 * a temporary file through two fixtures, call its entry points or attach it to a real connection,
 * and compare the file with an expected text. Options are set before a log is made active, and
 * worker threads are joined before the file is read.
 */
#include "foundation/wynSocket_Classes_Indy.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/IdTCPConnection.h"
#include "platform/rtl/DateUtils.h"
#include "support/LoopbackPeer.h"
#include "support/TestSupport.h"

using namespace wyn;
using namespace std::chrono_literals;

namespace {

// Copies byte for byte, so embedded NULs and line breaks reach the log unchanged.
TIdBytes Bytes(const std::string& s) {
    return TIdBytes(s.begin(), s.end());
}

// Builds the record that a call made between `before` and now may have written: the time text is the
// one of either moment (a second may tick over in between).
bool IsRecord(const std::string& aActual, const std::string& aPrefix, const std::string& aTimeBefore,
              const std::string& aData) {
    // Read after the logging call has returned, so the record's time lies between the two moments.
    // Call this straight after logging: a record stamped in some second between the two would
    // match neither text.
    std::string after = IdLogDateTimeToStr(Now());
    return aActual == aPrefix + aTimeBefore + ": " + aData + "\r\n" ||
           aActual == aPrefix + after + ": " + aData + "\r\n";
}

// Covers credential names in three spellings of case, a name that only ends in Authorization, and
// a body line with the name in its middle. Only the first kind may be masked.
const std::string kRequest = "POST /v1/embeddings HTTP/1.1\r\n"
                             "Host: api.example\r\n"
                             "Authorization: Bearer sk-secret\r\n"
                             "api-key: 1234\r\n"
                             "PROXY-AUTHORIZATION: Basic dXNlcjpwYXNz\r\n"
                             "X-Authorization: visible\r\n"
                             "Content-Length: 30\r\n"
                             "\r\n"
                             "note Authorization: not a header";
// The mask replaces all that follows the colon, the blank included, and leaves the name in the
// sender's own case. Line breaks stay, so the request can still be read line by line.
const std::string kMasked = "POST /v1/embeddings HTTP/1.1\r\n"
                            "Host: api.example\r\n"
                            "Authorization:***\r\n"
                            "api-key:***\r\n"
                            "PROXY-AUTHORIZATION:***\r\n"
                            "X-Authorization: visible\r\n"
                            "Content-Length: 30\r\n"
                            "\r\n"
                            "note Authorization: not a header";

// ---------------------------------------------------------------------------------------------------
// Masking

TEST(CredentialMask, MasksEveryCredentialHeaderAndNothingElse) {
    EXPECT_EQ(detail::MaskCredentials(kRequest), kMasked);
    // The colon completes a name: the mask appears at once, even with no value behind it.
    EXPECT_EQ(detail::MaskCredentials("Authorization:"), "Authorization:***");
    // One letter short of a name is passed out rather than held back. Callers write each piece as
    // it comes, so the mask has to remember the unfinished name itself.
    EXPECT_EQ(detail::MaskCredentials("Authorizatio"), "Authorizatio");
    // A lone CR and a lone LF each end a value and start a new line, just as the CRLF pair does.
    EXPECT_EQ(detail::MaskCredentials("Api-Key: a\rApi-Key: b\nx"), "Api-Key:***\rApi-Key:***\nx");
}

// Whether the byte at aPos lies inside an ordinary (not a credential) line, past its first byte.
bool InsideOrdinaryLine(const std::string& aText, size_t aPos) {
    // Looks backwards from the byte before aPos, so a break at aPos itself counts as part of the
    // line it ends.
    size_t start = aText.find_last_of("\r\n", aPos == 0 ? 0 : aPos - 1);
    // With no break before aPos the line begins at 0; otherwise it begins one byte after the
    // break.
    start = (start == std::string::npos || aPos == 0) ? 0 : start + 1;
    // A cut at a line's first byte is a true line start, so exact masking is still expected there.
    // For aPos 0 the first test already holds, which keeps aText[aPos - 1] from being read in
    // front of the text.
    if (aPos == start || aPos >= aText.size() || aText[aPos - 1] == '\r' || aText[aPos - 1] == '\n')
        return false;
    // On the last line find_first_of gives npos; the length is then far too large and substr clips
    // it to the end of the text.
    std::string line = LowerCase(aText.substr(start, aText.find_first_of("\r\n", start) - start));
    // rfind with position 0 is a prefix test, so x-authorization counts as an ordinary line.
    for (const char* name : {"authorization:", "api-key:", "proxy-authorization:"})
        if (line.rfind(name, 0) == 0) return false;
    return true;
}

TEST(CredentialMask, CatchesHeadersSplitAtAnyByte) {
    // Runs from 0 to the full size, so an empty first piece and an empty second piece are covered
    // too.
    for (size_t cut = 0; cut <= kRequest.size(); ++cut) {
        // One mask object has to see both pieces in order, because the half-read name or value is
        // kept in it between calls. A new one for each cut keeps the cases apart.
        detail::TwynCredentialMask mask;
        std::string head = mask.Apply(std::string_view(kRequest).substr(0, cut));
        std::string out = head + mask.Apply(std::string_view(kRequest).substr(cut));
        for (const char* secret : {"sk-secret", "1234", "dXNlcjpwYXNz"})
            ASSERT_EQ(out.find(secret), std::string::npos) << secret << " in clear, split at " << cut;
        // A piece that starts inside an ordinary line may also be read as a line start, which can only
        // mask more of that line; every other split gives exactly the stream's masking.
        if (InsideOrdinaryLine(kRequest, cut))
            ASSERT_EQ(kMasked.rfind(head, 0), 0u) << cut;
        else
            ASSERT_EQ(out, kMasked) << "split at " << cut;
    }
    // With single bytes a name must be put together over many calls. The full text is not
    // compared, since each byte within an ordinary line begins a piece and may be read as a line
    // start.
    detail::TwynCredentialMask mask;
    std::string out;
    for (char c : kRequest)
        out += mask.Apply(std::string_view(&c, 1));
    EXPECT_EQ(out.find("sk-secret"), std::string::npos);
    EXPECT_EQ(out.find("dXNlcjpwYXNz"), std::string::npos);
}

TEST(CredentialMask, TreatsAPieceAfterAnUnfinishedLineAsAPossibleLineStart) {
    detail::TwynCredentialMask mask;
    // A JSON body has no line break at its end. If the next piece were read as the rest of that
    // line, its Api-Key header would go out in clear.
    EXPECT_EQ(mask.Apply("{\"a\":1}"), "{\"a\":1}");
    EXPECT_EQ(mask.Apply("Api-Key: k\r\n"), "Api-Key:***\r\n");
}

// ---------------------------------------------------------------------------------------------------
// Client log file

class LogFile : public testing::Test {
protected:
    // Leaves the log inactive, so that a test can still change options before it opens the file.
    void SetUp() override {
        FLog.SetFilename(FDir.File("client.log"));
        FLog.SetLogTime(false);
    }
    // Often called while the log is still active, so the tests rely on a record being in the file
    // once the logging call returns.
    std::string Content() { return test::ReadFileBytes(FDir.File("client.log")); }

    // Declared before FLog and so destroyed after it: the log goes first, then the folder that
    // holds its file.
    test::TempDir FDir;
    TwynIdLogFileClient FLog;
};

struct RecordCase {
    std::string Name;
    bool ReplaceCRLF;
    // Takes the log as an argument, because the table is built before the log of each case exists.
    std::function<void(TwynIdLogFileClient&, const std::string&)> Log;
    std::string Data;
    std::string Expected; // without time (LogTime off)
};

// Holds NUL, LF (10) and CR (13) among its 256 bytes, so a text-mode write or a stop at NUL would
// show up in the file.
std::string AllBytes() {
    std::string s;
    for (int i = 0; i < 256; ++i)
        s += char(i);
    return s;
}

TEST_F(LogFile, WritesByteExactRecords) {
    auto send = [](TwynIdLogFileClient& l, const std::string& d) {
        TIdBytes b = Bytes(d);
        l.Send(b);
    };
    auto recv = [](TwynIdLogFileClient& l, const std::string& d) {
        TIdBytes b = Bytes(d);
        l.Receive(b);
    };
    // With the time off a record is the direction, a blank, ": ", the data and CRLF. In
    // "a\r\nb\rc\nd" the pair has to be matched before the single characters, or it would become
    // <CR><LF> instead of <EOL>. The last case fixes the order of steps: with markers put in
    // first, no break would be left to end the Api-Key value, and "A: b" would be masked along
    // with it.
    const std::vector<RecordCase> cases = {
        {"SentBytesAsTheyWent", false, send, AllBytes(), "Sent : " + AllBytes() + "\r\n"},
        {"ReceivedBytesAsTheyCame", false, recv, AllBytes(), "Recv : " + AllBytes() + "\r\n"},
        {"LineBreakMarkers", true, send, "a\r\nb\rc\nd", "Sent : a<EOL>b<CR>c<LF>d\r\n"},
        {"RequestKeepsItsLineBreaks", false, send, kRequest, "Sent : " + kMasked + "\r\n"},
        {"MaskingBeforeMarkers", true, recv, "Api-Key: x\r\nA: b", "Recv : Api-Key:***<EOL>A: b\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Folder and log are new for each case, so neither file content nor mask state carries
        // over from the case before.
        test::TempDir dir;
        TwynIdLogFileClient log;
        log.SetFilename(dir.File("x.log"));
        log.SetLogTime(false);
        log.SetReplaceCRLF(c.ReplaceCRLF);
        log.SetActive(true);
        c.Log(log, c.Data);
        log.SetActive(false);
        EXPECT_EQ(test::ReadFileBytes(dir.File("x.log")), c.Expected);
    }
}

TEST_F(LogFile, RecordsCarryTheLocalTimeWhenLogTimeIsOn) {
    FLog.SetLogTime(true);
    FLog.SetActive(true);
    // Taken before Send, as the earlier of the two times that IsRecord accepts.
    std::string before = IdLogDateTimeToStr(Now());
    TIdBytes b = Bytes("ping");
    FLog.Send(b);
    FLog.SetActive(false);
    EXPECT_TRUE(IsRecord(Content(), "Sent ", before, "ping")) << Content();
    EXPECT_EQ(b, Bytes("ping")) << "the buffer passes on unchanged";
}

// The fixture has LogTime off, yet the records are expected to carry a time: these four entry
// points stamp it whatever that option says.
TEST_F(LogFile, MessageEntryPointsStampTheTimeAndMaskCredentials) {
    FLog.SetActive(true);
    struct Entry {
        std::function<void(const std::string&)> Log;
        std::string Prefix;
    };
    const std::vector<Entry> entries = {
        {[this](const std::string& t) { FLog.LogSendString(t); }, "Sent "},
        {[this](const std::string& t) { FLog.LogRecvString(t); }, "Recv "},
        {[this](const std::string& t) { FLog.LogSendDecodedString(t); }, "Sent "},
        {[this](const std::string& t) { FLog.LogRecvDecodedString(t); }, "Recv "},
    };
    for (const auto& e : entries) {
        // Records are appended to one file, so the new one is whatever lies beyond the length read
        // here.
        std::string start = Content();
        std::string before = IdLogDateTimeToStr(Now());
        e.Log(kRequest);
        std::string record = Content().substr(start.size());
        EXPECT_TRUE(IsRecord(record, e.Prefix, before, kMasked)) << record;
    }
}

TEST_F(LogFile, StatusRecordsMarkConnectAndDisconnect) {
    FLog.SetActive(true);
    // Never opened: the status records come from the calls themselves and need no live socket.
    TIdTCPConnection connection;
    FLog.Connect(&connection);
    FLog.Disconnect();
    EXPECT_EQ(Content(), "Stat Connected.\r\nStat Disconnected.\r\n");
}

TEST_F(LogFile, LogsTheTrafficOfAConnectionItIsAttachedTo) {
    test::LoopbackPeer peer("silent", {"--data", "ready"});
    FLog.SetReplaceCRLF(false);
    FLog.SetActive(true);
    TIdTCPClient client;
    // Attached before Connect, as the Connected record is written while the connection opens.
    client.SetIntercept(&FLog);
    client.Connect("127.0.0.1", peer.Port());
    client.IOHandler()->Write("GET / HTTP/1.1\r\nProxy-Authorization: Basic eDp5\r\n\r\n");
    // Asks for exactly the five bytes of "ready", so the read neither returns early nor waits for
    // more from a quiet peer.
    EXPECT_EQ(client.IOHandler()->ReadString(5), "ready");
    client.Disconnect();
    // Three line breaks follow the masked header: its own, the blank line that ends the request,
    // and the one that closes the record.
    EXPECT_EQ(Content(), "Stat Connected.\r\n"
                         "Sent : GET / HTTP/1.1\r\nProxy-Authorization:***\r\n\r\n\r\n"
                         "Recv : ready\r\n"
                         "Stat Disconnected.\r\n");
}

TEST_F(LogFile, ThreadsLoggingAtOnceLeaveWholeRecords) {
    FLog.SetActive(true);
    const int threads = 4, perThread = 1000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([this, t] {
            for (int i = 0; i < perThread; ++i) {
                std::string text =
                    "T" + std::to_string(t) + " #" + std::to_string(i) + " " + std::string(200, 'x');
                // Mixes the entry points by i % 3, so raw buffers and time-stamped texts compete
                // for the same file.
                if (i % 3 == 0) {
                    TIdBytes b = Bytes(text);
                    FLog.Send(b);
                } else if (i % 3 == 1) {
                    FLog.LogRecvDecodedString(text);
                } else {
                    FLog.LogSendString(text);
                }
            }
        });
    }
    for (auto& w : workers)
        w.join();
    FLog.SetActive(false);

    std::string content = Content();
    // The number expected next from each thread. Threads may interleave freely, but the records of
    // one thread must keep their order.
    std::vector<int> next(threads, 0);
    size_t pos = 0, count = 0;
    while (pos < content.size()) {
        // The logged texts hold no line break, so the next CRLF is always a record's end.
        size_t end = content.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos) << "a record without its line end";
        std::string line = content.substr(pos, end - pos);
        // "Sent "/"Recv ", the time (none, or one without ": " in it), ": T<thread> #<n> " and the x's.
        size_t text = line.find(": T");
        ASSERT_TRUE((line.rfind("Sent ", 0) == 0 || line.rfind("Recv ", 0) == 0) && text != std::string::npos)
            << line;
        // For "Sent : T2 #15 xxx" text is 5, the thread digit is at 8, hash is 9 and blank is 13,
        // so the number is the two characters from 11. The check hash == text + 4 holds only for
        // one-digit thread numbers.
        size_t hash = line.find(" #", text);
        size_t blank = line.find(' ', hash + 2);
        ASSERT_TRUE(hash == text + 4 && blank != std::string::npos) << line;
        ASSERT_EQ(line.substr(blank + 1), std::string(200, 'x')) << line;
        int t = line[text + 3] - '0';
        ASSERT_TRUE(t >= 0 && t < threads) << line;
        EXPECT_EQ(std::stoi(line.substr(hash + 2, blank - hash - 2)), next[size_t(t)]++)
            << "records of one thread out of order";
        pos = end + 2;
        ++count;
    }
    // 4 threads with 1000 records each give 4000; a lost record at the end of a thread's run would
    // be noticed only here.
    EXPECT_EQ(count, size_t(threads * perThread));
}

TEST_F(LogFile, FileErrorsReachTheCallerAndReleaseTheLock) {
    TwynIdLogFileClient missing;
    // The parent folders do not exist, so creating the file fails and the log must stay inactive.
    missing.SetFilename(FDir.File("no/such/folder/x.log"));
    EXPECT_THROW(missing.SetActive(true), EFCreateError);
    EXPECT_FALSE(missing.Active());

    TwynIdLogFileClient full;
    // On Linux this device can be opened but fails each write for lack of space, so the error
    // comes from logging and not from SetActive.
    full.SetFilename("/dev/full");
    full.SetLogTime(false);
    full.SetActive(true);
    EXPECT_THROW(full.LogSendDecodedString("a"), EWriteError);
    // Another thread gets its own error, not a lock left held by the first failure.
    std::thread other([&] {
        TIdBytes b = Bytes("b");
        EXPECT_THROW(full.Send(b), EWriteError);
    });
    // If the first failure had left the lock held, the other thread would block and this join
    // would not return.
    other.join();
}

// ---------------------------------------------------------------------------------------------------
// Server log file

class ServerLog : public testing::Test {
protected:
    // Unlike the client fixture this one activates the log at once, so tests only have to accept
    // connections.
    void SetUp() override {
        FLog.SetFilename(FDir.File("server.log"));
        FLog.SetLogTime(false);
        FLog.SetReplaceCRLF(false);
        FLog.SetActive(true);
    }
    std::string Content() { return test::ReadFileBytes(FDir.File("server.log")); }

    test::TempDir FDir;
    TwynIdLogFileServer FLog;
};

TEST_F(ServerLog, RecordsOfAnUnknownPeerBeginWithZeroAddress) {
    // Without a connection there is no address to print and, as the expected file shows, no
    // Connected record either.
    auto intercept = FLog.Accept(nullptr);
    TIdBytes b = Bytes("hi");
    intercept->Receive(b);
    EXPECT_EQ(Content(), "0.0.0.0:0 Recv : hi\r\n");
}

TEST_F(ServerLog, RecordsCarryThePeerAndMaskEachDirectionAsAStream) {
    test::LoopbackPeer peer("silent", {"--data", "ready"});
    TIdTCPClient connection;
    connection.Connect("127.0.0.1", peer.Port());

    // The Connected record comes from Accept itself; the test makes no separate Connect call on
    // the intercept.
    auto intercept = FLog.Accept(&connection);
    const std::string id = "127.0.0.1:" + std::to_string(peer.Port()) + " ";
    // A header split across two reads is still masked.
    TIdBytes first = Bytes("GET / HTTP/1.1\r\nAuthoriz"), second = Bytes("ation: Bearer t\r\n\r\n");
    // This record is on disk, ending in "Authoriz", before the rest of the name arrives. The next
    // one therefore has to start with "ation:***", which needs state kept from one read to the
    // next.
    intercept->Receive(first);
    intercept->Receive(second);
    TIdBytes out = Bytes("HTTP/1.1 200 OK\r\n\r\n");
    intercept->Send(out);
    intercept->Disconnect();
    connection.Disconnect();
    EXPECT_EQ(Content(), id + "Stat Connected.\r\n" + id + "Recv : GET / HTTP/1.1\r\nAuthoriz\r\n" + id +
                             "Recv : ation:***\r\n\r\n\r\n" + id + "Sent : HTTP/1.1 200 OK\r\n\r\n\r\n" + id +
                             "Stat Disconnected.\r\n");
}

TEST_F(ServerLog, TokenRequestsAndAnswersAreMasked) {
    auto intercept = FLog.Accept(nullptr);
    // A form field split across two reads is still masked; the other fields stay readable.
    TIdBytes first = Bytes("POST /wyn/oauth2/token HTTP/1.1\r\n\r\ngrant_type=authorization_code&co"),
             second = Bytes("de=c0de&client_id=app&client_secret=s3cr3t&code_verifier=v");
    // The cut falls inside the field name, "co" and then "de=c0de", so neither piece alone shows
    // the name code.
    intercept->Receive(first);
    intercept->Receive(second);
    TIdBytes signIn = Bytes("request_type=sign-in&username=ann&password=pw&id=1");
    intercept->Receive(signIn);
    // The two tokens are written with and without a blank after the colon, and both spellings must
    // be masked.
    TIdBytes answer = Bytes("{\"token_type\":\"Bearer\",\"access_token\":\"a1\",\"refresh_token\": \"r1\"}");
    intercept->Send(answer);
    const std::string content = Content();
    // The verifier is looked up as "=v", since a plain v also occurs in the Recv of the record
    // prefix.
    for (const char* secret : {"c0de", "s3cr3t", "=v", "pw", "a1", "r1"})
        EXPECT_EQ(content.find(secret), std::string::npos) << secret << " in " << content;
    // Masking goes by exact names: token_type keeps its value, while access_token keeps its quotes
    // around the mask.
    for (const char* kept : {"grant_type=authorization_code", "client_id=app", "username=ann",
                             "\"token_type\":\"Bearer\"", "\"access_token\":\"***\""})
        EXPECT_NE(content.find(kept), std::string::npos) << kept << " not in " << content;
}

TEST_F(ServerLog, CredentialsInRequestPathsAreMasked) {
    // %2F and %3F inside a segment do not end it; only a real slash, question mark or blank does.
    // So "us%2Fer/p%3Fw" gives two masks and "?x=1" stays readable. A path with a single segment
    // gets one mask.
    struct Case {
        std::string In, Out;
    } cases[] = {
        {"GET /wyn/auth/url/us%2Fer/p%3Fw HTTP/1.1\r\n", "GET /wyn/auth/url/***/*** HTTP/1.1\r\n"},
        {"GET /wyn/req/auth/session/user/pass?x=1 HTTP/1.1\r\n",
         "GET /wyn/req/auth/session/***/***?x=1 HTTP/1.1\r\n"},
        {"GET /wyn/auth/session/0123ABCD HTTP/1.1\r\n", "GET /wyn/auth/session/*** HTTP/1.1\r\n"},
        {"GET /wyn/req/auth/session/only HTTP/1.1\r\n", "GET /wyn/req/auth/session/*** HTTP/1.1\r\n"},
        {"GET /wyn/other/u/p HTTP/1.1\r\n", "GET /wyn/other/u/p HTTP/1.1\r\n"},
    };
    std::string expected;
    for (const Case& c : cases) {
        // Each request gets its own intercept, so no case is read as the continuation of the one
        // before.
        auto intercept = FLog.Accept(nullptr);
        TIdBytes b = Bytes(c.In);
        intercept->Receive(b);
        expected += "0.0.0.0:0 Recv : " + c.Out + "\r\n";
    }
    EXPECT_EQ(Content(), expected);
}

TEST_F(ServerLog, ConnectionsLoggingAtOnceLeaveWholeRecords) {
    const int connections = 3, perConnection = 500;
    std::vector<TOwned<TIdConnectionIntercept>> intercepts;
    // Accepted on the test's own thread before any worker starts, so the vector no longer changes
    // while the workers index it.
    for (int c = 0; c < connections; ++c)
        intercepts.push_back(FLog.Accept(nullptr));
    std::vector<std::thread> workers;
    for (int c = 0; c < connections; ++c) {
        workers.emplace_back([&, c] {
            for (int i = 0; i < perConnection; ++i) {
                TIdBytes b = Bytes("C" + std::to_string(c) + std::string(100, 'y'));
                intercepts[size_t(c)]->Send(b);
            }
        });
    }
    for (auto& w : workers)
        w.join();
    std::string content = Content();
    auto isRecord = [](const std::string& r) {
        // 10 characters of peer prefix, 5 of "Sent " and 2 of ": " put the C at 17, the digit at
        // 18, the y's at 19 to 118 and CRLF at 119, 121 in all. The digit range 0 to 2 has to
        // follow the number of connections.
        return r.size() == 121 && r.rfind("0.0.0.0:0 Sent : C", 0) == 0 && r[18] >= '0' && r[18] <= '2' &&
               r.substr(19, 100) == std::string(100, 'y') && r.substr(119) == "\r\n";
    };
    size_t count = 0;
    // count goes up in the loop header and pos in the body, so a record is counted only after it
    // has passed its checks.
    for (size_t pos = 0; pos < content.size(); ++count) {
        size_t end = content.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos);
        ASSERT_TRUE(isRecord(content.substr(pos, end + 2 - pos))) << content.substr(pos, end - pos);
        pos = end + 2;
    }
    // 3 connections with 500 records each make 1500.
    EXPECT_EQ(count, size_t(connections * perConnection));
}

} // namespace
