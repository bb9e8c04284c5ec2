/*
 * Builds one valid journal document and checks the reader, the writer and the rules around them by
 * changing that document a little at a time. Most cases start from sampleJournal, pass its
 * serialised form through edited to alter the JSON value, and hand the bytes to parseError, which
 * turns a refusal into text to compare. Because edited writes the result out again in canonical
 * form, a changed field is judged by its own check and not by the canonical-form check. Later
 * tests cover path and name rules, steps between states, and telling an interrupted write from
 * other bytes. The exact messages are part of what is checked, so rewording one in the journal
 * code breaks these tests.
 */
#include "runtime/transaction_journal_document.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>

using namespace vornel::runtime::internal;

namespace {

// In lower case, with 4 opening the third group and a opening the fourth, as a version 4 UUID
// requires. The derive tests show that changing either the letter case or that 4 gets the ID
// refused.
const std::string kTransactionId = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kOtherTransactionId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Makes a repeatable identity whose file ID depends on the seed, so two seeds give IDs that differ
// in each byte. Byte i is seed + i * 17 cut to eight bits: seed 1 gives 01, 12, 23 and so on up to
// ef, and the last byte is 1 + 255 = 256, which wraps to 00.
FileIdentity identity(std::uint8_t seed, bool directory)
{
    FileIdentity id;
    id.volumeSerial = 0xFEDCBA9876543210ull; // high bit set: stored as a negative integer
    for (std::size_t i = 0; i < id.fileId.size(); ++i)
        id.fileId[i] = static_cast<std::uint8_t>(seed + i * 17);
    id.attributes = directory ? 0x10 : 0x20;
    id.numberOfLinks = 1;
    id.directory = directory;
    return id;
}

// Returns a journal that passes the reader's checks. Two calls differ in nothing but the state
// argument, which the transition and torn-write tests rely on when they compare journals.
TransactionJournal sampleJournal(TransactionJournalState state = TransactionJournalState::prepared)
{
    TransactionJournal j;
    j.transactionId = kTransactionId;
    j.ownerProcessId = 4242;
    j.ownerProcessStartIdentity = 133500000000000000;
    j.targetName = u"App";
    j.originalStageParentPath = u"C:\\Users\\s\\AppData\\Local\\Stage \u4E2D";
    j.originalStageName = u"stage-1";
    // The target name and transaction ID must be set before this call, since the three names below
    // are computed from them. The reader derives the names again and refuses a document where they
    // disagree, so a new target name here needs no other edit.
    const auto names = TransactionArtifactNames::derive(j.targetName, j.transactionId);
    j.preparedName = names.preparedName;
    j.backupName = names.backupName;
    j.lockName = names.lockName;
    // Four different seeds keep the four identities apart, so a reader or writer that mixed two of
    // them up would change the bytes or the file IDs compared later.
    j.parentIdentity = identity(1, true);
    j.stageParentIdentity = identity(2, true);
    j.targetIdentity = identity(3, true);
    j.stageIdentity = identity(4, true);
    auto &p = j.expectedPayloadIdentity;
    p.packageId = "com.zuvi.velmira";
    p.authenticodePublisher = "Zuvi Software";
    // Digests must be 64 lower-case hexadecimal digits. Each one repeats its own letter, so
    // swapped digest fields would show up when payloads are compared.
    p.packageIdentitySha256 = std::string(64, 'a');
    p.stageProvenanceSha256 = std::string(64, 'b');
    p.artifactSha256 = std::string(64, 'c');
    p.executableRelativePath = u"bin\\velmira.exe";
    p.executableSha256 = std::string(64, 'd');
    p.payloadSealSha256 = std::string(64, 'e');
    j.state = state;
    return j;
}

// Gives the refusal text, or "<parsed>" when the bytes are accepted, so one string comparison
// covers both outcomes. The category is checked on each refusal, and as that check is not fatal
// the text is still returned. An exception of another type is not caught here and fails the
// calling test.
std::string parseError(std::string_view bytes)
{
    try {
        TransactionJournal::parse(bytes);
    } catch (const WindowsTransactionJournalError &e) {
        EXPECT_EQ(e.category(), kJournalInvalidInput) << e.what();
        return e.what();
    }
    return "<parsed>";
}

// The canonical document with one change made to its JSON value.
std::string edited(const std::function<void(JsonValue::Object &)> &edit)
{
    // The writer sorts members and adds no spaces, so an edit cannot make the document
    // non-canonical. Cases about spacing or member order therefore have to work on the raw string
    // instead.
    JsonValue::Object root = JsonValue::parse(TransactionJournal::serialize(sampleJournal())).asObject();
    edit(root);
    return JsonValue::serialize(JsonValue::fromObject(std::move(root)));
}

// Reaches a nested object so that an edit changes it in place, inside root. The accessor offers it
// for reading, hence the cast; the alternative would be to copy the object, change it and store it
// back. The reference is good only while root keeps that member.
JsonValue::Object &member(JsonValue::Object &root, const std::string &key)
{
    return const_cast<JsonValue::Object &>(root.at(key).asObject());
}

// Adds the member if the key is absent, so a misspelt key in a case ends in "journal has unknown
// or missing fields" and not in the message the case expects.
void setString(JsonValue::Object &object, const std::string &key, std::string value)
{
    object[key] = JsonValue::fromString(std::move(value));
}

} // namespace

// Checks fixed pieces of the text first and the round trip second. A round trip alone would miss a
// mistake that the reader and writer share.
TEST(JournalDocument, SerialisesCanonicallyAndReadsBack)
{
    const TransactionJournal journal = sampleJournal(TransactionJournalState::targetActivated);
    const std::string bytes = TransactionJournal::serialize(journal);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // document begins with this text. It pins the sorted member order at both levels: backupName
    // comes first, and artifactSha256 leads the payload.
    EXPECT_EQ(bytes.rfind("{\"backupName\":\".App.vornel-" + kTransactionId + ".backup\",\"expectedPayloadIdentity\":{"
                          "\"artifactSha256\":",
                          0),
              0u);
    // This is the parent identity, built with seed 1; its sixteen bytes become 32 lower-case
    // digits in array order.
    EXPECT_NE(bytes.find("\"fileId\":\"0112233445566778899aabbccddeef00\""), std::string::npos);
    // The same 64 bits read as signed: 0xFEDCBA9876543210 less 2^64 is -81985529216486896. JSON
    // integers here are signed 64-bit, so the unsigned value would be out of range.
    EXPECT_NE(bytes.find("\"volumeSerial\":-81985529216486896"), std::string::npos);
    EXPECT_NE(bytes.find("\"state\":\"targetActivated\""), std::string::npos);
    EXPECT_NE(bytes.find("Stage \xE4\xB8\xAD"), std::string::npos);

    const TransactionJournal back = TransactionJournal::parse(bytes);
    EXPECT_EQ(TransactionJournal::serialize(back), bytes);
    EXPECT_EQ(back.state, TransactionJournalState::targetActivated);
    // Reading has to undo the signed form and give back the unsigned number with its high bit set.
    EXPECT_EQ(back.parentIdentity.volumeSerial, 0xFEDCBA9876543210ull);
    EXPECT_EQ(back.stageIdentity.fileId, journal.stageIdentity.fileId);
    EXPECT_EQ(back.expectedPayloadIdentity, journal.expectedPayloadIdentity);
    EXPECT_EQ(back.originalStageParentPath, journal.originalStageParentPath);

    // The reader takes either case of hexadecimal digits in a file ID.
    std::string upper = JsonValue::parse(bytes).at("targetIdentity").at("fileId").asString();
    // Seed 3 yields 03, 14, 25 up to 7a, 8b and beyond, so there are letters for the case change
    // to act on. The cast to unsigned char is needed because toupper is undefined for negative
    // values other than EOF.
    for (char &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Changing letter case inside a string leaves the JSON canonical, so the document reaches the
    // file ID decoder. Digests are stricter: the refusal table expects an upper-case one to fail.
    const std::string upperFileId = edited([&](auto &root) { setString(member(root, "targetIdentity"), "fileId", upper); });
    EXPECT_EQ(TransactionJournal::parse(upperFileId).targetIdentity.fileId, journal.targetIdentity.fileId);
}

// Pairs each kind of damage with its message. The wording also shows which check speaks first, for
// example length before syntax.
TEST(JournalDocument, RefusesWithTheExactText)
{
    const std::string canonical = TransactionJournal::serialize(sampleJournal());
    std::string swapped = canonical; // "backupName" and "expectedPayloadIdentity" exchanged
    {
        const JsonValue::Object root = JsonValue::parse(canonical).asObject();
        std::string backup = "\"backupName\":" + JsonValue::serialize(root.at("backupName"));
        std::string payload = "\"expectedPayloadIdentity\":" + JsonValue::serialize(root.at("expectedPayloadIdentity"));
        // The tail begins after the opening brace, the first member, the comma and the second
        // member, so it starts with the comma before the third member. This holds only while these
        // two members sort first in the document.
        swapped = "{" + payload + "," + backup + canonical.substr(1 + backup.size() + 1 + payload.size());
    }
    // The same digits as kTransactionId in upper case, so letter case is the sole reason for the
    // refusal.
    const std::string notAnUuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";

    // Valid JSON of the wrong type gets the same message as broken syntax. Numbers that do not fit
    // their field do too: 4294967297 is 2^32 + 1 and would shrink to process ID 1, which looks
    // valid, and a link count of -1 would become 4294967295. The range must thus be tested before
    // narrowing.
    const struct {
        const char *label;
        // The size limit is inclusive: 65536 spaces get past it and fail as JSON, while 65537 are
        // stopped by length alone.
        std::string bytes;
        // Where the same kind of fault has two texts, the field decides. An empty package ID or
        // publisher is an "empty payload identity field", but an empty path or target name fails
        // as UTF-8. Values that are well formed yet disagree with the derived names or the
        // journal's other rules share the "authority fields" message.
        std::string message;
    } cases[] = {
        {"empty", "", "journal length rejected"},
        {"65537 bytes", std::string(65537, ' '), "journal length rejected"},
        {"65536 bytes pass the length test", std::string(65536, ' '), "journal JSON is corrupt or torn"},
        {"space after the opening brace", "{ " + canonical.substr(1), "journal is not canonical JSON"},
        {"space before the closing brace", canonical.substr(0, canonical.size() - 1) + " }", "journal is not canonical JSON"},
        {"space after a colon", std::string(canonical).insert(canonical.find(':') + 1, " "), "journal is not canonical JSON"},
        {"trailing line end", canonical + "\n", "journal is not canonical JSON"},
        {"members swapped", swapped, "journal is not canonical JSON"},
        {"top level is an array", "[]", "journal JSON is corrupt or torn"},
        {"seventeenth member", edited([](auto &r) { r["zExtra"] = JsonValue::fromInteger(1); }),
         "journal has unknown or missing fields"},
        {"missing member", edited([](auto &r) { r.erase("lockName"); }), "journal has unknown or missing fields"},
        {"extra identity member",
         edited([](auto &r) { member(r, "stageIdentity")["extra"] = JsonValue::fromBoolean(true); }),
         "journal has unknown or missing fields"},
        {"missing identity member", edited([](auto &r) { member(r, "parentIdentity").erase("volumeSerial"); }),
         "journal has unknown or missing fields"},
        {"missing payload member",
         edited([](auto &r) { member(r, "expectedPayloadIdentity").erase("payloadSealSha256"); }),
         "journal has unknown or missing fields"},
        {"state as a number", edited([](auto &r) { r["state"] = JsonValue::fromInteger(0); }),
         "journal JSON is corrupt or torn"},
        {"identity as a string", edited([](auto &r) { r["targetIdentity"] = JsonValue::fromString("x"); }),
         "journal JSON is corrupt or torn"},
        {"directory flag as an integer",
         edited([](auto &r) { member(r, "targetIdentity")["directory"] = JsonValue::fromInteger(1); }),
         "journal JSON is corrupt or torn"},
        {"process id beyond 32 bits", edited([](auto &r) { r["ownerProcessId"] = JsonValue::fromInteger(4294967297); }),
         "journal JSON is corrupt or torn"},
        {"link count beyond 32 bits",
         edited([](auto &r) { member(r, "stageIdentity")["numberOfLinks"] = JsonValue::fromInteger(-1); }),
         "journal JSON is corrupt or torn"},
        {"file ID of 31 digits",
         edited([](auto &r) { setString(member(r, "parentIdentity"), "fileId", std::string(31, '0')); }),
         "invalid journal file ID"},
        {"file ID of 33 digits",
         edited([](auto &r) { setString(member(r, "parentIdentity"), "fileId", std::string(33, '0')); }),
         "invalid journal file ID"},
        {"file ID with a non-hex pair",
         edited([](auto &r) { setString(member(r, "parentIdentity"), "fileId", std::string(30, '0') + "0g"); }),
         "invalid journal file ID"},
        {"empty package id",
         edited([](auto &r) { setString(member(r, "expectedPayloadIdentity"), "packageId", ""); }),
         "empty payload identity field"},
        {"empty publisher",
         edited([](auto &r) { setString(member(r, "expectedPayloadIdentity"), "authenticodePublisher", ""); }),
         "empty payload identity field"},
        {"upper-case digest",
         edited([](auto &r) { setString(member(r, "expectedPayloadIdentity"), "artifactSha256", std::string(64, 'A')); }),
         "invalid journal SHA-256"},
        {"short digest",
         edited([](auto &r) { setString(member(r, "expectedPayloadIdentity"), "payloadSealSha256", std::string(63, 'a')); }),
         "invalid journal SHA-256"},
        {"empty executable path",
         edited([](auto &r) { setString(member(r, "expectedPayloadIdentity"), "executableRelativePath", ""); }),
         "invalid journal UTF-8"},
        {"phase name that is no journal state", edited([](auto &r) { setString(r, "state", "rolledBack"); }),
         "unknown journal state"},
        {"upper-case transaction id", edited([&](auto &r) { setString(r, "transactionId", notAnUuid); }),
         "transaction ID must be a lowercase UUIDv4"},
        {"target name with a trailing space", edited([](auto &r) { setString(r, "targetName", "App "); }),
         "alternateDataStreamRejected: expected one Windows path component"},
        {"stage name with a stream", edited([](auto &r) { setString(r, "originalStageName", "stage:x"); }),
         "alternateDataStreamRejected: expected one Windows path component"},
        {"empty target name", edited([](auto &r) { setString(r, "targetName", ""); }), "invalid journal UTF-8"},
        {"overlong UTF-8 in a path", edited([](auto &r) { setString(r, "originalStageName", "a\xC0\xAF"); }),
         "invalid journal UTF-8"},
        {"prepared name of another transaction",
         edited([&](auto &r) { setString(r, "preparedName", ".App.vornel-" + kOtherTransactionId + ".prepared"); }),
         "journal authority fields do not match derived values"},
        {"lock name with the transaction id",
         edited([&](auto &r) { setString(r, "lockName", ".App.vornel-" + kTransactionId + ".lock"); }),
         "journal authority fields do not match derived values"},
        {"stage named like the target", edited([](auto &r) { setString(r, "originalStageName", "App"); }),
         "journal authority fields do not match derived values"},
        {"relative stage parent", edited([](auto &r) { setString(r, "originalStageParentPath", "Stage"); }),
         "journal authority fields do not match derived values"},
        {"stage parent with ..", edited([](auto &r) { setString(r, "originalStageParentPath", "C:\\a\\..\\Stage"); }),
         "journal authority fields do not match derived values"},
        {"schema version 1", edited([](auto &r) { r["schemaVersion"] = JsonValue::fromInteger(1); }),
         "journal authority fields do not match derived values"},
        {"owner process 0", edited([](auto &r) { r["ownerProcessId"] = JsonValue::fromInteger(0); }),
         "journal authority fields do not match derived values"},
        {"owner start 0", edited([](auto &r) { r["ownerProcessStartIdentity"] = JsonValue::fromInteger(0); }),
         "journal authority fields do not match derived values"},
        {"stage parent not a directory",
         edited([](auto &r) { member(r, "stageParentIdentity")["directory"] = JsonValue::fromBoolean(false); }),
         "journal authority fields do not match derived values"},
    };
    // A mismatch does not stop the loop, so one run lists all failing rows by label.
    for (const auto &c : cases)
        EXPECT_EQ(parseError(c.bytes), c.message) << c.label;
}

// A JSON object is complete only at its last brace, so no shorter piece of it can parse. Each cut
// must therefore be reported as torn, wherever it falls: inside a key, a number, an escape or a
// name.
TEST(JournalDocument, EveryCutIsCorruptOrTorn)
{
    const std::string canonical = TransactionJournal::serialize(sampleJournal());
    // Starts at 1 because empty input is refused for its length, with a different message. The
    // last cut lacks just the closing brace.
    for (std::size_t length = 1; length < canonical.size(); ++length)
        ASSERT_EQ(parseError(canonical.substr(0, length)), "journal JSON is corrupt or torn") << length;
}

// Separates paths that stand on their own from those that depend on a current drive or directory.
// "C:Stage" depends on the current directory of drive C and "\Stage" on the current drive, so both
// are refused, and a server name without a share is not enough.
TEST(JournalDocument, StageParentMustBeAnAbsoluteNormalPath)
{
    const struct {
        // Either slash, a lower-case drive letter and a trailing separator are accepted, so equal
        // folders may be spelt differently in two journals. A "." or ".." part is refused at the
        // start, middle or end.
        const char *path;
        bool accepted;
    } cases[] = {
        {"C:\\Stage", true},
        {"c:/Stage/inner", true},
        {"C:\\", true},
        {"C:\\Stage\\", true},
        {"\\\\server\\share\\Stage", true},
        {"\\\\?\\C:\\Stage", true},
        {"\\\\.\\C:\\Stage", true},
        {"Stage", false},
        {"C:Stage", false},
        {"\\Stage", false},
        {"\\\\server", false},
        {"C:\\Stage\\.", false},
        {"C:\\.\\Stage", false},
        {"C:\\Stage\\..", false},
        {"..\\Stage", false},
    };
    for (const auto &c : cases) {
        const std::string bytes = edited([&](auto &r) { setString(r, "originalStageParentPath", c.path); });
        // Only acceptance is compared; the refusal text is printed to help when a row fails.
        EXPECT_EQ(parseError(bytes) == "<parsed>", c.accepted) << c.path << ": " << parseError(bytes);
    }
}

// The writer must refuse what the reader could not take back, or a journal could be stored that
// nobody can read. Its message differs from the reader's "invalid journal UTF-8", which tells the
// two sides apart.
TEST(JournalDocument, WriterRefusesEmptyAndBrokenPaths)
{
    // The second path is a single high surrogate with no partner, which has no valid UTF-8
    // encoding.
    for (const std::u16string &path : {std::u16string(), std::u16string(1, char16_t(0xD800))}) {
        TransactionJournal journal = sampleJournal();
        journal.originalStageParentPath = path;
        try {
            TransactionJournal::serialize(journal);
            // Without this line a call that did not throw would let the test pass.
            ADD_FAILURE() << "serialised an unwritable path";
        } catch (const WindowsTransactionJournalError &e) {
            EXPECT_STREQ(e.what(), "invalid Windows Unicode path");
            EXPECT_EQ(e.category(), kJournalInvalidInput);
        }
    }
}

// Six artifact names come from the target and the ID alone, so the same inputs lead back to the
// same files.
TEST(JournalDocument, ArtifactNamesDeriveFromTargetAndTransaction)
{
    const auto names = TransactionArtifactNames::derive(u"App", kTransactionId);
    // Widens the ID one character at a time, which is correct because it is plain ASCII.
    const std::u16string t(kTransactionId.begin(), kTransactionId.end());
    EXPECT_EQ(names.targetName, u"App");
    EXPECT_EQ(names.transactionId, kTransactionId);
    EXPECT_EQ(names.preparedName, u".App.vornel-" + t + u".prepared");
    EXPECT_EQ(names.backupName, u".App.vornel-" + t + u".backup");
    EXPECT_EQ(names.journalName, u".App.vornel-" + t + u".journal.json");
    EXPECT_EQ(names.journalNextName, u".App.vornel-" + t + u".journal.json.next");
    EXPECT_EQ(names.lockNextName, u".App.vornel-" + t + u".lock.next");
    // The one name here without the transaction ID, so two transactions on the same target arrive
    // at the same lock name. The refusal table rejects a journal whose lock name includes the ID.
    EXPECT_EQ(names.lockName, u".App.vornel.lock");

    // The second ID differs from the valid one by a single digit, 169f for 469f, which makes it
    // version 1. The other rows keep a valid ID and break the target name.
    const struct {
        std::u16string target;
        std::string id;
        const char *message;
    } refused[] = {
        {u"App", "0F8FAD5B-D9CB-469F-A165-70867728950E", "transaction ID must be a lowercase UUIDv4"},
        {u"App", "0f8fad5b-d9cb-169f-a165-70867728950e", "transaction ID must be a lowercase UUIDv4"},
        {u"App.", kTransactionId, "alternateDataStreamRejected: expected one Windows path component"},
        {u"a?b", kTransactionId, "alternateDataStreamRejected: expected one Windows path component"},
        {u"..", kTransactionId, "alternateDataStreamRejected: expected one Windows path component"},
        {u"", kTransactionId, "alternateDataStreamRejected: expected one Windows path component"},
    };
    for (const auto &c : refused) {
        try {
            TransactionArtifactNames::derive(c.target, c.id);
            ADD_FAILURE() << c.message;
        } catch (const WindowsTransactionJournalError &e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// A name must be one path part and nothing more. The text starts with
// "alternateDataStreamRejected" for each bad name, even one without a colon, so it does not tell
// which rule was broken.
TEST(JournalDocument, SingleComponentRule)
{
    for (const std::u16string good : {u"App", u"a.b", u".hidden", u"\u4E2D\u6587", u"a b"})
        EXPECT_NO_THROW(requireSingleComponent(good));
    // Windows usually drops a trailing dot or space, so "a." and "a " could end up naming the same
    // file as "a"; a leading dot, as in the derived names, is fine.
    for (const std::u16string bad :
         {u"", u".", u"..", u"a\\b", u"a/b", u"a:b", u"a*", u"a?", u"a<", u"a>", u"a|", u"a\"", u"a.", u"a "}) {
        try {
            requireSingleComponent(bad);
            ADD_FAILURE() << "accepted a name that is not one component";
        } catch (const WindowsTransactionJournalError &e) {
            EXPECT_EQ(e.category(), kJournalInvalidInput);
            EXPECT_STREQ(e.what(), "alternateDataStreamRejected: expected one Windows path component");
        }
    }
}

// A step is forward when the state moves on by exactly one place or is written again unchanged.
// Skipping, going back, and the tested moves into or out of manualActionRequired are not forward.
TEST(JournalDocument, StrictForwardTransitions)
{
    using S = TransactionJournalState;
    const struct {
        S from;
        S to;
        bool forward;
    } cases[] = {
        {S::prepared, S::prepared, true},
        {S::prepared, S::backupCreated, true},
        {S::backupCreated, S::targetActivated, true},
        {S::targetActivated, S::completed, true},
        {S::completed, S::completed, true},
        {S::prepared, S::targetActivated, false},
        {S::backupCreated, S::prepared, false},
        {S::completed, S::manualActionRequired, false},
        {S::targetActivated, S::manualActionRequired, false},
        {S::manualActionRequired, S::completed, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(isStrictForwardOf(sampleJournal(c.from), sampleJournal(c.to)), c.forward)
            << int(c.from) << " -> " << int(c.to);
    }

    // The state change alone, prepared to backupCreated, would be allowed, so the refusal below
    // can come only from the attribute bit.
    TransactionJournal other = sampleJournal(S::backupCreated);
    other.targetIdentity.attributes ^= 0x1; // any other field, even one identity comparison ignores
    EXPECT_FALSE(isStrictForwardOf(sampleJournal(), other));
    EXPECT_FALSE(equalsApartFromState(sampleJournal(), other));
    // This pair runs backwards and is still equal, because the comparison leaves out the state
    // without judging its direction.
    EXPECT_TRUE(equalsApartFromState(sampleJournal(S::completed), sampleJournal(S::prepared)));
}

// Bytes count as a torn write only if they are a shortened copy of the current document or of its
// successor. Length alone proves nothing: the content must match up to the cut.
TEST(JournalDocument, TornWritesAreProperPrefixesOfThisOrTheNextState)
{
    using S = TransactionJournalState;
    const TransactionJournal current = sampleJournal(S::backupCreated);
    const std::string next = TransactionJournal::serialize(sampleJournal(S::targetActivated));
    const std::string same = TransactionJournal::serialize(current);
    // Includes length 0, so an empty file also counts as an interrupted write.
    for (std::size_t length = 0; length < next.size(); ++length)
        ASSERT_TRUE(isTornWriteOf(current, std::string_view(next).substr(0, length))) << length;
    EXPECT_TRUE(isTornWriteOf(current, same.substr(0, same.size() - 1)));
    // Complete documents are not torn, whichever of the two states they hold.
    EXPECT_FALSE(isTornWriteOf(current, next));
    EXPECT_FALSE(isTornWriteOf(current, same));

    std::string changed = next.substr(0, next.size() / 2);
    // Flips one bit a quarter of the way into the document. The piece is still short enough to be
    // torn but no longer matches either candidate.
    changed[changed.size() / 2] ^= 0x01;
    EXPECT_FALSE(isTornWriteOf(current, changed));

    // Two states ahead is no interrupted write of this journal.
    const std::string skipped = TransactionJournal::serialize(sampleJournal(S::completed));
    // The searched text is 9 characters long, so this is the index of the state's first letter.
    // Everything before it is the same for all states, and a shorter cut would fit any of them.
    // Three more letters, "com", rule out backupCreated and targetActivated. The offset also holds
    // for the manualActionRequired document below.
    const std::size_t stateAt = skipped.find("\"state\":\"") + 9;
    EXPECT_FALSE(isTornWriteOf(current, std::string_view(skipped).substr(0, stateAt + 3)));
    // The same bytes are accepted one state later, where completed is the direct successor.
    EXPECT_TRUE(isTornWriteOf(sampleJournal(S::targetActivated), std::string_view(skipped).substr(0, stateAt + 3)));
    // completed has no successor.
    EXPECT_FALSE(isTornWriteOf(sampleJournal(S::completed),
                               TransactionJournal::serialize(sampleJournal(S::manualActionRequired)).substr(0, stateAt + 3)));
}

// Checks the payload reader apart from a whole journal, then the two sets of names. The phase
// names are wider than the journal states: rolledBack counts here, yet as a journal's state it is
// refused.
TEST(JournalDocument, PayloadIdentityReaderAndPhaseNames)
{
    const ExpectedPayloadIdentity payload = sampleJournal().expectedPayloadIdentity;
    EXPECT_EQ(ExpectedPayloadIdentity::fromJson(payload.toJson()), payload);
    ExpectedPayloadIdentity changed = payload;
    changed.executableRelativePath += u"x";
    EXPECT_FALSE(changed == payload);

    try {
        // The wrong JSON type must surface as a journal error; a plain JsonError would not be
        // caught here.
        ExpectedPayloadIdentity::fromJson(JsonValue::fromInteger(1));
        ADD_FAILURE() << "read a payload identity from an integer";
    } catch (const WindowsTransactionJournalError &e) {
        EXPECT_STREQ(e.what(), "journal JSON is corrupt or torn");
    }

    // Each accepted name adds 1. A total below 8 shows that a name was refused, but not which.
    int phases = 0;
    for (const char *name : {"prepared", "backupCreated", "targetActivated", "managerStarted", "verificationPending",
                             "completed", "rolledBack", "manualActionRequired"})
        phases += isTransactionPhaseName(name);
    EXPECT_EQ(phases, 8);
    EXPECT_FALSE(isTransactionPhaseName("preparing"));
    // A number cast straight into the enum still yields a name, the one that asks for manual
    // action, and not an error or empty text.
    EXPECT_EQ(journalStateName(static_cast<TransactionJournalState>(9)), "manualActionRequired");
}
