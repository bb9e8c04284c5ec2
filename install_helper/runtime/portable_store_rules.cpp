/*
 * Decides, from bytes and values already in memory, whether stored portable transaction documents
 * may be accepted and whether a newer version may follow an older one. A document is parsed,
 * compared with its own canonical form and checked field by field; the forward rules validate both
 * versions first and only then compare them as canonical text with the changeable members taken
 * out. The remaining functions check an access list, choose the action for a pair of files and
 * build the text behind an index digest. No state is kept between calls, digests come from the
 * function passed in, and a refused document ends in an exception.
 */
#include "runtime/portable_store_rules.h"

#include "runtime/endpoint_record.h"
#include "runtime/identifier_formats.h"
#include "runtime/json_value.h"
#include "runtime/persistent_transaction_record.h"
#include "runtime/transaction_journal_document.h"
#include "runtime/utf16.h"

#include <initializer_list>

namespace vornel::helper {

using runtime::internal::HelperPolicy;
using runtime::internal::isLowercaseUuidV4;
using runtime::internal::isNonceToken;
using runtime::internal::isPackageIdentifier;
using runtime::internal::isSha256Hex;
using runtime::internal::JsonValue;

namespace {

// Reserved for the access list check; the document, locator and index rules report through
// storeFailure, so a catcher can tell the two kinds apart by type.
[[noreturn]] void storageFailure(std::string_view text)
{
    throw WindowsPortableUserStorageError(text);
}

// The noreturn mark matters to callers: parse ends its catch block with this call and has no
// return after it.
[[noreturn]] void storeFailure(std::string_view text)
{
    throw WindowsPortableTransactionStoreError(text);
}

// Process IDs are held as 64-bit integers in the JSON, so the range is checked here: 0 is refused
// and 4294967295, the largest unsigned 32-bit value, is the last one accepted.
bool isProcessId(std::int64_t id) noexcept
{
    return id >= 1 && id <= 4294967295LL;
}

bool isOneOf(std::string_view value, std::initializer_list<std::string_view> names) noexcept
{
    for (const std::string_view name : names) {
        if (value == name)
            return true;
    }
    return false;
}

// The canonical JSON of the object without the named members.
std::string canonicalWithout(const JsonValue &object, std::initializer_list<std::string_view> dropped)
{
    // Works on a copy of the members, so the caller's value stays whole and can be stripped again
    // with another list of names.
    JsonValue::Object members = object.asObject();
    for (const std::string_view key : dropped)
        members.erase(std::string(key));
    return JsonValue::serialize(JsonValue::fromObject(std::move(members)));
}

// Accepts only bytes that serialize would write back unchanged. The forward rules and digests
// compare text, so two spellings of one document must not both pass. Only the parser's exceptions
// are turned into the caller's message here; errors from reading members later are not.
JsonValue parseCanonical(std::string_view bytes, std::string_view canonicalError)
{
    JsonValue value;
    try {
        value = JsonValue::parse(bytes);
    } catch (const std::exception &) {
        storeFailure(canonicalError);
    }
    if (JsonValue::serialize(value) != bytes)
        storeFailure(canonicalError);
    return value;
}

// The complete member set of a record, used for an exact match: a new record field has to be added
// here too, or every record carrying it is refused.
const std::initializer_list<std::string_view> kRecordKeys = {
    "callerProcessId", "callerProcessStartIdentity", "executorProcessId", "executorProcessStartIdentity",
    "helperEndpointIdentitySha256", "journalCanonical", "journalSha256", "packageId", "policyId",
    "recordState", "recoveryReadyNonce", "relaunchState", "schemaVersion", "targetPathHint", "transactionId",
    "verifiedOutcome"};
const std::initializer_list<std::string_view> kClaimKeys = {
    "callerProcessId", "callerProcessStartIdentity", "claimNonce", "resolverProcessId",
    "resolverProcessStartIdentity", "schemaVersion", "state", "transactionId"};
const std::initializer_list<std::string_view> kLocatorKeys = {
    "helperSha256", "indexBindingSha256", "packageId", "policyId", "policySha256", "schemaVersion",
    "transactionId"};

bool isString(const JsonValue &object, std::string_view key)
{
    return object.at(key).kind() == runtime::internal::JsonValueKind::string;
}

bool isInteger(const JsonValue &object, std::string_view key)
{
    return object.at(key).kind() == runtime::internal::JsonValueKind::integer;
}

// A relaunch change within one record state.
bool relaunchStepAllowed(std::string_view recordState, std::string_view from, std::string_view to)
{
    // No change is a legal step in every record state, so writing the same relaunch state again
    // never blocks an otherwise valid update.
    if (from == to)
        return true;
    // A relaunch can be asked for in any state but manualActionRequired. Together with the settled
    // test below, this means that a record in that state can't change its relaunch state at all.
    if (from == "notRequested" && to == "launchPending")
        return recordState != "manualActionRequired";
    // Decided once the target is settled, or once the new target is in place
    // and only the old tree's removal is left.
    const bool settled = isOneOf(recordState, {"completed", "rolledBack", "commitAccepted", "completedCleanupPending"});
    // The attempt is recorded as its own step before the result: launchPending can't jump straight
    // to launched or launchFailed, and neither result leads anywhere else.
    if (from == "launchPending" && to == "launchAttempting")
        return settled;
    if (from == "launchAttempting" && isOneOf(to, {"launched", "launchFailed"}))
        return settled;
    return false;
}

// A record split into the three members that may change and everything else as one canonical text,
// so that a step is judged by plain string comparison.
struct RecordView {
    // Includes journalCanonical, journalSha256, the nonce and both process identities, so none of
    // these can differ between two versions of one record.
    std::string immutable;
    std::string state;
    std::string outcome;
    std::string relaunch;
};

// Parses without repeating the canonical check; decidePortableRecordForward has already validated
// both texts before it calls this.
RecordView recordView(std::string_view bytes)
{
    const JsonValue value = JsonValue::parse(bytes);
    return {canonicalWithout(value, {"recordState", "verifiedOutcome", "relaunchState"}),
            value.at("recordState").asString(), value.at("verifiedOutcome").asString(),
            value.at("relaunchState").asString()};
}

// The state machine of a record. The usual path is preparing, prepared, commitAccepted,
// completedCleanupPending, completed; the way back runs through cancelling,
// rolledBackCleanupPending, rolledBack. Any pair of states not listed below is refused, so no
// state can be skipped.
bool recordStepForward(const RecordView &from, const RecordView &to)
{
    if (from.immutable != to.immutable)
        return false;
    // Within one state only the relaunch member may move. For example, completed with
    // launchAttempting may become completed with launched, but its outcome must stay newTarget.
    if (from.state == to.state)
        return from.outcome == to.outcome && relaunchStepAllowed(from.state, from.relaunch, to.relaunch);
    // With the exception of commitAccepted, a change of record state must leave the relaunch state
    // alone, so the two kinds of progress are written as separate versions.
    const bool relaunchUnchanged = from.relaunch == to.relaunch;
    const bool noOutcomes = from.outcome == "none" && to.outcome == "none";
    // Reachable from any state except the two final ones, and no rule below leads out of it. The
    // old outcome isn't tested: a completedCleanupPending record holding newTarget drops back to
    // none here, since the outcome is no longer vouched for.
    if (to.state == "manualActionRequired")
        return !isOneOf(from.state, {"completed", "rolledBack"}) && to.outcome == "none" && relaunchUnchanged;
    if (from.state == "preparing" && to.state == "prepared")
        return noOutcomes && relaunchUnchanged;
    // Cancelling is still possible after commitAccepted, but not once the outcome is newTarget.
    if (to.state == "cancelling")
        return isOneOf(from.state, {"preparing", "prepared", "commitAccepted"}) && noOutcomes && relaunchUnchanged;
    // Accepting the commit is the one step that may set the relaunch state as well: notRequested
    // becomes launchPending in the same write, because validatePortableRecord refuses
    // commitAccepted with notRequested.
    if (from.state == "prepared" && to.state == "commitAccepted")
        return noOutcomes && to.relaunch == "launchPending" && isOneOf(from.relaunch, {"notRequested", "launchPending"});
    // The outcome is fixed on entering the cleanup state, not on leaving it; the last step to
    // completed or rolledBack only carries it over.
    if (from.state == "commitAccepted" && to.state == "completedCleanupPending")
        return from.outcome == "none" && to.outcome == "newTarget" && relaunchUnchanged;
    if (from.state == "cancelling" && to.state == "rolledBackCleanupPending")
        return from.outcome == "none" && to.outcome == "oldTarget" && relaunchUnchanged;
    if (from.state == "completedCleanupPending" && to.state == "completed")
        return from.outcome == "newTarget" && to.outcome == "newTarget" && relaunchUnchanged;
    if (from.state == "rolledBackCleanupPending" && to.state == "rolledBack")
        return from.outcome == "oldTarget" && to.outcome == "oldTarget" && relaunchUnchanged;
    return false;
}

// Writes the byte length before the item, so "ab" becomes "2:ab" and a line feed. Without the
// length, an item containing a line feed or colon could be read as two items, and different
// policies could give the same text.
void appendItem(std::string &text, std::string_view item)
{
    text += std::to_string(item.size());
    text += ':';
    text += item;
    text += '\n';
}

} // namespace

bool sameSidString(std::string_view a, std::string_view b) noexcept
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Folds ASCII letters by hand, so the result doesn't depend on the process locale.
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    // Two empty strings don't match, so an owner or user SID that is missing on both sides can't
    // pass as equal.
    return !a.empty();
}

void checkExactUserDacl(std::string_view userSid, std::string_view ownerSid, std::string_view groupSid,
                        bool daclProtected, std::uint32_t expectedMask, std::uint8_t expectedFlags,
                        const std::vector<ExactUserAce> &aces)
{
    // The count of exactly two entries carries the rest of the check: with duplicates and other
    // principals refused below, two entries that pass must be one for the user and one for SYSTEM,
    // so no final test of the two flags is needed.
    if (!daclProtected || aces.size() != 2 || !sameSidString(ownerSid, userSid) || !sameSidString(groupSid, userSid))
        storageFailure("owner, group, or protected DACL changed");
    bool userSeen = false;
    bool systemSeen = false;
    for (const ExactUserAce &ace : aces) {
        if (!ace.allowed || ace.mask != expectedMask || ace.flags != expectedFlags)
            storageFailure("DACL mask or flags changed");
        // The user is compared first. If the user SID is itself S-1-5-18, a second such entry
        // counts as a duplicate user entry and any other as a foreign principal, so that case
        // always fails.
        if (sameSidString(ace.sid, userSid)) {
            if (userSeen)
                storageFailure("user ACE is duplicated");
            userSeen = true;
        } else if (sameSidString(ace.sid, kLocalSystemSidString)) {
            if (systemSeen)
                storageFailure("SYSTEM ACE is duplicated");
            systemSeen = true;
        } else {
            storageFailure("DACL grants another principal");
        }
    }
}

PairAction decidePairAction(PairMemberState current, PairMemberState next) noexcept
{
    using S = PairMemberState;
    // Comes before the table, so an unsafe member on either side is refused even when the other
    // one is valid, and nothing is deleted or promoted.
    if (current == S::unsafe || next == S::unsafe)
        return PairAction::refuse;
    switch (current) {
    case S::valid:
        switch (next) {
        case S::absent: return PairAction::current;
        case S::valid: return PairAction::promoteIfForward;
        // With a valid current version, a damaged next member is treated as an unfinished write
        // and can be dropped without losing the answer.
        default: return PairAction::deleteNext; // empty or invalid
        }
    case S::absent:
        switch (next) {
        case S::absent: return PairAction::none;
        case S::valid: return PairAction::promote;
        // An empty next member holds no data, so it may go. One that is invalid but not empty is
        // refused instead, since there is no current version to fall back on.
        case S::empty: return PairAction::deleteNextNone;
        default: return PairAction::refuse;
        }
    default: // a damaged current version is never replaced
        return PairAction::refuse;
    }
}

// Checks in three stages, each relying on the one before: the form and binding of the single
// members, then the rules between members, then the embedded journal. Binding means that the
// transaction ID, policy ID, package ID and helper digest must equal the values the caller holds,
// so a well-formed record of another transaction or policy is refused.
void validatePortableRecord(const HelperPolicy &policy, std::string_view transactionId, std::string_view bytes,
                            const Sha256HexFunction &sha256Hex)
{
    const JsonValue value = parseCanonical(bytes, "record is not canonical JSON");
    const std::string &journalCanonical = value.at("journalCanonical").asString();
    const std::string &recordState = value.at("recordState").asString();
    const std::string &verifiedOutcome = value.at("verifiedOutcome").asString();
    const std::string &relaunchState = value.at("relaunchState").asString();
    const std::string &nonce = value.at("recoveryReadyNonce").asString();
    const std::int64_t executorId = value.at("executorProcessId").asInteger();
    const std::int64_t executorStart = value.at("executorProcessStartIdentity").asInteger();
    const std::int64_t callerId = value.at("callerProcessId").asInteger();
    const std::int64_t callerStart = value.at("callerProcessStartIdentity").asInteger();
    const std::u16string target = persistentUtf8ToWide(value.at("targetPathHint").asString());

    bool valid = runtime::internal::hasExactMembers(value, kRecordKeys) && isInteger(value, "schemaVersion")
        && value.at("schemaVersion").asInteger() == 3 && isString(value, "transactionId")
        && value.at("transactionId").asString() == transactionId && isString(value, "policyId")
        && value.at("policyId").asString() == policy.policyId && isString(value, "packageId")
        && value.at("packageId").asString() == policy.applicationPackageId
        && isString(value, "helperEndpointIdentitySha256")
        && value.at("helperEndpointIdentitySha256").asString() == policy.helperSha256 && isProcessId(executorId)
        && isProcessId(callerId) && executorStart >= 1 && callerStart >= 1 && isNonceToken(nonce)
        && isPersistentTargetPath(target) && isPersistentRecordState(recordState)
        && isPersistentRelaunchState(relaunchState) && isString(value, "journalSha256")
        && isSha256Hex(value.at("journalSha256").asString()) && !journalCanonical.empty();
    // These rules read the members together and run only once each one has passed alone.
    if (valid) {
        // The outcome is fully fixed by the record state: newTarget for the two completed states,
        // oldTarget for the two rolled back ones, none otherwise. A record in state prepared with
        // outcome newTarget is therefore refused.
        std::string_view requiredOutcome = "none";
        if (isOneOf(recordState, {"completed", "completedCleanupPending"}))
            requiredOutcome = "newTarget";
        else if (isOneOf(recordState, {"rolledBack", "rolledBackCleanupPending"}))
            requiredOutcome = "oldTarget";
        // Must stay the same list as in relaunchStepAllowed, or a step allowed there would produce
        // a record refused here. rolledBackCleanupPending is absent from both, so a relaunch can't
        // start until the state is rolledBack.
        const bool settled =
            isOneOf(recordState, {"completed", "rolledBack", "commitAccepted", "completedCleanupPending"});
        // The digest is the last operand, so the journal is hashed only when the cheaper tests
        // have passed.
        valid = verifiedOutcome == requiredOutcome
            && !(isOneOf(recordState, {"commitAccepted", "completedCleanupPending", "completed"})
                 && relaunchState == "notRequested")
            && (settled || !isOneOf(relaunchState, {"launchAttempting", "launched", "launchFailed"}))
            && value.at("journalSha256").asString() == sha256Hex(journalCanonical);
    }
    if (!valid)
        storeFailure("record authority binding changed");

    // The journal is read only after its text has matched the digest in the record. Its owner must
    // be the record's executor, not the caller, and its target name must be the last part of
    // targetPathHint, so record and journal can't describe different processes or targets.
    const auto journal = runtime::internal::TransactionJournal::parse(journalCanonical);
    if (journal.transactionId != transactionId || static_cast<std::int64_t>(journal.ownerProcessId) != executorId
        || journal.ownerProcessStartIdentity != executorStart || journal.targetName != fileNameOf(target))
        storeFailure("record journal authority binding changed");
}

WindowsPortableValidPairDecision decidePortableRecordForward(const HelperPolicy &policy,
                                                             std::string_view transactionId,
                                                             std::string_view current, std::string_view candidate,
                                                             const Sha256HexFunction &sha256Hex)
{
    // Both versions must be valid in themselves. A broken one throws, so notForward means only
    // that two valid records are not an allowed step.
    validatePortableRecord(policy, transactionId, current, sha256Hex);
    validatePortableRecord(policy, transactionId, candidate, sha256Hex);
    return recordStepForward(recordView(current), recordView(candidate)) ? WindowsPortableValidPairDecision::forward
                                                                         : WindowsPortableValidPairDecision::notForward;
}

// Unlike a record, a claim is bound to nothing but the transaction ID; the process identities are
// checked for range here, not against running processes.
void validatePortableClaim(std::string_view transactionId, std::string_view bytes)
{
    const JsonValue value = parseCanonical(bytes, "resolver claim is not canonical JSON");
    const std::string &nonce = value.at("claimNonce").asString();
    const std::string &state = value.at("state").asString();
    // True selects the process ID range, false the start identity, which only has to be at least
    // 1.
    const auto integerIn = [&](std::string_view key, bool processId) {
        if (!isInteger(value, key))
            return false;
        const std::int64_t n = value.at(key).asInteger();
        return processId ? isProcessId(n) : n >= 1;
    };
    const bool valid = runtime::internal::hasExactMembers(value, kClaimKeys) && isInteger(value, "schemaVersion")
        && value.at("schemaVersion").asInteger() == 1 && isString(value, "transactionId")
        && value.at("transactionId").asString() == transactionId && integerIn("resolverProcessId", true)
        && integerIn("callerProcessId", true) && integerIn("resolverProcessStartIdentity", false)
        && integerIn("callerProcessStartIdentity", false) && isNonceToken(nonce) && isOneOf(state, {"claimed", "consumed"});
    if (!valid)
        storeFailure("resolver claim authority binding changed");
}

WindowsPortableValidPairDecision decidePortableClaimForward(std::string_view transactionId, std::string_view current,
                                                            std::string_view candidate)
{
    validatePortableClaim(transactionId, current);
    validatePortableClaim(transactionId, candidate);
    const JsonValue from = JsonValue::parse(current);
    const JsonValue to = JsonValue::parse(candidate);
    // What is left after the drop is the caller's identity, the schema version and the transaction
    // ID: a claim can pass to another resolver but never to another caller.
    const auto immutable = [](const JsonValue &v) {
        return canonicalWithout(v, {"claimNonce", "resolverProcessId", "resolverProcessStartIdentity", "state"});
    };
    // The opposite cut keeps claimNonce and the resolver's process ID and start identity. All
    // three must match for the same resolver, so a reused process ID with another start identity
    // counts as a new one.
    const auto resolver = [](const JsonValue &v) {
        return canonicalWithout(v, {"callerProcessId", "callerProcessStartIdentity", "schemaVersion",
                                    "transactionId", "state"});
    };
    bool forward = immutable(from) == immutable(to);
    if (forward) {
        const bool sameResolver = resolver(from) == resolver(to);
        const std::string &fromState = from.at("state").asString();
        const std::string &toState = to.at("state").asString();
        // A claim in state claimed may be taken over by a different resolver, but only the
        // resolver that holds it may turn it into consumed. From consumed, the sole step left is
        // to an identical document; going back to claimed is refused.
        if (fromState == "consumed")
            forward = toState == "consumed" && sameResolver;
        else
            forward = toState == "claimed" || sameResolver;
    }
    return forward ? WindowsPortableValidPairDecision::forward : WindowsPortableValidPairDecision::notForward;
}

// Checks form only: whether the digests and IDs belong to the policy at hand must be compared by
// the caller.
void PortableTransactionLocator::requireAuthority() const
{
    const bool valid = schemaVersion == 1 && isLowercaseUuidV4(transactionId) && isPackageIdentifier(policyId)
        && isPackageIdentifier(packageId) && isSha256Hex(indexBindingSha256) && isSha256Hex(helperSha256)
        && isSha256Hex(policySha256);
    if (!valid)
        storeFailure("portable transaction locator authority is invalid");
}

std::string PortableTransactionLocator::serialize() const
{
    // Runs before any text is built, so a locator with a malformed field never yields bytes that
    // could be stored.
    requireAuthority();
    JsonValue::Object members;
    members.emplace("helperSha256", JsonValue::fromString(helperSha256));
    members.emplace("indexBindingSha256", JsonValue::fromString(indexBindingSha256));
    members.emplace("packageId", JsonValue::fromString(packageId));
    members.emplace("policyId", JsonValue::fromString(policyId));
    members.emplace("policySha256", JsonValue::fromString(policySha256));
    members.emplace("schemaVersion", JsonValue::fromInteger(schemaVersion));
    members.emplace("transactionId", JsonValue::fromString(transactionId));
    return JsonValue::serialize(JsonValue::fromObject(std::move(members)));
}

PortableTransactionLocator PortableTransactionLocator::parse(std::string_view bytes)
{
    // The try block spans the whole read, so a parser error, a missing or wrongly typed member
    // that throws, and the failures raised inside it all leave with the same message.
    try {
        const JsonValue value = JsonValue::parse(bytes);
        if (JsonValue::serialize(value) != bytes || !runtime::internal::hasExactMembers(value, kLocatorKeys))
            storeFailure("portable transaction locator is invalid");
        PortableTransactionLocator locator;
        locator.schemaVersion = value.at("schemaVersion").asInteger();
        locator.transactionId = value.at("transactionId").asString();
        locator.indexBindingSha256 = value.at("indexBindingSha256").asString();
        locator.policyId = value.at("policyId").asString();
        locator.packageId = value.at("packageId").asString();
        locator.helperSha256 = value.at("helperSha256").asString();
        locator.policySha256 = value.at("policySha256").asString();
        // Writing the locator back runs requireAuthority on the fields just read and proves that
        // they reproduce the input exactly, so a field mapped to the wrong member would show up
        // here.
        if (locator.serialize() != bytes)
            storeFailure("portable transaction locator is invalid");
        return locator;
    } catch (const std::exception &) {
        storeFailure("portable transaction locator is invalid");
    }
}

// The locator also carries its transaction ID inside, so a valid locator stored under another
// transaction is caught by this comparison.
void validatePortableLocator(std::string_view transactionId, std::string_view bytes)
{
    if (PortableTransactionLocator::parse(bytes).transactionId != transactionId)
        storeFailure("portable transaction locator ID changed");
}

// The order of the items, the counts and the first line are all part of the digest input. Changing
// any of them gives every existing policy a new binding, and locators written with the old digest
// no longer match it.
std::string portableIndexGenerationText(const HelperPolicy &policy)
{
    if (!policy.portable)
        storeFailure("binding policy is not portable");
    std::string text = "portable-index-generation-v2\n";
    for (const std::string *field :
         {&policy.policyId, &policy.applicationPackageId, &policy.helperServiceId, &policy.allowedApplicationSigner.kind,
          &policy.allowedApplicationSigner.value, &policy.allowedHelperSigner.kind, &policy.allowedHelperSigner.value,
          &policy.helperSha256})
        appendItem(text, *field);
    appendItem(text, std::to_string(policy.minimumHelperProtocolVersion));
    // A count goes before each list, so an entry can't move from the end of one list to the start
    // of the next and leave the text the same. List order counts as well: the same roots in
    // another order give a different text.
    appendItem(text, std::to_string(policy.allowedInstallRoots.size()));
    for (const std::u16string &root : policy.allowedInstallRoots) {
        // Converted to UTF-8 so that the digest doesn't depend on how wide characters are stored;
        // a root that can't be converted stops the work instead of being left out.
        const auto utf8 = vornel::utf16ToUtf8(root);
        if (!utf8)
            storeFailure("wide value is invalid");
        appendItem(text, *utf8);
    }
    appendItem(text, std::to_string(policy.allowedTargetClasses.size()));
    for (const std::string &targetClass : policy.allowedTargetClasses)
        appendItem(text, targetClass);
    appendItem(text, std::to_string(policy.releaseRootPublicKeys.size()));
    for (const auto &key : policy.releaseRootPublicKeys) {
        appendItem(text, key.keyId);
        appendItem(text, key.algorithm);
        appendItem(text, key.publicKeyBase64);
    }
    appendItem(text, std::to_string(policy.allowedStrategies.size()));
    for (const auto &pair : policy.allowedStrategies) {
        appendItem(text, pair.strategy);
        appendItem(text, pair.provider);
    }
    return text;
}

std::string computeIndexBindingSha256(const HelperPolicy &policy, const Sha256HexFunction &sha256Hex)
{
    return sha256Hex(portableIndexGenerationText(policy));
}

bool helperPoliciesEqual(const HelperPolicy &a, const HelperPolicy &b)
{
    HelperPolicy left = a;
    // Gives the copy the other policy's flag, so the full comparison below can differ only in the
    // remaining fields and neither argument is changed.
    left.portable = b.portable;
    return left == b;
}

} // namespace vornel::helper
