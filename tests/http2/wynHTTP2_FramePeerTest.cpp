// The framer against independent HTTP/2 code: frame sequences made by Debian's python3-hyperframe read
// the same whole, octet by octet and in random pieces; what our writer writes hyperframe parses; and
// python3-h2's client holds whole conversations with a reader/writer pair wired as a server.
#include "http2/wynHTTP2_Frame.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "FrameTestSupport.h"
#include "support/TestSupport.h"

// POSIX leaves it to the program to declare this; posix_spawn gets it so that the client inherits
// our environment.
extern char** environ;

namespace wyn {
namespace {

using namespace test;

// Starts an interpreter and lets the import decide, so one missing module is enough to answer
// false.
bool HavePeers() {
    return RunCommand({SystemPython(), "-c", "import h2, hyperframe, hpack"}).ExitCode == 0;
}

// A macro and not a function because FAIL and GTEST_SKIP return from the function they stand in,
// which has to be the test body. On a developer's machine missing modules skip the test; under CI
// they fail it, so that it cannot drop out unnoticed.
#define WYN_REQUIRE_H2_PEERS()                                                                               \
    do {                                                                                                     \
        if (!HavePeers()) {                                                                                  \
            if (RunningUnderCI()) FAIL() << "python3-h2 / python3-hyperframe missing under CI";              \
            GTEST_SKIP() << "python3-h2 / python3-hyperframe missing";                                       \
        }                                                                                                    \
    } while (0)

// A newline at the end adds no empty line: "a\nb\n" gives two entries.
std::vector<std::string> OutputLines(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// Compares only the start of the line. "write", "data" and "fragment" lines are not in the list,
// so they are left out when a trace is held against the corpus; the body still shows in the
// "stream" line.
bool IsFrameEvent(const std::string& l) {
    for (const char* p : {"settings", "ping", "window", "headers", "stream", "continuation", "priority",
                          "rst", "goaway", "push"})
        if (l.rfind(p, 0) == 0) return true;
    return false;
}

TEST(HTTP2Peers, HyperframeCorpusReadsTheSameInAnyPieces) {
    WYN_REQUIRE_H2_PEERS();
    CommandResult r = RunCommand({SystemPython(), PeersDir() + "/h2_frames.py", "corpus"});
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
    struct Case {
        std::string Name;
        TBytes Input;
        std::vector<std::string> Expect;
    };
    std::vector<Case> cases;
    // The script prints "case NAME", then one "hex" line with the input and an "expect" line for
    // each event. The "case" line has to come first, because the other two fill in the last case
    // added.
    for (const std::string& l : OutputLines(r.Output)) {
        if (l.rfind("case ", 0) == 0)
            cases.push_back({l.substr(5), {}, {}});
        else if (l.rfind("hex ", 0) == 0)
            cases.back().Input = Hex(l.substr(4));
        else if (l.rfind("expect ", 0) == 0)
            cases.back().Expect.push_back(l.substr(7));
    }
    // Without this a script that printed nothing would let the test pass.
    ASSERT_GE(cases.size(), 5u);
    auto server = [](TwynHTTP2_Frame& f) { f.SetFrameRole(h2frServerRead); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The whole feeding is the reference: the other feedings must repeat its trace, "write"
        // lines included, and its frame events must be those the corpus expects.
        Outcome whole = Feed(server, c.Input, 0);
        EXPECT_EQ(whole.Error, "");
        for (uint32_t seed : {1u, 2u, 3u}) {
            Outcome random = Feed(server, c.Input, 2, seed);
            EXPECT_EQ(random.Trace, whole.Trace);
            EXPECT_EQ(random.Error, whole.Error);
        }
        Outcome bytes = Feed(server, c.Input, 1);
        EXPECT_EQ(bytes.Trace, whole.Trace);
        std::vector<std::string> events;
        for (const std::string& l : whole.Trace)
            if (IsFrameEvent(l)) events.push_back(l);
        EXPECT_EQ(events, c.Expect);
    }
}

TEST(HTTP2Peers, HyperframeParsesWhatWeWrite) {
    WYN_REQUIRE_H2_PEERS();
    TwynHTTP2_Frame w;
    w.SetFrameRole(h2frServerWrite);
    std::string hex;
    // Each block handed out becomes one line of hex for the script, which may therefore find
    // several frames on a line.
    w.OnWriteBytes = [&](TObject*, const TBytes& b) { hex += ToHex(b) + "\n"; };
    w.Frame_Settings().EnablePush = false;
    w.Frame_Settings().MaxConcurrentStreams = 100;
    w.Frame_Settings().WriteBytes();
    auto& h = w.Frame_Headers();
    h.StreamIdentifier = 1;
    // Fields are given as "Name: value". The expected output below shows the name in lower case,
    // as HTTP/2 demands of field names.
    h.Headers.Add(":status: 200");
    h.Headers.Add("Content-Type: text/plain");
    std::string big;
    // The value forces the block beyond one frame of 16384 octets, so that HEADERS has to go on in
    // a CONTINUATION.
    for (int i = 0; i < 30000; ++i)
        big += char('!' + (i * 7919) % 90); // too varied to shrink below 16384
    h.Headers.Add("x-big: " + big);
    h.WriteBytes();
    auto& p = w.Frame_PushPromise();
    p.StreamIdentifier = 1;
    // The writer asks its owner for the promised identifier; a server promises even ones.
    p.OnRequestPromisedStreamId = [](TObject*, int32_t& id) { id = 2; };
    p.Headers.Add(":method: GET");
    p.Headers.Add(":path: /style.css");
    p.WriteBytes();
    // Both windows are opened wide, the stream's by the initial size and the connection's through
    // stream 0, so flow control holds nothing back here.
    w.SetWriteDataFramesInitialWindowSize(1 << 20);
    w.SetWriteDataFramesWindowSize(0, 1 << 20);
    auto& d = w.Frame_Data();
    d.StreamIdentifier = 1;
    // 20000 octets are cut into 16384 + 3616, with END_STREAM on the second frame only.
    d.Data = TBytes(20000, 'x');
    d.EndStream = true;
    d.WriteBytes();
    w.Frame_Ping().SetPayLoad(Text("pingpong"));
    w.Frame_Ping().ACK = true;
    w.Frame_Ping().WriteBytes();
    w.Frame_WindowUpdate().StreamIdentifier = 3;
    w.Frame_WindowUpdate().WindowSizeIncrement = 4096;
    w.Frame_WindowUpdate().WriteBytes();
    w.Frame_RSTStream().StreamIdentifier = 3;
    w.Frame_RSTStream().ErrorCode = h2erCANCEL;
    w.Frame_RSTStream().WriteBytes();
    w.Frame_GoAway().LastStreamid = 3;
    w.Frame_GoAway().ErrorCode = h2erNO_ERROR;
    w.Frame_GoAway().AdditionalDebugData = "bye";
    w.Frame_GoAway().WriteBytes();
    CommandResult r = RunCommand({SystemPython(), PeersDir() + "/h2_frames.py", "parse"}, hex);
    // Only the start of the output is shown on failure, as the hex could run to tens of thousands
    // of characters.
    ASSERT_EQ(r.ExitCode, 0) << r.Output.substr(0, 3000);
    // The script prints the first 40 characters of the value, so the comparison uses as many.
    std::string big40 = big.substr(0, 40);
    // One line per frame, in the order written. HEADERS shows no END_HEADERS since the
    // CONTINUATION carries it, and both belong to one block, so the fields appear only on the
    // second line.
    EXPECT_EQ(OutputLines(r.Output),
              (std::vector<std::string>{
                  "SettingsFrame 0 [] 2=0,3=100",
                  "HeadersFrame 1 []",
                  "ContinuationFrame 1 [END_HEADERS] :status=200;content-type=text/plain;x-big=" + big40,
                  "PushPromiseFrame 1 [END_HEADERS] promised=2 :method=GET;:path=/style.css",
                  "DataFrame 1 [] len=16384",
                  "DataFrame 1 [END_STREAM] len=3616",
                  "PingFrame 0 [ACK] 70696e67706f6e67",
                  "WindowUpdateFrame 3 [] inc=4096",
                  "RstStreamFrame 3 [] code=8",
                  "GoAwayFrame 0 [] code=0 last=3 debug=bye",
              }));
}

// ---------------------------------------------------------------------------------------------------
// Conversations with python3-h2's client

// The client runs on one end of a socket pair (no network at all); we are the server on the other.
class H2Conversation {
public:
    // Starts the client with its standard input on one end of the socket pair, which it uses in
    // both directions, and its output and errors on a pipe. Then it wires a reading and a writing
    // framer to our end. Nothing is sent before Run.
    explicit H2Conversation(const std::vector<std::string>& args) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) throw std::runtime_error("socketpair");
        FSocket = sv[0];
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The file actions run in the child in the order they are added here.
        posix_spawn_file_actions_adddup2(&fa, sv[1], 0);
        // The child must not keep a copy of our end, or closing it here would not end the
        // connection for the client.
        posix_spawn_file_actions_addclose(&fa, sv[0]);
        std::vector<std::string> argv = {SystemPython(), PeersDir() + "/h2_client.py"};
        argv.insert(argv.end(), args.begin(), args.end());
        // These pointers lead into the strings of argv, which may not change until the child has
        // been started; the list has to end with a null.
        std::vector<char*> cargv;
        for (auto& a : argv)
            cargv.push_back(a.data());
        cargv.push_back(nullptr);
        int pipefd[2];
        if (pipe(pipefd) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
        posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
        posix_spawn_file_actions_addclose(&fa, pipefd[0]);
        // posix_spawn does not search PATH, so the first argument has to be the interpreter's
        // path.
        if (posix_spawn(&FPid, cargv[0], &fa, nullptr, cargv.data(), environ) != 0)
            throw std::runtime_error("spawn");
        posix_spawn_file_actions_destroy(&fa);
        // Our copies of the client's ends must go: while they are open, neither recv nor the read
        // of the pipe would ever report the end.
        close(sv[1]);
        close(pipefd[1]);
        FOutput = pipefd[0];

        FReader.SetFrameRole(h2frServerRead);
        FWriter.SetFrameRole(h2frServerWrite);
        // Both framers send on the same socket, as the reader writes frames of its own, such as
        // window updates.
        auto send = [this](TObject*, const TBytes& b) { Send(b); };
        FReader.OnWriteBytes = send;
        FWriter.OnWriteBytes = send;
        // A stream is forgotten once both directions have ended. The reader sees only the client's
        // side, so the writer has to tell it when ours ends; otherwise the finished streams would
        // still be counted at the end of the test.
        FWriter.OnStreamSendEnded = [this](TObject*, int32_t id) { FReader.StreamSendEnded(id); };
        FReader.OnReadFrameSettings = [this](TObject*, TwynHTTP2_Frame_Settings& s) {
            // An acknowledgement gets no answer, or the two sides would acknowledge each other for
            // ever.
            if (s.ACK) return;
            // The client's values are put to use before the acknowledgement goes out, since that
            // tells the client they are in force. The table size binds our encoder, because the
            // client's decoder has to keep the same table.
            FWriter.SetWriteDataFramesInitialWindowSize(s.InitialWindowSize);
            FWriter.HPACK().SetDynamicTableSizeLimit(s.HeaderTableSize);
            // A frame object of its own, so the ACK flag does not stay set in the one the writer
            // keeps.
            TwynHTTP2_Frame_Settings ack(h2frServerWrite);
            ack.ACK = true;
            ack.OnWriteBytes = [this](TObject*, const TBytes& b) { Send(b); };
            ack.WriteBytes();
        };
        FReader.OnReadFramePing = [this](TObject*, TwynHTTP2_Frame_Ping& p) {
            // As with SETTINGS, only a ping that is not itself an answer is answered, with the
            // same eight octets.
            if (p.ACK) return;
            FWriter.Frame_Ping().ACK = true;
            FWriter.Frame_Ping().SetPayLoad(p.PayLoad());
            FWriter.Frame_Ping().WriteBytes();
        };
        FReader.OnReadFrameWindowUpdate = [this](TObject*, TwynHTTP2_Frame_WindowUpdate& u) {
            // Stream 0 stands for the connection. Raising a window may send queued DATA at once,
            // from within this event.
            FWriter.SetWriteDataFramesWindowSize(u.StreamIdentifier, u.WindowSizeIncrement);
        };
        FReader.OnReadFrameGoAway = [this](TObject*, TwynHTTP2_Frame_GoAway&) { FGoAway = true; };
        FReader.OnReadFrameContinuation = [this](TObject*, TwynHTTP2_Frame_Continuation&) {
            ++FContinuations;
        };
        // Stays true once one padded frame has been seen.
        FReader.OnReadFrameData = [this](TObject*, TwynHTTP2_Frame_Data& d) { FPadded |= d.Padded; };
        FReader.OnReadStreamResponse = [this](TObject*, const TwynHTTP2_StreamResponse& s) { Respond(s); };
    }

    // Run sets the socket and the process id to -1 when it is done with them, so nothing is closed
    // or killed twice. If Run was left early, the client is killed and then waited for, so that it
    // does not stay behind as a zombie.
    ~H2Conversation() {
        if (FSocket >= 0) close(FSocket);
        if (FOutput >= 0) close(FOutput);
        if (FPid > 0) {
            kill(FPid, SIGKILL);
            waitpid(FPid, nullptr, 0);
        }
    }

    // Serves until the client closes; returns its exit code.
    int Run() {
        // Our connection preface: an empty SETTINGS frame.
        TwynHTTP2_Frame_Settings settings(h2frServerWrite);
        settings.OnWriteBytes = [this](TObject*, const TBytes& b) { Send(b); };
        settings.WriteBytes();
        static const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
        std::string preface;
        // The whole conversation has 30 seconds. Each poll waits one second at most, so the limit
        // is noticed even when neither side sends.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            // The client's output is read along with the socket: a full pipe would block the
            // client and stall the conversation.
            pollfd p[2] = {{FSocket, POLLIN, 0}, {FOutput, POLLIN, 0}};
            if (poll(p, 2, 1000) < 0) break;
            if (p[1].revents & (POLLIN | POLLHUP)) {
                char buf[4096];
                ssize_t n = read(FOutput, buf, sizeof buf);
                if (n > 0) FLog.append(buf, size_t(n));
            }
            if (!(p[0].revents & (POLLIN | POLLHUP))) continue;
            uint8_t buf[65536];
            ssize_t n = recv(FSocket, buf, sizeof buf, 0);
            // Zero means that the client closed its end; an error ends the loop as well.
            if (n <= 0) break;
            // The preface may arrive in several reads, and the first frames may share a read with
            // its last octets. Only what follows the 24 octets goes to the reader, which never
            // sees the preface.
            size_t at = 0;
            while (preface.size() < kPreface.size() && at < size_t(n))
                preface += char(buf[at++]);
            if (preface.size() == kPreface.size() && at < size_t(n)) {
                // Stored before it is read, so the recording is complete even when the reader
                // throws.
                FReceived.insert(FReceived.end(), buf + at, buf + n);
                FReader.ReadBytes(buf + at, size_t(n) - at);
            }
        }
        EXPECT_EQ(preface, kPreface);
        // Closing our end ends a client still waiting (a stalled conversation fails instead of hanging).
        close(FSocket);
        FSocket = -1;
        int status = 0;
        waitpid(FPid, &status, 0);
        FPid = -1;
        char buf[4096];
        for (ssize_t n; (n = read(FOutput, buf, sizeof buf)) > 0;)
            FLog.append(buf, size_t(n));
        // A client ended by a signal gives -1, which the test cannot mistake for success.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    const std::string& Log() const { return FLog; }
    // What the client sent after its preface (the fuzz seeds of the reader are such recordings).
    const TBytes& Received() const { return FReceived; }
    TwynHTTP2_Frame& Reader() { return FReader; }
    TwynHTTP2_Frame& Writer() { return FWriter; }
    bool GoAway() const { return FGoAway; }
    int Continuations() const { return FContinuations; }
    bool SawPadding() const { return FPadded; }

private:
    // send may take only part of the octets, so the loop goes on from where it stopped.
    // MSG_NOSIGNAL turns a client that has gone into an error here; without it a SIGPIPE would end
    // the whole test program.
    void Send(const TBytes& b) {
        for (size_t at = 0; at < b.size();) {
            ssize_t n = send(FSocket, b.data() + at, b.size() - at, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send");
            at += size_t(n);
        }
    }

    // GET /size/N answers N octets; GET /echo-headers answers with a large header; a POST answers
    // with the length and checksum of its body.
    void Respond(const TwynHTTP2_StreamResponse& s) {
        const TStringList& req = s.Frame_Headers()->Headers;
        std::string path = req.Values(":path");
        std::string body;
        auto& h = FWriter.Frame_Headers();
        h.StreamIdentifier = s.StreamIdentifier();
        // The DATA frame below ends the stream, even for an empty body.
        h.EndStream = false;
        // The writer keeps one HEADERS object for all answers, so the fields of the previous
        // answer have to go first.
        h.Headers.Clear();
        h.Headers.Add(":status: 200");
        if (req.Values(":method") == "POST") {
            const TBytes& data = s.Frame_Data()->Data;
            // The sum wraps at 32 bits, and the client has to compute it the same way: the body
            // "ab" gives 97 * 31 + 98 = 3105, so the answer is "2:3105".
            uint32_t sum = 0;
            for (uint8_t c : data)
                sum = sum * 31 + c;
            body = std::to_string(data.size()) + ":" + std::to_string(sum);
        } else if (path.rfind("/size/", 0) == 0) {
            // Six characters are the prefix, so "/size/100" leaves "100"; anything that is no
            // number throws.
            size_t n = std::stoul(path.substr(6));
            for (size_t i = 0; i < n; ++i)
                body += char('a' + i % 26);
        } else if (path == "/echo-headers") {
            // The length of the received x-big value is appended, which lets the client see that
            // its own large header arrived whole.
            h.Headers.Add("x-echo: " + std::string(20000, 'e') + std::to_string(req.Values("x-big").size()));
        }
        h.Headers.Add("content-length: " + std::to_string(body.size()));
        h.WriteBytes();
        auto& d = FWriter.Frame_Data();
        d.StreamIdentifier = s.StreamIdentifier();
        d.Data = TBytes(body.begin(), body.end());
        d.EndStream = true;
        d.WriteBytes();
    }

    int FSocket = -1;
    int FOutput = -1;
    pid_t FPid = -1;
    std::string FLog;
    TBytes FReceived;
    bool FGoAway = false;
    int FContinuations = 0;
    bool FPadded = false;
    TwynHTTP2_Frame FReader, FWriter;
};

// The name also becomes part of the test's name and the name of the seed file, so it may hold only
// letters, digits and underscores.
struct ConversationCase {
    const char* Name;
    std::vector<std::string> Args;
};

// Makes googletest print the name of the parameter and not its raw octets.
void PrintTo(const ConversationCase& c, std::ostream* os) {
    *os << c.Name;
}

class HTTP2Conversations : public testing::TestWithParam<ConversationCase> {};

TEST_P(HTTP2Conversations, H2ClientCompletesWithoutProtocolErrors) {
    WYN_REQUIRE_H2_PEERS();
    H2Conversation c(GetParam().Args);
    int code = c.Run();
    EXPECT_EQ(code, 0) << c.Log();
    // The exit code alone would not show that the client got as far as checking its responses.
    EXPECT_NE(c.Log().find("all responses ok"), std::string::npos) << c.Log();
    EXPECT_TRUE(c.GoAway());
    const auto& args = GetParam().Args;
    // The two options must leave their mark in the frames, and without them the mark must be
    // absent. This shows that the case really took the path it is named for.
    bool big = std::find(args.begin(), args.end(), "--big-headers") != args.end();
    bool pad = std::find(args.begin(), args.end(), "--pad") != args.end();
    EXPECT_EQ(c.Continuations() > 0, big);
    EXPECT_EQ(c.SawPadding(), pad);
    // Every stream ended both ways: nothing is left behind.
    EXPECT_EQ(c.Reader().Streams().Count(), 0);
    EXPECT_EQ(c.Reader().ReadStreamFrames().Count(), 0);
    EXPECT_EQ(c.Writer().WriteDataFrames().Count(), 0);
    // With the variable set, each case also leaves its recording as a seed file. The length 3 is
    // given because the prefix starts with a NUL, at which a plain literal would end.
    if (const char* dir = std::getenv("WYN_HTTP2_SEED_DIR"))
        WriteFileBytes(std::string(dir) + "/" + GetParam().Name,
                       std::string("\0\x05\x0b", 3) + std::string(c.Received().begin(), c.Received().end()));
}

INSTANTIATE_TEST_SUITE_P(
    Peers, HTTP2Conversations,
    testing::Values(ConversationCase{"DefaultWindows", {"--window", "65535"}},
                    ConversationCase{"SmallWindows", {"--window", "1000"}},
                    ConversationCase{"PaddedUploads", {"--window", "4096", "--pad", "17"}},
                    ConversationCase{"TinyWindowLargeHeaders",
                                     {"--window", "100", "--pad", "3", "--big-headers"}}),
    [](const testing::TestParamInfo<ConversationCase>& i) { return std::string(i.param.Name); });

} // namespace
} // namespace wyn
