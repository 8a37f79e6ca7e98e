// What the RSA and ECDSA signers share: loading OpenSSL, entry points looked up once per loaded
// library, key text in a memory BIO, and the pass-phrase callback that never prompts.
#pragma once

#include <string>
#include <string_view>

#include "transport/wynIdSSLOpenSSLHeaders.h"

namespace wyn::detail {

// Makes sure OpenSSL is loaded; raises EIdOSSLCouldNotLoadSSLLibrary "Could not load SSL library.".
void JWTEnsureOpenSSL();

// The entry point aName of the loaded crypto library, or null.
void* JWTFindCryptoSymbol(const char* aName);
// Raises "Method <aName> cannot be loaded." when aProc is null.
void JWTRequireMethod(const void* aProc, const char* aName);

// The handle of the crypto library the cached entry points belong to; a new one means look them up
// again.
void* JWTCryptoHandle();

// OpenSSL asks for a pass phrase for an encrypted key; answering with none makes the read fail at once
// instead of prompting on the process's terminal.
int JWTNoPassPhrase(char* aBuf, int aSize, int aRWFlag, void* aUserData);

// A read-only memory BIO over a copy of the text's bytes, freed when the object goes.
class TJWTMemoryBIO {
public:
    explicit TJWTMemoryBIO(std::string_view aText);
    ~TJWTMemoryBIO();
    TJWTMemoryBIO(const TJWTMemoryBIO&) = delete;
    TJWTMemoryBIO& operator=(const TJWTMemoryBIO&) = delete;
    BIO* Get() const { return FBIO; }

private:
    BIO* FBIO = nullptr;
};

} // namespace wyn::detail
