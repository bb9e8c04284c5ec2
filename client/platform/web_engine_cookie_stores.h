#pragma once

#include "platform/browser_cookie_stores.h"

#include <QList>
#include <QNetworkCookie>
#include <QObject>
#include <QPointer>

#include <memory>

class QQuickWebEngineProfile;
class QWebEngineCookieStore;

namespace velmira {

// The scheme of the program's own links ("velmira"), which pages such as the
// campus map navigate to in order to report events. The engine learns a
// scheme only before any of its objects exists: call before the application
// object. Every profile answers these links with a refusal, so a navigation
// to one reaches the view's navigation decision (and its refusal) instead
// of replacing the page.
void registerAppLinkScheme();
inline constexpr char kAppLinkScheme[] = "velmira";

// The URL a stored cookie belongs to: its scheme by the secure flag, its
// domain without the leading "." and its path. The engine deletes a cookie
// only when told where it belongs.
QUrl cookieUrl(const QNetworkCookie &cookie);

// One profile's cookie store, mirrored: the engine cannot list the cookies
// of a URL, so the mirror follows every cookie the store adds or removes,
// starting from the cookies it held when the mirror was made.
class WebEngineCookieMirror final : public QObject, public BrowserCookieStore {
    Q_OBJECT
public:
    explicit WebEngineCookieMirror(QWebEngineCookieStore *store, QObject *parent = nullptr);

    void setCookie(const QNetworkCookie &cookie, const QUrl &url) override;
    void deleteCookie(const QNetworkCookie &cookie, const QUrl &url) override;
    QList<QNetworkCookie> cookies() const override { return m_cookies; }

private:
    void added(const QNetworkCookie &cookie);
    void removed(const QNetworkCookie &cookie);

    QPointer<QWebEngineCookieStore> m_store;
    QList<QNetworkCookie> m_cookies;
};

// The browser profiles of the program. Views that keep their session share
// the engine's default profile (off the record: logins last while the
// program runs); ephemeral sessions share one more off-the-record profile
// without an HTTP cache. Nothing touches the engine before the first view
// asks for a profile.
class WebEngineProfiles final : public BrowserCookieStores {
public:
    static WebEngineProfiles &instance();
    // The same object, for owners that keep services by shared pointer.
    static std::shared_ptr<BrowserCookieStores> shared();

    QQuickWebEngineProfile *profile(bool ephemeral);
    BrowserCookieStore &store(bool ephemeral);

    void deleteCookies(const std::function<bool(const QString &domain)> &matches) override;

private:
    WebEngineProfiles() = default;
    void ensure();

    QPointer<QQuickWebEngineProfile> m_ephemeral;
    QPointer<WebEngineCookieMirror> m_sharedMirror;
    QPointer<WebEngineCookieMirror> m_ephemeralMirror;
};

} // namespace velmira
