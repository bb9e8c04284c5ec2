#pragma once

#include "core/instant.h"
#include "state/session_core.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

namespace velmira::session_detail {

// The user's deadline reminders and usage-data sharing: reading and changing
// the preferences and keeping the reminders and the gateway in step.
class SessionPreferences {
public:
    explicit SessionPreferences(SessionCore &core) : m_core(core) {}

    // Reloads the timeline when reminders are turned on with none held.
    std::function<QCoro::Task<>()> refreshTimeline;

    QCoro::Task<> readDeadlineReminderPreference();
    QCoro::Task<std::optional<QString>> setDeadlineReminderEnabled(bool enabled);
    QCoro::Task<std::optional<QString>> scheduleAssistantReminder(QString body, Instant time, QString title);
    // Schedules reminders for `items` while reminders are on; failures pass silently.
    QCoro::Task<> syncDeadlineReminders(std::vector<TimelineItem> items);
    // Turns reminders off and cancels them at logout; false when that failed.
    QCoro::Task<bool> clearReminders();

    // Reads the signed-in user's sharing preference and, when on, synchronizes.
    QCoro::Task<> prepareUsageDataSharing(qint64 generation, QString username);
    QCoro::Task<> setUsageDataSharingEnabled(bool enabled);
    QCoro::Task<> sendUsageHeartbeat();

private:
    QCoro::Task<> synchronizeUsageData(qint64 generation, QString username);

    SessionCore &m_core;
};

} // namespace velmira::session_detail
