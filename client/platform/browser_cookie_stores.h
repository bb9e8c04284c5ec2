#pragma once

#include <QList>
#include <QNetworkCookie>
#include <QString>
#include <QUrl>

#include <functional>

namespace velmira {

// One cookie store of the embedded browser. The browser's own store answers
// neither a set nor a delete, so neither does this; `cookies` is what the
// store has reported so far, in the order it first reported each cookie.
// Host-only cookies carry the bare host as their domain, domain cookies a
// leading ".".
class BrowserCookieStore {
public:
    virtual ~BrowserCookieStore() = default;
    // `url` names the host and scheme a cookie without a domain belongs to.
    virtual void setCookie(const QNetworkCookie &cookie, const QUrl &url) = 0;
    virtual void deleteCookie(const QNetworkCookie &cookie, const QUrl &url) = 0;
    virtual QList<QNetworkCookie> cookies() const = 0;
};

// Every cookie store of the embedded browser, for the session hub: at logout
// it removes the signed-in user's cookies wherever a page left them.
class BrowserCookieStores {
public:
    virtual ~BrowserCookieStores() = default;
    // Deletes, from every store, each cookie whose domain (without its
    // leading ".") `matches` accepts.
    virtual void deleteCookies(const std::function<bool(const QString &domain)> &matches) = 0;
};

// The domain a cookie belongs to, lower case without a leading ".": true when
// it is `host` itself, or `domain` or one of its subdomains.
inline bool cookieDomainWithin(const QString &cookieDomain, const QString &host, const QString &domain)
{
    const QString bare = (cookieDomain.startsWith(u'.') ? cookieDomain.mid(1) : cookieDomain).toLower();
    if (!host.isEmpty() && bare == host.toLower())
        return true;
    if (domain.isEmpty())
        return false;
    const QString wide = domain.toLower();
    return bare == wide || bare.endsWith(u'.' + wide);
}

} // namespace velmira
