// RS256, RS384 and RS512 signatures (RSASSA-PKCS1-v1_5 with SHA-2) through OpenSSL.
#pragma once

#include <string>

#include "auth/wynHTTP_JWT_Classes.h"
#include "platform/rtl/System.h"

namespace wyn {

class TwynHTTP_JWT_RSA : public TwynHTTP_JWT_Base {
public:
    // aKey: the UTF-8 bytes of a PEM private key (PKCS#1 "RSA PRIVATE KEY" or PKCS#8 "PRIVATE KEY").
    TBytes SignRSA256(const TBytes& aValue, const TBytes& aKey);
    TBytes SignRSA384(const TBytes& aValue, const TBytes& aKey);
    TBytes SignRSA512(const TBytes& aValue, const TBytes& aKey);

    // aPublicKey: PEM, as SubjectPublicKeyInfo ("PUBLIC KEY") or PKCS#1 ("RSA PUBLIC KEY").
    bool ValidateRSA256(const std::string& aHeader, const std::string& aPayload,
                        const std::string& aSignature, const std::string& aPublicKey);
    bool ValidateRSA384(const std::string& aHeader, const std::string& aPayload,
                        const std::string& aSignature, const std::string& aPublicKey);
    bool ValidateRSA512(const std::string& aHeader, const std::string& aPayload,
                        const std::string& aSignature, const std::string& aPublicKey);

protected:
    // Looks up the entry points the RSA signer calls by name; "Method <name> cannot be loaded." at the
    // first one missing. A library once looked up is not looked up again.
    virtual void LoadMethods();
    virtual void SignRSA(const TBytes& aValue, const TBytes& aKey, TBytes& aResult,
                         TwynHTTP_JWT_Algorithm aAlgorithm);

private:
    bool VerifyRSA(const std::string& aHeader, const std::string& aPayload, TwynHTTP_JWT_Algorithm aAlgorithm,
                   const std::string& aPublicKey, const std::string& aSignature);
};

} // namespace wyn
