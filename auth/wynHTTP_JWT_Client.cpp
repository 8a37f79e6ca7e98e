/*
 * Signs JSON Web Tokens from the component's options and delivers them as bearer tokens. Start
 * calls Sign, which sets the times and picks a builder by the header's algorithm. The builder
 * renders header and payload once, signs those bytes and appends the signature as the third
 * segment. A failure raised as Exception, or an empty token, goes to the error event instead. The
 * signer objects are created on first use and kept for later tokens.
 */
#include "auth/wynHTTP_JWT_Client.h"

#include "auth/wynHTTP_JWT_Helpers.h"
#include "foundation/wynBase_Helpers.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "transport/wynBase_Helpers_OpenSSL.h"

namespace wyn {

// ---------------------------------------------------------------------------------------------------
// Options

void TwynHTTP_JWT_Client_HS_Options::Assign(const TPersistent* Source) {
    if (auto* src = dynamic_cast<const TwynHTTP_JWT_Client_HS_Options*>(Source)) {
        Secret = src->Secret;
        return;
    }
    TPersistent::Assign(Source);
}

// The list exists from construction on, so Assign and the key reader need no null test.
TwynHTTP_JWT_Client_PrivateKey_Options::TwynHTTP_JWT_Client_PrivateKey_Options()
    : FPrivateKey(std::make_unique<TStringList>()) {}

void TwynHTTP_JWT_Client_PrivateKey_Options::Assign(const TPersistent* Source) {
    if (auto* src = dynamic_cast<const TwynHTTP_JWT_Client_PrivateKey_Options*>(Source)) {
        // Copies the lines into this object's own list, so later changes to the source do not
        // reach it.
        FPrivateKey->Assign(src->FPrivateKey.get());
        return;
    }
    TPersistent::Assign(Source);
}

TwynHTTP_JWT_Client_Algorithms_Options::TwynHTTP_JWT_Client_Algorithms_Options()
    : FES(std::make_unique<TwynHTTP_JWT_Client_ES_Options>()),
      FHS(std::make_unique<TwynHTTP_JWT_Client_HS_Options>()),
      FRS(std::make_unique<TwynHTTP_JWT_Client_RS_Options>()) {}

// Assigns into the existing three objects instead of replacing them, so references a caller
// already holds stay valid.
void TwynHTTP_JWT_Client_Algorithms_Options::Assign(const TPersistent* Source) {
    if (auto* src = dynamic_cast<const TwynHTTP_JWT_Client_Algorithms_Options*>(Source)) {
        FES->Assign(src->FES.get());
        FHS->Assign(src->FHS.get());
        FRS->Assign(src->FRS.get());
        return;
    }
    TPersistent::Assign(Source);
}

TwynHTTP_JWT_Client_Options::TwynHTTP_JWT_Client_Options()
    : FAlgorithms(std::make_unique<TwynHTTP_JWT_Client_Algorithms_Options>()),
      FOpenSSL_Options(std::make_unique<TwynSocketOpenSSL_Options>()) {}

TwynHTTP_JWT_Client_Options::~TwynHTTP_JWT_Client_Options() = default;

// Created on first use and then kept, so callers can change the result in place and the next token
// shows it.
TwynHTTP_JWTHeader& TwynHTTP_JWT_Client_Options::Header() {
    if (!FHeader) FHeader = std::make_unique<TwynHTTP_JWTHeader>();
    return *FHeader;
}

TwynHTTP_JWTPayload& TwynHTTP_JWT_Client_Options::Payload() {
    if (!FPayload) FPayload = std::make_unique<TwynHTTP_JWTPayload>();
    return *FPayload;
}

void TwynHTTP_JWT_Client_Options::Assign(const TPersistent* Source) {
    if (auto* src = dynamic_cast<const TwynHTTP_JWT_Client_Options*>(Source)) {
        // Header() and Payload() are not const because they create what does not exist yet.
        // Reading them through the cast can therefore add default objects to the source.
        auto* from = const_cast<TwynHTTP_JWT_Client_Options*>(src);
        Header().Assign(&from->Header());
        Payload().Assign(&from->Payload());
        FAlgorithms->Assign(src->FAlgorithms.get());
        RefreshTokenAfter = src->RefreshTokenAfter;
        FOpenSSL_Options->Assign(src->FOpenSSL_Options.get());
        return;
    }
    TPersistent::Assign(Source);
}

// ---------------------------------------------------------------------------------------------------
// Component

TwynHTTPComponentClient_JWT::TwynHTTPComponentClient_JWT(TComponent* aOwner)
    : TwynHTTPComponentClientAuthToken_Base(aOwner),
      FJWTOptions(std::make_unique<TwynHTTP_JWT_Client_Options>()) {}

TwynHTTPComponentClient_JWT::~TwynHTTPComponentClient_JWT() = default;

// Only signing is inside the try block, so an exception from a handler of the token event is not
// reported as a JWT error.
void TwynHTTPComponentClient_JWT::Start() {
    std::string token;
    try {
        token = Sign();
    } catch (const Exception& e) {
        DoAuthTokenError("JWT Error", e.Message(), "");
        return;
    }
    // Sign returns an empty string when no algorithm family matches. That includes jwtNone, the
    // header's default, so options without a chosen algorithm end in this error.
    if (token.empty())
        DoAuthTokenError("JWT Error", "JWT Token cannot be empty.", "");
    else
        DoAuthToken("Bearer", token, "");
}

std::string TwynHTTPComponentClient_JWT::Sign() {
    auto& payload = FJWTOptions->Payload();
    // With 0 or less, iat and exp stay as the caller set them. Otherwise they are written into the
    // options' own payload at every signing: at 1,700,000,000 with 3600 the token expires at
    // 1,700,003,600.
    if (FJWTOptions->RefreshTokenAfter > 0) {
        // NumericDate is seconds since the epoch in UTC, whatever the machine's time zone.
        const int64_t now = DateTimeToUnix(NowUTC(), true);
        payload.iat = now;
        payload.exp = now + FJWTOptions->RefreshTokenAfter;
    }
    // The value that picks the signer here is also the one written to the header, so the alg a
    // verifier reads matches the signature.
    const auto alg = FJWTOptions->Header().alg;
    if (IsJWTHMAC(alg)) return BuildTokenHS();
    if (IsJWTRSA(alg)) return BuildTokenRS();
    if (IsJWTECDSA(alg)) return BuildTokenES();
    return {};
}

// The builders call this before they create or use a signer, so the library folder is set by the
// time signing needs it. Any other LibPath value leaves the folder as it is.
std::string TwynHTTPComponentClient_JWT::SigningInput() {
    // The library folder only; the generation asked for stays the process's setting, so signing never
    // changes what another component's TLS loads.
    const auto& ssl = FJWTOptions->OpenSSL_Options();
    if (ssl.LibPath == oslpDefaultFolder)
        SetOpenSSLFolder(GetExeFolder());
    else if (ssl.LibPath == oslpCustomPath)
        SetOpenSSLFolder(ssl.LibPathCustom);
    return JWTSegmentFromText(FJWTOptions->Header().JSONText()) + "." +
           JWTSegmentFromText(FJWTOptions->Payload().JSONText());
}

// Takes the very string that was signed. Rendering the JSON again could give other bytes, and the
// signature would no longer match them.
std::string TwynHTTPComponentClient_JWT::Token(const std::string& aSigningInput,
                                               const TBytes& aSignature) const {
    return aSigningInput + "." + JWTSegmentFromBytes(aSignature);
}

// Passes the key on as text with its line breaks; nothing is decoded or checked at this point.
TBytes
TwynHTTPComponentClient_JWT::PrivateKeyBytes(const TwynHTTP_JWT_Client_PrivateKey_Options& aOptions) const {
    return StringToUTF8Bytes(aOptions.PrivateKey().Text());
}

std::string TwynHTTPComponentClient_JWT::BuildTokenHS() {
    // Tested before SigningInput, so a refused token does not change the library folder either.
    const std::string& secret = FJWTOptions->Algorithms().HS().Secret;
    // Anyone can compute an HMAC under an empty key: such a token proves nothing.
    if (secret.empty()) throw Exception("JWT HS secret is empty: an HS token is never signed without a key.");
    const std::string input = SigningInput();
    if (!FJWTHMAC) FJWTHMAC = std::make_unique<TwynHTTP_JWT_HMAC>();
    // The signature covers the encoded segments and the dot between them, not the JSON itself.
    const TBytes value(input.begin(), input.end());
    const TBytes key = StringToUTF8Bytes(secret);
    TBytes signature;
    switch (FJWTOptions->Header().alg) {
    case jwtHS256:
        signature = FJWTHMAC->SignHMAC256(value, key);
        break;
    case jwtHS384:
        signature = FJWTHMAC->SignHMAC384(value, key);
        break;
    case jwtHS512:
        signature = FJWTHMAC->SignHMAC512(value, key);
        break;
    default:
        break;
    }
    return Token(input, signature);
}

std::string TwynHTTPComponentClient_JWT::BuildTokenRS() {
    const std::string input = SigningInput();
    if (!FJWTRSA) FJWTRSA = std::make_unique<TwynHTTP_JWT_RSA>();
    const TBytes value(input.begin(), input.end());
    // RS and ES keep separate private keys, so changing the algorithm between the families does
    // not require replacing a key.
    const TBytes key = PrivateKeyBytes(FJWTOptions->Algorithms().RS());
    TBytes signature;
    switch (FJWTOptions->Header().alg) {
    case jwtRS256:
        signature = FJWTRSA->SignRSA256(value, key);
        break;
    case jwtRS384:
        signature = FJWTRSA->SignRSA384(value, key);
        break;
    case jwtRS512:
        signature = FJWTRSA->SignRSA512(value, key);
        break;
    default:
        break;
    }
    return Token(input, signature);
}

// A JWT carries an ECDSA signature as the plain r and s values side by side, 64 bytes for ES256,
// not as a DER structure. Token encodes the signer's bytes without converting them, so the signer
// has to return that form.
std::string TwynHTTPComponentClient_JWT::BuildTokenES() {
    const std::string input = SigningInput();
    if (!FJWTES) FJWTES = std::make_unique<TwynHTTP_JWT_ES>();
    const TBytes value(input.begin(), input.end());
    const TBytes key = PrivateKeyBytes(FJWTOptions->Algorithms().ES());
    TBytes signature;
    switch (FJWTOptions->Header().alg) {
    case jwtES256:
        signature = FJWTES->SignES256(value, key);
        break;
    case jwtES384:
        signature = FJWTES->SignES384(value, key);
        break;
    case jwtES512:
        signature = FJWTES->SignES512(value, key);
        break;
    default:
        break;
    }
    return Token(input, signature);
}

} // namespace wyn
