/*
 * Checks the widget snapshot in two stages: buildZuviWidgetSnapshot() as a function of a moment,
 * courses and deadlines, and WidgetSnapshotCoordinator, which decides when the resulting JSON goes
 * to the native side. A coordinator test changes a field of a fake source, calls its notify() and
 * advances a fake clock by the 300 ms delay, so no test waits for real time. The coordinator reads
 * the sources through callbacks, and a recording sink shows what it handed over or cleared.
 */
#ifndef Q_MOC_RUN
#include "support/fake_clock.h"
#endif
#include "timetable/models/academic_calendar.h"
#include "timetable/models/campus_time.h"
#include "timetable/models/ta_course_entry.h"
#include "course_site/models/timeline_item.h"
#include "timetable/models/timetable_data.h"
#include "models/widget_snapshot.h"
#include "services/widget_snapshot_service.h"

#include <QSignalSpy>
#include <QtTest>

#include <memory>
#include <optional>

using namespace velmira;
using namespace std::chrono_literals;
using velmira::test::FakeClock;

namespace {

// Wednesday 16 September 2026, 10:00 on the campus clock; its week starts on
// Monday the 14th, and the 28 days run to Sunday 11 October.
const Instant kNow = zuviCampusClockToUtc(ZuviCampusDateTime::fromFields(2026, 9, 16, 10, 0));

// Weekdays count from 1 for Monday, and times are minutes after midnight on the campus clock: 8 *
// 60 is 08:00 and 9 * 60 + 50 is 09:50.
TimetableMeeting meeting(int weekday, int start, int end, const QString &room)
{
    TimetableMeeting m;
    m.weekday = weekday;
    m.startMinutes = start;
    m.endMinutes = end;
    m.room = room;
    return m;
}

// One class on Mondays at 08:00 and one on Fridays at 14:00, in a semester the academic calendar
// applies to. The blanks around the texts let the tests see that they are trimmed, and the blank
// name of the second course makes its code stand in as the title.
TimetableData firstSemesterTimetable()
{
    TimetableData timetable;
    timetable.selectedSemesterId = QStringLiteral("2026-2027-1");
    timetable.selectedSemesterName = QStringLiteral("2026-2027 第一学期");
    TimetableCourse maths;
    maths.code = QStringLiteral(" MATH1001 ");
    maths.name = QStringLiteral(" 高等数学 ");
    maths.teacher = QStringLiteral(" 张老师 ");
    maths.meetings = {meeting(1, 8 * 60, 9 * 60 + 50, QStringLiteral(" A101 "))};
    TimetableCourse unnamed;
    unnamed.code = QStringLiteral("ABC");
    unnamed.name = QStringLiteral("  ");
    unnamed.meetings = {meeting(5, 14 * 60, 15 * 60 + 50, QStringLiteral("B2"))};
    timetable.courses = {maths, unnamed};
    return timetable;
}

// Without singleWeek the entry keeps its default repeat type, which the tests see run weekly. The
// date given is the Monday of the week, not the day of the class: 21 September with weekday 2
// gives Tuesday the 22nd.
TaCourseEntry taEntry(const QString &title, int weekday, int start, int end,
                      std::optional<QDate> singleWeek = std::nullopt)
{
    TaCourseEntry entry;
    entry.id = title + QString::number(weekday);
    entry.title = title;
    entry.location = QStringLiteral(" C3 ");
    entry.weekday = weekday;
    entry.startMinutes = start;
    entry.endMinutes = end;
    if (singleWeek) {
        entry.repeatType = TaCourseRepeatType::singleWeek;
        entry.weekStart = singleWeek;
    }
    return entry;
}

// The overdue flag is independent of dueAt, so a test can mark a deadline overdue that still lies
// in the future.
TimelineItem deadline(const QString &name, std::optional<Instant> dueAt, bool overdue = false)
{
    TimelineItem item;
    item.name = name;
    item.courseName = QStringLiteral(" 高等数学 ");
    item.dueAt = dueAt;
    item.overdue = overdue;
    return item;
}

// "2026-09-14 08:00 高等数学" on the campus clock.
QStringList describe(const QList<ZuviWidgetCourseOccurrence> &courses)
{
    QStringList lines;
    for (const ZuviWidgetCourseOccurrence &course : courses) {
        // Converting to the campus clock first keeps the expected lines independent of the time
        // zone of the machine that runs the test.
        const ZuviCampusDateTime start = toZuviCampusClock(course.startsAt);
        lines.append(start.date().toString(Qt::ISODate) + QLatin1Char(' ')
                     + QStringLiteral("%1:%2").arg(start.hour(), 2, 10, QChar('0')).arg(start.minute(), 2, 10, QChar('0'))
                     + QLatin1Char(' ') + course.title);
    }
    return lines;
}

// The session as the coordinator sees it.
class FakeSession : public QObject {
    Q_OBJECT
public:
    // The fixture's callbacks read these fields at each call. Changing one tells nobody: a test
    // must call notify() afterwards, or the coordinator learns of it only at the next sync.
    bool loggedIn = true;
    bool restoring = false;
    std::optional<TimetableData> timetable;
    QList<TimelineItem> timeline;

    void notify() { Q_EMIT changed(); }

Q_SIGNALS:
    void changed();
};

// Carries only the signal that says something changed. The entries themselves reach the
// coordinator through the separate taEntries callback.
class FakeTaCourses : public QObject {
    Q_OBJECT
public:
    QList<TaCourseEntry> entries;
    void notify() { Q_EMIT changed(); }
Q_SIGNALS:
    void changed();
};

class FakeLiveActivity : public QObject {
    Q_OBJECT
public:
    LiveActivityPreferences preferences;
    void notify() { Q_EMIT changed(); }
Q_SIGNALS:
    void changed();
};

// Records what reaches the native side.
class RecordingSink final : public NativeWidgetSnapshotGateway {
public:
    QStringList updates;
    int clears = 0;
    bool failUpdates = false;

    // Nothing is awaited here, and a QCoro task starts running when it is called, so the text is
    // recorded before the caller gets the task back.
    QCoro::Task<> update(QString json) override
    {
        // An exception thrown in a coroutine is stored in its task and comes out where the task is
        // awaited, not at the call. The text is not recorded, so updates holds successful
        // hand-overs only.
        if (failUpdates)
            throw std::runtime_error("widget extension unreachable");
        updates.append(json);
        co_return;
    }
    QCoro::Task<> clear() override
    {
        ++clears;
        co_return;
    }
};

// The coordinator is declared last and so destroyed first, while the sink, the clock and the
// sources it uses still exist. The callbacks capture this, so a fixture must stay where it was
// built.
struct CoordinatorFixture {
    FakeClock clock{kNow};
    FakeSession session;
    FakeTaCourses taCourses;
    FakeLiveActivity liveActivity;
    RecordingSink sink;
    std::unique_ptr<WidgetSnapshotCoordinator> coordinator;

    CoordinatorFixture()
    {
        // One deadline an hour ahead gives the first sync something to send. With no timetable and
        // an empty timeline the coordinator would send nothing.
        session.timeline = {deadline(QStringLiteral("作业一"), kNow.plusSeconds(3600))};
        WidgetSnapshotSources sources;
        sources.session = &session;
        sources.isLoggedIn = [this] { return session.loggedIn; };
        sources.isRestoringSession = [this] { return session.restoring; };
        sources.timetable = [this]() -> const TimetableData * {
            // Points into the optional, so the pointer holds only until the timetable is reset or
            // the fixture goes away. Null stands for a timetable that is not loaded.
            return session.timetable ? &*session.timetable : nullptr;
        };
        sources.timeline = [this] { return session.timeline; };
        sources.taCourses = &taCourses;
        sources.taEntries = [this] { return taCourses.entries; };
        sources.liveActivity = &liveActivity;
        sources.liveActivityPreferences = [this] { return liveActivity.preferences; };
        coordinator = std::make_unique<WidgetSnapshotCoordinator>(sources, sink, clock);
    }

    // Starts, and lets the first sync run.
    void startAndSettle()
    {
        coordinator->start();
        // Leaves the clock 300 ms past kNow. Tests that need the same text twice therefore set it
        // back to kNow before the next sync.
        clock.advance(300ms);
    }
};

} // namespace

class TstWidgetSnapshot : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void classesFollowTheClassDayCalendar()
    {
        const TimetableData timetable = firstSemesterTimetable();
        // Guards the premise of this test: if the calendar did not apply, all eight Mondays and
        // Fridays would be listed instead of the seven below.
        QVERIFY(ZuviAcademicCalendar::appliesTo(timetable));
        const ZuviWidgetSnapshot snapshot = buildZuviWidgetSnapshot(kNow, {}, {}, &timetable);
        // Mondays run, but not 5 October (National Day); Saturday 10 October
        // makes up a Monday. Fridays run, but not 25 September (Mid-Autumn)
        // or 2 October; Sunday 20 September makes up a Friday. The days
        // before now in this week are included.
        QCOMPARE(describe(snapshot.courses), (QStringList{
                                                 "2026-09-14 08:00 高等数学",
                                                 "2026-09-18 14:00 ABC",
                                                 "2026-09-20 14:00 ABC",
                                                 "2026-09-21 08:00 高等数学",
                                                 "2026-09-28 08:00 高等数学",
                                                 "2026-10-09 14:00 ABC",
                                                 "2026-10-10 08:00 高等数学",
                                             }));
        const ZuviWidgetCourseOccurrence &first = snapshot.courses.first();
        QCOMPARE(first.code, QStringLiteral("MATH1001"));
        QCOMPARE(first.room, QStringLiteral("A101"));
        QCOMPARE(first.teacher, QStringLiteral("张老师"));
        // The campus clock is eight hours ahead of UTC, so the class at 08:00 is stored as 00:00
        // UTC on the same day.
        QCOMPARE(first.startsAt.toIso8601Utc(), QStringLiteral("2026-09-14T00:00:00.000Z"));
        QCOMPARE(first.endsAt.toIso8601Utc(), QStringLiteral("2026-09-14T01:50:00.000Z"));
        QVERIFY(!first.isTaCourse);
        // A blank name shows the code.
        QCOMPARE(snapshot.courses.at(1).title, QStringLiteral("ABC"));
    }

    void aTimetableOfAnotherTermRunsEveryWeekday()
    {
        TimetableData timetable = firstSemesterTimetable();
        timetable.selectedSemesterId = QStringLiteral("2025-2026-2");
        timetable.selectedSemesterName = QStringLiteral("2025-2026 第二学期");
        const ZuviWidgetSnapshot snapshot = buildZuviWidgetSnapshot(kNow, {}, {}, &timetable);
        // Four Mondays and four Fridays fall within the 28 days. With no holiday taken out and no
        // make-up day added, that gives 8.
        QCOMPARE(snapshot.courses.size(), 8);
    }

    void taCoursesKeepTheirOwnWeeks()
    {
        // The first entry runs weekly. The second belongs to a single week, and its blank title is
        // replaced by "TA课". The third belongs to the week of 2 November, past the last day, 11
        // October, and gives nothing.
        const QList<TaCourseEntry> entries{
            taEntry(QStringLiteral(" 习题课 "), 3, 19 * 60, 20 * 60 + 30),
            taEntry(QStringLiteral(" "), 2, 10 * 60, 11 * 60, QDate(2026, 9, 21)),
            taEntry(QStringLiteral("下学期"), 2, 10 * 60, 11 * 60, QDate(2026, 11, 2)),
        };
        const ZuviWidgetSnapshot snapshot = buildZuviWidgetSnapshot(kNow, entries, {}, nullptr);
        // The weekly one also on 7 October, a holiday.
        QCOMPARE(describe(snapshot.courses), (QStringList{
                                                 "2026-09-16 19:00 习题课",
                                                 "2026-09-22 10:00 TA课",
                                                 "2026-09-23 19:00 习题课",
                                                 "2026-09-30 19:00 习题课",
                                                 "2026-10-07 19:00 习题课",
                                             }));
        for (const ZuviWidgetCourseOccurrence &course : snapshot.courses) {
            QVERIFY(course.isTaCourse);
            QCOMPARE(course.code, QStringLiteral("TA"));
            QCOMPARE(course.room, QStringLiteral("C3"));
            QCOMPARE(course.teacher, QString());
        }
    }

    void classesAndTaCoursesAreSortedTogether()
    {
        const TimetableData timetable = firstSemesterTimetable();
        // Starts on Monday at 07:00, an hour before maths. If the two kinds were only appended one
        // after the other, this entry could not come first with later classes following it and the
        // order below would break.
        const QList<TaCourseEntry> entries{taEntry(QStringLiteral("助教"), 1, 7 * 60, 7 * 60 + 30)};
        const ZuviWidgetSnapshot snapshot = buildZuviWidgetSnapshot(kNow, entries, {}, &timetable);
        QCOMPARE(describe(snapshot.courses).mid(0, 3),
                 (QStringList{"2026-09-14 07:00 助教", "2026-09-14 08:00 高等数学", "2026-09-18 14:00 ABC"}));
    }

    void deadlines()
    {
        // Four edge cases: due exactly now stays, one second ago is dropped, flagged overdue is
        // dropped although it is due tomorrow, and one without a due time is dropped.
        QList<TimelineItem> timeline{
            deadline(QStringLiteral(" 现在截止 "), kNow),
            deadline(QStringLiteral("一秒前"), kNow.plusSeconds(-1)),
            deadline(QStringLiteral("标记逾期"), kNow.plusSeconds(86400), true),
            deadline(QStringLiteral("无截止时间"), std::nullopt),
        };
        // Appended latest first, so the order has to come from sorting, and sorting has to come
        // before the cut. Of 21 remaining deadlines 12 are kept: the one due now and 作业1 to 作业11,
        // due one to eleven hours later.
        for (int i = 20; i >= 1; --i)
            timeline.append(deadline(QStringLiteral("作业%1").arg(i), kNow.plusSeconds(i * 3600)));
        const ZuviWidgetSnapshot snapshot = buildZuviWidgetSnapshot(kNow, {}, timeline, nullptr);
        QCOMPARE(snapshot.deadlines.size(), 12);
        QCOMPARE(snapshot.deadlines.first(), (ZuviWidgetDeadline{"现在截止", "高等数学", kNow}));
        for (int i = 1; i < 12; ++i)
            QCOMPARE(snapshot.deadlines.at(i).title, QStringLiteral("作业%1").arg(i));
        QVERIFY(snapshot.courses.isEmpty());
        QCOMPARE(snapshot.generatedAt, kNow);
    }

    void jsonForm()
    {
        ZuviWidgetSnapshot snapshot;
        // 1500 us is not a whole number of milliseconds, so the time is written with six decimals,
        // .001500. The whole-second times further down get three.
        snapshot.generatedAt = kNow.plusMicros(1500);
        snapshot.courses = {{"高等数学", "MATH1001", "A101", "张老师", kNow, kNow.plusSeconds(600), false}};
        snapshot.deadlines = {{"作业\"一\"", "", kNow.plusSeconds(60)}};
        const LiveActivityPreferences preferences{false, 0, 2880};
        // Compares the complete text, so key order, number form and escaping all count. The
        // coordinator relies on that stability when it compares a new text with the last one sent.
        QCOMPARE(snapshot.toJsonText(&preferences),
                 QStringLiteral(
                     "{\"schemaVersion\":1,\"generatedAt\":\"2026-09-16T02:00:00.001500Z\",\"campusTimeZone\":\"Asia/Shanghai\","
                     "\"courses\":[{\"title\":\"高等数学\",\"code\":\"MATH1001\",\"room\":\"A101\",\"teacher\":\"张老师\","
                     "\"startsAt\":\"2026-09-16T02:00:00.000Z\",\"endsAt\":\"2026-09-16T02:10:00.000Z\",\"isTaCourse\":false}],"
                     "\"deadlines\":[{\"title\":\"作业\\\"一\\\"\",\"courseName\":\"\",\"dueAt\":\"2026-09-16T02:01:00.000Z\"}],"
                     "\"liveActivity\":{\"enabled\":false,\"classLeadMinutes\":0,\"deadlineLeadMinutes\":2880}}"));
    }

    // The coordinator.

    void aBurstLeadsToOneSync()
    {
        CoordinatorFixture f;
        f.startAndSettle();
        QCOMPARE(f.sink.updates.size(), 1);
        // The notifications arrive 20 to 100 ms after the first sync, and each restarts the delay.
        // A delay counted from the first one would end at 320 ms, inside the 299 ms step that runs
        // from 100 to 399, and the next check would fail.
        for (int i = 0; i < 5; ++i) {
            f.clock.advance(20ms);
            f.session.notify();
        }
        f.clock.advance(299ms);
        QCOMPARE(f.sink.updates.size(), 1);
        f.clock.advance(1ms);
        QCOMPARE(f.sink.updates.size(), 2);
        // The snapshot was built at the sync's time.
        QVERIFY(f.sink.updates.last().contains(f.clock.now().toIso8601Utc()));
        QVERIFY(f.sink.updates.last().contains(QStringLiteral("\"liveActivity\":{\"enabled\":true")));
    }

    void everySourceSchedulesASync()
    {
        CoordinatorFixture f;
        f.startAndSettle();
        f.taCourses.entries = {taEntry(QStringLiteral("习题课"), 4, 600, 660)};
        f.taCourses.notify();
        f.clock.advance(300ms);
        QVERIFY(f.sink.updates.last().contains(QStringLiteral("习题课")));
        f.liveActivity.preferences.classLeadMinutes = 30;
        f.liveActivity.notify();
        f.clock.advance(300ms);
        QVERIFY(f.sink.updates.last().contains(QStringLiteral("\"classLeadMinutes\":30")));
        f.coordinator->scheduleSync(); // returning to the foreground
        f.clock.advance(300ms);
        // One update from the start and one from each of the three triggers above.
        QCOMPARE(f.sink.updates.size(), 4);
    }

    void anUnchangedTextIsNotSentAgain()
    {
        CoordinatorFixture f;
        f.startAndSettle();
        // Synced at the same moment with the same data: the same text.
        f.clock.setNow(kNow);
        // With the clock set back, this sync also runs at kNow plus 300 ms, so generatedAt is
        // equal. Otherwise the time stamp alone would make the text differ and it would be sent.
        f.coordinator->scheduleSync();
        f.clock.advance(300ms);
        QCOMPARE(f.sink.updates.size(), 1);
        QCOMPARE(f.coordinator->lastSentText(), f.sink.updates.first());
    }

    void logoutClearsAndLoginSendsAgain()
    {
        CoordinatorFixture f;
        f.startAndSettle();
        f.session.loggedIn = false;
        f.clock.setNow(kNow);
        f.session.notify();
        f.clock.advance(300ms);
        QCOMPARE(f.sink.clears, 1);
        // Clearing also forgets the last text. If it were kept, the identical text after the next
        // login would count as unchanged, and the cleared widget would stay empty.
        QCOMPARE(f.coordinator->lastSentText(), std::nullopt);
        // Logged in again at the same moment: the same text is sent again.
        f.session.loggedIn = true;
        f.clock.setNow(kNow);
        f.session.notify();
        f.clock.advance(300ms);
        QCOMPARE(f.sink.updates.size(), 2);
        QCOMPARE(f.sink.updates.at(0), f.sink.updates.at(1));
    }

    void nothingLoadedLeavesTheSinkAlone()
    {
        CoordinatorFixture f;
        f.session.timeline.clear();
        f.startAndSettle();
        // Logged in but with neither a timetable nor deadlines, the coordinator does nothing at
        // all: it sends no empty snapshot and does not clear the one already shown.
        QCOMPARE(f.sink.updates.size(), 0);
        QCOMPARE(f.sink.clears, 0);
        f.session.timetable = firstSemesterTimetable();
        f.session.notify();
        f.clock.advance(300ms);
        QCOMPARE(f.sink.updates.size(), 1);
        QVERIFY(f.sink.updates.first().contains(QStringLiteral("\"deadlines\":[]")));
    }

    void aRestoreHoldsTheSyncBack()
    {
        CoordinatorFixture f;
        f.session.restoring = true;
        f.coordinator->start();
        f.clock.advance(1000ms);
        QCOMPARE(f.sink.updates.size(), 0);
        // No delay is pending, so start() during a restore does not even begin one. The sync is
        // left out, not just postponed.
        QCOMPARE(f.clock.pendingDelays(), 0);
        // A sync already waiting when a restore begins does not run either.
        f.session.restoring = false;
        // Scheduled while no restore runs, so the delay does begin. The flag must be read again
        // when it ends, which is what stops this sync.
        f.coordinator->scheduleSync();
        f.session.restoring = true;
        f.clock.advance(300ms);
        QCOMPARE(f.sink.updates.size(), 0);
        // The end of the restore notifies.
        f.session.restoring = false;
        f.session.notify();
        f.clock.advance(300ms);
        QCOMPARE(f.sink.updates.size(), 1);
    }

    void aFailedHandOverIsTriedAgain()
    {
        CoordinatorFixture f;
        f.sink.failUpdates = true;
        f.startAndSettle();
        // The failure stays inside the coordinator, and a text is remembered only after a
        // successful hand-over. Remembering it earlier would make the retry below look unchanged
        // and drop it.
        QCOMPARE(f.coordinator->lastSentText(), std::nullopt);
        // The same text as the failed one still goes out.
        f.sink.failUpdates = false;
        f.clock.setNow(kNow);
        f.coordinator->scheduleSync();
        f.clock.advance(300ms);
        QCOMPARE(f.sink.updates.size(), 1);
        QVERIFY(f.coordinator->lastSentText());
    }

    void disposeEndsEverything()
    {
        CoordinatorFixture f;
        f.coordinator->start();
        // Disposed before the first delay ends, so the waiting sync must not run. The lines below
        // then try each way back in, a signal, scheduleSync() and start(), and none has an effect.
        // Disposing does not clear the sink either.
        f.coordinator->dispose();
        f.clock.advance(300ms);
        f.session.notify();
        f.coordinator->scheduleSync();
        f.coordinator->start();
        f.clock.advance(1000ms);
        QCOMPARE(f.sink.updates.size(), 0);
        QCOMPARE(f.sink.clears, 0);
        QVERIFY(f.coordinator->isDisposed());
    }

    void sourcesMustNotify()
    {
        FakeClock clock;
        RecordingSink sink;
        QObject silent;
        WidgetSnapshotSources sources;
        sources.isLoggedIn = [] { return true; };
        sources.isRestoringSession = [] { return false; };
        sources.timetable = []() -> const TimetableData * { return nullptr; };
        sources.timeline = [] { return QList<TimelineItem>(); };
        // A plain QObject has no changed() signal. The constructor throws for it, because
        // otherwise the changes of that source would go unnoticed at run time.
        sources.session = &silent;
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, WidgetSnapshotCoordinator(sources, sink, clock));
        // Takes the silent object out again, so that its lacking signal cannot be what causes the
        // second throw. This time a required callback is empty.
        sources.session = nullptr;
        sources.isLoggedIn = nullptr;
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, WidgetSnapshotCoordinator(sources, sink, clock));
    }

    void theDesktopSinkAcceptsEverything()
    {
        NativeWidgetSnapshotGateway &sink = NativeWidgetSnapshotGateway::platformInstance();
        // Both tasks are finished as soon as the calls return, so awaiting this gateway never
        // suspends the coordinator.
        auto update = sink.update(QStringLiteral("{}"));
        QVERIFY(update.isReady());
        QVERIFY(sink.clear().isReady());
    }
};

// The .moc include has to follow the classes, since its generated code needs their full
// definitions, those of the fake sources included.
QTEST_GUILESS_MAIN(TstWidgetSnapshot)
#include "tst_widget_snapshot.moc"
