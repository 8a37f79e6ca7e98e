// A program of another project, built against an installed copy of the library (or the source tree
// added with add_subdirectory): a server on a port the system picks and a client that sends one text and
// waits for its echo. Prints "echo: TEXT" and exits 0 when it came.
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <string>

#include "server/wynWebSocket_Server.h"
#include "websocket/wynWebSocket_Client.h"

int main() {
    using namespace wyn;
    TOwned<TwynWSHTTPServer> server(new TwynWSHTTPServer(nullptr));
    server->SetNotifyEvents(neNoSync);
    TIdSocketHandle* binding = server->Bindings().Add();
    binding->SetIP("127.0.0.1");
    binding->SetPort(0);
    server->OnMessage = [](TwynWSConnection* c, const std::string& aText) { c->WriteData(aText); };
    server->SetActive(true);

    std::mutex lock;
    std::condition_variable arrived;
    std::string echo;
    TOwned<TwynWSClient> client(new TwynWSClient(nullptr));
    client->SetNotifyEvents(neNoSync);
    client->SetURL("ws://127.0.0.1:" + std::to_string(binding->Port()) + "/");
    client->OnMessage = [&](TwynWSConnection*, const std::string& aText) {
        std::lock_guard<std::mutex> hold(lock);
        echo = aText;
        arrived.notify_all();
    };
    client->OnError = [](TwynWSConnection*, const std::string& aError) {
        std::cerr << "error: " << aError << "\n";
    };
    if (!client->Connect(10000)) {
        std::cerr << "connect failed\n";
        return 1;
    }
    client->WriteData(std::string("hello from outside"), 0);
    bool got;
    {
        std::unique_lock<std::mutex> hold(lock);
        got = arrived.wait_for(hold, std::chrono::seconds(20), [&] { return !echo.empty(); });
    }
    client->Disconnect(5000);
    server->SetActive(false);
    if (!got) {
        std::cerr << "no echo\n";
        return 1;
    }
    std::cout << "echo: " << echo << std::endl;
    return 0;
}
