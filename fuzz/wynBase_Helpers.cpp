// Readers of outside text among the helpers: JSON string unescaping, Base64 decoding, URL parsing and
// percent-decoding. The first byte picks the reader; each checks an invariant besides "no crash".
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/wynBase_Helpers.h"
#include "platform/net/IdCoderMIME.h"
#include "platform/net/IdURI.h"
#include "platform/rtl/SysUtils.h"

using namespace wyn;

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

bool SameParts(const TIdURI& a, const TIdURI& b) {
    return a.Protocol() == b.Protocol() && a.Host() == b.Host() && a.Port() == b.Port() &&
           a.Path() == b.Path() && a.Document() == b.Document() && a.Params() == b.Params() &&
           a.Bookmark() == b.Bookmark() && a.Password() == b.Password() && a.Username() == b.Username();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 4096) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 4) {
    case 0: {
        // Unescaping gives valid UTF-8 or one of its two messages; escaping any text comes back.
        try {
            Check(IsValidUtf8(UnescapeJSONString(text)));
        } catch (const Exception& e) {
            Check(e.Message() == "Unexpected end of string" ||
                  e.Message().rfind("Invalid code at position ", 0) == 0);
        }
        const std::string valid = Utf16ToUtf8(Utf8ToUtf16(text));
        Check(UnescapeJSONString(EscapeJSONString(valid)) == valid);
        break;
    }
    case 1: {
        try {
            const TBytes bytes = TIdDecoderMIME::DecodeBytes(text);
            Check(bytes.size() <= text.size());
            Check(TIdDecoderMIME::DecodeBytes(TIdEncoderMIME::EncodeBytes(bytes)) == bytes);
        } catch (const EConvertError&) {
        }
        break;
    }
    case 2: {
        // Composing what was parsed and parsing it again gives the same parts (a password needs a user
        // name to be written at all; a host holding brackets or a port that is no number cannot be written
        // back unchanged).
        TIdURI first(text);
        if (first.Username().empty()) first.SetPassword("");
        if (first.Host().find_first_of("[]") != std::string::npos ||
            first.Port().find_first_not_of("0123456789") != std::string::npos)
            break;
        Check(SameParts(first, TIdURI(first.URI())));
        // Encoding an encoded URL changes nothing.
        const std::string encoded = TIdURI::URLEncode(text);
        Check(TIdURI::URLEncode(encoded) == encoded);
        break;
    }
    default: {
        Check(IsValidUtf8(TIdURI::URLDecode(text)));
        const std::string valid = Utf16ToUtf8(Utf8ToUtf16(text));
        Check(TIdURI::URLDecode(TIdURI::PathEncode(valid)) == valid);
        Check(TIdURI::URLDecode(EncodeURLPathComponent(valid)) == valid);
        break;
    }
    }
    return 0;
}
