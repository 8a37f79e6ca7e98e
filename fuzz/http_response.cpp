// Fuzzes the HTTP response reader. The first byte picks the request kind, the limits and whether the
// peer closes after the bytes; the second where the input is cut. Invariants: the outcome does not
// depend on the cut (the body bytes, head, reason), and nothing read passes a limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/net/IdHTTPResponseReader.h"
#include "tests/support/HTTPResponseFeed.h"

using namespace wyn::detail;

namespace {

using wyn::test::THTTPFeedOutcome;

// Feeds the input whole or cut in two and checks that nothing read passes a limit.
THTTPFeedOutcome Run(const uint8_t* data, size_t size, size_t cut, bool eof, const THTTPReaderLimits& limits,
                     THTTPRequestKind kind) {
    THTTPFeedOutcome r = wyn::test::FeedHTTPResponse(data, size, {cut}, eof, limits, kind);
    if (int64_t(r.Body.size()) > limits.MaxBodySize) abort();
    if (r.Headers.size() > limits.MaxHeaderCount || r.Trailers.size() > limits.MaxHeaderCount) abort();
    for (const std::string& h : r.Headers)
        if (h.size() > limits.MaxHeaderLineLength + 1) abort();
    if (r.State == hrsDone && r.Kind == hbkLength && int64_t(r.Body.size()) != r.ContentLength) abort();
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    uint8_t options = data[0];
    size_t cut = data[1];
    data += 2;
    size -= 2;
    THTTPRequestKind kind = (options & 3) == 1 ? hrkHead : (options & 3) == 2 ? hrkConnect : hrkNormal;
    bool eof = (options & 4) != 0;
    THTTPReaderLimits limits;
    if (options & 8) {
        limits.MaxStatusLineLength = 64;
        limits.MaxHeaderLineLength = 64;
        limits.MaxHeaderCount = 8;
        limits.MaxHeaderBytes = 256;
        limits.MaxChunkSizeDigits = 4;
        limits.MaxChunkLineLength = 32;
        limits.MaxBodySize = 512;
        limits.MaxInterimResponses = 2;
        limits.MaxFramingOverhead = 128;
    }
    cut = size == 0 ? 0 : cut % (size + 1);
    THTTPFeedOutcome whole = Run(data, size, size, eof, limits, kind);
    THTTPFeedOutcome split = Run(data, size, cut, eof, limits, kind);
    if (whole.State != split.State || whole.Error != split.Error) abort();
    if (whole.State != hrsError &&
        (whole.Status != split.Status || whole.Headers != split.Headers || whole.Trailers != split.Trailers ||
         whole.Body != split.Body || whole.KeepAlive != split.KeepAlive))
        abort();
    return 0;
}
