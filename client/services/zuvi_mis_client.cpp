/*
 * Implements the school-system client for a build that has no access to it. The fetches and the
 * preparing and reconciling of a web session fail with one shared message, while invalidating a
 * session succeeds. As these are coroutines, the exception is kept in the task and reaches the
 * caller at co_await, not at the call.
 */
#include "services/zuvi_mis_client.h"

namespace velmira {

QString UnavailableZuviMisClient::unavailableMessage()
{
    return QStringLiteral("当前版本暂未接入学校统一身份认证与教务系统，请稍后更新客户端。");
}

QCoro::Task<TimetableData> UnavailableZuviMisClient::fetchTimetable(QString, QString)
{
    // The co_return below is never reached, but it makes this body a coroutine; without it the
    // exception would leave the call directly.
    throw ZuviMisException(unavailableMessage());
    co_return TimetableData();
}

QCoro::Task<ExamTimetableData> UnavailableZuviMisClient::fetchExamTimetable(QString, QString)
{
    throw ZuviMisException(unavailableMessage());
    co_return ExamTimetableData();
}

QCoro::Task<PortalAccountProfile> UnavailableZuviMisClient::fetchPortalAccountProfile(QString, QString)
{
    throw ZuviMisException(unavailableMessage());
    co_return PortalAccountProfile();
}

QCoro::Task<std::optional<QByteArray>> UnavailableZuviMisClient::fetchPortalAccountAvatar(QString, QString, QString)
{
    throw ZuviMisException(unavailableMessage());
    co_return std::nullopt;
}

QCoro::Task<WebSessionSnapshotPtr> UnavailableZuviMisClient::prepareOfficialWebSession(QString, QString,
                                                                                       OfficialWebTarget)
{
    throw ZuviMisException(unavailableMessage());
    co_return WebSessionSnapshotPtr();
}

QCoro::Task<> UnavailableZuviMisClient::reconcileOfficialWebSession(QList<WebSessionCookie>, OfficialWebTarget)
{
    throw ZuviMisException(unavailableMessage());
    co_return;
}

QCoro::Task<> UnavailableZuviMisClient::invalidateOfficialWebSession(OfficialWebTarget)
{
    // Completes without an error because no session is prepared here, so there is none to drop.
    co_return;
}

} // namespace velmira
