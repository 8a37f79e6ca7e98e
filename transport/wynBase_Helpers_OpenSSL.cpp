/*
 * Computes SHA-2 digests by two routes and uses exceptions to switch between them. The forms
 * ending in Bytes go through one shared OpenSSL routine that raises when the digest cannot be had;
 * the plain forms call those and fall back on the exception, while the text forms skip OpenSSL
 * altogether.
 */
#include "transport/wynBase_Helpers_OpenSSL.h"

#include "platform/net/IdHash.h"
#include "platform/rtl/SysUtils.h"
#include "transport/wynIdSSLOpenSSL.h"
#include "transport/wynIdSSLOpenSSLHeaders.h"

namespace wyn {

namespace {

TBytes OpenSSLDigest(TIdOpenSSLDigest aDigest, const char* aName, const TBytes& aBytes) {
    // The order matters: loading comes first, and a failure there stops the availability checks
    // from running. LoadOpenSSLOnce records success alone, so a later call tries the load again.
    if (!LoadOpenSSLOnce() || !OpenSSLIsHashingIntfAvail() || !OpenSSLIsHashAvail(aDigest))
        throw Exception(Format("%s hashing is not available!", {aName}));
    TIdHashOpenSSL hash(aDigest);
    hash.Update(aBytes);
    return hash.Final();
}

} // namespace

TBytes HashSHA256Bytes(const TBytes& aBytes) {
    return OpenSSLDigest(TIdOpenSSLDigest::SHA256, "SHA256", aBytes);
}
TBytes HashSHA384Bytes(const TBytes& aBytes) {
    return OpenSSLDigest(TIdOpenSSLDigest::SHA384, "SHA384", aBytes);
}
TBytes HashSHA512Bytes(const TBytes& aBytes) {
    return OpenSSLDigest(TIdOpenSSLDigest::SHA512, "SHA512", aBytes);
}

TBytes HashTextSHA256(std::string_view aText) {
    return TIdHashSHA256::Digest(aText);
}
TBytes HashTextSHA384(std::string_view aText) {
    return TIdHashSHA384::Digest(aText);
}
TBytes HashTextSHA512(std::string_view aText) {
    return TIdHashSHA512::Digest(aText);
}

TBytes HashSHA256(const TBytes& aBytes) {
    // Both routes compute the same standard digest, so callers cannot tell which one answered.
    // Whatever is thrown outside the Exception family still passes through.
    try {
        return HashSHA256Bytes(aBytes);
    } catch (const Exception&) {
        return TIdHashSHA256::Digest(aBytes);
    }
}

TBytes HashSHA384(const TBytes& aBytes) {
    try {
        return HashSHA384Bytes(aBytes);
    } catch (const Exception&) {
        return TIdHashSHA384::Digest(aBytes);
    }
}

TBytes HashSHA512(const TBytes& aBytes) {
    try {
        return HashSHA512Bytes(aBytes);
    } catch (const Exception&) {
        return TIdHashSHA512::Digest(aBytes);
    }
}

void SetOpenSSLFolder(const std::string& aFolder) {
    SetOpenSSLLibraryFolder(aFolder);
}

} // namespace wyn
