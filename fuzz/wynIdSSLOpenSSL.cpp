// The readers of peer and certificate bytes in the TLS context unit: the client's ALPN list (the server's
// selection callback parses it) and the validity times of certificates. The first byte picks the reader.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "transport/wynIdSSLOpenSSL.h"
#include "transport/wynIdSSLOpenSSL_X509.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t* body = data + 1;
    size_t length = size - 1;
    if (data[0] & 1) {
        wyn::TStringList names;
        wyn::detail::ParseALPNWireList(body, unsigned(length), names);
        // What was parsed, written back, is exactly the start of the input.
        std::string wire = wyn::detail::ALPNWireList(names);
        if (wire.size() > length || wire != std::string(reinterpret_cast<const char*>(body), wire.size()))
            std::abort();
    } else {
        std::string text(reinterpret_cast<const char*>(body), length);
        wyn::TDateTime value = -1;
        if (wyn::detail::DecodeASN1TimeText(text, (data[0] & 2) != 0, value)) {
            // Years 0001 to 9999 (days from -693593 to 2958465 around 1899-12-30), moved by an offset
            // of less than a day.
            if (!(value > -693595.0 && value < 2958467.0)) std::abort();
        } else if (value != -1) {
            std::abort();
        }
    }
    return 0;
}
