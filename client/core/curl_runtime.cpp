/*
 * Loads the curl bridge library at most once, then hands out either its runtime object or the
 * reason it failed.
 */
#include "core/curl_runtime.h"

#include "core/loadable_library.h"

namespace velmira {

namespace {

const LoadedObject<CurlRuntime> &loaded()
{
    // Initialised once even when threads race here; a failure it returned is kept too, so later
    // calls do not retry.
    static const LoadedObject<CurlRuntime> bridge =
        loadLibraryObject<CurlRuntime>(QStringLiteral("velmira_curl_bridge"), "velmira_curl_runtime");
    return bridge;
}

} // namespace

CurlRuntime *CurlRuntime::load()
{
    return loaded().object;
}

QString CurlRuntime::loadFailure()
{
    return loaded().failure;
}

} // namespace velmira
