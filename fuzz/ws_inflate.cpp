// The inflate path of the compression extensions on arbitrary messages. The first byte picks the
// extension, the side and whether the peer takes context over; the rest is cut at each 0xFE 0xFF pair
// into messages read one after another, as a connection would. Besides not crashing: no output passes
// the limit, a failure is one of the documented kinds, and whatever inflated compresses and inflates back
// to the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "websocket/wynWebSocket_Extensions.h"

namespace {

constexpr int64_t kLimit = 256 * 1024;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "ws_inflate invariant broken: %s\n", what);
    std::abort();
}

void Setup(wyn::TwynWSExtensions& aSet, uint8_t aOptions, wyn::TwsApplicationMode aMode) {
    aSet.SetMode(aMode);
    if (aOptions & 1) {
        aSet.DeflateFrame().Enabled = true;
        aSet.DecodeExtensions("x-webkit-deflate-frame");
    } else {
        aSet.PerMessage_Deflate().Enabled = true;
        aSet.DecodeExtensions(
            (aOptions & 4) ? "permessage-deflate; client_no_context_takeover; server_no_context_takeover"
                           : "permessage-deflate");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t options = data[0];
    const wyn::TwsApplicationMode mode = (options & 2) ? wyn::appClient : wyn::appServer;
    const wyn::TwsApplicationMode other = mode == wyn::appClient ? wyn::appServer : wyn::appClient;
    wyn::TwynWSExtensions reader, echoOut, echoIn;
    Setup(reader, options, mode);
    Setup(echoOut, options, other);
    Setup(echoIn, options, mode);

    size_t start = 1;
    while (start <= size) {
        size_t end = start;
        while (end + 1 < size && !(data[end] == 0xFE && data[end + 1] == 0xFF))
            ++end;
        if (end + 1 >= size) end = size;
        std::vector<uint8_t> message(data + start, data + end); // exact size: over-reads show
        reader.DecodeHeader(0xC1);
        wyn::TBytes plain;
        try {
            reader.ReadBytes(message.data(), message.size(), kLimit, plain);
        } catch (const wyn::EwynWSMessageTooBig&) {
            return 0; // the histories no longer match the sender's after a refused message
        } catch (const wyn::EZDecompressionError&) {
            return 0;
        }
        if (int64_t(plain.size()) > kLimit) Fail("output past the limit");
        wyn::TBytes packed, back;
        echoOut.WriteBytes(plain.data(), plain.size(), packed);
        echoIn.DecodeHeader(0xC1);
        echoIn.ReadBytes(packed.data(), packed.size(), kLimit, back);
        if (back != plain) Fail("round trip changed the message");
        start = end + 2;
    }
    return 0;
}
