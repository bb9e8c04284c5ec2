/*
 * Keeps scheduled notifications in a map by id and answers from memory. Scheduling, listing,
 * cancelling and the time zone query pass through a fault check before they touch any state, so an
 * injected failure leaves the pending map and the log as they were. Initialisation must have
 * succeeded once before scheduling or listing.
 */
#include "support/fake_local_notifications.h"

#include "core/platform_error.h"

#include <stdexcept>

namespace velmira::test {

// Each throw uses up one fault: after failNext(operation, 2) two calls fail and the third
// succeeds.
void FakeLocalNotifications::enter(Operation operation)
{
    int &remaining = m_faults[int(operation)];
    if (remaining > 0) {
        --remaining;
        throw PlatformError(QStringLiteral("notifications_failed"), QStringLiteral("injected notification failure"));
    }
}

QCoro::Task<> FakeLocalNotifications::initialize(LocalNotificationSettings settings)
{
    // Counted before the fault check, so failed attempts count as well.
    ++m_initializeCount;
    enter(Operation::Initialize);
    m_settings = std::move(settings);
    co_return;
}

QCoro::Task<std::optional<QString>> FakeLocalNotifications::requestPermission()
{
    // A copy: this compiler moves from a member named in co_return.
    const std::optional<QString> refusal = m_refusal;
    co_return refusal;
}

QCoro::Task<> FakeLocalNotifications::schedule(LocalNotificationRequest request)
{
    // The platforms refuse to schedule before they were initialised.
    if (!m_settings)
        throw std::logic_error("schedule() before initialize()");
    enter(Operation::Schedule);
    m_log.append(QStringLiteral("schedule %1").arg(request.id));
    // Scheduling an id that is already pending replaces the earlier request.
    m_pending.insert(request.id, std::move(request));
    co_return;
}

QCoro::Task<QList<int>> FakeLocalNotifications::pendingIds()
{
    if (!m_settings)
        throw std::logic_error("pendingIds() before initialize()");
    enter(Operation::PendingIds);
    if (m_hold) {
        // Waits on a copy because releasePendingIds() empties m_hold before it sets the value. The
        // ids are read after the wait, so changes made meanwhile show up.
        const AsyncOutcome<void> hold = *m_hold;
        co_await hold;
    }
    co_return m_pending.keys();
}

QCoro::Task<> FakeLocalNotifications::cancel(int id)
{
    enter(Operation::Cancel);
    m_log.append(QStringLiteral("cancel %1").arg(id));
    m_pending.remove(id);
    co_return;
}

QCoro::Task<> FakeLocalNotifications::cancelAll()
{
    enter(Operation::CancelAll);
    m_log.append(QStringLiteral("cancelAll"));
    m_pending.clear();
    co_return;
}

QCoro::Task<QByteArray> FakeLocalNotifications::localTimeZoneId()
{
    enter(Operation::TimeZone);
    const QByteArray id = m_zoneId;
    co_return id;
}

} // namespace velmira::test
