// Both launchers start a real program (the relaunch probe, copied into a
// directory whose name has a space) and the probe reports the command line and
// current directory it received.

#include "tests/windows/file_test_support.h"
#include "windows/transactions/process_launchers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

using namespace vornel::helper;
using vornel::windows::UniqueHandle;
using vornel::windows::test::TempDirectory;

namespace {

std::wstring moduleDirectory()
{
    wchar_t self[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self, length);
    return path.substr(0, path.find_last_of(L'\\'));
}

std::string utf8(const std::wstring &text)
{
    const auto bytes = std::filesystem::path(text).u8string();
    return std::string(bytes.begin(), bytes.end());
}

// The probe copied to "<temp>\Velmira App\probe.exe".
struct ProbeInstall {
    ProbeInstall()
    {
        dir.makeDirectory(u"Velmira App");
        executable = dir.pathOf(u"Velmira App") + L"\\probe.exe";
        std::filesystem::copy_file(moduleDirectory() + L"\\" + VORNEL_RELAUNCH_PROBE_NAME, executable);
    }

    // The probe's two lines, once it has written them (at most 30 s).
    std::vector<std::string> report() const
    {
        const std::wstring output = dir.pathOf(u"Velmira App") + L"\\relaunch-probe.txt";
        for (int i = 0; i < 300 && !std::filesystem::exists(output); ++i)
            Sleep(100);
        std::ifstream in(std::filesystem::path(output), std::ios::binary);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    TempDirectory dir;
    std::wstring executable;
};

std::vector<unsigned> reported;
void record(unsigned index)
{
    reported.push_back(index);
}

template <typename Body>
std::string refusal(Body &&body)
{
    try {
        body();
    } catch (const WindowsRelaunchError &error) {
        return error.what();
    }
    return "no WindowsRelaunchError";
}

} // namespace

TEST(ProcessLaunchers, StartTheExecutableWithOnlyItsQuotedPathInItsOwnDirectory)
{
    CreateProcessWindowsLauncher plain;
    CallerTokenWindowsLauncher callerToken(GetCurrentProcess(), record);
    for (WindowsProcessLauncher *launcher : {static_cast<WindowsProcessLauncher *>(&plain),
                                             static_cast<WindowsProcessLauncher *>(&callerToken)}) {
        ProbeInstall probe;
        launcher->launch(probe.executable);
        const auto lines = probe.report();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "\"" + utf8(probe.executable) + "\"");
        EXPECT_EQ(lines[1], utf8(probe.dir.pathOf(u"Velmira App")));
    }
    EXPECT_TRUE(reported.empty());
}

TEST(ProcessLaunchers, CallerTokenRefusalsReportTheCallerTokenEvent)
{
    reported.clear();
    EXPECT_EQ(refusal([] { CallerTokenWindowsLauncher launcher(nullptr, record); }),
              "caller process token source is unavailable");
    EXPECT_EQ(reported, std::vector<unsigned>{38});
}

TEST(ProcessLaunchers, RefusesPathsAndReportsFailedCreation)
{
    CallerTokenWindowsLauncher callerToken(GetCurrentProcess());
    CreateProcessWindowsLauncher plain;
    TempDirectory dir;
    const std::wstring missing = dir.path() + L"\\missing.exe";
    for (const std::wstring &path : {std::wstring(L"probe.exe"), std::wstring(L"app\\probe.exe"), dir.path() + L"\\",
                                    std::wstring(L"C:probe.exe"), std::wstring()})
        EXPECT_EQ(refusal([&] { callerToken.launch(path); }), "caller-token relaunch path is invalid");
    EXPECT_EQ(refusal([&] { callerToken.launch(missing); }), "caller-token process relaunch failed");
    EXPECT_EQ(refusal([&] { plain.launch(missing); }), "CreateProcessW verified relaunch failed");
}

TEST(ProcessLaunchers, CurrentDirectoryIsTheExecutablesParent)
{
    const struct {
        std::wstring path;
        std::wstring directory;
    } cases[] = {
        {L"C:\\Apps\\Velmira\\app.exe", L"C:\\Apps\\Velmira"},
        {L"C:\\app.exe", L"C:\\"},
        {L"\\\\server\\share\\app.exe", L"\\\\server\\share"},
        {L"C:/Apps/app.exe", L"C:/Apps"},
        {L"app.exe", L""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(relaunchCurrentDirectory(c.path), c.directory) << std::string(c.path.begin(), c.path.end());
    EXPECT_EQ(relaunchCommandLine(L"C:\\Velmira App\\app.exe"), L"\"C:\\Velmira App\\app.exe\"");
}
