// The fake services that the web API and tool tests lean on, checked with an independent client (curl).
#include <gtest/gtest.h>

#include "support/FakeServices.h"

using namespace wyn::test;

TEST(FakeServices, AnswersRecordsAndObeysProgrammedErrors) {
    WYN_REQUIRE_TOOL("curl");
    FakeServices fake;
    // The -w format puts a blank and the status code behind the body, so the last four characters
    // of the output are, for example, " 200".
    auto curl = [&](const std::vector<std::string>& extra) {
        std::vector<std::string> argv{"curl", "-s", "--cacert", fake.CAFile(), "-w", " %{http_code}"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return RunCommand(argv).Output;
    };
    std::string ok = curl({"-H", "Authorization: Bearer k", "-d", R"({"model":"m","input":"alpha beta"})",
                           fake.OpenAIBaseURL() + "/embeddings"});
    EXPECT_NE(ok.find("\"embedding\": ["), std::string::npos);
    EXPECT_EQ(ok.substr(ok.size() - 4), " 200");
    EXPECT_EQ(curl({fake.OpenAIBaseURL() + "/models"}).substr(0, 9), "{\"error\":"); // no key: 401

    // The count of 1 limits the programmed answer to one request: the first chat call gets the
    // 429, the second falls through to the normal echo.
    fake.Program(
        R"([{"path": "/v1/chat/completions", "status": 429, "body": {"error": {"message": "slow down"}},
                     "count": 1}])");
    std::string first =
        curl({"-H", "Authorization: Bearer k", "-d", "{}", fake.OpenAIBaseURL() + "/chat/completions"});
    std::string second = curl({"-H", "Authorization: Bearer k", "-d", R"({"messages":[{"content":"hi"}]})",
                               fake.OpenAIBaseURL() + "/chat/completions"});
    EXPECT_EQ(first.substr(first.size() - 4), " 429");
    EXPECT_NE(second.find("echo: hi"), std::string::npos);

    auto lines = fake.RequestLines();
    // One embeddings call, one models call and two chat calls. The refused and the programmed ones
    // are recorded too, in the order they were made, so index 0 is the embeddings request.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find(R"("path": "/v1/embeddings")"), std::string::npos);
    EXPECT_NE(lines[0].find(R"(["Authorization", "Bearer k"])"), std::string::npos);
    fake.ClearRequests();
    EXPECT_TRUE(fake.RequestLines().empty());
}
