// The server TLS handler against real clients on 127.0.0.1: openssl s_client and Python's ssl module.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "OpenSSLHandlerTestSupport.h"
#include "platform/net/IdExceptions.h"

namespace wyn {
namespace {

using test::CertFixtures;

// One accepted connection: TLS on, one line read and answered; what the server saw is kept.
struct TServedConnection {
    // Filled on the server thread and compared by the tests only after Join, so the fields need no
    // lock. PeerSubject stays empty when the client sent no certificate.
    std::string Line, ALPN, Version, PeerSubject;
};

// Runs as the body of a TServerThread: whatever is raised here ends the connection and comes back
// as the text of Join. The fields of aSeen are filled in step order, so a handshake that fails
// leaves them all empty.
void ServeOne(TIdServerIOHandlerSSLOpenSSL& aServer, test::TLoopbackListener& aListener,
              TServedConnection& aSeen, const std::string& aAnswer) {
    std::unique_ptr<TIdSSLIOHandlerSocketOpenSSL> peer(
        aServer.Accept(&aListener.Binding(), nullptr, nullptr));
    // Raised rather than asserted, so that the test sees it through Join like every other
    // server-side failure.
    if (!peer) throw Exception("nothing accepted");
    // Half of the 30 seconds the clients are given, so a server read that gets nothing gives up
    // before the client run does.
    peer->SetReadTimeout(15000);
    // Turning pass-through off runs the server's side of the handshake, and a refused client
    // raises here. The protocol, version and certificate read below exist only once it has
    // returned.
    peer->SetPassThrough(false);
    aSeen.ALPN = peer->GetALPNProtocol();
    aSeen.Version = peer->GetSSLVersion();
    if (TIdX509* cert = peer->SSLSocket()->PeerCert()) aSeen.PeerSubject = cert->Subject().OneLine();
    aSeen.Line = peer->ReadLn();
    peer->WriteLn(aAnswer);
    peer->Close();
}

TEST(OpenSSLServerHandler, ShakesHandsWithSClientAndSelectsALPN) {
    WYN_REQUIRE_FIXTURES();
    test::TLoopbackListener listener;
    TIdServerIOHandlerSSLOpenSSL server;
    test::ServeFixtureLeaf(server.SSLOptions());
    std::vector<std::string> offered;
    TObject* sender = nullptr;
    // Called during the handshake, on the server thread. The captured locals are looked at only
    // after Join.
    server.OnALPNSelect = [&](TObject* Sender, TStringList& aProtocols, std::string& aProtocol) {
        sender = Sender;
        for (int i = 0; i < aProtocols.Count(); ++i)
            offered.push_back(aProtocols.Get(i));
        // The server's choice wins over the client's order: the client offers "http/1.1,h2" and
        // still gets h2.
        if (aProtocols.IndexOf("h2") >= 0) aProtocol = "h2";
    };
    std::vector<std::string> types;
    server.OnStatusInfoEx = [&](TObject*, SSL*, int32_t, int32_t, const std::string& AType,
                                const std::string&) { types.push_back(AType); };
    // Options and events are all set by now; Init builds the context that the accepted connection
    // will use.
    server.Init();
    ASSERT_NE(server.SSLContext(), nullptr);

    TServedConnection seen;
    // The listener is already listening, so it does not matter whether the client connects before
    // or after this thread reaches Accept.
    test::TServerThread thread([&] { ServeOne(server, listener, seen, "pong"); });
    // -verify_return_error makes s_client give up on a bad chain instead of just printing it, and
    // -ign_eof keeps it connected after its input ends; without that it could leave before "pong"
    // arrives.
    auto r =
        test::RunCommand({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(listener.Port()),
                          "-CAfile", CertFixtures().RootCert, "-verify_return_error", "-servername",
                          "localhost", "-alpn", "http/1.1,h2", "-ign_eof"},
                         "ping\n", std::chrono::seconds(30));
    EXPECT_EQ(thread.Join(), "");
    EXPECT_NE(r.Output.find("ALPN protocol: h2"), std::string::npos) << r.Output;
    EXPECT_NE(r.Output.find("Verify return code: 0 (ok)"), std::string::npos) << r.Output;
    EXPECT_NE(r.Output.find("pong"), std::string::npos) << r.Output;
    EXPECT_EQ(seen.Line, "ping");
    EXPECT_EQ(seen.ALPN, "h2");
    EXPECT_EQ(offered, (std::vector<std::string>{"http/1.1", "h2"}));
    // The event names the server handler as its sender, not the handler made for the accepted
    // connection.
    EXPECT_EQ(sender, &server);
    EXPECT_TRUE(std::find(types.begin(), types.end(), "Accept Loop") != types.end());
    EXPECT_TRUE(std::find(types.begin(), types.end(), "Handshake Done") != types.end());
    server.Shutdown();
    EXPECT_EQ(server.SSLContext(), nullptr);
}

struct TClientCertCase {
    const char* Name;
    bool Require;           // the server asks for a client certificate and insists on one
    const char* ClientCert; // "" none, "own" issued by the server's root, "other" by a foreign root
    bool Works;
};

// Each case gets its own listener and server, so no context or session carries over. The outcome
// is checked on both sides: the server's through Join, the client's through its JSON report.
TEST(OpenSSLServerHandler, RequiresAndChecksClientCertificatesWhenConfigured) {
    WYN_REQUIRE_FIXTURES();
    const TClientCertCase cases[] = {
        {"not asked, none sent", false, "", true},
        {"required, issued by the server's root", true, "own", true},
        {"required, none sent", true, "", false},
        {"required, issued by a foreign root", true, "other", false},
    };
    const test::TCertFixtures& f = CertFixtures();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        test::TLoopbackListener listener;
        TIdServerIOHandlerSSLOpenSSL server;
        test::ServeFixtureLeaf(server.SSLOptions());
        // The root is what client certificates are checked against. sslvrfPeer alone only asks for
        // one; sslvrfFailIfNoPeerCert is what turns "none sent" into a failed handshake.
        if (c.Require) {
            server.SSLOptions().RootCertFile = f.RootCert;
            server.SSLOptions().VerifyMode = {sslvrfPeer, sslvrfFailIfNoPeerCert};
        }
        server.Init();
        TServedConnection seen;
        test::TServerThread thread([&] { ServeOne(server, listener, seen, "served"); });
        std::vector<std::string> args = {
            "client", "--port", std::to_string(listener.Port()), "--ca", f.RootCert, "--send", "hi"};
        if (std::string(c.ClientCert) == "own")
            args.insert(args.end(), {"--cert", f.ClientCert, "--key", f.ClientKey});
        if (std::string(c.ClientCert) == "other")
            args.insert(args.end(), {"--cert", f.OtherClientCert, "--key", f.OtherClientKey});
        auto r = test::RunCommand(test::TLSPeerCommand(args), {}, std::chrono::seconds(30));
        // Joined before either branch, since seen is written by that thread and the server's error
        // text decides the failing cases.
        std::string serverError = thread.Join();
        if (c.Works) {
            EXPECT_EQ(serverError, "");
            EXPECT_EQ(test::JsonField(r.Output, "reply"), "served") << r.Output;
            EXPECT_EQ(seen.Line, "hi");
            if (c.Require) {
                EXPECT_NE(seen.PeerSubject.find("CN=wyn client"), std::string::npos) << seen.PeerSubject;
            }
        } else {
            // A missing certificate and one from a foreign root end in the same server error, so
            // one check covers both.
            EXPECT_NE(serverError.find("Error accepting connection with SSL."), std::string::npos)
                << serverError;
            // With TLS 1.3 a client can finish its own side before the server has judged its
            // certificate, so the refusal may reach it only when it reads the reply.
            EXPECT_TRUE(test::JsonHas(r.Output, "error")) << r.Output;
        }
    }
}

TEST(OpenSSLServerHandler, LeavesALPNOutWhenTheEventChoosesNothing) {
    WYN_REQUIRE_FIXTURES();
    struct {
        const char* Offer;
        const char* Expected;
    } cases[] = {{"http/1.1,h2", "h2"}, {"http/1.1", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Offer);
        test::TLoopbackListener listener;
        TIdServerIOHandlerSSLOpenSSL server;
        test::ServeFixtureLeaf(server.SSLOptions());
        // When h2 is not offered, aProtocol is left as it came: the handshake still completes,
        // with no protocol agreed.
        server.OnALPNSelect = [](TObject*, TStringList& aProtocols, std::string& aProtocol) {
            if (aProtocols.IndexOf("h2") >= 0) aProtocol = "h2";
        };
        server.Init();
        TServedConnection seen;
        test::TServerThread thread([&] { ServeOne(server, listener, seen, "x"); });
        auto r = test::RunCommand(test::TLSPeerCommand({"client", "--port", std::to_string(listener.Port()),
                                                        "--ca", CertFixtures().RootCert, "--alpn", c.Offer}),
                                  {}, std::chrono::seconds(30));
        EXPECT_EQ(thread.Join(), "");
        EXPECT_EQ(seen.ALPN, c.Expected);
        // JsonField gives "" for an absent or null field, which is how "nothing chosen" looks from
        // the client.
        EXPECT_EQ(test::JsonField(r.Output, "alpn"), c.Expected) << r.Output;
        EXPECT_EQ(test::JsonField(r.Output, "reply"), "x") << r.Output;
    }
}

TEST(OpenSSLServerHandler, AcceptedHandlersShareTheServersOptionsAndContext) {
    WYN_REQUIRE_FIXTURES();
    test::TLoopbackListener listener;
    TIdServerIOHandlerSSLOpenSSL server;
    test::ServeFixtureLeaf(server.SSLOptions());
    server.Init();
    // Kept to compare by address: both connections must use this very context, not an equal one
    // built anew.
    TIdSSLContext* context = server.SSLContext();
    // Two connections one after the other: each accepted handler drops the shared context on Close,
    // and the server's context still serves the next.
    for (int i = 0; i < 2; ++i) {
        TServedConnection seen;
        std::string version;
        test::TServerThread thread([&] {
            std::unique_ptr<TIdSSLIOHandlerSocketOpenSSL> peer(
                server.Accept(&listener.Binding(), nullptr, nullptr));
            EXPECT_TRUE(peer->IsPeer());
            EXPECT_EQ(&peer->SSLOptions(), &server.SSLOptions());
            EXPECT_EQ(peer->SSLContext(), context);
            // The session reports to the server through its relay, which may outlive the server.
            EXPECT_NE(dynamic_cast<TIdSSLCallbackRelay*>(peer->SSLSocket()->Parent()), nullptr);
            peer->SetReadTimeout(15000);
            peer->AfterAccept(); // PassThrough is still on: no TLS yet
            EXPECT_TRUE(peer->PassThrough());
            peer->SetPassThrough(false);
            seen.Line = peer->ReadLn();
            peer->WriteLn(seen.Line + "!");
            peer->Close();
            // Close clears only this handler's pointer; the check after the client run shows that
            // the server still holds its context.
            EXPECT_EQ(peer->SSLContext(), nullptr);
        });
        auto r = test::RunCommand(
            test::TLSPeerCommand({"client", "--port", std::to_string(listener.Port()), "--ca",
                                  CertFixtures().RootCert, "--send", "n" + std::to_string(i)}),
            {}, std::chrono::seconds(30));
        EXPECT_EQ(thread.Join(), "");
        // The number ties each reply to its own round: "n0" comes back as "n0!", then "n1" as
        // "n1!".
        EXPECT_EQ(test::JsonField(r.Output, "reply"), "n" + std::to_string(i) + "!") << r.Output;
        EXPECT_EQ(server.SSLContext(), context);
    }
}

TEST(OpenSSLServerHandler, AcceptedConnectionsOutliveTheServerHandler) {
    WYN_REQUIRE_FIXTURES();
    test::TLoopbackListener listener;
    // Held by pointer so that the server thread can destroy it between Accept and the handshake.
    auto server = std::make_unique<TIdServerIOHandlerSSLOpenSSL>();
    test::ServeFixtureLeaf(server->SSLOptions());
    std::atomic<int> statusAfterFree{0};
    std::atomic<bool> freed{false};
    // An event installs the status callback, so every handshake step asks for the server's handler.
    server->OnStatusInfo = [&](const std::string&) {
        if (freed) ++statusAfterFree;
    };
    server->Init();
    TServedConnection seen;
    test::TServerThread thread([&] {
        std::unique_ptr<TIdSSLIOHandlerSocketOpenSSL> peer(
            server->Accept(&listener.Binding(), nullptr, nullptr));
        // The server goes while its accepted connection lives on: the connection's options, context
        // and callbacks must not go with it.
        server.reset();
        // Set once the server is gone and before the handshake starts on this same thread, so a
        // status event raised by any handshake step would be counted.
        freed = true;
        peer->SetReadTimeout(15000);
        peer->SetPassThrough(false);
        seen.Line = peer->ReadLn();
        peer->WriteLn(seen.Line + "!");
        peer->Close();
    });
    auto r = test::RunCommand(test::TLSPeerCommand({"client", "--port", std::to_string(listener.Port()),
                                                    "--ca", CertFixtures().RootCert, "--send", "after"}),
                              {}, std::chrono::seconds(30));
    EXPECT_EQ(thread.Join(), "");
    EXPECT_EQ(test::JsonField(r.Output, "reply"), "after!") << r.Output;
    // The handshake and the exchange succeeded, yet none of their status events reached the
    // handler of the destroyed server.
    EXPECT_EQ(statusAfterFree.load(), 0);
}

} // namespace
} // namespace wyn
