// The client side of auth_server: sends "hello" once it got in, and prints the echo.
//   basic  USER FILE      HTTP Basic, the password read from FILE;
//   jwt    FILE           an HS256 token for subject "example" signed with the secret in FILE;
//   oauth2 FILE TOKEN_URL a client-credentials token for the id and secret in FILE.
//
//   auth_client URL CA.pem basic USER FILE | jwt FILE | oauth2 FILE TOKEN_URL
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <mutex>

#include "ExampleSupport.h"
#include "auth/wynHTTP_JWT_Client.h"
#include "auth/wynHTTP_OAuth2_Client.h"
#include "websocket/wynWebSocket_Client.h"

int main(int argc, char** argv) {
    using namespace wyn;
    if (argc < 5) {
        std::cerr << "usage: auth_client URL CA.pem basic USER FILE | jwt FILE | oauth2 FILE TOKEN_URL\n";
        return 2;
    }
    const std::string mode = argv[3];
    TOwned<TwynWSClient> client(new TwynWSClient(nullptr));
    client->SetNotifyEvents(neNoSync);
    client->SetURL(argv[1]);
    client->TLSOptions().RootCertFile = argv[2];
    client->TLSOptions().VerifyCertificate = true;

    TwynWSAuthenticationClient_Options& auth = client->Authentication();
    auth.Enabled = true;
    TwynHTTPComponentClient_JWT jwt(nullptr);
    TwynHTTPComponentClient_OAuth2 oauth2(nullptr);
    if (mode == "basic" && argc == 6) {
        auth.Basic().Enabled = true;
        auth.User = argv[4];
        auth.Password = example::ReadSecret(argv[5]);
    } else if (mode == "jwt" && argc == 5) {
        jwt.JWTOptions().Header().alg = jwtHS256;
        jwt.JWTOptions().Payload().sub = "example";
        jwt.JWTOptions().RefreshTokenAfter = 600; // seconds the token is good for
        jwt.JWTOptions().Algorithms().HS().Secret = example::ReadSecret(argv[4]);
        auth.Token().Enabled = true;
        auth.Token().SetJWT(&jwt);
    } else if (mode == "oauth2" && argc == 6) {
        std::ifstream in(argv[4]);
        std::getline(in, oauth2.OAuth2Options().ClientId);
        std::getline(in, oauth2.OAuth2Options().ClientSecret);
        oauth2.OAuth2Options().GrantType = auth2ClientCredentials;
        oauth2.AuthorizationServerOptions().TokenURL = argv[5];
        oauth2.HTTPClientOptions().TLSOptions().RootCertFile = argv[2];
        auth.Token().Enabled = true;
        auth.Token().SetOAuth(&oauth2);
    } else {
        std::cerr << "unknown mode or arguments\n";
        return 2;
    }

    std::mutex lock;
    std::condition_variable arrived;
    std::string echo;
    client->OnMessage = [&](TwynWSConnection*, const std::string& aText) {
        std::lock_guard<std::mutex> hold(lock);
        echo = aText;
        arrived.notify_all();
    };
    if (!client->Connect(10000)) {
        std::cout << "refused" << std::endl;
        return 1;
    }
    client->WriteData(std::string("hello"), 0);
    std::unique_lock<std::mutex> hold(lock);
    const bool got = arrived.wait_for(hold, std::chrono::seconds(20), [&] { return !echo.empty(); });
    std::cout << (got ? "received: " + echo : std::string("no answer")) << std::endl;
    hold.unlock();
    client->Disconnect(5000);
    return got ? 0 : 1;
}
