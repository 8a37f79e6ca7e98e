/*
 * Computes and checks HMAC signatures over the header and payload segments joined by a dot. The
 * signing methods hand their bytes to ComputeHMAC with a fixed algorithm. The validating methods
 * go through VerifyHMAC, which gets the expected digest from the same ComputeHMAC and compares it
 * with the decoded signature segment.
 */
#include "auth/wynHTTP_JWT_HMAC.h"

#include "auth/wynHTTP_JWT_Helpers.h"
#include "auth/wynHTTP_JWT_OpenSSL.h"
#include "foundation/wynBase_Helpers.h"
#include "platform/net/IdHash.h"
#include "platform/rtl/SysUtils.h"

namespace wyn {

// Raises when the hash is not available or the algorithm is not an HS one; aResult is then left
// unchanged.
void TwynHTTP_JWT_HMAC::ComputeHMAC(const TBytes& aValue, const TBytes& aKey, TBytes& aResult,
                                    TwynHTTP_JWT_Algorithm aAlgorithm) {
    detail::JWTEnsureOpenSSL();
    switch (aAlgorithm) {
    case jwtHS256:
        if (!OpenSSLIsHashAvail(TIdOpenSSLDigest::SHA256))
            throw Exception("SHA256 hashing is not available!");
        // Compute takes the key first, the reverse of this method's own order. Both are TBytes, so
        // a swap would compile and give a wrong digest.
        aResult = TIdHMACSHA256::Compute(aKey, aValue);
        return;
    case jwtHS384:
        if (!OpenSSLIsHashAvail(TIdOpenSSLDigest::SHA384))
            throw Exception("SHA384 hashing is not available!");
        aResult = TIdHMACSHA384::Compute(aKey, aValue);
        return;
    case jwtHS512:
        if (!OpenSSLIsHashAvail(TIdOpenSSLDigest::SHA512))
            throw Exception("SHA512 hashing is not available!");
        aResult = TIdHMACSHA512::Compute(aKey, aValue);
        return;
    default:
        throw Exception("Invalid JWT [HMAC] Algorithm");
    }
}

bool TwynHTTP_JWT_HMAC::VerifyHMAC(const std::string& aHeader, const std::string& aPayload,
                                   TwynHTTP_JWT_Algorithm aAlgorithm, const std::string& aSecret,
                                   const std::string& aSignature) {
    TBytes digest;
    // Stays outside the try block below, so a missing hash raises instead of looking like a wrong
    // signature.
    ComputeHMAC(StringToUTF8Bytes(aHeader + "." + aPayload), StringToUTF8Bytes(aSecret), digest, aAlgorithm);
    // The segment is unpadded Base64URL: padding or anything the decoder refuses never matches.
    if (aSignature.find('=') != std::string::npos) return false;
    TBytes given;
    try {
        given = JWTBytesFromSegment(aSignature);
    } catch (const Exception&) {
        return false;
    }
    // Must come before the loop, which reads given up to digest.size(). For HS256 both have to be
    // 32 bytes, a segment of 43 characters.
    if (given.size() != digest.size()) return false;
    // Constant time over the digest, so the comparison tells an attacker nothing about how much matched.
    uint8_t diff = 0;
    // One differing bit is enough: 0xA1 ^ 0xA3 leaves 0x02 in diff, and later bytes can only add
    // bits.
    for (size_t i = 0; i < digest.size(); ++i)
        diff |= uint8_t(given[i] ^ digest[i]);
    return diff == 0;
}

TBytes TwynHTTP_JWT_HMAC::SignHMAC256(const TBytes& aValue, const TBytes& aKey) {
    TBytes r;
    ComputeHMAC(aValue, aKey, r, jwtHS256);
    return r;
}
TBytes TwynHTTP_JWT_HMAC::SignHMAC384(const TBytes& aValue, const TBytes& aKey) {
    TBytes r;
    ComputeHMAC(aValue, aKey, r, jwtHS384);
    return r;
}
TBytes TwynHTTP_JWT_HMAC::SignHMAC512(const TBytes& aValue, const TBytes& aKey) {
    TBytes r;
    ComputeHMAC(aValue, aKey, r, jwtHS512);
    return r;
}

// VerifyHMAC takes the secret before the signature, so the last two arguments change places here.
bool TwynHTTP_JWT_HMAC::ValidateHMAC256(const std::string& aHeader, const std::string& aPayload,
                                        const std::string& aSignature, const std::string& aSecret) {
    return VerifyHMAC(aHeader, aPayload, jwtHS256, aSecret, aSignature);
}
bool TwynHTTP_JWT_HMAC::ValidateHMAC384(const std::string& aHeader, const std::string& aPayload,
                                        const std::string& aSignature, const std::string& aSecret) {
    return VerifyHMAC(aHeader, aPayload, jwtHS384, aSecret, aSignature);
}
bool TwynHTTP_JWT_HMAC::ValidateHMAC512(const std::string& aHeader, const std::string& aPayload,
                                        const std::string& aSignature, const std::string& aSecret) {
    return VerifyHMAC(aHeader, aPayload, jwtHS512, aSecret, aSignature);
}

} // namespace wyn
