#pragma once

#include "core/instant.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringView>
#include <QUrl>

#include <optional>

namespace velmira {

// Cookies of the client's own browser-style sessions. The jars follow their
// own acceptance and matching rules (a cookie may widen to the university's
// domain but never beyond it, Max-Age over Expires, host-only without Domain),
// which differ from QNetworkCookie's, so the Set-Cookie text is read here.

enum class CookieSameSite { Lax, Strict, None };

// "lax", "strict" or "none".
QString cookieSameSiteName(CookieSameSite sameSite);

// One Set-Cookie header line as the server sent it, attributes uninterpreted.
struct SetCookie {
    QString name;
    QString value;
    // The Domain attribute's value; none when absent.
    std::optional<QString> domain;
    // The Path attribute's value; none when absent.
    std::optional<QString> path;
    std::optional<qint64> maxAgeSeconds;
    std::optional<Instant> expires;
    bool secure = false;
    bool httpOnly = false;
    std::optional<CookieSameSite> sameSite;

    // Reads one header line. A line without "=" in its first part, or with an
    // empty name, is no cookie. Attribute names compare case-insensitively; a
    // later attribute replaces an earlier one of the same name; an attribute
    // whose value does not read (a bad date, a non-numeric Max-Age, an unknown
    // SameSite) is ignored.
    static std::optional<SetCookie> parse(QStringView line);

    // The cookies of a response's Set-Cookie header. Qt's network reply folds
    // repeated Set-Cookie headers into one value joined by line feeds; the
    // lines are split there and never on commas, since an Expires date holds
    // one. Lines that are no cookie are skipped.
    static QList<SetCookie> parseHeader(const QByteArray &folded);
    static QList<SetCookie> parseLines(const QList<QByteArray> &lines);
};

// An HTTP date as cookies carry it ("Wed, 21 Oct 2015 07:28:00 GMT" and the
// older forms), read the forgiving way browsers read Expires; none when it
// names no valid date and time.
std::optional<Instant> parseCookieDate(QStringView text);

// The matching rules shared by the client's cookie jars.
namespace cookie_rules {

// The host equals the domain or ends with "." followed by it.
bool domainMatches(QStringView host, QStringView domain);

// An empty request path counts as "/". Equal paths match; otherwise the
// request path must begin with the cookie path, and either the cookie path
// ends with "/" or the request path goes on with "/" right after it.
bool pathMatches(QStringView requestPath, QStringView cookiePath);

// The directory of the URL's path: "/" when the path does not begin with "/"
// or is "/"; else the path up to (not including) its last "/", or "/" when
// that is its first character.
QString defaultPath(const QUrl &url);

// The port a URL reaches: the explicit one, else 80 for http and 443 for
// https, else -1.
int effectivePort(const QUrl &url);

// Scheme and host equal ignoring case, and the same effective port.
bool hasSameOrigin(const QUrl &a, const QUrl &b);

} // namespace cookie_rules

// One cookie of a jar. Two stored cookies are the same cookie when name,
// domain and path are equal; a host-only and a domain cookie for the same
// host therefore replace each other.
struct StoredWebCookie {
    QString name;
    QString value;
    // Lower case without leading dots; the request host for host-only cookies.
    QString domain;
    // Always begins with "/".
    QString path;
    bool hostOnly = false;
    bool secure = false;
    bool httpOnly = false;
    std::optional<CookieSameSite> sameSite;
    // None for a cookie that lasts for the session.
    std::optional<Instant> expiresAt;

    // Accepts a cookie received from `requestUrl`, or refuses it (none). A
    // Domain attribute must cover the request host; a domain wider than the
    // host itself is allowed only within `allowedDomain`, and never when that
    // is empty. Max-Age wins over Expires.
    static std::optional<StoredWebCookie> fromCookie(const SetCookie &cookie, const QUrl &requestUrl, Instant now,
                                                     QStringView allowedDomain);

    // The expiry is set and not after now.
    bool isExpired(Instant now) const;
    // Host and scheme only: a host-only cookie needs the exact host, a domain
    // cookie a domain match; a secure cookie needs https.
    bool matchesHost(const QUrl &url) const;
    // Not expired, matchesHost and the path matches.
    bool matches(const QUrl &url, Instant now) const;
    bool hasSameIdentity(const StoredWebCookie &other) const;
};

// One cookie per name and path, the pairs in the order they first appear:
// the cookie scoped most narrowly to `host` wins (a host-only cookie of the
// host, then a domain cookie of exactly the host, then the longest domain);
// on a tie the earlier one stays. What an embedded browser, which keeps one
// cookie per name and path for a host, should be handed.
QList<StoredWebCookie> mostSpecificPerNameAndPath(const QList<StoredWebCookie> &cookies, QStringView host);

} // namespace velmira

namespace velmira {

// The cookies of one browser-style session, in insertion order. The jar knows
// nothing of origins: its owner decides which responses may set cookies and
// which requests may carry them.
class WebCookieJar {
public:
    // Accepts each cookie in order with StoredWebCookie::fromCookie; a refused
    // one is skipped. An accepted cookie replaces every stored cookie of the
    // same identity and is kept unless it is already expired, so an expired
    // Set-Cookie deletes its namesake.
    void store(const QList<SetCookie> &cookies, const QUrl &requestUrl, Instant now, QStringView allowedDomain);

    // The cookies that match the URL now, in jar order.
    QList<StoredWebCookie> matching(const QUrl &url, Instant now) const;

    void removeExpired(Instant now);
    // Drops every cookie whose domain is exactly `domain`: host-only cookies
    // of that host and domain cookies scoped to it, none wider or narrower.
    void removeDomain(QStringView domain);
    // Removes the cookies of the same identity and appends `cookie`.
    void replace(StoredWebCookie cookie);
    void clear() { m_cookies.clear(); }
    bool isEmpty() const { return m_cookies.isEmpty(); }
    const QList<StoredWebCookie> &cookies() const { return m_cookies; }

    // name=value pairs joined by "; ".
    static QString cookieHeader(const QList<StoredWebCookie> &cookies);

private:
    QList<StoredWebCookie> m_cookies;
};

} // namespace velmira
