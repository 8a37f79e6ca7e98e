// OpenSSL's own constants, read from its headers in a file of their own: the binding's header declares
// the same names, so the two never meet in one source file. Nothing here calls into OpenSSL. (The
// control commands that 3.x dropped, options 32/77 and ECDH auto 94, have no header to check against.)
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <string>
#include <utility>
#include <vector>

namespace wyn::test {

std::vector<std::pair<std::string, long long>> SystemOpenSSLConstants() {
#define K(name)                                                                                              \
    { #name, (long long)(name) }
    return {
        K(SSL_ERROR_NONE),
        K(SSL_ERROR_SSL),
        K(SSL_ERROR_WANT_READ),
        K(SSL_ERROR_WANT_WRITE),
        K(SSL_ERROR_WANT_X509_LOOKUP),
        K(SSL_ERROR_SYSCALL),
        K(SSL_ERROR_ZERO_RETURN),
        K(SSL_ERROR_WANT_CONNECT),
        K(SSL_ERROR_WANT_ACCEPT),
        K(SSL_VERIFY_NONE),
        K(SSL_VERIFY_PEER),
        K(SSL_VERIFY_FAIL_IF_NO_PEER_CERT),
        K(SSL_VERIFY_CLIENT_ONCE),
        K(SSL_VERIFY_POST_HANDSHAKE),
        K(SSL_OP_NO_SSLv3),
        K(SSL_OP_NO_TLSv1),
        K(SSL_OP_NO_TLSv1_1),
        K(SSL_OP_NO_TLSv1_2),
        K(SSL_OP_NO_TLSv1_3),
        K(SSL_MODE_AUTO_RETRY),
        K(SSL3_VERSION),
        K(TLS1_VERSION),
        K(TLS1_1_VERSION),
        K(TLS1_2_VERSION),
        K(TLS1_3_VERSION),
        K(SSL_CTRL_SET_TMP_DH),
        K(SSL_CTRL_MODE),
        K(SSL_CTRL_SET_TLSEXT_HOSTNAME),
        K(SSL_CTRL_CHAIN_CERT),
        K(SSL_CTRL_SET_MIN_PROTO_VERSION),
        K(SSL_CTRL_SET_MAX_PROTO_VERSION),
        K(SSL_CTRL_GET_MIN_PROTO_VERSION),
        K(SSL_CTRL_GET_MAX_PROTO_VERSION),
        K(TLSEXT_NAMETYPE_host_name),
        K(BIO_CTRL_INFO),
        K(BIO_CTRL_PENDING),
        K(BIO_FLAGS_SHOULD_RETRY),
        K(X509_FILETYPE_PEM),
        K(X509_FILETYPE_ASN1),
        K(X509_FILETYPE_DEFAULT),
        K(X509_L_FILE_LOAD),
        K(SSL_CB_LOOP),
        K(SSL_CB_EXIT),
        K(SSL_CB_READ),
        K(SSL_CB_WRITE),
        K(SSL_CB_ALERT),
        K(SSL_CB_READ_ALERT),
        K(SSL_CB_WRITE_ALERT),
        K(SSL_ST_CONNECT),
        K(SSL_ST_ACCEPT),
        K(SSL_CB_CONNECT_LOOP),
        K(SSL_CB_CONNECT_EXIT),
        K(SSL_CB_ACCEPT_LOOP),
        K(SSL_CB_ACCEPT_EXIT),
        K(SSL_CB_HANDSHAKE_START),
        K(SSL_CB_HANDSHAKE_DONE),
        K(SSL_TLSEXT_ERR_OK),
        K(SSL_TLSEXT_ERR_NOACK),
        K(V_ASN1_UTCTIME),
        K(V_ASN1_GENERALIZEDTIME),
        K(ERR_LIB_SYS),
        K(ERR_LIB_PEM),
        K(ERR_LIB_X509),
        K(ERR_LIB_SSL),
        K(ERR_LIB_PKCS12),
        K(PEM_R_NO_START_LINE),
        K(X509_R_CERT_ALREADY_IN_HASH_TABLE),
        K(NID_md5),
        K(NID_sha1),
        K(ERR_R_SYS_LIB),
        // The binding names the chain-clearing command after what it does with a null chain.
        {"SSL_CTRL_SET_CHAIN", SSL_CTRL_CHAIN},
    };
#undef K
}

} // namespace wyn::test
