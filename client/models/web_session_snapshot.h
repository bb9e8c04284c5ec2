#pragma once

#include "core/instant.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>
#include <optional>
#include <utility>

namespace velmira {

// One cookie handed to or read back from the embedded browser.
struct WebSessionCookie {
    QString name;
    QString value;
    QString domain; // lower case; may start with "." when read back from the browser
    QString path;
    bool hostOnly = true;
    bool secure = false;
    bool httpOnly = false;
    std::optional<QString> sameSite; // "lax", "strict" or "none"
    std::optional<Instant> expiresAt; // none: a session cookie

    // The keys "name", "value", "domain", "path", "hostOnly", "secure",
    // "httpOnly", "sameSite", "expiresAt" in this order; "expiresAt" is whole
    // milliseconds since the epoch, rounded down; absent values are null.
    QList<std::pair<QString, QVariant>> toMap() const;
};

// The "Cookie" header of a snapshot for one target, with the origin the
// header belongs to; both empty when the target is on another origin.
struct WebSessionCookieHeader {
    QString header;
    QString origin;
};

// The optional parts of a snapshot.
struct WebSessionSnapshotOptions {
    // Absent: only the base URL. An explicitly empty list allows no origin.
    std::optional<QStringList> allowedOrigins;
    // Absent: none.
    std::optional<QStringList> allowedDomains;
    bool useEphemeralSession = false;
};

class WebSessionSnapshot;
// Snapshots are shared read-only and compared by identity: a view that is
// handed a new snapshot object hands the cookies over again, even when its
// contents equal the old one's. There is deliberately no operator==.
using WebSessionSnapshotPtr = std::shared_ptr<const WebSessionSnapshot>;

// A cookie session of an HTTP client, handed by value to the embedded browser
// and to the download paths that need a "Cookie" header.
class WebSessionSnapshot {
public:
    using Options = WebSessionSnapshotOptions;

    static WebSessionSnapshotPtr create(QString baseUrl, QList<WebSessionCookie> cookies,
                                        Options options = {});

    WebSessionSnapshot(const WebSessionSnapshot &) = delete;
    WebSessionSnapshot &operator=(const WebSessionSnapshot &) = delete;

    const QString &baseUrl() const { return m_baseUrl; }
    const QList<WebSessionCookie> &cookies() const { return m_cookies; }
    const QStringList &allowedOrigins() const { return m_allowedOrigins; }
    const QStringList &allowedDomains() const { return m_allowedDomains; }
    bool useEphemeralSession() const { return m_useEphemeralSession; }

    // Every cookie with a non-blank name as "name=value", joined by "; ", in
    // the snapshot's order, only when `targetUrl` has the origin of `baseUrl`.
    WebSessionCookieHeader cookieHeaderFor(const QString &targetUrl) const;

private:
    WebSessionSnapshot(QString baseUrl, QList<WebSessionCookie> cookies, Options options);

    const QString m_baseUrl;
    const QList<WebSessionCookie> m_cookies;
    const QStringList m_allowedOrigins;
    const QStringList m_allowedDomains;
    const bool m_useEphemeralSession;
};

} // namespace velmira
