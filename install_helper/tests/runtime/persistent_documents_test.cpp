#include "runtime/install_contracts.h"
#include "runtime/install_identity_texts.h"
#include "runtime/json_value.h"
#include "runtime/persistent_transaction_record.h"
#include "tests/runtime/support/persistent_fixtures.h"

#include "tests/runtime/support/error_text.h"

#include <gtest/gtest.h>

#include <functional>

using namespace vornel::helper;
using namespace vornel::helper::test;
using vornel::runtime::internal::computeSha256Hex;
using vornel::runtime::internal::JsonValue;

namespace {

// The record's JSON with one member replaced by raw text.
std::string withMember(const std::string &bytes, const std::string &key, const JsonValue &value)
{
    auto object = JsonValue::parse(bytes).asObject();
    object[key] = value;
    return JsonValue::serialize(JsonValue::fromObject(object));
}

} // namespace

TEST(PersistentTransactionRecord, CanonicalRoundTrip)
{
    const PersistentTransactionRecord record = sampleRecord();
    const std::string bytes = record.serialize();
    EXPECT_EQ(bytes.rfind("{\"callerProcessId\":77,\"callerProcessStartIdentity\":133500000000000001,", 0), 0u);
    EXPECT_NE(bytes.find("\"targetPathHint\":\"C:\\\\Program Files\\\\App\",\"transactionId\""), std::string::npos);
    EXPECT_EQ(PersistentTransactionRecord::parse(bytes), record);

    // Terminal states with every relaunch state they allow.
    PersistentTransactionRecord rolledBack = record;
    rolledBack.recordState = "rolledBack";
    rolledBack.verifiedOutcome = "oldTarget";
    for (const char *relaunch : {"notRequested", "launchPending", "launchAttempting", "launched", "launchFailed"}) {
        rolledBack.relaunchState = relaunch;
        EXPECT_EQ(PersistentTransactionRecord::parse(rolledBack.serialize()), rolledBack) << relaunch;
    }
}

TEST(PersistentTransactionRecord, WriterRefusalsInOrder)
{
    using Change = std::function<void(PersistentTransactionRecord &)>;
    const struct {
        const char *name;
        Change change;
        const char *error;
    } cases[] = {
        {"schema", [](auto &r) { r.schemaVersion = 2; }, "persistent transaction record is invalid"},
        {"upper-case id", [](auto &r) { r.transactionId = "0F8FAD5B-D9CB-469F-A165-70867728950E"; },
         "persistent transaction record is invalid"},
        {"empty policy", [](auto &r) { r.policyId.clear(); }, "persistent transaction record is invalid"},
        {"pid 0", [](auto &r) { r.callerProcessId = 0; }, "persistent transaction record is invalid"},
        {"pid 2^32", [](auto &r) { r.callerProcessId = 4294967296ULL; }, "persistent transaction record is invalid"},
        {"start 0", [](auto &r) { r.callerProcessStartIdentity = 0; }, "persistent transaction record is invalid"},
        {"start negative", [](auto &r) { r.executorProcessStartIdentity = -5; },
         "persistent transaction record is invalid"},
        {"nonce 42", [](auto &r) { r.recoveryReadyNonce.pop_back(); }, "persistent transaction record is invalid"},
        {"unknown state", [](auto &r) { r.recordState = "done"; }, "persistent transaction record is invalid"},
        {"outcome", [](auto &r) { r.verifiedOutcome = "newTarget"; },
         "persistent transaction outcome binding is invalid"},
        {"manual with outcome",
         [](auto &r) {
             r.recordState = "manualActionRequired";
             r.verifiedOutcome = "oldTarget";
         },
         "persistent transaction outcome binding is invalid"},
        {"completed not requested",
         [](auto &r) {
             r.recordState = "completed";
             r.verifiedOutcome = "newTarget";
         },
         "persistent transaction relaunch binding is invalid"},
        {"prepared launched",
         [](auto &r) {
             r.recordState = "prepared";
             r.relaunchState = "launched";
         },
         "persistent transaction relaunch binding is invalid"},
        {"cancelling launched",
         [](auto &r) {
             r.recordState = "cancelling";
             r.relaunchState = "launchAttempting";
         },
         "persistent transaction relaunch binding is invalid"},
        {"journal missing", [](auto &r) { r.journalCanonical.clear(); },
         "persistent transaction journal binding is missing"},
        {"journal digest", [](auto &r) { r.journalSha256 = std::string(64, 'f'); },
         "persistent transaction journal binding is invalid"},
        {"target name case", [](auto &r) { r.targetPathHint = u"C:\\Program Files\\app"; },
         "persistent transaction journal binding is invalid"},
        {"journal owner",
         [](auto &r) {
             r.executorProcessId = 4243;
         },
         "persistent transaction journal binding is invalid"},
    };
    for (const auto &c : cases) {
        PersistentTransactionRecord record = sampleRecord();
        c.change(record);
        EXPECT_EQ(errorOf([&] { record.serialize(); }), c.error) << c.name;
    }
    // A journal of another transaction.
    PersistentTransactionRecord other = sampleRecord();
    other.journalCanonical = journalFor("7c9e6679-7425-40de-944b-e07fc1f90ae7", 4242, 133500000000000000, u"App");
    other.journalSha256 = computeSha256Hex(other.journalCanonical);
    EXPECT_EQ(errorOf([&] { other.serialize(); }), "persistent transaction journal binding is invalid");
    // Process ID 4,294,967,295 is the largest accepted.
    PersistentTransactionRecord largest = sampleRecord();
    largest.callerProcessId = 4294967295ULL;
    EXPECT_EQ(PersistentTransactionRecord::parse(largest.serialize()).callerProcessId, 4294967295ULL);
    // A relaunch decided while only the old tree's removal is left.
    for (const char *state : {"commitAccepted", "completedCleanupPending"}) {
        PersistentTransactionRecord committed = sampleRecord();
        committed.recordState = state;
        committed.verifiedOutcome = committed.recordState == "commitAccepted" ? "none" : "newTarget";
        committed.relaunchState = "launched";
        EXPECT_EQ(PersistentTransactionRecord::parse(committed.serialize()).relaunchState, "launched") << state;
    }
}

TEST(PersistentTransactionRecord, ReaderRefusals)
{
    const std::string bytes = sampleRecord().serialize();
    auto object = JsonValue::parse(bytes).asObject();
    auto extra = object;
    extra["zz"] = JsonValue::fromInteger(1);
    auto missing = object;
    missing.erase("policyId");
    std::string spaced = bytes;
    spaced.insert(1, " ");
    std::string padded = bytes;
    padded.append(kMaxPersistentRecordBytes - bytes.size(), ' ');
    const struct {
        const char *name;
        std::string input;
        const char *error;
    } cases[] = {
        {"empty", "", "persistent transaction record length is invalid"},
        {"too long", padded + " ", "persistent transaction record length is invalid"},
        // At the limit the length passes and the white space is what fails.
        {"at limit", padded, "persistent transaction record is not canonical JSON"},
        {"white space", spaced, "persistent transaction record is not canonical JSON"},
        {"not JSON", "{", "persistent transaction record is corrupt"},
        {"extra key", JsonValue::serialize(JsonValue::fromObject(extra)),
         "persistent transaction record fields are invalid"},
        {"missing key", JsonValue::serialize(JsonValue::fromObject(missing)),
         "persistent transaction record fields are invalid"},
        {"string for integer", withMember(bytes, "callerProcessId", JsonValue::fromString("77")),
         "persistent transaction record is corrupt"},
        {"negative pid", withMember(bytes, "callerProcessId", JsonValue::fromInteger(-1)),
         "persistent transaction record is invalid"},
        {"journal digest", withMember(bytes, "journalSha256", JsonValue::fromString(std::string(64, '0'))),
         "persistent transaction journal binding is invalid"},
        {"journal not a journal", withMember(bytes, "journalCanonical", JsonValue::fromString("{}")),
         "persistent transaction record is corrupt"},
        {"path hint", withMember(bytes, "targetPathHint", JsonValue::fromString("C:\\a\\..\\App")),
         "persistent target path hint is invalid"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(errorOf([&] { PersistentTransactionRecord::parse(c.input); }), c.error) << c.name;
}

TEST(PersistentTransactionRecord, TargetPathRule)
{
    const struct {
        std::u16string path;
        bool accepted;
    } cases[] = {
        {u"C:\\Program Files\\App", true},
        {u"\\\\server\\share\\apps\\App", true},
        {u"\\\\?\\C:\\Apps\\App", true},
        {u"C:/Program Files/App", true},
        {u"C:\\Program Files\\App\\", false},
        {u"C:App", false},
        {u"C:", false},
        {u"C:\\a\\..\\App", false},
        {u"C:\\a\\.\\App", false},
        {u"C:\\a\\\\App", false},
        {u"\\Program Files\\App", false},
        {u"Program Files\\App", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(isPersistentTargetPath(c.path), c.accepted) << std::string(c.path.begin(), c.path.end());
    EXPECT_EQ(errorOf([] { readTargetPathHint(""); }), "persistent target path hint is invalid");
    EXPECT_EQ(errorOf([] { readTargetPathHint("C:\\\xff"); }), "persistent target path hint is invalid");
}

TEST(PersistentTransactionRecord, ConversionsAndIds)
{
    EXPECT_EQ(errorOf([] { persistentUtf8ToWide(""); }), "persistent UTF-8 value is invalid");
    EXPECT_EQ(errorOf([] { persistentUtf8ToWide("\xc0\xaf"); }), "persistent UTF-8 value is invalid");
    EXPECT_EQ(persistentUtf8ToWide("ab\xe4\xb8\xad"), u"ab\u4e2d");
    EXPECT_EQ(errorOf([] { persistentWideToUtf8(u""); }), "persistent path is invalid");
    EXPECT_EQ(errorOf([] { persistentWideToUtf8(std::u16string(1, char16_t(0xD800))); }),
              "persistent path is invalid UTF-16");
    EXPECT_EQ(errorOf([] { requireTransactionId("0f8fad5b-d9cb-369f-a165-70867728950e"); }),
              "transaction ID is invalid");
    EXPECT_EQ(errorOf([] { requireTransactionId(kPersistentTransactionId); }), "no error");
}

TEST(ResolverClaimRecord, RoundTripAndRefusals)
{
    const ResolverClaimRecord claim = sampleClaim();
    const std::string bytes = claim.serialize();
    EXPECT_EQ(bytes,
              "{\"callerProcessId\":77,\"callerProcessStartIdentity\":133500000000000001,\"claimNonce\":\""
                  + std::string(43, 'C')
                  + "\",\"resolverProcessId\":4242,\"resolverProcessStartIdentity\":133500000000000000,"
                    "\"schemaVersion\":1,\"state\":\"claimed\",\"transactionId\":\""
                  + kPersistentTransactionId + "\"}");
    EXPECT_EQ(ResolverClaimRecord::parse(bytes), claim);

    auto extra = JsonValue::parse(bytes).asObject();
    extra["unknown"] = JsonValue::fromInteger(1);
    std::string padded = bytes;
    padded.append(kMaxResolverClaimBytes - bytes.size(), ' ');
    const struct {
        const char *name;
        std::string input;
        const char *error;
    } cases[] = {
        {"at limit", padded, "persistent resolver claim is not canonical JSON"},
        {"too long", padded + " ", "persistent resolver claim length is invalid"},
        {"unknown key", JsonValue::serialize(JsonValue::fromObject(extra)),
         "persistent transaction record fields are invalid"},
        {"state", withMember(bytes, "state", JsonValue::fromString("released")),
         "persistent resolver claim is invalid"},
        {"nonce type", withMember(bytes, "claimNonce", JsonValue::fromInteger(1)),
         "persistent resolver claim is corrupt"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(errorOf([&] { ResolverClaimRecord::parse(c.input); }), c.error) << c.name;
    ResolverClaimRecord zero = claim;
    zero.resolverProcessStartIdentity = 0;
    EXPECT_EQ(errorOf([&] { zero.serialize(); }), "persistent resolver claim is invalid");
}

TEST(ResolverClaimRecord, Decision)
{
    const ResolverClaimRecord mine = sampleClaim();
    ResolverClaimRecord other = mine;
    other.claimNonce = std::string(43, 'D');
    other.resolverProcessId = 99;
    ResolverClaimRecord consumed = other;
    consumed.state = "consumed";
    ResolverClaimRecord foreign = other;
    foreign.transactionId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    const struct {
        const char *name;
        std::optional<ResolverClaimRecord> stored;
        bool alive;
        ResolverClaimOutcome outcome;
    } cases[] = {
        {"none", std::nullopt, true, ResolverClaimOutcome::held},
        {"same", mine, true, ResolverClaimOutcome::held},
        {"other alive", other, true, ResolverClaimOutcome::heldByAnotherResolver},
        {"other gone", other, false, ResolverClaimOutcome::held},
        {"consumed", consumed, false, ResolverClaimOutcome::alreadyConsumed},
    };
    for (const auto &c : cases)
        EXPECT_EQ(decideResolverClaim(c.stored, mine, c.alive), c.outcome) << c.name;
    EXPECT_EQ(errorOf([&] { decideResolverClaim(foreign, mine, false); }),
              "persistent resolver claim transaction changed");
    ResolverClaimRecord invalid = mine;
    invalid.claimNonce = "short";
    EXPECT_EQ(errorOf([&] { decideResolverClaim(std::nullopt, invalid, false); }),
              "persistent resolver claim is invalid");
}

TEST(PersistentNames, MutexAndIndexDigests)
{
    const PersistentTransactionRecord record = sampleRecord();
    EXPECT_EQ(resolverClaimDigestInput(record),
              "resolver-claim-v1\npolicy.main\ncom.zuvi.velmira\n" + kPersistentTransactionId + "\n" + kReadyNonce);
    const std::string digest = computeSha256Hex(resolverClaimDigestInput(record));
    EXPECT_EQ(resolverClaimMutexName(digest, false), "Global\\Vornel-ResolverClaim-" + digest);
    EXPECT_EQ(resolverClaimMutexName(digest, true), "Local\\Vornel-PortableResolverClaim-" + digest);
    EXPECT_EQ(persistentIndexDigestInput("p", "q", "r"), "p\nq\nr");
}

TEST(UninstallRecordText, LengthPrefixedFields)
{
    EXPECT_EQ(buildUninstallRecordText("64", "{App}", "c:\\program files\\app", "x"),
              "vornel-uninstall-record-v12:645:{App}20:c:\\program files\\app1:x");
    EXPECT_EQ(buildUninstallRecordText("32", "\xe4\xb8\xad", "c:\\a", "com.zuvi.velmira"),
              "vornel-uninstall-record-v12:323:\xe4\xb8\xad" "4:c:\\a16:com.zuvi.velmira");
}

TEST(InstallIdentityMarker, Check)
{
    const std::string good = "{\"packageId\":\"com.zuvi.velmira\",\"schemaVersion\":1}";
    EXPECT_EQ(errorOf([&] { checkInstallIdentityMarker(good, "com.zuvi.velmira"); }), "no error");
    const char *mismatched[] = {
        "{\"packageId\":\"com.zuvi.other\",\"schemaVersion\":1}",
        "{\"packageId\":\"com.zuvi.velmira\",\"schemaVersion\":2}",
        "{\"packageId\":\"com.zuvi.velmira\",\"schemaVersion\":\"1\"}",
        "{\"packageId\":\"com.zuvi.velmira\",\"schemaVersion\":1,\"x\":1}",
        "{\"schemaVersion\":1,\"packageId\":\"com.zuvi.velmira\"}",
        "{\"packageId\":\"com.zuvi.velmira\",\"schemaVersion\":1}\n",
        "[1,2]",
    };
    for (const char *marker : mismatched)
        EXPECT_EQ(errorOf([&] { checkInstallIdentityMarker(marker, "com.zuvi.velmira"); }),
                  "installed target identity marker mismatch")
            << marker;
    // A malformed document keeps the reader's own error.
    EXPECT_EQ(errorOf([] { checkInstallIdentityMarker("[", "x"); }), "Unexpected end of JSON input.");
}
