/*
 * Starts the application again from the path of its executable, either under the caller's token or
 * as a plain child of this process. Both launchers build the same quoted command line and working
 * directory, and both report failure by throwing WindowsRelaunchError. The token launcher obtains
 * its token while being constructed, so a later launch needs no access to the caller process.
 * Neither waits for the started process.
 */
#include "windows/transactions/process_launchers.h"

#include <userenv.h>

#include <vector>

namespace vornel::helper {

namespace {

bool isSeparator(wchar_t c) noexcept
{
    return c == L'\\' || c == L'/';
}

// A drive-absolute path ("C:\...") or a UNC or device path ("\\...").
bool isAbsolutePath(const std::wstring &path) noexcept
{
    if (path.size() >= 3 && path[1] == L':' && isSeparator(path[2]))
        return true;
    return path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1]);
}

// The writable command line and the current directory both launchers use.
struct RelaunchCommand {
    explicit RelaunchCommand(const std::wstring &executablePath)
        : currentDirectory(relaunchCurrentDirectory(executablePath))
    {
        const std::wstring text = relaunchCommandLine(executablePath);
        commandLine.assign(text.begin(), text.end());
        // CreateProcessW may write into its command-line argument, so the text is kept in a
        // mutable buffer that carries its own terminator.
        commandLine.push_back(L'\0');
    }
    // A null directory makes the new process start in the launching process's current directory.
    const wchar_t *directoryOrNull() const { return currentDirectory.empty() ? nullptr : currentDirectory.c_str(); }

    std::vector<wchar_t> commandLine;
    std::wstring currentDirectory;
    STARTUPINFOW startup{.cb = sizeof(STARTUPINFOW)};
    PROCESS_INFORMATION process{};
};

class EnvironmentBlock {
public:
    ~EnvironmentBlock()
    {
        if (block)
            DestroyEnvironmentBlock(block);
    }
    void *block = nullptr;
};

} // namespace

std::wstring relaunchCommandLine(const std::wstring &executablePath)
{
    // The quotes keep a path with spaces as one argument instead of splitting it at the first
    // space.
    return L"\"" + executablePath + L"\"";
}

std::wstring relaunchCurrentDirectory(const std::wstring &executablePath)
{
    std::size_t separator = executablePath.size();
    while (separator > 0 && !isSeparator(executablePath[separator - 1]))
        --separator;
    if (separator == 0)
        return {};
    std::wstring directory = executablePath.substr(0, separator);
    // A drive root keeps its separator, because "C:" alone means the current directory on that
    // drive. So "C:\app\x.exe" gives "C:\app", while "C:\x.exe" gives "C:\".
    const bool driveRoot = directory.size() == 3 && directory[1] == L':';
    if (!driveRoot && directory.size() > 1)
        directory.pop_back();
    return directory;
}

CallerTokenWindowsLauncher::CallerTokenWindowsLauncher(HANDLE callerProcess,
                                                       const HelperEventReporter &reportEvent)
{
    // Throws on every path, so the code after a failed check can rely on its handle.
    const auto refuse = [&](const char *message) {
        if (reportEvent)
            reportEvent(helper_event::kPortableCallerTokenFailure);
        throw WindowsRelaunchError(message);
    };
    if (callerProcess == nullptr)
        refuse("caller process token source is unavailable");
    HANDLE processToken = nullptr;
    if (!OpenProcessToken(callerProcess, TOKEN_QUERY | TOKEN_DUPLICATE, &processToken))
        refuse("caller process token cannot be opened");
    windows::UniqueHandle token(processToken);
    HANDLE primary = nullptr;
    // Starting a process with a token takes a primary token with these three access rights.
    if (!DuplicateTokenEx(token.get(), TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY, nullptr,
                          SecurityImpersonation, TokenPrimary, &primary))
        refuse("caller process primary token cannot be duplicated");
    token.close();
    m_primaryToken = windows::UniqueHandle(primary);
}

void CallerTokenWindowsLauncher::launch(const std::wstring &executablePath)
{
    // An empty path already fails the absolute check, so back() is never called on an empty
    // string.
    if (!m_primaryToken || !isAbsolutePath(executablePath) || isSeparator(executablePath.back()))
        throw WindowsRelaunchError("caller-token relaunch path is invalid");
    EnvironmentBlock environment;
    // FALSE keeps this process's own variables out of the block, which is built for the token's
    // user.
    if (!CreateEnvironmentBlock(&environment.block, m_primaryToken.get(), FALSE) || environment.block == nullptr)
        throw WindowsRelaunchError("caller-token relaunch environment is unavailable");
    RelaunchCommand command(executablePath);
    if (!CreateProcessWithTokenW(m_primaryToken.get(), LOGON_WITH_PROFILE, executablePath.c_str(),
                                 command.commandLine.data(), CREATE_UNICODE_ENVIRONMENT, environment.block,
                                 command.directoryOrNull(), &command.startup, &command.process))
        throw WindowsRelaunchError("caller-token process relaunch failed");
    // Closing these handles leaves the new process running.
    CloseHandle(command.process.hThread);
    CloseHandle(command.process.hProcess);
}

void CreateProcessWindowsLauncher::launch(const std::wstring &executablePath)
{
    RelaunchCommand command(executablePath);
    if (!CreateProcessW(executablePath.c_str(), command.commandLine.data(), nullptr, nullptr, FALSE,
                        CREATE_UNICODE_ENVIRONMENT, nullptr, command.directoryOrNull(), &command.startup,
                        &command.process))
        throw WindowsRelaunchError("CreateProcessW verified relaunch failed");
    CloseHandle(command.process.hThread);
    CloseHandle(command.process.hProcess);
}

} // namespace vornel::helper
