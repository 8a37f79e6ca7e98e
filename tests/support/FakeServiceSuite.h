// A test suite that shares one fake OpenAI and Pinecone service process across its tests, its CA trusted
// by this process; each test starts with the recorded requests cleared and no answers programmed.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/FakeServices.h"

namespace wyn::test {

class FakeServiceSuite : public testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

    // The requests the fake received to aPath, in the order received.
    static std::vector<FakeRequest> RequestsTo(const std::string& aPath);
    // The one request the last operation made; a test failure (and an empty request) when there were
    // none or several.
    static FakeRequest Only();

    static FakeServices* Fake;
};

} // namespace wyn::test
