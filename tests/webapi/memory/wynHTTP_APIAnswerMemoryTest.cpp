// A large answer is held once: the body lands in one block that becomes the text a REST call returns.
// With a length the block is sized once (the only block of that size the call takes); without one it
// grows geometrically, so only the growth step's old block ever sits beside it, and the text is handed
// over as it is (no final copy).
#include <gtest/gtest.h>
#include <malloc.h>

#include <fstream>
#include <string>

#include "platform/net/IdMultipartFormData.h"
#include "support/HTTPTestServerSuite.h"
#include "support/counting/PeakAllocator.h"
#include "webapi/wynHTTP_API.h"

using namespace wyn;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Their allocators keep freed memory (quarantine) and add shadow pages: the resident set says nothing.
constexpr bool kResidentMeans = false;
#else
constexpr bool kResidentMeans = true;
#endif

class RestAnswerMemory : public wyn::test::HTTPTestServerSuite<> {
protected:
    static void SetUpTestSuite() {
        // A fixed threshold keeps large blocks out of the heap, which would keep freed ones resident
        // and blur what one call holds.
        mallopt(M_MMAP_THRESHOLD, 1 << 20);
        mallopt(M_TRIM_THRESHOLD, 1 << 20);
        HTTPTestServerSuite::SetUpTestSuite();
    }
};

// A field of /proc/self/status, in bytes.
int64_t StatusBytes(const char* aField) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(aField) + ":";
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0) return std::stoll(line.substr(prefix.size())) * 1024;
    return -1;
}

// The resident peak from here on, above what is resident now.
class TResidentPeak {
public:
    TResidentPeak() {
        std::ofstream("/proc/self/clear_refs") << "5";
        FStart = StatusBytes("VmRSS");
    }
    int64_t Peak() const { return StatusBytes("VmHWM") - FStart; }

private:
    int64_t FStart = 0;
};

constexpr int64_t kAnswer = int64_t(120) << 20;
// Besides the answer: the call's client, its buffers and the answer's head.
constexpr int64_t kOverhead = int64_t(2) << 20;

TEST_F(RestAnswerMemory, ALargeAnswerIsHeldOnce) {
    TwynHTTPAPI_client client;
    enum TCall { cGet, cPost, cMultipart };
    const struct Case {
        const char* Mode;
        TCall Call;
    } cases[] = {{"length", cGet},  {"length", cPost},  {"length", cMultipart},
                 {"chunked", cGet}, {"chunked", cPost}, {"close", cGet}};
    const char* names[] = {"GET ", "POST ", "multipart POST "};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(names[c.Call]) + c.Mode);
        const std::string url = URL("/answer?ctype=application/json&chunks=30&mode=" + std::string(c.Mode) +
                                    "&size=" + std::to_string(kAnswer));
        std::string answer;
        int64_t counted = 0, resident = 0;
        {
            TResidentPeak rss;
            wyn::test::TPeakCounter counter;
            if (c.Call == cMultipart) {
                TIdMultiPartFormDataStream form;
                form.AddFormField("field", "value");
                answer = client.Post(url, "", nullptr, &form);
            } else {
                answer = c.Call == cPost ? client.Post(url, "{}") : client.Get(url);
            }
            counted = counter.Peak();
            resident = rss.Peak();
        }
        ASSERT_EQ(int64_t(answer.size()), kAnswer);
        EXPECT_EQ(answer.find_first_not_of('x'), std::string::npos);
        if (std::string(c.Mode) == "length") {
            // The block the length asked for is the only large one.
            EXPECT_LE(counted, kAnswer + kOverhead) << counted << " bytes taken at the peak";
            if (kResidentMeans) {
                EXPECT_LE(resident, kAnswer + kOverhead) << resident << " bytes resident";
            }
        } else {
            // A growth step holds the old block and the new one, twice its size; the text never sits
            // beside a whole second copy. Untouched room costs no pages, so the resident peak stays near
            // the answer (the copy into a 128 MiB block fills only its first 64).
            EXPECT_LT(counted, 2 * kAnswer) << counted << " bytes taken at the peak";
            if (kResidentMeans) {
                EXPECT_LE(resident, kAnswer + kAnswer / 8 + kOverhead) << resident << " bytes resident";
            }
        }
    }
}

} // namespace
