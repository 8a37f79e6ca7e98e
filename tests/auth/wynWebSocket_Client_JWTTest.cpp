// The WebSocket client with the JWT client component as its token source: the signed bearer line reaches
// a node ws server whose verifyClient checks it with jose (tests/peers/ws_client_peer.js).
#include <gtest/gtest.h>

#include "auth/wynHTTP_JWT_Client.h"
#include "transport/wynIdSSLOpenSSL.h"
#include "websocket/ClientTestSupport.h"

namespace wyn {
namespace {

TEST(WSClientJWT, SignedBearerPassesTheServersCheckAndAWrongSecretDoesNot) {
    WYN_REQUIRE_NODE_WS();
    ASSERT_TRUE(LoadOpenSSLOnce());
    test::NodeWSPeer peer({"--jwt-secret", "shared-secret"});
    ASSERT_GT(peer.Port(), 0) << peer.Log();
    for (const char* secret : {"shared-secret", "other-secret"}) {
        const bool good = std::string(secret) == "shared-secret";
        TwynHTTPComponentClient_JWT jwt(nullptr);
        jwt.JWTOptions().Header().alg = jwtHS256;
        jwt.JWTOptions().Payload().sub = "ws-user";
        jwt.JWTOptions().RefreshTokenAfter = 600;
        jwt.JWTOptions().Algorithms().HS().Secret = secret;
        test::ClientProbe p;
        p.Client->SetURL(peer.URL("/jwt"));
        auto& auth = p.Client->Authentication();
        auth.Enabled = true;
        auth.Token().Enabled = true;
        auth.Token().SetJWT(&jwt);
        EXPECT_EQ(p.Client->Connect(5000), good) << secret << "\n" << p.ExceptionText() << peer.Log();
        EXPECT_TRUE(peer.WaitForLog(good ? "JWT OK ws-user" : "JWT BAD")) << peer.Log();
        EXPECT_EQ(auth.Token().AuthName, "Bearer");
        EXPECT_FALSE(auth.Token().AuthToken.empty());
        p.Client->Disconnect(5000);
        p.Client.reset();
    }
    // The bearer line carried the token the component signed, and nothing else claimed to be one.
    EXPECT_EQ(peer.Count("AUTHORIZATION Bearer "), 2u) << peer.Log();
}

} // namespace
} // namespace wyn
