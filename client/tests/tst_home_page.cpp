// The home tab on screen: its timetable check, pull, clock, tiles and study
// panel over a signed-in main-window session, and screenshots of its states.

// moc cannot parse the coroutine headers; it needs none of their types.
#ifndef Q_MOC_RUN
#include "support/async_test.h"
#include "support/fake_text_scale.h"
#include "support/qml_scene.h"
#include "support/schedule_fixture.h"
#include "support/shell_session_fixture.h"
#endif
#include "config/app_config.h"
#include "home/pages/home_page.h"
#include "pages/shell_environment.h"
#include "user/pages/student_ecard_page.h"
#include "platform/multi_window.h"
#include "assistant/services/ai_assistant_service.h"
#include "assistant/services/assistant_context_coordinator.h"
#include "assistant/services/assistant_local_stores.h"
#include "services/official_url_policy.h"
#include "study/services/study_window_manager.h"
#include "course_site/pages/course_page_routes.h"
#include "assistant/state/ai_assistant_controller.h"
#include "support/study_window_answerer.h"
#include "assistant/widgets/assistant_context_scope.h"
#include "timetable/state/ta_course_controller.h"
#include "widgets/root_navigator.h"

#include <QNetworkProxy>
#include <QTemporaryDir>
#ifdef VELMIRA_HOME_PAGE_ENGINE
#include "support/web_engine_test.h"
#endif
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

#include <memory>

// Static QML modules can be imported only when their plugins are linked in. These macros pull them
// in for the scene below and for the pages it opens.
Q_IMPORT_QML_PLUGIN(Velmira_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_MotionPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_ShellCorePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_AssistantScopesPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_AppServicesPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_PickersPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_WebPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_AcademicCalendarPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_CoursePagesPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_CoursePageRoutesPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_UserPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_AvatarStagePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_HomePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_CampusPlugin)

using namespace velmira;
using velmira::test::awaitTask;
using velmira::test::awaitTaskAdvancing;
using velmira::test::campusInstant;
using velmira::test::FakeTextScale;
using velmira::test::makeQmlScene;
using velmira::test::QmlScene;
using velmira::test::ShellSessionPeers;

namespace {

// A window with a real navigator whose first page is the home tab, so opened pages can be followed
// by the navigator's depth. The three callbacks the shell would supply only count their calls
// here; calls() reads the counters by name. The fixture finds items by their objectName, so
// "navigator" and "page" must keep theirs.
const char *const kScene = R"QML(
import QtQuick
import Velmira.Theme
import Velmira.ShellCore
import Velmira.AssistantScopes
import Velmira.Home

Window {
    id: window
    property var session: null
    property var environment: null
    property var assistant: null
    property bool dark: false
    property int quorelCalls: 0
    property int scheduleCalls: 0
    property int userCalls: 0
    width: 1200
    height: 900
    ZuviTheme.theme: dark ? AppTheme.dark : AppTheme.light

    RootNavigator {
        objectName: "navigator"
        anchors.fill: parent
        AssistantContextScope.assistantController: window.assistant
        initialPage: Component {
            HomePage {
                objectName: "page"
                session: window.session
                environment: window.environment
                openQuorel: () => { window.quorelCalls += 1 }
                openSchedule: () => { window.scheduleCalls += 1 }
                openUser: () => { window.userCalls += 1 }
            }
        }
    }
}
)QML";

// A user's message with a study context of the question type; the study panel shows such a text as
// recent activity.
AssistantStoredMessage question(const QString &text)
{
    AssistantStoredMessage message;
    message.role = QStringLiteral("user");
    message.content = text;
    message.studyContext =
        AssistantStudyMessageContext{AssistantStudyEntryType::question, {1}, QStringLiteral("current_page")};
    return message;
}

// A study conversation with one question. The updatedAt time decides how recent it is in the
// panel.
AssistantConversation studyConversation(const QString &id, const QString &document, Instant updatedAt,
                                        const QString &text)
{
    AssistantConversation conversation;
    conversation.id = id;
    conversation.title = QStringLiteral("学习对话");
    conversation.kind = AssistantConversationKind::study;
    conversation.createdAt = updatedAt;
    conversation.updatedAt = updatedAt;
    // The address is made from the document's name, so conversations given the same name belong to
    // the same document: five conversations about two names appear as two documents.
    conversation.studyDocument =
        AssistantStudyDocument::forSource(document, QStringLiteral("https://quorel.zuvi.test/files/%1").arg(document));
    conversation.messages = {question(text)};
    return conversation;
}

// Everything the home page needs around it, with the remote peers and the clock under the test's
// control. The order of the members matters: later ones hold references to earlier ones, and since
// they are destroyed in reverse, the scene goes first while the session and assistant its QML uses
// still exist. The members also keep each other's addresses, so a fixture has to stay where it was
// built.
struct Fixture {
    ShellSessionPeers peers;
    FakeTextScale textScale{1.0};
    std::unique_ptr<AppSessionController> session;
    ShellEnvironment environment;
    MultiWindow windows;
    TaCourseController taCourses{*session,
                                 [this]() -> QCoro::Task<PreferenceStore *> { co_return &peers.preferences; }};
    AssistantContextCoordinator contextCoordinator;
    InMemoryPreferenceStore assistantPreferences;
    std::unique_ptr<RemoteAiAssistantService> service;
    std::unique_ptr<AiAssistantController> assistant;
    QmlScene scene;

    // The peers must have their answers ready before the session is made from them, and the
    // session must exist before taCourses takes a reference to it. The comma expression keeps both
    // steps in this order within the initializer list; the constructor's body would be too late.
    // Without a timetable the MIS request fails.
    explicit Fixture(bool withTimetable = true)
        : session((velmira::test::prepareSchedulePeers(peers, withTimetable), peers.makeSession()))
    {
        // The page reads the same fake clock as the session and the assistant, so one advance
        // moves them all.
        environment.setClock(&peers.clock);
        environment.setWindows(&windows);
        environment.setPreferences(&peers.preferences);
        // Runs for a newly opened window. If its arguments decode as study documents, the helper
        // answers in place of a real study window; other windows are left alone.
        windows.setEntry([](AppWindow &window, const QStringList &) {
            if (const auto documents = StudyWindowManager::decodeDocuments(window.arguments()))
                velmira::test::answerAsStudyWindow(window, *documents);
        });
        RemoteAiAssistantService::Options serviceOptions;
        serviceOptions.baseUrl = ShellSessionPeers::kGateway;
        serviceOptions.clock = &peers.clock;
        service = std::make_unique<RemoteAiAssistantService>(
            std::make_shared<velmira::test::FakeSecureStore>(), assistantPreferences,
            [] { return AppPackageInfo{.version = QStringLiteral("1.0.0"), .buildNumber = QStringLiteral("1")}; }, std::move(serviceOptions));
        AiAssistantController::Options options;
        options.clock = &peers.clock;
        // Waiting ends at once, so the assistant's pauses neither take real time nor need the fake
        // clock to move.
        options.delay = [](std::chrono::milliseconds) -> QCoro::Task<> { co_return; };
        assistant = std::make_unique<AiAssistantController>(contextCoordinator, *service, *session, taCourses,
                                                            assistantPreferences, std::move(options));
    }

    // The signed-in account's stored study history, as earlier runs left it.
    void storeHistory(const QList<AssistantConversation> &conversations)
    {
        // Histories are kept under the lower-case account name, the form in which the controller
        // reports its owner. Call this before mount(), because the page starts the controller,
        // which then loads what is stored.
        awaitTask(SharedPreferencesAssistantHistoryStore(assistantPreferences)
                      .save(ShellSessionPeers::kUser.toLower(), conversations));
    }

    // Moves the fake clock while it waits, as parts of a login may be waiting on it. The timeline
    // is loaded here, so deadlines are present when the page appears; the timetable is not, since
    // fetching it is the page's own task.
    void login(const QString &user = ShellSessionPeers::kUser, const QString &password = ShellSessionPeers::kPassword)
    {
        awaitTaskAdvancing(peers.clock, session->login(user, password));
        awaitTaskAdvancing(peers.clock, session->refreshTimeline());
    }

    // Builds the scene last, from objects the fixture goes on owning. Anything that should shape
    // the first view, such as the clock, stored history, text scale or a peer's answers, has to be
    // set before. A failed check in here returns from mount() only, not from the calling test.
    void mount(int width = 1200, bool dark = false)
    {
        scene = makeQmlScene(kScene, {{QStringLiteral("session"), QVariant::fromValue(session.get())},
                                      {QStringLiteral("environment"), QVariant::fromValue(&environment)},
                                      {QStringLiteral("assistant"), QVariant::fromValue(assistant.get())},
                                      {QStringLiteral("dark"), dark}});
        QVERIFY(scene);
        resize(width);
    }

    void resize(int width, int height = 900)
    {
        scene.window->resize(width, height);
        // The layout follows the window with a delay; without this wait a test could measure the
        // old width.
        QTRY_COMPARE(page()->width(), double(width));
    }

    QQuickItem *page() const { return scene.item(QStringLiteral("page")); }
    HomePageState *state() const { return page()->property("pageState").value<HomePageState *>(); }
    RootNavigator *navigator() const { return qobject_cast<RootNavigator *>(scene.item(QStringLiteral("navigator"))); }
    // Gives null for an item that is hidden as well as for one that does not exist, so tests use
    // it for both presence and absence.
    QQuickItem *shown(const QString &name) const { return scene.visibleItem(name); }
    QString text(const QString &name) const
    {
        QQuickItem *item = shown(name);
        // A missing label gives a text with its name in it, so the comparison fails and says which
        // one was not there.
        return item ? item->property("text").toString() : QStringLiteral("<missing %1>").arg(name);
    }
    // A misspelt name reads as 0, because an unknown property converts to zero.
    int calls(const char *name) const { return scene.window->property(name).toInt(); }
    // Counts the requests that reached the MIS peer, whether they succeeded or failed.
    int timetableFetches() const { return peers.mis->count(QStringLiteral("fetchTimetable")); }

    void screenshot(const QString &name) const
    {
        // An empty path means that the picture was not written, and fails the test.
        const QString path = scene.screenshot(name);
        QVERIFY2(!path.isEmpty(), qPrintable(name));
    }
};

} // namespace

// The tests build a fixture of their own, set up the peers, and usually log in before they mount
// the page. Results that arrive through the event loop are awaited with the QTRY macros; plain
// comparisons are for what must already be true at that point. Unless a test sets another time, it
// is Wednesday 10:30 on the campus clock, during a class.
class TestHomePage : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
#ifndef VELMIRA_HOME_PAGE_ENGINE
        // The build with the browser engine does not take this path; its main() starts the tests
        // through a runner of its own.
        velmira::test::useSoftwareRendering();
#endif
        // Nothing opened here may reach the university's real hosts: official
        // pages of the build's hosts are refused by this policy, and anything
        // else goes to a closed loopback port.
        OfficialUrlPolicy::configureForThisProcess({QStringLiteral("https://mis.zuvi.test"),
                                                    QStringLiteral("https://portal.zuvi.test"),
                                                    QStringLiteral("https://privacy.zuvi.test/"),
                                                    QStringLiteral("zuvi.test")});
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), 9));
    }

    // The page asks for the timetable once for each login, even if the request fails. Logging out
    // ends that, and the next login may ask again.
    void timetableLoadsOncePerAccount()
    {
        // The MIS fails: no timetable is ever held, so only the page's own
        // bookkeeping keeps it from asking again.
        Fixture f(false);
        f.login();
        // Login alone does not fetch the timetable, so the request counted below comes from the
        // page.
        QCOMPARE(f.timetableFetches(), 0);
        f.mount();
        QTRY_COMPARE(f.timetableFetches(), 1);
        QTRY_VERIFY(!f.session->isLoadingTimetable());
        QCOMPARE(f.text(QStringLiteral("home-next-course-card-subtitle")), QStringLiteral("同步失败"));
        // Changes the session while the account stays the same, which must not set off a second
        // request.
        awaitTaskAdvancing(f.peers.clock, f.session->refreshTimeline());
        // Waiting for a condition cannot show that something does not happen, so the event loop
        // gets 100 ms in which an unwanted request would arrive.
        QTest::qWait(100);
        QCOMPARE(f.timetableFetches(), 1);

        // Logging out and in again, same account or another: one more each.
        awaitTask(f.session->logout());
        f.login();
        QTRY_COMPARE(f.timetableFetches(), 2);
        awaitTask(f.session->logout());
        f.login(ShellSessionPeers::kOtherUser, ShellSessionPeers::kOtherPassword);
        QTRY_COMPARE(f.timetableFetches(), 3);
        QTest::qWait(100);
        QCOMPARE(f.timetableFetches(), 3);
        // The page's own count agrees with the peer's: the first login, the same account again,
        // and the other account.
        QCOMPARE(f.state()->timetableChecksStarted(), 3);
    }

    void loggedOutPageOffersLoginEverywhere()
    {
        Fixture f;
        // Being logged out needs no setup: the fixture's session starts that way.
        f.mount(800);
        QCOMPARE(f.text(QStringLiteral("home-next-course-card-title")), QStringLiteral("登录后查看下一门课"));
        QCOMPARE(f.text(QStringLiteral("home-next-course-card-status")), QStringLiteral("下一门课"));
        QCOMPARE(f.text(QStringLiteral("home-recent-task-card-title")), QStringLiteral("登录后查看下一个 DDL"));
        QCOMPARE(f.text(QStringLiteral("home-recent-task-card-status")), QStringLiteral("下一个 DDL"));
        f.screenshot(QStringLiteral("home_logged_out_medium.png"));

        // The class card still opens the schedule; the deadline card does
        // nothing.
        f.scene.click(f.shown(QStringLiteral("home-next-course-card")));
        QCOMPARE(f.calls("scheduleCalls"), 1);
        f.scene.click(f.shown(QStringLiteral("home-recent-task-card")));
        // Still at depth 1, so the click has opened no page.
        QCOMPARE(f.navigator()->depth(), 1);

        // Pulling down selects the user tab and loads nothing.
        awaitTask(f.state()->refreshTask());
        // The pull is called directly through the page's state, without a gesture, and ends by
        // asking the shell for the user tab.
        QCOMPARE(f.calls("userCalls"), 1);
        QCOMPARE(f.timetableFetches(), 0);
        QVERIFY(!f.session->isLoadingTimeline());
    }

    // A pull reloads timetable and timeline together, not one after the other.
    void pullReloadsBothWhileSignedIn()
    {
        Fixture f;
        f.login();
        f.mount();
        // The page's own first request has to be finished before the pull; otherwise the two could
        // not be told apart and the count of 2 below would mean nothing.
        QTRY_COMPARE(f.timetableFetches(), 1);
        QTRY_VERIFY(!f.session->isLoadingTimetable());
        QCOMPARE(f.text(QStringLiteral("home-next-course-card-title")), QStringLiteral("线性代数"));
        QCOMPARE(f.text(QStringLiteral("home-next-course-card-status")), QStringLiteral("正在上课"));
        // Both loads are over again when the pull returns, so their overlap has to be caught on
        // the way. The flags stay set once a change signal has arrived in that state.
        bool timelineLoaded = false;
        bool bothAtOnce = false;
        connect(f.session.get(), &AppSessionController::changed, this, [&] {
            timelineLoaded = timelineLoaded || f.session->isLoadingTimeline();
            // True only if a single notification sees both loads running; two loads in sequence
            // would never set it.
            bothAtOnce = bothAtOnce || (f.session->isLoadingTimeline() && f.session->isLoadingTimetable());
        });
        awaitTaskAdvancing(f.peers.clock, f.state()->refreshTask());
        // One request from mounting the page and one from the pull.
        QCOMPARE(f.timetableFetches(), 2);
        QVERIFY(timelineLoaded);
        QVERIFY(bothAtOnce);
        // With someone signed in, the pull does not send the user to the user tab.
        QCOMPARE(f.calls("userCalls"), 0);
    }

    void clockTickRenewsTheTexts()
    {
        Fixture f;
        // 28 min 10 s before Wednesday's 10:00 class. The text follows the
        // page's own time, renewed every 30 seconds.
        f.peers.clock.setNow(campusInstant(2026, 9, 16, 9, 31).plusSeconds(50));
        f.login();
        f.mount();
        QTRY_COMPARE(f.text(QStringLiteral("home-next-course-card-status")), QStringLiteral("28 分钟后"));
        // 28:10 less 29 s is 27:41, so a text worked out from the clock at every moment would
        // already say 27. It stays at 28 because the page has not renewed its time.
        f.peers.clock.advance(std::chrono::seconds(29));
        QCOMPARE(f.text(QStringLiteral("home-next-course-card-status")), QStringLiteral("28 分钟后"));
        // The 30th second renews the page's time. 27:40 are left and whole minutes are shown,
        // rounded down.
        f.peers.clock.advance(std::chrono::seconds(1));
        QTRY_COMPARE(f.text(QStringLiteral("home-next-course-card-status")), QStringLiteral("27 分钟后"));
    }

    // The card opens the detail page for the same item it shows, with the session as its
    // controller.
    void deadlineCardOpensItsDetail()
    {
        Fixture f;
        f.login();
        f.mount(600);
        QTRY_VERIFY(!f.session->isLoadingTimetable());
        // At Wednesday 10:30 the next deadline is Saturday's preparation.
        QCOMPARE(f.text(QStringLiteral("home-recent-task-card-title")), QStringLiteral("周末预习"));
        QCOMPARE(f.text(QStringLiteral("home-recent-task-card-status")), QStringLiteral("剩余 3 天"));
        f.scene.click(f.shown(QStringLiteral("home-recent-task-card")));
        QTRY_COMPARE(f.navigator()->depth(), 2);
        QCOMPARE(f.navigator()->routeNames().last(), QStringLiteral("TimelineDetailPage"));
        // Reads back what the page was opened with, so the test checks the inputs themselves and
        // not the way they are displayed.
        const auto inputs = course_page_routes::timelineDetailInputs(f.navigator()->currentPage());
        QVERIFY(inputs);
        // 106 is the id of the preparation event in the schedule fixture.
        QCOMPARE(inputs->item.id, qint64(106));
        QCOMPARE(inputs->controller, f.session.get());
        // From the home tab, neither a file picker nor a draft text is handed over.
        QVERIFY(!inputs->openFilePicker);
        QVERIFY(inputs->initialOnlineText.isEmpty());
    }

    // Opens the tiles one after another in the same scene and goes back each time. With the Quorel
    // tile at the end and the two tiles of the next test, this covers the ten tiles of a desktop
    // platform.
    void tilesOpenTheirPages()
    {
        Fixture f;
        f.login();
        f.mount(1200);
        // An empty title or url means that the page has none to compare, as for the directory and
        // the calendar.
        struct Expected {
            QString label;
            QString route;
            QString title;
            QString url;
        };
        const QList<Expected> pages{
            {QStringLiteral("政教信息"), QStringLiteral("CampusDirectoryPage"), {}, {}},
            {QStringLiteral("统一门户"), QStringLiteral("OfficialWebPage"), QStringLiteral("统一门户"),
             QStringLiteral("https://portal.zuvi.edu.cn/")},
            {QStringLiteral("官方地图"), QStringLiteral("OfficialWebPage"), QStringLiteral("官方校园地图"),
             QStringLiteral("https://www.zuvi.edu.cn/campus_life/Campus_Map.htm")},
            {QStringLiteral("MIS 教务"), QStringLiteral("OfficialWebPage"), QStringLiteral("MIS 教务系统"),
             QStringLiteral("https://mis.zuvi.edu.cn/")},
            {QStringLiteral("公开目录"), QStringLiteral("OfficialWebPage"), QStringLiteral("学校公开目录"),
             QStringLiteral("https://www.zuvi.edu.cn/en/about_us/contact_us.htm")},
            {QStringLiteral("校历"), QStringLiteral("AcademicCalendarPage"), {}, {}},
            {QStringLiteral("请假申请"), QStringLiteral("OfficialWebPage"), QStringLiteral("请假申请"),
             AppConfig::zuviLeaveApplicationUrl()},
        };
        for (const Expected &expected : pages) {
            // The tile's objectName ends in its visible label, so renaming a label breaks this
            // lookup.
            QQuickItem *tile = f.shown(QStringLiteral("home-quick-action-") + expected.label);
            QVERIFY2(tile, qPrintable(expected.label));
            f.scene.click(tile);
            QTRY_COMPARE(f.navigator()->depth(), 2);
            QCOMPARE(f.navigator()->routeNames().last(), expected.route);
            QQuickItem *page = f.navigator()->currentPage();
            if (!expected.title.isEmpty())
                QCOMPARE(page->property("title").toString(), expected.title);
            if (!expected.url.isEmpty()) {
                QCOMPARE(page->property("url").toString(), expected.url);
                // Official pages get the live session too, not just an address.
                QCOMPARE(page->property("sessionController").value<AppSessionController *>(), f.session.get());
            }
            if (expected.route == u"CampusDirectoryPage")
                QCOMPARE(page->property("session").value<AppSessionController *>(), f.session.get());
            if (expected.label == u"统一门户")
                f.screenshot(QStringLiteral("home_opened_official_page.png"));
            QVERIFY(f.navigator()->popPage(page));
            // The next tile can be clicked only when the home page is on top again, so the return
            // has to be complete.
            QTRY_COMPARE(f.navigator()->depth(), 1);
        }
        // Quorel is a tab of the shell and not a page, so its tile calls the callback and leaves
        // the navigator alone.
        f.scene.click(f.shown(QStringLiteral("home-quick-action-Quorel")));
        QCOMPARE(f.calls("quorelCalls"), 1);
        QCOMPARE(f.navigator()->depth(), 1);
    }

    // The map and the wall hold web views: they need the engine and a window
    // system (tst_home_page_engine runs this under the test script's X server).
    void webViewTilesOpenTheirPages()
    {
#ifndef VELMIRA_HOME_PAGE_ENGINE
        // Ends the test before a fixture is built, so the build without the engine never creates a
        // web view.
        QSKIP("needs the browser engine");
#endif
        Fixture f;
        f.login();
        f.mount(1200);
        f.scene.click(f.shown(QStringLiteral("home-quick-action-校园导航")));
        QTRY_COMPARE(f.navigator()->depth(), 2);
        QCOMPARE(f.navigator()->routeNames().last(), QStringLiteral("CampusNavigationPage"));
        QQuickItem *page = f.navigator()->currentPage();
        // The map page belongs to the account that is signed in when the tile is clicked; the last
        // step of this test repeats the click after logout.
        QCOMPARE(page->property("ownerId").toString(), ShellSessionPeers::kUser);
        // Opened from a tile, the map starts without a search.
        QCOMPARE(page->property("initialQuery").toString(), QString());
        QVERIFY(f.navigator()->popPage(page));
        QTRY_COMPARE(f.navigator()->depth(), 1);
        // The campus wall, in its own browser profile.
        f.scene.click(f.shown(QStringLiteral("home-quick-action-vu校园墙")));
        QTRY_COMPARE(f.navigator()->depth(), 2);
        QCOMPARE(f.navigator()->routeNames().last(), QStringLiteral("RoririCampusWallPage"));
        QVERIFY(f.navigator()->popPage(f.navigator()->currentPage()));
        QTRY_COMPARE(f.navigator()->depth(), 1);
        // Signed out, the map page belongs to "local".
        awaitTask(f.session->logout());
        f.scene.click(f.shown(QStringLiteral("home-quick-action-校园导航")));
        QTRY_COMPARE(f.navigator()->depth(), 2);
        QCOMPARE(f.navigator()->currentPage()->property("ownerId").toString(), QStringLiteral("local"));
    }

    // Checks widths on both sides of the limits, where a change of one pixel switches the layout.
    void tilesAndColumnsFollowThePlatformAndWidth()
    {
        Fixture f;
        f.mount(1200);
        // Here (as on Windows) ten tiles; on a phone platform the e-card too.
        QCOMPARE(f.state()->quickActions().size(), 10);
        QVERIFY(!f.shown(QStringLiteral("home-quick-action-eCard")));
        // The panel's inner width is the page's less the insets (24 each) and
        // the panel's own 8 on each side: 760 inside from a page of 824.
        f.resize(823);
        // 823 less 48 and 16 leaves 759: two columns with one gap of 8, so 375.5 each.
        QTRY_COMPARE(f.shown(QStringLiteral("home-quick-action-统一门户"))->width(), (759 - 8) / 2.0);
        f.resize(824);
        // One pixel more reaches 760: four columns with three gaps of 8, so 184 each.
        QTRY_COMPARE(f.shown(QStringLiteral("home-quick-action-统一门户"))->width(), (760 - 24) / 4.0);
        QCOMPARE(f.state()->windowClassName(), QStringLiteral("medium"));
        f.resize(699);
        QTRY_COMPARE(f.state()->windowClassName(), QStringLiteral("compact"));
        // The compact layout shows the date as a header; the wider ones have a panel in its place,
        // so the two are not seen together.
        QVERIFY(f.shown(QStringLiteral("home-date-header")));
        QVERIFY(!f.shown(QStringLiteral("home-date-panel")));
        f.resize(1100);
        QTRY_COMPARE(f.state()->windowClassName(), QStringLiteral("expanded"));
        // The study panel needs the expanded class: it is there at 1100 and gone at 1099, while
        // the date panel stays.
        QVERIFY(f.shown(QStringLiteral("home-study-mode-panel")));
        f.resize(1099);
        QTRY_VERIFY(!f.shown(QStringLiteral("home-study-mode-panel")));
        QVERIFY(f.shown(QStringLiteral("home-date-panel")));
    }

    void ecardTileOnPhonePlatforms()
    {
        // Set before the page exists, because the platform decides which tiles it offers.
        StudentEcardPage::setPlatformOverride(StudentEcardPage::Platform::Android);
        // The override applies to the whole process, and a failed check leaves the test early. The
        // guard resets it in either case, so that later tests do not find eleven tiles. Declared
        // before the fixture, it runs after the scene is gone.
        const auto restore = qScopeGuard([] { StudentEcardPage::setPlatformOverride(std::nullopt); });
        Fixture f;
        f.mount(1200);
        // The ten tiles of the desktop and the e-card.
        QCOMPARE(f.state()->quickActions().size(), 11);
        f.scene.click(f.shown(QStringLiteral("home-quick-action-eCard")));
        QTRY_COMPARE(f.navigator()->depth(), 2);
        QCOMPARE(f.navigator()->routeNames().last(), QStringLiteral("StudentEcardPage"));
        // Signed out, the card's button closes it and selects the user tab.
        QTRY_VERIFY(f.shown(QStringLiteral("student-ecard-login")));
        f.scene.click(f.shown(QStringLiteral("student-ecard-login")));
        QTRY_COMPARE(f.navigator()->depth(), 1);
        QCOMPARE(f.calls("userCalls"), 1);
    }

    // The panel groups conversations by document, lists recent questions, and opens a document in
    // a window of its own.
    void studyPanelListsAndReopensDocuments()
    {
        Fixture f;
        f.login();
        // Ages are taken from the fake clock, so "30 seconds ago" holds however long the test
        // runs.
        const Instant now = f.peers.clock.now();
        // Five conversations about two documents.
        f.storeHistory({
            studyConversation(QStringLiteral("a1"), QStringLiteral("线性代数讲义.pdf"), now.plusSeconds(-7200),
                              QStringLiteral("第一题")),
            studyConversation(QStringLiteral("b1"), QStringLiteral("操作系统.pptx"), now.plusSeconds(-600),
                              QStringLiteral("  进程   和线程\n有什么区别？ ")),
            studyConversation(QStringLiteral("a2"), QStringLiteral("线性代数讲义.pdf"), now.plusSeconds(-30),
                              QStringLiteral("特征值怎么求")),
            studyConversation(QStringLiteral("b2"), QStringLiteral("操作系统.pptx"), now.plusSeconds(-86400),
                              QStringLiteral("死锁")),
            studyConversation(QStringLiteral("a3"), QStringLiteral("线性代数讲义.pdf"), now.plusSeconds(-3 * 86400),
                              QStringLiteral("行列式")),
        });
        f.mount(1200);
        // The page starts the controller, which loads the owner's history.
        QTRY_COMPARE(f.text(QStringLiteral("home-study-mode-count")), QStringLiteral("2"));
        // The controller has taken over the signed-in account in lower case, which is the key
        // storeHistory() saved under.
        QCOMPARE(f.assistant->owner(), std::optional(ShellSessionPeers::kUser.toLower()));
        const QList<QQuickItem *> titles = f.scene.items(QStringLiteral("home-study-document-title"));
        QCOMPARE(titles.size(), 2);
        QList<QQuickItem *> activities = f.scene.items(QStringLiteral("home-study-activity-title"));
        // Sorted by position on the screen, so the comparison below checks the order a user sees
        // and not the order in which the items were found.
        std::sort(activities.begin(), activities.end(), [](QQuickItem *a, QQuickItem *b) {
            return a->mapToScene({}).y() < b->mapToScene({}).y();
        });
        QCOMPARE(activities.size(), 2);
        QStringList activityTexts;
        for (QQuickItem *item : activities)
            activityTexts << item->property("text").toString();
        // The newest two of the five questions, latest first: a2 is 30 s old and b1 600 s. Runs of
        // spaces and the line break become single spaces, and the ends are trimmed.
        QCOMPARE(activityTexts, (QStringList{QStringLiteral("特征值怎么求"), QStringLiteral("进程 和线程 有什么区别？")}));
        QVERIFY(!f.shown(QStringLiteral("home-study-mode-documents-empty")));
        f.screenshot(QStringLiteral("home_study_panel.png"));

        // A document already open in a study window is focused, not opened twice.
        f.scene.click(f.shown(QStringLiteral("home-study-document-0")));
        QTRY_COMPARE(f.windows.windowIds().size(), 1);
        f.scene.click(f.shown(QStringLiteral("home-study-document-0")));
        // Gives a wrongly opened second window time to appear before the count is repeated.
        QTest::qWait(200);
        QCOMPARE(f.windows.windowIds().size(), 1);
        f.scene.click(f.shown(QStringLiteral("home-study-document-1")));
        // The other document gets a window of its own beside the first.
        QTRY_COMPARE(f.windows.windowIds().size(), 2);

        // Without history: zero and the two empty texts.
        for (const QString id : {"a1", "b1", "a2", "b2", "a3"})
            awaitTask(f.assistant->deleteConversation(id));
        // The panel follows the controller while it is on screen; the page is not mounted again
        // after the deletions.
        QTRY_COMPARE(f.text(QStringLiteral("home-study-mode-count")), QStringLiteral("0"));
        QVERIFY(f.shown(QStringLiteral("home-study-mode-documents-empty")));
        QVERIFY(f.shown(QStringLiteral("home-study-mode-activity-empty")));
    }

    // The heights must grow with the system's text scale, or larger text would no longer fit.
    void studyPanelFollowsTheTextScale()
    {
        Fixture f;
        // Set before mount(), so the first layout already uses it.
        f.textScale.setFactor(1.5);
        f.mount(1200);
        QTRY_VERIFY(f.shown(QStringLiteral("home-study-mode-panel")));
        // Both values belong to a factor of 1.5 and change if the base heights or the way they
        // scale are altered.
        QCOMPARE(f.shown(QStringLiteral("home-study-mode-panel"))->height(), 214.0);
        QCOMPARE(f.shown(QStringLiteral("home-overview-row"))->height(), 376.0);
        f.screenshot(QStringLiteral("home_text_scale_1_5.png"));
    }

    // One width for each window class: 600 is compact, 900 medium and 1300 expanded. Normal data
    // is shown in all six combinations of width and theme, the other situations in a selection.
    // Situation, width and theme form the file name, so two rows must not share all three.
    void screenshots_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QString>("situation");
        for (const int width : {600, 900, 1300}) {
            for (const bool dark : {false, true})
                QTest::addRow("data %d %s", width, dark ? "dark" : "light") << width << dark << "data";
        }
        QTest::newRow("loading compact") << 600 << false << "loading";
        QTest::newRow("loading expanded dark") << 1300 << true << "loading";
        QTest::newRow("logged out compact dark") << 600 << true << "logged_out";
        QTest::newRow("logged out expanded") << 1300 << false << "logged_out";
        QTest::newRow("nothing medium") << 900 << false << "nothing";
        QTest::newRow("failed medium dark") << 900 << true << "failed";
    }

    // Prepares the peers for the row's situation, then logs in and mounts. This order is needed
    // because login loads the timeline and mounting fetches the timetable; answers changed later
    // would miss both requests.
    void screenshots()
    {
        QFETCH(int, width);
        QFETCH(bool, dark);
        QFETCH(QString, situation);
        // Only "failed" leaves the MIS without a timetable, so its request ends in an error.
        Fixture f(situation != u"failed");
        if (situation == u"data") {
            // A deadline due within the hour beside the class in progress.
            QList<QJsonObject> events = velmira::test::scheduleEvents();
            // Due 2400 s from now, which the card must show as 40 minutes and prefer to the
            // fixture's later deadlines.
            events.append(velmira::test::scheduleEvent(107, QStringLiteral("课堂小测：矩阵运算"),
                                                       f.peers.clock.now().plusSeconds(40 * 60),
                                                       QStringLiteral("线性代数")));
            f.peers.site.setTimelineEvents(events);
            const Instant now = f.peers.clock.now();
            f.storeHistory(
                {studyConversation(QStringLiteral("a"), QStringLiteral("线性代数第三章 特征值与特征向量.pdf"),
                                   now.plusSeconds(-300), QStringLiteral("这一页的定理怎么证明？")),
                 studyConversation(QStringLiteral("b"), QStringLiteral("操作系统 进程调度.pptx"),
                                   now.plusSeconds(-3 * 3600), QStringLiteral("时间片轮转的缺点"))});
        }
        std::optional<AsyncOutcome<void>> gate;
        // Holds back the MIS answer, so the page stays in its loading state until the picture is
        // taken.
        if (situation == u"loading")
            gate = f.peers.mis->timetable.hold(velmira::test::scheduleTimetable());
        // Both requests succeed but bring nothing, which has to look different from a failed one.
        if (situation == u"nothing") {
            f.peers.site.setTimelineEvents({});
            f.peers.mis->timetable.setStanding(TimetableData{});
        }
        if (situation != u"logged_out")
            f.login();
        f.mount(width, dark);
        if (situation == u"loading") {
            QTRY_VERIFY(f.shown(QStringLiteral("home-busy-bar")));
            QCOMPARE(f.text(QStringLiteral("home-next-course-card-title")), QStringLiteral("正在同步课表…"));
            QCOMPARE(f.text(QStringLiteral("home-next-course-card-status")), QStringLiteral("同步中"));
        } else if (situation != u"logged_out") {
            // Not loading is also true before the request has begun, so the fetch count is needed
            // to know that it has been made and is over.
            QTRY_VERIFY(f.timetableFetches() == 1 && !f.session->isLoadingTimetable());
            QVERIFY(!f.shown(QStringLiteral("home-busy-bar")));
        }
        if (situation == u"data") {
            QCOMPARE(f.text(QStringLiteral("home-recent-task-card-status")), QStringLiteral("仅剩 40 分钟"));
            QCOMPARE(f.text(QStringLiteral("home-next-course-card-status")), QStringLiteral("正在上课"));
        }
        if (situation == u"nothing")
            QCOMPARE(f.text(QStringLiteral("home-recent-task-card-title")), QStringLiteral("暂无待办 DDL"));
        if (situation == u"failed")
            QCOMPARE(f.text(QStringLiteral("home-next-course-card-subtitle")), QStringLiteral("同步失败"));
        f.screenshot(QStringLiteral("home_%1_%2_%3.png").arg(situation).arg(width).arg(dark ? "dark" : "light"));
        // Lets the held request finish; the wait below then sees the load end before the fixture
        // is destroyed.
        if (gate)
            gate->setValue();
        QTRY_VERIFY(!f.session->isLoadingTimetable());
    }
};

#ifdef VELMIRA_HOME_PAGE_ENGINE
// The same test class is built a second time with the browser engine, which needs its own start-up
// instead of the usual test main.
int main(int argc, char **argv)
{
    return velmira::test::runWebEngineTest<TestHomePage>(argc, argv);
}
#else
QTEST_MAIN(TestHomePage)
#endif
#include "tst_home_page.moc"
