// A stand-in for the relaunched application: records the command line and the
// current directory it was started with in "relaunch-probe.txt" beside itself
// (UTF-8, one per line), so a test can see exactly what the launcher passed.

#include <windows.h>

#include <string>

namespace {

std::string utf8(const std::wstring &text)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string bytes(size > 0 ? size : 0, '\0');
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), bytes.data(), size, nullptr, nullptr);
    return bytes;
}

} // namespace

int main()
{
    wchar_t self[32768];
    const DWORD length = GetModuleFileNameW(nullptr, self, 32768);
    std::wstring output(self, length);
    output.erase(output.find_last_of(L'\\') + 1);
    output += L"relaunch-probe.txt";

    wchar_t directory[32768];
    const DWORD directoryLength = GetCurrentDirectoryW(32768, directory);
    const std::string text = utf8(GetCommandLineW()) + "\n" + utf8(std::wstring(directory, directoryLength)) + "\n";

    // Written under a temporary name and renamed, so a reader never sees half.
    const std::wstring partial = output + L".partial";
    HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 1;
    DWORD written = 0;
    const BOOL ok = WriteFile(file, text.data(), DWORD(text.size()), &written, nullptr);
    CloseHandle(file);
    if (!ok || !MoveFileExW(partial.c_str(), output.c_str(), MOVEFILE_REPLACE_EXISTING))
        return 1;
    return 0;
}
