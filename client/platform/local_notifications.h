#pragma once

#include "core/clock.h"

#include <QByteArray>
#include <QDateTime>
#include <QDBusConnection>
#include <QList>
#include <QString>
#include <QUuid>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace velmira {

// What the notification system is told about the application once, before
// anything is scheduled. Systems that have no use for a field ignore it.
struct LocalNotificationSettings {
    QString applicationName;
    QString appUserModelId;
    // Identifies the application to the Windows notification service.
    QUuid guid;
};

// A category of notifications; ignored where the system has no channels.
struct LocalNotificationChannel {
    QString id;
    QString name;
    QString description;

    friend bool operator==(const LocalNotificationChannel &, const LocalNotificationChannel &) = default;
};

// One notification that fires once at `scheduledAt`.
struct LocalNotificationRequest {
    // Non-negative, below 2^31; scheduling an id again replaces the earlier one.
    int id = 0;
    // The notification's first line.
    QString title;
    // The lines that follow.
    QString body;
    // A time-zone-aware date and time.
    QDateTime scheduledAt;
    LocalNotificationChannel channel;
    // Handed back to the application when the user opens the notification.
    QString payload;

    friend bool operator==(const LocalNotificationRequest &, const LocalNotificationRequest &) = default;
};

// The operating system's scheduled local notifications: initialised once,
// then notifications are scheduled by id, listed while pending and cancelled
// one by one or all together. Every operation may fail with an exception.
class LocalNotifications {
public:
    virtual ~LocalNotifications() = default;

    virtual QCoro::Task<> initialize(LocalNotificationSettings settings) = 0;
    // None when the application may show notifications, else the reason why
    // not, as a sentence for the user.
    virtual QCoro::Task<std::optional<QString>> requestPermission() = 0;
    virtual QCoro::Task<> schedule(LocalNotificationRequest request) = 0;
    // The ids of the notifications that have not fired yet, ascending.
    virtual QCoro::Task<QList<int>> pendingIds() = 0;
    virtual QCoro::Task<> cancel(int id) = 0;
    virtual QCoro::Task<> cancelAll() = 0;

    // The platform's identifier of the local time zone ("Asia/Shanghai").
    virtual QCoro::Task<QByteArray> localTimeZoneId() = 0;
};

// Notifications through the desktop's freedesktop.org notification service
// on D-Bus. There is no system-wide scheduler behind that service, so
// notifications are timed inside this process: they fire only while the
// client runs, and those still pending when it exits are lost. Timing follows
// the wall clock of `clock` (re-checked at least once a minute, so a
// suspended machine catches up soon after it wakes) rather than a monotonic
// timer. A notification that cannot be delivered at its time is dropped.
class FreedesktopLocalNotifications final : public LocalNotifications {
public:
    // Without a connection, the session bus, connected when first needed.
    explicit FreedesktopLocalNotifications(Clock &clock = SystemClock::instance(),
                                           std::optional<QDBusConnection> bus = std::nullopt,
                                           QString service = QStringLiteral("org.freedesktop.Notifications"));
    ~FreedesktopLocalNotifications() override;
    FreedesktopLocalNotifications(const FreedesktopLocalNotifications &) = delete;
    FreedesktopLocalNotifications &operator=(const FreedesktopLocalNotifications &) = delete;

    QCoro::Task<> initialize(LocalNotificationSettings settings) override;
    QCoro::Task<std::optional<QString>> requestPermission() override;
    QCoro::Task<> schedule(LocalNotificationRequest request) override;
    QCoro::Task<QList<int>> pendingIds() override;
    QCoro::Task<> cancel(int id) override;
    QCoro::Task<> cancelAll() override;
    QCoro::Task<QByteArray> localTimeZoneId() override;

    // Shared with the timers of pending notifications, which may outlive
    // this object.
    struct State;

private:
    std::shared_ptr<State> m_state;
};

// The program's one notification facility.
LocalNotifications &platformLocalNotifications();

} // namespace velmira
