#pragma once

// Registry tests under Wine: Wine does not keep the descriptor a key is
// created with, so the audits read descriptors through a fake that answers
// what the real system would (the descriptor the helper creates its keys
// with), or what a test assigns to a key. Also: the full name of a key,
// child processes of the test executable, and key clean-up.

#include "tests/windows/support/restricted_child.h"
#include "windows/persistence/registry_key_security.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vornel::helper::test {

// The key's full name ("\REGISTRY\MACHINE\SOFTWARE\..."), lower-cased.
inline std::wstring keyFullName(HKEY key)
{
    using NtQueryKeyFn = LONG(WINAPI *)(HANDLE, int, void *, ULONG, ULONG *);
    static const auto query =
        reinterpret_cast<NtQueryKeyFn>(reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryKey")));
    if (!query)
        return {};
    std::wstring buffer(8192, L'\0');
    ULONG length = 0;
    // KeyNameInformation (3): a ULONG byte length, then the name.
    if (query(key, 3, buffer.data(), static_cast<ULONG>(buffer.size() * sizeof(wchar_t)), &length) != 0)
        return {};
    ULONG nameBytes = 0;
    std::memcpy(&nameBytes, buffer.data(), sizeof nameBytes);
    std::wstring name(reinterpret_cast<const wchar_t *>(reinterpret_cast<const char *>(buffer.data()) + 4),
                      nameBytes / sizeof(wchar_t));
    for (auto &c : name)
        c = static_cast<wchar_t>(std::towlower(c));
    return name;
}

// Counts the checkpoints named at construction.
struct CheckpointCounter {
    explicit CheckpointCounter(std::vector<std::string_view> counted) : counted(std::move(counted)) {}
    std::vector<std::string_view> counted;
    int writes = 0;
    CheckpointInjector injector()
    {
        return {[this](std::string_view checkpoint) {
            if (std::find(counted.begin(), counted.end(), checkpoint) != counted.end())
                ++writes;
        }};
    }
};

// A child started with the action "idle" only waits, as a caller process
// whose token is checked; true when this process is such a child or any
// other child (the test then does its child's work or skips).
inline bool idleIfAskedTo(const std::wstring &action)
{
    if (action == L"idle") {
        Sleep(60000);
        ExitProcess(0);
    }
    return !action.empty();
}

class KeyDescriptorFake {
public:
    static KeyDescriptorFake &instance()
    {
        static KeyDescriptorFake fake;
        return fake;
    }

    // Installs the fake as the audits' descriptor reader.
    void install()
    {
        setKeyDescriptorReader([this](HKEY key) { return describe(key); });
    }

    // A key whose full name ends with suffix (any case) reads as sddl.
    void assign(const std::wstring &suffix, const std::wstring &sddl)
    {
        std::lock_guard lock(m_lock);
        std::wstring lower = suffix;
        for (auto &c : lower)
            c = static_cast<wchar_t>(std::towlower(c));
        m_assigned[lower] = sddl;
    }
    void clear()
    {
        std::lock_guard lock(m_lock);
        m_assigned.clear();
    }

private:
    LocalSecurityDescriptor describe(HKEY key)
    {
        const std::wstring name = keyFullName(key);
        std::wstring sddl;
        {
            std::lock_guard lock(m_lock);
            for (const auto &[suffix, text] : m_assigned)
                if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                    sddl = text;
        }
        if (sddl.empty()) {
            if (name.find(L"\\vornel\\transactions\\") != std::wstring::npos)
                sddl = L"O:BAG:BAD:P(A;;KA;;;SY)(A;;KA;;;BA)";
            else if (name.find(L"\\vornel\\endpoints\\") != std::wstring::npos
                     || name.find(L"\\vornel\\transactionendpoints\\") != std::wstring::npos)
                sddl = L"O:BAG:BAD:P(A;;KA;;;SY)(A;;KA;;;BA)(A;;KR;;;AU)";
            else
                sddl = L"O:BAG:BAD:(A;CIIO;GR;;;BU)(A;;KA;;;BA)"; // what Wine reports for any key
        }
        return descriptorFromSddl(sddl.c_str());
    }

    std::mutex m_lock;
    std::map<std::wstring, std::wstring> m_assigned;
};

inline void deleteMachineTree(const wchar_t *path, REGSAM view = KEY_WOW64_64KEY)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS | view, &key) == ERROR_SUCCESS) {
        RegDeleteTreeW(key, nullptr);
        RegCloseKey(key);
    }
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, path, view, 0);
}

inline std::wstring ownExecutablePath()
{
    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return path;
}

// Runs this test executable again for one test, with VORNEL_CHILD_ACTION set
// to action; optionally with the restricted token.
inline windows::UniqueHandle startChildTest(const std::wstring &filter, const std::wstring &action,
                                            bool restricted = false)
{
    SetEnvironmentVariableW(L"VORNEL_CHILD_ACTION", action.c_str());
    auto child = windows::test::startProcess(
        L"\"" + ownExecutablePath() + L"\" --gtest_filter=" + filter, restricted);
    SetEnvironmentVariableW(L"VORNEL_CHILD_ACTION", nullptr);
    return child;
}

inline std::wstring childAction()
{
    wchar_t buffer[1024];
    const DWORD n = GetEnvironmentVariableW(L"VORNEL_CHILD_ACTION", buffer, 1024);
    return n == 0 || n >= 1024 ? std::wstring() : std::wstring(buffer, n);
}

inline DWORD waitExitCode(HANDLE process, DWORD milliseconds = 60000)
{
    WaitForSingleObject(process, milliseconds);
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    return code;
}

} // namespace vornel::helper::test
