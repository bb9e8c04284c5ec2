/*
 * Checks the path helpers and the endpoint record that is built on them. The path cases fix how
 * Windows paths are normalised, split and compared as text. The record cases start from one valid
 * record, break or respell a part of it, and look at the error text or at equality. A record goes
 * out as canonical JSON and comes back through the parser, which refuses bytes that differ from
 * that form.
 */
#include "runtime/endpoint_record.h"

#include <gtest/gtest.h>

#include <functional>

using namespace vornel::helper;

namespace {

// 64 lowercase hex digits satisfy the digest rule. The two values differ so that swapped digest
// fields would show in the serialised bytes.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

// Both paths share one parent directory and end in the required file names, which validation
// checks together. The schema version keeps its default, which serialises as 1.
ProtectedHelperEndpointRecord validRecord()
{
    ProtectedHelperEndpointRecord record;
    record.policyId = "policy.main";
    record.packageId = "com.zuvi.velmira";
    record.helperServiceId = "vornel-helper";
    record.helperPath = u"C:\\Program Files\\Velmira\\vornel_install_helper.exe";
    record.policyPath = u"C:\\Program Files\\Velmira\\vornel_helper_policy.json";
    record.helperSha256 = kDigestA;
    record.policySha256 = kDigestB;
    return record;
}

// Turns the outcome into text so that a missing exception shows up as a plain mismatch. Exceptions
// not derived from std::exception pass through and fail the test.
std::string errorOf(const std::function<void()> &action)
{
    try {
        action();
    } catch (const std::exception &error) {
        return error.what();
    }
    return "no error";
}

} // namespace

TEST(PathComparison, ComparisonFormTable)
{
    // Slashes become backslashes, repeated separators and "." vanish, and ".." removes the segment
    // before it: "app/./x/.." ends as "app". A ".." above the drive root is dropped, so
    // "C:\..\..\Windows" gives "c:\windows", and a trailing separator stays only where it marks
    // the drive root.
    const struct {
        std::u16string in;
        std::u16string out;
    } cases[] = {
        {u"C:\\Program Files\\App\\", u"c:\\program files\\app"},
        {u"\\\\?\\C:\\Program Files\\App", u"c:\\program files\\app"},
        {u"c:/program files//app/./x/..", u"c:\\program files\\app"},
        {u"C:\\", u"c:\\"},
        {u"C:\\..\\..\\Windows", u"c:\\windows"},
        {u"\\\\Server\\Share\\dir\\..\\f", u"\\\\server\\share\\f"},
        // Only A-Z are lowered, on every build.
        {u"C:\\\u00C4\u0416", u"c:\\\u00C4\u0416"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(normalizePathForComparison(c.in), c.out);
}

TEST(PathComparison, LexicalHelpers)
{
    EXPECT_TRUE(isAbsoluteWindowsPath(u"C:\\x"));
    EXPECT_TRUE(isAbsoluteWindowsPath(u"c:/x"));
    EXPECT_TRUE(isAbsoluteWindowsPath(u"\\\\?\\C:\\x"));
    EXPECT_TRUE(isAbsoluteWindowsPath(u"\\\\server\\share"));
    // "C:x" depends on the current directory of drive C, and "\x" on the current drive, so neither
    // names a fixed place.
    EXPECT_FALSE(isAbsoluteWindowsPath(u"C:x"));
    EXPECT_FALSE(isAbsoluteWindowsPath(u"\\x"));
    EXPECT_FALSE(isAbsoluteWindowsPath(u"x\\y"));

    EXPECT_TRUE(isLexicallyNormalPath(u"C:\\a\\b"));
    // Being normal is about dot segments and doubled separators; forward slashes are accepted as
    // they are.
    EXPECT_TRUE(isLexicallyNormalPath(u"C:/a/b"));
    EXPECT_TRUE(isLexicallyNormalPath(u"\\\\?\\C:\\a"));
    EXPECT_FALSE(isLexicallyNormalPath(u"C:\\a\\..\\b"));
    EXPECT_FALSE(isLexicallyNormalPath(u"C:\\a\\.\\b"));
    EXPECT_FALSE(isLexicallyNormalPath(u"C:\\a\\\\b"));

    EXPECT_EQ(parentPathOf(u"C:\\a\\b.exe"), u"C:\\a");
    // The root keeps its backslash, because a bare "C:" would mean the current directory on that
    // drive.
    EXPECT_EQ(parentPathOf(u"C:\\b.exe"), u"C:\\");
    EXPECT_EQ(fileNameOf(u"C:\\a\\b.exe"), u"b.exe");
    // In a relative path the first ".." cancels "a", but the second has nothing left to remove and
    // must stay.
    EXPECT_EQ(lexicallyNormalPath(u"a\\..\\..\\b"), u"..\\b");
}

TEST(PathComparison, WithinRootNeedsASeparatorAfterTheRoot)
{
    EXPECT_TRUE(isPathWithinRoot(u"\\\\?\\C:\\Program Files\\App\\h.exe", u"c:/program files/app/"));
    // "AppX" begins with the root's text, so a plain prefix test would let it in.
    EXPECT_FALSE(isPathWithinRoot(u"C:\\Program Files\\AppX\\h.exe", u"C:\\Program Files\\App"));
    // The root itself does not count as being inside the root.
    EXPECT_FALSE(isPathWithinRoot(u"C:\\Program Files\\App", u"C:\\Program Files\\App\\"));
}

TEST(EndpointRecord, SerializesCanonicallyAndParsesBack)
{
    const auto record = validRecord();
    const std::string bytes = record.serialize();
    // Canonical means keys in sorted order and no white space. Each path backslash is doubled once
    // by JSON and once more by the C++ literal.
    EXPECT_EQ(bytes,
              "{\"helperPath\":\"C:\\\\Program Files\\\\Velmira\\\\vornel_install_helper.exe\",\"helperServiceId\":"
              "\"vornel-helper\",\"helperSha256\":\""
                  + kDigestA + "\",\"packageId\":\"com.zuvi.velmira\",\"policyId\":\"policy.main\",\"policyPath\":"
                  "\"C:\\\\Program Files\\\\Velmira\\\\vornel_helper_policy.json\",\"policySha256\":\""
                  + kDigestB + "\",\"schemaVersion\":1}");
    const auto parsed = ProtectedHelperEndpointRecord::parse(bytes);
    EXPECT_TRUE(parsed.equals(record));
    // The equality above ignores spelling differences in paths, so this checks that the exact text
    // survives too.
    EXPECT_EQ(parsed.helperPath, record.helperPath);
}

TEST(EndpointRecord, ValidationRefusesEachBrokenRule)
{
    const std::function<void(ProtectedHelperEndpointRecord &)> breaks[] = {
        [](auto &r) { r.schemaVersion = 2; },
        [](auto &r) { r.policyId = "Policy"; },
        [](auto &r) { r.packageId = ""; },
        [](auto &r) { r.helperServiceId = "-x"; },
        [](auto &r) { r.helperSha256 = std::string(64, 'A'); },
        [](auto &r) { r.policySha256 = "abc"; },
        [](auto &r) { r.helperPath = u"Program Files\\Velmira\\vornel_install_helper.exe"; },
        [](auto &r) { r.helperPath = u"C:\\Program Files\\x\\..\\Velmira\\vornel_install_helper.exe"; },
        [](auto &r) { r.policyPath = u"C:\\Program Files\\Other\\vornel_helper_policy.json"; },
        [](auto &r) { r.helperPath = u"C:\\Program Files\\Velmira\\helper.exe"; },
        [](auto &r) { r.policyPath = u"C:\\Program Files\\Velmira\\policy.json"; },
    };
    for (const auto &change : breaks) {
        // A fresh record for each change keeps the defects from adding up, so every refusal comes
        // from a single edit.
        auto record = validRecord();
        change(record);
        // Serialising validates first, so an invalid record yields no bytes. The message is the
        // same for each rule and does not tell which one failed.
        EXPECT_EQ(errorOf([&] { record.serialize(); }), "protected helper endpoint record is invalid");
    }
    // File names ignore letter case; paths may keep a "\\?\" prefix.
    auto record = validRecord();
    record.helperPath = u"\\\\?\\C:\\Program Files\\Velmira\\VORNEL_INSTALL_HELPER.EXE";
    record.policyPath = u"c:\\program files\\velmira\\Vornel_Helper_Policy.json";
    EXPECT_EQ(errorOf([&] { record.validate(); }), "no error");
    EXPECT_TRUE(record.equals(validRecord()));
}

TEST(EndpointRecord, ParseRefusesAlteredDocuments)
{
    const std::string good = validRecord().serialize();
    std::string spaced = good;
    // The fields and values are unchanged, so only the comparison with the canonical bytes can
    // refuse this one.
    spaced.insert(1, " ");
    std::string extra = good;
    // "aaa" sorts before "helperPath", so the text stays canonical and the refusal comes from the
    // set of fields.
    extra.insert(1, "\"aaa\":1,");
    std::string missing = good;
    // The 18 characters include the leading comma, which keeps the rest valid JSON.
    missing.replace(missing.find(",\"schemaVersion\":1"), 18, "");
    std::string wrongKind = good;
    wrongKind.replace(wrongKind.find("\"schemaVersion\":1"), 17, "\"schemaVersion\":\"1\"");
    std::string badPath = good;
    // Overwrites the drive letter and colon of the helper path with C0 AF, an overlong form of "/"
    // that UTF-8 forbids. This has its own message, apart from the one for broken record rules.
    badPath.replace(badPath.find("C:\\\\Program Files\\\\Velmira\\\\vornel_install"), 2, "\xC0\xAF");

    const struct {
        std::string bytes;
        const char *error;
    } cases[] = {
        {spaced, "protected helper endpoint record is not canonical JSON"},
        {extra, "protected helper endpoint fields changed"},
        {missing, "protected helper endpoint fields changed"},
        {wrongKind, "protected helper endpoint record is invalid"},
        {badPath, "protected helper locator UTF-8 is invalid"},
        {"[]", "protected helper endpoint record is invalid"},
        {"{", "protected helper endpoint record is invalid"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(errorOf([&] { ProtectedHelperEndpointRecord::parse(c.bytes); }), c.error) << c.bytes;
}

TEST(EndpointRecord, EqualsComparesPathsInComparisonForm)
{
    auto other = validRecord();
    other.helperPath = u"C:/PROGRAM FILES/velmira/vornel_install_helper.exe";
    EXPECT_TRUE(validRecord().equals(other));
    // The digest was all "b". Digests have no looser form as paths do, so this change alone ends
    // the equality.
    other.policySha256 = kDigestA;
    EXPECT_FALSE(validRecord().equals(other));
}
