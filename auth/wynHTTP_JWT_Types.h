// The JWT signature algorithms and their names in the JOSE header.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace wyn {

// Families: HMAC (1-3), RSA PKCS#1 v1.5 (4-6), ECDSA (7-9); within a family SHA-256, -384, -512.
enum TwynHTTP_JWT_Algorithm : uint8_t {
    jwtNone,
    jwtHS256,
    jwtHS384,
    jwtHS512,
    jwtRS256,
    jwtRS384,
    jwtRS512,
    jwtES256,
    jwtES384,
    jwtES512
};

// "HS256" ... "ES512"; jwtNone (and any value outside the enumeration) gives "".
std::string JWTAlgorithmToString(TwynHTTP_JWT_Algorithm aAlgorithm);
// The algorithm whose name equals aText exactly (case-sensitive); anything else gives jwtNone.
TwynHTTP_JWT_Algorithm StringToJWTAlgorithm(std::string_view aText);

inline bool IsJWTHMAC(TwynHTTP_JWT_Algorithm a) {
    return a >= jwtHS256 && a <= jwtHS512;
}
inline bool IsJWTRSA(TwynHTTP_JWT_Algorithm a) {
    return a >= jwtRS256 && a <= jwtRS512;
}
inline bool IsJWTECDSA(TwynHTTP_JWT_Algorithm a) {
    return a >= jwtES256 && a <= jwtES512;
}

} // namespace wyn
