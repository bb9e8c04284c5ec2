#pragma once

// The helper's trace in the Windows event log: 47 fixed events, ids 1000 to
// 1046, written under the source "Vornel.InstallHelper.ProtocolV1". Callers
// name an event by its index (id less 1000). Reporting never fails towards
// the caller.

#include <cstdint>
#include <functional>
#include <string_view>

namespace vornel::helper {

inline constexpr unsigned kHelperEventCount = 47;
inline constexpr std::uint32_t kHelperEventBaseId = 1000;

// Indexes by name, for the events the front reports itself.
namespace helper_event {
inline constexpr unsigned kHelperScheduled = 0;
inline constexpr unsigned kWaitingForParent = 1;
inline constexpr unsigned kParentExited = 2;
inline constexpr unsigned kRelaunchAttempt = 16;
inline constexpr unsigned kPortableBootstrapFailure = 17;
inline constexpr unsigned kPortableRecoveryHostFailure = 18;
inline constexpr unsigned kPortableSessionFailure = 19;
inline constexpr unsigned kPortablePreparationFailure = 25;
inline constexpr unsigned kPortableCallerTokenFailure = 38;
inline constexpr unsigned kPortableStageProvenanceFailure = 42;
inline constexpr unsigned kPortableStagePayloadIdentityFailure = 46;
} // namespace helper_event

struct HelperEventEntry {
    std::uint32_t id;
    std::uint16_t type; // EVENTLOG_INFORMATION_TYPE or EVENTLOG_ERROR_TYPE
    std::u16string_view text;
};

// nullptr for an index past the table.
const HelperEventEntry *helperEventEntry(unsigned index) noexcept;

void reportHelperEvent(unsigned index) noexcept;

// How the helper's parts receive the event log, so tests can record instead.
using HelperEventReporter = std::function<void(unsigned eventIndex)>;

// The real event log.
HelperEventReporter systemHelperEventReporter();

} // namespace vornel::helper
