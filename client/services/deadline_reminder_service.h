#pragma once

#include "core/async_outcome.h"
#include "core/clock.h"
#include "core/instant.h"
#include "core/preference_store.h"
#include "core/serial_chain.h"
#include "course_site/models/timeline_item.h"
#include "platform/local_notifications.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QTimeZone>

#include <QCoro/QCoroTask>

#include <array>
#include <optional>
#include <vector>

namespace velmira {

// Turns the course-site timeline into local notifications at nine lead times
// before each deadline, and schedules the single reminders the user confirms
// from the assistant. Owns the on/off preference of the deadline reminders
// and every call to the notification facility.
//
// Every id is non-negative and below 2^31. Bit 30 tells the two kinds apart:
// clear for deadline reminders, set for assistant reminders, so rebuilding
// the deadline reminders never touches what the user asked the assistant for.
//
// Every operation that changes notifications or the preference is queued and
// runs after the previous one finished, in call order; a failed one does not
// block the next.
class DeadlineReminderService {
public:
    struct LeadTime {
        qint64 seconds;
        const char16_t *label;
    };
    // Earliest first; a reminder's index in this table is part of its id.
    static constexpr std::array<LeadTime, 9> kLeadTimes{{
        {259'200, u"3 days"},
        {86'400, u"24h"},
        {43'200, u"12h"},
        {21'600, u"6h"},
        {10'800, u"3h"},
        {3'600, u"1h"},
        {1'800, u"30min"},
        {900, u"15min"},
        {300, u"5min"},
    }};
    static constexpr int kAssistantReminderBit = 0x40000000;

    static const LocalNotificationChannel &deadlineChannel();
    static const LocalNotificationChannel &assistantChannel();
    static const QString &preferenceKey();

    // One planned deadline notification.
    struct ScheduledReminder {
        int id = 0;
        QString title;
        QString body;
        // In the scheduling zone.
        QDateTime scheduledAt;
        // The timeline item's URL.
        QString payload;

        friend bool operator==(const ScheduledReminder &, const ScheduledReminder &) = default;
    };

    // The notification facility is the program's one shared instance unless
    // a test gives another.
    explicit DeadlineReminderService(PreferenceStore &preferences,
                                     LocalNotifications &notifications = platformLocalNotifications(),
                                     Clock &clock = SystemClock::instance());
    DeadlineReminderService(const DeadlineReminderService &) = delete;
    DeadlineReminderService &operator=(const DeadlineReminderService &) = delete;

    // The preference; false when absent. Not queued.
    QCoro::Task<bool> loadEnabled();
    // Replaces every pending deadline reminder by those of `items`; does
    // nothing while the reminders are off.
    QCoro::Task<> synchronize(std::vector<TimelineItem> items);
    // None when the reminders are now on, else why not (they stay off). Does
    // not schedule anything: the caller synchronises afterwards.
    QCoro::Task<std::optional<QString>> enable();
    // Cancels the deadline reminders; assistant reminders stay.
    QCoro::Task<> disable();
    // Cancels every pending notification of the client.
    QCoro::Task<> cancelAll();
    // None when scheduled, else a message for the user (a time too near or
    // too far, a refused permission).
    QCoro::Task<std::optional<QString>> scheduleAssistantReminder(QString body, Instant time, QString title);

    // Planning, exposed for tests. Uses the scheduling zone (UTC until the
    // facility was set up).
    std::vector<ScheduledReminder> buildPendingReminders(const std::vector<TimelineItem> &items) const;
    const QTimeZone &schedulingZone() const { return m_zone; }
    static int notificationIdFor(const TimelineItem &item, int leadTimeIndex);
    static int assistantNotificationId(Instant time, const QString &title);
    // "截止时间 MM-dd HH:mm" of `due` as given.
    static QString formatDue(const QDateTime &due);

private:
    template <typename Action>
    auto withNotificationMutation(Action action) { return m_chain.run(std::move(action)); }
    QCoro::Task<> ensureInitialized();
    QCoro::Task<> initialize();
    QCoro::Task<std::optional<QString>> requestPermissions();
    void setEnabled(bool enabled);
    QCoro::Task<> cancelDeadlineReminders();
    QCoro::Task<> synchronizeNow(std::vector<TimelineItem> items);
    QCoro::Task<std::optional<QString>> enableNow();
    QCoro::Task<> disableNow();
    QCoro::Task<> cancelAllNow();
    QCoro::Task<std::optional<QString>> scheduleAssistantReminderNow(QString body, Instant time, QString title);

    PreferenceStore *m_preferences;
    LocalNotifications *m_notifications;
    Clock *m_clock;
    QTimeZone m_zone = QTimeZone::utc();
    std::optional<AsyncOutcome<void>> m_initialization;
    SerialChain m_chain;
};

} // namespace velmira
