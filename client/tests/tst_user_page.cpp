// moc cannot parse the coroutine headers; it needs none of their types.
#ifndef Q_MOC_RUN
#include "support/async_test.h"
#include "support/gated_avatar_store.h"
#include "support/fake_reduced_motion.h"
#include "support/fake_text_scale.h"
#include "support/qml_scene.h"
#include "support/shell_session_fixture.h"
#include "support/scripted_update_driver.h"
#endif
#include "theme/zuvi_icons.h"
#include "pages/shell_environment.h"
#include "user/pages/user_page.h"
#include "user/services/student_avatar_store.h"
#include "state/app_protection_controller.h"
#include "state/app_theme_mode_controller.h"
#include "state/live_activity_preference_controller.h"
#include "user/state/student_avatar_controller.h"
#include "widgets/root_navigator.h"
#include "widgets/zuvi_adaptive_modal.h"
#include "widgets/zuvi_liquid_glass.h"
#include "widgets/zuvi_notice.h"

#include <QQmlProperty>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

#include <memory>

// Checks the user page from three sides. Plain checks call the static helpers of UserPageState and
// UserIdentityTexts, or drive a bare UserPageState or avatar controller with no window. Scene
// tests build a Fixture, which wires fake peers and real controllers into a QML window holding the
// page inside a navigator, then click items found by object name and read the result from the
// controllers, the toast or the visible items. The controllers update and animate through the
// event loop, so effects of a click are mostly polled with the QTRY macros. Detail pages have to
// be popped before the next one is opened.
Q_IMPORT_QML_PLUGIN(Velmira_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_PickersPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_MotionPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_AppServicesPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_AvatarStagePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_UserPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_ShellCorePlugin)

using namespace velmira;
using velmira::test::GatedAvatarStore;
using velmira::test::awaitTask;
using velmira::test::FakeTextScale;
using velmira::test::makeQmlScene;
using velmira::test::QmlScene;
using velmira::test::ShellSessionPeers;

namespace {

// The window's properties are the seam to C++: Fixture fills them when the scene is made and the
// page binds to them through the window's id. The object names "navigator" and "page" are what
// Fixture looks up. disableCalls counts runs of the disableAssistant callback, and dark swaps the
// theme in place, so one scene can be shot in both.
const char *const kScene = R"QML(
import QtQuick
import Velmira.Theme
import Velmira.ShellCore
import Velmira.User

Window {
    id: window
    property var session: null
    property var environment: null
    property var themeModeController: null
    property var liveActivityController: null
    property var updateController: null
    property var protectionController: null
    property int disableCalls: 0
    property bool dark: false
    width: 1200
    height: 800
    ZuviTheme.theme: dark ? AppTheme.dark : AppTheme.light

    RootNavigator {
        objectName: "navigator"
        anchors.fill: parent
        initialPage: Component {
            UserPage {
                objectName: "page"
                session: window.session
                environment: window.environment
                themeModeController: window.themeModeController
                liveActivityController: window.liveActivityController
                updateController: window.updateController
                protectionController: window.protectionController
                disableAssistant: () => { window.disableCalls += 1 }
            }
        }
    }
}
)QML";

// Sets just the name and the department. The same profile feeds the identity text rows and the
// portal answer in Fixture, so both expect the same two strings.
PortalAccountProfile portalProfile()
{
    PortalAccountProfile profile;
    profile.username = QStringLiteral("韩梅梅");
    profile.departmentName = QStringLiteral("计算机科学与技术");
    return profile;
}

// Member order is part of the design. Initialisers run from top to bottom, so peers must come
// before the session and the controllers that take its preferences. Destruction runs the other
// way, so the scene goes first, while the objects its properties point to still exist.
struct Fixture {
    ShellSessionPeers peers;
    FakeTextScale textScale{1.0};
    std::unique_ptr<AppSessionController> session = peers.makeSession();
    ShellEnvironment environment;
    AppThemeModeController theme{peers.preferences};
    LiveActivityPreferenceController liveActivity{peers.preferences};
    AppProtectionController protection{peers.preferences};
    velmira::test::FakeClock clock;
    // Shared, because the factory below hands the driver to the update controller while the tests
    // keep this handle to set the script later.
    std::shared_ptr<velmira::test::ScriptedDriver> driver = std::make_shared<velmira::test::ScriptedDriver>();
    std::unique_ptr<AppUpdateController> update;
    QmlScene scene;

    explicit Fixture(int width = 1200, int height = 800, bool login = true)
    {
        // The lambda captures this and reads driver when it is called, and the clock is passed by
        // address. A Fixture must therefore stay where it was built.
        update = std::make_unique<AppUpdateController>([this]() -> std::shared_ptr<AppUpdateDriver> { return driver; },
                                                       &clock);
        awaitTask(update->initialize());
        environment.setPreferences(&peers.preferences);
        if (login) {
            // The portal answer has to be in place before refreshPortalProfile asks for it. Login
            // and refresh finish before the scene is made, so the page starts with a logged-in
            // session and a known profile.
            peers.mis->profile.setStanding(portalProfile());
            awaitTask(session->login(ShellSessionPeers::kUser, ShellSessionPeers::kPassword));
            awaitTask(session->refreshPortalProfile());
        }
        // These variants carry plain pointers. Ownership stays with the members of Fixture.
        scene = makeQmlScene(kScene, {{QStringLiteral("session"), QVariant::fromValue(session.get())},
                                      {QStringLiteral("environment"), QVariant::fromValue(&environment)},
                                      {QStringLiteral("themeModeController"), QVariant::fromValue(&theme)},
                                      {QStringLiteral("liveActivityController"), QVariant::fromValue(&liveActivity)},
                                      {QStringLiteral("updateController"), QVariant::fromValue(update.get())},
                                      {QStringLiteral("protectionController"), QVariant::fromValue(&protection)}});
        resize(width, height);
    }

    // The page follows the window through its anchors, so its new width may arrive later than the
    // call and is polled. Height is not waited for. By default a failed QTRY_COMPARE marks the
    // test as failed but returns from this helper alone; the calling test goes on.
    void resize(int width, int height)
    {
        scene.window->resize(width, height);
        QTRY_COMPARE(scene.item(QStringLiteral("page"))->width(), double(width));
    }
    QQuickItem *page() const { return scene.item(QStringLiteral("page")); }
    UserPageState *state() const { return page()->property("pageState").value<UserPageState *>(); }
    // Callers use the pointer as a yes or no as well: null means that no visible item has the
    // name.
    QQuickItem *shown(const QString &name) const { return scene.visibleItem(name); }
    RootNavigator *navigator() const { return qobject_cast<RootNavigator *>(scene.item(QStringLiteral("navigator"))); }
    // A missing item yields a marker with its name instead of a null dereference, so a failed
    // comparison prints which item was absent.
    QString text(const QString &name) const
    {
        QQuickItem *item = shown(name);
        return item ? item->property("text").toString() : QStringLiteral("<missing %1>").arg(name);
    }
    // An empty string means that no card is up at the moment, which lets tests poll this until a
    // message appears.
    QString toast() const
    {
        QQuickItem *card = ZuviToast::instance()->currentCard(page());
        return card ? card->property("message").toString() : QString();
    }
    // Opens one settings detail page from the panel.
    void openDetail(const QString &entry)
    {
        scene.click(shown(entry));
        // Depth 2 means the panel plus one detail page. The navigator must be back at the panel
        // before the call; opening from a detail page would end at another depth.
        QTRY_COMPARE(navigator()->depth(), 2);
    }

    // The visible tiles of the current detail page, by title.
    QStringList detailTiles() const
    {
        QStringList titles;
        QQuickItem *current = navigator()->currentPage();
        for (QQuickItem *item : scene.items(QStringLiteral("userActionTileTitle"))) {
            // Tiles of other pages in the window may carry the same object name, so the title must
            // sit below the current page as well as be visible. The titles keep the order in which
            // the scene lists them, and the tests compare that order too.
            if (!item->isVisible() || !current->isAncestorOf(item))
                continue;
            titles.append(item->property("text").toString());
        }
        return titles;
    }
    QString shot(const QString &name) const
    {
        const QString path = scene.screenshot(name);
        // A failed screenshot gives a warning and does not fail the test. The pictures are for
        // people to look at; no test compares them.
        if (path.isEmpty())
            qWarning("screenshot %s failed", qPrintable(name));
        return path;
    }
};

} // namespace

class TstUserPage : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs once before the first test, and so before any window exists. Qt Quick settles its
    // rendering backend when the first window is made.
    void initTestCase() { velmira::test::useSoftwareRendering(); }
    // Qt Test calls this after each test function and data row, even when a check has returned
    // early. The platform override is static, so without the reset the forced value from
    // settingsPages would reach later tests.
    void cleanup() { ZuviLiquidGlassScope::setPlatformIsIosOverride(std::nullopt); }

    void identityTexts_data()
    {
        QTest::addColumn<bool>("withProfile");
        QTest::addColumn<QString>("displayName");
        QTest::addColumn<QString>("userName");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("no profile, empty display name")
            << false << u"  "_qs << u" 2023001 "_qs << QStringList{u"学生"_qs, u"--"_qs, u"2023001@"_qs};
        QTest::newRow("display name") << false << u" 李雷 "_qs << u""_qs << QStringList{u"李雷"_qs, u"--"_qs, u"--"_qs};
        QTest::newRow("at sign and capitals")
            << false << QString() << u"Han.MeiMei@Old.Example"_qs << QStringList{u"学生"_qs, u"--"_qs, u"han.meimei@"_qs};
        QTest::newRow("portal profile")
            << true << u"李雷"_qs << u"x"_qs << QStringList{u"韩梅梅"_qs, u"计算机科学与技术"_qs, u"x@"_qs};
    }
    void identityTexts()
    {
        QFETCH(bool, withProfile);
        QFETCH(QString, displayName);
        QFETCH(QString, userName);
        QFETCH(QStringList, expected);
        const UserIdentityTexts texts = UserIdentityTexts::from(
            withProfile ? std::optional(portalProfile()) : std::nullopt, displayName, userName);
        QCOMPARE(texts.name, expected[0]);
        QCOMPARE(texts.major, expected[1]);
        // "--" must match exactly. For a real address the test pins the part up to the at sign and
        // asks that something follows it, so the domain itself can change without touching the
        // rows.
        if (expected[2] == u"--")
            QCOMPARE(texts.email, expected[2]);
        else
            QVERIFY2(texts.email.startsWith(expected[2]) && texts.email.size() > expected[2].size(),
                     qPrintable(texts.email));
        QCOMPARE(texts.accessibleLabel(),
                 u"学生身份，"_qs + texts.name + u"，专业 "_qs + texts.major + u"，邮箱 "_qs + texts.email);
    }

    // " 27 " is trimmed and joined with a plus sign to give "1.4.0+27", while the short label
    // leaves the build out. With an empty build the plus sign goes too. The last column has a
    // trailing application name that turns into a fallback text when the read throws.
    void versionLabels_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("build");
        QTest::addColumn<bool>("fails");
        QTest::addColumn<QString>("full");
        QTest::addColumn<QString>("short_");
        QTest::addColumn<QString>("appName");
        QTest::newRow("with build") << u"1.4.0"_qs << u" 27 "_qs << false << u"1.4.0+27"_qs << u"1.4.0"_qs << u"Velmira"_qs;
        QTest::newRow("empty build") << u" 1.4.0 "_qs << u""_qs << false << u"1.4.0"_qs << u"1.4.0"_qs << u"Velmira"_qs;
        QTest::newRow("nothing") << u""_qs << u""_qs << false << u"--"_qs << u"--"_qs << u"Velmira"_qs;
        QTest::newRow("read fails") << u""_qs << u""_qs << true << u"--"_qs << u"--"_qs << u"不可用"_qs;
    }
    void versionLabels()
    {
        QFETCH(QString, version);
        QFETCH(QString, build);
        QFETCH(bool, fails);
        QFETCH(QString, full);
        QFETCH(QString, short_);
        QFETCH(QString, appName);
        // The reader is static and must be set before componentComplete, which is what calls it.
        // The throwing row shows that the exception stays inside the state and ends in "--" and
        // the fallback name.
        UserPageState::setPackageInfoReader([=]() -> AppPackageInfo {
            if (fails)
                throw std::runtime_error("no package information");
            return {version, build, u"Velmira"_qs, u"velmira"_qs};
        });
        UserPageState state;
        // Before componentComplete the state counts as loading and shows "--". The read ends
        // within that call, so the checks after it need no polling.
        QVERIFY(state.isLoadingVersion());
        QCOMPARE(state.versionLabel(), u"--"_qs);
        state.componentComplete();
        QVERIFY(!state.isLoadingVersion());
        QCOMPARE(state.versionLabel(), full);
        QCOMPARE(state.shortVersionLabel(), short_);
        QCOMPARE(state.applicationName(), appName);
        // Clears the static reader, since later tests build user pages of their own and must not
        // get this lambda's values.
        UserPageState::setPackageInfoReader({});
    }

    void layoutMeasures()
    {
        // 900 is the first split width, so 899 still gets the narrow layout. The layouts test
        // crosses the same edge with a real window.
        QVERIFY(!UserPageState::isSplitLayout(899));
        QVERIFY(UserPageState::isSplitLayout(900));
        // The values fit 38 % of the width held between 340 and 430: 900 gives 342, 1200 would
        // give 456 and is cut to 430, and 700 would give 266 and is raised to 340.
        QCOMPARE(UserPageState::heroWidth(900), 342.0);
        QCOMPARE(UserPageState::heroWidth(1200), 430.0);
        QCOMPARE(UserPageState::heroWidth(700), 340.0);
        // The second argument raises the height from 260 at 1.0 to 296 at 1.5 and is stopped at
        // 330 by the time it reaches 3.0. A factor below 1.0 does not shrink the header.
        QCOMPARE(UserPageState::headerHeight(1000, 1.0), 260.0);
        QCOMPARE(UserPageState::headerHeight(800, 1.0), 244.0);
        QCOMPARE(UserPageState::headerHeight(1000, 1.5), 296.0);
        QCOMPARE(UserPageState::headerHeight(1000, 3.0), 330.0);
        QCOMPARE(UserPageState::headerHeight(1000, 0.5), 260.0);
    }

    void leadTimes()
    {
        // Zero stands for no reminder in both labels. Class times stay in minutes even at 120,
        // while deadline times of 90 and 120 minutes are split into hours, with the minutes
        // dropped when none are left.
        QCOMPARE(UserPageState::classLeadLabel(0), u"不提醒"_qs);
        QCOMPARE(UserPageState::classLeadLabel(120), u"提前 120 分钟"_qs);
        QCOMPARE(UserPageState::deadlineLeadLabel(0), u"不提醒"_qs);
        QCOMPARE(UserPageState::deadlineLeadLabel(30), u"提前 30 分钟"_qs);
        QCOMPARE(UserPageState::deadlineLeadLabel(90), u"提前 1 小时 30 分钟"_qs);
        QCOMPARE(UserPageState::deadlineLeadLabel(120), u"提前 2 小时"_qs);
        const QList<int> classPresets{10, 15, 30, 60, 120};
        // -1 means that no preset is to be marked, as for the custom value 45. Zero is returned as
        // itself although it is not in the preset list, because "no reminder" is a choice too.
        QCOMPARE(UserPageState::markedLeadChoice(45, classPresets), -1);
        QCOMPARE(UserPageState::markedLeadChoice(30, classPresets), 30);
        QCOMPARE(UserPageState::markedLeadChoice(0, classPresets), 0);

        // The accepted range is 10 to 240 with both ends included, and -1 means refused. The
        // full-width "１２" and the Arabic digits "٤٥" are refused although they name numbers in
        // range, so a plain Unicode digit test would not do.
        for (const auto &[text, expected] : QList<std::pair<QString, int>>{
                 {u"10"_qs, 10}, {u"240"_qs, 240}, {u"9"_qs, -1}, {u"241"_qs, -1}, {u""_qs, -1},
                 {u"１２"_qs, -1}, {u"٤٥"_qs, -1}, {u"-10"_qs, -1}})
            QCOMPARE(UserPageState::acceptCustomClassLead(text), expected);
        struct Case {
            QString hours, minutes;
            int expected;
        };
        // The total must lie between 5 and 2880 minutes, so 48 hours pass and one minute more does
        // not. The minutes field must also stay below 60: 1 hour 60 is refused although 120
        // minutes would be in range. An empty hours field is refused, not read as zero.
        for (const Case &c : QList<Case>{{u"0"_qs, u"5"_qs, 5}, {u"48"_qs, u"0"_qs, 2880}, {u"48"_qs, u"1"_qs, -1},
                                         {u"0"_qs, u"4"_qs, -1}, {u"1"_qs, u"60"_qs, -1}, {u"2"_qs, u"30"_qs, 150},
                                         {u""_qs, u"30"_qs, -1}, {u"４"_qs, u"0"_qs, -1}})
            QCOMPARE(UserPageState::acceptCustomDeadlineLead(c.hours, c.minutes), c.expected);
    }

    void avatarFollowsTheAccount()
    {
        ShellSessionPeers peers;
        std::unique_ptr<AppSessionController> session = peers.makeSession();
        ShellEnvironment environment;
        environment.setPreferences(&peers.preferences);
        // Writes to the same preferences that the environment hands to the page state, so both
        // students have a saved avatar before either logs in.
        SharedPreferencesStudentAvatarStore store([&]() -> QCoro::Task<PreferenceStore *> { co_return &peers.preferences; });
        const StudentAvatarProfile mine = StudentAvatarProfile::defaults().withOption(StudentAvatarField::Mood, 3);
        const StudentAvatarProfile theirs = StudentAvatarProfile::defaults().withOption(StudentAvatarField::Top, 2);
        awaitTask(store.save(ShellSessionPeers::kUser, mine));
        awaitTask(store.save(ShellSessionPeers::kOtherUser, theirs));

        UserPageState state;
        state.setEnvironment(&environment);
        state.setSession(session.get());
        StudentAvatarController *avatar = state.avatarController();
        QCOMPARE(avatar->owner(), std::nullopt);
        awaitTask(session->login(ShellSessionPeers::kUser, ShellSessionPeers::kPassword));
        // Loading the avatar may finish after the login task, hence the polling. Hiding the avatar
        // afterwards gives the logout something to undo.
        QTRY_COMPARE(avatar->profile(), mine);
        avatar->toggleReveal();
        QVERIFY(!avatar->isRevealed());

        awaitTask(session->logout());
        // No polling here: once logout has finished, the owner, the picture and the hidden flag
        // must already be back to their starting values, so nothing of the first student carries
        // over to the next.
        QCOMPARE(avatar->owner(), std::nullopt);
        QCOMPARE(avatar->profile(), StudentAvatarProfile::defaults());
        QVERIFY(avatar->isRevealed());

        awaitTask(session->login(ShellSessionPeers::kOtherUser, ShellSessionPeers::kOtherPassword));
        QTRY_COMPARE(avatar->profile(), theirs);
    }

    void narrowReveal()
    {
        UserPageState state;
        // Progress is the pull divided by this distance, so it has to be set before the first
        // drag.
        state.setRevealDistance(500);
        // A short pull springs back.
        state.scrollStarted();
        // The first argument is the scroll position, negative when pulled past the top, and the
        // second is the step since the last call. Steps of 40 and 80 give a pull of 120, which is
        // 120 / 500 = 0.24.
        state.scrollDragged(-40, 40);
        state.scrollDragged(-120, 80);
        QCOMPARE(state.revealProgress(), 120.0 / 500);
        QCOMPARE(state.overscrollOffset(), 120.0);
        state.scrollEnded();
        QTRY_COMPARE_WITH_TIMEOUT(state.revealProgress(), 0.0, 1000);
        QVERIFY(!state.isMobileAvatarMode());
        // A drag while the list is scrolled down moves nothing.
        state.scrollStarted();
        // A positive position means the list is scrolled down, so the same finger movement belongs
        // to the list and the reveal stays at zero.
        state.scrollDragged(30, 20);
        QCOMPARE(state.revealProgress(), 0.0);
        // A full pull enters avatar mode after the frame.
        state.scrollStarted();
        state.scrollDragged(-300, 300);
        // 520 is past the distance of 500, and progress is held at 1.0. The transition flag is set
        // within this call, while avatar mode itself follows later and is polled.
        state.scrollDragged(-520, 220);
        QCOMPARE(state.revealProgress(), 1.0);
        QVERIFY(state.isMobileTransitioning());
        state.scrollEnded(); // no spring-back while the transition runs
        QTRY_VERIFY(state.isMobileAvatarMode());
        QVERIFY(!state.isMobileTransitioning());
        // On entry the offset of the pulled list is dropped while the reveal stays complete. The
        // two values are therefore not tied together in avatar mode.
        QCOMPARE(state.overscrollOffset(), 0.0);
        QCOMPARE(state.revealProgress(), 1.0);
        // Downward and short upward drags keep it; 72 pixels up leave it.
        state.avatarDragStarted();
        // These are steps, not positions. 50 down and 40 up stay below the limit, so ending the
        // drag changes nothing.
        state.avatarDragMoved(50);
        state.avatarDragMoved(-40);
        state.avatarDragEnded();
        state.avatarDragStarted();
        state.avatarDragMoved(-40);
        QVERIFY(state.isMobileAvatarMode());
        // The new drag counts from zero: -40 and -32 add up to -72, exactly the limit. The mode is
        // left during the movement, without waiting for the drag to end.
        state.avatarDragMoved(-32);
        QVERIFY(!state.isMobileAvatarMode());
        QTRY_COMPARE_WITH_TIMEOUT(state.revealProgress(), 0.0, 1000);
        QTRY_VERIFY(!state.isMobileTransitioning());
        // The card's tap goes in and out; reduced motion jumps.
        velmira::test::FakeReducedMotion reduced(true);
        state.setMobileAvatarMode(true);
        // Both checks follow at once with no polling, which is what shows that no animation runs.
        QVERIFY(state.isMobileAvatarMode());
        QCOMPARE(state.revealProgress(), 1.0);
    }

    void layouts()
    {
        // One scene is taken through the wide, narrow and avatar layouts by resizing, so the steps
        // depend on the state left by the ones before.
        Fixture f(1200, 800);
        QTRY_COMPARE(f.text(u"user-profile-name"_qs), u"韩梅梅"_qs);
        QVERIFY(f.shown(u"user-desktop-split-layout"_qs));
        QCOMPARE(f.shown(u"user-desktop-identity-panel"_qs)->width(), 430.0);
        QCOMPARE(f.text(u"user-profile-major"_qs), u"计算机科学与技术"_qs);
        QVERIFY(f.text(u"user-profile-email"_qs).startsWith(ShellSessionPeers::kUser + u'@'));
        QVERIFY(f.shown(u"user-desktop-avatar-stage"_qs));
        f.shot(u"user-page-wide-light.png"_qs);
        f.scene.window->setProperty("dark", true);
        f.shot(u"user-page-wide-dark.png"_qs);
        f.scene.window->setProperty("dark", false);

        // Tapping the card hides the avatar; the stage has an edit button.
        QVERIFY(f.shown(u"student-avatar-edit-button"_qs));
        f.scene.click(f.shown(u"user-profile-card"_qs));
        QTRY_VERIFY(!f.shown(u"user-desktop-avatar-stage"_qs));
        f.scene.click(f.shown(u"user-profile-card"_qs));
        QTRY_VERIFY(f.shown(u"user-desktop-avatar-stage"_qs));

        // The two sides of the split edge: 900 gives the narrowest split panel, 342 wide, and one
        // pixel less swaps the whole layout.
        f.resize(900, 800);
        QTRY_COMPARE(f.shown(u"user-desktop-identity-panel"_qs)->width(), 342.0);
        f.resize(899, 800);
        QTRY_VERIFY(f.shown(u"user-mobile-settings-mode"_qs));
        QVERIFY(!f.shown(u"user-desktop-split-layout"_qs));
        f.resize(430, 860);
        f.shot(u"user-page-narrow-light.png"_qs);
        f.scene.window->setProperty("dark", true);
        f.shot(u"user-page-narrow-dark.png"_qs);

        // The same card that hides the stage in the wide layout opens avatar mode in the narrow
        // one.
        f.scene.click(f.shown(u"user-profile-card"_qs));
        QTRY_VERIFY(f.shown(u"user-mobile-avatar-mode"_qs));
        QVERIFY(f.shown(u"user-mobile-avatar-stage"_qs));
        // Gives the transition time to settle before the pictures are taken; no check depends on
        // this wait.
        QTest::qWait(300);
        f.shot(u"user-page-avatar-mode-dark.png"_qs);
        f.scene.window->setProperty("dark", false);
        f.shot(u"user-page-avatar-mode-light.png"_qs);

        // A real upward drag of more than 72 pixels returns to the settings.
        QQuickWindow *window = f.scene.window.get();
        QPoint at(215, 700);
        QTest::mousePress(window, Qt::LeftButton, {}, at);
        // Ten steps of 12 pixels make 120, well over the 72 needed, which leaves room for movement
        // used up before the drag is recognised.
        for (int i = 0; i < 10; ++i) {
            at.ry() -= 12;
            QTest::mouseMove(window, at, 16);
        }
        QTest::mouseRelease(window, Qt::LeftButton, {}, at);
        QTRY_VERIFY(f.shown(u"user-mobile-settings-mode"_qs));
    }

    void realPullRevealsTheAvatar()
    {
        Fixture f(430, 860);
        QTRY_VERIFY(f.shown(u"user-mobile-settings-mode"_qs));
        QQuickWindow *window = f.scene.window.get();
        // A short pull springs back.
        QPoint at(215, 400);
        QTest::mousePress(window, Qt::LeftButton, {}, at);
        // Eight steps of 10 pixels pull the list by 80, too little to complete the reveal.
        for (int i = 0; i < 8; ++i) {
            at.ry() += 10;
            QTest::mouseMove(window, at, 16);
        }
        QTest::mouseRelease(window, Qt::LeftButton, {}, at);
        QTRY_COMPARE_WITH_TIMEOUT(f.state()->revealProgress(), 0.0, 3000);
        QVERIFY(f.shown(u"user-mobile-settings-mode"_qs));
        // Pulling the whole distance enters avatar mode.
        // From the band above the settings surface, below the card.
        at = QPoint(215, 200);
        QTest::mousePress(window, Qt::LeftButton, {}, at);
        // Stops as soon as the transition or the mode begins, so the length of the pull need not
        // be known here. The bound on y ends the loop near the bottom of the 860-pixel window if
        // neither comes.
        while (at.y() < 855 && !f.state()->isMobileAvatarMode() && !f.state()->isMobileTransitioning()) {
            at.ry() += 12;
            QTest::mouseMove(window, at, 16);
        }
        QTest::mouseRelease(window, Qt::LeftButton, {}, at);
        // Prints the progress reached, which tells a pull that fell short from one that never
        // moved the reveal.
        QTRY_VERIFY2(f.shown(u"user-mobile-avatar-mode"_qs), qPrintable(QString::number(f.state()->revealProgress())));
    }

    void avatarEditor()
    {
        Fixture f(1200, 860);
        QTRY_VERIFY(f.shown(u"student-avatar-edit-button"_qs));
        f.scene.click(f.shown(u"student-avatar-edit-button"_qs));
        QTRY_VERIFY(f.shown(u"student-avatar-editor-wide"_qs));
        QQuickItem *editor = f.shown(u"student-avatar-editor"_qs);
        QCOMPARE(editor->width(), 980.0);
        QVERIFY(f.shown(u"student-avatar-editor-stage"_qs));
        f.shot(u"student-avatar-editor-dialog-light.png"_qs);
        // The garment sections (上装, 下装, 鞋, 配饰) each show a glyph of their
        // own, none the campus building or the menu dots.
        QSet<QString> garmentGlyphs;
        // The numbers are the field ids that the editor puts into its object names. Equal glyphs
        // would collapse in the set, so a size of 4 proves that they differ.
        for (const int field : {4, 5, 6, 7}) {
            QQuickItem *icon = f.shown(u"student-avatar-section-icon-"_qs + QString::number(field));
            QVERIFY(icon);
            const QString glyph = icon->property("text").toString();
            QVERIFY(!glyph.isEmpty());
            QVERIFY(glyph != ZuviIcons::glyphFor(u"school") && glyph != ZuviIcons::glyphFor(u"more"));
            garmentGlyphs.insert(glyph);
        }
        QCOMPARE(garmentGlyphs.size(), 4);

        // Each choice is saved at once; choosing the selected chip saves again.
        StudentAvatarController *avatar = f.state()->avatarController();
        f.scene.click(f.shown(u"student-avatar-option-0-athletic"_qs));
        QTRY_COMPARE(avatar->profile().body, StudentAvatarBody::Athletic);
        // A second store on the same preferences shows that the choice was written, not just held
        // by the controller. QTRY_COMPARE evaluates its expression again on each poll, so the load
        // is repeated until the saved value appears.
        SharedPreferencesStudentAvatarStore store(
            [&]() -> QCoro::Task<PreferenceStore *> { co_return &f.peers.preferences; });
        QTRY_COMPARE(awaitTask(store.load(ShellSessionPeers::kUser))->body, StudentAvatarBody::Athletic);
        f.scene.click(f.shown(u"student-avatar-option-1-deep"_qs));
        QTRY_COMPARE(avatar->profile().skinTone, StudentAvatarSkinTone::Deep);
        // Reset is disabled while a save runs, so clicking it earlier could do nothing.
        QTRY_VERIFY(!avatar->isSaving());
        QVERIFY(f.shown(u"student-avatar-editor-reset"_qs)->isEnabled());
        f.scene.click(f.shown(u"student-avatar-editor-reset"_qs));
        QTRY_COMPARE(avatar->profile(), StudentAvatarProfile::defaults());
        f.scene.window->setProperty("dark", true);
        f.shot(u"student-avatar-editor-dialog-dark.png"_qs);
        f.scene.window->setProperty("dark", false);
        f.scene.click(f.shown(u"student-avatar-editor-close"_qs));
        QTRY_VERIFY(!f.shown(u"student-avatar-editor"_qs));

        // Just wider than 699: a dialog narrower than 720 stacks the stage.
        f.resize(712, 860);
        // At 712 the page is in its narrow layout, where the edit button is reached through avatar
        // mode. The later step at 699 needs no tap, as that mode is still on.
        f.scene.click(f.shown(u"user-profile-card"_qs));
        QTRY_VERIFY(f.shown(u"student-avatar-edit-button"_qs));
        f.scene.click(f.shown(u"student-avatar-edit-button"_qs));
        QTRY_VERIFY(f.shown(u"student-avatar-editor-stacked"_qs));
        QVERIFY(f.shown(u"student-avatar-editor-stage-stacked"_qs));
        f.scene.click(f.shown(u"student-avatar-editor-close"_qs));
        QTRY_VERIFY(!f.shown(u"student-avatar-editor"_qs));

        // 699 and less: the sheet at 92 % of the height.
        f.resize(699, 860);
        QTRY_VERIFY(f.shown(u"student-avatar-edit-button"_qs));
        f.scene.click(f.shown(u"student-avatar-edit-button"_qs));
        QTRY_VERIFY(f.shown(u"student-avatar-editor-stacked"_qs));
        // 860 * 0.92 is 791.2; QCOMPARE compares doubles with a small tolerance.
        QCOMPARE(f.shown(u"student-avatar-editor"_qs)->height(), 860 * 0.92);
        QTest::qWait(400);
        f.shot(u"student-avatar-editor-sheet-light.png"_qs);
    }

    // Reset waits for the save under way.
    void editorResetWaitsForTheSave()
    {
        auto store = std::make_shared<GatedAvatarStore>();
        StudentAvatarController controller(store);
        // The load is started, released and then awaited, in that order. Awaiting first would wait
        // on a gate that nothing has opened yet. The save below follows the same pattern.
        auto load = controller.switchOwner(u"alice"_qs);
        store->finishLoad();
        awaitTask(std::move(load));
        QmlScene scene = makeQmlScene("import QtQuick\nimport Velmira.Theme\nimport Velmira.User\n"
                                      "Window { width: 1000; height: 800; property var avatar\n"
                                      "  StudentAvatarEditor { anchors.fill: parent; controller: avatar } }",
                                      {{u"avatar"_qs, QVariant::fromValue(static_cast<QObject *>(&controller))}});
        QVERIFY(scene);
        QQuickItem *reset = scene.visibleItem(u"student-avatar-editor-reset"_qs);
        QVERIFY(reset);
        QVERIFY(reset->isEnabled());
        // The task is kept without being awaited, so the save is still pending when the button is
        // checked. Releasing the gate must then enable it again.
        auto saving = controller.update(StudentAvatarProfile::defaults().withOption(StudentAvatarField::Mood, 1));
        QTRY_VERIFY(!reset->isEnabled());
        store->finishSave();
        awaitTask(std::move(saving));
        QTRY_VERIFY(reset->isEnabled());
    }

    void settingsPagesDark()
    {
        Fixture f(1200, 800);
        f.scene.window->setProperty("dark", true);
        // Apart from taking pictures, this checks that each entry opens a page. The pop at the end
        // returns to the panel that openDetail starts from.
        for (const QString &page : {u"notifications"_qs, u"appearance"_qs, u"about"_qs, u"account"_qs}) {
            f.openDetail(u"user-settings-"_qs + page);
            f.shot(u"user-settings-"_qs + page + u"-dark.png"_qs);
            f.navigator()->popPage(f.navigator()->currentPage());
        }
    }

    // Both rows force the platform, so the expected tile lists do not depend on the machine that
    // runs the test.
    void settingsPages_data()
    {
        QTest::addColumn<bool>("ios");
        QTest::newRow("windows") << false;
        QTest::newRow("ios forced") << true;
    }
    void settingsPages()
    {
        QFETCH(bool, ios);
        ZuviLiquidGlassScope::setPlatformIsIosOverride(ios);
        Fixture f(1200, 800);
        awaitTask(f.theme.setScheduleTodayHighlightEnabled(true));
        awaitTask(f.liveActivity.setEnabled(true));
        const QString suffix = ios ? u"-ios"_qs : QString();

        f.openDetail(u"user-settings-notifications"_qs);
        // The iOS list keeps the two common tiles at its ends and puts the live activity tile and
        // both lead times between them.
        const QStringList notifications = ios ? QStringList{u"DDL 提醒"_qs, u"灵动岛与锁屏提醒"_qs, u"上课提前时间"_qs,
                                                            u"DDL 提前时间"_qs, u"服务端同步与使用状态"_qs}
                                              : QStringList{u"DDL 提醒"_qs, u"服务端同步与使用状态"_qs};
        QCOMPARE(f.detailTiles(), notifications);
        f.shot(u"user-settings-notifications"_qs + suffix + u".png"_qs);
        f.navigator()->popPage(f.navigator()->currentPage());

        f.openDetail(u"user-settings-appearance"_qs);
        QStringList appearance{u"突出显示今天"_qs, u"语言"_qs};
        if (ios)
            appearance.prepend(u"液态玻璃"_qs);
        QCOMPARE(f.detailTiles(), appearance);
        QVERIFY(f.shown(u"schedule-today-accent-teal"_qs));
        // Both clicks are checked on the controller owned by Fixture, which proves that the choice
        // travels from the tile through the page's bindings to the preference.
        f.scene.click(f.shown(u"schedule-today-accent-teal"_qs));
        QTRY_COMPARE(f.theme.scheduleTodayAccent(), ScheduleTodayAccent::teal);
        f.scene.click(f.shown(u"user-theme-mode-dark"_qs));
        QTRY_COMPARE(f.theme.themeMode(), AppThemeMode::dark);
        f.shot(u"user-settings-appearance"_qs + suffix + u".png"_qs);
        f.navigator()->popPage(f.navigator()->currentPage());
        QTRY_COMPARE(f.text(u"userActionTileTrailing"_qs).isEmpty(), false);

        f.openDetail(u"user-settings-about"_qs);
        const QStringList about{u"版本信息"_qs, u"检查更新"_qs};
        QCOMPARE(f.detailTiles(), about);
        f.shot(u"user-settings-about"_qs + suffix + u".png"_qs);
        f.navigator()->popPage(f.navigator()->currentPage());

        f.openDetail(u"user-settings-account"_qs);
        QStringList account{u"停用Pirra"_qs, u"退出登录"_qs};
        if (ios)
            account.prepend(u"生物识别保护"_qs);
        QCOMPARE(f.detailTiles(), account);
        f.shot(u"user-settings-account"_qs + suffix + u".png"_qs);
    }

    void logoutFromTheAccountPage()
    {
        Fixture f(1200, 800);
        f.openDetail(u"user-settings-account"_qs);
        QQuickItem *logout = f.shown(u"user-logout-tile"_qs);
        QTRY_VERIFY(logout->isEnabled());
        bool disabledWhileRefreshing = false;
        // The loading phase can be over before a poll would see it, so the tile is sampled from
        // the changed signal while the timeline loads. The lambda holds references to locals and
        // is disconnected once the refresh is done.
        const auto watch = connect(f.session.get(), &AppSessionController::changed, this, [&] {
            if (f.session->isLoadingTimeline())
                disabledWhileRefreshing = !logout->isEnabled();
        });
        awaitTask(f.session->refreshTimeline());
        disconnect(watch);
        QVERIFY(disabledWhileRefreshing);
        const AppSessionController &s = *f.session;
        // On failure the message prints the seven busy flags in the order written, which shows the
        // one that keeps the tile disabled.
        QTRY_VERIFY2(logout->isEnabled(), qPrintable(QStringLiteral("%1%2%3%4%5%6%7").arg(s.isLoggingIn()).arg(s.isLoggingOut()).arg(s.isRestoringSession()).arg(s.isLoadingTimeline()).arg(s.isLoadingCourses()).arg(s.isLoadingRecentCourses()).arg(s.isLoadingTimetable())));

        // "停用Pirra" asks first; only "停用" calls the callback.
        f.scene.click(f.shown(u"user-disable-assistant-tile"_qs));
        QTRY_VERIFY(f.shown(u"user-disable-assistant-cancel"_qs));
        f.scene.click(f.shown(u"user-disable-assistant-cancel"_qs));
        QTRY_VERIFY(!f.shown(u"user-disable-assistant-cancel"_qs));
        // Cancelling must leave the counter at zero; the confirmed run below then brings it to
        // exactly one.
        QCOMPARE(f.scene.window->property("disableCalls").toInt(), 0);
        f.scene.click(f.shown(u"user-disable-assistant-tile"_qs));
        QTRY_VERIFY(f.shown(u"user-disable-assistant-confirm-button"_qs));
        f.shot(u"user-disable-assistant-confirm.png"_qs);
        f.scene.click(f.shown(u"user-disable-assistant-confirm-button"_qs));
        QTRY_COMPARE(f.scene.window->property("disableCalls").toInt(), 1);

        f.scene.click(logout);
        QTRY_VERIFY(!f.session->isLoggedIn());
        QTRY_VERIFY(!f.session->isLoggingOut());
        // Logging out must also remove the stored mail credentials, not just end the session.
        QCOMPARE(awaitTask(f.session->loadMailAccessCredentials()), std::nullopt);
    }

    void reminderToastsAndSharingNotice()
    {
        Fixture f(1200, 800);
        f.openDetail(u"user-settings-notifications"_qs);
        QTRY_VERIFY(!f.session->isLoadingDeadlineReminderPreference());
        // With permission refused, the click has to show a message and leave the reminders off.
        // The text is kept so that the next toast can be told apart from it.
        f.peers.notifications->setPermissionRefusal(u"未获得通知权限"_qs);
        f.scene.click(f.shown(u"user-deadline-reminder-tile"_qs));
        QTRY_VERIFY(!f.toast().isEmpty());
        QVERIFY(!f.session->deadlineRemindersEnabled());
        const QString refusal = f.toast();
        f.peers.notifications->setPermissionRefusal(std::nullopt);
        f.scene.click(f.shown(u"user-deadline-reminder-tile"_qs));
        QTRY_COMPARE(f.toast(), u"DDL 提醒已开启，后续会按截止时间自动提醒。"_qs);
        QVERIFY(refusal != f.toast());
        f.scene.click(f.shown(u"user-deadline-reminder-tile"_qs));
        QTRY_COMPARE(f.toast(), u"DDL 提醒已关闭，所有已排程通知已清除。"_qs);

        // The sharing preference loads on its own, so the click waits for that to end. The tile's
        // message is then read from the session.
        QTRY_VERIFY(!f.session->isLoadingUsageDataSharing());
        QVERIFY(f.state()->hasCourseSiteSession());
        f.scene.click(f.shown(u"user-usage-sharing-tile"_qs));
        QTRY_VERIFY(!f.session->usageDataSharingMessageText().isEmpty());
        // The notice is looked for on the panel, so the detail page is popped first. Its text must
        // be the session's message, unchanged.
        f.navigator()->popPage(f.navigator()->currentPage());
        QTRY_VERIFY(f.shown(u"user-status-notice"_qs));
        QCOMPARE(f.state()->statusMessage(), f.session->usageDataSharingMessageText());
    }

    void updateOutcomes()
    {
        Fixture f(1200, 800);
        f.openDetail(u"user-settings-about"_qs);
        // The first answer goes to the controller's automatic check at start.
        f.driver->script = {AppUpdateCheckOutcome::upToDate, AppUpdateCheckOutcome::upToDate, AppUpdateCheckOutcome::failed,
                            AppUpdateCheckOutcome::unsupported, AppUpdateCheckOutcome::available};
        // Each click uses up the next scripted outcome, so the order of the clicks must match the
        // script: up to date, failed, unsupported, available.
        f.scene.click(f.shown(u"app-update-check-tile"_qs));
        QTRY_COMPARE(f.toast(), u"当前已是最新版本"_qs);
        f.scene.click(f.shown(u"app-update-check-tile"_qs));
        QTRY_COMPARE(f.toast(), u"检查更新失败"_qs);
        f.scene.click(f.shown(u"app-update-check-tile"_qs));
        QTRY_COMPARE(f.toast(), u"当前平台不支持官网更新检查"_qs);
        f.scene.click(f.shown(u"app-update-check-tile"_qs));
        QTRY_VERIFY(f.shown(u"app-update-installed-version"_qs));
        // The plus sign shows that the version comes with its build number, as in the full label.
        QVERIFY(f.shown(u"app-update-installed-version"_qs)->property("text").toString().contains(u"+"_qs));
        f.shot(u"user-update-available.png"_qs);
        f.scene.click(f.shown(u"app-update-body"_qs)); // keeps the modal; it closes with the test
        QTest::keyClick(f.scene.window.get(), Qt::Key_Escape);
        QTRY_VERIFY(!f.shown(u"app-update-installed-version"_qs));

        f.scene.click(f.shown(u"user-version-tile"_qs));
        QTRY_VERIFY(f.shown(u"user-version-label"_qs));
        QVERIFY(f.text(u"user-version-label"_qs).contains(u'+'));
        QCOMPARE(f.text(u"user-version-app-name"_qs), u"Velmira"_qs);
        f.shot(u"user-version-sheet.png"_qs);
    }
};

// QTEST_MAIN runs the private slots and pairs each one with its _data function by name. The class
// is declared in a source file, so the generated moc code has to be included here for Q_OBJECT to
// link.
QTEST_MAIN(TstUserPage)
#include "tst_user_page.moc"
