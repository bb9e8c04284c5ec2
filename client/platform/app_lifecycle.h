#pragma once

#include <QObject>
#include <QString>

namespace velmira {

// Where the application stands towards the user. "resumed" is the only state
// in which the user works with it; every other state means it lost the
// foreground in some way.
enum class AppLifecycleState { resumed, inactive, hidden, paused, detached };

QString appLifecycleStateName(AppLifecycleState state);

// The application's lifecycle as the screens and the application object see
// it. A state change is reported only when the state differs from the last.
// Tests drive it with setState; the system one follows the platform.
class AppLifecycle : public QObject {
    Q_OBJECT
public:
    explicit AppLifecycle(QObject *parent = nullptr) : QObject(parent) {}

    AppLifecycleState state() const { return m_state; }
    void setState(AppLifecycleState state);

Q_SIGNALS:
    void stateChanged(velmira::AppLifecycleState state);

private:
    AppLifecycleState m_state = AppLifecycleState::resumed;
};

// The lifecycle of this process's GUI application. A desktop application is
// not yet active while its first window is being shown; that first
// activation is the start itself, not a return to the foreground, so the
// state counts as resumed from the beginning and platform changes are
// followed only after the application was active once.
class SystemAppLifecycle final : public AppLifecycle {
    Q_OBJECT
public:
    explicit SystemAppLifecycle(QObject *parent = nullptr);

    // The process-wide instance; needs a QGuiApplication.
    static SystemAppLifecycle &instance();

private:
    void follow(Qt::ApplicationState state);

    bool m_seenActive = false;
};

} // namespace velmira
