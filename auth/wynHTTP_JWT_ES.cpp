/*
 * Signs with a PEM EC private key and checks signatures with a PEM public key, calling libcrypto
 * through function pointers found at run time. The entry points for the three algorithms differ
 * only in the value they pass to SignES or VerifyES. Both of these have LoadMethods fill the
 * shared table gESMethods, then work from their own copy of it. Signing hashes the input, lets
 * OpenSSL produce r and s and writes them as two fixed-size halves; verifying turns the halves
 * back into numbers first.
 */
#include "auth/wynHTTP_JWT_ES.h"

#include <mutex>

#include "auth/wynHTTP_JWT_Helpers.h"
#include "auth/wynHTTP_JWT_OpenSSL.h"
#include "foundation/wynBase_Helpers.h"
#include "platform/rtl/SysUtils.h"
#include "transport/wynBase_Helpers_OpenSSL.h"

namespace wyn {

struct ECDSA_SIG;
struct EC_GROUP;

namespace {

// A 1.0 library exposes the signature's two numbers as its only members.
struct TLegacyECDSASig {
    // Keep r before s: SignatureNumbers and VerifyES cast the library's own pointers to this
    // layout.
    BIGNUM* r;
    BIGNUM* s;
};

// Entry points of one loaded crypto library, with Handle telling which one. ECDSA_SIG_set0 and
// ECDSA_SIG_get0 stay null for a 1.0 library, and that null is what sends the code down the
// TLegacyECDSASig path.
struct TESMethods {
    void* Handle = nullptr;
    ECDSA_SIG* (*ECDSA_do_sign)(const unsigned char*, int, EC_KEY*) = nullptr;
    void (*ECDSA_SIG_free)(ECDSA_SIG*) = nullptr;
    int (*BN_num_bits)(const BIGNUM*) = nullptr;
    int (*BN_bn2bin)(const BIGNUM*, unsigned char*) = nullptr;
    BIGNUM* (*BN_bin2bn)(const unsigned char*, int, BIGNUM*) = nullptr;
    int (*ECDSA_do_verify)(const unsigned char*, int, const ECDSA_SIG*, EC_KEY*) = nullptr;
    void (*EC_KEY_free)(EC_KEY*) = nullptr;
    ECDSA_SIG* (*ECDSA_SIG_new)() = nullptr;
    int (*ECDSA_SIG_set0)(ECDSA_SIG*, BIGNUM*, BIGNUM*) = nullptr;                      // 1.1 and 3.x
    void (*ECDSA_SIG_get0)(const ECDSA_SIG*, const BIGNUM**, const BIGNUM**) = nullptr; // 1.1 and 3.x
    const EC_GROUP* (*EC_KEY_get0_group)(const EC_KEY*) = nullptr;
    int (*EC_GROUP_get_curve_name)(const EC_GROUP*) = nullptr;
    EVP_PKEY* (*PEM_read_bio_PUBKEY)(BIO*, EVP_PKEY**, pem_password_cb, void*) = nullptr;
};

std::mutex gESMethodsLock;
TESMethods gESMethods;

// Returns a copy, so a caller can go on using its pointers without the lock while another thread
// replaces the table.
TESMethods ESMethods() {
    std::lock_guard<std::mutex> lock(gESMethodsLock);
    return gESMethods;
}

// F comes from the field passed in, so the cast is only as right as the signature declared in
// TESMethods.
template <class F> void Find(F& aProc, const char* aName) {
    aProc = reinterpret_cast<F>(detail::JWTFindCryptoSymbol(aName));
    detail::JWTRequireMethod(reinterpret_cast<const void*>(aProc), aName);
}

// NIDs of the curves that ES256, ES384 and ES512 are defined on.
constexpr int NID_X9_62_prime256v1 = 415;
constexpr int NID_secp384r1 = 715;
constexpr int NID_secp521r1 = 716;

// Gives 0 outside the family; SignES and VerifyES refuse such an algorithm through ESHalfLength
// before they reach CheckCurve.
int CurveOf(TwynHTTP_JWT_Algorithm aAlgorithm) {
    switch (aAlgorithm) {
    case jwtES256:
        return NID_X9_62_prime256v1;
    case jwtES384:
        return NID_secp384r1;
    case jwtES512:
        return NID_secp521r1;
    default:
        return 0;
    }
}

// The key must lie on the algorithm's curve: another curve gives numbers that do not fit the fixed-size
// halves of the raw form.
void CheckCurve(const TESMethods& m, EC_KEY* aKey, TwynHTTP_JWT_Algorithm aAlgorithm) {
    // The group still belongs to the key and is not freed here. A curve without a name reports 0,
    // which equals none of the three NIDs, so it is refused as well.
    const EC_GROUP* group = m.EC_KEY_get0_group(aKey);
    if (!group || m.EC_GROUP_get_curve_name(group) != CurveOf(aAlgorithm))
        throw Exception("The EC key's curve does not match " + JWTAlgorithmToString(aAlgorithm));
}

TBytes DigestOf(const TBytes& aValue, TwynHTTP_JWT_Algorithm aAlgorithm) {
    switch (aAlgorithm) {
    case jwtES256:
        return HashSHA256(aValue);
    case jwtES384:
        return HashSHA384(aValue);
    case jwtES512:
        return HashSHA512(aValue);
    default:
        throw Exception("Invalid JWT [ES] Algorithm");
    }
}

// r and s are borrowed from aSig: they must be used before the signature is freed and are not
// freed themselves.
void SignatureNumbers(const TESMethods& m, const ECDSA_SIG* aSig, const BIGNUM*& r, const BIGNUM*& s) {
    if (m.ECDSA_SIG_get0) {
        m.ECDSA_SIG_get0(aSig, &r, &s);
    } else {
        auto* legacy = reinterpret_cast<const TLegacyECDSASig*>(aSig);
        r = legacy->r;
        s = legacy->s;
    }
}

// r and s right-aligned in two halves of aHalf bytes each; a number longer than its half is refused.
TBytes SignatureToRaw(const TESMethods& m, const ECDSA_SIG* aSig, size_t aHalf) {
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    SignatureNumbers(m, aSig, r, s);
    TBytes raw(2 * aHalf, 0);
    // Bits rounded up to bytes: 256 bits give 263 / 8 = 32, while 248 bits give 255 / 8 = 31.
    const size_t rLen = size_t(m.BN_num_bits(r) + 7) / 8;
    const size_t sLen = size_t(m.BN_num_bits(s) + 7) / 8;
    if (rLen > aHalf || sLen > aHalf) throw Exception("ECDSA signature does not fit the algorithm's size");
    // BN_bn2bin writes big-endian without leading zeros, so the start moves right by the missing
    // bytes. With halves of 32, a 31-byte r starts at offset 1 and a 32-byte s at offset 32; the
    // zero fill of raw supplies the padding.
    m.BN_bn2bin(r, raw.data() + aHalf - rLen);
    m.BN_bn2bin(s, raw.data() + 2 * aHalf - sLen);
    return raw;
}

} // namespace

size_t detail::ESHalfLength(TwynHTTP_JWT_Algorithm aAlgorithm) {
    switch (aAlgorithm) {
    case jwtES256:
        return 32;
    case jwtES384:
        return 48;
    case jwtES512:
        return 66;
    default:
        return 0;
    }
}

void TwynHTTP_JWT_ES::LoadMethods() {
    std::lock_guard<std::mutex> lock(gESMethodsLock);
    void* handle = detail::JWTCryptoHandle();
    // Pointers taken from another handle are not reused, and a null handle does not count as
    // loaded.
    if (handle && gESMethods.Handle == handle) return;
    // Filled locally and published in one assignment at the end, so a missing name raises and
    // leaves gESMethods as it was.
    TESMethods m;
    Find(m.ECDSA_do_sign, "ECDSA_do_sign");
    Find(m.ECDSA_SIG_free, "ECDSA_SIG_free");
    Find(m.BN_num_bits, "BN_num_bits");
    Find(m.BN_bn2bin, "BN_bn2bin");
    Find(m.BN_bin2bn, "BN_bin2bn");
    Find(m.ECDSA_do_verify, "ECDSA_do_verify");
    Find(m.EC_KEY_free, "EC_KEY_free");
    Find(m.ECDSA_SIG_new, "ECDSA_SIG_new");
    // A 1.0 library does not export these two, so requiring them there would make loading fail.
    if (LoadedOpenSSLAPIVersion() != OPENSSL_API_1_0) {
        Find(m.ECDSA_SIG_set0, "ECDSA_SIG_set0");
        Find(m.ECDSA_SIG_get0, "ECDSA_SIG_get0");
    }
    Find(m.EC_KEY_get0_group, "EC_KEY_get0_group");
    Find(m.EC_GROUP_get_curve_name, "EC_GROUP_get_curve_name");
    Find(m.PEM_read_bio_PUBKEY, "PEM_read_bio_PUBKEY");
    m.Handle = handle;
    gESMethods = m;
}

void TwynHTTP_JWT_ES::SignES(const TBytes& aValue, const TBytes& aKey, TBytes& aResult,
                             TwynHTTP_JWT_Algorithm aAlgorithm) {
    detail::JWTEnsureOpenSSL();
    LoadMethods();
    const TESMethods m = ESMethods();
    detail::JWTRequireMethod(reinterpret_cast<const void*>(PEM_read_bio_PrivateKey),
                             "PEM_read_bio_PrivateKey");
    detail::JWTRequireMethod(reinterpret_cast<const void*>(EVP_PKEY_get1_EC_KEY), "EVP_PKEY_get1_EC_KEY");
    const size_t half = detail::ESHalfLength(aAlgorithm);
    if (half == 0) throw Exception("Invalid JWT [ES] Algorithm");

    detail::TJWTMemoryBIO bio(std::string_view(reinterpret_cast<const char*>(aKey.data()), aKey.size()));
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio.Get(), nullptr, detail::JWTNoPassPhrase, nullptr);
    if (!pkey) throw Exception("Unable to load private key");
    // This returns a separate reference, or null when the key is not an EC key; ec and pkey are
    // each freed in release.
    EC_KEY* ec = EVP_PKEY_get1_EC_KEY(pkey);
    ECDSA_SIG* sig = nullptr;
    auto release = [&] {
        if (sig) m.ECDSA_SIG_free(sig);
        if (ec) m.EC_KEY_free(ec);
        EVP_PKEY_free(pkey);
    };
    try {
        if (!ec) throw Exception("Unable to get EC Key");
        CheckCurve(m, ec, aAlgorithm);
        const TBytes digest = DigestOf(aValue, aAlgorithm);
        sig = m.ECDSA_do_sign(digest.data(), int(digest.size()), ec);
        if (!sig) throw Exception("Unable to sign ECDSA");
        // Copies the numbers out before release frees sig; aResult stays unchanged when an earlier
        // step raises.
        aResult = SignatureToRaw(m, sig, half);
    } catch (...) {
        release();
        throw;
    }
    release();
}

// Returns false for a decoded signature of the wrong size or one that does not match; an unusable
// key, a wrong curve or a segment of impossible length raises instead.
bool TwynHTTP_JWT_ES::VerifyES(const std::string& aHeader, const std::string& aPayload,
                               TwynHTTP_JWT_Algorithm aAlgorithm, const std::string& aPublicKey,
                               const std::string& aSignature) {
    detail::JWTEnsureOpenSSL();
    LoadMethods();
    const TESMethods m = ESMethods();
    detail::JWTRequireMethod(reinterpret_cast<const void*>(EVP_PKEY_get1_EC_KEY), "EVP_PKEY_get1_EC_KEY");
    const size_t half = detail::ESHalfLength(aAlgorithm);
    if (half == 0) throw Exception("Invalid JWT [ES] Algorithm");

    detail::JWTRequireMethod(reinterpret_cast<const void*>(BN_free), "BN_free");
    EVP_PKEY* pkey = nullptr;
    {
        detail::TJWTMemoryBIO bio(aPublicKey);
        pkey = m.PEM_read_bio_PUBKEY(bio.Get(), nullptr, detail::JWTNoPassPhrase, nullptr);
    }
    if (!pkey) throw Exception("Cannot Load Public Key.");
    EC_KEY* ec = EVP_PKEY_get1_EC_KEY(pkey);
    EVP_PKEY_free(pkey); // the EC key holds its own reference
    if (!ec) throw Exception("Cannot get EC_KEY.");
    ECDSA_SIG* sig = nullptr;
    auto release = [&] {
        if (sig) m.ECDSA_SIG_free(sig);
        m.EC_KEY_free(ec);
    };
    bool valid = false;
    try {
        CheckCurve(m, ec, aAlgorithm);
        const TBytes raw = JWTBytesFromSegment(aSignature);
        // Only the exact size of the algorithm's raw form can be a signature of it.
        if (raw.size() == 2 * half) {
            sig = m.ECDSA_SIG_new();
            if (!sig) throw Exception("Error setting ECDSA_SIG values.");
            if (m.ECDSA_SIG_set0) {
                BIGNUM* r = m.BN_bin2bn(raw.data(), int(half), nullptr);
                BIGNUM* s = m.BN_bin2bn(raw.data() + half, int(half), nullptr);
                // On success sig takes over r and s, and freeing it frees them. On failure they
                // still belong to this function, hence the two BN_free calls.
                if (!r || !s || m.ECDSA_SIG_set0(sig, r, s) != 1) {
                    if (r) BN_free(r);
                    if (s) BN_free(s);
                    throw Exception("Error setting ECDSA_SIG values.");
                }
            } else {
                // In 1.0, ECDSA_SIG_new has already allocated r and s, so they are filled in place
                // and nothing changes hands.
                auto* legacy = reinterpret_cast<TLegacyECDSASig*>(sig);
                m.BN_bin2bn(raw.data(), int(half), legacy->r);
                m.BN_bin2bn(raw.data() + half, int(half), legacy->s);
            }
            const TBytes digest = DigestOf(StringToUTF8Bytes(aHeader + "." + aPayload), aAlgorithm);
            // ECDSA_do_verify gives 1 for a match, 0 for a mismatch and -1 for an error, so only 1
            // counts.
            valid = m.ECDSA_do_verify(digest.data(), int(digest.size()), sig, ec) == 1;
        }
    } catch (...) {
        release();
        throw;
    }
    release();
    return valid;
}

TBytes TwynHTTP_JWT_ES::SignES256(const TBytes& aValue, const TBytes& aKey) {
    TBytes r;
    SignES(aValue, aKey, r, jwtES256);
    return r;
}
TBytes TwynHTTP_JWT_ES::SignES384(const TBytes& aValue, const TBytes& aKey) {
    TBytes r;
    SignES(aValue, aKey, r, jwtES384);
    return r;
}
TBytes TwynHTTP_JWT_ES::SignES512(const TBytes& aValue, const TBytes& aKey) {
    TBytes r;
    SignES(aValue, aKey, r, jwtES512);
    return r;
}

// VerifyES takes the public key before the signature, the reverse of the order here. Both are
// strings, so a swap would still compile.
bool TwynHTTP_JWT_ES::ValidateES256(const std::string& aHeader, const std::string& aPayload,
                                    const std::string& aSignature, const std::string& aPublicKey) {
    return VerifyES(aHeader, aPayload, jwtES256, aPublicKey, aSignature);
}
bool TwynHTTP_JWT_ES::ValidateES384(const std::string& aHeader, const std::string& aPayload,
                                    const std::string& aSignature, const std::string& aPublicKey) {
    return VerifyES(aHeader, aPayload, jwtES384, aPublicKey, aSignature);
}
bool TwynHTTP_JWT_ES::ValidateES512(const std::string& aHeader, const std::string& aPayload,
                                    const std::string& aSignature, const std::string& aPublicKey) {
    return VerifyES(aHeader, aPayload, jwtES512, aPublicKey, aSignature);
}

} // namespace wyn
