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

// Every event by name, in the table's order; an event's index is its id
// less 1000. Some are reported as progress marks of the recovery hosts
// (1042 to 1046) as well as for the failures their texts name.
namespace helper_event {
enum Index : unsigned {
    kHelperScheduled = 0,
    kWaitingForParent = 1,
    kParentExited = 2,
    kStagingPathValidation = 3,
    kBackupStart = 4,
    kBackupSuccess = 5,
    kBackupFailure = 6,
    kMoveStart = 7,
    kMoveSuccess = 8,
    kMoveFailure = 9,
    kRollbackStart = 10,
    kRollbackSuccess = 11,
    kRollbackFailure = 12,
    kCleanupStart = 13,
    kCleanupSuccess = 14,
    kCleanupFailure = 15,
    kRelaunchAttempt = 16,
    kPortableBootstrapFailure = 17,
    kPortableRecoveryHostFailure = 18,
    kPortableSessionFailure = 19,
    kPortableRecoveryAuthorityFailure = 20,
    kPortableRecoverySourceFailure = 21,
    kPortableRecoveryStorageFailure = 22,
    kPortableRecoveryArtifactFailure = 23,
    kPortableAuthorizationFailure = 24,
    kPortablePreparationFailure = 25,
    kPortableRequestValidationFailure = 26,
    kPortableCallerIdentityFailure = 27,
    kPortableTargetAuthorityFailure = 28,
    kPortableStageAuthorizationFailure = 29,
    kPortableTargetRequestFailure = 30,
    kPortableTargetExecutableIdentityFailure = 31,
    kPortableTargetCallerRootFailure = 32,
    kPortableTargetReadAuthorityFailure = 33,
    kPortableParentMutationAuthorityFailure = 34,
    kPortableTargetMarkerFailure = 35,
    kPortableDirectoryHandleFailure = 36,
    kPortableSecurityDescriptorFailure = 37,
    kPortableCallerTokenFailure = 38,
    kPortableImpersonationTokenFailure = 39,
    kPortableAccessCheckFailure = 40,
    kPortableDirectoryAccessDenied = 41,
    kPortableStageProvenanceFailure = 42,
    kPortableStageManifestFailure = 43,
    kPortableStageRequestBindingFailure = 44,
    kPortableStageRestageFailure = 45,
    kPortableStagePayloadIdentityFailure = 46,
};
} // namespace helper_event

static_assert(helper_event::kPortableStagePayloadIdentityFailure + 1 == kHelperEventCount);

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
