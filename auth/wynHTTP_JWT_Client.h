// A token provider that signs a JWT locally from its options and hands it out as a "Bearer" token.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "auth/wynHTTP_JWT_Classes.h"
#include "auth/wynHTTP_JWT_ES.h"
#include "auth/wynHTTP_JWT_HMAC.h"
#include "auth/wynHTTP_JWT_RSA.h"
#include "foundation/wynHTTP_Classes.h"
#include "foundation/wynSocket_Classes.h"
#include "platform/rtl/StringList.h"

namespace wyn {

class TwynHTTP_JWT_Client_Algorithm_Options : public TPersistent {};

class TwynHTTP_JWT_Client_HS_Options : public TwynHTTP_JWT_Client_Algorithm_Options {
public:
    void Assign(const TPersistent* Source) override;
    std::string Secret; // the HMAC key
};

// A PEM private key kept as lines of text.
class TwynHTTP_JWT_Client_PrivateKey_Options : public TwynHTTP_JWT_Client_Algorithm_Options {
public:
    TwynHTTP_JWT_Client_PrivateKey_Options();
    void Assign(const TPersistent* Source) override;
    TStringList& PrivateKey() { return *FPrivateKey; }
    const TStringList& PrivateKey() const { return *FPrivateKey; }
    void SetPrivateKey(const TStrings& aValue) { FPrivateKey->Assign(&aValue); }

private:
    std::unique_ptr<TStringList> FPrivateKey;
};

class TwynHTTP_JWT_Client_RS_Options : public TwynHTTP_JWT_Client_PrivateKey_Options {};
class TwynHTTP_JWT_Client_ES_Options : public TwynHTTP_JWT_Client_PrivateKey_Options {};

class TwynHTTP_JWT_Client_Algorithms_Options : public TPersistent {
public:
    TwynHTTP_JWT_Client_Algorithms_Options();
    void Assign(const TPersistent* Source) override;

    TwynHTTP_JWT_Client_ES_Options& ES() { return *FES; }
    TwynHTTP_JWT_Client_HS_Options& HS() { return *FHS; }
    TwynHTTP_JWT_Client_RS_Options& RS() { return *FRS; }
    const TwynHTTP_JWT_Client_ES_Options& ES() const { return *FES; }
    const TwynHTTP_JWT_Client_HS_Options& HS() const { return *FHS; }
    const TwynHTTP_JWT_Client_RS_Options& RS() const { return *FRS; }
    void SetES(const TwynHTTP_JWT_Client_ES_Options& aValue) { FES->Assign(&aValue); }
    void SetHS(const TwynHTTP_JWT_Client_HS_Options& aValue) { FHS->Assign(&aValue); }
    void SetRS(const TwynHTTP_JWT_Client_RS_Options& aValue) { FRS->Assign(&aValue); }

private:
    std::unique_ptr<TwynHTTP_JWT_Client_ES_Options> FES;
    std::unique_ptr<TwynHTTP_JWT_Client_HS_Options> FHS;
    std::unique_ptr<TwynHTTP_JWT_Client_RS_Options> FRS;
};

class TwynHTTP_JWT_Client_Options : public TPersistent {
public:
    TwynHTTP_JWT_Client_Options();
    ~TwynHTTP_JWT_Client_Options() override;
    // Header and payload (their own Assign: custom entries stay), algorithms, RefreshTokenAfter and the
    // OpenSSL options.
    void Assign(const TPersistent* Source) override;

    TwynHTTP_JWT_Client_Algorithms_Options& Algorithms() { return *FAlgorithms; }
    const TwynHTTP_JWT_Client_Algorithms_Options& Algorithms() const { return *FAlgorithms; }
    void SetAlgorithms(const TwynHTTP_JWT_Client_Algorithms_Options& aValue) { FAlgorithms->Assign(&aValue); }
    // Created on first read.
    TwynHTTP_JWTHeader& Header();
    TwynHTTP_JWTPayload& Payload();
    void SetHeader(const TwynHTTP_JWTHeader& aValue) { Header().Assign(&aValue); }
    void SetPayload(const TwynHTTP_JWTPayload& aValue) { Payload().Assign(&aValue); }
    TwynSocketOpenSSL_Options& OpenSSL_Options() { return *FOpenSSL_Options; }
    const TwynSocketOpenSSL_Options& OpenSSL_Options() const { return *FOpenSSL_Options; }
    void SetOpenSSL_Options(const TwynSocketOpenSSL_Options& aValue) { FOpenSSL_Options->Assign(&aValue); }

    // Seconds: above 0, every signing sets iat to now and exp to now + this.
    int32_t RefreshTokenAfter = 0;

private:
    std::unique_ptr<TwynHTTP_JWT_Client_Algorithms_Options> FAlgorithms;
    std::unique_ptr<TwynHTTP_JWTHeader> FHeader;
    std::unique_ptr<TwynHTTP_JWTPayload> FPayload;
    std::unique_ptr<TwynSocketOpenSSL_Options> FOpenSSL_Options;
};

// Threads: Start and Sign run on the caller's thread and change the payload's iat and exp; one thread
// at a time per component.
class TwynHTTPComponentClient_JWT : public TwynHTTPComponentClientAuthToken_Base {
public:
    explicit TwynHTTPComponentClient_JWT(TComponent* aOwner);
    ~TwynHTTPComponentClient_JWT() override;

    TwynHTTP_JWT_Client_Options& JWTOptions() { return *FJWTOptions; }
    void SetJWTOptions(const TwynHTTP_JWT_Client_Options& aValue) { FJWTOptions->Assign(&aValue); }

    // Signs and reports: DoAuthToken("Bearer", token) or DoAuthTokenError("JWT Error", why). Nothing
    // raised while signing leaves Start.
    void Start();
    // The signed compact token; "" when the header's alg is jwtNone. Raises what the signers raise.
    std::string Sign();

protected:
    virtual std::string BuildTokenHS();
    virtual std::string BuildTokenRS();
    virtual std::string BuildTokenES();

private:
    // The signing input (header segment "." payload segment) after applying the OpenSSL options.
    std::string SigningInput();
    std::string Token(const std::string& aSigningInput, const TBytes& aSignature) const;
    TBytes PrivateKeyBytes(const TwynHTTP_JWT_Client_PrivateKey_Options& aOptions) const;

    std::unique_ptr<TwynHTTP_JWT_Client_Options> FJWTOptions;
    std::unique_ptr<TwynHTTP_JWT_HMAC> FJWTHMAC;
    std::unique_ptr<TwynHTTP_JWT_RSA> FJWTRSA;
    std::unique_ptr<TwynHTTP_JWT_ES> FJWTES;
};

} // namespace wyn
