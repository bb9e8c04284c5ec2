// The deadline list's rules. Run under two machine time zones: the list's
// days and windows follow the machine's local time.
#include "course_site/pages/quorel_timeline.h"

#include <QtTest>

using namespace velmira;
using namespace velmira::quorel;

namespace {

// Reads the fields as wall-clock time in the machine's zone, so the same date gives a different
// Instant under each zone the test runs in. Left-out time fields mean midnight.
Instant local(int y, int m, int d, int h = 0, int min = 0, int s = 0)
{
    return Instant::fromDateTime(QDateTime(QDate(y, m, d), QTime(h, min, s), Qt::LocalTime));
}

// A due time of nullopt makes an undated item. The overdue flag is stored as given and is
// independent of the due time, so a case can make the two disagree.
TimelineItem item(const QString &name, std::optional<Instant> due, const QString &course = QStringLiteral("数学"),
                  bool overdue = false)
{
    TimelineItem i;
    i.name = name;
    i.dueAt = due;
    i.courseName = course;
    i.overdue = overdue;
    i.activityType = QStringLiteral("assign");
    return i;
}

// The filtered list holds pointers to items, not items, so each case keeps its source vector in a
// local while the names are read.
QStringList names(const std::vector<const TimelineItem *> &items)
{
    QStringList out;
    for (const TimelineItem *i : items)
        out.append(i->name);
    return out;
}

// Flattens headers and items into one list, with "#" marking a header, so that a single comparison
// checks both the order and the grouping. The item pointer is read only for entries that are not
// headers.
QStringList rows(const std::vector<TimelineEntry> &entries)
{
    QStringList out;
    for (const TimelineEntry &e : entries)
        out.append(e.isHeader() ? u'#' + e.header : e.item->name);
    return out;
}

} // namespace

// Cases that depend on the time pass their own "now", so the results do not change with the day
// the test runs.
class TestQuorelTimeline : public QObject {
    Q_OBJECT

private slots:
    // Each window is probed on both sides of its edge. Instants travel as microseconds and the
    // filter as an int, and filterWindows turns them back.
    void filterWindows_data()
    {
        QTest::addColumn<qint64>("nowMicros");
        QTest::addColumn<qint64>("dueMicros");
        QTest::addColumn<int>("filter");
        QTest::addColumn<bool>("matches");
        const Instant now = local(2026, 3, 5, 14, 0);
        const auto row = [](const char *name, Instant n, Instant due, TimelineDateFilter f, bool m) {
            QTest::newRow(name) << n.micros() << due.micros() << int(f) << m;
        };
        // 604800 is 7 × 86400 seconds. The far edge belongs to the window and one second more does
        // not; at the near edge, "now" is in and a second earlier is out.
        row("7 days exactly", now, now.plusSeconds(604800), TimelineDateFilter::next7Days, true);
        row("7 days and a second", now, now.plusSeconds(604801), TimelineDateFilter::next7Days, false);
        row("now itself", now, now, TimelineDateFilter::next7Days, true);
        row("a second ago", now, now.plusSeconds(-1), TimelineDateFilter::next7Days, false);
        // 2592000 is 30 × 86400 seconds, again with the far edge included.
        row("30 days exactly", now, now.plusSeconds(2592000), TimelineDateFilter::next30Days, true);
        row("30 days and a second", now, now.plusSeconds(2592001), TimelineDateFilter::next30Days, false);
        // Month windows end at local midnight, not at the current time of day. From 5 March 14:00,
        // three months reach 5 June 00:00 inclusive, so 5 June 10:00 is out although it is less
        // than three full months away.
        row("3 months: 4 June 23:59", now, local(2026, 6, 4, 23, 59), TimelineDateFilter::next3Months, true);
        row("3 months: 5 June 00:00", now, local(2026, 6, 5), TimelineDateFilter::next3Months, true);
        row("3 months: 5 June 10:00", now, local(2026, 6, 5, 10), TimelineDateFilter::next3Months, false);
        const Instant august = local(2025, 8, 31, 9, 30);
        // Six months after 31 August 2025 would be 31 February 2026. The surplus days run on into
        // March instead of being cut to the month's end: 31 − 28 gives 3 March, and its midnight
        // is the last matching moment.
        row("6 months overflow: 3 March 00:00", august, local(2026, 3, 3), TimelineDateFilter::next6Months, true);
        row("6 months overflow: 3 March 00:01", august, local(2026, 3, 3, 0, 1), TimelineDateFilter::next6Months,
            false);
        const Instant leapAugust = local(2027, 8, 31, 9, 30);
        // February 2028 has 29 days, so the same overflow ends a day earlier: 31 − 29 gives 2
        // March.
        row("leap year: 2 March 00:00", leapAugust, local(2028, 3, 2), TimelineDateFilter::next6Months, true);
        row("leap year: 2 March 00:01", leapAugust, local(2028, 3, 2, 0, 1), TimelineDateFilter::next6Months, false);
        // Overdue by date means strictly before "now". An item due exactly now still belongs to
        // the coming windows, as the "now itself" row shows.
        row("overdue: a second ago", now, now.plusSeconds(-1), TimelineDateFilter::overdue, true);
        row("overdue: now is not before now", now, now, TimelineDateFilter::overdue, false);
    }
    void filterWindows()
    {
        QFETCH(qint64, nowMicros);
        QFETCH(qint64, dueMicros);
        QFETCH(int, filter);
        QFETCH(bool, matches);
        const TimelineItem i = item(QStringLiteral("x"), Instant::fromMicros(dueMicros));
        QCOMPARE(matchesDateFilter(i, TimelineDateFilter(filter), Instant::fromMicros(nowMicros)), matches);
        // The list pass works out the month windows once; it must agree.
        const std::vector<TimelineItem> list{i};
        QCOMPARE(filteredTimeline(list, TimelineDateFilter(filter), TimelineSortMode::byDates,
                                  Instant::fromMicros(nowMicros)).size(),
                 size_t(matches ? 1 : 0));
    }

    void flaggedAndUndatedItems()
    {
        const Instant now = local(2026, 3, 5, 14, 0);
        // Due in 86400 seconds, one day ahead, yet flagged overdue: the flag and the date disagree
        // on purpose.
        const TimelineItem flagged = item(QStringLiteral("flagged"), now.plusSeconds(86400), {}, true);
        const TimelineItem undated = item(QStringLiteral("undated"), std::nullopt);
        const TimelineItem undatedFlagged = item(QStringLiteral("undated flagged"), std::nullopt, {}, true);
        // Casting each index to the enum relies on the filter values running from 0 to the count
        // without gaps.
        for (int f = 0; f < kTimelineDateFilterCount; ++f) {
            const auto filter = TimelineDateFilter(f);
            // Without a due time no window can match, so only "all" takes the item. The overdue
            // flag adds the overdue filter and nothing else.
            QCOMPARE(matchesDateFilter(undated, filter, now), filter == TimelineDateFilter::all);
            QCOMPARE(matchesDateFilter(undatedFlagged, filter, now),
                     filter == TimelineDateFilter::all || filter == TimelineDateFilter::overdue);
        }
        // The flag adds the item to the overdue filter without removing it from the window its
        // date falls in.
        QVERIFY(matchesDateFilter(flagged, TimelineDateFilter::overdue, now));
        QVERIFY(matchesDateFilter(flagged, TimelineDateFilter::next7Days, now));
        QVERIFY(isOverdue(flagged, now));
        // The flag also wins in the hint; by its date alone this item would read "24h 0m".
        QCOMPARE(timelineDueHint(flagged, now), QStringLiteral("已逾期"));
    }

    void sortsAndHeaders()
    {
        const Instant now = local(2026, 3, 5, 8, 0);
        // The items are given out of order for both sorts. The item named nocourse has a course
        // name of spaces only, and it is due late on the same local day as a-early.
        const std::vector<TimelineItem> items{
            item(QStringLiteral("b-later"), local(2026, 3, 6, 9), QStringLiteral("物理")),
            item(QStringLiteral("undated"), std::nullopt, QStringLiteral("数学")),
            item(QStringLiteral("a-early"), local(2026, 3, 5, 9), QStringLiteral("数学")),
            item(QStringLiteral("nocourse"), local(2026, 3, 5, 23, 30), QStringLiteral("  ")),
        };
        const auto byDates = filteredTimeline(items, TimelineDateFilter::all, TimelineSortMode::byDates, now);
        // By date the earliest comes first and the undated item goes last, the opposite of its
        // place within a course below.
        QCOMPARE(names(byDates), (QStringList{"a-early", "nocourse", "b-later", "undated"}));
        // A header opens each new local day, so 09:00 and 23:30 on 5 March share one. Undated
        // items get a header of their own.
        QCOMPARE(rows(buildEntries(byDates, TimelineSortMode::byDates)),
                 (QStringList{"#2026年3月5日", "a-early", "nocourse", "#2026年3月6日", "b-later", "#无日期", "undated"}));

        const auto byCourses = filteredTimeline(items, TimelineDateFilter::all, TimelineSortMode::byCourses, now);
        // 数 (U+6570) < 未 (U+672A) < 物 (U+7269); undated first within its course.
        QCOMPARE(rows(buildEntries(byCourses, TimelineSortMode::byCourses)),
                 (QStringList{"#数学", "undated", "a-early", "#未知课程", "nocourse", "#物理", "b-later"}));
    }

    void courseOrderIsByUtf16CodeUnits()
    {
        // U+1F4DA is the surrogate pair D83D DCDA, below U+FF21 by code unit
        // though above it by code point.
        const std::vector<TimelineItem> items{item(QStringLiteral("wide"), std::nullopt, QStringLiteral("\uFF21")),
                                              item(QStringLiteral("emoji"), std::nullopt, QStringLiteral("\U0001F4DA")),
                                              item(QStringLiteral("latin"), std::nullopt, QStringLiteral("Zeta"))};
        // The filter is "all" and the items are undated, so a default Instant will do for "now"
        // and only the course names decide the order.
        const auto sorted = filteredTimeline(items, TimelineDateFilter::all, TimelineSortMode::byCourses, Instant());
        QCOMPARE(names(sorted), (QStringList{"latin", "emoji", "wide"}));
    }

    // The offsets are in microseconds from "now", and the rows sit where the wording changes:
    // overdue, then hours and minutes, then days.
    void dueHints_data()
    {
        QTest::addColumn<qint64>("aheadMicros");
        QTest::addColumn<QString>("hint");
        QTest::newRow("past") << qint64(-1) << "已逾期";
        QTest::newRow("now") << qint64(0) << "已逾期";
        // Still ahead, but with no whole minute left, so it already reads as overdue.
        QTest::newRow("30 s") << qint64(30000000) << "已逾期";
        QTest::newRow("61 s") << qint64(61000000) << "0h 1m";
        // Leftover seconds are dropped, not rounded: 7 min 59 s shows as 7m.
        QTest::newRow("5h 7m 59s") << qint64((5 * 3600 + 7 * 60 + 59) * 1000000LL) << "5h 7m";
        // 172800 seconds is exactly 48 hours, the last value still shown in hours.
        QTest::newRow("48 h") << qint64(172800000000) << "48h 0m";
        // Past 48 hours the hint counts days and rounds up, but a lone microsecond does not count
        // towards the rounding, so this stays at 2 days. The extra minute in the next row does
        // count and gives 3.
        QTest::newRow("48 h and 1 us") << qint64(172800000001) << "2 天";
        QTest::newRow("48 h 1 min") << qint64(172860000000) << "3 天";
        // 259200 is 3 × 86400 seconds; a whole number of days is not rounded up further.
        QTest::newRow("3 days") << qint64(259200000000) << "3 天";
    }
    void dueHints()
    {
        QFETCH(qint64, aheadMicros);
        QFETCH(QString, hint);
        const Instant now = local(2026, 3, 5, 14, 0);
        QCOMPARE(timelineDueHint(item(QStringLiteral("x"), now.plusMicros(aheadMicros)), now), hint);
        // Does not depend on the row: an undated item has its own hint instead of counting as
        // overdue.
        QCOMPARE(timelineDueHint(item(QStringLiteral("x"), std::nullopt), now), QStringLiteral("无日期"));
    }

    // Names must match in case and spacing. Anything else gives nullopt, not a default, so the
    // caller has to choose the fallback.
    void memberNamesAreExact()
    {
        QCOMPARE(dateFilterFromName(QStringLiteral("next7Days")), TimelineDateFilter::next7Days);
        QCOMPARE(dateFilterFromName(QStringLiteral("next7days")), std::nullopt);
        QCOMPARE(dateFilterFromName(QStringLiteral(" all")), std::nullopt);
        QCOMPARE(sortModeFromName(QStringLiteral("byCourses")), TimelineSortMode::byCourses);
        QCOMPARE(sortModeFromName(QStringLiteral("ByCourses")), std::nullopt);
    }

    // The label comes from the activity type alone, while the icon comes from a key that prefers
    // the module name. Rows where the two differ show which input drives which result.
    void activityVocabulary_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("module");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("iconRole");
        QTest::addColumn<quint32>("foreground");
        QTest::newRow("assign") << "assign" << "assign" << "作业" << "activity_assign" << 0xFFDB2777u;
        // The blank module name falls back to the type. The label needs an exact match, so
        // "Assignment" is only trimmed and shown as it is, while the icon key needs only to
        // contain "assign".
        QTest::newRow("label exact, key by containment")
            << " Assignment " << "  " << "Assignment" << "activity_assign" << 0xFFDB2777u;
        // Page and resource share an icon role and differ only in colour, so the role alone does
        // not tell them apart.
        QTest::newRow("page shares the resource glyph") << "page" << "page" << "页面" << "activity_resource" << 0xFF334155u;
        // Upper case still finds the label and the icon, so both lookups ignore case.
        QTest::newRow("resource") << "RESOURCE" << "resource" << "资源" << "activity_resource" << 0xFF2563EBu;
        QTest::newRow("module name wins for the icon") << "forum" << "mediasite" << "论坛" << "activity_mediasite"
                                                       << 0xFF6D28D9u;
        // An unknown type is its own label and takes the fallback icon and colour; a blank one
        // gets a general label instead.
        QTest::newRow("unknown") << "workshop" << "workshop" << "workshop" << "activity_other" << 0xFF166534u;
        QTest::newRow("blank") << " " << "" << "活动" << "activity_other" << 0xFF166534u;
    }
    void activityVocabulary()
    {
        QFETCH(QString, type);
        QFETCH(QString, module);
        QFETCH(QString, label);
        QFETCH(QString, iconRole);
        QFETCH(quint32, foreground);
        TimelineItem i;
        i.activityType = type;
        i.moduleName = module;
        QCOMPARE(activityLabel(i.activityType), label);
        // timelineTypeKey chooses between module name and type, and activityIconSpec sees only the
        // resulting key.
        const ActivityIconSpec spec = activityIconSpec(timelineTypeKey(i));
        QCOMPARE(spec.iconRole, iconRole);
        QCOMPARE(quint32(spec.foreground), foreground);
    }

    void moduleItems()
    {
        CourseSummary course;
        course.id = 9;
        course.fullName = QStringLiteral("高等数学");
        CourseModule assign;
        assign.id = 55;
        // Zero stands for no instance, so the item takes the module's id, 55, instead. The forum
        // below has instance 3 and keeps it.
        assign.instanceId = 0;
        assign.name = QStringLiteral("第一次作业");
        assign.moduleName = QStringLiteral("Assign");
        CourseModuleDate opens{QStringLiteral("开放"), 1772668800, QStringLiteral("allowsubmissionsfromdate")};
        CourseModuleDate due{QStringLiteral("截止"), 1773273600, QStringLiteral("duedate")};
        // The opening date comes first and the due date is 604800 seconds, seven days, later, so
        // the two lookups below cannot agree by accident.
        assign.dates = {opens, due};
        const TimelineItem made = moduleTimelineItem(course, assign);
        // The item's id is the module's id negated, 55 to -55; the announcement item pairs -78
        // with 78 in the same way.
        QCOMPARE(made.id, -55);
        QCOMPARE(made.activityLabel, QStringLiteral("作业截止"));
        QCOMPARE(made.activityType, QStringLiteral("Assign"));
        QCOMPARE(made.instanceId, 55);
        // The module has no URL, so a site path is built from its name, with the capital letter
        // kept, and its id.
        QCOMPARE(made.url, QStringLiteral("/mod/Assign/view.php?id=55"));
        QCOMPARE(made.courseName, course.fullName);
        QCOMPARE(made.courseId, 9);
        // The item takes the first date; the tile's badge the "due" one.
        QCOMPARE(made.dueAt, Instant::fromSeconds(1772668800));
        QCOMPARE(moduleDueTime(assign), Instant::fromSeconds(1773273600));
        // Making the item takes no current time, so the overdue flag stays false whatever the
        // dates are.
        QVERIFY(!made.overdue);
        QVERIFY(made.description.isEmpty() && made.formattedTime.isEmpty());

        CourseModule forum;
        forum.id = 7;
        forum.instanceId = 3;
        forum.moduleName = QStringLiteral("Forum");
        forum.url = QStringLiteral(" https://quorel.zuvi.test/mod/forum/view.php?id=7 ");
        const TimelineItem forumItem = moduleTimelineItem(course, forum);
        QCOMPARE(forumItem.activityLabel, QStringLiteral("forum"));
        QCOMPARE(forumItem.instanceId, 3);
        // A URL the module already has is passed on as it is, surrounding spaces included.
        QCOMPARE(forumItem.url, forum.url);
        // With no dates at all, both the item and the badge lookup give an empty due time.
        QVERIFY(!forumItem.dueAt);
        QVERIFY(!moduleDueTime(forum));
    }

    // The item is fixed apart from its URL, which is the given site address followed by the
    // forum's path. It has no due time, so among the date filters only "all" can show it.
    void announcementItem()
    {
        const TimelineItem a = siteAnnouncementItem(QStringLiteral("https://quorel.zuvi.test"));
        QCOMPARE(a.id, -78);
        QCOMPARE(a.name, QStringLiteral("站点公告"));
        QCOMPARE(a.activityLabel, QStringLiteral("论坛"));
        QCOMPARE(a.activityType, QStringLiteral("forum"));
        QCOMPARE(a.moduleName, QStringLiteral("forum"));
        QCOMPARE(a.description, QStringLiteral("站点新闻与公告"));
        QCOMPARE(a.courseName, QStringLiteral("Zuvi Quorel"));
        QCOMPARE(a.courseId, 1);
        QCOMPARE(a.instanceId, 78);
        QCOMPARE(a.url, QStringLiteral("https://quorel.zuvi.test/mod/forum/view.php?id=78"));
        QVERIFY(!a.dueAt && !a.overdue && a.formattedTime.isEmpty());
    }
};

// Runs on a QCoreApplication, so these rules need no display.
QTEST_GUILESS_MAIN(TestQuorelTimeline)
#include "tst_quorel_timeline.moc"
