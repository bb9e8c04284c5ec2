/*
 * Turns Qt's application state into the lifecycle that screens observe. The system lifecycle
 * subscribes to the GUI application when constructed, and follow maps each Qt state to one of its
 * own and passes it to setState, which drops repeats and signals real changes.
 */
#include "platform/app_lifecycle.h"

#include <QGuiApplication>

namespace velmira {

QString appLifecycleStateName(AppLifecycleState state)
{
    switch (state) {
    case AppLifecycleState::resumed:
        return QStringLiteral("resumed");
    case AppLifecycleState::inactive:
        return QStringLiteral("inactive");
    case AppLifecycleState::hidden:
        return QStringLiteral("hidden");
    case AppLifecycleState::paused:
        return QStringLiteral("paused");
    case AppLifecycleState::detached:
        return QStringLiteral("detached");
    }
    return QStringLiteral("detached");
}

void AppLifecycle::setState(AppLifecycleState state)
{
    if (state == m_state)
        return;
    // Stored before the signal, so a slot that reads state() already sees the new value.
    m_state = state;
    Q_EMIT stateChanged(state);
}

SystemAppLifecycle::SystemAppLifecycle(QObject *parent) : AppLifecycle(parent)
{
    auto *app = qGuiApp;
    if (!app)
        return;
    // When the application is already active at construction, no activation signal may follow, so
    // the flag is taken from the current state.
    m_seenActive = app->applicationState() == Qt::ApplicationActive;
    connect(app, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) { follow(state); });
    // Quitting bypasses follow, so detached is reported even if the application never became
    // active.
    connect(app, &QCoreApplication::aboutToQuit, this, [this]() { setState(AppLifecycleState::detached); });
}

SystemAppLifecycle &SystemAppLifecycle::instance()
{
    // Owned by the application object and created once, so the first call must come after that
    // object exists; otherwise nothing is connected.
    static auto *lifecycle = new SystemAppLifecycle(qGuiApp);
    return *lifecycle;
}

void SystemAppLifecycle::follow(Qt::ApplicationState state)
{
    if (state == Qt::ApplicationActive)
        m_seenActive = true;
    if (!m_seenActive)
        return;
    switch (state) {
    case Qt::ApplicationActive:
        setState(AppLifecycleState::resumed);
        break;
    case Qt::ApplicationInactive:
        setState(AppLifecycleState::inactive);
        break;
    case Qt::ApplicationHidden:
        setState(AppLifecycleState::hidden);
        break;
    case Qt::ApplicationSuspended:
        setState(AppLifecycleState::paused);
        break;
    }
}

} // namespace velmira
