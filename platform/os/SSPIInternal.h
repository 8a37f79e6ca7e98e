// What the provider half and the certificate-store half of the security layer share.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/os/SSPI.h"

namespace wyn::detail {

// The entry points, valid once a load succeeded.
TSSPIOpenSSL& Ossl();
void SetSSPILastErrorText(const std::string& aText);

// OpenSSL constants the layer uses (OpenSSL's values).
constexpr int kSslErrorWantRead = 2;
constexpr int kSslErrorWantWrite = 3;
constexpr int kSslErrorWantX509Lookup = 4;
constexpr int kSslErrorZeroReturn = 6;
constexpr int kBioCtrlPending = 10;
constexpr int kSslCtrlSetTlsextHostname = 55;
constexpr int kSslCtrlSetMinProtoVersion = 123;
constexpr int kSslCtrlSetMaxProtoVersion = 124;
constexpr int kSslCtrlGetPeerTmpKey = 109;
constexpr int kX509PurposeSslClient = 1;
constexpr int kX509PurposeSslServer = 2;

// A certificate with its private key (when one came with it) and the certificates that came along.
struct TSSPICert {
    TSSPICert() = default;
    TSSPICert(const TSSPICert&) = delete;
    TSSPICert& operator=(const TSSPICert&) = delete;
    ~TSSPICert();
    X509* Cert = nullptr;
    EVP_PKEY* Key = nullptr;
    std::vector<uint8_t> Der;
};
using TSSPICertRef = std::shared_ptr<TSSPICert>;

// Takes ownership of aCert (and aKey); null when the certificate cannot be encoded.
TSSPICertRef MakeCert(X509* aCert, EVP_PKEY* aKey);

struct TSSPIStore;

// The context handed out for a certificate: the public record first, so the pointer converts both ways.
struct TSSPICertContext {
    CERT_CONTEXT Public;
    TSSPICertRef Cert;
    size_t Index = 0;                 // position in its store's snapshot (enumeration)
    TSSPIStore* OwnedStore = nullptr; // freed with the context (the peer's chain of a session)
};
PCCERT_CONTEXT NewCertContext(const TSSPICertRef& aCert, HCERTSTORE aStore, size_t aIndex);
const TSSPICertRef* CertOf(PCCERT_CONTEXT aContext);

// A store: a folder (read afresh when an enumeration starts) or certificates held in memory.
struct TSSPIStore {
    std::string Folder;
    std::vector<TSSPICertRef> Certs;
};
// The store's certificates now (the folder read again when it has one).
std::vector<TSSPICertRef> StoreSnapshot(TSSPIStore& aStore);
// The certificates of one store folder ("CurrentUser", "Root").
std::vector<TSSPICertRef> ReadStoreFolder(const std::string& aFolder);
TSSPIStore* StoreOf(HCERTSTORE aStore);

} // namespace wyn::detail
