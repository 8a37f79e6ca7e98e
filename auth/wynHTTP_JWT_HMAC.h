// HS256, HS384 and HS512 signatures (HMAC with SHA-2).
#pragma once

#include <string>

#include "auth/wynHTTP_JWT_Classes.h"
#include "platform/rtl/System.h"

namespace wyn {

class TwynHTTP_JWT_HMAC : public TwynHTTP_JWT_Base {
public:
    TBytes SignHMAC256(const TBytes& aValue, const TBytes& aKey);
    TBytes SignHMAC384(const TBytes& aValue, const TBytes& aKey);
    TBytes SignHMAC512(const TBytes& aValue, const TBytes& aKey);

    // aHeader and aPayload are the token's segments as they stand, aSignature its signature segment.
    bool ValidateHMAC256(const std::string& aHeader, const std::string& aPayload,
                         const std::string& aSignature, const std::string& aSecret);
    bool ValidateHMAC384(const std::string& aHeader, const std::string& aPayload,
                         const std::string& aSignature, const std::string& aSecret);
    bool ValidateHMAC512(const std::string& aHeader, const std::string& aPayload,
                         const std::string& aSignature, const std::string& aSecret);

protected:
    // The HMAC of aValue under aKey for an HS algorithm (32, 48 or 64 bytes).
    virtual void ComputeHMAC(const TBytes& aValue, const TBytes& aKey, TBytes& aResult,
                             TwynHTTP_JWT_Algorithm aAlgorithm);

private:
    bool VerifyHMAC(const std::string& aHeader, const std::string& aPayload,
                    TwynHTTP_JWT_Algorithm aAlgorithm, const std::string& aSecret,
                    const std::string& aSignature);
};

} // namespace wyn
