#pragma once

#include "platform/app_lifecycle.h"
#include "platform/multi_window.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

namespace velmira {

class Clock;
class LoginInputSourceController;
class PreferenceStore;

// What the main window's screens take from the process instead of building
// it themselves: the lifecycle they observe, the clock their timers run on,
// the windows and the keyboard-layout hook. The application object hands one
// to its screens; tests hand in fakes. Anything left unset is the system's.
class ShellEnvironment : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Created by the application object.")
    // For screens whose module cannot link this one.
    Q_PROPERTY(velmira::AppLifecycle *lifecycle READ lifecyclePointer CONSTANT)

public:
    explicit ShellEnvironment(QObject *parent = nullptr) : QObject(parent) {}

    AppLifecycle &lifecycle() const;
    AppLifecycle *lifecyclePointer() const { return &lifecycle(); }
    Clock &clock() const;
    MultiWindow &windows() const;
    const LoginInputSourceController &loginInputSource() const;

    void setLifecycle(AppLifecycle *lifecycle) { m_lifecycle = lifecycle; }
    void setClock(Clock *clock) { m_clock = clock; }
    // The clock given, null for the system's.
    Clock *givenClock() const { return m_clock; }
    // The application's preference store; null when none was given.
    PreferenceStore *preferences() const { return m_preferences; }
    void setPreferences(PreferenceStore *preferences) { m_preferences = preferences; }
    void setWindows(MultiWindow *windows) { m_windows = windows; }
    void setLoginInputSource(const LoginInputSourceController *source) { m_loginInputSource = source; }

    // The environment of `object`'s screens: `environment` when given, else
    // the system's.
    static ShellEnvironment &orSystem(ShellEnvironment *environment);

private:
    QPointer<AppLifecycle> m_lifecycle;
    Clock *m_clock = nullptr;
    PreferenceStore *m_preferences = nullptr;
    QPointer<MultiWindow> m_windows;
    const LoginInputSourceController *m_loginInputSource = nullptr;
};

} // namespace velmira
