#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>
#include <QtGlobal>

#include <memory>
#include <optional>
#include <stdexcept>

namespace velmira {

class JsonValue;

// The platforms a release manifest can describe, in the manifest's order.
enum class AppUpdatePlatform { android, macos, windows };

// "android", "macos", "windows": the platform's member of "platforms".
QString appUpdatePlatformKey(AppUpdatePlatform platform);
// ".apk", ".dmg", ".exe": how a trusted download path of the platform ends.
QString appUpdateDownloadExtension(AppUpdatePlatform platform);

enum class AppUpdateRetryAction { check, openWebsite };
enum class AppUpdateCheckOutcome { available, upToDate, failed, unsupported };

QString appUpdateCheckOutcomeName(AppUpdateCheckOutcome outcome);

// The one host the update website lives on. The manifest and every download
// link must be on exactly this host, whatever UPDATE_BASE_URL says, so a build
// pointed elsewhere cannot offer foreign installers.
QString appUpdateWebsiteHost();
inline constexpr qint64 kAppUpdateManifestMaxBytes = 65536;

// A failed update check. The message is Chinese but internal: users see the
// update state, never this text.
class AppUpdateError : public std::runtime_error {
public:
    explicit AppUpdateError(const QString &message) : std::runtime_error(message.toStdString()), m_message(message) {}
    const QString &message() const noexcept { return m_message; }

private:
    QString m_message;
};

// https on the update host, no port, user information, query or fragment,
// path exactly "/updates/latest.json".
bool isTrustedAppUpdateManifestUrl(const QUrl &url);
// The same host rules, a path under "/downloads/" ending (in any case) with
// the platform's extension. Dot segments are resolved before the path is
// tested; the result is the resolved URL, or none when it is not trusted.
std::optional<QUrl> trustedAppUpdateDownloadUrl(const QUrl &url, AppUpdatePlatform platform);

// One release as the manifest describes it.
struct AppUpdateRelease {
    QString version;  // trimmed
    qint64 buildNumber = 1;
    QUrl downloadUrl;
    QStringList releaseNotes; // trimmed

    // "2.3.0+41".
    QString versionLabel() const { return version + QLatin1Char('+') + QString::number(buildNumber); }
    // {version, buildNumber, versionLabel, downloadUrl, releaseNotes}, for screens.
    QVariantMap toVariantMap() const;

    // Reads the release of `platform` from a manifest object, strictly: every
    // fault throws AppUpdateError with the message of the first rule broken.
    static AppUpdateRelease fromManifest(const JsonValue &manifest, AppUpdatePlatform platform);

    friend bool operator==(const AppUpdateRelease &, const AppUpdateRelease &) = default;
};

// The state of the update feature. The data-free states are shared
// constants; each state carrying a release is a new object. Owners compare
// states by identity, so setting the same constant again is no change.
class AppUpdateState {
public:
    enum class Kind { idle, checking, upToDate, unsupported, available, failed };
    using Ref = std::shared_ptr<const AppUpdateState>;

    static Ref idle();
    static Ref checking();
    static Ref upToDate();
    static Ref unsupported();
    static Ref available(AppUpdateRelease release);
    static Ref failed(std::optional<AppUpdateRelease> release, AppUpdateRetryAction retryAction);

    Kind kind() const { return m_kind; }
    // The release of an available or failed state; none for the others.
    const std::optional<AppUpdateRelease> &release() const { return m_release; }
    // Meaningful for a failed state only.
    AppUpdateRetryAction retryAction() const { return m_retryAction; }

    // "idle", "checking", "upToDate", "unsupported", "available", "failed".
    QString kindName() const;
    // The short text the user page shows for the state.
    QString statusLabel() const;

private:
    AppUpdateState(Kind kind, std::optional<AppUpdateRelease> release, AppUpdateRetryAction retryAction)
        : m_kind(kind), m_release(std::move(release)), m_retryAction(retryAction)
    {
    }

    Kind m_kind;
    std::optional<AppUpdateRelease> m_release;
    AppUpdateRetryAction m_retryAction;
};

} // namespace velmira
