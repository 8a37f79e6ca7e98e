// Keys made once per test program with the openssl command, and the node peer (crypto, jose,
// jsonwebtoken) that checks our tokens and signatures independently.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "support/JsonValue.h"
#include "support/TestSupport.h"

namespace wyn::test {

struct TJWTKeys {
    std::string Dir;
    std::string RSAKeyFile;                  // PKCS#8 private key, 2048 bits
    std::string RSAKey, RSAPub, RSAPubPKCS1; // PEM texts (public: SubjectPublicKeyInfo and PKCS#1)
    std::string RSAEncKey;                   // the same key encrypted with a pass phrase
    std::string EC256Key, EC256Pub, EC384Key, EC384Pub, EC521Key, EC521Pub;
    std::string Error; // why the keys could not be made (empty when they were)
};
const TJWTKeys& JWTKeys();

// Runs tests/peers/jwt_peer.mjs on a JSON array of commands; one result per command, each an object
// {"ok": bool, "value": ..., "error": "..."}. Fails the test (and returns an empty array) when node or
// its packages are missing.
std::vector<JsonValue> RunJWTPeer(const std::string& aCommandsJSON);

// Runs tests/peers/pyjwt_tokens.py (Debian's PyJWT) on a JSON array of commands, with results as
// RunJWTPeer gives them.
std::vector<JsonValue> RunPyJWT(const std::string& aCommandsJSON);

// Counts the bytes that operator new hands out on this thread while it lives (the test program's
// operator new counts; one counter at a time per thread).
class TAllocationCount {
public:
    TAllocationCount();
    ~TAllocationCount();
    TAllocationCount(const TAllocationCount&) = delete;
    TAllocationCount& operator=(const TAllocationCount&) = delete;
    size_t Bytes() const;
};

// A JSON string literal of the text.
std::string JSONString(const std::string& aText);

// The bytes of a text as a vector, and back.
std::vector<uint8_t> Bytes(const std::string& aText);
std::string Text(const std::vector<uint8_t>& aBytes);

} // namespace wyn::test
