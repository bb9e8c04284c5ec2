/*
 * Keeps the browser engine's two profiles, the default one and an off-the-record one without an
 * HTTP cache, and beside each a list of its cookies. The first request for a profile or a store
 * builds the whole set through ensure(). From then on the engine's signals alone change a mirror's
 * list; setting or deleting a cookie only asks the engine and waits for its report. Deletion by
 * domain walks those lists and hands each match back with the URL it belongs to. The link scheme
 * must be registered before the profiles are made, since the refusing handler is installed only
 * for a scheme the engine knows.
 */
#include "platform/web_engine_cookie_stores.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QQuickWebEngineProfile>
#include <QWebEngineCookieStore>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>

namespace velmira {

namespace {

// Fails every request for the program's own links: without a handler the
// engine would replace the page by its "blocked" page.
class RefusingAppLinkHandler final : public QWebEngineUrlSchemeHandler {
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob *job) override { job->fail(QWebEngineUrlRequestJob::RequestDenied); }
};

void refuseAppLinks(QQuickWebEngineProfile *profile, QObject *owner)
{
    // An unknown scheme comes back as a default one with an empty name, so comparing the names
    // tells whether it was registered.
    if (QWebEngineUrlScheme::schemeByName(kAppLinkScheme).name() != kAppLinkScheme)
        return; // not registered in this process: such links never get this far
    if (!profile->urlSchemeHandler(kAppLinkScheme))
        profile->installUrlSchemeHandler(kAppLinkScheme, new RefusingAppLinkHandler(owner));
}

// Value and expiry are left out on purpose, so a renewed cookie matches its older entry. The
// leading dot counts: a domain cookie and a host-only cookie of one host stay two entries.
bool sameCookie(const QNetworkCookie &a, const QNetworkCookie &b)
{
    return a.name() == b.name() && a.domain().compare(b.domain(), Qt::CaseInsensitive) == 0 && a.path() == b.path();
}

} // namespace

QUrl cookieUrl(const QNetworkCookie &cookie)
{
    QString host = cookie.domain();
    if (host.startsWith(u'.'))
        host.remove(0, 1);
    const QString path = cookie.path().isEmpty() ? QStringLiteral("/") : cookie.path();
    return QUrl((cookie.isSecure() ? QStringLiteral("https://") : QStringLiteral("http://")) + host + path);
}

WebEngineCookieMirror::WebEngineCookieMirror(QWebEngineCookieStore *store, QObject *parent)
    : QObject(parent), m_store(store)
{
    // Connected before the load, because the stored cookies arrive through cookieAdded as well.
    connect(store, &QWebEngineCookieStore::cookieAdded, this, &WebEngineCookieMirror::added);
    connect(store, &QWebEngineCookieStore::cookieRemoved, this, &WebEngineCookieMirror::removed);
    store->loadAllCookies();
}

void WebEngineCookieMirror::setCookie(const QNetworkCookie &cookie, const QUrl &url)
{
    if (m_store)
        m_store->setCookie(cookie, url);
}

void WebEngineCookieMirror::deleteCookie(const QNetworkCookie &cookie, const QUrl &url)
{
    if (!m_store)
        return;
    // Worked out from the untouched cookie: the domain it needs may be cleared just below.
    const QUrl where = url.isEmpty() ? cookieUrl(cookie) : url;
    // The engine reports a host-only cookie with its host as the domain, but
    // a cookie handed back with a domain is a domain cookie: without one it
    // names the host-only cookie again.
    QNetworkCookie target = cookie;
    if (!target.domain().startsWith(u'.'))
        target.setDomain(QString());
    m_store->deleteCookie(target, where);
    // The engine's delete misses some cookies; one that has expired replaces
    // them in any case.
    target.setExpirationDate(QDateTime::fromSecsSinceEpoch(1, Qt::UTC));
    m_store->setCookie(target, where);
}

void WebEngineCookieMirror::added(const QNetworkCookie &cookie)
{
    // A cookie set again replaces its entry in place, so the list holds no duplicates.
    for (QNetworkCookie &known : m_cookies) {
        if (sameCookie(known, cookie)) {
            known = cookie;
            return;
        }
    }
    m_cookies.append(cookie);
}

void WebEngineCookieMirror::removed(const QNetworkCookie &cookie)
{
    m_cookies.removeIf([&](const QNetworkCookie &known) { return sameCookie(known, cookie); });
}

WebEngineProfiles &WebEngineProfiles::instance()
{
    static WebEngineProfiles profiles;
    return profiles;
}

void registerAppLinkScheme()
{
    if (QWebEngineUrlScheme::schemeByName(kAppLinkScheme).name() == kAppLinkScheme)
        return;
    QWebEngineUrlScheme scheme(kAppLinkScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    QWebEngineUrlScheme::registerScheme(scheme);
}

std::shared_ptr<BrowserCookieStores> WebEngineProfiles::shared()
{
    // The empty deleter leaves the static object alone when the last shared pointer goes.
    return std::shared_ptr<BrowserCookieStores>(&instance(), [](BrowserCookieStores *) {});
}

void WebEngineProfiles::ensure()
{
    // The shared mirror stands for the whole set, as everything below is made in the same call.
    if (m_sharedMirror)
        return;
    QObject *owner = QCoreApplication::instance();
    QQuickWebEngineProfile *shared = QQuickWebEngineProfile::defaultProfile();
    m_sharedMirror = new WebEngineCookieMirror(shared->cookieStore(), owner);
    m_ephemeral = new QQuickWebEngineProfile(owner);
    m_ephemeral->setOffTheRecord(true);
    m_ephemeral->setHttpCacheType(QQuickWebEngineProfile::NoCache);
    m_ephemeralMirror = new WebEngineCookieMirror(m_ephemeral->cookieStore(), owner);
    refuseAppLinks(shared, owner);
    refuseAppLinks(m_ephemeral, owner);
}

QQuickWebEngineProfile *WebEngineProfiles::profile(bool ephemeral)
{
    ensure();
    return ephemeral ? m_ephemeral.data() : QQuickWebEngineProfile::defaultProfile();
}

BrowserCookieStore &WebEngineProfiles::store(bool ephemeral)
{
    ensure();
    return ephemeral ? *m_ephemeralMirror : *m_sharedMirror;
}

void WebEngineProfiles::deleteCookies(const std::function<bool(const QString &domain)> &matches)
{
    // No view has run yet: the engine holds no cookie of ours.
    for (WebEngineCookieMirror *mirror : {m_sharedMirror.data(), m_ephemeralMirror.data()}) {
        if (!mirror)
            continue;
        // cookies() returns a copy of the list, so removals the engine reports meanwhile cannot
        // disturb this loop.
        for (const QNetworkCookie &cookie : mirror->cookies()) {
            QString domain = cookie.domain();
            if (domain.startsWith(u'.'))
                domain.remove(0, 1);
            // The matcher sees ".Mail.Campus" as "mail.campus", while deleteCookie gets the cookie
            // with its dot, by which it tells domain cookies from host-only ones.
            if (matches(domain.toLower()))
                mirror->deleteCookie(cookie, cookieUrl(cookie));
        }
    }
}

} // namespace velmira
