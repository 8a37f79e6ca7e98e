// The OpenSSL binding: OpenSSL's two libraries are loaded at run time (dlopen), never linked, and every
// call goes through a process-wide function pointer named exactly as the export it was bound to (null
// while unbound). The binding serves three generations of the programming interface (1.0, 1.1, 3.x); the
// generation actually loaded decides every version-dependent step, never the setting read again later.
//
// This header declares OpenSSL's types as opaque structures of its own and its constants as its own
// values, so it must not share a source file with OpenSSL's headers (their macros use the same names).
//
// Threads: LoadOpenSSLOnce (wynIdSSLOpenSSL.h) is the only way in; it serializes loading. Once it has
// answered true, the pointers are only read and may be used from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/net/IdExceptions.h"
#include "platform/net/IdHash.h"
#include "platform/rtl/System.h"

namespace wyn {

// ---------------------------------------------------------------------------------------------------
// OpenSSL's objects, seen only through pointers.

struct SSL_CTX;
struct SSL;
struct SSL_METHOD;
struct SSL_SESSION;
struct SSL_CIPHER;
struct BIO;
struct BIO_METHOD;
struct X509;
struct X509_NAME;
struct X509_STORE;
struct X509_OBJECT;
struct X509_STORE_CTX;
struct X509_LOOKUP;
struct X509_LOOKUP_METHOD;
struct X509_INFO;
struct X509_CRL;
struct X509_ALGOR;
struct X509_VERIFY_PARAM;
struct EVP_MD;
struct EVP_MD_CTX;
struct EVP_PKEY;
struct ENGINE;
struct PKCS12;
struct DH;
struct RSA;
struct EC_KEY;
struct BIGNUM;
struct ASN1_OBJECT;
struct OPENSSL_STACK;
struct OSSL_LIB_CTX;
// Every ASN.1 string type of OpenSSL is the same structure, public in every generation.
struct ASN1_STRING {
    int length;
    int type;
    unsigned char* data;
    long flags;
};
using ASN1_INTEGER = ASN1_STRING;
using ASN1_TIME = ASN1_STRING;
using ASN1_BIT_STRING = ASN1_STRING;

// Callback types of OpenSSL.
using pem_password_cb = int (*)(char* buf, int size, int rwflag, void* userdata);
using SSL_verify_cb = int (*)(int preverify_ok, X509_STORE_CTX* ctx);
using SSL_info_cb = void (*)(const SSL* ssl, int where, int ret);
using SSL_alpn_select_cb = int (*)(SSL* ssl, const unsigned char** out, unsigned char* outlen,
                                   const unsigned char* in, unsigned int inlen, void* arg);
using X509_LOOKUP_ctrl_fn = int (*)(X509_LOOKUP* ctx, int cmd, const char* argc, long argl, char** ret);
using CRYPTO_locking_cb = void (*)(int mode, int type, const char* file, int line);
using i2d_of_void = int (*)(const void*, unsigned char**);
using d2i_of_void = void* (*)(void**, const unsigned char**, long);
// An entry point the library never calls; it is bound only so that its presence can be checked.
using TOpenSSLProc = void (*)();

// ---------------------------------------------------------------------------------------------------
// Generations and settings.

// The values of oslAPI_1_0, oslAPI_1_1 and oslAPI_3_0.
constexpr uint8_t OPENSSL_API_1_0 = 0;
constexpr uint8_t OPENSSL_API_1_1 = 1;
constexpr uint8_t OPENSSL_API_3_0 = 2;

// The generation the components ask for (0 = 1.0, 1 = 1.1, 2 = 3.x). Written by the components before
// they use TLS; the binding loads that generation when it is installed and the newest one otherwise.
extern std::atomic<uint8_t> OpenSSLAPIVersion;
// OpenSSL_version_num of the loaded library (1.1 and 3.x), read by LoadOpenSSLOnce.
extern std::atomic<uint32_t> OpenSSLVersionNumber;

// The generation of the loaded crypto library; OpenSSLAPIVersion until one is loaded.
uint8_t LoadedOpenSSLAPIVersion();
// True once the crypto library of some generation is loaded.
bool OpenSSLCryptoLoaded();

// An empty folder means the system's library search; any other is kept with a trailing "/".
void SetOpenSSLLibraryFolder(const std::string& aFolder);
std::string GetOpenSSLLibraryFolder();

// File names of one generation: crypto library, TLS library.
struct TOpenSSLLibraryNames {
    const char* Crypto;
    const char* Ssl;
};
TOpenSSLLibraryNames OpenSSLLibraryNames(uint8_t aGeneration);

// ---------------------------------------------------------------------------------------------------
// Loading. LoadOpenSSLOnce (wynIdSSLOpenSSL.h) calls these under its lock; they take none of their own.

// Load one library (folder + name of the generation chosen) and return its handle, or null.
void* LoadCryptoLibrary();
void* LoadSslLibrary();
// Loads what is missing and binds every entry point; true when nothing required is missing. A library
// once loaded is never loaded again; the binding then follows the generation of what is loaded.
bool LoadOpenSSLEntryPoints();
// What the last attempt could not load: "Failed to load %s." lines and bare export names.
std::vector<std::string> OpenSSLFailedLoads();
// The failed-load list as comma-separated text (entries with blanks or commas in double quotes).
std::string FailedLoadText();
void* GetCryptoLibHandle();
void* GetSslLibHandle();
// Sets every entry point to null.
void ClearEntryPoints();
// Cleans up what a 1.0 library needs cleaned, frees both libraries and clears the table.
void UnloadOpenSSLLibraries();

// One row of the entry-point table, for diagnostics and tests.
struct TOpenSSLEntryPointInfo {
    std::string Name; // the name looked up under the generation asked about
    bool SslLibrary;  // looked up in the TLS library (else the crypto library)
    bool Required;    // under that generation
};
std::vector<TOpenSSLEntryPointInfo> OpenSSLEntryPointTable(uint8_t aGeneration);

// ---------------------------------------------------------------------------------------------------
// Constants (OpenSSL's values, the same in every generation unless said).

constexpr int SSL_ERROR_NONE = 0;
constexpr int SSL_ERROR_SSL = 1;
constexpr int SSL_ERROR_WANT_READ = 2;
constexpr int SSL_ERROR_WANT_WRITE = 3;
constexpr int SSL_ERROR_WANT_X509_LOOKUP = 4;
constexpr int SSL_ERROR_SYSCALL = 5;
constexpr int SSL_ERROR_ZERO_RETURN = 6;
constexpr int SSL_ERROR_WANT_CONNECT = 7;
constexpr int SSL_ERROR_WANT_ACCEPT = 8;

constexpr int SSL_VERIFY_NONE = 0x00;
constexpr int SSL_VERIFY_PEER = 0x01;
constexpr int SSL_VERIFY_FAIL_IF_NO_PEER_CERT = 0x02;
constexpr int SSL_VERIFY_CLIENT_ONCE = 0x04;
constexpr int SSL_VERIFY_POST_HANDSHAKE = 0x08;

// Version exclusion bits.
constexpr uint64_t SSL_OP_NO_SSLv2 = 0x01000000;
constexpr uint64_t SSL_OP_NO_SSLv3 = 0x02000000;
constexpr uint64_t SSL_OP_NO_TLSv1 = 0x04000000;
constexpr uint64_t SSL_OP_NO_TLSv1_2 = 0x08000000;
constexpr uint64_t SSL_OP_NO_TLSv1_1 = 0x10000000;
constexpr uint64_t SSL_OP_NO_TLSv1_3 = 0x20000000;

constexpr long SSL_MODE_AUTO_RETRY = 0x00000004;

constexpr int SSL3_VERSION = 0x0300;
constexpr int TLS1_VERSION = 0x0301;
constexpr int TLS1_1_VERSION = 0x0302;
constexpr int TLS1_2_VERSION = 0x0303;
constexpr int TLS1_3_VERSION = 0x0304;

// Control commands behind OpenSSL's macros.
constexpr int SSL_CTRL_SET_TMP_DH = 3;
constexpr int SSL_CTRL_OPTIONS = 32;
constexpr int SSL_CTRL_MODE = 33;
constexpr int SSL_CTRL_SET_TLSEXT_HOSTNAME = 55;
constexpr int SSL_CTRL_CLEAR_OPTIONS = 77;
constexpr int SSL_CTRL_SET_CHAIN = 88;
constexpr int SSL_CTRL_CHAIN_CERT = 89;
constexpr int SSL_CTRL_SET_ECDH_AUTO = 94;
constexpr int SSL_CTRL_SET_MIN_PROTO_VERSION = 123;
constexpr int SSL_CTRL_SET_MAX_PROTO_VERSION = 124;
constexpr int SSL_CTRL_GET_MIN_PROTO_VERSION = 130;
constexpr int SSL_CTRL_GET_MAX_PROTO_VERSION = 131;
constexpr int TLSEXT_NAMETYPE_host_name = 0;
constexpr int BIO_CTRL_INFO = 3;
constexpr int BIO_CTRL_PENDING = 10;
constexpr int BIO_FLAGS_SHOULD_RETRY = 0x08;

constexpr int X509_FILETYPE_PEM = 1;
constexpr int X509_FILETYPE_ASN1 = 2;
constexpr int X509_FILETYPE_DEFAULT = 3;
constexpr int X509_L_FILE_LOAD = 1;

// Info callback flags.
constexpr int SSL_CB_LOOP = 0x01;
constexpr int SSL_CB_EXIT = 0x02;
constexpr int SSL_CB_READ = 0x04;
constexpr int SSL_CB_WRITE = 0x08;
constexpr int SSL_CB_ALERT = 0x4000;
constexpr int SSL_CB_READ_ALERT = SSL_CB_ALERT | SSL_CB_READ;
constexpr int SSL_CB_WRITE_ALERT = SSL_CB_ALERT | SSL_CB_WRITE;
constexpr int SSL_ST_CONNECT = 0x1000;
constexpr int SSL_ST_ACCEPT = 0x2000;
constexpr int SSL_CB_CONNECT_LOOP = SSL_ST_CONNECT | SSL_CB_LOOP;
constexpr int SSL_CB_CONNECT_EXIT = SSL_ST_CONNECT | SSL_CB_EXIT;
constexpr int SSL_CB_ACCEPT_LOOP = SSL_ST_ACCEPT | SSL_CB_LOOP;
constexpr int SSL_CB_ACCEPT_EXIT = SSL_ST_ACCEPT | SSL_CB_EXIT;
constexpr int SSL_CB_HANDSHAKE_START = 0x10;
constexpr int SSL_CB_HANDSHAKE_DONE = 0x20;

constexpr int SSL_TLSEXT_ERR_OK = 0;
constexpr int SSL_TLSEXT_ERR_NOACK = 3;

constexpr int V_ASN1_UTCTIME = 23;
constexpr int V_ASN1_GENERALIZEDTIME = 24;

// Error libraries and reasons the binding looks at or pushes.
constexpr int ERR_LIB_SYS = 2;
constexpr int ERR_LIB_PEM = 9;
constexpr int ERR_LIB_X509 = 11;
constexpr int ERR_LIB_SSL = 20;
constexpr int ERR_LIB_PKCS12 = 35;
constexpr int PEM_R_NO_START_LINE = 108;
constexpr int X509_R_CERT_ALREADY_IN_HASH_TABLE = 101;

constexpr int NID_md5 = 4;
constexpr int NID_sha1 = 64;

// ---------------------------------------------------------------------------------------------------
// The entry-point table. Where two generations export one function under different names, the pointer
// carries the newer name and the binding looks up the right one.

// TLS library.
extern int (*SSL_CTX_set_cipher_list)(SSL_CTX*, const char*);
extern SSL_CTX* (*SSL_CTX_new)(const SSL_METHOD*);
extern void (*SSL_CTX_free)(SSL_CTX*);
extern int (*SSL_CTX_use_PrivateKey_file)(SSL_CTX*, const char*, int);
extern int (*SSL_CTX_use_PrivateKey)(SSL_CTX*, EVP_PKEY*);
extern int (*SSL_CTX_use_certificate)(SSL_CTX*, X509*);
extern int (*SSL_CTX_use_certificate_file)(SSL_CTX*, const char*, int);
extern void (*SSL_CTX_set_verify)(SSL_CTX*, int, SSL_verify_cb);
extern void (*SSL_CTX_set_verify_depth)(SSL_CTX*, int);
extern int (*SSL_CTX_get_verify_depth)(const SSL_CTX*);
extern void (*SSL_CTX_set_default_passwd_cb)(SSL_CTX*, pem_password_cb);
extern void (*SSL_CTX_set_default_passwd_cb_userdata)(SSL_CTX*, void*);
extern int (*SSL_CTX_check_private_key)(const SSL_CTX*);
extern long (*SSL_CTX_ctrl)(SSL_CTX*, int, long, void*);
extern long (*SSL_CTX_callback_ctrl)(SSL_CTX*, int, void (*)());
extern int (*SSL_CTX_load_verify_locations)(SSL_CTX*, const char*, const char*);
extern void (*SSL_CTX_set_client_CA_list)(SSL_CTX*, OPENSSL_STACK*);
extern int (*SSL_CTX_set_default_verify_paths)(SSL_CTX*);
extern int (*SSL_CTX_set_session_id_context)(SSL_CTX*, const unsigned char*, unsigned int);
extern X509_STORE* (*SSL_CTX_get_cert_store)(const SSL_CTX*);
extern int (*SSL_set_fd)(SSL*, int);
extern const char* (*SSL_state_string_long)(const SSL*);
extern const char* (*SSL_alert_desc_string_long)(int);
extern const char* (*SSL_alert_type_string_long)(int);
extern SSL* (*SSL_new)(SSL_CTX*);
extern void (*SSL_free)(SSL*);
extern int (*SSL_accept)(SSL*);
extern int (*SSL_connect)(SSL*);
extern int (*SSL_read)(SSL*, void*, int);
extern int (*SSL_write)(SSL*, const void*, int);
extern long (*SSL_ctrl)(SSL*, int, long, void*);
extern long (*SSL_callback_ctrl)(SSL*, int, void (*)());
extern int (*SSL_get_error)(const SSL*, int);
extern int (*SSL_shutdown)(SSL*);
extern void (*SSL_set_shutdown)(SSL*, int);
extern SSL_SESSION* (*SSL_get_session)(const SSL*);
extern const unsigned char* (*SSL_SESSION_get_id)(const SSL_SESSION*, unsigned int*);
extern int (*SSL_copy_session_id)(SSL*, const SSL*);
extern OPENSSL_STACK* (*SSL_load_client_CA_file)(const char*);
extern const SSL_CIPHER* (*SSL_get_current_cipher)(const SSL*);
extern char* (*SSL_CIPHER_description)(const SSL_CIPHER*, char*, int);
extern const char* (*SSL_CIPHER_get_name)(const SSL_CIPHER*);
extern const char* (*SSL_CIPHER_get_version)(const SSL_CIPHER*);
extern int (*SSL_CIPHER_get_bits)(const SSL_CIPHER*, int*);
extern void (*SSL_load_error_strings)();
extern int (*SSL_library_init)();
extern const SSL_METHOD* (*TLS_method)();
extern const SSL_METHOD* (*TLS_server_method)();
extern const SSL_METHOD* (*TLS_client_method)();
extern const char* (*SSL_get_version)(const SSL*);
extern int (*SSL_get_ex_data_X509_STORE_CTX_idx)();
// SSL_get_peer_certificate under 1.0 and 1.1, SSL_get1_peer_certificate under 3.x: a counted reference.
extern X509* (*SSL_get1_peer_certificate)(const SSL*);
extern int (*SSL_CTX_use_certificate_chain_file)(SSL_CTX*, const char*);
extern int (*SSL_CTX_set_alpn_protos)(SSL_CTX*, const unsigned char*, unsigned int);
extern void (*SSL_CTX_set_alpn_select_cb)(SSL_CTX*, SSL_alpn_select_cb, void*);
extern void (*SSL_CTX_set_info_callback)(SSL_CTX*, SSL_info_cb);
extern uint64_t (*SSL_CTX_set_options)(SSL_CTX*, uint64_t);
extern uint64_t (*SSL_CTX_clear_options)(SSL_CTX*, uint64_t);
extern uint64_t (*SSL_CTX_get_options)(const SSL_CTX*);
extern int (*SSL_peek)(SSL*, void*, int);
extern int (*SSL_pending)(const SSL*);
extern int (*SSL_has_pending)(const SSL*);
extern void (*SSL_set_connect_state)(SSL*);
extern void (*SSL_set_accept_state)(SSL*);
extern int (*SSL_set_ex_data)(SSL*, int, void*);
extern void* (*SSL_get_ex_data)(const SSL*, int);
extern int (*SSL_do_handshake)(SSL*);
extern int (*SSL_is_init_finished)(const SSL*);
extern void (*SSL_get0_alpn_selected)(const SSL*, const unsigned char**, unsigned int*);
extern void (*SSL_set_bio)(SSL*, BIO*, BIO*);
extern BIO* (*SSL_get_rbio)(const SSL*);
extern BIO* (*SSL_get_wbio)(const SSL*);
extern int (*SSL_get_state)(const SSL*);
extern SSL_CTX* (*SSL_get_SSL_CTX)(const SSL*);
extern int (*SSL_set1_host)(SSL*, const char*);
extern X509_VERIFY_PARAM* (*SSL_get0_param)(SSL*);
extern long (*SSL_get_verify_result)(const SSL*);
extern OPENSSL_STACK* (*SSL_COMP_get_compression_methods)();
extern void (*SSL_COMP_free_compression_methods)();
extern int (*BIO_should_retry)(BIO*);
extern const SSL_METHOD* (*SSLv2_method)();
extern const SSL_METHOD* (*SSLv2_server_method)();
extern const SSL_METHOD* (*SSLv2_client_method)();
extern const SSL_METHOD* (*SSLv3_method)();
extern const SSL_METHOD* (*SSLv3_server_method)();
extern const SSL_METHOD* (*SSLv3_client_method)();
extern const SSL_METHOD* (*SSLv23_method)();
extern const SSL_METHOD* (*SSLv23_server_method)();
extern const SSL_METHOD* (*SSLv23_client_method)();
extern const SSL_METHOD* (*TLSv1_method)();
extern const SSL_METHOD* (*TLSv1_server_method)();
extern const SSL_METHOD* (*TLSv1_client_method)();
extern const SSL_METHOD* (*TLSv1_1_method)();
extern const SSL_METHOD* (*TLSv1_1_server_method)();
extern const SSL_METHOD* (*TLSv1_1_client_method)();
extern const SSL_METHOD* (*TLSv1_2_method)();
extern const SSL_METHOD* (*TLSv1_2_server_method)();
extern const SSL_METHOD* (*TLSv1_2_client_method)();

// Crypto library: encoding.
extern X509_NAME* (*d2i_X509_NAME)(X509_NAME**, const unsigned char**, long);
extern int (*i2d_X509_NAME)(const X509_NAME*, unsigned char**);
extern X509* (*d2i_X509_bio)(BIO*, X509**);
extern PKCS12* (*d2i_PKCS12_bio)(BIO*, PKCS12**);
extern X509* (*d2i_X509)(X509**, const unsigned char**, long);
extern int (*i2d_X509)(const X509*, unsigned char**);
// Certificates, names and stores.
extern char* (*X509_NAME_oneline)(const X509_NAME*, char*, int);
extern int (*X509_NAME_cmp)(const X509_NAME*, const X509_NAME*);
extern X509_NAME* (*X509_get_issuer_name)(const X509*);
extern X509_NAME* (*X509_get_subject_name)(const X509*);
extern int (*X509_digest)(const X509*, const EVP_MD*, unsigned char*, unsigned int*);
extern int (*X509_STORE_add_cert)(X509_STORE*, X509*);
extern int (*X509_STORE_add_crl)(X509_STORE*, X509_CRL*);
extern int (*X509_STORE_CTX_get_error)(X509_STORE_CTX*);
extern int (*X509_STORE_CTX_get_error_depth)(X509_STORE_CTX*);
extern X509* (*X509_STORE_CTX_get_current_cert)(X509_STORE_CTX*);
extern void* (*X509_STORE_CTX_get_ex_data)(const X509_STORE_CTX*, int);
extern void (*X509_STORE_CTX_set_error)(X509_STORE_CTX*, int);
extern X509_LOOKUP* (*X509_STORE_add_lookup)(X509_STORE*, X509_LOOKUP_METHOD*);
extern int (*X509_STORE_load_locations)(X509_STORE*, const char*, const char*);
extern int (*X509_LOOKUP_ctrl)(X509_LOOKUP*, int, const char*, long, char**);
extern X509_LOOKUP_METHOD* (*X509_LOOKUP_meth_new)(const char*);
extern void (*X509_LOOKUP_meth_free)(X509_LOOKUP_METHOD*);
extern int (*X509_LOOKUP_meth_set_ctrl)(X509_LOOKUP_METHOD*, X509_LOOKUP_ctrl_fn);
extern X509_STORE* (*X509_LOOKUP_get_store)(const X509_LOOKUP*);
extern const char* (*X509_get_default_cert_file)();
extern const char* (*X509_get_default_cert_file_env)();
extern const char* (*X509_get_default_cert_dir)();
extern const char* (*X509_get_default_cert_dir_env)();
extern X509_STORE* (*X509_STORE_new)();
extern void (*X509_STORE_free)(X509_STORE*);
extern int (*X509_STORE_up_ref)(X509_STORE*);
extern int (*X509_STORE_set_default_paths)(X509_STORE*);
extern void (*SSL_CTX_set_cert_store)(SSL_CTX*, X509_STORE*);
extern void (*X509_free)(X509*);
extern int (*X509_up_ref)(X509*);
extern int (*X509_check_purpose)(X509*, int, int);
extern OPENSSL_STACK* (*X509_STORE_get0_objects)(const X509_STORE*);
extern X509* (*X509_OBJECT_get0_X509)(const X509_OBJECT*);
extern void (*X509_NAME_free)(X509_NAME*);
extern void (*X509_INFO_free)(X509_INFO*);
extern ASN1_INTEGER* (*X509_get_serialNumber)(X509*);
extern int (*X509_print)(BIO*, X509*);
extern const char* (*X509_verify_cert_error_string)(long);
extern long (*X509_get_version)(const X509*);
extern const ASN1_TIME* (*X509_get0_notBefore)(const X509*);
extern const ASN1_TIME* (*X509_get0_notAfter)(const X509*);
extern void (*X509_get0_signature)(const ASN1_BIT_STRING**, const X509_ALGOR**, const X509*);
extern int (*X509_get_signature_type)(const X509*);
extern int (*X509_VERIFY_PARAM_set1_ip_asc)(X509_VERIFY_PARAM*, const char*);
extern unsigned long (*X509_NAME_hash)(X509_NAME*);                                            // 1.0, 1.1
extern unsigned long (*X509_NAME_hash_ex)(const X509_NAME*, OSSL_LIB_CTX*, const char*, int*); // 3.x
// PEM.
extern OPENSSL_STACK* (*PEM_X509_INFO_read_bio)(BIO*, OPENSSL_STACK*, pem_password_cb, void*);
extern X509* (*PEM_read_bio_X509_AUX)(BIO*, X509**, pem_password_cb, void*);
extern X509* (*PEM_read_bio_X509)(BIO*, X509**, pem_password_cb, void*);
extern EVP_PKEY* (*PEM_read_bio_PrivateKey)(BIO*, EVP_PKEY**, pem_password_cb, void*);
extern EVP_PKEY* (*PEM_read_bio_PUBKEY)(BIO*, EVP_PKEY**, pem_password_cb, void*);
extern RSA* (*PEM_read_bio_RSAPrivateKey)(BIO*, RSA**, pem_password_cb, void*);
extern RSA* (*PEM_read_bio_RSAPublicKey)(BIO*, RSA**, pem_password_cb, void*);
extern DH* (*PEM_read_bio_DHparams)(BIO*, DH**, pem_password_cb, void*);
// Errors.
extern unsigned long (*ERR_peek_last_error)();
extern void (*ERR_clear_error)();
extern unsigned long (*ERR_get_error)();
extern unsigned long (*ERR_peek_error)();
extern void (*ERR_error_string_n)(unsigned long, char*, size_t);
extern void (*ERR_put_error)(int, int, int, const char*, int); // 1.0, 1.1
extern void (*ERR_new)();                                      // 3.x
extern void (*ERR_set_debug)(const char*, int, const char*);
extern void (*ERR_set_error)(int, int, const char*, ...);
extern void (*ERR_remove_thread_state)(void*);
extern void (*ERR_remove_state)(unsigned long);
extern void (*ERR_free_strings)();
// DH, BIO, PKCS#12.
extern void (*DH_free)(DH*);
extern BIO* (*BIO_new)(const BIO_METHOD*);
extern int (*BIO_free)(BIO*);
extern BIO* (*BIO_new_mem_buf)(const void*, int);
extern const BIO_METHOD* (*BIO_s_mem)();
extern long (*BIO_ctrl)(BIO*, int, long, void*);
extern BIO* (*BIO_new_file)(const char*, const char*);
extern int (*BIO_read)(BIO*, void*, int);
extern int (*BIO_write)(BIO*, const void*, int);
extern int (*BIO_test_flags)(const BIO*, int);
extern int (*PKCS12_parse)(PKCS12*, const char*, EVP_PKEY**, X509**, OPENSSL_STACK**);
extern void (*PKCS12_free)(PKCS12*);
// Digests.
extern const EVP_MD* (*EVP_md4)();
extern const EVP_MD* (*EVP_md5)();
extern const EVP_MD* (*EVP_sha1)();
extern const EVP_MD* (*EVP_sha224)();
extern const EVP_MD* (*EVP_sha256)();
extern const EVP_MD* (*EVP_sha384)();
extern const EVP_MD* (*EVP_sha512)();
extern int (*EVP_DigestInit_ex)(EVP_MD_CTX*, const EVP_MD*, ENGINE*);
extern int (*EVP_DigestUpdate)(EVP_MD_CTX*, const void*, size_t);
extern int (*EVP_DigestFinal_ex)(EVP_MD_CTX*, unsigned char*, unsigned int*);
extern EVP_MD_CTX* (*EVP_MD_CTX_new)(); // 1.1, 3.x
extern void (*EVP_MD_CTX_free)(EVP_MD_CTX*);
extern EVP_MD_CTX* (*EVP_MD_CTX_create)(); // 1.0
extern void (*EVP_MD_CTX_destroy)(EVP_MD_CTX*);
extern void (*EVP_MD_CTX_init)(EVP_MD_CTX*);
extern int (*EVP_MD_CTX_cleanup)(EVP_MD_CTX*);
// EVP_MD_type/size/block_size under 1.0 and 1.1, EVP_MD_get_... under 3.x.
extern int (*EVP_MD_get_type)(const EVP_MD*);
extern int (*EVP_MD_get_size)(const EVP_MD*);
extern int (*EVP_MD_get_block_size)(const EVP_MD*);
extern int (*EVP_DigestSignInit)(EVP_MD_CTX*, void**, const EVP_MD*, ENGINE*, EVP_PKEY*);
extern int (*EVP_DigestSignFinal)(EVP_MD_CTX*, unsigned char*, size_t*);
// Keys.
extern int (*EVP_PKEY_type)(int);
extern EVP_PKEY* (*EVP_PKEY_new)();
extern void (*EVP_PKEY_free)(EVP_PKEY*);
extern int (*EVP_PKEY_set1_RSA)(EVP_PKEY*, RSA*);
extern EC_KEY* (*EVP_PKEY_get1_EC_KEY)(EVP_PKEY*);
extern void (*RSA_free)(RSA*);
extern BIGNUM* (*BN_new)();
extern void (*BN_free)(BIGNUM*);
// Objects, ASN.1, memory, stacks.
extern int (*OBJ_obj2nid)(const ASN1_OBJECT*);
extern const char* (*OBJ_nid2ln)(int);
extern const char* (*OBJ_nid2sn)(int);
extern long (*ASN1_INTEGER_get)(const ASN1_INTEGER*);
extern void* (*ASN1_dup)(i2d_of_void, d2i_of_void, const void*);
extern void* (*CRYPTO_malloc)(size_t, const char*, int);
extern void (*CRYPTO_free)(void*, const char*, int);
extern int (*OPENSSL_sk_num)(const OPENSSL_STACK*);
extern void* (*OPENSSL_sk_value)(const OPENSSL_STACK*, int);
extern OPENSSL_STACK* (*OPENSSL_sk_new_null)();
extern void (*OPENSSL_sk_free)(OPENSSL_STACK*);
extern int (*OPENSSL_sk_push)(OPENSSL_STACK*, const void*);
extern void (*OPENSSL_sk_pop_free)(OPENSSL_STACK*, void (*)(void*));
// Versions, start-up and clean-up.
extern unsigned long (*OpenSSL_version_num)(); // 1.1, 3.x
extern const char* (*OpenSSL_version)(int);
extern unsigned long (*SSLeay)(); // 1.0
extern int (*CRYPTO_num_locks)();
extern void (*CRYPTO_set_locking_callback)(CRYPTO_locking_cb);
extern void (*OpenSSL_add_all_ciphers)();
extern void (*OpenSSL_add_all_digests)();
extern void (*EVP_cleanup)();
extern void (*CRYPTO_cleanup_all_ex_data)();
extern void (*RAND_screen)();
extern void (*RAND_cleanup)();
extern int (*FIPS_mode)();
extern int (*FIPS_mode_set)(int);

// ---------------------------------------------------------------------------------------------------
// What OpenSSL defines as macros. Each needs its entry points bound (LoadOpenSSLOnce succeeded).

// Version exclusions and other option bits: the real option functions under 1.1 and 3.x (the old
// control commands are ignored there), the control commands under 1.0. Each returns the new options.
uint64_t SslCtxSetOptions(SSL_CTX* ctx, uint64_t op);
uint64_t SslCtxClearOptions(SSL_CTX* ctx, uint64_t op);
uint64_t SslCtxGetOptions(SSL_CTX* ctx);
long SslCtxSetMode(SSL_CTX* ctx, long mode);
int SslCtxSetMinProtoVersion(SSL_CTX* ctx, int version);
int SslCtxSetMaxProtoVersion(SSL_CTX* ctx, int version);
int SslCtxGetMinProtoVersion(SSL_CTX* ctx);
int SslCtxGetMaxProtoVersion(SSL_CTX* ctx);
long SslCtxSetTmpDH(SSL_CTX* ctx, DH* dh);
long SetSslCtxEcdhAuto(SSL_CTX* ctx, int onoff);
// The context takes the certificate.
long SslCtxAddExtraChainCert(SSL_CTX* ctx, X509* cert);
long SslCtxClearExtraChainCerts(SSL_CTX* ctx);
long SslSetTlsextHostName(SSL* ssl, const std::string& hostName);
long BioGetMemData(BIO* bio, char** data);
long BioCtrlPending(BIO* bio);
// BIO_should_retry where the library exports it, its flag test otherwise (3.x has only the macro).
bool BioShouldRetry(BIO* bio);
// Error codes unpacked with the layout of the loaded generation (3.x keeps the library at bit 23).
int ErrGetLib(unsigned long code);
int ErrGetReason(unsigned long code);
// Push an error of the certificate library (11) or the TLS library (20).
void PutX509Error(int func, int reason);
void PutSSLError(int func, int reason);
// The reason code of a failed system step, in the encoding of the loaded generation.
int ErrReasonSysLib();
int X509LookupLoadFile(X509_LOOKUP* lookup, const char* fileName, int fileType);
int SslSetAppData(SSL* ssl, void* data);
void* SslGetAppData(const SSL* ssl);
void* X509StoreCtxGetAppData(X509_STORE_CTX* ctx);
X509_NAME* X509NameDup(X509_NAME* name);
void SslCtxSetInfoCallback(SSL_CTX* ctx, SSL_info_cb cb);
RSA* ReadRSAPrivateKeyPEM(BIO* bio, RSA** out, pem_password_cb cb, void* u);
RSA* ReadRSAPublicKeyPEM(BIO* bio, RSA** out, pem_password_cb cb, void* u);
EVP_PKEY* ReadPrivateKeyPEM(BIO* bio, EVP_PKEY** out, pem_password_cb cb, void* u);
X509* ReadX509PEM(BIO* bio, X509** out, pem_password_cb cb, void* u);
DH* ReadDHParamsPEM(BIO* bio, DH** out, pem_password_cb cb, void* u);
void* OpenSSLAlloc(size_t size);
int DigestUpdate(EVP_MD_CTX* ctx, const void* data, size_t length);
void CallRandScreen();
void CallRandCleanup();
// The session's peer certificate (a counted reference; X509_free it) under every generation.
X509* SslGetPeerCertificate(const SSL* ssl);
// The name hash: X509_NAME_hash, or X509_NAME_hash_ex with the default library context under 3.x.
unsigned long X509NameHash(X509_NAME* name);
int EvpMdSize(const EVP_MD* md);

// Certificate field readers (accessor functions where the library has them, the 1.0 layout otherwise).
long X509GetVersion(X509* x);
int X509GetSignatureType(X509* x);
const ASN1_TIME* X509GetNotBefore(X509* x);
const ASN1_TIME* X509GetNotAfter(X509* x);
// The signature bytes of the certificate.
TBytes X509GetSignature(X509* x);

// ---------------------------------------------------------------------------------------------------
// Exceptions of the binding. The Raise... members build the message from OpenSSL's error queue.

WYN_DECLARE_EXCEPTION(EIdOpenSSLError, EIdException);

class EIdOpenSSLAPICryptoError : public EIdOpenSSLError {
public:
    explicit EIdOpenSSLAPICryptoError(std::string message = {}, uint32_t errorCode = 0)
        : EIdOpenSSLError(std::move(message)), FErrorCode(errorCode) {}
    uint32_t ErrorCode() const noexcept { return FErrorCode; }

    // Message + CR LF + OpenSSL's text for the code (the text alone for an empty message).
    [[noreturn]] static void RaiseExceptionCode(uint32_t aErrCode, const std::string& aMsg) {
        throw EIdOpenSSLAPICryptoError(CryptoErrorMessage(aErrCode, aMsg), aErrCode);
    }
    // The same with the code taken from ERR_get_error.
    [[noreturn]] static void RaiseException(const std::string& aMsg) {
        RaiseExceptionCode(NextErrorCode(), aMsg);
    }

    static std::string CryptoErrorMessage(uint32_t aErrCode, const std::string& aMsg);
    static uint32_t NextErrorCode();

private:
    uint32_t FErrorCode = 0;
};

// Declares a class of the crypto-error branch whose Raise... members raise that class.
#define WYN_DECLARE_OPENSSL_CRYPTO_ERROR(Name, Base)                                                         \
    class Name : public Base {                                                                               \
    public:                                                                                                  \
        using Base::Base;                                                                                    \
        [[noreturn]] static void RaiseExceptionCode(uint32_t aErrCode, const std::string& aMsg) {            \
            throw Name(::wyn::EIdOpenSSLAPICryptoError::CryptoErrorMessage(aErrCode, aMsg), aErrCode);       \
        }                                                                                                    \
        [[noreturn]] static void RaiseException(const std::string& aMsg) {                                   \
            RaiseExceptionCode(::wyn::EIdOpenSSLAPICryptoError::NextErrorCode(), aMsg);                      \
        }                                                                                                    \
    }

WYN_DECLARE_OPENSSL_CRYPTO_ERROR(EIdOSSLUnderlyingCryptoError, EIdOpenSSLAPICryptoError);
WYN_DECLARE_OPENSSL_CRYPTO_ERROR(EIdDigestError, EIdOpenSSLAPICryptoError);
WYN_DECLARE_OPENSSL_CRYPTO_ERROR(EIdDigestFinalEx, EIdDigestError);
WYN_DECLARE_OPENSSL_CRYPTO_ERROR(EIdDigestInitEx, EIdDigestError);

namespace detail {
// What RaiseExceptionCode of the TLS-error branch must raise for an error code and return code.
struct TSSLErrorOutcome {
    enum TKind { Own, UnderlyingCrypto, UnderlyingCryptoCode, SocketError } Kind = Own;
    std::string Message;     // for Own
    uint32_t CryptoCode = 0; // for UnderlyingCryptoCode
};
TSSLErrorOutcome JudgeSSLError(int aErrCode, int aRetCode, const std::string& aMsg);
[[noreturn]] void RaiseSSLOutcome(const TSSLErrorOutcome& aOutcome, const std::string& aMsg);
} // namespace detail

class EIdOpenSSLAPISSLError : public EIdOpenSSLError {
public:
    explicit EIdOpenSSLAPISSLError(std::string message = {}, int32_t errorCode = 0, int32_t retCode = 0)
        : EIdOpenSSLError(std::move(message)), FErrorCode(errorCode), FRetCode(retCode) {}
    int32_t ErrorCode() const noexcept { return FErrorCode; }
    int32_t RetCode() const noexcept { return FRetCode; }

    // Takes the TLS error code from SSL_get_error (session, return code).
    [[noreturn]] static void RaiseException(SSL* aSSL, int aRetCode, const std::string& aMsg) {
        RaiseExceptionCode(SSL_get_error(aSSL, aRetCode), aRetCode, aMsg);
    }
    // Error code 1 raises the underlying crypto error; 5 the queued crypto error, "EOF was observed
    // that violates the protocol" (return code 0) or the socket's last error (-1); anything else
    // message + CR LF + OpenSSL's text, as this class.
    [[noreturn]] static void RaiseExceptionCode(int aErrCode, int aRetCode, const std::string& aMsg) {
        auto outcome = detail::JudgeSSLError(aErrCode, aRetCode, aMsg);
        if (outcome.Kind == detail::TSSLErrorOutcome::Own)
            throw EIdOpenSSLAPISSLError(outcome.Message, aErrCode, aRetCode);
        detail::RaiseSSLOutcome(outcome, aMsg);
    }

private:
    int32_t FErrorCode = 0;
    int32_t FRetCode = 0;
};

// Declares a class of the TLS-error branch whose Raise... members raise that class.
#define WYN_DECLARE_OPENSSL_SSL_ERROR(Name, Base)                                                            \
    class Name : public Base {                                                                               \
    public:                                                                                                  \
        using Base::Base;                                                                                    \
        [[noreturn]] static void RaiseException(::wyn::SSL* aSSL, int aRetCode, const std::string& aMsg) {   \
            RaiseExceptionCode(::wyn::SSL_get_error(aSSL, aRetCode), aRetCode, aMsg);                        \
        }                                                                                                    \
        [[noreturn]] static void RaiseExceptionCode(int aErrCode, int aRetCode, const std::string& aMsg) {   \
            auto outcome = ::wyn::detail::JudgeSSLError(aErrCode, aRetCode, aMsg);                           \
            if (outcome.Kind == ::wyn::detail::TSSLErrorOutcome::Own)                                        \
                throw Name(outcome.Message, aErrCode, aRetCode);                                             \
            ::wyn::detail::RaiseSSLOutcome(outcome, aMsg);                                                   \
        }                                                                                                    \
    }

// ---------------------------------------------------------------------------------------------------
// Hashing back end: the network pack's digests computed by the loaded library.

enum class TIdOpenSSLDigest { MD4, MD5, SHA1, SHA224, SHA256, SHA384, SHA512 };

bool OpenSSLGetFIPSMode();
bool OpenSSLSetFIPSMode(bool aMode);
// EVP_DigestInit_ex, EVP_DigestUpdate and EVP_DigestFinal_ex are all bound.
bool OpenSSLIsHashingIntfAvail();
// The algorithm's EVP_ entry point is bound.
bool OpenSSLIsHashAvail(TIdOpenSSLDigest aDigest);
// HMAC through OpenSSL exists only in 1.0 libraries; elsewhere the pack's own HMAC runs.
bool OpenSSLIsHMACIntfAvail();

// A digest of the network pack computed by OpenSSL. Creating it raises EIdDigestInitEx
// "EVP_DigestInit_ex error" when OpenSSL refuses; Update and Final raise the digest errors of their step.
class TIdHashOpenSSL : public TIdHash {
public:
    explicit TIdHashOpenSSL(TIdOpenSSLDigest aDigest);
    ~TIdHashOpenSSL() override;
    TIdHashOpenSSL(const TIdHashOpenSSL&) = delete;
    TIdHashOpenSSL& operator=(const TIdHashOpenSSL&) = delete;

    size_t HashSize() const override;
    size_t BlockSize() const override;
    void Init() override;
    void Update(const uint8_t* aData, size_t aLength) override;
    using TIdHash::Update;
    TBytes Final() override;

private:
    void Release();
    TIdOpenSSLDigest FDigest;
    EVP_MD_CTX* FContext = nullptr;
};

} // namespace wyn
