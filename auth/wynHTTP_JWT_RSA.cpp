/*
 * Signs bytes with a PEM private key and checks token signatures against a PEM public key. The
 * public methods are thin wrappers that end in SignRSA or VerifyRSA with their algorithm. Both of
 * these load the library first and then call LoadMethods, which keeps one lock-guarded table of
 * entry points for the process. Signing uses the EVP digest-sign calls, while verifying hashes the
 * input itself and hands the digest to RSA_verify. Key and library problems raise; a signature
 * that does not match gives false.
 */
#include "auth/wynHTTP_JWT_RSA.h"

#include <mutex>

#include "auth/wynHTTP_JWT_Helpers.h"
#include "auth/wynHTTP_JWT_OpenSSL.h"
#include "foundation/wynBase_Helpers.h"
#include "platform/rtl/SysUtils.h"

namespace wyn {

namespace {

using RSA_verify_fn = int (*)(int, const unsigned char*, unsigned int, const unsigned char*, unsigned int,
                              RSA*);
using SHA_fn = unsigned char* (*)(const unsigned char*, size_t, unsigned char*);
using PEM_read_RSA_fn = RSA* (*)(BIO*, RSA**, pem_password_cb, void*);

// Entry points that belong to the library behind Handle. The table is filled as a whole, so a
// Handle that matches means that each pointer below it is set.
struct TRSAMethods {
    void* Handle = nullptr;
    RSA_verify_fn RSA_verify = nullptr;
    SHA_fn SHA256 = nullptr, SHA384 = nullptr, SHA512 = nullptr;
    PEM_read_RSA_fn PEM_read_bio_RSA_PUBKEY = nullptr;
};

std::mutex gRSAMethodsLock;
TRSAMethods gRSAMethods;

// Hands out a copy made under the lock, so a caller keeps one consistent set of pointers even if
// another thread replaces the table meanwhile.
TRSAMethods RSAMethods() {
    std::lock_guard<std::mutex> lock(gRSAMethodsLock);
    return gRSAMethods;
}

// Raises when the symbol is missing, so the pointer it returns is never null.
template <class F> F Find(const char* aName) {
    F f = reinterpret_cast<F>(detail::JWTFindCryptoSymbol(aName));
    detail::JWTRequireMethod(reinterpret_cast<const void*>(f), aName);
    return f;
}

void Require(const void* aProc, const char* aName) {
    detail::JWTRequireMethod(aProc, aName);
}

// The PEM armour of a PKCS#1 public key, which SubjectPublicKeyInfo readers do not take.
constexpr std::string_view kPKCS1PublicBegin = "-----BEGIN RSA PUBLIC KEY-----";

// The pieces of one SHA-2 variant: Length is the size in bytes of what Hash writes, and Nid tells
// RSA_verify which digest it is given. The three must belong together, or good signatures are
// refused.
struct TRSADigest {
    SHA_fn Hash;
    size_t Length;
    int Nid;
};

} // namespace

void TwynHTTP_JWT_RSA::LoadMethods() {
    std::lock_guard<std::mutex> lock(gRSAMethodsLock);
    void* handle = detail::JWTCryptoHandle();
    // A null handle never counts as a match; it goes on to the lookups, and the first of them
    // raises.
    if (handle && gRSAMethods.Handle == handle) return;
    // Filled in a local first: if a lookup raises, gRSAMethods keeps its former content instead of
    // a mix of two libraries.
    TRSAMethods m;
    m.RSA_verify = Find<RSA_verify_fn>("RSA_verify");
    m.SHA256 = Find<SHA_fn>("SHA256");
    m.SHA384 = Find<SHA_fn>("SHA384");
    m.SHA512 = Find<SHA_fn>("SHA512");
    m.PEM_read_bio_RSA_PUBKEY = Find<PEM_read_RSA_fn>("PEM_read_bio_RSA_PUBKEY");
    m.Handle = handle;
    gRSAMethods = m;
}

void TwynHTTP_JWT_RSA::SignRSA(const TBytes& aValue, const TBytes& aKey, TBytes& aResult,
                               TwynHTTP_JWT_Algorithm aAlgorithm) {
    detail::JWTEnsureOpenSSL();
    LoadMethods();
    Require(reinterpret_cast<const void*>(PEM_read_bio_RSAPrivateKey), "PEM_read_bio_RSAPrivateKey");
    RSA* rsa = nullptr;
    {
        detail::TJWTMemoryBIO bio(std::string_view(reinterpret_cast<const char*>(aKey.data()), aKey.size()));
        rsa = PEM_read_bio_RSAPrivateKey(bio.Get(), nullptr, detail::JWTNoPassPhrase, nullptr);
    }
    if (!rsa) throw Exception("Unable to load private key");
    EVP_PKEY* pkey = nullptr;
    EVP_MD_CTX* ctx = nullptr;
    // OpenSSL 1.1 renamed the context calls create and destroy to new and free, so the API version
    // decides which pair is used.
    const bool legacy = LoadedOpenSSLAPIVersion() == OPENSSL_API_1_0;
    // Runs on the normal and on the failing way out, when ctx and pkey may still be null.
    // EVP_PKEY_set1_RSA takes its own reference to rsa, so RSA_free is due here as well as
    // EVP_PKEY_free.
    auto release = [&] {
        if (ctx) (legacy ? EVP_MD_CTX_destroy : EVP_MD_CTX_free)(ctx);
        if (pkey) EVP_PKEY_free(pkey);
        RSA_free(rsa);
    };
    try {
        Require(reinterpret_cast<const void*>(EVP_PKEY_new), "EVP_PKEY_new");
        Require(reinterpret_cast<const void*>(EVP_PKEY_set1_RSA), "EVP_PKEY_set1_RSA");
        pkey = EVP_PKEY_new();
        if (!pkey || EVP_PKEY_set1_RSA(pkey, rsa) != 1) throw Exception("Unable to extract private key");
        const EVP_MD* (*digest)() = nullptr;
        const char* digestName = nullptr;
        switch (aAlgorithm) {
        case jwtRS256:
            digest = EVP_sha256, digestName = "EVP_sha256";
            break;
        case jwtRS384:
            digest = EVP_sha384, digestName = "EVP_sha384";
            break;
        case jwtRS512:
            digest = EVP_sha512, digestName = "EVP_sha512";
            break;
        default:
            throw Exception("Unsupported signing algorithm!");
        }
        Require(reinterpret_cast<const void*>(digest), digestName);
        if (legacy) {
            Require(reinterpret_cast<const void*>(EVP_MD_CTX_create), "EVP_MD_CTX_create");
            Require(reinterpret_cast<const void*>(EVP_MD_CTX_destroy), "EVP_MD_CTX_destroy");
            ctx = EVP_MD_CTX_create();
        } else {
            Require(reinterpret_cast<const void*>(EVP_MD_CTX_new), "EVP_MD_CTX_new");
            Require(reinterpret_cast<const void*>(EVP_MD_CTX_free), "EVP_MD_CTX_free");
            ctx = EVP_MD_CTX_new();
        }
        if (!ctx) throw Exception("Unable to init context");
        Require(reinterpret_cast<const void*>(EVP_DigestSignInit), "EVP_DigestSignInit");
        Require(reinterpret_cast<const void*>(EVP_DigestSignFinal), "EVP_DigestSignFinal");
        if (EVP_DigestSignInit(ctx, nullptr, digest(), nullptr, pkey) != 1)
            throw Exception("Unable to init context");
        if (DigestUpdate(ctx, aValue.data(), aValue.size()) != 1)
            throw Exception("Unable to update context with payload");
        // The first call, with a null buffer, gives the largest possible size; the second writes
        // the signature and sets the real length. A 2048-bit key gives 256 bytes.
        size_t length = 0;
        if (EVP_DigestSignFinal(ctx, nullptr, &length) != 1 || length == 0)
            throw Exception("Unable to sign with the private key");
        TBytes signature(length);
        if (EVP_DigestSignFinal(ctx, signature.data(), &length) != 1)
            throw Exception("Unable to sign with the private key");
        signature.resize(length);
        // Set only after success: a failed call leaves aResult as the caller passed it.
        aResult = std::move(signature);
    } catch (...) {
        release();
        throw;
    }
    release();
}

bool TwynHTTP_JWT_RSA::VerifyRSA(const std::string& aHeader, const std::string& aPayload,
                                 TwynHTTP_JWT_Algorithm aAlgorithm, const std::string& aPublicKey,
                                 const std::string& aSignature) {
    detail::JWTEnsureOpenSSL();
    LoadMethods();
    const TRSAMethods m = RSAMethods();
    RSA* rsa = nullptr;
    {
        detail::TJWTMemoryBIO bio(aPublicKey);
        // The marker has to stand at the very start of the text. A key shorter than the marker
        // compares unequal and goes to the other reader.
        if (aPublicKey.compare(0, kPKCS1PublicBegin.size(), kPKCS1PublicBegin) == 0) {
            Require(reinterpret_cast<const void*>(PEM_read_bio_RSAPublicKey), "PEM_read_bio_RSAPublicKey");
            rsa = PEM_read_bio_RSAPublicKey(bio.Get(), nullptr, detail::JWTNoPassPhrase, nullptr);
        } else {
            rsa = m.PEM_read_bio_RSA_PUBKEY(bio.Get(), nullptr, detail::JWTNoPassPhrase, nullptr);
        }
    }
    if (!rsa) throw Exception("Cannot Load Public Key.");
    // Frees the key on each way out from here on, including the raise for an unsupported
    // algorithm.
    struct TFree {
        RSA* Key;
        ~TFree() { RSA_free(Key); }
    } freeKey{rsa};

    TRSADigest d{};
    switch (aAlgorithm) {
    case jwtRS256:
        d = {m.SHA256, 32, 672};
        break;
    case jwtRS384:
        d = {m.SHA384, 48, 673};
        break;
    case jwtRS512:
        d = {m.SHA512, 64, 674};
        break;
    default:
        throw Exception("[RSA] Unsupported signing algorithm!");
    }
    // The signature covers the two encoded segments as received, joined by a dot, not the decoded
    // JSON: "e30" and "e30" give the bytes of "e30.e30".
    const TBytes input = StringToUTF8Bytes(aHeader + "." + aPayload);
    const TBytes signature = JWTBytesFromSegment(aSignature);
    unsigned char digest[64];
    d.Hash(input.data(), input.size(), digest);
    return m.RSA_verify(d.Nid, digest, unsigned(d.Length), signature.data(), unsigned(signature.size()),
                        rsa) == 1;
}

// aValue is the signing input itself; SignRSA hashes it, so callers must not pass a digest.
TBytes TwynHTTP_JWT_RSA::SignRSA256(const TBytes& aValue, const TBytes& aKey) {
    TBytes r;
    SignRSA(aValue, aKey, r, jwtRS256);
    return r;
}
TBytes TwynHTTP_JWT_RSA::SignRSA384(const TBytes& aValue, const TBytes& aKey) {
    TBytes r;
    SignRSA(aValue, aKey, r, jwtRS384);
    return r;
}
TBytes TwynHTTP_JWT_RSA::SignRSA512(const TBytes& aValue, const TBytes& aKey) {
    TBytes r;
    SignRSA(aValue, aKey, r, jwtRS512);
    return r;
}

bool TwynHTTP_JWT_RSA::ValidateRSA256(const std::string& aHeader, const std::string& aPayload,
                                      const std::string& aSignature, const std::string& aPublicKey) {
    return VerifyRSA(aHeader, aPayload, jwtRS256, aPublicKey, aSignature);
}
bool TwynHTTP_JWT_RSA::ValidateRSA384(const std::string& aHeader, const std::string& aPayload,
                                      const std::string& aSignature, const std::string& aPublicKey) {
    return VerifyRSA(aHeader, aPayload, jwtRS384, aPublicKey, aSignature);
}
bool TwynHTTP_JWT_RSA::ValidateRSA512(const std::string& aHeader, const std::string& aPayload,
                                      const std::string& aSignature, const std::string& aPublicKey) {
    return VerifyRSA(aHeader, aPayload, jwtRS512, aPublicKey, aSignature);
}

} // namespace wyn
