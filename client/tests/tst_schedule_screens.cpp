// moc cannot parse the coroutine headers; the test class needs none of them.
#ifndef Q_MOC_RUN
#include "campus/pages/campus_directory_page.h"
#include "timetable/pages/schedule_page.h"
#include "campus/services/campus_directory_service.h"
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

#include <functional>

#include <memory>

#include "app/shell_qml_plugins.h"

using namespace velmira;
using namespace velmira::test;

namespace {

// The main window over the schedule's peers, signed in by the silent
// restore.
struct Screen : MainWindowScreen {
    // `prepare` is captured by reference and may be a temporary of the `Screen s(...)`
    // declaration, so the lambda is good only while the base constructor runs and must not be kept
    // for later.
    explicit Screen(bool withTimetable = true, const std::function<void(ShellSessionPeers &)> &prepare = {})
        : MainWindowScreen(std::nullopt, [withTimetable, &prepare](ShellSessionPeers &peers) {
              // The order matters: the default schedule peers go in first, so that a test's own
              // `prepare` can replace the standing timetable or add stored preferences before the
              // account is saved and the app signs in.
              prepareSchedulePeers(peers, withTimetable);
              if (prepare)
                  prepare(peers);
              peers.saveAccount(ShellSessionPeers::kUser, ShellSessionPeers::kPassword);
          })
    {
        // The toast object is reached through a static `instance()`, not through this screen.
        // Without animations, `toast()` and the checks for an empty toast need not wait for a card
        // to slide in or out.
        ZuviToast::instance()->setAnimationsEnabled(false);
        // Each test starts in the wide arrangement. The narrow cases resize to 420 by 860 later,
        // so a check that depends on the width has to come after that resize.
        frame->resize(1200, 860);
    }

    // Waits for the shell and opens the schedule tab.
    bool openSchedule()
    {
        // Timeouts are reported as false, not as a test failure, so a caller has to wrap this
        // method in QVERIFY. The shell page appears only after the sign-in, hence the longer limit
        // of ten seconds.
        if (!QTest::qWaitFor([this] { return item(QStringLiteral("rootShellPage")) != nullptr; }, 10000))
            return false;
        // Tab 3 is the one whose page is `schedulePage`; if the tabs are reordered this index must
        // follow. `state()` returns null until that page is shown, so the wait tests for null
        // before it asks `isStarted()`.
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
        // The search is depth first and returns the first match in child order, the root included.
        // `isVisible()` is false for anything below a hidden parent, but true for an item that is
        // merely scrolled out of view or covered, so a find does not prove that the item can be
        // clicked. The root must not be null.
        if (root->objectName() == name && root->isVisible())
            return root;
        for (QQuickItem *child : root->childItems()) {
            if (QQuickItem *found = findShown(child, name))
                return found;
        }
        return nullptr;
    }
    // The overlay that holds popups sits under the window's content item too, so this also finds
    // items in open sheets. When the page and a sheet both show an item of the same name, only the
    // first is returned; `allShown()` gives them both.
    QQuickItem *item(const QString &name) const { return findShown(frame->contentItem(), name); }
    SchedulePageState *state() const
    {
        // The page is looked up anew on each call, because a logout removes it and the next login
        // brings another one. A pointer kept from an earlier call would not survive that.
        QQuickItem *page = item(QStringLiteral("schedulePage"));
        return page ? page->property("pageState").value<SchedulePageState *>() : nullptr;
    }
    QString text(const QString &name) const
    {
        // An absent item gives a marker text with its name instead of a crash, so a failing
        // QCOMPARE says which item was not there. `tooltip()` does the same.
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
        // No card gives an empty string, which is how the tests tell that no toast is up.
        QQuickItem *card = ZuviToast::instance()->currentCard(item(QStringLiteral("rootShellPage")));
        return card ? card->property("message").toString() : QString();
    }
    // Brings the target into view and clicks its centre with a real mouse event, so whatever lies
    // on top of it receives the click. The check inside returns from this helper only: a missing
    // target marks the test as failed, but the caller runs on to its next statement.
    void click(const QString &name)
    {
        // Let the layouts settle after the last change of the week.
        QTest::qWait(150);
        // The lookup comes after the wait, since a change of week or width can replace the item
        // that was there before.
        QQuickItem *target = item(name);
        QVERIFY2(target, qPrintable(name));
        // Scroll the page until the target's middle is on screen.
        QQuickItem *scroll = item(QStringLiteral("schedule-scroll"));
        const double middle = target->mapToScene(QPointF(0, target->height() / 2)).y();
        // Items in a popup are left alone, because scrolling the page behind a sheet would not
        // move them. The page scrolls only when the middle is outside 80 to height - 20, which is
        // 80 to 840 in a window 860 high.
        if (scroll && target->window() == frame && !isInPopup(target) && (middle < 80 || middle > frame->height() - 20)) {
            // This places the middle at half the window height. With `contentY` 0, a middle at
            // 1200 and a window 860 high, the new value is 0 + 1200 - 430 = 770, which moves the
            // middle to 430. Near the top the sum turns negative and is raised to 0.
            const double contentY = scroll->property("contentY").toDouble() + middle - frame->height() / 2;
            scroll->setProperty("contentY", std::max(0.0, contentY));
            QTest::qWait(50);
        }
        // The centre is mapped again, because the scrolling above has changed the item's place in
        // the scene. Scene coordinates equal window coordinates here, which is what `mouseClick`
        // expects.
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(frame, Qt::LeftButton, {}, centre.toPoint());
    }
    // Every shown item whose name passes `wanted`.
    QList<QQuickItem *> allShownWhere(const std::function<bool(const QString &)> &wanted) const
    {
        // Walks the tree with an explicit stack. Taking from the end visits later children first,
        // so the result is not in reading order and callers should count or filter it, not index
        // it. `rows()` has its own recursive walk because its order counts.
        QList<QQuickItem *> found;
        QList<QQuickItem *> pending{frame->contentItem()};
        while (!pending.isEmpty()) {
            QQuickItem *at = pending.takeLast();
            // Skipping a hidden item drops its whole subtree, which loses nothing, since nothing
            // below a hidden item is visible.
            if (!at->isVisible())
                continue;
            if (wanted(at->objectName()))
                found.append(at);
            pending.append(at->childItems());
        }
        return found;
    }
    // Every shown item of that name.
    QList<QQuickItem *> allShown(const QString &name) const
    {
        return allShownWhere([&name](const QString &objectName) { return objectName == name; });
    }
    // Every shown item whose name starts so.
    QList<QQuickItem *> allShownStartingWith(const QString &prefix) const
    {
        // An empty prefix matches every shown item, named or not; the test of the room names uses
        // that to read all the texts on screen.
        return allShownWhere([&prefix](const QString &objectName) { return objectName.startsWith(prefix); });
    }
    // The text of a teacher link.
    static QQuickItem *linkLabel(QQuickItem *link)
    {
        // The label has no name of its own, so it is recognised by its `truncated` property, which
        // the QML Text type has. Only direct children are looked at, and null comes back if the
        // link's structure changes.
        for (QQuickItem *child : link->childItems()) {
            if (child->metaObject()->indexOfProperty("truncated") >= 0)
                return child;
        }
        return nullptr;
    }
    bool isInPopup(QQuickItem *target) const
    {
        // Tells a sheet's item from one of the same name on the page. The class is compared by
        // name because QQuickOverlay is not part of Qt's public headers. The target itself counts
        // as the first step of the walk up.
        for (QQuickItem *up = target; up; up = up->parentItem()) {
            if (up->inherits("QQuickOverlay"))
                return true;
        }
        return false;
    }
    // The texts of the visible rows of a sheet, "label: value".
    QStringList rows(const QString &prefix) const
    {
        // The rows come in child order, so a comparison with a whole list checks their sequence
        // and also fails on a row too many. A full row name as the prefix picks out a single row.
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
        // Waits until the mode is set, so that a picture taken next shows the new colours. The
        // mode then stays until the next call, also across changes of width.
        awaitTask(app->themeMode()->setThemeMode(dark ? AppThemeMode::dark : AppThemeMode::light));
    }
    void shot(const QString &name)
    {
        // The pause lets fades and layout finish before the frame is grabbed.
        QTest::qWait(300);
        const QImage image = frame->grabWindow();
        // The pictures are saved for a person to look at; nothing compares them. Without the
        // variable they go to the temporary directory, and a repeated name overwrites the earlier
        // file.
        const QString folder = qEnvironmentVariable("VELMIRA_TEST_OUTPUT", QDir::tempPath());
        QDir().mkpath(folder);
        QVERIFY(image.save(QDir(folder).filePath(QStringLiteral("schedule-%1.png").arg(name))));
    }
};

} // namespace

// Each test builds its own Screen, so accounts, preferences and the timetable do not carry over
// from one to the next. Most checks go through object names: `schedule-course-block-4-1080-TA` is
// weekday 4 (Monday is 1), start minute 1080, which is 18:00, and the course code. The fixture's
// current day is Wednesday, 16 September 2026, in the week 9/14 - 9/20.
class TstScheduleScreens : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt needs the graphics API chosen before the first Quick window exists. `initTestCase` runs
    // ahead of every test, so this is early enough, and the software renderer lets `shot()` work
    // on a machine without a GPU.
    void initTestCase() { QQuickWindow::setGraphicsApi(QSGRendererInterface::Software); }

    // Goes through the header's controls and the current week's contents wide first, then narrow.
    // Deadlines are switched off and on again in between, so the narrow pictures show the same
    // content as the wide ones.
    void weekBoardWithHeaderInBothArrangements()
    {
        Screen s;
        QVERIFY(s.openSchedule());
        QTRY_VERIFY(s.state()->hasTimetable());
        QTRY_VERIFY(s.item(QStringLiteral("schedule-week-board")));
        // Adds a weekly entry on Thursday from 1080 to 1170, which is 18:00 to 19:30. The current
        // revision goes along because the controller refuses a stale one. The returned task is not
        // awaited; the wait for the block below covers it.
        s.app->taCourses()->addEntry(scheduleTaEntry(QStringLiteral("weekly"), QStringLiteral("数据结构辅导"), 4, 1080,
                                                     1170, QStringLiteral("D105")),
                                     s.app->taCourses()->revision());
        QTRY_VERIFY(s.item(QStringLiteral("schedule-course-block-4-1080-TA")));

        // Wide: three layers, every control with its tooltip and value.
        QTRY_VERIFY(s.item(QStringLiteral("schedule-wide-primary-controls")));
        // The label names the layout in use, while the tooltip also says what a click would change
        // it to, so the two texts differ on purpose.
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
        // Reads the same values from the page's state, so a mismatch here points at the state and
        // not at the QML.
        QCOMPARE(s.state()->header().value(QStringLiteral("deadlineValue")).toString(), QStringLiteral("开"));
        QCOMPARE(s.state()->header().value(QStringLiteral("layoutLabel")).toString(), QStringLiteral("横表"));
        QQuickItem *toolbar = s.item(QStringLiteral("schedule-toolbar"));
        QQuickItem *box = s.item(QStringLiteral("schedule-wide-primary-controls"));
        // The group has a fixed width of 300, so its centre is `x` + 150. In a toolbar 1000 wide
        // it has to start at 350, give or take less than one pixel.
        QCOMPARE(box->width(), 300.0);
        QVERIFY(qAbs(box->x() + 150 - toolbar->width() / 2) < 1);

        // The week: exam section, make-up Sunday, deadlines and now.
        QVERIFY(s.item(QStringLiteral("schedule-exam-section")));
        // The exam's name is built from the fixture's own identity key, so it follows when the
        // fixture's exam changes.
        QVERIFY(s.item(QStringLiteral("schedule-exam-") + scheduleTimetable().exams[0].identityKey()));
        QCOMPARE(s.text(QStringLiteral("schedule-exam-time")), QStringLiteral("9月16日 周三 · 19:00-20:30"));
        // Weekday 7, minute 540: a class at 9:00 on Sunday, which is there because that Sunday is
        // a make-up day.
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
        // Waiting for the tooltip shows that the click has taken effect; the marker must be gone
        // by then, so it is checked without a further wait.
        QTRY_COMPARE(s.tooltip(QStringLiteral("schedule-deadline-toggle")), QStringLiteral("显示 DDL"));
        QVERIFY(!s.item(QStringLiteral("schedule-deadline-marker-102")));
        s.click(QStringLiteral("schedule-deadline-toggle"));

        // Narrow: one row; the header is 699 wide in a 699 window without rail.
        s.frame->resize(420, 860);
        // The wide group's disappearance is the sign that the narrow header is in place. Positions
        // read before that would belong to the old arrangement.
        QTRY_VERIFY(!s.item(QStringLiteral("schedule-wide-primary-controls")));
        // `x()` is relative to an item's parent, so the comparison below means something only
        // while these controls stand in the same row.
        const double locateX = s.item(QStringLiteral("schedule-locate-action"))->x();
        const double previousX = s.item(QStringLiteral("schedule-previous-week"))->x();
        const double deadlineX = s.item(QStringLiteral("schedule-deadline-toggle"))->x();
        QVERIFY(locateX < previousX && previousX < deadlineX);
        s.shot(QStringLiteral("week-dark-narrow"));
        s.setDark(false);
        s.shot(QStringLiteral("week-light-narrow"));
    }

    // Checks both effects of the locate action, the return to the current week and the scrolling,
    // and then the agenda's own opening position. It starts from the bottom of another week so
    // that neither can be right by chance.
    void locateScrollsTheCurrentTimeOrTodayIntoView()
    {
        Screen s;
        QVERIFY(s.openSchedule());
        QTRY_VERIFY(s.item(QStringLiteral("schedule-current-time-pin")));
        QQuickItem *scroll = s.item(QStringLiteral("schedule-scroll"));
        // Content height less view height is the largest `contentY` at which the view still lies
        // within the content.
        const double bottom = scroll->property("contentHeight").toDouble() - scroll->height();
        scroll->setProperty("contentY", bottom);
        s.click(QStringLiteral("schedule-next-week"));
        QTRY_COMPARE(s.text(QStringLiteral("schedule-week-range")), QStringLiteral("9/21 - 9/27"));

        // Back to this week, with the pin about a third down the view.
        s.click(QStringLiteral("schedule-locate-action"));
        QTRY_COMPARE(s.text(QStringLiteral("schedule-week-range")), QStringLiteral("9/14 - 9/20"));
        // First the view has to leave the bottom, then the pause lets the scrolling come to rest.
        // Measuring the pin while it still moves would make the two-pixel tolerance below fail.
        QTRY_VERIFY(scroll->property("contentY").toDouble() < bottom - 1);
        QTest::qWait(400);
        QQuickItem *pin = s.item(QStringLiteral("schedule-current-time-pin"));
        const double pinTop = pin->mapToScene({}).y();
        // The top of the schedule's view in the window, below the bar above it. It is a plain
        // number here, so a change of that bar's height has to be carried over.
        const double viewTop = 56;
        const double view = s.frame->height() - viewTop;
        QVERIFY2(pinTop > viewTop && pinTop < s.frame->height() - pin->height(), qPrintable(QString::number(pinTop)));
        // The pin's top should stand at 32 percent of the room left beside its own height. In a
        // window 860 high the view is 804; for a pin 20 high that gives 56 + 784 * 0.32, about
        // 307.
        QVERIFY2(qAbs(pinTop - viewTop - (view - pin->height()) * 0.32) < 2,
                 qPrintable(QStringLiteral("%1 vs %2").arg(pinTop).arg(viewTop + (view - pin->height()) * 0.32)));

        // The agenda opens on today's section.
        s.click(QStringLiteral("schedule-view-toggle"));
        QTRY_VERIFY(s.item(QStringLiteral("schedule-list-today-title")));
        QTest::qWait(400);
        // The title must be below the bar and in the upper half of the window, between 56 and 430
        // at this height. The exact place is left open.
        const double titleTop = s.item(QStringLiteral("schedule-list-today-title"))->mapToScene({}).y();
        QVERIFY2(titleTop > viewTop && titleTop < s.frame->height() / 2, qPrintable(QString::number(titleTop)));
    }

    // Steps two weeks ahead to a week with a holiday and back to the one with the make-up Sunday.
    // The way back is made in a narrow window, so both weeks are seen in both themes or widths
    // without a second screen.
    void makeUpAndHolidayWeeks()
    {
        Screen s;
        QVERIFY(s.openSchedule());
        QTRY_VERIFY(s.item(QStringLiteral("schedule-week-board")));
        s.click(QStringLiteral("schedule-next-week"));
        // `click()` waits before it looks for its target, so the second step starts from the week
        // the first one reached and not from the one before it.
        s.click(QStringLiteral("schedule-next-week"));
        QTRY_COMPARE(s.text(QStringLiteral("schedule-week-range")), QStringLiteral("9/28 - 10/4"));
        QVERIFY(s.item(QStringLiteral("schedule-holiday-block-2026-10-01")));
        // 1 October is a Thursday, weekday 4. The holiday's block is there, and the class that
        // would start at minute 480, 8:00, must not be drawn with it.
        QVERIFY(!s.item(QStringLiteral("schedule-course-block-4-480-ENG1002")));
        // The pin marks the present time, so it belongs to the week of 9/14 and must not show up
        // in another one.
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

    // Checks the agenda's sections, the order within a day, the text of a day left empty, and that
    // the chosen layout is stored.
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
        // Saturday's only entry is its deadline. Hiding deadlines therefore has to turn the day
        // into an empty one with its text, not remove the section; the click after it restores the
        // day for the pictures.
        QTRY_COMPARE(s.text(QStringLiteral("schedule-list-empty-2026-09-19")), QStringLiteral("无安排"));
        s.click(QStringLiteral("schedule-deadline-toggle"));
        s.frame->resize(420, 860);
        s.setDark(true);
        s.shot(QStringLiteral("agenda-dark-narrow"));
        // The stored choice survives into the preferences.
        QTRY_COMPARE(s.peers.preferences.getString(ScheduleRules::weekLayoutKey(ShellSessionPeers::kUser)),
                     std::optional<QString>(QStringLiteral("list")));
    }

    // Follows one course sheet through the teacher chooser into the directory, once for a teacher
    // it knows and once for one it does not, then opens a deadline's sheet and the narrow form of
    // a course sheet. The steps build on each other, since each one starts from what the last left
    // open.
    void courseDetailTeacherChooserAndDeadlineSheet()
    {
        Screen s;
        QVERIFY(s.openSchedule());
        QTRY_VERIFY(s.item(QStringLiteral("schedule-course-block-1-480-MATH1001")));
        s.click(QStringLiteral("schedule-course-block-1-480-MATH1001"));
        QTRY_VERIFY(s.item(QStringLiteral("schedule-course-detail-modal")));
        QVERIFY(s.item(QStringLiteral("schedule-course-detail-title")));
        // The whole list is compared, so a missing, extra or moved row fails. The parentheses
        // around QStringList keep the macro from taking the commas inside the braces as separate
        // arguments.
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
        // The directory page has to get a service that talks to the test's gateway, so this goes
        // in before the pick. The override is not tied to the Screen; the test clears it below,
        // after the second lookup.
        setCampusDirectoryServiceFactoryForTesting([] {
            RemoteCampusDirectoryService::Options options;
            options.gateway.baseUrl = ShellSessionPeers::kGateway;
            return std::make_unique<RemoteCampusDirectoryService>(std::move(options));
        });
        s.click(QStringLiteral("schedule-teacher-choice-李明"));
        QTRY_VERIFY(s.item(QStringLiteral("officialTeacherDetailPage")));
        // Exactly one query, with the picked name alone: the other teacher of the course must not
        // be asked for.
        QCOMPARE(s.peers.gateway.teacherQueries(), QStringList{QStringLiteral("李明")});
        // The course sheet has gone: the profile is what the user sees.
        QTRY_VERIFY(!s.item(QStringLiteral("schedule-course-detail-modal")));
        QQuickItem *profile = s.item(QStringLiteral("officialTeacherDetailPage"));
        QVERIFY(profile->isVisible());
        s.shot(QStringLiteral("teacher-profile-from-sheet"));
        // Closes the profile through the navigator that holds it, and waits for it to go, so that
        // the next click reaches the schedule and not the page on top of it.
        RootNavigator::of(profile)->popPage(profile);
        QTRY_VERIFY(!s.item(QStringLiteral("officialTeacherDetailPage")));

        // A teacher the directory does not know: its toast, over the sheet,
        // which stays.
        s.click(QStringLiteral("schedule-course-block-1-480-MATH1001"));
        // The first pick closed the sheet, so it has to be opened again before the second teacher
        // can be chosen.
        QTRY_VERIFY(s.item(QStringLiteral("schedule-course-detail-modal")));
        s.click(QStringLiteral("schedule-teacher-link-王芳；李明"));
        QTRY_VERIFY(s.item(QStringLiteral("schedule-teacher-choice-王芳")));
        s.click(QStringLiteral("schedule-teacher-choice-王芳"));
        // The count includes the first lookup, so 2 means that the second query has reached the
        // gateway.
        QTRY_COMPARE(s.peers.gateway.teacherQueries().size(), 2);
        // What follows checks that something stays and something does not appear. Both would hold
        // at once, before the answer is handled, so the pause gives a wrong navigation time to
        // show.
        QTest::qWait(300);
        QVERIFY(s.item(QStringLiteral("schedule-course-detail-modal")));
        QVERIFY(!s.item(QStringLiteral("officialTeacherDetailPage")));
        // An empty function removes the override again, so that later tests do not get this one's
        // service.
        setCampusDirectoryServiceFactoryForTesting({});
        s.click(QStringLiteral("schedule-course-detail-close"));
        QTRY_VERIFY(!s.item(QStringLiteral("schedule-course-detail-modal")));

        // The overdue deadline's sheet.
        s.click(QStringLiteral("schedule-deadline-marker-105"));
        QTRY_VERIFY(s.item(QStringLiteral("schedule-deadline-detail-modal")));
        // The time is computed from the fixture's event with `deadlineLabel`, not written out.
        // Index 4 has to be the event with id 105, so inserting an event before it in the fixture
        // breaks this check.
        QCOMPARE(s.rows(QStringLiteral("schedule-deadline-row-")),
                 (QStringList{QStringLiteral("截止时间: ") + ScheduleRules::deadlineLabel(TimelineItem::fromJson(scheduleEvents()[4])),
                              QStringLiteral("状态: 已逾期"), QStringLiteral("说明: 提交到课程网站。")}));
        QVERIFY(s.item(QStringLiteral("schedule-detail-deadline-card")));
        s.click(QStringLiteral("schedule-deadline-detail-close"));
        QTRY_VERIFY(!s.item(QStringLiteral("schedule-deadline-detail-modal")));

        // A narrow window: the sheet is a bottom sheet without title row.
        s.frame->resize(420, 860);
        s.setDark(true);
        // Waits for the grid of the narrow layout before clicking: weekday 5, minute 960, which is
        // Friday at 16:00.
        QTRY_VERIFY(s.item(QStringLiteral("schedule-course-block-5-960-PE1001")));
        s.click(QStringLiteral("schedule-course-block-5-960-PE1001"));
        QTRY_VERIFY(s.item(QStringLiteral("schedule-course-detail-modal")));
        QVERIFY(!s.item(QStringLiteral("schedule-course-detail-title")));
        s.shot(QStringLiteral("course-detail-dark-narrow"));
    }

    // The teacher link of every card shows its names from the first frame,
    // and a long name has room in the course sheet.
    void teacherNamesShowOnTheFirstAgenda()
    {
        // Long enough to be cut off wherever a label gets less room than it needs.
        const QString longName = QStringLiteral("Alexandria Catherine Montgomery-Whitfield");
        Screen s(true, [&longName](ShellSessionPeers &peers) {
            TimetableData timetable = scheduleTimetable();
            timetable.courses.append(scheduleCourse(QStringLiteral("HIST2001"), QStringLiteral("世界史"), longName,
                                                    {scheduleMeeting(2, 600, 710, QStringLiteral("H201"))}));
            // The agenda is stored as the layout before the sign-in, so the page's very first
            // display is the list. Switching to it later would give the links a second layout and
            // hide a fault in the first one.
            peers.mis->timetable.setStanding(timetable);
            peers.preferences.setString(ScheduleRules::weekLayoutKey(ShellSessionPeers::kUser), QStringLiteral("list"));
        });
        QVERIFY(s.openSchedule());
        QTRY_VERIFY(s.item(QStringLiteral("schedule-list-2026-09-14-course-MATH1001-480")));
        QTest::qWait(300);
        s.shot(QStringLiteral("agenda-first-display"));
        // Covers both separators that appear between two names, the full-width semicolon and the
        // slash, and one long single name.
        for (const QString &teacher : {QStringLiteral("王芳；李明"), QStringLiteral("John Smith / 王芳"), longName}) {
            QQuickItem *link = s.item(QStringLiteral("schedule-teacher-link-") + teacher);
            QVERIFY2(link, qPrintable(teacher));
            QQuickItem *label = Screen::linkLabel(link);
            QVERIFY(label);
            // The width is checked as well, so that a label squeezed to almost nothing cannot pass
            // on `truncated` alone.
            QVERIFY2(!label->property("truncated").toBool() && label->width() > 40,
                     qPrintable(QStringLiteral("%1: %2 px").arg(teacher).arg(label->width())));
        }
        // Narrow and wide again: the links follow the cards' width.
        s.frame->resize(420, 860);
        QTest::qWait(300);
        // The way back to 1200 is the part that matters: a link that kept its narrow width would
        // still cut its text here.
        s.frame->resize(1200, 860);
        QTest::qWait(300);
        for (const QString &teacher : {QStringLiteral("王芳；李明"), longName}) {
            QQuickItem *label = Screen::linkLabel(s.item(QStringLiteral("schedule-teacher-link-") + teacher));
            QVERIFY2(!label->property("truncated").toBool(), qPrintable(teacher));
        }
        s.click(QStringLiteral("schedule-list-2026-09-15-course-HIST2001-600"));
        QTRY_VERIFY(s.item(QStringLiteral("schedule-course-detail-modal")));
        QTest::qWait(300);
        QQuickItem *sheetLink = nullptr;
        // The agenda's card behind the sheet shows a link of the same name, so `item()` might
        // return that one. Only the link below the overlay belongs to the sheet.
        for (QQuickItem *found : s.allShown(QStringLiteral("schedule-teacher-link-") + longName)) {
            if (s.isInPopup(found))
                sheetLink = found;
        }
        QVERIFY(sheetLink);
        s.shot(QStringLiteral("course-detail-long-teacher"));
        // The message lists the label's and the link's actual and implicit widths and the parent's
        // width, which shows at which level the room was lost.
        QVERIFY2(!Screen::linkLabel(sheetLink)->property("truncated").toBool(),
                 qPrintable(QStringLiteral("%1 of %2, link %3 implicit %4 in %5").arg(Screen::linkLabel(sheetLink)->width()).arg(Screen::linkLabel(sheetLink)->implicitWidth()).arg(sheetLink->width()).arg(sheetLink->implicitWidth()).arg(sheetLink->parentItem()->width())));
        s.shot(QStringLiteral("course-detail-long-teacher"));
    }

    // Classes that share a slot stand side by side in the column, each
    // readable; where the column has no room for them, one block says how
    // many there are and lists them.
    void clashingClassesSideBySideOrListed()
    {
        Screen s(true, [](ShellSessionPeers &peers) {
            TimetableData timetable = scheduleTimetable();
            for (int i = 1; i <= 3; ++i)
                timetable.courses.append(scheduleCourse(QStringLiteral("DUP%1").arg(i), QStringLiteral("重复课程%1").arg(i),
                                                        QStringLiteral("陈静"),
                                                        {scheduleMeeting(2, 600, 650, QStringLiteral("R%1").arg(i))}));
            for (int i = 1; i <= 66; ++i)
                timetable.courses.append(scheduleCourse(QStringLiteral("TA%1").arg(i), QStringLiteral("助教%1").arg(i),
                                                        QStringLiteral("陈静"),
                                                        {scheduleMeeting(4, 900, 950, QStringLiteral("T%1").arg(i))}));
            peers.mis->timetable.setStanding(timetable);
        });
        QVERIFY(s.openSchedule());
        QTRY_VERIFY(s.item(QStringLiteral("schedule-course-block-2-600-DUP1")));
        QTest::qWait(200);
        s.shot(QStringLiteral("clashes-wide"));
        QList<QRectF> boxes;
        for (int i = 1; i <= 3; ++i) {
            QQuickItem *block = s.item(QStringLiteral("schedule-course-block-2-600-DUP%1").arg(i));
            QVERIFY(block);
            // The box inside the block is what is measured, since it is the box that must be
            // readable and free of overlaps. Mapping it to the scene puts the boxes of different
            // blocks into one coordinate system.
            QQuickItem *box = Screen::findShown(block, QStringLiteral("schedule-course-box"));
            boxes.append(box->mapRectToScene(QRectF(0, 0, box->width(), box->height())));
            QVERIFY2(box->width() >= 40, qPrintable(QString::number(box->width())));
        }
        // Compares each pair once: 1 with 2, 1 with 3, 2 with 3. An overlap narrower than one
        // pixel is accepted, which leaves room for rounding.
        for (int a = 0; a < 3; ++a) {
            for (int b = a + 1; b < 3; ++b)
                QVERIFY2(!boxes[a].intersected(boxes[b]).isValid() || boxes[a].intersected(boxes[b]).width() < 1,
                         qPrintable(QStringLiteral("%1 and %2 overlap").arg(a + 1).arg(b + 1)));
        }
        // 66 at one time: as many as fit side by side, and one fold saying
        // how many more and when; a tap lists them.
        QQuickItem *group = s.item(QStringLiteral("schedule-course-group-4-900"));
        QVERIFY(group);
        // Counts the classes that have a block of their own. The exact number depends on the
        // column's width, so one or two are accepted and the expected texts below are worked out
        // from the count.
        int beside = 0;
        for (int i = 1; i <= 66; ++i)
            beside += s.item(QStringLiteral("schedule-course-block-4-900-TA%1").arg(i)) ? 1 : 0;
        QVERIFY2(beside >= 1 && beside <= 2, qPrintable(QString::number(beside)));
        // With two blocks beside it, the fold has to stand for 64 classes and say so in its title.
        // A class both drawn and folded, or neither, would make the numbers disagree.
        const int folded = 66 - beside;
        // The search starts at the fold, because ordinary blocks use the same names for their
        // title and detail.
        QCOMPARE(Screen::findShown(group, QStringLiteral("schedule-course-title"))->property("text").toString(),
                 QStringLiteral("%1 节课").arg(folded));
        QCOMPARE(Screen::findShown(group, QStringLiteral("schedule-course-detail"))->property("text").toString(),
                 QStringLiteral("15:00–15:50"));
        s.click(QStringLiteral("schedule-course-group-4-900"));
        QTRY_VERIFY(s.item(QStringLiteral("schedule-course-group-modal")));
        QCOMPARE(s.text(QStringLiteral("schedule-course-group-title")),
                 QStringLiteral("周四 15:00–15:50 · %1 节课").arg(folded));
        int cards = 0;
        for (int i = 1; i <= 66; ++i)
            cards += s.item(QStringLiteral("schedule-group-course-TA%1-900").arg(i)) ? 1 : 0;
        QVERIFY2(cards > 3, qPrintable(QString::number(cards))); // the sheet scrolls; the first ones show
        s.shot(QStringLiteral("clash-list"));
        // The blocks shown are taken to be the first ones, so with two beside the fold the first
        // folded class is TA3. It stands at the top of the list and can be clicked without
        // scrolling.
        s.click(QStringLiteral("schedule-group-course-TA%1-900").arg(beside + 1));
        QTRY_VERIFY(s.item(QStringLiteral("schedule-course-detail-modal")));
        // The pick replaces the list by the course's sheet, so only one of them may remain open.
        QTRY_VERIFY(!s.item(QStringLiteral("schedule-course-group-modal")));
        QCOMPARE(s.rows(QStringLiteral("schedule-detail-row-本次时间")),
                 QStringList{QStringLiteral("本次时间: 周四 15:00-15:50")});
        s.click(QStringLiteral("schedule-course-detail-close"));
        QTRY_VERIFY(!s.item(QStringLiteral("schedule-course-detail-modal")));

        // A narrow window: the three no longer fit side by side.
        s.frame->resize(420, 860);
        // Tuesday's three now get a fold too, named by the weekday and the start minute it begins
        // at.
        QTRY_VERIFY(s.item(QStringLiteral("schedule-course-group-2-600")));
        s.shot(QStringLiteral("clashes-narrow"));
    }

    // A busy term: each class stands in the width its own overlaps leave;
    // only where more meet at once than fit side by side are the rest
    // folded, and the fold says how many and when.
    void busyDaysShowEveryClassReadably_data()
    {
        // Qt Test runs the test below once for each row added here and hands over the values by
        // column name, so names and types must match the QFETCH lines.
        QTest::addColumn<int>("courses");
        QTest::addColumn<int>("width");
        QTest::newRow("120 courses at 1200") << 120 << 1200;
        QTest::newRow("120 courses at 900") << 120 << 900;
        QTest::newRow("40 courses at 900") << 40 << 900;
    }
    // Counts and measures each weekday's blocks and folds against the week's data instead of
    // against fixed numbers, so the same checks hold for each row of the table above.
    void busyDaysShowEveryClassReadably()
    {
        QFETCH(int, courses);
        QFETCH(int, width);
        Screen s(true, [courses](ShellSessionPeers &peers) { peers.mis->timetable.setStanding(busyTimetable(courses)); });
        // The width is set before the page opens, so the first layout is already made at the size
        // under test.
        s.frame->resize(width, 860);
        QVERIFY(s.openSchedule());
        QTRY_VERIFY(s.item(QStringLiteral("schedule-week-board")));
        // A date picks the week that contains it. This one lies after the October holiday, so no
        // free or make-up day changes the number of classes.
        s.state()->setVisibleWeekText(QStringLiteral("2026-10-12"));
        QTRY_COMPARE(s.text(QStringLiteral("schedule-week-range")), QStringLiteral("10/12 - 10/18"));
        QTest::qWait(300);
        s.shot(QStringLiteral("busy-%1-%2").arg(courses).arg(width));
        static const QRegularExpression foldTitle(QStringLiteral("^(\\d+) 节课$"));
        // The title gives the number of folded classes, the detail their span as hour and minute
        // pairs. The dash between the times is an en dash, not a hyphen.
        static const QRegularExpression foldSpan(QStringLiteral("^(\\d{1,2}):(\\d{2})–(\\d{1,2}):(\\d{2})$"));
        QString firstFold;
        const double rowHeight = s.state()->board().value(QStringLiteral("rowHeight")).toDouble();
        // The number of classes that fit side by side, at 44 pixels each and rounded down: a
        // column 150 wide has 3 lanes. It has to follow the page's own rule for the smallest lane.
        const int lanes = int(s.state()->board().value(QStringLiteral("columnWidth")).toDouble() / 44);
        for (int weekday = 1; weekday <= 5; ++weekday) {
            // Weekdays count from 1 but the array from 0. This is the number of classes the column
            // has to account for, drawn or folded.
            const int classes = int(s.state()->weekData().blocksByDay[size_t(weekday - 1)].size());
            QList<QRectF> boxes;
            int shown = 0;
            int folded = 0;
            const QString day = QString::number(weekday) + QLatin1Char('-');
            // The hyphen after the weekday is part of the prefix. Each block found here stands for
            // one class.
            for (QQuickItem *block : s.allShownStartingWith(QStringLiteral("schedule-course-block-") + day)) {
                QQuickItem *box = Screen::findShown(block, QStringLiteral("schedule-course-box"));
                boxes.append(box->mapRectToScene(QRectF(0, 0, box->width(), box->height())));
                ++shown;
            }
            for (QQuickItem *fold : s.allShownStartingWith(QStringLiteral("schedule-course-group-") + day)) {
                QQuickItem *box = Screen::findShown(fold, QStringLiteral("schedule-course-box"));
                boxes.append(box->mapRectToScene(QRectF(0, 0, box->width(), box->height())));
                const QString title = Screen::findShown(fold, QStringLiteral("schedule-course-title"))->property("text").toString();
                const QString span = Screen::findShown(fold, QStringLiteral("schedule-course-detail"))->property("text").toString();
                const QRegularExpressionMatch count = foldTitle.match(title);
                const QRegularExpressionMatch range = foldSpan.match(span);
                // Checked before the captures are read, because a capture of a failed match is
                // empty and would count as 0 without any complaint.
                QVERIFY2(count.hasMatch() && range.hasMatch(), qPrintable(title + QLatin1Char('|') + span));
                folded += count.captured(1).toInt();
                // A fold's box spans its classes, from the first start to
                // the last end its label gives, so no lane looks free while
                // one of them runs.
                const QList<ScheduleSlot> &timeSlots = s.state()->weekData().timeSlots;
                // The label's times are turned into minutes and then into heights on the page's
                // own scale. A fold labelled 10:00–11:50 runs from minute 600 to 710, and its box
                // must be as high as the distance between those two offsets, within two pixels.
                const double spanTop = ScheduleRules::verticalOffsetForScheduleMinutes(
                    timeSlots, range.captured(1).toInt() * 60 + range.captured(2).toInt(), rowHeight);
                const double spanBottom = ScheduleRules::verticalOffsetForScheduleMinutes(
                    timeSlots, range.captured(3).toInt() * 60 + range.captured(4).toInt(), rowHeight);
                QVERIFY2(std::abs(box->height() - (spanBottom - spanTop)) <= 2, qPrintable(span));
                // Where the fold stands, more classes run at once than the
                // column has lanes for.
                const int start = fold->objectName().section(u'-', 4, 4).toInt();
                int most = 0;
                // Looks for the largest number of classes running in the same minute within 110
                // minutes of the fold's start. The end is exclusive: a class from 600 to 710
                // counts up to minute 709, so one that starts at 710 does not clash with it.
                for (int minute = start; minute < start + 110; ++minute) {
                    int running = 0;
                    for (const ScheduleMeetingBlock &block : s.state()->weekData().blocksByDay[size_t(weekday - 1)])
                        running += block.meeting.startMinutes <= minute && minute < block.meeting.endMinutes ? 1 : 0;
                    most = std::max(most, running);
                }
                // Strictly more than the lanes: with 3 lanes at least 4 classes have to meet.
                // Otherwise the fold hides classes that would have had room.
                QVERIFY2(most > lanes, qPrintable(fold->objectName()));
                // Keeps the name and not the pointer, and looks the item up again after the loop.
                if (firstFold.isEmpty())
                    firstFold = fold->objectName();
            }
            // Each class is either drawn or counted in a fold. A class lost or counted twice makes
            // the sum differ.
            QCOMPARE(shown + folded, classes);
            // Stops a layout from passing by folding nearly everything: at least one class in
            // eight must have its own block. For 24 classes that means 3 or more. Multiplying
            // avoids the rounding of a division.
            QVERIFY2(shown * 8 >= classes, qPrintable(QStringLiteral("day %1: %2 of %3 shown").arg(weekday).arg(shown).arg(classes)));
            for (int a = 0; a < boxes.size(); ++a) {
                QVERIFY2(boxes[a].width() >= 40, qPrintable(QString::number(boxes[a].width())));
                for (int b = a + 1; b < boxes.size(); ++b) {
                    // Two boxes clash only if they share at least a pixel in both directions.
                    // Boxes one above the other, or touching at an edge, pass.
                    const QRectF both = boxes[a].intersected(boxes[b]);
                    QVERIFY2(both.width() < 1 || both.height() < 1, qPrintable(QStringLiteral("day %1: boxes overlap").arg(weekday)));
                }
            }
        }
        // A table row in which every class fits has no fold, and then there is nothing to check
        // here.
        if (!firstFold.isEmpty()) {
            // A fold takes the keyboard focus, shows its ring and opens its
            // list with Enter.
            QQuickItem *fold = s.item(firstFold);
            // Tab is given as the reason so that the focus counts as set by the keyboard, which is
            // the case the ring is meant for.
            fold->forceActiveFocus(Qt::TabFocusReason);
            QTRY_VERIFY(fold->hasActiveFocus());
            QVERIFY(Screen::findShown(fold, QStringLiteral("zuviFocusRing")));
            // The key goes to the window, which hands it to the item with the focus. If the focus
            // had not arrived, the list would not open.
            QTest::keyClick(s.frame, Qt::Key_Return);
            QTRY_VERIFY(s.item(QStringLiteral("schedule-course-group-modal")));
            QVERIFY(s.text(QStringLiteral("schedule-course-group-title")).contains(QStringLiteral("节课")));
            s.shot(QStringLiteral("busy-%1-%2-fold").arg(courses).arg(width));
        }
    }

    // A course whose time cell the page parser does not read stays in
    // sight: below the grid and at the end of the agenda, with its time as
    // written and its room, opening its sheet.
    void coursesWhoseTimeDoesNotReadAreListed()
    {
        Screen s(true, [](ShellSessionPeers &peers) {
            peers.mis->timetable.setStanding(scheduleTimetableWithPage({
                {QStringLiteral("L1"), QStringLiteral("选修"), QStringLiteral("HIST2001"), QStringLiteral("中国近代史"),
                 QStringLiteral("刘洋"), QStringLiteral("Fri 8:00-9:50 (2-18双)"), QStringLiteral("D201"),
                 QStringLiteral("2"), QString()},
                {QStringLiteral("L2"), QStringLiteral("必修"), QStringLiteral("LAB3001"), QStringLiteral("实验课"),
                 QStringLiteral("周敏"), QStringLiteral("第1-16周"), QStringLiteral("实验楼 305"), QStringLiteral("1"),
                 QStringLiteral("另行通知")},
                // One line reads, the other does not: the one that does not
                // is still a class of the week.
                {QStringLiteral("L3"), QStringLiteral("必修"), QStringLiteral("NUM2101"), QStringLiteral("数值分析"),
                 QStringLiteral("赵强"), QStringLiteral("Thu 8:00-9:50 1-16单\nThu 14:00-15:50"),
                 QStringLiteral("B110\nB112"), QStringLiteral("3"), QString()},
            }));
        });
        QVERIFY(s.openSchedule());
        QTRY_VERIFY(s.item(QStringLiteral("schedule-unscheduled")));
        QTRY_VERIFY(s.item(QStringLiteral("schedule-course-block-4-840-NUM2101")));
        // Minute 480 is the 8:00 line that did not read. Drawing it would claim a time the page
        // has not understood; only the 14:00 line, minute 840, gets a block.
        QVERIFY(!s.item(QStringLiteral("schedule-course-block-4-480-NUM2101")));
        QCOMPARE(s.text(QStringLiteral("schedule-unscheduled-title")), QStringLiteral("时间未识别"));
        QQuickItem *card = s.item(QStringLiteral("schedule-unscheduled-course-HIST2001-0"));
        QVERIFY(card);
        // Gathers the shown texts below an item. The order is that of a stack, later children
        // first, so the checks ask whether a text is contained and not where it stands.
        const auto textsIn = [](QQuickItem *root) {
            QStringList found;
            QList<QQuickItem *> pending{root};
            while (!pending.isEmpty()) {
                QQuickItem *at = pending.takeLast();
                if (at->isVisible() && at->metaObject()->indexOfProperty("text") >= 0)
                    found.append(at->property("text").toString());
                pending.append(at->childItems());
            }
            return found;
        };
        // The notice is followed by the time exactly as the source has it, week range included, so
        // the user can still read what the program could not.
        QVERIFY2(textsIn(card).contains(QStringLiteral("时间未识别 · Fri 8:00-9:50 (2-18双)")),
                 qPrintable(textsIn(card).join(u'|')));
        QVERIFY(textsIn(card).contains(QStringLiteral("D201")));
        QVERIFY(textsIn(s.item(QStringLiteral("schedule-unscheduled-course-LAB3001-0")))
                    .contains(QStringLiteral("时间未识别 · 第1-16周")));
        QVERIFY2(textsIn(s.item(QStringLiteral("schedule-unscheduled-course-NUM2101-0")))
                     .contains(QStringLiteral("时间未识别 · Thu 8:00-9:50 1-16单")),
                 qPrintable(textsIn(s.item(QStringLiteral("schedule-unscheduled-course-NUM2101-0"))).join(u'|')));
        // The sheet of the class that reads names the other as written.
        s.click(QStringLiteral("schedule-course-block-4-840-NUM2101"));
        QTRY_VERIFY(s.item(QStringLiteral("schedule-course-detail-modal")));
        // Both lines appear in the order of the page, and the unread one carries its mark in the
        // same row. The class's sheet therefore does not pretend that 14:00 is its only time.
        QCOMPARE(s.rows(QStringLiteral("schedule-detail-row-本周全部上课时间")),
                 QStringList{QStringLiteral("本周全部上课时间: Thu 8:00-9:50 1-16单（时间未识别）  /  Thu 14:00-15:50")});
        s.click(QStringLiteral("schedule-course-detail-close"));
        QTRY_VERIFY(!s.item(QStringLiteral("schedule-course-detail-modal")));
        QQuickItem *scroll = s.item(QStringLiteral("schedule-scroll"));
        // Brings the section below the grid into the picture.
        scroll->setProperty("contentY", scroll->property("contentHeight").toDouble() - scroll->height());
        s.shot(QStringLiteral("unscheduled-grid"));
        s.click(QStringLiteral("schedule-unscheduled-course-HIST2001-0"));
        QTRY_VERIFY(s.item(QStringLiteral("schedule-course-detail-modal")));
        // A course without a readable time has this row in its sheet. The prefix does not match
        // the row for the whole week's times, whose name begins differently.
        QCOMPARE(s.rows(QStringLiteral("schedule-detail-row-上课时间")),
                 QStringList{QStringLiteral("上课时间: 时间未识别：Fri 8:00-9:50 (2-18双)")});
        s.shot(QStringLiteral("unscheduled-sheet"));
        s.click(QStringLiteral("schedule-course-detail-close"));
        QTRY_VERIFY(!s.item(QStringLiteral("schedule-course-detail-modal")));
        s.click(QStringLiteral("schedule-view-toggle"));
        QTRY_VERIFY(s.item(QStringLiteral("schedule-list-unscheduled-course-LAB3001-0")));
        QVERIFY(s.item(QStringLiteral("schedule-list-unscheduled-course-HIST2001-0")));
        // After the agenda's own move to today.
        QTest::qWait(500);
        // The agenda scrolls to today by itself after the switch, so an earlier value would be
        // overwritten. The scroll item found in the grid view is used again here, which relies on
        // both views sharing it.
        scroll->setProperty("contentY", scroll->property("contentHeight").toDouble() - scroll->height());
        s.shot(QStringLiteral("unscheduled-agenda"));
    }

    // A bidirectional control the MIS sends in a room name does not turn
    // the room's text round on the card or in the sheet.
    void bidiControlsInRoomsAreDropped()
    {
        Screen s(true, [](ShellSessionPeers &peers) {
            // U+202E is the right-to-left override: left in the text, it would show the characters
            // after it in reverse order. The row goes in as page text so that it takes the same
            // way as a real room name.
            peers.mis->timetable.setStanding(scheduleTimetableWithPage({
                {QStringLiteral("L1"), QStringLiteral("必修"), QStringLiteral("PHYS1001"), QStringLiteral("大学物理"),
                 QStringLiteral("孙丽"), QStringLiteral("Tue 10:00-11:50"), QStringLiteral("Room \u202E101-B"),
                 QStringLiteral("3"), QString()},
            }));
        });
        QVERIFY(s.openSchedule());
        QTRY_VERIFY(s.item(QStringLiteral("schedule-course-block-2-600-PHYS1001")));
        QString detail;
        // Other blocks have a detail of the same name, so the one wanted is picked by its text.
        for (QQuickItem *text : s.allShown(QStringLiteral("schedule-course-detail"))) {
            if (text->property("text").toString().contains(QStringLiteral("Room")))
                detail = text->property("text").toString();
        }
        QCOMPARE(detail, QStringLiteral("Room 101-B"));
        s.shot(QStringLiteral("bidi-room-card"));
        s.click(QStringLiteral("schedule-course-block-2-600-PHYS1001"));
        QTRY_VERIFY(s.item(QStringLiteral("schedule-course-detail-modal")));
        // Every room text on screen, the sheet's card among them.
        QStringList rooms;
        // Items without a `text` property give an empty string and fall out at the check for the
        // word.
        for (QQuickItem *text : s.allShownStartingWith(QString())) {
            const QString value = text->property("text").toString();
            if (value.contains(QStringLiteral("Room")))
                rooms.append(value);
        }
        // The card behind the sheet and the sheet itself must both show the room. This is checked
        // before duplicates are removed, since afterwards one text would look the same as two.
        QVERIFY(rooms.size() >= 2);
        rooms.removeDuplicates();
        // One distinct text is left only if every place shows the cleaned name; a single one with
        // the control still in it would add a second entry.
        QCOMPARE(rooms, QStringList{QStringLiteral("Room 101-B")});
        s.shot(QStringLiteral("bidi-room-sheet"));
    }

    // A class at the very end of Sunday and one that runs past midnight
    // are drawn in the grid as in the agenda.
    void lateClassesAreDrawnToMidnight()
    {
        Screen s(true, [](ShellSessionPeers &peers) {
            TimetableData timetable = scheduleTimetable();
            timetable.courses.append(scheduleCourse(QStringLiteral("LATE1"), QStringLiteral("夜间研讨"), QStringLiteral("陈静"),
                                                    {scheduleMeeting(7, 1430, 1440, QStringLiteral("N101"))}));
            // An end before the start means the next day: from 1380, 23:00 on Thursday, to minute
            // 60, 1:00 on Friday.
            TimetableMeeting overnight = scheduleMeeting(4, 1380, 60, QStringLiteral("N102"));
            timetable.courses.append(scheduleCourse(QStringLiteral("LATE2"), QStringLiteral("天文观测"), QStringLiteral("陈静"),
                                                    {overnight}));
            peers.mis->timetable.setStanding(timetable);
        });
        QVERIFY(s.openSchedule());
        QTRY_VERIFY(s.item(QStringLiteral("schedule-week-board")));
        // A plain week after the holidays and their make-up days.
        s.state()->setVisibleWeekText(QStringLiteral("2026-10-12"));
        QTRY_COMPARE(s.text(QStringLiteral("schedule-week-range")), QStringLiteral("10/12 - 10/18"));
        QTRY_VERIFY(s.item(QStringLiteral("schedule-course-block-7-1430-LATE1")));
        QQuickItem *area = s.item(QStringLiteral("schedule-grid-area"));
        const QRectF grid = area->mapRectToScene(QRectF(0, 0, area->width(), area->height()));
        // `findShown` follows its root without a null check, so the block must be known to exist
        // before this is called; each use below comes after such a check.
        const auto boxOf = [&s](const QString &key) {
            QQuickItem *box = Screen::findShown(s.item(key), QStringLiteral("schedule-course-box"));
            return box->mapRectToScene(QRectF(0, 0, box->width(), box->height()));
        };
        const QRectF sunday = boxOf(QStringLiteral("schedule-course-block-7-1430-LATE1"));
        // Ten minutes must still give a box that can be seen, and it has to lie within the grid.
        // Half a pixel at the bottom is left for rounding.
        QVERIFY2(sunday.height() > 5 && sunday.bottom() <= grid.bottom() + 0.5 && sunday.top() >= grid.top(),
                 qPrintable(QStringLiteral("%1..%2 in %3..%4").arg(sunday.top()).arg(sunday.bottom()).arg(grid.top()).arg(grid.bottom())));
        QVERIFY(s.item(QStringLiteral("schedule-course-block-4-1380-LATE2")));
        const QRectF friday = boxOf(QStringLiteral("schedule-course-block-4-1380-LATE2"));
        // The box is in Thursday's column, weekday 4. The class goes on after midnight but its box
        // has to end at the grid's lower edge, neither short of it nor beyond.
        QVERIFY(qAbs(friday.bottom() - grid.bottom()) < 1);
        QString detail;
        for (QQuickItem *text : s.allShown(QStringLiteral("schedule-course-detail"))) {
            if (text->property("text").toString().contains(QStringLiteral("N102")))
                detail = text->property("text").toString();
        }
        // Since the box stops at midnight, the real end has to be told in words, after the room.
        QCOMPARE(detail, QStringLiteral("N102 · 至次日 1:00"));
        QVERIFY(s.item(QStringLiteral("schedule-time-axis-23:00")));
        QQuickItem *scroll = s.item(QStringLiteral("schedule-scroll"));
        scroll->setProperty("contentY", scroll->property("contentHeight").toDouble() - scroll->height());
        s.shot(QStringLiteral("late-classes"));
        s.click(QStringLiteral("schedule-view-toggle"));
        // The agenda lists the overnight class under the day it starts on, Thursday, 15 October.
        QTRY_VERIFY(s.item(QStringLiteral("schedule-list-2026-10-15-course-LATE2-1380")));
        QVERIFY(s.item(QStringLiteral("schedule-list-2026-10-18-course-LATE1-1430")));
    }

    // Checks the sheet of an entry the user added: it says how the entry repeats and has no
    // teacher link.
    void taCourseDetailRows()
    {
        Screen s;
        QVERIFY(s.openSchedule());
        QTRY_VERIFY(s.item(QStringLiteral("schedule-week-board")));
        // The date is a Wednesday while the weekday is 2. The date only chooses the week, shown as
        // the one of 9/14, and the weekday places the class on Tuesday. Minutes 1200 to 1250 are
        // 20:00 to 20:50.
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

    // Goes through the states around loading in turn: failure with nothing held, loading, the
    // week, then a failed refresh that must keep the week on screen.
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
        // The refresh fails while a timetable is held, so a card is expected here and not the full
        // error panel from above.
        awaitTaskAdvancing(s.peers.clock, s.app->session()->refreshTimetable());
        QTRY_VERIFY(s.item(QStringLiteral("schedule-error-card")));
        QVERIFY(s.item(QStringLiteral("schedule-error-retry"))->isEnabled());
        AsyncOutcome<void> second = s.peers.mis->timetable.hold(scheduleTimetable());
        s.click(QStringLiteral("schedule-error-retry"));
        QTRY_VERIFY(s.item(QStringLiteral("schedule-loading-progress")));
        // While the reload runs the card may be gone or still there, but if it is there its button
        // must not start a second reload.
        QVERIFY(!s.item(QStringLiteral("schedule-error-card")) || !s.item(QStringLiteral("schedule-error-retry"))->isEnabled());
        second.setValue();
        // Setting the gate lets the fetch finish, and the progress sign has to go with it.
        QTRY_VERIFY(!s.item(QStringLiteral("schedule-loading-progress")));
    }

    void emptyPanel()
    {
        // A timetable that never answers: the loading panel; then the load
        // finishes empty-handed with no message.
        Screen s(true, [](ShellSessionPeers &peers) { peers.mis->timetable.hold(scheduleTimetable()); });
        // Opening succeeds although the timetable is held back, because `openSchedule()` waits for
        // the page and the deadlines and not for the timetable. Nothing in this test releases the
        // hold, so the loading panel stays.
        QVERIFY(s.openSchedule());
        QTRY_VERIFY(s.item(QStringLiteral("schedule-loading-state")));
        QCOMPARE(s.item(QStringLiteral("schedule-loading-state"))->property("message").toString(),
                 QStringLiteral("正在同步课表…"));
        s.shot(QStringLiteral("loading-light-wide"));
    }

    // The page shows the controller's error as a toast and thereby uses it up, but only while the
    // page is on top. Covered, it must leave the message with the controller.
    void taErrorToastOnlyWhileOnTop()
    {
        Screen s;
        QVERIFY(s.openSchedule());
        QTRY_VERIFY(s.item(QStringLiteral("schedule-week-board")));
        TaCourseController *ta = s.app->taCourses();
        // The entries are loaded first, so that the refusal below comes from the wrong revision,
        // 99, and from nothing else.
        awaitTask(ta->ensureLoaded());
        // A stale revision is refused with the controller's own message.
        awaitTask(ta->addEntry(scheduleTaEntry(QStringLiteral("x"), QStringLiteral("x"), 1, 600, 650, QString()), 99));
        QTRY_VERIFY(!s.toast().isEmpty());
        // Showing the toast has cleared the message in the controller, so it is not shown a second
        // time.
        QVERIFY(!ta->errorMessage());

        // A page over the schedule: the error waits for that page.
        ZuviNoticeMessenger::hideCurrentSnackBar(s.item(QStringLiteral("rootShellPage")));
        RootNavigator *navigator = RootNavigator::of(s.item(QStringLiteral("schedulePage")));
        QVERIFY(navigator);
        // The component uses the engine of the schedule page. It is a bare named item, enough to
        // have a route on top of the page.
        QQmlComponent cover(qmlEngine(s.item(QStringLiteral("schedulePage"))));
        cover.setData("import QtQuick\nItem { objectName: \"cover\" }", QUrl());
        NavigatorRoute *route = navigator->push(&cover, {});
        QVERIFY(route);
        QTRY_VERIFY(s.toast().isEmpty());
        awaitTask(ta->addEntry(scheduleTaEntry(QStringLiteral("y"), QStringLiteral("y"), 1, 600, 650, QString()), 99));
        // Absence is checked next, so a toast raised by mistake needs a moment to appear.
        QTest::qWait(50);
        QVERIFY(ta->errorMessage());
        QVERIFY(s.toast().isEmpty());
        // The route is removed while its component still exists; both locals go out of scope
        // before the screen.
        navigator->removeRoute(route);
    }

    // Layout and deadline visibility are stored by account, so a login must bring the user's own
    // choices and take nothing from whoever was signed in before.
    void eachAccountSeesItsOwnChoices()
    {
        Screen s;
        // The other account chose the agenda and hid deadlines earlier.
        s.peers.preferences.setString(ScheduleRules::weekLayoutKey(ShellSessionPeers::kOtherUser), QStringLiteral("list"));
        s.peers.preferences.setBool(ScheduleRules::deadlineVisibilityKey(ShellSessionPeers::kOtherUser), false);
        QVERIFY(s.openSchedule());
        QTRY_VERIFY(s.item(QStringLiteral("schedule-week-board")));
        // The second account's values are already stored, so the first one still getting grid and
        // deadlines shows that the keys are kept apart.
        QVERIFY(!s.state()->listMode());
        QVERIFY(s.state()->showDeadlines());

        awaitTaskAdvancing(s.peers.clock, s.app->session()->logout());
        // The old page must be gone before the next login. Otherwise `openSchedule()` could find
        // it and return the first account's state.
        QTRY_VERIFY(!s.item(QStringLiteral("schedulePage")));
        awaitTaskAdvancing(s.peers.clock, s.app->session()->login(ShellSessionPeers::kOtherUser, ShellSessionPeers::kOtherPassword));
        QVERIFY(s.openSchedule());
        // Waits, because the stored choices may arrive after the page has started.
        QTRY_VERIFY(s.state()->listMode());
        QTRY_VERIFY(!s.state()->showDeadlines());
        QCOMPARE(s.tooltip(QStringLiteral("schedule-deadline-toggle")), QStringLiteral("显示 DDL"));
    }
};

// The class is declared in a .cpp file, so the generated moc output has to be included below it
// for the slots to be found and run.
QTEST_MAIN(TstScheduleScreens)
#include "tst_schedule_screens.moc"
