// The read loop over a TLS connection: records the TLS library has already taken off the socket count
// as waiting bytes, so the loop reads them instead of waiting for the socket.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "IndyTestSupport.h"
#include "OpenSSLHandlerTestSupport.h"
#include "websocket/wynWebSocket_Classes_Indy.h"

namespace wyn {
namespace {

// An unmasked text frame as a server sends it.
std::string TextFrame(const std::string& aText) {
    std::string f{char(0x81)};
    if (aText.size() < 126) {
        f.push_back(char(aText.size()));
    } else {
        f.push_back(char(126));
        f.push_back(char(aText.size() >> 8));
        f.push_back(char(aText.size() & 0xFF));
    }
    return f + aText;
}

TEST(IndyConnectionTLS, ReadLoopTakesWhatTheTLSLibraryHolds) {
    WYN_REQUIRE_TOOL("openssl");
    ASSERT_EQ(test::CertFixtures().Error, "");
    test::TLoopbackListener listener;
    TIdServerIOHandlerSSLOpenSSL server;
    test::ServeFixtureLeaf(server.SSLOptions());
    server.Init();
    std::vector<std::string> texts;
    for (int i = 0; i < 6; ++i)
        texts.push_back(std::string(9000 + size_t(i), char('a' + i)));
    std::atomic<bool> sent{false}, done{false};
    test::TServerThread peer([&] {
        std::unique_ptr<TIdSSLIOHandlerSocketOpenSSL> h(server.Accept(&listener.Binding(), nullptr, nullptr));
        h->SetReadTimeout(20000);
        h->SetPassThrough(false);
        std::string all;
        for (const auto& t : texts)
            all += TextFrame(t);
        h->Write(all);
        sent = true;
        test::WaitUntil([&] { return done.load(); }, std::chrono::seconds(20));
        h->Close();
    });

    TwynIdSSLIOHandlerSocketOpenSSL handler;
    handler.SetHost("127.0.0.1");
    handler.SetPort(TIdPort(listener.Port()));
    handler.SetReadTimeout(20000);
    test::TrustFixtureRoot(handler.SSLOptions());
    handler.SetPassThrough(false);
    // Reads smaller than a record leave the rest of each record inside the TLS library.
    handler.SetRecvBufferSize(1024);
    TIdTCPConnection tcp;
    tcp.SetIOHandler(&handler);
    handler.Open();

    test::TestIndyConnection c;
    c.ReadTimeOut = 0; // never wait on the socket: only bytes already here are read
    BindWSConnectionTCP(&c, &tcp);
    ASSERT_TRUE(test::WaitUntil([&] { return sent.load(); }, std::chrono::seconds(20)));
    // Read until every message is in: bytes left inside the TLS library are read without waiting on the
    // socket, which may have nothing more to say.
    EXPECT_TRUE(test::WaitUntil(
        [&] {
            c.DoReadData(false);
            return c.TextCount() >= texts.size();
        },
        std::chrono::seconds(20)));
    done = true;
    ASSERT_EQ(c.Texts.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i)
        EXPECT_TRUE(c.Texts[i] == texts[i]) << "message " << i;
    EXPECT_EQ(peer.Join(), "");
    handler.Close();
}

} // namespace
} // namespace wyn
