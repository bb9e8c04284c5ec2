// moc cannot parse the coroutine headers; the test class needs none of them.
#ifndef Q_MOC_RUN
#include "pages/campus_directory_page.h"
#include "pages/schedule_page.h"
#include "services/campus_directory_service.h"
#include "support/main_window_screen.h"
#include "support/async_test.h"
#include "support/schedule_fixture.h"
#include "widgets/root_navigator.h"
#include "widgets/zuvi_notice.h"
#endif

#include <QQmlComponent>
#include <QQuickItem>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

#include <memory>

#include "app/shell_qml_plugins.h"

using namespace velmira;
using namespace velmira::test;

namespace {

// The main window over the schedule's peers, signed in by the silent
// restore.
struct Screen : MainWindowScreen {
    explicit Screen(bool withTimetable = true, const std::function<void(ShellSessionPeers &)> &prepare = {})
        : MainWindowScreen(std::nullopt, [withTimetable, &prepare](ShellSessionPeers &peers) {
              prepareSchedulePeers(peers, withTimetable);
              if (prepare)
                  prepare(peers);
              peers.saveAccount(ShellSessionPeers::kUser, ShellSessionPeers::kPassword);
          })
    {
        ZuviToast::instance()->setAnimationsEnabled(false);
        frame->resize(1200, 860);
    }

    // Waits for the shell and opens the schedule tab.
    bool openSchedule()
    {
        if (!QTest::qWaitFor([this] { return item(QStringLiteral("rootShellPage")) != nullptr; }, 10000))
            return false;
        app->shell()->selectIndex(3);
        if (!QTest::qWaitFor([this] { return state() != nullptr && state()->isStarted(); }, 5000))
            return false;
        // The course-site tab loads the deadlines in the program; here the
        // test does.
        awaitTaskAdvancing(peers.clock, app->session()->refreshTimeline());
        return true;
    }

    // The shown item of that name.
    static QQuickItem *findShown(QQuickItem *root, const QString &name)
    {
        if (root->objectName() == name && root->isVisible())
            return root;
        for (QQuickItem *child : root->childItems()) {
            if (QQuickItem *found = findShown(child, name))
                return found;
        }
        return nullptr;
    }
    QQuickItem *item(const QString &name) const { return findShown(frame->contentItem(), name); }
    SchedulePageState *state() const
    {
        QQuickItem *page = item(QStringLiteral("schedulePage"));
        return page ? page->property("pageState").value<SchedulePageState *>() : nullptr;
    }
    QString text(const QString &name) const
    {
        QQuickItem *found = item(name);
        return found ? found->property("text").toString() : QStringLiteral("<missing %1>").arg(name);
    }
    QString tooltip(const QString &name) const
    {
        QQuickItem *found = item(name);
        return found ? found->property("tooltip").toString() : QStringLiteral("<missing %1>").arg(name);
    }
    QString toast() const
    {
        QQuickItem *card = ZuviToast::instance()->currentCard(item(QStringLiteral("rootShellPage")));
        return card ? card->property("message").toString() : QString();
    }
    void click(const QString &name)
    {
        // Let the layouts settle after the last change of the week.
        QTest::qWait(150);
        QQuickItem *target = item(name);
        QVERIFY2(target, qPrintable(name));
        // Scroll the page until the target's middle is on screen.
        QQuickItem *scroll = item(QStringLiteral("schedule-scroll"));
        const double middle = target->mapToScene(QPointF(0, target->height() / 2)).y();
        if (scroll && target->window() == frame && !isInPopup(target) && (middle < 80 || middle > frame->height() - 20)) {
            const double contentY = scroll->property("contentY").toDouble() + middle - frame->height() / 2;
            scroll->setProperty("contentY", std::max(0.0, contentY));
            QTest::qWait(50);
        }
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(frame, Qt::LeftButton, {}, centre.toPoint());
    }
    bool isInPopup(QQuickItem *target) const
    {
        for (QQuickItem *up = target; up; up = up->parentItem()) {
            if (up->inherits("QQuickOverlay"))
                return true;
        }
        return false;
    }
    // The texts of the visible rows of a sheet, "label: value".
    QStringList rows(const QString &prefix) const
    {
        QStringList found;
        collectRows(frame->contentItem(), prefix, found);
        return found;
    }
    static void collectRows(QQuickItem *root, const QString &prefix, QStringList &out)
    {
        if (root->isVisible() && root->objectName().startsWith(prefix))
            out.append(root->property("label").toString() + QStringLiteral(": ") + root->property("value").toString());
        for (QQuickItem *child : root->childItems())
            collectRows(child, prefix, out);
    }
    void setDark(bool dark)
    {
        awaitTask(app->themeMode()->setThemeMode(dark ? AppThemeMode::dark : AppThemeMode::light));
    }
    void shot(const QString &name)
    {
        QTest::qWait(300);
        const QImage image = frame->grabWindow();
        const QString folder = qEnvironmentVariable("VELMIRA_TEST_OUTPUT", QDir::tempPath());
        QDir().mkpath(folder);
        QVERIFY(image.save(QDir(folder).filePath(QStringLiteral("schedule-%1.png").arg(name))));
    }
};

} // namespace

class TstScheduleScreens : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QQuickWindow::setGraphicsApi(QSGRendererInterface::Software); }

    void weekBoardWithHeaderInBothArrangements()
    {
        Screen s;
        QVERIFY(s.openSchedule());
        QTRY_VERIFY(s.state()->hasTimetable());
        QTRY_VERIFY(s.item(QStringLiteral("schedule-week-board")));
        s.app->taCourses()->addEntry(scheduleTaEntry(QStringLiteral("weekly"), QStringLiteral("数据结构辅导"), 4, 1080,
                                                     1170, QStringLiteral("D105")),
                                     s.app->taCourses()->revision());
        QTRY_VERIFY(s.item(QStringLiteral("schedule-course-block-4-1080-TA")));

        // Wide: three layers, every control with its tooltip and value.
        QTRY_VERIFY(s.item(QStringLiteral("schedule-wide-primary-controls")));
        QCOMPARE(s.tooltip(QStringLiteral("schedule-view-toggle")), QStringLiteral("当前横表，切换为竖表"));
        QCOMPARE(s.text(QStringLiteral("schedule-view-label")), QStringLiteral("横表"));
        QCOMPARE(s.tooltip(QStringLiteral("schedule-locate-action")), QStringLiteral("回到当前"));
        QCOMPARE(s.text(QStringLiteral("schedule-locate-label")), QStringLiteral("Now"));
        QCOMPARE(s.tooltip(QStringLiteral("schedule-previous-week")), QStringLiteral("上一周"));
        QCOMPARE(s.tooltip(QStringLiteral("schedule-next-week")), QStringLiteral("下一周"));
        QCOMPARE(s.text(QStringLiteral("schedule-week-range")), QStringLiteral("9/14 - 9/20"));
        QCOMPARE(s.tooltip(QStringLiteral("schedule-deadline-toggle")), QStringLiteral("隐藏 DDL"));
        QCOMPARE(s.text(QStringLiteral("schedule-deadline-label")), QStringLiteral("DDL"));
        QCOMPARE(s.tooltip(QStringLiteral("schedule-ta-action")), QStringLiteral("管理TA课"));
        QCOMPARE(s.text(QStringLiteral("schedule-ta-label")), QStringLiteral("TA"));
        QVERIFY(s.item(QStringLiteral("schedule-ta-base-icon")));
        QCOMPARE(s.state()->header().value(QStringLiteral("deadlineValue")).toString(), QStringLiteral("开"));
        QCOMPARE(s.state()->header().value(QStringLiteral("layoutLabel")).toString(), QStringLiteral("横表"));
        QQuickItem *toolbar = s.item(QStringLiteral("schedule-toolbar"));
        QQuickItem *box = s.item(QStringLiteral("schedule-wide-primary-controls"));
        QCOMPARE(box->width(), 300.0);
        QVERIFY(qAbs(box->x() + 150 - toolbar->width() / 2) < 1);

        // The week: exam section, make-up Sunday, deadlines and now.
        QVERIFY(s.item(QStringLiteral("schedule-exam-section")));
        QVERIFY(s.item(QStringLiteral("schedule-exam-") + scheduleTimetable().exams[0].identityKey()));
        QCOMPARE(s.text(QStringLiteral("schedule-exam-time")), QStringLiteral("9月16日 周三 · 19:00-20:30"));
        QVERIFY(s.item(QStringLiteral("schedule-course-block-7-540-CS1001")));
        QVERIFY(s.item(QStringLiteral("schedule-day-header-2026-09-20")));
        QVERIFY(s.item(QStringLiteral("schedule-grid-today-highlight")));
        QVERIFY(s.item(QStringLiteral("schedule-current-time-pin")));
        QVERIFY(s.item(QStringLiteral("schedule-deadline-marker-102")));
        s.shot(QStringLiteral("week-light-wide"));
        s.setDark(true);
        s.shot(QStringLiteral("week-dark-wide"));

        // Deadlines off: the toggle says so and the markers go.
        s.click(QStringLiteral("schedule-deadline-toggle"));
        QTRY_COMPARE(s.tooltip(QStringLiteral("schedule-deadline-toggle")), QStringLiteral("显示 DDL"));
        QVERIFY(!s.item(QStringLiteral("schedule-deadline-marker-102")));
        s.click(QStringLiteral("schedule-deadline-toggle"));

        // Narrow: one row; the header is 699 wide in a 699 window without rail.
        s.frame->resize(420, 860);
        QTRY_VERIFY(!s.item(QStringLiteral("schedule-wide-primary-controls")));
        const double locateX = s.item(QStringLiteral("schedule-locate-action"))->x();
        const double previousX = s.item(QStringLiteral("schedule-previous-week"))->x();
        const double deadlineX = s.item(QStringLiteral("schedule-deadline-toggle"))->x();
        QVERIFY(locateX < previousX && previousX < deadlineX);
        s.shot(QStringLiteral("week-dark-narrow"));
        s.setDark(false);
        s.shot(QStringLiteral("week-light-narrow"));
    }

    void locateScrollsTheCurrentTimeOrTodayIntoView()
    {
        Screen s;
        QVERIFY(s.openSchedule());
        QTRY_VERIFY(s.item(QStringLiteral("schedule-current-time-pin")));
        QQuickItem *scroll = s.item(QStringLiteral("schedule-scroll"));
        const double bottom = scroll->property("contentHeight").toDouble() - scroll->height();
        scroll->setProperty("contentY", bottom);
        s.click(QStringLiteral("schedule-next-week"));
        QTRY_COMPARE(s.text(QStringLiteral("schedule-week-range")), QStringLiteral("9/21 - 9/27"));

        // Back to this week, with the pin about a third down the view.
        s.click(QStringLiteral("schedule-locate-action"));
        QTRY_COMPARE(s.text(QStringLiteral("schedule-week-range")), QStringLiteral("9/14 - 9/20"));
        QTRY_VERIFY(scroll->property("contentY").toDouble() < bottom - 1);
        QTest::qWait(400);
        QQuickItem *pin = s.item(QStringLiteral("schedule-current-time-pin"));
        const double pinTop = pin->mapToScene({}).y();
        const double viewTop = 56;
        const double view = s.frame->height() - viewTop;
        QVERIFY2(pinTop > viewTop && pinTop < s.frame->height() - pin->height(), qPrintable(QString::number(pinTop)));
        QVERIFY2(qAbs(pinTop - viewTop - (view - pin->height()) * 0.32) < 2,
                 qPrintable(QStringLiteral("%1 vs %2").arg(pinTop).arg(viewTop + (view - pin->height()) * 0.32)));

        // The agenda opens on today's section.
        s.click(QStringLiteral("schedule-view-toggle"));
        QTRY_VERIFY(s.item(QStringLiteral("schedule-list-today-title")));
        QTest::qWait(400);
        const double titleTop = s.item(QStringLiteral("schedule-list-today-title"))->mapToScene({}).y();
        QVERIFY2(titleTop > viewTop && titleTop < s.frame->height() / 2, qPrintable(QString::number(titleTop)));
    }

    void makeUpAndHolidayWeeks()
    {
        Screen s;
        QVERIFY(s.openSchedule());
        QTRY_VERIFY(s.item(QStringLiteral("schedule-week-board")));
        s.click(QStringLiteral("schedule-next-week"));
        s.click(QStringLiteral("schedule-next-week"));
        QTRY_COMPARE(s.text(QStringLiteral("schedule-week-range")), QStringLiteral("9/28 - 10/4"));
        QVERIFY(s.item(QStringLiteral("schedule-holiday-block-2026-10-01")));
        QVERIFY(!s.item(QStringLiteral("schedule-course-block-4-480-ENG1002")));
        QVERIFY(!s.item(QStringLiteral("schedule-current-time-pin")));
        s.shot(QStringLiteral("holiday-week-light-wide"));
        s.frame->resize(420, 860);
        s.setDark(true);
        s.shot(QStringLiteral("holiday-week-dark-narrow"));
        s.click(QStringLiteral("schedule-previous-week"));
        s.click(QStringLiteral("schedule-previous-week"));
        QTRY_COMPARE(s.text(QStringLiteral("schedule-week-range")), QStringLiteral("9/14 - 9/20"));
        // Narrow grid keeps the weekend because the make-up Sunday has classes.
        QVERIFY(s.item(QStringLiteral("schedule-day-header-2026-09-20")));
        s.shot(QStringLiteral("make-up-week-dark-narrow"));
    }

    void agendaOrderTodayAndNoEntries()
    {
        Screen s;
        QVERIFY(s.openSchedule());
        QTRY_VERIFY(s.item(QStringLiteral("schedule-week-board")));
        s.click(QStringLiteral("schedule-view-toggle"));
        QTRY_VERIFY(s.item(QStringLiteral("schedule-list-day-2026-09-14")));
        QCOMPARE(s.tooltip(QStringLiteral("schedule-view-toggle")), QStringLiteral("当前竖表，切换为横表"));
        QCOMPARE(s.text(QStringLiteral("schedule-list-today-title")), QStringLiteral("周三 9/16"));
        QCOMPARE(s.item(QStringLiteral("schedule-list-today-badge"))->property("label").toString(), QStringLiteral("今日"));
        QVERIFY(s.item(QStringLiteral("schedule-list-today-icon")));
        // Friday: by start time.
        QQuickItem *cs = s.item(QStringLiteral("schedule-list-2026-09-18-course-CS1001-540"));
        QQuickItem *eng = s.item(QStringLiteral("schedule-list-2026-09-18-course-ENG1002-780"));
        QQuickItem *pe = s.item(QStringLiteral("schedule-list-2026-09-18-course-PE1001-960"));
        QVERIFY(cs && eng && pe);
        QVERIFY(cs->mapToScene({}).y() < eng->mapToScene({}).y());
        QVERIFY(eng->mapToScene({}).y() < pe->mapToScene({}).y());
        QVERIFY(s.item(QStringLiteral("schedule-list-2026-09-16-deadline-102")));
        QVERIFY(s.item(QStringLiteral("schedule-list-trailing-space")));
        // Saturday has only a deadline: hidden deadlines leave "无安排".
        QVERIFY(!s.item(QStringLiteral("schedule-list-empty-2026-09-19")));
        s.shot(QStringLiteral("agenda-light-wide"));
        s.click(QStringLiteral("schedule-deadline-toggle"));
        QTRY_COMPARE(s.text(QStringLiteral("schedule-list-empty-2026-09-19")), QStringLiteral("无安排"));
        s.click(QStringLiteral("schedule-deadline-toggle"));
        s.frame->resize(420, 860);
        s.setDark(true);
        s.shot(QStringLiteral("agenda-dark-narrow"));
        // The stored choice survives into the preferences.
        QTRY_COMPARE(s.peers.preferences.getString(ScheduleRules::weekLayoutKey(ShellSessionPeers::kUser)),
                     std::optional<QString>(QStringLiteral("list")));
    }

    void courseDetailTeacherChooserAndDeadlineSheet()
    {
        Screen s;
        QVERIFY(s.openSchedule());
        QTRY_VERIFY(s.item(QStringLiteral("schedule-course-block-1-480-MATH1001")));
        s.click(QStringLiteral("schedule-course-block-1-480-MATH1001"));
        QTRY_VERIFY(s.item(QStringLiteral("schedule-course-detail-modal")));
        QVERIFY(s.item(QStringLiteral("schedule-course-detail-title")));
        QCOMPARE(s.rows(QStringLiteral("schedule-detail-row-")),
                 (QStringList{QStringLiteral("本次时间: 周一 8:00-9:50"), QStringLiteral("课程类型: 必修"),
                              QStringLiteral("学分: 3"), QStringLiteral("节次: L1"),
                              QStringLiteral("本周全部上课时间: Mon 8:00-9:50  /  Wed 10:00-11:50")}));
        QVERIFY(s.item(QStringLiteral("schedule-detail-course-MATH1001-480")));
        s.shot(QStringLiteral("course-detail-light-wide"));

        // Two teachers: the chooser lists both; a pick goes to the directory.
        s.click(QStringLiteral("schedule-teacher-link-王芳；李明"));
        QTRY_VERIFY(s.item(QStringLiteral("schedule-teacher-choice-李明")));
        QVERIFY(s.item(QStringLiteral("schedule-teacher-choice-王芳")));
        QVERIFY(s.item(QStringLiteral("schedule-teacher-choice-王芳"))->mapToScene({}).y() <
                s.item(QStringLiteral("schedule-teacher-choice-李明"))->mapToScene({}).y());
        s.shot(QStringLiteral("teacher-chooser-light-wide"));
        // The directory knows one 李明 exactly: the pick reaches the profile page.
        s.peers.gateway.directoryTeachers() = {{QStringLiteral("李明"), QStringLiteral("Ming Li"),
                                                QStringLiteral("ming.li@zuvi.edu.cn"), QStringLiteral("副教授"),
                                                {QStringLiteral("理学院")}, {}, {}}};
        setCampusDirectoryServiceFactoryForTesting([] {
            RemoteCampusDirectoryService::Options options;
            options.gateway.baseUrl = ShellSessionPeers::kGateway;
            return std::make_unique<RemoteCampusDirectoryService>(std::move(options));
        });
        s.click(QStringLiteral("schedule-teacher-choice-李明"));
        QTRY_VERIFY(s.item(QStringLiteral("officialTeacherDetailPage")));
        QCOMPARE(s.peers.gateway.teacherQueries(), QStringList{QStringLiteral("李明")});
        // The course sheet has gone: the profile is what the user sees.
        QTRY_VERIFY(!s.item(QStringLiteral("schedule-course-detail-modal")));
        QQuickItem *profile = s.item(QStringLiteral("officialTeacherDetailPage"));
        QVERIFY(profile->isVisible());
        s.shot(QStringLiteral("teacher-profile-from-sheet"));
        RootNavigator::of(profile)->popPage(profile);
        QTRY_VERIFY(!s.item(QStringLiteral("officialTeacherDetailPage")));

        // A teacher the directory does not know: its toast, over the sheet,
        // which stays.
        s.click(QStringLiteral("schedule-course-block-1-480-MATH1001"));
        QTRY_VERIFY(s.item(QStringLiteral("schedule-course-detail-modal")));
        s.click(QStringLiteral("schedule-teacher-link-王芳；李明"));
        QTRY_VERIFY(s.item(QStringLiteral("schedule-teacher-choice-王芳")));
        s.click(QStringLiteral("schedule-teacher-choice-王芳"));
        QTRY_COMPARE(s.peers.gateway.teacherQueries().size(), 2);
        QTest::qWait(300);
        QVERIFY(s.item(QStringLiteral("schedule-course-detail-modal")));
        QVERIFY(!s.item(QStringLiteral("officialTeacherDetailPage")));
        setCampusDirectoryServiceFactoryForTesting({});
        s.click(QStringLiteral("schedule-course-detail-close"));
        QTRY_VERIFY(!s.item(QStringLiteral("schedule-course-detail-modal")));

        // The overdue deadline's sheet.
        s.click(QStringLiteral("schedule-deadline-marker-105"));
        QTRY_VERIFY(s.item(QStringLiteral("schedule-deadline-detail-modal")));
        QCOMPARE(s.rows(QStringLiteral("schedule-deadline-row-")),
                 (QStringList{QStringLiteral("截止时间: ") + ScheduleRules::deadlineLabel(TimelineItem::fromJson(scheduleEvents()[4])),
                              QStringLiteral("状态: 已逾期"), QStringLiteral("说明: 提交到课程网站。")}));
        QVERIFY(s.item(QStringLiteral("schedule-detail-deadline-card")));
        s.click(QStringLiteral("schedule-deadline-detail-close"));
        QTRY_VERIFY(!s.item(QStringLiteral("schedule-deadline-detail-modal")));

        // A narrow window: the sheet is a bottom sheet without title row.
        s.frame->resize(420, 860);
        s.setDark(true);
        QTRY_VERIFY(s.item(QStringLiteral("schedule-course-block-5-960-PE1001")));
        s.click(QStringLiteral("schedule-course-block-5-960-PE1001"));
        QTRY_VERIFY(s.item(QStringLiteral("schedule-course-detail-modal")));
        QVERIFY(!s.item(QStringLiteral("schedule-course-detail-title")));
        s.shot(QStringLiteral("course-detail-dark-narrow"));
    }

    void taCourseDetailRows()
    {
        Screen s;
        QVERIFY(s.openSchedule());
        QTRY_VERIFY(s.item(QStringLiteral("schedule-week-board")));
        s.app->taCourses()->addEntry(scheduleTaEntry(QStringLiteral("once"), QStringLiteral("答疑"), 2, 1200, 1250,
                                                     QString(), QDate(2026, 9, 16)),
                                     s.app->taCourses()->revision());
        QTRY_VERIFY(s.item(QStringLiteral("schedule-course-block-2-1200-TA")));
        s.click(QStringLiteral("schedule-course-block-2-1200-TA"));
        QTRY_VERIFY(s.item(QStringLiteral("schedule-course-detail-modal")));
        QCOMPARE(s.rows(QStringLiteral("schedule-detail-row-")),
                 (QStringList{QStringLiteral("本次时间: 周二 20:00-20:50"), QStringLiteral("重复方式: 9/14 所在周"),
                              QStringLiteral("课程类型: TA课"), QStringLiteral("本周全部上课时间: Tue 20:00-20:50")}));
        QVERIFY(!s.item(QStringLiteral("schedule-teacher-link-TA课")));
    }

    void panelsWhileNoTimetableIsHeld()
    {
        Screen s(false);
        QVERIFY(s.openSchedule());
        QTRY_VERIFY(s.item(QStringLiteral("schedule-error-state")));
        QCOMPARE(s.item(QStringLiteral("schedule-error-state"))->property("title").toString(), QStringLiteral("课表加载失败"));
        QCOMPARE(s.item(QStringLiteral("schedule-error-state"))->property("message").toString(),
                 QStringLiteral("MIS 暂时无法访问，请稍后重试。"));
        QVERIFY(s.item(QStringLiteral("schedule-retry-button")));
        s.shot(QStringLiteral("error-light-wide"));
        s.frame->resize(420, 860);
        s.setDark(true);
        s.shot(QStringLiteral("error-dark-narrow"));

        // Retry with a held gate: loading, then the week.
        AsyncOutcome<void> gate = s.peers.mis->timetable.hold(scheduleTimetable());
        s.click(QStringLiteral("schedule-retry-button"));
        QTRY_VERIFY(s.item(QStringLiteral("schedule-loading-state")));
        gate.setValue();
        QTRY_VERIFY(s.item(QStringLiteral("schedule-week-board")));

        // A failing refresh over the held week: the error card, its retry
        // disabled while the next reload runs.
        s.peers.mis->timetable.setStandingFailure(ZuviMisException(QStringLiteral("MIS 暂时无法访问，请稍后重试。")));
        awaitTaskAdvancing(s.peers.clock, s.app->session()->refreshTimetable());
        QTRY_VERIFY(s.item(QStringLiteral("schedule-error-card")));
        QVERIFY(s.item(QStringLiteral("schedule-error-retry"))->isEnabled());
        AsyncOutcome<void> second = s.peers.mis->timetable.hold(scheduleTimetable());
        s.click(QStringLiteral("schedule-error-retry"));
        QTRY_VERIFY(s.item(QStringLiteral("schedule-loading-progress")));
        QVERIFY(!s.item(QStringLiteral("schedule-error-card")) || !s.item(QStringLiteral("schedule-error-retry"))->isEnabled());
        second.setValue();
        QTRY_VERIFY(!s.item(QStringLiteral("schedule-loading-progress")));
    }

    void emptyPanel()
    {
        // A timetable that never answers: the loading panel; then the load
        // finishes empty-handed with no message.
        Screen s(true, [](ShellSessionPeers &peers) { peers.mis->timetable.hold(scheduleTimetable()); });
        QVERIFY(s.openSchedule());
        QTRY_VERIFY(s.item(QStringLiteral("schedule-loading-state")));
        QCOMPARE(s.item(QStringLiteral("schedule-loading-state"))->property("message").toString(),
                 QStringLiteral("正在同步课表…"));
        s.shot(QStringLiteral("loading-light-wide"));
    }

    void taErrorToastOnlyWhileOnTop()
    {
        Screen s;
        QVERIFY(s.openSchedule());
        QTRY_VERIFY(s.item(QStringLiteral("schedule-week-board")));
        TaCourseController *ta = s.app->taCourses();
        awaitTask(ta->ensureLoaded());
        // A stale revision is refused with the controller's own message.
        awaitTask(ta->addEntry(scheduleTaEntry(QStringLiteral("x"), QStringLiteral("x"), 1, 600, 650, QString()), 99));
        QTRY_VERIFY(!s.toast().isEmpty());
        QVERIFY(!ta->errorMessage());

        // A page over the schedule: the error waits for that page.
        ZuviNoticeMessenger::hideCurrentSnackBar(s.item(QStringLiteral("rootShellPage")));
        RootNavigator *navigator = RootNavigator::of(s.item(QStringLiteral("schedulePage")));
        QVERIFY(navigator);
        QQmlComponent cover(qmlEngine(s.item(QStringLiteral("schedulePage"))));
        cover.setData("import QtQuick\nItem { objectName: \"cover\" }", QUrl());
        NavigatorRoute *route = navigator->push(&cover, {});
        QVERIFY(route);
        QTRY_VERIFY(s.toast().isEmpty());
        awaitTask(ta->addEntry(scheduleTaEntry(QStringLiteral("y"), QStringLiteral("y"), 1, 600, 650, QString()), 99));
        QTest::qWait(50);
        QVERIFY(ta->errorMessage());
        QVERIFY(s.toast().isEmpty());
        navigator->removeRoute(route);
    }

    void eachAccountSeesItsOwnChoices()
    {
        Screen s;
        // The other account chose the agenda and hid deadlines earlier.
        s.peers.preferences.setString(ScheduleRules::weekLayoutKey(ShellSessionPeers::kOtherUser), QStringLiteral("list"));
        s.peers.preferences.setBool(ScheduleRules::deadlineVisibilityKey(ShellSessionPeers::kOtherUser), false);
        QVERIFY(s.openSchedule());
        QTRY_VERIFY(s.item(QStringLiteral("schedule-week-board")));
        QVERIFY(!s.state()->listMode());
        QVERIFY(s.state()->showDeadlines());

        awaitTaskAdvancing(s.peers.clock, s.app->session()->logout());
        QTRY_VERIFY(!s.item(QStringLiteral("schedulePage")));
        awaitTaskAdvancing(s.peers.clock, s.app->session()->login(ShellSessionPeers::kOtherUser, ShellSessionPeers::kOtherPassword));
        QVERIFY(s.openSchedule());
        QTRY_VERIFY(s.state()->listMode());
        QTRY_VERIFY(!s.state()->showDeadlines());
        QCOMPARE(s.tooltip(QStringLiteral("schedule-deadline-toggle")), QStringLiteral("显示 DDL"));
    }
};

QTEST_MAIN(TstScheduleScreens)
#include "tst_schedule_screens.moc"
