// The server's check of bearer JWTs: split, verify the signature with the configured key of the
// header's algorithm family, then the time claims, with events through which the application takes part.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "auth/wynHTTP_JWT_ES.h"
#include "auth/wynHTTP_JWT_HMAC.h"
#include "auth/wynHTTP_JWT_RSA.h"
#include "foundation/wynHTTP_Classes.h"
#include "platform/rtl/StringList.h"
#include "server/wynWebSocket_Server.h"

namespace wyn {

class TwynWSConnection;

class TwynHTTP_JWT_Server_Validations_Options : public TPersistent {
public:
    void Assign(const TPersistent* Source) override;
    bool Expiration = true;
    bool Issued = true;
    bool NotBefore = true;
};

class TwynHTTP_JWT_Server_Algorithm_Options : public TPersistent {
public:
    // Enabled; a family's own class also copies its key.
    void Assign(const TPersistent* Source) override;
    bool Enabled = true;
};

class TwynHTTP_JWT_Server_HS_Options : public TwynHTTP_JWT_Server_Algorithm_Options {
public:
    void Assign(const TPersistent* Source) override;
    std::string Secret; // the HMAC key
};

// A PEM public key kept as lines of text.
class TwynHTTP_JWT_Server_PublicKey_Options : public TwynHTTP_JWT_Server_Algorithm_Options {
public:
    TwynHTTP_JWT_Server_PublicKey_Options();
    void Assign(const TPersistent* Source) override;
    TStringList& PublicKey() { return *FPublicKey; }
    const TStringList& PublicKey() const { return *FPublicKey; }
    void SetPublicKey(const TStrings& aValue) { FPublicKey->Assign(&aValue); }

private:
    std::unique_ptr<TStringList> FPublicKey;
};

class TwynHTTP_JWT_Server_RS_Options : public TwynHTTP_JWT_Server_PublicKey_Options {};
class TwynHTTP_JWT_Server_ES_Options : public TwynHTTP_JWT_Server_PublicKey_Options {};

class TwynHTTP_JWT_Server_Algorithms_Options : public TPersistent {
public:
    TwynHTTP_JWT_Server_Algorithms_Options();
    void Assign(const TPersistent* Source) override;

    TwynHTTP_JWT_Server_ES_Options& ES() { return *FES; }
    TwynHTTP_JWT_Server_HS_Options& HS() { return *FHS; }
    TwynHTTP_JWT_Server_RS_Options& RS() { return *FRS; }
    const TwynHTTP_JWT_Server_ES_Options& ES() const { return *FES; }
    const TwynHTTP_JWT_Server_HS_Options& HS() const { return *FHS; }
    const TwynHTTP_JWT_Server_RS_Options& RS() const { return *FRS; }
    void SetES(const TwynHTTP_JWT_Server_ES_Options& aValue) { FES->Assign(&aValue); }
    void SetHS(const TwynHTTP_JWT_Server_HS_Options& aValue) { FHS->Assign(&aValue); }
    void SetRS(const TwynHTTP_JWT_Server_RS_Options& aValue) { FRS->Assign(&aValue); }

private:
    std::unique_ptr<TwynHTTP_JWT_Server_ES_Options> FES;
    std::unique_ptr<TwynHTTP_JWT_Server_HS_Options> FHS;
    std::unique_ptr<TwynHTTP_JWT_Server_RS_Options> FRS;
};

class TwynHTTP_JWT_Server_Options : public TPersistent {
public:
    TwynHTTP_JWT_Server_Options();
    void Assign(const TPersistent* Source) override;

    TwynHTTP_JWT_Server_Algorithms_Options& Algorithms() { return *FAlgorithms; }
    const TwynHTTP_JWT_Server_Algorithms_Options& Algorithms() const { return *FAlgorithms; }
    void SetAlgorithms(const TwynHTTP_JWT_Server_Algorithms_Options& aValue) { FAlgorithms->Assign(&aValue); }
    TwynHTTP_JWT_Server_Validations_Options& Validations() { return *FValidations; }
    const TwynHTTP_JWT_Server_Validations_Options& Validations() const { return *FValidations; }
    void SetValidations(const TwynHTTP_JWT_Server_Validations_Options& aValue) {
        FValidations->Assign(&aValue);
    }

private:
    std::unique_ptr<TwynHTTP_JWT_Server_Algorithms_Options> FAlgorithms;
    std::unique_ptr<TwynHTTP_JWT_Server_Validations_Options> FValidations;
};

using TwynOnJWTBeforeRequest =
    std::function<void(TObject* Sender, TwynWSConnection* aConnection, TStringList* aHeaders, bool& Cancel)>;
using TwynOnJWTAfterValidateToken = std::function<void(
    TObject* Sender, TwynWSConnection* aConnection, const std::string& aToken, const std::string& aHeader,
    const std::string& aPayload, const std::string& aError, bool& Valid)>;
using TwynOnJWTBeforeValidateToken = std::function<void(TObject* Sender, TwynWSConnection* aConnection,
                                                        const std::string& aToken, bool& Cancel)>;
using TwynOnJWTException =
    std::function<void(TObject* Sender, TwynWSConnection* aConnection, const Exception& E)>;
// aFamily is the token's algorithm family ("HS", "RS" or "ES"): Secret comes in as that family's
// configured key and is used for that family alone, so a handler that looks keys up (by kid, say) hands
// back a key of that family or none.
using TwynOnJWTBeforeValidateSignature =
    std::function<void(TObject* Sender, TwynWSConnection* aConnection, const std::string& aHeader,
                       const std::string& aPayload, const std::string& aFamily, std::string& Secret)>;
using TwynOnJWTUnauthorized =
    std::function<void(TObject* Sender, TwynWSConnection* aConnection, bool& Disconnect)>;

// A token is refused before any signature check when it is not exactly three Base64URL segments
// ("JWT is invalid, cannot be splitted."), when its header is not one standard JSON object with distinct
// member names, or when the header has a crit member (no extension is understood here); an HS secret
// that is a PEM key or certificate (as a key-by-kid handler may hand in) is refused too. Claims are read
// by their decoded names; a claims set that is not one standard JSON object with distinct names fails
// with "Invalid payload. ".
//
// The server reaches it through IwynServerJWTValidator (Authentication.JWT.SetJWT).
// Threads: called from the server's connection threads, several at once; it keeps no per-call state,
// and the events run on the calling thread.
class TwynHTTPComponentServer_JWT : public TwynHTTPComponentServerAuthToken_Base,
                                    public IwynServerJWTValidator {
public:
    explicit TwynHTTPComponentServer_JWT(TComponent* aOwner);
    ~TwynHTTPComponentServer_JWT() override;

    TwynHTTP_JWT_Server_Options& JWTOptions() { return *FJWTOptions; }
    void SetJWTOptions(const TwynHTTP_JWT_Server_Options& aValue) { FJWTOptions->Assign(&aValue); }

    // The signature check alone, without a connection or claim validation: true for a matching
    // signature; aHeader and aPayload receive the decoded JSON texts. Exceptions reach the caller.
    bool Validate(const std::string& aJWT, std::string& aHeader, std::string& aPayload, std::string& aError);
    // The bearer token of the request's header lines. Never raises.
    bool IsJWTTokenValid(TwynWSConnection* aConnection, TStringList* aHeaders) override;
    // Signature, then claims, then OnJWTAfterValidateToken. Never raises: any failure is false.
    bool IsJWTTokenValid(TwynWSConnection* aConnection, const std::string& aToken) override;
    // OnJWTUnauthorized with Disconnect preset to true; returns Disconnect.
    bool IsJWTUnauthorized(TwynWSConnection* aConnection) override;

    // The current time as Unix seconds (UTC); replaceable for tests and for servers with their own clock.
    std::function<int64_t()> UnixNow;

    TwynOnJWTBeforeRequest OnJWTBeforeRequest;
    TwynOnJWTAfterValidateToken OnJWTAfterValidateToken;
    TwynOnJWTBeforeValidateToken OnJWTBeforeValidateToken;
    TwynOnJWTException OnJWTException;
    TwynOnJWTBeforeValidateSignature OnJWTBeforeValidateSignature;
    TwynOnJWTUnauthorized OnJWTUnauthorized;

private:
    bool CheckToken(TwynWSConnection* aConnection, const std::string& aToken, std::string& aHeader,
                    std::string& aPayload, std::string& aError);
    bool ValidateClaims(const std::string& aPayload, std::string& aError);

    std::unique_ptr<TwynHTTP_JWT_Server_Options> FJWTOptions;
    std::unique_ptr<TwynHTTP_JWT_HMAC> FJWTHMAC;
    std::unique_ptr<TwynHTTP_JWT_RSA> FJWTRSA;
    std::unique_ptr<TwynHTTP_JWT_ES> FJWTES;
};

} // namespace wyn
