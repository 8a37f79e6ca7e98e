// Read-only views on OpenSSL objects: a certificate (names, fingerprints, signature, serial number,
// validity, printable dump) and the cipher of a running session. Nothing here changes OpenSSL state.
// A view is used by one thread at a time; it needs the binding loaded (LoadOpenSSLOnce).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/net/IdExceptions.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/System.h"
#include "transport/wynIdSSLOpenSSLHeaders.h"

namespace wyn {

// Raised for a digest that FIPS mode forbids: "Algorithm %s not permitted in FIPS mode".
WYN_DECLARE_EXCEPTION(EIdFIPSAlgorithmNotAllowed, EIdException);

// A digest value: its length and up to 64 bytes; an absent digest has length 0 and zero bytes.
struct TIdSSLEVP_MD {
    uint32_t Length = 0;
    std::array<uint8_t, 64> MD{};
};

// The digest bytes as two-digit lower-case hex joined by ":"; empty for an empty digest.
std::string DigestToString(const TIdSSLEVP_MD& aDigest);

// A view on a name inside a certificate (not owned).
class TIdX509Name : public TObject {
public:
    explicit TIdX509Name(X509_NAME* aX509Name) : fX509Name(aX509Name) {}

    // The name's hash (X509_NAME_hash; under 3.x its _ex form with the default library context); 0 for
    // no name.
    uint32_t Hash() const;
    std::string HashAsString() const; // "%.8x"
    // X509_NAME_oneline into a buffer of 2049 bytes; empty for no name.
    std::string OneLine() const;
    X509_NAME* CertificateName() const { return fX509Name; }

private:
    X509_NAME* fX509Name;
};

class TIdX509Info : public TObject {
public:
    explicit TIdX509Info(X509* aX509) : FX509(aX509) {}
    X509* Certificate() const { return FX509; }

protected:
    X509* FX509;
};

// Fingerprints through X509_digest. MD5 is refused in FIPS mode; SHA-224 and up give the empty digest
// (and an empty text) when the library lacks their EVP_ entry point.
class TIdX509Fingerprints : public TIdX509Info {
public:
    using TIdX509Info::TIdX509Info;
    TIdSSLEVP_MD MD5() const;
    std::string MD5AsString() const;
    TIdSSLEVP_MD SHA1() const;
    std::string SHA1AsString() const;
    TIdSSLEVP_MD SHA224() const;
    std::string SHA224AsString() const;
    TIdSSLEVP_MD SHA256() const;
    std::string SHA256AsString() const;
    TIdSSLEVP_MD SHA384() const;
    std::string SHA384AsString() const;
    TIdSSLEVP_MD SHA512() const;
    std::string SHA512AsString() const;
};

class TIdX509SigInfo : public TIdX509Info {
public:
    using TIdX509Info::TIdX509Info;
    // The signature bytes as "%.2x" joined by ":".
    std::string Signature() const;
    // EVP_PKEY_type of the signature algorithm's NID (the library's own notion of the signature type).
    int SigType() const;
    std::string SigTypeAsString() const; // OBJ_nid2ln of SigType
};

// A certificate. With aCanFreeX509 the view owns the certificate and frees it (X509_free) with itself;
// the verify callback's views do not.
class TIdX509 : public TObject {
public:
    explicit TIdX509(X509* aX509, bool aCanFreeX509 = true);
    ~TIdX509() override;
    TIdX509(const TIdX509&) = delete;
    TIdX509& operator=(const TIdX509&) = delete;

    int Version() const;
    TIdX509SigInfo& SigInfo() const { return *FSigInfo; }
    TIdX509Fingerprints& Fingerprints() const { return *FFingerprints; }
    // The MD5 fingerprint.
    TIdSSLEVP_MD Fingerprint() const;
    std::string FingerprintAsString() const;
    TIdX509Name& Subject();
    TIdX509Name& Issuer();
    // Validity in local time; 0 for no certificate or a time that does not decode.
    TDateTime notBefore() const;
    TDateTime notAfter() const;
    // The serial number's bytes as "%.2x" joined by ":"; empty for no certificate.
    std::string SerialNumber() const;
    // The printed certificate (X509_print) as lines; empty when the library cannot print.
    TStrings& DisplayInfo();
    X509* Certificate() const { return FX509; }

private:
    std::unique_ptr<TIdX509Fingerprints> FFingerprints;
    std::unique_ptr<TIdX509SigInfo> FSigInfo;
    bool FCanFreeX509;
    X509* FX509;
    std::unique_ptr<TIdX509Name> FSubject;
    std::unique_ptr<TIdX509Name> FIssuer;
    std::unique_ptr<TStringList> FDisplayInfo;
};

// The current cipher of a session (the OpenSSL session of a TLS socket; not owned).
class TIdSSLCipher : public TObject {
public:
    explicit TIdSSLCipher(SSL* aSSL) : fSSL(aSSL) {}
    // SSL_CIPHER_description into a 1024-byte buffer.
    std::string Description() const;
    std::string Name() const;
    // The algorithm's bit count.
    int Bits() const;
    std::string Version() const;

private:
    const SSL_CIPHER* Current() const;
    SSL* fSSL;
};

namespace detail {
// Decodes an ASN.1 time text as UTC: UTCTime "YYMMDDhhmmss" (YY below 50 is 20YY) or, for the
// generalized form, "YYYYMMDDhhmmss", then an optional "+hhmm"/"-hhmm" offset or "Z". Returns false
// (and leaves aValue alone) for a text that does not decode.
bool DecodeASN1TimeText(const std::string& aText, bool aGeneralized, TDateTime& aValue);
// The validity time of a certificate field in local time; 0 when absent or undecodable.
TDateTime ASN1TimeToLocal(const ASN1_TIME* aTime);
} // namespace detail

} // namespace wyn
