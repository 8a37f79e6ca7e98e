// The server's authentication chain with the JWT validator: a bearer token that jose signed opens the
// upgrade, a forged one does not.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "JWTTestSupport.h"
#include "auth/wynHTTP_JWT_Server.h"
#include "server/ServerTestSupport.h"
#include "server/wynWebSocket_Server.h"

namespace wyn {
namespace {

TEST(ServerJWT, JoseTokenOpensTheUpgradeAndAForgedOneDoesNot) {
    const std::string exp = std::to_string(int64_t(std::time(nullptr)) + 600);
    auto signed_ = test::RunJWTPeer(
        "[{\"op\":\"jose-sign\",\"alg\":\"HS256\",\"key\":\"shared\",\"payload\":{\"sub\":\"alice\","
        "\"exp\":" +
        exp +
        "}},{\"op\":\"jose-sign\",\"alg\":\"HS256\",\"key\":\"other\",\"payload\":{\"sub\":\"alice\"}}]");
    ASSERT_EQ(signed_.size(), 2u);
    const std::string good = signed_[0]["value"].Text();
    const std::string forged = signed_[1]["value"].Text();
    // The good token's claims under the other key's signature.
    const std::string spliced = good.substr(0, good.rfind('.')) + forged.substr(forged.rfind('.'));

    TwynHTTPComponentServer_JWT validator(nullptr);
    validator.JWTOptions().Algorithms().HS().Secret = "shared";
    TOwned<TwynWSHTTPServer> server(new TwynWSHTTPServer(nullptr));
    server->SetNotifyEvents(neNoSync);
    const int port = test::FreeLoopbackPort();
    server->SetPort(port);
    server->Authentication().Enabled = true;
    server->Authentication().JWT().SetJWT(&validator);
    server->SetActive(true);
    struct Case {
        std::string Token;
        bool Switched;
    } cases[] = {{good, true}, {forged, false}, {spliced, false}, {"", false}};
    for (const Case& c : cases) {
        test::TClient client(port);
        client.Send("GET / HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
                    (c.Token.empty() ? std::string() : "Authorization: Bearer " + c.Token + "\r\n") + "\r\n");
        const std::string answer = client.ReadUntil("\r\n\r\n", 5000);
        EXPECT_EQ(answer.rfind("HTTP/1.1 101 ", 0) == 0, c.Switched) << c.Token << "\n" << answer;
    }
    server->SetActive(false);
}

} // namespace
} // namespace wyn
