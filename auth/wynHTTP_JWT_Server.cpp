/*
 * Decides whether a request's bearer token is acceptable, using options that enable and key each
 * algorithm family. A request enters through IsJWTTokenValid with its headers, which takes the
 * token out and passes it to the overload that runs the token events. That one calls CheckToken
 * for structure, algorithm and signature, and only after success ValidateClaims for the times in
 * the payload. CheckToken raises on a malformed token and returns false on a bad signature; the
 * overload turns both into a refusal. Validate runs CheckToken alone and lets exceptions through.
 */
#include "auth/wynHTTP_JWT_Server.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "auth/wynHTTP_JWT_Helpers.h"
#include "foundation/wynJSON.h"
#include "foundation/wynWebSocket_Helpers.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"

namespace wyn {

// ---------------------------------------------------------------------------------------------------
// Options

void TwynHTTP_JWT_Server_Validations_Options::Assign(const TPersistent* Source) {
    if (auto* src = dynamic_cast<const TwynHTTP_JWT_Server_Validations_Options*>(Source)) {
        Expiration = src->Expiration;
        Issued = src->Issued;
        NotBefore = src->NotBefore;
        return;
    }
    TPersistent::Assign(Source);
}

void TwynHTTP_JWT_Server_Algorithm_Options::Assign(const TPersistent* Source) {
    if (auto* src = dynamic_cast<const TwynHTTP_JWT_Server_Algorithm_Options*>(Source)) {
        Enabled = src->Enabled;
        return;
    }
    TPersistent::Assign(Source);
}

void TwynHTTP_JWT_Server_HS_Options::Assign(const TPersistent* Source) {
    // The base copies Enabled from a source of any algorithm family, but Secret moves only between
    // HS options. Assigning RS options here changes Enabled and keeps the Secret.
    TwynHTTP_JWT_Server_Algorithm_Options::Assign(Source);
    if (auto* src = dynamic_cast<const TwynHTTP_JWT_Server_HS_Options*>(Source)) Secret = src->Secret;
}

TwynHTTP_JWT_Server_PublicKey_Options::TwynHTTP_JWT_Server_PublicKey_Options()
    : FPublicKey(std::make_unique<TStringList>()) {}

void TwynHTTP_JWT_Server_PublicKey_Options::Assign(const TPersistent* Source) {
    TwynHTTP_JWT_Server_Algorithm_Options::Assign(Source);
    // The exact classes must match, so a source of a sibling class gives its Enabled but not its
    // key text.
    if (auto* src = dynamic_cast<const TwynHTTP_JWT_Server_PublicKey_Options*>(Source);
        src && typeid(*src) == typeid(*this))
        FPublicKey->Assign(src->FPublicKey.get());
}

TwynHTTP_JWT_Server_Algorithms_Options::TwynHTTP_JWT_Server_Algorithms_Options()
    : FES(std::make_unique<TwynHTTP_JWT_Server_ES_Options>()),
      FHS(std::make_unique<TwynHTTP_JWT_Server_HS_Options>()),
      FRS(std::make_unique<TwynHTTP_JWT_Server_RS_Options>()) {}

void TwynHTTP_JWT_Server_Algorithms_Options::Assign(const TPersistent* Source) {
    if (auto* src = dynamic_cast<const TwynHTTP_JWT_Server_Algorithms_Options*>(Source)) {
        FES->Assign(src->FES.get());
        FHS->Assign(src->FHS.get());
        FRS->Assign(src->FRS.get());
        return;
    }
    TPersistent::Assign(Source);
}

TwynHTTP_JWT_Server_Options::TwynHTTP_JWT_Server_Options()
    : FAlgorithms(std::make_unique<TwynHTTP_JWT_Server_Algorithms_Options>()),
      FValidations(std::make_unique<TwynHTTP_JWT_Server_Validations_Options>()) {}

void TwynHTTP_JWT_Server_Options::Assign(const TPersistent* Source) {
    if (auto* src = dynamic_cast<const TwynHTTP_JWT_Server_Options*>(Source)) {
        FAlgorithms->Assign(src->FAlgorithms.get());
        FValidations->Assign(src->FValidations.get());
        return;
    }
    TPersistent::Assign(Source);
}

// ---------------------------------------------------------------------------------------------------
// Validator

namespace {

// A NumericDate: a JSON number, its fraction dropped; false for anything else.
bool NumericDate(const TwynJWTMember& aMember, int64_t& aSeconds) {
    if (aMember.Kind != wynJSONNumber) return false;
    const std::string& text = aMember.Text;
    const char* first = text.data();
    const char* last = first + text.size();
    // Whole numbers end here and stay exact over the full int64 range. "1700000000.9" stops at the
    // dot and "1e3" at the e, so both go on to the double reading and give 1700000000 and 1000.
    if (auto [end, ec] = std::from_chars(first, last, aSeconds); ec == std::errc() && end == last)
        return true;
    double value = 0;
    auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || end != last || !std::isfinite(value)) return false;
    constexpr double kMax = 9.2e18; // well inside int64 after truncation
    // Converting a double outside int64 is undefined, so large values are clamped: 1e30 becomes
    // the largest int64, which as exp lies in the future and as iat fails for the same reason.
    aSeconds = value >= kMax    ? std::numeric_limits<int64_t>::max()
               : value <= -kMax ? std::numeric_limits<int64_t>::min()
                                : int64_t(std::trunc(value));
    return true;
}

// A PEM armour line: a public key or certificate handed in as an HMAC secret would let anyone who
// knows it (everybody, for a public key) sign tokens that pass.
bool LooksLikePEM(const std::string& aKey) {
    return aKey.find("-----BEGIN ") != std::string::npos;
}

} // namespace

TwynHTTPComponentServer_JWT::TwynHTTPComponentServer_JWT(TComponent* aOwner)
    : TwynHTTPComponentServerAuthToken_Base(aOwner), UnixNow([] { return DateTimeToUnix(NowUTC(), true); }),
      FJWTOptions(std::make_unique<TwynHTTP_JWT_Server_Options>()),
      // Made here rather than on first use: connection threads validate at the same time.
      FJWTHMAC(std::make_unique<TwynHTTP_JWT_HMAC>()), FJWTRSA(std::make_unique<TwynHTTP_JWT_RSA>()),
      FJWTES(std::make_unique<TwynHTTP_JWT_ES>()) {}

TwynHTTPComponentServer_JWT::~TwynHTTPComponentServer_JWT() = default;

// Returns true only for a signature that matches. False with a text added to aError means the
// family is disabled or has no key; false with aError unchanged means the signature did not match;
// a malformed token raises. aError is appended to, so the caller passes it empty.
bool TwynHTTPComponentServer_JWT::CheckToken(TwynWSConnection* aConnection, const std::string& aToken,
                                             std::string& aHeader, std::string& aPayload,
                                             std::string& aError) {
    TwynJWTSegments segments;
    if (!SplitJWT(aToken, segments)) throw Exception("JWT is invalid, cannot be splitted.");
    const std::string headerSegment(segments.Header);
    const std::string payloadSegment(segments.Payload);
    const std::string signatureSegment(segments.Signature);

    const std::string headerText = JWTTextFromSegment(headerSegment);
    TwynJWTMembers header;
    if (!ReadJWTObject(headerText, header)) throw Exception("JWT header is not one JSON object.");
    // No header extension is understood here, so a token that makes one critical cannot be honoured
    // (and a crit that is no list of names is malformed).
    if (const TwynJWTMember* crit = FindJWTMember(header, "crit")) {
        if (crit->Kind != wynJSONList || crit->Items.empty() || !crit->AllStrings)
            throw Exception("JWT header has a crit member that is not a list of extension names.");
        throw Exception("JWT header names a critical extension that is not understood: " + crit->Items[0]);
    }
    // An alg that is missing or not a string leaves jwtNone; an alg outside the three families
    // raises below.
    TwynHTTP_JWT_Algorithm alg = jwtNone;
    if (const TwynJWTMember* node = FindJWTMember(header, "alg"); node && node->Kind == wynJSONString)
        alg = StringToJWTAlgorithm(node->Text);
    const auto& algorithms = FJWTOptions->Algorithms();
    std::string key;
    const char* family = nullptr;
    bool enabled = false;
    if (IsJWTHMAC(alg)) {
        // The key comes from the family that alg names, so an HS token is checked with the HS
        // Secret and not with the RS public key text.
        family = "HS", enabled = algorithms.HS().Enabled, key = algorithms.HS().Secret;
    } else if (IsJWTRSA(alg)) {
        family = "RS", enabled = algorithms.RS().Enabled, key = algorithms.RS().PublicKey().Text();
    } else if (IsJWTECDSA(alg)) {
        family = "ES", enabled = algorithms.ES().Enabled, key = algorithms.ES().PublicKey().Text();
    } else {
        throw Exception("JWT cannot be validated");
    }
    auto notSupported = [&] {
        aError += std::string(family) + " Algorithm not supported";
        return false;
    };
    // Tested before the payload is decoded and before the event, so a token of a disabled family
    // never reaches that handler.
    if (!enabled) return notSupported();

    const std::string payloadText = JWTTextFromSegment(payloadSegment);
    // The signature is not checked yet, so the handler sees texts not yet proven to come from the
    // signer. The key tests follow the event and therefore judge what key holds after it.
    if (OnJWTBeforeValidateSignature)
        OnJWTBeforeValidateSignature(this, aConnection, headerText, payloadText, family, key);
    // A family without a key is not configured: verifying against an empty HMAC secret would accept
    // tokens that anyone can make.
    if (key.empty()) return notSupported();
    if (IsJWTHMAC(alg) && LooksLikePEM(key))
        throw Exception("JWT HS secret is a PEM key or certificate: HS tokens are never checked with one.");

    bool valid = false;
    // Enabled holds for a whole family: with HS on, HS256, HS384 and HS512 are each checked with
    // the same key. valid stays false for a value without a case.
    switch (alg) {
    case jwtHS256:
        valid = FJWTHMAC->ValidateHMAC256(headerSegment, payloadSegment, signatureSegment, key);
        break;
    case jwtHS384:
        valid = FJWTHMAC->ValidateHMAC384(headerSegment, payloadSegment, signatureSegment, key);
        break;
    case jwtHS512:
        valid = FJWTHMAC->ValidateHMAC512(headerSegment, payloadSegment, signatureSegment, key);
        break;
    case jwtRS256:
        valid = FJWTRSA->ValidateRSA256(headerSegment, payloadSegment, signatureSegment, key);
        break;
    case jwtRS384:
        valid = FJWTRSA->ValidateRSA384(headerSegment, payloadSegment, signatureSegment, key);
        break;
    case jwtRS512:
        valid = FJWTRSA->ValidateRSA512(headerSegment, payloadSegment, signatureSegment, key);
        break;
    case jwtES256:
        valid = FJWTES->ValidateES256(headerSegment, payloadSegment, signatureSegment, key);
        break;
    case jwtES384:
        valid = FJWTES->ValidateES384(headerSegment, payloadSegment, signatureSegment, key);
        break;
    case jwtES512:
        valid = FJWTES->ValidateES512(headerSegment, payloadSegment, signatureSegment, key);
        break;
    default:
        break;
    }
    // Filled in even when the signature failed, so a caller must look at the result before relying
    // on them.
    aHeader = headerText;
    aPayload = payloadText;
    return valid;
}

bool TwynHTTPComponentServer_JWT::Validate(const std::string& aJWT, std::string& aHeader,
                                           std::string& aPayload, std::string& aError) {
    // CheckToken only appends, so an old text has to go first. There is no connection here, and
    // the signature event gets null for it; the times in the payload are not checked.
    aError.clear();
    return CheckToken(nullptr, aJWT, aHeader, aPayload, aError);
}

// Checks the enabled time claims and adds one message for each that fails, so aError can hold
// several. A claim the payload lacks is passed over; one that is present but not a number, such as
// exp given as the string "1700000000", fails.
bool TwynHTTPComponentServer_JWT::ValidateClaims(const std::string& aPayload, std::string& aError) {
    TwynJWTMembers payload;
    if (!ReadJWTObject(aPayload, payload)) {
        aError += "Invalid payload. ";
        return false;
    }
    const int64_t now = UnixNow();
    bool result = true;
    struct TClaim {
        bool Enabled;
        const char* Name;
        const char* Message;
        bool (*Fails)(int64_t now, int64_t value);
    };
    // There is no leeway: at now 1000 an iat or nbf of 1000 passes and 1001 fails, while an exp of
    // 1001 passes and 1000 fails.
    const TClaim claims[] = {
        {FJWTOptions->Validations().Issued, "iat", "Invalid iat value. ",
         [](int64_t n, int64_t v) { return n < v; }},
        {FJWTOptions->Validations().NotBefore, "nbf", "Invalid nbf value. ",
         [](int64_t n, int64_t v) { return n < v; }},
        // A token is no longer accepted from the second its exp names.
        {FJWTOptions->Validations().Expiration, "exp", "Invalid exp value. ",
         [](int64_t n, int64_t v) { return n >= v; }},
    };
    for (const auto& claim : claims) {
        if (!claim.Enabled) continue;
        const TwynJWTMember* node = FindJWTMember(payload, claim.Name);
        if (!node) continue;
        int64_t value = 0;
        if (!NumericDate(*node, value) || claim.Fails(now, value)) {
            aError += claim.Message;
            result = false;
        }
    }
    return result;
}

bool TwynHTTPComponentServer_JWT::IsJWTTokenValid(TwynWSConnection* aConnection, TStringList* aHeaders) {
    bool result = false;
    // A result of true after the event accepts the request with no token check; false goes on to
    // the headers.
    if (OnJWTBeforeRequest) {
        OnJWTBeforeRequest(this, aConnection, aHeaders, result);
        if (result) return true;
    }
    if (aHeaders && HasAuthorizationHeader(*aHeaders)) {
        const std::string token = GetBearerToken(*aHeaders);
        if (!token.empty()) return IsJWTTokenValid(aConnection, token);
    }
    // No headers, no Authorization header or an empty bearer token all end as a refusal, without
    // the token events.
    return false;
}

// The try also covers the handlers called inside it, so an exception raised by one of them refuses
// the token as well.
bool TwynHTTPComponentServer_JWT::IsJWTTokenValid(TwynWSConnection* aConnection, const std::string& aToken) {
    try {
        if (OnJWTBeforeValidateToken) {
            bool cancel = false;
            OnJWTBeforeValidateToken(this, aConnection, aToken, cancel);
            if (cancel) return false;
        }
        std::string error, header, payload;
        bool valid = CheckToken(aConnection, aToken, header, payload, error);
        if (!valid && error.empty()) error = "Invalid signature";
        if (valid) valid = ValidateClaims(payload, error);
        // Called for accepted and refused tokens alike, but not after a cancel or an exception.
        // valid is returned as it stands after this call.
        if (OnJWTAfterValidateToken)
            OnJWTAfterValidateToken(this, aConnection, aToken, header, payload, error, valid);
        return valid;
    } catch (const Exception& e) {
        if (OnJWTException) OnJWTException(this, aConnection, e);
    } catch (const std::exception& e) {
        // A failure of any kind refuses the token; the event hears it as a plain exception.
        if (OnJWTException) OnJWTException(this, aConnection, Exception(e.what()));
    } catch (...) {
        if (OnJWTException) OnJWTException(this, aConnection, Exception("Unknown exception"));
    }
    return false;
}

// The answer is to disconnect unless a handler of OnJWTUnauthorized changes it.
bool TwynHTTPComponentServer_JWT::IsJWTUnauthorized(TwynWSConnection* aConnection) {
    bool disconnect = true;
    if (OnJWTUnauthorized) OnJWTUnauthorized(this, aConnection, disconnect);
    return disconnect;
}

} // namespace wyn
