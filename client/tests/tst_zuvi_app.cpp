// moc cannot parse the coroutine headers; the test class needs none of them.
#ifndef Q_MOC_RUN
#include "app/program_entry.h"
#include "app/zuvi_app.h"
#include "core/async_outcome.h"
#include "platform/app_lock_authenticator.h"
#include "platform/known_folders.h"
#include "platform/multi_window.h"
#include "platform/web_engine_runtime.h"
#include "assistant/services/assistant_action_runtime.h"
#include "support/async_test.h"
#include "support/first_frame_probe.h"
#include "support/shell_session_fixture.h"
#include "support/qml_warnings.h"
#include "theme/app_theme.h"
#include "widgets/tinted_svg.h"
#endif

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

#include <chrono>
#include <memory>

#include "app/shell_qml_plugins.h"

using namespace velmira;
using namespace std::chrono_literals;
using velmira::test::awaitTask;
using velmira::test::ShellSessionPeers;

namespace {

// An update site that is always up to date; it counts its checks.
class CountingUpdateDriver final : public AppUpdateDriver {
public:
    // The count lives in the caller because the driver is made anew by a factory and owned
    // elsewhere. The referenced integer must outlive the driver.
    explicit CountingUpdateDriver(int &checks) : m_checks(checks) {}
    AppUpdateState::Ref state() const override { return m_state; }
    QCoro::Task<> initialize() override { co_return; }
    QCoro::Task<AppUpdateCheckOutcome> check() override
    {
        // Count and state are both updated before changed() goes out, so a listener that reads
        // state() from the signal already finds upToDate.
        ++m_checks;
        m_state = AppUpdateState::upToDate();
        Q_EMIT changed();
        co_return AppUpdateCheckOutcome::upToDate;
    }
    QCoro::Task<> openDownloadPage() override { co_return; }
    void dispose() override {}

private:
    int &m_checks;
    AppUpdateState::Ref m_state = AppUpdateState::idle();
};

// A device whose face recognition always succeeds; it counts the requests.
class CountingAuthenticator final : public LocalBiometricAuthenticator {
public:
    QCoro::Task<DeviceBiometricType> getAvailableType() override { co_return DeviceBiometricType::faceId; }
    QCoro::Task<BiometricAuthenticationResult> authenticate() override
    {
        // Counted before the result is returned, so a test that sees the unlock also sees the
        // request that led to it.
        ++requests;
        co_return BiometricAuthenticationResult::success;
    }
    int requests = 0;
};

// The application object over fakes; every controller it makes and destroys
// is logged by name, and so is every start step.
struct AppUnderTest {
    // Members are destroyed in reverse order. The fakes and the logs stand above the application,
    // so they are still alive while its controllers are torn down and write to them.
    ShellSessionPeers peers;
    QStringList created;
    QStringList destroyed;
    QStringList steps;
    int updateChecks = 0;
    CountingAuthenticator authenticator;
    AppLifecycle lifecycle;
    MultiWindow windows;
    // Holds the theme's preference read until opened.
    AsyncOutcome<void> themeGate;
    // What `app` was made with; a window the program's entry starts gets the same.
    ZuviApp::Dependencies dependencies;
    // Declared last so that it is destroyed first. Its factories capture this fixture, and its
    // dependencies point at the members above.
    std::unique_ptr<ZuviApp> app;

    // Wraps a factory without changing what it makes. The returned function captures this, so the
    // fixture has to stay at one address for as long as the application may call its factories.
    template <typename T>
    ZuviAppFactories::Factory<T> traced(const QString &name, ZuviAppFactories::Factory<T> make)
    {
        return [this, name, make](ZuviApp &owner) {
            std::unique_ptr<T> made = make(owner);
            // Logged after make() has returned, so a controller that gets made inside another
            // one's factory comes first in the list.
            created.append(name);
            // QObject sends destroyed from its own destructor, when the derived part is already
            // gone. The handler therefore uses the copied name and does not touch the controller.
            QObject::connect(made.get(), &QObject::destroyed, [this, name] { destroyed.append(name); });
            return made;
        };
    }

    // Builds the preference source a controller reads from. A call logs its step, waits at the
    // gate and then yields the shared preference store. The default gate is a new one for each
    // call of source().
    std::function<QCoro::Task<PreferenceStore *>()> source(const QString &step, AsyncOutcome<void> gate = {})
    {
        // Opens a gate nobody else holds, so the step does not wait. The theme's gate is left
        // alone even when closed, because the test decides when that read may finish. A gate that
        // is already settled is not settled twice.
        if (!gate.isSettled() && step != QStringLiteral("theme.restore"))
            gate.setValue();
        return [this, step, gate]() -> QCoro::Task<PreferenceStore *> {
            // Logged ahead of the wait, so the step shows up even while the gate stays closed.
            // With openTheme false, "theme.restore" is in the list although its read is still
            // pending.
            steps.append(step);
            co_await gate;
            co_return &peers.preferences;
        };
    }

    // Starts from the production factories and replaces the ones whose data source, authenticator,
    // driver or session must be a fake. The others are kept and merely wrapped for the log. The
    // application is made here but not started, so a test can still hold the keychain beforehand.
    explicit AppUnderTest(std::optional<PirraAcceptanceBridgeConfig> bridge = std::nullopt, bool openTheme = true,
                          bool loginScreenFirst = false)
    {
        if (openTheme)
            themeGate.setValue();
        // Set before anything can read it, so the lock's restore finds protection switched on. The
        // lock test relies on this: without it there would be no request to count.
        peers.preferences.setBool(AppProtectionController::kEnabledKey, true);
        ZuviAppFactories p = ZuviAppFactories::production();
        ZuviAppFactories f = p;
        f.session = traced<AppSessionController>("session", [this](ZuviApp &) { return peers.makeSession(); });
        f.protection = traced<AppProtectionController>("appLock", [this](ZuviApp &) {
            return std::make_unique<AppProtectionController>(source("appLock.initialize"), authenticator);
        });
        // The step is logged when the controller asks for its driver, not inside the driver's
        // initialize(). The fake clock is passed in so that the six-hour interval can be tested
        // without waiting.
        f.update = traced<AppUpdateController>("update", [this](ZuviApp &) {
            return std::make_unique<AppUpdateController>(
                [this]() -> std::shared_ptr<AppUpdateDriver> {
                    steps.append("update.initialize");
                    return std::make_shared<CountingUpdateDriver>(updateChecks);
                },
                &peers.clock);
        });
        f.shell = traced<RootShellController>("shell", [this](ZuviApp &) {
            return std::make_unique<RootShellController>(source("shell.restore"));
        });
        f.themeMode = traced<AppThemeModeController>("theme", [this](ZuviApp &) {
            return std::make_unique<AppThemeModeController>(source("theme.restore", themeGate));
        });
        f.mailIntents = traced("mailIntents", p.mailIntents);
        f.liveActivity = traced<LiveActivityPreferenceController>("liveActivity", [this](ZuviApp &) {
            return std::make_unique<LiveActivityPreferenceController>(source("liveActivity.restore"));
        });
        f.taCourses = traced("taCourses", p.taCourses);
        // The log entry is made once the production factory has returned, so it tells when the
        // coordinator was made. Whether it really started is a separate question, which the start
        // test answers with isStarted(). The lambda copies p because it runs after this
        // constructor has ended.
        f.widgetSnapshot = traced<WidgetSnapshotCoordinator>("widgetSnapshot", [this, p](ZuviApp &owner) {
            auto coordinator = p.widgetSnapshot(owner);
            steps.append("widgetSnapshot.start");
            return coordinator;
        });
        f.assistantService = traced("assistantService", p.assistantService);
        // Unlike the widget snapshot, the step here comes from the started signal. It is connected
        // before the radar is handed to the application, so a start made from there is seen.
        f.mailRadar = traced<MailRadarBackgroundCoordinator>("mailRadar", [this, p](ZuviApp &owner) {
            auto radar = p.mailRadar(owner);
            QObject::connect(radar.get(), &MailRadarBackgroundCoordinator::started,
                             [this] { steps.append("mailRadar.start"); });
            return radar;
        });
        f.contextCoordinator = traced("contextCoordinator", p.contextCoordinator);
        f.assistant = traced("assistant", p.assistant);
        // Connected before the library is handed over, for the same reason as the radar: the
        // request to initialize may follow at once.
        f.resourceLibrary = traced<AssistantResourceLibraryController>("resourceLibrary", [this, p](ZuviApp &owner) {
            auto library = p.resourceLibrary(owner);
            QObject::connect(library.get(), &AssistantResourceLibraryController::initializeRequested,
                             [this] { steps.append("resourceLibrary.initialize"); });
            return library;
        });
        f.presentation = traced("presentation", p.presentation);
        f.studyMode = traced("studyMode", p.studyMode);
        f.navigation = traced("navigation", p.navigation);

        // Filled in completely before the application is made, and kept as a member so that a test
        // can pass the same fakes to the program's own window entry.
        dependencies.preferences = &peers.preferences;
        dependencies.lifecycle = &lifecycle;
        dependencies.clock = &peers.clock;
        dependencies.windows = &windows;
        dependencies.factories = f;
        dependencies.loginScreenFirst = loginScreenFirst;
        app = std::make_unique<ZuviApp>(bridge, dependencies);
    }
};

} // namespace

// Tests that need an application make their own AppUnderTest, so counters and logs start empty and
// no state is carried over through the fixture. A function ending in _data supplies the rows for
// the test of the same name.
class TstZuviApp : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test runs this once before the first test function, so the setting is in place for every
    // test below.
    void initTestCase() { test::failOnClientQmlWarnings(); }

    void startRunsItsStepsInOrderWithoutWaiting()
    {
        // The theme's read never finishes here: nothing after it waits.
        AppUnderTest t(std::nullopt, false);
        t.app->start();
        // Compared straight after start() with no turn of the event loop between, so all eight
        // steps must have begun inside that call. A step moved behind a wait would be missing
        // here.
        QCOMPARE(t.steps, (QStringList{"theme.restore", "appLock.initialize", "update.initialize", "shell.restore",
                                       "resourceLibrary.initialize", "liveActivity.restore",
                                       "widgetSnapshot.start", "mailRadar.start"}));
        // The order is that of first use, which is why the session appears after the shell. Eleven
        // of the seventeen controllers exist now; the other six are left for the first build.
        QCOMPARE(t.created, (QStringList{"theme", "appLock", "update", "shell", "session", "resourceLibrary",
                                         "liveActivity", "taCourses", "widgetSnapshot", "assistantService",
                                         "mailRadar"}));
        QVERIFY(t.app->widgetSnapshot()->isStarted());
        // Lets the pending theme read finish while the fixture it reads from still exists.
        t.themeGate.setValue();
    }

    void firstBuildMakesTheFrameAndTheRemainingControllers()
    {
        AppUnderTest t;
        t.app->start();
        // Drops the eleven names logged by start(), so the comparison below sees just what build()
        // adds.
        t.created.clear();
        // No entry has been set on this window manager, so the test calls build() on the window
        // itself.
        AppWindow *window = t.windows.startMainWindow({});
        QQuickWindow *frame = t.app->build(*window);
        QVERIFY(frame);
        QCOMPARE(frame->title(), QStringLiteral("Velmira"));
        QCOMPARE(t.created, (QStringList{"mailIntents", "contextCoordinator", "assistant", "presentation",
                                         "studyMode", "navigation"}));
        QVERIFY(t.app->navigatorKey()->isMounted());
        // The mail tab checks the assistant's requests by the names the
        // assistant gives mails; without them it would refuse every one.
        const MailAssistantIntentController::IdentityOf &identityOf = t.app->mailIntents()->identityOf();
        // Checked first because calling an empty std::function throws. A failed QVERIFY returns
        // from the test, so the next line is then not reached.
        QVERIFY(identityOf);
        QCOMPARE(identityOf(MailFolder::trash, 9, 3), AssistantActionRuntime::mailIdentity(MailFolder::trash, 9, 3));
        window->close();
    }

    // The program starts the restore of the saved account before its
    // screens are built, and the entry page waits for that same restore; the
    // start-up update check, whose request loads the HTTP and TLS libraries,
    // waits until the screen after the restore has been drawn.
    void theStartUpUpdateCheckWaitsForTheScreenAfterTheRestore()
    {
        AppUnderTest t(std::nullopt, true, true);
        // Held before start(), since the restore is asked for during start() and could otherwise
        // be answered before the test looks.
        t.peers.secure->hold();
        t.app->start();
        // Asked before any screen exists.
        QTRY_VERIFY(t.peers.secure->waiting() > 0);
        AppWindow *window = t.windows.startMainWindow({});
        QQuickWindow *frame = t.app->build(*window);
        QVERIFY(frame);
        // The two values split the frames by what they show. One counts frames drawn without a
        // visible login page; the other keeps the number of update checks at the first frame that
        // has one, with -1 meaning no such frame yet.
        int framesWhileRestoring = 0;
        int checksAtLoginFrame = -1;
        // The frame is given as context because frameSwapped may be sent from the render thread.
        // The handler walks items and writes local variables, so it has to run on the window's own
        // thread.
        QObject::connect(frame, &QQuickWindow::frameSwapped, frame, [&] {
            QQuickItem *login = test::findItem(frame->contentItem(), QStringLiteral("loginPage"));
            if (!login || !login->isVisible())
                ++framesWhileRestoring;
            else if (checksAtLoginFrame < 0)
                checksAtLoginFrame = t.updateChecks;
        });
        frame->show();
        QTRY_VERIFY(framesWhileRestoring > 0);
        // The restore screen has been drawn by now. The extra wait gives a check wrongly tied to
        // the first frame the time to show itself.
        QTest::qWait(50);
        QCOMPARE(t.updateChecks, 0);
        t.peers.secure->release();
        QTRY_COMPARE(t.updateChecks, 1);
        // The check came after the login frame, not with it. The value -1 would fail as well, so
        // this also proves that such a frame was seen.
        QCOMPARE(checksAtLoginFrame, 0);
        // One restore: the entry page's request joined the program's.
        QCOMPARE(t.peers.secure->log().count(QStringLiteral("read zuvi.credentials.logout.v1")), 1);
        // QTRY_COMPARE stops at the first match. This wait catches a second check that arrives a
        // little later.
        QTest::qWait(20);
        QCOMPARE(t.updateChecks, 1);
        window->close();
    }

    // The login screen is built beneath the restore screen while the restore
    // waits for the keychain, hidden from the keyboard and from screen
    // readers, and shows as soon as the restore ends.
    void theLoginScreenIsReadyWhenTheRestoreEnds()
    {
        AppUnderTest t(std::nullopt, true, true);
        t.peers.secure->hold();
        t.app->start();
        AppWindow *window = t.windows.startMainWindow({});
        QQuickWindow *frame = t.app->build(*window);
        QVERIFY(frame);
        frame->show();
        QTRY_VERIFY(test::findItem(frame->contentItem(), QStringLiteral("loginPage")));
        QQuickItem *login = test::findItem(frame->contentItem(), QStringLiteral("loginPage"));
        QVERIFY(!login->isVisible());
        QVERIFY(test::findItem(frame->contentItem(), QStringLiteral("initialSessionRestorePage"))->isVisible());
        // Having no focus item at all is fine; what must not happen is that focus sits somewhere
        // inside the hidden login page.
        QVERIFY(!frame->activeFocusItem() || !login->isAncestorOf(frame->activeFocusItem()));
        // A QPointer turns null when its item is deleted. The check after the release therefore
        // proves that the page built beneath is the one shown, not a replacement built later.
        QPointer<QQuickItem> built = login;
        t.peers.secure->release();
        QTRY_VERIFY(built && built->isVisible());
        // The restore page must be gone from the item tree, not just hidden.
        QVERIFY(!test::findItem(frame->contentItem(), QStringLiteral("initialSessionRestorePage")));
        window->close();
    }

    // The keychain answers on this thread's event loop, and the window's
    // screens compile on the loader thread meanwhile: a restore that ends
    // while they compile leaves the restore screen out of the window, whose
    // first frame shows the login screen.
    void theRestoreGoesOnWhileTheScreensCompile()
    {
        AppUnderTest t(std::nullopt, true, true);
        t.peers.secure->hold();
        // The keychain's answer takes a few turns of the event loop.
        int turns = 0;
        // Queues itself again with a zero timer. Turns 1 to 3 do nothing else and turn 4 releases
        // the keychain. It refers to itself and to turns by reference, so both must live until the
        // fourth turn has run.
        std::function<void()> turn = [&] {
            if (++turns < 4)
                QTimer::singleShot(0, turn);
            else
                t.peers.secure->release();
        };
        // This test goes through the program's real window entry with the fixture's dependencies.
        // The fixture's own application is left unstarted.
        ProgramContext context;
        context.preferences = &t.peers.preferences;
        context.appDependencies = t.dependencies;
        t.windows.setEntry([&context](AppWindow &window, const QStringList &arguments) {
            startWindow(window, arguments, context);
        });
        // Preloading comes first so that compilation is under way before the window is started.
        // The timer below is queued but cannot fire until the loop further down processes events.
        AppWindow *window = t.windows.preloadMainWindow(ZuviApp::kFrameUrl);
        QTimer::singleShot(0, turn);
        t.windows.startMainWindow({});
        // Looks after every pass of the event loop and stops as soon as the window exists, so the
        // checks below see it in its earliest state. The deadline ends the wait after 15 seconds,
        // and QVERIFY(frame) then reports the failure.
        QDeadlineTimer deadline(15000);
        while (!window->quickWindow() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        QQuickWindow *frame = window->quickWindow();
        QVERIFY(frame);
        // All four turns had run by the time the window appeared, so the restore did get its
        // answer while the window was still being prepared. A loop blocked by compilation would
        // leave fewer.
        QCOMPARE(turns, 4);
        QVERIFY(!test::findItem(frame->contentItem(), QStringLiteral("initialSessionRestorePage")));
        QQuickItem *login = test::findItem(frame->contentItem(), QStringLiteral("loginPage"));
        QVERIFY(login && login->isVisible());
        window->close();
    }

    // The browser engine is large; the program neither links nor loads it
    // until a page shows a web view.
    void theFirstFrameLeavesTheBrowserEngineUnloaded()
    {
        AppUnderTest t;
        t.app->start();
        AppWindow *window = t.windows.startMainWindow({});
        QQuickWindow *frame = t.app->build(*window);
        QVERIFY(frame);
        frame->show();
        QVERIFY(QTest::qWaitForWindowExposed(frame));
        QTest::qWait(50);
        QVERIFY(!WebEngineRuntime::loaded());
        // Linux lists every file mapped into the process here. This catches the library even if it
        // came in through linking or a plugin, where the runtime's own flag would not tell.
        QFile maps(QStringLiteral("/proc/self/maps"));
        QVERIFY(maps.open(QIODevice::ReadOnly));
        QVERIFY2(!maps.readAll().contains("libQt6WebEngineCore"), "the engine's library is mapped");
        window->close();
    }

    // The shared OpenGL context loads the driver (with a software
    // rasteriser, a whole compiler) before the first frame; the program asks
    // for it only where its windows are drawn with OpenGL.
    void sharedOpenGLContextOnlyForOpenGLWindows_data()
    {
        // An empty platform or backend stands for a variable that is not set. The arguments are
        // those that follow the program name.
        QTest::addColumn<QByteArray>("platform");
        QTest::addColumn<QByteArray>("backend");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("openGL");
        QTest::newRow("desktop") << QByteArray("xcb") << QByteArray() << QStringList() << true;
        QTest::newRow("default platform") << QByteArray() << QByteArray() << QStringList() << true;
        QTest::newRow("offscreen") << QByteArray("offscreen") << QByteArray() << QStringList() << false;
        // The plugin name ends at the colon; the options behind it must not make the platform look
        // like a different one.
        QTest::newRow("offscreen with options") << QByteArray("offscreen:fontengine=freetype") << QByteArray()
                                                << QStringList() << false;
        QTest::newRow("software scene graph") << QByteArray("xcb") << QByteArray("software") << QStringList() << false;
        // The command line outranks the environment, in both directions: this row turns a desktop
        // into offscreen, and the last row does the reverse.
        QTest::newRow("argument wins") << QByteArray("xcb") << QByteArray()
                                       << QStringList{QStringLiteral("-platform"), QStringLiteral("offscreen")} << false;
        QTest::newRow("argument to a desktop") << QByteArray("offscreen") << QByteArray()
                                               << QStringList{QStringLiteral("-platform"), QStringLiteral("wayland")}
                                               << true;
    }
    void sharedOpenGLContextOnlyForOpenGLWindows()
    {
        QFETCH(QByteArray, platform);
        QFETCH(QByteArray, backend);
        QFETCH(QStringList, arguments);
        QFETCH(bool, openGL);
        const QByteArray oldPlatform = qgetenv("QT_QPA_PLATFORM");
        const QByteArray oldBackend = qgetenv("QT_QUICK_BACKEND");
        // A failed QCOMPARE returns early, so the environment is put back by a guard and not by
        // code at the end. Later tests in this process would otherwise run with this row's
        // settings.
        const auto restore = qScopeGuard([&] {
            qputenv("QT_QPA_PLATFORM", oldPlatform);
            if (oldBackend.isEmpty())
                qunsetenv("QT_QUICK_BACKEND");
            else
                qputenv("QT_QUICK_BACKEND", oldBackend);
        });
        if (platform.isEmpty())
            qunsetenv("QT_QPA_PLATFORM");
        else
            qputenv("QT_QPA_PLATFORM", platform);
        if (backend.isEmpty())
            qunsetenv("QT_QUICK_BACKEND");
        else
            qputenv("QT_QUICK_BACKEND", backend);
        // This vector owns the bytes that argv points to. It is filled completely before any
        // pointer is taken, and it must outlive the call. For the row "argument wins" the result
        // is velmira, -platform, offscreen, with a count of 3.
        std::vector<QByteArray> storage{QByteArray("velmira")};
        for (const QString &argument : arguments)
            storage.push_back(argument.toLocal8Bit());
        std::vector<char *> argv;
        for (QByteArray &argument : storage)
            argv.push_back(argument.data());
        QCOMPARE(windowsRenderWithOpenGL(int(argv.size()), argv.data()), openGL);
    }

    void windowsShowTheBrandMark()
    {
        installBrandWindowIcon();
        const QIcon icon = QGuiApplication::windowIcon();
        QVERIFY(icon.availableSizes().contains(QSize(32, 32)));
        // Sampled at 32 by 32, where x = 16 is the middle column and y = 5 lies near the top.
        // QColor::rgb() leaves out alpha, so the first comparison is about colour alone.
        const QImage image = icon.pixmap(QSize(32, 32)).toImage();
        // The shield's top in the brand colour, the corner around it clear.
        QCOMPARE(image.pixelColor(16, 5).rgb(), QColor::fromRgba(ZuviThemeExtension::light().brand).rgb());
        QCOMPARE(image.pixelColor(0, 0).alpha(), 0);
    }

    void closingDisposesInOrderWithTheSessionLast()
    {
        AppUnderTest t;
        t.app->start();
        AppWindow *window = t.windows.startMainWindow({});
        QVERIFY(t.app->build(*window));
        t.app->close();
        // Compared right after close(), so disposal has to be complete when that call returns. The
        // order is not simply creation reversed: the session was made fifth, yet it goes last,
        // after the other sixteen.
        QCOMPARE(t.destroyed, (QStringList{"navigation", "widgetSnapshot", "mailRadar", "presentation", "studyMode",
                                           "assistant", "resourceLibrary", "assistantService", "contextCoordinator",
                                           "taCourses", "mailIntents", "liveActivity", "shell", "theme", "appLock",
                                           "update", "session"}));
        QVERIFY(!t.app->navigatorKey()->isMounted());
        // Closed for good: nothing is made again.
        QVERIFY(!t.app->session());
        window->close();
    }

    // The rows sit on both sides of the limit. At 359 minutes the count stays at 1, while exactly
    // 360 minutes already brings a second check, so the limit is inclusive.
    void foregroundReturnsCheckForUpdatesEverySixHours_data()
    {
        QTest::addColumn<int>("minutesLater");
        QTest::addColumn<int>("checks");
        QTest::newRow("just after start") << 1 << 1;
        QTest::newRow("a minute short") << 359 << 1;
        QTest::newRow("six hours exactly") << 360 << 2;
        QTest::newRow("later still") << 600 << 2;
    }
    void foregroundReturnsCheckForUpdatesEverySixHours()
    {
        QFETCH(int, minutesLater);
        QFETCH(int, checks);
        AppUnderTest t;
        t.app->start();
        // The start-up check is automatic and counts.
        QTRY_COMPARE(t.updateChecks, 1);
        // Moves the fake clock after the first check is done, so the interval is measured from
        // that check. No real time passes.
        t.peers.clock.advance(std::chrono::minutes(minutesLater));
        t.lifecycle.setState(AppLifecycleState::inactive);
        // A sync is recognised by the delay it requests from the fake clock. Counting requests of
        // the debounce length works without letting that delay run out. The count taken before
        // resuming removes earlier requests.
        const auto syncs = [&t] { return t.peers.clock.requestedDelays().count(WidgetSnapshotCoordinator::kDebounce); };
        const qsizetype syncsBefore = syncs();
        t.lifecycle.setState(AppLifecycleState::resumed);
        // The widget snapshot is asked to sync again as well.
        QCOMPARE(syncs(), syncsBefore + 1);
        QTRY_COMPARE(t.updateChecks, checks);
        // Where one check is expected, the comparison above passes at once. The short wait gives
        // an unwanted second check time to appear.
        QTest::qWait(10);
        QCOMPARE(t.updateChecks, checks);
    }

    void everyBackgroundStateEngagesTheLock()
    {
        AppUnderTest t;
        t.app->start();
        AppProtectionController *lock = t.app->protection();
        // The lock is on: the start asks once and unlocks.
        QTRY_VERIFY(!lock->isLoading() && !lock->isLocked());
        QCOMPARE(t.authenticator.requests, 1);
        int expected = 1;
        // Each round leaves the foreground in a different way and comes back, which costs one
        // request. With the one from the start, the count runs from 1 to 5.
        for (AppLifecycleState state : {AppLifecycleState::inactive, AppLifecycleState::hidden,
                                        AppLifecycleState::paused, AppLifecycleState::detached}) {
            t.lifecycle.setState(state);
            // Tested with no event loop turn after the state change: the lock must engage within
            // the change itself, not some time later.
            QVERIFY2(lock->isLocked(), qPrintable(appLifecycleStateName(state)));
            t.lifecycle.setState(AppLifecycleState::resumed);
            // Unlocking passes through the authenticator's coroutine, so this may take some turns
            // of the event loop.
            QTRY_VERIFY(!lock->isLocked());
            QCOMPARE(t.authenticator.requests, ++expected);
        }
    }

    void failedBridgeStartWritesItsErrorFile()
    {
        QTemporaryDir folder;
        const QString discovery = folder.filePath(QStringLiteral("bridge.json"));
        // An older, longer error file is replaced, not appended to.
        {
            QFile old(discovery + ".error");
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write(QByteArray(4096, 'x'));
        }
        AppUnderTest t(PirraAcceptanceBridgeConfig{discovery});
        t.app->start();
        // The pointer is tested first because the assistant may not exist yet when the polling
        // begins.
        QTRY_VERIFY(t.app->assistant() && !t.app->assistant()->errorMessage().isEmpty());
        QCOMPARE(t.app->assistant()->errorMessage(), ZuviApp::kBridgeFailureNotice);
        QVERIFY(!t.app->hasRunningBridge());
        // The bridge's start made the assistant's controllers before any build.
        QVERIFY(t.created.indexOf("navigation") > t.created.indexOf("presentation"));
        // indexOf gives -1 for a missing name, which is greater than no other index, so these
        // checks also fail if presentation or mailIntents was not made.
        QVERIFY(t.created.indexOf("presentation") > t.created.indexOf("mailIntents"));
        QVERIFY(t.created.indexOf("mailIntents") > t.created.indexOf("assistant"));

        QFile error(discovery + ".error");
        QVERIFY(error.open(QIODevice::ReadOnly));
        // The whole file is read and compared exactly. Any of the 4096 old bytes left behind the
        // new text would fail the comparison.
        const QByteArray text = error.readAll();
        // Outside the user's private temporary folder: the token must not land there.
        QCOMPARE(text, QJsonDocument(QJsonObject{{"error", "bridge_start_failed"},
                                                 {"message", QStringLiteral("Pirra验收桥发现文件必须位于系统临时目录。")}})
                           .toJson(QJsonDocument::Compact));
    }

    void bridgeStartsInThePrivateTemporaryFolder()
    {
        const QString folder = SystemKnownFolders::instance().privateTemporary();
        // The process number keeps test runs that go on at the same time from sharing a file.
        const QString discovery =
            QDir(folder).filePath(QStringLiteral("bridge-%1.json").arg(QCoreApplication::applicationPid()));
        // Clears a leftover from an earlier process with the same number, so that the file's
        // existence later proves this bridge wrote it.
        QFile::remove(discovery);
        {
            AppUnderTest t(PirraAcceptanceBridgeConfig{discovery});
            t.app->start();
            QTRY_VERIFY(QFileInfo::exists(discovery));
            QVERIFY(t.app->hasRunningBridge());
            // Qt reports the current user's access in the User flags besides the Owner flags. With
            // those masked out, the rest must be exactly read and write for the owner, which is
            // mode 0600.
            QCOMPARE(QFileInfo(discovery).permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
                     QFileDevice::ReadOwner | QFileDevice::WriteOwner);
            QCOMPARE(QFileInfo(folder).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup),
                     QFileDevice::Permissions());
            t.app->close();
        }
        // Closing the application has to take the discovery file away again, so that it does not
        // point to a bridge that has stopped.
        QTRY_VERIFY(!QFileInfo::exists(discovery));
    }

    // Switched on with no path, on a home whose cache folders do not exist yet.
    void bridgeStartsOnAFreshHome()
    {
        QTemporaryDir home;
        const QByteArray oldCache = qgetenv("XDG_CACHE_HOME");
        const auto restore = qScopeGuard([&] {
            if (oldCache.isNull())
                qunsetenv("XDG_CACHE_HOME");
            else
                qputenv("XDG_CACHE_HOME", oldCache);
        });
        // Two levels are missing, fresh and .cache, so the bridge must create a chain of folders
        // and not just the last one.
        const QString cache = home.filePath(QStringLiteral("fresh/.cache"));
        // Set in the process environment before the configuration is made, because the default
        // path is derived from it. The separate environment object below carries just the switch.
        qputenv("XDG_CACHE_HOME", QFile::encodeName(cache));
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("PIRRA_ACCEPTANCE_BRIDGE_ENABLED"), QStringLiteral("1"));
        const std::optional<PirraAcceptanceBridgeConfig> config =
            PirraAcceptanceBridgeConfig::fromArguments({QStringLiteral("velmira")}, environment, QString());
        QVERIFY(config);
        const QString folder = QFileInfo(config->discoveryFilePath).absolutePath();
        QVERIFY(folder.startsWith(cache + u'/'));
        // Working out the configuration must not create anything yet; the folders come with the
        // bridge's start.
        QVERIFY(!QFileInfo::exists(folder));
        {
            AppUnderTest t(*config);
            t.app->start();
            // Ends on either outcome, so a failed start is reported by the next line at once and
            // not by a timeout.
            QTRY_VERIFY(QFileInfo::exists(config->discoveryFilePath) || QFileInfo::exists(config->errorFilePath()));
            QVERIFY(!QFileInfo::exists(config->errorFilePath()));
            QVERIFY(t.app->hasRunningBridge());
            // Every folder made on the way is this user's alone.
            for (QString made = folder; made.size() >= cache.size(); made = QFileInfo(made).absolutePath()) {
                // The loop climbs from the discovery folder up to and including .cache, then stops
                // because the next parent's path is shorter. Links are ruled out first, since the
                // permissions read below would be those of the link's target.
                QVERIFY2(!QFileInfo(made).isSymLink(), qPrintable(made));
                // With the User flags masked out, what remains must be exactly read, write and
                // enter for the owner, which is mode 0700.
                QCOMPARE(QFileInfo(made).permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser),
                         QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
            }
            t.app->close();
        }
        QTRY_VERIFY(!QFileInfo::exists(config->discoveryFilePath));
    }
};

// Supplies main() with an application object and runs the test slots. The moc output is included
// after it because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(TstZuviApp)
#include "tst_zuvi_app.moc"
