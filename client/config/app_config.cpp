/*
 * Turns the build's string macros into settings the client can use. A raw getter wraps one macro,
 * and its checked counterpart passes that text with the setting's name to one of a few shared
 * validators, which return a cleaned copy or throw an error that starts with the name. Base URLs
 * go through the slash trimming first and then the HTTPS test; bare hosts are tested by parsing
 * them as part of a URL. Cookie domains are only normalized, never refused. No state is kept, so
 * the getters can be called in any order and a check runs again on each call.
 */
#include "config/app_config.h"

#include "core/format_error.h"

#include <algorithm>

// Every setting comes from the build (modules/config.cmake), which holds the
// defaults; there is no second copy of them here.
#if !defined(UPDATE_BASE_URL) \
    || !defined(SYNC_SERVICE_BASE_URL) \
    || !defined(QUOREL_BASE_URL) \
    || !defined(ZUVI_SSO_BASE_URL) \
    || !defined(ZUVI_PORTAL_BASE_URL) \
    || !defined(ZUVI_MIS_BASE_URL) \
    || !defined(ZUVI_MAIL_WEB_BASE_URL) \
    || !defined(ZUVI_MAIL_IMAP_HOST) \
    || !defined(ZUVI_MAIL_SMTP_HOST) \
    || !defined(ZUVI_REGISTRY_HOST) \
    || !defined(ZUVI_WEBSITE_BASE_URL) \
    || !defined(ZUVI_STAFF_PROFILE_HOST) \
    || !defined(ZUVI_GRADUATE_SCHOOL_HOST) \
    || !defined(RORIRI_WEB_BASE_URL) \
    || !defined(PRIVACY_POLICY_URL) \
    || !defined(QUOREL_COOKIE_DOMAIN) \
    || !defined(ZUVI_COOKIE_DOMAIN) \
    || !defined(ZUVI_SSO_MIS_SERVICE_ID) \
    || !defined(ZUVI_SSO_PORTAL_SERVICE_ID)
#error "client build-time settings missing: build through modules/config.cmake"
#endif

namespace velmira {

namespace {

// Copied from the portal's own link to its leave-application workflow form.
constexpr auto kLeaveFormPath = "/spa/workflow/static4form/index.html?_rdm=";
constexpr auto kLeaveFormRdm = "1693468800000";
// From the "#" on, this is the URL's fragment, so iscreate, workflowid and _key are left to the
// page's own script, while _rdm before it belongs to the query sent to the server.
constexpr auto kLeaveFormRoute = "#/main/workflow/req?iscreate=1&workflowid=57&_key=";
constexpr auto kLeaveFormKey = "5a9e2c";

bool isHttpsUrlWithPlainHost(const QString &s)
{
    // The authority by plain text: a parser may read "a@b" in places where a
    // reader of the setting would not expect user information.
    const qsizetype schemeEnd = s.indexOf(QStringLiteral("://"));
    // Without "://" the authority is taken as empty and the "@" scan finds nothing; such text is
    // refused further down, for its scheme or its missing host.
    const qsizetype start = schemeEnd < 0 ? s.size() : schemeEnd + 3;
    qsizetype end = start;
    while (end < s.size() && s[end] != u'/' && s[end] != u'?' && s[end] != u'#')
        ++end;
    if (s.mid(start, end - start).contains(u'@'))
        return false;

    // Strict mode rejects malformed text, where the default tolerant mode would repair it and let
    // a mistyped setting through.
    const QUrl url(s, QUrl::StrictMode);
    if (!url.isValid())
        return false;
    if (url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0)
        return false;
    if (url.host().isEmpty() || !url.userInfo().isEmpty())
        return false;
    return !url.hasQuery() && !url.hasFragment();
}

} // namespace

// The macro has to expand to a quoted string literal, since QStringLiteral builds the string at
// compile time.
QString AppConfig::rawUpdateBaseUrl() { return QStringLiteral(UPDATE_BASE_URL); }
QString AppConfig::rawSyncServiceBaseUrl() { return QStringLiteral(SYNC_SERVICE_BASE_URL); }
QString AppConfig::rawQuorelBaseUrl() { return QStringLiteral(QUOREL_BASE_URL); }
QString AppConfig::rawZuviSsoBaseUrl() { return QStringLiteral(ZUVI_SSO_BASE_URL); }
QString AppConfig::rawZuviSsoMisServiceId() { return QStringLiteral(ZUVI_SSO_MIS_SERVICE_ID); }
QString AppConfig::rawZuviSsoPortalServiceId() { return QStringLiteral(ZUVI_SSO_PORTAL_SERVICE_ID); }
QString AppConfig::rawZuviPortalBaseUrl() { return QStringLiteral(ZUVI_PORTAL_BASE_URL); }
QString AppConfig::rawZuviMisBaseUrl() { return QStringLiteral(ZUVI_MIS_BASE_URL); }
QString AppConfig::rawZuviMailWebBaseUrl() { return QStringLiteral(ZUVI_MAIL_WEB_BASE_URL); }
QString AppConfig::rawZuviMailImapHost() { return QStringLiteral(ZUVI_MAIL_IMAP_HOST); }
QString AppConfig::rawZuviMailSmtpHost() { return QStringLiteral(ZUVI_MAIL_SMTP_HOST); }
QString AppConfig::rawZuviRegistryHost() { return QStringLiteral(ZUVI_REGISTRY_HOST); }
QString AppConfig::rawZuviWebsiteBaseUrl() { return QStringLiteral(ZUVI_WEBSITE_BASE_URL); }
QString AppConfig::rawZuviStaffProfileHost() { return QStringLiteral(ZUVI_STAFF_PROFILE_HOST); }
QString AppConfig::rawZuviGraduateSchoolHost() { return QStringLiteral(ZUVI_GRADUATE_SCHOOL_HOST); }
QString AppConfig::rawRoririWebBaseUrl() { return QStringLiteral(RORIRI_WEB_BASE_URL); }
QString AppConfig::rawPrivacyPolicyUrl() { return QStringLiteral(PRIVACY_POLICY_URL); }

QString AppConfig::rawQuorelCookieDomain()
{
    const QString configured = QStringLiteral(QUOREL_COOKIE_DOMAIN);
    // A blank setting means the cookie domain follows the host of the Quorel base URL, without its
    // port or path. That URL is not validated here: if it has no host, the result is empty and
    // nothing is thrown.
    if (!configured.trimmed().isEmpty())
        return configured;
    return QUrl(rawQuorelBaseUrl().trimmed()).host();
}

// Has no fallback: a blank setting stays blank.
QString AppConfig::rawZuviCookieDomain() { return QStringLiteral(ZUVI_COOKIE_DOMAIN); }

QString AppConfig::updateBaseUrl()
{
    // The validator receives a view of a temporary string, which lives until the end of this
    // statement; that is enough because the validators return a string of their own.
    return normalizedHttpsBaseUrl(rawUpdateBaseUrl(), u"UPDATE_BASE_URL");
}
QString AppConfig::syncServiceBaseUrl()
{
    return normalizedHttpsBaseUrl(rawSyncServiceBaseUrl(), u"SYNC_SERVICE_BASE_URL");
}
QString AppConfig::quorelBaseUrl()
{
    return normalizedHttpsBaseUrl(rawQuorelBaseUrl(), u"QUOREL_BASE_URL");
}
QString AppConfig::zuviSsoBaseUrl()
{
    return normalizedHttpsBaseUrl(rawZuviSsoBaseUrl(), u"ZUVI_SSO_BASE_URL");
}
QString AppConfig::zuviPortalBaseUrl()
{
    return normalizedHttpsBaseUrl(rawZuviPortalBaseUrl(), u"ZUVI_PORTAL_BASE_URL");
}
QString AppConfig::zuviMisBaseUrl()
{
    return normalizedHttpsBaseUrl(rawZuviMisBaseUrl(), u"ZUVI_MIS_BASE_URL");
}
QString AppConfig::zuviMailWebBaseUrl()
{
    return normalizedHttpsBaseUrl(rawZuviMailWebBaseUrl(), u"ZUVI_MAIL_WEB_BASE_URL");
}
QString AppConfig::zuviMailImapHost()
{
    return normalizedMailHost(rawZuviMailImapHost(), u"ZUVI_MAIL_IMAP_HOST");
}
QString AppConfig::zuviMailSmtpHost()
{
    return normalizedMailHost(rawZuviMailSmtpHost(), u"ZUVI_MAIL_SMTP_HOST");
}
QString AppConfig::zuviRegistryHost()
{
    // The complaint starts with a space because the setting's name is put directly in front of it.
    return checkedHost(rawZuviRegistryHost(), u"ZUVI_REGISTRY_HOST", QStringLiteral(" 必须是有效的主机名。"));
}
QString AppConfig::zuviStaffProfileHost()
{
    return checkedHost(rawZuviStaffProfileHost(), u"ZUVI_STAFF_PROFILE_HOST", QStringLiteral(" 必须是有效的主机名。"));
}
QString AppConfig::zuviGraduateSchoolHost()
{
    return checkedHost(rawZuviGraduateSchoolHost(), u"ZUVI_GRADUATE_SCHOOL_HOST",
                       QStringLiteral(" 必须是有效的主机名。"));
}
QString AppConfig::zuviWebsiteBaseUrl()
{
    return normalizedHttpsBaseUrl(rawZuviWebsiteBaseUrl(), u"ZUVI_WEBSITE_BASE_URL");
}
QString AppConfig::roririWebBaseUrl()
{
    return normalizedHttpsBaseUrl(rawRoririWebBaseUrl(), u"RORIRI_WEB_BASE_URL");
}
QString AppConfig::normalizedHttpsUrl() { return normalizedHttpsUrl(rawPrivacyPolicyUrl()); }
QString AppConfig::quorelCookieDomain() { return normalizedCookieDomain(rawQuorelCookieDomain()); }
QString AppConfig::zuviCookieDomain() { return normalizedCookieDomain(rawZuviCookieDomain()); }

QString AppConfig::zuviSsoMisServiceId()
{
    return checkedSsoServiceId(rawZuviSsoMisServiceId(), u"ZUVI_SSO_MIS_SERVICE_ID", 21);
}

QString AppConfig::zuviSsoPortalServiceId()
{
    return checkedSsoServiceId(rawZuviSsoPortalServiceId(), u"ZUVI_SSO_PORTAL_SERVICE_ID", 20);
}

QString AppConfig::checkedSsoServiceId(QStringView value, QStringView key, int length)
{
    // Plain ASCII ranges are compared, so capitals, accented letters and non-Latin digits fail.
    // Nothing is trimmed first: a stray space makes the length wrong and the value is refused.
    const bool ok = value.size() == length && std::all_of(value.begin(), value.end(), [](QChar c) {
        return (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9');
    });
    if (!ok)
        throw FormatError(key.toString() + QStringLiteral(" 必须是 %1 位小写字母或数字。").arg(length));
    return value.toString();
}

QString AppConfig::normalizedBaseUrl(QStringView value)
{
    QStringView s = value.trimmed();
    while (s.endsWith(u'/'))
        s.chop(1);
    return s.toString();
}

QString AppConfig::normalizedHttpsBaseUrl(QStringView value, QStringView key)
{
    const QString s = normalizedBaseUrl(value);
    if (s.contains(u'?') || s.contains(u'#') || !isHttpsUrlWithPlainHost(s)) {
        throw FormatError(key.toString()
                          + QStringLiteral(" 必须是没有用户信息、查询参数或片段的有效 HTTPS Base URL。"));
    }
    return s;
}

// Takes no key, so the error names PRIVACY_POLICY_URL whatever value is passed in.
QString AppConfig::normalizedHttpsUrl(QStringView value)
{
    const QString s = value.trimmed().toString();
    if (!isHttpsUrlWithPlainHost(s))
        throw FormatError(QStringLiteral("PRIVACY_POLICY_URL 必须是没有用户信息、查询参数或片段的有效 HTTPS URL。"));
    return s;
}

QString AppConfig::normalizedMailHost(QStringView value, QStringView key)
{
    return checkedHost(value, key, QStringLiteral(" 必须是有效的邮件服务器主机名。"));
}

QString AppConfig::checkedHost(QStringView value, QStringView key, const QString &complaint)
{
    // Lower-cased first because the comparison below is exact and QUrl reports hosts in lower
    // case: "Mail.Host" passes as "mail.host".
    const QString h = value.trimmed().toString().toLower();
    bool ok = !h.isEmpty();
    if (ok) {
        // The scheme is added only so that the text is parsed as an authority. With "mail:993" the
        // parsed host is "mail", which differs from the input, so the value is refused.
        const QUrl url(QStringLiteral("https://") + h, QUrl::StrictMode);
        // The encoded host: a name that needs IDNA or escaping is not the name
        // that was configured, so it does not pass.
        ok = url.isValid() && url.host(QUrl::FullyEncoded) == h && url.port() == -1
             && url.path().isEmpty() && !url.hasQuery() && !url.hasFragment()
             && url.userInfo().isEmpty();
    }
    if (!ok)
        throw FormatError(key.toString() + complaint);
    return h;
}

QString AppConfig::normalizedCookieDomain(QStringView value)
{
    QString s = value.trimmed().toString().toLower();
    // The two indexes close in from both ends: ".Host.Test." gives "host.test", with inner dots
    // kept. For "..." the first loop reaches the end, the second does not run, and the result is
    // empty.
    qsizetype start = 0;
    qsizetype end = s.size();
    while (start < end && s[start] == u'.')
        ++start;
    while (end > start && s[end - 1] == u'.')
        --end;
    return s.mid(start, end - start);
}

QUrl AppConfig::latestVersionManifestUrl()
{
    return QUrl(updateBaseUrl() + QStringLiteral("/latest.json"));
}

QString AppConfig::zuviLeaveApplicationUrl()
{
    // Starts from the raw portal URL, so a setting that zuviPortalBaseUrl() would refuse does not
    // throw here. The order of the pieces matters: the path ends in "_rdm=" and the route in
    // "_key=", each completed by the piece after it.
    return normalizedBaseUrl(rawZuviPortalBaseUrl()) + QLatin1String(kLeaveFormPath)
           + QLatin1String(kLeaveFormRdm) + QLatin1String(kLeaveFormRoute)
           + QLatin1String(kLeaveFormKey);
}

} // namespace velmira
