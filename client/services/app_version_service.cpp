/*
 * Fetches the release manifest and tells whether it offers a newer build than the installed one. A
 * check tests the address, sends one request through the service's own transport, refuses
 * unsuitable answers, and parses the body before AppUpdateRelease reads it. The installed app's
 * own details come from build macros, and a missing macro stops the compilation.
 */
#include "services/app_version_service.h"

#include "config/app_config.h"
#include "core/http_transport.h"
#include "core/json_value.h"

#ifndef VELMIRA_APP_VERSION
#error "VELMIRA_APP_VERSION must come from the build"
#endif
#if !defined(VELMIRA_APP_NAME) || !defined(VELMIRA_APP_PACKAGE_NAME)
#error "VELMIRA_APP_NAME and VELMIRA_APP_PACKAGE_NAME must come from the build"
#endif
#ifndef VELMIRA_APP_BUILD_NUMBER
#error "VELMIRA_APP_BUILD_NUMBER must come from the build"
#endif

namespace velmira {

// QStringLiteral needs each macro to expand to a quoted string, the build number included.
AppPackageInfo AppPackageInfo::current()
{
    return {QStringLiteral(VELMIRA_APP_VERSION), QStringLiteral(VELMIRA_APP_BUILD_NUMBER),
            QStringLiteral(VELMIRA_APP_NAME), QStringLiteral(VELMIRA_APP_PACKAGE_NAME)};
}

QUrl AppVersionService::defaultManifestUrl()
{
    // The constructor's default argument calls this, so a malformed setting shows up as an error
    // of check, not of construction.
    try {
        return AppConfig::latestVersionManifestUrl();
    } catch (const std::exception &) {
        return QUrl();
    }
}

AppVersionService::AppVersionService(QUrl manifestUrl, AppVersionServiceLimits limits)
    : m_manifestUrl(std::move(manifestUrl)), m_limits(limits), m_http(std::make_unique<HttpTransport>())
{
}

// Defined here because the header only forward-declares HttpTransport, and unique_ptr needs the
// complete type to delete it.
AppVersionService::~AppVersionService() = default;

void AppVersionService::close()
{
    m_http->close();
}

QCoro::Task<std::optional<AppUpdateRelease>> AppVersionService::check(qint64 installedBuildNumber,
                                                                      AppUpdatePlatform platform)
{
    if (!isTrustedAppUpdateManifestUrl(m_manifestUrl))
        throw AppUpdateError(QStringLiteral("版本清单地址无效。"));
    const QString unavailable = QStringLiteral("版本清单暂不可用。");
    const QString redirected = QStringLiteral("版本清单发生了意外跳转。");

    HttpRequest request;
    // The answer's URL is compared with this normalised form. Comparing it with the raw setting
    // could mistake a path such as "/a/../b" for a redirect.
    request.url = m_manifestUrl.adjusted(QUrl::NormalizePathSegments);
    request.headers = {{QByteArrayLiteral("Accept"), QByteArrayLiteral("application/json")}};
    request.limits.total = m_limits.timeout;
    request.limits.maxBodyBytes = kAppUpdateManifestMaxBytes;

    QByteArray body;
    try {
        HttpExchange exchange = co_await m_http->open(request);
        // The transport never follows a redirect, so the manifest can only
        // come from the address asked for; a redirect answer is refused.
        if (exchange.head().isRedirect() || exchange.head().url != request.url) {
            exchange.abort();
            throw AppUpdateError(redirected);
        }
        if (exchange.head().status != 200) {
            exchange.abort();
            throw AppUpdateError(unavailable);
        }
        body = co_await exchange.readAll();
    } catch (const HttpTransportException &error) {
        // Only an oversized body is reworded as a manifest error; other transport failures pass
        // through unchanged.
        if (error.kind() == HttpTransportException::Kind::TooLarge)
            throw AppUpdateError(unavailable);
        throw;
    }

    // The strict reader refuses malformed UTF-8 as well as malformed JSON.
    const std::optional<JsonValue> manifest = JsonValue::parse(body);
    if (!manifest || !manifest->isObject())
        throw AppUpdateError(QStringLiteral("版本清单必须是 JSON 对象。"));

    AppUpdateRelease release = AppUpdateRelease::fromManifest(*manifest, platform);
    // Equal builds count as up to date: with 120 installed, a manifest for 120 gives none and one
    // for 121 gives the release.
    if (installedBuildNumber >= release.buildNumber)
        co_return std::nullopt;
    co_return release;
}

} // namespace velmira
