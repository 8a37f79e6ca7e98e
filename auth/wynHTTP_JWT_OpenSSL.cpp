/*
 * Gives the signers their access to the loaded crypto library and to key text held in memory.
 * JWTEnsureOpenSSL has to come first, because the lookups and the BIO work on what it loads;
 * JWTRequireMethod then turns a null entry point into an Exception before it is called.
 */
#include "auth/wynHTTP_JWT_OpenSSL.h"

#include <dlfcn.h>

#include "platform/rtl/SysUtils.h"
#include "transport/wynIdSSLOpenSSL.h"

namespace wyn::detail {

void JWTEnsureOpenSSL() {
    if (!LoadOpenSSLOnce()) throw EIdOSSLCouldNotLoadSSLLibrary("Could not load SSL library.");
}

void* JWTCryptoHandle() {
    return GetCryptoLibHandle();
}

void* JWTFindCryptoSymbol(const char* aName) {
    void* handle = GetCryptoLibHandle();
    return handle ? dlsym(handle, aName) : nullptr;
}

void JWTRequireMethod(const void* aProc, const char* aName) {
    if (!aProc) throw Exception(std::string("Method ") + aName + " cannot be loaded.");
}

int JWTNoPassPhrase(char*, int, int, void*) {
    return 0;
}

TJWTMemoryBIO::TJWTMemoryBIO(std::string_view aText) {
    JWTRequireMethod(reinterpret_cast<const void*>(BIO_new), "BIO_new");
    JWTRequireMethod(reinterpret_cast<const void*>(BIO_s_mem), "BIO_s_mem");
    JWTRequireMethod(reinterpret_cast<const void*>(BIO_write), "BIO_write");
    FBIO = BIO_new(BIO_s_mem());
    if (!FBIO) throw Exception("Unable to create a memory BIO");
    if (!aText.empty() && BIO_write(FBIO, aText.data(), int(aText.size())) != int(aText.size())) {
        // The destructor does not run when a constructor throws, so the BIO is freed here.
        BIO_free(FBIO);
        FBIO = nullptr;
        throw Exception("Unable to write the key to a memory BIO");
    }
}

TJWTMemoryBIO::~TJWTMemoryBIO() {
    if (FBIO) BIO_free(FBIO);
}

} // namespace wyn::detail
