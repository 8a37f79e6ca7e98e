// A test suite that shares one HTTP test server (HTTPS with TLS) across its tests; each test reads back
// only the requests it made itself.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/HTTPTestServer.h"

namespace wyn::test {

template <bool TLS = false> class HTTPTestServerSuite : public testing::Test {
protected:
    static void SetUpTestSuite() { FServer = std::make_unique<HTTPTestServer>(TLS); }
    static void TearDownTestSuite() { FServer.reset(); }
    void SetUp() override { FBefore = FServer->Requests().size(); }

    std::string URL(const std::string& path) const { return FServer->BaseURL() + path; }
    // The requests the server received during this test, once there are at least count of them.
    std::vector<HTTPTestRequest> Received(size_t count) const {
        auto all = FServer->WaitForRequests(FBefore + count);
        return {all.begin() + long(std::min(FBefore, all.size())), all.end()};
    }

    static inline std::unique_ptr<HTTPTestServer> FServer;
    size_t FBefore = 0;
};

} // namespace wyn::test
