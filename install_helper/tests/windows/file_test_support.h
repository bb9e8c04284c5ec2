#pragma once

// Real temporary directories for the file-operation and journal tests, and a
// few plain file helpers that go through the ordinary path APIs (never through
// the code under test).

#include "runtime/file_identity.h"
#include "windows/files/handle_relative_files.h"
#include "windows/files/unique_handle.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vornel::windows::test {

inline UniqueHandle openDirectoryForTest(const std::wstring &path)
{
    return UniqueHandle(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | FILE_LIST_DIRECTORY | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// A fresh directory under the temporary folder, held open as the retained
// directory handle, removed with everything in it afterwards. Tests run in
// parallel, so the name carries the process id and a counter.
class TempDirectory {
public:
    TempDirectory()
    {
        static std::atomic<unsigned> counter{0};
        wchar_t base[MAX_PATH + 1];
        const DWORD n = GetTempPathW(MAX_PATH + 1, base);
        m_path = std::wstring(base, n) + L"vornel-hjournal-" + std::to_wstring(GetCurrentProcessId()) + L"-"
            + std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(counter++);
        std::filesystem::create_directories(m_path);
        m_handle = openDirectoryForTest(m_path);
        EXPECT_TRUE(m_handle.valid()) << "cannot open the test directory";
    }
    ~TempDirectory()
    {
        m_handle.close();
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempDirectory(const TempDirectory &) = delete;
    TempDirectory &operator=(const TempDirectory &) = delete;

    HANDLE handle() const { return m_handle.get(); }
    const std::wstring &path() const { return m_path; }
    std::wstring pathOf(std::u16string_view name) const
    {
        return m_path + L"\\" + std::wstring(name.begin(), name.end());
    }

    void write(std::u16string_view name, std::string_view bytes) const
    {
        std::ofstream out(std::filesystem::path(pathOf(name)), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), std::streamsize(bytes.size()));
        ASSERT_TRUE(out.good());
    }
    std::string read(std::u16string_view name) const
    {
        std::ifstream in(std::filesystem::path(pathOf(name)), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool exists(std::u16string_view name) const { return std::filesystem::exists(std::filesystem::path(pathOf(name))); }
    void makeDirectory(std::u16string_view name) const { std::filesystem::create_directories(pathOf(name)); }

private:
    std::wstring m_path;
    UniqueHandle m_handle;
};

// The real identity queries, with what a test wants changed afterwards: Wine
// can neither create reparse points nor put two test directories on two
// volumes, so those objects are reported by their final path.
inline FileSystemSeams adjustedIdentities(
    std::function<void(const std::wstring &finalPath, runtime::internal::FileIdentity &identity)> adjust)
{
    FileSystemSeams seams;
    seams.queryIdentityInformation = [adjust](HANDLE handle, runtime::internal::FileIdentity &identity) {
        if (!systemIdentityInformation(handle, identity))
            return false;
        wchar_t buffer[32768];
        const DWORD n = GetFinalPathNameByHandleW(handle, buffer, 32768, 0);
        adjust(std::wstring(buffer, n < 32768 ? n : 0), identity);
        return true;
    };
    return seams;
}

// The host's path of a Windows path under Wine, or "" when there is none.
inline std::string hostPathOf(const std::wstring &path)
{
    using Convert = char *(CDECL *)(LPCWSTR);
    const auto convert = reinterpret_cast<Convert>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    char *host = convert ? convert(path.c_str()) : nullptr;
    if (!host)
        return {};
    std::string result(host);
    HeapFree(GetProcessHeap(), 0, host);
    return result;
}

// Starts a host program with arguments (host paths) and waits until done()
// holds, for at most ten seconds. Wine starts host programs as it starts its
// own, but gives no process to wait for.
inline bool runHostProgram(const std::wstring &program, const std::vector<std::string> &arguments,
                           const std::function<bool()> &done)
{
    std::wstring commandLine = L"\"" + program + L"\"";
    for (const std::string &argument : arguments)
        commandLine += L" \"" + std::wstring(argument.begin(), argument.end()) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &info))
        return false;
    if (info.hThread)
        CloseHandle(info.hThread);
    if (info.hProcess)
        CloseHandle(info.hProcess);
    for (int i = 0; i < 1000 && !done(); ++i)
        Sleep(10);
    return done();
}

// A link at link to target, both Windows paths. Wine makes none itself
// (CreateSymbolicLinkW succeeds without making anything); its links are the
// host's symbolic links, which the host's ln makes. Wine shows them as
// reparse points in directory listings only.
inline bool makeHostLink(const std::wstring &link, const std::wstring &target)
{
    const std::string hostLink = hostPathOf(link), hostTarget = hostPathOf(target);
    return !hostLink.empty() && !hostTarget.empty()
        && runHostProgram(L"Z:\\bin\\ln", {"-s", hostTarget, hostLink},
                          [&] { return GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES; });
}

// Removes the link itself, as no Windows call can under Wine (each goes
// through the link to its target).
inline bool removeHostLink(const std::wstring &link)
{
    const std::string hostLink = hostPathOf(link);
    return !hostLink.empty() && runHostProgram(L"Z:\\bin\\rm", {"-f", hostLink}, [&] {
        return GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES;
    });
}

} // namespace vornel::windows::test
