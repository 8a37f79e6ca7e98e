// What the first bytes of a new connection say it is, before any of it is consumed: an HTTP/1 request
// (decided once its head is complete), the HTTP/2 client preface, a Flash policy request, or another
// protocol. Pure, so that tests and fuzzers feed it any bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace wyn::detail {

enum TwynFirstBytes {
    fbWait,    // too little to tell (or an HTTP head not complete yet): more bytes are needed
    fbHTTP,    // an HTTP/1 head is complete (or the buffer is as large as a head may be)
    fbPreface, // begins with the HTTP/2 client preface
    fbFlash,   // begins with "<policy-file-request/>"
    fbUnknown  // none of these
};

// aMaxHead: the largest head waited for; a buffer that long is judged as it stands.
TwynFirstBytes ClassifyFirstBytes(std::string_view aText, size_t aMaxHead);

// The length of the head (request line and header lines with the empty line after them); npos while
// the empty line has not come. CR LF and bare LF both end a line.
size_t HTTPHeadLength(std::string_view aText);

// What the dispatcher keeps of one connection between passes (the connection's thread only).
struct TwynDispatchState {
    // The request head is not complete yet; since when it has been waited for.
    bool HeadPending = false;
    std::chrono::steady_clock::time_point HeadSince;
    // The inner HTTP server serves the connection (its request waits for more bytes).
    bool HTTPServing = false;
    // Passes that found nothing, and that found one byte on a TLS server.
    int32_t EmptyReadCount = 0;
    int32_t SSLStartCount = 0;
};

} // namespace wyn::detail
