// The fake OpenAI and Pinecone HTTPS services (tests/peers/fake_ai_services.py), started for a test and
// stopped with it. Tests trust its CA through SSL_CERT_FILE and read back what it received.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace wyn::test {

class FakeServices {
public:
    FakeServices();
    ~FakeServices();
    int Port() const { return FPort; }
    // "https://127.0.0.1:<port>"
    std::string BaseURL() const;
    // The OpenAI base as clients of that API configure it: BaseURL() + "/v1".
    std::string OpenAIBaseURL() const { return BaseURL() + "/v1"; }
    std::string CAFile() const { return FCAFile; }
    const std::string& Dir() const { return FDir->Path().native(); }
    // Sets SSL_CERT_FILE to the fake's CA for this process.
    void TrustCA() const;

    // Every request received so far, one JSON object per entry (see the script for its members).
    std::vector<std::string> RequestLines() const;
    void ClearRequests() const;
    // Replaces the programmed answers with a JSON list of rules.
    void Program(const std::string& rulesJson) const;

private:
    std::unique_ptr<TempDir> FDir;
    std::unique_ptr<PeerProcess> FProcess;
    int FPort = 0;
    std::string FCAFile;
};

} // namespace wyn::test
