// A small security-provider layer in the shape of the Windows one (SSPI with its TLS package, and the
// certificate store calls the TLS client needs), run over OpenSSL memory BIOs. The records, constants and
// status codes carry the Windows values; strings are UTF-8 instead of UTF-16.
//
// OpenSSL itself is reached only through a table of entry points (TSSPIOpenSSL) that a higher layer
// fills when the backing is loaded: it registers a loader with SetSSPIBackendLoader, and loading
// "crypt32.dll" or "secur32.dll" calls that loader once. Nothing here links or includes OpenSSL.
//
// What the layer guarantees the TLS engine above it:
// - handshake and decrypt calls take complete TLS records only: with less than one they answer
//   SEC_E_INCOMPLETE_MESSAGE and take nothing; bytes they did not consume come back as SECBUFFER_EXTRA
//   (also the records that follow the last handshake record); DecryptMessage takes exactly one record
//   and writes its plaintext in place;
// - no certificate check happens behind the caller's back: the server certificate is verified only by
//   CertGetCertificateChain + CertVerifyCertificateChainPolicy;
// - certificate stores are folders <root>/<CurrentUser|LocalMachine>/<MY|Root|Trust|CA>/ holding PEM or
//   DER certificates and PKCS#12 files (read with an empty password); <root> is $WYN_CERT_STORES, else
//   $XDG_CONFIG_HOME (or ~/.config) + "/wynWebSockets/certstores". The Root folders and OpenSSL's default
//   paths are the trusted roots.
//
// Threads: every call may come from any thread; one context or credentials handle is used by one
// thread at a time, except that EncryptMessage and DecryptMessage may run at once on one context (a
// connection's writer and reader): they take turns on the session underneath. The last error of the
// library calls (SSPIGetLastErrorText) is kept per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace wyn {

// OpenSSL's objects, seen only through pointers (the same incomplete types as the OpenSSL binding's).
struct SSL_CTX;
struct SSL;
struct SSL_METHOD;
struct SSL_CIPHER;
struct BIO;
struct BIO_METHOD;
struct X509;
struct X509_NAME;
struct X509_STORE;
struct X509_STORE_CTX;
struct EVP_PKEY;
struct EVP_MD;
struct PKCS12;
struct OPENSSL_STACK;

// The OpenSSL entry points the layer calls. All are required unless marked optional.
struct TSSPIOpenSSL {
    // TLS library.
    const SSL_METHOD* (*TLS_client_method)();
    SSL_CTX* (*SSL_CTX_new)(const SSL_METHOD*);
    void (*SSL_CTX_free)(SSL_CTX*);
    long (*SSL_CTX_ctrl)(SSL_CTX*, int, long, void*);
    int (*SSL_CTX_set_cipher_list)(SSL_CTX*, const char*);
    void (*SSL_CTX_set_verify)(SSL_CTX*, int, int (*)(int, X509_STORE_CTX*));
    void (*SSL_CTX_set_client_cert_cb)(SSL_CTX*, int (*)(SSL*, X509**, EVP_PKEY**));
    int (*SSL_CTX_set_alpn_protos)(SSL_CTX*, const unsigned char*, unsigned int);
    SSL* (*SSL_new)(SSL_CTX*);
    void (*SSL_free)(SSL*);
    void (*SSL_set_bio)(SSL*, BIO*, BIO*);
    void (*SSL_set_connect_state)(SSL*);
    int (*SSL_do_handshake)(SSL*);
    int (*SSL_is_init_finished)(const SSL*);
    int (*SSL_get_error)(const SSL*, int);
    int (*SSL_read)(SSL*, void*, int);
    int (*SSL_write)(SSL*, const void*, int);
    long (*SSL_ctrl)(SSL*, int, long, void*);
    int (*SSL_set_ex_data)(SSL*, int, void*);
    void* (*SSL_get_ex_data)(const SSL*, int);
    int (*SSL_use_certificate)(SSL*, X509*);
    int (*SSL_use_PrivateKey)(SSL*, EVP_PKEY*);
    void (*SSL_get0_alpn_selected)(const SSL*, const unsigned char**, unsigned int*);
    X509* (*SSL_get1_peer_certificate)(const SSL*); // a counted reference
    OPENSSL_STACK* (*SSL_get_peer_cert_chain)(const SSL*);
    OPENSSL_STACK* (*SSL_get_client_CA_list)(const SSL*);
    const SSL_CIPHER* (*SSL_get_current_cipher)(const SSL*);
    const char* (*SSL_CIPHER_get_name)(const SSL_CIPHER*);
    int (*SSL_CIPHER_get_bits)(const SSL_CIPHER*, int*);
    int (*SSL_version)(const SSL*);
    // Optional (null where the library has no key updates): the key update the session owes, -1 none.
    int (*SSL_get_key_update_type)(const SSL*);
    // Crypto library.
    void (*ERR_clear_error)();
    BIO* (*BIO_new)(const BIO_METHOD*);
    const BIO_METHOD* (*BIO_s_mem)();
    int (*BIO_free)(BIO*);
    int (*BIO_read)(BIO*, void*, int);
    int (*BIO_write)(BIO*, const void*, int);
    long (*BIO_ctrl)(BIO*, int, long, void*);
    BIO* (*BIO_new_mem_buf)(const void*, int);
    X509* (*d2i_X509)(X509**, const unsigned char**, long);
    int (*i2d_X509)(const X509*, unsigned char**);
    X509* (*PEM_read_bio_X509)(BIO*, X509**, int (*)(char*, int, int, void*), void*);
    EVP_PKEY* (*PEM_read_bio_PrivateKey)(BIO*, EVP_PKEY**, int (*)(char*, int, int, void*), void*);
    void (*X509_free)(X509*);
    int (*X509_up_ref)(X509*);
    void (*EVP_PKEY_free)(EVP_PKEY*);
    int (*EVP_PKEY_up_ref)(EVP_PKEY*);
    int (*EVP_PKEY_bits)(const EVP_PKEY*); // EVP_PKEY_get_bits under 3.x
    const EVP_MD* (*EVP_sha1)();
    int (*X509_digest)(const X509*, const EVP_MD*, unsigned char*, unsigned int*);
    X509_NAME* (*X509_get_issuer_name)(const X509*);
    X509_NAME* (*X509_get_subject_name)(const X509*);
    int (*i2d_X509_NAME)(const X509_NAME*, unsigned char**);
    int (*X509_check_purpose)(X509*, int, int);
    int (*X509_check_host)(X509*, const char*, size_t, unsigned int, char**);
    int (*X509_check_ip_asc)(X509*, const char*, unsigned int);
    X509_STORE* (*X509_STORE_new)();
    void (*X509_STORE_free)(X509_STORE*);
    int (*X509_STORE_add_cert)(X509_STORE*, X509*);
    int (*X509_STORE_set_default_paths)(X509_STORE*);
    X509_STORE_CTX* (*X509_STORE_CTX_new)();
    void (*X509_STORE_CTX_free)(X509_STORE_CTX*);
    int (*X509_STORE_CTX_init)(X509_STORE_CTX*, X509_STORE*, X509*, OPENSSL_STACK*);
    int (*X509_STORE_CTX_set_purpose)(X509_STORE_CTX*, int);
    int (*X509_verify_cert)(X509_STORE_CTX*);
    int (*X509_STORE_CTX_get_error)(X509_STORE_CTX*);
    PKCS12* (*d2i_PKCS12_bio)(BIO*, PKCS12**);
    int (*PKCS12_verify_mac)(PKCS12*, const char*, int);
    int (*PKCS12_parse)(PKCS12*, const char*, EVP_PKEY**, X509**, OPENSSL_STACK**);
    void (*PKCS12_free)(PKCS12*);
    int (*OPENSSL_sk_num)(const OPENSSL_STACK*);
    void* (*OPENSSL_sk_value)(const OPENSSL_STACK*, int);
    OPENSSL_STACK* (*OPENSSL_sk_new_null)();
    int (*OPENSSL_sk_push)(OPENSSL_STACK*, const void*);
    void (*OPENSSL_sk_free)(OPENSSL_STACK*);
};

// Fills the table (every entry) and answers true, or answers false with the reason in aError.
using TSSPIBackendLoader = std::function<bool(TSSPIOpenSSL& aTable, std::string& aError)>;
// Registered by the layer that owns the OpenSSL binding; a later registration replaces the earlier one.
void SetSSPIBackendLoader(TSSPIBackendLoader aLoader);

// ---------------------------------------------------------------------------------------------------
// Library loading in the platform's shape. The names "crypt32.dll" and "secur32.dll" are known; loading
// either loads the backing once per process (a failure is retried by the next load). A null handle
// means failure: SSPIGetLastErrorText tells why (the backend loader's text, or "The specified module
// could not be found." for another name).

void* SSPILoadLibrary(const std::string& aName);
void SSPIFreeLibrary(void* aModule);
// The named export of a loaded module, or null.
void* SSPIGetProcAddress(void* aModule, const std::string& aName);
std::string SSPIGetLastErrorText();

// ---------------------------------------------------------------------------------------------------
// Security provider records and values (the Windows SDK's).

using SECURITY_STATUS = int32_t;

constexpr SECURITY_STATUS SecStatus(uint32_t aValue) {
    return static_cast<SECURITY_STATUS>(aValue);
}
constexpr SECURITY_STATUS SEC_E_OK = 0;
constexpr SECURITY_STATUS SEC_I_CONTINUE_NEEDED = SecStatus(0x00090312);
constexpr SECURITY_STATUS SEC_I_CONTEXT_EXPIRED = SecStatus(0x00090317);
constexpr SECURITY_STATUS SEC_I_INCOMPLETE_CREDENTIALS = SecStatus(0x00090320);
constexpr SECURITY_STATUS SEC_I_RENEGOTIATE = SecStatus(0x00090321);
constexpr SECURITY_STATUS SEC_E_INSUFFICIENT_MEMORY = SecStatus(0x80090300);
constexpr SECURITY_STATUS SEC_E_INVALID_HANDLE = SecStatus(0x80090301);
constexpr SECURITY_STATUS SEC_E_UNSUPPORTED_FUNCTION = SecStatus(0x80090302);
constexpr SECURITY_STATUS SEC_E_INTERNAL_ERROR = SecStatus(0x80090304);
constexpr SECURITY_STATUS SEC_E_SECPKG_NOT_FOUND = SecStatus(0x80090305);
constexpr SECURITY_STATUS SEC_E_INVALID_TOKEN = SecStatus(0x80090308);
constexpr SECURITY_STATUS SEC_E_UNKNOWN_CREDENTIALS = SecStatus(0x8009030D);
constexpr SECURITY_STATUS SEC_E_INCOMPLETE_MESSAGE = SecStatus(0x80090318);
constexpr SECURITY_STATUS SEC_E_BUFFER_TOO_SMALL = SecStatus(0x80090321);
constexpr SECURITY_STATUS SEC_E_ILLEGAL_MESSAGE = SecStatus(0x80090326);
constexpr SECURITY_STATUS SEC_E_DECRYPT_FAILURE = SecStatus(0x80090330);
constexpr SECURITY_STATUS SEC_E_ALGORITHM_MISMATCH = SecStatus(0x80090331);
constexpr SECURITY_STATUS SEC_E_INVALID_PARAMETER = SecStatus(0x8009035D);

// Chain policy errors.
constexpr uint32_t CERT_E_EXPIRED = 0x800B0101;
constexpr uint32_t CERT_E_UNTRUSTEDROOT = 0x800B0109;
constexpr uint32_t CERT_E_CHAINING = 0x800B010A;
constexpr uint32_t CERT_E_UNTRUSTEDTESTROOT = 0x800B010B;
constexpr uint32_t CERT_E_CN_NO_MATCH = 0x800B010F;
constexpr uint32_t CERT_E_WRONG_USAGE = 0x800B0110;

constexpr uint32_t SECBUFFER_VERSION = 0;
constexpr uint32_t SECBUFFER_EMPTY = 0;
constexpr uint32_t SECBUFFER_DATA = 1;
constexpr uint32_t SECBUFFER_TOKEN = 2;
constexpr uint32_t SECBUFFER_MISSING = 4;
constexpr uint32_t SECBUFFER_EXTRA = 5;
constexpr uint32_t SECBUFFER_STREAM_TRAILER = 6;
constexpr uint32_t SECBUFFER_STREAM_HEADER = 7;
constexpr uint32_t SECBUFFER_ALERT = 17;
constexpr uint32_t SECBUFFER_APPLICATION_PROTOCOLS = 18;

constexpr uint32_t SECPKG_CRED_OUTBOUND = 2;
constexpr uint32_t SECURITY_NATIVE_DREP = 0x10;
constexpr uint32_t ISC_REQ_SEQUENCE_DETECT = 0x8;
constexpr uint32_t ISC_REQ_REPLAY_DETECT = 0x4;
constexpr uint32_t ISC_REQ_CONFIDENTIALITY = 0x10;
constexpr uint32_t ISC_REQ_ALLOCATE_MEMORY = 0x100;
constexpr uint32_t ISC_REQ_EXTENDED_ERROR = 0x4000;
constexpr uint32_t ISC_REQ_STREAM = 0x8000;

constexpr uint32_t SECPKG_ATTR_STREAM_SIZES = 4;
constexpr uint32_t SECPKG_ATTR_APPLICATION_PROTOCOL = 35;
constexpr uint32_t SECPKG_ATTR_REMOTE_CERT_CONTEXT = 0x53;
constexpr uint32_t SECPKG_ATTR_ISSUER_LIST_EX = 0x59;
constexpr uint32_t SECPKG_ATTR_CONNECTION_INFO = 0x5A;

constexpr const char* UNISP_NAME = "Microsoft Unified Security Protocol Provider";

// Protocol bits (client side) of grbitEnabledProtocols and dwProtocol.
constexpr uint32_t SP_PROT_SSL3_CLIENT = 0x20;
constexpr uint32_t SP_PROT_TLS1_0_CLIENT = 0x80;
constexpr uint32_t SP_PROT_TLS1_1_CLIENT = 0x200;
constexpr uint32_t SP_PROT_TLS1_2_CLIENT = 0x800;
constexpr uint32_t SP_PROT_TLS1_3_CLIENT = 0x2000;

constexpr uint32_t SCHANNEL_CRED_VERSION = 4;
constexpr uint32_t SCH_CREDENTIALS_VERSION = 5;
constexpr uint32_t SCH_CRED_NO_DEFAULT_CREDS = 0x10;
constexpr uint32_t SCH_CRED_MANUAL_CRED_VALIDATION = 0x8;

constexpr uint32_t SecApplicationProtocolNegotiationExt_ALPN = 2;
constexpr uint32_t SecApplicationProtocolNegotiationStatus_Success = 1;

using ALG_ID = uint32_t;

struct TSecHandle {
    uintptr_t dwLower = 0;
    uintptr_t dwUpper = 0;
};
using CredHandle = TSecHandle;
using CtxtHandle = TSecHandle;
using TimeStamp = int64_t;

struct SecBuffer {
    uint32_t cbBuffer;
    uint32_t BufferType;
    void* pvBuffer;
};

struct SecBufferDesc {
    uint32_t ulVersion;
    uint32_t cBuffers;
    SecBuffer* pBuffers;
};

struct TSecPkgContextStreamSizes {
    uint32_t cbHeader;
    uint32_t cbTrailer;
    uint32_t cbMaximumMessage;
    uint32_t cBuffers;
    uint32_t cbBlockSize;
};

struct TSecPkgContext_ApplicationProtocol {
    uint32_t ProtoNegoStatus;
    uint32_t ProtoNegoExt;
    uint8_t ProtocolIdSize;
    uint8_t ProtocolId[255];
};

struct TSecPkgContext_ConnectionInfo {
    uint32_t dwProtocol;
    ALG_ID aiCipher;
    uint32_t dwCipherStrength;
    ALG_ID aiHash;
    uint32_t dwHashStrength;
    ALG_ID aiExch;
    uint32_t dwExchStrength;
};

struct CRYPT_DATA_BLOB {
    uint32_t cbData;
    uint8_t* pbData;
};
using CERT_NAME_BLOB = CRYPT_DATA_BLOB;
using CRYPT_HASH_BLOB = CRYPT_DATA_BLOB;

struct TSecPkgContext_IssuerListInfoEx {
    CERT_NAME_BLOB* aIssuers;
    uint32_t cIssuers;
};

using HCERTSTORE = void*;

// A certificate as the store calls hand it out (pCertInfo is not filled).
struct CERT_CONTEXT {
    uint32_t dwCertEncodingType;
    uint8_t* pbCertEncoded;
    uint32_t cbCertEncoded;
    void* pCertInfo;
    HCERTSTORE hCertStore;
};
using PCCERT_CONTEXT = const CERT_CONTEXT*;

struct SCHANNEL_CRED {
    uint32_t dwVersion;
    uint32_t cCreds;
    PCCERT_CONTEXT* paCred;
    HCERTSTORE hRootStore;
    uint32_t cMappers;
    void** aphMappers;
    uint32_t cSupportedAlgs;
    ALG_ID* palgSupportedAlgs;
    uint32_t grbitEnabledProtocols;
    uint32_t dwMinimumCipherStrength;
    uint32_t dwMaximumCipherStrength;
    uint32_t dwSessionLifespan;
    uint32_t dwFlags;
    uint32_t dwCredFormat;
};

struct CRYPTO_SETTINGS;

struct TLS_PARAMETERS {
    uint32_t cAlpnIds;
    void* rgstrAlpnIds;
    uint32_t grbitDisabledProtocols;
    uint32_t cDisabledCrypto;
    CRYPTO_SETTINGS* pDisabledCrypto;
    uint32_t dwFlags;
};

struct SCH_CREDENTIALS {
    uint32_t dwVersion;
    uint32_t dwCredFormat;
    uint32_t cCreds;
    PCCERT_CONTEXT* paCred;
    HCERTSTORE hRootStore;
    uint32_t cMappers;
    void** aphMappers;
    uint32_t dwSessionLifespan;
    uint32_t dwFlags;
    uint32_t cTlsParameters;
    TLS_PARAMETERS* pTlsParameters;
};

// The provider's function table (the slots the TLS client uses).
struct SecurityFunctionTableW {
    uint32_t dwVersion;
    SECURITY_STATUS(*AcquireCredentialsHandleW)
    (const char* pszPrincipal, const char* pszPackage, uint32_t fCredentialUse, void* pvLogonId,
     void* pAuthData, void* pGetKeyFn, void* pvGetKeyArgument, CredHandle* phCredential,
     TimeStamp* ptsExpiry);
    SECURITY_STATUS (*FreeCredentialsHandle)(CredHandle* phCredential);
    SECURITY_STATUS(*InitializeSecurityContextW)
    (CredHandle* phCredential, CtxtHandle* phContext, const char* pszTargetName, uint32_t fContextReq,
     uint32_t Reserved1, uint32_t TargetDataRep, SecBufferDesc* pInput, uint32_t Reserved2,
     CtxtHandle* phNewContext, SecBufferDesc* pOutput, uint32_t* pfContextAttr, TimeStamp* ptsExpiry);
    SECURITY_STATUS (*DeleteSecurityContext)(CtxtHandle* phContext);
    SECURITY_STATUS (*QueryContextAttributesW)(CtxtHandle* phContext, uint32_t ulAttribute, void* pBuffer);
    SECURITY_STATUS(*EncryptMessage)
    (CtxtHandle* phContext, uint32_t fQOP, SecBufferDesc* pMessage, uint32_t MessageSeqNo);
    SECURITY_STATUS(*DecryptMessage)
    (CtxtHandle* phContext, SecBufferDesc* pMessage, uint32_t MessageSeqNo, uint32_t* pfQOP);
    SECURITY_STATUS (*FreeContextBuffer)(void* pvContextBuffer);
};

// ---------------------------------------------------------------------------------------------------
// Certificate store records and values.

constexpr uint32_t X509_ASN_ENCODING = 1;
constexpr uint32_t PKCS_7_ASN_ENCODING = 0x10000;
constexpr uintptr_t CERT_STORE_PROV_MEMORY = 2;
constexpr uintptr_t CERT_STORE_PROV_SYSTEM_W = 10;
constexpr uint32_t CERT_SYSTEM_STORE_CURRENT_USER = 0x00010000;
constexpr uint32_t CERT_SYSTEM_STORE_LOCAL_MACHINE = 0x00020000;
constexpr uint32_t CERT_STORE_OPEN_EXISTING_FLAG = 0x4000;
constexpr uint32_t CERT_FIND_ANY = 0;
constexpr uint32_t CERT_FIND_HASH = 0x10000;
constexpr uint32_t CERT_CHAIN_FIND_BY_ISSUER = 1;
constexpr uintptr_t CERT_CHAIN_POLICY_SSL = 4;
constexpr uint32_t AUTHTYPE_SERVER = 2;
constexpr uint32_t USAGE_MATCH_TYPE_OR = 1;
constexpr uint32_t CRYPT_STRING_HEX = 4;

struct CERT_TRUST_STATUS {
    uint32_t dwErrorStatus;
    uint32_t dwInfoStatus;
};

struct CERT_CHAIN_ELEMENT {
    uint32_t cbSize;
    PCCERT_CONTEXT pCertContext;
    CERT_TRUST_STATUS TrustStatus;
};

struct CERT_SIMPLE_CHAIN {
    uint32_t cbSize;
    CERT_TRUST_STATUS TrustStatus;
    uint32_t cElement;
    CERT_CHAIN_ELEMENT** rgpElement;
};

struct CERT_CHAIN_CONTEXT {
    uint32_t cbSize;
    CERT_TRUST_STATUS TrustStatus;
    uint32_t cChain;
    CERT_SIMPLE_CHAIN** rgpChain;
};
using PCCERT_CHAIN_CONTEXT = const CERT_CHAIN_CONTEXT*;

struct CERT_ENHKEY_USAGE {
    uint32_t cUsageIdentifier;
    const char** rgpszUsageIdentifier;
};

struct CERT_USAGE_MATCH {
    uint32_t dwType;
    CERT_ENHKEY_USAGE Usage;
};

struct CERT_CHAIN_PARA {
    uint32_t cbSize;
    CERT_USAGE_MATCH RequestedUsage;
};

struct CERT_CHAIN_FIND_BY_ISSUER_PARA {
    uint32_t cbSize;
    const char* pszUsageIdentifier;
    uint32_t dwKeySpec;
    uint32_t dwAcquirePrivateKeyFlags;
    uint32_t cIssuer;
    CERT_NAME_BLOB* rgIssuer;
    void* pfnFindCallback;
    void* pvFindArg;
};

struct SSL_EXTRA_CERT_CHAIN_POLICY_PARA {
    uint32_t cbSize;
    uint32_t dwAuthType;
    uint32_t fdwChecks;
    const char* pwszServerName;
};

struct CERT_CHAIN_POLICY_PARA {
    uint32_t cbSize;
    uint32_t dwFlags;
    void* pvExtraPolicyPara;
};

struct CERT_CHAIN_POLICY_STATUS {
    uint32_t cbSize;
    uint32_t dwError;
    int32_t lChainIndex;
    int32_t lElementIndex;
    void* pvExtraPolicyStatus;
};

// The exports of "crypt32.dll" (SSPIGetProcAddress by these names) and of "secur32.dll"
// ("InitSecurityInterfaceW"), with the Windows signatures.
using TInitSecurityInterfaceW = SecurityFunctionTableW* (*)();
using TCertFreeCertificateContext = int (*)(PCCERT_CONTEXT pCertContext);
using TCertGetCertificateChain = int (*)(void* hChainEngine, PCCERT_CONTEXT pCertContext, const void* pTime,
                                         HCERTSTORE hAdditionalStore, const CERT_CHAIN_PARA* pChainPara,
                                         uint32_t dwFlags, void* pvReserved,
                                         PCCERT_CHAIN_CONTEXT* ppChainContext);
using TCertVerifyCertificateChainPolicy = int (*)(uintptr_t pszPolicyOID, PCCERT_CHAIN_CONTEXT pChainContext,
                                                  const CERT_CHAIN_POLICY_PARA* pPolicyPara,
                                                  CERT_CHAIN_POLICY_STATUS* pPolicyStatus);
using TCertFreeCertificateChain = void (*)(PCCERT_CHAIN_CONTEXT pChainContext);
using TCertOpenStore = HCERTSTORE (*)(uintptr_t lpszStoreProvider, uint32_t dwEncodingType,
                                      uintptr_t hCryptProv, uint32_t dwFlags, const void* pvPara);
using TCertOpenSystemStoreW = HCERTSTORE (*)(uintptr_t hProv, const char* szSubsystemProtocol);
using TCertFindCertificateInStore = PCCERT_CONTEXT (*)(HCERTSTORE hCertStore, uint32_t dwCertEncodingType,
                                                       uint32_t dwFindFlags, uint32_t dwFindType,
                                                       const void* pvFindPara,
                                                       PCCERT_CONTEXT pPrevCertContext);
using TCertFindChainInStore = PCCERT_CHAIN_CONTEXT (*)(HCERTSTORE hCertStore, uint32_t dwCertEncodingType,
                                                       uint32_t dwFindFlags, uint32_t dwFindType,
                                                       const void* pvFindPara,
                                                       PCCERT_CHAIN_CONTEXT pPrevChainContext);
using TCertCloseStore = int (*)(HCERTSTORE hCertStore, uint32_t dwFlags);
using TPFXImportCertStore = HCERTSTORE (*)(CRYPT_DATA_BLOB* pPFX, const char* szPassword, uint32_t dwFlags);
using TCryptStringToBinaryW = int (*)(const char* pszString, uint32_t cchString, uint32_t dwFlags,
                                      uint8_t* pbBinary, uint32_t* pcbBinary, uint32_t* pdwSkip,
                                      uint32_t* pdwFlags);

// ---------------------------------------------------------------------------------------------------
// Test hooks.

namespace detail {
// The folder that holds the store folders (see above).
std::string CertStoreRoot();
// Forgets the loaded backing, so the next load calls the loader again (tests of load failures).
void ResetSSPIBackend();
// Live security contexts and credentials handles of the process (tests check that none leak).
int SSPILiveContexts();
int SSPILiveCredentials();
} // namespace detail

} // namespace wyn
