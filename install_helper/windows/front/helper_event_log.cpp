/*
 * Keeps the fixed table of events and writes single entries of it to the Windows event log. An
 * index selects a row, which supplies the id, the severity and the text, and the event source is
 * opened and closed again for each report. The reporter handed to other parts is a thin wrapper
 * around that function, and nothing but the constant table persists between calls.
 */
#include "windows/front/helper_event_log.h"

#include <windows.h>

#include <array>

namespace vornel::helper {

namespace {

constexpr std::uint16_t kInformation = EVENTLOG_INFORMATION_TYPE;
constexpr std::uint16_t kError = EVENTLOG_ERROR_TYPE;

// A row's position is its index, so row 17 must carry id 1017 and match the enumerator with value
// 17. A row inserted in the middle would shift the later ones away from their names. A surplus row
// fails to compile, but a missing one leaves a zeroed entry at the end without an error.
constexpr std::array<HelperEventEntry, kHelperEventCount> kEvents = {{
    {1000, kInformation, u"helper scheduled"},
    {1001, kInformation, u"waiting for parent process"},
    {1002, kInformation, u"parent process exited"},
    {1003, kInformation, u"staging path validation"},
    {1004, kInformation, u"backup start"},
    {1005, kInformation, u"backup success"},
    {1006, kError, u"backup failure"},
    {1007, kInformation, u"move start"},
    {1008, kInformation, u"move success"},
    {1009, kError, u"move failure"},
    {1010, kInformation, u"rollback start"},
    {1011, kInformation, u"rollback success"},
    {1012, kError, u"rollback failure"},
    {1013, kInformation, u"cleanup start"},
    {1014, kInformation, u"cleanup success"},
    {1015, kError, u"cleanup failure"},
    {1016, kInformation, u"relaunch attempt"},
    {1017, kError, u"portable bootstrap failure"},
    {1018, kError, u"portable recovery host failure"},
    {1019, kError, u"portable session failure"},
    {1020, kError, u"portable recovery authority failure"},
    {1021, kError, u"portable recovery source failure"},
    {1022, kError, u"portable recovery storage failure"},
    {1023, kError, u"portable recovery artifact failure"},
    {1024, kError, u"portable authorization failure"},
    {1025, kError, u"portable preparation failure"},
    {1026, kError, u"portable request validation failure"},
    {1027, kError, u"portable caller identity failure"},
    {1028, kError, u"portable target authority failure"},
    {1029, kError, u"portable stage authorization failure"},
    {1030, kError, u"portable target request failure"},
    {1031, kError, u"portable target executable identity failure"},
    {1032, kError, u"portable target caller root failure"},
    {1033, kError, u"portable target read authority failure"},
    {1034, kError, u"portable parent mutation authority failure"},
    {1035, kError, u"portable target marker failure"},
    {1036, kError, u"portable directory handle failure"},
    {1037, kError, u"portable security descriptor failure"},
    {1038, kError, u"portable caller token failure"},
    {1039, kError, u"portable impersonation token failure"},
    {1040, kError, u"portable access check failure"},
    {1041, kError, u"portable directory access denied"},
    {1042, kError, u"portable stage provenance failure"},
    {1043, kError, u"portable stage manifest failure"},
    {1044, kError, u"portable stage request binding failure"},
    {1045, kError, u"portable stage restage failure"},
    {1046, kError, u"portable stage payload identity failure"},
}};

} // namespace

// The pointer refers to the static table and stays valid for the life of the process. Index 46 is
// the last row; 47 gives nullptr.
const HelperEventEntry *helperEventEntry(unsigned index) noexcept
{
    return index < kEvents.size() ? &kEvents[index] : nullptr;
}

// An unknown index or a source that cannot be opened ends the report silently, since tracing must
// not disturb an install. The cast of the text relies on wchar_t being 16 bits wide on Windows,
// like char16_t.
void reportHelperEvent(unsigned index) noexcept
{
    const HelperEventEntry *entry = helperEventEntry(index);
    if (!entry)
        return;
    HANDLE source = RegisterEventSourceW(nullptr, L"Vornel.InstallHelper.ProtocolV1");
    if (!source)
        return;
    // The table's texts are literals, so each is zero-terminated.
    LPCWSTR strings[1] = {reinterpret_cast<LPCWSTR>(entry->text.data())};
    // Passes no user SID and no raw data, just the one string. The result is ignored, so the
    // source is closed whether or not the write succeeded.
    ReportEventW(source, entry->type, 0, entry->id, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(source);
}

HelperEventReporter systemHelperEventReporter()
{
    return [](unsigned index) { reportHelperEvent(index); };
}

} // namespace vornel::helper
