// The server's HTTP/1 side against raw loopback clients that behave as an attacker would, on both I/O
// models (a thread per connection and the completion port): answers that are never read, logins that
// must come before anything is stored, forwarding targets, framing of kept-alive connections.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "OpenSSLTestSupport.h"
#include "ServerTestSupport.h"
#include "server/wynWebSocket_Server.h"
#include "server/wynWebSocket_Server_HandShake.h"
#include "support/TestSupport.h"

namespace wyn {
namespace {

using test::TClient;
using test::WaitFor;

// unique_ptr calls this just for a non-null pointer, so there is no null check. The server is made
// inactive before it is freed, also when a failed ASSERT leaves the test early. Whatever its
// handlers capture by reference must be declared before the server, so that it is destroyed after
// it.
struct TStopAndFree {
    void operator()(TwynWSHTTPServer* aServer) const {
        aServer->SetActive(false);
        TObject::Free(aServer);
    }
};
using TServerPtr = std::unique_ptr<TwynWSHTTPServer, TStopAndFree>;

// Text for the failure traces. Any value other than iohIOCP reads as the thread model, so a third
// model would need a branch here and in the suite's name generator at the end.
const char* ModelName(TwsIOHandler aKind) {
    return aKind == iohIOCP ? "completion port" : "thread per connection";
}

// Each test runs once for each I/O model, which arrives as GetParam(). Start fills the members
// below, and a test that loops calls it again for a fresh server, so Port and the two baselines
// describe the latest server.
class ServerHTTP1 : public ::testing::TestWithParam<TwsIOHandler> {
protected:
    // A server on a free loopback port with the model of the test; aSetUp runs before it starts.
    TServerPtr Start(const std::function<void(TwynWSHTTPServer&)>& aSetUp = {}) {
        // Owned from the first moment, so an exception in aSetUp or in the activation still stops
        // and frees the server.
        TServerPtr s(new TwynWSHTTPServer(nullptr));
        s->SetNotifyEvents(neNoSync);
        Port = test::FreeLoopbackPort();
        s->SetPort(Port);
        s->IOHandlerOptions().IOHandlerType = GetParam();
        if (GetParam() == iohIOCP) s->IOHandlerOptions().IOCP().IOCPThreads = 2;
        // Runs after the port and the model are set, so a test can override them, and before the
        // activation, so handlers and options are in place before the first connection.
        if (aSetUp) aSetUp(*s);
        s->SetActive(true);
        // Counted once the server is active and before any client of the test connects. The
        // threads and the listening socket the server already has belong to the baseline, and what
        // comes on top later is due to connections.
        BaseThreads = test::ThreadsNow();
        BaseDescriptors = test::DescriptorsNow();
        return s;
    }
    // Every connection's thread and descriptor given back.
    bool BackToBaseline() {
        // The comparison is "at most", since a count may also settle below the baseline. The
        // clients live in this same process, so a test closes its own socket before it calls this,
        // or that descriptor would keep the count up.
        return WaitFor(
            [&] { return test::ThreadsNow() <= BaseThreads && test::DescriptorsNow() <= BaseDescriptors; });
    }
    int Port = 0;
    int BaseThreads = 0, BaseDescriptors = 0;
};

// Big enough that no socket buffer on either side holds it.
const std::string& BigAnswer() {
    // 24 << 20 is 25,165,824 bytes. The string is built on the first call and shared by the later
    // ones, and C++ makes that first initialisation thread-safe, which matters as the handlers
    // call this on server threads.
    static const std::string text(24 << 20, 'b');
    return text;
}

// A client whose receive buffer is tiny and who never reads: the server's write stalls at once.
int ConnectNonReader(int aPort) {
    // Returns -1 when the socket or the connection fails, and otherwise a descriptor that the
    // caller must close.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Set before connect, because TCP settles its window scaling in the handshake and a smaller
    // buffer asked for later may not take full effect. The kernel may round the value, but it
    // stays tiny beside the 24 MiB answer.
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(aPort));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// ---------------------------------------------------------------------------------------------------
// Write time-outs

// The answer goes out through the inner server; its write time-out (or the server's own option, when
// set) ends a connection whose client takes nothing, while the client still holds its end open. The
// completion port's own bound (10 s) is well above the wait here.
TEST_P(ServerHTTP1, AClientThatNeverReadsItsAnswerIsDropped) {
    // Two settings can end a stalled write, and each gets a server of its own where it alone is
    // set, to 500 ms. A failure therefore tells which of the two stopped working.
    struct Case {
        const char* Name;
        std::function<void(TwynWSHTTPServer&)> SetUp;
    } cases[] = {
        {"the inner server's write time-out",
         [](TwynWSHTTPServer& s) { s.GetTCPServer()->Limits.WriteTimeout = 500; }},
        {"Options.WriteTimeOut", [](TwynWSHTTPServer& s) { s.Options().WriteTimeOut = 500; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Name) + ", " + ModelName(GetParam()));
        // The handler is the same for both cases, and c.SetUp then adds the one time-out under
        // test. Capturing c by reference is fine, as the lambda runs inside Start.
        auto server = Start([&](TwynWSHTTPServer& s) {
            s.OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* r) {
                r->ContentText = BigAnswer();
            };
            c.SetUp(s);
        });
        int fd = ConnectNonReader(Port);
        ASSERT_GE(fd, 0);
        const std::string get = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
        // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it
        // SIGPIPE would end the whole test program.
        ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), ssize_t(get.size()));
        // The connection must be seen first. Count() is 0 before the server has accepted the
        // client too, so without this step the next wait could succeed at once and prove nothing.
        ASSERT_TRUE(WaitFor([&] { return server->Count() == 1; }, 10000));
        // The client's descriptor is still open here, so a count that falls to 0 is the server's
        // own doing. The close comes after this check for that reason.
        EXPECT_TRUE(WaitFor([&] { return server->Count() == 0; }, 8000));
        ::close(fd);
        EXPECT_TRUE(BackToBaseline()) << "threads " << test::ThreadsNow() << "/" << BaseThreads
                                      << ", descriptors " << test::DescriptorsNow() << "/" << BaseDescriptors;
    }
}

// ---------------------------------------------------------------------------------------------------
// Credentials

TEST(ServerUsersList, LinesWithoutANameAndEmptyUsersNeverMatch) {
    // The lines cover the shapes a hand-written users file can have: a comment, a blank line, one
    // without '=', one with nothing before '=', a password that itself holds ':' and '=', and a
    // name with an empty password.
    TStringList users;
    for (const char* line : {"# the users", "", "no equals sign", "=nameless", "alice=se:cr=et", "Bob="})
        users.Add(line);
    // The rows fix three rules. The name ends at the first '=', so "alice=se:cr=et" gives the
    // password "se:cr=et", and "se:cr" is not enough. Names match without regard to case, as
    // "ALICE" and "bob" show. An empty password is accepted for "Bob=", while an empty user is
    // refused even with "nameless", the text behind the '=' of the nameless line.
    struct Case {
        const char* User;
        const char* Password;
        bool Accepted;
    } cases[] = {
        {"alice", "se:cr=et", true},
        {"ALICE", "se:cr=et", true},
        {"alice", "se:cr", false},
        {"bob", "", true},
        {"", "", false},
        {"", "nameless", false},
        {"# the users", "", false},
        {"no equals sign", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(detail::UsersListAccepts(users, c.User, c.Password), c.Accepted)
            << "'" << c.User << "' / '" << c.Password << "'";
}

// Holds header lines alone, without a request line and without the blank line that ends a head.
// The user puts the request line and any extra header in front and adds the last "\r\n" behind.
const std::string kUpgradeHead =
    "Host: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";

// A users file with a comment and a blank line: an empty user and password pass none of the ways in,
// while the named user still does.
TEST_P(ServerHTTP1, AnEmptyUserPassesNoWayIn) {
    auto server = Start([](TwynWSHTTPServer& s) {
        s.Authentication().Enabled = true;
        s.Authentication().Basic().Enabled = true;
        TStringList& users = s.Authentication().AuthUsers();
        users.Add("# users of the test");
        users.Add("");
        users.Add("alice=secret");
    });
    // Opens a new connection for each request, so a refusal that ends one connection cannot
    // disturb the next request. The wait is bounded by 5 seconds for a server that sends nothing.
    auto answer = [&](const std::string& aRequest) {
        TClient c(Port);
        c.Send(aRequest);
        return c.ReadUntil("\r\n\r\n", 5000);
    };
    // Each row is one way to hand over credentials: the Authorization header, the path of an
    // upgrade and the path of a plain request. In the two path forms the user and the password are
    // the segments after "url" or "session", so a double slash leaves both empty.
    struct Case {
        const char* Name;
        std::string Request;
        std::string Refused, Accepted; // how each answer begins ("" : no answer at all)
    } cases[] = {
        {"Basic upgrade", "GET /chat HTTP/1.1\r\nAuthorization: Basic Og==\r\n" + kUpgradeHead + "\r\n", "",
         "HTTP/1.1 101 "},
        {"URL upgrade", "GET /wyn/auth/url// HTTP/1.1\r\n" + kUpgradeHead + "\r\n", "", "HTTP/1.1 101 "},
        {"session request", "GET /wyn/req/auth/session// HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         "HTTP/1.1 404 ", "HTTP/1.1 200 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Name) + ", " + ModelName(GetParam()));
        const std::string refused = answer(c.Request);
        EXPECT_EQ(refused.substr(0, c.Refused.size()), c.Refused) << refused;
        EXPECT_EQ(refused.find("101"), std::string::npos) << refused;
        // The same way with the named user is let in.
        std::string good = c.Request;
        // Each of the three replacements applies to one row and leaves the others alone. The find
        // is checked first because replace throws when its position is npos. The numbers 4, 5 and
        // 9 are the lengths of the texts replaced.
        if (good.find("Og==") != std::string::npos) good.replace(good.find("Og=="), 4, "YWxpY2U6c2VjcmV0");
        if (good.find("url//") != std::string::npos) good.replace(good.find("url//"), 5, "url/alice/secret");
        if (good.find("session//") != std::string::npos)
            good.replace(good.find("session//"), 9, "session/alice/secret");
        const std::string accepted = answer(good);
        // rfind with position 0 can match nowhere but at the start, so a result of 0 means "begins
        // with". The other tests check status lines in the same way.
        EXPECT_EQ(accepted.rfind(c.Accepted, 0), 0u) << accepted;
    }
}

// Basic credentials that are not Base64 are the client's fault, with authentication on or off.
TEST_P(ServerHTTP1, BasicCredentialsThatAreNotBase64Are400) {
    // With authentication off nobody needs the credentials, and the handler would answer "in". The
    // 400 is expected all the same, so a malformed header is not simply ignored.
    for (bool basic : {false, true}) {
        SCOPED_TRACE(std::string(basic ? "Basic on" : "authentication off") + ", " + ModelName(GetParam()));
        auto server = Start([&](TwynWSHTTPServer& s) {
            s.Authentication().Enabled = basic;
            s.Authentication().Basic().Enabled = basic;
            s.Authentication().AuthUsers().Add("alice=secret");
            s.OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* r) {
                r->ContentText = "in";
            };
        });
        // Three ways to break Base64: characters outside its alphabet, data after the padding, and
        // a single character, whose 6 bits cannot fill one byte. Each goes out on its own
        // connection.
        for (const char* data : {"!!not-base64!!", "YWxpY2U6c2VjcmV0=x", "Y"}) {
            TClient c(Port);
            ASSERT_TRUE(c.Send(std::string("GET / HTTP/1.1\r\nHost: x\r\nAuthorization: Basic ") + data +
                               "\r\n\r\n"));
            const std::string answer = c.ReadUntil("\r\n\r\n", 5000);
            EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << data << "\n" << answer;
        }
    }
}

// The session cookie is Secure when the connection speaks TLS, and only then.
TEST_P(ServerHTTP1, TheSessionCookieIsSecureOverTLS) {
    WYN_REQUIRE_TOOL("openssl");
    WYN_REQUIRE_TOOL("curl");
    ASSERT_EQ(test::CertFixtures().Error, "");
    // Both rounds use the same session settings and differ in TLS alone, so a difference in the
    // cookie comes from the transport.
    for (bool tls : {false, true}) {
        SCOPED_TRACE(std::string(tls ? "TLS" : "plain") + ", " + ModelName(GetParam()));
        auto server = Start([&](TwynWSHTTPServer& s) {
            if (tls) {
                s.SSL = true;
                s.SSLOptions().CertFile = test::CertFixtures().Chain;
                s.SSLOptions().KeyFile = test::CertFixtures().LeafKey;
            }
            s.SetSessionState(true);
            s.SetAutoStartSession(true);
            s.OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* r) {
                r->ContentText = "in";
            };
        });
        const std::string url =
            std::string(tls ? "https" : "http") + "://localhost:" + std::to_string(Port) + "/";
        const auto r = test::RunCommand({"curl", "-s", "-i", "--max-time", "20", "--cacert",
                                         test::CertFixtures().RootCert, "--resolve",
                                         "localhost:" + std::to_string(Port) + ":127.0.0.1", url},
                                        {}, std::chrono::seconds(30));
        const size_t cookie = r.Output.find("Set-Cookie: WYNSESSIONID=");
        ASSERT_NE(cookie, std::string::npos) << r.Output;
        // Cuts the one cookie line out, up to its '\r', so that a "; Secure" elsewhere in the
        // answer cannot count. The position was asserted above, as substr with npos would throw.
        const std::string line = r.Output.substr(cookie, r.Output.find('\r', cookie) - cookie);
        // Compares with tls itself, so the attribute must be there in the TLS round and must be
        // missing in the plain one.
        EXPECT_EQ(line.find("; Secure") != std::string::npos, tls) << line;
    }
}

// ---------------------------------------------------------------------------------------------------
// Uploads and the login

// A JWT validator that takes the token "good" alone and refuses whoever has none.
struct TFakeJWT : IwynServerJWTValidator {
    // Searches the text of all headers for "Bearer good", and a null list counts as no token. The
    // overload below takes the bare token instead and needs an exact match.
    bool IsJWTTokenValid(TwynWSConnection*, TStringList* aHeaders) override {
        return aHeaders && aHeaders->Text().find("Bearer good") != std::string::npos;
    }
    bool IsJWTTokenValid(TwynWSConnection*, const std::string& aToken) override { return aToken == "good"; }
    bool IsJWTUnauthorized(TwynWSConnection*) override { return true; }
};

// Builds a whole request with one plain field, "note", and one file, "a.txt" holding "hello".
// aAuthorization is either empty or a complete header line with its own "\r\n", since it is pasted
// straight into the head. Content-Length is taken from the finished body, so the parts can be
// edited freely.
std::string MultipartUpload(const std::string& aAuthorization) {
    const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi\r\n"
                             "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n"
                             "Content-Type: text/plain\r\n\r\nhello\r\n--XyZ--\r\n";
    return "POST /up HTTP/1.1\r\nHost: x\r\n" + aAuthorization +
           "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Counts the entries directly in the directory, subdirectories included but not what lies in them.
// A directory that does not exist makes the iterator throw.
size_t FilesIn(const std::filesystem::path& aDirectory) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(aDirectory))
        ++n;
    return n;
}

// The login is checked on the head: a refused upload leaves no file in SaveDirectory and raises no
// upload event; an accepted one is extracted as before.
TEST_P(ServerHTTP1, ARefusedUploadStoresNothing) {
    // Declared outside the loop because the servers are given its address: it has to outlive each
    // of them.
    TFakeJWT jwt;
    struct Case {
        const char* Name;
        bool UseJWT;
        std::string Authorization;
        bool Accepted;
    } cases[] = {
        {"Basic, no credentials", false, "", false},
        {"Basic, a wrong password", false, "Authorization: Basic YWxpY2U6d3Jvbmc=\r\n", false},
        {"Basic, alice", false, "Authorization: Basic YWxpY2U6c2VjcmV0\r\n", true},
        {"JWT, no token", true, "", false},
        {"JWT, a bad token", true, "Authorization: Bearer bad\r\n", false},
        {"JWT, a good token", true, "Authorization: Bearer good\r\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Name) + ", " + ModelName(GetParam()));
        test::TempDir dir;
        // Atomic because the handlers raise it on server threads while the test reads it on its
        // own. Like dir, it is declared before the server, so the server is stopped before either
        // goes away.
        std::atomic<int> events{0};
        auto server = Start([&](TwynWSHTTPServer& s) {
            s.Authentication().Enabled = true;
            if (c.UseJWT) {
                s.Authentication().JWT().SetJWT(&jwt);
            } else {
                s.Authentication().Basic().Enabled = true;
                s.Authentication().AuthUsers().Add("alice=secret");
            }
            s.HTTPUploadFiles().StreamType = pstFileStream;
            s.HTTPUploadFiles().SaveDirectory = dir.Path().string() + "/";
            // The three handlers share one counter. That gives a refused upload a single check
            // against 0, while the accepted one, with its one file and one plain field, must come
            // to 3.
            s.OnHTTPUploadBeforeSaveFile = [&](TObject*, std::string&, std::string&) { ++events; };
            s.OnHTTPUploadAfterSaveFile = [&](TObject*, const std::string&, const std::string&) { ++events; };
            s.OnHTTPUploadReadInput = [&](TObject*, const std::string&, const std::string&) { ++events; };
            s.OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* r) {
                r->ContentText = "stored";
            };
        });
        TClient client(Port);
        ASSERT_TRUE(client.Send(MultipartUpload(c.Authorization)));
        // For an accepted upload the wait is for the handler's text, which proves that the request
        // was processed to its end. A refusal has no known body, so the end of the head is enough.
        const std::string answer = client.ReadUntil(c.Accepted ? "stored" : "\r\n\r\n", 5000);
        if (c.Accepted) {
            EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
            // The "\r\n" before the closing boundary belongs to the delimiter and not to the file,
            // so exactly these five bytes are stored.
            EXPECT_EQ(test::ReadFileBytes(dir.File("a.txt")), "hello");
            EXPECT_EQ(FilesIn(dir.Path()), 1u);
            EXPECT_EQ(events.load(), 3);
        } else {
            EXPECT_EQ(answer.rfind("HTTP/1.1 401 ", 0), 0u) << answer;
            // The connection ends with the refusal; the server is done with the request by then.
            EXPECT_TRUE(client.ClosedByPeer(5000));
            EXPECT_EQ(FilesIn(dir.Path()), 0u);
            EXPECT_EQ(events.load(), 0);
        }
    }
}

// Over HTTP/2 too: the parts of a refused upload are never extracted.
TEST_P(ServerHTTP1, ARefusedHTTP2UploadStoresNothing) {
    WYN_REQUIRE_TOOL("curl");
    for (bool login : {false, true}) {
        SCOPED_TRACE(std::string(login ? "alice" : "no credentials") + ", " + ModelName(GetParam()));
        // The file to upload lies in scratch, apart from dir, so that it is not counted among the
        // files the server stored.
        test::TempDir dir, scratch;
        std::atomic<int> events{0};
        auto server = Start([&](TwynWSHTTPServer& s) {
            s.HTTP2Options().Enabled = true;
            s.Authentication().Enabled = true;
            s.Authentication().Basic().Enabled = true;
            s.Authentication().AuthUsers().Add("alice=secret");
            s.HTTPUploadFiles().StreamType = pstFileStream;
            s.HTTPUploadFiles().SaveDirectory = dir.Path().string() + "/";
            s.OnHTTPUploadAfterSaveFile = [&](TObject*, const std::string&, const std::string&) { ++events; };
            s.OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* r) {
                r->ContentText = "stored";
            };
        });
        test::WriteFileBytes(scratch.File("a.txt"), "hello");
        // With -o and -w the output is the status code and nothing else, so it can be compared
        // whole. --http2-prior-knowledge starts with HTTP/2 on the plain connection, without an
        // upgrade from HTTP/1.1, and -F sends the file as multipart/form-data.
        std::vector<std::string> argv{"curl",
                                      "-s",
                                      "-o",
                                      "/dev/null",
                                      "-w",
                                      "%{http_code}",
                                      "--max-time",
                                      "20",
                                      "--http2-prior-knowledge",
                                      "-F",
                                      "f=@" + scratch.File("a.txt")};
        if (login) {
            argv.push_back("-u");
            argv.push_back("alice:secret");
        }
        argv.push_back("http://127.0.0.1:" + std::to_string(Port) + "/up");
        const auto r = test::RunCommand(argv, {}, std::chrono::seconds(30));
        EXPECT_EQ(r.Output, login ? "200" : "401");
        EXPECT_EQ(FilesIn(dir.Path()), login ? 1u : 0u);
        // Here the event after saving is the only one hooked, so one stored file gives 1, not the
        // 3 of the HTTP/1 test.
        EXPECT_EQ(events.load(), login ? 1 : 0);
    }
}

// An upload with more file parts than HTTPUploadFiles.MaxFileParts is 413 and leaves nothing.
TEST_P(ServerHTTP1, AnUploadWithTooManyFilesIs413) {
    // The two counts stand on either side of the limit of 3 set below: three files are still
    // accepted, the fourth is one too many.
    for (int files : {3, 4}) {
        SCOPED_TRACE(std::to_string(files) + " files, " + ModelName(GetParam()));
        test::TempDir dir;
        auto server = Start([&](TwynWSHTTPServer& s) {
            s.HTTPUploadFiles().StreamType = pstFileStream;
            s.HTTPUploadFiles().SaveDirectory = dir.Path().string() + "/";
            s.HTTPUploadFiles().MaxFileParts = 3;
            s.OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* r) {
                r->ContentText = "stored";
            };
        });
        std::string body;
        // The parts all carry the same file name. The three files expected in the accepted round
        // therefore also show that equal names are kept apart and do not overwrite each other.
        for (int i = 0; i < files; ++i)
            body += "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"same.txt\"\r\n\r\nx\r\n";
        body += "--XyZ--\r\n";
        TClient client(Port);
        ASSERT_TRUE(
            client.Send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
                        "Content-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body));
        const std::string answer = client.ReadUntil(files == 3 ? "stored" : "\r\n\r\n", 5000);
        EXPECT_EQ(answer.rfind(files == 3 ? "HTTP/1.1 200 " : "HTTP/1.1 413 ", 0), 0u) << answer;
        if (files > 3) {
            EXPECT_TRUE(client.ClosedByPeer(5000));
        }
        // After the 413 even the first three parts, which were within the limit, must be gone or
        // never written.
        EXPECT_EQ(FilesIn(dir.Path()), files == 3 ? 3u : 0u);
    }
}

// ---------------------------------------------------------------------------------------------------
// Forwarding

// A backend on loopback that answers every connection with one short answer and counts them.
class TBackend {
public:
    // The address has port 0, so the kernel picks a free one and getsockname reads it back. If
    // bind or listen fails, no thread is started and Port() stays 0, which the test using this
    // class checks before it goes on.
    TBackend() {
        FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(FListen, 16) != 0)
            return;
        socklen_t size = sizeof a;
        ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &size);
        FPort = ntohs(a.sin_port);
        FThread = std::thread([this] { Serve(); });
    }
    // The thread is joined before the listening socket is closed, as Serve still polls and accepts
    // on it. An idle loop notices FStop within its 50 ms poll.
    ~TBackend() {
        FStop = true;
        if (FThread.joinable()) FThread.join();
        ::close(FListen);
    }
    int Port() const { return FPort; }
    int Connections() const { return FConnections.load(); }

private:
    // Serves one connection at a time. The short poll keeps accept from blocking for good, so the
    // loop comes back to look at FStop.
    void Serve() {
        while (!FStop.load()) {
            pollfd p{FListen, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept(FListen, nullptr, nullptr);
            if (c < 0) continue;
            // Counted on accept, before anything is read, so a bare connection without a request
            // shows up too. As it also comes before the answer, a client that has received
            // "backend" finds itself already counted.
            ++FConnections;
            std::string head;
            char buf[4096];
            // Reads the head before answering, since closing a socket with unread data can reset
            // the connection and lose the answer. A client that closes or stays silent for 5
            // seconds ends the loop and is answered anyway.
            while (head.find("\r\n\r\n") == std::string::npos) {
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, 5000) <= 0) break;
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                head.append(buf, size_t(n));
            }
            const std::string answer =
                "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nbackend";
            ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }
    int FListen = -1, FPort = 0;
    std::atomic<bool> FStop{false};
    std::atomic<int> FConnections{0};
    std::thread FThread;
};

// An application that forwards every request: a target that is not a path (CONNECT's authority form)
// never reaches the backend's URL, so it cannot choose the port the server connects to.
TEST_P(ServerHTTP1, ACONNECTTargetNeverChoosesTheForwardedPort) {
    TBackend backend;
    // Makes sure that the backend listens and that its port has at least two digits, because one
    // case below splits off the last digit and needs something left in front of it.
    ASSERT_GT(backend.Port(), 10);
    std::string url;
    auto server = Start([&](TwynWSHTTPServer& s) {
        // url is captured by reference, so one server serves all the cases. The test sets it
        // before it sends the request that will read it.
        s.OnBeforeForwardHTTP = [&](TwynWSConnection*, TIdHTTPRequestInfo*, TwynWSServerForwardHTTP* f) {
            f->Enabled = true;
            f->URL = url;
        };
    });
    const std::string port = std::to_string(backend.Port());
    struct Case {
        std::string URL, Request;
    } cases[] = {
        {"http://127.0.0.1", "CONNECT :" + port + " HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"http://127.0.0.1:" + port.substr(0, port.size() - 1),
         "CONNECT " + port.substr(port.size() - 1) + " HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"http://127.0.0.1", "CONNECT 127.0.0.1:" + port + " HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"http://127.0.0.1", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.URL + " + " + c.Request.substr(0, c.Request.find('\r')) + ", " +
                     ModelName(GetParam()));
        url = c.URL;
        TClient client(Port);
        ASSERT_TRUE(client.Send(c.Request));
        const std::string answer = client.ReadUntil("\r\n\r\n", 5000);
        EXPECT_EQ(answer.find(" 200 "), std::string::npos) << answer;
        EXPECT_EQ(answer.find("backend"), std::string::npos) << answer;
        // The counter runs on through all the cases, so it must still be 0 after the last one.
        // That is why the GET further down is expected to bring it to exactly 1.
        EXPECT_EQ(backend.Connections(), 0);
    }
    // A path still goes to the backend.
    url = "http://127.0.0.1:" + port;
    TClient client(Port);
    ASSERT_TRUE(client.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(client.ReadUntil("backend", 5000).find("backend"), std::string::npos);
    EXPECT_EQ(backend.Connections(), 1);
}

// A file that grows each time its size is asked for, as a log being written while it is served.
class TGrowingFile : public THandleStream {
public:
    // Opens the file twice. The two descriptors have separate positions, so appending through
    // FAppend does not move the place where the stream reads. The destructor closes both.
    explicit TGrowingFile(const std::string& aPath)
        : THandleStream(::open(aPath.c_str(), O_RDONLY | O_CLOEXEC)),
          FAppend(::open(aPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)) {}
    ~TGrowingFile() override {
        ::close(FHandle);
        ::close(FAppend);
    }
    // Appends 1000 bytes before it asks for the size, so two calls never agree: for a file of 5000
    // bytes the first gives 6000 and the second 7000. Code that asked once for the head and again
    // for the body would send more than it announced.
    int64_t Size() const override {
        const std::string more(1000, 'g');
        [[maybe_unused]] const ssize_t n = ::write(FAppend, more.data(), more.size());
        return THandleStream::Size();
    }

private:
    int FAppend;
};

// The length goes in the head once, and exactly that many bytes follow it: the next answer on the
// kept-alive connection is read where it begins.
TEST_P(ServerHTTP1, AGrowingFileIsSentAsLongAsItsHeadSays) {
    test::TempDir dir;
    const std::string path = dir.File("log.txt");
    auto server = Start([&](TwynWSHTTPServer& s) {
        s.SetKeepAlive(true);
        s.OnCommandGet = [&](TIdContext*, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r) {
            if (q->Document != "/grow") {
                r->ContentText = "next";
                return;
            }
            // The file is written anew for each "/grow", so it starts at 5000 bytes of 'a', and
            // whatever follows them is the 'g' added by Size().
            test::WriteFileBytes(path, std::string(5000, 'a'));
            r->SetContentStream(new TGrowingFile(path));
            r->ContentType = "text/plain";
        };
    });
    TClient c(Port);
    // Both requests go out in one write, so the second answer follows the first body directly and
    // any byte too many or too few shifts it.
    ASSERT_TRUE(c.Send("GET /grow HTTP/1.1\r\nHost: x\r\n\r\nGET /n HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string got = c.ReadUntil("next");
    const size_t head = got.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos) << got.substr(0, 300);
    const size_t at = got.find("Content-Length: ");
    // Also catches a missing header, since npos is larger than any position. The 16 below is the
    // length of "Content-Length: ", and stoul stops at the '\r' behind the digits.
    ASSERT_LT(at, head);
    const size_t length = std::stoul(got.substr(at + 16));
    // A lower bound and not an exact value, as the length depends on how often the size was asked
    // for before the head was written.
    EXPECT_GE(length, 5000u);
    const std::string rest = got.substr(head + 4);
    ASSERT_GE(rest.size(), length);
    EXPECT_EQ(rest.substr(0, 5000), std::string(5000, 'a'));
    // The 17 characters of the next status line must stand exactly where the announced length
    // ends. Surplus bytes of the file would show here as 'g', and a body cut short would have put
    // the status line earlier.
    EXPECT_EQ(rest.substr(length, 17), "HTTP/1.1 200 OK\r\n") << ModelName(GetParam());
}

// ---------------------------------------------------------------------------------------------------
// Kept-alive connections

size_t Occurrences(const std::string& aText, const std::string& aPart) {
    // The search goes on one character after each hit, so overlapping hits count too: "aa" occurs
    // twice in "aaa".
    size_t n = 0;
    for (size_t at = aText.find(aPart); at != std::string::npos; at = aText.find(aPart, at + 1))
        ++n;
    return n;
}

// What the head says is what is done: with KeepAlive every pipelined request is answered on the one
// connection; without, the first answer says close and nothing more is answered.
TEST_P(ServerHTTP1, PipelinedRequestsAreServedAsTheHeadSays) {
    for (bool keepAlive : {true, false}) {
        SCOPED_TRACE(std::string(keepAlive ? "KeepAlive" : "no KeepAlive") + ", " + ModelName(GetParam()));
        auto server = Start([&](TwynWSHTTPServer& s) {
            s.SetKeepAlive(keepAlive);
            s.OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r) {
                // The ';' closes the number, so that "doc=/4;" cannot be found inside "doc=/49;".
                r->ContentText = "doc=" + q->Document + ";";
            };
        });
        const int count = 50;
        std::string requests;
        for (int i = 0; i < count; ++i)
            requests += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
        TClient c(Port);
        ASSERT_TRUE(c.Send(requests));
        if (keepAlive) {
            // Waits for the last document, "doc=/49;". Pipelined answers come in the order of the
            // requests, so all 50 must have arrived by then, and the counts below can be exact.
            const std::string got = c.ReadUntil("doc=/" + std::to_string(count - 1) + ";");
            EXPECT_EQ(Occurrences(got, "HTTP/1.1 200 OK\r\n"), size_t(count)) << got.substr(0, 400);
            EXPECT_EQ(Occurrences(got, "Connection: keep-alive\r\n"), size_t(count));
            EXPECT_EQ(Occurrences(got, "Connection: close"), 0u);
            // Still open for the next one.
            ASSERT_TRUE(c.Send("GET /again HTTP/1.1\r\nHost: x\r\n\r\n"));
            EXPECT_NE(c.ReadUntil("doc=/again;").find("doc=/again;"), std::string::npos);
        } else {
            // One answer, and the close: the requests behind the first are not served.
            const std::string got = c.ReadToClose();
            EXPECT_TRUE(c.Closed());
            EXPECT_EQ(Occurrences(got, "HTTP/1.1 200 OK\r\n"), 1u) << got;
            EXPECT_EQ(Occurrences(got, "Connection: close\r\n"), 1u) << got;
            EXPECT_EQ(Occurrences(got, "keep-alive"), 0u) << got;
        }
    }
}

// iohDefault stands for the thread per connection here, in agreement with ModelName.
INSTANTIATE_TEST_SUITE_P(Models, ServerHTTP1, ::testing::Values(iohDefault, iohIOCP),
                         [](const ::testing::TestParamInfo<TwsIOHandler>& aInfo) {
                             // GoogleTest wants unique test names without spaces, so the texts of
                             // ModelName cannot be used. A further value in the list needs its own
                             // name, or it would clash with "ThreadPerConnection".
                             return std::string(aInfo.param == iohIOCP ? "CompletionPort"
                                                                       : "ThreadPerConnection");
                         });

} // namespace
} // namespace wyn
