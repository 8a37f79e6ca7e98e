// Fuzzes the cookie parser of the sign-in provider. The first byte picks the cookie name's length, the
// rest is the Cookie header's value. Invariants: the value found never holds ";" and is a part of the
// header; a header made of that name and value alone gives the value back (unless it needs quotes
// removed or blanks trimmed); appending an unrelated cookie changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "auth/wynHTTP_OAuth2_Provider.h"

using namespace wyn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t nameLength = std::min<size_t>(data[0] % 16, size - 1);
    const std::string name(reinterpret_cast<const char*>(data + 1), nameLength);
    const std::string header(reinterpret_cast<const char*>(data + 1 + nameLength), size - 1 - nameLength);

    const std::string value = detail::OAuth2CookieValue(header, name);
    if (value.find(';') != std::string::npos) abort();
    if (!value.empty() && header.find(value) == std::string::npos) abort();
    if (detail::OAuth2CookieValue(header + "; zz_unrelated=1", name) != value &&
        name.find_first_of(" \t;=") == std::string::npos && name != "zz_unrelated")
        abort();

    const bool plainName = !name.empty() && name.find_first_of(" \t;=") == std::string::npos;
    const bool plainValue = !value.empty() && value.front() != ' ' && value.back() != ' ' &&
                            value.front() != '\t' && value.back() != '\t' && value.front() != '"';
    if (plainName && plainValue && detail::OAuth2CookieValue(name + "=" + value, name) != value) abort();
    return 0;
}
