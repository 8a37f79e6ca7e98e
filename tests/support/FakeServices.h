// The fake OpenAI and Pinecone HTTPS services (tests/peers/fake_ai_services.py), started for a test and
// stopped with it. Tests trust its CA through SSL_CERT_FILE and read back what it received.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/TestSupport.h"

namespace wyn::test {

// One multipart/form-data part as the fake's parser saw it (empty texts for absent parameters).
struct FakePart {
    std::string Name, FileName, ContentType, Value;
    size_t Size = 0;    // of the payload's bytes (Value is their text, bad UTF-8 replaced)
    std::string Sha256; // of the payload's bytes, lower-case hexadecimal
};

// One recorded request, decoded.
struct FakeRequest {
    std::string Method, Path, Query, Version, Body;
    std::vector<std::pair<std::string, std::string>> Headers; // in the order received
    bool Multipart = false;                                   // Parts holds the parsed parts
    std::vector<FakePart> Parts;
    // The first header of that name (any letter case); empty when there is none.
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
};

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
    // The same, decoded.
    std::vector<FakeRequest> Requests() const;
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
