// The OpenSSL server handler as the TCP server's IO handler, against openssl s_client on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "OpenSSLHandlerTestSupport.h"
#include "platform/net/IdCustomTCPServer.h"

namespace wyn {
namespace {

using test::CertFixtures;

TEST(OpenSSLTCPServer, ServesSClientsWithALPNOnConnectionThreads) {
    WYN_REQUIRE_FIXTURES();
    TIdServerIOHandlerSSLOpenSSL handler;
    test::ServeFixtureLeaf(handler.SSLOptions());
    // The clients offer http/1.1 before h2, so an h2 result shows that this callback made the
    // choice and not the order of the offer. Where h2 is not offered, aProtocol stays as it came
    // in.
    handler.OnALPNSelect = [](TObject*, TStringList& aProtocols, std::string& aProtocol) {
        if (aProtocols.IndexOf("h2") >= 0) aProtocol = "h2";
    };
    TIdTCPServer server;
    server.Bindings().Add()->SetIP("127.0.0.1");
    server.SetIOHandler(&handler);
    // Atomic because OnException can run on several connection threads at once.
    std::atomic<int> faults{0};
    // Each accepted connection comes in plain; this server speaks TLS on all of them.
    server.OnConnect = [](TIdContext* AContext) {
        auto* tls = dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(AContext->Connection()->IOHandler());
        ASSERT_NE(tls, nullptr);
        // The timeout is in place before TLS starts, so it can bound the handshake's reads as well
        // as the ReadLn in OnExecute.
        tls->SetReadTimeout(15000);
        tls->SetPassThrough(false);
    };
    server.OnExecute = [](TIdContext* AContext) {
        auto* tls = static_cast<TIdSSLIOHandlerSocketOpenSSL*>(AContext->Connection()->IOHandler());
        std::string line = tls->ReadLn();
        tls->WriteLn("pong " + line + " over " + tls->GetALPNProtocol());
        AContext->Connection()->Disconnect();
    };
    server.OnException = [&](TIdContext*, const std::exception& E) {
        if (!IdIsSilentException(E)) ++faults;
    };
    server.SetActive(true);
    // The binding was given an address but no port, so the number is read after activation, once
    // the socket is bound.
    const std::string port = std::to_string(server.Bindings().Items(0)->Port());

    // Several clients at once, each on its own connection thread of the server.
    std::vector<test::CommandResult> results(4);
    std::vector<std::thread> clients;
    for (size_t i = 0; i < results.size(); ++i)
        clients.emplace_back([&, i] {
            // Each thread writes its own element of a vector that was sized beforehand, so no lock
            // is needed; i is captured by value because the loop moves on. -ign_eof keeps s_client
            // reading after its input ends, otherwise it could quit before the answer arrives.
            results[i] = test::RunCommand({"openssl", "s_client", "-connect", "127.0.0.1:" + port, "-CAfile",
                                           CertFixtures().RootCert, "-verify_return_error", "-servername",
                                           "localhost", "-alpn", "http/1.1,h2", "-ign_eof"},
                                          "ping" + std::to_string(i) + "\n", std::chrono::seconds(30));
        });
    for (auto& t : clients)
        t.join();
    for (size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string& out = results[i].Output;
        EXPECT_NE(out.find("ALPN protocol: h2"), std::string::npos) << out;
        EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
        // Client 2 sends "ping2" and must find "pong ping2 over h2", so an answer that went to the
        // wrong connection would show up here.
        EXPECT_NE(out.find("pong ping" + std::to_string(i) + " over h2"), std::string::npos) << out;
    }
    server.SetActive(false);
    EXPECT_EQ(faults.load(), 0);
    EXPECT_EQ(handler.SSLContext(), nullptr);
    // Detached while both objects are alive; handler is declared before server and is therefore
    // destroyed after it.
    server.SetIOHandler(nullptr);
}

} // namespace
} // namespace wyn
