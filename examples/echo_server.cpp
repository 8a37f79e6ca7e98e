// A WebSocket echo server over TLS: HTTP/1.1 upgrades and WebSocket streams over HTTP/2 (extended
// CONNECT) on the same port, permessage-deflate whenever the client offers it.
//
//   echo_server ADDRESS PORT CERT.pem KEY.pem
#include <cstdlib>
#include <iostream>

#include "ExampleSupport.h"
#include "server/wynWebSocket_Server.h"

int main(int argc, char** argv) {
    using namespace wyn;
    if (argc != 5) {
        std::cerr << "usage: echo_server ADDRESS PORT CERT.pem KEY.pem\n";
        return 2;
    }
    example::BlockStopSignals();

    TOwned<TwynWSHTTPServer> server(new TwynWSHTTPServer(nullptr));
    server->SetNotifyEvents(neNoSync); // events run on the connection's thread: no main loop needed
    TIdSocketHandle* binding = server->Bindings().Add();
    binding->SetIP(argv[1]);
    binding->SetPort(TIdPort(std::atoi(argv[2])));

    server->SSL = true;
    server->SSLOptions().CertFile = argv[3];
    server->SSLOptions().KeyFile = argv[4];
    server->Extensions().PerMessage_Deflate().Enabled = true;
    server->HTTP2Options().Enabled = true;
    server->HTTP2Options().Settings().EnableConnectProtocol = true;

    server->OnConnect = [](TwynWSConnection* c) { std::cout << "connect " << c->Guid() << std::endl; };
    server->OnMessage = [](TwynWSConnection* c, const std::string& aText) { c->WriteData(aText); };
    server->OnDisconnect = [](TwynWSConnection* c, int32_t aCode) {
        std::cout << "disconnect " << c->Guid() << " " << aCode << std::endl;
    };

    server->SetActive(true);
    std::cout << "listening on " << argv[1] << ":" << argv[2] << std::endl;
    example::WaitForStop();
    server->SetActive(false);
    std::cout << "stopped" << std::endl;
}
