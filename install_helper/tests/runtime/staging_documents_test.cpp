// The documents of the staged payload: the stage provenance file, the
// restage control record, the payload seal, and the streaming SHA-256 they
// are digested with.

#include "runtime/archive_restage_error.h"
#include "runtime/crypto.h"
#include "runtime/payload_seal.h"
#include "runtime/restage_control_record.h"
#include "runtime/sha256_stream.h"
#include "runtime/stage_provenance_document.h"

#include <gtest/gtest.h>

#include <string>

using namespace vornel::runtime::internal;

namespace {

// A lower-case version 4 UUID: the third group starts with 4. Tests below change that digit or the
// letter case to get a refused nonce.
const std::string kNonce = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kTransactionId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// The three digests differ so that a mix-up of artifact, descriptor and file digest shows in the
// compared bytes.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');
const std::string kDigestC(64, 'c');

// Writes the canonical form by hand, with keys in alphabetical order and no spaces, so the
// expected bytes do not depend on the serializer under test. The schema is inserted as raw JSON,
// which lets a case pass a quoted "1" to get a wrong type.
std::string provenanceText(const std::string &entries, const std::string &nonce = kNonce,
                           const std::string &descriptor = kDigestB, const std::string &schema = "1")
{
    return R"({"artifactSha256":")" + kDigestA + R"(","descriptorSha256":")" + descriptor + R"(","entries":[)" + entries
        + R"(],"nonce":")" + nonce + R"(","packageId":"com.zuvi.velmira","schemaVersion":)" + schema + "}";
}

// The path goes in without escaping, so a caller that wants a backslash must pass it already
// escaped for JSON.
std::string fileEntry(const std::string &path, const std::string &length = "3")
{
    return R"({"kind":"file","length":)" + length + R"(,"path":")" + path + R"(","sha256":")" + kDigestC + R"("})";
}

// The extra text is appended as raw JSON after the path and has to bring its own leading comma.
std::string directoryEntry(const std::string &path, const std::string &extra = "")
{
    return R"({"kind":"directory","length":0,"path":")" + path + "\"" + extra + "}";
}

// Reads with nonce binding switched on. The default root name matches kNonce, so a document with
// that nonce passes the binding and only its own content can be refused.
std::string refusalOf(const std::string &bytes, const std::string &rootName = "vornel_stage_" + kNonce)
{
    try {
        readStageProvenanceBytes(bytes, true, rootName);
    } catch (const std::exception &error) {
        return error.what();
    }
    return "accepted";
}

} // namespace

TEST(StageProvenanceDocument, CanonicalNonceBoundDocumentRoundTrips)
{
    // "-" sorts before "/", so "bin-x" comes between "bin" and "bin/app.exe".
    const std::string bytes = provenanceText(directoryEntry("bin") + "," + fileEntry("bin-x") + ","
                                             + fileEntry("bin/app.exe") + ","
                                             + R"({"kind":"symlink","length":0,"path":"link","target":"bin/app.exe"})");
    // The root is given as a full path here, and only its last component has to carry the nonce.
    const StageProvenance provenance = readStageProvenanceBytes(bytes, true, "C:\\Stages\\vornel_stage_" + kNonce);
    // ASSERT protects the indexed reads that follow.
    ASSERT_EQ(provenance.entries.size(), 4u);
    EXPECT_EQ(provenance.entries[2], (StageInventoryEntry{"bin/app.exe", "file", 3, kDigestC, ""}));
    EXPECT_EQ(provenance.entries[3].target, "bin/app.exe");
    // Reading and writing again must give the same bytes, which is what canonical means for this
    // document.
    EXPECT_EQ(JsonValue::serialize(serializeStageProvenance(provenance)), bytes);
    // A stage with nothing but its provenance file.
    EXPECT_EQ(refusalOf(provenanceText("")), "accepted");
    // Without nonce binding, any root name passes.
    EXPECT_NO_THROW(readStageProvenanceBytes(provenanceText(""), false, "elsewhere"));
}

TEST(StageProvenanceDocument, RefusalsCarryTheirTexts)
{
    const std::string notBound = "Stage provenance marker is not canonical or nonce-bound.";
    const std::string badPath = "Invalid provenance path.";
    const std::string notSorted = "Stage provenance entries are not unique and sorted.";
    // A well-formed nonce, so the two mismatch rows fail on the binding and not on the identity
    // check.
    const std::string otherNonce = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    const struct {
        std::string bytes;
        // Rows with an empty root name could not pass the nonce binding, yet they expect a more
        // specific text. This fixes the order of checks: schema, identity and entry rules are
        // reported before the binding.
        std::string rootName;
        // The substr(19) row cuts off the opening brace, the first key, its colon and the opening
        // quote, 19 characters, and puts them back with one space added, so only the spacing is
        // wrong. In the sorting rows a parent directory after its child is refused, and so is a
        // repeated path.
        std::string expected;
    } cases[] = {
        {provenanceText(""), "vornel_stage_" + otherNonce, notBound},
        {provenanceText("", otherNonce), "vornel_stage_" + kNonce, notBound},
        {provenanceText("") + " ", "vornel_stage_" + kNonce, notBound},
        {R"({ "artifactSha256":")" + provenanceText("").substr(19), "vornel_stage_" + kNonce, notBound},
        // Members out of key order still parse, but are not canonical.
        {R"({"schemaVersion":1,"artifactSha256":")" + kDigestA + R"(","descriptorSha256":")" + kDigestB
             + R"(","entries":[],"nonce":")" + kNonce + R"(","packageId":"p"})",
         "vornel_stage_" + kNonce, notBound},
        // The schema is checked before anything else is read.
        {R"({"schemaVersion":2})", "", "Unsupported stage provenance schema."},
        {provenanceText("", kNonce, std::string(63, 'b') + "B"), "", "Stage provenance identity is invalid."},
        {provenanceText("", "0f8fad5b-d9cb-169f-a165-70867728950e"), "", "Stage provenance identity is invalid."},
        {provenanceText(fileEntry("a/b") + "," + directoryEntry("a")), "", notSorted},
        {provenanceText(fileEntry("a") + "," + fileEntry("a")), "", notSorted},
        {provenanceText(R"({"kind":"directory","length":1,"path":"d"})"), "", "Stage provenance directory entry is invalid."},
        {provenanceText(directoryEntry("d", R"(,"sha256":")" + kDigestC + "\"")), "", "Stage provenance directory entry is invalid."},
        {provenanceText(fileEntry("f", "-1")), "", "Stage provenance file entry is invalid."},
        {provenanceText(R"({"kind":"symlink","length":0,"path":"l","target":"../x"})"), "", "Invalid symlink target."},
        {provenanceText(R"({"kind":"fifo","length":0,"path":"p"})"), "", "Unsupported stage provenance entry."},
        {provenanceText(R"({"kind":"file","length":0,"path":"f"})"), "", "Missing JSON key: sha256"},
        {provenanceText("", kNonce, kDigestB, "\"1\""), "", "Expected JSON integer."},
    };
    for (const auto &c : cases)
        EXPECT_EQ(refusalOf(c.bytes, c.rootName), c.expected) << c.bytes;

    // Covers dot and empty segments, a leading and a trailing slash, a drive prefix, a backslash,
    // a parent reference and the empty path. The raw literal holds two backslashes, which JSON
    // reads as one.
    for (const std::string path : {"a/./b", "a//b", "/a", "a/", "C:x", R"(a\\b)", "..", ""})
        EXPECT_EQ(refusalOf(provenanceText(fileEntry(path))), badPath) << path;
}

TEST(RestageControlRecord, SerializesCanonicallyAndParsesBack)
{
    // The initialiser takes the descriptor digest before the artifact digest, the reverse of their
    // order in the JSON. Both are strings, so a swap would compile; the distinct digests make the
    // byte comparison catch it.
    RestageControlRecord record{kTransactionId, kNonce, "com.zuvi.velmira", kDigestB, kDigestA,
                                std::string(kAuthorityPortableExactCaller)};
    const std::string bytes = record.serialize();
    // The schema version is written although the record is not given one, and the keys come out in
    // alphabetical order.
    EXPECT_EQ(bytes, R"({"artifactSha256":")" + kDigestA + R"(","authority":"portableExactCaller","descriptorSha256":")"
                         + kDigestB + R"(","nonce":")" + kNonce
                         + R"(","packageId":"com.zuvi.velmira","schemaVersion":1,"transactionId":")" + kTransactionId
                         + R"("})");
    const RestageControlRecord back = RestageControlRecord::parse(bytes);
    EXPECT_EQ(back.serialize(), bytes);
    EXPECT_EQ(back.authority, "portableExactCaller");

    // The control record is named after the transaction, the archive copy and the stage root after
    // the nonce. The root name has the same form that the provenance reader expects when it checks
    // the binding.
    EXPECT_EQ(restageControlName(kTransactionId), u".vornel-7c9e6679-7425-40de-944b-e07fc1f90ae7.restage.json");
    EXPECT_EQ(restageArchiveCopyName(kNonce), u".vornel-restage-0f8fad5b-d9cb-469f-a165-70867728950e.zip");
    EXPECT_EQ(restageRootName(kNonce), u"vornel_stage_0f8fad5b-d9cb-469f-a165-70867728950e");
}

TEST(RestageControlRecord, RefusesAnythingButTheCanonicalBoundRecord)
{
    RestageControlRecord record{kTransactionId, kNonce, "pkg", kDigestB, kDigestA,
                                std::string(kAuthorityInstallerProtected)};
    const std::string good = record.serialize();
    const std::string notCanonical = "restage control record is not canonical schema v1";
    const std::string badBinding = "restage control authority binding is invalid";
    // Works on a fresh copy of the good record and changes the first match only. The searched text
    // must occur in it, otherwise std::string::replace throws out_of_range.
    auto replaced = [&](const std::string &from, const std::string &to) {
        std::string s = good;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    // Refusals come in three stages. A wrong shape or spelling is "not canonical", a member of the
    // wrong type gives the JSON error, and a well-formed record with unacceptable values fails the
    // binding. The "extra" key is inserted at its alphabetical place, so only its being unknown
    // can cause the refusal.
    const struct {
        std::string bytes;
        std::string expected;
    } cases[] = {
        {replaced("\"authority\":", "\"authority\": "), notCanonical},
        {replaced("\"schemaVersion\":1", "\"schemaVersion\":2"), notCanonical},
        {replaced("\"nonce\"", "\"extra\":0,\"nonce\""), notCanonical},
        {replaced(",\"packageId\":\"pkg\"", ""), notCanonical},
        {good + "\n", notCanonical},
        {"[]", notCanonical},
        {replaced("\"packageId\":\"pkg\"", "\"packageId\":7"), "Expected JSON string."},
        {replaced("installerProtected", "installer"), badBinding},
        {replaced("\"packageId\":\"pkg\"", "\"packageId\":\"\""), badBinding},
        {replaced(kNonce, "0F8FAD5B-D9CB-469F-A165-70867728950E"), badBinding},
    };
    for (const auto &c : cases) {
        try {
            RestageControlRecord::parse(c.bytes);
            // Records a failure without ending the test, so the remaining rows still run.
            ADD_FAILURE() << "accepted " << c.bytes;
        } catch (const std::exception &error) {
            EXPECT_EQ(error.what(), c.expected) << c.bytes;
        }
    }
}

TEST(PayloadSeal, DocumentOrderBytesAndDigest)
{
    const auto sha = gcryptSha256Stream();
    // Listed out of order on purpose, to show that the seal sorts them itself.
    std::vector<StageInventoryEntry> entries = {
        {"d/x", "file", 2, kDigestC, ""}, {"a", "file", 0, kDigestA, ""}, {"B", "directory", 0, "", ""},
        {"a/b", "directory", 0, "", ""},  {"a-b", "file", 1, kDigestB, ""}, {"d", "directory", 0, "", ""},
    };
    const PayloadSeal seal = buildPayloadSeal("pkg", kDigestB, kDigestA, entries, 67108864, sha);
    std::vector<std::string> order;
    for (const auto &e : seal.entries)
        order.push_back(e.path);
    // Paths sort by byte value: "B" is 0x42 and comes before "a" at 0x61, and "-" at 0x2D comes
    // before "/" at 0x2F, which puts "a-b" ahead of "a/b".
    EXPECT_EQ(order, (std::vector<std::string>{"B", "a", "a-b", "a/b", "d", "d/x"}));

    // Takes the sorted entries from the seal, not the unsorted input, so that the text can match
    // the one that was digested.
    const std::string document = serializePayloadSealDocument("pkg", kDigestB, kDigestA, seal.entries);
    const std::string head = R"({"artifactSha256":")" + kDigestA + R"(","descriptorSha256":")" + kDigestB
        + R"(","entries":[{"kind":"directory","length":0,"path":"B"},{"kind":"file","length":0,"path":"a","sha256":")";
    const std::string tail = R"("}],"packageId":"pkg","schemaVersion":1})";
    // A directory entry has no digest member.
    EXPECT_EQ(document.substr(0, head.size()), head);
    EXPECT_EQ(document.substr(document.size() - tail.size()), tail);
    // The seal digest is the SHA-256 of exactly this text, checked here against the one-shot hash
    // function.
    EXPECT_EQ(seal.sealSha256, computeSha256Hex(document));

    // Same tree, same digest; one changed file digest changes it.
    EXPECT_EQ(buildPayloadSeal("pkg", kDigestB, kDigestA, entries, 67108864, sha).sealSha256, seal.sealSha256);
    // Building does not reorder the caller's list, so index 0 is still the file "d/x". Changing a
    // digest on a directory would not be a fair test, as directories are written without one.
    entries[0].sha256 = kDigestB;
    EXPECT_NE(buildPayloadSeal("pkg", kDigestB, kDigestA, entries, 67108864, sha).sealSha256, seal.sealSha256);
}

TEST(PayloadSeal, ByteBudgetIsCheckedBeforeAndAfterBuilding)
{
    const auto sha = gcryptSha256Stream();
    // Catches only the restage error, so a failure of another kind is not mistaken for a budget
    // refusal.
    const auto refusal = [&](const std::vector<StageInventoryEntry> &entries, std::uint64_t limit) -> std::string {
        try {
            buildPayloadSeal("pkg", kDigestB, kDigestA, entries, limit, sha);
            return "accepted";
        } catch (const WindowsArchiveRestageError &error) {
            return error.what();
        }
    };
    // One byte below the fixed share, so even an empty entry list cannot fit.
    EXPECT_EQ(refusal({}, 511), "payload seal byte limit exceeded");
    // 512 fixed + 3 strings of (2 + 3), (2 + 64), (2 + 64) bytes.
    EXPECT_EQ(refusal({}, 512 + 5 + 66 + 66), "accepted");
    // The limit is inclusive: 649 passes and 648 does not. The real document is only 220 bytes
    // long here, so it is the calculated size that decides.
    EXPECT_EQ(refusal({}, 512 + 5 + 66 + 66 - 1), "payload seal byte limit exceeded");
    // Control bytes count six, quotes and backslashes two.
    const std::vector<StageInventoryEntry> awkward = {{"\x01\"\\", "directory", 0, "", ""}};
    // The entry adds 256 fixed bytes, 12 for the path (two quotes, six for the control byte, two
    // each for the quote and the backslash) and 11 for the quoted word "directory", which makes
    // 928 in total. The empty digest and target add nothing.
    const std::uint64_t exact = 512 + 5 + 66 + 66 + 256 + (2 + 6 + 2 + 2) + (2 + 9);
    EXPECT_EQ(refusal(awkward, exact), "accepted");
    EXPECT_EQ(refusal(awkward, exact - 1), "payload seal byte limit exceeded");
}

TEST(Sha256Stream, PiecesGiveTheWholeDigestAndFinishOnce)
{
    const std::string data(200000, 'q');
    // The first call returns a factory and the second one makes the hasher.
    auto hasher = gcryptSha256Stream()();
    hasher->update(std::string_view(data).substr(0, 1));
    // The pieces are 1, 65535 and 134464 bytes. The single leading byte puts the second piece out
    // of step with the 64-byte blocks of SHA-256, so leftover bytes must carry over between
    // updates.
    hasher->update(std::string_view(data).substr(1, 65535));
    hasher->update(std::string_view(data).substr(65536));
    EXPECT_EQ(hexEncodeLower(hasher->finish()), computeSha256Hex(data));
    // A hasher is good for one digest; a second finish throws instead of returning a wrong value.
    EXPECT_THROW(hasher->finish(), std::runtime_error);
    EXPECT_EQ(sha256HexWith(gcryptSha256Stream(), ""), computeSha256Hex(""));
    // The length is given because the literal begins with a NUL. The bytes from 0x80 up check that
    // a signed char is not widened into extra hex digits.
    EXPECT_EQ(hexEncodeLower(std::string("\x00\x7f\x80\xff", 4)), "007f80ff");
}
