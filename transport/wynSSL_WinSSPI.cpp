/*
 * Binds the certificate calls of the SChannel engine to the platform layer's crypt32.dll and
 * secur32.dll, whose work is done by OpenSSL. LoadCryptoLibraries first registers FillSSPIBackend
 * with that layer, then loads the two libraries; FillSSPIBackend gives the layer its table of
 * OpenSSL entry points. The wrappers share one pattern: load the libraries, look the export up on
 * the first call, forward the arguments unchanged. The library handles belong to the whole process
 * and are guarded by gLock. A failed load raises an exception out of the wrapper, while an export
 * that is not found gives a failure result.
 */
#include "transport/wynSSL_WinSSPI.h"

#include <dlfcn.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/rtl/SysUtils.h"
#include "transport/wynIdSSLOpenSSL.h"
#include "transport/wynIdSSLOpenSSLHeaders.h"

namespace wyn {

namespace detail {

// The binding is loaded first because both sources of entry points, the wyn:: pointers and the
// library handles, come from it. A load failure returns at once with the binding's own text. After
// that the whole list is worked through, so on a false result the table may be partly filled and
// must not be used.
bool FillSSPIBackend(TSSPIOpenSSL& t, std::string& aError) {
    if (!LoadOpenSSLOnce()) {
        aError = OpenSSLLoadFailureMessage();
        return false;
    }
    // Collects the names that were not found instead of stopping at the first, so one error text
    // shows the full gap between the table and the installed library.
    std::vector<std::string> missing;
    // Entry points the binding holds are taken from it (it knows each generation's export names); the
    // few it does not bind are looked up in the libraries it loaded.
#define WYN_FROM_BINDING(name)                                                                               \
    t.name = ::wyn::name;                                                                                    \
    if (!t.name) missing.push_back(#name)
    // Tries the names in order and returns the first one the library exports. When none is found,
    // or the library handle is null, only the first name is reported: for the pair
    // EVP_PKEY_get_bits and EVP_PKEY_bits the error lists EVP_PKEY_get_bits.
    auto lookup = [&](bool aSsl, std::initializer_list<const char*> aNames) -> void* {
        void* lib = aSsl ? GetSslLibHandle() : GetCryptoLibHandle();
        for (const char* n : aNames)
            if (void* p = lib ? dlsym(lib, n) : nullptr) return p;
        missing.push_back(*aNames.begin());
        return nullptr;
    };
#define WYN_LOOKUP(name, ssl, ...) t.name = reinterpret_cast<decltype(t.name)>(lookup(ssl, {__VA_ARGS__}))
    WYN_FROM_BINDING(TLS_client_method);
    WYN_FROM_BINDING(SSL_CTX_new);
    WYN_FROM_BINDING(SSL_CTX_free);
    WYN_FROM_BINDING(SSL_CTX_ctrl);
    WYN_FROM_BINDING(SSL_CTX_set_cipher_list);
    WYN_FROM_BINDING(SSL_CTX_set_verify);
    WYN_LOOKUP(SSL_CTX_set_client_cert_cb, true, "SSL_CTX_set_client_cert_cb");
    WYN_FROM_BINDING(SSL_CTX_set_alpn_protos);
    WYN_FROM_BINDING(SSL_new);
    WYN_FROM_BINDING(SSL_free);
    WYN_FROM_BINDING(SSL_set_bio);
    WYN_FROM_BINDING(SSL_set_connect_state);
    WYN_FROM_BINDING(SSL_do_handshake);
    WYN_FROM_BINDING(SSL_is_init_finished);
    WYN_FROM_BINDING(SSL_get_error);
    WYN_FROM_BINDING(SSL_read);
    WYN_FROM_BINDING(SSL_write);
    WYN_FROM_BINDING(SSL_ctrl);
    WYN_FROM_BINDING(SSL_set_ex_data);
    WYN_FROM_BINDING(SSL_get_ex_data);
    WYN_LOOKUP(SSL_use_certificate, true, "SSL_use_certificate");
    WYN_LOOKUP(SSL_use_PrivateKey, true, "SSL_use_PrivateKey");
    WYN_FROM_BINDING(SSL_get0_alpn_selected);
    WYN_FROM_BINDING(SSL_get1_peer_certificate);
    WYN_LOOKUP(SSL_get_peer_cert_chain, true, "SSL_get_peer_cert_chain");
    WYN_LOOKUP(SSL_get_client_CA_list, true, "SSL_get_client_CA_list");
    WYN_FROM_BINDING(SSL_get_current_cipher);
    WYN_FROM_BINDING(SSL_CIPHER_get_name);
    WYN_FROM_BINDING(SSL_CIPHER_get_bits);
    WYN_LOOKUP(SSL_version, true, "SSL_version");
    // The one optional entry: it is looked up directly and not through the macros, so its absence
    // does not reach the missing list and does not fail the load. Code that uses this field has to
    // test it for null.
    if (void* lib = GetSslLibHandle())
        t.SSL_get_key_update_type =
            reinterpret_cast<decltype(t.SSL_get_key_update_type)>(dlsym(lib, "SSL_get_key_update_type"));
    WYN_FROM_BINDING(ERR_clear_error);
    WYN_FROM_BINDING(BIO_new);
    WYN_FROM_BINDING(BIO_s_mem);
    WYN_FROM_BINDING(BIO_free);
    WYN_FROM_BINDING(BIO_read);
    WYN_FROM_BINDING(BIO_write);
    WYN_FROM_BINDING(BIO_ctrl);
    WYN_FROM_BINDING(BIO_new_mem_buf);
    WYN_FROM_BINDING(d2i_X509);
    WYN_FROM_BINDING(i2d_X509);
    WYN_FROM_BINDING(PEM_read_bio_X509);
    WYN_FROM_BINDING(PEM_read_bio_PrivateKey);
    WYN_FROM_BINDING(X509_free);
    WYN_FROM_BINDING(X509_up_ref);
    WYN_FROM_BINDING(EVP_PKEY_free);
    WYN_LOOKUP(EVP_PKEY_up_ref, false, "EVP_PKEY_up_ref");
    // OpenSSL 3 exports this function as EVP_PKEY_get_bits and 1.1 as EVP_PKEY_bits; the two have
    // the same signature, so either one can fill the field.
    WYN_LOOKUP(EVP_PKEY_bits, false, "EVP_PKEY_get_bits", "EVP_PKEY_bits");
    WYN_FROM_BINDING(EVP_sha1);
    WYN_FROM_BINDING(X509_digest);
    WYN_FROM_BINDING(X509_get_issuer_name);
    WYN_FROM_BINDING(X509_get_subject_name);
    WYN_FROM_BINDING(i2d_X509_NAME);
    WYN_LOOKUP(X509_check_purpose, false, "X509_check_purpose");
    WYN_LOOKUP(X509_check_host, false, "X509_check_host");
    WYN_LOOKUP(X509_check_ip_asc, false, "X509_check_ip_asc");
    WYN_LOOKUP(X509_STORE_new, false, "X509_STORE_new");
    WYN_LOOKUP(X509_STORE_free, false, "X509_STORE_free");
    WYN_FROM_BINDING(X509_STORE_add_cert);
    WYN_LOOKUP(X509_STORE_set_default_paths, false, "X509_STORE_set_default_paths");
    WYN_LOOKUP(X509_STORE_CTX_new, false, "X509_STORE_CTX_new");
    WYN_LOOKUP(X509_STORE_CTX_free, false, "X509_STORE_CTX_free");
    WYN_LOOKUP(X509_STORE_CTX_init, false, "X509_STORE_CTX_init");
    WYN_LOOKUP(X509_STORE_CTX_set_purpose, false, "X509_STORE_CTX_set_purpose");
    WYN_LOOKUP(X509_verify_cert, false, "X509_verify_cert");
    WYN_FROM_BINDING(X509_STORE_CTX_get_error);
    WYN_FROM_BINDING(d2i_PKCS12_bio);
    WYN_LOOKUP(PKCS12_verify_mac, false, "PKCS12_verify_mac");
    WYN_FROM_BINDING(PKCS12_parse);
    WYN_FROM_BINDING(PKCS12_free);
    WYN_FROM_BINDING(OPENSSL_sk_num);
    WYN_FROM_BINDING(OPENSSL_sk_value);
    WYN_FROM_BINDING(OPENSSL_sk_new_null);
    WYN_FROM_BINDING(OPENSSL_sk_push);
    WYN_FROM_BINDING(OPENSSL_sk_free);
#undef WYN_FROM_BINDING
#undef WYN_LOOKUP
    if (missing.empty()) return true;
    std::string names;
    for (const auto& n : missing)
        names += (names.empty() ? "" : ", ") + n;
    // The layout is fixed: path, an empty version, then the missing names joined with ", ", for
    // example "SSL_version, X509_check_host".
    aError = "Could not load SSL library.\r\n***PATH*** " + GetOpenSSLLibraryFolder() +
             "\r\n***VERSION*** \r\n***METHODS*** " + names;
    return false;
}

} // namespace detail

namespace {

// Null means not loaded yet. Read and written under gLock, and set only by LoadCryptoLibraries and
// UnloadCryptoLibraries.
void* gCrypt32 = nullptr;
void* gSecur32 = nullptr;
// Not recursive: a function that holds it must not call LoadCryptoLibraries or Crypt32Proc. The
// wrappers keep to this, since LoadCryptoLibraries has released the lock before Crypt32Proc takes
// it.
std::mutex gLock;

// T is the function pointer type belonging to aName. Nothing checks that the two match, so the
// macro below builds both from the same name.
template <class T> T Crypt32Proc(const char* aName) {
    std::lock_guard<std::mutex> lock(gLock);
    return reinterpret_cast<T>(SSPIGetProcAddress(gCrypt32, aName));
}

// Resolves the export once; a missing export is a null pointer, and the call then answers failure.
#define WYN_CRYPT32(name)                                                                                    \
    LoadCryptoLibraries();                                                                                   \
    static const auto proc = Crypt32Proc<T##name>(#name)

} // namespace

// The loader is registered before the first library load, so the layer can already ask for its
// OpenSSL table while loading. The registration runs once per process; the handle checks run on
// each call and cost little once both are set.
void LoadCryptoLibraries() {
    static std::once_flag registered;
    std::call_once(registered, [] { SetSSPIBackendLoader(detail::FillSSPIBackend); });
    std::lock_guard<std::mutex> lock(gLock);
    // Each handle is tested on its own. If crypt32.dll loads and secur32.dll fails, the first
    // handle is kept and the next call retries only the second.
    if (!gCrypt32) gCrypt32 = SSPILoadLibrary("crypt32.dll");
    if (!gCrypt32) throw Exception(SSPIGetLastErrorText().substr(0, 256));
    if (!gSecur32) gSecur32 = SSPILoadLibrary("secur32.dll");
    if (!gSecur32) throw Exception(SSPIGetLastErrorText().substr(0, 256));
}

void UnloadCryptoLibraries() {
    // Held across both steps, so that no other thread can load the libraries between the clearing
    // of the handles and the reset of the backing.
    std::lock_guard<std::mutex> lock(gLock);
    gCrypt32 = gSecur32 = nullptr;
    detail::ResetSSPIBackend();
}

int CertFreeCertificateContext(PCCERT_CONTEXT pCertContext) {
    WYN_CRYPT32(CertFreeCertificateContext);
    return proc ? proc(pCertContext) : 0;
}

// On success the chain written to ppChainContext belongs to the caller, who gives it back with
// CertFreeCertificateChain. When the export is missing, ppChainContext is not written.
int CertGetCertificateChain(void* hChainEngine, PCCERT_CONTEXT pCertContext, const void* pTime,
                            HCERTSTORE hAdditionalStore, const CERT_CHAIN_PARA* pChainPara, uint32_t dwFlags,
                            void* pvReserved, PCCERT_CHAIN_CONTEXT* ppChainContext) {
    WYN_CRYPT32(CertGetCertificateChain);
    return proc ? proc(hChainEngine, pCertContext, pTime, hAdditionalStore, pChainPara, dwFlags, pvReserved,
                       ppChainContext)
                : 0;
}

// The return value says whether the check could be carried out; the verdict on the chain is in
// pPolicyStatus. With the export missing the answer is 0 and pPolicyStatus stays as the caller set
// it, so the return value has to be tested first.
int CertVerifyCertificateChainPolicy(uintptr_t pszPolicyOID, PCCERT_CHAIN_CONTEXT pChainContext,
                                     const CERT_CHAIN_POLICY_PARA* pPolicyPara,
                                     CERT_CHAIN_POLICY_STATUS* pPolicyStatus) {
    WYN_CRYPT32(CertVerifyCertificateChainPolicy);
    return proc ? proc(pszPolicyOID, pChainContext, pPolicyPara, pPolicyStatus) : 0;
}

void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext) {
    WYN_CRYPT32(CertFreeCertificateChain);
    if (proc) proc(pChainContext);
}

HCERTSTORE CertOpenStore(uintptr_t lpszStoreProvider, uint32_t dwEncodingType, uintptr_t hCryptProv,
                         uint32_t dwFlags, const void* pvPara) {
    WYN_CRYPT32(CertOpenStore);
    return proc ? proc(lpszStoreProvider, dwEncodingType, hCryptProv, dwFlags, pvPara) : nullptr;
}

// The names ending in W are kept from Windows, but text is passed here as const char*, not as wide
// characters.
HCERTSTORE CertOpenSystemStoreW(uintptr_t hProv, const char* szSubsystemProtocol) {
    WYN_CRYPT32(CertOpenSystemStoreW);
    return proc ? proc(hProv, szSubsystemProtocol) : nullptr;
}

PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore, uint32_t dwCertEncodingType,
                                          uint32_t dwFindFlags, uint32_t dwFindType, const void* pvFindPara,
                                          PCCERT_CONTEXT pPrevCertContext) {
    WYN_CRYPT32(CertFindCertificateInStore);
    return proc ? proc(hCertStore, dwCertEncodingType, dwFindFlags, dwFindType, pvFindPara, pPrevCertContext)
                : nullptr;
}

PCCERT_CHAIN_CONTEXT CertFindChainInStore(HCERTSTORE hCertStore, uint32_t dwCertEncodingType,
                                          uint32_t dwFindFlags, uint32_t dwFindType, const void* pvFindPara,
                                          PCCERT_CHAIN_CONTEXT pPrevChainContext) {
    WYN_CRYPT32(CertFindChainInStore);
    return proc ? proc(hCertStore, dwCertEncodingType, dwFindFlags, dwFindType, pvFindPara, pPrevChainContext)
                : nullptr;
}

int CertCloseStore(HCERTSTORE hCertStore, uint32_t dwFlags) {
    WYN_CRYPT32(CertCloseStore);
    return proc ? proc(hCertStore, dwFlags) : 0;
}

// A null store stands for a failed import as well as for a missing export. A store that is
// returned is closed with CertCloseStore.
HCERTSTORE PFXImportCertStore(CRYPT_DATA_BLOB* pPFX, const char* szPassword, uint32_t dwFlags) {
    WYN_CRYPT32(PFXImportCertStore);
    return proc ? proc(pPFX, szPassword, dwFlags) : nullptr;
}

// When the export is missing, 0 is returned and none of the output arguments is written, so a
// length in pcbBinary means something only after a nonzero answer.
int CryptStringToBinaryW(const char* pszString, uint32_t cchString, uint32_t dwFlags, uint8_t* pbBinary,
                         uint32_t* pcbBinary, uint32_t* pdwSkip, uint32_t* pdwFlags) {
    WYN_CRYPT32(CryptStringToBinaryW);
    return proc ? proc(pszString, cchString, dwFlags, pbBinary, pcbBinary, pdwSkip, pdwFlags) : 0;
}

} // namespace wyn
