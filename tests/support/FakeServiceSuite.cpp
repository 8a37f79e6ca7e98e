/*
 * Starts one FakeServices for the whole suite and resets its log and rules before each test, so a
 * test sees just its own requests.
 */
#include "support/FakeServiceSuite.h"

#include <utility>

namespace wyn::test {

FakeServices* FakeServiceSuite::Fake = nullptr;

void FakeServiceSuite::SetUpTestSuite() {
    Fake = new FakeServices();
    Fake->TrustCA();
}

void FakeServiceSuite::TearDownTestSuite() {
    delete Fake;
    Fake = nullptr;
}

void FakeServiceSuite::SetUp() {
    Fake->ClearRequests();
    Fake->Program("[]");
}

std::vector<FakeRequest> FakeServiceSuite::RequestsTo(const std::string& aPath) {
    std::vector<FakeRequest> out;
    // Requests() returns a fresh vector, so moving out of it loses nothing.
    for (FakeRequest& r : Fake->Requests())
        if (r.Path == aPath) out.push_back(std::move(r));
    return out;
}

FakeRequest FakeServiceSuite::Only() {
    auto all = Fake->Requests();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? FakeRequest{} : all.back();
}

} // namespace wyn::test
