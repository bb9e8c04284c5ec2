// moc cannot parse the coroutine headers; the test class needs none of them.
#ifndef Q_MOC_RUN
#include "pages/app_entry_page.h"
#include "pages/login_page.h"
#include "pages/root_shell_page.h"
#include "services/login_input_source_controller.h"
#include "support/async_test.h"
#include "support/shell_session_fixture.h"
#endif

#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>

using namespace velmira;
using namespace std::chrono_literals;
using velmira::test::awaitTask;
using velmira::test::FakeCourseSite;
using velmira::test::ShellSessionPeers;

namespace {

// Counts the keyboard-layout requests instead of answering them.
class CountingInputSource final : public LoginInputSourceController {
public:
    // A QCoro task starts running when it is called, so the request is counted even if the caller
    // never awaits the result.
    QCoro::Task<bool> activateEnglishKeyboard() const override
    {
        ++calls;
        co_return false;
    }
    // Mutable because the overridden method is const.
    mutable int calls = 0;
};

// Holds what the pages point to. The pages keep raw pointers into it, so a test declares its page
// after this object, and the page is then destroyed first.
struct Pages {
    ShellSessionPeers peers;
    std::unique_ptr<AppSessionController> session = peers.makeSession();
    RootShellController shell{{}};
    AppLifecycle lifecycle;
    CountingInputSource inputSource;
    ShellEnvironment environment;

    Pages()
    {
        environment.setLifecycle(&lifecycle);
        environment.setClock(&peers.clock);
        environment.setLoginInputSource(&inputSource);
    }

    // Session, shell controller and environment are all set before start(), which begins the first
    // restore and the heartbeat.
    std::unique_ptr<AppEntryPageState> entryPage()
    {
        auto page = std::make_unique<AppEntryPageState>();
        page->setSession(session.get());
        page->setShellController(&shell);
        page->setEnvironment(&environment);
        page->start();
        return page;
    }

    // Heartbeats requested so far: each one starts a wait of 120 s.
    int heartbeats() const
    {
        // The fake clock's record of requested delays only serves as a tally here, so tests
        // compare running totals: a stopped heartbeat shows as a number that no longer grows.
        return int(peers.clock.requestedDelays().count(std::chrono::milliseconds(AppEntryPageState::kHeartbeatInterval)));
    }

    // Lets the session's network work finish, moving the fake clock over the
    // session's short retry waits but never up to a heartbeat.
    void settle()
    {
        // Each tick, about 1 ms of real time, moves the fake clock by 50 ms, so a retry wait
        // passes in a few turns of the event loop. A heartbeat of 120 s would take 2400 ticks.
        QTimer ticker;
        ticker.setInterval(1);
        QObject::connect(&ticker, &QTimer::timeout, [this] { peers.clock.advance(50ms); });
        ticker.start();
        // Waiting here runs the event loop, which drives the ticker. On a timeout the macro
        // returns from settle() only, and the calling test goes on to its own checks.
        QTRY_VERIFY_WITH_TIMEOUT(!session->isBusy() && !session->isLoadingPortalProfile(), 15000);
    }
};

} // namespace

// A slot whose name ends in _data supplies the rows for the test of the same name, which then runs
// once for each row.
class TstShellPages : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // ---- Entry page ---------------------------------------------------------

    void restoreScreenStaysUntilTheFirstRestoreEnds_data()
    {
        QTest::addColumn<bool>("saved");
        QTest::addColumn<QString>("after");
        QTest::newRow("nothing saved") << false << "login";
        QTest::newRow("saved account") << true << "shell";
    }
    void restoreScreenStaysUntilTheFirstRestoreEnds()
    {
        QFETCH(bool, saved);
        QFETCH(QString, after);
        Pages p;
        if (saved)
            p.peers.saveAccount(ShellSessionPeers::kUser, ShellSessionPeers::kPassword);
        // Held before the page exists, because start() already reads the saved account. The
        // restore then cannot end until release().
        p.peers.secure->hold();
        auto page = p.entryPage();
        // Gives the page a chance to leave the restore screen too early; without it the next check
        // would prove little.
        QCoreApplication::processEvents();
        QCOMPARE(page->screen(), QStringLiteral("restore"));
        p.peers.secure->release();
        QTRY_COMPARE(page->screen(), after);
    }

    void heartbeatRunsWhileInTheForeground()
    {
        // No account is saved, so the heartbeat is shown to run without anyone signed in.
        Pages p;
        auto page = p.entryPage();
        QCOMPARE(p.heartbeats(), 1); // at once
        p.peers.clock.advance(119s);
        QCOMPARE(p.heartbeats(), 1);
        // 119 s and 1 s complete the first 120 s, and the second heartbeat is due.
        p.peers.clock.advance(1s);
        QCOMPARE(p.heartbeats(), 2);
        p.peers.clock.advance(120s);
        QCOMPARE(p.heartbeats(), 3);

        // The states follow one another without a return to resumed, so after the first one the
        // loop checks that the heartbeat stays off.
        for (AppLifecycleState state : {AppLifecycleState::inactive, AppLifecycleState::hidden,
                                        AppLifecycleState::paused, AppLifecycleState::detached}) {
            p.lifecycle.setState(state);
            QVERIFY(!page->heartbeatRunning());
        }
        // Five intervals pass in the background. None may be made up for later: the resume below
        // adds exactly one.
        p.peers.clock.advance(600s);
        QCOMPARE(p.heartbeats(), 3);

        p.lifecycle.setState(AppLifecycleState::resumed);
        QCOMPARE(p.heartbeats(), 4); // at once again
        p.peers.clock.advance(120s);
        QCOMPARE(p.heartbeats(), 5);
    }

    void returningToTheForegroundRestoresAfterATransientFailure()
    {
        Pages p;
        p.peers.saveAccount(ShellSessionPeers::kUser, ShellSessionPeers::kPassword);
        // Three scripted failures match the three attempts of one restore, so it gives up and the
        // login screen appears. The fourth attempt finds the script used up and is answered
        // normally.
        p.peers.site.scriptTokenLogin({FakeCourseSite::Scripted::httpStatus(503), FakeCourseSite::Scripted::httpStatus(503),
                                       FakeCourseSite::Scripted::httpStatus(503)});
        auto page = p.entryPage();
        p.settle();
        QTRY_COMPARE(page->screen(), QStringLiteral("login"));
        QCOMPARE(p.peers.site.tokenLogins(), 3);

        // The page has to leave the foreground first, so that the next state counts as a return.
        p.lifecycle.setState(AppLifecycleState::inactive);
        p.lifecycle.setState(AppLifecycleState::resumed);
        p.settle();
        QTRY_COMPARE(page->screen(), QStringLiteral("shell"));
        QCOMPARE(p.peers.site.tokenLogins(), 4);

        // Restored once; later returns restore nothing.
        p.lifecycle.setState(AppLifecycleState::inactive);
        p.lifecycle.setState(AppLifecycleState::resumed);
        p.settle();
        QCOMPARE(p.peers.site.tokenLogins(), 4);
    }

    void shellGoesHomeWhenTheAccountChanges()
    {
        Pages p;
        auto page = p.entryPage();
        // Waits for the first restore to end, so that it cannot mix with the login below.
        QTRY_COMPARE(page->screen(), QStringLiteral("login"));

        awaitTask(p.session->login(ShellSessionPeers::kUser, ShellSessionPeers::kPassword));
        p.settle();
        p.shell.selectTab(AppTab::schedule);
        // The same account notifying keeps the tab.
        awaitTask(p.session->refreshTimeline());
        QCOMPARE(p.shell.selectedTab(), AppTab::schedule);

        // Another account: home.
        awaitTask(p.session->login(ShellSessionPeers::kOtherUser, ShellSessionPeers::kOtherPassword));
        // Checked before settle(): the tab has already changed when login() ends, whatever work is
        // still running.
        QCOMPARE(p.shell.selectedTab(), AppTab::home);
        p.settle();

        // Signing out: home.
        p.shell.selectTab(AppTab::user);
        awaitTask(p.session->logout());
        QCOMPARE(p.shell.selectedTab(), AppTab::home);

        // Any notification while nobody is signed in: home.
        p.shell.selectTab(AppTab::mail);
        // The wrong password fails, yet the session still notifies its listeners, and that alone
        // sends the shell home.
        awaitTask(p.session->login(ShellSessionPeers::kUser, QStringLiteral("wrong")));
        QVERIFY(!p.session->isLoggedIn());
        QCOMPARE(p.shell.selectedTab(), AppTab::home);
    }

    void aNewSessionObjectStartsOver()
    {
        Pages p;
        auto page = p.entryPage();
        QTRY_COMPARE(page->screen(), QStringLiteral("login"));
        // Any tab but home will do, so that the later change to home can be seen.
        p.shell.selectTab(AppTab::mail);

        auto next = p.peers.makeSession();
        p.peers.saveAccount(ShellSessionPeers::kUser, ShellSessionPeers::kPassword);
        // The first session ended its restore with nothing saved. Holding the store now keeps the
        // new session's restore open long enough to see its screen.
        p.peers.secure->hold();
        page->setSession(next.get());
        QCOMPARE(p.shell.selectedTab(), AppTab::home);
        QCOMPARE(page->screen(), QStringLiteral("restore"));
        p.peers.secure->release();
        QTRY_COMPARE(page->screen(), QStringLiteral("shell"));
        // `next` was declared after `page` and would be destroyed before it, while the page still
        // points to that session. The page therefore goes first, by hand.
        page.reset();
    }

    // ---- Login page -----------------------------------------------------------

    void asciiFilterKeepsPrintableAscii_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("kept");
        QTest::newRow("plain") << "2023001" << "2023001";
        QTest::newRow("space and symbols") << " a~!@# " << " a~!@# ";
        QTest::newRow("chinese dropped") << QStringLiteral("学号2023") << "2023";
        // Full-width digits are digits to Unicode but not ASCII, so a test with QChar::isDigit
        // would let them through.
        QTest::newRow("full-width digits dropped") << QStringLiteral("２０23") << "23";
        // U+007F comes right after "~", the last printable ASCII character, and so marks the upper
        // edge of the range.
        QTest::newRow("controls dropped") << QStringLiteral("a\tb\nc\u007f") << "abc";
        // In a QString the emoji is a surrogate pair of two code units, and both have to go.
        QTest::newRow("emoji dropped") << QStringLiteral("x\U0001F600y") << "xy";
    }
    void asciiFilterKeepsPrintableAscii()
    {
        QFETCH(QString, typed);
        QFETCH(QString, kept);
        QCOMPARE(LoginPageState::filterAscii(typed), kept);
    }

    void validators_data()
    {
        QTest::addColumn<QString>("userName");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("userError");
        QTest::addColumn<QString>("passwordError");
        QTest::newRow("both empty") << "" << "" << LoginPageState::kUserNameRequired << LoginPageState::kPasswordRequired;
        // A name of blanks counts as missing, while a password of blanks is valid. This agrees
        // with submit(), which trims only the name. An empty error text means the field is
        // accepted.
        QTest::newRow("user of spaces") << "   " << "x" << LoginPageState::kUserNameRequired << "";
        QTest::newRow("password of spaces is fine") << "a" << "   " << "" << "";
        QTest::newRow("filled") << " a " << "p" << "" << "";
    }
    void validators()
    {
        QFETCH(QString, userName);
        QFETCH(QString, password);
        QFETCH(QString, userError);
        QFETCH(QString, passwordError);
        QCOMPARE(LoginPageState::validateUserName(userName), userError);
        QCOMPARE(LoginPageState::validatePassword(password), passwordError);
    }

    void layoutRules()
    {
        // Both limits must be met: one unit less in height or in width gives the compact layout.
        QVERIFY(LoginPageState::useWideLayout(900, 600));
        QVERIFY(!LoginPageState::useWideLayout(900, 599));
        QVERIFY(!LoginPageState::useWideLayout(899, 600));
        // 800 gives 248, which is 0.31 of the height. At that rate 500 and 1200 would give 155 and
        // 372, but the results stop at 200 and 280.
        QCOMPARE(LoginPageState::compactHeroHeight(500), 200.0);
        QCOMPARE(LoginPageState::compactHeroHeight(800), 248.0);
        QCOMPARE(LoginPageState::compactHeroHeight(1200), 280.0);
        // For 700 and 217, 483 is left and the gap is 53, so 430 goes elsewhere. At that rate 800
        // and 248 would give 122, and 500 and 200 a negative gap; the results stop at 120 and 24.
        QCOMPARE(LoginPageState::compactGap(800, 248, 24), 120.0);
        QCOMPARE(LoginPageState::compactGap(700, 217, 24), 53.0);
        QCOMPARE(LoginPageState::compactGap(500, 200, 24), 24.0);

        QVERIFY(RootShellPageState::useSideRail(700));
        QVERIFY(!RootShellPageState::useSideRail(699));
        // Ordered comparisons with NaN are false, so a plain "width >= 700" would fail here. An
        // unknown width has to count as wide.
        QVERIFY(RootShellPageState::useSideRail(std::numeric_limits<double>::quiet_NaN()));
        // The rail expands only with a width of at least 1100 and the flag set; 1400 without the
        // flag is not enough.
        QVERIFY(!RootShellPageState::railExpanded(1099, true));
        QVERIFY(RootShellPageState::railExpanded(1100, true));
        QVERIFY(!RootShellPageState::railExpanded(1400, false));
    }

    void submitChecksFieldsThenConsent()
    {
        Pages p;
        LoginPageState login;
        login.setSession(p.session.get());
        login.setEnvironment(&p.environment);

        // Both field errors appear at once, and consent is not judged until the fields are in
        // order.
        QVERIFY(!login.submit(QStringLiteral("  "), QString()));
        QCOMPARE(login.userNameError(), LoginPageState::kUserNameRequired);
        QCOMPARE(login.passwordError(), LoginPageState::kPasswordRequired);
        QVERIFY(!login.consentError());

        QVERIFY(!login.submit(ShellSessionPeers::kUser, ShellSessionPeers::kPassword));
        QVERIFY(login.userNameError().isEmpty());
        QVERIFY(login.consentError());
        // Refused for lack of consent before any login request reached the site.
        QCOMPARE(p.peers.site.tokenLogins(), 0);

        login.setPrivacyConsent(true);
        // Giving consent clears its error at once, without another submit.
        QVERIFY(!login.consentError());
        QVERIFY(login.submit(ShellSessionPeers::kUser, ShellSessionPeers::kPassword));
        // submit() returning true means only that the login was started, so the result is waited
        // for.
        QTRY_VERIFY(p.session->isLoggedIn());
    }

    void submitTrimsTheNameButNotThePassword_data()
    {
        QTest::addColumn<QString>("password");
        QTest::newRow("surrounding spaces") << "  pw  ";
        QTest::newRow("spaces only") << "   ";
    }
    void submitTrimsTheNameButNotThePassword()
    {
        QFETCH(QString, password);
        Pages p;
        // The site knows the name without blanks but the password exactly as in the row. The login
        // succeeds only if the name is trimmed and the password is not.
        p.peers.site.addUser(QStringLiteral("2023009"), {password, QStringLiteral("tok-9"), QStringLiteral("张三"), 49});
        LoginPageState login;
        login.setSession(p.session.get());
        login.setPrivacyConsent(true);
        QVERIFY(login.submit(QStringLiteral("  2023009 "), password));
        p.settle();
        QVERIFY(p.session->isLoggedIn());
        QCOMPARE(p.session->captureSessionLease()->username(), QStringLiteral("2023009"));
    }

    void editingClearsTheSessionError()
    {
        Pages p;
        LoginPageState login;
        login.setSession(p.session.get());
        login.setPrivacyConsent(true);
        login.submit(ShellSessionPeers::kUser, QStringLiteral("wrong"));
        p.settle();
        QVERIFY(p.session->errorMessage());
        // Attached after the failed login, so it counts only the notifications caused by editing.
        QSignalSpy notified(p.session.get(), &AppSessionController::changed);
        login.fieldEdited();
        QVERIFY(!p.session->errorMessage());
        QCOMPARE(notified.count(), 1);
        // With no error left to clear, another edit must not notify, or each keystroke would
        // refresh the listeners for nothing.
        login.fieldEdited();
        QCOMPARE(notified.count(), 1);
    }

    void englishLayoutFollowsTheCredentialFocus()
    {
        Pages p;
        auto login = std::make_unique<LoginPageState>();
        login->setEnvironment(&p.environment);
        // No QML engine creates the page here, so its completion is signalled by hand.
        login->componentComplete();

        login->credentialFocusChanged(true);
        QCOMPARE(p.inputSource.calls, 1);
        // Moving from one field to the other passes through "none" within
        // one frame and asks nothing.
        login->credentialFocusChanged(false);
        login->credentialFocusChanged(true);
        // Losing focus takes effect only in a later turn of the event loop, and the focus gained
        // in between cancels it. Without this call the count would be 1 either way.
        QCoreApplication::processEvents();
        QCOMPARE(p.inputSource.calls, 1);
        QVERIFY(login->englishLayoutRequested());

        login->credentialFocusChanged(false);
        QCoreApplication::processEvents();
        // The count rises when the layout is given back as well as when it is requested, so each
        // change of state adds one.
        QCOMPARE(p.inputSource.calls, 2);
        QVERIFY(!login->englishLayoutRequested());

        // Leaving the foreground with a field focused gives the layout back.
        login->credentialFocusChanged(true);
        QCOMPARE(p.inputSource.calls, 3);
        p.lifecycle.setState(AppLifecycleState::inactive);
        // No events are processed first: leaving the foreground takes effect at once, unlike
        // losing focus.
        QCOMPARE(p.inputSource.calls, 4);
        // Back in the foreground with the field still focused.
        p.lifecycle.setState(AppLifecycleState::resumed);
        QCOMPARE(p.inputSource.calls, 5);

        // Closing the page with the layout requested gives it back too.
        login.reset();
        // The sixth call comes from the destructor, as the layout was still requested when the
        // page went away.
        QCOMPARE(p.inputSource.calls, 6);
    }

    // ---- Root shell ---------------------------------------------------------------

    void tabPagesAreBuiltOnFirstVisitOnly()
    {
        RootShellController shell({});
        RootShellPageState state;
        state.setShellController(&shell);
        state.start();
        QVERIFY(state.isBuilt(AppTab::home));
        QVERIFY(!state.isBuilt(AppTab::schedule));
        // Schedule is visited three times and home is selected again, yet each build count below
        // stays at 1.
        for (AppTab tab : {AppTab::schedule, AppTab::home, AppTab::schedule, AppTab::user, AppTab::schedule})
            shell.selectTab(tab);
        QCOMPARE(state.buildCount(AppTab::home), 1);
        QCOMPARE(state.buildCount(AppTab::schedule), 1);
        QCOMPARE(state.buildCount(AppTab::user), 1);
        QVERIFY(!state.isBuilt(AppTab::mail));

        // Another controller: its selected tab is built as well.
        RootShellController other({});
        // Selected before the controller is attached, so the page must read the current tab on
        // attaching and cannot rely on a change signal.
        other.selectTab(AppTab::mail);
        state.setShellController(&other);
        QVERIFY(state.isBuilt(AppTab::mail));
    }

    void pageContextFollowsTheSelectedTab()
    {
        RootShellController shell({});
        RootShellPageState state;
        state.setShellController(&shell);
        state.start();
        AssistantContextCoordinator first;
        state.setContextCoordinator(&first);
        QCOMPARE(state.registrationId(), 1);

        // The order matters at the end: user comes last, and the second coordinator is expected to
        // receive that page.
        const QList<std::pair<AppTab, AssistantCurrentPageContext>> expected = {
            {AppTab::home, {"home", "首页", "", ""}},         {AppTab::mail, {"mail", "邮箱", "", ""}},
            {AppTab::quorel, {"quorel", "Quorel", "", ""}}, {AppTab::schedule, {"schedule", "课表", "", ""}},
            {AppTab::user, {"user", "我的", "", ""}},
        };
        for (const auto &[tab, context] : expected) {
            shell.selectTab(tab);
            QCOMPARE(first.snapshot().currentPage, std::optional(context));
        }

        // A new scope coordinator: the old registration goes, a new one comes.
        AssistantContextCoordinator second;
        state.setContextCoordinator(&second);
        QVERIFY(!first.snapshot().currentPage);
        QCOMPARE(second.snapshot().currentPage->pageType, QStringLiteral("user"));
        // The same coordinator again registers nothing new.
        state.setContextCoordinator(&second);
        // Registration ids are counted by each coordinator, so the first one here is 1 again; a
        // repeated registration would have raised it.
        QCOMPARE(state.registrationId(), 1);
    }
};

QTEST_MAIN(TstShellPages)
#include "tst_shell_pages.moc"
