#pragma once

#include "core/async_outcome.h"
#include "platform/local_notifications.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QStringList>

#include <optional>

namespace velmira::test {

// Local notifications in memory: what is pending can be listed and checked,
// nothing is ever shown. Faults can be injected per operation.
class FakeLocalNotifications final : public LocalNotifications {
public:
    enum class Operation { Initialize, Schedule, PendingIds, Cancel, CancelAll, TimeZone };

    QCoro::Task<> initialize(LocalNotificationSettings settings) override;
    QCoro::Task<std::optional<QString>> requestPermission() override;
    QCoro::Task<> schedule(LocalNotificationRequest request) override;
    QCoro::Task<QList<int>> pendingIds() override;
    QCoro::Task<> cancel(int id) override;
    QCoro::Task<> cancelAll() override;
    QCoro::Task<QByteArray> localTimeZoneId() override;

    // The next `times` calls of the operation throw PlatformError.
    void failNext(Operation operation, int times = 1) { m_faults[int(operation)] = times; }
    // What requestPermission() answers (none: allowed).
    void setPermissionRefusal(std::optional<QString> reason) { m_refusal = std::move(reason); }
    // What localTimeZoneId() answers; "Asia/Shanghai" unless set.
    void setLocalTimeZoneId(QByteArray id) { m_zoneId = std::move(id); }

    // While held, pendingIds() waits (the facility is busy) until released,
    // so tests can see what else starts meanwhile.
    void holdPendingIds() { m_hold.emplace(); }
    void releasePendingIds()
    {
        if (m_hold) {
            AsyncOutcome<void> hold = *m_hold;
            m_hold.reset();
            hold.setValue();
        }
    }

    bool isInitialized() const { return m_settings.has_value(); }
    int initializeCount() const { return m_initializeCount; }
    const std::optional<LocalNotificationSettings> &settings() const { return m_settings; }
    // Pending notifications by id.
    const QMap<int, LocalNotificationRequest> &pending() const { return m_pending; }
    // Every schedule(), cancel(id) and cancelAll() that succeeded, in call
    // order: "schedule 12", "cancel 12", "cancelAll".
    const QStringList &log() const { return m_log; }
    void clearLog() { m_log.clear(); }

private:
    void enter(Operation operation);

    std::optional<LocalNotificationSettings> m_settings;
    int m_initializeCount = 0;
    QMap<int, LocalNotificationRequest> m_pending;
    QMap<int, int> m_faults;
    std::optional<QString> m_refusal;
    QByteArray m_zoneId = QByteArrayLiteral("Asia/Shanghai");
    QStringList m_log;
    std::optional<AsyncOutcome<void>> m_hold;
};

} // namespace velmira::test
