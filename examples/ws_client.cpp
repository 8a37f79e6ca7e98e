// A WebSocket client: connects, sends each text given, and prints every text it receives until it has
// as many as it waits for. Over wss it checks the server's certificate against the given CA file;
// --http2 opens the WebSocket as a stream of an HTTP/2 connection instead of an HTTP/1.1 upgrade.
//
//   ws_client URL [--ca CA.pem] [--http2] [--deflate] [--expect N] [TEXT...]
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "websocket/wynWebSocket_Client.h"

int main(int argc, char** argv) {
    using namespace wyn;
    if (argc < 2) {
        std::cerr << "usage: ws_client URL [--ca CA.pem] [--http2] [--deflate] [--expect N] [TEXT...]\n";
        return 2;
    }
    TOwned<TwynWSClient> client(new TwynWSClient(nullptr));
    client->SetNotifyEvents(neNoSync);
    client->SetURL(argv[1]);
    std::vector<std::string> texts;
    size_t expect = 0;
    bool expectGiven = false;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--ca" && i + 1 < argc) {
            client->TLSOptions().RootCertFile = argv[++i];
            client->TLSOptions().VerifyCertificate = true;
        } else if (a == "--http2") {
            client->Specifications().RFC8441 = true;
        } else if (a == "--deflate") {
            client->Extensions().PerMessage_Deflate().Enabled = true;
        } else if (a == "--expect" && i + 1 < argc) {
            expect = size_t(std::atoi(argv[++i]));
            expectGiven = true;
        } else {
            texts.push_back(a);
        }
    }
    if (!expectGiven) expect = texts.size();

    std::mutex lock;
    std::condition_variable arrived;
    size_t received = 0;
    client->OnMessage = [&](TwynWSConnection*, const std::string& aText) {
        std::lock_guard<std::mutex> hold(lock);
        std::cout << "received: " << aText << std::endl;
        ++received;
        arrived.notify_all();
    };
    client->OnError = [](TwynWSConnection*, const std::string& aError) {
        std::cout << "error: " << aError << std::endl;
    };
    client->OnException = [](TwynWSConnection*, Exception& E) {
        std::cout << "error: " << E.Message() << std::endl;
    };

    if (!client->Connect(10000)) {
        std::cout << "connect failed" << std::endl;
        return 1;
    }
    TwynWSConnectionPtr conn = client->Connection();
    std::cout << "connected over " << (conn && conn->Transport() == trpRFC8441 ? "HTTP/2" : "HTTP/1.1")
              << (conn && conn->Extensions().Compression() ? " with permessage-deflate" : "") << std::endl;

    for (const std::string& t : texts)
        client->WriteData(t, 0);
    std::unique_lock<std::mutex> hold(lock);
    const bool all = arrived.wait_for(hold, std::chrono::seconds(20), [&] { return received >= expect; });
    hold.unlock();
    client->Disconnect(5000);
    std::cout << (all ? "done" : "timed out") << std::endl;
    return all ? 0 : 1;
}
