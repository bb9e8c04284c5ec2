// moc cannot parse the coroutine headers; the test class needs none of them.
#ifndef Q_MOC_RUN
#include "app/program_entry.h"
#include "app/study_window_app.h"
#include "app/zuvi_app.h"
#include "pages/login_page.h"
#include "assistant/services/ai_assistant_service.h"
#include "assistant/state/ai_assistant_controller.h"
#include "study/pages/study_workspace_page.h"
#include "study/services/study_window_manager.h"
#include "support/session_services.h"
#include "widgets/root_navigator.h"
#include "services/official_url_policy.h"
#include "platform/known_folders.h"
#include "platform/multi_window.h"
#include "support/async_test.h"
#include "support/contrast.h"
#include "support/locked_keyring.h"
#include "core/secure_store.h"
#include "services/credential_store.h"
#include "theme/app_theme.h"
#include "support/main_window_screen.h"
#include "support/shell_session_fixture.h"
#include "support/study_window_program.h"
#include "theme/zuvi_icons.h"
#endif

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QQuickItem>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QUuid>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>
#include <QJSValue>
#include <QtTest>

#include <algorithm>

#include <memory>

#include "app/shell_qml_plugins.h"

using namespace velmira;
using velmira::test::awaitTask;
using velmira::test::FakeSecureStore;
using velmira::test::ShellSessionPeers;

namespace {

// Whether a library whose file name starts with `name` is mapped into this
// process.
bool libraryLoaded(const QByteArray &name)
{
    // The kernel lists the files mapped into this process here, one mapping per line with its path
    // at the end. A file that cannot be opened gives false, the same answer as a library that is
    // not mapped.
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return false;
    // The slash ties the match to the start of a file name: "libQt6WebEngineCore" is found in
    // ".../libQt6WebEngineCore.so.6" but not in a name that only contains it further on.
    return maps.readAll().contains("/" + name);
}

// Adds the multi-step gestures the tests share to the main window fixture. By default a failing
// QVERIFY or QTRY check in one of these helpers returns from the helper alone: the test is marked
// failed, but its next line still runs.
struct Screen : velmira::test::MainWindowScreen {
    using MainWindowScreen::MainWindowScreen;

    // The click gives the field the focus, and the wait makes sure the keys land there. Text
    // already in the field is not cleared; call clearField() first to replace it.
    void type(const QString &field, const QString &text)
    {
        click(field);
        QTRY_VERIFY(item(field)->hasActiveFocus());
        // One key press and release per character, carrying the character,
        // as a keyboard or an input method delivers it.
        for (QChar c : text) {
            // ASCII letters and digits share their upper-case code with Qt's key values: 'a'
            // becomes 0x41, Qt::Key_A, and '7' stays 0x37, Qt::Key_7. Other characters, such as
            // '学' or a full-width digit, go out as an unknown key and reach the field only through
            // the text of the event.
            const int key = c.isLetterOrNumber() && c.unicode() < 0x80 ? c.toUpper().unicode() : Qt::Key_unknown;
            // Upper-case letters carry no Shift modifier; the case comes from the event's text.
            QTest::sendKeyEvent(QTest::Press, frame, Qt::Key(key), QString(c), Qt::NoModifier);
            QTest::sendKeyEvent(QTest::Release, frame, Qt::Key(key), QString(c), Qt::NoModifier);
        }
    }

    void clearField(const QString &field)
    {
        // Selecting all before the one Backspace empties the field whatever its length, and does
        // no harm when it is empty already.
        click(field);
        QTest::keyClick(frame, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(frame, Qt::Key_Backspace);
    }

    // The named item must exist when this is called, so wait for it with shows() or item() first.
    QString text(const QString &name) const { return item(name)->property("text").toString(); }

    void saveScreenshot(const QString &fileName)
    {
        // Let pending layout and painting settle before the picture is taken.
        QSignalSpy frames(frame, &QQuickWindow::frameSwapped);
        // The spy is connected before the update is asked for, so the frame this request brings
        // cannot slip by uncounted.
        frame->update();
        QTRY_VERIFY(frames.count() >= 1);
        QTest::qWait(50);
        const QImage image = frame->grabWindow();
        QVERIFY(!image.isNull());
        // VELMIRA_TEST_OUTPUT chooses the folder for the pictures and the temporary directory
        // stands in when it is unset. mkpath() also succeeds for a folder that is already there.
        const QString folder = qEnvironmentVariable("VELMIRA_TEST_OUTPUT", QDir::tempPath());
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(image.save(QDir(folder).filePath(fileName)));
    }

    // Counts from zero, so the tab that Ctrl+5 opens is 4 here.
    int selectedTab() const { return app->shell()->selectedIndex(); }

    // Null when the item is not found or is of another type, so a test can use it only once the
    // shell is up.
    RootNavigator *navigator() const { return qobject_cast<RootNavigator *>(item(QStringLiteral("rootNavigator"))); }

    // Every popup open in the window (sheets and dialogs).
    int openPopups() const
    {
        // Popups are plain QObjects rather than items, so they are looked for among children(),
        // not childItems(). The class name test needs no private Qt header, and a visible popup
        // adds 1 through the bool to int conversion.
        int open = 0;
        for (QObject *child : frame->contentItem()->children())
            open += child->inherits("QQuickPopup") && child->property("visible").toBool();
        return open;
    }

    // Signs in through the login screen, as a user does.
    void signInByHand()
    {
        // The window must be large enough for the wide login layout, or this wait fails. Tests
        // that shrink the window enlarge it again before they call this.
        QTRY_VERIFY(shows(QStringLiteral("login-wide-layout")));
        // After a sign-out the field may still hold a user name, and type() would add to it rather
        // than replace it.
        clearField(QStringLiteral("loginUserField"));
        type(QStringLiteral("loginUserField"), ShellSessionPeers::kUser);
        type(QStringLiteral("loginPasswordField"), ShellSessionPeers::kPassword);
        // The tick may have survived an earlier sign-in, and a click on a ticked box would take it
        // away.
        if (!item(QStringLiteral("loginConsentBox"))->property("checked").toBool())
            click(QStringLiteral("loginConsentBox"));
        click(QStringLiteral("loginSubmitButton"));
        QTRY_VERIFY_WITH_TIMEOUT(shows(QStringLiteral("rootShellPage")), 15000);
        // The shell on screen does not yet mean the session has finished its work, and callers go
        // on to sign out or switch tabs, so the idle session is awaited too.
        QTRY_VERIFY(!app->session()->isBusy());
    }

    // Study windows of this process run the real study application over
    // the same peers, as the program's entry starts them.
    QHash<qint64, QPointer<StudyWindowApp>> studyApps;
    // Call this before a study window is opened, since the entry is what fills that window.
    // Started applications are filed under their window's id, and one that did not start leaves no
    // entry. The map holds QPointers, so an entry turns null when its application is destroyed.
    // The entry captures this Screen and must not outlive it.
    void runStudyWindows()
    {
        windows.setEntry([this](AppWindow &window, const QStringList &) {
            if (StudyWindowApp *study = test::startStudyWindowApp(window, windows, peers, peers.preferences))
                studyApps.insert(window.windowId(), study);
        });
    }

    // Tabs until `name` holds the keyboard focus; false when it never does.
    bool tabTo(const QString &name)
    {
        // Tab is pressed before the focus is looked at, so an item that already has the focus is
        // found only after a whole round. The limit of 30 presses ends the search when the name is
        // not in the focus chain.
        for (int press = 0; press < 30; ++press) {
            QTest::keyClick(frame, Qt::Key_Tab);
            if (frame->activeFocusItem() && frame->activeFocusItem()->objectName() == name)
                return true;
        }
        return false;
    }
    static bool showsFocusRing(QQuickItem *item)
    {
        // Searches the item itself and then its descendants, depth first. isVisible() also takes
        // hidden parents into account, so a ring that exists inside a hidden branch does not
        // count.
        if (item->objectName() == QLatin1String("zuviFocusRing") && item->isVisible())
            return true;
        const QList<QQuickItem *> children = item->childItems();
        return std::any_of(children.begin(), children.end(), showsFocusRing);
    }
};

} // namespace

// Qt Test runs the private slots in the order of declaration. Most of them build a Screen of their
// own, with its own peers, and so start from a fresh session. State of the process itself, such as
// loaded libraries, carries over from one to the next.
class TstShellScreens : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs once before the tests, so the fonts are in place before the first screen is laid out.
    void initTestCase() { ZuviFonts::install(); }

    void loginFlowReachesTheRootShell()
    {
        // One screen is used from the empty form to the signed-in shell, and the steps build on
        // each other: the user name typed early on and the consent tick are still there for the
        // later submits.
        Screen s;
        QTRY_VERIFY(s.shows(QStringLiteral("login-wide-layout")));
        QVERIFY(s.shows(QStringLiteral("login-brand-logo")));
        s.saveScreenshot(QStringLiteral("login_wide.png"));

        // Both fields empty: the validators speak, nothing is sent.
        s.click(QStringLiteral("loginSubmitButton"));
        // The two messages are compared with the page's own constants, so a change of wording
        // needs no change here.
        QTRY_VERIFY(s.shows(QStringLiteral("loginUserError")));
        QCOMPARE(s.text(QStringLiteral("loginUserError")), LoginPageState::kUserNameRequired);
        QCOMPARE(s.text(QStringLiteral("loginPasswordError")), LoginPageState::kPasswordRequired);

        // Non-ASCII characters never reach the fields.
        s.type(QStringLiteral("loginUserField"), QStringLiteral("20学23０001"));
        // Dropping '学' and the full-width '０' from "20学23０001" leaves "2023001", which is the fake
        // site's user. The name therefore stays valid for the sign-in further down.
        QCOMPARE(s.text(QStringLiteral("loginUserField")), ShellSessionPeers::kUser);
        s.type(QStringLiteral("loginPasswordField"), QStringLiteral("wrong密"));
        // The ASCII remainder "wrong" is not the account's password, which is what makes the later
        // submit a refused one.
        QCOMPARE(s.text(QStringLiteral("loginPasswordField")), QStringLiteral("wrong"));

        // Without the consent tick the notice shows and nothing is sent.
        s.click(QStringLiteral("loginSubmitButton"));
        QTRY_VERIFY(s.shows(QStringLiteral("loginConsentNotice")));
        // Both fields are filled by now, so the validators are silent and the missing consent
        // alone holds the sign-in back.
        QVERIFY(!s.shows(QStringLiteral("loginUserError")));
        // The site's own count of login requests shows that nothing was sent, which the notice on
        // the screen could not prove.
        QCOMPARE(s.peers.site.tokenLogins(), 0);
        s.click(QStringLiteral("loginConsentBox"));
        QTRY_VERIFY(!s.shows(QStringLiteral("loginConsentNotice")));

        // A refused password: the course site's message, cleared by typing.
        s.click(QStringLiteral("loginSubmitButton"));
        QTRY_VERIFY(s.shows(QStringLiteral("loginErrorNotice")));
        QCOMPARE(s.item(QStringLiteral("loginErrorNotice"))->property("message").toString(),
                 s.app->session()->errorMessageText());
        // Without this check the comparison above would also pass with two empty strings.
        QVERIFY(!s.app->session()->errorMessageText().isEmpty());
        s.saveScreenshot(QStringLiteral("login_error.png"));
        // The fields stay where they are as the message goes.
        const auto fieldTop = [&s] { return s.item(QStringLiteral("loginPasswordField"))->mapToScene({}).y(); };
        // Measured while the message is still showing; clearing the field then makes it go away.
        // If the notice took up room in the layout, the field would move by about the height of
        // the notice.
        const double withMessage = fieldTop();
        s.clearField(QStringLiteral("loginPasswordField"));
        QTRY_VERIFY(!s.shows(QStringLiteral("loginErrorNotice")));
        // Gives the layout time to settle, so that a late shift is seen by the comparison. Less
        // than one pixel of difference is taken as rounding.
        QTest::qWait(100);
        QVERIFY2(qAbs(fieldTop() - withMessage) < 1, qPrintable(QStringLiteral("%1 then %2").arg(withMessage).arg(fieldTop())));

        s.type(QStringLiteral("loginPasswordField"), ShellSessionPeers::kPassword);
        // Return in the password field submits the form, so the button is not clicked this time.
        QTest::keyClick(s.frame, Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(s.shows(QStringLiteral("rootShellPage")), 15000);
        QTRY_VERIFY(!s.app->session()->isBusy());
        QVERIFY(s.shows(QStringLiteral("root-side-navigation-panel")));
        QVERIFY(s.shows(QStringLiteral("homePage")));
        s.saveScreenshot(QStringLiteral("root_shell.png"));
        // The tabs not shown yet are not read: the course-site tab's browser
        // engine is loaded only when that tab first shows.
        QVERIFY(!s.item(QStringLiteral("quorelPage")));
        // This looks at the whole process, so it also depends on no earlier test having loaded the
        // engine: a library stays mapped after the page that needed it is gone.
        QVERIFY(!libraryLoaded("libQt6WebEngineCore"));

        // Ctrl+3 and Meta+3 open the course-site tab; the digit alone does not.
        QTest::keyClick(s.frame, Qt::Key_3, Qt::ControlModifier);
        // The digit is one more than the index, so Ctrl+3 selects tab 2. The selection is expected
        // at once, while the page itself may take a moment to show.
        QCOMPARE(s.selectedTab(), 2);
        QTRY_VERIFY(s.shows(QStringLiteral("quorelPage")));
        QVERIFY(!s.shows(QStringLiteral("homePage")));
        // A tab that may show a site page loads the engine only for one.
        QVERIFY(!libraryLoaded("libQt6WebEngineCore"));
        // A QPointer turns null when the page is destroyed. Together with the comparison after the
        // next tab changes, it tells a page that was kept from one that was rebuilt under the same
        // name.
        QPointer<QQuickItem> quorelPage = s.item(QStringLiteral("quorelPage"));
        QTest::keyClick(s.frame, Qt::Key_1, Qt::ControlModifier);
        QCOMPARE(s.selectedTab(), 0);
        QTest::keyClick(s.frame, Qt::Key_3, Qt::MetaModifier);
        QCOMPARE(s.selectedTab(), 2);
        // The page built on the first visit is the one shown again.
        QVERIFY(quorelPage);
        QCOMPARE(s.item(QStringLiteral("quorelPage")), quorelPage.data());
        // Neither the bare digit nor Ctrl+Shift with it may switch tabs. Tab 2 stays selected
        // through both, and then Ctrl+5 moves to 4, which shows that the key itself works.
        QTest::keyClick(s.frame, Qt::Key_5);
        QCOMPARE(s.selectedTab(), 2);
        QTest::keyClick(s.frame, Qt::Key_5, Qt::ControlModifier | Qt::ShiftModifier);
        QCOMPARE(s.selectedTab(), 2);
        QTest::keyClick(s.frame, Qt::Key_5, Qt::ControlModifier);
        QCOMPARE(s.selectedTab(), 4);
        // The rail's destinations select tabs as well.
        s.click(QStringLiteral("root-side-navigation-destination-课表"));
        QCOMPARE(s.selectedTab(), 3);

        // The tab pages' own ways to other tabs: the home page's shortcuts
        // and the course-site page's login request.
        const struct {
            // The object name of the page, the property holding its callback, and the tab that
            // should be selected once the callback has run.
            const char *page;
            const char *callback;
            int tab;
        } callbacks[] = {
            {"homePage", "openQuorel", 2},
            {"homePage", "openSchedule", 3},
            {"homePage", "openUser", 4},
        };
        // Tab 0 is selected again before each call. The expected tabs are 2, 3 and 4, so a
        // callback that does nothing leaves 0 and fails instead of passing on the result of the
        // call before it.
        for (const auto &c : callbacks) {
            s.app->shell()->selectIndex(0);
            QQuickItem *page = s.item(QString::fromUtf8(c.page));
            QVERIFY(page);
            // The callbacks are JavaScript functions held in QML properties. Calling them directly
            // tests the wiring to the shell without depending on where the page places its
            // buttons.
            QJSValue call = page->property(c.callback).value<QJSValue>();
            // Calling a value that is not callable does nothing and reports no error, so this has
            // to be checked before the call.
            QVERIFY2(call.isCallable(), c.callback);
            const QJSValue result = call.call();
            // An exception thrown inside the function comes back as an error value rather than as
            // a C++ exception.
            QVERIFY2(!result.isError(), qPrintable(result.toString()));
            QCOMPARE(s.selectedTab(), c.tab);
        }
        s.app->shell()->selectIndex(2);
        QJSValue requestLogin = s.item(QStringLiteral("quorelPage"))->property("onRequestLogin").value<QJSValue>();
        QVERIFY(requestLogin.isCallable());
        QVERIFY(!requestLogin.call().isError());
        QCOMPARE(s.selectedTab(), 4);
    }

    void signingOutLandsOnTheLoginScreen()
    {
        // The peers are prepared before the application starts, so the saved account is there for
        // the session to restore and the shell comes up without the login form.
        Screen s(std::nullopt, [](ShellSessionPeers &peers) {
            peers.saveAccount(ShellSessionPeers::kUser, ShellSessionPeers::kPassword);
        });
        // The entry has to be set before the study window below is opened.
        s.runStudyWindows();
        QTRY_VERIFY_WITH_TIMEOUT(s.shows(QStringLiteral("rootShellPage")), 15000);
        QTRY_VERIFY(!s.app->session()->isBusy());
        // A study window is open beside the main window.
        awaitTask(StudyWindowManager::open(
            AssistantStudyDocument::forSource(QStringLiteral("notes.pdf"),
                                              ShellSessionPeers::kSite + QStringLiteral("/pluginfile.php/1/notes.pdf")),
            s.windows));
        // The main window and the study window.
        QCOMPARE(s.windows.windowIds().size(), 2);
        // Opening the study window may have moved the activation there, and the shortcuts that
        // follow are meant for the main window.
        s.frame->requestActivate();

        // Signed out (as a refused silent re-login does) with two pages and
        // the version sheet above the shell.
        QTest::keyClick(s.frame, Qt::Key_5, Qt::ControlModifier);
        QTRY_VERIFY(s.shows(QStringLiteral("user-settings-about")));
        s.click(QStringLiteral("user-settings-about"));
        QTRY_VERIFY(s.shows(QStringLiteral("user-settings-page-about")));
        s.click(QStringLiteral("user-version-tile"));
        QTRY_VERIFY(s.item(QStringLiteral("user-version-info-modal")));
        QTRY_COMPARE(s.openPopups(), 1);
        // The call is made in the context of the application object. Both live on one thread, so
        // it runs directly and logout() has been started when this line returns; its effects are
        // awaited below.
        QVERIFY(QMetaObject::invokeMethod(s.app.get(), [&s] { s.app->session()->logout(); }));
        QTRY_VERIFY(s.shows(QStringLiteral("loginPage")));
        // Depth 1 means that the pages pushed above the shell have been removed from the stack,
        // not just covered by the login screen. The sheet is counted separately because popups are
        // not pages.
        QTRY_COMPARE(s.navigator()->depth(), 1);
        QTRY_COMPARE(s.openPopups(), 0);
        // The session must be idle before the next sign-in is tried.
        QTRY_VERIFY(!s.app->session()->isBusy());

        // Signing in again in the same process reaches the shell, at home.
        s.signInByHand();
        // Tab 4 was selected at the moment of signing out, so 0 shows that the selection does not
        // survive into the next session.
        QCOMPARE(s.selectedTab(), 0);

        // 我的 → 账户与安全 → 退出登录, by hand.
        QTest::keyClick(s.frame, Qt::Key_5, Qt::ControlModifier);
        QTRY_VERIFY(s.shows(QStringLiteral("user-settings-account")));
        s.click(QStringLiteral("user-settings-account"));
        QTRY_VERIFY(s.shows(QStringLiteral("user-logout-tile")));
        // The page stays whole while the user page beneath changes layout.
        s.frame->resize(420, 860);
        // Time for the change to the narrow layout to finish, so that a page lost along the way
        // would be missed by the checks below.
        QTest::qWait(300);
        QTRY_VERIFY(s.shows(QStringLiteral("user-logout-tile")));
        QVERIFY(s.shows(QStringLiteral("user-disable-assistant-tile")));
        s.frame->resize(1200, 800);
        QTRY_VERIFY(s.shows(QStringLiteral("user-logout-tile")));
        // A click on a disabled tile would be lost, so the tile has to be visible and also
        // enabled.
        QTRY_VERIFY(s.item(QStringLiteral("user-logout-tile"))->isEnabled());
        s.click(QStringLiteral("user-logout-tile"));
        QTRY_VERIFY(s.shows(QStringLiteral("loginPage")));
        QTRY_COMPARE(s.navigator()->depth(), 1);
        // Asks for the item rather than for its visibility: the account page must be gone, not
        // hidden behind the login screen.
        QVERIFY(!s.item(QStringLiteral("user-settings-page-account")));
        QTRY_VERIFY(!s.app->session()->isBusy());
        QVERIFY(!s.app->session()->isLoggedIn());
        // The window lives: it lays out again and takes input.
        s.frame->resize(1000, 700);
        QTRY_VERIFY(s.shows(QStringLiteral("login-wide-layout")));
        s.saveScreenshot(QStringLiteral("signed_out.png"));
        s.frame->resize(1200, 800);
        s.signInByHand();
        QCOMPARE(s.app->session()->isLoggedIn(), true);
    }

    // 停用Pirra in the main window while a study window is open: the study
    // window follows, so a question asked there sends the gateway nothing
    // and offers the way back on; turned on again there, Pirra is on in the
    // main window too.
    void switchingPirraOffHoldsInEveryWindow()
    {
        // The main window's Pirra talks to the fake gateway too.
        Screen s(
            std::nullopt,
            [](ShellSessionPeers &peers) { peers.saveAccount(ShellSessionPeers::kUser, ShellSessionPeers::kPassword); },
            [](ZuviAppFactories &factories, ShellSessionPeers &peers) {
                // The controller in the main window gets the remote service aimed at the fake
                // gateway, with the test's clock and preferences. The study window runs over the
                // same preferences, which is where the consent checked below is kept.
                factories.assistantService = [&peers](ZuviApp &) {
                    RemoteAiAssistantService::Options options;
                    options.baseUrl = ShellSessionPeers::kGateway;
                    options.clock = &peers.clock;
                    // This coroutine finishes at once, so waits the service makes through it take
                    // no time in the test.
                    options.delay = [](std::chrono::milliseconds) -> QCoro::Task<> { co_return; };
                    return std::make_unique<RemoteAiAssistantService>(
                        peers.secure, peers.preferences,
                        [] { return AppPackageInfo{.version = QStringLiteral("1.0.0")}; }, std::move(options));
                };
            });
        s.runStudyWindows();
        QTRY_VERIFY_WITH_TIMEOUT(s.shows(QStringLiteral("rootShellPage")), 15000);
        QTRY_VERIFY(!s.app->session()->isBusy());
        AiAssistantController *main = s.app->assistant();
        const AssistantStudyDocument doc = test::document(QStringLiteral("讲义.pdf"));
        // The gateway is given the document under its key before the window opens, so it is there
        // when the window prepares it.
        s.peers.gateway.studyDocuments().insert(doc.key, {test::pdfOf(2), "application/pdf", doc.title.toUtf8()});
        awaitTask(StudyWindowManager::open(doc, s.windows));
        // Exactly one study application is expected, which makes begin() below an unambiguous
        // choice.
        QTRY_COMPARE(s.studyApps.size(), 1);
        StudyWindowApp *studyApp = s.studyApps.begin().value();
        QVERIFY(studyApp);
        AppWindow *studyWindow = s.windows.window(s.studyApps.begin().key());
        QQuickWindow *studyFrame = studyWindow->quickWindow();
        // A hidden item is reported as null, so one call answers both whether the item exists and
        // whether the user can see it.
        const auto studyItem = [studyFrame](const QString &name) -> QQuickItem * {
            QQuickItem *found = Screen::find(studyFrame->contentItem(), name);
            return found && found->isVisible() ? found : nullptr;
        };
        // The position is worked out anew for each click, because the layout may have changed
        // since the last one. click() of Screen serves the main window only.
        const auto clickInStudy = [&](const QString &name) {
            QQuickItem *target = studyItem(name);
            QVERIFY2(target, qPrintable(name));
            studyFrame->requestActivate();
            QTest::mouseClick(studyFrame, Qt::LeftButton, {},
                              target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint());
        };
        StudyDocumentRuntime *runtime = nullptr;
        // The workspace and the runtime come into being some time after the window, so the lookup
        // is repeated with each poll. The inner assignment keeps the runtime that was found, and
        // the lines below use it once preparation is "ready" and a page is current.
        QTRY_VERIFY_WITH_TIMEOUT(studyApp->workspaceObject() && (runtime = studyApp->workspaceObject()->runtimeFor(doc.key))
                                     && runtime->preparation() == QLatin1String("ready") && runtime->hasCurrentPage(),
                                 15000);
        AiAssistantController *study = studyApp->assistant();
        // Pirra has to be on in the study window first; otherwise finding it off later would not
        // show that the window followed the main one.
        QTRY_VERIFY(study->assistantEnabled() && !study->assistantLoading());

        // 我的 → 账户与安全 → 停用Pirra → 停用, by hand.
        s.frame->requestActivate();
        QTest::keyClick(s.frame, Qt::Key_5, Qt::ControlModifier);
        QTRY_VERIFY(s.shows(QStringLiteral("user-settings-account")));
        s.click(QStringLiteral("user-settings-account"));
        QTRY_VERIFY(s.shows(QStringLiteral("user-disable-assistant-tile")));
        s.click(QStringLiteral("user-disable-assistant-tile"));
        QTRY_VERIFY(s.shows(QStringLiteral("user-disable-assistant-confirm-button")));
        s.click(QStringLiteral("user-disable-assistant-confirm-button"));
        QTRY_VERIFY(!main->assistantEnabled());
        // Requests that the switch-off itself causes should be recorded before the list is taken
        // below, so that they are not blamed on the question.
        QTest::qWait(500);

        const QString gatewayHost = QUrl(s.peers.gateway.origin()).host();
        // The recorded requests cover the other fake hosts as well, so they are filtered by the
        // gateway's host. Method and path are kept, which lets a failure name the request.
        const auto gatewayRequests = [&s, &gatewayHost] {
            QStringList sent;
            for (const test::RecordedRequest &request : s.peers.web.requests()) {
                if (request.url.host() == gatewayHost)
                    sent.append(QString::fromLatin1(request.method) + u' ' + request.path());
            }
            return sent;
        };
        // Taken before the question is sent, as the mark from which new requests are counted.
        const QStringList before = gatewayRequests();
        QTRY_VERIFY(studyItem(QStringLiteral("study-mode-question-field")));
        // Sets the text directly, since type() sends its keys to the main window.
        studyItem(QStringLiteral("study-mode-question-field"))->setProperty("text", QStringLiteral("这一页讲了什么？"));
        clickInStudy(QStringLiteral("study-mode-question-send"));
        // Both flags are also false for a question that never started, so this wait alone proves
        // little. The second after it gives a stray request time to appear.
        QTRY_VERIFY(!runtime->preparingQuestion() && !runtime->conversationSending());
        QTest::qWait(1000);
        // The record only grows here, so skipping the earlier entries leaves the new ones: with 7
        // before and 9 now, the last 2 remain.
        const QStringList after = gatewayRequests().mid(before.size());
        qInfo().noquote() << "gateway requests after the switch-off and a study-window question:" << after.size()
                          << after.join(QStringLiteral(", "));
        QCOMPARE(after, QStringList());
        // The attempt to ask must not have turned Pirra on again in either window.
        QVERIFY(!study->assistantEnabled());
        QVERIFY(!main->assistantEnabled());
        QCOMPARE(runtime->questionStatus(), QStringLiteral("请先阅读说明并启用Pirra。"));
        // The refused question leaves no message behind in the conversation.
        QVERIFY(runtime->questionMessages().isEmpty());
        // The choice is stored per account, under a key derived from the school address. Comparing
        // with an optional holding false tells a stored refusal from a key that was never written.
        QCOMPARE(s.peers.preferences.getBool(SharedPreferencesAiAssistantConsentStore::keyFor(
                     schoolEmailForUsername(ShellSessionPeers::kUser))),
                 std::optional<bool>(false));

        // The way back on, from the study window: on in both.
        QTRY_VERIFY(studyItem(QStringLiteral("study-enable-assistant-button")));
        clickInStudy(QStringLiteral("study-enable-assistant-button"));
        QTRY_VERIFY_WITH_TIMEOUT(study->assistantEnabled() && !study->assistantLoading(), 15000);
        // The other direction of the same rule: the change is made in the study window and the
        // main window has to follow.
        QTRY_VERIFY_WITH_TIMEOUT(main->assistantEnabled() && !main->assistantLoading(), 15000);
        QTRY_VERIFY(!studyItem(QStringLiteral("study-enable-assistant-button")));
        // The request to enable Pirra goes away together with its reason.
        QCOMPARE(runtime->questionStatus(), QString());
        studyWindow->close();
    }

    // One rule for the floating assistant button: above the pages, beneath
    // the scrim of every modal, whichever page opened it.
    void assistantButtonLiesBelowEveryScrim()
    {
        Screen s(std::nullopt, [](ShellSessionPeers &peers) {
            peers.saveAccount(ShellSessionPeers::kUser, ShellSessionPeers::kPassword);
        });
        QTRY_VERIFY_WITH_TIMEOUT(s.shows(QStringLiteral("rootShellPage")), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(s.shows(QStringLiteral("assistant-overlay-button")), 15000);
        QTest::keyClick(s.frame, Qt::Key_5, Qt::ControlModifier);
        QTRY_VERIFY(s.shows(QStringLiteral("userPage")));
        QQuickItem *button = s.item(QStringLiteral("assistant-overlay-button"));
        // The sample point lies 8 pixels below the middle of the button. It is computed once and
        // holds as long as the window keeps its size; after the resize further down a new point is
        // taken.
        const QPoint centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2 + 8)).toPoint();
        const auto brightnessAtButton = [&s, centre] {
            QTest::qWait(400); // the scrim fades in
            return s.frame->grabWindow().pixelColor(centre).lightness();
        };
        // The brightness without any modal, measured in the light part of the test. The
        // comparisons up to the confirmation dialog rest on it.
        const int plain = brightnessAtButton();
        const auto dimmed = [&](const char *what) {
            // A scrim above the button must take at least a fifth of the brightness: from 200, the
            // reading has to fall below 160. A button lying above the scrim would still read 200.
            const int seen = brightnessAtButton();
            QVERIFY2(seen < plain * 0.8, qPrintable(QStringLiteral("%1: %2 against %3").arg(what).arg(seen).arg(plain)));
        };

        // Calls the page's QML function by name, so the test does not depend on where the avatar
        // is drawn.
        QVERIFY(QMetaObject::invokeMethod(s.item(QStringLiteral("userPage")), "openAvatarEditor"));
        QTRY_VERIFY(s.item(QStringLiteral("student-avatar-editor-modal")));
        dimmed("avatar editor");
        s.saveScreenshot(QStringLiteral("assistant_button_avatar_editor.png"));
        QTest::keyClick(s.frame, Qt::Key_Escape);
        QTRY_VERIFY(!s.item(QStringLiteral("student-avatar-editor-modal")));
        // Exact equality is meant: the scrim has to be gone completely and the button drawn as
        // before.
        QCOMPARE(brightnessAtButton(), plain);

        s.click(QStringLiteral("user-settings-about"));
        QTRY_VERIFY(s.shows(QStringLiteral("user-settings-page-about")));
        // A pushed page is no modal, so the button stays above it at full brightness.
        QCOMPARE(brightnessAtButton(), plain);
        s.click(QStringLiteral("user-version-tile"));
        QTRY_VERIFY(s.item(QStringLiteral("user-version-info-modal")));
        dimmed("version sheet");
        s.saveScreenshot(QStringLiteral("assistant_button_version.png"));
        QTest::keyClick(s.frame, Qt::Key_Escape);
        QTRY_VERIFY(!s.item(QStringLiteral("user-version-info-modal")));
        // Back to the user page, whose account tile is clicked next.
        s.navigator()->popPage();

        s.click(QStringLiteral("user-settings-account"));
        QTRY_VERIFY(s.shows(QStringLiteral("user-disable-assistant-tile")));
        s.click(QStringLiteral("user-disable-assistant-tile"));
        QTRY_VERIFY(s.item(QStringLiteral("user-disable-assistant-confirm")));
        dimmed("confirmation");
        // The theme changes only after the confirmation has been measured. From here on the
        // baseline taken in the light theme no longer applies, and the narrow part takes its own.
        velmira::test::awaitTask(s.app->themeMode()->setThemeMode(AppThemeMode::dark));
        s.saveScreenshot(QStringLiteral("assistant_button_confirm_dark.png"));
        s.click(QStringLiteral("user-disable-assistant-cancel"));
        QTRY_VERIFY(!s.item(QStringLiteral("user-disable-assistant-confirm")));
        s.navigator()->popPage();

        // Bottom sheets, on a window whose sheets leave the button beside them.
        s.frame->resize(690, 800);
        QTRY_VERIFY(s.shows(QStringLiteral("userPage")));
        QTest::qWait(400);
        // Looked up again, since the change of layout may have replaced or moved the button.
        button = s.item(QStringLiteral("assistant-overlay-button"));
        QTRY_VERIFY(button && button->isVisible());
        const QPoint narrowCentre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2 + 8)).toPoint();
        const auto narrowBrightness = [&s, narrowCentre] {
            QTest::qWait(400);
            return s.frame->grabWindow().pixelColor(narrowCentre).lightness();
        };
        // A new baseline for the new theme, window size and sample point. It has to be taken
        // before the editor opens.
        const int narrowPlain = narrowBrightness();
        QVERIFY(QMetaObject::invokeMethod(s.item(QStringLiteral("userPage")), "openAvatarEditor"));
        QTRY_VERIFY(s.item(QStringLiteral("student-avatar-editor-modal")));
        const int underEditor = narrowBrightness();
        s.saveScreenshot(QStringLiteral("assistant_button_avatar_sheet.png"));
        QVERIFY2(underEditor < narrowPlain * 0.8, qPrintable(QStringLiteral("%1 against %2").arg(underEditor).arg(narrowPlain)));
    }

    // Ctrl with a digit switches tabs whenever the shell is on top, also
    // after a page pushed above it has gone and left the focus nowhere.
    void tabShortcutsAfterAPushedPageHasGone()
    {
        Screen s(std::nullopt, [](ShellSessionPeers &peers) {
            peers.saveAccount(ShellSessionPeers::kUser, ShellSessionPeers::kPassword);
        });
        QTRY_VERIFY_WITH_TIMEOUT(s.shows(QStringLiteral("rootShellPage")), 15000);
        QTest::keyClick(s.frame, Qt::Key_5, Qt::ControlModifier);
        QTRY_VERIFY(s.shows(QStringLiteral("user-settings-about")));
        s.click(QStringLiteral("user-settings-about"));
        QTRY_VERIFY(s.shows(QStringLiteral("user-settings-page-about")));
        // Not while a page covers the shell.
        QTest::keyClick(s.frame, Qt::Key_2, Qt::ControlModifier);
        // Ctrl+2 would have selected tab 1; the selection staying at 4 shows that the covered
        // shell ignored it.
        QCOMPARE(s.selectedTab(), 4);
        s.click(QStringLiteral("user-settings-back"));
        QTRY_VERIFY(!s.shows(QStringLiteral("user-settings-page-about")));
        // The page has to be off the stack before the shortcut is tried, not just invisible, since
        // the shell counts as on top only then.
        QTRY_COMPARE(s.navigator()->depth(), 1);
        QTest::keyClick(s.frame, Qt::Key_2, Qt::ControlModifier);
        QCOMPARE(s.selectedTab(), 1);
        QTest::keyClick(s.frame, Qt::Key_4, Qt::MetaModifier);
        QCOMPARE(s.selectedTab(), 3);
        // A click on the page does not take them away either.
        QTest::mouseClick(s.frame, Qt::LeftButton, {}, QPoint(600, 500));
        QTest::keyClick(s.frame, Qt::Key_1, Qt::ControlModifier);
        QCOMPARE(s.selectedTab(), 0);
        // The bare digit still does nothing, also after the click on the page.
        QTest::keyClick(s.frame, Qt::Key_3);
        QCOMPARE(s.selectedTab(), 0);
    }

    void keyboardFocusShowsOnTheShellButtons()
    {
        Screen s;
        QTRY_VERIFY(s.shows(QStringLiteral("login-wide-layout")));
        const QString submit = QStringLiteral("loginSubmitButton");
        // Checked before the focus arrives, so that a ring drawn permanently cannot pass for a
        // focus ring.
        QVERIFY(!Screen::showsFocusRing(s.item(submit)));
        QVERIFY(s.tabTo(submit));
        QVERIFY(Screen::showsFocusRing(s.item(submit)));
        s.saveScreenshot(QStringLiteral("login_submit_focus.png"));
        // The consent box shows the same ring.
        const QString consent = QStringLiteral("loginConsentBox");
        QVERIFY(!Screen::showsFocusRing(s.item(consent)));
        QVERIFY(s.tabTo(consent));
        QVERIFY(Screen::showsFocusRing(s.item(consent)));
        s.saveScreenshot(QStringLiteral("login_consent_focus.png"));
        // The focus is on the consent box, so this goes on round the form: link, user field,
        // password field, and then the button on the fourth press.
        QVERIFY(s.tabTo(submit));
        // Space submits the focused button: the empty fields are refused.
        QTest::keyClick(s.frame, Qt::Key_Space);
        QTRY_VERIFY(s.shows(QStringLiteral("loginUserError")));

        // The form was left empty, so the session is signed in directly; the subject here is the
        // focus, not the form.
        QVERIFY(QMetaObject::invokeMethod(s.app.get(), [&s] {
            s.app->session()->login(ShellSessionPeers::kUser, ShellSessionPeers::kPassword);
        }));
        QTRY_VERIFY_WITH_TIMEOUT(s.shows(QStringLiteral("rootShellPage")), 15000);
        const QString schedule = QStringLiteral("root-side-navigation-destination-课表");
        QTRY_VERIFY(s.shows(schedule));
        QVERIFY(s.tabTo(schedule));
        QVERIFY(Screen::showsFocusRing(s.item(schedule)));
        // Return activates the focused destination just as a click does, and 课表 is tab 3.
        QTest::keyClick(s.frame, Qt::Key_Return);
        QCOMPARE(s.selectedTab(), 3);
        QVERIFY(s.tabTo(QStringLiteral("root-side-navigation-brand-toggle")));
        QVERIFY(Screen::showsFocusRing(s.item(QStringLiteral("root-side-navigation-brand-toggle"))));
        // The ring has to move with the focus rather than stay behind on the item it left.
        QVERIFY(!Screen::showsFocusRing(s.item(schedule)));
    }

    // Every text of the login screen and of each tab of the signed-in shell
    // against what it is drawn on, in the light and the dark theme.
    void everyTextIsReadableInEveryTheme()
    {
        Screen s;
        QTRY_VERIFY(s.shows(QStringLiteral("login-wide-layout")));
        QStringList low;
        // The light set's muted text is drawn as that set gives it (4.2 on
        // the canvas, 3.9 on the muted surface).
        const QString lightMuted = QColor::fromRgba(velmira::ZuviThemeExtension::light().textMuted).name();
        // Collects the findings under the name of the screen they come from. The exemption looks
        // for the muted colour written after an opening bracket and followed by a space, so it
        // depends on the format in which lowContrastTexts() reports a text.
        const auto walk = [&](const QString &where) {
            for (const QString &text : velmira::test::lowContrastTexts(s.frame)) {
                if (!text.contains(u'(' + lightMuted + u' '))
                    low << where + QStringLiteral(": ") + text;
            }
        };
        // Each theme with the name used for it in the findings and in the picture files.
        const std::pair<AppThemeMode, const char16_t *> themes[] = {{AppThemeMode::light, u"light"},
                                                                     {AppThemeMode::dark, u"dark"}};
        for (auto [mode, name] : themes) {
            // The change of theme is awaited, so that the texts are not measured against the
            // colours of the theme before.
            awaitTask(s.app->themeMode()->setThemeMode(mode));
            walk(QStringLiteral("login (%1)").arg(QString::fromUtf16(name)));
        }
        // This sign-in runs in the dark theme, the last one set by the loop above.
        s.signInByHand();
        for (auto [mode, name] : themes) {
            awaitTask(s.app->themeMode()->setThemeMode(mode));
            for (int tab = 0; tab < kAppTabCount; ++tab) {
                s.app->shell()->selectIndex(tab);
                // A tab may be built on its first visit, so it gets time to appear before its
                // texts are read.
                QTest::qWait(300);
                walk(QStringLiteral("tab %1 (%2)").arg(tab).arg(QString::fromUtf16(name)));
                s.saveScreenshot(QStringLiteral("contrast_tab%1_%2.png").arg(tab).arg(QString::fromUtf16(name)));
            }
        }
        // The findings are gathered over all screens and reported together, so one run shows them
        // all instead of stopping at the first.
        QVERIFY2(low.isEmpty(), qPrintable(low.join(u'\n')));
    }

    void narrowWindowsGetTheCompactLayouts()
    {
        Screen s;
        // At 900 by 599 the login page already takes the compact layout, while
        // signingOutLandsOnTheLoginScreen() gets the wide one at 1000 by 700.
        s.frame->resize(900, 599);
        QTRY_VERIFY(s.shows(QStringLiteral("loginPage")));
        QTRY_VERIFY(s.shows(QStringLiteral("login-compact-layout")));
        QVERIFY(!s.shows(QStringLiteral("login-wide-layout")));
        s.frame->resize(420, 820);
        s.saveScreenshot(QStringLiteral("login_compact.png"));

        // Signs in through the session, because the form is not what this test is about.
        QVERIFY(QMetaObject::invokeMethod(s.app.get(), [&s] {
            s.app->session()->login(ShellSessionPeers::kUser, ShellSessionPeers::kPassword);
        }));
        QTRY_VERIFY_WITH_TIMEOUT(s.shows(QStringLiteral("rootShellPage")), 15000);
        QTRY_VERIFY(s.shows(QStringLiteral("root-compact-scaffold")));
        QVERIFY(!s.shows(QStringLiteral("root-side-navigation-panel")));
        s.click(QStringLiteral("root-liquid-glass-destination-邮箱"));
        // 邮箱 is tab 1, the same index Ctrl+2 selects: the compact bar and the rail share one
        // selection.
        QCOMPARE(s.selectedTab(), 1);
        s.saveScreenshot(QStringLiteral("root_shell_compact.png"));

        // 700: the collapsed rail, whose brand block cannot be clicked.
        s.frame->resize(700, 800);
        QTRY_VERIFY(s.shows(QStringLiteral("root-side-navigation-panel")));
        // The width is polled rather than read once, since the rail may still be on its way to its
        // final size.
        QTRY_COMPARE(s.item(QStringLiteral("root-side-navigation-panel"))->width(), 60.0);
        QVERIFY(s.item(QStringLiteral("root-side-navigation-brand-image")));
        QVERIFY(!s.item(QStringLiteral("root-side-navigation-brand-toggle")));

        // From 1100 the stored flag decides, and the toggle persists it.
        s.frame->resize(1200, 800);
        QTRY_VERIFY(s.item(QStringLiteral("root-side-navigation-brand-toggle")));
        // Here the rail stands open at 148 pixels, and the click on the toggle brings it to the
        // same 60 pixels as the collapsed rail above.
        QTRY_COMPARE(s.item(QStringLiteral("root-side-navigation-panel"))->width(), 148.0);
        s.click(QStringLiteral("root-side-navigation-brand-toggle"));
        QTRY_COMPARE(s.item(QStringLiteral("root-side-navigation-panel"))->width(), 60.0);
        // An optional holding false means that the choice was written; an unset key would compare
        // unequal.
        QCOMPARE(s.peers.preferences.getBool(RootShellController::kNavigationExpandedKey), std::optional(false));
    }

    void privacyLinkOpensThePolicyPage()
    {
        // Screens render offscreen, without the embedded browser: a policy
        // whose privacy page lies elsewhere keeps the page at its refusal,
        // so no browser is created and nothing leaves the machine.
        OfficialUrlPolicy::configureForThisProcess({QStringLiteral("https://mis.zuvi.test"),
                                                    QStringLiteral("https://portal.zuvi.test"),
                                                    QStringLiteral("https://privacy.zuvi.test/"),
                                                    QStringLiteral("zuvi.test")});
        // Built after the policy has been set, so that the login page takes its privacy address
        // from it.
        Screen s;
        QTRY_VERIFY(s.shows(QStringLiteral("login-wide-layout")));
        // The keyboard's round: user, password, Sign In, box, link, user.
        s.click(QStringLiteral("loginUserField"));
        QTRY_VERIFY(s.item(QStringLiteral("loginUserField"))->hasActiveFocus());
        QStringList round;
        // Five presses for five stops: the last one has to arrive back at the user field, which
        // shows that the round closes and that nothing else takes the focus in between.
        for (int press = 0; press < 5; ++press) {
            QTest::keyClick(s.frame, Qt::Key_Tab);
            // A press that leaves the focus nowhere is recorded as an empty name, so the
            // comparison shows where the round broke.
            round.append(s.frame->activeFocusItem() ? s.frame->activeFocusItem()->objectName() : QString());
        }
        QCOMPARE(round, (QStringList{QStringLiteral("loginPasswordField"), QStringLiteral("loginSubmitButton"),
                                     QStringLiteral("loginConsentBox"), QStringLiteral("login-privacy-policy-link"),
                                     QStringLiteral("loginUserField")}));
        // One step back from the user field leads to the link, so the round also works in reverse.
        QTest::keyClick(s.frame, Qt::Key_Backtab);
        QCOMPARE(s.frame->activeFocusItem()->objectName(), QStringLiteral("login-privacy-policy-link"));
        QVERIFY(Screen::showsFocusRing(s.item(QStringLiteral("login-privacy-policy-link"))));
        s.saveScreenshot(QStringLiteral("login_privacy_link_focus.png"));
        velmira::test::awaitTask(s.app->themeMode()->setThemeMode(AppThemeMode::dark));
        s.saveScreenshot(QStringLiteral("login_privacy_link_focus_dark.png"));
        // Changing the theme must not take the focus away: Return on the next line relies on the
        // link still having it.
        QCOMPARE(s.frame->activeFocusItem()->objectName(), QStringLiteral("login-privacy-policy-link"));
        // Opens the page by keyboard. The second half of the test opens it with the mouse and then
        // looks at its content.
        QTest::keyClick(s.frame, Qt::Key_Return);
        QTRY_VERIFY(s.shows(QStringLiteral("officialWebPage")));
        s.click(QStringLiteral("officialWebPageBack"));
        QTRY_VERIFY(s.shows(QStringLiteral("loginPage")));

        s.click(QStringLiteral("login-privacy-policy-link"));
        QTRY_VERIFY(s.shows(QStringLiteral("officialWebPage")));
        QCOMPARE(s.text(QStringLiteral("officialWebPageTitle")), QStringLiteral("隐私政策"));
        QCOMPARE(s.item(QStringLiteral("officialWebPage"))->property("url").toString(),
                 s.item(QStringLiteral("loginPage"))->findChild<LoginPageState *>()->privacyPolicyUrl());
        // The refusal is the expected end of this visit, as set up by the policy above.
        QTRY_VERIFY(s.shows(QStringLiteral("officialWebPageError")));
        s.click(QStringLiteral("officialWebPageBack"));
        QTRY_VERIFY(s.shows(QStringLiteral("loginPage")));
    }

    // At start the keyring is locked and its unlock prompt is turned down:
    // the login screen says that the saved account could not be read, and
    // the account is still there once the keyring opens.
    void aRefusedKeyringUnlockIsSaidOnTheLoginScreen()
    {
        if (qEnvironmentVariableIsEmpty("VELMIRA_TEST_LOCKABLE_KEYRING"))
            QSKIP("locks the keyring: runs as its own ctest entry with a session bus and keyring of its own");
        // A random name gives this run entries of its own in the keyring, apart from those of
        // other runs.
        auto keychain = std::make_shared<KeychainSecureStore>(QStringLiteral("velmira-test-")
                                                              + QUuid::createUuid().toString(QUuid::WithoutBraces));
        const QString primary = QStringLiteral("zuvi.credentials.v1");
        // The account has to be stored before the keyring is locked below.
        awaitTask(keychain->write(primary, SecureCredentialStore::encodeCredentials(
                                               {ShellSessionPeers::kUser, ShellSessionPeers::kPassword})));
        // Declared before the lock, so it is destroyed after it: even when a check returns early,
        // the keyring is open again by the time the entry is removed.
        const auto cleanUp = qScopeGuard([&] { awaitTask(keychain->remove(primary)); });
        // Kept in an optional so that the lock can be ended in the middle of the test by reset().
        auto locked = std::make_optional<velmira::test::LockedKeyring>();
        QVERIFY(locked->isReady());
        {
            // The real keychain takes the place of the fake account store. The inner block ends
            // the application before the keyring opens, so the later read is not mixed with
            // anything the application does.
            Screen s(std::nullopt, [&](ShellSessionPeers &peers) { peers.accountStore = keychain; });
            QTRY_VERIFY(s.shows(QStringLiteral("login-wide-layout")));
            QTRY_VERIFY(s.shows(QStringLiteral("loginErrorNotice")));
            QCOMPARE(s.item(QStringLiteral("loginErrorNotice"))->property("message").toString(),
                     QStringLiteral("本地登录信息读取失败，请稍后重试。"));
            // The failed restore must not leave its overlay lying over the form.
            QVERIFY(!s.shows(QStringLiteral("loginRestoreOverlay")));
            // Without a readable account no login may have been tried.
            QCOMPARE(s.peers.site.tokenLogins(), 0);
            s.saveScreenshot(QStringLiteral("login_keyring_refused.png"));
        }
        locked.reset();
        // Reads through a credential store of its own, so the result speaks for the keyring and
        // not for anything the application had in memory.
        SecureCredentialStore credentials(keychain, nativeMethodChannel(kCredentialStoreChannel));
        const std::optional<StoredCredentials> saved = awaitTask(credentials.load());
        QVERIFY(saved);
        QCOMPARE(saved->username, ShellSessionPeers::kUser);
    }

    void restoreOverlayCoversALaterRestore()
    {
        // The first restore cannot read the saved account: the login screen
        // comes up with the session's message and the restore is armed again.
        Screen s(std::nullopt, [](ShellSessionPeers &peers) {
            peers.saveAccount(ShellSessionPeers::kUser, ShellSessionPeers::kPassword);
            // Set before the application starts, because the first restore reads the store during
            // start-up. Only the next two reads fail; later ones are answered again.
            peers.secure->failNext(FakeSecureStore::Operation::Read, 2);
        });
        QTRY_VERIFY(s.shows(QStringLiteral("login-wide-layout")));
        QTRY_VERIFY(s.shows(QStringLiteral("loginErrorNotice")));
        QVERIFY(!s.shows(QStringLiteral("loginRestoreOverlay")));

        // Back in the foreground, the restore runs again, under the overlay.
        s.peers.secure->hold();
        // The hold() above has to come first: it keeps back the store's answer, so the overlay
        // lasts long enough to be seen. The state goes through inactive so that resumed arrives as
        // a change.
        s.lifecycle.setState(AppLifecycleState::inactive);
        s.lifecycle.setState(AppLifecycleState::resumed);
        QTRY_VERIFY(s.shows(QStringLiteral("loginRestoreOverlay")));
        s.saveScreenshot(QStringLiteral("login_restoring.png"));
        // Now the read is answered, and with the two failures used up the restore goes on to the
        // shell.
        s.peers.secure->release();
        QTRY_VERIFY_WITH_TIMEOUT(s.shows(QStringLiteral("rootShellPage")), 15000);
    }

    // The program with the acceptance bridge asked for: every window sees the
    // same environment, yet a study document opens a study window, the main
    // window alone runs the bridge, and its start clears what a failed start
    // of an earlier run left beside the discovery file.
    void aStudyWindowStaysOneWithTheBridgeOn()
    {
        // The process id in the name keeps runs that take place at the same time apart.
        const QString discovery = QDir(SystemKnownFolders::instance().privateTemporary())
                                      .filePath(QStringLiteral("bridge-study-%1.json").arg(QCoreApplication::applicationPid()));
        const QString failure = discovery + QStringLiteral(".error");
        // A leftover discovery file would satisfy the wait below before the bridge had started.
        QFile::remove(discovery);
        QVERIFY(QDir().mkpath(QFileInfo(discovery).absolutePath()));
        {
            QFile stale(failure);
            // The file is closed at the end of this block, so its content is on disk before the
            // program starts.
            QVERIFY(stale.open(QIODevice::WriteOnly));
            stale.write(R"({"error":"bridge_start_failed","message":"Pirra验收桥发现文件已存在。"})");
        }
        // The peers and the lifecycle are declared before the windows that use them, and so are
        // destroyed after them.
        ShellSessionPeers peers;
        AppLifecycle lifecycle;
        MultiWindow windows;
        QTimer ticker;
        // The test's clock moves 50 ms for each 10 ms of real time, about five times as fast, so
        // waits on that clock end without the test having to step it.
        ticker.setInterval(10);
        QObject::connect(&ticker, &QTimer::timeout, [&peers] { peers.clock.advance(std::chrono::milliseconds(50)); });
        ticker.start();
        // Only the session and the update check are replaced by test versions; the other factories
        // stay as production() gives them.
        ZuviAppFactories factories = ZuviAppFactories::production();
        factories.session = [&peers](ZuviApp &) { return peers.makeSession(); };
        factories.update = [&peers](ZuviApp &) {
            return std::make_unique<AppUpdateController>(
                []() -> std::shared_ptr<AppUpdateDriver> {
                    return std::make_shared<velmira::test::QuietUpdateDriver>();
                },
                &peers.clock);
        };
        ProgramContext context;
        context.preferences = &peers.preferences;
        // Starts from an empty environment, so that variables of the machine running the test have
        // no say.
        context.environment = QProcessEnvironment();
        context.environment.insert(QStringLiteral("PIRRA_ACCEPTANCE_BRIDGE_ENABLED"), QStringLiteral("1"));
        context.environment.insert(QStringLiteral("PIRRA_ACCEPTANCE_DISCOVERY_FILE"), discovery);
        context.appDependencies.preferences = &peers.preferences;
        context.appDependencies.lifecycle = &lifecycle;
        context.appDependencies.clock = &peers.clock;
        context.appDependencies.windows = &windows;
        context.appDependencies.factories = factories;
        // One context serves all windows. Both therefore see the bridge variables, and the
        // difference between them cannot come from the environment.
        windows.setEntry([&context](AppWindow &window, const QStringList &arguments) {
            startWindow(window, arguments, context);
        });
        AppWindow *main = windows.startMainWindow({});
        QVERIFY(main);
        // The file's appearance is the sign that the bridge has started, so the stale error is
        // looked at only after it.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(discovery), 15000);
        QTRY_VERIFY(!QFile::exists(failure));

        const AssistantStudyDocument doc = velmira::test::document(QStringLiteral("讲义.pdf"));
        AppWindow *study = awaitTask(StudyWindowManager::create({doc}, windows));
        QVERIFY(study);
        // The window may not have its frame yet while this is polled, which counts as not showing.
        const auto shows = [study](const QString &name) {
            QQuickWindow *frame = study->quickWindow();
            QQuickItem *found = frame ? Screen::find(frame->contentItem(), name) : nullptr;
            return found && found->isVisible();
        };
        // No account is saved for the study window's own session.
        QTRY_VERIFY_WITH_TIMEOUT(shows(QStringLiteral("studyWindowLoggedOut")), 15000);
        QVERIFY(!shows(QStringLiteral("zuviAppFrame")));
        // If the study window started a bridge as well, its failure would need a moment to reach
        // the disk; hence the pause before the two files are checked.
        QTest::qWait(200);
        QVERIFY(!QFile::exists(failure));
        QVERIFY(QFile::exists(discovery));
        study->close();
        main->close();
        // The discovery file exists only as long as the bridge runs, and closing the main window
        // ends it.
        QTRY_VERIFY(!QFile::exists(discovery));
    }

    void failedBridgeShowsItsNotice()
    {
        // Declared before the screen, so the folder is removed only after the application that
        // writes into it has gone.
        QTemporaryDir folder;
        Screen s(PirraAcceptanceBridgeConfig{folder.filePath(QStringLiteral("bridge.json"))});
        // The bridge is expected to fail here. Its report beside the discovery path shows that the
        // attempt is over before the sign-in begins.
        QTRY_VERIFY(QFile::exists(folder.filePath(QStringLiteral("bridge.json.error"))));
        QVERIFY(QMetaObject::invokeMethod(s.app.get(), [&s] {
            s.app->session()->login(ShellSessionPeers::kUser, ShellSessionPeers::kPassword);
        }));
        QTRY_VERIFY_WITH_TIMEOUT(s.shows(QStringLiteral("assistant-overlay-button")), 15000);
        s.click(QStringLiteral("assistant-overlay-button"));
        QTRY_VERIFY(s.shows(QStringLiteral("aiAssistantPage")));
        // The floating button hides while the assistant page is shown.
        QTRY_VERIFY(!s.shows(QStringLiteral("assistant-overlay-button")));
        // Searched within the assistant page, so an item of the same name elsewhere in the window
        // cannot be taken for it.
        QQuickItem *title = Screen::find(s.item(QStringLiteral("aiAssistantPage")), QStringLiteral("assistant-error-text"));
        QVERIFY(title);
        // The login starts the assistant afresh for its owner, so the page's
        // banner shows the start-up's own notice by then: what the
        // controller holds.
        AiAssistantController *assistant = s.app->assistant();
        // Waiting for a message that is not empty matters: before the start-up has finished, two
        // empty texts could agree and prove nothing.
        QTRY_VERIFY(!assistant->assistantLoading() && !assistant->errorMessage().isEmpty());
        QTRY_COMPARE(title->property("text").toString(), assistant->errorMessage());
        s.saveScreenshot(QStringLiteral("bridge_failure.png"));
    }
};

// Supplies main() with an application object and runs the test class. The generated .moc is
// included after it because the class with Q_OBJECT is declared in this source file rather than in
// a header.
QTEST_MAIN(TstShellScreens)
#include "tst_shell_screens.moc"
