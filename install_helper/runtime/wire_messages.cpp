/*
 * Turns the install protocol's records into canonical JSON and parses the caller's command back
 * out of it. Outgoing records are checked field by field before any JSON is built, and an incoming
 * frame passes through readCanonicalWireObject, then requireExactFields, then the value checks.
 * Refusals are thrown as NativeInstallWireError with a short code as the message. The name tables
 * at the top serve both directions, enumerator to text and text to enumerator.
 */
#include "runtime/wire_messages.h"

#include "runtime/identifier_formats.h"

#include <array>

namespace vornel::runtime::internal {

namespace {

// Must keep the order of NativeInstallResultCode: wireName indexes the table by enumerator and
// lookup casts the index back. Inserting a name in one place only would shift the meaning of those
// after it.
constexpr std::array<std::string_view, 14> kResultCodes = {
    "helperUnavailable", "helperTrustFailure", "authorizationDenied", "targetValidationFailure",
    "stageProvenanceFailure", "transactionBusy", "journalCorrupt", "recoveryRequired",
    "rolledBack", "externalManagerPending", "manualActionRequired", "packageManagerFailure",
    "relaunchFailure", "completed",
};

// Tied by position to NativeInstallTransactionState in the same way.
constexpr std::array<std::string_view, 8> kTransactionStates = {
    "prepared", "backupCreated", "targetActivated", "managerStarted",
    "verificationPending", "completed", "rolledBack", "manualActionRequired",
};

constexpr std::array<std::string_view, 3> kVerifiedOutcomes = {"oldTarget", "newTarget", "none"};

// Compares whole strings, case included, and turns the matching position into the enumerator. In
// kVerifiedOutcomes, "newTarget" sits at index 1 and so becomes
// NativeInstallVerifiedOutcome::newTarget. Unknown or empty text gives nullopt.
template <typename Enum, size_t N>
std::optional<Enum> lookup(const std::array<std::string_view, N> &names, std::string_view text)
{
    for (size_t i = 0; i < N; ++i) {
        if (names[i] == text)
            return static_cast<Enum>(i);
    }
    return std::nullopt;
}

JsonValue str(const std::string &s)
{
    return JsonValue::fromString(s);
}

} // namespace

// The value indexes the table unchecked, so it must be a declared enumerator. The returned view
// refers to a string literal and stays valid for the life of the program.
std::string_view wireName(NativeInstallResultCode code) noexcept
{
    return kResultCodes[static_cast<size_t>(code)];
}

std::string_view wireName(NativeInstallTransactionState state) noexcept
{
    return kTransactionStates[static_cast<size_t>(state)];
}

std::string_view wireName(NativeInstallVerifiedOutcome outcome) noexcept
{
    return kVerifiedOutcomes[static_cast<size_t>(outcome)];
}

std::optional<NativeInstallResultCode> parseResultCode(std::string_view text) noexcept
{
    return lookup<NativeInstallResultCode>(kResultCodes, text);
}

std::optional<NativeInstallTransactionState> parseTransactionState(std::string_view text) noexcept
{
    return lookup<NativeInstallTransactionState>(kTransactionStates, text);
}

std::optional<NativeInstallVerifiedOutcome> parseVerifiedOutcome(std::string_view text) noexcept
{
    return lookup<NativeInstallVerifiedOutcome>(kVerifiedOutcomes, text);
}

// The version is judged first, so a message with both fields wrong is reported as an unsupported
// version.
void checkProtocolAndTransactionId(std::int64_t protocolVersion, std::string_view transactionId)
{
    if (protocolVersion != 1)
        throw NativeInstallWireError("unsupportedProtocolVersion");
    if (!isTransactionIdShape(transactionId))
        throw NativeInstallWireError("invalidTransactionId");
}

std::string NativeInstallReservation::serialize() const
{
    checkProtocolAndTransactionId(protocolVersion, transactionId);
    if (!isNonceToken(readyToken))
        throw NativeInstallWireError("invalidReadyToken");
    if (!isSha256Hex(journalSha256))
        throw NativeInstallWireError("invalidJournalSha256");
    if (!isSha256Hex(helperEndpointIdentitySha256))
        throw NativeInstallWireError("invalidHelperEndpointIdentitySha256");
    // Only the sign is checked: zero passes, and the value is not compared with the clock.
    if (expiresAtUnixMilliseconds < 0)
        throw NativeInstallWireError("invalidExpiry");
    JsonValue::Object members;
    members.emplace("protocolVersion", JsonValue::fromInteger(protocolVersion));
    members.emplace("transactionId", str(transactionId));
    members.emplace("readyToken", str(readyToken));
    members.emplace("journalSha256", str(journalSha256));
    members.emplace("helperEndpointIdentitySha256", str(helperEndpointIdentitySha256));
    members.emplace("expiresAtUnixMilliseconds", JsonValue::fromInteger(expiresAtUnixMilliseconds));
    return JsonValue::serialize(JsonValue::fromObject(std::move(members)));
}

// The codes are held as text, so parsing them here is what proves them known; the original strings
// are then written out unchanged.
std::string NativeInstallResult::serialize() const
{
    checkProtocolAndTransactionId(protocolVersion, transactionId);
    const auto code = parseResultCode(resultCode);
    const auto outcome = parseVerifiedOutcome(verifiedOutcome);
    if (!code || !outcome || !isSha256Hex(journalSha256))
        throw NativeInstallWireError("invalidRecoveryResult");
    // The rule runs one way. "completed" demands newTarget and "rolledBack" demands oldTarget, but
    // other result codes go with any outcome, so "relaunchFailure" with newTarget is accepted.
    if ((*code == NativeInstallResultCode::completed && *outcome != NativeInstallVerifiedOutcome::newTarget)
        || (*code == NativeInstallResultCode::rolledBack && *outcome != NativeInstallVerifiedOutcome::oldTarget))
        throw NativeInstallWireError("inconsistentRecoveryResult");
    JsonValue::Object members;
    members.emplace("protocolVersion", JsonValue::fromInteger(protocolVersion));
    members.emplace("transactionId", str(transactionId));
    members.emplace("resultCode", str(resultCode));
    members.emplace("verifiedOutcome", str(verifiedOutcome));
    members.emplace("journalSha256", str(journalSha256));
    return JsonValue::serialize(JsonValue::fromObject(std::move(members)));
}

std::string NativeInstallTransactionStatusV1::serialize() const
{
    checkProtocolAndTransactionId(protocolVersion, transactionId);
    const auto st = parseTransactionState(state);
    const auto code = parseResultCode(resultCode);
    if (!st || !code || !isSha256Hex(journalSha256))
        throw NativeInstallWireError("invalidTransactionStatus");
    // Also one way: the code "completed" needs the state "completed", yet that state may carry a
    // different code, such as "relaunchFailure".
    if ((*code == NativeInstallResultCode::completed && *st != NativeInstallTransactionState::completed)
        || (*code == NativeInstallResultCode::rolledBack && *st != NativeInstallTransactionState::rolledBack))
        throw NativeInstallWireError("inconsistentTransactionStatus");
    JsonValue::Object members;
    members.emplace("protocolVersion", JsonValue::fromInteger(protocolVersion));
    members.emplace("transactionId", str(transactionId));
    members.emplace("state", str(state));
    members.emplace("resultCode", str(resultCode));
    members.emplace("journalSha256", str(journalSha256));
    return JsonValue::serialize(JsonValue::fromObject(std::move(members)));
}

JsonValue readCanonicalWireObject(std::string_view frame)
{
    try {
        JsonValue value = JsonValue::parse(frame);
        // Serializing the parsed value again and comparing bytes refuses any spelling other than
        // the serializer's own. This runs before the kind test, so a canonical array is reported
        // as "invalidJson" and a non-canonical one as "nonCanonicalJson".
        if (JsonValue::serialize(value) != frame)
            throw NativeInstallWireError("nonCanonicalJson");
        if (value.kind() != JsonValueKind::object)
            throw NativeInstallWireError("invalidJson");
        return value;
    } catch (const NativeInstallWireError &) {
        // NativeInstallWireError is itself a std::exception, so without this handler the next one
        // would replace its specific code with "invalidJson".
        throw;
    } catch (const std::exception &) {
        throw NativeInstallWireError("invalidJson");
    }
}

void requireExactFields(const JsonValue &object, std::initializer_list<std::string_view> keys)
{
    if (!hasExactMembers(object, keys))
        throw NativeInstallWireError("unknownOrMissingField");
}

// Checks run from structure to content: canonical form, exact field set, field types, version and
// transaction id, operation, then the binding values. The first failure decides the code the
// caller sees.
NativeInstallCommand NativeInstallCommand::parse(std::string_view frame)
{
    try {
        const JsonValue object = readCanonicalWireObject(frame);
        // Done before the reads below, so that each at() names a member already known to be there.
        requireExactFields(object, {"operation", "protocolVersion", "transactionId", "readyToken", "journalSha256",
                                    "helperEndpointIdentitySha256"});
        NativeInstallCommand command;
        command.operation = object.at("operation").asString();
        command.protocolVersion = object.at("protocolVersion").asInteger();
        command.transactionId = object.at("transactionId").asString();
        command.readyToken = object.at("readyToken").asString();
        command.journalSha256 = object.at("journalSha256").asString();
        command.helperEndpointIdentitySha256 = object.at("helperEndpointIdentitySha256").asString();
        checkProtocolAndTransactionId(command.protocolVersion, command.transactionId);
        if (command.operation != kCommitAfterExit && command.operation != kCancelReservation)
            throw NativeInstallWireError("unsupportedOperation");
        // Tests the form of the three values only. Comparing them with the reservation they should
        // belong to is left to the caller.
        if (!isNonceToken(command.readyToken) || !isSha256Hex(command.journalSha256)
            || !isSha256Hex(command.helperEndpointIdentitySha256))
            throw NativeInstallWireError("invalidCommandBinding");
        return command;
    } catch (const NativeInstallWireError &) {
        throw;
    } catch (const std::exception &) {
        // Gives other exceptions raised while reading the fields a wire code of their own, so
        // callers have one error type to handle.
        throw NativeInstallWireError("invalidCommand");
    }
}

} // namespace vornel::runtime::internal
