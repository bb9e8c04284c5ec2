/*
 * Checks how a helper executable is identified and judged, against real files in a temporary
 * directory. A capture records signature, publisher, digest, final path and file ID;
 * isSameRetainedFile later compares a path with that record, and verifyHelperTrust weighs the
 * record against a policy. The remaining tests cover the token, hash, clock and SID services, the
 * event table and the lowering of path characters. Apart from the clock check, which allows some
 * slack, results are compared exactly, error texts included.
 */
#include "runtime/endpoint_record.h"
#include "runtime/transport_errors.h"
#include "tests/windows/support/trust_fixtures.h"
#include "windows/front/helper_event_log.h"
#include "windows/front/helper_services.h"
#include "windows/front/helper_trust.h"
#include "windows/staging/sha256_cng.h"
#include "windows/front/token_user.h"

#include <gtest/gtest.h>

#include <ctime>

using namespace vornel::helper;
using namespace vornel::windows::test;
using vornel::runtime::internal::HelperPolicy;

namespace {

// Hashes through a separately opened handle, which gives the capture's digest an independent value
// to match. The handle is closed when the function returns.
std::string fileSha(const std::wstring &path)
{
    vornel::windows::UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                                   0, nullptr));
    return vornel::windows::sha256HexOfFile(file.get());
}

} // namespace

TEST(HelperTrust, CaptureReadsVerdictSignerDigestAndFileId)
{
    TempDirectory dir;
    const std::wstring signedPath = copyProbe(dir, L"signed.exe", u"signed.exe");
    const auto identity = captureHelperExecutableIdentity(signedPath);
    EXPECT_TRUE(identity.isSigned);
    EXPECT_EQ(identity.publisher, kTestPublisher);
    EXPECT_EQ(identity.sha256, fileSha(signedPath));
    // rfind with position 0 tests for a prefix: it can match only at the start, so it gives 0 or
    // npos and never searches the rest of the path.
    EXPECT_EQ(identity.finalPath.rfind(L"\\\\?\\", 0), 0u) << "the final path keeps the system's prefix";
    EXPECT_FALSE(identity.protectedLocation) << "a temporary folder is not protected";
    // An all-zero ID would mean the field was never filled, and then two different files could
    // compare as the same.
    EXPECT_NE(identity.fileId, (std::array<std::uint8_t, 16>{}));

    const auto unsignedIdentity = captureHelperExecutableIdentity(copyProbe(dir, L"unsigned.exe", u"unsigned.exe"));
    EXPECT_FALSE(unsignedIdentity.isSigned);
    EXPECT_TRUE(unsignedIdentity.publisher.empty());

    const auto altered = captureHelperExecutableIdentity(copyProbe(dir, L"altered.exe", u"altered.exe"));
    EXPECT_FALSE(altered.isSigned);

    // The capture reports both files merely as not signed; the raw verdict tells a file without a
    // signature from one whose contents no longer match it.
    EXPECT_EQ(verifyAuthenticodeTrust(dir.pathOf(u"unsigned.exe"), nullptr), LONG(TRUST_E_NOSIGNATURE));
    EXPECT_EQ(verifyAuthenticodeTrust(dir.pathOf(u"altered.exe"), nullptr), LONG(TRUST_E_BAD_DIGEST));

    EXPECT_EQ(errorText([&] { captureHelperExecutableIdentity(dir.pathOf(u"missing.exe")); }),
              "cannot open fixed helper executable");
}

TEST(HelperTrust, RetainedFileMustStayTheSameFile)
{
    TempDirectory dir;
    const std::wstring path = copyProbe(dir, L"signed.exe", u"h.exe");
    const auto identity = captureHelperExecutableIdentity(path);
    EXPECT_TRUE(isSameRetainedFile(path, identity));
    // Upper-casing the whole path changes its spelling but not the file it names.
    std::wstring upper = path;
    for (auto &c : upper)
        c = wchar_t(towupper(c));
    EXPECT_TRUE(isSameRetainedFile(upper, identity)) << "paths compare in their comparable forms";

    // Same bytes under the same name, but another file moved over it.
    dir.write(u"h.new", dir.read(u"h.exe"));
    // The moved file brings its own file ID with it, so name, bytes and digest all still match the
    // record and only the identity of the file can give the swap away.
    ASSERT_TRUE(MoveFileExW(dir.pathOf(u"h.new").c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_FALSE(isSameRetainedFile(path, identity));

    // The same file rewritten in place.
    const auto second = captureHelperExecutableIdentity(path);
    {
        // OPEN_EXISTING does not truncate, so this is still the same file at the same length, with
        // three bytes written at its start. The block closes the write handle before the check,
        // because a handle still open for writing could make a later open fail for sharing reasons
        // and hide what is being tested.
        vornel::windows::UniqueHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                                       OPEN_EXISTING, 0, nullptr));
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(file.get(), "MZ!", 3, &written, nullptr));
    }
    EXPECT_FALSE(isSameRetainedFile(path, second));
    // A path with no file behind it gives false and not an exception.
    EXPECT_FALSE(isSameRetainedFile(dir.pathOf(u"gone.exe"), second));
}

// Rows that break several rules fix the order of the checks. The first has both a missing
// signature and a wrong digest and must name the signature; the second has only the wrong digest.
TEST(HelperTrust, VerifyRaisesTheFirstBrokenRule)
{
    TempDirectory dir;
    auto identity = captureHelperExecutableIdentity(copyProbe(dir, L"signed.exe", u"h.exe"));
    // The root is derived from the captured final path, so it has the same prefix and spelling as
    // the path it is compared with.
    const std::u16string directory = vornel::helper::parentPathOf(vornel::windows::asUtf16(identity.finalPath));

    HelperPolicy portable;
    portable.portable = true;
    portable.helperSha256 = identity.sha256;
    portable.allowedHelperSigner = {"sha256", identity.sha256};

    HelperPolicy protectedPolicy;
    protectedPolicy.helperSha256 = identity.sha256;
    protectedPolicy.allowedHelperSigner = {"authenticodePublisher", "Vornel Test Publisher"};
    protectedPolicy.allowedInstallRoots = {directory};

    // Only the flags in these copies change, while the file on disk stays signed and in a
    // temporary folder. The expected results therefore show that verifyHelperTrust goes by the
    // captured record.
    auto unsignedIdentity = identity;
    unsignedIdentity.isSigned = false;
    auto protectedIdentity = identity;
    protectedIdentity.protectedLocation = true;

    // Takes the policy by value, so every row edits its own copy and the two base policies stay
    // valid for the rows after it.
    const auto with = [](HelperPolicy policy, auto change) {
        change(policy);
        return policy;
    };
    // The location rule applies to elevated runs: the same identity and roots that fail it can get
    // past it when elevated is false, as the last row does to reach the root rule. That row also
    // shows that a root naming the helper file itself does not contain it.
    const struct {
        HelperExecutableIdentity identity;
        HelperPolicy policy;
        bool elevated;
        const char *error;
    } cases[] = {
        {unsignedIdentity, with(portable, [](auto &p) { p.helperSha256 = std::string(64, '0'); }), false,
         "unsigned or untrusted helper"},
        {identity, with(portable, [](auto &p) { p.helperSha256 = std::string(64, '0'); }), false,
         "helper digest mismatch"},
        {identity, portable, false, "no error"},
        {identity, portable, true, "portable helper cannot acquire elevation authority"},
        {identity, with(portable, [](auto &p) { p.allowedHelperSigner.kind = "authenticodePublisher"; }), false,
         "portable helper cannot acquire elevation authority"},
        {identity, with(portable, [&](auto &p) { p.allowedInstallRoots = {directory}; }), false,
         "portable helper cannot acquire elevation authority"},
        {identity, with(protectedPolicy, [](auto &p) { p.allowedHelperSigner.value = "\xC0\xAF"; }), false,
         "invalid publisher UTF-8"},
        {identity, with(protectedPolicy, [](auto &p) { p.allowedHelperSigner.value = "vornel test publisher"; }),
         false, "helper Authenticode publisher mismatch"},
        {identity, protectedPolicy, true, "helper is in a user-writable location"},
        {protectedIdentity, protectedPolicy, true, "no error"},
        {protectedIdentity, with(protectedPolicy, [&](auto &p) { p.allowedInstallRoots = {directory + u"x"}; }),
         true, "helper is outside sealed install roots"},
        {identity, with(protectedPolicy, [&](auto &p) { p.allowedInstallRoots = {directory + u"\\h.exe"}; }), false,
         "helper is outside sealed install roots"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(errorText([&] { verifyHelperTrust(c.identity, c.policy, c.elevated); }), c.error) << c.error;
}

TEST(HelperServices, ReadyTokenDigestClockAndTokenUser)
{
    const std::string first = generateReadyToken();
    const std::string second = generateReadyToken();
    // 43 characters is the length of 32 bytes in base64url without padding: 256 bits at 6 bits
    // each need 42.67 characters, rounded up.
    EXPECT_EQ(first.size(), 43u);
    EXPECT_NE(first, second);
    EXPECT_EQ(first.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);

    // These are the well-known SHA-256 results for these inputs, so the hash is checked against
    // the standard and not against itself.
    EXPECT_EQ(cngSha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(cngSha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // File times count 100 ns ticks from 1601, and the first number is the distance to 1970.
    // 19990000 ticks are 1999 ms; the further 9999 are one tick short of another millisecond and
    // must be dropped, not rounded up.
    EXPECT_EQ(unixMillisecondsFromFileTime(116444736000000000ULL + 19990000ULL + 9999ULL), 1999);
    const std::int64_t now = currentUnixMilliseconds();
    // std::time cuts off up to 999 ms and the two clocks are read one after the other, so the
    // check allows five seconds.
    EXPECT_LT(std::llabs(now - std::int64_t(std::time(nullptr)) * 1000), 5000);

    const std::wstring own = queryTokenUserSid(GetCurrentProcess(), false);
    EXPECT_EQ(own.rfind(L"S-1-", 0), 0u);
    // A real handle with limited query rights must give the same SID as the pseudo handle above.
    vornel::windows::UniqueHandle self(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, GetCurrentProcessId()));
    EXPECT_EQ(queryTokenUserSid(self.get(), true), own);
    // The flag changes only the wording here: the same null handle is reported as a peer's or as
    // the process's own failure.
    EXPECT_EQ(errorText([] { queryTokenUserSid(nullptr, true); }), "peer OpenProcessToken failed");
    EXPECT_EQ(errorText([] { queryTokenUserSid(nullptr, false); }), "OpenProcessToken failed");
}

TEST(HelperEventLog, TableAndOutOfRangeIndex)
{
    const auto *first = helperEventEntry(0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->id, 1000u);
    EXPECT_EQ(first->type, EVENTLOG_INFORMATION_TYPE);
    EXPECT_EQ(first->text, u"helper scheduled");
    // 46 is the last valid index, so the table has 47 entries and the IDs run from 1000 to 1046.
    // Index 47 must give null and not read past the end.
    const auto *last = helperEventEntry(46);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->id, 1046u);
    EXPECT_EQ(last->type, EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(last->text, u"portable stage payload identity failure");
    EXPECT_EQ(helperEventEntry(47), nullptr);
    for (unsigned index : {6u, 9u, 12u, 15u, 17u})
        EXPECT_EQ(helperEventEntry(index)->type, EVENTLOG_ERROR_TYPE) << index;
    // The bound is inclusive on purpose, so the last call passes an index that has no entry.
    for (unsigned index = 0; index <= 47; ++index)
        reportHelperEvent(index); // never fails towards the caller
}

// The comparison form names registry keys and task tags, so the C runtime's
// towlower here must lower exactly what the native build lowers.
TEST(PathComparison, RuntimeLowersOnlyAsciiLetters)
{
    // 'A' and 'Z' are the ends of the range to lower, '@' and '[' lie directly outside it, and 'a'
    // is already lower. The others are capital letters beyond ASCII that full Unicode lowering
    // would change.
    for (char16_t unit : {u'A', u'Z', u'a', u'@', u'[', u'\u00C4', u'\u00C9', u'\u0416', u'\u0391', u'\uFF21'})
        EXPECT_EQ(lowerPathUnit(unit), asciiLowerPathUnit(unit)) << int(unit);
}
