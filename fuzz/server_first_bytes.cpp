// What the dispatcher makes of a new connection's first bytes, on arbitrary input. Besides not
// crashing: once a prefix of the input is decided (anything but "wait"), every longer prefix is decided
// the same way, and the head length is found exactly in the prefixes that hold the whole head.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/wynWebSocket_Server_Dispatch.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "server_first_bytes invariant broken: %s\n%s\n", what, detail.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    // A large head limit, so that only the bytes decide.
    const size_t limit = 1 << 20;
    const wyn::detail::TwynFirstBytes whole = wyn::detail::ClassifyFirstBytes(input, limit);
    const size_t head = wyn::detail::HTTPHeadLength(input);
    if (head != std::string_view::npos && head > input.size()) Fail("head longer than the input", input);
    for (size_t cut = 0; cut <= input.size(); ++cut) {
        // Exactly sized heap copies, so an over-read shows under the sanitizer.
        const std::string part(input, 0, cut);
        const wyn::detail::TwynFirstBytes kind = wyn::detail::ClassifyFirstBytes(part, limit);
        if (kind != wyn::detail::fbWait && kind != whole) Fail("a decided prefix changed its kind", part);
        const size_t partHead = wyn::detail::HTTPHeadLength(part);
        const size_t expected = head != std::string_view::npos && cut >= head ? head : std::string_view::npos;
        if (partHead != expected) Fail("head length of a prefix", part);
    }
    return 0;
}
