#pragma once

#include "core/runtime_library.h"

#include <curl/curl.h>

namespace velmira {

// The libcurl functions of the HTTP transport, opened on its first request:
// libcurl and the TLS, LDAP, SSH and HTTP/2 libraries it needs in turn cost
// every start, also the login screen's, which sends nothing before it shows.
struct CurlFunctions {
    VELMIRA_RUNTIME_FUNCTION(curl_easy_cleanup);
    VELMIRA_RUNTIME_FUNCTION(curl_easy_getinfo);
    VELMIRA_RUNTIME_FUNCTION(curl_easy_init);
    VELMIRA_RUNTIME_FUNCTION(curl_easy_pause);
    VELMIRA_RUNTIME_FUNCTION(curl_easy_setopt);
    VELMIRA_RUNTIME_FUNCTION(curl_easy_strerror);
    VELMIRA_RUNTIME_FUNCTION(curl_global_init);
    VELMIRA_RUNTIME_FUNCTION(curl_multi_add_handle);
    VELMIRA_RUNTIME_FUNCTION(curl_multi_cleanup);
    VELMIRA_RUNTIME_FUNCTION(curl_multi_info_read);
    VELMIRA_RUNTIME_FUNCTION(curl_multi_init);
    VELMIRA_RUNTIME_FUNCTION(curl_multi_remove_handle);
    VELMIRA_RUNTIME_FUNCTION(curl_multi_setopt);
    VELMIRA_RUNTIME_FUNCTION(curl_multi_socket_action);
    VELMIRA_RUNTIME_FUNCTION(curl_slist_append);
    VELMIRA_RUNTIME_FUNCTION(curl_slist_free_all);
    VELMIRA_RUNTIME_FUNCTION(curl_version_info);
};

// Debian's OpenSSL build of libcurl (libcurl4, soname libcurl.so.4), opened
// on the first call; nullptr when it cannot be.
const CurlFunctions *libcurl();
// Why libcurl() answered nullptr.
QString libcurlError();

} // namespace velmira
