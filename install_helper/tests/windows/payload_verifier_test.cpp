/*
 * Checks the verifier that proves a staged payload against an expected identity and then keeps its
 * files pinned through open handles. A small signed payload is built on disk and its identity
 * computed from the finished tree, so the unmodified identity passes. Refusals come from changing
 * one field of that identity or from using a differently signed executable. The remaining tests
 * cover the life of the retained handles, the digest taken through a handle and the strict text
 * conversions.
 */
#include "tests/windows/support/trust_fixtures.h"
#include "windows/front/helper_services.h"
#include "windows/staging/payload_tree.h"
#include "windows/front/payload_verifier.h"

#include <gtest/gtest.h>

using namespace vornel::helper;
using namespace vornel::windows::test;
using vornel::windows::UniqueHandle;

namespace {

const std::string kDescriptor(64, 'd');
const std::string kArtifact(64, 'a');

// parent\payload\bin\app.exe (a test-signed probe) and parent\payload\readme.txt.
struct Payload {
    TempDirectory parent;
    ExpectedPayloadIdentity expected;

    // The order matters: the files must be complete before the executable's digest and the seal
    // are computed, because a later change to the tree would no longer match the seal.
    explicit Payload(const wchar_t *probe = L"signed.exe")
    {
        parent.makeDirectory(u"payload\\bin");
        copyProbe(parent, probe, u"payload\\bin\\app.exe");
        parent.write(u"payload\\readme.txt", "hello");
        expected.packageId = "com.zuvi.velmira";
        expected.authenticodePublisher = "Vornel Test Publisher";
        expected.packageIdentitySha256 = kDescriptor;
        expected.stageProvenanceSha256 = std::string(64, 'p');
        expected.artifactSha256 = kArtifact;
        expected.executableRelativePath = u"bin\\app.exe";
        expected.executableSha256 = cngSha256Hex(parent.read(u"payload\\bin\\app.exe"));
        // These handles are closed at the end of the constructor, so pins seen later belong to the
        // verifier under test.
        std::vector<UniqueHandle> handles;
        expected.payloadSealSha256 = vornel::windows::checkPayloadSeal(parent.handle(), u"payload", expected.packageId,
                                                                       kDescriptor, kArtifact, &handles)
                                         .sealSha256;
    }

    std::string refusal(ExpectedPayloadIdentity identity) const
    {
        // A new verifier for every call means that its retained handles are gone when the error
        // text is returned.
        AuthenticodeWindowsPayloadVerifier verifier(std::move(identity));
        return errorText([&] { verifier.verifyPayload(parent.handle(), u"payload"); });
    }
};

// Works on a copy, so the identity it starts from stays valid for the next row of the table.
template <typename Change>
ExpectedPayloadIdentity changed(ExpectedPayloadIdentity identity, Change change)
{
    change(identity);
    return identity;
}

} // namespace

TEST(PayloadVerifier, ProvesAndPinsThePayload)
{
    Payload payload;
    AuthenticodeWindowsPayloadVerifier verifier(payload.expected);
    // On success the verifier returns the identity it has proved, which must equal the expected
    // one in every field.
    EXPECT_EQ(verifier.verifyPayload(payload.parent.handle(), u"payload"), payload.expected);
    const std::size_t pinned = verifier.retainedHandleCount();
    EXPECT_GE(pinned, 4u) << "root, bin, the two files and the executable";

    // Pinned: nobody may open the verified files for writing.
    UniqueHandle writer(CreateFileW(payload.parent.pathOf(u"payload\\readme.txt").c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                    nullptr));
    EXPECT_FALSE(writer.valid());

    // A failing second call keeps the first call's handles; a successful one re-pins.
    auto wrongName = payload.expected;
    // The name does not exist below the parent, so this call fails after the verifier already
    // holds pins from the first one.
    EXPECT_NE(errorText([&] { verifier.verifyPayload(payload.parent.handle(), u"absent"); }), "no error");
    EXPECT_EQ(verifier.retainedHandleCount(), pinned);
    verifier.verifyPayload(payload.parent.handle(), u"payload");
    // The count equals the first one and has not doubled: the new handles replace the old ones.
    EXPECT_EQ(verifier.retainedHandleCount(), pinned);
    verifier.releaseRetainedHandles();
    EXPECT_EQ(verifier.retainedHandleCount(), 0u);
}

TEST(PayloadVerifier, RefusesEachBrokenLink)
{
    Payload payload;
    const auto &e = payload.expected;
    // Every row changes one field of an identity that passes, so each error can be tied to that
    // field. The path rows cover doubled separators, dot segments, a drive prefix, a leading
    // slash, and a trailing dot or space, which Win32 strips, so that two spellings would name one
    // file. The row with "bin" matches a directory entry and is still refused, and the publisher
    // is compared with regard to case.
    const struct {
        ExpectedPayloadIdentity identity;
        const char *error;
    } cases[] = {
        {changed(e, [](auto &i) { i.executableRelativePath = u"bin\\\\app.exe"; }), "stage provenance path rejected"},
        {changed(e, [](auto &i) { i.executableRelativePath = u"./app.exe"; }), "stage provenance path rejected"},
        {changed(e, [](auto &i) { i.executableRelativePath = u"bin\\app.exe."; }), "stage provenance path rejected"},
        {changed(e, [](auto &i) { i.executableRelativePath = u"bin\\app.exe "; }), "stage provenance path rejected"},
        {changed(e, [](auto &i) { i.executableRelativePath = u"bin\\..\\app.exe"; }), "stage provenance path rejected"},
        {changed(e, [](auto &i) { i.executableRelativePath = u"C:app.exe"; }), "stage provenance path rejected"},
        {changed(e, [](auto &i) { i.executableRelativePath = u"/bin/app.exe"; }), "stage provenance path rejected"},
        {changed(e, [](auto &i) { i.executableRelativePath = u""; }), "invalid payload UTF-16"},
        {changed(e, [](auto &i) { i.payloadSealSha256 = std::string(64, '0'); }), "helper payload seal mismatch"},
        {changed(e, [](auto &i) { i.executableRelativePath = u"bin"; }), "signed executable missing from payload seal"},
        {changed(e, [](auto &i) { i.authenticodePublisher = "vornel test publisher"; }),
         "payload Authenticode identity mismatch"},
        {changed(e, [](auto &i) { i.authenticodePublisher = "Vornel Other Publisher"; }),
         "payload Authenticode identity mismatch"},
        {changed(e, [](auto &i) { i.executableSha256 = std::string(64, '0'); }),
         "payload package/provenance identity mismatch"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(payload.refusal(c.identity), c.error) << c.error;

    // Seal and digest were computed from this very executable, so they match and the signature is
    // what fails. The altered probe below works the same way.
    Payload unsignedPayload(L"unsigned.exe");
    EXPECT_EQ(unsignedPayload.refusal(unsignedPayload.expected), "payload Authenticode identity mismatch");
    Payload altered(L"altered.exe");
    EXPECT_EQ(altered.refusal(altered.expected), "payload Authenticode identity mismatch");
}

TEST(PayloadVerifier, HandleDigestAndConversions)
{
    TempDirectory dir;
    dir.write(u"empty", "");
    dir.write(u"block", std::string(65536, 'x'));
    // The empty file meets its end at the first read. In both cases the digest through the handle
    // must equal the digest of the bytes in memory.
    for (const auto name : {u"empty", u"block"}) {
        UniqueHandle file(CreateFileW(dir.pathOf(name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      0, nullptr));
        EXPECT_EQ(sha256OfHandleHex(file.get()), cngSha256Hex(dir.read(name)));
    }
    // The bytes E4 B8 AD carry the bits 4, 38 and 2D, which combine to U+4E2D.
    EXPECT_EQ(payloadUtf8ToUtf16("\xE4\xB8\xAD"), u"\u4E2D");
    // C0 AF is an overlong form of "/", which a strict decoder must refuse so that a separator has
    // a single spelling.
    EXPECT_EQ(errorText([] { payloadUtf8ToUtf16("\xC0\xAF"); }), "invalid payload UTF-8");
    EXPECT_EQ(errorText([] { payloadUtf8ToUtf16(""); }), "invalid payload UTF-8");
    // D800 is a high surrogate without the low one it needs, so it has no UTF-8 form.
    EXPECT_EQ(errorText([] { payloadUtf16ToUtf8(std::u16string(1, char16_t(0xD800))); }), "invalid payload UTF-16");
}
