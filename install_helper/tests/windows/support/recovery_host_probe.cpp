// Stands in for a recovery host that a task or the direct start runs: it
// appends its command line to VORNEL_PROBE_LOG and then, as VORNEL_PROBE
// says, sets the event named by VORNEL_PROBE_EVENT ("signal"), exits at
// once ("exit") or stays silent for eight seconds ("wait").

#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::wstring variable(const wchar_t *name)
{
    wchar_t value[1024];
    const DWORD n = GetEnvironmentVariableW(name, value, 1024);
    return n && n < 1024 ? std::wstring(value, n) : std::wstring();
}

} // namespace

int wmain()
{
    const std::wstring log = variable(L"VORNEL_PROBE_LOG");
    if (!log.empty())
        if (FILE *file = _wfopen(log.c_str(), L"a, ccs=UTF-8")) {
            std::fwprintf(file, L"%ls\n", GetCommandLineW());
            std::fclose(file);
        }
    const std::wstring mode = variable(L"VORNEL_PROBE");
    if (mode == L"signal") {
        HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, variable(L"VORNEL_PROBE_EVENT").c_str());
        if (!event)
            return 3;
        SetEvent(event);
        CloseHandle(event);
        return 0;
    }
    if (mode == L"wait")
        Sleep(8000);
    return 0;
}
