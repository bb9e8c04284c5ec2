#pragma once

#include <QString>
#include <QStringView>
#include <QUrl>

namespace velmira {

// The build-time settings of the client and the validators every setting
// passes where it is read. Settings are fixed when the program is built (CMake
// cache variables of the same names); nothing is read at run time. A bad
// setting raises FormatError at every read, never falling back to a default.
class AppConfig {
public:
    // Raw values of the settings, exactly as built in.
    static QString rawUpdateBaseUrl();
    static QString rawSyncServiceBaseUrl();
    static QString rawQuorelBaseUrl();
    static QString rawZuviSsoBaseUrl();
    static QString rawZuviPortalBaseUrl();
    static QString rawZuviMisBaseUrl();
    static QString rawZuviMailWebBaseUrl();
    static QString rawZuviMailImapHost();
    static QString rawZuviMailSmtpHost();
    static QString rawZuviStaffProfileHost();
    static QString rawZuviGraduateSchoolHost();
    static QString rawZuviRegistryHost();
    static QString rawZuviWebsiteBaseUrl();
    static QString rawRoririWebBaseUrl();
    static QString rawPrivacyPolicyUrl();
    static QString rawQuorelCookieDomain();
    static QString rawZuviCookieDomain();
    static QString rawZuviSsoMisServiceId();
    static QString rawZuviSsoPortalServiceId();

    // Validated settings; each throws FormatError naming its key.
    static QString updateBaseUrl();
    static QString syncServiceBaseUrl();
    static QString quorelBaseUrl();
    static QString zuviSsoBaseUrl();
    static QString zuviPortalBaseUrl();
    static QString zuviMisBaseUrl();
    static QString zuviMailWebBaseUrl();
    static QString zuviMailImapHost();
    static QString zuviMailSmtpHost();
    // The portrait hosts' names; throw FormatError.
    static QString zuviStaffProfileHost();
    static QString zuviGraduateSchoolHost();
    // The academic registry's host name; throws FormatError.
    static QString zuviRegistryHost();
    // The university's public website (the home tab's pages and the official
    // campus map); throws FormatError.
    static QString zuviWebsiteBaseUrl();
    static QString roririWebBaseUrl();
    // The privacy page; throws FormatError.
    static QString normalizedHttpsUrl();
    // Never fail.
    static QString quorelCookieDomain();
    static QString zuviCookieDomain();
    // The SSO's application ids of the MIS and the portal; throw FormatError.
    static QString zuviSsoMisServiceId();
    static QString zuviSsoPortalServiceId();

    // The value trimmed, then every trailing "/" removed.
    static QString normalizedBaseUrl(QStringView value);
    // An https base URL with a host and without user information, query or
    // fragment, returned as written minus its trailing slashes.
    static QString normalizedHttpsBaseUrl(QStringView value, QStringView key);
    // The privacy-page test applied to any value (trailing slashes kept).
    static QString normalizedHttpsUrl(QStringView value);
    // A bare host name in lower case: no port, path, query or fragment.
    static QString normalizedMailHost(QStringView value, QStringView key);
    static QString checkedHost(QStringView value, QStringView key, const QString &complaint);
    // Exactly `length` lower-case ASCII letters and digits, returned unchanged;
    // throws FormatError naming the key otherwise.
    static QString checkedSsoServiceId(QStringView value, QStringView key, int length);
    // Trimmed, lower-cased, outer dots removed.
    static QString normalizedCookieDomain(QStringView value);

    // "<UPDATE_BASE_URL>/latest.json"; throws FormatError.
    static QUrl latestVersionManifestUrl();
    // The portal's leave-application form; never validated as https.
    static QString zuviLeaveApplicationUrl();
};

} // namespace velmira
