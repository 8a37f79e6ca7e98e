// A chat room: every text a client sends goes to every connected client, the sender included.
//
//   broadcast_server ADDRESS PORT
#include <cstdlib>
#include <iostream>

#include "ExampleSupport.h"
#include "server/wynWebSocket_Server.h"

int main(int argc, char** argv) {
    using namespace wyn;
    if (argc != 3) {
        std::cerr << "usage: broadcast_server ADDRESS PORT\n";
        return 2;
    }
    example::BlockStopSignals();

    TOwned<TwynWSHTTPServer> server(new TwynWSHTTPServer(nullptr));
    // Handlers run on the connection's own thread, so the main thread can sleep in WaitForStop
    // without having to pump events.
    server->SetNotifyEvents(neNoSync);
    TIdSocketHandle* binding = server->Bindings().Add();
    binding->SetIP(argv[1]);
    binding->SetPort(TIdPort(std::atoi(argv[2])));

    // The handlers capture a plain pointer, which does not own the server. It stays valid for them
    // because server goes out of scope when main returns, after SetActive(false).
    TwynWSHTTPServer* room = server.get();
    server->OnConnect = [room](TwynWSConnection*) { std::cout << "clients: " << room->Count() << std::endl; };
    server->OnMessage = [room](TwynWSConnection*, const std::string& aText) { room->Broadcast(aText); };

    server->SetActive(true);
    std::cout << "listening on " << argv[1] << ":" << argv[2] << std::endl;
    example::WaitForStop();
    server->SetActive(false);
}
