/*
 * Writes and reads the transaction record and the resolver claim as canonical JSON, and decides
 * who may hold a claim. Both types put their checks in serialize, and parse ends by serialising
 * what it read, so one set of rules guards both directions. A record is checked field by field
 * first, then across fields: outcome, relaunch state and embedded journal. The remaining functions
 * convert paths and build the texts from which lock and index names are derived. Refusals raised
 * here are WindowsPersistentRecoveryError, which the readers pass on unchanged while turning other
 * exceptions into a "corrupt" message.
 */
#include "runtime/persistent_transaction_record.h"

#include "runtime/crypto.h"
#include "runtime/endpoint_record.h"
#include "runtime/identifier_formats.h"
#include "runtime/transaction_journal_document.h"
#include "runtime/utf16.h"

#include <algorithm>
#include <array>
#include <limits>

namespace vornel::helper {

using runtime::internal::computeSha256Hex;
using runtime::internal::isLowercaseUuidV4;
using runtime::internal::isNonceToken;
using runtime::internal::isSha256Hex;
using runtime::internal::JsonValue;

namespace {

// Being noreturn, it can end a function that returns a value, as in the last handler of each
// parse.
[[noreturn]] void refuse(const char *message)
{
    throw WindowsPersistentRecoveryError(message);
}

// Windows process IDs are 32-bit, though the field holding them is 64 bits wide.
constexpr std::uint64_t kMaxProcessId = 4294967295ULL;
// The longest input, in code units, that the conversions accept: 2147483647.
constexpr std::size_t kMaxConvertedLength = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

// Sorted, so membership is a binary search as in the documents' name sets.
constexpr std::array<std::string_view, 9> kRecordStates = {
    "cancelling", "commitAccepted", "completed", "completedCleanupPending", "manualActionRequired",
    "prepared",   "preparing",      "rolledBack", "rolledBackCleanupPending",
};
// Sorted by byte value, which differs from dictionary order: launchPending comes before launched
// because a capital P sorts below a small e. A new name in the wrong place could make the search
// miss valid states.
constexpr std::array<std::string_view, 5> kRelaunchStates = {
    "launchAttempting", "launchFailed", "launchPending", "launched", "notRequested",
};
// Searched in the same way, so it must stay sorted too.
constexpr std::array<std::string_view, 2> kClaimStates = {"claimed", "consumed"};

// Valid for sorted arrays only; isOneOf serves lists in free order.
template <std::size_t N>
bool inSortedSet(const std::array<std::string_view, N> &set, std::string_view name) noexcept
{
    return std::binary_search(set.begin(), set.end(), name);
}

// Zero is the default of the ID fields, so a record whose IDs were not filled in is refused.
bool isProcessId(std::uint64_t id) noexcept
{
    return id >= 1 && id <= kMaxProcessId;
}

// A linear search, so the names at the call sites need no particular order.
bool isOneOf(std::string_view value, std::initializer_list<std::string_view> names) noexcept
{
    return std::find(names.begin(), names.end(), value) != names.end();
}

// Looks at each field alone. It runs before the binding checks, which can then rely on known state
// names and a usable target path.
void checkRecordFields(const PersistentTransactionRecord &r)
{
    const bool valid = r.schemaVersion == 3 && isLowercaseUuidV4(r.transactionId) && !r.policyId.empty()
        && !r.packageId.empty() && isSha256Hex(r.helperEndpointIdentitySha256) && isProcessId(r.executorProcessId)
        && r.executorProcessStartIdentity > 0 && isProcessId(r.callerProcessId) && r.callerProcessStartIdentity > 0
        && isNonceToken(r.recoveryReadyNonce) && isPersistentTargetPath(r.targetPathHint)
        && isPersistentRecordState(r.recordState) && isOneOf(r.verifiedOutcome, {"newTarget", "oldTarget", "none"})
        && isPersistentRelaunchState(r.relaunchState) && isSha256Hex(r.journalSha256);
    if (!valid)
        refuse("persistent transaction record is invalid");
}

// The outcome follows entirely from the record state: completed needs newTarget, rolledBack needs
// oldTarget, and each other state, such as commitAccepted or manualActionRequired, needs none.
// Changing the state therefore means setting the outcome in the same step, or the record can no
// longer be serialised.
void checkOutcomeBinding(const PersistentTransactionRecord &r)
{
    std::string_view required = "none";
    if (isOneOf(r.recordState, {"completed", "completedCleanupPending"}))
        required = "newTarget";
    else if (isOneOf(r.recordState, {"rolledBack", "rolledBackCleanupPending"}))
        required = "oldTarget";
    if (r.verifiedOutcome != required)
        refuse("persistent transaction outcome binding is invalid");
}

// A relaunch is decided once the target is settled: the record is terminal,
// or the new target is in place and only the old tree's removal is left
// (commitAccepted or completedCleanupPending), which never holds the
// application back.
void checkRelaunchBinding(const PersistentTransactionRecord &r)
{
    bool valid = true;
    // Once the new target is in place, the relaunch question must have been taken up, so
    // notRequested is refused. A rolled back record may keep it.
    if (isOneOf(r.recordState, {"commitAccepted", "completedCleanupPending", "completed"})
        && r.relaunchState == "notRequested")
        valid = false;
    // A launch that was tried needs one of these four states. launchPending is absent from both
    // tests and so is allowed in any record state; rolledBackCleanupPending and
    // manualActionRequired allow launchPending or notRequested.
    if (isOneOf(r.relaunchState, {"launchAttempting", "launched", "launchFailed"})
        && !isOneOf(r.recordState, {"completed", "rolledBack", "commitAccepted", "completedCleanupPending"}))
        valid = false;
    if (!valid)
        refuse("persistent transaction relaunch binding is invalid");
}

void checkJournalBinding(const PersistentTransactionRecord &r)
{
    // Tested apart from the parse, so that a missing journal gets its own message.
    if (r.journalCanonical.empty())
        refuse("persistent transaction journal binding is missing");
    // The journal's own errors pass on; the record reader turns them into
    // "corrupt".
    const auto journal = runtime::internal::TransactionJournal::parse(r.journalCanonical);
    // Ties the journal to this record by transaction, executor process and target name. The start
    // identity is compared along with the process ID because Windows reuses IDs. The digest covers
    // the journal text exactly as stored, so a changed journal needs a new journalSha256 in the
    // same update.
    const bool bound = journal.transactionId == r.transactionId && journal.ownerProcessId == r.executorProcessId
        && journal.ownerProcessStartIdentity == r.executorProcessStartIdentity
        && journal.targetName == fileNameOf(r.targetPathHint) && computeSha256Hex(r.journalCanonical) == r.journalSha256;
    if (!bound)
        refuse("persistent transaction journal binding is invalid");
}

// The claim has no cross-field rules; whether it fits a given transaction is decided in
// decideResolverClaim.
void checkClaimFields(const ResolverClaimRecord &c)
{
    const bool valid = c.schemaVersion == 1 && isLowercaseUuidV4(c.transactionId) && isProcessId(c.resolverProcessId)
        && c.resolverProcessStartIdentity > 0 && isProcessId(c.callerProcessId) && c.callerProcessStartIdentity > 0
        && isNonceToken(c.claimNonce) && inSortedSet(kClaimStates, c.state);
    if (!valid)
        refuse("persistent resolver claim is invalid");
}

JsonValue integer(std::int64_t value)
{
    return JsonValue::fromInteger(value);
}

// The cast loses nothing for process IDs that passed the field check, since 4294967295 fits easily
// into a signed 64-bit integer. Call it after that check.
JsonValue unsignedInteger(std::uint64_t value)
{
    return JsonValue::fromInteger(static_cast<std::int64_t>(value));
}

JsonValue text(const std::string &value)
{
    return JsonValue::fromString(value);
}

// Strict parse, re-serialisation identical to the input, the exact key set:
// the common first steps of both readers.
JsonValue readCanonicalObject(std::string_view bytes, std::size_t maxBytes, const char *lengthError,
                              const char *canonicalError, std::initializer_list<std::string_view> keys)
{
    // Tested before parsing, so an oversized input costs no parser work. A document of exactly
    // maxBytes is accepted.
    if (bytes.empty() || bytes.size() > maxBytes)
        refuse(lengthError);
    JsonValue value = JsonValue::parse(bytes);
    // One value has one accepted byte form, so stored documents can be compared and hashed as
    // plain bytes.
    if (JsonValue::serialize(value) != bytes)
        refuse(canonicalError);
    // Must come before the readers' lookups by name. Parser errors leave this function as they are
    // and are translated in parse.
    requireExactRecordFields(value, keys);
    return value;
}

} // namespace

bool isPersistentRecordState(std::string_view name) noexcept
{
    return inSortedSet(kRecordStates, name);
}

bool isPersistentRelaunchState(std::string_view name) noexcept
{
    return inSortedSet(kRelaunchStates, name);
}

// The two cleanup-pending states are not terminal, as work remains, while manualActionRequired is,
// although its outcome is none.
bool isTerminalPersistentRecordState(std::string_view name) noexcept
{
    return isOneOf(name, {"completed", "rolledBack", "manualActionRequired"});
}

// Refuses to write a record that breaks a rule, so an update that sets only some of the dependent
// fields fails here and yields no bytes. The keys match the list in parse; a new member has to be
// added in both places.
std::string PersistentTransactionRecord::serialize() const
{
    // The order decides which message a record with several faults gets.
    checkRecordFields(*this);
    checkOutcomeBinding(*this);
    checkRelaunchBinding(*this);
    checkJournalBinding(*this);
    JsonValue::Object members;
    members.emplace("callerProcessId", unsignedInteger(callerProcessId));
    members.emplace("callerProcessStartIdentity", integer(callerProcessStartIdentity));
    members.emplace("executorProcessId", unsignedInteger(executorProcessId));
    members.emplace("executorProcessStartIdentity", integer(executorProcessStartIdentity));
    members.emplace("helperEndpointIdentitySha256", text(helperEndpointIdentitySha256));
    members.emplace("journalCanonical", text(journalCanonical));
    members.emplace("journalSha256", text(journalSha256));
    members.emplace("packageId", text(packageId));
    members.emplace("policyId", text(policyId));
    members.emplace("recordState", text(recordState));
    members.emplace("recoveryReadyNonce", text(recoveryReadyNonce));
    members.emplace("relaunchState", text(relaunchState));
    members.emplace("schemaVersion", integer(schemaVersion));
    // Held as UTF-16 in memory and as UTF-8 in JSON; text that cannot be converted is refused.
    members.emplace("targetPathHint", text(persistentWideToUtf8(targetPathHint)));
    members.emplace("transactionId", text(transactionId));
    members.emplace("verifiedOutcome", text(verifiedOutcome));
    return JsonValue::serialize(JsonValue::fromObject(std::move(members)));
}

// Checks the raw form first, then copies the fields, and leaves their rules to the serialize call
// at the end.
PersistentTransactionRecord PersistentTransactionRecord::parse(std::string_view bytes)
{
    try {
        const JsonValue value = readCanonicalObject(
            bytes, kMaxPersistentRecordBytes, "persistent transaction record length is invalid",
            "persistent transaction record is not canonical JSON",
            {"callerProcessId", "callerProcessStartIdentity", "executorProcessId", "executorProcessStartIdentity",
             "helperEndpointIdentitySha256", "journalCanonical", "journalSha256", "packageId", "policyId",
             "recordState", "recoveryReadyNonce", "relaunchState", "schemaVersion", "targetPathHint",
             "transactionId", "verifiedOutcome"});
        PersistentTransactionRecord r;
        r.schemaVersion = value.at("schemaVersion").asInteger();
        r.transactionId = value.at("transactionId").asString();
        r.policyId = value.at("policyId").asString();
        r.packageId = value.at("packageId").asString();
        r.helperEndpointIdentitySha256 = value.at("helperEndpointIdentitySha256").asString();
        // A negative number turns into a huge unsigned one here: -1 becomes 18446744073709551615,
        // which is above the process ID limit and is refused by the field check in serialize.
        r.executorProcessId = static_cast<std::uint64_t>(value.at("executorProcessId").asInteger());
        r.executorProcessStartIdentity = value.at("executorProcessStartIdentity").asInteger();
        r.callerProcessId = static_cast<std::uint64_t>(value.at("callerProcessId").asInteger());
        r.callerProcessStartIdentity = value.at("callerProcessStartIdentity").asInteger();
        r.recoveryReadyNonce = value.at("recoveryReadyNonce").asString();
        r.targetPathHint = readTargetPathHint(value.at("targetPathHint").asString());
        r.recordState = value.at("recordState").asString();
        r.verifiedOutcome = value.at("verifiedOutcome").asString();
        r.relaunchState = value.at("relaunchState").asString();
        r.journalCanonical = value.at("journalCanonical").asString();
        r.journalSha256 = value.at("journalSha256").asString();
        // This call applies all field and binding rules to what was read. The comparison also
        // catches a value that changed on its way through the struct, such as a path that does not
        // convert back to the same UTF-8.
        if (r.serialize() != bytes)
            refuse("persistent transaction record encoding changed");
        return r;
    } catch (const WindowsPersistentRecoveryError &) {
        // Keeps the precise reason. Without this handler the next one would report every refusal
        // as corrupt.
        throw;
    } catch (const std::exception &) {
        // Reached by errors of other types, such as those from the JSON parser, a member of the
        // wrong type or the embedded journal.
        refuse("persistent transaction record is corrupt");
    }
}

// Also called purely for its checks by decideResolverClaim, so it has to keep refusing invalid
// claims.
std::string ResolverClaimRecord::serialize() const
{
    checkClaimFields(*this);
    JsonValue::Object members;
    members.emplace("callerProcessId", unsignedInteger(callerProcessId));
    members.emplace("callerProcessStartIdentity", integer(callerProcessStartIdentity));
    members.emplace("claimNonce", text(claimNonce));
    members.emplace("resolverProcessId", unsignedInteger(resolverProcessId));
    members.emplace("resolverProcessStartIdentity", integer(resolverProcessStartIdentity));
    members.emplace("schemaVersion", integer(schemaVersion));
    members.emplace("state", text(state));
    members.emplace("transactionId", text(transactionId));
    return JsonValue::serialize(JsonValue::fromObject(std::move(members)));
}

// Follows the same steps as the record reader, with a smaller size limit.
ResolverClaimRecord ResolverClaimRecord::parse(std::string_view bytes)
{
    try {
        const JsonValue value = readCanonicalObject(
            bytes, kMaxResolverClaimBytes, "persistent resolver claim length is invalid",
            "persistent resolver claim is not canonical JSON",
            {"callerProcessId", "callerProcessStartIdentity", "claimNonce", "resolverProcessId",
             "resolverProcessStartIdentity", "schemaVersion", "state", "transactionId"});
        ResolverClaimRecord c;
        c.schemaVersion = value.at("schemaVersion").asInteger();
        c.transactionId = value.at("transactionId").asString();
        // Negative values wrap and fail the process ID range, as in the record reader.
        c.resolverProcessId = static_cast<std::uint64_t>(value.at("resolverProcessId").asInteger());
        c.resolverProcessStartIdentity = value.at("resolverProcessStartIdentity").asInteger();
        c.callerProcessId = static_cast<std::uint64_t>(value.at("callerProcessId").asInteger());
        c.callerProcessStartIdentity = value.at("callerProcessStartIdentity").asInteger();
        c.claimNonce = value.at("claimNonce").asString();
        c.state = value.at("state").asString();
        // Applies the claim's field rules and confirms that the fields reproduce the input bytes.
        if (c.serialize() != bytes)
            refuse("persistent resolver claim encoding changed");
        return c;
    } catch (const WindowsPersistentRecoveryError &) {
        throw;
    } catch (const std::exception &) {
        refuse("persistent resolver claim is corrupt");
    }
}

void requireTransactionId(std::string_view transactionId)
{
    if (!isLowercaseUuidV4(transactionId))
        refuse("transaction ID is invalid");
}

// Claims pass through here as well, so a claim with a wrong key set also gets the text that speaks
// of a transaction record.
void requireExactRecordFields(const JsonValue &object, std::initializer_list<std::string_view> keys)
{
    if (!runtime::internal::hasExactMembers(object, keys))
        refuse("persistent transaction record fields are invalid");
}

// An empty value is refused rather than converted to an empty string, and malformed input gets the
// same message.
std::u16string persistentUtf8ToWide(std::string_view utf8)
{
    if (utf8.empty() || utf8.size() > kMaxConvertedLength)
        refuse("persistent UTF-8 value is invalid");
    auto wide = utf8ToUtf16(utf8);
    if (!wide)
        refuse("persistent UTF-8 value is invalid");
    // Moves the text out of the local result, which is not used again.
    return std::move(*wide);
}

// The length limit counts UTF-16 units, not the bytes that result.
std::string persistentWideToUtf8(std::u16string_view path)
{
    if (path.empty() || path.size() > kMaxConvertedLength)
        refuse("persistent path is invalid");
    auto utf8 = utf16ToUtf8(path);
    if (!utf8)
        refuse("persistent path is invalid UTF-16");
    return std::move(*utf8);
}

bool isPersistentTargetPath(std::u16string_view path)
{
    return isAbsoluteWindowsPath(path) && isLexicallyNormalPath(path) && !fileNameOf(path).empty();
}

std::u16string readTargetPathHint(std::string_view utf8)
{
    std::u16string path;
    try {
        path = persistentUtf8ToWide(utf8);
    } catch (const WindowsPersistentRecoveryError &) {
        // Replaces the general conversion message, so each failure of the hint reads the same.
        refuse("persistent target path hint is invalid");
    }
    if (!isPersistentTargetPath(path))
        refuse("persistent target path hint is invalid");
    return path;
}

// The answer is worked out in a fixed order: validity, same transaction, consumed, identical, then
// liveness. It stores nothing; acting on the outcome is left to the caller. claimantAlive speaks
// of the process in the stored claim and matters only in the last step.
ResolverClaimOutcome decideResolverClaim(const std::optional<ResolverClaimRecord> &stored,
                                         const ResolverClaimRecord &proposed, bool claimantAlive)
{
    // Called for its checks; the text is dropped. An invalid proposal is refused even when nothing
    // is stored yet.
    proposed.serialize();
    if (!stored)
        return ResolverClaimOutcome::held;
    stored->serialize();
    // A claim for another transaction is an error, not a competing claim, so it raises instead of
    // returning an outcome.
    if (stored->transactionId != proposed.transactionId)
        refuse("persistent resolver claim transaction changed");
    // Comes before the equality test, so even the resolver that consumed the claim is told so and
    // cannot hold it again.
    if (stored->state == "consumed")
        return ResolverClaimOutcome::alreadyConsumed;
    // Repeating a claim is harmless. All fields are compared, so the same process with a new nonce
    // does not count as identical and goes on to the liveness test.
    if (*stored == proposed)
        return ResolverClaimOutcome::held;
    // A claim left by a dead process may be taken over: claimed by another resolver gives
    // heldByAnotherResolver while that one lives and held once it is gone.
    return claimantAlive ? ResolverClaimOutcome::heldByAnotherResolver : ResolverClaimOutcome::held;
}

// Field order, line breaks and prefix all feed the digest, so any change gives the same
// transaction another mutex name, and helpers using different forms would no longer exclude each
// other. The breaks also keep policy ab with package c apart from policy a with package bc.
std::string resolverClaimDigestInput(const PersistentTransactionRecord &record)
{
    return "resolver-claim-v1\n" + record.policyId + "\n" + record.packageId + "\n" + record.transactionId + "\n"
        + record.recoveryReadyNonce;
}

// On Windows, Local names are visible within one session and Global names across sessions.
// Resolvers exclude each other only if they agree on the portable flag.
std::string resolverClaimMutexName(std::string_view digestHex, bool portable)
{
    return std::string(portable ? "Local\\Vornel-PortableResolverClaim-" : "Global\\Vornel-ResolverClaim-")
        + std::string(digestHex);
}

// The three parts must keep this order, since the digest of this text leads back to an existing
// index key.
std::string persistentIndexDigestInput(std::string_view policyId, std::string_view packageId,
                                       std::string_view helperServiceId)
{
    return std::string(policyId) + "\n" + std::string(packageId) + "\n" + std::string(helperServiceId);
}

} // namespace vornel::helper
