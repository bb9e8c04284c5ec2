/*
 * Converts a transaction journal between its canonical JSON bytes and its struct, and decides
 * which journal may follow another. Reading goes from a size limit through a canonical-form check
 * and exact key sets to the typed fields, and ends by deriving the artifact names again and
 * comparing them with the stored ones. The comparison functions all work on serialised bytes, so
 * the writer is the single definition of equality, and a field left out of it would go unnoticed
 * in each of them. The functions share no mutable state, and faults met while reading surface as
 * one journal error type.
 */
#include "runtime/transaction_journal_document.h"

#include "runtime/identifier_formats.h"
#include "runtime/utf16.h"

#include <exception>
#include <limits>

namespace vornel::runtime::internal {

namespace {

// Must stay in step with the members written by TransactionJournal::serialize. A key added on one
// side only makes the reader refuse each journal the writer produces.
constexpr std::string_view kJournalKeys[] = {
    "backupName",         "expectedPayloadIdentity", "lockName",         "originalStageName",
    "originalStageParentPath", "ownerProcessId",     "ownerProcessStartIdentity", "parentIdentity",
    "preparedName",       "schemaVersion",           "stageIdentity",    "stageParentIdentity",
    "state",              "targetIdentity",          "targetName",       "transactionId",
};
constexpr std::string_view kIdentityKeys[] = {"attributes", "directory", "fileId", "numberOfLinks", "volumeSerial"};
constexpr std::string_view kPayloadKeys[] = {
    "artifactSha256",   "authenticodePublisher", "executableRelativePath", "executableSha256",
    "packageId",        "packageIdentitySha256", "payloadSealSha256",      "stageProvenanceSha256",
};
constexpr std::string_view kIdentityMembers[] = {"parentIdentity", "stageParentIdentity", "targetIdentity",
                                                 "stageIdentity"};

[[noreturn]] void refuse(const char *message)
{
    throw WindowsTransactionJournalError(kJournalInvalidInput, message);
}

// Equal counts plus every expected key being found leave no room for an unknown member. This holds
// only while a key table has no repeats. A value that is not an object fails in asObject first.
template <std::size_t N>
void requireExactKeys(const JsonValue &value, const std::string_view (&keys)[N])
{
    const auto &members = value.asObject();
    bool exact = members.size() == N;
    for (std::size_t i = 0; exact && i < N; ++i)
        exact = members.find(keys[i]) != members.end();
    if (!exact)
        refuse("journal has unknown or missing fields");
}

// Integers the document declares as unsigned 32-bit. A wider value would not
// survive a round trip, so it is treated like a member of the wrong kind.
std::uint32_t asUnsigned32(const JsonValue &value)
{
    const std::int64_t n = value.asInteger();
    if (n < 0 || n > std::int64_t(std::numeric_limits<std::uint32_t>::max()))
        throw JsonError("JSON integer is out of range.");
    return static_cast<std::uint32_t>(n);
}

// Returns -1 for anything that is not a hexadecimal digit. Both letter cases are read, while
// identityToJson writes lower case.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

FileIdentity identityFromJson(const JsonValue &value)
{
    FileIdentity identity;
    identity.attributes = asUnsigned32(value.at("attributes"));
    identity.directory = value.at("directory").asBoolean();
    const std::string &fileId = value.at("fileId").asString();
    // Two digits for each of the 16 bytes. The length is checked first because the loop indexes up
    // to position 31.
    if (fileId.size() != 32)
        refuse("invalid journal file ID");
    for (std::size_t i = 0; i < 16; ++i) {
        const int high = hexDigit(fileId[2 * i]);
        const int low = hexDigit(fileId[2 * i + 1]);
        if (high < 0 || low < 0)
            refuse("invalid journal file ID");
        // The high digit comes first: "1f" gives 1 * 16 + 15 = 31.
        identity.fileId[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    identity.numberOfLinks = asUnsigned32(value.at("numberOfLinks"));
    // The serial is an unsigned 64-bit value carried in a signed JSON integer. A serial with the
    // top bit set is written as a negative number, and this cast restores the same bits: all ones
    // travels as -1.
    identity.volumeSerial = static_cast<std::uint64_t>(value.at("volumeSerial").asInteger());
    return identity;
}

JsonValue identityToJson(const FileIdentity &identity)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string fileId;
    for (const std::uint8_t byte : identity.fileId) {
        fileId += kHex[byte >> 4];
        fileId += kHex[byte & 0xF];
    }
    JsonValue::Object members;
    members.emplace("attributes", JsonValue::fromInteger(identity.attributes));
    members.emplace("directory", JsonValue::fromBoolean(identity.directory));
    members.emplace("fileId", JsonValue::fromString(std::move(fileId)));
    members.emplace("numberOfLinks", JsonValue::fromInteger(identity.numberOfLinks));
    members.emplace("volumeSerial", JsonValue::fromInteger(static_cast<std::int64_t>(identity.volumeSerial)));
    return JsonValue::fromObject(std::move(members));
}

// Searches through journalStateName, so the spelling of each state exists in one place. On an
// unknown name the output argument is left untouched.
bool isJournalState(std::string_view name, TransactionJournalState &state)
{
    constexpr TransactionJournalState kStates[] = {
        TransactionJournalState::prepared, TransactionJournalState::backupCreated,
        TransactionJournalState::targetActivated, TransactionJournalState::completed,
        TransactionJournalState::manualActionRequired};
    for (const auto candidate : kStates) {
        if (journalStateName(candidate) == name) {
            state = candidate;
            return true;
        }
    }
    return false;
}

bool isSeparator(char16_t c)
{
    return c == u'\\' || c == u'/';
}

bool isAsciiLetter(char16_t c)
{
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

// Lexical Windows path rules: the path has a root name (a drive "C:", a
// "\\?\", "\\.\" or "\??\" prefix, or a UNC "\\server") followed by a root
// separator, and no "." or ".." element, so that its lexically normal form
// names the same elements. Repeated separators and a trailing one survive
// normalisation as they are and are accepted.
bool isAbsoluteLexicallyNormal(std::u16string_view path)
{
    // Zero means that no root name was recognised. Otherwise this is the index at which the root
    // separator has to stand.
    std::size_t rootNameEnd = 0;
    // For "C:\a" the separator is expected at index 2. "C:a" also enters this branch, but is
    // refused below because index 2 holds a letter.
    if (path.size() >= 2 && isAsciiLetter(path[0]) && path[1] == u':') {
        rootNameEnd = 2;
    } else if (path.size() >= 4 && isSeparator(path[0]) && isSeparator(path[3])
               && ((isSeparator(path[1]) && (path[2] == u'?' || path[2] == u'.'))
                   || (path[1] == u'?' && path[2] == u'?'))) {
        // The fourth character of the prefix serves as the root separator, so in "\\?\C:\x" the
        // element scan starts at index 3 and treats "C:" as an ordinary element.
        rootNameEnd = 3;
    } else if (path.size() >= 3 && isSeparator(path[0]) && isSeparator(path[1]) && !isSeparator(path[2])) {
        // The server name starts at index 2, already known not to be a separator, so the scan goes
        // on from 3. In "\\server\share" it stops at index 8; "\\server" alone runs to the end and
        // is refused below.
        rootNameEnd = 3;
        while (rootNameEnd < path.size() && !isSeparator(path[rootNameEnd]))
            ++rootNameEnd;
    }
    if (rootNameEnd == 0 || rootNameEnd >= path.size() || !isSeparator(path[rootNameEnd]))
        return false;
    std::size_t start = rootNameEnd;
    while (start < path.size()) {
        // Skipping a whole run of separators makes "C:\a\\b" yield "a" and "b". After a trailing
        // separator the element is empty, which is neither "." nor "..", so it passes.
        while (start < path.size() && isSeparator(path[start]))
            ++start;
        std::size_t end = start;
        while (end < path.size() && !isSeparator(path[end]))
            ++end;
        const std::u16string_view element = path.substr(start, end - start);
        if (element == u"." || element == u"..")
            return false;
        start = end;
    }
    return true;
}

// Declared early because parseChecked needs it. The definition further down sits in the same
// unnamed namespace and is therefore the same function.
ExpectedPayloadIdentity payloadFromJson(const JsonValue &value);

// A reader's own refusals pass unchanged; a JSON fault (syntax, or a member of
// the wrong kind) means the bytes are corrupt or torn.
template <typename Read>
auto withJournalErrors(Read read) -> decltype(read())
{
    // Handlers are tried in order, so the specific types must stay ahead of std::exception, or a
    // precise refusal would be replaced by the general text. Even a failed allocation inside the
    // reader comes out as "journal decoding failed".
    try {
        return read();
    } catch (const WindowsTransactionJournalError &) {
        throw;
    } catch (const JsonError &) {
        refuse("journal JSON is corrupt or torn");
    } catch (const std::exception &) {
        refuse("journal decoding failed");
    }
}

// Reports faults with several exception types, so it has to be called through withJournalErrors,
// as TransactionJournal::parse does.
TransactionJournal parseChecked(std::string_view bytes)
{
    // Checked before any parsing, which limits the work an oversized file can cause. Exactly
    // kMaxJournalBytes is still accepted.
    if (bytes.empty() || bytes.size() > kMaxJournalBytes)
        refuse("journal length rejected");
    const JsonValue document = JsonValue::parse(bytes);
    // Accepts one spelling per document. isTornWriteOf and equalsApartFromState compare bytes and
    // depend on that.
    if (JsonValue::serialize(document) != bytes)
        refuse("journal is not canonical JSON");

    // The shape of the outer object and of each nested one is settled before a field is read, so
    // an unknown member is refused even though no later line would look at it.
    requireExactKeys(document, kJournalKeys);
    for (const std::string_view member : kIdentityMembers)
        requireExactKeys(document.at(member), kIdentityKeys);
    requireExactKeys(document.at("expectedPayloadIdentity"), kPayloadKeys);

    TransactionJournal journal;
    journal.schemaVersion = document.at("schemaVersion").asInteger();
    journal.transactionId = document.at("transactionId").asString();
    journal.ownerProcessId = asUnsigned32(document.at("ownerProcessId"));
    journal.ownerProcessStartIdentity = document.at("ownerProcessStartIdentity").asInteger();
    // The path conversions refuse an empty string, so none of the six name and path fields can be
    // empty after this block.
    journal.targetName = utf8ToWidePath(document.at("targetName").asString());
    journal.originalStageParentPath = utf8ToWidePath(document.at("originalStageParentPath").asString());
    journal.originalStageName = utf8ToWidePath(document.at("originalStageName").asString());
    journal.preparedName = utf8ToWidePath(document.at("preparedName").asString());
    journal.backupName = utf8ToWidePath(document.at("backupName").asString());
    journal.lockName = utf8ToWidePath(document.at("lockName").asString());
    journal.parentIdentity = identityFromJson(document.at("parentIdentity"));
    journal.stageParentIdentity = identityFromJson(document.at("stageParentIdentity"));
    journal.targetIdentity = identityFromJson(document.at("targetIdentity"));
    journal.stageIdentity = identityFromJson(document.at("stageIdentity"));
    journal.expectedPayloadIdentity = payloadFromJson(document.at("expectedPayloadIdentity"));
    const std::string &stateName = document.at("state").asString();
    if (!isJournalState(stateName, journal.state))
        refuse("unknown journal state");

    // Besides building the names, this call validates the target name and the transaction ID, and
    // throws if either is malformed. The comparison below needs both to be valid.
    const TransactionArtifactNames names = TransactionArtifactNames::derive(journal.targetName, journal.transactionId);
    // The stage name is not part of the derivation, so its single-component rule has to be applied
    // separately.
    requireSingleComponent(journal.originalStageName);

    // Stored names count only if they equal the ones derived from target and ID. With target
    // "App", a backupName of ".Other.vornel-<id>.backup" is refused even if the rest is well
    // formed, so a journal cannot direct recovery at an unrelated directory. The owner's process
    // ID and start identity must both be non-zero.
    const bool authoritative = journal.schemaVersion == 2 && journal.ownerProcessId != 0
        && journal.ownerProcessStartIdentity != 0 && isAbsoluteLexicallyNormal(journal.originalStageParentPath)
        && journal.stageParentIdentity.directory && journal.originalStageName != journal.targetName
        && journal.preparedName == names.preparedName && journal.backupName == names.backupName
        && journal.lockName == names.lockName;
    if (!authoritative)
        refuse("journal authority fields do not match derived values");
    return journal;
}

// Copies each byte into one UTF-16 unit, which is correct for ASCII only. The caller passes a
// transaction ID that has already been checked as a UUID.
std::u16string widen(std::string_view ascii)
{
    return std::u16string(ascii.begin(), ascii.end());
}

} // namespace

std::string_view journalStateName(TransactionJournalState state) noexcept
{
    switch (state) {
    case TransactionJournalState::prepared:
        return "prepared";
    case TransactionJournalState::backupCreated:
        return "backupCreated";
    case TransactionJournalState::targetActivated:
        return "targetActivated";
    case TransactionJournalState::completed:
        return "completed";
    // Also catches values outside the enumeration, so a name is returned for any input.
    default:
        return "manualActionRequired";
    }
}

bool isTransactionPhaseName(std::string_view name) noexcept
{
    for (const auto phase : kTransactionPhaseNames) {
        if (phase == name)
            return true;
    }
    return false;
}

ExpectedPayloadIdentity ExpectedPayloadIdentity::fromJson(const JsonValue &value)
{
    // Wrapped here because callers arrive from outside the journal reader. parseChecked calls
    // payloadFromJson directly, since it already runs inside the wrapper.
    return withJournalErrors([&] { return payloadFromJson(value); });
}

namespace {

ExpectedPayloadIdentity payloadFromJson(const JsonValue &value)
{
    // Repeats parseChecked's check on the nested object, because ExpectedPayloadIdentity::fromJson
    // reaches this function without it.
    requireExactKeys(value, kPayloadKeys);
    ExpectedPayloadIdentity identity;
    identity.artifactSha256 = value.at("artifactSha256").asString();
    identity.authenticodePublisher = value.at("authenticodePublisher").asString();
    identity.executableRelativePath = utf8ToWidePath(value.at("executableRelativePath").asString());
    identity.executableSha256 = value.at("executableSha256").asString();
    identity.packageId = value.at("packageId").asString();
    identity.packageIdentitySha256 = value.at("packageIdentitySha256").asString();
    identity.payloadSealSha256 = value.at("payloadSealSha256").asString();
    identity.stageProvenanceSha256 = value.at("stageProvenanceSha256").asString();
    // These two are free text, so being non-empty is all that is required of them. The five
    // digests have a fixed form and are checked below, and the executable path was already refused
    // if empty.
    if (identity.packageId.empty() || identity.authenticodePublisher.empty())
        refuse("empty payload identity field");
    for (const std::string *digest : {&identity.packageIdentitySha256, &identity.stageProvenanceSha256,
                                      &identity.artifactSha256, &identity.executableSha256,
                                      &identity.payloadSealSha256}) {
        if (!isSha256Hex(*digest))
            refuse("invalid journal SHA-256");
    }
    return identity;
}

} // namespace

// Digests and texts are written unchecked, but an executable path that is empty or not valid
// UTF-16 throws from the conversion.
JsonValue ExpectedPayloadIdentity::toJson() const
{
    JsonValue::Object members;
    members.emplace("artifactSha256", JsonValue::fromString(artifactSha256));
    members.emplace("authenticodePublisher", JsonValue::fromString(authenticodePublisher));
    members.emplace("executableRelativePath", JsonValue::fromString(wideToUtf8Path(executableRelativePath)));
    members.emplace("executableSha256", JsonValue::fromString(executableSha256));
    members.emplace("packageId", JsonValue::fromString(packageId));
    members.emplace("packageIdentitySha256", JsonValue::fromString(packageIdentitySha256));
    members.emplace("payloadSealSha256", JsonValue::fromString(payloadSealSha256));
    members.emplace("stageProvenanceSha256", JsonValue::fromString(stageProvenanceSha256));
    return JsonValue::fromObject(std::move(members));
}

TransactionJournal TransactionJournal::parse(std::string_view bytes)
{
    return withJournalErrors([&] { return parseChecked(bytes); });
}

// Does not apply the reader's authority checks, so output is not proof that parse will accept it.
// Each name and path must be filled in first: a default-constructed journal throws, because empty
// paths are refused.
std::string TransactionJournal::serialize(const TransactionJournal &journal)
{
    JsonValue::Object members;
    members.emplace("backupName", JsonValue::fromString(wideToUtf8Path(journal.backupName)));
    members.emplace("expectedPayloadIdentity", journal.expectedPayloadIdentity.toJson());
    members.emplace("lockName", JsonValue::fromString(wideToUtf8Path(journal.lockName)));
    members.emplace("originalStageName", JsonValue::fromString(wideToUtf8Path(journal.originalStageName)));
    members.emplace("originalStageParentPath", JsonValue::fromString(wideToUtf8Path(journal.originalStageParentPath)));
    members.emplace("ownerProcessId", JsonValue::fromInteger(journal.ownerProcessId));
    members.emplace("ownerProcessStartIdentity", JsonValue::fromInteger(journal.ownerProcessStartIdentity));
    members.emplace("parentIdentity", identityToJson(journal.parentIdentity));
    members.emplace("preparedName", JsonValue::fromString(wideToUtf8Path(journal.preparedName)));
    members.emplace("schemaVersion", JsonValue::fromInteger(journal.schemaVersion));
    members.emplace("stageIdentity", identityToJson(journal.stageIdentity));
    members.emplace("stageParentIdentity", identityToJson(journal.stageParentIdentity));
    members.emplace("state", JsonValue::fromString(std::string(journalStateName(journal.state))));
    members.emplace("targetIdentity", identityToJson(journal.targetIdentity));
    members.emplace("targetName", JsonValue::fromString(wideToUtf8Path(journal.targetName)));
    members.emplace("transactionId", JsonValue::fromString(journal.transactionId));
    return JsonValue::serialize(JsonValue::fromObject(std::move(members)));
}

bool equalsApartFromState(const TransactionJournal &a, const TransactionJournal &b)
{
    // Only the copy's state is overwritten, so any remaining difference in the bytes comes from
    // another field. Both journals must be serialisable, otherwise this throws instead of
    // returning false.
    TransactionJournal copy = b;
    copy.state = a.state;
    return TransactionJournal::serialize(a) == TransactionJournal::serialize(copy);
}

bool isStrictForwardOf(const TransactionJournal &current, const TransactionJournal &next)
{
    using S = TransactionJournalState;
    if (!equalsApartFromState(current, next))
        return false;
    const S from = current.state;
    const S to = next.state;
    // Staying in the same state is allowed, which lets an identical journal be written again.
    // Skipping a step is not: prepared to targetActivated gives false, as does any step backwards.
    // From manualActionRequired only the same state is accepted.
    return to == from || (from == S::prepared && to == S::backupCreated)
        || (from == S::backupCreated && to == S::targetActivated)
        || (from == S::targetActivated && to == S::completed);
}

bool isTornWriteOf(const TransactionJournal &journal, std::string_view bytes)
{
    using S = TransactionJournalState;
    // An empty file is what remains if the write stopped before its first byte.
    if (bytes.empty())
        return true;
    // The second slot repeats the current state until the switch replaces it. It is examined only
    // when count is 2, so completed and manualActionRequired have a single candidate.
    S candidates[2] = {journal.state, journal.state};
    std::size_t count = 1;
    switch (journal.state) {
    case S::prepared:
        candidates[1] = S::backupCreated, count = 2;
        break;
    case S::backupCreated:
        candidates[1] = S::targetActivated, count = 2;
        break;
    case S::targetActivated:
        candidates[1] = S::completed, count = 2;
        break;
    default:
        break;
    }
    TransactionJournal candidate = journal;
    for (std::size_t i = 0; i < count; ++i) {
        candidate.state = candidates[i];
        const std::string whole = TransactionJournal::serialize(candidate);
        // The length must be strictly smaller, because a complete document is not torn. If the
        // whole is 900 bytes, a matching 899 count as torn and all 900 do not. A cut before the
        // state's name fits both candidates; a cut inside it fits just one.
        if (bytes.size() < whole.size() && std::string_view(whole).substr(0, bytes.size()) == bytes)
            return true;
    }
    return false;
}

TransactionArtifactNames TransactionArtifactNames::derive(std::u16string_view targetName,
                                                          std::string_view transactionId)
{
    // Both inputs are validated before they are joined, because the results are used as names
    // inside the parent directory and a separator in the target name would point elsewhere.
    requireSingleComponent(targetName);
    if (!isLowercaseUuidV4(transactionId))
        refuse("transaction ID must be a lowercase UUIDv4");
    // Target "App" with ID N gives the stem ".App.vornel-N", and so ".App.vornel-N.prepared" for
    // the prepared directory. The reader compares against these exact strings, so changing a
    // suffix makes existing journals unreadable.
    const std::u16string stem = u"." + std::u16string(targetName) + u".vornel-" + widen(transactionId);
    TransactionArtifactNames names;
    names.targetName = targetName;
    names.transactionId = transactionId;
    names.preparedName = stem + u".prepared";
    names.backupName = stem + u".backup";
    names.journalName = stem + u".journal.json";
    names.journalNextName = stem + u".journal.json.next";
    names.lockNextName = stem + u".lock.next";
    // Built without the stem, so two transactions on the same target arrive at the same
    // ".App.vornel.lock" and compete for it, while their other artifacts stay apart.
    names.lockName = u"." + std::u16string(targetName) + u".vornel.lock";
    return names;
}

std::u16string utf8ToWidePath(std::string_view bytes)
{
    // An empty input is mapped to the same "no value" as a failed conversion, so one test below
    // refuses both.
    auto wide = bytes.empty() ? std::nullopt : utf8ToUtf16(bytes);
    if (!wide)
        refuse("invalid journal UTF-8");
    return std::move(*wide);
}

// Counterpart of utf8ToWidePath with its own error text. An unpaired surrogate has no UTF-8 form,
// so such a path cannot be recorded in a journal.
std::string wideToUtf8Path(std::u16string_view path)
{
    auto narrow = path.empty() ? std::nullopt : utf16ToUtf8(path);
    if (!narrow)
        refuse("invalid Windows Unicode path");
    return std::move(*narrow);
}

} // namespace vornel::runtime::internal
