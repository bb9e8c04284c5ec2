/*
 * Runs the deadline reminder service against a fake clock, a fake notification facility and an
 * in-memory preference store, so that no test waits for real time or touches the system. Each test
 * builds a Harness of its own, drives the service's coroutines to completion with awaitTask, and
 * then reads the outcome from the fake's pending requests and call log. Planning is checked
 * through buildPendingReminders without scheduling anything. The later tests cover what happens
 * when permission is refused, a call fails, or several changes are queued at once.
 */
#include "core/platform_error.h"
#include "services/deadline_reminder_service.h"
#include "support/async_test.h"
#include "support/fake_clock.h"
#include "support/fake_local_notifications.h"

#include <QTest>

using namespace velmira;
using velmira::test::awaitTask;
using velmira::test::FakeClock;
using velmira::test::FakeLocalNotifications;
using Service = DeadlineReminderService;

namespace {

// 08:00 on the campus clock. kDue lies more than ten days later, so an item due then gets all nine
// reminders, which the counts of 9 and 18 below depend on.
const Instant kNow = Instant::parseIso8601(u"2026-05-10T00:00:00Z").value();
// 2026-05-20 23:59 on the campus clock.
const Instant kDue = Instant::parseIso8601(u"2026-05-20T15:59:00Z").value();

// The id ends up in the url after the single '=', and the url becomes the reminder's payload. That
// lets a test read the item back from a planned reminder.
TimelineItem item(qint64 id, std::optional<Instant> due, QString name = QStringLiteral("实验报告"),
                  QString course = QStringLiteral("操作系统"))
{
    TimelineItem i;
    i.id = id;
    i.courseId = 7;
    i.instanceId = 33;
    i.name = std::move(name);
    i.courseName = std::move(course);
    i.url = QStringLiteral("https://quorel.zuvi.test/mod/assign/view.php?id=%1").arg(id);
    i.dueAt = due;
    return i;
}

// The fixture for one test. The service is already constructed when the constructor body sets the
// clock, so kNow counts for whatever reads the clock after that.
struct Harness {
    Harness()
    {
        clock.setNow(kNow);
    }
    // Writes the preference directly instead of going through enable(), so no permission is asked
    // for and the facility is not yet set up. A failing QVERIFY here leaves just this helper, not
    // the calling test.
    void switchOn() { QVERIFY(preferences.setBool(Service::preferenceKey(), true)); }
    QList<int> pendingIds() const { return notifications.pending().keys(); }

    FakeClock clock;
    FakeLocalNotifications notifications;
    InMemoryPreferenceStore preferences;
    // Declared last because it is built from the three members above: they must be initialized
    // before it and are destroyed after it.
    Service service{preferences, notifications, clock};
};

// Cuts the lead time out of a body such as "course · 24h 后截止...": everything after the first " ·
// ", then up to the first space, gives "24h". The longest lead time reads "3 days", so its label
// comes out as just "3". A course name containing " · " would break this.
QStringList labelsOf(const std::vector<Service::ScheduledReminder> &planned)
{
    QStringList labels;
    for (const auto &reminder : planned)
        labels.append(reminder.body.section(QStringLiteral(" · "), 1).section(u' ', 0, 0));
    return labels;
}

} // namespace

class DeadlineReminderServiceTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this slot first and then calls leadTimesAhead() once per row. A reminder counts
    // only if its moment is strictly after now: with 600 seconds left, the 15min one would lie 300
    // seconds back and only 5min remains.
    void leadTimesAhead_data()
    {
        QTest::addColumn<qint64>("secondsAhead"); // < 0: no due time
        QTest::addColumn<QStringList>("labels");

        const QStringList all{"3", "24h", "12h", "6h", "3h", "1h", "30min", "15min", "5min"};
        QTest::newRow("4 days") << qint64(4 * 86400) << all;
        QTest::newRow("2 days") << qint64(2 * 86400) << all.mid(1);
        QTest::newRow("exactly 3 days: that reminder would be now") << qint64(3 * 86400) << all.mid(1);
        QTest::newRow("10 minutes") << qint64(600) << QStringList{"5min"};
        QTest::newRow("4 minutes") << qint64(240) << QStringList{};
        QTest::newRow("due now") << qint64(0) << QStringList{};
        QTest::newRow("no due time") << qint64(-1) << QStringList{};
    }
    void leadTimesAhead()
    {
        QFETCH(qint64, secondsAhead);
        QFETCH(QStringList, labels);

        Harness h;
        const auto due = secondsAhead < 0 ? std::nullopt : std::optional(kNow.plusSeconds(secondsAhead));
        // Item 2 was due a minute ago and must add nothing; any reminder of it would show up as an
        // extra label.
        const auto planned = h.service.buildPendingReminders({item(1, due), item(2, kNow.plusSeconds(-60))});
        QCOMPARE(labelsOf(planned), labels);
        for (std::size_t i = 0; i < planned.size(); ++i) {
            // The reminders that survive are the tail of kLeadTimes, since the longest lead times
            // pass first. With two days left, eight of nine are planned, so i = 0 maps to index 9
            // - 8 + 0 = 1, the 24h entry.
            const int index = int(Service::kLeadTimes.size() - planned.size() + i);
            // Dereferencing due is fine in the row without a due time: the label check above has
            // already established that planned is empty, so the loop body does not run.
            QCOMPARE(Instant::fromDateTime(planned[i].scheduledAt),
                     due->plusSeconds(-Service::kLeadTimes[std::size_t(index)].seconds));
        }
    }

    void remindersOfSeveralItemsAreSortedByTime()
    {
        Harness h;
        // Items 1 and 3 are due at the same moment, item 2 an hour earlier. Item 2's 1h reminder
        // would fall exactly on now and is left out, so its 30min one comes first, at +30 minutes,
        // while the 1h reminders of 1 and 3 both fall at +60.
        const auto planned = h.service.buildPendingReminders(
            {item(1, kNow.plusSeconds(2 * 3600)), item(2, kNow.plusSeconds(3600)), item(3, kNow.plusSeconds(2 * 3600))});
        QStringList order;
        for (const auto &reminder : planned)
            order.append(reminder.payload.section(u'=', 1) + u'/' + labelsOf({reminder}).first());
        // Across items by time; equal times keep the list's order.
        QCOMPARE(order, QStringList({"2/30min", "2/15min", "2/5min", "1/1h", "3/1h", "1/30min", "3/30min", "1/15min",
                                     "3/15min", "1/5min", "3/5min"}));
    }

    void titlesAndBodies()
    {
        Harness h;
        h.switchOn();
        // Item 1 has only blanks for name and course, which brings out the fallback texts; item 2
        // has surrounding blanks, which must be trimmed.
        awaitTask(h.service.synchronize({item(1, kDue, QStringLiteral("  "), QStringLiteral(" ")),
                                         item(2, kDue, QStringLiteral(" 期中论文 "), QStringLiteral(" 世界史 "))}));
        QCOMPARE(h.service.schedulingZone().id(), QByteArray("Asia/Shanghai"));

        // Index 1 is the 24h lead time. The lookup uses an item with the default names and still
        // finds the blank one, because name and course name do not enter the id. A missing id
        // would yield a default request and fail on the title.
        const LocalNotificationRequest blank = h.notifications.pending().value(Service::notificationIdFor(item(1, kDue), 1));
        QCOMPARE(blank.title, QStringLiteral("DDL 即将截止"));
        QCOMPARE(blank.body, QStringLiteral("Quorel · 24h 后截止\n截止时间 05-20 23:59"));
        QCOMPARE(blank.channel, Service::deadlineChannel());
        QCOMPARE(blank.channel.id, QStringLiteral("ddl_reminders"));
        QCOMPARE(blank.payload, item(1, kDue).url);
        QCOMPARE(blank.scheduledAt.timeZone().id(), QByteArray("Asia/Shanghai"));
        QCOMPARE(Instant::fromDateTime(blank.scheduledAt), kDue.plusSeconds(-86400));

        const LocalNotificationRequest named = h.notifications.pending().value(Service::notificationIdFor(item(2, kDue), 0));
        QCOMPARE(named.title, QStringLiteral("期中论文"));
        QCOMPARE(named.body, QStringLiteral("世界史 · 3 days 后截止\n截止时间 05-20 23:59"));
        // Two items with nine reminders each.
        QCOMPARE(h.notifications.pending().size(), 18);
        // The settings exist here although enable() was never called: synchronize() sets the
        // facility up by itself when needed.
        QCOMPARE(h.notifications.settings()->applicationName, QStringLiteral("Velmira"));
        QCOMPARE(h.notifications.settings()->appUserModelId, QStringLiteral("Orvath.Velmira"));
        QVERIFY(!h.notifications.settings()->guid.isNull());
    }

    // Pins the ids to fixed numbers, so any change to the hash or its inputs shows up here. The
    // ids of one item are consecutive by lead time index, from 867242791 for index 0 to 867242799
    // for index 8.
    void notificationIdsFollowTheFixedHash()
    {
        // Reference values worked out apart from this code.
        const int expected[] = {867242791, 867242792, 867242793, 867242794, 867242795,
                                867242796, 867242797, 867242798, 867242799};
        for (int index = 0; index < 9; ++index)
            QCOMPARE(Service::notificationIdFor(item(101, kDue), index), expected[index]);
        // No course, instance or due time is set, so this covers the id of an item without a
        // deadline.
        TimelineItem bare;
        bare.id = 5;
        QCOMPARE(Service::notificationIdFor(bare, 0), 202561293);

        const Instant at = Instant::parseIso8601(u"2026-05-20T12:00:00Z").value();
        QCOMPARE(Service::assistantNotificationId(at, QStringLiteral("交作业")), 1129042721);
        // This character takes two UTF-16 units in a QString, so the value also fixes how such
        // text enters the hash.
        QCOMPARE(Service::assistantNotificationId(at, QStringLiteral("😀")), 1868330944);

        // Same item, same ids; a moved deadline gets new ones.
        QCOMPARE(Service::notificationIdFor(item(101, kDue), 3), Service::notificationIdFor(item(101, kDue), 3));
        QVERIFY(Service::notificationIdFor(item(101, kDue.plusSeconds(60)), 3)
                != Service::notificationIdFor(item(101, kDue), 3));
        // Negative, zero and wider than 32 bits: whatever the item id, the result must be
        // non-negative with the assistant bit clear, even at the highest index. That bit is what
        // tells the two kinds of reminder apart, so a deadline id carrying it would be taken for
        // an assistant reminder.
        for (qint64 id : {qint64(-42), qint64(0), qint64(1) << 40}) {
            const int value = Service::notificationIdFor(item(id, kDue), 8);
            QVERIFY(value >= 0 && (value & Service::kAssistantReminderBit) == 0);
        }
    }

    void synchronizeReplacesOnlyDeadlineReminders()
    {
        Harness h;
        h.switchOn();
        QCOMPARE(awaitTask(h.service.scheduleAssistantReminder(QStringLiteral("带学生证"), kNow.plusSeconds(7200),
                                                               QStringLiteral("考试"))),
                 std::nullopt);
        awaitTask(h.service.synchronize({item(1, kNow.plusSeconds(4 * 86400))}));
        // One assistant reminder plus the nine of an item due in four days.
        QCOMPARE(h.notifications.pending().size(), 10);

        // A finished deadline loses its reminders; a moved one moves them.
        awaitTask(h.service.synchronize({item(2, kNow.plusSeconds(7200))}));
        // With two hours left, 1h, 30min, 15min and 5min still lie ahead, hence four beside the
        // assistant reminder.
        QCOMPARE(h.notifications.pending().size(), 1 + 4);
        QVERIFY(!h.pendingIds().contains(Service::notificationIdFor(item(1, kNow.plusSeconds(4 * 86400)), 8)));

        awaitTask(h.service.synchronize({}));
        QCOMPARE(h.notifications.pending().size(), 1);
        QVERIFY(h.pendingIds().first() & Service::kAssistantReminderBit);

        // Switched off: synchronising leaves everything as it is.
        awaitTask(h.service.synchronize({item(3, kNow.plusSeconds(7200))}));
        QCOMPARE(h.notifications.pending().size(), 5);
        QVERIFY(h.preferences.setBool(Service::preferenceKey(), false));
        // Emptied so that the log check below sees just the calls made while switched off.
        h.notifications.clearLog();
        awaitTask(h.service.synchronize({}));
        QCOMPARE(h.notifications.pending().size(), 5);
        QVERIFY(h.notifications.log().isEmpty());
    }

    // disable() removes the deadline reminders and leaves the assistant's, while cancelAll()
    // removes both kinds. The single initialization at the end shows that all these calls share
    // one set-up.
    void switchingOffAndCancellingAll()
    {
        Harness h;
        QCOMPARE(awaitTask(h.service.loadEnabled()), false);
        QCOMPARE(awaitTask(h.service.enable()), std::nullopt);
        QVERIFY(awaitTask(h.service.loadEnabled()));
        QVERIFY(h.notifications.pending().isEmpty()); // enabling schedules nothing by itself

        awaitTask(h.service.synchronize({item(1, kNow.plusSeconds(86400 * 5))}));
        awaitTask(h.service.scheduleAssistantReminder(QStringLiteral("b"), kNow.plusSeconds(3600), QStringLiteral("t")));
        QCOMPARE(h.notifications.pending().size(), 10);

        awaitTask(h.service.disable());
        QCOMPARE(awaitTask(h.service.loadEnabled()), false);
        QCOMPARE(h.notifications.pending().size(), 1);

        awaitTask(h.service.cancelAll());
        QVERIFY(h.notifications.pending().isEmpty());
        QCOMPARE(h.notifications.initializeCount(), 1);
    }

    // A refusal comes back as a message, not as an exception. enable() then also turns the stored
    // preference off, although it was on before, and removes the nine reminders already pending.
    void refusedPermission()
    {
        Harness h;
        h.switchOn();
        awaitTask(h.service.synchronize({item(1, kNow.plusSeconds(86400 * 5))}));
        h.notifications.setPermissionRefusal(QStringLiteral("系统已关闭 DDL 提醒 通知，DDL 提醒将无法显示。"));

        QCOMPARE(awaitTask(h.service.enable()),
                 std::optional(QStringLiteral("系统已关闭 DDL 提醒 通知，DDL 提醒将无法显示。")));
        QCOMPARE(awaitTask(h.service.loadEnabled()), false);
        QVERIFY(h.notifications.pending().isEmpty());

        // The message carries 本地提醒 where the one from enable() carries DDL 提醒; the rest of the
        // text is the same.
        QCOMPARE(awaitTask(h.service.scheduleAssistantReminder(QStringLiteral("b"), kNow.plusSeconds(3600),
                                                               QStringLiteral("t")))
                     .value_or(QString()),
                 QStringLiteral("系统已关闭 本地提醒 通知，DDL 提醒将无法显示。"));
        QVERIFY(h.notifications.pending().isEmpty());
    }

    // The lower bound is exclusive and the upper one inclusive: 60 s is refused and 61 s accepted,
    // 366 days is accepted and one second more refused. An empty message stands for success.
    void assistantReminderWindow_data()
    {
        QTest::addColumn<qint64>("secondsAhead");
        QTest::addColumn<QString>("message");

        const QString tooSoon = QStringLiteral("提醒时间必须至少晚于现在 1 分钟。");
        const QString tooLate = QStringLiteral("提醒时间不能超过未来 366 天。");
        QTest::newRow("in the past") << qint64(-10) << tooSoon;
        QTest::newRow("59 s") << qint64(59) << tooSoon;
        QTest::newRow("exactly 60 s") << qint64(60) << tooSoon;
        QTest::newRow("61 s") << qint64(61) << QString();
        QTest::newRow("exactly 366 days") << qint64(366 * 86400) << QString();
        QTest::newRow("366 days and 1 s") << qint64(366 * 86400 + 1) << tooLate;
    }
    void assistantReminderWindow()
    {
        QFETCH(qint64, secondsAhead);
        QFETCH(QString, message);

        Harness h;
        const Instant at = kNow.plusSeconds(secondsAhead);
        const auto result = awaitTask(
            h.service.scheduleAssistantReminder(QStringLiteral("记得交"), at, QStringLiteral("期末大作业")));
        // Success is nullopt, which value_or turns into an empty string, so one comparison serves
        // accepted and refused rows.
        QCOMPARE(result.value_or(QString()), message);
        if (!message.isEmpty()) {
            QVERIFY(h.notifications.pending().isEmpty());
            return;
        }
        QCOMPARE(h.notifications.pending().size(), 1);
        const LocalNotificationRequest request = h.notifications.pending().first();
        // The id is made from the time and the title, not the body. Two reminders with the same
        // time and title would therefore share an id, even with different bodies.
        QCOMPARE(request.id, Service::assistantNotificationId(at, QStringLiteral("期末大作业")));
        QVERIFY(request.id & Service::kAssistantReminderBit);
        QCOMPARE(request.payload, QStringLiteral("assistant-reminder:%1").arg(request.id));
        QCOMPARE(request.title, QStringLiteral("期末大作业"));
        QCOMPARE(request.body, QStringLiteral("记得交"));
        QCOMPARE(request.channel, Service::assistantChannel());
        QCOMPARE(Instant::fromDateTime(request.scheduledAt), at);
    }

    // In the last row the zone itself is valid, so the failed query alone must cause the fallback.
    void unknownLocalZoneFallsBackToUtc_data()
    {
        QTest::addColumn<QByteArray>("zoneId");
        QTest::addColumn<bool>("queryFails");

        QTest::newRow("unknown identifier") << QByteArray("Nowhere/Atlantis") << false;
        QTest::newRow("empty identifier") << QByteArray() << false;
        QTest::newRow("question fails") << QByteArray("Asia/Shanghai") << true;
    }
    void unknownLocalZoneFallsBackToUtc()
    {
        QFETCH(QByteArray, zoneId);
        QFETCH(bool, queryFails);

        Harness h;
        h.switchOn();
        h.notifications.setLocalTimeZoneId(zoneId);
        if (queryFails)
            h.notifications.failNext(FakeLocalNotifications::Operation::TimeZone);
        // A failed zone query does not reach the caller, unlike a failed schedule call:
        // synchronize() completes and uses UTC.
        awaitTask(h.service.synchronize({item(1, kDue)}));
        QCOMPARE(h.service.schedulingZone(), QTimeZone::utc());
        const LocalNotificationRequest request =
            h.notifications.pending().value(Service::notificationIdFor(item(1, kDue), 8));
        QCOMPARE(request.scheduledAt.timeZone(), QTimeZone::utc());
        // Index 8 is the 5min lead time, 300 seconds. The fallback changes the clock time shown in
        // the body, 15:59 instead of 23:59, but not the moment at which the reminder fires.
        QCOMPARE(Instant::fromDateTime(request.scheduledAt), kDue.plusSeconds(-300));
        QVERIFY(request.body.endsWith(u"截止时间 05-20 15:59"));
    }

    void changesRunOneAfterAnotherInCallOrder()
    {
        Harness h;
        h.switchOn();
        // Blocks the synchronisation at its query for pending ids, so that the two calls after it
        // have to queue up. The tasks are kept and awaited after the release.
        h.notifications.holdPendingIds();
        QCoro::Task<> sync = h.service.synchronize({item(1, kDue)});
        QCoro::Task<> off = h.service.disable();
        const Instant at = kNow.plusSeconds(3600);
        QCoro::Task<std::optional<QString>> remind =
            h.service.scheduleAssistantReminder(QStringLiteral("b"), at, QStringLiteral("t"));

        // The synchronisation waits on the facility; nothing queued behind it
        // has started, not even the preference write of the switch-off.
        QVERIFY(awaitTask(h.service.loadEnabled()));
        QVERIFY(h.notifications.log().isEmpty());

        h.notifications.releasePendingIds();
        awaitTask(std::move(sync));
        awaitTask(std::move(off));
        QCOMPARE(awaitTask(std::move(remind)), std::nullopt);

        const QStringList log = h.notifications.log();
        // Nine schedules from the synchronisation, nine cancels from the switch-off and one
        // assistant reminder. The cancels show that disable() looked at the pending ids after the
        // synchronisation had finished, not when it was called.
        QCOMPARE(log.size(), 9 + 9 + 1);
        for (int i = 0; i < 9; ++i) {
            QVERIFY2(log[i].startsWith(u"schedule "), qPrintable(log[i]));
            QVERIFY2(log[9 + i].startsWith(u"cancel "), qPrintable(log[9 + i]));
        }
        const int assistantId = Service::assistantNotificationId(at, QStringLiteral("t"));
        QCOMPARE(log.last(), QStringLiteral("schedule %1").arg(assistantId));
        QCOMPARE(h.pendingIds(), QList<int>{assistantId});
        QCOMPARE(awaitTask(h.service.loadEnabled()), false);
    }

    // An exception ends its own operation and is passed to whoever awaits it, but it must not
    // block the queue: after each failure the next call still runs to its end.
    void failuresReachTheCallerAndTheQueueGoesOn()
    {
        Harness h;
        h.switchOn();
        h.notifications.failNext(FakeLocalNotifications::Operation::Schedule);
        QVERIFY_THROWS_EXCEPTION(PlatformError, awaitTask(h.service.synchronize({item(1, kDue)})));
        QVERIFY(h.notifications.pending().isEmpty()); // the rest of that plan is not scheduled

        awaitTask(h.service.synchronize({item(1, kDue)}));
        QCOMPARE(h.notifications.pending().size(), 9);

        // A preference that cannot be stored is a failure, not a silent "on".
        h.preferences.setFailWrites(true);
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, awaitTask(h.service.disable()));
        h.preferences.setFailWrites(false);
        awaitTask(h.service.cancelAll());
        QVERIFY(h.notifications.pending().isEmpty());
    }

    // failNext() affects a single call, so the second exception comes from the remembered failure,
    // not from another attempt. The count of 1 confirms it.
    void failedSetUpIsNotRetried()
    {
        Harness h;
        h.notifications.failNext(FakeLocalNotifications::Operation::Initialize);
        QVERIFY_THROWS_EXCEPTION(PlatformError, awaitTask(h.service.enable()));
        QVERIFY_THROWS_EXCEPTION(PlatformError, awaitTask(h.service.cancelAll()));
        QCOMPARE(h.notifications.initializeCount(), 1);
        // A time of exactly now is refused with a message rather than a PlatformError, so the time
        // window is checked before the failed set-up matters.
        QCOMPARE(awaitTask(h.service.scheduleAssistantReminder(QStringLiteral("b"), kNow, QStringLiteral("t"))),
                 std::optional(QStringLiteral("提醒时间必须至少晚于现在 1 分钟。")));
    }
};

// Runs the tests under a QCoreApplication, without a GUI. The .moc include has to follow the
// class, because Q_OBJECT is used in a source file here.
QTEST_GUILESS_MAIN(DeadlineReminderServiceTest)
#include "tst_deadline_reminder_service.moc"
