// The swap of a real restage, wired as the prepared transactions wire it:
// the restage's parent and root handles pinned, its release as the hook that
// runs once the stage is proved, and the real payload proof over the
// test-signed executable inside the signed ZIP.

#include "tests/support/zip_writer.h"
#include "tests/windows/support/trust_fixtures.h"
#include "tests/windows/swap_test_support.h"
#include "runtime/crypto.h"
#include "windows/front/helper_services.h"
#include "windows/staging/protected_zip_extraction.h"

#include <gtest/gtest.h>

using namespace vornel::helper;
using namespace vornel::windows;
using namespace vornel::windows::test;
namespace rt = vornel::runtime::internal;

namespace {

// A signed ZIP is restaged for real and the resulting payload is swapped in for an old application
// tree, once with a commit and once with a cancel. RestagedSwap lays out the directories and fills
// the request; the restage result then supplies the payload path, the seal digest and the
// directory handles that the transaction needs. The restage must stay alive through prepare, which
// calls its release from a hook. Names on disk, file contents and event order show the outcome.
const std::string kDescriptorBytes = R"({"artifact":"zip","schemaVersion":3})";
const std::u16string kStageName = u"vornel_stage_0f8fad5b-d9cb-469f-a165-70867728950e";

std::string fileBytes(const std::wstring &path)
{
    // Binary mode keeps the bytes exact, which the digests and the signature depend on. A file
    // that cannot be opened yields an empty string and no error.
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// base\<stage>\.vornel_artifact.zip beside base\parent\App (the old tree).
struct RestagedSwap {
    RestagedSwap()
    {
        base.makeDirectory(kStageName);
        writeTree(base.pathOf(u"parent\\App"), kOldTree);
        signedExecutable = fileBytes(unixPathForWine(VORNEL_SIGNED_RELAUNCH_PROBE));
        vornel::test::ZipWriter writer;
        // Method 8 is deflate, so extraction must inflate this entry before the executable's
        // digest can match.
        writer.add({.name = "bin/app.exe", .data = signedExecutable, .method = 8});
        writer.add({.name = "readme.txt", .data = "new readme"});
        writer.finish({});
        // Taken after finish, when the central directory is in place. The file, its length and its
        // digest all come from this one copy, so they cannot disagree.
        const std::string zip = writer.bytes();
        base.write(kStageName + u"\\.vornel_artifact.zip", zip);

        security.install(seams);
        request.stagePath = base.pathOf(kStageName);
        request.targetParentPath = base.pathOf(u"parent");
        request.transactionId = kSwapTransactionId;
        request.packageId = "com.zuvi.velmira";
        request.descriptorBytes = kDescriptorBytes;
        // The same digest is used again in expectedFor as the package identity, which ties the
        // payload proof to this request.
        request.descriptorSha256 = rt::computeSha256Hex(kDescriptorBytes);
        request.artifactLength = std::int64_t(zip.size());
        request.artifactSha256 = rt::computeSha256Hex(zip);
        request.callerProcess = GetCurrentProcess();
        request.reportEvent = [](unsigned) {};
    }

    ExpectedPayloadIdentity expectedFor(const ArchiveRestageResult &restage) const
    {
        // Needs a finished restage, because the payload seal is taken from its result. The
        // executable's digest is computed from the bytes that went into the ZIP, so a fault in
        // extraction cannot confirm itself.
        ExpectedPayloadIdentity expected;
        expected.packageId = request.packageId;
        expected.authenticodePublisher = "Vornel Test Publisher";
        expected.packageIdentitySha256 = request.descriptorSha256;
        expected.stageProvenanceSha256 = std::string(64, 'b');
        expected.artifactSha256 = request.artifactSha256;
        // Windows separators here, although the ZIP entry is called bin/app.exe.
        expected.executableRelativePath = u"bin\\app.exe";
        expected.executableSha256 = cngSha256Hex(signedExecutable);
        expected.payloadSealSha256 = restage.payloadSealSha256();
        return expected;
    }

    TempDirectory base;
    FakeSecurity security;
    RestageSeams seams;
    ArchiveRestageRequest request;
    std::string signedExecutable;
};

} // namespace

TEST(RestagedSwap, CommitActivatesTheRestagedPayloadAndCancelReturnsIt)
{
    for (const bool commit : {true, false}) {
        // Declared before the restage, the verifier and the transaction, so it is destroyed after
        // them and their handles are closed before the temporary directory goes away.
        RestagedSwap swap;
        std::unique_ptr<ArchiveRestageResult> restage = restageSignedArchive(swap.request, swap.seams);
        // Copied now, since the restage is gone by the time the cancel branch needs the name.
        const std::wstring restageRoot = restage->rootName();
        const ExpectedPayloadIdentity expected = swap.expectedFor(*restage);
        AuthenticodeWindowsPayloadVerifier verifier(expected, swap.seams);
        std::vector<unsigned> events;
        WindowsFileTransactionOptions options;
        options.reportEvent = [&](unsigned index) { events.push_back(index); };
        // Captures the pointer by reference and runs inside prepare, so the restage must not be
        // reset before that call.
        options.stageVerified = [&] { restage->release(); };
        WindowsFileTransaction transaction(swap.base.pathOf(u"parent\\App"), restage->payloadPath(), kSwapTransactionId,
                                           GetCurrentProcessId(), expected, verifier, restage->parentDirectory(),
                                           restage->rootDirectory(), std::move(options));
        transaction.prepare();
        // The first sign that the hook ran: release has disarmed the restage.
        EXPECT_FALSE(restage->armed());
        EXPECT_FALSE(swap.base.exists(kStageName)) << "the caller's stage is consumed once the payload is proved";
        const auto parentNames = namesIn(swap.base.pathOf(u"parent"));
        EXPECT_TRUE(parentNames.count(L".App.vornel-" + std::wstring(kSwapTransactionId.begin(), kSwapTransactionId.end())
                                      + L".prepared"));
        // The payload root now stands under the transaction's prepared name, and its restage name
        // is free again.
        EXPECT_FALSE(parentNames.count(restageRoot));

        const Tree newTree = {{"bin\\app.exe", swap.signedExecutable}, {"readme.txt", "new readme"}};
        // The protected ZIP copy was deleted through its handle; where the file
        // system lacks POSIX deletion its name lasts until that handle closes.
        const auto endRestage = [&] { restage.reset(); };
        if (commit) {
            // Commit takes two steps, and acceptance has to come first.
            transaction.acceptCommit();
            transaction.commit();
            endRestage();
            // App alone remains: no prepared tree and no copy of the old one.
            EXPECT_EQ(namesIn(swap.base.pathOf(u"parent")), std::set<std::wstring>{L"App"});
            EXPECT_EQ(readTree(swap.base.pathOf(u"parent\\App")), newTree);
            EXPECT_EQ(events, (std::vector<unsigned>{4, 5, 7, 8, 13, 14}));
        } else {
            transaction.cancel();
            endRestage();
            // Cancel gives the payload back under its restage name. Ending the released restage
            // does not delete it, so both trees are still there.
            EXPECT_EQ(namesIn(swap.base.pathOf(u"parent")), (std::set<std::wstring>{L"App", restageRoot}));
            EXPECT_EQ(readTree(swap.base.pathOf(u"parent\\App")), kOldTree);
            // The verifier keeps handles from its proof until told to let go; they are dropped
            // before the returned tree is read.
            verifier.releaseRetainedHandles();
            EXPECT_EQ(readTree(swap.base.pathOf(u"parent\\" + std::u16string(restageRoot.begin(), restageRoot.end()))),
                      newTree);
            // Differs entirely from the commit sequence, so the two outcomes cannot be confused by
            // their events.
            EXPECT_EQ(events, (std::vector<unsigned>{10, 11}));
        }
    }
}
