// The main window's application object and how it makes each of its controllers.
#pragma once

#ifndef Q_MOC_RUN
#include "core/lifetime.h"
#include "core/preference_store.h"

#include <QCoro/QCoroTask>
#endif
#include "pages/shell_environment.h"
#include "platform/app_lifecycle.h"
#include "app/app_navigation_coordinator.h"
#include "assistant/services/pirra_acceptance_bridge_config.h"
#include "assistant/orchestration/pirra_acceptance_runtime.h"
#include "assistant/services/ai_assistant_service.h"
#include "assistant/widgets/assistant_context_scope.h"
#include "assistant/widgets/assistant_resource_library_scope.h"
#include "widgets/root_navigator.h"
#include "assistant/models/assistant_action.h"
#include "mail/state/mail_assistant_intent_controller.h"
#include "radar/state/mail_radar_background_coordinator.h"
#include "study/services/study_window_manager.h"
#include "study/state/study_mode_controller.h"
#include "state/app_protection_controller.h"
#include "state/app_session_controller.h"
#include "state/app_theme_mode_controller.h"
#include "state/app_update_controller.h"
#include "state/live_activity_preference_controller.h"
#include "services/widget_snapshot_service.h"
#include "state/root_shell_controller.h"
#include "timetable/state/ta_course_controller.h"
#include "widgets/root_navigator.h"

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

namespace velmira {

class AppWindow;
class Clock;
class MultiWindow;
class ZuviApp;

// How the application object makes each of its controllers. The production
// set builds the real ones over the application's preference store; tests
// wrap or replace single factories.
struct ZuviAppFactories {
    template <typename T>
    using Factory = std::function<std::unique_ptr<T>(ZuviApp &app)>;

    Factory<AppSessionController> session;
    Factory<AppProtectionController> protection;
    Factory<AppUpdateController> update;
    Factory<RootShellController> shell;
    Factory<AppThemeModeController> themeMode;
    Factory<MailAssistantIntentController> mailIntents;
    Factory<LiveActivityPreferenceController> liveActivity;
    Factory<TaCourseController> taCourses;
    Factory<WidgetSnapshotCoordinator> widgetSnapshot;
    Factory<RemoteAiAssistantService> assistantService;
    Factory<MailRadarBackgroundCoordinator> mailRadar;
    Factory<AssistantContextCoordinator> contextCoordinator;
    Factory<AiAssistantController> assistant;
    Factory<AssistantResourceLibraryController> resourceLibrary;
    Factory<AssistantPresentationController> presentation;
    Factory<StudyModeController> studyMode;
    Factory<AppNavigationCoordinator> navigation;

    static ZuviAppFactories production();
};

// The main window's application object. It owns every long-lived controller
// of the window, creating each on first use with the controllers it depends
// on; starts them in a fixed order; reacts to the application's lifecycle;
// builds the frame around every screen; starts the acceptance bridge when one
// was asked for; and disposes everything in a fixed order when it closes,
// the session last.
class ZuviApp : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Created by the program's entry.")
    Q_PROPERTY(velmira::AppSessionController *session READ session CONSTANT)
    Q_PROPERTY(velmira::AppProtectionController *protectionController READ protection CONSTANT)
    Q_PROPERTY(velmira::AppUpdateController *updateController READ update CONSTANT)
    Q_PROPERTY(velmira::RootShellController *shellController READ shell CONSTANT)
    Q_PROPERTY(velmira::AppThemeModeController *themeModeController READ themeMode CONSTANT)
    Q_PROPERTY(velmira::MailAssistantIntentController *mailIntents READ mailIntents CONSTANT)
    Q_PROPERTY(velmira::TaCourseController *taCourses READ taCourses CONSTANT)
    Q_PROPERTY(velmira::LiveActivityPreferenceController *liveActivityController READ liveActivity CONSTANT)
    Q_PROPERTY(QObject *assistantService READ assistantServiceObject CONSTANT)
    Q_PROPERTY(QObject *mailRadarCoordinator READ mailRadarObject CONSTANT)
    Q_PROPERTY(velmira::AssistantContextCoordinator *contextCoordinator READ contextCoordinator CONSTANT)
    Q_PROPERTY(velmira::AiAssistantController *assistantController READ assistant CONSTANT)
    Q_PROPERTY(velmira::AssistantResourceLibraryController *resourceLibraryController READ resourceLibrary CONSTANT)
    Q_PROPERTY(velmira::AssistantPresentationController *presentationController READ presentation CONSTANT)
    Q_PROPERTY(velmira::StudyModeController *studyModeController READ studyMode CONSTANT)
    Q_PROPERTY(QObject *navigationCoordinator READ navigationObject CONSTANT)
    Q_PROPERTY(velmira::NavigatorKey *navigatorKey READ navigatorKey CONSTANT)
    Q_PROPERTY(velmira::ShellEnvironment *environment READ environment CONSTANT)
    Q_PROPERTY(bool systemPrefersDark READ systemPrefersDark CONSTANT)
    // What the program found unusable as it started (a folder it cannot
    // write, say), each a sentence for the user; the frame shows them.
    Q_PROPERTY(QStringList startupProblems READ startupProblems CONSTANT)

public:
    static const QUrl kFrameUrl;
    static const QString kBridgeFailureNotice;

    struct Dependencies {
        // The application's preferences; must outlive the application object.
        PreferenceStore *preferences = nullptr;
        // Unset: the system's.
        AppLifecycle *lifecycle = nullptr;
        Clock *clock = nullptr;
        MultiWindow *windows = nullptr;
        // Unset: ZuviAppFactories::production().
        std::optional<ZuviAppFactories> factories;
        // Set: start() begins the restore of the saved account at once, so
        // the keychain answers while the screens load, and leaves the update
        // check (and the HTTP and TLS libraries its request loads) until the
        // window build() makes has drawn the screen that follows the
        // restore, so the login screen shows without waiting for either.
        bool loginScreenFirst = false;
        // See startupProblems.
        QStringList startupProblems;
    };

    ZuviApp(std::optional<PirraAcceptanceBridgeConfig> bridgeConfig, Dependencies dependencies,
            QObject *parent = nullptr);
    ~ZuviApp() override;

    const std::optional<PirraAcceptanceBridgeConfig> &bridgeConfig() const { return m_bridgeConfig; }
    PreferenceStore &preferences() const { return *m_dependencies.preferences; }
    // Hands out the preference store, for controllers that take a source.
    std::function<QCoro::Task<PreferenceStore *>()> preferencesSource() const;
    Clock &clock() const;
    MultiWindow &windows() const;

    // Each is created the first time it is read.
    AppSessionController *session();
    AppProtectionController *protection();
    AppUpdateController *update();
    RootShellController *shell();
    AppThemeModeController *themeMode();
    MailAssistantIntentController *mailIntents();
    LiveActivityPreferenceController *liveActivity();
    TaCourseController *taCourses();
    WidgetSnapshotCoordinator *widgetSnapshot();
    RemoteAiAssistantService *assistantService();
    MailRadarBackgroundCoordinator *mailRadar();
    AssistantContextCoordinator *contextCoordinator();
    AiAssistantController *assistant();
    AssistantResourceLibraryController *resourceLibrary();
    AssistantPresentationController *presentation();
    StudyModeController *studyMode();
    AppNavigationCoordinator *navigation();
    NavigatorKey *navigatorKey() { return &m_navigatorKey; }
    ShellEnvironment *environment() { return &m_environment; }
    bool systemPrefersDark() const;
    QStringList startupProblems() const { return m_dependencies.startupProblems; }
    // For the user page: switches the assistant off (not awaited).
    Q_INVOKABLE void disableAssistant();

    // Observes the lifecycle and runs the start steps, none waiting for the
    // one before it.
    void start();
    // Creates the controllers the frame needs and loads the frame into
    // `window`. Nullptr when the frame does not load.
    QQuickWindow *build(AppWindow &window);
    // Stops observing the lifecycle, closes the bridge, removes the frame
    // and disposes the controllers, the session last. Later calls do nothing.
    void close();
    bool isClosed() const { return m_closed; }
    bool hasRunningBridge() const { return m_bridge != nullptr; }

    // The private start of the acceptance bridge; completes when the start
    // ended, successfully or not.
    QCoro::Task<> startAcceptanceBridge();

private:
    QObject *assistantServiceObject() { return assistantService(); }
    QObject *mailRadarObject() { return mailRadar(); }
    QObject *navigationObject() { return navigation(); }
    void handleLifecycle(AppLifecycleState state);
    QCoro::Task<> restoreThenCheckForUpdates();
    void armWaitingUpdateCheck();
    void startWaitingUpdateCheck();
    template <typename T>
    T *obtain(std::unique_ptr<T> &slot, const ZuviAppFactories::Factory<T> &factory);
    static void writeBridgeError(const QString &path, const QString &message);

    std::optional<PirraAcceptanceBridgeConfig> m_bridgeConfig;
    Dependencies m_dependencies;
    ZuviAppFactories m_factories;
    NavigatorKey m_navigatorKey;
    ShellEnvironment m_environment;
    std::shared_ptr<PirraAcceptanceBridge> m_bridge;
    QPointer<QQuickWindow> m_window;
    QMetaObject::Connection m_lifecycleConnection;
    bool m_closed = false;
    bool m_started = false;
    bool m_updateCheckWaits = false;
    bool m_restoreEnded = false;
    bool m_updateCheckArmed = false;

    std::unique_ptr<AppSessionController> m_session;
    std::unique_ptr<AppProtectionController> m_protection;
    std::unique_ptr<AppUpdateController> m_update;
    std::unique_ptr<RootShellController> m_shell;
    std::unique_ptr<AppThemeModeController> m_themeMode;
    std::unique_ptr<MailAssistantIntentController> m_mailIntents;
    std::unique_ptr<LiveActivityPreferenceController> m_liveActivity;
    std::unique_ptr<TaCourseController> m_taCourses;
    std::unique_ptr<WidgetSnapshotCoordinator> m_widgetSnapshot;
    std::unique_ptr<RemoteAiAssistantService> m_assistantService;
    std::unique_ptr<MailRadarBackgroundCoordinator> m_mailRadar;
    std::unique_ptr<AssistantContextCoordinator> m_contextCoordinator;
    std::unique_ptr<AiAssistantController> m_assistant;
    std::unique_ptr<AssistantResourceLibraryController> m_resourceLibrary;
    std::unique_ptr<AssistantPresentationController> m_presentation;
    std::unique_ptr<StudyModeController> m_studyMode;
    std::unique_ptr<AppNavigationCoordinator> m_navigation;
    Lifetime m_lifetime;
};

} // namespace velmira
