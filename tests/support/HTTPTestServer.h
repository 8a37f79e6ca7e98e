// The HTTP(S) test server (tests/peers/http_test_server.py) started for a test on 127.0.0.1 and
// stopped with it; it records every request it received.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/TestSupport.h"

namespace wyn::test {

struct HTTPTestRequest {
    std::string Method, Path, Query, Version, Body;
    std::vector<std::pair<std::string, std::string>> Headers; // as received, in order
    int Connection = 0;                                       // 1 for the server's first connection
    // The first header of that name (any letter case); empty when there is none.
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
    int HeaderCount(const std::string& name) const;
};

class HTTPTestServer {
public:
    // With aTLS the server speaks HTTPS with a certificate of its own test CA (CAFile()).
    explicit HTTPTestServer(bool aTLS = false);
    ~HTTPTestServer();
    int Port() const { return FPort; }
    // "http://127.0.0.1:<port>" or "https://..."
    std::string BaseURL() const;
    std::string CAFile() const { return FCAFile; }
    std::vector<HTTPTestRequest> Requests() const;
    // Waits until at least `count` requests were recorded; the list.
    std::vector<HTTPTestRequest> WaitForRequests(size_t count) const;

private:
    std::unique_ptr<TempDir> FDir;
    std::unique_ptr<PeerProcess> FProcess;
    int FPort = 0;
    bool FTLS = false;
    std::string FCAFile;
};

// Percent-encodes a query value for the test server's routes.
std::string QueryValue(const std::string& aText);
// Lower-case hexadecimal of bytes, as the server's hex parameters take them.
std::string HexOf(const std::string& aBytes);

} // namespace wyn::test
