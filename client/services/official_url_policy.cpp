/*
 * Decides which HTTPS pages may open in the client and what start page or session they get. Text
 * passes through parseHttpsUrl, then is matched against the origins of MIS, portal and privacy
 * page and against the registered domain. targetFor tells whether a URL belongs to one of the two
 * sign-on systems; authenticatedEntryFor serves those, publicSessionFor builds a session without a
 * login. One policy object per process is kept in slot().
 */
#include "services/official_url_policy.h"

#include "config/app_config.h"
#include "core/format_error.h"

#include <memory>

namespace velmira {

namespace {

const QString kInvalidHttps = QStringLiteral("只能在应用内打开有效的 HTTPS 页面。");
const QString kNotZuvi = QStringLiteral("只能在应用内打开 Zuvi 官方 HTTPS 页面。");
const QString kNotAllowed = QStringLiteral("该页面不在应用内网页允许列表中。");
const QString kOriginMismatch = QStringLiteral("认证页面与学校系统来源不匹配。");

std::unique_ptr<OfficialUrlPolicy> &slot()
{
    static std::unique_ptr<OfficialUrlPolicy> policy;
    return policy;
}

} // namespace

OfficialUrlPolicy::OfficialUrlPolicy(const Origins &origins)
    : m_mis(originOf(QUrl(origins.mis))), m_portal(originOf(QUrl(origins.portal))),
      m_privacy(originOf(QUrl(origins.privacy))), m_registeredDomain(origins.registeredDomain.toLower())
{
}

const OfficialUrlPolicy &OfficialUrlPolicy::configured()
{
    std::unique_ptr<OfficialUrlPolicy> &policy = slot();
    // When a setting throws, the slot stays empty and the next call tries again.
    if (!policy) {
        policy = std::make_unique<OfficialUrlPolicy>(Origins{AppConfig::zuviMisBaseUrl(), AppConfig::zuviPortalBaseUrl(),
                                                             AppConfig::normalizedHttpsUrl(),
                                                             AppConfig::zuviCookieDomain()});
    }
    return *policy;
}

void OfficialUrlPolicy::configureForThisProcess(const Origins &origins)
{
    // Destroys the policy held before, so references obtained earlier from configured() end here.
    slot() = std::make_unique<OfficialUrlPolicy>(origins);
}

QString OfficialUrlPolicy::originOf(const QUrl &url)
{
    QString origin = url.scheme().toLower() + QStringLiteral("://") + url.host().toLower();
    if (url.port() != -1)
        origin += u':' + QString::number(url.port());
    return origin;
}

QUrl OfficialUrlPolicy::parseHttpsUrl(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || trimmed.size() > 4096)
        throw FormatError(kInvalidHttps);
    const QUrl url(trimmed, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().toLower() != u"https" || url.authority().isEmpty() || url.host().isEmpty()
        || !url.userInfo().isEmpty())
        throw FormatError(kInvalidHttps);
    return url;
}

bool OfficialUrlPolicy::sameOrigin(const QUrl &url, const QUrl &origin)
{
    const auto defaultPort = [](const QUrl &u) { return u.port(u.scheme().toLower() == u"https" ? 443 : 80); };
    return url.scheme().compare(origin.scheme(), Qt::CaseInsensitive) == 0
           && url.host().compare(origin.host(), Qt::CaseInsensitive) == 0 && defaultPort(url) == defaultPort(origin);
}

bool OfficialUrlPolicy::isZuviHost(const QString &host, int port) const
{
    // With an empty domain the suffix test below would shrink to "." and accept hosts that end in
    // a dot.
    if (port != 443 || m_registeredDomain.isEmpty())
        return false;
    const QString lower = host.toLower();
    // The dot in the suffix keeps out lookalikes: for "example.edu", "a.example.edu" matches and
    // "badexample.edu" does not.
    return lower == m_registeredDomain || lower.endsWith(u'.' + m_registeredDomain);
}

QUrl OfficialUrlPolicy::requireZuviUrl(const QString &text) const
{
    const QUrl url = parseHttpsUrl(text);
    // Checked before the domain rule, so a configured system passes even on another port or
    // outside the registered domain.
    if (targetFor(url))
        return url;
    if (isZuviHost(url.host(), url.port(443)))
        return url;
    throw FormatError(kNotZuvi);
}

QUrl OfficialUrlPolicy::requireTrustedPageUrl(const QString &text) const
{
    // The first refusal is dropped because the privacy page may still match. Malformed text fails
    // again in the second parse and so keeps its own message.
    try {
        return requireZuviUrl(text);
    } catch (const FormatError &) {
    }
    const QUrl url = parseHttpsUrl(text);
    if (sameOrigin(url, m_privacy))
        return url;
    throw FormatError(kNotAllowed);
}

std::optional<OfficialWebTarget> OfficialUrlPolicy::targetFor(const QUrl &url) const
{
    // MIS wins if both systems share an origin.
    if (sameOrigin(url, m_mis))
        return OfficialWebTarget::mis;
    if (sameOrigin(url, m_portal))
        return OfficialWebTarget::portal;
    return std::nullopt;
}

QUrl OfficialUrlPolicy::authenticatedEntryFor(OfficialWebTarget target, const QUrl &url) const
{
    const QUrl &origin = target == OfficialWebTarget::portal ? m_portal : m_mis;
    if (!sameOrigin(url, origin))
        throw FormatError(kOriginMismatch);
    if (!url.path().isEmpty() && url.path() != u"/")
        return url;
    // A bare address leads to the system's start page; "/?x=1" or "/#x" carries something of its
    // own and is kept.
    if (!url.hasQuery() && !url.hasFragment())
        return origin.resolved(QUrl(target == OfficialWebTarget::portal ? QStringLiteral("/wui/index.html")
                                                                         : QStringLiteral("/mis/usr/index.do")));
    return url;
}

WebSessionSnapshotPtr OfficialUrlPolicy::publicSessionFor(const QUrl &url) const
{
    const QString origin = originOf(url);
    WebSessionSnapshot::Options options;
    options.allowedOrigins = QStringList{origin};
    // Pages outside the registered domain, such as a privacy page hosted elsewhere, get no allowed
    // domain, just their origin.
    options.allowedDomains = isZuviHost(url.host(), url.port(443)) ? QStringList{m_registeredDomain} : QStringList{};
    options.useEphemeralSession = true;
    return WebSessionSnapshot::create(origin, {}, options);
}

} // namespace velmira
