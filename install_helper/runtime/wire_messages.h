#pragma once

#include "runtime/json_value.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vornel::runtime::internal {

// The failure of a wire message; the message is one camelCase code.
class NativeInstallWireError : public std::runtime_error {
public:
    explicit NativeInstallWireError(const std::string &code) : std::runtime_error(code) {}
};

// Result codes travel as strings only; the enumeration follows the order in
// which the protocol declares them.
enum class NativeInstallResultCode {
    helperUnavailable,
    helperTrustFailure,
    authorizationDenied,
    targetValidationFailure,
    stageProvenanceFailure,
    transactionBusy,
    journalCorrupt,
    recoveryRequired,
    rolledBack,
    externalManagerPending,
    manualActionRequired,
    packageManagerFailure,
    relaunchFailure,
    completed,
};

enum class NativeInstallTransactionState {
    prepared,
    backupCreated,
    targetActivated,
    managerStarted,
    verificationPending,
    completed,
    rolledBack,
    manualActionRequired,
};

enum class NativeInstallVerifiedOutcome { oldTarget, newTarget, none };

std::string_view wireName(NativeInstallResultCode code) noexcept;
std::string_view wireName(NativeInstallTransactionState state) noexcept;
std::string_view wireName(NativeInstallVerifiedOutcome outcome) noexcept;
std::optional<NativeInstallResultCode> parseResultCode(std::string_view text) noexcept;
std::optional<NativeInstallTransactionState> parseTransactionState(std::string_view text) noexcept;
std::optional<NativeInstallVerifiedOutcome> parseVerifiedOutcome(std::string_view text) noexcept;

inline constexpr std::string_view kCommitAfterExit = "commitAfterExit";
inline constexpr std::string_view kCancelReservation = "cancelReservation";

// The ready message: announces a reservation, and acknowledges a commit.
struct NativeInstallReservation {
    std::int64_t protocolVersion = 1;
    std::string transactionId;
    std::string readyToken;
    std::string journalSha256;
    std::string helperEndpointIdentitySha256;
    std::int64_t expiresAtUnixMilliseconds = 0;

    // Validates the record and returns its canonical JSON; writes nothing.
    std::string serialize() const;
};

// The caller's second frame in a one-shot session.
struct NativeInstallCommand {
    std::string operation;
    std::int64_t protocolVersion = 0;
    std::string transactionId;
    std::string readyToken;
    std::string journalSha256;
    std::string helperEndpointIdentitySha256;

    static NativeInstallCommand parse(std::string_view frame);
};

// The answer to a cancelled reservation.
struct NativeInstallResult {
    std::int64_t protocolVersion = 1;
    std::string transactionId;
    std::string resultCode;
    std::string verifiedOutcome;
    std::string journalSha256;

    std::string serialize() const;
};

// The status of one persistent transaction.
struct NativeInstallTransactionStatusV1 {
    std::int64_t protocolVersion = 1;
    std::string transactionId;
    std::string state;
    std::string resultCode;
    std::string journalSha256;

    std::string serialize() const;
};

// Parses a frame that must be canonical JSON holding an object.
// "nonCanonicalJson" or "invalidJson" otherwise.
JsonValue readCanonicalWireObject(std::string_view frame);

// The object has exactly these keys, else "unknownOrMissingField".
void requireExactFields(const JsonValue &object, std::initializer_list<std::string_view> keys);

// "unsupportedProtocolVersion", then "invalidTransactionId".
void checkProtocolAndTransactionId(std::int64_t protocolVersion, std::string_view transactionId);

} // namespace vornel::runtime::internal
