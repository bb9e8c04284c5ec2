// The home tab's texts, tones and measures at chosen instants. Runs in two
// zones: due times and the date are the device's, classes the campus clock's.

#include "home/pages/home_page.h"
#include "theme/course_color_palette.h"

#include <QtTest>

#include <vector>

using namespace velmira;

namespace {

// Reads the process's TZ variable, and only this exact text selects the New York expectations.
// With any other value, or none, the tests expect the device's clock to agree with the campus
// clock.
bool inNewYork()
{
    return qgetenv("TZ") == "America/New_York";
}

// Reads the fields as campus wall-clock time and converts them to an instant. The arguments don't
// depend on the device's zone, so a data row names the same moment in both runs.
Instant campus(int y, int mo, int d, int h, int mi, int s = 0)
{
    return zuviCampusClockToUtc(ZuviCampusDateTime::fromFields(y, mo, d, h, mi, s));
}

// This term's timetable: a Monday class (8:00-9:50, room A101) and a
// Tuesday class without a room (10:00-11:50).
TimetableData timetable()
{
    // The other fixture values are filled by position, so a new or moved field in the course or
    // meeting types shifts them. Times are minutes after midnight: 480 is 8:00, 590 is 9:50, 600
    // is 10:00 and 710 is 11:50. nextClassCard() relies on the order, with the Monday course at
    // index 0 and the Tuesday course at index 1.
    TimetableData data;
    data.selectedSemesterId = QStringLiteral("2026-2027-1");
    data.selectedSemesterName = QStringLiteral("2026-2027 Semester 1");
    data.courses = {
        {"", "", "MATH1001", "线性代数", "", {{1, "", "", "", 480, 590, "A101"}}, {}, "", "", {}},
        {"", "", "CS1001", "程序设计", "", {{2, "", "", "", 600, 710, ""}}, {}, "", "", {}},
    };
    return data;
}

// The flag is set independently of the due time, so a row can describe an item marked overdue
// whose due time is still ahead. The module and activity type stay unset; the subtitle test fills
// them itself.
TimelineItem deadline(const QString &name, Instant due, bool flagged = false)
{
    TimelineItem item;
    item.name = name;
    item.courseName = QStringLiteral("线性代数");
    item.dueAt = due;
    item.overdue = flagged;
    return item;
}

// Built once on the first call and then shared, so the card under test and the expected colours
// are computed from the same theme object.
const ZuviThemeExtension &tokens()
{
    static const ZuviThemeExtension light = ZuviThemeExtension::light();
    return light;
}

} // namespace

// Qt Test runs each private slot as a test. A slot ending in _data runs before the slot it is
// named after and supplies its rows, so the two names must stay in step.
class TestHomeRules : public QObject {
    Q_OBJECT

private slots:
    void nextClassCard_data()
    {
        // Values are streamed into a row in the order the columns are added, and QFETCH finds them
        // by name and type. Reordering or renaming a column means changing the rows or the fetches
        // with it.
        QTest::addColumn<Instant>("now");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("subtitle");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("time");
        QTest::addColumn<QString>("tone");
        QTest::addColumn<QString>("icon");
        // 2026-09-07 is a Monday of the term.
        QTest::newRow("29 min 59 s ahead") << campus(2026, 9, 7, 7, 30, 1) << "线性代数" << "A101" << "29 分钟后"
                                           << "08:00 - 09:50" << "warning" << "home_class";
        // Twenty seconds hold no whole minute, yet the card says 1 minute, so the countdown never
        // shows 0 here. The row above shows that longer waits round down: 29 min 59 s gives 29.
        QTest::newRow("20 s ahead") << campus(2026, 9, 7, 7, 59, 40) << "线性代数" << "A101" << "1 分钟后"
                                    << "08:00 - 09:50" << "warning" << "home_class";
        // The 30-minute limit is inclusive: at exactly 7:30 the card already counts minutes and
        // uses the warning tone.
        QTest::newRow("exactly 30 min ahead") << campus(2026, 9, 7, 7, 30) << "线性代数" << "A101" << "30 分钟后"
                                              << "08:00 - 09:50" << "warning" << "home_class";
        // One second before the 9:50 end the class still counts as running, which changes the tone
        // and the icon as well as the text.
        QTest::newRow("running") << campus(2026, 9, 7, 9, 49, 59) << "线性代数" << "A101" << "正在上课"
                                 << "08:00 - 09:50" << "success" << "home_class_live";
        // Two hours ahead is outside the countdown but on the same campus date, so the status
        // names the day part instead of minutes.
        QTest::newRow("later today") << campus(2026, 9, 7, 6, 0) << "线性代数" << "A101" << "今天稍后"
                                     << "08:00 - 09:50" << "info" << "home_class";
        // Monday's class ended at 9:50, so at 10:00 the search moves on to Tuesday. That course
        // has an empty room, which the card replaces with a placeholder text.
        QTest::newRow("next campus date, empty room") << campus(2026, 9, 7, 10, 0) << "程序设计" << "教室待确认"
                                                      << "明天" << "10:00 - 11:50" << "neutral" << "home_class";
        // Half past midnight on campus is still the evening before in New
        // York: the campus date decides.
        QTest::newRow("just after campus midnight") << campus(2026, 9, 7, 0, 30) << "线性代数" << "A101"
                                                    << "今天稍后" << "08:00 - 09:50" << "info" << "home_class";
        // The class is only 8 h 1 min away, but it falls on the next campus date. The date
        // difference, not the hours left, picks the status and the neutral tone.
        QTest::newRow("late evening, tomorrow's class") << campus(2026, 9, 6, 23, 59) << "线性代数" << "A101"
                                                        << "明天" << "08:00 - 09:50" << "neutral" << "home_class";
        // Wednesday the 9th is past both weekly classes, so the search wraps round to Monday the
        // 14th. Beyond tomorrow the status gives the weekday.
        QTest::newRow("two campus dates ahead") << campus(2026, 9, 9, 8, 0) << "线性代数" << "A101" << "周一"
                                                << "08:00 - 09:50" << "neutral" << "home_class";
    }

    void nextClassCard()
    {
        QFETCH(Instant, now);
        QFETCH(QString, title);
        QFETCH(QString, subtitle);
        QFETCH(QString, status);
        QFETCH(QString, time);
        QFETCH(QString, tone);
        QFETCH(QString, icon);
        const TimetableData data = timetable();
        HomeRules::SessionView view;
        view.loggedIn = true;
        // The view holds only a pointer, so the timetable has to stay alive until the card is
        // built.
        view.timetable = &data;
        const HomeOverviewCard card = HomeRules::courseCard(view, now, tokens());
        QCOMPARE(card.key, QStringLiteral("home-next-course-card"));
        QCOMPARE(card.title, title);
        QCOMPARE(card.subtitle, subtitle);
        QCOMPARE(card.statusText, status);
        QCOMPARE(card.timeText, time);
        QCOMPARE(card.tone, tone);
        QCOMPARE(card.icon, icon);
        QVERIFY(card.tappable);
        // The accent is the course's colour, never the tone's.
        const TimetableCourse &course = data.courses[title == u"线性代数" ? 0 : 1];
        // The palette receives the whole timetable along with the course, so the expected colour
        // must come from the same data as the card.
        QCOMPARE(card.accent, CourseColorPalette::colorForCourse(course, data, tokens()));
    }

    void nextClassCardWithoutAClass_data()
    {
        QTest::addColumn<bool>("loggedIn");
        QTest::addColumn<bool>("loading");
        QTest::addColumn<bool>("failed");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("subtitle");
        QTest::addColumn<QString>("status");
        QTest::newRow("logged out") << false << false << false << "登录后查看下一门课" << "--" << "下一门课";
        QTest::newRow("loading") << true << true << false << "正在同步课表…" << "--" << "同步中";
        // A failed sync keeps the title of an empty timetable and reports the failure in the
        // subtitle alone.
        QTest::newRow("failed") << true << false << true << "暂无后续课程" << "同步失败" << "下一门课";
        QTest::newRow("nothing") << true << false << false << "暂无后续课程" << "--" << "下一门课";
    }

    void nextClassCardWithoutAClass()
    {
        QFETCH(bool, loggedIn);
        QFETCH(bool, loading);
        QFETCH(bool, failed);
        QFETCH(QString, title);
        QFETCH(QString, subtitle);
        QFETCH(QString, status);
        HomeRules::SessionView view;
        view.loggedIn = loggedIn;
        view.loadingTimetable = loading;
        view.timetableFailed = failed;
        // No timetable is set on the view, so no class can be found at this instant and the flags
        // alone decide the texts.
        const HomeOverviewCard card = HomeRules::courseCard(view, campus(2026, 9, 7, 7, 0), tokens());
        QCOMPARE(card.title, title);
        QCOMPARE(card.subtitle, subtitle);
        QCOMPARE(card.statusText, status);
        QCOMPARE(card.timeText, QStringLiteral("--:--"));
        QCOMPARE(card.tone, QStringLiteral("neutral"));
        // With no course to take a colour from, the accent falls back to the brand colour.
        QCOMPARE(card.accent, tokens().brand);
        // Still opens the schedule.
        QVERIFY(card.tappable);
        QCOMPARE(card.hint, QStringLiteral("打开完整课表"));
    }

    void deadlineCard_data()
    {
        QTest::addColumn<qint64>("dueInSeconds");
        QTest::addColumn<bool>("flagged");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("tone");
        QTest::addColumn<QString>("icon");
        QTest::newRow("due in 50 s") << qint64(50) << false << "仅剩 1 分钟" << "danger" << "deadline";
        // The due instant itself still counts as upcoming, and its zero minutes are shown as 1.
        QTest::newRow("due now") << qint64(0) << false << "仅剩 1 分钟" << "danger" << "deadline";
        // One hour is the inclusive end of the danger range, so it reads as 60 minutes rather than
        // 1 hour.
        QTest::newRow("exactly one hour") << qint64(3600) << false << "仅剩 60 分钟" << "danger" << "deadline";
        QTest::newRow("23 h 59 min") << qint64(23 * 3600 + 59 * 60) << false << "仅剩 23 小时" << "warning"
                                     << "deadline";
        // Exactly 24 h is still given in hours; days are used beyond that. The row above rounds
        // down, from 23 h 59 min to 23 hours.
        QTest::newRow("exactly 24 h") << qint64(86400) << false << "仅剩 24 小时" << "warning" << "deadline";
        QTest::newRow("2 d 5 h") << qint64(2 * 86400 + 5 * 3600) << false << "剩余 2 天" << "warning" << "deadline";
        // 72 h is the last instant with the warning tone; the 10-day row below shows the calmer
        // info tone.
        QTest::newRow("exactly 72 h") << qint64(3 * 86400) << false << "剩余 3 天" << "warning" << "deadline";
        QTest::newRow("10 days") << qint64(10 * 86400) << false << "剩余 10 天" << "info" << "deadline";
        // Lateness also has a floor of 1 minute, and otherwise rounds down: 3590 s late gives 59
        // minutes, and 26 h late gives 1 day.
        QTest::newRow("overdue 30 s") << qint64(-30) << false << "已逾期 1 分钟" << "danger" << "home_overdue";
        QTest::newRow("overdue 59 min 50 s") << qint64(-(59 * 60 + 50)) << false << "已逾期 59 分钟" << "danger"
                                             << "home_overdue";
        QTest::newRow("overdue 26 h") << qint64(-26 * 3600) << false << "已逾期 1 天" << "danger" << "home_overdue";
        // The flag outranks the clock. The item is due in two hours, so no time has passed since
        // the deadline, and the lateness is raised to the 1-minute floor.
        QTest::newRow("flagged, due later") << qint64(7200) << true << "已逾期 1 分钟" << "danger" << "home_overdue";
    }

    void deadlineCard()
    {
        QFETCH(qint64, dueInSeconds);
        QFETCH(bool, flagged);
        QFETCH(QString, status);
        QFETCH(QString, tone);
        QFETCH(QString, icon);
        const Instant now = campus(2026, 9, 16, 10, 30);
        // A negative offset places the due time before now. The list is a named local that
        // outlives the card call, so the test does not depend on whether the view copies it.
        const std::vector<TimelineItem> items{deadline(QStringLiteral("作业一"), now.plusSeconds(dueInSeconds), flagged)};
        HomeRules::SessionView view;
        view.loggedIn = true;
        view.timeline = items;
        const HomeOverviewCard card = HomeRules::deadlineCard(view, now, tokens());
        QCOMPARE(card.key, QStringLiteral("home-recent-task-card"));
        QCOMPARE(card.label, QStringLiteral("Quorel"));
        QCOMPARE(card.title, QStringLiteral("作业一"));
        QCOMPARE(card.subtitle, QStringLiteral("线性代数"));
        QCOMPARE(card.statusText, status);
        QCOMPARE(card.tone, tone);
        QCOMPARE(card.icon, icon);
        // Unlike the class card, whose accent follows the course, this card takes its accent from
        // the tone.
        QCOMPARE(card.accent, HomeRules::toneColor(tone, tokens()));
        QVERIFY(card.tappable);
    }

    void deadlineTimeIsTheDevicesLocalTime()
    {
        // 10:00 on campus is 22:00 the day before in New York (daylight time).
        const Instant now = campus(2026, 9, 16, 9, 0);
        const std::vector<TimelineItem> items{deadline(QStringLiteral("作业一"), campus(2026, 9, 16, 10, 0))};
        HomeRules::SessionView view;
        view.loggedIn = true;
        view.timeline = items;
        // The same due instant must print differently in the two runs, which shows that the card
        // formats it in the device's zone and not the campus one.
        QCOMPARE(HomeRules::deadlineCard(view, now, tokens()).timeText,
                 inNewYork() ? QStringLiteral("9月15日 22:00") : QStringLiteral("9月16日 10:00"));
        // Now is 9:00 on Wednesday the 16th on campus and 21:00 on Tuesday the 15th in New York,
        // so both the date and the weekday shift.
        QCOMPARE(HomeRules::todayLabel(now), inNewYork() ? QStringLiteral("9月15日 周二") : QStringLiteral("9月16日 周三"));
    }

    void deadlineSubtitleFallsBackToTheActivity_data()
    {
        QTest::addColumn<QString>("course");
        QTest::addColumn<QString>("module");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("subtitle");
        QTest::newRow("course") << "线性代数" << "assign" << "due" << "线性代数";
        // The order of choice is course, module, activity type, then a fixed text. Module and type
        // are trimmed before use, and one holding only spaces counts as empty, as the next rows
        // show.
        QTest::newRow("module") << "" << "  assign " << "due" << "assign";
        QTest::newRow("type") << "" << " " << " due " << "due";
        QTest::newRow("nothing") << "" << " " << "  " << "Quorel 待办事项";
    }

    void deadlineSubtitleFallsBackToTheActivity()
    {
        QFETCH(QString, course);
        QFETCH(QString, module);
        QFETCH(QString, type);
        QFETCH(QString, subtitle);
        const Instant now = campus(2026, 9, 16, 9, 0);
        TimelineItem item = deadline(QStringLiteral("作业"), now.plusSeconds(600));
        item.courseName = course;
        item.moduleName = module;
        item.activityType = type;
        const std::vector<TimelineItem> items{item};
        HomeRules::SessionView view;
        view.timeline = items;
        QCOMPARE(HomeRules::deadlineCard(view, now, tokens()).subtitle, subtitle);
    }

    void deadlineCardWithoutADeadline_data()
    {
        QTest::addColumn<bool>("loggedIn");
        QTest::addColumn<bool>("loading");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("status");
        QTest::newRow("logged out") << false << false << "登录后查看下一个 DDL" << "下一个 DDL";
        QTest::newRow("loading") << true << true << "正在同步 DDL…" << "同步中";
        QTest::newRow("nothing") << true << false << "暂无待办 DDL" << "下一个 DDL";
    }

    // Unlike the class card, which stays tappable without a class, this card can't be tapped when
    // there is no deadline to open. The hint text stays the same regardless.
    void deadlineCardWithoutADeadline()
    {
        QFETCH(bool, loggedIn);
        QFETCH(bool, loading);
        QFETCH(QString, title);
        QFETCH(QString, status);
        HomeRules::SessionView view;
        view.loggedIn = loggedIn;
        view.loadingTimeline = loading;
        const HomeOverviewCard card = HomeRules::deadlineCard(view, campus(2026, 9, 16, 9, 0), tokens());
        QCOMPARE(card.title, title);
        QCOMPARE(card.statusText, status);
        QCOMPARE(card.subtitle, QStringLiteral("--"));
        QCOMPARE(card.timeText, QStringLiteral("--:--"));
        QVERIFY(!card.tappable);
        QCOMPARE(card.hint, QStringLiteral("打开作业详情和提交入口"));
    }

    void layout()
    {
        using C = ZuviWindowClass;
        // Each breakpoint belongs to the wider class: 700 is already medium and 1100 already
        // expanded. The pairs of values pin both sides of each limit.
        QCOMPARE(HomeRules::windowClass(699), C::compact);
        QCOMPARE(HomeRules::windowClass(700), C::medium);
        QCOMPARE(HomeRules::windowClass(1099), C::medium);
        QCOMPARE(HomeRules::windowClass(1100), C::expanded);
        QCOMPARE(HomeRules::sideInset(C::compact), 16.0);
        QCOMPARE(HomeRules::sideInset(C::medium), 24.0);
        QCOMPARE(HomeRules::sideInset(C::expanded), 32.0);
        QCOMPARE(HomeRules::topInset(C::compact), 12.0);
        QCOMPARE(HomeRules::topInset(C::expanded), 24.0);

        QCOMPARE(HomeRules::quickAccessColumns(759), 2);
        QCOMPARE(HomeRules::quickAccessColumns(760), 4);
        // The tiles share what is left after gaps of 8 between columns: one gap for two columns
        // gives 375.5 each, and three gaps for four columns give 184.
        QCOMPARE(HomeRules::quickAccessTileWidth(759), (759 - 8) / 2.0);
        QCOMPARE(HomeRules::quickAccessTileWidth(760), (760 - 24) / 4.0);

        // The overview row grows without bound; the study panel stops at 2.
        QCOMPARE(HomeRules::overviewRowHeight(1), 276.0);
        // The height gains 200 for each unit of text scale above 1, so 1.5 gives 276 + 100. Scales
        // below 1 are treated as 1, as the 0.8 case shows.
        QCOMPARE(HomeRules::overviewRowHeight(1.5), 376.0);
        QCOMPARE(HomeRules::overviewRowHeight(3), 676.0);
        QCOMPARE(HomeRules::overviewRowHeight(0.8), 276.0);
        // Each entry is the scale, then the panel, heading and row heights. From scale 1 to 2 they
        // grow by 100, 16 and 24, so 1.5 gives 214, 48 and 68. Scale 3 gives the values for 2,
        // such as 164 + 100 = 264.
        const QList<std::array<double, 4>> study{{1, 164, 40, 56}, {1.5, 214, 48, 68}, {3, 264, 56, 80}};
        for (const auto &[scale, panel, heading, row] : study) {
            QCOMPARE(HomeRules::studyPanelHeight(scale), panel);
            QCOMPARE(HomeRules::studyHeadingHeight(scale), heading);
            QCOMPARE(HomeRules::studyActivityRowHeight(scale), row);
        }
    }

    void quickActions()
    {
        const QList<HomeQuickAction> desktop = HomeRules::quickActions(false);
        QStringList labels;
        for (const HomeQuickAction &action : desktop)
            labels << action.label;
        // The extra parentheses keep the commas in the braced list from splitting the macro's
        // arguments. The comparison fixes the order as well as the labels, which the indexed
        // checks below rely on.
        QCOMPARE(labels, (QStringList{"政教信息", "统一门户", "Quorel", "校园导航", "官方地图", "MIS 教务", "公开目录",
                                      "校历", "请假申请", "vu校园墙"}));
        QVERIFY(desktop[0].emphasised);
        // Together with the check on the first entry, a count of one means no other action is
        // emphasised.
        QCOMPARE(std::count_if(desktop.begin(), desktop.end(), [](const auto &a) { return a.emphasised; }), 1);
        QCOMPARE(desktop[1].key(), QStringLiteral("home-quick-action-统一门户"));

        const QList<HomeQuickAction> phone = HomeRules::quickActions(true);
        // Passing true adds one entry, eCard, just before the last action. A failed QCOMPARE
        // leaves the function, so the length is settled before entries 9 and 10 are read.
        QCOMPARE(phone.size(), 11);
        QCOMPARE(phone[9].label, QStringLiteral("eCard"));
        QCOMPARE(phone[10].label, QStringLiteral("vu校园墙"));

        // Official pages: the systems' root pages and the website's pages.
        auto page = [&desktop](const QString &label) {
            // Looks an action up by its label, so these checks don't depend on its position. An
            // unknown label yields two empty strings, which makes the comparison fail.
            for (const HomeQuickAction &action : desktop) {
                if (action.label == label)
                    return std::pair(action.pageTitle, action.pageUrl);
            }
            return std::pair(QString(), QString());
        };
        QCOMPARE(page("统一门户"), std::pair(QStringLiteral("统一门户"), QStringLiteral("https://portal.zuvi.edu.cn/")));
        QCOMPARE(page("MIS 教务"), std::pair(QStringLiteral("MIS 教务系统"), QStringLiteral("https://mis.zuvi.edu.cn/")));
        QCOMPARE(page("官方地图"), std::pair(QStringLiteral("官方校园地图"),
                                            QStringLiteral("https://www.zuvi.edu.cn/campus_life/Campus_Map.htm")));
        QCOMPARE(page("公开目录"), std::pair(QStringLiteral("学校公开目录"),
                                            QStringLiteral("https://www.zuvi.edu.cn/en/about_us/contact_us.htm")));
        QCOMPARE(page("请假申请").first, QStringLiteral("请假申请"));
        // Only the start of this address is compared, so whatever follows index.html may change
        // without failing the test.
        QVERIFY(page("请假申请").second.startsWith(u"https://portal.zuvi.edu.cn/spa/workflow/static4form/index.html"));
    }
};

// Runs the tests under a core application without a GUI, so the rules called here must work
// without one. The moc file is included below because the Q_OBJECT class is defined in this source
// file.
QTEST_GUILESS_MAIN(TestHomeRules)
#include "tst_home_rules.moc"
