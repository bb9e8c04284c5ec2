#pragma once

#include "platform/browser_cookie_stores.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace velmira {

// A scheme of the program's own that the embedded browser serves. The
// engine learns custom schemes only before its first object exists, so each
// is declared up front and handed over when the engine is loaded.
struct WebSchemeDefinition {
    enum class Syntax { Host, Path };
    enum Flag {
        Local = 0x1,              // may load nothing from the network
        LocalAccessAllowed = 0x2, // may load other local-scheme addresses
        Secure = 0x4,             // counts as a secure context
    };
    QByteArray name;
    Syntax syntax = Syntax::Host;
    int flags = 0;
    // Every request fails on the program's browser profiles, so a navigation
    // to such an address reaches the view's navigation decision (and its
    // refusal) instead of the engine replacing the page by its own.
    bool refusedEverywhere = false;
};

// The scheme of the program's own links ("velmira"), which pages such as the
// campus map navigate to in order to report events; declared refused
// everywhere.
inline constexpr char kAppLinkScheme[] = "velmira";
void registerAppLinkScheme();

// What a scheme handler answers for one request; no answer fails the request
// as not found.
struct WebSchemeReply {
    QByteArray contentType;
    QByteArray body;
};
using WebSchemeServe = std::function<std::optional<WebSchemeReply>(const QUrl &url, const QByteArray &method)>;

// Chromium will not start its sandbox for the root user: the first page
// would end the process. Run as root, the engine is told to go without it
// and standard error says so, unless the environment already decided
// (QTWEBENGINE_DISABLE_SANDBOX, or --no-sandbox in QTWEBENGINE_CHROMIUM_FLAGS).
// Acts only before the engine starts; loading the engine calls it.
void prepareWebEngineSandbox();

// The embedded browser's engine, behind a library of its own that is loaded
// only when the first web view needs it: linking the engine into the
// program costs start-up time and memory on every launch, also for users
// who never open a web page.
class WebEngineRuntime : public BrowserCookieStores {
public:
    // Adds a scheme to those handed to the engine when it loads; after that
    // it is too late and the call only warns. Declaring one twice is harmless.
    static void declareScheme(const WebSchemeDefinition &scheme);

    // The engine, loaded on the first call; nullptr (with a warning) when its
    // library cannot be loaded.
    static WebEngineRuntime *load();
    // The engine if something has loaded it, else nullptr. Before that no
    // page has run, so the engine holds no cookie and no cache of ours.
    static WebEngineRuntime *loaded();

    // The profile views share (its logins last while the program runs), or
    // the one of ephemeral sessions, without an HTTP cache; both off the
    // record. The objects are the engine's Qt Quick profiles.
    virtual QObject *profile(bool ephemeral) = 0;
    virtual BrowserCookieStore &store(bool ephemeral) = 0;
    virtual void clearHttpCache(QObject *profile) = 0;
    // Serves `scheme` on `profile` (any Qt Quick profile of the engine) from
    // `serve`, unless the profile already has a handler for it.
    virtual void installSchemeHandler(QObject *profile, const QByteArray &scheme, WebSchemeServe serve) = 0;

protected:
    WebEngineRuntime() = default;
};

// Held by each item that shows a web view, for as long as it lives. A second
// after the last one went, the engine's memory that no page uses any more is
// handed back: the allocator's free memory and the engine's code pages. The
// engine itself cannot be unloaded once it ran.
class WebViewPresence {
public:
    WebViewPresence();
    ~WebViewPresence();
    WebViewPresence(const WebViewPresence &) = delete;
    WebViewPresence &operator=(const WebViewPresence &) = delete;

    static int liveCount();
};

// The browser's cookie stores for the session hub: deletes through the
// engine once it is loaded and does nothing before, without loading it.
std::shared_ptr<BrowserCookieStores> loadedBrowserCookieStores();

// The URL a stored cookie belongs to: its scheme by the secure flag, its
// domain without the leading "." and its path. The engine deletes a cookie
// only when told where it belongs.
inline QUrl cookieUrl(const QNetworkCookie &cookie)
{
    QString host = cookie.domain();
    if (host.startsWith(u'.'))
        host.remove(0, 1);
    const QString path = cookie.path().isEmpty() ? QStringLiteral("/") : cookie.path();
    return QUrl((cookie.isSecure() ? QStringLiteral("https://") : QStringLiteral("http://")) + host + path);
}

} // namespace velmira

// The one symbol the engine's library exports: it registers `schemes` with
// the engine and returns the runtime, made once.
extern "C" {
using VelmiraWebEngineRuntimeEntry = velmira::WebEngineRuntime *(*)(const QList<velmira::WebSchemeDefinition> *schemes);
}
