#pragma once

#include <QByteArray>
#include <QString>

#include <curl/curl.h>

#include <vector>

namespace velmira {

// libcurl as the HTTP transport calls it. libcurl and the TLS, LDAP, SSH and
// HTTP/2 libraries it needs in turn would cost every start, also the login
// screen's, which sends nothing before it shows: they are linked by a library
// of the program's own (velmira_curl_bridge), loaded on the transport's first
// request, which hands out its functions here.
struct CurlFunctions {
    decltype(&::curl_easy_cleanup) curl_easy_cleanup;
    decltype(&::curl_easy_getinfo) curl_easy_getinfo;
    decltype(&::curl_easy_init) curl_easy_init;
    decltype(&::curl_easy_pause) curl_easy_pause;
    decltype(&::curl_easy_setopt) curl_easy_setopt;
    decltype(&::curl_easy_strerror) curl_easy_strerror;
    decltype(&::curl_global_init) curl_global_init;
    decltype(&::curl_multi_add_handle) curl_multi_add_handle;
    decltype(&::curl_multi_cleanup) curl_multi_cleanup;
    decltype(&::curl_multi_info_read) curl_multi_info_read;
    decltype(&::curl_multi_init) curl_multi_init;
    decltype(&::curl_multi_remove_handle) curl_multi_remove_handle;
    decltype(&::curl_multi_setopt) curl_multi_setopt;
    decltype(&::curl_multi_socket_action) curl_multi_socket_action;
    decltype(&::curl_slist_append) curl_slist_append;
    decltype(&::curl_slist_free_all) curl_slist_free_all;
    decltype(&::curl_version_info) curl_version_info;
    // Adds `anchors` (DER certificates) to the trust store of libcurl's TLS
    // context `sslContext` (an SSL_CTX of the OpenSSL libcurl runs on). An
    // anchor that does not parse is left out.
    void (*add_trust_anchors)(void *sslContext, const std::vector<QByteArray> &anchors);
};

// The functions, the bridge loaded on the first call; nullptr when it cannot
// be (libcurl or OpenSSL missing), and libcurlError() says why.
const CurlFunctions *libcurl();
QString libcurlError();

} // namespace velmira
