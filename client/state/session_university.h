#pragma once

#include "core/async_outcome.h"
#include "core/serial_chain.h"
#include "mail/models/mail_models.h"
#include "models/official_web_target.h"
#include "models/web_session_snapshot.h"
#include "state/session_core.h"

#include <QCoro/QCoroTask>
#include <QList>

#include <memory>
#include <optional>

namespace velmira::session_detail {

class SessionCredentialKeeper;

// What the user's account opens at the university's own systems: the
// timetable (with its cached copy), the portal profile, the official web
// sessions for the browser, and the mail account.
class UniversitySystemsData {
public:
    UniversitySystemsData(SessionCore &core, SessionCredentialKeeper &credentials)
        : m_core(core), m_credentials(credentials)
    {
    }

    // Without `force`, loads only when no timetable is held; joins a load of
    // the same session that is running.
    QCoro::Task<> loadTimetable(bool force);
    QCoro::Task<> refreshPortalProfile();
    QCoro::Task<WebSessionSnapshotPtr> prepareOfficialWebSession(OfficialWebTarget target);
    QCoro::Task<> reconcileOfficialWebSession(OfficialWebTarget target, QList<WebSessionCookie> cookies);
    QCoro::Task<> resetOfficialWebSession(OfficialWebTarget target);
    QCoro::Task<std::optional<MailAccessCredentials>> loadMailAccessCredentials();

private:
    struct PendingTimetableLoad {
        qint64 generation = 0;
        AsyncOutcome<void> done;
    };

    QCoro::Task<> driveTimetableLoad(std::shared_ptr<PendingTimetableLoad> pending);
    QCoro::Task<> refreshTimetableOnce(qint64 generation);
    QCoro::Task<TimetableData> fetchTimetableWithRetry(qint64 generation, QString username, QString password);
    std::optional<ExamTimetableData> cachedExamTimetableFor(const TimetableData &fresh) const;
    QCoro::Task<> saveTimetableCache(qint64 generation, QString username, TimetableData timetable);
    static QCoro::Task<> saveCacheIfCurrent(SessionCore *core, Lifetime::Guard life, std::shared_ptr<TimetableCacheStore> cache,
                                            qint64 generation, QString username, TimetableData timetable);

    SessionCore &m_core;
    SessionCredentialKeeper &m_credentials;
    std::shared_ptr<PendingTimetableLoad> m_pendingTimetableLoad;
    SerialChain m_timetableCacheQueue;
};

} // namespace velmira::session_detail
