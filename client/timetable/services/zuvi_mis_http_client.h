#pragma once

#include "timetable/services/zuvi_mis_client.h"

#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace velmira {

class Clock;
class HttpTransport;

namespace zuvi_mis {
struct Core;
}

// The client of the university's SSO, portal and MIS over HTTPS, with a
// cookie jar of its own. It talks to the three configured origins only and
// runs every request inside a queued session operation.
//
// Operations may outlive the object: each keeps the client's state alive, so
// destroying the client (which disposes it) while one waits is safe; that
// operation then fails with the changed-session message.
class ZuviMisHttpClient final : public ZuviMisClient {
public:
    struct Options {
        QString ssoBaseUrl;
        QString misBaseUrl;
        QString portalBaseUrl;
        // The university's registrable domain, the widest a cookie may claim.
        QString cookieDomain;
        // The SSO's application ids of the MIS (21 characters) and the portal (20).
        QString misServiceId;
        QString portalServiceId;
        // Cookie times, the random payload's stamp and the request limits.
        // Must outlive the client; the system clock when none.
        Clock *clock = nullptr;
        std::chrono::milliseconds requestTimeout = std::chrono::seconds(20);
        std::chrono::seconds idleConnectionTimeout = std::chrono::seconds(15);

        // The build-time settings of AppConfig (unvalidated: the constructor checks).
        static Options fromAppConfig();
    };

    // Throws FormatError for a base URL that is no plain https base, or an
    // application id of the wrong form.
    ZuviMisHttpClient();
    explicit ZuviMisHttpClient(Options options);
    ~ZuviMisHttpClient() override;
    ZuviMisHttpClient(const ZuviMisHttpClient &) = delete;
    ZuviMisHttpClient &operator=(const ZuviMisHttpClient &) = delete;

    QCoro::Task<TimetableData> fetchTimetable(QString username, QString password) override;
    QCoro::Task<ExamTimetableData> fetchExamTimetable(QString username, QString password) override;
    QCoro::Task<PortalAccountProfile> fetchPortalAccountProfile(QString username, QString password) override;
    QCoro::Task<std::optional<QByteArray>> fetchPortalAccountAvatar(QString avatarUrl, QString username,
                                                                    QString password) override;
    QCoro::Task<WebSessionSnapshotPtr> prepareOfficialWebSession(QString username, QString password,
                                                                 OfficialWebTarget target) override;
    QCoro::Task<> reconcileOfficialWebSession(QList<WebSessionCookie> cookies, OfficialWebTarget target) override;
    QCoro::Task<> invalidateOfficialWebSession(OfficialWebTarget target) override;
    void clearSession() override;
    void dispose() override;

private:
    std::shared_ptr<zuvi_mis::Core> m_core;
};

} // namespace velmira
