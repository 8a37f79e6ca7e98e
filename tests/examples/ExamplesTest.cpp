// The example programs against each other, as a reader of the guide would run them: each server in a
// process of its own on 127.0.0.1, each client through its command line, and what they print.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "OpenSSLTestSupport.h"
#include "support/TestSupport.h"

namespace wyn {
namespace {

// Runs the example programs as separate processes and judges them by what they print and how they
// exit. A test creates a server object, checks that it is listening, then runs a client example,
// or curl, against the URL that the object gives. Arguments are passed as plain command lines, so
// the order in which they are appended matters. When the server object goes out of scope it stops
// its process and searches the output for a sanitizer report, so a test can still fail after its
// clients behaved as expected.
std::string Example(const std::string& aName) {
    return std::string(WYN_EXAMPLES_DIR) + "/" + aName;
}

// A server example on a free loopback port, stopped (SIGTERM) when the object goes.
class TExampleServer {
public:
    TExampleServer(const std::string& aName, const std::vector<std::string>& aArgs)
        : FPort(test::FreeLoopbackPort()) {
        std::vector<std::string> argv{Example(aName), "127.0.0.1", std::to_string(FPort)};
        argv.insert(argv.end(), aArgs.begin(), aArgs.end());
        FProcess = std::make_unique<test::PeerProcess>(argv);
        FListening = FProcess->WaitForLog("listening on 127.0.0.1:" + std::to_string(FPort));
    }
    // Stops the server and gives what it printed; a sanitizer report there fails the test.
    std::string StopAndLog() {
        // Stop comes before Log so that text printed during shutdown, such as a leak report at
        // exit, is part of the result.
        FProcess->Stop();
        return FProcess->Log();
    }
    ~TExampleServer() {
        const std::string log = StopAndLog();
        // EXPECT, because gtest's fatal assertions cannot be used in a destructor.
        EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    }
    bool Listening() const { return FListening; }
    int Port() const { return FPort; }
    std::string URL(const std::string& aScheme, const std::string& aPath = "/") const {
        return aScheme + "://127.0.0.1:" + std::to_string(FPort) + aPath;
    }
    std::string Log() const { return FProcess->Log(); }

private:
    int FPort;
    std::unique_ptr<test::PeerProcess> FProcess;
    bool FListening = false;
};

test::CommandResult RunExample(const std::string& aName, const std::vector<std::string>& aArgs) {
    std::vector<std::string> argv{Example(aName)};
    argv.insert(argv.end(), aArgs.begin(), aArgs.end());
    return test::RunCommand(argv, {}, std::chrono::seconds(60));
}

void WriteFile(const std::string& aPath, const std::string& aText) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a child process opens it.
    std::ofstream(aPath) << aText;
}

TEST(Examples, EchoServerAndClientOverEachWayIn) {
    ASSERT_EQ(test::CertFixtures().Error, "");
    // One server takes all the cases in turn, so it must still accept clients after a connection
    // that failed on its certificate.
    TExampleServer server("echo_server", {test::CertFixtures().Chain, test::CertFixtures().LeafKey});
    ASSERT_TRUE(server.Listening()) << server.Log();
    const std::string ca = test::CertFixtures().RootCert;
    struct Case {
        const char* Name;
        std::vector<std::string> Options;
        std::string Printed; // the whole output, in order
        int ExitCode;
    } cases[] = {
        {"HTTP/1.1", {"--ca", ca}, "connected over HTTP/1.1\nreceived: one\nreceived: two\ndone\n", 0},
        {"HTTP/1.1 compressed",
         {"--ca", ca, "--deflate"},
         "connected over HTTP/1.1 with permessage-deflate\nreceived: one\nreceived: two\ndone\n",
         0},
        {"HTTP/2", {"--ca", ca, "--http2"}, "connected over HTTP/2\nreceived: one\nreceived: two\ndone\n", 0},
        {"HTTP/2 compressed",
         {"--ca", ca, "--http2", "--deflate"},
         "connected over HTTP/2 with permessage-deflate\nreceived: one\nreceived: two\ndone\n",
         0},
        // A certificate that the given CA did not sign: no connection.
        {"other CA", {"--ca", test::CertFixtures().OtherRootCert}, "connect failed\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> args{server.URL("wss", "/echo")};
        args.insert(args.end(), c.Options.begin(), c.Options.end());
        // The texts to send follow the options. The second case runs "ws_client URL --ca ROOT
        // --deflate one two".
        args.insert(args.end(), {"one", "two"});
        const auto r = RunExample("ws_client", args);
        if (c.ExitCode == 0) {
            EXPECT_EQ(r.Output, c.Printed);
        } else {
            // The errors it reported come before the verdict.
            EXPECT_TRUE(r.Output.ends_with(c.Printed)) << r.Output;
            // OpenSSL's own wording shows that the certificate was the cause; a server that had
            // gone away would also end in "connect failed".
            EXPECT_NE(r.Output.find("certificate verify failed"), std::string::npos) << r.Output;
        }
        EXPECT_EQ(r.ExitCode, c.ExitCode) << r.Output;
    }
}

TEST(Examples, BroadcastReachesEveryClient) {
    TExampleServer server("broadcast_server", {});
    ASSERT_TRUE(server.Listening()) << server.Log();
    // The listener waits for one text; it is connected once the server counts it.
    test::PeerProcess listener({Example("ws_client"), server.URL("ws"), "--expect", "1"});
    ASSERT_TRUE(listener.WaitForLog("connected over HTTP/1.1")) << listener.Log();
    // The client's own "connected" line does not prove that the server has counted it yet. Without
    // this wait the text could be broadcast before the listener is among the receivers, and the
    // listener would wait in vain.
    ASSERT_TRUE(test::WaitUntil([&] { return server.Log().find("clients: 1") != std::string::npos; },
                                std::chrono::seconds(20)))
        << server.Log();
    // The sender is a receiver too: it ends after its own text has come back.
    const auto sender = RunExample("ws_client", {server.URL("ws"), "hello"});
    EXPECT_EQ(sender.Output, "connected over HTTP/1.1\nreceived: hello\ndone\n");
    EXPECT_TRUE(listener.WaitForLog("received: hello\ndone\n")) << listener.Log();
    // The log keeps earlier lines, so this holds even when both clients have left by now.
    EXPECT_NE(server.Log().find("clients: 2"), std::string::npos) << server.Log();
}

TEST(Examples, HTTPServerServesTheRootAndItsHandler) {
    WYN_REQUIRE_TOOL("curl");
    // Declared before the server and therefore destroyed after it: the root directory outlives the
    // process that serves it.
    test::TempDir dir;
    std::filesystem::create_directory(dir.File("www"));
    WriteFile(dir.File("www/index.html"), "<p>from disk</p>\n");
    // Placed beside www, not in it, so that only a path leading out of the root could reach it.
    WriteFile(dir.File("secret.txt"), "outside the root\n");
    TExampleServer server("http_server", {dir.File("www")});
    ASSERT_TRUE(server.Listening()) << server.Log();
    struct Case {
        std::string Path;
        std::string Status;
        std::string Body; // empty: not checked
    } cases[] = {
        {"/index.html", "200", "<p>from disk</p>\n"},
        {"/hello", "200", "{\"hello\":\"world\"}"},
        {"/nothing", "404", "not here"},
        // A way out of the root is refused before any file or handler is looked at.
        {"/%2e%2e/secret.txt", "400", ""},
        {"/../secret.txt", "400", ""},
    };
    for (const Case& c : cases) {
        // --path-as-is keeps curl from resolving "/../" itself, which would hide that case from
        // the server. -w adds a newline and the status code after the body.
        const auto r = test::RunCommand({"curl", "-s", "--path-as-is", "--max-time", "20", "-w",
                                         "\n%{http_code}", server.URL("http", c.Path)},
                                        {}, std::chrono::seconds(30));
        // The last newline is the one -w added, so the body keeps its own: "<p>from
        // disk</p>\n\n200" splits into "<p>from disk</p>\n" and "200".
        const size_t cut = r.Output.rfind('\n');
        ASSERT_NE(cut, std::string::npos) << r.Output;
        EXPECT_EQ(r.Output.substr(cut + 1), c.Status) << c.Path;
        if (!c.Body.empty()) {
            EXPECT_EQ(r.Output.substr(0, cut), c.Body) << c.Path;
        }
        // Checked in each case, including the two whose body is not compared.
        EXPECT_EQ(r.Output.find("outside the root"), std::string::npos) << c.Path;
    }
}

TEST(Examples, EachWayToAuthenticateLetsInOnlyTheRightCredentials) {
    ASSERT_EQ(test::CertFixtures().Error, "");
    test::TempDir dir;
    // The password contains a space, and the wrong one below differs from it only by that space,
    // so a reader that dropped spaces would let it in.
    WriteFile(dir.File("users"), "alice=wonder land\n");
    WriteFile(dir.File("password"), "wonder land\n");
    WriteFile(dir.File("wrong"), "wonderland\n");
    WriteFile(dir.File("jwt.key"), "a-secret-of-this-test-only\n");
    WriteFile(dir.File("jwt.other"), "another-secret\n");
    const std::string ca = test::CertFixtures().RootCert;
    struct Attempt {
        std::vector<std::string> Args; // after URL and CA
        bool In;
    };
    struct Case {
        const char* Mode;
        std::string File;
        std::vector<Attempt> Attempts;
    } cases[] = {
        {"basic",
         dir.File("users"),
         {{{"basic", "alice", dir.File("password")}, true},
          {{"basic", "alice", dir.File("wrong")}, false},
          {{"basic", "bob", dir.File("password")}, false}}},
        {"jwt",
         dir.File("jwt.key"),
         {{{"jwt", dir.File("jwt.key")}, true}, {{"jwt", dir.File("jwt.other")}, false}}},
        {"oauth2", dir.File("client"), {}}, // attempts below: they need the server's port
    };
    // Not const, since the oauth2 attempts are filled in during the loop. Each mode gets a server
    // of its own, stopped at the end of its round.
    for (Case& c : cases) {
        SCOPED_TRACE(c.Mode);
        TExampleServer server("auth_server",
                              {test::CertFixtures().Chain, test::CertFixtures().LeafKey, c.Mode, c.File});
        ASSERT_TRUE(server.Listening()) << server.Log();
        if (std::string(c.Mode) == "oauth2") {
            // The registered client's credentials are readable by their owner only.
            struct stat st {};
            // The test never writes this file; the server must have created it by the time it
            // listens.
            ASSERT_EQ(stat(c.File.c_str(), &st), 0);
            // 077 selects the permission bits of group and others: 0600 gives 0, while 0644 would
            // give 044.
            EXPECT_EQ(st.st_mode & 077, 0u);
            std::ifstream in(c.File);
            std::string id, secret;
            std::getline(in, id);
            std::getline(in, secret);
            // The id stays right and only the secret is off by one added character, so a refusal
            // must come from comparing the secret.
            WriteFile(dir.File("client.wrong"), id + "\n" + secret + "x\n");
            const std::string token = server.URL("https", "/wyn/oauth2/token");
            c.Attempts = {{{"oauth2", c.File, token}, true},
                          {{"oauth2", dir.File("client.wrong"), token}, false}};
        }
        for (const Attempt& a : c.Attempts) {
            // URL and CA come first, then the mode with its own arguments, as in "auth_client URL
            // CA basic alice PASSWORDFILE".
            std::vector<std::string> args{server.URL("wss", "/echo"), ca};
            args.insert(args.end(), a.Args.begin(), a.Args.end());
            const auto r = RunExample("auth_client", args);
            EXPECT_EQ(r.Output, a.In ? "received: hello\n" : "refused\n") << a.Args.back();
            EXPECT_EQ(r.ExitCode, a.In ? 0 : 1) << a.Args.back();
        }
    }
}

} // namespace
} // namespace wyn
