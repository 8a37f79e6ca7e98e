/*
 * Binds OpenSSL at run time: it opens the crypto and TLS libraries with dlopen, looks up their
 * functions and keeps the addresses in global pointers that the wrappers below call through.
 * LoadOpenSSLEntryPoints drives this: the crypto library is opened first and fixes the generation
 * (1.0, 1.1 or 3.x), the TLS library is matched to it, and then one table is walked to fill the
 * pointers. The wrappers hide what differs between generations, either by asking for the loaded
 * generation or by testing whether a pointer was found. Handles, generation, folder and the list
 * of failed lookups live in one process-wide state object. Loading has to come before any wrapper
 * that calls a pointer untested, and unloading sets the pointers back to null.
 */
#include "transport/wynIdSSLOpenSSLHeaders.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/net/IdStack.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/SysUtils.h"

namespace wyn {

// ---------------------------------------------------------------------------------------------------
// The table's pointers.

#define WYN_OSSL_DEFINE(name) decltype(name) name = nullptr;

// The pointers are null until LoadOpenSSLEntryPoints fills them, and again after ClearEntryPoints.
// An optional one can still be null after a successful load, so test it before calling it. The
// type is taken from the earlier declaration of the same name, so a signature is changed there and
// not here.
WYN_OSSL_DEFINE(SSL_CTX_set_cipher_list)
WYN_OSSL_DEFINE(SSL_CTX_new)
WYN_OSSL_DEFINE(SSL_CTX_free)
WYN_OSSL_DEFINE(SSL_CTX_use_PrivateKey_file)
WYN_OSSL_DEFINE(SSL_CTX_use_PrivateKey)
WYN_OSSL_DEFINE(SSL_CTX_use_certificate)
WYN_OSSL_DEFINE(SSL_CTX_use_certificate_file)
WYN_OSSL_DEFINE(SSL_CTX_set_verify)
WYN_OSSL_DEFINE(SSL_CTX_set_verify_depth)
WYN_OSSL_DEFINE(SSL_CTX_get_verify_depth)
WYN_OSSL_DEFINE(SSL_CTX_set_default_passwd_cb)
WYN_OSSL_DEFINE(SSL_CTX_set_default_passwd_cb_userdata)
WYN_OSSL_DEFINE(SSL_CTX_check_private_key)
WYN_OSSL_DEFINE(SSL_CTX_ctrl)
WYN_OSSL_DEFINE(SSL_CTX_callback_ctrl)
WYN_OSSL_DEFINE(SSL_CTX_load_verify_locations)
WYN_OSSL_DEFINE(SSL_CTX_set_client_CA_list)
WYN_OSSL_DEFINE(SSL_CTX_set_default_verify_paths)
WYN_OSSL_DEFINE(SSL_CTX_set_session_id_context)
WYN_OSSL_DEFINE(SSL_CTX_get_cert_store)
WYN_OSSL_DEFINE(SSL_set_fd)
WYN_OSSL_DEFINE(SSL_state_string_long)
WYN_OSSL_DEFINE(SSL_alert_desc_string_long)
WYN_OSSL_DEFINE(SSL_alert_type_string_long)
WYN_OSSL_DEFINE(SSL_new)
WYN_OSSL_DEFINE(SSL_free)
WYN_OSSL_DEFINE(SSL_accept)
WYN_OSSL_DEFINE(SSL_connect)
WYN_OSSL_DEFINE(SSL_read)
WYN_OSSL_DEFINE(SSL_write)
WYN_OSSL_DEFINE(SSL_ctrl)
WYN_OSSL_DEFINE(SSL_callback_ctrl)
WYN_OSSL_DEFINE(SSL_get_error)
WYN_OSSL_DEFINE(SSL_shutdown)
WYN_OSSL_DEFINE(SSL_set_shutdown)
WYN_OSSL_DEFINE(SSL_get_session)
WYN_OSSL_DEFINE(SSL_SESSION_get_id)
WYN_OSSL_DEFINE(SSL_copy_session_id)
WYN_OSSL_DEFINE(SSL_load_client_CA_file)
WYN_OSSL_DEFINE(SSL_get_current_cipher)
WYN_OSSL_DEFINE(SSL_CIPHER_description)
WYN_OSSL_DEFINE(SSL_CIPHER_get_name)
WYN_OSSL_DEFINE(SSL_CIPHER_get_version)
WYN_OSSL_DEFINE(SSL_CIPHER_get_bits)
WYN_OSSL_DEFINE(SSL_load_error_strings)
WYN_OSSL_DEFINE(SSL_library_init)
WYN_OSSL_DEFINE(TLS_method)
WYN_OSSL_DEFINE(TLS_server_method)
WYN_OSSL_DEFINE(TLS_client_method)
WYN_OSSL_DEFINE(SSL_get_version)
WYN_OSSL_DEFINE(SSL_get_ex_data_X509_STORE_CTX_idx)
WYN_OSSL_DEFINE(SSL_get1_peer_certificate)
WYN_OSSL_DEFINE(SSL_CTX_use_certificate_chain_file)
WYN_OSSL_DEFINE(SSL_CTX_set_alpn_protos)
WYN_OSSL_DEFINE(SSL_CTX_set_alpn_select_cb)
WYN_OSSL_DEFINE(SSL_CTX_set_info_callback)
WYN_OSSL_DEFINE(SSL_CTX_set_options)
WYN_OSSL_DEFINE(SSL_CTX_clear_options)
WYN_OSSL_DEFINE(SSL_CTX_get_options)
WYN_OSSL_DEFINE(SSL_peek)
WYN_OSSL_DEFINE(SSL_pending)
WYN_OSSL_DEFINE(SSL_set_connect_state)
WYN_OSSL_DEFINE(SSL_set_accept_state)
WYN_OSSL_DEFINE(SSL_set_ex_data)
WYN_OSSL_DEFINE(SSL_get_ex_data)
WYN_OSSL_DEFINE(SSL_do_handshake)
WYN_OSSL_DEFINE(SSL_is_init_finished)
WYN_OSSL_DEFINE(SSL_get0_alpn_selected)
WYN_OSSL_DEFINE(SSL_set_bio)
WYN_OSSL_DEFINE(SSL_get_rbio)
WYN_OSSL_DEFINE(SSL_get_wbio)
WYN_OSSL_DEFINE(SSL_get_state)
WYN_OSSL_DEFINE(SSL_get_SSL_CTX)
WYN_OSSL_DEFINE(SSL_set1_host)
WYN_OSSL_DEFINE(SSL_get0_param)
WYN_OSSL_DEFINE(SSL_get_verify_result)
WYN_OSSL_DEFINE(SSL_COMP_get_compression_methods)
WYN_OSSL_DEFINE(SSL_COMP_free_compression_methods)
WYN_OSSL_DEFINE(BIO_should_retry)
WYN_OSSL_DEFINE(SSLv2_method)
WYN_OSSL_DEFINE(SSLv2_server_method)
WYN_OSSL_DEFINE(SSLv2_client_method)
WYN_OSSL_DEFINE(SSLv3_method)
WYN_OSSL_DEFINE(SSLv3_server_method)
WYN_OSSL_DEFINE(SSLv3_client_method)
WYN_OSSL_DEFINE(SSLv23_method)
WYN_OSSL_DEFINE(SSLv23_server_method)
WYN_OSSL_DEFINE(SSLv23_client_method)
WYN_OSSL_DEFINE(TLSv1_method)
WYN_OSSL_DEFINE(TLSv1_server_method)
WYN_OSSL_DEFINE(TLSv1_client_method)
WYN_OSSL_DEFINE(TLSv1_1_method)
WYN_OSSL_DEFINE(TLSv1_1_server_method)
WYN_OSSL_DEFINE(TLSv1_1_client_method)
WYN_OSSL_DEFINE(TLSv1_2_method)
WYN_OSSL_DEFINE(TLSv1_2_server_method)
WYN_OSSL_DEFINE(TLSv1_2_client_method)
WYN_OSSL_DEFINE(d2i_X509_NAME)
WYN_OSSL_DEFINE(i2d_X509_NAME)
WYN_OSSL_DEFINE(d2i_X509_bio)
WYN_OSSL_DEFINE(d2i_PKCS12_bio)
WYN_OSSL_DEFINE(d2i_X509)
WYN_OSSL_DEFINE(i2d_X509)
WYN_OSSL_DEFINE(X509_NAME_oneline)
WYN_OSSL_DEFINE(X509_NAME_cmp)
WYN_OSSL_DEFINE(X509_get_issuer_name)
WYN_OSSL_DEFINE(X509_get_subject_name)
WYN_OSSL_DEFINE(X509_digest)
WYN_OSSL_DEFINE(X509_STORE_add_cert)
WYN_OSSL_DEFINE(X509_STORE_add_crl)
WYN_OSSL_DEFINE(X509_STORE_CTX_get_error)
WYN_OSSL_DEFINE(X509_STORE_CTX_get_error_depth)
WYN_OSSL_DEFINE(X509_STORE_CTX_get_current_cert)
WYN_OSSL_DEFINE(X509_STORE_CTX_get_ex_data)
WYN_OSSL_DEFINE(X509_STORE_CTX_set_error)
WYN_OSSL_DEFINE(X509_STORE_add_lookup)
WYN_OSSL_DEFINE(X509_STORE_load_locations)
WYN_OSSL_DEFINE(X509_LOOKUP_ctrl)
WYN_OSSL_DEFINE(X509_LOOKUP_meth_new)
WYN_OSSL_DEFINE(X509_LOOKUP_meth_free)
WYN_OSSL_DEFINE(X509_LOOKUP_meth_set_ctrl)
WYN_OSSL_DEFINE(X509_LOOKUP_get_store)
WYN_OSSL_DEFINE(X509_get_default_cert_file)
WYN_OSSL_DEFINE(X509_get_default_cert_file_env)
WYN_OSSL_DEFINE(X509_get_default_cert_dir)
WYN_OSSL_DEFINE(X509_get_default_cert_dir_env)
WYN_OSSL_DEFINE(X509_STORE_new)
WYN_OSSL_DEFINE(X509_STORE_free)
WYN_OSSL_DEFINE(X509_STORE_up_ref)
WYN_OSSL_DEFINE(X509_STORE_set_default_paths)
WYN_OSSL_DEFINE(SSL_CTX_set_cert_store)
WYN_OSSL_DEFINE(SSL_has_pending)
WYN_OSSL_DEFINE(X509_free)
WYN_OSSL_DEFINE(X509_up_ref)
WYN_OSSL_DEFINE(X509_check_purpose)
WYN_OSSL_DEFINE(X509_STORE_get0_objects)
WYN_OSSL_DEFINE(X509_OBJECT_get0_X509)
WYN_OSSL_DEFINE(X509_NAME_free)
WYN_OSSL_DEFINE(X509_INFO_free)
WYN_OSSL_DEFINE(X509_get_serialNumber)
WYN_OSSL_DEFINE(X509_print)
WYN_OSSL_DEFINE(X509_verify_cert_error_string)
WYN_OSSL_DEFINE(X509_get_version)
WYN_OSSL_DEFINE(X509_get0_notBefore)
WYN_OSSL_DEFINE(X509_get0_notAfter)
WYN_OSSL_DEFINE(X509_get0_signature)
WYN_OSSL_DEFINE(X509_get_signature_type)
WYN_OSSL_DEFINE(X509_VERIFY_PARAM_set1_ip_asc)
WYN_OSSL_DEFINE(X509_NAME_hash)
WYN_OSSL_DEFINE(X509_NAME_hash_ex)
WYN_OSSL_DEFINE(PEM_X509_INFO_read_bio)
WYN_OSSL_DEFINE(PEM_read_bio_X509_AUX)
WYN_OSSL_DEFINE(PEM_read_bio_X509)
WYN_OSSL_DEFINE(PEM_read_bio_PrivateKey)
WYN_OSSL_DEFINE(PEM_read_bio_PUBKEY)
WYN_OSSL_DEFINE(PEM_read_bio_RSAPrivateKey)
WYN_OSSL_DEFINE(PEM_read_bio_RSAPublicKey)
WYN_OSSL_DEFINE(PEM_read_bio_DHparams)
WYN_OSSL_DEFINE(ERR_peek_last_error)
WYN_OSSL_DEFINE(ERR_clear_error)
WYN_OSSL_DEFINE(ERR_get_error)
WYN_OSSL_DEFINE(ERR_peek_error)
WYN_OSSL_DEFINE(ERR_error_string_n)
WYN_OSSL_DEFINE(ERR_put_error)
WYN_OSSL_DEFINE(ERR_new)
WYN_OSSL_DEFINE(ERR_set_debug)
WYN_OSSL_DEFINE(ERR_set_error)
WYN_OSSL_DEFINE(ERR_remove_thread_state)
WYN_OSSL_DEFINE(ERR_remove_state)
WYN_OSSL_DEFINE(ERR_free_strings)
WYN_OSSL_DEFINE(DH_free)
WYN_OSSL_DEFINE(BIO_new)
WYN_OSSL_DEFINE(BIO_free)
WYN_OSSL_DEFINE(BIO_new_mem_buf)
WYN_OSSL_DEFINE(BIO_s_mem)
WYN_OSSL_DEFINE(BIO_ctrl)
WYN_OSSL_DEFINE(BIO_new_file)
WYN_OSSL_DEFINE(BIO_read)
WYN_OSSL_DEFINE(BIO_write)
WYN_OSSL_DEFINE(BIO_test_flags)
WYN_OSSL_DEFINE(PKCS12_parse)
WYN_OSSL_DEFINE(PKCS12_free)
WYN_OSSL_DEFINE(EVP_md4)
WYN_OSSL_DEFINE(EVP_md5)
WYN_OSSL_DEFINE(EVP_sha1)
WYN_OSSL_DEFINE(EVP_sha224)
WYN_OSSL_DEFINE(EVP_sha256)
WYN_OSSL_DEFINE(EVP_sha384)
WYN_OSSL_DEFINE(EVP_sha512)
WYN_OSSL_DEFINE(EVP_DigestInit_ex)
WYN_OSSL_DEFINE(EVP_DigestUpdate)
WYN_OSSL_DEFINE(EVP_DigestFinal_ex)
WYN_OSSL_DEFINE(EVP_MD_CTX_new)
WYN_OSSL_DEFINE(EVP_MD_CTX_free)
WYN_OSSL_DEFINE(EVP_MD_CTX_create)
WYN_OSSL_DEFINE(EVP_MD_CTX_destroy)
WYN_OSSL_DEFINE(EVP_MD_CTX_init)
WYN_OSSL_DEFINE(EVP_MD_CTX_cleanup)
WYN_OSSL_DEFINE(EVP_MD_get_type)
WYN_OSSL_DEFINE(EVP_MD_get_size)
WYN_OSSL_DEFINE(EVP_MD_get_block_size)
WYN_OSSL_DEFINE(EVP_DigestSignInit)
WYN_OSSL_DEFINE(EVP_DigestSignFinal)
WYN_OSSL_DEFINE(EVP_PKEY_type)
WYN_OSSL_DEFINE(EVP_PKEY_new)
WYN_OSSL_DEFINE(EVP_PKEY_free)
WYN_OSSL_DEFINE(EVP_PKEY_set1_RSA)
WYN_OSSL_DEFINE(EVP_PKEY_get1_EC_KEY)
WYN_OSSL_DEFINE(RSA_free)
WYN_OSSL_DEFINE(BN_new)
WYN_OSSL_DEFINE(BN_free)
WYN_OSSL_DEFINE(OBJ_obj2nid)
WYN_OSSL_DEFINE(OBJ_nid2ln)
WYN_OSSL_DEFINE(OBJ_nid2sn)
WYN_OSSL_DEFINE(ASN1_INTEGER_get)
WYN_OSSL_DEFINE(ASN1_dup)
WYN_OSSL_DEFINE(CRYPTO_malloc)
WYN_OSSL_DEFINE(CRYPTO_free)
WYN_OSSL_DEFINE(OPENSSL_sk_num)
WYN_OSSL_DEFINE(OPENSSL_sk_value)
WYN_OSSL_DEFINE(OPENSSL_sk_new_null)
WYN_OSSL_DEFINE(OPENSSL_sk_free)
WYN_OSSL_DEFINE(OPENSSL_sk_push)
WYN_OSSL_DEFINE(OPENSSL_sk_pop_free)
WYN_OSSL_DEFINE(OpenSSL_version_num)
WYN_OSSL_DEFINE(OpenSSL_version)
WYN_OSSL_DEFINE(SSLeay)
WYN_OSSL_DEFINE(CRYPTO_num_locks)
WYN_OSSL_DEFINE(CRYPTO_set_locking_callback)
WYN_OSSL_DEFINE(OpenSSL_add_all_ciphers)
WYN_OSSL_DEFINE(OpenSSL_add_all_digests)
WYN_OSSL_DEFINE(EVP_cleanup)
WYN_OSSL_DEFINE(CRYPTO_cleanup_all_ex_data)
WYN_OSSL_DEFINE(RAND_screen)
WYN_OSSL_DEFINE(RAND_cleanup)
WYN_OSSL_DEFINE(FIPS_mode)
WYN_OSSL_DEFINE(FIPS_mode_set)

#undef WYN_OSSL_DEFINE

std::atomic<uint8_t> OpenSSLAPIVersion{OPENSSL_API_1_0};
std::atomic<uint32_t> OpenSSLVersionNumber{0};

namespace {

// ---------------------------------------------------------------------------------------------------
// The entry-point table: lookup names per generation, the library, when the entry is required.

constexpr uint8_t rq10 = 1, rq11 = 2, rq30 = 4;
// Each bit is 1 shifted left by the generation's index, which is how the loader tests it: 1.0 is
// index 0 and bit 1, 1.1 is index 1 and bit 2, 3.x is index 2 and bit 4. All three together make
// 7.
constexpr uint8_t rqAll = rq10 | rq11 | rq30;
// A lookup that fails for such an entry leaves its pointer null and is not recorded, so the load
// still succeeds and the code using the pointer has to cope.
constexpr uint8_t rqNone = 0;

// The values index the two-element handle array in LoadOpenSSLEntryPoints, so that array must keep
// the TLS library first and the crypto library second.
enum TLib : uint8_t { libSsl, libCrypto };

// Flags are tested as bits by the loader, so a further one needs the next free power of two.
enum TEntryFlags : uint8_t {
    efNone = 0,
    // Looked up only when the entry before it was not found (ERR_remove_state).
    efOnlyIfPreviousMissing = 1,
};

// One row of the lookup table. The loader picks the name by generation, looks it up in the library
// Lib selects, stores the result in Slot if there is one, and records the name as failed when it
// is missing and Required has that generation's bit.
struct TEntry {
    // The index is the generation, the same one that selects a row of gNames, so the order 1.0,
    // 1.1, 3.x must stay the same in both.
    const char* Names[3]; // by generation; null: not looked up under it
    const char* AltName;  // tried when the name is not found
    TLib Lib;
    uint8_t Required; // rq... bits
    // Holds the address of the pointer variable, not the function's address, so one constant table
    // can be used both to fill the pointers and to clear them.
    void* Slot;       // the pointer variable, or null for entries that are only checked
    uint8_t Flags;
};

// Drops the variable's type so that pointers of different signatures fit in one table. The
// assertion matters because WriteSlot later copies exactly the size of a void pointer into the
// variable.
template <class T> void* SlotOf(T* variable) {
    static_assert(sizeof(T) == sizeof(void*), "entry points are plain function pointers");
    return static_cast<void*>(variable);
}

// For entries spelled alike in the three generations. The lookup name is made from the variable's
// own name, so renaming the variable would change what is looked up.
#define E(name, lib, req)                                                                                    \
    { {#name, #name, #name}, nullptr, lib, req, SlotOf(&name), efNone }
// Bound under its name in every generation and checked only: nothing here calls it.
#define C(name, lib, req)                                                                                    \
    { {#name, #name, #name}, nullptr, lib, req, nullptr, efNone }
// For functions whose library name changed, or that some generations lack. The code then calls one
// variable whatever the generation: SSL_get1_peer_certificate, for example, is filled from
// "SSL_get_peer_certificate" under 1.0 and 1.1. A null name leaves the variable null under that
// generation.
#define EN(var, n10, n11, n30, lib, req)                                                                     \
    { {n10, n11, n30}, nullptr, lib, req, SlotOf(&var), efNone }
// The checked-only form with a name per generation: a missing function makes the load fail, but no
// pointer is kept.
#define CN(n10, n11, n30, lib, req)                                                                          \
    { {n10, n11, n30}, nullptr, lib, req, nullptr, efNone }

// The order of rows matters in one place: ERR_remove_state must directly follow
// ERR_remove_thread_state, because its flag refers to the result of the lookup before it.
// Elsewhere rows can move freely. A new row needs a pointer variable above, unless it is only
// checked, and required bits that match the generations which really export it.
const TEntry gEntries[] = {
    // TLS library, always required.
    E(SSL_CTX_set_cipher_list, libSsl, rqAll),
    E(SSL_CTX_new, libSsl, rqAll),
    E(SSL_CTX_free, libSsl, rqAll),
    E(SSL_CTX_use_PrivateKey_file, libSsl, rqAll),
    E(SSL_CTX_use_PrivateKey, libSsl, rqAll),
    E(SSL_CTX_use_certificate, libSsl, rqAll),
    E(SSL_CTX_use_certificate_file, libSsl, rqAll),
    E(SSL_CTX_set_verify, libSsl, rqAll),
    E(SSL_CTX_set_verify_depth, libSsl, rqAll),
    E(SSL_CTX_get_verify_depth, libSsl, rqAll),
    E(SSL_CTX_set_default_passwd_cb, libSsl, rqAll),
    E(SSL_CTX_set_default_passwd_cb_userdata, libSsl, rqAll),
    E(SSL_CTX_check_private_key, libSsl, rqAll),
    E(SSL_CTX_ctrl, libSsl, rqAll),
    E(SSL_CTX_callback_ctrl, libSsl, rqAll),
    E(SSL_CTX_load_verify_locations, libSsl, rqAll),
    E(SSL_CTX_set_client_CA_list, libSsl, rqAll),
    E(SSL_CTX_set_default_verify_paths, libSsl, rqAll),
    E(SSL_CTX_set_session_id_context, libSsl, rqAll),
    E(SSL_CTX_get_cert_store, libSsl, rqAll),
    E(SSL_set_fd, libSsl, rqAll),
    E(SSL_state_string_long, libSsl, rqAll),
    E(SSL_alert_desc_string_long, libSsl, rqAll),
    E(SSL_alert_type_string_long, libSsl, rqAll),
    E(SSL_new, libSsl, rqAll),
    E(SSL_free, libSsl, rqAll),
    E(SSL_accept, libSsl, rqAll),
    E(SSL_connect, libSsl, rqAll),
    E(SSL_read, libSsl, rqAll),
    E(SSL_write, libSsl, rqAll),
    E(SSL_ctrl, libSsl, rqAll),
    E(SSL_callback_ctrl, libSsl, rqAll),
    E(SSL_get_error, libSsl, rqAll),
    E(SSL_shutdown, libSsl, rqAll),
    E(SSL_set_shutdown, libSsl, rqAll),
    E(SSL_get_session, libSsl, rqAll),
    E(SSL_SESSION_get_id, libSsl, rqAll),
    E(SSL_copy_session_id, libSsl, rqAll),
    E(SSL_load_client_CA_file, libSsl, rqAll),
    E(SSL_get_current_cipher, libSsl, rqAll),
    E(SSL_CIPHER_description, libSsl, rqAll),
    E(SSL_CIPHER_get_name, libSsl, rqAll),
    E(SSL_CIPHER_get_version, libSsl, rqAll),
    E(SSL_CIPHER_get_bits, libSsl, rqAll),
    EN(SSL_get1_peer_certificate, "SSL_get_peer_certificate", "SSL_get_peer_certificate",
       "SSL_get1_peer_certificate", libSsl, rqAll),
    // TLS library, by generation.
    E(SSL_load_error_strings, libSsl, rq10),
    E(SSL_library_init, libSsl, rq10),
    E(TLS_method, libSsl, rq11 | rq30),
    E(SSL_get_version, libSsl, rq11 | rq30),
    E(SSL_get_ex_data_X509_STORE_CTX_idx, libSsl, rq11 | rq30),
    // TLS library, optional.
    E(TLS_server_method, libSsl, rqNone),
    E(TLS_client_method, libSsl, rqNone),
    E(SSL_CTX_use_certificate_chain_file, libSsl, rqNone),
    E(SSL_CTX_set_alpn_protos, libSsl, rqNone),
    E(SSL_CTX_set_alpn_select_cb, libSsl, rqNone),
    E(SSL_CTX_set_info_callback, libSsl, rqNone),
    E(SSL_CTX_set_options, libSsl, rqNone),
    E(SSL_CTX_clear_options, libSsl, rqNone),
    E(SSL_CTX_get_options, libSsl, rqNone),
    E(SSL_peek, libSsl, rqNone),
    E(SSL_pending, libSsl, rqNone),
    E(SSL_set_connect_state, libSsl, rqNone),
    E(SSL_set_accept_state, libSsl, rqNone),
    E(SSL_set_ex_data, libSsl, rqNone),
    E(SSL_get_ex_data, libSsl, rqNone),
    E(SSL_do_handshake, libSsl, rqNone),
    E(SSL_is_init_finished, libSsl, rqNone),
    E(SSL_get0_alpn_selected, libSsl, rqNone),
    E(SSL_set_bio, libSsl, rqNone),
    E(SSL_get_rbio, libSsl, rqNone),
    E(SSL_get_wbio, libSsl, rqNone),
    E(SSL_get_state, libSsl, rqNone),
    E(SSL_get_SSL_CTX, libSsl, rqNone),
    E(SSL_set1_host, libSsl, rqNone),
    E(SSL_get0_param, libSsl, rqNone),
    E(SSL_get_verify_result, libSsl, rqNone),
    E(SSL_CTX_set_cert_store, libSsl, rqNone),
    E(SSL_has_pending, libSsl, rqNone),
    E(SSL_COMP_get_compression_methods, libSsl, rqNone),
    E(SSL_COMP_free_compression_methods, libSsl, rqNone),
    E(BIO_should_retry, libSsl, rqNone),
    E(SSLv2_method, libSsl, rqNone),
    E(SSLv2_server_method, libSsl, rqNone),
    E(SSLv2_client_method, libSsl, rqNone),
    E(SSLv3_method, libSsl, rqNone),
    E(SSLv3_server_method, libSsl, rqNone),
    E(SSLv3_client_method, libSsl, rqNone),
    E(SSLv23_method, libSsl, rqNone),
    E(SSLv23_server_method, libSsl, rqNone),
    E(SSLv23_client_method, libSsl, rqNone),
    E(TLSv1_method, libSsl, rqNone),
    E(TLSv1_server_method, libSsl, rqNone),
    E(TLSv1_client_method, libSsl, rqNone),
    E(TLSv1_1_method, libSsl, rqNone),
    E(TLSv1_1_server_method, libSsl, rqNone),
    E(TLSv1_1_client_method, libSsl, rqNone),
    E(TLSv1_2_method, libSsl, rqNone),
    E(TLSv1_2_server_method, libSsl, rqNone),
    E(TLSv1_2_client_method, libSsl, rqNone),

    // Crypto library, always required: encoding.
    E(d2i_X509_NAME, libCrypto, rqAll),
    E(i2d_X509_NAME, libCrypto, rqAll),
    C(i2d_DSAPrivateKey, libCrypto, rqAll),
    C(d2i_DSAPrivateKey, libCrypto, rqAll),
    C(d2i_PrivateKey, libCrypto, rqAll),
    C(d2i_PrivateKey_bio, libCrypto, rqAll),
    E(d2i_X509_bio, libCrypto, rqAll),
    E(d2i_PKCS12_bio, libCrypto, rqAll),
    E(d2i_X509, libCrypto, rqAll),
    C(d2i_DHparams, libCrypto, rqAll),
    C(i2d_NETSCAPE_CERT_SEQUENCE, libCrypto, rqAll),
    C(i2d_PKCS12_bio, libCrypto, rqAll),
    // certificates
    E(X509_NAME_oneline, libCrypto, rqAll),
    E(X509_NAME_cmp, libCrypto, rqAll),
    E(X509_get_issuer_name, libCrypto, rqAll),
    E(X509_get_subject_name, libCrypto, rqAll),
    E(X509_digest, libCrypto, rqAll),
    E(X509_STORE_add_cert, libCrypto, rqAll),
    E(X509_STORE_add_crl, libCrypto, rqAll),
    E(X509_STORE_CTX_get_error, libCrypto, rqAll),
    E(X509_STORE_CTX_get_error_depth, libCrypto, rqAll),
    E(X509_STORE_CTX_get_current_cert, libCrypto, rqAll),
    E(X509_STORE_add_lookup, libCrypto, rqAll),
    E(X509_STORE_load_locations, libCrypto, rqAll),
    C(X509V3_set_ctx, libCrypto, rqAll),
    E(X509_get_default_cert_file, libCrypto, rqAll),
    E(X509_get_default_cert_file_env, libCrypto, rqAll),
    E(X509_free, libCrypto, rqAll),
    C(X509_NAME_new, libCrypto, rqAll),
    E(X509_NAME_free, libCrypto, rqAll),
    C(X509_NAME_add_entry_by_txt, libCrypto, rqAll),
    E(X509_INFO_free, libCrypto, rqAll),
    E(X509_get_serialNumber, libCrypto, rqAll),
    // random (the screen and event seeders exist only in Windows builds)
    C(RAND_bytes, libCrypto, rqAll),
    C(RAND_pseudo_bytes, libCrypto, rqAll),
    C(RAND_seed, libCrypto, rqAll),
    C(RAND_add, libCrypto, rqAll),
    C(RAND_status, libCrypto, rqAll),
    E(RAND_screen, libCrypto, rqNone),
    // DES
    C(DES_set_odd_parity, libCrypto, rqAll),
    C(DES_set_key, libCrypto, rqAll),
    C(DES_ecb_encrypt, libCrypto, rqAll),
    // PEM
    C(PEM_write_bio_PKCS8PrivateKey, libCrypto, rqAll),
    C(PEM_write_bio_EC_PUBKEY, libCrypto, rqAll),
    E(PEM_X509_INFO_read_bio, libCrypto, rqAll),
    E(PEM_read_bio_X509_AUX, libCrypto, rqAll),
    C(EC_POINT_point2oct, libCrypto, rqAll),
    E(ERR_peek_last_error, libCrypto, rqAll),
    E(ERR_clear_error, libCrypto, rqAll),
    E(DH_free, libCrypto, rqAll),
    // BIO
    E(BIO_new, libCrypto, rqAll),
    E(BIO_free, libCrypto, rqAll),
    E(BIO_new_mem_buf, libCrypto, rqAll),
    E(BIO_s_mem, libCrypto, rqAll),
    E(BIO_ctrl, libCrypto, rqAll),
    E(BIO_new_file, libCrypto, rqAll),
    // PKCS#12
    E(PKCS12_parse, libCrypto, rqAll),
    C(PKCS12_create, libCrypto, rqAll),
    E(PKCS12_free, libCrypto, rqAll),
    // digests
    E(EVP_sha1, libCrypto, rqAll),
    E(EVP_md5, libCrypto, rqAll),
    C(EVP_DigestInit, libCrypto, rqAll),
    E(EVP_DigestInit_ex, libCrypto, rqAll),
    E(EVP_DigestUpdate, libCrypto, rqAll),
    E(EVP_DigestFinal_ex, libCrypto, rqAll),
    C(EVP_MD_CTX_md, libCrypto, rqAll),
    // ciphers
    C(EVP_des_cfb64, libCrypto, rqAll),
    C(EVP_EncryptUpdate, libCrypto, rqAll),
    C(EVP_DecryptUpdate, libCrypto, rqAll),
    C(EVP_get_cipherbyname, libCrypto, rqAll),
    C(EVP_get_digestbyname, libCrypto, rqAll),
    C(EVP_CIPHER_CTX_cipher, libCrypto, rqAll),
    C(EVP_CIPHER_CTX_get_app_data, libCrypto, rqAll),
    C(EVP_CIPHER_CTX_set_app_data, libCrypto, rqAll),
    // keys
    E(EVP_PKEY_type, libCrypto, rqAll),
    E(EVP_PKEY_new, libCrypto, rqAll),
    E(EVP_PKEY_free, libCrypto, rqAll),
    C(EVP_PKEY_assign, libCrypto, rqAll),
    // HMAC
    C(HMAC_Init_ex, libCrypto, rqAll),
    C(HMAC_Update, libCrypto, rqAll),
    C(HMAC_Final, libCrypto, rqAll),
    // objects
    E(OBJ_obj2nid, libCrypto, rqAll),
    C(OBJ_nid2obj, libCrypto, rqAll),
    E(OBJ_nid2ln, libCrypto, rqAll),
    E(OBJ_nid2sn, libCrypto, rqAll),
    // ASN.1
    C(ASN1_INTEGER_set, libCrypto, rqAll),
    E(ASN1_INTEGER_get, libCrypto, rqAll),
    C(ASN1_INTEGER_to_BN, libCrypto, rqAll),
    C(ASN1_STRING_type_new, libCrypto, rqAll),
    C(ASN1_STRING_free, libCrypto, rqAll),
    E(ASN1_dup, libCrypto, rqAll),
    // memory
    C(CRYPTO_set_mem_functions, libCrypto, rqAll),
    E(CRYPTO_malloc, libCrypto, rqAll),
    E(CRYPTO_free, libCrypto, rqAll),
    // stacks: "OPENSSL_" in front from 1.1 on
    EN(OPENSSL_sk_num, "sk_num", "OPENSSL_sk_num", "OPENSSL_sk_num", libCrypto, rqAll),
    CN("sk_new", "OPENSSL_sk_new", "OPENSSL_sk_new", libCrypto, rqAll),
    EN(OPENSSL_sk_new_null, "sk_new_null", "OPENSSL_sk_new_null", "OPENSSL_sk_new_null", libCrypto, rqAll),
    EN(OPENSSL_sk_free, "sk_free", "OPENSSL_sk_free", "OPENSSL_sk_free", libCrypto, rqAll),
    EN(OPENSSL_sk_push, "sk_push", "OPENSSL_sk_push", "OPENSSL_sk_push", libCrypto, rqAll),
    CN("sk_dup", "OPENSSL_sk_dup", "OPENSSL_sk_dup", libCrypto, rqAll),
    CN("sk_find", "OPENSSL_sk_find", "OPENSSL_sk_find", libCrypto, rqAll),
    EN(OPENSSL_sk_value, "sk_value", "OPENSSL_sk_value", "OPENSSL_sk_value", libCrypto, rqAll),
    EN(OPENSSL_sk_pop_free, "sk_pop_free", "OPENSSL_sk_pop_free", "OPENSSL_sk_pop_free", libCrypto, rqNone),
    // names that changed between generations
    EN(X509_NAME_hash, "X509_NAME_hash", "X509_NAME_hash", nullptr, libCrypto, rq10 | rq11),
    EN(X509_NAME_hash_ex, nullptr, nullptr, "X509_NAME_hash_ex", libCrypto, rq30),
    EN(EVP_MD_get_type, "EVP_MD_type", "EVP_MD_type", "EVP_MD_get_type", libCrypto, rqAll),
    EN(EVP_MD_get_size, "EVP_MD_size", "EVP_MD_size", "EVP_MD_get_size", libCrypto, rqAll),
    EN(EVP_MD_get_block_size, "EVP_MD_block_size", "EVP_MD_block_size", "EVP_MD_get_block_size", libCrypto,
       rqAll),
    E(ERR_remove_thread_state, libCrypto, rqNone),
    {{"ERR_remove_state", "ERR_remove_state", "ERR_remove_state"},
     nullptr,
     libCrypto,
     rqAll,
     SlotOf(&ERR_remove_state),
     efOnlyIfPreviousMissing},
    // Crypto library, required under 1.0 only.
    CN("SSLeay_version", nullptr, nullptr, libCrypto, rq10),
    EN(SSLeay, "SSLeay", nullptr, nullptr, libCrypto, rq10),
    CN("CRYPTO_lock", nullptr, nullptr, libCrypto, rq10),
    EN(CRYPTO_num_locks, "CRYPTO_num_locks", nullptr, nullptr, libCrypto, rq10),
    EN(CRYPTO_set_locking_callback, "CRYPTO_set_locking_callback", nullptr, nullptr, libCrypto, rq10),
    CN("CRYPTO_mem_leaks", nullptr, nullptr, libCrypto, rq10),
    CN("CRYPTO_set_mem_debug_functions", nullptr, nullptr, libCrypto, rq10),
    EN(ERR_free_strings, "ERR_free_strings", nullptr, nullptr, libCrypto, rq10),
    EN(EVP_MD_CTX_init, "EVP_MD_CTX_init", nullptr, nullptr, libCrypto, rq10),
    EN(EVP_MD_CTX_cleanup, "EVP_MD_CTX_cleanup", nullptr, nullptr, libCrypto, rq10),
    CN("EVP_CIPHER_CTX_flags", nullptr, nullptr, libCrypto, rq10),
    EN(EVP_cleanup, "EVP_cleanup", nullptr, nullptr, libCrypto, rq10),
    CN("HMAC_CTX_init", nullptr, nullptr, libCrypto, rq10),
    CN("HMAC_CTX_cleanup", nullptr, nullptr, libCrypto, rq10),
    EN(OpenSSL_add_all_ciphers, "OpenSSL_add_all_ciphers", nullptr, nullptr, libCrypto, rq10),
    EN(OpenSSL_add_all_digests, "OpenSSL_add_all_digests", nullptr, nullptr, libCrypto, rq10),
    {{"OpenSSL_add_all_algorithms", nullptr, nullptr},
     "OPENSSL_add_all_algorithms_noconf",
     libCrypto,
     rq10,
     nullptr,
     efNone},
    // Crypto library, required from 1.1 on.
    E(OpenSSL_version_num, libCrypto, rq11 | rq30),
    E(OpenSSL_version, libCrypto, rq11 | rq30),
    // Crypto library, required under 1.0 and 1.1.
    C(EVP_CIPHER_flags, libCrypto, rq10 | rq11),
    C(EVP_CIPHER_type, libCrypto, rq10 | rq11),
    C(CRYPTO_mem_ctrl, libCrypto, rq10 | rq11),
    // Crypto library, required under 3.x only.
    C(EVP_PKEY_CTX_set_hkdf_mode, libCrypto, rq30),
    C(EVP_PKEY_CTX_set_hkdf_md, libCrypto, rq30),
    C(EVP_PKEY_CTX_set1_hkdf_salt, libCrypto, rq30),
    C(EVP_PKEY_CTX_set1_hkdf_key, libCrypto, rq30),
    C(EVP_PKEY_CTX_add1_hkdf_info, libCrypto, rq30),
    // Crypto library, optional.
    E(X509_get_default_cert_dir, libCrypto, rqNone),
    E(X509_get_default_cert_dir_env, libCrypto, rqNone),
    E(X509_STORE_new, libCrypto, rqNone),
    E(X509_STORE_free, libCrypto, rqNone),
    E(X509_STORE_up_ref, libCrypto, rqNone),
    E(X509_STORE_set_default_paths, libCrypto, rqNone),
    E(X509_LOOKUP_ctrl, libCrypto, rqNone),
    E(X509_LOOKUP_meth_new, libCrypto, rqNone),
    E(X509_LOOKUP_meth_free, libCrypto, rqNone),
    E(X509_LOOKUP_meth_set_ctrl, libCrypto, rqNone),
    E(X509_LOOKUP_get_store, libCrypto, rqNone),
    E(X509_STORE_CTX_get_ex_data, libCrypto, rqNone),
    E(X509_STORE_CTX_set_error, libCrypto, rqNone),
    E(X509_up_ref, libCrypto, rqNone),
    E(X509_check_purpose, libCrypto, rqNone),
    E(X509_STORE_get0_objects, libCrypto, rqNone),
    E(X509_OBJECT_get0_X509, libCrypto, rqNone),
    E(X509_print, libCrypto, rqNone),
    E(X509_verify_cert_error_string, libCrypto, rqNone),
    E(X509_get_version, libCrypto, rqNone),
    E(X509_get0_notBefore, libCrypto, rqNone),
    E(X509_get0_notAfter, libCrypto, rqNone),
    E(X509_get0_signature, libCrypto, rqNone),
    E(X509_get_signature_type, libCrypto, rqNone),
    E(X509_VERIFY_PARAM_set1_ip_asc, libCrypto, rqNone),
    E(i2d_X509, libCrypto, rqNone),
    E(RAND_cleanup, libCrypto, rqNone),
    E(ERR_put_error, libCrypto, rqNone),
    E(ERR_new, libCrypto, rqNone),
    E(ERR_set_debug, libCrypto, rqNone),
    E(ERR_set_error, libCrypto, rqNone),
    E(ERR_get_error, libCrypto, rqNone),
    E(ERR_peek_error, libCrypto, rqNone),
    E(ERR_error_string_n, libCrypto, rqNone),
    E(CRYPTO_cleanup_all_ex_data, libCrypto, rqNone),
    E(RSA_free, libCrypto, rqNone),
    E(BIO_read, libCrypto, rqNone),
    E(BIO_write, libCrypto, rqNone),
    E(BIO_test_flags, libCrypto, rqNone),
    E(PEM_read_bio_X509, libCrypto, rqNone),
    E(PEM_read_bio_RSAPrivateKey, libCrypto, rqNone),
    E(PEM_read_bio_RSAPublicKey, libCrypto, rqNone),
    E(PEM_read_bio_PrivateKey, libCrypto, rqNone),
    E(PEM_read_bio_DHparams, libCrypto, rqNone),
    E(PEM_read_bio_PUBKEY, libCrypto, rqNone),
    E(EVP_md4, libCrypto, rqNone),
    E(EVP_sha224, libCrypto, rqNone),
    E(EVP_sha256, libCrypto, rqNone),
    E(EVP_sha384, libCrypto, rqNone),
    E(EVP_sha512, libCrypto, rqNone),
    E(EVP_MD_CTX_create, libCrypto, rqNone),
    E(EVP_MD_CTX_destroy, libCrypto, rqNone),
    E(EVP_MD_CTX_new, libCrypto, rqNone),
    E(EVP_MD_CTX_free, libCrypto, rqNone),
    E(EVP_DigestSignInit, libCrypto, rqNone),
    E(EVP_DigestSignFinal, libCrypto, rqNone),
    E(EVP_PKEY_set1_RSA, libCrypto, rqNone),
    E(EVP_PKEY_get1_EC_KEY, libCrypto, rqNone),
    E(BN_new, libCrypto, rqNone),
    E(BN_free, libCrypto, rqNone),
    E(FIPS_mode_set, libCrypto, rqNone),
    E(FIPS_mode, libCrypto, rqNone),
};

#undef E
#undef C
#undef EN
#undef CN

// ---------------------------------------------------------------------------------------------------
// Process-wide state of the binding.

struct TBindingState {
    // Held only for the short read or write of the text, not while a library is being opened.
    std::mutex FolderLock; // the folder is text; the lock keeps concurrent writers well-defined
    // Either empty or ending in a slash, which SetOpenSSLLibraryFolder sees to, so a file name can
    // be appended directly.
    std::string Folder;
    // Null while the library is not loaded. Being atomic, the handle can be read without a lock,
    // but that alone does not keep the library open while another thread unloads it.
    std::atomic<void*> CryptoHandle{nullptr};
    std::atomic<void*> SslHandle{nullptr};
    // May differ from the requested OpenSSLAPIVersion, since the loader falls back to other
    // generations.
    std::atomic<int> LoadedGeneration{-1}; // of the crypto library; -1 while none is loaded
    // Guards FailedLoads. The functions below take it for one operation at a time, so a clear
    // followed by several additions is not one atomic step.
    std::mutex FailedLock;
    // Holds either one line saying which library could not be opened, or the names of required
    // functions that were not found. Empty after a load attempt means that the attempt succeeded.
    TStringList FailedLoads;

    // Runs at program end, because the one instance is a function-local static. It closes no
    // library: that is left to UnloadOpenSSLLibraries.
    ~TBindingState() {
        // Unit end: the list goes with the state; the folder setting is cleared.
        std::lock_guard<std::mutex> lock(FolderLock);
        Folder.clear();
    }
};

// The object is created on first use, and the language makes that creation thread-safe. This also
// makes it usable from other static initialisers, whatever order they run in.
TBindingState& State() {
    static TBindingState state;
    return state;
}

// Adds one entry under the lock, so do not call it with FailedLock already held: the mutex is not
// recursive.
void AddFailed(const std::string& line) {
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.FailedLock);
    s.FailedLoads.Add(line);
}

// Called at the start of a new load attempt, so that old failures do not make the new one look
// failed.
void ClearFailed() {
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.FailedLock);
    s.FailedLoads.Clear();
}

// Serves as the success test of the loader, both for its early return and for its final result.
bool FailedEmpty() {
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.FailedLock);
    return s.FailedLoads.Count() == 0;
}

// Indexed by generation. These are versioned file names, so opening one also settles which
// generation was loaded, with no need to ask the library.
constexpr TOpenSSLLibraryNames gNames[3] = {
    {"libcrypto.so.1.0.0", "libssl.so.1.0.0"},
    {"libcrypto.so.1.1", "libssl.so.1.1"},
    {"libcrypto.so.3", "libssl.so.3"},
};
// Unversioned names (development links), tried last; their generation is asked of the library itself.
constexpr TOpenSSLLibraryNames gFallbackNames = {"libcrypto.so", "libssl.so"};

// Keeps the result usable as an index into the three-element tables: a setting of 7, for instance,
// becomes the 3.x index 2. There is no lower check because the type is unsigned.
uint8_t ClampGeneration(uint8_t g) {
    return g > OPENSSL_API_3_0 ? OPENSSL_API_3_0 : g;
}

// The generation the setting names first, then the others from the newest down.
std::vector<uint8_t> PreferenceOrder() {
    // The setting is read once, so the whole order rests on one value even if another thread
    // changes it meanwhile.
    uint8_t wanted = ClampGeneration(OpenSSLAPIVersion.load());
    std::vector<uint8_t> order{wanted};
    // The counter is an int on purpose: an unsigned 8-bit counter would wrap from 0 to 255 and the
    // loop would not end.
    for (int g = OPENSSL_API_3_0; g >= OPENSSL_API_1_0; --g)
        if (g != wanted) order.push_back(uint8_t(g));
    // With 1.1 requested the order is 1.1, 3.x, 1.0; with 1.0 requested it is 1.0, 3.x, 1.1.
    return order;
}

// RTLD_NOW resolves the library's references at once, so an incomplete library fails here and not
// in a later call. RTLD_LOCAL keeps its symbols out of the global scope. With an empty folder the
// path is a bare file name, which the dynamic linker looks for on its search path; with a folder
// in front, that one file is opened.
void* OpenLibrary(const std::string& path) {
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

// The generation of an unversioned library, from its own version function; -1 when it has none.
int GenerationOfLibrary(void* handle) {
    // The version number carries the major version in its top hex digit, so a value such as
    // 0x10100000 is below the bound and counts as 1.1, while 0x30000000 and everything above it
    // count as 3.x.
    if (auto f = reinterpret_cast<unsigned long (*)()>(dlsym(handle, "OpenSSL_version_num"))) {
        unsigned long v = f();
        return v >= 0x30000000UL ? OPENSSL_API_3_0 : OPENSSL_API_1_1;
    }
    // Only its presence is tested. This is the version function's name in 1.0, and 1.1 replaced it
    // with OpenSSL_version_num.
    if (dlsym(handle, "SSLeay")) return OPENSSL_API_1_0;
    // The caller closes the library again, since without a generation no column of the entry table
    // could be chosen.
    return -1;
}

// Names a function that the crypto library of that generation exports. LoadSslLibrary compares its
// address, and does not call it, to tell two crypto libraries apart.
const char* VersionFunctionName(int generation) {
    return generation == OPENSSL_API_1_0 ? "SSLeay" : "OpenSSL_version_num";
}

// Copies the address byte by byte, because the variable behind the slot is a function pointer and
// not a void pointer: writing through a cast pointer would break the aliasing rules. A null value
// is how an entry is cleared.
void WriteSlot(void* slot, void* value) {
    std::memcpy(slot, &value, sizeof value);
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Settings.

uint8_t LoadedOpenSSLAPIVersion() {
    // Before a library is loaded this answers with the requested generation, so the answer can
    // change once loading falls back to another one. Code that depends on the real generation must
    // ask after the load.
    int g = State().LoadedGeneration.load();
    return g < 0 ? ClampGeneration(OpenSSLAPIVersion.load()) : uint8_t(g);
}

// Speaks for the crypto library alone. The TLS library may still be missing, or functions may have
// failed to bind.
bool OpenSSLCryptoLoaded() {
    return State().CryptoHandle.load() != nullptr;
}

// Takes effect the next time a library is opened; a library that is already open stays as it is.
void SetOpenSSLLibraryFolder(const std::string& aFolder) {
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.FolderLock);
    s.Folder = aFolder;
    // "/opt/ssl" becomes "/opt/ssl/", so that joining it with a file name gives a path in that
    // folder. An empty folder stays empty, because a lone slash would point at the root directory.
    if (!s.Folder.empty() && s.Folder.back() != '/') s.Folder += '/';
}

// Returns a copy made under the lock, so the caller can keep using it while another thread sets a
// new folder.
std::string GetOpenSSLLibraryFolder() {
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.FolderLock);
    return s.Folder;
}

// A generation above the newest known one gives the 3.x names.
TOpenSSLLibraryNames OpenSSLLibraryNames(uint8_t aGeneration) {
    return gNames[ClampGeneration(aGeneration)];
}

// ---------------------------------------------------------------------------------------------------
// Loading.

void* LoadCryptoLibrary() {
    // Opens the first crypto library found in the preferred order and notes its generation. The
    // handle is returned but not stored: the caller puts it into the state. Null means that no
    // name led to a usable library.
    auto& s = State();
    std::string folder = GetOpenSSLLibraryFolder();
    for (uint8_t g : PreferenceOrder()) {
        if (void* h = OpenLibrary(folder + gNames[g].Crypto)) {
            // Must be set before the TLS library is chosen and the table is walked, since both go
            // by it.
            s.LoadedGeneration = g;
            return h;
        }
    }
    // The unversioned name says nothing about the generation, so the library counts only if its
    // own version function reveals it.
    if (void* h = OpenLibrary(folder + gFallbackNames.Crypto)) {
        int g = GenerationOfLibrary(h);
        if (g >= 0) {
            s.LoadedGeneration = g;
            return h;
        }
        // Gives back the reference that dlopen took, so a rejected library does not stay open.
        dlclose(h);
    }
    return nullptr;
}

void* LoadSslLibrary() {
    // Needs the crypto library to be loaded first: its generation decides which TLS library name
    // is tried, and its handle is what the fallback is checked against.
    std::string folder = GetOpenSSLLibraryFolder();
    void* crypto = State().CryptoHandle.load();
    uint8_t g = LoadedOpenSSLAPIVersion();
    // No other versioned name is tried, because a TLS library of another generation would work
    // with a different crypto library from the one already open.
    if (void* h = OpenLibrary(folder + gNames[g].Ssl)) return h;
    // The unversioned name must lead to the crypto library already loaded, or the two would not match.
    if (void* h = OpenLibrary(folder + gFallbackNames.Ssl)) {
        // A lookup through the TLS library's handle also searches the libraries it depends on, so
        // it finds the version function of the crypto library it is linked to. The same address as
        // through our own handle means the same loaded library. The candidate is turned away when
        // both addresses are found and differ.
        const char* ver = VersionFunctionName(g);
        void* mine = crypto ? dlsym(crypto, ver) : nullptr;
        void* theirs = dlsym(h, ver);
        if (!mine || !theirs || mine == theirs) return h;
        dlclose(h);
    }
    return nullptr;
}

bool LoadOpenSSLEntryPoints() {
    // Opens what is not open yet and binds the whole table; true means that both libraries are
    // open and no required function is missing. No lock covers the run as a whole, so two threads
    // must not be in it at once, and no thread may use the pointers until it has finished.
    auto& s = State();
    // A repeated call after a success costs three checks. With failures on record it goes on and
    // binds the table again, using the handles that are already open.
    if (s.CryptoHandle.load() && s.SslHandle.load() && FailedEmpty()) return true;
    ClearFailed();

    if (!s.CryptoHandle.load()) {
        void* h = LoadCryptoLibrary();
        if (!h) {
            // Several names may have been tried by now, but the message gives the one that belongs
            // to the requested generation.
            uint8_t wanted = ClampGeneration(OpenSSLAPIVersion.load());
            AddFailed(Format("Failed to load %s.", {GetOpenSSLLibraryFolder() + gNames[wanted].Crypto}));
            return false;
        }
        // Stored at once, so if a later step fails the next attempt goes on with this library and
        // does not open it a second time.
        s.CryptoHandle = h;
    }
    // Read after the crypto library is open, so it is the real generation and no longer just the
    // requested one.
    uint8_t g = LoadedOpenSSLAPIVersion();
    if (!s.SslHandle.load()) {
        void* h = LoadSslLibrary();
        if (!h) {
            AddFailed(Format("Failed to load %s.", {GetOpenSSLLibraryFolder() + gNames[g].Ssl}));
            return false;
        }
        // From here on neither library is closed on failure: missing functions are listed, and the
        // handles stay until UnloadOpenSSLLibraries.
        s.SslHandle = h;
    }

    // The position must match the values of TLib: 0 for the TLS library, 1 for the crypto library.
    void* handles[2] = {s.SslHandle.load(), s.CryptoHandle.load()};
    // For 3.x the index is 2, which gives bit 4, the same as rq30.
    uint8_t bit = uint8_t(1u << g);
    bool previousFound = true;
    for (const TEntry& e : gEntries) {
        const char* name = e.Names[g];
        // An entry skipped here still gets its pointer cleared, so no address from an earlier load
        // under another generation survives. A skipped entry does not touch previousFound, which
        // keeps the result of the last real lookup.
        if (!name || ((e.Flags & efOnlyIfPreviousMissing) && previousFound)) {
            if (e.Slot) WriteSlot(e.Slot, nullptr);
            continue;
        }
        void* sym = dlsym(handles[e.Lib], name);
        // Helps entries that a library may export under either of two names. A failure is still
        // recorded under the first name.
        if (!sym && e.AltName) sym = dlsym(handles[e.Lib], e.AltName);
        // Written even when the lookup failed: the wrappers take a null pointer as the sign that
        // the function does not exist.
        if (e.Slot) WriteSlot(e.Slot, sym);
        // The loop carries on after a missing function, so the list ends up naming all that are
        // missing and not just the first.
        if (!sym && (e.Required & bit)) AddFailed(name);
        previousFound = sym != nullptr;
    }
    return FailedEmpty();
}

// Returns a copy of the list, which stays valid when a later load attempt clears it.
std::vector<std::string> OpenSSLFailedLoads() {
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.FailedLock);
    return s.FailedLoads.ToStringArray();
}

// The same list as a single line, for use in an error message.
std::string FailedLoadText() {
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.FailedLock);
    return s.FailedLoads.CommaText();
}

// Null while not loaded. The handle still belongs to the state, so a caller must not close it.
void* GetCryptoLibHandle() {
    return State().CryptoHandle.load();
}
void* GetSslLibHandle() {
    return State().SslHandle.load();
}

// After the libraries are closed the old addresses point at unmapped code. Null pointers let the
// wrappers that test them return their fallback value.
void ClearEntryPoints() {
    for (const TEntry& e : gEntries)
        if (e.Slot) WriteSlot(e.Slot, nullptr);
}

// Closes both libraries and returns the binding to its unloaded state. No other thread may still
// be inside OpenSSL, and contexts, sessions and digests have to be freed before, since their free
// functions are gone afterwards.
void UnloadOpenSSLLibraries() {
    auto& s = State();
    if (void* ssl = s.SslHandle.load()) {
        // The clean-up calls run while both libraries are still open, because most of them lie in
        // the crypto library. Each pointer is tested, since which of them exist depends on the
        // generation. If the TLS library was never opened, this whole part is skipped.
        if (SSL_COMP_free_compression_methods) SSL_COMP_free_compression_methods();
        if (CRYPTO_cleanup_all_ex_data) CRYPTO_cleanup_all_ex_data();
        if (ERR_free_strings) ERR_free_strings();
        // Frees the calling thread's error state, which is what the null and zero arguments stand
        // for. At most one of the two pointers is set, because the table looks up the second when
        // the first is missing.
        if (ERR_remove_thread_state)
            ERR_remove_thread_state(nullptr);
        else if (ERR_remove_state)
            ERR_remove_state(0);
        if (EVP_cleanup) EVP_cleanup();
        // The TLS library goes first because it depends on the crypto library.
        dlclose(ssl);
        s.SslHandle = nullptr;
    }
    if (void* crypto = s.CryptoHandle.load()) {
        dlclose(crypto);
        s.CryptoHandle = nullptr;
        // From now on LoadedOpenSSLAPIVersion answers with the requested generation again, and a
        // new load is free to pick another one.
        s.LoadedGeneration = -1;
    }
    ClearEntryPoints();
}

// Lists what the loader would look up under a generation, with the library and whether the entry
// is required. It works without a loaded library. Entries with no name under that generation are
// left out; those that are only checked, or looked up conditionally, are included.
std::vector<TOpenSSLEntryPointInfo> OpenSSLEntryPointTable(uint8_t aGeneration) {
    uint8_t g = ClampGeneration(aGeneration);
    std::vector<TOpenSSLEntryPointInfo> out;
    for (const TEntry& e : gEntries)
        if (e.Names[g]) out.push_back({e.Names[g], e.Lib == libSsl, (e.Required & (1u << g)) != 0});
    return out;
}

// ---------------------------------------------------------------------------------------------------
// Macro wrappers.

namespace {
// Under 1.0 the options are reached through the control call. Later generations have real
// functions for them, and these pointers are optional, so the pointer is tested as well.
bool ModernOptions() {
    return LoadedOpenSSLAPIVersion() != OPENSSL_API_1_0 && SSL_CTX_set_options;
}
} // namespace

// Adds the given bits to those already set and returns the resulting set. To remove a bit, use
// SslCtxClearOptions: leaving it out here does not clear it.
uint64_t SslCtxSetOptions(SSL_CTX* ctx, uint64_t op) {
    if (ModernOptions()) return SSL_CTX_set_options(ctx, op);
    return uint64_t(SSL_CTX_ctrl(ctx, SSL_CTRL_OPTIONS, long(op), nullptr));
}

uint64_t SslCtxClearOptions(SSL_CTX* ctx, uint64_t op) {
    if (ModernOptions() && SSL_CTX_clear_options) return SSL_CTX_clear_options(ctx, op);
    return uint64_t(SSL_CTX_ctrl(ctx, SSL_CTRL_CLEAR_OPTIONS, long(op), nullptr));
}

uint64_t SslCtxGetOptions(SSL_CTX* ctx) {
    if (ModernOptions() && SSL_CTX_get_options) return SSL_CTX_get_options(ctx);
    // The control command that adds options doubles as the reader: adding 0 changes nothing and
    // returns the current set.
    return uint64_t(SSL_CTX_ctrl(ctx, SSL_CTRL_OPTIONS, 0, nullptr));
}

// Like the options, mode bits are added to those already set, and the new set is returned.
long SslCtxSetMode(SSL_CTX* ctx, long mode) {
    return SSL_CTX_ctrl(ctx, SSL_CTRL_MODE, mode, nullptr);
}

// A version of 0 removes the bound and lets the library use the lowest it supports. The result is
// 1 on success and 0 when the version is refused, so it should be checked. Meant for 1.1 and
// later, where the command exists.
int SslCtxSetMinProtoVersion(SSL_CTX* ctx, int version) {
    return int(SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, version, nullptr));
}

// The counterpart for the upper bound, where 0 stands for the highest version the library
// supports.
int SslCtxSetMaxProtoVersion(SSL_CTX* ctx, int version) {
    return int(SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MAX_PROTO_VERSION, version, nullptr));
}

// A result of 0 means that no explicit bound is set, not that the call failed.
int SslCtxGetMinProtoVersion(SSL_CTX* ctx) {
    return int(SSL_CTX_ctrl(ctx, SSL_CTRL_GET_MIN_PROTO_VERSION, 0, nullptr));
}

int SslCtxGetMaxProtoVersion(SSL_CTX* ctx) {
    return int(SSL_CTX_ctrl(ctx, SSL_CTRL_GET_MAX_PROTO_VERSION, 0, nullptr));
}

// The context does not take over the parameters, so the caller still frees dh afterwards, whether
// or not the call succeeded.
long SslCtxSetTmpDH(SSL_CTX* ctx, DH* dh) {
    return SSL_CTX_ctrl(ctx, SSL_CTRL_SET_TMP_DH, 0, dh);
}

long SetSslCtxEcdhAuto(SSL_CTX* ctx, int onoff) {
    // From 1.1 on the curve is always chosen automatically and the command is gone.
    if (LoadedOpenSSLAPIVersion() != OPENSSL_API_1_0) return 1;
    // Reached under 1.0, where automatic curve choice has to be switched on explicitly.
    return SSL_CTX_ctrl(ctx, SSL_CTRL_SET_ECDH_AUTO, onoff, nullptr);
}

// Adds to the chain of the certificate currently selected in the context, so the own certificate
// must be set before its chain. The argument 0 hands over the caller's reference: after a success
// the context frees the certificate, after a failure it is still the caller's to free.
long SslCtxAddExtraChainCert(SSL_CTX* ctx, X509* cert) {
    return SSL_CTX_ctrl(ctx, SSL_CTRL_CHAIN_CERT, 0, cert);
}

// Replaces the chain with none. Use it before loading a chain again, or the new certificates would
// be appended to the old ones.
long SslCtxClearExtraChainCerts(SSL_CTX* ctx) {
    return SSL_CTX_ctrl(ctx, SSL_CTRL_SET_CHAIN, 0, nullptr);
}

// Sets the server name the client sends, so it has to be called before the handshake. The library
// makes its own copy, so hostName need not outlive the call; the cast is there because the general
// control call takes a non-const pointer.
long SslSetTlsextHostName(SSL* ssl, const std::string& hostName) {
    // The library's texts are UTF-8 already, which is what the platform's ANSI page stands for here.
    return SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                    const_cast<char*>(hostName.c_str()));
}

// Returns the length and points data at the BIO's own buffer, with no copy made. The caller must
// not free it, and must use it before the BIO is written to, read from or freed.
long BioGetMemData(BIO* bio, char** data) {
    return BIO_ctrl(bio, BIO_CTRL_INFO, 0, data);
}

long BioCtrlPending(BIO* bio) {
    return BIO_ctrl(bio, BIO_CTRL_PENDING, 0, nullptr);
}

// In OpenSSL itself this is a macro over a flag test, so a library need not export it as a
// function. Without the function the flag is read directly, and with neither entry available the
// answer is false.
bool BioShouldRetry(BIO* bio) {
    if (BIO_should_retry) return BIO_should_retry(bio) != 0;
    return BIO_test_flags && BIO_test_flags(bio, BIO_FLAGS_SHOULD_RETRY) != 0;
}

// The layout of a packed error code changed with 3.x. Before it, the library number sits in the
// top 8 bits: 0x14090086 gives 0x14, which is 20. In 3.x the top bit marks a system error and the
// library number starts at bit 23: 0x0A000086 also gives 20.
int ErrGetLib(unsigned long code) {
    if (LoadedOpenSSLAPIVersion() == OPENSSL_API_3_0) {
        if (code & 0x80000000UL) return ERR_LIB_SYS; // a system error number
        return int((code >> 23) & 0xFF);
    }
    return int((code >> 24) & 0xFF);
}

// Takes the low 12 bits before 3.x and the low 23 bits from 3.x on, so 0x14090086 and 0x0A000086
// both give 0x86, which is 134. For a 3.x system error the remaining 31 bits are the system's own
// error number: 0x80000002 gives 2.
int ErrGetReason(unsigned long code) {
    if (LoadedOpenSSLAPIVersion() == OPENSSL_API_3_0) {
        if (code & 0x80000000UL) return int(code & 0x7FFFFFFFUL);
        return int(code & 0x7FFFFF);
    }
    return int(code & 0xFFF);
}

// The value to compare with ErrGetReason when an error was passed on from the system library. The
// flag, 0x2 shifted by 18 or 0x80000, lies inside the 23 bits that ErrGetReason keeps, so it must
// be part of the value under 3.x.
int ErrReasonSysLib() {
    // 3.x marks the reasons common to all libraries with a flag at bit 19.
    return LoadedOpenSSLAPIVersion() == OPENSSL_API_3_0 ? (ERR_LIB_SYS | (0x2 << 18)) : ERR_LIB_SYS;
}

namespace {
// Puts an error on the calling thread's queue. Under 3.x, ERR_new has to come first, because it
// opens the record that the two other calls fill in; func is dropped, as 3.x keeps no function
// codes. If the needed functions were not found, nothing is queued.
void PutError(int lib, int func, int reason) {
    if (LoadedOpenSSLAPIVersion() == OPENSSL_API_3_0) {
        if (ERR_new && ERR_set_debug && ERR_set_error) {
            ERR_new();
            ERR_set_debug(nullptr, 0, nullptr);
            ERR_set_error(lib, reason, nullptr);
        }
    } else if (ERR_put_error) {
        ERR_put_error(lib, func, reason, nullptr, 0);
    }
}
} // namespace

void PutX509Error(int func, int reason) {
    PutError(ERR_LIB_X509, func, reason);
}
void PutSSLError(int func, int reason) {
    PutError(ERR_LIB_SSL, func, reason);
}

// Returns 0 when the function is not available, which a caller sees just like a file that could
// not be loaded.
int X509LookupLoadFile(X509_LOOKUP* lookup, const char* fileName, int fileType) {
    if (!X509_LOOKUP_ctrl) return 0;
    return X509_LOOKUP_ctrl(lookup, X509_L_FILE_LOAD, fileName, fileType, nullptr);
}

// Uses index 0, the slot OpenSSL sets aside for application data. The library stores the bare
// pointer and does not own it, so the object must outlive the session or be detached first. A
// result of 0 means that nothing was stored.
int SslSetAppData(SSL* ssl, void* data) {
    return SSL_set_ex_data ? SSL_set_ex_data(ssl, 0, data) : 0;
}
// Null can mean that nothing was attached or that the function is not available, so callers need
// to test it.
void* SslGetAppData(const SSL* ssl) {
    return SSL_get_ex_data ? SSL_get_ex_data(ssl, 0) : nullptr;
}
void* X509StoreCtxGetAppData(X509_STORE_CTX* ctx) {
    return X509_STORE_CTX_get_ex_data ? X509_STORE_CTX_get_ex_data(ctx, 0) : nullptr;
}

// Copies the name by encoding it to DER and decoding the result into a new object. The caller owns
// the copy and frees it with X509_NAME_free.
X509_NAME* X509NameDup(X509_NAME* name) {
    // The functions are used without a test because all three entries are required in every
    // generation.
    return static_cast<X509_NAME*>(ASN1_dup(reinterpret_cast<i2d_of_void>(i2d_X509_NAME),
                                            reinterpret_cast<d2i_of_void>(d2i_X509_NAME), name));
}

// Does nothing when the function is missing, in which case no status callbacks arrive.
void SslCtxSetInfoCallback(SSL_CTX* ctx, SSL_info_cb cb) {
    if (SSL_CTX_set_info_callback) SSL_CTX_set_info_callback(ctx, cb);
}

// This reader and the four after it turn a missing function into a null result, the same as
// unreadable input. A non-null result belongs to the caller, who frees it with the function for
// its type.
RSA* ReadRSAPrivateKeyPEM(BIO* bio, RSA** out, pem_password_cb cb, void* u) {
    return PEM_read_bio_RSAPrivateKey ? PEM_read_bio_RSAPrivateKey(bio, out, cb, u) : nullptr;
}
RSA* ReadRSAPublicKeyPEM(BIO* bio, RSA** out, pem_password_cb cb, void* u) {
    return PEM_read_bio_RSAPublicKey ? PEM_read_bio_RSAPublicKey(bio, out, cb, u) : nullptr;
}
EVP_PKEY* ReadPrivateKeyPEM(BIO* bio, EVP_PKEY** out, pem_password_cb cb, void* u) {
    return PEM_read_bio_PrivateKey ? PEM_read_bio_PrivateKey(bio, out, cb, u) : nullptr;
}
X509* ReadX509PEM(BIO* bio, X509** out, pem_password_cb cb, void* u) {
    return PEM_read_bio_X509 ? PEM_read_bio_X509(bio, out, cb, u) : nullptr;
}
DH* ReadDHParamsPEM(BIO* bio, DH** out, pem_password_cb cb, void* u) {
    return PEM_read_bio_DHparams ? PEM_read_bio_DHparams(bio, out, cb, u) : nullptr;
}

// Memory that OpenSSL is going to free has to come from its own allocator; a block from malloc or
// new could be released by the wrong one.
void* OpenSSLAlloc(size_t size) {
    return CRYPTO_malloc(size, "", 0);
}

int DigestUpdate(EVP_MD_CTX* ctx, const void* data, size_t length) {
    return EVP_DigestUpdate(ctx, data, length);
}

void CallRandScreen() {
    if (RAND_screen) RAND_screen();
}
void CallRandCleanup() {
    if (RAND_cleanup) RAND_cleanup();
}

// Returns a certificate with a reference of its own in every generation, which the caller releases
// with X509_free. Null when the peer sent none or the function is not available.
X509* SslGetPeerCertificate(const SSL* ssl) {
    return SSL_get1_peer_certificate ? SSL_get1_peer_certificate(ssl) : nullptr;
}

unsigned long X509NameHash(X509_NAME* name) {
    // At most one of the two pointers is set, since the table gives this name for 3.x and the
    // other for 1.0 and 1.1. The null arguments select the default library context and properties,
    // and leave out the success flag.
    if (X509_NAME_hash_ex) return X509_NAME_hash_ex(name, nullptr, nullptr, nullptr);
    if (X509_NAME_hash) return X509_NAME_hash(name);
    return 0;
}

int EvpMdSize(const EVP_MD* md) {
    return EVP_MD_get_size ? EVP_MD_get_size(md) : 0;
}

// ---------------------------------------------------------------------------------------------------
// Certificate fields. Under 1.0 the certificate's own structure is read: X509 starts with the pointer
// to its X509_CINF, then the signature algorithm and the signature; X509_CINF starts with version,
// serial number, signature algorithm, issuer and the validity pair.

namespace {
// These structs repeat only the leading fields of the 1.0 structures, in their order. They exist
// to be read through a cast pointer: do not create one, copy one or rely on its size, and do not
// reorder the fields.
struct TX509_ALGOR10 {
    ASN1_OBJECT* algorithm;
    void* parameter;
};
struct TX509_VAL10 {
    ASN1_TIME* notBefore;
    ASN1_TIME* notAfter;
};
struct TX509_CINF10 {
    ASN1_INTEGER* version;
    ASN1_INTEGER* serialNumber;
    TX509_ALGOR10* signature;
    X509_NAME* issuer;
    TX509_VAL10* validity;
};
// Stops after the third field, as nothing further is read; the real structure goes on.
struct TX509_10 {
    TX509_CINF10* cert_info;
    TX509_ALGOR10* sig_alg;
    ASN1_BIT_STRING* signature;
};
// Valid for a certificate of a 1.0 library. The structure changed with 1.1, so the functions below
// try the library's own accessor first and come here when it does not exist.
const TX509_10* Layout10(X509* x) {
    return reinterpret_cast<const TX509_10*>(x);
}
} // namespace

// The number is zero-based, as in the certificate itself: a version 3 certificate gives 2. A
// certificate without the field is version 1 and gives 0, and so does a null pointer.
long X509GetVersion(X509* x) {
    if (!x) return 0;
    if (X509_get_version) return X509_get_version(x);
    auto* l = Layout10(x);
    return l->cert_info && l->cert_info->version ? ASN1_INTEGER_get(l->cert_info->version) : 0;
}

// Gives the key type that belongs to the signature algorithm, not the algorithm itself: the object
// identifier is turned into its number and that number is mapped to a key type. The result is 0
// for a null certificate.
int X509GetSignatureType(X509* x) {
    if (!x) return 0;
    if (X509_get_signature_type) return X509_get_signature_type(x);
    auto* l = Layout10(x);
    return l->sig_alg ? EVP_PKEY_type(OBJ_obj2nid(l->sig_alg->algorithm)) : 0;
}

// Points into the certificate: the caller must not free the result, nor use it after the
// certificate is freed.
const ASN1_TIME* X509GetNotBefore(X509* x) {
    if (!x) return nullptr;
    if (X509_get0_notBefore) return X509_get0_notBefore(x);
    auto* l = Layout10(x);
    return l->cert_info && l->cert_info->validity ? l->cert_info->validity->notBefore : nullptr;
}

const ASN1_TIME* X509GetNotAfter(X509* x) {
    if (!x) return nullptr;
    if (X509_get0_notAfter) return X509_get0_notAfter(x);
    auto* l = Layout10(x);
    return l->cert_info && l->cert_info->validity ? l->cert_info->validity->notAfter : nullptr;
}

// Returns a copy of the bytes, so the result may outlive the certificate, unlike the two date
// functions.
TBytes X509GetSignature(X509* x) {
    if (!x) return {};
    const ASN1_BIT_STRING* sig = nullptr;
    if (X509_get0_signature)
        X509_get0_signature(&sig, nullptr, x);
    else
        sig = Layout10(x)->signature;
    // The length is a signed number, so the check for zero or less also keeps a negative one from
    // forming a reversed range below.
    if (!sig || !sig->data || sig->length <= 0) return {};
    return TBytes(sig->data, sig->data + sig->length);
}

// ---------------------------------------------------------------------------------------------------
// Exceptions.

std::string EIdOpenSSLAPICryptoError::CryptoErrorMessage(uint32_t aErrCode, const std::string& aMsg) {
    // Zeroed first, so without the library function the text is simply empty. One byte is held
    // back to keep the terminator in place.
    char buf[160] = {};
    if (ERR_error_string_n) ERR_error_string_n(aErrCode, buf, sizeof buf - 1);
    buf[sizeof buf - 1] = 0;
    // The text is copied into the returned string, so it does not depend on the local buffer.
    if (aMsg.empty()) return buf;
    return aMsg + "\r\n" + buf;
}

// Takes the oldest error off the calling thread's queue, so a second call returns the next one. It
// gives 0 when the queue is empty or the function is missing.
uint32_t EIdOpenSSLAPICryptoError::NextErrorCode() {
    return ERR_get_error ? uint32_t(ERR_get_error()) : 0;
}

namespace detail {

// Decides how a failed TLS call is to be reported, without raising anything; RaiseSSLOutcome acts
// on the result. aErrCode is the value from SSL_get_error and aRetCode what the failed call itself
// returned. Call it on the same thread and right after the failure, because the error queue
// belongs to the thread and can change.
TSSLErrorOutcome JudgeSSLError(int aErrCode, int aRetCode, const std::string& aMsg) {
    TSSLErrorOutcome out;
    std::string prefix = aMsg.empty() ? std::string() : aMsg + "\r\n";
    // The queue is not touched here, so the details are still there for whoever raises the
    // exception.
    if (aErrCode == SSL_ERROR_SSL) {
        out.Kind = TSSLErrorOutcome::UnderlyingCrypto;
        return out;
    }
    if (aErrCode == SSL_ERROR_SYSCALL) {
        // Reading the error also removes it from the queue, which is why the code travels along in
        // CryptoCode. A queued error takes priority over the return value.
        unsigned long queued = ERR_get_error ? ERR_get_error() : 0;
        if (queued != 0) {
            out.Kind = TSSLErrorOutcome::UnderlyingCryptoCode;
            out.CryptoCode = uint32_t(queued);
            return out;
        }
        // Nothing queued and a return value of 0 means that the peer closed the connection without
        // the TLS closing message.
        if (aRetCode == 0) {
            out.Message = prefix + "EOF was observed that violates the protocol";
            return out;
        }
        // The cause is then a system error, which the raising function reads from errno. Other
        // values, such as -2, go on to the general text below.
        if (aRetCode == -1) {
            out.Kind = TSSLErrorOutcome::SocketError;
            return out;
        }
    }
    // Reached by the remaining error codes, and by a system-call error that neither the queue nor
    // the return value explained.
    char buf[160] = {};
    if (ERR_error_string_n) ERR_error_string_n(uint32_t(aErrCode), buf, sizeof buf - 1);
    out.Message = prefix + buf;
    return out;
}

// Turns the outcome into an exception and does not return. The first three cases have no break
// because their calls are relied on to throw; if one came back, control would run into the next
// case. For a socket error, nothing that could change errno may run between the failed OpenSSL
// call and this function.
void RaiseSSLOutcome(const TSSLErrorOutcome& aOutcome, const std::string& aMsg) {
    switch (aOutcome.Kind) {
    case TSSLErrorOutcome::UnderlyingCrypto:
        EIdOSSLUnderlyingCryptoError::RaiseException(aMsg);
    case TSSLErrorOutcome::UnderlyingCryptoCode:
        EIdOSSLUnderlyingCryptoError::RaiseExceptionCode(aOutcome.CryptoCode, aMsg);
    case TSSLErrorOutcome::SocketError: {
        // OpenSSL read or wrote the socket itself: errno holds what the system said.
        int err = errno;
        TIdStack::RaiseSocketError(TIdStack::WSTranslateErrno(err));
    }
    case TSSLErrorOutcome::Own:
        break;
    }
    // Only an outcome that carries its own message gets here.
    throw EIdOpenSSLAPISSLError(aOutcome.Message);
}

} // namespace detail

// ---------------------------------------------------------------------------------------------------
// Hashing back end.

bool OpenSSLGetFIPSMode() {
    // A library without this function, such as 3.x, which dropped it, counts as not being in FIPS
    // mode.
    return FIPS_mode && FIPS_mode() != 0;
}

// True only if the library reports that the change was made. A missing function or a refusal gives
// false, also when the mode is being switched off.
bool OpenSSLSetFIPSMode(bool aMode) {
    return FIPS_mode_set && FIPS_mode_set(aMode ? 1 : 0) == 1;
}

// Tests the three functions that start, feed and finish a digest. Whether a certain algorithm
// exists is a separate question, answered by OpenSSLIsHashAvail.
bool OpenSSLIsHashingIntfAvail() {
    return EVP_DigestInit_ex && EVP_DigestUpdate && EVP_DigestFinal_ex;
}

namespace {
// Fn is the address of the pointer variable and not its value, so the entry reflects what is bound
// at the moment of use. It therefore takes two steps to call: read the variable, test it, then
// call it.
struct TDigestInfo {
    const EVP_MD* (**Fn)();
    size_t Size;
    size_t Block;
};
// Sizes are in bytes: SHA-256 gives 32 with blocks of 64, while SHA-384 and SHA-512 work on blocks
// of 128. The sizes are fixed here, so they are known even without a loaded library.
TDigestInfo DigestInfo(TIdOpenSSLDigest d) {
    switch (d) {
    case TIdOpenSSLDigest::MD4:
        return {&EVP_md4, 16, 64};
    case TIdOpenSSLDigest::MD5:
        return {&EVP_md5, 16, 64};
    case TIdOpenSSLDigest::SHA1:
        return {&EVP_sha1, 20, 64};
    case TIdOpenSSLDigest::SHA224:
        return {&EVP_sha224, 28, 64};
    case TIdOpenSSLDigest::SHA256:
        return {&EVP_sha256, 32, 64};
    case TIdOpenSSLDigest::SHA384:
        return {&EVP_sha384, 48, 128};
    case TIdOpenSSLDigest::SHA512:
        return {&EVP_sha512, 64, 128};
    }
    // For a value outside the enumeration, which then acts as SHA-256.
    return {&EVP_sha256, 32, 64};
}
} // namespace

bool OpenSSLIsHashAvail(TIdOpenSSLDigest aDigest) {
    // Fn itself is not null, as it points at a global variable; what is tested is whether the
    // loader filled that variable.
    return *DigestInfo(aDigest).Fn != nullptr;
}

bool OpenSSLIsHMACIntfAvail() {
    // Only a 1.0 library exports the HMAC context functions; the pack's own HMAC serves the others.
    return false;
}

// Throws when the digest cannot be started, so a constructed object is ready for Update. OpenSSL
// must be loaded before the first one is created.
TIdHashOpenSSL::TIdHashOpenSSL(TIdOpenSSLDigest aDigest) : FDigest(aDigest) {
    Init();
}

TIdHashOpenSSL::~TIdHashOpenSSL() {
    Release();
}

size_t TIdHashOpenSSL::HashSize() const {
    return DigestInfo(FDigest).Size;
}
size_t TIdHashOpenSSL::BlockSize() const {
    return DigestInfo(FDigest).Block;
}

// May be called repeatedly: without a context it does nothing. The release function has to match
// the one Init allocated with, and the order of the tests is the same in both, so new goes with
// free and create with destroy.
void TIdHashOpenSSL::Release() {
    if (!FContext) return;
    if (EVP_MD_CTX_free)
        EVP_MD_CTX_free(FContext);
    else if (EVP_MD_CTX_destroy)
        EVP_MD_CTX_destroy(FContext);
    FContext = nullptr;
}

// Starts a new digest and drops whatever an earlier one had collected. This is also how the object
// is reset after Final.
void TIdHashOpenSSL::Init() {
    Release();
    auto info = DigestInfo(FDigest);
    // Covers two cases: the digest functions are not bound, or this library lacks the algorithm.
    // The test must come before the function is called below.
    if (!OpenSSLIsHashingIntfAvail() || !*info.Fn) throw EIdDigestInitEx("EVP_DigestInit_ex error");
    // A 1.0 context is allocated by the library itself: its size differs between 32- and 64-bit builds.
    if (EVP_MD_CTX_new)
        FContext = EVP_MD_CTX_new();
    else if (EVP_MD_CTX_create)
        FContext = EVP_MD_CTX_create();
    if (!FContext) EIdDigestInitEx::RaiseException("EVP_DigestInit_ex error");
    // Fetches the algorithm through the variable and starts the digest with the default
    // implementation, which the null argument selects.
    if (EVP_DigestInit_ex(FContext, (*info.Fn)(), nullptr) != 1) {
        // Leaves no half-prepared context behind: FContext is null again, so a later Update or
        // Final tries a fresh start.
        Release();
        EIdDigestInitEx::RaiseException("EVP_DigestInit_ex error");
    }
}

void TIdHashOpenSSL::Update(const uint8_t* aData, size_t aLength) {
    // A context is missing here only when an earlier restart failed, for instance the one at the
    // end of Final.
    if (!FContext) Init();
    // Returning early means that aData may be null for an empty piece, and the digest stays
    // unchanged.
    if (aLength == 0) return;
    if (EVP_DigestUpdate(FContext, aData, aLength) != 1)
        EIdDigestInitEx::RaiseException("EVP_DigestUpdate error");
}

TBytes TIdHashOpenSSL::Final() {
    // Calling Final with no Update before it is valid and gives the digest of empty input.
    if (!FContext) Init();
    // 64 bytes fit the longest digest in the table, SHA-512. A longer algorithm would need a
    // larger buffer.
    unsigned char buf[64] = {};
    unsigned int len = 0;
    int r = EVP_DigestFinal_ex(FContext, buf, &len);
    // Done before the result is checked, so the context is freed on failure too. A finished
    // context cannot take more data in any case.
    Release();
    if (r != 1) EIdDigestFinalEx::RaiseException("EVP_DigestFinal_ex error");
    // Takes the length the library reported, 20 for SHA-1 for example, but no more than the buffer
    // holds.
    TBytes out(buf, buf + std::min<size_t>(len, sizeof buf));
    // Makes the object ready for the next message. If this restart throws, the digest just
    // computed is not returned.
    Init();
    return out;
}

} // namespace wyn
