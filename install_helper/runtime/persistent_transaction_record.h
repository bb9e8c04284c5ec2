#pragma once

// The two small documents that carry an install transaction across process
// lifetimes: the transaction record (what was prepared, how far it came, what
// the verified result is and whether the application was relaunched) and the
// resolver claim (which helper process owns the resolution). Both stores, the
// registry and the per-user files, keep the same canonical bytes. Pure text
// work: it builds and runs natively as well as on Windows.

#include "runtime/json_value.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vornel::helper {

class WindowsPersistentRecoveryError : public std::runtime_error {
public:
    explicit WindowsPersistentRecoveryError(const std::string &message) : std::runtime_error(message) {}
};

// Record states and relaunch states by name.
bool isPersistentRecordState(std::string_view name) noexcept;
bool isPersistentRelaunchState(std::string_view name) noexcept;
bool isTerminalPersistentRecordState(std::string_view name) noexcept;

struct PersistentTransactionRecord {
    std::int64_t schemaVersion = 3;
    std::string transactionId;
    std::string policyId;
    std::string packageId;
    std::string helperEndpointIdentitySha256;
    std::uint64_t executorProcessId = 0;
    std::int64_t executorProcessStartIdentity = 0;
    std::uint64_t callerProcessId = 0;
    std::int64_t callerProcessStartIdentity = 0;
    std::string recoveryReadyNonce;
    std::u16string targetPathHint;
    std::string recordState;
    std::string verifiedOutcome;
    std::string relaunchState;
    std::string journalCanonical;
    std::string journalSha256;

    // Field rules, outcome, relaunch and journal bindings in that order, then
    // the canonical sixteen-member object.
    std::string serialize() const;
    // Strict canonical reader; a document that serialises differently, or
    // whose bindings do not hold, is refused.
    static PersistentTransactionRecord parse(std::string_view bytes);

    friend bool operator==(const PersistentTransactionRecord &, const PersistentTransactionRecord &) = default;
};

struct ResolverClaimRecord {
    std::int64_t schemaVersion = 1;
    std::string transactionId;
    std::uint64_t resolverProcessId = 0;
    std::int64_t resolverProcessStartIdentity = 0;
    std::uint64_t callerProcessId = 0;
    std::int64_t callerProcessStartIdentity = 0;
    std::string claimNonce;
    std::string state; // "claimed" or "consumed"

    std::string serialize() const;
    static ResolverClaimRecord parse(std::string_view bytes);

    friend bool operator==(const ResolverClaimRecord &, const ResolverClaimRecord &) = default;
};

enum class ResolverClaimOutcome : std::uint8_t { held = 0, heldByAnotherResolver = 1, alreadyConsumed = 2 };

inline constexpr std::size_t kMaxPersistentRecordBytes = 1048576;
inline constexpr std::size_t kMaxResolverClaimBytes = 65536;

// "transaction ID is invalid" unless a lower-case UUID v4.
void requireTransactionId(std::string_view transactionId);
// "persistent transaction record fields are invalid" unless the object has
// exactly these members.
void requireExactRecordFields(const runtime::internal::JsonValue &object,
                              std::initializer_list<std::string_view> keys);
// Strict conversions with the store's texts.
std::u16string persistentUtf8ToWide(std::string_view utf8);
std::string persistentWideToUtf8(std::u16string_view path);
// Absolute, lexically normal, with a non-empty final component.
bool isPersistentTargetPath(std::u16string_view path);
std::u16string readTargetPathHint(std::string_view utf8);

// What the stored claim, the proposed one and the stored claimant's liveness
// decide.
ResolverClaimOutcome decideResolverClaim(const std::optional<ResolverClaimRecord> &stored,
                                         const ResolverClaimRecord &proposed, bool claimantAlive);

// The bytes whose SHA-256 names a transaction's claim mutex, and the name
// built from that digest.
std::string resolverClaimDigestInput(const PersistentTransactionRecord &record);
std::string resolverClaimMutexName(std::string_view digestHex, bool portable);
// The bytes whose SHA-256 names a policy's protected index key.
std::string persistentIndexDigestInput(std::string_view policyId, std::string_view packageId,
                                       std::string_view helperServiceId);

} // namespace vornel::helper
