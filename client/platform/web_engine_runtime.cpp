/*
 * Loads the library around the browser engine on first demand and keeps the one runtime it
 * returns, together with the schemes to hand over and the number of live web views. Schemes are
 * collected first; load() then closes the list, settles the sandbox and calls the library's entry.
 * Callers that must not start the engine ask loaded() instead. The last view to go starts a
 * delayed release of memory on a worker. The shared state has no lock, so its users belong on one
 * thread.
 */
#include "platform/web_engine_runtime.h"
#include "core/worker_job.h"

#include "core/loadable_library.h"
#include "core/logging.h"
#include "platform/process_memory.h"

#include <QCoreApplication>
#include <QTimer>
#include <QtDebug>

#include <algorithm>
#include <string_view>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace velmira {

namespace {

// Must equal the name the library exports, as it is looked up by text at run time.
constexpr char kEntryName[] = "velmira_web_engine_runtime";
constexpr char kLibraryName[] = "velmira_web_engine_bridge";

struct RuntimeState {
    QList<WebSchemeDefinition> schemes;
    WebEngineRuntime *runtime = nullptr;
    // True with a null runtime means that loading failed; it is not tried again.
    bool attempted = false;
    int liveViews = 0;
};

// The engine ends a closed page's renderer and frees its objects a moment
// after the view item went.
constexpr int kReleaseAfterLastViewMs = 1000;

RuntimeState &state()
{
    static RuntimeState instance;
    return instance;
}

class LoadedCookieStores final : public BrowserCookieStores {
public:
    void deleteCookies(const std::function<bool(const QString &domain)> &matches) override
    {
        if (WebEngineRuntime *runtime = WebEngineRuntime::loaded())
            runtime->deleteCookies(matches);
    }
};

// The engine's libraries and those loaded with it or after it (on Linux the
// engine uses the system's copies of NSS, SQLite and the like).
std::set<std::string> engineLibraries()
{
    const std::vector<std::string> libraries = loadedLibraries();
    const auto engine = std::find_if(libraries.begin(), libraries.end(), [](const std::string &path) {
        // Without a separator the search gives npos, and npos + 1 is 0, so the whole path counts
        // as the name.
        const std::string_view name = std::string_view(path).substr(path.find_last_of("/\\") + 1);
        return name.starts_with("libQt6WebEngine") || name.starts_with("Qt6WebEngine");
    });
    // Relies on the list being in load order: of libc, libQt6WebEngineCore and libnss3 the last
    // two are returned. Without an engine library the set is empty.
    return {engine, libraries.end()};
}

} // namespace

void prepareWebEngineSandbox()
{
#ifdef Q_OS_UNIX
    if (::geteuid() != 0 || qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX")
        || qgetenv("QTWEBENGINE_CHROMIUM_FLAGS").contains("--no-sandbox"))
        return;
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    qCWarning(lcPlatform, "web engine: running as root, so the embedded browser runs without its sandbox; "
             "start the program as a normal user to keep the sandbox");
#endif
}

void WebEngineRuntime::declareScheme(const WebSchemeDefinition &scheme)
{
    RuntimeState &s = state();
    // Checked before the warning, so repeating a known scheme stays silent even after loading.
    for (const WebSchemeDefinition &known : s.schemes) {
        if (known.name == scheme.name)
            return;
    }
    if (s.attempted) {
        qCWarning(lcPlatform, "web engine: scheme %s declared after the engine was loaded", scheme.name.constData());
        return;
    }
    s.schemes.append(scheme);
}

void registerAppLinkScheme()
{
    WebEngineRuntime::declareScheme({QByteArray(kAppLinkScheme), WebSchemeDefinition::Syntax::Host, 0, true});
}

WebEngineRuntime *WebEngineRuntime::load()
{
    RuntimeState &s = state();
    if (s.attempted)
        return s.runtime;
    s.attempted = true;
    prepareWebEngineSandbox();
    QString failure;
    const auto entry = reinterpret_cast<VelmiraWebEngineRuntimeEntry>(
        resolveLoadableLibraryEntry(QLatin1StringView(kLibraryName), kEntryName, &failure));
    if (!entry) {
        qCWarning(lcPlatform).noquote() << "web engine: cannot load the browser engine:" << failure;
        return nullptr;
    }
    // The list lives in static state, so the pointer stays valid after the call.
    s.runtime = entry(&s.schemes);
    return s.runtime;
}

WebEngineRuntime *WebEngineRuntime::loaded()
{
    return state().runtime;
}

WebViewPresence::WebViewPresence()
{
    ++state().liveViews;
}

WebViewPresence::~WebViewPresence()
{
    if (--state().liveViews > 0 || !WebEngineRuntime::loaded() || !QCoreApplication::instance())
        return;
    QTimer::singleShot(kReleaseAfterLastViewMs, QCoreApplication::instance(), [] {
        // A view opened during the delay still needs this memory; its own end will start another
        // release.
        if (state().liveViews > 0)
            return;
        // Reading the process's mappings takes a few milliseconds: not on
        // the thread that draws.
        startOnWorker(
            [] {
                releaseFreedMemory();
                releaseFilePages(engineLibraries());
            },
            lcPlatform, "releasing the browser engine's memory");
    });
}

int WebViewPresence::liveCount()
{
    return state().liveViews;
}

std::shared_ptr<BrowserCookieStores> loadedBrowserCookieStores()
{
    static const auto stores = std::make_shared<LoadedCookieStores>();
    return stores;
}

} // namespace velmira
