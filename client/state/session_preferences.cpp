/*
 * Turns deadline reminders and usage-data sharing on and off, keeps the flags and messages shown
 * to the user in step with the services behind them, and schedules single reminders for the
 * assistant. The state lives in the shared SessionCore, which these coroutines change and then
 * announce with notify(). The controller may be gone after an await, so a lifetime guard taken
 * beforehand is checked before the core is touched again, and work tied to one sign-in also
 * compares the generation it started with. Turning reminders on leads into a timeline sync;
 * finding sharing switched on leads into an upload.
 */
#include "state/session_preferences.h"

#include "core/failure_log.h"
#include "services/deadline_reminder_service.h"
#include "services/usage_sync_service.h"

namespace velmira::session_detail {

// ---- Reminders ------------------------------------------------------------------

QCoro::Task<> SessionPreferences::readDeadlineReminderPreference()
{
    const Lifetime::Guard life = m_core.lifetime.guard();
    // The local copy keeps the service alive across the await even if the controller goes away
    // meanwhile.
    std::shared_ptr<DeadlineReminderService> reminders = m_core.reminders;
    bool enabled = false;
    try {
        enabled = co_await reminders->loadEnabled();
    } catch (...) {
        logCurrentFailure(lcSession, QStringLiteral("reading the deadline reminder preference"), QtInfoMsg);
        // A preference that cannot be read counts as off, so no sync schedules anything on the
        // strength of it.
        enabled = false;
    }
    if (!life)
        co_return;
    m_core.deadlineRemindersEnabled = enabled;
    m_core.isLoadingDeadlineReminderPreference = false;
    m_core.notify();
}

// Returns a text for the user when the change was refused or failed, and nothing on success or
// when the controller is gone. A call that comes while another is running is turned away, not
// queued.
QCoro::Task<std::optional<QString>> SessionPreferences::setDeadlineReminderEnabled(bool enabled)
{
    if (m_core.isUpdatingDeadlineReminders)
        co_return QStringLiteral("DDL 提醒设置处理中，请稍后再试。");
    const Lifetime::Guard life = m_core.lifetime.guard();
    m_core.isUpdatingDeadlineReminders = true;
    m_core.notify();

    std::shared_ptr<DeadlineReminderService> reminders = m_core.reminders;
    bool failed = false;
    try {
        if (enabled) {
            const std::optional<QString> reason = co_await reminders->enable();
            if (!life)
                co_return std::nullopt;
            // A reason means the service declined without throwing. This way out skips the common
            // ending below, so it has to lower the busy flag itself.
            if (reason) {
                m_core.deadlineRemindersEnabled = false;
                m_core.isUpdatingDeadlineReminders = false;
                m_core.notify();
                co_return reason;
            }
            // Raised before the sync, because syncDeadlineReminders returns at once while this
            // flag is off.
            m_core.deadlineRemindersEnabled = true;
            m_core.notify();
            if (m_core.timeline.empty()) {
                // The copy lives in this coroutine's frame, so the callable and whatever it
                // captured stay alive while its task is suspended.
                std::function<QCoro::Task<>()> refresh = refreshTimeline;
                co_await refresh();
            } else {
                std::vector<TimelineItem> items = m_core.timeline;
                co_await syncDeadlineReminders(std::move(items));
            }
        } else {
            co_await reminders->disable();
            if (!life)
                co_return std::nullopt;
            // Lowered only after the service has finished disabling; if it throws, the flag stays
            // on and the failure text is returned.
            m_core.deadlineRemindersEnabled = false;
        }
    } catch (...) {
        logCurrentFailure(lcSession, QStringLiteral("changing the deadline reminders"));
        failed = true;
    }
    // The catch above and the awaited refresh or sync both lead here without a check of the guard,
    // so it is needed before the core is touched.
    if (!life)
        co_return std::nullopt;
    m_core.isUpdatingDeadlineReminders = false;
    m_core.notify();
    if (failed)
        co_return enabled ? QStringLiteral("DDL 提醒开启失败，请稍后重试。") : QStringLiteral("DDL 提醒关闭失败，请稍后重试。");
    co_return std::nullopt;
}

// Passes the service's own answer through when the session is unchanged. A throw becomes a general
// failure text, and a session that changed during the await gets a text asking the user to set the
// reminder again.
QCoro::Task<std::optional<QString>> SessionPreferences::scheduleAssistantReminder(QString body, Instant time,
                                                                                  QString title)
{
    if (!m_core.authSession || m_core.sessionUsername.isEmpty() || m_core.isLoggingOut)
        co_return QStringLiteral("请先登录后再让Pirra设置提醒。");
    const Lifetime::Guard life = m_core.lifetime.guard();
    // Generation, session and user name are noted before the await, so that the comparison
    // afterwards notices a logout or another account signing in.
    const qint64 generation = m_core.authGeneration;
    const AuthSessionPtr session = m_core.authSession;
    const QString username = m_core.sessionUsername;
    std::shared_ptr<DeadlineReminderService> reminders = m_core.reminders;
    std::optional<QString> result;
    try {
        result = co_await reminders->scheduleAssistantReminder(std::move(body), time, std::move(title));
    } catch (...) {
        logCurrentFailure(lcSession, QStringLiteral("scheduling an assistant reminder"));
        co_return QStringLiteral("提醒设置失败，请稍后重试。");
    }
    if (!life || !m_core.holds(generation, session, username))
        co_return QStringLiteral("登录状态已变化，请重新设置提醒。"); // the reminder just scheduled stays scheduled
    co_return result;
}

QCoro::Task<> SessionPreferences::syncDeadlineReminders(std::vector<TimelineItem> items)
{
    // Callers need not check the flag themselves. Nothing of the core is read after the await, so
    // no lifetime guard is taken.
    if (!m_core.deadlineRemindersEnabled)
        co_return;
    std::shared_ptr<DeadlineReminderService> reminders = m_core.reminders;
    try {
        co_await reminders->synchronize(std::move(items));
    } catch (...) {
        // Reminders already scheduled stay; the next sync tries again.
        logCurrentFailure(lcSession, QStringLiteral("synchronizing the deadline reminders"), QtInfoMsg);
    }
}

// True only when both calls finish without throwing. The flag in the core is not changed here.
QCoro::Task<bool> SessionPreferences::clearReminders()
{
    std::shared_ptr<DeadlineReminderService> reminders = m_core.reminders;
    try {
        co_await reminders->disable();
        co_await reminders->cancelAll();
    } catch (...) {
        logCurrentFailure(lcSession, QStringLiteral("clearing the reminders"), QtInfoMsg);
        co_return false;
    }
    co_return true;
}

// ---- Usage sharing --------------------------------------------------------------

QCoro::Task<> SessionPreferences::prepareUsageDataSharing(qint64 generation, QString username)
{
    const Lifetime::Guard life = m_core.lifetime.guard();
    m_core.isLoadingUsageDataSharing = true;
    m_core.usageDataSharingMessage.reset();
    std::shared_ptr<RemoteUsageSyncService> usage = m_core.usageSync;
    // Three states: empty when the read failed, false when the user has sharing off, true when it
    // is on. Only the empty one produces the message about the failed read.
    std::optional<bool> enabled;
    try {
        enabled = co_await usage->isSharingEnabled(username);
    } catch (...) {
        // Treated as off: the message below tells the user.
        logCurrentFailure(lcSession, QStringLiteral("reading the usage data sharing preference"), QtInfoMsg);
    }
    if (!life || !m_core.isCurrentAuthOperation(generation))
        co_return;
    if (enabled) {
        m_core.usageDataSharingEnabled = *enabled;
        // Not awaited, so the loading flag below drops without waiting for the upload to finish.
        if (*enabled)
            startDetached(synchronizeUsageData(generation, username), lcSession, "synchronizeUsageData");
    } else {
        m_core.usageDataSharingEnabled = false;
        m_core.usageDataSharingMessage =
            QStringLiteral("登录成功，但使用状态共享偏好读取失败；本次不会向开发者服务上传数据。");
    }
    m_core.isLoadingUsageDataSharing = false;
    m_core.notify();
}

QCoro::Task<> SessionPreferences::synchronizeUsageData(qint64 generation, QString username)
{
    const Lifetime::Guard life = m_core.lifetime.guard();
    std::shared_ptr<RemoteUsageSyncService> usage = m_core.usageSync;
    try {
        co_await usage->synchronize(username);
        // Success changes nothing in the core, so only the failure path needs the guard and the
        // generation.
        co_return;
    } catch (...) {
        logCurrentFailure(lcSession, QStringLiteral("synchronizing the usage data"), QtInfoMsg);
    }
    if (!life || !m_core.isCurrentAuthOperation(generation))
        co_return;
    m_core.usageDataSharingMessage = QStringLiteral("学校功能登录成功，但邮箱和最近活跃时间暂未同步到开发者服务。");
    m_core.notify();
}

// Stores the preference first and then acts on the server: an upload when turned on, a deletion of
// the remote data when turned off. Does nothing without a user name or while another change is
// running.
QCoro::Task<> SessionPreferences::setUsageDataSharingEnabled(bool enabled)
{
    // One copy serves all the service calls below, so they stay with the same account even if the
    // session changes between them.
    const QString username = m_core.sessionUsername;
    if (username.trimmed().isEmpty() || m_core.isUpdatingUsageDataSharing)
        co_return;
    const Lifetime::Guard life = m_core.lifetime.guard();
    const qint64 generation = m_core.authGeneration;
    m_core.isUpdatingUsageDataSharing = true;
    m_core.usageDataSharingMessage.reset();
    m_core.notify();

    std::shared_ptr<RemoteUsageSyncService> usage = m_core.usageSync;
    std::exception_ptr failure;
    try {
        co_await usage->setSharingEnabled(username, enabled);
        if (!life)
            co_return;
        if (m_core.isCurrentAuthOperation(generation)) {
            // Set before the server is contacted: if the upload or deletion then fails, the flag
            // keeps the new value, and only the message tells of the failure.
            m_core.usageDataSharingEnabled = enabled;
            if (enabled) {
                co_await usage->synchronize(username);
                if (!life || !m_core.isCurrentAuthOperation(generation))
                    co_return;
                m_core.usageDataSharingMessage =
                    QStringLiteral("学校邮箱与最近活跃时间已登记；不会上传密码、token、Cookie 或邮件内容。");
            } else {
                co_await usage->deleteRemoteData(username);
                if (!life || !m_core.isCurrentAuthOperation(generation))
                    co_return;
                m_core.usageDataSharingMessage =
                    QStringLiteral("使用状态共享已关闭，远端用户、设备和操作记录已请求删除。");
            }
        }
    } catch (...) {
        logCurrentFailure(lcSession, QStringLiteral("changing the usage data sharing"));
        // Kept rather than handled here, so that the message is chosen after the checks on the
        // guard and the generation.
        failure = std::current_exception();
    }
    if (!life || !m_core.isCurrentAuthOperation(generation))
        co_return;
    if (failure) {
        std::optional<QString> detail;
        try {
            // Rethrown only to sort it by type: a UsageSyncException brings a text that is built
            // into the message, anything else gets the general wording.
            std::rethrow_exception(failure);
        } catch (const UsageSyncException &error) {
            detail = error.message();
        } catch (...) {
            // No text of its own: the general message below.
            detail.reset();
        }
        if (enabled) {
            m_core.usageDataSharingMessage = detail ? QStringLiteral("共享偏好已开启，但") + *detail
                                                    : QStringLiteral("共享偏好已开启，但服务端同步失败，请稍后重试。");
        } else {
            m_core.usageDataSharingMessage =
                detail ? QStringLiteral("后续上传已停止，但") + *detail + QStringLiteral("请稍后重新开启再关闭以重试删除。")
                       : QStringLiteral("后续上传已停止，但远端数据删除失败，请稍后重新开启再关闭以重试。");
        }
    }
    m_core.isUpdatingUsageDataSharing = false;
    m_core.notify();
}

QCoro::Task<> SessionPreferences::sendUsageHeartbeat()
{
    // Sends nothing without a user, with sharing off or during a logout.
    if (m_core.sessionUsername.isEmpty() || !m_core.usageDataSharingEnabled || m_core.isLoggingOut)
        co_return;
    const Lifetime::Guard life = m_core.lifetime.guard();
    const qint64 generation = m_core.authGeneration;
    const QString username = m_core.sessionUsername;
    std::shared_ptr<RemoteUsageSyncService> usage = m_core.usageSync;
    bool failed = false;
    try {
        co_await usage->heartbeat(username);
    } catch (...) {
        logCurrentFailure(lcSession, QStringLiteral("usage heartbeat"), QtInfoMsg);
        failed = true;
    }
    if (!life || !m_core.isCurrentAuthOperation(generation))
        co_return;
    // A heartbeat that succeeds clears whatever sharing message was shown, including one left by
    // an earlier failed synchronization.
    if (failed)
        m_core.usageDataSharingMessage = QStringLiteral("最近活跃时间同步失败；学校功能和本地登录不受影响。");
    else
        m_core.usageDataSharingMessage.reset();
    m_core.notify();
}

} // namespace velmira::session_detail
