/*
 * Resolves each service the screens ask for to the one that was set, or to the process-wide one
 * when none was.
 */
#include "pages/shell_environment.h"

#include "core/clock.h"
#include "platform/app_lifecycle.h"
#include "platform/multi_window.h"
#include "services/login_input_source_controller.h"

namespace velmira {

// The override is held in a QPointer, so once that object is destroyed the system lifecycle
// answers again.
AppLifecycle &ShellEnvironment::lifecycle() const
{
    return m_lifecycle ? *m_lifecycle : static_cast<AppLifecycle &>(SystemAppLifecycle::instance());
}

Clock &ShellEnvironment::clock() const
{
    return m_clock ? *m_clock : static_cast<Clock &>(SystemClock::instance());
}

MultiWindow &ShellEnvironment::windows() const
{
    return m_windows ? *m_windows : MultiWindow::instance();
}

const LoginInputSourceController &ShellEnvironment::loginInputSource() const
{
    return m_loginInputSource ? *m_loginInputSource : LoginInputSourceController::constant();
}

ShellEnvironment &ShellEnvironment::orSystem(ShellEnvironment *environment)
{
    // Built on first use and shared by every caller that passes null.
    static ShellEnvironment system;
    return environment ? *environment : system;
}

} // namespace velmira
