/*
 * Tests update addresses, reads a release manifest into an AppUpdateRelease and builds the states
 * of the update feature. Both address tests first pass through onUpdateHost and then look at the
 * resolved path. fromManifest applies the download test itself, so a release it returns carries an
 * address accepted for its platform. Its first broken rule ends the reading with an exception, so
 * no partly filled release gets out.
 */
#include "models/app_update.h"

#include "core/json_value.h"

namespace velmira {

namespace {

// Text lengths are QString sizes (UTF-16 units) taken before trimming: a note of 199 letters with
// a blank at each end counts 201 and is refused.
constexpr qsizetype kMaxVersionLength = 64;
constexpr qsizetype kMaxReleaseNotes = 8;
constexpr qsizetype kMaxReleaseNoteLength = 200;

const QString kManifestPath = QStringLiteral("/updates/latest.json");
const QString kDownloadFolder = QStringLiteral("/downloads/");

// The host rules both kinds of address share. Returns the URL with its dot
// segments resolved, as a browser would resolve them before asking the host.
std::optional<QUrl> onUpdateHost(const QUrl &url)
{
    if (!url.isValid() || url.scheme() != QLatin1String("https"))
        return std::nullopt;
    // port() is -1 only when the address names no port, so even an explicit ":443" is refused.
    if (url.host() != appUpdateWebsiteHost() || url.port() != -1)
        return std::nullopt;
    // "@" alone already marks user information, even an empty one.
    if (url.authority().contains(QLatin1Char('@')))
        return std::nullopt;
    // A bare "?" or "#" with nothing after it already counts as a query or fragment.
    if (url.hasQuery() || url.hasFragment())
        return std::nullopt;
    // Callers must test this resolved path, not the one passed in: "/downloads/../a.exe" becomes
    // "/a.exe" and then fails the folder test.
    return url.adjusted(QUrl::NormalizePathSegments);
}

// Must not return: fromManifest dereferences its optionals right after the checks that call this.
[[noreturn]] void fail(const QString &message)
{
    throw AppUpdateError(message);
}

} // namespace

QString appUpdatePlatformKey(AppUpdatePlatform platform)
{
    // The last platform leaves the switch for the return below. Without a default label, compilers
    // can warn when a new enumerator is not handled; the other switches here follow the same
    // pattern.
    switch (platform) {
    case AppUpdatePlatform::android:
        return QStringLiteral("android");
    case AppUpdatePlatform::macos:
        return QStringLiteral("macos");
    case AppUpdatePlatform::windows:
        break;
    }
    return QStringLiteral("windows");
}

QString appUpdateDownloadExtension(AppUpdatePlatform platform)
{
    switch (platform) {
    case AppUpdatePlatform::android:
        return QStringLiteral(".apk");
    case AppUpdatePlatform::macos:
        return QStringLiteral(".dmg");
    case AppUpdatePlatform::windows:
        break;
    }
    return QStringLiteral(".exe");
}

QString appUpdateCheckOutcomeName(AppUpdateCheckOutcome outcome)
{
    switch (outcome) {
    case AppUpdateCheckOutcome::available:
        return QStringLiteral("available");
    case AppUpdateCheckOutcome::upToDate:
        return QStringLiteral("upToDate");
    case AppUpdateCheckOutcome::failed:
        return QStringLiteral("failed");
    case AppUpdateCheckOutcome::unsupported:
        break;
    }
    return QStringLiteral("unsupported");
}

QString appUpdateWebsiteHost()
{
    return QStringLiteral("www.velmira-app.cn");
}

bool isTrustedAppUpdateManifestUrl(const QUrl &url)
{
    const std::optional<QUrl> resolved = onUpdateHost(url);
    return resolved && resolved->path(QUrl::FullyEncoded) == kManifestPath;
}

std::optional<QUrl> trustedAppUpdateDownloadUrl(const QUrl &url, AppUpdatePlatform platform)
{
    const std::optional<QUrl> resolved = onUpdateHost(url);
    if (!resolved)
        return std::nullopt;
    // The encoded form keeps "%2F" as it is, so "/downloads%2Fa.exe" does not pass for a file in
    // the download folder.
    const QString path = resolved->path(QUrl::FullyEncoded);
    // Only the extension ignores case: for Windows "/downloads/App.EXE" passes and
    // "/Downloads/app.exe" does not. The returned URL keeps its own spelling.
    if (!path.startsWith(kDownloadFolder) || !path.toLower().endsWith(appUpdateDownloadExtension(platform)))
        return std::nullopt;
    return resolved;
}

QVariantMap AppUpdateRelease::toVariantMap() const
{
    return {
        {QStringLiteral("version"), version},
        {QStringLiteral("buildNumber"), buildNumber},
        {QStringLiteral("versionLabel"), versionLabel()},
        {QStringLiteral("downloadUrl"), downloadUrl.toString(QUrl::FullyEncoded)},
        {QStringLiteral("releaseNotes"), releaseNotes},
    };
}

AppUpdateRelease AppUpdateRelease::fromManifest(const JsonValue &manifest, AppUpdatePlatform platform)
{
    // A number equal to 1, written "1" or "1.0".
    const JsonValue &schema = manifest[u"schema_version"];
    // The type is tested first, so the text "1" is refused although the number 1 is accepted.
    if (!schema.isNumber() || schema.toDouble() != 1.0)
        fail(QStringLiteral("版本清单协议不受支持。"));

    const QString invalidRelease = QStringLiteral("版本清单包含无效的发布信息。");
    const JsonValue &version = manifest[u"version"];
    if (!version.isString() || version.toString().size() > kMaxVersionLength
        || version.toString().trimmed().isEmpty())
        fail(invalidRelease);
    // An absent result is tested before the value is read; the smallest build number accepted is
    // 1.
    const std::optional<qint64> buildNumber = manifest[u"build_number"].toInteger();
    if (!buildNumber || *buildNumber < 1)
        fail(invalidRelease);
    const JsonValue &platforms = manifest[u"platforms"];
    if (!platforms.isObject())
        fail(invalidRelease);
    // Only the requested platform's entry is read, so a fault in another platform's entry does not
    // spoil this release.
    const JsonValue &entry = platforms[appUpdatePlatformKey(platform)];
    if (!entry.isObject())
        fail(invalidRelease);

    const QString invalidDownload = QStringLiteral("官网下载地址无效。");
    const JsonValue &downloadText = entry[u"download_url"];
    if (!downloadText.isUndefined() && !downloadText.isString())
        fail(invalidDownload);
    // Strict parsing does not repair a malformed address as QUrl's tolerant mode would; it yields
    // an invalid URL, which onUpdateHost turns down.
    const std::optional<QUrl> downloadUrl =
        trustedAppUpdateDownloadUrl(QUrl(downloadText.toString(), QUrl::StrictMode), platform);
    if (!downloadUrl)
        fail(invalidDownload);

    const QString invalidNotes = QStringLiteral("版本说明无效。");
    const JsonValue &notes = manifest[u"release_notes"];
    // The array must be present but may be empty. Eight notes pass; a ninth refuses the whole
    // release instead of being cut off.
    if (!notes.isArray() || notes.size() > kMaxReleaseNotes)
        fail(invalidNotes);
    QStringList releaseNotes;
    for (const JsonValue &note : notes.elements()) {
        if (!note.isString() || note.toString().size() > kMaxReleaseNoteLength
            || note.toString().trimmed().isEmpty())
            fail(invalidNotes);
        releaseNotes.append(note.toString().trimmed());
    }

    return AppUpdateRelease{version.toString().trimmed(), *buildNumber, *downloadUrl, releaseNotes};
}

AppUpdateState::Ref AppUpdateState::idle()
{
    // Built once, on the first call, and the same pointer is returned from then on, which
    // comparing states by identity relies on. The retry action is only a filler for this kind. The
    // private constructor rules out std::make_shared, hence the plain new.
    static const Ref state(new AppUpdateState(Kind::idle, std::nullopt, AppUpdateRetryAction::check));
    return state;
}

AppUpdateState::Ref AppUpdateState::checking()
{
    static const Ref state(new AppUpdateState(Kind::checking, std::nullopt, AppUpdateRetryAction::check));
    return state;
}

AppUpdateState::Ref AppUpdateState::upToDate()
{
    static const Ref state(new AppUpdateState(Kind::upToDate, std::nullopt, AppUpdateRetryAction::check));
    return state;
}

AppUpdateState::Ref AppUpdateState::unsupported()
{
    static const Ref state(new AppUpdateState(Kind::unsupported, std::nullopt, AppUpdateRetryAction::check));
    return state;
}

AppUpdateState::Ref AppUpdateState::available(AppUpdateRelease release)
{
    // Two calls with equal releases give different pointers, so an owner comparing by identity
    // sees a change each time.
    return Ref(new AppUpdateState(Kind::available, std::move(release), AppUpdateRetryAction::check));
}

// The release may be empty, so readers of a failed state must check it first. The retry action
// also selects the text in statusLabel.
AppUpdateState::Ref AppUpdateState::failed(std::optional<AppUpdateRelease> release, AppUpdateRetryAction retryAction)
{
    return Ref(new AppUpdateState(Kind::failed, std::move(release), retryAction));
}

QString AppUpdateState::kindName() const
{
    switch (m_kind) {
    case Kind::idle:
        return QStringLiteral("idle");
    case Kind::checking:
        return QStringLiteral("checking");
    case Kind::upToDate:
        return QStringLiteral("upToDate");
    case Kind::unsupported:
        return QStringLiteral("unsupported");
    case Kind::available:
        return QStringLiteral("available");
    case Kind::failed:
        break;
    }
    return QStringLiteral("failed");
}

QString AppUpdateState::statusLabel() const
{
    switch (m_kind) {
    case Kind::idle:
        return QStringLiteral("自动检查");
    case Kind::checking:
        return QStringLiteral("检查中");
    case Kind::available:
        return QStringLiteral("有新版本");
    case Kind::upToDate:
        return QStringLiteral("已是最新");
    case Kind::unsupported:
        return QStringLiteral("当前平台不支持");
    case Kind::failed:
        break;
    }
    // Both failures share one kind, so the retry action tells a website that did not open from a
    // check that failed.
    return m_retryAction == AppUpdateRetryAction::openWebsite ? QStringLiteral("打开官网失败")
                                                              : QStringLiteral("检查失败");
}

} // namespace velmira
