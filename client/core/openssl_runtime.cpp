/*
 * Binds the OpenSSL 3 functions the client calls at run time and gathers them in one table. Two
 * tables, each made on first use, stand behind it: one is filled from libcrypto alone, the other
 * from libssl, whose binder starts with a copy of the first. openSsl() asks only the second table,
 * so libssl without a usable libcrypto counts as a failure. openSslError() goes through the same
 * pair to tell which of the two failed.
 */
#include "core/openssl_runtime.h"

namespace velmira {

namespace {

// Fills every libcrypto member of the struct and leaves SSL_CTX_get_cert_store to bindSsl(). A
// libcrypto function added to the struct needs its line here too, or its pointer is never looked
// up.
bool bindCrypto(RuntimeLibrary &crypto, OpenSslFunctions &f)
{
    return allResolved({VELMIRA_RESOLVE(crypto, f, d2i_X509),
                        VELMIRA_RESOLVE(crypto, f, X509_free),
                        VELMIRA_RESOLVE(crypto, f, X509_STORE_new),
                        VELMIRA_RESOLVE(crypto, f, X509_STORE_free),
                        VELMIRA_RESOLVE(crypto, f, X509_STORE_add_cert),
                        VELMIRA_RESOLVE(crypto, f, X509_STORE_set_default_paths),
                        VELMIRA_RESOLVE(crypto, f, X509_STORE_CTX_new),
                        VELMIRA_RESOLVE(crypto, f, X509_STORE_CTX_free),
                        VELMIRA_RESOLVE(crypto, f, X509_STORE_CTX_init),
                        VELMIRA_RESOLVE(crypto, f, X509_STORE_CTX_get0_param),
                        VELMIRA_RESOLVE(crypto, f, X509_STORE_CTX_get_error),
                        VELMIRA_RESOLVE(crypto, f, X509_VERIFY_PARAM_set1_host),
                        VELMIRA_RESOLVE(crypto, f, X509_VERIFY_PARAM_set_purpose),
                        VELMIRA_RESOLVE(crypto, f, X509_verify_cert),
                        VELMIRA_RESOLVE(crypto, f, X509_verify_cert_error_string),
                        VELMIRA_RESOLVE(crypto, f, OPENSSL_sk_new_null),
                        VELMIRA_RESOLVE(crypto, f, OPENSSL_sk_push),
                        VELMIRA_RESOLVE(crypto, f, OPENSSL_sk_pop_free),
                        VELMIRA_RESOLVE(crypto, f, EVP_PKEY_CTX_new_from_name),
                        VELMIRA_RESOLVE(crypto, f, EVP_PKEY_CTX_new_from_pkey),
                        VELMIRA_RESOLVE(crypto, f, EVP_PKEY_CTX_free),
                        VELMIRA_RESOLVE(crypto, f, EVP_PKEY_encrypt_init),
                        VELMIRA_RESOLVE(crypto, f, EVP_PKEY_encrypt),
                        VELMIRA_RESOLVE(crypto, f, EVP_PKEY_fromdata_init),
                        VELMIRA_RESOLVE(crypto, f, EVP_PKEY_fromdata),
                        VELMIRA_RESOLVE(crypto, f, EVP_PKEY_public_check),
                        VELMIRA_RESOLVE(crypto, f, EVP_PKEY_up_ref),
                        VELMIRA_RESOLVE(crypto, f, EVP_PKEY_free),
                        VELMIRA_RESOLVE(crypto, f, OSSL_PARAM_construct_utf8_string),
                        VELMIRA_RESOLVE(crypto, f, OSSL_PARAM_construct_octet_string),
                        VELMIRA_RESOLVE(crypto, f, OSSL_PARAM_construct_end)});
}

// libssl lives beside libcrypto and needs it: the crypto table is bound
// first, then the one libssl function is added from libssl's own handle.
bool bindSsl(RuntimeLibrary &ssl, OpenSslFunctions &f);

RuntimeTable<OpenSslFunctions> &cryptoTable()
{
    static RuntimeTable<OpenSslFunctions> table({"libcrypto.so.3"}, &bindCrypto);
    return table;
}

bool bindSsl(RuntimeLibrary &ssl, OpenSslFunctions &f)
{
    const OpenSslFunctions *crypto = cryptoTable().get();
    if (!crypto)
        return false;
    // The copy overwrites the whole struct, so it must come before the lookup below; made
    // afterwards, it would replace the libssl pointer with the one bindCrypto() never set.
    f = *crypto;
    return VELMIRA_RESOLVE(ssl, f, SSL_CTX_get_cert_store);
}

RuntimeTable<OpenSslFunctions> &sslTable()
{
    static RuntimeTable<OpenSslFunctions> table({"libssl.so.3"}, &bindSsl);
    return table;
}

} // namespace

const OpenSslFunctions *openSsl()
{
    return sslTable().get();
}

QString openSslError()
{
    // libcrypto is asked first because its absence also makes bindSsl() fail, and the reason then
    // lies with the first table.
    if (!cryptoTable().get())
        return cryptoTable().errorString();
    return sslTable().errorString();
}

} // namespace velmira
