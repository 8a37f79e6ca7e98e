// Arbitrary text as a bearer token: split, decode, signature and claim checks must never crash, leak
// or accept. Also: any bytes survive the signature segment's encoding both ways, and a text the strict
// header and claims reader takes is one whole object to the document reader too, member for member.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "auth/wynHTTP_JWT_Helpers.h"
#include "auth/wynHTTP_JWT_Server.h"
#include "foundation/wynJSON.h"
#include "platform/rtl/SysUtils.h"

namespace {

// A public key only: nothing can be signed with it here, so no input may validate under ES.
constexpr const char* kES256Public = "-----BEGIN PUBLIC KEY-----\n"
                                     "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEu6OK97ZTEpUCFky7zfF+4qGHySua\n"
                                     "krbYj0CQ5ITGE9I1aX51DL+j4zhXBikMXE9Qr8Rk0KYi1GUBYDcwDEGMxQ==\n"
                                     "-----END PUBLIC KEY-----\n";

wyn::TwynHTTPComponentServer_JWT& Validator() {
    static wyn::TwynHTTPComponentServer_JWT* v = [] {
        auto* s = new wyn::TwynHTTPComponentServer_JWT(nullptr);
        s->JWTOptions().Algorithms().HS().Secret = "fuzz-secret";
        s->JWTOptions().Algorithms().ES().PublicKey().SetText(kES256Public);
        s->UnixNow = [] { return int64_t(1700000000); };
        return s;
    }();
    return *v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto& validator = Validator();
    // Validating would take an HMAC under the secret or an ES signature, which no input here can forge.
    if (validator.IsJWTTokenValid(nullptr, text)) std::abort();
    std::string header, payload, error;
    try {
        validator.Validate(text, header, payload, error);
    } catch (const wyn::Exception&) {
    }
    wyn::TwynJWTMembers members;
    if (wyn::ReadJWTObject(text, members)) {
        wyn::TwynJSON doc(nullptr);
        doc.Read(text);
        if (!doc.ReadComplete() || doc.IsArray() || doc.Count() != int32_t(members.size())) std::abort();
    }
    const wyn::TBytes bytes(data, data + size);
    if (wyn::JWTBytesFromSegment(wyn::JWTSegmentFromBytes(bytes)) != bytes) std::abort();
    return 0;
}
