// The certificate-store half of the security layer: folder stores, PKCS#12 import, chains and the SSL
// chain policy.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/os/SSPI.h"
#include "platform/os/SSPIInternal.h"

namespace wyn::detail {

namespace {

// OpenSSL's verification results the policy maps.
constexpr int kVerifyUnableToGetIssuerCert = 2;
constexpr int kVerifyCertNotYetValid = 9;
constexpr int kVerifyCertHasExpired = 10;
constexpr int kVerifyDepthZeroSelfSigned = 18;
constexpr int kVerifySelfSignedInChain = 19;
constexpr int kVerifyUnableToGetIssuerLocally = 20;
constexpr int kVerifyUnableToVerifyLeafSignature = 21;
constexpr int kVerifyInvalidPurpose = 26;

// Ignore flags of the SSL policy's fdwChecks.
constexpr uint32_t kIgnoreUnknownCA = 0x100;
constexpr uint32_t kIgnoreWrongUsage = 0x200;
constexpr uint32_t kIgnoreCertCNInvalid = 0x1000;
constexpr uint32_t kIgnoreCertDateInvalid = 0x2000;

// Both identifiers are compared as plain strings: the server one in UsageRequested, the client one
// in ExportCertFindChainInStore.
constexpr const char* kServerAuthOID = "1.3.6.1.5.5.7.3.1";
constexpr const char* kClientAuthOID = "1.3.6.1.5.5.7.3.2";

// A file that can't be opened comes back as an empty string, because the stream iterator is then
// at its end from the start. Callers see no separate error.
std::string ReadWholeFile(const std::filesystem::path& aPath) {
    std::ifstream in(aPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The leaf (with its key) and the other certificates of a PKCS#12 blob, with the password given
// exactly (null and "" are different passwords, as they are for the platform).
bool ImportPkcs12(const uint8_t* aData, size_t aSize, const char* aPassword,
                  std::vector<TSSPICertRef>& aOut) {
    // Returns true once the password fits and a leaf was found. On false nothing has been added to
    // aOut, so a caller may try again with another password and the same vector.
    TSSPIOpenSSL& o = Ossl();
    BIO* bio = o.BIO_new_mem_buf(aData, int(aSize));
    if (!bio) return false;
    PKCS12* p12 = o.d2i_PKCS12_bio(bio, nullptr);
    o.BIO_free(bio);
    if (!p12) {
        o.ERR_clear_error();
        return false;
    }
    bool ok = false;
    // PKCS12_parse treats a null and an empty password alike and tries both, so this check must
    // come first to keep them apart. A length of -1 makes OpenSSL measure the string; null goes in
    // with length 0.
    if (o.PKCS12_verify_mac(p12, aPassword, aPassword ? -1 : 0) == 1) {
        EVP_PKEY* key = nullptr;
        X509* cert = nullptr;
        OPENSSL_STACK* extra = nullptr;
        // A blob can parse well and still hold no leaf, for example a lone key. That counts as
        // failure, and the else branch releases whatever the parse handed over.
        if (o.PKCS12_parse(p12, aPassword, &key, &cert, &extra) == 1 && cert) {
            if (TSSPICertRef leaf = MakeCert(cert, key)) aOut.push_back(leaf);
            ok = true;
            // MakeCert takes ownership of the elements as it wraps them, which is why the stack
            // itself is later released with the call that leaves its elements alone.
            for (int i = 0; extra && i < o.OPENSSL_sk_num(extra); ++i)
                if (TSSPICertRef r = MakeCert(static_cast<X509*>(o.OPENSSL_sk_value(extra, i)), nullptr))
                    aOut.push_back(r);
        } else {
            if (key) o.EVP_PKEY_free(key);
            if (cert) o.X509_free(cert);
        }
        if (extra) o.OPENSSL_sk_free(extra);
    }
    o.PKCS12_free(p12);
    // OpenSSL's error queue belongs to the thread and outlives the call. Entries left here could
    // be mistaken for the failure of a later, unrelated TLS operation.
    o.ERR_clear_error();
    return ok;
}

// The certificates of one file: PEM (certificates, and a private key that belongs to the first), DER,
// or PKCS#12 with an empty password.
void ReadCertFile(const std::string& aBytes, std::vector<TSSPICertRef>& aOut) {
    TSSPIOpenSSL& o = Ossl();
    // The marker may stand anywhere, so text ahead of the first block is accepted. Once it is
    // found, the bytes are not tried as DER or PKCS#12.
    if (aBytes.find("-----BEGIN") != std::string::npos) {
        BIO* bio = o.BIO_new_mem_buf(aBytes.data(), int(aBytes.size()));
        std::vector<X509*> certs;
        // The reader skips blocks of other kinds and returns null at the end of the data. That
        // normal end also queues an error, cleared below.
        while (X509* x = o.PEM_read_bio_X509(bio, nullptr, nullptr, nullptr))
            certs.push_back(x);
        o.BIO_free(bio);
        // The first pass has used up the buffer, so the key is sought from the start again. It may
        // therefore stand before, between or after the certificates.
        bio = o.BIO_new_mem_buf(aBytes.data(), int(aBytes.size()));
        EVP_PKEY* key = o.PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        o.BIO_free(bio);
        o.ERR_clear_error();
        for (size_t i = 0; i < certs.size(); ++i)
            if (TSSPICertRef r = MakeCert(certs[i], i == 0 ? key : nullptr)) aOut.push_back(r);
        // Normally the first record takes over the key. With no certificate there is no record to
        // own it, so it is freed here.
        if (certs.empty() && key) o.EVP_PKEY_free(key);
        return;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(aBytes.data());
    // d2i_X509 advances the pointer it is given, so p is a throwaway copy and the PKCS#12 attempt
    // below starts again from aBytes.
    if (X509* x = o.d2i_X509(nullptr, &p, long(aBytes.size()))) {
        if (TSSPICertRef r = MakeCert(x, nullptr)) aOut.push_back(r);
        return;
    }
    o.ERR_clear_error();
    const auto* data = reinterpret_cast<const uint8_t*>(aBytes.data());
    // Tools differ in how they write "no password", so the empty string is tried first and null
    // second. A failed first attempt adds nothing, so no duplicates arise.
    if (!ImportPkcs12(data, aBytes.size(), "", aOut)) ImportPkcs12(data, aBytes.size(), nullptr, aOut);
}

// The 64 bytes are room for the largest digest OpenSSL produces. The result is cut to the real
// length: 20 for SHA-1, or empty if the digest fails.
std::vector<uint8_t> Sha1Of(const TSSPICert& aCert) {
    std::vector<uint8_t> md(64);
    unsigned int len = 0;
    if (Ossl().X509_digest(aCert.Cert, Ossl().EVP_sha1(), md.data(), &len) != 1) len = 0;
    md.resize(len);
    return md;
}

// Encodes in two passes: a null output asks for the length, then the second call writes. That call
// moves p forward, hence the separate pointer. A null or unencodable name gives an empty string.
std::string NameDer(X509_NAME* aName) {
    int len = aName ? Ossl().i2d_X509_NAME(aName, nullptr) : 0;
    if (len <= 0) return {};
    std::string der(size_t(len), '\0');
    auto* p = reinterpret_cast<unsigned char*>(der.data());
    Ossl().i2d_X509_NAME(aName, &p);
    return der;
}

// A chain as the chain calls hand it out: the public record first.
struct TChain {
    // Must stay the first member: the free, policy and search calls cast a CERT_CHAIN_CONTEXT
    // pointer straight back to TChain, which needs both to share one address.
    CERT_CHAIN_CONTEXT Public{};
    CERT_SIMPLE_CHAIN Simple{};
    // The public records expect arrays of pointers. This field and ElementPtr serve as arrays of
    // length one and point into the same object, so a TChain must not be copied or moved after
    // NewChain has wired it up.
    CERT_SIMPLE_CHAIN* SimplePtr = nullptr;
    CERT_CHAIN_ELEMENT Element{};
    CERT_CHAIN_ELEMENT* ElementPtr = nullptr;
    int VerifyError = 0; // OpenSSL's verdict on the chain (0: trusted)
    size_t Index = 0;    // position in the searched store (chain searches)
};

// The chain handed out lists just the leaf, even if verification went through several issuers. It
// owns a fresh context for that leaf, and ExportCertFreeCertificateChain releases both.
TChain* NewChain(const TSSPICertRef& aLeaf, HCERTSTORE aStore, size_t aIndex) {
    auto* c = new TChain;
    c->Element.cbSize = sizeof(CERT_CHAIN_ELEMENT);
    c->Element.pCertContext = NewCertContext(aLeaf, aStore, aIndex);
    c->ElementPtr = &c->Element;
    c->Simple.cbSize = sizeof(CERT_SIMPLE_CHAIN);
    c->Simple.cElement = 1;
    c->Simple.rgpElement = &c->ElementPtr;
    c->SimplePtr = &c->Simple;
    c->Public.cbSize = sizeof(CERT_CHAIN_CONTEXT);
    c->Public.cChain = 1;
    c->Public.rgpChain = &c->SimplePtr;
    c->Index = aIndex;
    return c;
}

// Declared ahead of its definition because freeing a chain also frees the leaf context inside it.
int ExportCertFreeCertificateContext(PCCERT_CONTEXT pCertContext);

// The leaf context dies with the chain, so pointers taken from the chain's elements must not be
// used or freed afterwards.
void ExportCertFreeCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext) {
    if (!pChainContext) return;
    auto* c = reinterpret_cast<TChain*>(const_cast<CERT_CHAIN_CONTEXT*>(pChainContext));
    ExportCertFreeCertificateContext(c->Element.pCertContext);
    delete c;
}

// Drops this context's share of the certificate; the X509 itself goes when the last record
// reference does. A store in OwnedStore is deleted too, while the one named by hCertStore is left
// for its own close call.
int ExportCertFreeCertificateContext(PCCERT_CONTEXT pCertContext) {
    if (!pCertContext) return 1;
    auto* c = reinterpret_cast<TSSPICertContext*>(const_cast<CERT_CONTEXT*>(pCertContext));
    delete c->OwnedStore;
    delete c;
    return 1;
}

// Reads the folder of this name for the user first and then for the machine. A folder that doesn't
// exist adds nothing. The disk is read anew at each call.
std::vector<TSSPICertRef> RootFolderCerts(const char* aName) {
    std::vector<TSSPICertRef> out;
    for (const char* loc : {"CurrentUser", "LocalMachine"}) {
        auto v = ReadStoreFolder(CertStoreRoot() + "/" + loc + "/" + aName);
        out.insert(out.end(), v.begin(), v.end());
    }
    return out;
}

bool UsageRequested(const CERT_CHAIN_PARA* aPara, const char* aOID) {
    if (!aPara) return false;
    const CERT_ENHKEY_USAGE& u = aPara->RequestedUsage.Usage;
    for (uint32_t i = 0; u.rgpszUsageIdentifier && i < u.cUsageIdentifier; ++i)
        if (u.rgpszUsageIdentifier[i] && std::strcmp(u.rgpszUsageIdentifier[i], aOID) == 0) return true;
    return false;
}

// A result of 1 means that verification ran, not that the chain is good: the verdict is stored in
// VerifyError and turned into a status by ExportCertVerifyCertificateChainPolicy. A result of 0
// means bad arguments or that OpenSSL could not be set up.
int ExportCertGetCertificateChain(void* /*hChainEngine*/, PCCERT_CONTEXT pCertContext, const void* /*pTime*/,
                                  HCERTSTORE hAdditionalStore, const CERT_CHAIN_PARA* pChainPara,
                                  uint32_t /*dwFlags*/, void* /*pvReserved*/,
                                  PCCERT_CHAIN_CONTEXT* ppChainContext) {
    if (!ppChainContext) return 0;
    *ppChainContext = nullptr;
    const TSSPICertRef* leaf = CertOf(pCertContext);
    if (!leaf || !*leaf) return 0;
    TSSPIOpenSSL& o = Ossl();
    // Trusted: the Root folders and OpenSSL's default paths. Untrusted helpers: what came with the
    // certificate and the CA folders.
    std::vector<TSSPICertRef> keep;
    X509_STORE* trusted = o.X509_STORE_new();
    if (!trusted) return 0;
    for (const auto& r : RootFolderCerts("Root")) {
        o.X509_STORE_add_cert(trusted, r->Cert);
        keep.push_back(r);
    }
    o.X509_STORE_set_default_paths(trusted);
    OPENSSL_STACK* untrusted = o.OPENSSL_sk_new_null();
    // These can complete a path to a root but don't count as trust anchors, since they go on the
    // untrusted stack and not into the X509_STORE.
    std::vector<TSSPICertRef> helpers = RootFolderCerts("CA");
    if (TSSPIStore* extra = StoreOf(hAdditionalStore)) {
        auto v = StoreSnapshot(*extra);
        helpers.insert(helpers.end(), v.begin(), v.end());
    }
    for (const auto& r : helpers) {
        // Pushing stores a bare pointer without taking a reference. The shared records in keep
        // must therefore live until the verification below has finished.
        o.OPENSSL_sk_push(untrusted, r->Cert);
        keep.push_back(r);
    }
    X509_STORE_CTX* ctx = o.X509_STORE_CTX_new();
    // OpenSSL's verification codes start at 0, so -1 can stand for "no verdict reached" and is
    // told apart from a failed verification further down.
    int error = -1;
    if (ctx && o.X509_STORE_CTX_init(ctx, trusted, (*leaf)->Cert, untrusted) == 1) {
        // Without this the extended key usage would not be checked against the server role. A
        // mismatch then shows up as code 26, which PolicyErrorOf maps to CERT_E_WRONG_USAGE.
        if (UsageRequested(pChainPara, kServerAuthOID))
            o.X509_STORE_CTX_set_purpose(ctx, kX509PurposeSslServer);
        error = o.X509_verify_cert(ctx) == 1 ? 0 : o.X509_STORE_CTX_get_error(ctx);
    }
    // The context refers to both the stack and the store, so it is released before them.
    if (ctx) o.X509_STORE_CTX_free(ctx);
    o.OPENSSL_sk_free(untrusted);
    o.X509_STORE_free(trusted);
    o.ERR_clear_error();
    if (error < 0) return 0;
    TChain* chain = NewChain(*leaf, pCertContext->hCertStore, 0);
    chain->VerifyError = error;
    *ppChainContext = &chain->Public;
    return 1;
}

// Translates one verification code, dropping it if the matching ignore flag is set. Code 10
// (expired) gives CERT_E_EXPIRED with aIgnore 0, but 0 with aIgnore 0x2000. Codes outside the list
// give CERT_E_UNTRUSTEDTESTROOT whatever the flags say.
uint32_t PolicyErrorOf(int aVerifyError, uint32_t aIgnore) {
    switch (aVerifyError) {
    case 0:
        return 0;
    case kVerifyDepthZeroSelfSigned:
    case kVerifySelfSignedInChain:
        return (aIgnore & kIgnoreUnknownCA) ? 0 : CERT_E_UNTRUSTEDROOT;
    case kVerifyUnableToGetIssuerCert:
    case kVerifyUnableToGetIssuerLocally:
    case kVerifyUnableToVerifyLeafSignature:
        return (aIgnore & kIgnoreUnknownCA) ? 0 : CERT_E_CHAINING;
    case kVerifyCertNotYetValid:
    case kVerifyCertHasExpired:
        return (aIgnore & kIgnoreCertDateInvalid) ? 0 : CERT_E_EXPIRED;
    case kVerifyInvalidPurpose:
        return (aIgnore & kIgnoreWrongUsage) ? 0 : CERT_E_WRONG_USAGE;
    default:
        return CERT_E_UNTRUSTEDTESTROOT;
    }
}

// Returns 1 when the policy was evaluated, even for a rejected chain; callers must read dwError
// for the outcome. Policies other than the SSL one are refused with 0 and leave the status
// untouched.
int ExportCertVerifyCertificateChainPolicy(uintptr_t pszPolicyOID, PCCERT_CHAIN_CONTEXT pChainContext,
                                           const CERT_CHAIN_POLICY_PARA* pPolicyPara,
                                           CERT_CHAIN_POLICY_STATUS* pPolicyStatus) {
    if (pszPolicyOID != CERT_CHAIN_POLICY_SSL || !pChainContext || !pPolicyStatus) return 0;
    const auto* chain = reinterpret_cast<const TChain*>(pChainContext);
    const SSL_EXTRA_CERT_CHAIN_POLICY_PARA* ssl =
        pPolicyPara ? static_cast<const SSL_EXTRA_CERT_CHAIN_POLICY_PARA*>(pPolicyPara->pvExtraPolicyPara)
                    : nullptr;
    uint32_t ignore = ssl ? ssl->fdwChecks : 0;
    // An index of -1 says that no element is to blame. On error both become 0 below, the single
    // element of the single chain NewChain builds.
    pPolicyStatus->lChainIndex = pPolicyStatus->lElementIndex = -1;
    uint32_t error = PolicyErrorOf(chain->VerifyError, ignore);
    // The name is compared only once the chain itself has passed or its error was ignored, so a
    // chain error takes precedence over a name mismatch. A null or empty server name skips the
    // comparison.
    if (error == 0 && ssl && ssl->pwszServerName && *ssl->pwszServerName &&
        !(ignore & kIgnoreCertCNInvalid)) {
        const TSSPICertRef* leaf = CertOf(chain->Element.pCertContext);
        std::string name = ssl->pwszServerName;
        bool isAddress =
            name.find_first_not_of("0123456789.") == std::string::npos || name.find(':') != std::string::npos;
        int match = !leaf ? 0
                    : isAddress
                        ? Ossl().X509_check_ip_asc((*leaf)->Cert, name.c_str(), 0)
                        : Ossl().X509_check_host((*leaf)->Cert, name.c_str(), name.size(), 0, nullptr);
        Ossl().ERR_clear_error();
        // OpenSSL answers 1 for a match, 0 for none and a negative number for an error. Testing
        // for anything but 1 makes errors and a missing leaf count as a mismatch.
        if (match != 1) error = CERT_E_CN_NO_MATCH;
    }
    pPolicyStatus->dwError = error;
    if (error) pPolicyStatus->lChainIndex = pPolicyStatus->lElementIndex = 0;
    return 1;
}

HCERTSTORE OpenFolderStore(uint32_t aLocation, const std::string& aName, bool aMustExist) {
    const char* loc = aLocation == CERT_SYSTEM_STORE_CURRENT_USER    ? "CurrentUser"
                      : aLocation == CERT_SYSTEM_STORE_LOCAL_MACHINE ? "LocalMachine"
                                                                     : nullptr;
    // The name becomes one path component below the store root, so separators and the dot names,
    // which would lead to another folder, are refused. So is a location other than the two above.
    if (!loc || aName.empty() || aName.find('/') != std::string::npos || aName == "." || aName == "..") {
        SetSSPILastErrorText("The parameter is incorrect.");
        return nullptr;
    }
    std::string folder = CertStoreRoot() + "/" + loc + "/" + aName;
    std::error_code ec;
    // Without aMustExist a missing folder still gives a valid store, which simply reads as empty;
    // nothing is created on disk. The error_code overload keeps filesystem errors from throwing.
    if (aMustExist && !std::filesystem::is_directory(folder, ec)) {
        SetSSPILastErrorText("The system cannot find the file specified.");
        return nullptr;
    }
    auto* s = new TSSPIStore;
    s->Folder = folder;
    return s;
}

HCERTSTORE ExportCertOpenStore(uintptr_t lpszStoreProvider, uint32_t /*dwEncodingType*/,
                               uintptr_t /*hCryptProv*/, uint32_t dwFlags, const void* pvPara) {
    // With no Folder set, StoreSnapshot serves the store's own Certs list, which starts out empty.
    if (lpszStoreProvider == CERT_STORE_PROV_MEMORY) return new TSSPIStore;
    if (lpszStoreProvider != CERT_STORE_PROV_SYSTEM_W || !pvPara) {
        SetSSPILastErrorText("The parameter is incorrect.");
        return nullptr;
    }
    // The mask isolates the location bits from the other flags: 0x00014000 leaves 0x00010000,
    // which is then compared with the location constants.
    return OpenFolderStore(dwFlags & 0x00FF0000, static_cast<const char*>(pvPara),
                           (dwFlags & CERT_STORE_OPEN_EXISTING_FLAG) != 0);
}

// A null name turns into an empty one, which OpenFolderStore rejects with its usual error text.
HCERTSTORE ExportCertOpenSystemStoreW(uintptr_t /*hProv*/, const char* szSubsystemProtocol) {
    return OpenFolderStore(CERT_SYSTEM_STORE_CURRENT_USER, szSubsystemProtocol ? szSubsystemProtocol : "",
                           false);
}

// Contexts found earlier keep their certificates, since they hold their own references, but the
// hCertStore value in them no longer points to a live store.
int ExportCertCloseStore(HCERTSTORE hCertStore, uint32_t /*dwFlags*/) {
    delete StoreOf(hCertStore);
    return 1;
}

// Works as an iterator: pass null first, then the context last returned. That context is consumed
// even if the search ends with null, so a caller looping to the end has nothing left to free.
PCCERT_CONTEXT ExportCertFindCertificateInStore(HCERTSTORE hCertStore, uint32_t /*dwCertEncodingType*/,
                                                uint32_t /*dwFindFlags*/, uint32_t dwFindType,
                                                const void* pvFindPara, PCCERT_CONTEXT pPrevCertContext) {
    TSSPIStore* store = StoreOf(hCertStore);
    size_t start = 0;
    if (pPrevCertContext) {
        // The position must be read before the context is freed on the next line. A previous hit
        // at index 2 resumes the search at 3.
        start = reinterpret_cast<const TSSPICertContext*>(pPrevCertContext)->Index + 1;
        ExportCertFreeCertificateContext(pPrevCertContext);
    }
    if (!store) return nullptr;
    const auto* hash = static_cast<const CRYPT_HASH_BLOB*>(pvFindPara);
    if (dwFindType == CERT_FIND_HASH && (!hash || !hash->pbData)) return nullptr;
    if (dwFindType != CERT_FIND_ANY && dwFindType != CERT_FIND_HASH) return nullptr;
    std::vector<TSSPICertRef> certs = StoreSnapshot(*store);
    for (size_t i = start; i < certs.size(); ++i) {
        if (dwFindType == CERT_FIND_HASH) {
            std::vector<uint8_t> md = Sha1Of(*certs[i]);
            // The lengths are compared first, so memcmp never reads past the caller's hash.
            if (md.size() != hash->cbData || std::memcmp(md.data(), hash->pbData, md.size()) != 0) continue;
        }
        return NewCertContext(certs[i], hCertStore, i);
    }
    return nullptr;
}

// Iterates like ExportCertFindCertificateInStore: the previous chain is freed here and its Index
// tells where to go on.
PCCERT_CHAIN_CONTEXT ExportCertFindChainInStore(HCERTSTORE hCertStore, uint32_t /*dwCertEncodingType*/,
                                                uint32_t /*dwFindFlags*/, uint32_t dwFindType,
                                                const void* pvFindPara,
                                                PCCERT_CHAIN_CONTEXT pPrevChainContext) {
    size_t start = 0;
    if (pPrevChainContext) {
        start = reinterpret_cast<const TChain*>(pPrevChainContext)->Index + 1;
        ExportCertFreeCertificateChain(pPrevChainContext);
    }
    TSSPIStore* store = StoreOf(hCertStore);
    if (!store || dwFindType != CERT_CHAIN_FIND_BY_ISSUER) return nullptr;
    const auto* para = static_cast<const CERT_CHAIN_FIND_BY_ISSUER_PARA*>(pvFindPara);
    // Other usages, or none, switch the purpose filter off instead of rejecting certificates.
    bool clientAuth =
        para && para->pszUsageIdentifier && std::strcmp(para->pszUsageIdentifier, kClientAuthOID) == 0;
    // Issuer names are kept as raw DER and compared byte for byte with the certificate's direct
    // issuer; names further up the chain are not considered. An empty list accepts any issuer.
    std::vector<std::string> issuers;
    for (uint32_t i = 0; para && para->rgIssuer && i < para->cIssuer; ++i)
        issuers.emplace_back(reinterpret_cast<const char*>(para->rgIssuer[i].pbData),
                             para->rgIssuer[i].cbData);
    std::vector<TSSPICertRef> certs = StoreSnapshot(*store);
    for (size_t i = start; i < certs.size(); ++i) {
        const TSSPICert& c = *certs[i];
        // Only a certificate whose key is at hand can answer a request.
        if (!c.Key) continue;
        if (clientAuth && Ossl().X509_check_purpose(c.Cert, kX509PurposeSslClient, 0) != 1) continue;
        if (!issuers.empty()) {
            std::string issuer = NameDer(Ossl().X509_get_issuer_name(c.Cert));
            if (std::find(issuers.begin(), issuers.end(), issuer) == issuers.end()) continue;
        }
        Ossl().ERR_clear_error();
        // The caller gets the address of the first member, from which the free call recovers the
        // whole TChain.
        return &NewChain(certs[i], hCertStore, i)->Public;
    }
    Ossl().ERR_clear_error();
    return nullptr;
}

HCERTSTORE ExportPFXImportCertStore(CRYPT_DATA_BLOB* pPFX, const char* szPassword, uint32_t /*dwFlags*/) {
    if (!pPFX || !pPFX->pbData || pPFX->cbData == 0) {
        SetSSPILastErrorText("The parameter is incorrect.");
        return nullptr;
    }
    auto* store = new TSSPIStore;
    // Malformed data, a wrong password and a blob without a leaf all end here with the same text.
    // The password goes in unchanged, so null and "" stay distinct.
    if (!ImportPkcs12(pPFX->pbData, pPFX->cbData, szPassword, store->Certs)) {
        delete store;
        SetSSPILastErrorText("The specified network password is not correct.");
        return nullptr;
    }
    return store;
}

// Returns 0 to 15, or -1 for a character that is no hex digit. For 'b' it computes 'b' - 'a' + 10
// = 11.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Meant for two calls: with a null pbBinary it reports the size needed, then with a buffer it
// copies the bytes. The whole text is decoded before that choice, so bad input fails in both
// calls.
int ExportCryptStringToBinaryW(const char* pszString, uint32_t cchString, uint32_t dwFlags, uint8_t* pbBinary,
                               uint32_t* pcbBinary, uint32_t* pdwSkip, uint32_t* pdwFlags) {
    if (!pszString || !pcbBinary || dwFlags != CRYPT_STRING_HEX) return 0;
    // A length of 0 means that the text is null-terminated.
    size_t n = cchString ? cchString : std::strlen(pszString);
    std::vector<uint8_t> out;
    // Holds the first digit of a byte until its partner arrives; -1 means none is waiting. "0a FF"
    // yields 0x0A and 0xFF, whereas "0 a" fails at the blank.
    int high = -1;
    for (size_t i = 0; i < n; ++i) {
        char ch = pszString[i];
        if (std::isspace(static_cast<unsigned char>(ch))) {
            // Blanks separate bytes, never the two digits of one.
            if (high >= 0) return 0;
            continue;
        }
        int v = HexValue(ch);
        if (v < 0) return 0;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(uint8_t(high << 4 | v));
            high = -1;
        }
    }
    // A digit still waiting means an odd number of digits, which is refused and not padded.
    if (high >= 0) return 0;
    if (pdwSkip) *pdwSkip = 0;
    if (pdwFlags) *pdwFlags = CRYPT_STRING_HEX;
    if (!pbBinary) {
        *pcbBinary = uint32_t(out.size());
        return 1;
    }
    // When the buffer is too small, *pcbBinary keeps the caller's value; the size needed comes
    // from the call with a null buffer.
    if (*pcbBinary < out.size()) return 0;
    std::memcpy(pbBinary, out.data(), out.size());
    *pcbBinary = uint32_t(out.size());
    return 1;
}

} // namespace

// ---------------------------------------------------------------------------------------------------

TSSPICert::~TSSPICert() {
    if (Cert) Ossl().X509_free(Cert);
    if (Key) Ossl().EVP_PKEY_free(Key);
}

// Takes ownership of both pointers from the moment they are stored. If encoding fails, the
// record's destructor frees them, so callers must not free them after a null result.
TSSPICertRef MakeCert(X509* aCert, EVP_PKEY* aKey) {
    auto r = std::make_shared<TSSPICert>();
    r->Cert = aCert;
    r->Key = aKey;
    int len = Ossl().i2d_X509(aCert, nullptr);
    if (len <= 0) return nullptr;
    r->Der.resize(size_t(len));
    unsigned char* p = r->Der.data();
    Ossl().i2d_X509(aCert, &p);
    return r;
}

// The encoded bytes are not copied: pbCertEncoded points into the record's Der, which the
// reference in Cert keeps alive until the context is freed. aCert must not be null, as it is
// dereferenced here.
PCCERT_CONTEXT NewCertContext(const TSSPICertRef& aCert, HCERTSTORE aStore, size_t aIndex) {
    auto* c = new TSSPICertContext;
    c->Cert = aCert;
    c->Index = aIndex;
    c->Public.dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    c->Public.pbCertEncoded = aCert->Der.data();
    c->Public.cbCertEncoded = uint32_t(aCert->Der.size());
    // No parsed certificate info is provided, so users of the context have to work from the
    // encoded bytes.
    c->Public.pCertInfo = nullptr;
    c->Public.hCertStore = aStore;
    return &c->Public;
}

// The cast is valid only for contexts made by NewCertContext. The result points into the context
// and lasts no longer than it does; copy the reference to keep the certificate.
const TSSPICertRef* CertOf(PCCERT_CONTEXT aContext) {
    if (!aContext) return nullptr;
    return &reinterpret_cast<const TSSPICertContext*>(aContext)->Cert;
}

TSSPIStore* StoreOf(HCERTSTORE aStore) {
    return static_cast<TSSPIStore*>(aStore);
}

// Looks at regular files directly in the folder, not in subfolders. A missing folder gives an
// empty list, and a file that can't be decoded adds nothing.
std::vector<TSSPICertRef> ReadStoreFolder(const std::string& aFolder) {
    std::vector<TSSPICertRef> out;
    std::error_code ec;
    if (!std::filesystem::is_directory(aFolder, ec)) return out;
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(aFolder, ec))
        if (e.is_regular_file(ec)) files.push_back(e.path());
    // Directory order is unspecified. Sorting gives the certificates repeatable positions, which
    // the find calls need because they resume by index on a newly read list.
    std::sort(files.begin(), files.end());
    for (const auto& f : files)
        ReadCertFile(ReadWholeFile(f), out);
    return out;
}

// A folder store is read from disk at each call, so changed files show up without reopening it.
// Memory and PFX stores return a copy of their list, sharing the certificate records.
std::vector<TSSPICertRef> StoreSnapshot(TSSPIStore& aStore) {
    if (aStore.Folder.empty()) return aStore.Certs;
    return ReadStoreFolder(aStore.Folder);
}

// WYN_CERT_STORES is taken as the complete path, while the other two get a suffix:
// XDG_CONFIG_HOME=/x gives /x/wynWebSockets/certstores. Empty values of the first two count as
// unset, and without HOME the path is relative to the working directory.
std::string CertStoreRoot() {
    if (const char* root = std::getenv("WYN_CERT_STORES"); root && *root) return root;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
        return std::string(xdg) + "/wynWebSockets/certstores";
    const char* home = std::getenv("HOME");
    return std::string(home ? home : ".") + "/.config/wynWebSockets/certstores";
}

// Names must match exactly, including case; an unknown one gives null. The caller has to cast the
// result back to the function type listed for that name.
void* Crypt32Export(const std::string& aName) {
    struct TExport {
        const char* Name;
        void* Proc;
    };
// The static_cast makes the compiler check the function against its declared pointer type before
// the reinterpret_cast erases it. Without it a changed signature would compile and go wrong at the
// call.
#define WYN_EXPORT(name, type)                                                                               \
    { #name, reinterpret_cast < void*>(static_cast <type>(Export##name)) }
    static const TExport kExports[] = {
        WYN_EXPORT(CertFreeCertificateContext, TCertFreeCertificateContext),
        WYN_EXPORT(CertGetCertificateChain, TCertGetCertificateChain),
        WYN_EXPORT(CertVerifyCertificateChainPolicy, TCertVerifyCertificateChainPolicy),
        WYN_EXPORT(CertFreeCertificateChain, TCertFreeCertificateChain),
        WYN_EXPORT(CertOpenStore, TCertOpenStore),
        WYN_EXPORT(CertOpenSystemStoreW, TCertOpenSystemStoreW),
        WYN_EXPORT(CertFindCertificateInStore, TCertFindCertificateInStore),
        WYN_EXPORT(CertFindChainInStore, TCertFindChainInStore),
        WYN_EXPORT(CertCloseStore, TCertCloseStore),
        WYN_EXPORT(PFXImportCertStore, TPFXImportCertStore),
        WYN_EXPORT(CryptStringToBinaryW, TCryptStringToBinaryW),
    };
#undef WYN_EXPORT
    for (const auto& e : kExports)
        if (aName == e.Name) return e.Proc;
    return nullptr;
}

} // namespace wyn::detail
