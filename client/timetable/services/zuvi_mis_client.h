#pragma once

#include "timetable/models/exam_timetable.h"
#include "models/official_web_target.h"
#include "models/portal_account_profile.h"
#include "timetable/models/timetable_data.h"
#include "models/web_session_snapshot.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include <exception>
#include <optional>
#include <string>

namespace velmira {

// A failure of the university's SSO, portal or MIS: a complete message for the
// user, shown unchanged, whether trying again may help, and whether the
// client's session must be rebuilt before the next attempt.
class ZuviMisException : public std::exception {
public:
    explicit ZuviMisException(QString message, bool retryable = false, bool needsSessionRebuild = false)
        : m_message(std::move(message)), m_retryable(retryable), m_needsSessionRebuild(needsSessionRebuild),
          m_what((QStringLiteral("ZuviMisException(") + m_message + u')').toStdString())
    {
    }

    const QString &message() const noexcept { return m_message; }
    bool retryable() const noexcept { return m_retryable; }
    bool needsSessionRebuild() const noexcept { return m_needsSessionRebuild; }
    const char *what() const noexcept override { return m_what.c_str(); }

private:
    QString m_message;
    bool m_retryable;
    bool m_needsSessionRebuild;
    std::string m_what;
};

// The cookie-jar client of the university's SSO, portal and MIS, one per
// session controller. Every operation but clearSession and dispose runs after
// the previous session operation has finished. Failures are ZuviMisException
// or the transport's own network errors (HttpTransportException).
class ZuviMisClient {
public:
    virtual ~ZuviMisClient() = default;

    // The MIS timetable; a page without courses is an error.
    virtual QCoro::Task<TimetableData> fetchTimetable(QString username, QString password) = 0;
    // Availability unavailable, without entries, when the MIS offers no exam page.
    virtual QCoro::Task<ExamTimetableData> fetchExamTimetable(QString username, QString password) = 0;
    virtual QCoro::Task<PortalAccountProfile> fetchPortalAccountProfile(QString username, QString password) = 0;
    // None when the URL is not on the portal's origin.
    virtual QCoro::Task<std::optional<QByteArray>> fetchPortalAccountAvatar(QString avatarUrl, QString username,
                                                                            QString password) = 0;
    // The live cookies of the target's session for the embedded browser.
    virtual QCoro::Task<WebSessionSnapshotPtr> prepareOfficialWebSession(QString username, QString password,
                                                                         OfficialWebTarget target) = 0;
    // Takes back the cookies the browser changed; an empty list does nothing.
    virtual QCoro::Task<> reconcileOfficialWebSession(QList<WebSessionCookie> cookies, OfficialWebTarget target) = 0;
    // Drops the target host's cookies and its session.
    virtual QCoro::Task<> invalidateOfficialWebSession(OfficialWebTarget target) = 0;
    // At once, not queued: forgets every cookie, the user and both sessions.
    virtual void clearSession() = 0;
    // Closes the client; later operations fail.
    virtual void dispose() = 0;
};

} // namespace velmira
