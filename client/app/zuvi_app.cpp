/*
 * Owns the main window's controllers, makes each on first use through obtain(), and connects them
 * to the window, the app lifecycle and, when configured, the acceptance bridge. start() launches
 * the restores and background work, build() loads the QML frame, and close(), which the destructor
 * also calls, tears down once. Factories ask the app for the controllers they need, so asking for
 * one can make others first. With loginScreenFirst the update check waits until the account
 * restore has ended, the window exists and a further frame is shown; a worker then loads the
 * network libraries before the check starts.
 */
#include "app/zuvi_app.h"
#include "core/worker_job.h"

#include "core/failure_log.h"
#include "core/url_redaction.h"
#include "core/logging.h"

#include "app/window_app_support.h"
#include "core/clock.h"
#include "core/curl_runtime.h"
#include "core/detached_task.h"
#include "core/json_writer.h"
#include "platform/app_lock_authenticator.h"
#include "platform/multi_window.h"
#include "services/app_version_service.h"
#include "assistant/services/assistant_action_runtime.h"
#include "services/login_input_source_controller.h"
#include "services/usage_sync_service.h"
#include "theme/zuvi_icons.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFile>
#include <QSaveFile>
#include <QSslSocket>

namespace velmira {

const QUrl ZuviApp::kFrameUrl(QStringLiteral("qrc:/Velmira/Shell/app/ZuviAppWindow.qml"));
const QString ZuviApp::kBridgeFailureNotice = QStringLiteral("Pirra验收桥启动失败。");

ZuviAppFactories ZuviAppFactories::production()
{
    ZuviAppFactories f;
    window_app::addProductionFactories<ZuviApp>(f, AppSessionScope::app);
    f.protection = [](ZuviApp &app) {
        return std::make_unique<AppProtectionController>(app.preferencesSource(),
                                                         UnavailableBiometricAuthenticator::instance());
    };
    f.update = [](ZuviApp &app) {
        return std::make_unique<AppUpdateController>(AppUpdateController::defaultDriverFactory(), &app.clock());
    };
    f.shell = [](ZuviApp &app) { return std::make_unique<RootShellController>(app.preferencesSource()); };
    f.themeMode = [](ZuviApp &app) {
        return std::make_unique<AppThemeModeController>(app.preferencesSource(),
                                                        &IosPlatformCapabilities::supportsLiquidGlass);
    };
    f.mailIntents = [](ZuviApp &) {
        auto intents = std::make_unique<MailAssistantIntentController>();
        intents->setIdentityOf(&AssistantActionRuntime::mailIdentity);
        return intents;
    };
    f.liveActivity = [](ZuviApp &app) {
        return std::make_unique<LiveActivityPreferenceController>(app.preferencesSource());
    };
    f.widgetSnapshot = [](ZuviApp &app) {
        // The lambdas below capture these as raw pointers, so the coordinator must not outlive the
        // three controllers: close() drops it ahead of them.
        AppSessionController *session = app.session();
        TaCourseController *taCourses = app.taCourses();
        LiveActivityPreferenceController *liveActivity = app.liveActivity();
        WidgetSnapshotSources sources;
        sources.session = session;
        sources.isLoggedIn = [session] { return session->isLoggedIn(); };
        sources.isRestoringSession = [session] { return session->isRestoringSession(); };
        // Null while the session has no timetable; otherwise it points at the session's own data,
        // not at a copy, so a caller must not keep it across changes to the session. The timeline
        // below is copied instead.
        sources.timetable = [session]() -> const TimetableData * {
            return session->timetable() ? &*session->timetable() : nullptr;
        };
        sources.timeline = [session] {
            return QList<TimelineItem>(session->timeline().cbegin(), session->timeline().cend());
        };
        sources.taCourses = taCourses;
        sources.taEntries = [taCourses] { return taCourses->entries(); };
        sources.liveActivity = liveActivity;
        sources.liveActivityPreferences = [liveActivity] { return liveActivity->preferences(); };
        return std::make_unique<WidgetSnapshotCoordinator>(std::move(sources),
                                                           NativeWidgetSnapshotGateway::platformInstance(),
                                                           app.clock());
    };
    f.mailRadar = [](ZuviApp &app) {
        RemoteAiAssistantService &service = *app.assistantService();
        MailRadarBackgroundCoordinator::Options options;
        options.clock = &app.clock();
        options.preferences = app.preferencesSource();
        return std::make_unique<MailRadarBackgroundCoordinator>(service, *app.session(), std::move(options));
    };
    f.resourceLibrary = [](ZuviApp &app) {
        return std::make_unique<AssistantResourceLibraryController>(*app.session());
    };
    f.presentation = [](ZuviApp &app) {
        return std::make_unique<AssistantPresentationController>(app.preferencesSource());
    };
    f.studyMode = [](ZuviApp &) { return std::make_unique<StudyModeController>(); };
    f.navigation = [](ZuviApp &app) {
        // One after another: the order in which missing controllers are made.
        AiAssistantController &assistant = *app.assistant();
        MailAssistantIntentController &mailIntents = *app.mailIntents();
        AssistantPresentationController &presentation = *app.presentation();
        RootShellController &shell = *app.shell();
        // The production factory of the assistant has already made the session and the TA courses,
        // so these two calls return the existing objects.
        AppSessionController &session = *app.session();
        TaCourseController &taCourses = *app.taCourses();
        return std::make_unique<AppNavigationCoordinator>(
            assistant, presentation, mailIntents, *app.navigatorKey(), shell, session, taCourses,
            AppNavigationCoordinator::Environment{&app.windows(), &app.clock()});
    };
    return f;
}

ZuviApp::ZuviApp(std::optional<PirraAcceptanceBridgeConfig> bridgeConfig, Dependencies dependencies, QObject *parent)
    : QObject(parent), m_bridgeConfig(std::move(bridgeConfig)), m_dependencies(std::move(dependencies)),
      m_factories(m_dependencies.factories ? *m_dependencies.factories : ZuviAppFactories::production())
{
    if (!m_dependencies.preferences)
        throw std::invalid_argument("ZuviApp needs a preference store");
    m_environment.setLifecycle(m_dependencies.lifecycle);
    m_environment.setClock(m_dependencies.clock);
    m_environment.setPreferences(m_dependencies.preferences);
    m_environment.setWindows(m_dependencies.windows);
}

ZuviApp::~ZuviApp()
{
    close();
}

std::function<QCoro::Task<PreferenceStore *>()> ZuviApp::preferencesSource() const
{
    return window_app::preferencesSource(m_dependencies.preferences);
}

Clock &ZuviApp::clock() const
{
    return m_environment.clock();
}

MultiWindow &ZuviApp::windows() const
{
    return m_environment.windows();
}

bool ZuviApp::systemPrefersDark() const
{
    return window_app::systemPrefersDark();
}

void ZuviApp::disableAssistant()
{
    // Once close() has dropped the assistant it is not made again, so the pointer is null and
    // nothing starts.
    if (AiAssistantController *controller = assistant())
        startDetached(controller->disableAssistant(), lcApp, "disableAssistant");
}

// Returns the existing controller, or makes it unless close() has begun. The slot is filled only
// after the factory returns, so a factory must not ask for its own controller.
template <typename T>
T *ZuviApp::obtain(std::unique_ptr<T> &slot, const ZuviAppFactories::Factory<T> &factory)
{
    return window_app::obtain(*this, m_closed, slot, factory);
}

AppSessionController *ZuviApp::session() { return obtain(m_session, m_factories.session); }
AppProtectionController *ZuviApp::protection() { return obtain(m_protection, m_factories.protection); }
AppUpdateController *ZuviApp::update() { return obtain(m_update, m_factories.update); }
RootShellController *ZuviApp::shell() { return obtain(m_shell, m_factories.shell); }
AppThemeModeController *ZuviApp::themeMode() { return obtain(m_themeMode, m_factories.themeMode); }
MailAssistantIntentController *ZuviApp::mailIntents() { return obtain(m_mailIntents, m_factories.mailIntents); }
LiveActivityPreferenceController *ZuviApp::liveActivity()
{
    return obtain(m_liveActivity, m_factories.liveActivity);
}
TaCourseController *ZuviApp::taCourses() { return obtain(m_taCourses, m_factories.taCourses); }
WidgetSnapshotCoordinator *ZuviApp::widgetSnapshot()
{
    return obtain(m_widgetSnapshot, m_factories.widgetSnapshot);
}
RemoteAiAssistantService *ZuviApp::assistantService()
{
    return obtain(m_assistantService, m_factories.assistantService);
}
MailRadarBackgroundCoordinator *ZuviApp::mailRadar() { return obtain(m_mailRadar, m_factories.mailRadar); }
AssistantContextCoordinator *ZuviApp::contextCoordinator()
{
    return obtain(m_contextCoordinator, m_factories.contextCoordinator);
}
AiAssistantController *ZuviApp::assistant() { return obtain(m_assistant, m_factories.assistant); }
AssistantResourceLibraryController *ZuviApp::resourceLibrary()
{
    return obtain(m_resourceLibrary, m_factories.resourceLibrary);
}
AssistantPresentationController *ZuviApp::presentation()
{
    return obtain(m_presentation, m_factories.presentation);
}
StudyModeController *ZuviApp::studyMode() { return obtain(m_studyMode, m_factories.studyMode); }
AppNavigationCoordinator *ZuviApp::navigation() { return obtain(m_navigation, m_factories.navigation); }

// The detached tasks can overlap, so none may count on another having finished. The accessors are
// dereferenced without a check, which requires their factories to be filled and the app not to be
// closed. A second call, or one after close(), does nothing.
void ZuviApp::start()
{
    if (m_started || m_closed)
        return;
    m_started = true;
    m_lifecycleConnection = connect(&m_environment.lifecycle(), &AppLifecycle::stateChanged, this,
                                    &ZuviApp::handleLifecycle);
    startDetached(themeMode()->restore(), lcApp, "restore");
    startDetached(protection()->initialize(), lcApp, "initialize");
    if (m_dependencies.loginScreenFirst) {
        // update() makes the controller now, but its initialize() is left to
        // startWaitingUpdateCheck(); without a controller there is nothing to wait for.
        m_updateCheckWaits = update() != nullptr;
        startDetached(restoreThenCheckForUpdates(), lcApp, "restoreThenCheckForUpdates");
    } else {
        startDetached(update()->initialize(), lcApp, "initialize");
    }
    startDetached(shell()->restoreNavigationPreference(), lcApp, "restoreNavigationPreference");
    startDetached(resourceLibrary()->initialize(), lcApp, "initialize");
    startDetached(liveActivity()->restore(), lcApp, "restore");
    widgetSnapshot()->start();
    mailRadar()->start();
    if (m_bridgeConfig)
        startAcceptanceBridge();
}

// Any state but resumed locks, and does so with a direct call instead of a detached task, so the
// call has returned before this handler does.
void ZuviApp::handleLifecycle(AppLifecycleState state)
{
    if (m_closed)
        return;
    if (state == AppLifecycleState::resumed) {
        widgetSnapshot()->scheduleSync();
        startDetached(protection()->handleResumed(), lcApp, "handleResumed");
        startDetached(update()->checkAutomaticallyIfDue(), lcApp, "checkAutomaticallyIfDue");
    } else {
        protection()->lockForBackground();
    }
}

QQuickWindow *ZuviApp::build(AppWindow &window)
{
    if (m_closed)
        return nullptr;
    // What the frame needs besides the started controllers, in this order.
    mailIntents();
    contextCoordinator();
    assistant();
    presentation();
    studyMode();
    navigation();
    // The fonts were read while the screens compiled.
    m_window = window.load(kFrameUrl, {{QStringLiteral("app"), QVariant::fromValue<QObject *>(this)}},
                           [] { ZuviFonts::install(); });
    if (m_window) {
        // The connection handle exists only once connect() has returned, yet the lambda needs it
        // to disconnect itself; the shared pointer lets it be filled in afterwards.
        auto once = std::make_shared<QMetaObject::Connection>();
        *once = connect(m_window.data(), &QQuickWindow::frameSwapped, this, [once] {
            disconnect(*once);
            qCDebug(lcApp, "main window: first frame shown");
        });
    }
    // Covers a restore that ended before there was a window; restoreThenCheckForUpdates() covers
    // the opposite order.
    armWaitingUpdateCheck();
    return m_window.data();
}

QCoro::Task<> ZuviApp::restoreThenCheckForUpdates()
{
    const Lifetime::Guard alive = m_lifetime.guard();
    // The entry page shows the restore screen until this ends, and asks for
    // the same restore; only the screen after it is what the user waits for.
    try {
        co_await session()->restoreSessionIfPossible();
    } catch (...) {
        // A failed restore is logged and then counts as ended, so it does not hold back the update
        // check.
        logCurrentFailure(lcApp, QStringLiteral("restoring the saved account at start"), QtInfoMsg);
    }
    // The guard comes first, because m_closed may be read only while the object exists. The flag
    // is needed besides, since close() can run well before destruction.
    if (!alive || m_closed)
        co_return;
    m_restoreEnded = true;
    armWaitingUpdateCheck();
}

// build() and restoreThenCheckForUpdates() both call this; whichever comes second finds the window
// and m_restoreEnded both set and arms the check. m_updateCheckArmed keeps a later call from
// connecting again.
void ZuviApp::armWaitingUpdateCheck()
{
    if (!m_updateCheckWaits || !m_restoreEnded || !m_window || m_updateCheckArmed)
        return;
    m_updateCheckArmed = true;
    // Queued behind the frame that shows the login screen or the shell.
    auto once = std::make_shared<QMetaObject::Connection>();
    *once = connect(
        m_window.data(), &QQuickWindow::frameSwapped, this,
        [this, once] {
            // More than one swap can be queued before this first runs; startWaitingUpdateCheck()
            // clears m_updateCheckWaits, so a repeated call returns at once.
            disconnect(*once);
            startWaitingUpdateCheck();
        },
        Qt::QueuedConnection);
    // An idle scene may draw no further frame, and frameSwapped would then not come, so a frame is
    // requested.
    m_window->update();
}

void ZuviApp::startWaitingUpdateCheck()
{
    if (!m_updateCheckWaits || m_closed)
        return;
    m_updateCheckWaits = false;
    // The check's request loads the HTTP and TLS libraries, which take about
    // as long as laying out the login screen; a worker loads them, and the
    // check starts here once they are ready.
    ZuviApp *const self = this;
    const Lifetime::Guard alive = m_lifetime.guard();
    startOnWorker(
        [self, alive] {
            CurlRuntime::load();
            // Called for its side effect: asking about TLS support makes Qt load its TLS backend.
            // The result is not used.
            QSslSocket::supportsSsl();
            // Posts to the application object instead of self, which may be destroyed while the
            // worker runs. The guard and m_closed are then read on the application's thread, where
            // the controller is started as well.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, alive] {
                    if (alive && !self->m_closed)
                        startDetached(self->update()->initialize(), lcApp, "initialize");
                },
                Qt::QueuedConnection);
        },
        lcApp, "loading the HTTP and TLS libraries");
}

// The bridge's callbacks share ownership of the runtime and reach navigation and presentation
// through QPointers, so they notice when those controllers have gone. A bridge already in m_bridge
// makes a second call return.
QCoro::Task<> ZuviApp::startAcceptanceBridge()
{
    if (m_closed || !m_bridgeConfig || m_bridge)
        co_return;
    const Lifetime::Guard alive = m_lifetime.guard();
    AiAssistantController &assistantController = *assistant();
    AppSessionController &sessionController = *session();
    QPointer<AppNavigationCoordinator> navigationGuard = navigation();
    QPointer<AssistantPresentationController> presentationGuard = presentation();
    auto runtime = std::make_shared<PirraAcceptanceRuntime>(
        assistantController, sessionController,
        [navigationGuard]() -> QCoro::Task<> {
            if (navigationGuard)
                co_await navigationGuard->openAssistantAsync();
        },
        [presentationGuard]() { return presentationGuard && presentationGuard->isPresented(); });
    auto bridge = std::make_shared<PirraAcceptanceBridge>(
        *m_bridgeConfig,
        [runtime](PirraAcceptanceTurnRequest request) { return runtime->runTurn(std::move(request)); },
        [runtime]() { return runtime->status(); });
    // Copied, because the error file's path is needed after the wait, when this object may have
    // gone.
    const PirraAcceptanceBridgeConfig config = *m_bridgeConfig;
    // Set before the wait, so that close() finds a bridge that is still starting and a repeated
    // call sees one in place.
    m_bridge = bridge;

    QString failure;
    bool failed = false;
    try {
        co_await bridge->start();
    } catch (const PirraAcceptanceException &error) {
        failed = true;
        failure = error.message();
    } catch (const std::exception &error) {
        failed = true;
        failure = QString::fromUtf8(error.what());
    } catch (...) {
        failed = true;
        failure = QStringLiteral("unknown error");
    }
    if (!failed) {
        // A failure file an earlier run left beside the live discovery file
        // would tell the driving program this start failed too.
        QFile::remove(config.errorFilePath());
        co_return;
    }
    qCWarning(lcAssistant).noquote() << "assistant: starting the acceptance bridge failed:" << redactUrlsInText(failure);
    if (alive && m_bridge == bridge)
        m_bridge.reset();
    writeBridgeError(config.errorFilePath(), failure);
    // Uses m_assistant instead of assistant(), so reporting the failure does not make a new
    // controller.
    if (alive && !m_closed && m_assistant)
        m_assistant->reportError(kBridgeFailureNotice);
}

// QSaveFile writes to a temporary file and puts it in place on commit(), so a reader does not see
// a half-written object. An unidentified failure gives
// {"error":"bridge_start_failed","message":"unknown error"}. If the file cannot be opened, nothing
// is written and the caller is not told.
void ZuviApp::writeBridgeError(const QString &path, const QString &message)
{
    JsonWriter error;
    error.beginObject().member(u"error", QStringLiteral("bridge_start_failed")).member(u"message", message).endObject();
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return;
    file.write(error.toUtf8());
    file.commit();
}

void ZuviApp::close()
{
    if (m_closed)
        return;
    // Set before the teardown, so an accessor reached from a screen or controller on its way out
    // cannot fill an empty slot again.
    m_closed = true;
    disconnect(m_lifecycleConnection);
    // The lambda takes the bridge as a parameter, not as a capture: parameters are copied into the
    // coroutine's frame, while captures would go with the temporary lambda at the end of the
    // statement, before the coroutine has finished.
    if (std::shared_ptr<PirraAcceptanceBridge> bridge = std::exchange(m_bridge, nullptr)) {
        // Not awaited: the closing coroutine keeps the bridge alive.
        startDetached([](std::shared_ptr<PirraAcceptanceBridge> running) -> QCoro::Task<> {
            try {
                co_await running->close();
            } catch (...) {
                // The program is closing: nothing is left to tell.
                logCurrentFailure(lcAssistant, QStringLiteral("closing the acceptance bridge"), QtInfoMsg);
            }
        }(bridge), lcApp, "close");
    }
    // The screens go first: they listen to the controllers disposed below.
    delete m_window.data();

    // A slot is empty when its controller was never asked for. dispose() runs while the object,
    // and what it was built from, still exist.
    const auto disposeAndDrop = [](auto &slot) {
        if (slot)
            slot->dispose();
        slot.reset();
    };
    // Dependents go first. Navigation was built from the assistant, presentation, mail intents,
    // shell, session and TA courses; the widget snapshot from the session, TA courses and live
    // activity; the mail radar from the assistant service and the session. The session, which
    // several of them use, goes last; keep this order when adding a controller.
    disposeAndDrop(m_navigation);
    disposeAndDrop(m_widgetSnapshot);
    disposeAndDrop(m_mailRadar);
    disposeAndDrop(m_presentation);
    disposeAndDrop(m_studyMode);
    disposeAndDrop(m_assistant);
    disposeAndDrop(m_resourceLibrary);
    disposeAndDrop(m_assistantService);
    m_contextCoordinator.reset();
    disposeAndDrop(m_taCourses);
    disposeAndDrop(m_mailIntents);
    disposeAndDrop(m_liveActivity);
    m_shell.reset();
    m_themeMode.reset();
    disposeAndDrop(m_protection);
    disposeAndDrop(m_update);
    disposeAndDrop(m_session);
}

} // namespace velmira
