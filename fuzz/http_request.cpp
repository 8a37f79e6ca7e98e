// Fuzzes the server's HTTP request parser over a pipelined stream of requests (request line, headers,
// Content-Length and chunked bodies). The first byte picks the limits, the separator and whether the
// client closes after the bytes; the second seeds the random splits the stream is fed in. Invariants:
// the outcome does not depend on the splits, and nothing read passes a limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/net/IdHTTPRequestParser.h"

using namespace wyn::detail;

namespace {

struct Request {
    std::string Line;
    std::vector<std::string> Headers, Trailers;
    std::string Body;
    bool KeepAlive = false;
    bool operator==(const Request&) const = default;
};

struct Outcome {
    std::vector<Request> Requests;
    THTTPRequestState State = hqsRequestLine;
    THTTPRequestError Error = hqeNone;
    bool operator==(const Outcome&) const = default;
};

Outcome Run(const uint8_t* data, size_t size, uint32_t seed, bool eof, const THTTPRequestLimits& limits,
            char separator) {
    THTTPRequestParser parser(limits);
    parser.SetSeparator(separator);
    Outcome out;
    std::string body;
    parser.OnBody = [&](const uint8_t* p, size_t n) {
        body.append(reinterpret_cast<const char*>(p), n);
        if (int64_t(body.size()) > limits.MaxBodySize) abort();
    };
    size_t pos = 0;
    uint32_t rnd = seed | 1;
    while (pos < size) {
        // Pieces of 1 to 64 bytes, or (seed 0) the whole rest at once.
        rnd = rnd * 1103515245u + 12345u;
        size_t piece = seed == 0 ? size - pos : 1 + (rnd >> 16) % 64;
        size_t end = std::min(size, pos + piece);
        while (pos < end) {
            size_t n = parser.Feed(data + pos, end - pos);
            pos += n;
            if (parser.Failed()) break;
            if (parser.Done()) {
                Request r{parser.RequestLine(), parser.Headers(), parser.Trailers(), body,
                          parser.KeepAlive()};
                if (r.Headers.size() > limits.MaxHeaderCount || r.Trailers.size() > limits.MaxHeaderCount)
                    abort();
                for (const std::string& h : r.Headers)
                    if (h.size() > limits.MaxHeaderLineLength + 1) abort();
                if (r.Line.size() > limits.MaxRequestLineLength) abort();
                if (parser.BodyKind() == hqbLength && int64_t(body.size()) != parser.ContentLength()) abort();
                if (parser.BodyKind() == hqbNone && !body.empty()) abort();
                out.Requests.push_back(std::move(r));
                body.clear();
                parser.Reset();
            } else if (n == 0 && !parser.HeadComplete()) {
                abort(); // no progress outside the stop after a head
            }
        }
        if (parser.Failed()) break;
    }
    if (eof) parser.FeedEOF();
    out.State = parser.State();
    out.Error = parser.Error();
    if (parser.Failed() && parser.Error() == hqeNone) abort();
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    uint8_t options = data[0];
    uint32_t seed = data[1];
    data += 2;
    size -= 2;
    bool eof = (options & 1) != 0;
    char separator = (options & 2) ? '=' : ':';
    THTTPRequestLimits limits;
    if (options & 4) {
        limits.MaxRequestLineLength = 48;
        limits.MaxHeaderLineLength = 48;
        limits.MaxHeaderCount = 6;
        limits.MaxHeadSize = 200;
        limits.MaxChunkSizeDigits = 4;
        limits.MaxChunkLineLength = 24;
        limits.MaxBodySize = 300;
        limits.MaxFramingOverhead = 100;
    }
    Outcome whole = Run(data, size, 0, eof, limits, separator);
    Outcome split = Run(data, size, seed + 1, eof, limits, separator);
    if (!(whole == split)) abort();
    return 0;
}
