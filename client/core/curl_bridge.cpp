// The library that links libcurl (Debian's OpenSSL build, libcurl4) and
// OpenSSL for the HTTP transport; the program loads it on the transport's
// first request (see core/curl_runtime.h) and never links it.
#include "core/curl_runtime.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace {

void addTrustAnchors(void *sslContext, const std::vector<QByteArray> &anchors)
{
    X509_STORE *store = SSL_CTX_get_cert_store(static_cast<SSL_CTX *>(sslContext));
    for (const QByteArray &der : anchors) {
        const auto *bytes = reinterpret_cast<const unsigned char *>(der.constData());
        if (X509 *certificate = d2i_X509(nullptr, &bytes, long(der.size()))) {
            X509_STORE_add_cert(store, certificate); // a duplicate of a system anchor is harmless
            X509_free(certificate);
        }
    }
}

} // namespace

extern "C" Q_DECL_EXPORT const velmira::CurlFunctions *velmira_curl_functions()
{
    // The names without parentheses: curl's headers make a few of them
    // type-checking macros when they are called.
    static const velmira::CurlFunctions functions{
        &curl_easy_cleanup,
        &curl_easy_getinfo,
        &curl_easy_init,
        &curl_easy_pause,
        &curl_easy_setopt,
        &curl_easy_strerror,
        &curl_global_init,
        &curl_multi_add_handle,
        &curl_multi_cleanup,
        &curl_multi_info_read,
        &curl_multi_init,
        &curl_multi_remove_handle,
        &curl_multi_setopt,
        &curl_multi_socket_action,
        &curl_slist_append,
        &curl_slist_free_all,
        &curl_version_info,
        &addTrustAnchors,
    };
    return &functions;
}
