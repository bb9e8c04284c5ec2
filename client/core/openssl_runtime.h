#pragma once

#include "core/runtime_library.h"

#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace velmira {

// The OpenSSL functions the program calls itself (certificate checks of the
// mail and web connections, the sign-in password's SM2 encryption), opened on
// first use. The macros and inline helpers of OpenSSL's headers (sk_X509_*
// and the like) call the library directly: use the OPENSSL_sk_* entries.
struct OpenSslFunctions {
    // libcrypto
    VELMIRA_RUNTIME_FUNCTION(d2i_X509);
    VELMIRA_RUNTIME_FUNCTION(X509_free);
    VELMIRA_RUNTIME_FUNCTION(X509_STORE_new);
    VELMIRA_RUNTIME_FUNCTION(X509_STORE_free);
    VELMIRA_RUNTIME_FUNCTION(X509_STORE_add_cert);
    VELMIRA_RUNTIME_FUNCTION(X509_STORE_set_default_paths);
    VELMIRA_RUNTIME_FUNCTION(X509_STORE_CTX_new);
    VELMIRA_RUNTIME_FUNCTION(X509_STORE_CTX_free);
    VELMIRA_RUNTIME_FUNCTION(X509_STORE_CTX_init);
    VELMIRA_RUNTIME_FUNCTION(X509_STORE_CTX_get0_param);
    VELMIRA_RUNTIME_FUNCTION(X509_STORE_CTX_get_error);
    VELMIRA_RUNTIME_FUNCTION(X509_VERIFY_PARAM_set1_host);
    VELMIRA_RUNTIME_FUNCTION(X509_VERIFY_PARAM_set_purpose);
    VELMIRA_RUNTIME_FUNCTION(X509_verify_cert);
    VELMIRA_RUNTIME_FUNCTION(X509_verify_cert_error_string);
    VELMIRA_RUNTIME_FUNCTION(OPENSSL_sk_new_null);
    VELMIRA_RUNTIME_FUNCTION(OPENSSL_sk_push);
    VELMIRA_RUNTIME_FUNCTION(OPENSSL_sk_pop_free);
    VELMIRA_RUNTIME_FUNCTION(EVP_PKEY_CTX_new_from_name);
    VELMIRA_RUNTIME_FUNCTION(EVP_PKEY_CTX_new_from_pkey);
    VELMIRA_RUNTIME_FUNCTION(EVP_PKEY_CTX_free);
    VELMIRA_RUNTIME_FUNCTION(EVP_PKEY_encrypt_init);
    VELMIRA_RUNTIME_FUNCTION(EVP_PKEY_encrypt);
    VELMIRA_RUNTIME_FUNCTION(EVP_PKEY_fromdata_init);
    VELMIRA_RUNTIME_FUNCTION(EVP_PKEY_fromdata);
    VELMIRA_RUNTIME_FUNCTION(EVP_PKEY_public_check);
    VELMIRA_RUNTIME_FUNCTION(EVP_PKEY_up_ref);
    VELMIRA_RUNTIME_FUNCTION(EVP_PKEY_free);
    VELMIRA_RUNTIME_FUNCTION(OSSL_PARAM_construct_utf8_string);
    VELMIRA_RUNTIME_FUNCTION(OSSL_PARAM_construct_octet_string);
    VELMIRA_RUNTIME_FUNCTION(OSSL_PARAM_construct_end);
    // libssl
    VELMIRA_RUNTIME_FUNCTION(SSL_CTX_get_cert_store);
};

// OpenSSL 3 (Debian's libssl3), opened on the first call; nullptr when it
// cannot be, and whoever needed it fails closed (no connection is trusted,
// no password is sent).
const OpenSslFunctions *openSsl();
// Why openSsl() answered nullptr.
QString openSslError();

} // namespace velmira
