// The server's authentication chain with the JWT validator: a bearer token that jose signed opens the
// upgrade, a forged one does not.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "JWTTestSupport.h"
#include "auth/wynHTTP_JWT_Server.h"
#include "server/ServerTestSupport.h"
#include "server/wynWebSocket_Server.h"
#include "support/TestSupport.h"

namespace wyn {
namespace {

TEST(ServerJWT, JoseTokenOpensTheUpgradeAndAForgedOneDoesNot) {
    // Expiry is given in seconds since the epoch, ten minutes ahead, so the good token can't run
    // out while the cases are being tried.
    const std::string exp = std::to_string(int64_t(std::time(nullptr)) + 600);
    // One peer run signs both tokens, and the answers come back in the order of the requests:
    // index 0 is signed with the key the validator will hold, index 1 with a different key. Both
    // name the same subject, so the name alone can't explain a different outcome.
    auto signed_ = test::RunJWTPeer(
        "[{\"op\":\"jose-sign\",\"alg\":\"HS256\",\"key\":\"shared\",\"payload\":{\"sub\":\"alice\","
        "\"exp\":" +
        exp +
        "}},{\"op\":\"jose-sign\",\"alg\":\"HS256\",\"key\":\"other\",\"payload\":{\"sub\":\"alice\"}}]");
    // Stops the test here if an answer is missing, since the lines below index both entries.
    ASSERT_EQ(signed_.size(), 2u);
    const std::string good = signed_[0]["value"].Text();
    const std::string forged = signed_[1]["value"].Text();
    // The good token's claims under the other key's signature.
    const std::string spliced = good.substr(0, good.rfind('.')) + forged.substr(forged.rfind('.'));

    // Declared before the server, which is handed its address, so that on leaving the scope the
    // server is destroyed first.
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
        // For the empty token the whole Authorization line is left out, which tests a request with
        // no credentials instead of an empty bearer value. The last CRLF ends the header block in
        // either case.
        client.Send("GET / HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                    (c.Token.empty() ? std::string() : "Authorization: Bearer " + c.Token + "\r\n") + "\r\n");
        const std::string answer = client.ReadUntil("\r\n\r\n", 5000);
        // rfind with position 0 matches only at the start, so this is a prefix test on the status
        // line. Any answer that doesn't begin with a 101 status counts as not switched.
        EXPECT_EQ(answer.rfind("HTTP/1.1 101 ", 0) == 0, c.Switched) << c.Token << "\n" << answer;
    }
    server->SetActive(false);
}

// Plain HTTP requests, over HTTP/1 and HTTP/2, pass the validator's check with the good token only.
TEST(ServerJWT, JoseTokenPassesPlainHTTPRequestsOnBothProtocols) {
    WYN_REQUIRE_TOOL("curl");
    const std::string exp = std::to_string(int64_t(std::time(nullptr)) + 600);
    auto signed_ = test::RunJWTPeer(
        "[{\"op\":\"jose-sign\",\"alg\":\"HS256\",\"key\":\"shared\",\"payload\":{\"sub\":\"alice\","
        "\"exp\":" +
        exp +
        "}},{\"op\":\"jose-sign\",\"alg\":\"HS256\",\"key\":\"other\",\"payload\":{\"sub\":\"alice\"}}]");
    ASSERT_EQ(signed_.size(), 2u);
    const std::string good = signed_[0]["value"].Text();
    const std::string forged = signed_[1]["value"].Text();

    TwynHTTPComponentServer_JWT validator(nullptr);
    validator.JWTOptions().Algorithms().HS().Secret = "shared";
    TOwned<TwynWSHTTPServer> server(new TwynWSHTTPServer(nullptr));
    server->SetNotifyEvents(neNoSync);
    const int port = test::FreeLoopbackPort();
    server->SetPort(port);
    server->HTTP2Options().Enabled = true;
    server->Authentication().Enabled = true;
    server->Authentication().JWT().SetJWT(&validator);
    // The body becomes the first half of the "ok 200" that the loop below compares with.
    server->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* r) {
        r->ContentText = "ok";
    };
    server->SetActive(true);
    struct Case {
        std::string Token;
        bool Passes;
    } cases[] = {{good, true}, {forged, false}, {"", false}};
    for (bool h2 : {false, true}) {
        for (const Case& c : cases) {
            // The -w format appends a space and the status code to the body, so an accepted
            // request prints "ok 200". Curl's own limit of 20 seconds ends before the 30 given to
            // RunCommand.
            std::vector<std::string> argv{"curl", "-s", "--max-time", "20", "-w", " %{http_code}"};
            // Makes curl speak HTTP/2 over cleartext from the first byte, with no upgrade from
            // HTTP/1.1.
            if (h2) argv.push_back("--http2-prior-knowledge");
            if (!c.Token.empty()) {
                argv.push_back("-H");
                argv.push_back("Authorization: Bearer " + c.Token);
            }
            argv.push_back("http://127.0.0.1:" + std::to_string(port) + "/data");
            const auto r = test::RunCommand(argv, {}, std::chrono::seconds(30));
            EXPECT_EQ(r.Output == "ok 200", c.Passes) << (h2 ? "HTTP/2 " : "HTTP/1 ") << c.Token << "\n"
                                                      << r.Output;
            // Output other than "ok 200" could also come from a failed connection, where curl
            // reports 000. Asking for 401 proves that the server answered and refused.
            if (!c.Passes) {
                EXPECT_NE(r.Output.find(" 401"), std::string::npos) << r.Output;
            }
        }
    }
    server->SetActive(false);
}

} // namespace
} // namespace wyn
