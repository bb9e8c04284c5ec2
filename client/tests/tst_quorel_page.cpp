// The course-site tab on screen (offscreen), over the fake course site.
#ifndef Q_MOC_RUN
#include "support/async_test.h"
#include "support/qml_scene.h"
#include "support/shell_session_fixture.h"
#endif
#include "course_site/pages/quorel_page.h"
#include "course_site/services/moodle_api_exception.h"
#include "course_site/pages/course_page_routes.h"
#include "widgets/root_navigator.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

Q_IMPORT_QML_PLUGIN(Velmira_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_AppServicesPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_ShellCorePlugin)
#include "app/tab_qml_plugins.h"

using namespace velmira;
using namespace velmira::test;

namespace {

// The page is the first page of a real RootNavigator, so whatever it opens brings the depth to 2
// and closing that returns it to 1. makeScene() supplies `session`; `loginRequests` counts how
// often the page asks for a login.
const char *const kScene = R"QML(
import QtQuick
import Velmira.Theme
import Velmira.ShellCore
import Velmira.Quorel

Window {
    id: window
    property var session: null
    property int loginRequests: 0
    width: 1200
    height: 800
    ZuviTheme.theme: AppTheme.light
    RootNavigator {
        objectName: "navigator"
        anchors.fill: parent
        initialPage: Component {
            QuorelPage {
                sessionController: window.session
                onRequestLogin: () => window.loginRequests++
            }
        }
    }
}
)QML";

// One event as the course site reports it, with `due` in Unix seconds. The course id is 5 whatever
// the course name, so events of different courses differ by name alone.
QJsonObject timelineEvent(int id, const QString &name, qint64 due, const QString &course, const QString &type = "assign")
{
    return QJsonObject{{"id", id}, {"name", name}, {"timesort", due}, {"modulename", type},
                       {"course", QJsonObject{{"id", 5}, {"fullname", course}}}};
}

// A null `progress` leaves the key out altogether, which is not the same as a progress of 0.
QJsonObject course(int id, const QString &full, const QString &shortName, QJsonValue progress = QJsonValue())
{
    QJsonObject c{{"id", id}, {"fullname", full}, {"shortname", shortName}, {"categoryname", "2026 春季"}};
    if (!progress.isNull())
        c.insert("progress", progress);
    return c;
}

// `instance` is the id plus 1000 (module 21 has instance 1021), so mixing up the two would show in
// an address. Without a `url` the key is left out, and an expected address such as
// /mod/forum/view.php?id=11 has to be built from the module's type and id.
QJsonObject module(int id, const QString &modname, const QString &name, QJsonArray contents = {},
                   QJsonArray dates = {}, const QString &url = {})
{
    QJsonObject m{{"id", id}, {"instance", id + 1000}, {"modname", modname}, {"name", name},
                  {"contents", contents}, {"dates", dates}};
    if (!url.isEmpty())
        m.insert("url", url);
    return m;
}

QJsonArray sampleContents()
{
    // Built from local time, so it reads as 23:59 on 12 March in whatever zone the test runs.
    // Submissions open 604800 seconds, that is 7 days, earlier.
    const qint64 due = QDateTime(QDate(2026, 3, 12), QTime(23, 59), Qt::LocalTime).toSecsSinceEpoch();
    // Three sections: one with two modules, one with six of different types, one empty. The rows
    // of modulesOpenTheirPages_data() address modules by their position here, so the mediasite
    // module must stay at section 1, index 3; reordering or inserting modules means changing those
    // rows too.
    return QJsonArray{
        QJsonObject{{"id", 1}, {"section", 0}, {"name", "课程概况"},
                    {"modules", QJsonArray{module(11, "forum", "课程公告"),
                                           module(12, "resource", "教学大纲.pdf",
                                                  QJsonArray{QJsonObject{{"fileurl", ShellSessionPeers::kSite
                                                      + "/webservice/pluginfile.php/3/mod_resource/content/1/"
                                                        "syllabus.pdf?forcedownload=1&token=tok-1"}}})}}},
        QJsonObject{{"id", 2}, {"section", 1}, {"name", "第一章 函数与极限"},
                    {"modules", QJsonArray{module(21, "assign", "习题一", {},
                                                  QJsonArray{QJsonObject{{"dataid", "allowsubmissionsfromdate"},
                                                                         {"timestamp", due - 604800}},
                                                             QJsonObject{{"dataid", "duedate"}, {"timestamp", due}}}),
                                           module(22, "folder", "课件"), module(23, "url", "参考网站"),
                                           module(24, "mediasite", "第一讲录像"), module(25, "page", "学习指南"),
                                           module(26, "quiz", "小测一")}}},
        QJsonObject{{"id", 3}, {"section", 2}, {"name", "第二章 导数"}, {"modules", QJsonArray{}}},
    };
}

} // namespace

// Each test gets a fresh fake site and a logged-in session from init(), then calls makeScene()
// itself, so it can store preferences or change the site's events before the page exists. Tests
// act through clicks or through the page's state object, and check both that state and the visible
// items.
class TestQuorelPage : public QObject {
    Q_OBJECT

    std::unique_ptr<ShellSessionPeers> m_peers;
    // Declared between the peers and the scene because members are destroyed in reverse order: the
    // scene holds a plain pointer to the session, and the session works with the peers. cleanup()
    // follows the same order.
    std::unique_ptr<AppSessionController> m_session;
    QmlScene m_scene;
    // The handlers set in init() read these containers at every call, so assigning to them in the
    // middle of a test changes the site's next answer without registering anything again.
    QJsonArray m_courses;
    QHash<qint64, QJsonArray> m_contents;
    // Course ids whose contents the site refuses.
    QSet<qint64> m_refused;

    // Looked up anew on every call, so no pointer outlives a scene. state() dereferences the
    // result unchecked and therefore needs makeScene() to have run.
    QQuickItem *page() const { return m_scene.item("quorelPage"); }
    QuorelPageState *state() const { return page()->property("pageState").value<QuorelPageState *>(); }
    RootNavigator *navigator() const { return qobject_cast<RootNavigator *>(m_scene.item("navigator")); }
    // Gives null when no visible item has that name, so the tests use it to check absence as well
    // as presence.
    QQuickItem *shown(const char *name) const { return m_scene.visibleItem(QString::fromUtf8(name)); }
    // The shown item of that name nearest the top of the window.
    QQuickItem *topmost(const char *name) const
    {
        // Cards of a list share one object name, and the order in which they are found need not be
        // the order on screen, so positions are compared in window coordinates. Hidden items and
        // items outside a window are skipped; at equal heights the first one found wins.
        QQuickItem *best = nullptr;
        for (QQuickItem *candidate : m_scene.items(QString::fromUtf8(name))) {
            if (!candidate->isVisible() || !candidate->window())
                continue;
            if (!best || candidate->mapToScene({}).y() < best->mapToScene({}).y())
                best = candidate;
        }
        return best;
    }
    // Sets the window's height back to 800 as well, so a test that wants another height must set
    // it afterwards. The wait is needed because the page takes over the window's width some time
    // after the resize call.
    void resize(int width)
    {
        m_scene.window->resize(width, 800);
        QTRY_COMPARE(page()->width(), qreal(width));
    }
    void shoot(const QString &name)
    {
        QVERIFY(!m_scene.screenshot("quorel-" + name + ".png").isEmpty());
    }

    // Call this after setting up whatever the page should find when it is created, and before
    // using page() or state().
    void makeScene()
    {
        m_scene = makeQmlScene(kScene, {{"session", QVariant::fromValue(static_cast<QObject *>(m_session.get()))}});
        QVERIFY(m_scene);
        QTRY_VERIFY(page());
        // The source can be set only now, since the state is reached through the page. It hands
        // out the peers' in-memory store, whose contents and write count a test can inspect.
        state()->setPreferencesSource([this]() -> QCoro::Task<PreferenceStore *> { co_return &m_peers->preferences; });
    }

private slots:
    // Runs once before the first window is made, as Qt Quick settles on its rendering backend with
    // the first window.
    void initTestCase() { useSoftwareRendering(); }

    // The site's answers and events are in place before the login, so anything the session loads
    // while logging in already meets them.
    void init()
    {
        m_peers = std::make_unique<ShellSessionPeers>();
        m_refused.clear();
        // The three courses differ where the page has to choose: an ordinary one with 66 percent,
        // one without a short name and with a progress beyond 100, and one without any progress.
        m_courses = QJsonArray{course(5, "高等数学 A", "MATH101", 66), course(6, "大学物理", "", 120),
                               course(7, "线性代数", "LA")};
        // Courses 6 and 7 exist but have no sections, which gives the empty state of an opened
        // course, as opposed to a failed one.
        m_contents = {{5, sampleContents()}, {6, QJsonArray{}}, {7, QJsonArray{}}};
        m_peers->site.onFunction("core_enrol_get_users_courses",
                                 [this](const FakeCourseSite::RestCall &, const FakeCourseSite::User &) {
                                     return QJsonValue(m_courses);
                                 });
        m_peers->site.onFunction("core_course_get_contents",
                                 [this](const FakeCourseSite::RestCall &call, const FakeCourseSite::User &) {
                                     const qint64 id = call.field("courseid").toLongLong();
                                     // The refusal is an ordinary answer carrying Moodle's error
                                     // object, not an HTTP failure. Reloading a refused course
                                     // finishes while the test's clock stands still, so it is not
                                     // put off for a retry as the scripted 503 is.
                                     if (m_refused.contains(id))
                                         return QJsonValue(QJsonObject{{"exception", "moodle_exception"},
                                                                       {"errorcode", "invalidrecord"},
                                                                       {"message", "找不到数据记录"}});
                                     return QJsonValue(m_contents.value(id));
                                 });
        // Due times are relative to now, because fixed dates would drift from one date filter into
        // another. One event is an hour overdue; the others are due in 3 hours, 4 days and 20
        // days.
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        m_peers->site.setTimelineEvents({timelineEvent(1, "实验报告", now + 3 * 3600, "大学物理"),
                                         timelineEvent(2, "习题一", now + 4 * 86400, "高等数学 A"),
                                         timelineEvent(3, "讨论：极限", now - 3600, "高等数学 A", "forum"),
                                         timelineEvent(4, "期中测验", now + 20 * 86400, "线性代数", "quiz")});
        m_session = m_peers->makeSession();
        awaitTask(m_session->login(ShellSessionPeers::kUser, ShellSessionPeers::kPassword));
        // Some tests count requests or look at the busy state, so work still running after the
        // login has to end first.
        QTRY_VERIFY(!m_session->isBusy());
    }

    // The scene goes first because it points to the session, and the peers go last because the
    // session uses them.
    void cleanup()
    {
        m_scene = {};
        m_session.reset();
        m_peers.reset();
    }

    void layoutFollowsThePageWidth()
    {
        makeScene();
        // 980 is the narrowest width with the fixed navigation pane; at 979 the page changes to
        // the compact bar with a navigation button. The timeline's own refresh button needs more
        // room: it is absent at 980 and present at 1100.
        resize(980);
        QVERIFY(shown("quorel-desktop-navigation-pane"));
        QVERIFY(shown("quorel-desktop-top-bar"));
        QVERIFY(!shown("quorel-top-bar-navigation-button"));
        QVERIFY(!shown("timeline-desktop-refresh"));
        resize(979);
        QVERIFY(!shown("quorel-desktop-navigation-pane"));
        QVERIFY(shown("quorel-compact-top-bar"));
        // Medium: the navigation button first; compact: last.
        QQuickItem *button = shown("quorel-top-bar-navigation-button");
        QVERIFY(button);
        QQuickItem *filter = shown("quorel-timeline-filter-control");
        QVERIFY(button->mapToScene({}).x() < filter->mapToScene({}).x());
        shoot("timeline-medium");
        resize(600);
        // Looked up again after the resize, since the bar for this width may hold a different item
        // under the same name.
        button = shown("quorel-top-bar-navigation-button");
        QVERIFY(button->mapToScene({}).x() > shown("quorel-timeline-sort-control")->mapToScene({}).x());
        shoot("timeline-compact");
        resize(1100);
        QVERIFY(shown("timeline-desktop-refresh"));
        shoot("timeline-wide");
    }

    void drawerTapOnTheCurrentSectionOnlyClosesIt()
    {
        makeScene();
        resize(700);
        m_scene.click(shown("quorel-top-bar-navigation-button"));
        QTRY_VERIFY(shown("quorel-timeline-navigation-item"));
        QObject *drawer = m_scene.object("quorel-navigation-drawer");
        QVERIFY(drawer);
        // The drawer's entry is already visible while the drawer slides in. Waiting for `opened`
        // keeps the click from aiming at a moving item.
        QTRY_VERIFY(drawer->property("opened").toBool());
        shoot("drawer-open");
        m_scene.click(shown("quorel-timeline-navigation-item"));
        QTRY_VERIFY(!shown("quorel-timeline-navigation-item"));
        // The entry tapped belongs to the section already shown, so neither the section nor the
        // number of open pages may change.
        QCOMPARE(state()->section(), QuorelSection::dashboard);
        QCOMPARE(navigator()->depth(), 1);
    }

    void refreshWaitsForBusyAndSkipsAnnouncements()
    {
        makeScene();
        state()->setSection(int(QuorelSection::sitePagesAnnouncements));
        QQuickItem *refresh = nullptr;
        QTRY_VERIFY((refresh = shown("quorelAppBarRefresh")));
        QVERIFY(refresh->isEnabled());
        // The button is enabled on the announcements section, yet refreshing there must send
        // nothing. The request count is taken first and compared after a short pause, as there is
        // no event to wait for.
        const qsizetype calls = m_peers->site.restCalls().size();
        state()->refreshCurrentSection();
        QTest::qWait(50);
        QCOMPARE(m_peers->site.restCalls().size(), calls);

        // Only the timetable loads: the course-site refresh still waits.
        AsyncOutcome<void> gate = m_peers->mis->timetable.hold(sampleTimetable("s", "2026 春", "高等数学"));
        // Kept in a variable instead of awaited: the answer is held until the gate opens below, so
        // waiting here would block. In between, the session stays busy and the button's state can
        // be checked.
        auto loading = m_session->refreshTimetable();
        QTRY_VERIFY(m_session->isLoadingTimetable());
        QVERIFY(!refresh->isEnabled());
        gate.setValue();
        awaitTask(std::move(loading));
        QTRY_VERIFY(refresh->isEnabled());
    }

    void timelineStatesAndPreferences()
    {
        // The spelling matters: this has a small "d" where the stored form, as in "next30Days",
        // has a capital one. It must be ignored in favour of `all`, while the valid sort mode
        // beside it is still taken over.
        m_peers->preferences.setString(QuorelPageState::kDateFilterKey, "next7days");
        m_peers->preferences.setString(QuorelPageState::kSortModeKey, "byCourses");
        makeScene();
        awaitTask(state()->restoreDashboardPreferences());
        // Only the exact member name counts.
        QCOMPARE(state()->dateFilter(), TimelineDateFilter::all);
        QCOMPARE(state()->sortMode(), TimelineSortMode::byCourses);
        awaitTask(m_session->refreshTimeline());
        QTRY_VERIFY(shown("quorelTimelineCard"));

        // Choosing the mode already in force must not write to the store; the count before and
        // after shows it.
        const int writes = m_peers->preferences.writeCount();
        state()->updateSortMode(int(TimelineSortMode::byCourses));
        QTest::qWait(20);
        QCOMPARE(m_peers->preferences.writeCount(), writes);
        // A real change stores both settings: the filter key, which still held the unusable
        // "next7days", becomes "all" although the filter was not touched.
        state()->updateSortMode(int(TimelineSortMode::byDates));
        QTRY_COMPARE(m_peers->preferences.getString(QuorelPageState::kSortModeKey), QString("byDates"));
        QCOMPARE(m_peers->preferences.getString(QuorelPageState::kDateFilterKey), QString("all"));

        state()->updateDateFilter(int(TimelineDateFilter::next30Days));
        QTRY_COMPARE(m_peers->preferences.getString(QuorelPageState::kDateFilterKey), QString("next30Days"));
        state()->updateDateFilter(int(TimelineDateFilter::overdue));
        // Of the four events from init() one is overdue, yet two rows are expected: the model
        // holds other rows besides the events, which is also why 2500 events give a count above
        // 2500 in the long timeline test.
        QCOMPARE(state()->timelineModel()->count(), 2);

        m_peers->site.setTimelineEvents({});
        awaitTask(m_session->refreshTimeline());
        QTRY_VERIFY(shown("quorelTimelineEmpty"));
        // A scripted answer is used up by one request, after which the standing answer applies
        // again. A 403 ends the refresh at once; a 503, which is retried for course contents,
        // would leave a wait on a clock that nothing moves here.
        m_peers->site.scriptFunction("core_calendar_get_action_events_by_timesort",
                                     {FakeCourseSite::Scripted::httpStatus(403)});
        awaitTask(m_session->refreshTimeline());
        QTRY_VERIFY(shown("quorelTimelineError"));
    }

    void tappingACardOpensTheDetailWithTheItem()
    {
        makeScene();
        awaitTask(m_session->refreshTimeline());
        QQuickItem *card = nullptr;
        // The topmost card is the forum event due an hour ago, as it comes before the one due in 3
        // hours. The click then has a known item to find on the opened page.
        QTRY_VERIFY((card = topmost("quorelTimelineCard")));
        m_scene.click(card);
        QTRY_COMPARE(navigator()->depth(), 2);
        QCOMPARE(navigator()->routeNames(), QStringList{course_page_routes::kTimelineDetailRoute});
        const auto inputs = course_page_routes::timelineDetailInputs(navigator()->currentPage());
        QVERIFY(inputs);
        QCOMPARE(inputs->item.name, QString("讨论：极限"));
        QCOMPARE(inputs->controller, m_session.get());
        // Opened from a card, the detail page starts blank: no detail loaded beforehand, no draft
        // text, no files and no request to open the file picker.
        QVERIFY(!inputs->initialDetail && inputs->initialOnlineText.isEmpty() && !inputs->openFilePicker
                && inputs->initialFiles.empty());
        m_scene.click(shown("detailBack"));
        QTRY_COMPARE(navigator()->depth(), 1);
        QCOMPARE(state()->section(), QuorelSection::dashboard);
    }

    void longTimelineMakesOnlyTheCardsInView()
    {
        QList<QJsonObject> events;
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        // One event every 30 minutes, starting 10 minutes from now, spreads 2500 events over about
        // 52 days and nine course names.
        for (int i = 0; i < 2500; ++i)
            events.append(timelineEvent(i + 1, QString("作业 %1").arg(i), now + 600 + i * 1800, QString("课程 %1").arg(i % 9)));
        m_peers->site.setTimelineEvents(events);
        makeScene();
        awaitTask(m_session->refreshTimeline(), 60000);
        QTRY_VERIFY(shown("quorelTimelineCard"));
        QVERIFY(state()->timelineModel()->count() > 2500);
        // The model knows every event, but the view may create cards just for the part on screen
        // and a margin around it. The bound of 40 would be broken at once by a view that builds
        // the whole list.
        QVERIFY2(m_scene.items("quorelTimelineCard").size() < 40,
                 qPrintable(QString::number(m_scene.items("quorelTimelineCard").size())));
        // Other news of the session keep the list where the user scrolled it.
        QQuickItem *list = shown("quorelTimelineList");
        list->setProperty("contentY", 5000.0);
        // Read back instead of assuming 5000, in case the list adjusts the value. Refreshing the
        // courses must then not rebuild the timeline, which would lose the position.
        const qreal scrolled = list->property("contentY").toReal();
        awaitTask(m_session->refreshCourses());
        QTest::qWait(50);
        QCOMPARE(list->property("contentY").toReal(), scrolled);
    }

    void myCoursesListAndActiveCourse()
    {
        makeScene();
        resize(1200);
        awaitTask(m_session->refreshCourses());
        state()->setMyCoursesExpanded(true);
        QTRY_VERIFY(shown("quorel-my-courses-content"));
        QTRY_VERIFY(shown("quorelCourseCard6"));
        // A course without a short name is listed under its full name.
        QVERIFY(shown("quorelCourseItem6"));
        QCOMPARE(state()->courses().at(1).toMap().value("navigationLabel").toString(), QString("大学物理"));
        // The text shows the site's figure as it came, 120 percent, while the fraction for the bar
        // stops at 1.0.
        QCOMPARE(state()->courses().at(1).toMap().value("progressText").toString(), QString("进度：120%"));
        QCOMPARE(state()->courses().at(1).toMap().value("progressFraction").toDouble(), 1.0);

        m_scene.click(shown("quorelCourseCard5"));
        QTRY_VERIFY(shown("quorelSectionCard0"));
        QCOMPARE(state()->activeCourseSubtitle(), QString("我的课程 · 章节 3"));
        // Sections 0 and 1 start open, 2 closed.
        QTRY_VERIFY(shown("quorelModuleTile0_0"));
        QVERIFY(shown("quorelModuleTile1_0"));
        QVERIFY(shown("quorelModuleDueBadge"));
        QQuickItem *third = shown("quorelSectionCard2");
        QVERIFY(third);
        // The collapsible parts share their object names across cards, so the body is searched for
        // inside this one card.
        QVERIFY(!third->findChild<QQuickItem *>("zuviCollapsibleBody")->isVisible());

        // Closing the group keeps the course; opening it shows the list.
        QQuickItem *groupHeader = shown("quorelMyCoursesGroup")->findChild<QQuickItem *>("zuviCollapsibleHeader");
        QVERIFY(groupHeader);
        m_scene.click(groupHeader);
        QTRY_VERIFY(!state()->myCoursesExpanded());
        QVERIFY(!shown("quorelCourseItem5"));
        QVERIFY(state()->hasActiveCourse());
        // Going to another section and back keeps the course as well. Its three sections are
        // checked at once, without waiting, so they must have been kept and not loaded again.
        state()->setSection(int(QuorelSection::dashboard));
        state()->setSection(int(QuorelSection::myCourses));
        QVERIFY(state()->hasActiveCourse());
        QCOMPARE(state()->activeCourseSections().size(), size_t(3));
        m_scene.click(groupHeader);
        QTRY_VERIFY(state()->myCoursesExpanded());
        QVERIFY(!state()->hasActiveCourse());
        QCOMPARE(state()->section(), QuorelSection::myCourses);
        QTRY_VERIFY(shown("quorelCourseCard5"));
    }

    // The active course shown inside the tab, scrolled to its end, ends
    // above the floating assistant button's resting place in the bottom
    // corner (56 square, 10 from the edges).
    void activeCourseEndsClearOfTheAssistantButton()
    {
        makeScene();
        resize(1200);
        // A low window makes the course's content taller than its view; without overflow there
        // would be no end to scroll to. It has to follow resize(), which sets the height to 800.
        m_scene.window->setHeight(420);
        awaitTask(m_session->refreshCourses());
        state()->setMyCoursesExpanded(true);
        QTRY_VERIFY(shown("quorelCourseCard5"));
        m_scene.click(shown("quorelCourseCard5"));
        QTRY_VERIFY(shown("quorelSectionCard2"));
        QQuickItem *flick = shown("quorel-my-courses-content");
        QVERIFY(flick);
        QTRY_VERIFY(flick->property("contentHeight").toDouble() > flick->height());
        // The furthest scroll position is the content's height minus the view's height.
        flick->setProperty("contentY", flick->property("contentHeight").toDouble() - flick->height());
        QTest::qWait(50);
        QQuickItem *last = shown("quorelSectionCard2");
        const double end = last->mapToScene(QPointF(0, last->height())).y();
        // With a height of 420 the button's top edge lies at 420 - 10 - 56 = 354, so the last card
        // may reach down to 354 at most.
        const double buttonTop = m_scene.window->height() - 10 - 56;
        QVERIFY2(end <= buttonTop, qPrintable(QStringLiteral("%1 against %2").arg(end).arg(buttonTop)));
    }

    void laterCourseWinsOverAnEarlierLoad()
    {
        makeScene();
        awaitTask(m_session->refreshCourses());
        // Course A's first answer is a passing failure: its retry waits on the
        // test's clock while course B opens and loads.
        for (const bool refuseA : {false, true}) {
            m_refused.clear();
            // Used up by course A's first request. B's request and A's retry then get the standing
            // answer from init().
            m_peers->site.scriptFunction("core_course_get_contents", {FakeCourseSite::Scripted::httpStatus(503)});
            state()->openCourseInline(5);
            // The pending delay proves that A has failed once and is waiting, so B is certain to
            // open in between.
            QTRY_COMPARE(m_peers->clock.pendingDelays(), 1);
            awaitTask(state()->openCourseInlineTask(m_session->courses().at(1)));
            QCOMPARE(state()->activeCourseId(), 6);
            QVERIFY(!state()->activeCourseLoading());
            // Refused only now, with B loaded and A still waiting, so that the refusal meets A's
            // retry.
            if (refuseA)
                m_refused.insert(5);
            const qsizetype calls = m_peers->site.restCallsOf("core_course_get_contents").size();
            m_peers->clock.advance(std::chrono::milliseconds(400));
            // Confirms that the retry was really sent; without it the checks below would hold
            // simply because nothing happened.
            QTRY_COMPARE(m_peers->site.restCallsOf("core_course_get_contents").size(), calls + 1);
            QTest::qWait(100);
            // A's late result or failure changes nothing of B.
            QCOMPARE(state()->activeCourseId(), 6);
            // A has three sections and B none, so any section found here would have come from A.
            QVERIFY(state()->activeCourseSections().empty());
            QCOMPARE(state()->activeCourseError(), QString());
            QVERIFY(!state()->activeCourseLoading());
        }
        QTRY_VERIFY(shown("quorelActiveCourseEmpty"));

        m_refused.insert(6);
        awaitTask(state()->reloadActiveCourseTask());
        QCOMPARE(state()->activeCourseError(), QuorelPageState::kContentLoadFailed);
        QTRY_VERIFY(shown("quorelActiveCourseError"));
    }

    // `section` and `moduleIndex` are positions in sampleContents(). `fileActions` and `actionUrl`
    // matter for mirrored web pages alone, and the folder row leaves `url` empty because that page
    // is checked by its course and module ids.
    void modulesOpenTheirPages_data()
    {
        QTest::addColumn<int>("section");
        QTest::addColumn<int>("moduleIndex");
        QTest::addColumn<QString>("pageName");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("fileActions");
        QTest::addColumn<QString>("actionUrl");
        const QString site = ShellSessionPeers::kSite;
        QTest::newRow("forum") << 0 << 0 << "TimelineDetailPage" << "课程公告" << "/mod/forum/view.php?id=11"
                               << false << "";
        // The file's address differs from the one the site sent: the /webservice part and the
        // token parameter are gone, while forcedownload=1 stays. The token is a login credential
        // and must not travel on in a page's address.
        QTest::newRow("resource") << 0 << 1 << "webMirrorPage" << "教学大纲.pdf" << "/mod/resource/view.php?id=12"
                                  << true << site + "/pluginfile.php/3/mod_resource/content/1/syllabus.pdf?forcedownload=1";
        QTest::newRow("assign") << 1 << 0 << "TimelineDetailPage" << "习题一" << "/mod/assign/view.php?id=21"
                                << false << "";
        QTest::newRow("folder") << 1 << 1 << "FolderDetailPage" << "课件" << "" << false << "";
        QTest::newRow("url") << 1 << 2 << "webMirrorPage" << "参考网站" << "/mod/url/view.php?id=23" << false << "";
        QTest::newRow("mediasite") << 1 << 3 << "TimelineDetailPage" << "第一讲录像"
                                   << "/mod/mediasite/view.php?id=24" << false << "";
        QTest::newRow("page") << 1 << 4 << "webMirrorPage" << "学习指南" << "/mod/page/view.php?id=25" << false << "";
        QTest::newRow("quiz") << 1 << 5 << "webMirrorPage" << "小测一" << "/mod/quiz/view.php?id=26" << false << "";
    }
    void modulesOpenTheirPages()
    {
        QFETCH(int, section);
        QFETCH(int, moduleIndex);
        QFETCH(QString, pageName);
        QFETCH(QString, title);
        QFETCH(QString, url);
        QFETCH(bool, fileActions);
        QFETCH(QString, actionUrl);
        makeScene();
        awaitTask(m_session->refreshCourses());
        awaitTask(state()->openCourseInlineTask(m_session->courses().at(0)));
        state()->openCourseModule(section, moduleIndex);
        QTRY_COMPARE(navigator()->depth(), 2);
        QQuickItem *opened = navigator()->currentPage();
        QCOMPARE(opened->objectName(), pageName);
        QCOMPARE(opened->property("title").toString(), title);
        // Each kind of page carries its input differently: mirrored pages as plain properties, the
        // folder and detail pages as typed inputs read back through course_page_routes.
        if (pageName == "webMirrorPage") {
            QCOMPARE(opened->property("url").toString(), url);
            QCOMPARE(opened->property("showFileActions").toBool(), fileActions);
            QCOMPARE(opened->property("actionUrl").toString(), actionUrl);
        } else if (pageName == "FolderDetailPage") {
            const auto inputs = course_page_routes::folderDetailInputs(opened);
            QVERIFY(inputs);
            QCOMPARE(inputs->course.id, 5);
            QCOMPARE(inputs->module.id, 22);
        } else {
            const auto inputs = course_page_routes::timelineDetailInputs(opened);
            QVERIFY(inputs);
            QCOMPARE(inputs->item.url, url);
            QCOMPARE(inputs->item.courseName, QString("高等数学 A"));
        }
        // Closing it leaves the tab as it was.
        navigator()->popPage();
        QTRY_COMPARE(navigator()->depth(), 1);
        QCOMPARE(state()->activeCourseId(), 5);
    }

    void announcementOpensTheForumItem()
    {
        makeScene();
        state()->setSection(int(QuorelSection::sitePagesAnnouncements));
        QQuickItem *button = nullptr;
        QTRY_VERIFY((button = shown("quorelOpenAnnouncementForum")));
        m_scene.click(button);
        QTRY_COMPARE(navigator()->depth(), 2);
        const auto inputs = course_page_routes::timelineDetailInputs(navigator()->currentPage());
        QVERIFY(inputs);
        // The item does not come from the timeline. Its id is the negative of the forum's module
        // id in the address, which keeps it apart from the positive ids of the events.
        QCOMPARE(inputs->item.id, -78);
        QCOMPARE(inputs->item.url, ShellSessionPeers::kSite + "/mod/forum/view.php?id=78");
    }

    void sitePageRefreshMakesAFreshPanel()
    {
        makeScene();
        state()->setSection(int(QuorelSection::sitePagesBadges));
        QCOMPARE(state()->sitePagePath(), QString("/badges/view.php?type=1"));
        // A changed key is what shows that the panel is made anew. The reload count is kept per
        // section, so refreshing badges must leave the one for tags at 0.
        const QString before = state()->mirrorKey();
        state()->refreshCurrentSection();
        QVERIFY(state()->mirrorKey() != before);
        QCOMPARE(state()->mirrorReloadCount(QuorelSection::sitePagesBadges), 1);
        QCOMPARE(state()->mirrorReloadCount(QuorelSection::sitePagesTags), 0);
    }

    // Pictures of every state the developers look at, wide and compact.
    void pictures_data()
    {
        QTest::addColumn<int>("width");
        QTest::newRow("wide") << 1200;
        QTest::newRow("compact") << 600;
    }
    // The steps build on one another, from timeline to courses to logout, so moving one changes
    // what the later pictures show. Each picture waits for an item typical of its state, so that
    // it is not taken too early.
    void pictures()
    {
        QFETCH(int, width);
        const QString tag = width >= 980 ? "-wide" : "-compact";
        makeScene();
        resize(width);
        awaitTask(m_session->refreshTimeline());
        QTRY_VERIFY(shown("quorelTimelineCard"));
        shoot("timeline-by-date" + tag);
        state()->updateSortMode(int(TimelineSortMode::byCourses));
        QTRY_VERIFY(shown("quorelTimelineCard"));
        shoot("timeline-by-course" + tag);
        m_peers->site.setTimelineEvents({});
        awaitTask(m_session->refreshTimeline());
        QTRY_VERIFY(shown("quorelTimelineEmpty"));
        shoot("timeline-empty" + tag);
        m_peers->site.scriptFunction("core_calendar_get_action_events_by_timesort",
                                     {FakeCourseSite::Scripted::httpStatus(403)});
        awaitTask(m_session->refreshTimeline());
        QTRY_VERIFY(shown("quorelTimelineError"));
        shoot("timeline-error" + tag);
        // A request that gets no answer holds the page in its loading state. It is started through
        // the state without awaiting anything, as the refresh would not end.
        m_peers->site.scriptFunction("core_calendar_get_action_events_by_timesort",
                                     {FakeCourseSite::Scripted::silence()});
        state()->refreshTimeline();
        QTRY_VERIFY(shown("quorelTimelineProgress"));
        shoot("timeline-loading" + tag);

        awaitTask(m_session->refreshCourses());
        state()->setMyCoursesExpanded(true);
        QTRY_VERIFY(shown("quorelCourseCard5"));
        shoot("courses-listed" + tag);
        awaitTask(state()->openCourseInlineTask(m_session->courses().at(0)));
        QTRY_VERIFY(shown("quorelModuleTile1_0"));
        shoot("course-sections" + tag);
        if (width < 980) {
            QVERIFY(shown("quorel-my-courses-navigation-button"));
            QCOMPARE(shown("quorelAppBarTitle")->property("text").toString(), QString("我的课程"));
        } else {
            // No app bar on a wide "我的课程".
            QVERIFY(!shown("quorelAppBar"));
        }
        m_refused.insert(5);
        awaitTask(state()->reloadActiveCourseTask());
        QTRY_VERIFY(shown("quorelActiveCourseError"));
        shoot("course-failed" + tag);
        m_peers->site.scriptFunction("core_course_get_contents", {FakeCourseSite::Scripted::silence()});
        state()->reloadActiveCourse();
        QTRY_VERIFY(shown("quorelActiveCourseProgress"));
        shoot("course-loading" + tag);

        // Leaves the opened course for the list of courses, where the failed, empty and loading
        // states of that list appear.
        state()->setMyCoursesExpanded(true);
        m_peers->site.scriptFunction("core_enrol_get_users_courses", {FakeCourseSite::Scripted::httpStatus(403)});
        awaitTask(m_session->refreshCourses());
        QTRY_VERIFY(shown("quorelCoursesError"));
        shoot("courses-failed" + tag);
        // The handler from init() reads this list at the next request, so the site now reports an
        // account without courses.
        m_courses = {};
        awaitTask(m_session->refreshCourses());
        QTRY_VERIFY(shown("quorelCoursesEmpty"));
        shoot("courses-empty" + tag);
        m_peers->site.scriptFunction("core_enrol_get_users_courses", {FakeCourseSite::Scripted::silence()});
        state()->refreshCourses();
        QTRY_VERIFY(shown("quorelCoursesProgress"));
        shoot("courses-loading" + tag);

        state()->setSection(int(QuorelSection::sitePagesAnnouncements));
        QTRY_VERIFY(shown("quorelOpenAnnouncementForum"));
        shoot("announcements" + tag);
        awaitTask(m_session->logout());
        QTRY_VERIFY(shown("quorelLoginButton"));
        shoot("logged-out" + tag);
    }

    void loggedOutPanelAsksForLogin()
    {
        makeScene();
        awaitTask(m_session->logout());
        QQuickItem *button = nullptr;
        QTRY_VERIFY((button = shown("quorelLoginButton")));
        // The page does not log in by itself: a click raises one request, which the surrounding
        // window has to act on.
        m_scene.click(button);
        QTRY_COMPARE(m_scene.window->property("loginRequests").toInt(), 1);
    }
};

QTEST_MAIN(TestQuorelPage)
#include "tst_quorel_page.moc"
