// The HTTP side of the server: files under a document root, and a handler for what is not a file.
// The same port still takes WebSocket upgrades.
//
//   http_server ADDRESS PORT DOCUMENT_ROOT
#include <cstdlib>
#include <iostream>

#include "ExampleSupport.h"
#include "server/wynWebSocket_Server.h"

int main(int argc, char** argv) {
    using namespace wyn;
    if (argc != 4) {
        std::cerr << "usage: http_server ADDRESS PORT DOCUMENT_ROOT\n";
        return 2;
    }
    example::BlockStopSignals();

    TOwned<TwynWSHTTPServer> server(new TwynWSHTTPServer(nullptr));
    server->SetNotifyEvents(neNoSync);
    TIdSocketHandle* binding = server->Bindings().Add();
    binding->SetIP(argv[1]);
    binding->SetPort(TIdPort(std::atoi(argv[2])));

    // A GET of a regular file beneath the root is answered from disk before any handler runs.
    server->SetDocumentRoot(argv[3]);
    server->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo* aRequest, TIdHTTPResponseInfo* aResponse) {
        if (aRequest->Document == "/hello") {
            aResponse->ContentType = "application/json";
            aResponse->ContentText = "{\"hello\":\"world\"}";
        } else {
            aResponse->SetResponseNo(404);
            aResponse->ContentText = "not here";
        }
    };

    server->SetActive(true);
    std::cout << "listening on " << argv[1] << ":" << argv[2] << std::endl;
    example::WaitForStop();
    server->SetActive(false);
}
