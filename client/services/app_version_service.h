#pragma once

#include "models/app_package_info.h"
#include "models/app_update.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>

namespace velmira {

class HttpTransport;

struct AppVersionServiceLimits {
    // For the whole response, from the request to the body's last byte.
    std::chrono::milliseconds timeout = std::chrono::seconds(20);
};

// Fetches and validates the release manifest of the update website. It has
// an HTTP client of its own (redirects are never followed), closed by close().
class AppVersionService {
public:
    // The manifest URL of the build's settings; an empty URL, which no check
    // trusts, when the setting is malformed.
    static QUrl defaultManifestUrl();

    explicit AppVersionService(QUrl manifestUrl = defaultManifestUrl(), AppVersionServiceLimits limits = {});
    ~AppVersionService();
    AppVersionService(const AppVersionService &) = delete;
    AppVersionService &operator=(const AppVersionService &) = delete;

    const QUrl &manifestUrl() const { return m_manifestUrl; }

    // The release for `platform` when its build number is greater than
    // `installedBuildNumber`, else none. Throws AppUpdateError for every rule
    // the manifest or its answer breaks, and the transport's own errors for
    // time-outs and connection failures.
    QCoro::Task<std::optional<AppUpdateRelease>> check(qint64 installedBuildNumber, AppUpdatePlatform platform);

    // Cuts off a running check and refuses later ones. Idempotent.
    void close();

private:
    QUrl m_manifestUrl;
    AppVersionServiceLimits m_limits;
    std::unique_ptr<HttpTransport> m_http;
};

} // namespace velmira
