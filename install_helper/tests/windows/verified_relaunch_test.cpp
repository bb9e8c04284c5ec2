// The verified relaunch with the real payload proof: a payload holding the
// test-signed relaunch probe is proved and started, and the probe reports the
// command line it got; an executable swapped after the proof is refused.

#include "tests/windows/support/signed_payload.h"
#include "tests/windows/support/trust_fixtures.h"
#include "windows/transactions/verified_relaunch.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace vornel::helper;
using namespace vornel::windows::test;
using vornel::windows::UniqueHandle;

namespace {

// parent\Velmira App\bin\app.exe (the signed probe) and a readme, with the
// identity the real verifier proves.
struct SignedPayload {
    // The identity is taken last, from the files as they then lie on disk; a file added or altered
    // after that would no longer match it.
    SignedPayload()
    {
        parent.makeDirectory(u"Velmira App\\bin");
        std::filesystem::copy_file(std::filesystem::path(unixPathForWine(VORNEL_SIGNED_RELAUNCH_PROBE)),
                                   std::filesystem::path(parent.pathOf(u"Velmira App\\bin\\app.exe")));
        parent.write(u"Velmira App\\readme.txt", "hello");
        expected = signedPayloadIdentity(parent.handle(), u"Velmira App", parent.read(u"Velmira App\\bin\\app.exe"));
    }

    std::wstring targetPath() const { return parent.pathOf(u"Velmira App"); }
    // The output lands beside the executable, inside the payload directory.
    std::wstring probeOutput() const { return parent.pathOf(u"Velmira App\\bin\\relaunch-probe.txt"); }

    TempDirectory parent;
    ExpectedPayloadIdentity expected;
};

// The probe's first line (its command line), once written.
std::string probeCommandLine(const std::wstring &output)
{
    // Waits at most 300 times 100 ms, about 30 seconds. If the file never appears, the stream does
    // not open and the result is an empty string, which fails the caller's comparison.
    for (int i = 0; i < 300 && !std::filesystem::exists(std::filesystem::path(output)); ++i)
        Sleep(100);
    std::ifstream in{std::filesystem::path(output)};
    std::string line;
    std::getline(in, line);
    return line;
}

std::string utf8(const std::wstring &text)
{
    // The element type of u8string() depends on the language standard; copying through iterators
    // works for either.
    const auto bytes = std::filesystem::path(text).u8string();
    return std::string(bytes.begin(), bytes.end());
}

// Starts nothing; an empty list shows that the relaunch was refused before it reached the
// launcher.
struct RecordingLauncher final : WindowsProcessLauncher {
    void launch(const std::wstring &path) override { launched.push_back(path); }
    std::vector<std::wstring> launched;
};

// Proves like the real verifier, then puts another program in the
// executable's place.
struct SwappingVerifier final : WindowsInstallPayloadVerifier {
    SwappingVerifier(ExpectedPayloadIdentity expected, std::wstring executable)
        : inner(std::move(expected)), executable(std::move(executable))
    {
    }
    ExpectedPayloadIdentity verifyPayload(HANDLE parent, std::u16string_view name) override
    {
        // The proof is made on the original files, so the identity returned at the end still
        // matches and the refusal has to come from a later check of the executable itself.
        ExpectedPayloadIdentity observed = inner.verifyPayload(parent, name);
        // The handles kept by the proof are let go first, so that they cannot stand in the way of
        // the move.
        inner.releaseRetainedHandles();
        MoveFileW(executable.c_str(), (executable + L".old").c_str());
        // copy_file throws if the destination exists, so a move that failed shows up here instead
        // of leaving the original program in place unnoticed.
        std::filesystem::copy_file(std::filesystem::path(trustProbe(L"other_signed.exe")),
                                   std::filesystem::path(executable));
        return observed;
    }
    void releaseRetainedHandles() noexcept override { inner.releaseRetainedHandles(); }

    AuthenticodeWindowsPayloadVerifier inner;
    std::wstring executable;
};

} // namespace

TEST(VerifiedRelaunch, StartsExactlyTheProvenExecutableWithItsQuotedFinalPath)
{
    SignedPayload payload;
    AuthenticodeWindowsPayloadVerifier verifier(payload.expected);
    CreateProcessWindowsLauncher launcher;
    std::vector<unsigned> events;
    VerifiedRelaunchTarget target(payload.expected, verifier, launcher, [&](unsigned i) { events.push_back(i); });
    // Given with "." and ".." components: normalised before anything is opened.
    target.resolveVerifiedExecutable(payload.parent.path() + L"\\.\\extra\\..\\Velmira App");
    // The callback fires exactly once for a successful relaunch; the swap test expects no call.
    EXPECT_EQ(events, std::vector<unsigned>{16});

    wchar_t finalPath[32768];
    UniqueHandle exe(CreateFileW(payload.parent.pathOf(u"Velmira App\\bin\\app.exe").c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr));
    // On success the length leaves out the terminator, so it can be used directly to build the
    // string.
    const DWORD n = GetFinalPathNameByHandleW(exe.get(), finalPath, 32768, 0);
    // The whole command line is the quoted final path, with no further arguments. The path given
    // to the target was spelled differently, so the expected text is asked from the system through
    // a handle.
    EXPECT_EQ(probeCommandLine(payload.probeOutput()), "\"" + utf8(std::wstring(finalPath, n)) + "\"");
    EXPECT_GT(verifier.retainedHandleCount(), 0u) << "the payload stays pinned for the caller";
}

TEST(VerifiedRelaunch, RefusesAnExecutableSwappedAfterTheProof)
{
    SignedPayload payload;
    SwappingVerifier verifier(payload.expected, payload.parent.pathOf(u"Velmira App\\bin\\app.exe"));
    RecordingLauncher launcher;
    std::vector<unsigned> events;
    VerifiedRelaunchTarget target(payload.expected, verifier, launcher, [&](unsigned i) { events.push_back(i); });
    // The error names the executable's own proof, not the payload identity, which shows that the
    // first comparison had passed.
    EXPECT_EQ(errorText([&] { target.resolveVerifiedExecutable(payload.targetPath()); }),
              "executable Authenticode proof mismatch");
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(launcher.launched.empty());
}

TEST(VerifiedRelaunch, RefusesAnotherPayloadOrAMissingParent)
{
    SignedPayload payload;
    RecordingLauncher launcher;
    AuthenticodeWindowsPayloadVerifier verifier(payload.expected);
    ExpectedPayloadIdentity other = payload.expected;
    // One field differs. The verifier still proves the payload against the right identity, so the
    // refusal comes from comparing its result with what this target expects.
    other.stageProvenanceSha256 = std::string(64, 'e');
    VerifiedRelaunchTarget mismatched(other, verifier, launcher, [](unsigned) {});
    EXPECT_EQ(errorText([&] { mismatched.resolveVerifiedExecutable(payload.targetPath()); }),
              "activated payload identity mismatch");
    VerifiedRelaunchTarget target(payload.expected, verifier, launcher, [](unsigned) {});
    EXPECT_EQ(errorText([&] { target.resolveVerifiedExecutable(payload.parent.pathOf(u"missing\\Velmira App")); }),
              "application parent unavailable");
    // Both targets share this launcher, so one check covers both refusals.
    EXPECT_TRUE(launcher.launched.empty());
}
