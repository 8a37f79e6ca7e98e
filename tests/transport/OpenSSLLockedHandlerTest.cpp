// The locked client handler: one reading thread and one writing thread share a TLS session, against an
// echo server made of the library's own server handler.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "OpenSSLHandlerTestSupport.h"
#include "platform/net/IdExceptions.h"

namespace wyn {
namespace {

using test::CertFixtures;

TEST(OpenSSLLockedHandler, AReaderAndAWriterShareOneSession) {
    WYN_REQUIRE_TOOL("openssl");
    ASSERT_EQ(CertFixtures().Error, "");
    test::TLoopbackListener listener;
    TIdServerIOHandlerSSLOpenSSL server;
    test::ServeFixtureLeaf(server.SSLOptions());
    server.Init();
    test::TServerThread echo([&] {
        std::unique_ptr<TIdSSLIOHandlerSocketOpenSSL> peer(
            server.Accept(&listener.Binding(), nullptr, nullptr));
        peer->SetReadTimeout(20000);
        peer->SetPassThrough(false);
        for (std::string line = peer->ReadLn(); line != "quit"; line = peer->ReadLn())
            peer->WriteLn(line);
        peer->WriteLn("bye");
        peer->Close();
    });

    TwynIdSSLIOHandlerSocketOpenSSL client;
    client.SetHost("127.0.0.1");
    client.SetPort(TIdPort(listener.Port()));
    client.SetReadTimeout(20000);
    test::TrustFixtureRoot(client.SSLOptions());
    client.SetPassThrough(false);
    client.Open();

    const int kLines = 3000;
    const std::string filler(100, 'f');
    std::string writerError;
    std::thread writer([&] {
        try {
            for (int i = 0; i < kLines; ++i)
                client.WriteLn(std::to_string(i) + " " + filler);
            client.WriteLn("quit");
        } catch (const std::exception& e) {
            writerError = e.what();
        }
    });
    int next = 0;
    // The reader asks Readable first, as the read thread of a connection does, so that it holds the
    // session's lock only while a record is there to read.
    while (next < kLines) {
        if (!client.Readable(100)) continue;
        client.CheckForDataOnSource(0);
        while (next < kLines && client.InputBuffer().IndexOf("\n") >= 0) {
            ASSERT_EQ(client.ReadLn(), std::to_string(next) + " " + filler);
            ++next;
        }
    }
    EXPECT_EQ(client.ReadLn(), "bye");
    writer.join();
    EXPECT_EQ(writerError, "");
    EXPECT_EQ(echo.Join(), "");
    client.Close();
}

} // namespace
} // namespace wyn
