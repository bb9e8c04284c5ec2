/*
 * Checks the two pure lookups behind the home tab: the class to show next, and the deadline to
 * show. Both take the current time as an argument, so the tests need no clock and can stand on the
 * exact second where an answer changes. The helpers build a small timetable and deadline items
 * from campus clock times and offsets in seconds. Most tests are tables: a _data method fills the
 * rows, then the method of the same name runs once for each row and compares the occurrence or
 * deadline found with its phase.
 */
#include "home/services/home_overview.h"

#include <QtTest>

#include <vector>

using namespace velmira;

namespace {

// Takes the time as a campus wall clock shows it and returns the UTC instant, so rows can be read
// as local times while the lookup compares instants.
Instant campus(int y, int mo, int d, int h, int mi, int s = 0)
{
    return zuviCampusClockToUtc(ZuviCampusDateTime::fromFields(y, mo, d, h, mi, s));
}

// Weekday 1 is Monday, and start and end are minutes after campus midnight: 480 is 8:00 and 590 is
// 9:50.
TimetableMeeting meeting(int weekday, int start, int end)
{
    return {weekday, "", "", "", start, end, ""};
}

TimetableCourse course(const QString &code, QList<TimetableMeeting> meetings)
{
    return {"", "", code, code, "", meetings, {}, "", "", {}};
}

// A timetable of this term (the calendar applies) or of another one.
TimetableData timetable(bool thisTerm)
{
    TimetableData data;
    // Id and name name the same term, so the answer cannot depend on which of the two is read.
    data.selectedSemesterId = thisTerm ? "2026-2027-1" : "2025-2026-1";
    data.selectedSemesterName = thisTerm ? "2026-2027 Semester 1" : "2025-2026 Semester 1";
    // BAD lasts no time at all in one meeting and ends before it starts in the other. It stands on
    // Tuesday, between the Monday and Wednesday classes, so accepting it would change the answers
    // of rows that look from Monday to Wednesday. EARLY (8:00 to 9:50) and LATE (9:00 to 10:50)
    // overlap on purpose. Other tests rely on BAD being first and WED being last.
    data.courses = {
        course("BAD", {meeting(2, 600, 600), meeting(2, 660, 600)}),
        course("EARLY", {meeting(1, 480, 590)}),
        course("LATE", {meeting(1, 540, 650)}),
        course("WED", {meeting(3, 600, 710)}),
    };
    return data;
}

// The due time is relative to now, so a negative number is already past and no value leaves the
// item undated. The flag is set apart from the time, which lets a test make the two disagree.
TimelineItem item(const QString &name, std::optional<qint64> dueInSeconds, Instant now, bool flagged = false)
{
    TimelineItem t;
    t.name = name;
    if (dueInSeconds)
        t.dueAt = now.plusSeconds(*dueInSeconds);
    t.overdue = flagged;
    return t;
}

} // namespace

// Lets the two enums be stored in QTest's data columns; the macro has to stand at global scope, so
// it comes after the unnamed namespace is closed.
Q_DECLARE_METATYPE(HomeCoursePhase)
Q_DECLARE_METATYPE(HomeDeadlinePhase)

class TstHomeOverview : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void choosesTheNextClass_data()
    {
        QTest::addColumn<bool>("thisTerm");
        QTest::addColumn<Instant>("now");
        QTest::addColumn<QString>("code"); // empty: none
        // Where no class is expected, start and phase are placeholders: the test returns before it
        // reads them.
        QTest::addColumn<Instant>("start");
        QTest::addColumn<HomeCoursePhase>("phase");
        using P = HomeCoursePhase;
        // 2026-09-07 is a Monday of the term.
        QTest::newRow("30 min 1 s ahead, same day") << true << campus(2026, 9, 7, 7, 29, 59) << "EARLY"
                                                    << campus(2026, 9, 7, 8, 0) << P::laterToday;
        // The limit belongs to the window: 7:30 to 8:00 is 1800 s and counts, while the 1801 s of
        // the row above do not.
        QTest::newRow("exactly 30 min ahead") << true << campus(2026, 9, 7, 7, 30) << "EARLY"
                                              << campus(2026, 9, 7, 8, 0) << P::within30Minutes;
        QTest::newRow("exactly at the start") << true << campus(2026, 9, 7, 8, 0) << "EARLY"
                                              << campus(2026, 9, 7, 8, 0) << P::inProgress;
        // At 9:00 both EARLY and LATE are running, and the earlier start decides.
        QTest::newRow("two running: first started wins") << true << campus(2026, 9, 7, 9, 0) << "EARLY"
                                                         << campus(2026, 9, 7, 8, 0) << P::inProgress;
        QTest::newRow("last second of a class") << true << campus(2026, 9, 7, 9, 49, 59) << "EARLY"
                                                << campus(2026, 9, 7, 8, 0) << P::inProgress;
        // A class includes its start but not its end: EARLY still runs at 9:49:59 and is over at
        // 9:50, which leaves LATE.
        QTest::newRow("exactly at the end: the other runs") << true << campus(2026, 9, 7, 9, 50) << "LATE"
                                                            << campus(2026, 9, 7, 9, 0) << P::inProgress;
        // LATE is only 15 minutes away, but EARLY runs until 9:50 and goes first.
        QTest::newRow("running beats one starting soon") << true << campus(2026, 9, 7, 8, 45) << "EARLY"
                                                         << campus(2026, 9, 7, 8, 0) << P::inProgress;
        QTest::newRow("starting in 5 minutes")
            << true << campus(2026, 9, 9, 9, 55) << "WED" << campus(2026, 9, 9, 10, 0) << P::within30Minutes;
        // LATE ends at this very moment. Tuesday's BAD meetings would come next if they were
        // accepted, so this row also shows that they are skipped.
        QTest::newRow("all over today: Wednesday next") << true << campus(2026, 9, 7, 10, 50) << "WED"
                                                        << campus(2026, 9, 9, 10, 0) << P::future;
        QTest::newRow("just after campus midnight") << true << campus(2026, 9, 9, 0, 10) << "WED"
                                                    << campus(2026, 9, 9, 10, 0) << P::laterToday;
        // Only 10 min 1 s before the row above, yet the campus date differs, so the phase changes
        // from laterToday to future.
        QTest::newRow("just before campus midnight") << true << campus(2026, 9, 8, 23, 59, 59) << "WED"
                                                     << campus(2026, 9, 9, 10, 0) << P::future;
        // 2026-10-10 is a Saturday on which the calendar runs Monday's classes, so EARLY is found
        // without a Monday.
        QTest::newRow("make-up Saturday runs Monday") << true << campus(2026, 10, 10, 7, 0) << "EARLY"
                                                      << campus(2026, 10, 10, 8, 0) << P::laterToday;
        // The Wednesday of this week, 7 October, has to be skipped too, or WED would come before
        // the make-up Saturday.
        QTest::newRow("holiday Monday skipped") << true << campus(2026, 10, 5, 7, 0) << "EARLY"
                                                << campus(2026, 10, 10, 8, 0) << P::future;
        // WED ended at 11:50, and the following Monday lies after the term, so nothing is left to
        // find.
        QTest::newRow("last Wednesday class over") << true << campus(2026, 12, 9, 12, 0) << "" << Instant()
                                                   << P::future;
        QTest::newRow("last class day over: none") << true << campus(2026, 12, 11, 12, 0) << "" << Instant()
                                                   << P::future;
        QTest::newRow("term over: none") << true << campus(2026, 12, 12, 7, 0) << "" << Instant() << P::future;
        // The same moment as in the holiday row, but without the calendar this Monday is an
        // ordinary one and EARLY is an hour away.
        QTest::newRow("other term ignores holidays") << false << campus(2026, 10, 5, 7, 0) << "EARLY"
                                                     << campus(2026, 10, 5, 8, 0) << P::laterToday;
        // Without the calendar the weekly pattern has no last day here: Saturday leads to Monday
        // the 14th.
        QTest::newRow("other term runs on") << false << campus(2026, 12, 12, 7, 0) << "EARLY"
                                            << campus(2026, 12, 14, 8, 0) << P::future;
    }
    void choosesTheNextClass()
    {
        QFETCH(bool, thisTerm);
        QFETCH(Instant, now);
        QFETCH(QString, code);
        QFETCH(Instant, start);
        QFETCH(HomeCoursePhase, phase);
        const TimetableData data = timetable(thisTerm);
        const auto found = findNextCourseOccurrence(&data, now);
        // Checks both directions: a class where none is due fails as well as a missing one.
        QCOMPARE(found.has_value(), !code.isEmpty());
        if (!found)
            return;
        QCOMPARE(found->course.code, code);
        QCOMPARE(found->startsAt.toIso8601Utc(), start.toIso8601Utc());
        // The end has to follow from the meeting's own minutes: 590 less 480 is 110 minutes, or
        // 6600 s.
        QCOMPARE(found->endsAt.seconds() - found->startsAt.seconds(),
                 qint64(found->meeting.endMinutes - found->meeting.startMinutes) * 60);
        QCOMPARE(found->phase, phase);
        QCOMPARE(found->campusStartsAt(), toZuviCampusClock(start));
    }

    void aMeetingOverTodayMovesToItsNextDate_data()
    {
        QTest::addColumn<Instant>("now");
        QTest::addColumn<Instant>("start");
        QTest::newRow("at the end: a week later") << campus(2026, 9, 9, 11, 50) << campus(2026, 9, 16, 10, 0);
        // A week later is 7 October, a holiday, so the search must go on for a second week to
        // reach the 14th.
        QTest::newRow("next week a holiday") << campus(2026, 9, 30, 12, 0) << campus(2026, 10, 14, 10, 0);
        QTest::newRow("before the end: today") << campus(2026, 9, 9, 11, 49, 59) << campus(2026, 9, 9, 10, 0);
    }
    void aMeetingOverTodayMovesToItsNextDate()
    {
        QFETCH(Instant, now);
        QFETCH(Instant, start);
        TimetableData data = timetable(true);
        // With a single weekly meeting no other class can hide a wrong date.
        data.courses = {data.courses.last()}; // only WED
        const auto found = findNextCourseOccurrence(&data, now);
        // A failed check leaves the test here, so the lines below can read the result.
        QVERIFY(found);
        QCOMPARE(found->startsAt.toIso8601Utc(), start.toIso8601Utc());
    }

    // A class just after campus midnight: the 30-minute window reaches back
    // into the previous campus day, but beyond it the class is no longer
    // "later today" even though it is only minutes away.
    void phaseAcrossCampusMidnight_data()
    {
        QTest::addColumn<Instant>("now");
        QTest::addColumn<Instant>("start");
        QTest::addColumn<HomeCoursePhase>("phase");
        using P = HomeCoursePhase;
        // 2026-09-10 is a Thursday of the term.
        QTest::newRow("30 min 1 s ahead, the day before")
            << campus(2026, 9, 9, 23, 49, 59) << campus(2026, 9, 10, 0, 20) << P::future;
        // The 30-minute limit is tested before the campus date matters: 23:50 to 0:20 is exactly
        // 30 minutes and counts although the day differs.
        QTest::newRow("exactly 30 min ahead, the day before")
            << campus(2026, 9, 9, 23, 50) << campus(2026, 9, 10, 0, 20) << P::within30Minutes;
        QTest::newRow("at campus midnight") << campus(2026, 9, 10, 0, 0) << campus(2026, 9, 10, 0, 20)
                                            << P::within30Minutes;
        QTest::newRow("at its end: next Thursday") << campus(2026, 9, 10, 1, 0) << campus(2026, 9, 17, 0, 20)
                                                   << P::future;
    }
    void phaseAcrossCampusMidnight()
    {
        QFETCH(Instant, now);
        QFETCH(Instant, start);
        QFETCH(HomeCoursePhase, phase);
        TimetableData data = timetable(true);
        // Thursday, 0:20 to 1:00.
        data.courses = {course("NIGHT", {meeting(4, 20, 60)})};
        const auto found = findNextCourseOccurrence(&data, now);
        QVERIFY(found);
        QCOMPARE(found->startsAt.toIso8601Utc(), start.toIso8601Utc());
        QCOMPARE(found->phase, phase);
    }

    // Having no timetable, no courses or only malformed meetings gives an empty result in the same
    // way.
    void needsATimetableWithRealMeetings()
    {
        const Instant now = campus(2026, 9, 7, 7, 0);
        QVERIFY(!findNextCourseOccurrence(nullptr, now));
        TimetableData empty = timetable(true);
        empty.courses.clear();
        QVERIFY(!findNextCourseOccurrence(&empty, now));
        TimetableData malformed = timetable(true);
        malformed.courses = {malformed.courses.first()};
        // Tuesday 9:00 is an hour before BAD's nominal 10:00 start, so a search that accepted it
        // would have something to return.
        QVERIFY(!findNextCourseOccurrence(&malformed, campus(2026, 9, 8, 9, 0)));
    }

    void choosesTheRelevantDeadline_data()
    {
        QTest::addColumn<QString>("items"); // name:seconds-until-due[:overdue], "-" for no due time
        QTest::addColumn<QString>("chosen"); // empty: none
        QTest::addColumn<HomeDeadlinePhase>("phase");
        using P = HomeDeadlinePhase;
        QTest::newRow("nothing") << "" << "" << P::future;
        QTest::newRow("only undated") << "a:-;b:-" << "" << P::future;
        // An item is overdue only after its due time, so zero seconds still counts as upcoming.
        // The upper limits of the phases are inclusive as well, as the pairs of rows below show.
        QTest::newRow("due now is upcoming") << "a:0" << "a" << P::within1Hour;
        QTest::newRow("exactly 1 hour") << "a:3600" << "a" << P::within1Hour;
        QTest::newRow("1 hour 1 s") << "a:3601" << "a" << P::within24Hours;
        QTest::newRow("exactly 24 hours") << "a:86400" << "a" << P::within24Hours;
        QTest::newRow("24 hours 1 s") << "a:86401" << "a" << P::within3Days;
        QTest::newRow("exactly 72 hours") << "a:259200" << "a" << P::within3Days;
        QTest::newRow("72 hours 1 s") << "a:259201" << "a" << P::future;
        QTest::newRow("earliest upcoming") << "later:7200;sooner:600;undated:-" << "sooner" << P::within1Hour;
        // Ten days ahead still wins over five minutes past: overdue items are considered only when
        // nothing is upcoming.
        QTest::newRow("upcoming beats just overdue") << "far:864000;late:-300" << "far" << P::future;
        QTest::newRow("most recently overdue") << "old:-259200;recent:-3600" << "recent" << P::overdue;
        // The flag outranks the time: the flagged item is due in ten minutes but counts as
        // overdue, so the one due in two hours is chosen.
        QTest::newRow("flagged overdue with a future time") << "flagged:600:overdue;later:7200" << "later"
                                                            << P::within24Hours;
        // Among overdue items the latest due time wins, and 600 s ahead is later than 60 s ago.
        QTest::newRow("only a flagged one") << "flagged:600:overdue;old:-60" << "flagged" << P::overdue;
        QTest::newRow("tie keeps input order") << "first:100;second:100" << "first" << P::within1Hour;
    }
    void choosesTheRelevantDeadline()
    {
        QFETCH(QString, items);
        QFETCH(QString, chosen);
        QFETCH(HomeDeadlinePhase, phase);
        // Now has a fraction of a second and the due times are added to it, so the limits are not
        // tested on whole seconds alone.
        const Instant now = *Instant::parseIso8601(u"2026-11-03T10:00:00.123456Z");
        std::vector<TimelineItem> list;
        // Skipping empty parts turns an empty string into an empty list; otherwise it would give
        // one part without a second field to read.
        for (const QString &itemText : items.split(u';', Qt::SkipEmptyParts)) {
            const QStringList parts = itemText.split(u':');
            const std::optional<qint64> due =
                parts.at(1) == u"-" ? std::nullopt : std::optional<qint64>(parts.at(1).toLongLong());
            // A third field sets the flag by being there; its text is not read.
            list.push_back(item(parts.at(0), due, now, parts.size() > 2));
        }
        const auto found = findRelevantDeadline(list, now);
        QCOMPARE(found.has_value(), !chosen.isEmpty());
        if (!found)
            return;
        QCOMPARE(found->item.name, chosen);
        QCOMPARE(found->dueAt, *found->item.dueAt);
        QCOMPARE(found->phase, phase);
    }

    // The text is the enum's name, a dot and the value's name, and has to stay in that form.
    void namesDeadlinePhases()
    {
        QCOMPARE(homeDeadlinePhaseText(HomeDeadlinePhase::within24Hours),
                 QStringLiteral("HomeDeadlinePhase.within24Hours"));
        QCOMPARE(homeDeadlinePhaseText(HomeDeadlinePhase::overdue), QStringLiteral("HomeDeadlinePhase.overdue"));
    }
};

// These lookups need no window, so a core application without the GUI is enough.
QTEST_GUILESS_MAIN(TstHomeOverview)
#include "tst_home_overview.moc"
