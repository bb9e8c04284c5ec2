// Times the uninstall record lookup of a protected target over N uninstall
// entries in each registry view, one of which matches, with a caller whose
// Administrators membership is deny-only (every entry gets its access check).
//   uninstall_lookup_benchmark <entries per view>
// Prints "entries <2N> seconds <s> microseconds-per-entry <us>". The entries
// are removed afterwards.

#include "tests/windows/support/restricted_child.h"
#include "windows/persistence/uninstall_record_locator.h"

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace Uninstall = vornel::helper::UninstallRecordLocator;

namespace {

std::wstring entryPath(int index)
{
    wchar_t name[64];
    swprintf(name, 64, L"\\VornelBench-%05d", index);
    return std::wstring(Uninstall::kUninstallKeyPath) + name;
}

void setString(HKEY key, const wchar_t *name, const std::wstring &value)
{
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc == 2 && std::wstring(argv[1]) == L"idle") {
        Sleep(600000);
        return 0;
    }
    const int entries = argc > 1 ? _wtoi(argv[1]) : 1000;
    for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY})
        for (int i = 0; i < entries; ++i) {
            HKEY key = nullptr;
            if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, entryPath(i).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | view, nullptr,
                                &key, nullptr)
                != ERROR_SUCCESS)
                return 1;
            const bool match = view == KEY_WOW64_32KEY && i == entries / 2;
            setString(key, L"InstallLocation", match ? L"C:\\Program Files\\Velmira" : L"C:\\Program Files\\Other" + std::to_wstring(i));
            setString(key, L"VornelPackageId", L"com.zuvi.velmira");
            RegCloseKey(key);
        }
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    auto caller = vornel::windows::test::startProcess(L"\"" + std::wstring(self) + L"\" idle", true);
    if (!caller)
        return 2;
    const auto start = std::chrono::steady_clock::now();
    const auto found = Uninstall::findInstallLocation(u"C:\\Program Files\\Velmira", "com.zuvi.velmira", caller.get());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    TerminateProcess(caller.get(), 0);
    for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY})
        for (int i = 0; i < entries; ++i)
            RegDeleteKeyExW(HKEY_LOCAL_MACHINE, entryPath(i).c_str(), view, 0);
    if (!found)
        return 3;
    std::printf("entries %d seconds %.3f microseconds-per-entry %.1f\n", 2 * entries, seconds,
                seconds * 1e6 / (2.0 * entries));
    return 0;
}
