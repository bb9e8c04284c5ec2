#pragma once

// Starting the relaunched application. The protected helper runs elevated and
// must start the application as the user who asked for the update, with that
// user's token, environment and profile; the per-user helper already runs as
// that user and creates the process plainly. Neither launcher proves what it
// starts: the verified relaunch hands them a path it has just proved and
// still holds open.

#include "windows/front/helper_event_log.h"
#include "windows/transactions/relaunch_error.h"
#include "windows/files/unique_handle.h"

#include <windows.h>

#include <functional>
#include <string>

namespace vornel::helper {

class WindowsProcessLauncher {
public:
    virtual ~WindowsProcessLauncher() = default;
    // Starts executablePath (absolute) without arguments: the command line is
    // the quoted path alone and the current directory the executable's own.
    // Returns once the process exists; keeps none of its handles.
    virtual void launch(const std::wstring &executablePath) = 0;
};

// Launches with a primary token duplicated from the caller's process token.
class CallerTokenWindowsLauncher final : public WindowsProcessLauncher {
public:
    // callerProcess is borrowed and not kept. Every refusal reports helper
    // event 38 through reportEvent before it raises.
    explicit CallerTokenWindowsLauncher(HANDLE callerProcess,
                                        const HelperEventReporter &reportEvent = systemHelperEventReporter());

    void launch(const std::wstring &executablePath) override;

private:
    windows::UniqueHandle m_primaryToken;
};

// Launches as the running helper itself, with its environment.
class CreateProcessWindowsLauncher final : public WindowsProcessLauncher {
public:
    void launch(const std::wstring &executablePath) override;
};

// The command line a relaunch uses: the path between double quotes.
std::wstring relaunchCommandLine(const std::wstring &executablePath);
// The directory that holds the executable, kept with its trailing separator
// when it is a drive root ("C:\"); empty when the path names no directory.
std::wstring relaunchCurrentDirectory(const std::wstring &executablePath);

} // namespace vornel::helper
