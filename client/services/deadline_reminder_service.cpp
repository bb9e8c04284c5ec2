/*
 * Keeps the system's pending notifications in step with the course deadlines, and adds single
 * reminders confirmed by the user. The public operations that change something only wrap a private
 * coroutine and hand it to the serial chain, so a body can hold the preference, the zone and the
 * pending ids across its awaits without another one interfering. Each body awaits the shared
 * one-time set-up before it touches the notification facility, because the set-up also fixes the
 * zone in which times are written. Deadline reminders are rebuilt by cancelling the pending ones
 * and scheduling a fresh plan.
 */
#include "core/failure_log.h"
#include "services/deadline_reminder_service.h"

#include "core/detached_task.h"
#include "core/logging.h"

#include <QUuid>

#include <algorithm>
#include <stdexcept>

namespace velmira {

namespace {

// The accepted range excludes its near end and includes its far one: exactly 60 seconds ahead is
// refused, exactly 366 days (31,622,400 seconds) is accepted.
constexpr qint64 kMinimumAssistantLeadSeconds = 60;
constexpr qint64 kMaximumAssistantLeadSeconds = 366 * 86'400;

// The same id for the same key on every run, so a rebuilt plan reuses ids.
quint32 hashKey(const QString &key, quint32 mask)
{
    // Masks in every round, so h stays below 2^31 and 31 * h cannot overflow 64 bits. "ab" gives
    // 97, then 31 * 97 + 98 = 3105.
    quint64 h = 0;
    for (const QChar c : key)
        h = (31 * h + c.unicode()) & mask;
    return quint32(h);
}

// Turns the end of `work`, good or bad, into a stored outcome, so a failure reaches those who wait
// instead of the detached task. Relies on copies of an AsyncOutcome sharing one state.
QCoro::Task<> settle(QCoro::Task<> work, AsyncOutcome<void> outcome)
{
    try {
        co_await std::move(work);
        outcome.setValue();
    } catch (...) {
        outcome.setException(std::current_exception());
    }
}

// Changes only how the instant is written: 0 ms reads 00:00 in UTC and 08:00 in Asia/Shanghai.
// QDateTime keeps whole milliseconds.
QDateTime inZone(Instant instant, const QTimeZone &zone)
{
    return QDateTime::fromMSecsSinceEpoch(instant.millis(), zone);
}

} // namespace

const LocalNotificationChannel &DeadlineReminderService::deadlineChannel()
{
    static const LocalNotificationChannel channel{QStringLiteral("ddl_reminders"), QStringLiteral("DDL reminders"),
                                                  QStringLiteral("Upcoming Quorel deadline reminders")};
    return channel;
}

const LocalNotificationChannel &DeadlineReminderService::assistantChannel()
{
    static const LocalNotificationChannel channel{QStringLiteral("pirra_reminders"), QStringLiteral("Pirra提醒"),
                                                  QStringLiteral("由你确认后创建的Pirra本地提醒")};
    return channel;
}

const QString &DeadlineReminderService::preferenceKey()
{
    static const QString key = QStringLiteral("deadline_reminders.enabled");
    return key;
}

DeadlineReminderService::DeadlineReminderService(PreferenceStore &preferences, LocalNotifications &notifications,
                                                 Clock &clock)
    : m_preferences(&preferences), m_notifications(&notifications), m_clock(&clock)
{
}

// Stays outside the chain because synchronizeNow awaits it from inside: queued, it would wait for
// the very operation that is waiting for it.
QCoro::Task<bool> DeadlineReminderService::loadEnabled()
{
    co_return m_preferences->getBool(preferenceKey()).value_or(false);
}

QCoro::Task<> DeadlineReminderService::synchronize(std::vector<TimelineItem> items)
{
    // The action owns the list, as its turn may come long after this call. It moves the list on,
    // so it can run only once.
    return withNotificationMutation(
        [this, items = std::move(items)]() mutable { return synchronizeNow(std::move(items)); });
}

QCoro::Task<std::optional<QString>> DeadlineReminderService::enable()
{
    return withNotificationMutation([this]() { return enableNow(); });
}

QCoro::Task<> DeadlineReminderService::disable()
{
    return withNotificationMutation([this]() { return disableNow(); });
}

QCoro::Task<> DeadlineReminderService::cancelAll()
{
    return withNotificationMutation([this]() { return cancelAllNow(); });
}

QCoro::Task<std::optional<QString>> DeadlineReminderService::scheduleAssistantReminder(QString body, Instant time,
                                                                                      QString title)
{
    // The lambda is no coroutine itself; the one it calls takes its arguments by value, so nothing
    // points into the captures once it is suspended. `this` is a plain pointer: the service must
    // outlive its queued operations.
    return withNotificationMutation([this, body = std::move(body), time, title = std::move(title)]() {
        return scheduleAssistantReminderNow(body, time, title);
    });
}

QCoro::Task<> DeadlineReminderService::ensureInitialized()
{
    // The outcome is stored before the work starts, so a call made during the set-up finds it and
    // waits for the same result instead of starting a second one.
    if (!m_initialization) {
        // A failed set-up is kept: every later wait fails the same way.
        m_initialization.emplace();
        startDetached(settle(initialize(), *m_initialization), lcApp, "initialize");
    }
    const AsyncOutcome<void> initialization = *m_initialization;
    co_await initialization;
}

QCoro::Task<> DeadlineReminderService::initialize()
{
    // Without a known local zone, reminders are expressed in UTC: the same
    // instants, only written differently.
    QTimeZone zone = QTimeZone::utc();
    try {
        // An empty, unknown or invalid id leaves the zone at UTC, just as a thrown error does.
        const QByteArray id = co_await m_notifications->localTimeZoneId();
        if (!id.isEmpty() && QTimeZone::isTimeZoneIdAvailable(id)) {
            const QTimeZone local(id);
            if (local.isValid())
                zone = local;
        }
    } catch (...) {
        // Reminders are then timed in UTC.
        logCurrentFailure(lcPlatform, QStringLiteral("reading the local time zone"), QtInfoMsg);
    }
    m_zone = zone;

    LocalNotificationSettings settings;
    settings.applicationName = QStringLiteral("Velmira");
    settings.appUserModelId = QStringLiteral("Orvath.Velmira");
    settings.guid = QUuid(QStringLiteral("{5c3e9a71-2f4d-4b8e-9a06-d7e1b2c48f35}"));
    // Not caught here: a failure goes through settle() into the outcome, and so to every operation
    // that awaits the set-up.
    co_await m_notifications->initialize(settings);
}

QCoro::Task<std::optional<QString>> DeadlineReminderService::requestPermissions()
{
    co_return co_await m_notifications->requestPermission();
}

// Throws so that the calling operation stops: disableNow() then leaves the pending reminders
// alone, and enableNow() does not report success.
void DeadlineReminderService::setEnabled(bool enabled)
{
    if (!m_preferences->setBool(preferenceKey(), enabled))
        throw std::runtime_error("the deadline reminder preference could not be stored");
}

QCoro::Task<> DeadlineReminderService::cancelDeadlineReminders()
{
    const QList<int> pending = co_await m_notifications->pendingIds();
    for (const int id : pending) {
        // Every id without bit 30 counts as a deadline reminder: 5 is cancelled, 0x40000005 stays.
        if ((id & kAssistantReminderBit) == 0)
            co_await m_notifications->cancel(id);
    }
}

QCoro::Task<> DeadlineReminderService::synchronizeNow(std::vector<TimelineItem> items)
{
    // Read when the operation's turn comes, so an enable or disable queued before it already
    // counts. When off, pending reminders are not even looked at.
    if (!co_await loadEnabled())
        co_return;
    co_await ensureInitialized();
    // Must come before the scheduling: an unchanged deadline gets the same ids again, and
    // cancelling afterwards would remove the new reminders. It also drops those of items no longer
    // listed.
    co_await cancelDeadlineReminders();
    const std::vector<ScheduledReminder> planned = buildPendingReminders(items);
    for (const ScheduledReminder &reminder : planned) {
        LocalNotificationRequest request;
        request.id = reminder.id;
        request.title = reminder.title;
        request.body = reminder.body;
        request.scheduledAt = reminder.scheduledAt;
        request.channel = deadlineChannel();
        request.payload = reminder.payload;
        // The plan is sorted, so the nearest reminders go first; if one throws, those before it
        // remain scheduled.
        co_await m_notifications->schedule(request);
    }
}

QCoro::Task<std::optional<QString>> DeadlineReminderService::enableNow()
{
    co_await ensureInitialized();
    const std::optional<QString> refusal = co_await requestPermissions();
    if (!refusal) {
        setEnabled(true);
        co_return std::nullopt;
    }
    // A refusal also switches off a preference that was on, and clears what was pending.
    setEnabled(false);
    co_await cancelDeadlineReminders();
    co_return refusal;
}

QCoro::Task<> DeadlineReminderService::disableNow()
{
    // Stored before the set-up, so the reminders stay off for later synchronisations even if the
    // set-up fails.
    setEnabled(false);
    co_await ensureInitialized();
    co_await cancelDeadlineReminders();
}

QCoro::Task<> DeadlineReminderService::cancelAllNow()
{
    co_await ensureInitialized();
    // Takes the assistant reminders too. The preference is unchanged, so the next synchronize()
    // can bring the deadline reminders back.
    co_await m_notifications->cancelAll();
}

QCoro::Task<std::optional<QString>> DeadlineReminderService::scheduleAssistantReminderNow(QString body, Instant time,
                                                                                         QString title)
{
    const Instant now = m_clock->now();
    // Checked before the set-up and the permission request, so an unusable time does not prompt
    // the user. The clock is read at the operation's turn, not when it was queued.
    if (time <= now.plusSeconds(kMinimumAssistantLeadSeconds))
        co_return QStringLiteral("提醒时间必须至少晚于现在 1 分钟。");
    if (time > now.plusSeconds(kMaximumAssistantLeadSeconds))
        co_return QStringLiteral("提醒时间不能超过未来 366 天。");
    co_await ensureInitialized();
    const std::optional<QString> refusal = co_await requestPermissions();
    if (refusal) {
        QString reason = *refusal;
        const qsizetype at = reason.indexOf(u"DDL 提醒");
        // The refusal may be worded for deadline reminders; the phrase is 6 UTF-16 units long
        // (three letters, a space, two characters). Without it the text passes unchanged.
        if (at >= 0)
            reason.replace(at, 6, QStringLiteral("本地提醒"));
        co_return reason;
    }
    LocalNotificationRequest request;
    // The body is not part of the id: the same time and title give the same id whatever the text.
    request.id = assistantNotificationId(time, title);
    request.title = title;
    request.body = body;
    request.scheduledAt = inZone(time, m_zone);
    request.channel = assistantChannel();
    request.payload = QStringLiteral("assistant-reminder:") + QString::number(request.id);
    co_await m_notifications->schedule(request);
    co_return std::nullopt;
}

std::vector<DeadlineReminderService::ScheduledReminder> DeadlineReminderService::buildPendingReminders(
    const std::vector<TimelineItem> &items) const
{
    // One reading of the clock for the whole plan, so all items are judged against the same
    // moment.
    const Instant now = m_clock->now();
    std::vector<std::pair<Instant, ScheduledReminder>> planned;
    for (const TimelineItem &item : items) {
        if (!item.dueAt || *item.dueAt <= now)
            continue;
        const Instant due = *item.dueAt;
        const QString name = item.name.trimmed();
        const QString title = name.isEmpty() ? QStringLiteral("DDL 即将截止") : name;
        const QString course = item.courseName.trimmed();
        const QString source = course.isEmpty() ? QStringLiteral("Quorel") : course;
        const QString dueText = formatDue(inZone(due, m_zone));
        for (int index = 0; index < int(kLeadTimes.size()); ++index) {
            const Instant at = due.plusSeconds(-kLeadTimes[std::size_t(index)].seconds);
            // Leaves out lead times already reached: for a deadline in two hours, 3 days to 3h are
            // skipped and 1h, 30min, 15min and 5min remain.
            if (at <= now)
                continue;
            ScheduledReminder reminder;
            reminder.id = notificationIdFor(item, index);
            reminder.title = title;
            reminder.body = source + QStringLiteral(" · ")
                + QString::fromUtf16(kLeadTimes[std::size_t(index)].label) + QStringLiteral(" 后截止\n") + dueText;
            reminder.scheduledAt = inZone(at, m_zone);
            reminder.payload = item.url;
            planned.emplace_back(at, std::move(reminder));
        }
    }
    // Sorts by instant, not by local time, which can repeat when clocks go back. Reminders for the
    // same instant keep the order of the items.
    std::stable_sort(planned.begin(), planned.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<ScheduledReminder> out;
    out.reserve(planned.size());
    for (auto &[at, reminder] : planned)
        out.push_back(std::move(reminder));
    return out;
}

int DeadlineReminderService::notificationIdFor(const TimelineItem &item, int leadTimeIndex)
{
    // The due time is part of the key, so a moved deadline gets new ids; the lead-time index
    // separates the reminders of one item.
    const qint64 dueMillis = item.dueAt ? item.dueAt->millis() : 0;
    const QString key = QStringLiteral("%1:%2:%3:%4:%5")
                            .arg(item.id)
                            .arg(item.courseId)
                            .arg(item.instanceId)
                            .arg(dueMillis)
                            .arg(leadTimeIndex);
    // The second mask clears bit 30, which marks assistant reminders.
    return int(hashKey(key, 0x7FFFFFFF) & 0x3FFFFFFF);
}

int DeadlineReminderService::assistantNotificationId(Instant time, const QString &title)
{
    const QString key = title + u':' + QString::number(time.micros());
    // The hash fills bits 0 to 29 and the marker is added on top, giving 0x40000000 to 0x7FFFFFFF,
    // still a positive int.
    return int(hashKey(key, 0x3FFFFFFF) | quint32(kAssistantReminderBit));
}

QString DeadlineReminderService::formatDue(const QDateTime &due)
{
    // Pads to two digits: 5 March, 9:07 becomes "03-05 09:07". The fields are read in the zone
    // `due` carries, so callers convert first.
    const auto two = [](int n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); };
    return QStringLiteral("截止时间 ") + two(due.date().month()) + u'-' + two(due.date().day()) + u' '
        + two(due.time().hour()) + u':' + two(due.time().minute());
}

} // namespace velmira
