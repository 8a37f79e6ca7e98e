#include "auth/wynHTTP_JWT_Helpers.h"

#include "foundation/wynBase_Helpers.h"
#include "platform/net/IdCoderMIME.h"
#include "platform/rtl/SysUtils.h"

namespace wyn {

std::string EncodeBase64Bytes(const TBytes& aBytes) {
    const std::string line = TIdEncoderMIME::EncodeBytes(aBytes);
    std::string out;
    out.reserve(line.size() + line.size() / 76 * 2);
    for (size_t i = 0; i < line.size(); i += 76) {
        if (i > 0) out += "\r\n";
        out.append(line, i, 76);
    }
    return out;
}

std::string Base64ToBase64URL(std::string_view aText) {
    std::string out;
    out.reserve(aText.size());
    for (char c : aText) {
        if (c == '\r' || c == '\n') continue;
        out += c;
    }
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return out;
}

std::string Base64URLToBase64(std::string_view aText) {
    if (aText.size() % 4 == 1) throw Exception("Invalid Base64URL text: its length cannot encode any bytes.");
    std::string out(aText);
    while (out.size() % 4 != 0) out += '=';
    for (char& c : out) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
    }
    return out;
}

TBytes DecodeBase64Bytes(std::string_view aText) { return TIdDecoderMIME::DecodeBytes(aText); }

std::string JWTSegmentFromText(std::string_view aJSONText) {
    return Base64ToBase64URL(EncodeBase64String(aJSONText, false));
}

std::string JWTTextFromSegment(std::string_view aSegment) {
    return DecodeBase64String(Base64URLToBase64(aSegment));
}

std::string JWTSegmentFromBytes(const TBytes& aBytes) { return Base64ToBase64URL(EncodeBase64Bytes(aBytes)); }

TBytes JWTBytesFromSegment(std::string_view aSegment) {
    return DecodeBase64Bytes(Base64URLToBase64(aSegment));
}

} // namespace wyn
