// A TLS echo server that lets in only authenticated clients, one way at a time:
//   basic  FILE  HTTP Basic against the user=password lines of FILE;
//   jwt    FILE  bearer tokens signed with HS256 and the secret in FILE;
//   oauth2 FILE  bearer tokens of its own OAuth2 authorization server: it registers one client
//                application and writes its id and secret to FILE (readable only by you), for a
//                client-credentials grant at https://ADDRESS:PORT/wyn/oauth2/token.
//
//   auth_server ADDRESS PORT CERT.pem KEY.pem basic|jwt|oauth2 FILE
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iostream>

#include "ExampleSupport.h"
#include "auth/wynHTTP_JWT_Server.h"
#include "auth/wynHTTP_OAuth2_Server.h"
#include "server/wynWebSocket_Server.h"

int main(int argc, char** argv) {
    using namespace wyn;
    if (argc != 7) {
        std::cerr << "usage: auth_server ADDRESS PORT CERT.pem KEY.pem basic|jwt|oauth2 FILE\n";
        return 2;
    }
    example::BlockStopSignals();
    const std::string mode = argv[5], file = argv[6];

    TOwned<TwynWSHTTPServer> server(new TwynWSHTTPServer(nullptr));
    server->SetNotifyEvents(neNoSync);
    TIdSocketHandle* binding = server->Bindings().Add();
    binding->SetIP(argv[1]);
    binding->SetPort(TIdPort(std::atoi(argv[2])));
    server->SSL = true;
    server->SSLOptions().CertFile = argv[3];
    server->SSLOptions().KeyFile = argv[4];
    server->OnMessage = [](TwynWSConnection* c, const std::string& aText) { c->WriteData(aText); };

    // Without AllowNonAuth a connection that passes none of the enabled checks is refused.
    server->Authentication().Enabled = true;
    TwynHTTPComponentServer_JWT jwt(nullptr);
    TwynHTTPComponentServer_OAuth2 oauth2(nullptr);
    if (mode == "basic") {
        server->Authentication().Basic().Enabled = true;
        server->Authentication().AuthUsers().LoadFromFile(file);
    } else if (mode == "jwt") {
        jwt.JWTOptions().Algorithms().HS().Secret = example::ReadSecret(file);
        server->Authentication().JWT().SetJWT(&jwt);
    } else if (mode == "oauth2") {
        std::string id, secret;
        oauth2.RegisterApp("example", "https://127.0.0.1/unused", id, secret);
        umask(077);
        std::ofstream(file) << id << "\n" << secret << "\n";
        server->Authentication().OAuth().SetOAuth2(&oauth2);
    } else {
        std::cerr << "unknown mode " << mode << "\n";
        return 2;
    }

    server->SetActive(true);
    std::cout << "listening on " << argv[1] << ":" << argv[2] << " (" << mode << ")" << std::endl;
    example::WaitForStop();
    server->SetActive(false);
}
