// ES256, ES384 and ES512 signatures (ECDSA over P-256, P-384 and P-521 with SHA-2) in the raw r||s form
// that JWS uses, through OpenSSL.
#pragma once

#include <string>

#include "auth/wynHTTP_JWT_Classes.h"
#include "platform/rtl/System.h"

namespace wyn {

class TwynHTTP_JWT_ES : public TwynHTTP_JWT_Base {
public:
    // aKey: the UTF-8 bytes of a PEM EC private key on the algorithm's curve.
    TBytes SignES256(const TBytes& aValue, const TBytes& aKey);
    TBytes SignES384(const TBytes& aValue, const TBytes& aKey);
    TBytes SignES512(const TBytes& aValue, const TBytes& aKey);

    // aPublicKey: a SubjectPublicKeyInfo PEM ("PUBLIC KEY") on the algorithm's curve.
    bool ValidateES256(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                       const std::string& aPublicKey);
    bool ValidateES384(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                       const std::string& aPublicKey);
    bool ValidateES512(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                       const std::string& aPublicKey);

protected:
    // Looks up the ECDSA entry points by name; "Method <name> cannot be loaded." at the first one
    // missing. A library once looked up is not looked up again.
    virtual void LoadMethods();
    virtual void SignES(const TBytes& aValue, const TBytes& aKey, TBytes& aResult,
                        TwynHTTP_JWT_Algorithm aAlgorithm);
    virtual bool VerifyES(const std::string& aHeader, const std::string& aPayload,
                          TwynHTTP_JWT_Algorithm aAlgorithm, const std::string& aPublicKey,
                          const std::string& aSignature);
};

namespace detail {
// Bytes of each half of the raw signature: 32, 48 or 66; 0 for an algorithm outside the family.
size_t ESHalfLength(TwynHTTP_JWT_Algorithm aAlgorithm);
} // namespace detail

} // namespace wyn
