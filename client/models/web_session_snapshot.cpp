/*
 * Holds an immutable cookie session and derives two forms from it: a key-value list per cookie and
 * a Cookie header for one target. Outside code gets a snapshot through create(), since the
 * constructor is private and copying is deleted.
 */
#include "models/web_session_snapshot.h"

#include "core/url_origin.h"

namespace velmira {

QList<std::pair<QString, QVariant>> WebSessionCookie::toMap() const
{
    return {
        {QStringLiteral("name"), name},
        {QStringLiteral("value"), value},
        {QStringLiteral("domain"), domain},
        {QStringLiteral("path"), path},
        {QStringLiteral("hostOnly"), hostOnly},
        {QStringLiteral("secure"), secure},
        {QStringLiteral("httpOnly"), httpOnly},
        {QStringLiteral("sameSite"), sameSite ? QVariant(*sameSite) : QVariant()},
        {QStringLiteral("expiresAt"), expiresAt ? QVariant(expiresAt->millis()) : QVariant()},
    };
}

// The default origin list reads m_baseUrl, not the moved-from parameter, so m_baseUrl must stay
// declared before m_allowedOrigins in the class.
WebSessionSnapshot::WebSessionSnapshot(QString baseUrl, QList<WebSessionCookie> cookies, Options options)
    : m_baseUrl(std::move(baseUrl)),
      m_cookies(std::move(cookies)),
      m_allowedOrigins(options.allowedOrigins ? *options.allowedOrigins : QStringList{m_baseUrl}),
      m_allowedDomains(options.allowedDomains.value_or(QStringList{})),
      m_useEphemeralSession(options.useEphemeralSession)
{
}

WebSessionSnapshotPtr WebSessionSnapshot::create(QString baseUrl, QList<WebSessionCookie> cookies,
                                                 Options options)
{
    // make_shared cannot reach the private constructor, so the object is created with new here.
    return WebSessionSnapshotPtr(
        new WebSessionSnapshot(std::move(baseUrl), std::move(cookies), std::move(options)));
}

WebSessionCookieHeader WebSessionSnapshot::cookieHeaderFor(const QString &targetUrl) const
{
    if (!urlsHaveSameOrigin(targetUrl, m_baseUrl))
        return {};
    QStringList pairs;
    for (const WebSessionCookie &cookie : m_cookies) {
        if (!cookie.name.trimmed().isEmpty())
            pairs.append(cookie.name + u'=' + cookie.value);
    }
    // With the origin matched but no named cookies, the header is empty while the origin is still
    // set.
    return {pairs.join(QStringLiteral("; ")), m_baseUrl};
}

} // namespace velmira
