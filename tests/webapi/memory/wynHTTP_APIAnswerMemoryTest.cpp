// A large answer is held once: the text that a REST call returns is the only block it takes, with no
// second copy while it is read or decoded, and no larger block than the answer (a growing text would
// take up to twice its size, and once the old block beside the new one).
#include <gtest/gtest.h>

#include <string>

#include "support/HTTPTestServerSuite.h"
#include "support/counting/PeakAllocator.h"
#include "webapi/wynHTTP_API.h"

using namespace wyn;

namespace {

class RestAnswerMemory : public wyn::test::HTTPTestServerSuite<> {};

constexpr int64_t kAnswer = int64_t(24) << 20;
// Besides the answer: the call's client, its buffers and the answer's head.
constexpr int64_t kOverhead = int64_t(2) << 20;

TEST_F(RestAnswerMemory, ALargeAnswerWithItsLengthIsHeldOnce) {
    TwynHTTPAPI_client client;
    const std::string url = URL("/answer?ctype=application/json&size=" + std::to_string(kAnswer));
    for (bool post : {false, true}) {
        std::string answer;
        int64_t peak = 0;
        {
            wyn::test::TPeakCounter counter;
            answer = post ? client.Post(url, "{}") : client.Get(url);
            peak = counter.Peak();
        }
        ASSERT_EQ(int64_t(answer.size()), kAnswer) << (post ? "POST" : "GET");
        EXPECT_EQ(answer.find_first_not_of('x'), std::string::npos);
        EXPECT_LE(peak, kAnswer + kOverhead)
            << (post ? "POST" : "GET") << ": " << peak << " bytes at the peak";
    }
}

} // namespace
