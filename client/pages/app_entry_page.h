// The main window's entry screen: restores the saved session or shows the login.
#pragma once

#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif
#include "core/lifetime.h"
#include "pages/shell_environment.h"
#include "platform/app_lifecycle.h"
#include "state/app_session_controller.h"
#include "state/root_shell_controller.h"

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <optional>

namespace velmira {

// The state of the main window's home screen. It restores the saved session
// at start and on every return to the foreground, keeps the usage heartbeat
// going while the window is active, sends the root shell back home whenever
// the signed-in account changes, and says which screen shows: the restore
// screen until the first restore attempt ended, the shell while someone is
// signed in, the login screen otherwise.
class AppEntryPageState : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_NAMED_ELEMENT(AppEntryPageState)
    Q_PROPERTY(velmira::AppSessionController *session READ session WRITE setSession NOTIFY sessionChanged)
    Q_PROPERTY(velmira::RootShellController *shellController READ shellController WRITE setShellController NOTIFY
                   shellControllerChanged)
    Q_PROPERTY(velmira::ShellEnvironment *environment READ environment WRITE setEnvironment NOTIFY
                   environmentChanged)
    Q_PROPERTY(bool initialRestoreDone READ initialRestoreDone NOTIFY changed)
    // "restore", "shell" or "login".
    Q_PROPERTY(QString screen READ screen NOTIFY changed)

public:
    static constexpr std::chrono::seconds kHeartbeatInterval{120};

    explicit AppEntryPageState(QObject *parent = nullptr);
    ~AppEntryPageState() override;

    AppSessionController *session() const { return m_session.data(); }
    void setSession(AppSessionController *session);
    RootShellController *shellController() const { return m_shell.data(); }
    void setShellController(RootShellController *shell);
    ShellEnvironment *environment() const { return m_environment.data(); }
    void setEnvironment(ShellEnvironment *environment);

    bool initialRestoreDone() const { return m_initialRestoreDone; }
    QString screen() const;
    bool heartbeatRunning() const { return m_heartbeatRunning; }

    // Starts the page (as QML does once the object is complete).
    void start();

    void classBegin() override {}
    void componentComplete() override { start(); }

Q_SIGNALS:
    void sessionChanged();
    void shellControllerChanged();
    void environmentChanged();
    void changed();
    // The account that was signed in is gone (signed out, or replaced by
    // another): what was opened for it must not stay on screen. Sent before
    // the screen changes.
    void accountLeft();

private:
    void handleLifecycle(AppLifecycleState state);
    void handleSessionChanged();
    std::optional<QString> loggedInOwner() const;
    void listenTo(AppSessionController *session);
    QCoro::Task<> runInitialRestore();
    void startHeartbeat();
    void cancelHeartbeat();
    QCoro::Task<> runHeartbeat(quint64 generation);

    QPointer<AppSessionController> m_session;
    QPointer<RootShellController> m_shell;
    QPointer<ShellEnvironment> m_environment;
    QPointer<AppLifecycle> m_lifecycle;
    std::optional<QString> m_lastOwner;
    bool m_initialRestoreDone = false;
    bool m_started = false;
    bool m_heartbeatRunning = false;
    quint64 m_heartbeatGeneration = 0;
    quint64 m_restoreGeneration = 0;
    Lifetime m_lifetime;
};

} // namespace velmira
