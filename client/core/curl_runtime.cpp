#include "core/curl_runtime.h"

#include "core/loadable_library.h"

namespace velmira {

namespace {

const LoadedTable<CurlFunctions> &loaded()
{
    static const LoadedTable<CurlFunctions> bridge =
        loadLibraryTable<CurlFunctions>(QStringLiteral("velmira_curl_bridge"), "velmira_curl_functions");
    return bridge;
}

} // namespace

const CurlFunctions *libcurl()
{
    return loaded().table;
}

QString libcurlError()
{
    return loaded().failure;
}

} // namespace velmira
