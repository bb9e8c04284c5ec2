#include "core/curl_runtime.h"

#include "core/loadable_library.h"

namespace velmira {

namespace {

struct Loaded {
    const CurlFunctions *functions = nullptr;
    QString failure;
};

const Loaded &loaded()
{
    // A function-local static: the first requests of several threads load
    // the bridge once.
    static const Loaded bridge = [] {
        Loaded result;
        const auto entry = reinterpret_cast<VelmiraCurlFunctionsEntry>(
            resolveLoadableLibraryEntry(QStringLiteral("velmira_curl_bridge"), "velmira_curl_functions",
                                        &result.failure));
        if (entry)
            result.functions = entry();
        return result;
    }();
    return bridge;
}

} // namespace

const CurlFunctions *libcurl()
{
    return loaded().functions;
}

QString libcurlError()
{
    return loaded().failure;
}

} // namespace velmira
