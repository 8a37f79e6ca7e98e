/*
 * Turns raw OpenSSL certificate and cipher data into plain values: digests, colon-joined hex, text
 * and local times. A certificate view lends its one X509 pointer to the fingerprint and signature
 * helpers, and builds its name views and printed dump on first request, keeping them afterwards.
 * Digests pass through one helper that yields an empty result on failure, then through the shared
 * hex formatter. Validity times go from ASN.1 text to UTC and then to local time. The pointers
 * borrowed from a certificate are usable only while it lives, so the owning view must outlast
 * whatever it hands out.
 */
#include "transport/wynIdSSLOpenSSL_X509.h"

#include <algorithm>

#include "platform/rtl/SysUtils.h"

namespace wyn {

namespace {

// The separator goes before every byte but the first, so no colon trails: bytes 0x0A, 0xFF give
// "0a:ff", and a length of 0 gives an empty string without touching data.
std::string HexJoined(const uint8_t* data, size_t length) {
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        if (i) out += ':';
        out += Format("%.2x", {unsigned(data[i])});
    }
    return out;
}

// mdFn is one of the library's EVP_ entry points and may be null when the loaded library lacks it.
// That case, a null certificate and a failed X509_digest all return the empty digest rather than
// throwing.
TIdSSLEVP_MD DigestOf(X509* x, const EVP_MD* (*mdFn)()) {
    TIdSSLEVP_MD out;
    if (!x || !mdFn || !X509_digest) return out;
    unsigned int len = 0;
    // Length is set only on success and capped at the size of MD, because DigestToString later
    // reads that many bytes from the array.
    if (X509_digest(x, mdFn(), out.MD.data(), &len) == 1) out.Length = std::min<unsigned>(len, 64);
    return out;
}

} // namespace

std::string DigestToString(const TIdSSLEVP_MD& aDigest) {
    return HexJoined(aDigest.MD.data(), aDigest.Length);
}

// ---------------------------------------------------------------------------------------------------

uint32_t TIdX509Name::Hash() const {
    return fX509Name ? uint32_t(X509NameHash(fX509Name)) : 0;
}

std::string TIdX509Name::HashAsString() const {
    // Zero-padded to eight digits: a hash of 0x1A2B reads "00001a2b", and a missing name reads
    // "00000000".
    return Format("%.8x", {Hash()});
}

std::string TIdX509Name::OneLine() const {
    if (!fX509Name || !X509_NAME_oneline) return {};
    char buf[2049] = {};
    // Given a buffer, OpenSSL writes into it instead of allocating a string the caller must free;
    // a longer name is cut to fit.
    X509_NAME_oneline(fX509Name, buf, sizeof buf);
    buf[sizeof buf - 1] = 0;
    return buf;
}

// ---------------------------------------------------------------------------------------------------

TIdSSLEVP_MD TIdX509Fingerprints::MD5() const {
    // The check comes before any hashing and throws instead of returning an empty digest, so
    // MD5AsString and TIdX509's Fingerprint and FingerprintAsString throw in FIPS mode too.
    if (OpenSSLGetFIPSMode())
        throw EIdFIPSAlgorithmNotAllowed(Format("Algorithm %s not permitted in FIPS mode", {"MD5"}));
    return DigestOf(FX509, EVP_md5);
}
std::string TIdX509Fingerprints::MD5AsString() const {
    return DigestToString(MD5());
}
TIdSSLEVP_MD TIdX509Fingerprints::SHA1() const {
    return DigestOf(FX509, EVP_sha1);
}
std::string TIdX509Fingerprints::SHA1AsString() const {
    return DigestToString(SHA1());
}
TIdSSLEVP_MD TIdX509Fingerprints::SHA224() const {
    return DigestOf(FX509, EVP_sha224);
}
std::string TIdX509Fingerprints::SHA224AsString() const {
    return DigestToString(SHA224());
}
TIdSSLEVP_MD TIdX509Fingerprints::SHA256() const {
    return DigestOf(FX509, EVP_sha256);
}
std::string TIdX509Fingerprints::SHA256AsString() const {
    return DigestToString(SHA256());
}
TIdSSLEVP_MD TIdX509Fingerprints::SHA384() const {
    return DigestOf(FX509, EVP_sha384);
}
std::string TIdX509Fingerprints::SHA384AsString() const {
    return DigestToString(SHA384());
}
TIdSSLEVP_MD TIdX509Fingerprints::SHA512() const {
    return DigestOf(FX509, EVP_sha512);
}
std::string TIdX509Fingerprints::SHA512AsString() const {
    return DigestToString(SHA512());
}

// ---------------------------------------------------------------------------------------------------

std::string TIdX509SigInfo::Signature() const {
    TBytes sig = X509GetSignature(FX509);
    return HexJoined(sig.data(), sig.size());
}

int TIdX509SigInfo::SigType() const {
    return X509GetSignatureType(FX509);
}

std::string TIdX509SigInfo::SigTypeAsString() const {
    // OBJ_nid2ln returns null for a NID it does not know; this gives an empty string, since
    // building a std::string from null is undefined.
    const char* ln = OBJ_nid2ln ? OBJ_nid2ln(SigType()) : nullptr;
    return ln ? ln : "";
}

// ---------------------------------------------------------------------------------------------------

TIdX509::TIdX509(X509* aX509, bool aCanFreeX509)
    : FFingerprints(std::make_unique<TIdX509Fingerprints>(aX509)),
      FSigInfo(std::make_unique<TIdX509SigInfo>(aX509)), FCanFreeX509(aCanFreeX509), FX509(aX509) {}

// The helpers and name views hold pointers to or into the certificate, so they go first and
// X509_free comes last. A certificate that is not owned is left to its holder.
TIdX509::~TIdX509() {
    FDisplayInfo.reset();
    FSubject.reset();
    FIssuer.reset();
    FFingerprints.reset();
    FSigInfo.reset();
    if (FCanFreeX509 && FX509 && X509_free) X509_free(FX509);
}

int TIdX509::Version() const {
    return int(X509GetVersion(FX509));
}

TIdSSLEVP_MD TIdX509::Fingerprint() const {
    return FFingerprints->MD5();
}

std::string TIdX509::FingerprintAsString() const {
    return DigestToString(Fingerprint());
}

TIdX509Name& TIdX509::Subject() {
    // X509_get_subject_name returns a pointer inside the certificate, which must not be freed. The
    // view is built once, so the returned reference stays valid as long as this object; with no
    // certificate it wraps null and reports hash 0 and empty text.
    if (!FSubject) FSubject = std::make_unique<TIdX509Name>(FX509 ? X509_get_subject_name(FX509) : nullptr);
    return *FSubject;
}

TIdX509Name& TIdX509::Issuer() {
    if (!FIssuer) FIssuer = std::make_unique<TIdX509Name>(FX509 ? X509_get_issuer_name(FX509) : nullptr);
    return *FIssuer;
}

TDateTime TIdX509::notBefore() const {
    return detail::ASN1TimeToLocal(X509GetNotBefore(FX509));
}

TDateTime TIdX509::notAfter() const {
    return detail::ASN1TimeToLocal(X509GetNotAfter(FX509));
}

std::string TIdX509::SerialNumber() const {
    if (!FX509) return {};
    const ASN1_INTEGER* serial = X509_get_serialNumber(FX509);
    if (!serial || !serial->data || serial->length <= 0) return {};
    return HexJoined(serial->data, size_t(serial->length));
}

TStrings& TIdX509::DisplayInfo() {
    // The list is created before printing is tried, so a failed print is remembered as an empty
    // list and not retried.
    if (!FDisplayInfo) {
        FDisplayInfo = std::make_unique<TStringList>();
        if (FX509 && X509_print) {
            BIO* bio = BIO_new(BIO_s_mem());
            if (bio) {
                if (X509_print(bio, FX509) > 0) {
                    char* data = nullptr;
                    // data points into the BIO's own memory and is not null-terminated, hence the
                    // explicit length and the BIO_free only after the text has been taken.
                    long n = BioGetMemData(bio, &data);
                    if (data && n > 0) FDisplayInfo->SetText(std::string_view(data, size_t(n)));
                }
                BIO_free(bio);
            }
        }
    }
    return *FDisplayInfo;
}

// ---------------------------------------------------------------------------------------------------

const SSL_CIPHER* TIdSSLCipher::Current() const {
    // Asked anew on each call, so the answer follows the session; before a cipher has been
    // negotiated it is null, and the callers return empty text or 0.
    return fSSL && SSL_get_current_cipher ? SSL_get_current_cipher(fSSL) : nullptr;
}

std::string TIdSSLCipher::Description() const {
    const SSL_CIPHER* c = Current();
    if (!c) return {};
    char buf[1024] = {};
    SSL_CIPHER_description(c, buf, sizeof buf);
    buf[sizeof buf - 1] = 0;
    return buf;
}

std::string TIdSSLCipher::Name() const {
    const SSL_CIPHER* c = Current();
    const char* n = c ? SSL_CIPHER_get_name(c) : nullptr;
    return n ? n : "";
}

int TIdSSLCipher::Bits() const {
    const SSL_CIPHER* c = Current();
    int algBits = 0;
    // The return value, the secret bits, is ignored in favour of the algorithm's bits: triple DES
    // gives 168 here, not 112.
    if (c) SSL_CIPHER_get_bits(c, &algBits);
    return algBits;
}

std::string TIdSSLCipher::Version() const {
    const SSL_CIPHER* c = Current();
    const char* v = c ? SSL_CIPHER_get_version(c) : nullptr;
    return v ? v : "";
}

// ---------------------------------------------------------------------------------------------------

namespace detail {

namespace {
// The bounds test comes first, so a text that is too short fails without being read past its end.
// After a false result value may hold a partial number and must not be used.
bool Digits(const std::string& s, size_t from, size_t count, int& value) {
    if (from + count > s.size()) return false;
    value = 0;
    for (size_t i = from; i < from + count; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        value = value * 10 + (s[i] - '0');
    }
    return true;
}
} // namespace

bool DecodeASN1TimeText(const std::string& aText, bool aGeneralized, TDateTime& aValue) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    size_t pos = 0;
    if (aGeneralized) {
        if (!Digits(aText, 0, 4, year)) return false;
        pos = 4;
    } else {
        if (!Digits(aText, 0, 2, year)) return false;
        year += 1900;
        // The two-digit year pivots at 50: "49" becomes 1949 and then 2049, while "50" stays 1950.
        if (year < 1950) year += 100;
        pos = 2;
    }
    if (!Digits(aText, pos, 2, month) || !Digits(aText, pos + 2, 2, day) ||
        !Digits(aText, pos + 4, 2, hour) || !Digits(aText, pos + 6, 2, minute) ||
        !Digits(aText, pos + 8, 2, second))
        return false;
    // Skips the five two-digit fields just read, leaving pos at 12 for the short form or 14 for
    // the generalized one.
    pos += 10;
    // A generalized time may carry fractions of a second; they are dropped.
    if (aGeneralized && pos < aText.size() && (aText[pos] == '.' || aText[pos] == ',')) {
        ++pos;
        while (pos < aText.size() && aText[pos] >= '0' && aText[pos] <= '9')
            ++pos;
    }
    // Stays 0 for a text ending in "Z" or right after the seconds, which is then taken as UTC
    // already.
    int offsetMinutes = 0;
    if (pos < aText.size() && (aText[pos] == '+' || aText[pos] == '-')) {
        int oh = 0, om = 0;
        if (!Digits(aText, pos + 1, 2, oh) || !Digits(aText, pos + 3, 2, om) || oh > 23 || om > 59)
            return false;
        // "-0530" gives -330 and "+0130" gives 90; subtracting the latter below turns 12:00 into
        // 10:30 UTC.
        offsetMinutes = (aText[pos] == '-' ? -1 : 1) * (oh * 60 + om);
    }
    TDateTime value;
    try {
        // Digits checks characters, not ranges, so a month of 13 gets this far; the conversion
        // error becomes a false result, and aValue is assigned only after this succeeds.
        value = EncodeDateTime(year, month, day, hour, minute, second, 0);
    } catch (const EConvertError&) {
        return false;
    }
    // A local time at +hhmm is that much ahead of UTC.
    aValue = value - offsetMinutes / (24.0 * 60.0);
    return true;
}

TDateTime ASN1TimeToLocal(const ASN1_TIME* aTime) {
    if (!aTime || !aTime->data || aTime->length <= 0) return 0;
    std::string text(reinterpret_cast<const char*>(aTime->data), size_t(aTime->length));
    TDateTime utc = 0;
    // The ASN.1 type, not the text's length, selects the four-digit year; any other type is read
    // as the two-digit form.
    if (!DecodeASN1TimeText(text, aTime->type == V_ASN1_GENERALIZEDTIME, utc)) return 0;
    return UTCToLocal(utc);
}

} // namespace detail

} // namespace wyn
