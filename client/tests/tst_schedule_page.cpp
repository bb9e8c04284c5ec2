/*
 * Checks the weekly schedule page in two layers. The first calls the ScheduleRules functions:
 * buildWeek() turns timetable, TA courses and deadlines into one week's data, geometry() sizes a
 * grid from that data, and the marker functions place deadlines and the current time on that grid.
 * The second logs in a ScheduleSession, makes a page state from it and checks restored
 * preferences, week navigation, refreshing and the maps returned by board() and meetingDetail().
 * Stored preferences and the clock must be set before makeState() when a test is about how the
 * page opens.
 */
#include "core/owner_key.h"
#include "timetable/pages/schedule_page.h"
#include "support/async_test.h"
#include "support/schedule_fixture.h"

#include <QtTest>

using namespace velmira;
using namespace velmira::test;

namespace {

// The static copy lives until the program ends, so callers may keep the reference.
const ZuviThemeExtension &lightTokens()
{
    static const ZuviThemeExtension tokens = ZuviTokens::lightDefault()->value();
    return tokens;
}

TimelineItem dueAt(qint64 id, Instant due, bool overdue = false)
{
    TimelineItem item;
    item.id = id;
    item.name = QStringLiteral("DDL %1").arg(id);
    item.dueAt = due;
    item.overdue = overdue;
    return item;
}

// A device-local wall-clock time as an instant (deadlines follow the device).
Instant localInstant(QDate date, int hour, int minute)
{
    return Instant::fromDateTime(QDateTime(date, QTime(hour, minute), Qt::LocalTime));
}

// Blocks' tops and bottoms on one day.
using Extents = QList<std::pair<double, double>>;

QStringList slotLabels(const QList<ScheduleSlot> &rows)
{
    QStringList labels;
    for (const ScheduleSlot &slot : rows)
        labels.append(slot.label);
    return labels;
}

// Joins weekday, day label and course code, as in "7 Sun（补Fri） CS1001". The number gives the day
// on which the block is shown and the label adds whose timetable that day follows, so one string
// checks both.
QStringList blockKeys(const QList<ScheduleMeetingBlock> &blocks)
{
    QStringList keys;
    for (const ScheduleMeetingBlock &block : blocks)
        keys.append(QStringLiteral("%1 %2 %3").arg(block.meeting.weekday).arg(block.meeting.dayLabel, block.course.code));
    return keys;
}

// With just a Monday this gives the fixture's classes alone. A Monday in March 2027 lies after the
// term and gives a week without classes, to which several tests add their own events.
ScheduleWeekData week(QDate monday, const QList<TaCourseEntry> &ta = {}, const std::vector<TimelineItem> &timeline = {})
{
    return ScheduleRules::buildWeek(scheduleTimetable(), ta, timeline, monday, lightTokens());
}

} // namespace

class TstSchedulePage : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // ---- Rows and vertical mappings ----------------------------------------------

    void rowsGrowForLateDeadlinesAndTaCoursesUpToMidnight_data()
    {
        // Times count in minutes from midnight, so 1439 is 23:59, and -1 leaves the deadline or
        // the TA course out.
        QTest::addColumn<int>("deadlineMinutes");
        QTest::addColumn<int>("taEnd");
        QTest::addColumn<QStringList>("extra");
        QTest::newRow("nothing late") << -1 << -1 << QStringList{};
        // The 22:00 row keeps its usual end at 22:50, while the last row is stretched past 23:50
        // to reach the deadline.
        QTest::newRow("deadline 23:59") << 1439 << -1
                                        << QStringList{QStringLiteral("22:00 - 22:50"), QStringLiteral("23:00 - 23:59")};
        // 22:55 falls in the break after 22:50. The 22:00 row is lengthened by five minutes
        // instead of a 23:00 row being added for it.
        QTest::newRow("deadline 22:55") << 1375 << -1 << QStringList{QStringLiteral("22:00 - 22:55")};
        // Ends five minutes after the last fixed row, which stops at 21:50, but before 22:00, when
        // the next row would start. Nothing is added.
        QTest::newRow("TA to 21:55") << -1 << 1315 << QStringList{};
        // Whatever ends at 24:00 has its last ten minutes in the grid.
        QTest::newRow("TA to 24:00") << -1 << 1440
                                     << QStringList{QStringLiteral("22:00 - 22:50"), QStringLiteral("23:00 - 24:00")};
        // An imported entry may end anywhere; the day still ends at 24:00.
        QTest::newRow("TA to minute 100,000,000")
            << -1 << 100'000'000 << QStringList{QStringLiteral("22:00 - 22:50"), QStringLiteral("23:00 - 24:00")};
    }
    void rowsGrowForLateDeadlinesAndTaCoursesUpToMidnight()
    {
        QFETCH(int, deadlineMinutes);
        QFETCH(int, taEnd);
        QFETCH(QStringList, extra);
        const QDate monday(2026, 9, 14);
        QList<TimelineItem> deadlines;
        // Splits the minutes into a clock time: 1439 gives hour 23 and minute 59.
        if (deadlineMinutes >= 0)
            deadlines.append(dueAt(1, localInstant(monday.addDays(1), deadlineMinutes / 60, deadlineMinutes % 60)));
        QList<TaCourseEntry> ta;
        if (taEnd >= 0)
            ta.append(scheduleTaEntry(QStringLiteral("t"), QStringLiteral("TA"), 3, 1200, taEnd, QString()));
        const QList<ScheduleSlot> rows = ScheduleRules::visibleSlots(deadlines, ta);
        // The fourteen fixed rows come first and unchanged whatever is added, so code that relies
        // on their positions keeps working.
        QCOMPARE(rows.mid(0, 14), ScheduleRules::fixedSlots());
        QCOMPARE(rows.first().label, QStringLiteral("8:00 - 8:50"));
        QCOMPARE(slotLabels(rows.mid(14)), extra);
        // No row may start at midnight or later. This also bounds the number of rows when an entry
        // claims to end at minute 100,000,000.
        for (const ScheduleSlot &slot : rows)
            QVERIFY(slot.startMinutes < 1440);
    }

    void lateClassesAddRowsAndRunToMidnight()
    {
        TimetableData timetable = scheduleTimetable();
        // Tuesday 21:30 to 22:40, and Thursday 23:00 to 1:00 the next day.
        timetable.courses.append(scheduleCourse(QStringLiteral("EVE"), QStringLiteral("晚课"), QStringLiteral("陈静"),
                                                {scheduleMeeting(2, 1290, 1360, QStringLiteral("E1"))}));
        const ScheduleWeekData evening = ScheduleRules::buildWeek(timetable, {}, {}, QDate(2026, 9, 21),
                                                                  ZuviThemeExtension::light());
        // The class ends at minute 1360, which is 22:40. That needs the 22:00 row, and the row
        // keeps its full length to 22:50 because the class stops before it does.
        QCOMPARE(slotLabels(evening.timeSlots.mid(14)), QStringList{QStringLiteral("22:00 - 22:50")});
        timetable.courses.append(scheduleCourse(QStringLiteral("NIGHT"), QStringLiteral("天文观测"), QStringLiteral("陈静"),
                                                {scheduleMeeting(4, 1380, 60, QStringLiteral("N1"))}));
        const ScheduleWeekData night = ScheduleRules::buildWeek(timetable, {}, {}, QDate(2026, 9, 21),
                                                                ZuviThemeExtension::light());
        // The end at minute 60 is smaller than the start at 1380, so the class runs past midnight.
        // For the rows it counts as ending at 24:00, which adds the 23:00 row.
        QCOMPARE(slotLabels(night.timeSlots.mid(14)),
                 (QStringList{QStringLiteral("22:00 - 22:50"), QStringLiteral("23:00 - 24:00")}));
        const auto overnight = std::find_if(night.blocks.cbegin(), night.blocks.cend(), [](const ScheduleMeetingBlock &b) {
            return b.course.code == QStringLiteral("NIGHT");
        });
        // A failed QVERIFY leaves the test, so the lines below dereference the iterator only when
        // the class was found.
        QVERIFY(overnight != night.blocks.cend());
        // The block is cut at the end of the day for drawing, while the label in the next check
        // still shows the real end on the following day.
        QCOMPARE(ScheduleRules::blockEndMinutes(*overnight), 1440);
        QCOMPARE(overnight->meeting.endLabel, QStringLiteral("1:00"));
    }

    // The expected lists are flat. Four numbers describe a class in the order of the extents: its
    // lane, how many lanes share the width, how many lanes it covers, and the index of its fold or
    // -1. A folded class reads 0, 1, 1 and the fold's index, because the lane it takes up is
    // recorded for the fold instead.
    void overlappingBlocksShareTheColumn_data()
    {
        QTest::addColumn<Extents>("extents");
        QTest::addColumn<double>("width");
        QTest::addColumn<QList<int>>("lanes");  // lane, lanes, span, fold for each
        QTest::addColumn<QList<int>>("folds");  // lane, lanes, span and members of each fold
        // The second class starts at 72, exactly where the first ends. Touching is not
        // overlapping, so both keep the full width.
        QTest::newRow("one after another") << Extents{{0, 72}, {72, 144}} << 150.0
                                           << QList<int>{0, 1, 1, -1, 0, 1, 1, -1} << QList<int>{};
        // At a width of 140 three lanes fit, so three classes at once stand side by side and none
        // is folded.
        QTest::newRow("three at once") << Extents{{0, 72}, {0, 72}, {0, 72}} << 140.0
                                       << QList<int>{0, 3, 1, -1, 1, 3, 1, -1, 2, 3, 1, -1} << QList<int>{};
        // B overlaps A and C, A and C do not meet: two lanes, C back in A's.
        QTest::newRow("a chain") << Extents{{0, 72}, {36, 108}, {80, 144}} << 150.0
                                 << QList<int>{0, 2, 1, -1, 1, 2, 1, -1, 0, 2, 1, -1} << QList<int>{};
        // D ends before C starts: C reaches over D's lane, A and B do not.
        QTest::newRow("wide where the overlaps leave room") << Extents{{0, 144}, {0, 72}, {80, 144}, {0, 40}} << 140.0
            << QList<int>{0, 3, 1, -1, 1, 3, 1, -1, 1, 3, 2, -1, 2, 3, 1, -1} << QList<int>{};
        // Four at once in three lanes: the last two share one fold; the
        // class after them stands alone again.
        QTest::newRow("too many for the column") << Extents{{0, 72}, {0, 72}, {0, 72}, {0, 72}, {200, 272}} << 140.0
            << QList<int>{0, 3, 1, -1, 1, 3, 1, -1, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, -1}
            << QList<int>{2, 3, 1, 2, 3};
        // A long chain crowded at one moment only: C and D fold, the fold's
        // lane stays taken until D ends, so E beside it keeps its own lane
        // rather than reaching over a class that still runs.
        QTest::newRow("crowded at one moment of a chain")
            << Extents{{0, 144}, {0, 72}, {0, 72}, {36, 108}, {80, 150}, {150, 300}} << 140.0
            << QList<int>{0, 3, 1, -1, 1, 3, 1, -1, 0, 1, 1, 0, 0, 1, 1, 0, 1, 3, 1, -1, 0, 1, 1, -1}
            << QList<int>{2, 3, 1, 2, 3};
        // E crowds the column while the C/D fold still runs: it joins the
        // fold, whose box then runs to E's end.
        QTest::newRow("crowded again while a fold runs")
            << Extents{{0, 200}, {0, 200}, {0, 72}, {36, 150}, {100, 180}} << 140.0
            << QList<int>{0, 3, 1, -1, 1, 3, 1, -1, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0}
            << QList<int>{2, 3, 1, 2, 3, 4};
        // One lane only, held by a fold: the next class joins it.
        QTest::newRow("every lane a running fold")
            << Extents{{0, 72}, {10, 100}, {80, 120}} << 60.0
            << QList<int>{0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0}
            << QList<int>{0, 1, 1, 0, 1, 2};
        // At a width of 80 a single lane is left. Both classes go into one fold, which takes lane
        // 0 of 1 and holds classes 0 and 1.
        QTest::newRow("no room for two") << Extents{{0, 72}, {10, 20}} << 80.0 << QList<int>{0, 1, 1, 0, 0, 1, 1, 0}
                                         << QList<int>{0, 1, 1, 0, 1};
    }
    void overlappingBlocksShareTheColumn()
    {
        QFETCH(Extents, extents);
        QFETCH(double, width);
        const ScheduleDayLayout layout = ScheduleRules::layoutDay(extents, width);
        QList<int> seen;
        // Goes through the lanes in the order the extents were passed in, not in order of time, so
        // entry n of the result belongs to class n.
        for (const ScheduleLane &lane : layout.lanes)
            seen << lane.lane << lane.lanes << lane.span << lane.group;
        QTEST(seen, "lanes");
        QList<int> folds;
        // groups, groupLanes and groupExtents run in parallel: index f means the same fold in all
        // three, and it is also the number a folded class carries as its group.
        for (int f = 0; f < layout.groups.size(); ++f) {
            // Writes the fold's lane data and then its members. For example 2, 3, 1, 2, 3 is lane
            // 2 of 3, one lane wide, holding classes 2 and 3.
            folds << layout.groupLanes[f].lane << layout.groupLanes[f].lanes << layout.groupLanes[f].span
                  << layout.groups[f];
            // A fold's box covers every class it holds.
            for (int k : layout.groups[f]) {
                // Extents are pairs of top and bottom. A fold that began after one of its classes,
                // or ended before it, would leave part of that class without a box.
                QVERIFY(layout.groupExtents[f].first <= extents[k].first);
                QVERIFY2(layout.groupExtents[f].second >= extents[k].second,
                         qPrintable(QStringLiteral("fold %1 ends at %2 before class %3 ends at %4")
                                        .arg(f).arg(layout.groupExtents[f].second).arg(k).arg(extents[k].second)));
            }
        }
        QTEST(folds, "folds");
    }

    // Compares two ways of turning a time into a height. The slot mapping gives a row the same
    // height whatever its minutes and the breaks between rows none at all; the linear mapping
    // spreads the 830 minutes from 8:00 to 21:50 evenly over the grid.
    void slotAndLinearMappings_data()
    {
        QTest::addColumn<double>("minutes");
        QTest::addColumn<double>("slotOffset");
        QTest::addColumn<double>("linearOffset");
        const double h = 72;
        const double H = 14 * h;
        // Times outside the rows are held at the nearest edge by both mappings: 7:00 gives 0, and
        // 23:20 in the last row of the table gives the full height.
        QTest::newRow("before the first row") << 420.0 << 0.0 << 0.0;
        QTest::newRow("8:00") << 480.0 << 0.0 << 0.0;
        // 25 of the row's 50 minutes have passed, so the slot offset is half of 72, which is 36.
        // The linear offset is 25 / 830 of 1008, about 30.4.
        QTest::newRow("8:25") << 505.0 << 0.5 * h << 25.0 / 830 * H;
        QTest::newRow("8:50, end of row one") << 530.0 << h << 50.0 / 830 * H;
        // In the break the slot offset waits at 72, the end of row one, until the next row begins,
        // while the linear offset moves on to about 66.8.
        QTest::newRow("8:55, in the gap") << 535.0 << h << 55.0 / 830 * H;
        QTest::newRow("21:50") << 1310.0 << 14 * h << H;
        QTest::newRow("after the last row") << 1400.0 << 14 * h << H;
    }
    void slotAndLinearMappings()
    {
        QFETCH(double, minutes);
        QFETCH(double, slotOffset);
        QFETCH(double, linearOffset);
        const QList<ScheduleSlot> &rows = ScheduleRules::fixedSlots();
        QCOMPARE(ScheduleRules::verticalOffsetForScheduleMinutes(rows, minutes, 72), slotOffset);
        // An absolute tolerance is used because the linear results can differ in their last
        // digits, and a relative comparison is of little use near 0.
        QVERIFY(qAbs(ScheduleRules::verticalOffsetForMinutes(rows, minutes, 14 * 72) - linearOffset) < 1e-9);
        // Without rows there is no first or last time to measure from, so both mappings must
        // answer 0 rather than look at a row.
        QCOMPARE(ScheduleRules::verticalOffsetForScheduleMinutes({}, minutes, 72), 0.0);
        QCOMPARE(ScheduleRules::verticalOffsetForMinutes({}, minutes, 100), 0.0);
    }

    // ---- Meeting blocks ------------------------------------------------------------

    void blocksFollowTheClassDayCalendar_data()
    {
        QTest::addColumn<QDate>("monday");
        QTest::addColumn<QStringList>("blocks");
        // Seven entries, Monday first. The word "holiday" stands for a day that has a label; the
        // label's own text is not compared.
        QTest::addColumn<QStringList>("holidays");
        // Sunday 20 September runs Friday's timetable.
        QTest::newRow("make-up Sunday")
            << QDate(2026, 9, 14)
            << QStringList{QStringLiteral("1 Mon MATH1001"), QStringLiteral("2 Tue CS1001"), QStringLiteral("3 Wed MATH1001"),
                           QStringLiteral("4 Thu ENG1002"), QStringLiteral("4 Thu TA"), QStringLiteral("5 Fri CS1001"),
                           QStringLiteral("5 Fri ENG1002"), QStringLiteral("5 Fri PE1001"),
                           QStringLiteral("7 Sun（补Fri） CS1001"), QStringLiteral("7 Sun（补Fri） ENG1002"),
                           QStringLiteral("7 Sun（补Fri） PE1001")}
            << QStringList{QString(), QString(), QString(), QString(), QString(), QString(), QString()};
        // National Day from Thursday 1 October: no classes, the weekly TA
        // course still on Thursday.
        QTest::newRow("holiday week")
            << QDate(2026, 9, 28)
            << QStringList{QStringLiteral("1 Mon MATH1001"), QStringLiteral("2 Tue CS1001"), QStringLiteral("3 Wed MATH1001"),
                           QStringLiteral("4 Thu TA"), QStringLiteral("4 Thu TA")}
            << QStringList{QString(), QString(), QString(), QStringLiteral("holiday"), QStringLiteral("holiday"),
                           QStringLiteral("holiday"), QStringLiteral("holiday")};
        // Outside the term only TA courses remain.
        QTest::newRow("after the term") << QDate(2027, 3, 1) << QStringList{QStringLiteral("4 Thu TA")}
                                        << QStringList{QString(), QString(), QString(), QString(), QString(),
                                                       QString(), QString()};
    }
    void blocksFollowTheClassDayCalendar()
    {
        QFETCH(QDate, monday);
        QFETCH(QStringList, blocks);
        QFETCH(QStringList, holidays);
        // The weekly course runs on Thursdays from 18:00 to 19:30. The other belongs to the week
        // of 1 October alone, which is why the holiday week lists two TA blocks on Thursday and
        // the other weeks one.
        const QList<TaCourseEntry> ta{
            scheduleTaEntry(QStringLiteral("weekly"), QStringLiteral("数据结构辅导"), 4, 1080, 1170, QStringLiteral(" D105 ")),
            scheduleTaEntry(QStringLiteral("once"), QStringLiteral("答疑"), 4, 600, 650, QString(), QDate(2026, 10, 1)),
        };
        const ScheduleWeekData data = week(monday, ta);
        // The lists are compared entry by entry, so the order in which buildWeek() returns the
        // blocks is part of the check.
        QCOMPARE(blockKeys(data.blocks), blocks);
        for (int i = 0; i < 7; ++i)
            QCOMPARE(data.holidayLabels[size_t(i)].has_value(), holidays[i] == QStringLiteral("holiday"));
        for (const ScheduleMeetingBlock &block : data.blocks) {
            // taEntry is what tells a TA block from a class. Such a block carries "TA课" as both
            // teacher and category, and its room is the entry's location without the padding that
            // the weekly entry has on purpose.
            if (block.taEntry) {
                QCOMPARE(block.course.teacher, QStringLiteral("TA课"));
                QCOMPARE(block.course.category, QStringLiteral("TA课"));
                QCOMPARE(block.meeting.room, block.taEntry->location.trimmed());
            }
        }
    }

    void earlyClassesAreHiddenButEarlyTaCoursesShown()
    {
        // Minutes 420 to 470 are 7:00 to 7:50, before the first row at 8:00. A timetable class
        // that early is left out of the week, but a TA course keeps its block.
        const QList<TaCourseEntry> ta{scheduleTaEntry(QStringLiteral("dawn"), QStringLiteral("早TA"), 1, 420, 470, QString())};
        const ScheduleWeekData data = week(QDate(2026, 9, 14), ta);
        QVERIFY(!blockKeys(data.blocks).contains(QStringLiteral("1 Mon MORN01")));
        QVERIFY(blockKeys(data.blocks).contains(QStringLiteral("1 Mon TA")));
    }

    // ---- Visible days and geometry ------------------------------------------------

    void narrowGridShowsTheWeekendOnlyWithEvents_data()
    {
        // taWeekday counts from 1 for Monday, with 0 for no course, while the expected days are
        // column indexes that start at 0.
        QTest::addColumn<int>("taWeekday");
        QTest::addColumn<bool>("deadlineOnSaturday");
        QTest::addColumn<bool>("showDeadlines");
        QTest::addColumn<QList<int>>("days");
        QTest::newRow("no weekend events") << 0 << false << true << QList<int>{0, 1, 2, 3, 4};
        // An event on Sunday brings Saturday along, so the columns stay in one run. In the next
        // row a Saturday event adds Saturday alone.
        QTest::newRow("Sunday TA course") << 7 << false << true << QList<int>{0, 1, 2, 3, 4, 5, 6};
        QTest::newRow("Saturday TA course") << 6 << false << true << QList<int>{0, 1, 2, 3, 4, 5};
        QTest::newRow("Saturday deadline shown") << 0 << true << true << QList<int>{0, 1, 2, 3, 4, 5};
        // A deadline that is not drawn must not open a column that would then look empty.
        QTest::newRow("Saturday deadline hidden") << 0 << true << false << QList<int>{0, 1, 2, 3, 4};
    }
    void narrowGridShowsTheWeekendOnlyWithEvents()
    {
        QFETCH(int, taWeekday);
        QFETCH(bool, deadlineOnSaturday);
        QFETCH(bool, showDeadlines);
        QFETCH(QList<int>, days);
        // A week after the term: no classes, so only what the row adds counts.
        const QDate monday(2027, 3, 1);
        QList<TaCourseEntry> ta;
        if (taWeekday > 0)
            ta.append(scheduleTaEntry(QStringLiteral("w"), QStringLiteral("TA"), taWeekday, 600, 650, QString()));
        std::vector<TimelineItem> timeline;
        if (deadlineOnSaturday)
            timeline.push_back(dueAt(1, localInstant(monday.addDays(5), 12, 0)));
        const ScheduleWeekData data = week(monday, ta, timeline);
        // 760 is the first width at which the weekend is shown without events, hence 759 here and
        // 760 in the next check.
        QCOMPARE(ScheduleRules::geometry(759, 1.0, false, data, showDeadlines).visibleDays, days);
        QCOMPARE(ScheduleRules::geometry(760, 1.0, false, data, showDeadlines).visibleDays.size(), 7);
        // With true as the third argument the seven days are shown even at 500, far below that
        // width.
        QCOMPARE(ScheduleRules::geometry(500, 1.0, true, data, showDeadlines).visibleDays.size(), 7);
    }

    void geometryFollowsWidthAndTextScale_data()
    {
        QTest::addColumn<double>("width");
        QTest::addColumn<double>("textScale");
        QTest::addColumn<bool>("compact");
        QTest::addColumn<bool>("scrolls");
        QTest::addColumn<double>("boardWidth");
        QTest::addColumn<double>("rowHeight");
        QTest::addColumn<double>("axisWidth");
        // Below 480 the grid is compact, with rows of 64 and an axis of 38 instead of 72 and 48.
        QTest::newRow("479") << 479.0 << 1.0 << true << false << 479.0 << 64.0 << 38.0;
        // Five days of at least 92 and an axis of 48 would need 508, yet the board stays at 480
        // and does not scroll. At normal text size the minimum day width alone does not force
        // scrolling.
        QTest::newRow("480") << 480.0 << 1.0 << false << false << 480.0 << 72.0 << 48.0;
        // Large text needs five days of 116 and an axis of 76.8, together 656.8. That is more than
        // 600, so the board takes the larger width and scrolls; in the next row 700 is enough and
        // it does not.
        QTest::newRow("scale 1.6 at 600") << 600.0 << 1.6 << false << true << 5 * 116 + 1.6 * 48 << 1.6 * 72 << 1.6 * 48;
        QTest::newRow("scale 1.6 at 700") << 700.0 << 1.6 << false << false << 700.0 << 1.6 * 72 << 1.6 * 48;
        // The scale is held at 2: the row is 2 * 72 = 144 high and the axis 2 * 48 = 96 wide,
        // although 2.5 was asked for.
        QTest::newRow("scale 2.5 clamps") << 900.0 << 2.5 << false << false << 900.0 << 144.0 << 96.0;
    }
    void geometryFollowsWidthAndTextScale()
    {
        QFETCH(double, width);
        QFETCH(double, textScale);
        QFETCH(bool, compact);
        QFETCH(bool, scrolls);
        QFETCH(double, boardWidth);
        QFETCH(double, rowHeight);
        QFETCH(double, axisWidth);
        const ScheduleWeekData data = week(QDate(2027, 3, 1));
        const ScheduleGeometry g = ScheduleRules::geometry(width, textScale, false, data, true);
        QCOMPARE(g.compact, compact);
        QCOMPARE(g.horizontalScroll, scrolls);
        QVERIFY(qAbs(g.boardWidth - boardWidth) < 1e-9);
        QVERIFY(qAbs(g.rowHeight - rowHeight) < 1e-9);
        QVERIFY(qAbs(g.axisWidth - axisWidth) < 1e-9);
        QCOMPARE(g.minDayWidth, textScale >= 1.6 ? 116.0 : 92.0);
        // The day columns and the axis must fill the board exactly, whether or not it scrolls;
        // otherwise blocks and headers would not line up with its right edge.
        QVERIFY(qAbs(g.columnWidth * g.visibleDays.size() + g.axisWidth - g.boardWidth) < 1e-9);
        // Fourteen rows, because this week has no events that could add late ones.
        QCOMPARE(g.gridHeight, 14 * g.rowHeight);
    }

    // ---- Markers -------------------------------------------------------------------

    void deadlineMarkersStackDownwardsAndStopAtTheBottom()
    {
        const QDate monday(2027, 3, 1);
        std::vector<TimelineItem> timeline;
        for (int i = 0; i < 3; ++i)
            timeline.push_back(dueAt(10 + i, localInstant(monday.addDays(2), 10, 0)));
        for (int i = 0; i < 2; ++i)
            timeline.push_back(dueAt(20 + i, localInstant(monday.addDays(3), 21, 50)));
        const ScheduleWeekData data = week(monday, {}, timeline);
        const ScheduleGeometry g = ScheduleRules::geometry(1000, 1.0, false, data, true);
        const QList<ScheduleDeadlineBlock> blocks = ScheduleRules::deadlineBlocks(data, g, true);
        QCOMPARE(blocks.size(), 5);
        // A marker is 22 high, so its top may reach no further than the grid's height less 22. A
        // deadline at 21:50 then still fits inside the grid.
        const double range = g.gridHeight - 22;
        // Deadlines use the linear mapping over the shortened range: 10:00 is 120 of the 830
        // minutes, so the first top is 120 / 830 of 986, about 142.6.
        const double first = ScheduleRules::verticalOffsetForMinutes(data.timeSlots, 600, range);
        QCOMPARE(blocks[0].top, first);
        // Deadlines at the same time would cover each other, so the next one moves down by the
        // marker's height and a gap of 4.
        QCOMPARE(blocks[1].top, first + 22 + 4);
        QCOMPARE(blocks[2].top, first + 2 * (22 + 4));
        // Columns count from 0 on Monday, so the deadline two days later is in column 2.
        QCOMPARE(blocks[0].column, 2);
        // At the end of the day both are held at the range's end.
        QCOMPARE(blocks[3].top, range);
        QCOMPARE(blocks[4].top, range);
        // The week's data still holds the five deadlines here; the last argument alone decides
        // whether they get markers.
        QVERIFY(ScheduleRules::deadlineBlocks(data, g, false).isEmpty());
    }

    void currentTimeMarkerStaysInsideTheGrid_data()
    {
        QTest::addColumn<int>("hour");
        QTest::addColumn<int>("minute");
        QTest::addColumn<double>("top");
        // Without the lower limit the marker would be moved up by 9 from offset 0 and start above
        // the grid.
        QTest::newRow("07:00") << 7 << 0 << 0.0;
        // This marker uses the slot mapping: 8:25 is halfway down the first row, at 36, and moving
        // up by 9 puts the middle of the 18 high marker there.
        QTest::newRow("08:25") << 8 << 25 << 36.0 - 9;
        // The latest top is 1008 - 18 = 990, which keeps the whole marker inside the grid however
        // late it is.
        QTest::newRow("23:00") << 23 << 0 << 14 * 72.0 - 18;
    }
    void currentTimeMarkerStaysInsideTheGrid()
    {
        QFETCH(int, hour);
        QFETCH(int, minute);
        QFETCH(double, top);
        const ScheduleWeekData data = week(QDate(2027, 3, 1));
        const ScheduleGeometry g = ScheduleRules::geometry(1000, 1.0, false, data, true);
        // The date and the clock time are taken as they stand, without conversion to the device's
        // zone: the marker must report exactly the hour and minute given here.
        const QDateTime now(QDate(2027, 3, 3), QTime(hour, minute), Qt::UTC);
        const auto marker = ScheduleRules::currentTimeMarker(data, g, now);
        QVERIFY(marker);
        QCOMPARE(marker->column, 2);
        QCOMPARE(marker->top, top);
        QCOMPARE(marker->minutes, hour * 60 + minute);
        // Another week, or today's column hidden: no marker.
        QVERIFY(!ScheduleRules::currentTimeMarker(data, g, now.addDays(7)));
        // At 600 and without weekend events the grid shows Monday to Friday. 7 March is in the
        // right week, but as a Sunday it has no column.
        const ScheduleGeometry narrow = ScheduleRules::geometry(600, 1.0, false, data, true);
        QVERIFY(!ScheduleRules::currentTimeMarker(data, narrow, QDateTime(QDate(2027, 3, 7), QTime(9, 0), Qt::UTC)));
    }

    // ---- Tones -----------------------------------------------------------------------

    void headerTones()
    {
        const ZuviThemeExtension &t = lightTokens();
        const ScheduleHeaderTone neither = ScheduleRules::headerTone(t, false, false);
        // A day with neither classes nor deadlines has a fully transparent background, so whatever
        // lies beneath the header shows through.
        QCOMPARE(qAlpha(neither.background), 0);
        QCOMPARE(neither.text, t.textPrimary);
        const ScheduleHeaderTone classes = ScheduleRules::headerTone(t, true, false);
        QCOMPARE(classes.background, t.infoContainer);
        QCOMPARE(classes.text, t.brand);
        QCOMPARE(qAlpha(classes.border), 56);
        const ScheduleHeaderTone deadlines = ScheduleRules::headerTone(t, false, true);
        QCOMPARE(deadlines.background, t.dangerContainer);
        QCOMPARE(deadlines.text, t.danger);
        const ScheduleHeaderTone both = ScheduleRules::headerTone(t, true, true);
        // With both kinds of event on one day, text and background are blended from the two single
        // tones rather than one kind hiding the other.
        QCOMPARE(both.text, ScheduleRules::mix(t.brand, t.danger, 0.44));
        QCOMPARE(both.background, ScheduleRules::mix(t.infoContainer, t.dangerContainer, 0.36));
        // Starts from the blended text colour found above, so a change to that mix changes the
        // secondary text as well.
        QCOMPARE(both.secondaryText, ScheduleRules::mix(both.text, t.textSecondary, 0.32));
        // The day's name and date read on the day's tint in both themes.
        for (const ZuviThemeExtension &set : {ZuviThemeExtension::light(), ZuviThemeExtension::dark()}) {
            // The case with neither is left out: its background is transparent, so a contrast
            // ratio against it would mean nothing.
            for (const auto &[classes, deadlines] : {std::pair{true, false}, {false, true}, {true, true}}) {
                const ScheduleHeaderTone tone = ScheduleRules::headerTone(set, classes, deadlines);
                // 4.5 is the WCAG AA minimum for normal text. A new theme colour or mixing weight
                // that falls below it fails here, with the measured ratio in the message.
                QVERIFY2(contrastRatio(tone.text, tone.background) >= 4.5, qPrintable(QString::number(contrastRatio(tone.text, tone.background))));
                QVERIFY2(contrastRatio(tone.secondaryText, tone.background) >= 4.5,
                         qPrintable(QString::number(contrastRatio(tone.secondaryText, tone.background))));
            }
        }
    }

    void todayTonesForEveryAccent_data()
    {
        QTest::addColumn<QString>("accent");
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QRgb>("accentColor");
        QTest::addColumn<QRgb>("fill");
        const struct {
            const char *name;
            QRgb la, da, lf, df;
        } rows[] = {{"blue", 0xFF075EA8, 0xFF78B9FF, 0xFFE4F2FF, 0xFF102D47},
                    {"teal", 0xFF087A6A, 0xFF65D7C4, 0xFFE1F7F2, 0xFF113630},
                    {"amber", 0xFF8A5700, 0xFFFFC85A, 0xFFFFF2CE, 0xFF3A2B0E},
                    {"violet", 0xFF6741B0, 0xFFC2A3FF, 0xFFF0E8FF, 0xFF2B2042}};
        // Four accents in two themes give eight rows. The light row takes la with lf and the dark
        // row da with df, so a mix-up between themes shows in either colour.
        for (const auto &row : rows) {
            QTest::addRow("%s light", row.name) << QString::fromLatin1(row.name) << false << row.la << row.lf;
            QTest::addRow("%s dark", row.name) << QString::fromLatin1(row.name) << true << row.da << row.df;
        }
    }
    void todayTonesForEveryAccent()
    {
        QFETCH(QString, accent);
        QFETCH(bool, dark);
        QFETCH(QRgb, accentColor);
        QFETCH(QRgb, fill);
        // Declared before the controller that is built on it, so it is destroyed after the
        // controller.
        InMemoryPreferenceStore store;
        AppThemeModeController controller(store);
        // The setter is a coroutine. It must have finished before todayTone() reads the accent, or
        // the tone might still be that of the previous choice.
        awaitTask(controller.setScheduleTodayAccent(scheduleTodayAccentFromName(accent)));
        const auto tone = ScheduleRules::todayTone(&controller, dark);
        QVERIFY(tone);
        QCOMPARE(tone->accent, accentColor);
        // The table holds opaque colours. The tone applies an opacity that differs between themes:
        // 0.82 for a dark fill and 0.9 for a light one, with separate values for the border.
        QCOMPARE(tone->fill, ScheduleRules::withOpacity(fill, dark ? 0.82 : 0.9));
        QCOMPARE(tone->border, ScheduleRules::withOpacity(accentColor, dark ? 0.7 : 0.5));

        awaitTask(controller.setScheduleTodayHighlightEnabled(false));
        // Switching the highlight off gives no tone at all, even though an accent is still chosen.
        QVERIFY(!ScheduleRules::todayTone(&controller, dark));
        // Without a controller the highlight is on, in blue.
        QCOMPARE(ScheduleRules::todayTone(nullptr, false)->accent, QRgb(0xFF075EA8));
    }

    // ---- Labels ----------------------------------------------------------------------

    void teacherNames_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("names");
        QTest::newRow("full-width semicolon") << QStringLiteral("王芳；李明") << QStringList{QStringLiteral("王芳"), QStringLiteral("李明")};
        // A name that occurs twice is listed once, and the spaces around the separator are
        // dropped.
        QTest::newRow("same name around a slash") << QStringLiteral("赵强 / 赵强") << QStringList{QStringLiteral("赵强")};
        // "TA课" is the label that TA blocks carry in the teacher field, not a person, so it is
        // removed. When it is the whole text, as in a later row, the list is empty.
        QTest::newRow("joined to TA课") << QStringLiteral("陈静 & TA课") << QStringList{QStringLiteral("陈静")};
        QTest::newRow("mixed separators")
            << QStringLiteral("A, B，C、D;E") << QStringList{"A", "B", "C", "D", "E"};
        QTest::newRow("only TA课") << QStringLiteral("TA课") << QStringList{};
        QTest::newRow("blank") << QStringLiteral("  ") << QStringList{};
    }
    void teacherNames()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, names);
        QCOMPARE(ScheduleRules::teacherNames(text), names);
    }

    void labelsAndWeekArithmetic()
    {
        // The end is six days after the Monday and may fall in the next year. The label has no
        // year and no leading zeros.
        QCOMPARE(ScheduleRules::weekRangeLabel(QDate(2024, 12, 30)), QStringLiteral("12/30 - 1/5"));
        // Weeks across a daylight-saving change stay on Mondays.
        QCOMPARE(ScheduleRules::startOfWeek(QDate(2026, 3, 8)), QDate(2026, 3, 2));
        QCOMPARE(ScheduleRules::startOfWeek(QDate(2026, 11, 1)), QDate(2026, 10, 26));
        QCOMPARE(ScheduleRules::taRepeatLabel(scheduleTaEntry("a", "x", 1, 480, 530, {})), QStringLiteral("每周重复"));
        // The date given is a Wednesday, but the label names the Monday of its week, 9 March.
        QCOMPARE(ScheduleRules::taRepeatLabel(scheduleTaEntry("a", "x", 1, 480, 530, {}, QDate(2026, 3, 11))),
                 QStringLiteral("3/9 所在周"));
        TaCourseEntry loose = scheduleTaEntry("a", "x", 1, 480, 530, {});
        // Gives a single-week entry without a date, which has no Monday to name, so the label
        // falls back to the general wording for one week.
        loose.repeatType = TaCourseRepeatType::singleWeek;
        QCOMPARE(ScheduleRules::taRepeatLabel(loose), QStringLiteral("单独一周"));
        // A deadline is placed on the device's local date.
        const Instant tuesdayEvening = Instant::fromDateTime(QDateTime(QDate(2026, 9, 15), QTime(20, 0), Qt::UTC));
        // Works out the expected date in the device's own zone so that the check holds anywhere.
        // In Shanghai, for example, 20:00 UTC on the 15th is already the 16th.
        const QDate expected = QDateTime::fromMSecsSinceEpoch(tuesdayEvening.millis(), Qt::LocalTime).date();
        QCOMPARE(ScheduleRules::localDueDate(dueAt(1, tuesdayEvening)), expected);
    }

    void textFittingGivesShortBlocksOneTitleLine()
    {
        // A ten-minute TA course: a fifth of a row.
        const ScheduleTextFit small =
            ScheduleRules::fitMeetingText(QStringLiteral("数据结构辅导课"), QStringLiteral("D105"), 80, 72 / 5.0 - 14, false, 1.0);
        // The height left for text is 72 / 5 - 14 = 0.4, less than any line. One title line and
        // one detail line are still asked for, so the counts do not drop to zero.
        QCOMPARE(small.titleLines, 1);
        QCOMPARE(small.detailLines, 1);
        // A two-row class: the detail takes what it needs, the title the rest.
        const ScheduleTextFit tall = ScheduleRules::fitMeetingText(
            QStringLiteral("Introduction to Computer Science"), QStringLiteral("B203"), 80, 2 * 72 + 10 - 14, false, 1.0);
        QCOMPARE(tall.detailLines, 1);
        // 140 is left for text. The detail line and the gap are taken off first, and the rest is
        // divided by the title's line height and rounded down, so that no line is cut in half.
        QCOMPARE(tall.titleLines,
                 int(std::floor((2 * 72 + 10 - 14 - tall.detailLineHeight - tall.gap) / tall.titleLineHeight)));
        const ScheduleTextFit titleOnly = ScheduleRules::fitMeetingText(QStringLiteral("x"), QString(), 80, 10, true, 1.0);
        // The height of 10 does not limit the title here: with true as the fifth argument it gets
        // 8 lines. The empty detail takes none.
        QCOMPARE(titleOnly.titleLines, 8);
        QCOMPARE(titleOnly.detailLines, 0);
    }

    // ---- Page state: preferences -----------------------------------------------------

    void preferenceKeys()
    {
        const QString owner = ownerKeyHash(QStringLiteral("alice"));
        // The name is trimmed and put in lower case before it is hashed, so " Alice", "ALICE" and
        // "alice" share one set of preferences.
        QCOMPARE(ScheduleRules::weekLayoutKey(QStringLiteral("  Alice ")), QStringLiteral("schedule.week_layout.v1.") + owner);
        QCOMPARE(ScheduleRules::deadlineVisibilityKey(QStringLiteral("ALICE")),
                 QStringLiteral("schedule.show_deadlines.v2.") + owner);
        // The older key has the same prefix but another ending for the same user. A choice stored
        // there is not found under the new key and has to be moved.
        QCOMPARE(ScheduleRules::legacyDeadlineVisibilityKey(QStringLiteral(" Alice")),
                 QStringLiteral("schedule.show_deadlines.v2.YWxpY2U="));
        // An empty name and a blank one both end in "signed-out" instead of the hash of an empty
        // text.
        QCOMPARE(ScheduleRules::weekLayoutKey(QString()), QStringLiteral("schedule.week_layout.v1.signed-out"));
        QCOMPARE(ScheduleRules::deadlineVisibilityKey(QStringLiteral(" ")),
                 QStringLiteral("schedule.show_deadlines.v2.signed-out"));
    }

    void restoresReadAndMigrateTheStoredChoices()
    {
        ScheduleSession f;
        f.login();
        const QString user = ShellSessionPeers::kUser;
        f.peers.preferences.setString(ScheduleRules::weekLayoutKey(user), QStringLiteral("list"));
        // Two older keys disagree on purpose: the user's own says hidden and the one without a
        // user says shown. The page must follow the user's own.
        f.peers.preferences.setBool(ScheduleRules::legacyDeadlineVisibilityKey(user), false);
        f.peers.preferences.setBool(ScheduleRules::kUnscopedDeadlineKey, true);
        auto state = f.makeState();
        // Restoring runs asynchronously after makeState() returns, so the result is polled for
        // rather than checked at once.
        QTRY_VERIFY(state->listMode());
        // A restored list layout also asks the agenda to scroll to its day, just as switching to
        // the list by hand does.
        QVERIFY(state->pendingLocateAgendaDay());
        QTRY_VERIFY(!state->showDeadlines());
        // The choice now stands under the current key and both older keys are gone, so the next
        // start has nothing left to move.
        QCOMPARE(f.peers.preferences.getBool(ScheduleRules::deadlineVisibilityKey(user)), std::optional<bool>(false));
        QVERIFY(!f.peers.preferences.contains(ScheduleRules::legacyDeadlineVisibilityKey(user)));
        QVERIFY(!f.peers.preferences.contains(ScheduleRules::kUnscopedDeadlineKey));

        // "grid" sets the mode, which looks like no mode; junk is ignored.
        f.peers.preferences.setString(ScheduleRules::weekLayoutKey(user), QStringLiteral("grid"));
        auto second = f.makeState();
        // listMode() is false both for a stored grid and for nothing stored. storedLayoutMode()
        // tells them apart: false for the first and no value for the second.
        QTRY_COMPARE(second->storedLayoutMode(), std::optional<bool>(false));
        f.peers.preferences.setString(ScheduleRules::weekLayoutKey(user), QStringLiteral("table"));
        auto third = f.makeState();
        // An unknown word changes nothing, so there is no condition to poll for. The wait gives
        // the restore time to run before its lack of effect is checked.
        QTest::qWait(20);
        QCOMPARE(third->storedLayoutMode(), std::nullopt);

        // The user's changes are written under the current user's keys.
        QVERIFY(!third->showDeadlines());
        third->toggleDeadlineVisibility();
        third->setWeekLayout(true);
        // Saving is asynchronous too, so the stored values are polled for. Both are the opposite
        // of what this state started with.
        QTRY_COMPARE(f.peers.preferences.getString(ScheduleRules::weekLayoutKey(user)), std::optional<QString>("list"));
        QTRY_COMPARE(f.peers.preferences.getBool(ScheduleRules::deadlineVisibilityKey(user)), std::optional<bool>(true));
    }

    void aLateRestoreGivesWayToTheUsersToggle()
    {
        ScheduleSession f;
        f.login();
        const QString user = ShellSessionPeers::kUser;
        f.peers.preferences.setString(ScheduleRules::weekLayoutKey(user), QStringLiteral("list"));
        f.peers.preferences.setBool(ScheduleRules::deadlineVisibilityKey(user), false);
        // Holds the store back from the page. Until the gate opens the state has nothing to read
        // from, which lets the user's changes come before the restore.
        AsyncOutcome<void> gate;
        PreferenceStore *store = &f.peers.preferences;
        auto state = f.makeState([gate, store]() -> QCoro::Task<PreferenceStore *> {
            const AsyncOutcome<void> wait = gate;
            co_await wait;
            co_return store;
        });
        state->toggleDeadlineVisibility(); // shown -> hidden
        // Two toggles end at the value the page started with. The restore therefore cannot go by
        // the value alone: it has to respect that the user has touched the setting.
        state->toggleDeadlineVisibility(); // hidden -> shown
        state->setWeekLayout(false);
        // From here on the page can reach the store. The stored "list" and false arrive after the
        // user's own choices and must not replace them.
        gate.setValue();
        QTest::qWait(20);
        QVERIFY(state->showDeadlines());
        QVERIFY(!state->listMode());
        // The user's choices also end up in the store in place of the old ones, although they were
        // made before it was available.
        QCOMPARE(f.peers.preferences.getBool(ScheduleRules::deadlineVisibilityKey(user)), std::optional<bool>(true));
        QCOMPARE(f.peers.preferences.getString(ScheduleRules::weekLayoutKey(user)), std::optional<QString>("grid"));
    }

    // ---- Page state: weeks -------------------------------------------------------------

    void opensOnTheCampusWeek()
    {
        ScheduleSession f;
        f.login();
        // Sunday 20:00 UTC is Monday 04:00 on campus.
        f.peers.clock.setNow(Instant::fromDateTime(QDateTime(QDate(2026, 9, 20), QTime(20, 0), Qt::UTC)));
        auto state = f.makeState();
        // By UTC it is still Sunday, which would open the week of 14 September. The page goes by
        // the campus date instead.
        QCOMPARE(state->visibleWeekStart(), QDate(2026, 9, 21));
        QVERIFY(state->isCurrentWeek());
    }

    void weekNavigation()
    {
        ScheduleSession f;
        f.login();
        auto state = f.makeState();
        QCOMPARE(state->visibleWeekStart(), QDate(2026, 9, 14));

        state->setVisibleWeek(QDate(2020, 1, 8));
        // 8 January 2020 is a Wednesday; any day given is moved back to the Monday of its week.
        QCOMPARE(state->visibleWeekStart(), QDate(2020, 1, 6));
        // -1 stands for a move to an earlier week and 1 for a later one.
        QCOMPARE(state->weekSlideDirection(), -1);
        state->shiftWeek(-1);
        QCOMPARE(state->visibleWeekStart(), QDate(2019, 12, 30));
        // The visible week starts on 30 December 2019, but the picker opens no earlier than 1
        // January 2020.
        QCOMPARE(state->weekPickerInitialDate(), QStringLiteral("2020-01-01"));
        state->shiftWeek(1);
        QCOMPARE(state->weekSlideDirection(), 1);

        // The same week again changes nothing.
        QSignalSpy changes(state.get(), &SchedulePageState::changed);
        // 12 January is the Sunday of the week that is already showing. The comparison is made
        // between Mondays, so no signal is sent.
        state->setVisibleWeek(QDate(2020, 1, 12));
        QCOMPARE(changes.count(), 0);
        // A Sunday shows the week that began six days earlier.
        state->setVisibleWeek(QDate(2026, 3, 15));
        QCOMPARE(state->visibleWeekStart(), QDate(2026, 3, 9));

        // Swipes act only in the agenda, from 180 px/s.
        state->handleWeekSwipe(-500);
        // The layout is still the grid, so even a fast swipe leaves the week as it is.
        QCOMPARE(state->visibleWeekStart(), QDate(2026, 3, 9));
        state->setWeekLayout(true);
        // Taking the request also clears it. Left in place, it would make the same check after the
        // swipe pass without the swipe having asked for anything.
        QVERIFY(state->takePendingLocateAgendaDay());
        state->handleWeekSwipe(179);
        QCOMPARE(state->visibleWeekStart(), QDate(2026, 3, 9));
        // A negative speed goes to the next week and a positive one to the previous; 180 itself
        // already counts.
        state->handleWeekSwipe(-180);
        QCOMPARE(state->visibleWeekStart(), QDate(2026, 3, 16));
        QVERIFY(state->takePendingLocateAgendaDay());
        state->handleWeekSwipe(180);
        QCOMPARE(state->visibleWeekStart(), QDate(2026, 3, 9));

        // Locate in the agenda marks the agenda; in the grid the grid.
        state->locateCurrentTime();
        // Locating first returns to the week that holds the current time, here from March to
        // September.
        QCOMPARE(state->visibleWeekStart(), QDate(2026, 9, 14));
        QVERIFY(state->takePendingLocateAgendaDay());
        QVERIFY(!state->takePendingLocateCurrentTime());
        state->setWeekLayout(false);
        state->locateCurrentTime();
        QVERIFY(state->takePendingLocateCurrentTime());
        // The second call finds nothing, so one request makes the grid scroll once.
        QVERIFY(!state->takePendingLocateCurrentTime());
    }

    void pullToRefreshReloadsDeadlinesAndTimetableTogether()
    {
        ScheduleSession f;
        f.login();
        auto state = f.makeState();
        f.peers.site.setTimelineEvents(scheduleEvents().mid(0, 2));
        // Keeps the timetable's answer back until the gate is opened, so the test can look at the
        // page halfway through a refresh.
        AsyncOutcome<void> gate = f.peers.mis->timetable.hold(scheduleTimetable());
        // Logging in and opening the page may have fetched already, so the check below counts from
        // this number and not from zero.
        const int fetches = f.peers.mis->count(QStringLiteral("fetchTimetable"));
        QCoro::Task<> refresh = state->refreshAllTask();
        // Both run at once: the timetable waits while the deadlines arrive.
        QTRY_COMPARE(f.peers.mis->count(QStringLiteral("fetchTimetable")), fetches + 1);
        // The deadlines arrive while the timetable is still held back. If the refresh waited for
        // the timetable first, this would time out.
        QTRY_COMPARE(int(f.session->timeline().size()), 2);
        QVERIFY(state->isLoadingTimetable());
        gate.setValue();
        // The refresh as a whole ends only after both parts, so the loading flag is checked once
        // it has been awaited.
        awaitTaskAdvancing(f.peers.clock, std::move(refresh));
        QVERIFY(!state->isLoadingTimetable());
    }

    void locateOffsetsAlignAndClamp_data()
    {
        QTest::addColumn<double>("start");
        QTest::addColumn<double>("alignment");
        QTest::addColumn<double>("offset");
        // An item of 20 in a view of 400 leaves 380 of free space. 0.32 of that is 121.6, so the
        // view scrolls to 478.4 and the item sits about a third of the way down.
        QTest::newRow("middle at 0.32") << 600.0 << 0.32 << 600 - (400 - 20) * 0.32;
        QTest::newRow("top at 0") << 600.0 << 0.0 << 600.0;
        // 50 - 121.6 is below zero, and the view cannot scroll above the start of the content.
        QTest::newRow("near the top clamps") << 50.0 << 0.32 << 0.0;
        // The content is 2000 long and the view 400, so 1600 is the furthest offset; beyond it the
        // view would show empty space.
        QTest::newRow("near the end clamps") << 1990.0 << 0.0 << 1600.0;
    }
    void locateOffsetsAlignAndClamp()
    {
        QFETCH(double, start);
        QFETCH(double, alignment);
        QFETCH(double, offset);
        QCOMPARE(SchedulePageState::alignedOffset(start, 20, 400, 2000, alignment), offset);
    }

    void boardOfTheMakeUpWeek()
    {
        ScheduleSession f;
        f.login();
        f.addTa(scheduleTaEntry(QStringLiteral("weekly"), QStringLiteral("数据结构辅导"), 4, 1080, 1170, QStringLiteral("D105")));
        auto state = f.makeState();
        // The width must be known before board() is called, since the geometry follows from it.
        // 1000 is wide enough for the seven days.
        state->setBoardWidth(1000);
        const QVariantMap board = state->board();
        QCOMPARE(board.value("days").toList().size(), 7);
        QCOMPARE(board.value("exams").toList().size(), 1);
                // 23:59 on campus adds two rows; in New York the latest is 22:00.
        const int rowCount = QTimeZone::systemTimeZoneId() == "Asia/Shanghai" ? 16 : 15;
        QCOMPARE(board.value("timeSlots").toList().size(), rowCount);
        QCOMPARE(board.value("deadlineMarkers").toList().size(), 6);
        QVERIFY(board.contains("currentTime"));
        // The session's clock stands on Wednesday, so today is column 2, counted from 0 on Monday.
        QCOMPARE(board.value("todayColumn").toInt(), 2);
        QCOMPARE(board.value("currentTime").toMap().value("label").toString(), QStringLiteral("当前时间 10:30"));
        QStringList keys;
        for (const QVariant &block : board.value("blocks").toList())
            keys.append(block.toMap().value("key").toString());
        // The key holds weekday, start minute and course code: Sunday, 9:00, CS1001. It is there
        // because that Sunday runs Friday's timetable.
        QVERIFY(keys.contains(QStringLiteral("schedule-course-block-7-540-CS1001")));
        QVERIFY(keys.contains(QStringLiteral("schedule-course-block-4-1080-TA")));
        QVERIFY(!keys.contains(QStringLiteral("schedule-course-block-1-420-MORN01")));

        // Hiding deadlines keeps the rows, drops the markers.
        state->toggleDeadlineVisibility();
        const QVariantMap hidden = state->board();
        // The rows depend on the week's deadlines whether or not they are shown, so the toggle
        // does not change the grid's height.
        QCOMPARE(hidden.value("timeSlots").toList().size(), rowCount);
        QVERIFY(hidden.value("deadlineMarkers").toList().isEmpty());
        // The key is made of the Monday and the number of rows. Neither changes when deadlines are
        // hidden, so the key stays the same too.
        QCOMPARE(state->transitionKey(), QStringLiteral("2026-09-14-%1").arg(rowCount));

        // The ticker moves "now".
        f.peers.clock.setNow(campusInstant(2026, 9, 16, 11, 0));
        // Has the page take the new time before board() is read again.
        state->refreshCurrentTime();
        QCOMPARE(state->board().value("currentTime").toMap().value("label").toString(), QStringLiteral("当前时间 11:00"));
    }

    void agendaDaysAndCourseDetails()
    {
        ScheduleSession f;
        f.login();
        // Runs from 8:00 to 8:50 on Wednesday, before the 10:00 class of that day, so the agenda
        // must list it first although it comes from another source.
        f.addTa(scheduleTaEntry(QStringLiteral("early"), QStringLiteral("早间辅导"), 3, 480, 530, QString()));
        auto state = f.makeState();
        state->setWeekLayout(true);
        state->shiftWeek(2); // 28 September: holidays from Thursday
        QVariantList agenda = state->board().value("agenda").toList();
        QCOMPARE(agenda.size(), 7);
        const QVariantMap wednesday = agenda[2].toMap();
        const QVariantList cards = wednesday.value("cards").toList();
        QCOMPARE(cards.size(), 2);
        QCOMPARE(cards[0].toMap().value("code").toString(), QStringLiteral("TA"));
        QCOMPARE(cards[1].toMap().value("code").toString(), QStringLiteral("MATH1001"));
        QVERIFY(!agenda[3].toMap().value("holiday").toString().isEmpty());
        // A holiday counts as something to show: Thursday has a label and is not reported as
        // empty.
        QVERIFY(!agenda[3].toMap().value("empty").toBool());

        // Course detail rows: a class with two teachers, then a TA course.
        const int classIndex = cards[1].toMap().value("index").toInt();
        // The index stored in the card is what meetingDetail() expects. It is read from the card
        // because the card's place within its day is not the same number.
        const QVariantMap detail = state->meetingDetail(classIndex);
        QStringList labels;
        for (const QVariant &row : detail.value("rows").toList())
            labels.append(row.toMap().value("label").toString());
        QCOMPARE(labels, (QStringList{"本次时间", "课程类型", "学分", "节次", "本周全部上课时间"}));
        // The last row lists the week's meetings of this course, not only the one that was opened:
        // Monday's and Wednesday's, in that order.
        QCOMPARE(detail.value("rows").toList()[4].toMap().value("value").toString(),
                 QStringLiteral("Mon 8:00-9:50  /  Wed 10:00-11:50"));
        QCOMPARE(detail.value("card").toMap().value("teacherLink").toString(), QStringLiteral("王芳 · 李明"));
        const QVariantMap ta = state->meetingDetail(cards[0].toMap().value("index").toInt());
        // The list is used again, so the labels of the first course must go before those of the TA
        // course are added.
        labels.clear();
        for (const QVariant &row : ta.value("rows").toList())
            labels.append(row.toMap().value("label").toString());
        // A TA course has no rows for credits or periods and has one for how it repeats instead.
        QCOMPARE(labels, (QStringList{"本次时间", "重复方式", "课程类型", "本周全部上课时间"}));
        // The entry was created without a location, and the card shows "--" rather than an empty
        // space.
        QCOMPARE(ta.value("card").toMap().value("room").toString(), QStringLiteral("--"));
        // The teacher field of a TA course holds just the "TA课" label, which is not a name, so
        // there is nobody to link to.
        QVERIFY(ta.value("card").toMap().value("teacherLink").toString().isEmpty());
    }
};

// Creates the application object that the waiting checks rely on: QTRY_VERIFY() and qWait()
// process its events, so that the page's asynchronous work can go on.
QTEST_MAIN(TstSchedulePage)
#include "tst_schedule_page.moc"
