#include "core/curl_runtime.h"

namespace velmira {

namespace {

bool bindCurl(RuntimeLibrary &curl, CurlFunctions &f)
{
    return allResolved({VELMIRA_RESOLVE(curl, f, curl_easy_cleanup),
                        VELMIRA_RESOLVE(curl, f, curl_easy_getinfo),
                        VELMIRA_RESOLVE(curl, f, curl_easy_init),
                        VELMIRA_RESOLVE(curl, f, curl_easy_pause),
                        VELMIRA_RESOLVE(curl, f, curl_easy_setopt),
                        VELMIRA_RESOLVE(curl, f, curl_easy_strerror),
                        VELMIRA_RESOLVE(curl, f, curl_global_init),
                        VELMIRA_RESOLVE(curl, f, curl_multi_add_handle),
                        VELMIRA_RESOLVE(curl, f, curl_multi_cleanup),
                        VELMIRA_RESOLVE(curl, f, curl_multi_info_read),
                        VELMIRA_RESOLVE(curl, f, curl_multi_init),
                        VELMIRA_RESOLVE(curl, f, curl_multi_remove_handle),
                        VELMIRA_RESOLVE(curl, f, curl_multi_setopt),
                        VELMIRA_RESOLVE(curl, f, curl_multi_socket_action),
                        VELMIRA_RESOLVE(curl, f, curl_slist_append),
                        VELMIRA_RESOLVE(curl, f, curl_slist_free_all),
                        VELMIRA_RESOLVE(curl, f, curl_version_info)});
}

RuntimeTable<CurlFunctions> &curlTable()
{
    static RuntimeTable<CurlFunctions> table({"libcurl.so.4"}, &bindCurl);
    return table;
}

} // namespace

const CurlFunctions *libcurl()
{
    return curlTable().get();
}

QString libcurlError()
{
    return curlTable().errorString();
}

} // namespace velmira
