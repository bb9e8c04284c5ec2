/*
 * The constructor builds the scenario in an order its parts depend on: the old tree, the stage,
 * the caller started from the old executable, the policy, and last the request, which hashes or
 * names what came before. Tests then change the public policy, request or seams and pass them to
 * the code under test. The renew methods rebuild just what a further attempt needs and keep the
 * key, the policy and the caller. The seams call back into the fixture, and its destructor ends
 * the caller process.
 */
#pragma once

// One complete, signed install beside a temporary target: the old
// application tree with its identity marker, a stage holding the signed
// release manifest, the ZIP of the new tree and the provenance over both,
// the sealed policy naming the test publisher and a generated release-root
// key, and a request bound to all of it and to a caller that runs the old
// application's executable out of the target (started suspended).

#include "runtime/crypto.h"
#include "runtime/release_manifest.h"
#include "runtime/utf16.h"
#include "runtime/install_request.h"
#include "runtime/json_value.h"
#include "runtime/process_start_identity.h"
#include "runtime/stage_provenance_document.h"
#include "tests/runtime/support/fixtures.h"
#include "tests/support/zip_writer.h"
#include "tests/windows/staging_test_support.h"
#include "tests/windows/swap_test_support.h"
#include "tests/windows/support/restricted_child.h"
#include "tests/windows/support/trust_fixtures.h"
#include "windows/transactions/file_transaction.h"
#include "windows/transactions/install_authorizers.h"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vornel::helper::test {

namespace rt = runtime::internal;
using windows::UniqueHandle;

// Takes each wchar_t as a whole code point, which on Windows holds for text without surrogate
// pairs.
inline std::string utf8Of(const std::wstring &text)
{
    std::string out;
    for (const wchar_t c : text)
        vornel::appendUtf8(out, char32_t(c));
    return out;
}

// A file that cannot be opened gives an empty string rather than an error.
inline std::string fileBytesOf(const std::wstring &path)
{
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A process of executable, suspended until it is ended; restricted runs it
// without elevation (Administrators deny-only).
inline PROCESS_INFORMATION startSuspended(const std::wstring &executable, bool restricted)
{
    // The quotes keep a path with spaces together, since no separate application name is passed.
    // The string is a local copy because CreateProcessW may write to its command line buffer.
    std::wstring commandLine = L"\"" + executable + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // No standard handles: a caller left behind must not hold the test's
    // output open.
    startup.dwFlags = STARTF_USESTDHANDLES;
    // Zeroed, so a failed start returns a null process handle, which the caller of this function
    // has to check.
    PROCESS_INFORMATION info{};
    if (restricted) {
        UniqueHandle token = windows::test::restrictedPrimaryToken();
        CreateProcessAsUserW(token.get(), nullptr, commandLine.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED,
                             nullptr, nullptr, &startup, &info);
    } else {
        CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                       &startup, &info);
    }
    // The main thread is not resumed, so its handle is of no further use; the process stays
    // suspended without it. The process handle passes to the caller of this function.
    if (info.hThread)
        CloseHandle(info.hThread);
    return info;
}

struct InstallFixtureOptions {
    // Selects the "sameUserWritable" target class, an application signer named by digest and no
    // list of install roots; otherwise the policy has "protectedApplication", a publisher as
    // signer and one allowed root.
    bool portable = false;
    // The executable in "bin" below the target rather than in the target;
    // always so for a protected install.
    bool nestedExecutable = false;
    // When false, the release lacks the executable that the request still names.
    bool payloadHasExecutable = true;
    // Goes into the signed manifest as it is; the stage holds a ZIP whatever the value.
    std::string artifactKind = "zip";
    // The directory that holds the target "App" and is the install root;
    // a "parent" directory in the temporary base when empty.
    std::wstring root;
    // The signed program the application's executable is a copy of; the
    // relaunch probe when empty.
    std::wstring application;
    // When false, caller() stays null until a test calls startCaller itself.
    bool startCaller = true;
    // Further payload files of pseudo-random bytes, for timing large installs.
    std::size_t bulkFiles = 0;
    // The total over the bulk files, divided evenly with the remainder dropped: 10 bytes over 3
    // files gives 3 files of 3 bytes.
    std::size_t bulkBytes = 0;
};

class InstallFixture {
public:
    inline static const std::string kPackageId = "com.zuvi.velmira";
    // The same bytes go into the old tree, the new tree and the stage, and their digest is the
    // identity proof in the request, so a change here reaches all four together.
    inline static const std::string kMarker = R"({"packageId":"com.zuvi.velmira","schemaVersion":1})";
    inline static const std::string kPublisher = "Vornel Test Publisher";

    explicit InstallFixture(InstallFixtureOptions options = {})
        : m_options(options), m_nonce(windows::newRestageNonce()), m_transactionId(windows::newRestageNonce())
    {
        // Default options are not portable, so they become nested here and the executable is
        // "bin\app.exe". Later code reads the corrected m_options.
        m_options.nestedExecutable = m_options.nestedExecutable || !m_options.portable;
        executableRelative = m_options.nestedExecutable ? u"bin\\app.exe" : u"app.exe";
        // One program serves as the old executable, the new one and the running caller, so a
        // single digest fits wherever the policy or the request needs one.
        app = fileBytesOf(m_options.application.empty() ? windows::test::unixPathForWine(VORNEL_SIGNED_RELAUNCH_PROBE)
                                                        : m_options.application);
        m_parent = m_options.root.empty() ? base.pathOf(u"parent") : m_options.root;
        writeOldTree();
        writeStage();
        // Has to follow writeOldTree, which puts the executable in place, and precede
        // buildRequest, which carries the identity of the process over into the request.
        if (m_options.startCaller)
            startCaller(true);
        buildPolicy();
        buildRequest();
        security.portable = m_options.portable;
        security.caller = caller();
        security.install(seams.transaction.files);
        // Counts the flushes and reports success without touching the volume.
        seams.transaction.files.files.flushVolume = [this](const std::wstring &) -> DWORD {
            ++volumeFlushes;
            return 0;
        };
        // The event is recorded before onEvent runs, so the callback finds its own index at the
        // end of events.
        seams.transaction.report = [this](unsigned index) {
            events.push_back(index);
            if (onEvent)
                onEvent(index);
        };
    }
    // Runs before the members are destroyed, so the process using the executable in the target has
    // ended by the time base goes.
    ~InstallFixture() { closeCaller(); }
    // The seams hold pointers to this object and it owns a process handle; a copy would share
    // both.
    InstallFixture(const InstallFixture &) = delete;
    InstallFixture &operator=(const InstallFixture &) = delete;

    std::wstring target() const { return m_parent + L"\\App"; }
    const std::wstring &parent() const { return m_parent; }
    std::wstring stage() const { return base.pathOf(stageName()); }
    // Follows the current nonce, so after renewInstall this and stage() name the new directory.
    std::u16string stageName() const { return u"vornel_stage_" + std::u16string(m_nonce.begin(), m_nonce.end()); }
    const std::string &transactionId() const { return m_transactionId; }
    // The fixture keeps ownership: the handle is closed by closeCaller, and so also by the next
    // startCaller.
    HANDLE caller() const { return m_caller.hProcess; }
    DWORD callerId() const { return m_caller.dwProcessId; }
    std::wstring executable() const
    {
        return target() + L"\\" + std::wstring(executableRelative.begin(), executableRelative.end());
    }

    // Starts the caller again, from executable (the target's own by default).
    void startCaller(bool restricted, const std::wstring &executable = {})
    {
        closeCaller();
        m_caller = startSuspended(executable.empty() ? this->executable() : executable, restricted);
        EXPECT_NE(m_caller.hProcess, nullptr) << "the caller did not start";
        // The real identity goes straight into the parsed request; requestDocument keeps the fixed
        // caller it was built with. A test that sends the document has to fill in the caller
        // itself.
        const auto start = static_cast<std::uint64_t>(windows::processStartIdentityOfHandle(m_caller.hProcess));
        request.caller.processId = m_caller.dwProcessId;
        request.caller.processStartIdentity = formatProcessStartIdentity(start);
    }
    // Ends the caller as its exit would, keeping the handle open as the pipe
    // runner does for the whole session.
    void endCaller()
    {
        if (!m_caller.hProcess)
            return;
        TerminateProcess(m_caller.hProcess, 0);
        // TerminateProcess returns before the process is gone, so this waits for the exit, for 10
        // seconds at most.
        WaitForSingleObject(m_caller.hProcess, 10000);
    }
    void closeCaller()
    {
        endCaller();
        if (m_caller.hProcess)
            CloseHandle(m_caller.hProcess);
        // Makes a second close do nothing and caller() return null.
        m_caller = {};
    }

    // Paths here use backslashes, as on disk; writeStage turns them into slashes for the ZIP.
    windows::test::Tree oldTree() const
    {
        return {{utf8Of(std::wstring(executableRelative.begin(), executableRelative.end())), app},
                {".vornel_install_identity.json", kMarker},
                {"readme.txt", "old readme"}};
    }
    const windows::test::Tree &newTree() const { return m_newTree; }

    ProtectedHelperEndpointRecord endpoint() const
    {
        // Identifiers and the helper digest are read from the policy at the time of the call, so a
        // test that edits the policy should do so first.
        ProtectedHelperEndpointRecord record;
        record.policyId = policy.policyId;
        record.packageId = kPackageId;
        record.helperServiceId = policy.helperServiceId;
        record.helperPath = u"C:\\Program Files\\Velmira\\vornel_install_helper.exe";
        record.policyPath = u"C:\\Program Files\\Velmira\\vornel_helper_policy.json";
        record.helperSha256 = policy.helperSha256;
        record.policySha256 = std::string(64, 'b');
        return record;
    }

    // A fresh transaction for the same request, as the updater's next try.
    void renewTransaction()
    {
        m_transactionId = windows::newRestageNonce();
        // Changes the document and the parsed request side by side instead of parsing again, so
        // edits a test made to request directly are kept.
        requestDocument = vornel::testing::edited(requestDocument, {"transactionId"}, vornel::testing::text(m_transactionId));
        request.transactionId = m_transactionId;
    }

    // A further install of the same release under a new transaction: a
    // fresh stage (an install consumes its stage) and a new request.
    void renewInstall()
    {
        // The nonce must change first: writeStage names the directory and binds the provenance
        // with it, and buildRequest hashes it. The running caller is kept, and buildRequest
        // carries its identity over.
        m_nonce = windows::newRestageNonce();
        m_transactionId = windows::newRestageNonce();
        writeStage();
        buildRequest();
    }

    // The message of what authorization raised, or "authorized".
    std::string refusal(rt::NativeInstallRequestAuthorizerV1 &authorizer)
    {
        try {
            authorizer.authorize(request);
        } catch (const std::exception &error) {
            return error.what();
        }
        return "authorized";
    }

    InstallFixtureOptions m_options;
    windows::test::TempDirectory base;
    std::u16string executableRelative;
    std::string app;
    // Signs the manifest, while its public half stands in the policy. It stays the same for the
    // life of the fixture, so a manifest rewritten by renewInstall still verifies under the
    // existing policy.
    vornel::testing::Ed25519KeyPair key = vornel::testing::generateEd25519Key();
    std::string zip;
    // The manifest with its signature filled in, byte for byte as staged; its digest is the
    // descriptor digest in both the provenance and the request.
    std::string manifest;
    std::string provenanceSha256;
    rt::HelperPolicy policy;
    rt::NativeInstallRequest request;
    // The request as the updater sends it, before its caller is known.
    rt::JsonValue requestDocument;
    windows::test::FakeSecurity security;
    InstallAuthorizerSeams seams;
    std::vector<unsigned> events;
    // Runs as each event is reported, so a test can act at that moment.
    std::function<void(unsigned)> onEvent;
    int volumeFlushes = 0;

private:
    void writeOldTree() { windows::test::writeTree(target(), oldTree()); }

    void buildNewTree()
    {
        m_newTree = {{".vornel_install_identity.json", kMarker}, {"readme.txt", "new readme"}};
        if (m_options.payloadHasExecutable)
            m_newTree.emplace(utf8Of(std::wstring(executableRelative.begin(), executableRelative.end())), app);
        // The fixed starting value gives the same bytes at each call, so a renewed install ships
        // the same tree.
        std::uint64_t state = 0x9E3779B97F4A7C15ull;
        for (std::size_t i = 0; i < m_options.bulkFiles; ++i) {
            std::string bytes(m_options.bulkBytes / m_options.bulkFiles, '\0');
            for (char &byte : bytes) {
                // Unsigned arithmetic wraps modulo 2^64, which this generator relies on; the byte
                // is taken from the top bits, which vary best.
                state = state * 6364136223846793005ull + 1442695040888963407ull;
                byte = char(state >> 56);
            }
            char name[32];
            // File 7, for example, becomes "data\f00007.bin"; the zero padding keeps names in
            // numeric order up to 99999.
            std::snprintf(name, sizeof name, "data\\f%05zu.bin", i);
            m_newTree.emplace(name, std::move(bytes));
        }
    }

    void writeStage()
    {
        buildNewTree();
        vornel::test::ZipWriter writer;
        for (const auto &[path, bytes] : newTree()) {
            std::string name = path;
            // ZIP entry names use forward slashes.
            std::replace(name.begin(), name.end(), '\\', '/');
            // Method 8 is deflate.
            writer.add({.name = name, .data = bytes, .method = 8});
        }
        writer.finish({});
        zip = writer.bytes();

        using vornel::testing::edited;
        using vornel::testing::text;
        rt::JsonValue doc = vornel::testing::validManifestDocument();
        doc = edited(doc, {"packageId"}, text(kPackageId));
        doc = edited(doc, {"artifact", "kind"}, text(m_options.artifactKind));
        doc = edited(doc, {"artifact", "sha256"}, text(rt::computeSha256Hex(zip)));
        doc = edited(doc, {"artifact", "length"}, vornel::testing::integer(std::int64_t(zip.size())));
        // Signed before signature.value is filled in below, and after the package and artifact
        // fields are set, so the signature covers them. The ZIP must be complete by then, because
        // its digest and length are among them.
        m_signature = rt::encodeBase64(vornel::testing::signEd25519(key, rt::JsonValue::serialize(doc)));
        manifest = rt::JsonValue::serialize(edited(doc, {"signature", "value"}, text(m_signature)));

        base.makeDirectory(stageName());
        rt::StageProvenance provenance;
        provenance.nonce = m_nonce;
        provenance.packageId = kPackageId;
        provenance.descriptorSha256 = rt::computeSha256Hex(manifest);
        provenance.artifactSha256 = rt::computeSha256Hex(zip);
        // Writes and lists the same bytes, so the inventory matches the stage by construction.
        const auto stageFile = [&](const std::u16string &name, const std::string &bytes) {
            base.write(stageName() + u"\\" + name, bytes);
            provenance.entries.push_back(
                {std::string(name.begin(), name.end()), "file", std::int64_t(bytes.size()), rt::computeSha256Hex(bytes), ""});
        };
        stageFile(u".vornel_artifact.zip", zip);
        stageFile(u".vornel_install_identity.json", kMarker);
        stageFile(u".vornel_release_manifest.json", manifest);
        rt::sortInventoryEntries(provenance.entries);
        // The provenance file is not an entry of its own inventory; its digest goes into the
        // request instead and ties the two together.
        const std::string bytes = rt::JsonValue::serialize(rt::serializeStageProvenance(provenance));
        base.write(stageName() + u"\\.vornel_stage_provenance.json", bytes);
        provenanceSha256 = rt::computeSha256Hex(bytes);
    }

    void buildPolicy()
    {
        policy.policyId = "policy.install";
        policy.applicationPackageId = kPackageId;
        policy.helperServiceId = "vornel-helper";
        policy.helperSha256 = std::string(64, 'a');
        policy.portable = m_options.portable;
        // The digest is that of the executable itself, so a portable policy accepts exactly this
        // program.
        if (m_options.portable)
            policy.allowedApplicationSigner = {"sha256", rt::computeSha256Hex(app)};
        else
            policy.allowedApplicationSigner = {"authenticodePublisher", kPublisher};
        policy.allowedHelperSigner = policy.allowedApplicationSigner;
        // By default the allowed root is the temporary base, one level above "parent"; with a root
        // given it is that directory, the direct parent of "App".
        const std::wstring root = m_options.root.empty() ? base.path() : m_options.root;
        if (!m_options.portable)
            policy.allowedInstallRoots = {std::u16string(root.begin(), root.end())};
        policy.allowedTargetClasses = {m_options.portable ? "sameUserWritable" : "protectedApplication"};
        policy.releaseRootPublicKeys = {{"release-root-1", "ed25519", rt::encodeBase64(key.publicKey)}};
        policy.allowedStrategies = {{"directoryReplace", "platformDirectory"}};
        policy.minimumHelperProtocolVersion = 1;
    }

    void buildRequest()
    {
        using vornel::testing::edited;
        using vornel::testing::text;
        // This digest appears twice in the request, for the signed descriptor and for the desired
        // identity, and the two must agree.
        const std::string descriptorSha256 = rt::computeSha256Hex(manifest);
        rt::JsonValue doc = vornel::testing::validRequestDocument();
        doc = edited(doc, {"packageId"}, text(kPackageId));
        doc = edited(doc, {"policyId"}, text(policy.policyId));
        doc = edited(doc, {"transactionId"}, text(m_transactionId));
        // The name hint is "APP" although the directory is "App", so a comparison of names has to
        // ignore case. The relative executable path uses a slash here, unlike on disk.
        doc = edited(doc, {"target"},
                     vornel::testing::object({{"class", text(policy.allowedTargetClasses.front())},
                                      {"executableRelativePath", text(m_options.nestedExecutable ? "bin/app.exe" : "app.exe")},
                                      {"identityProofSha256", text(rt::computeSha256Hex(kMarker))},
                                      {"pathHint", text(utf8Of(target()))},
                                      {"targetNameHint", text("APP")}}));
        // The request carries the SHA-256 of the nonce, not the nonce that the directory name
        // shows.
        doc = edited(doc, {"stage"},
                     vornel::testing::object({{"artifactLength", vornel::testing::integer(std::int64_t(zip.size()))},
                                      {"artifactSha256", text(rt::computeSha256Hex(zip))},
                                      {"ownershipNonce", text(rt::computeSha256Hex(m_nonce))},
                                      {"pathHint", text(utf8Of(stage()))},
                                      {"provenanceSha256", text(provenanceSha256)}}));
        doc = edited(doc, {"signedDescriptor", "canonicalSha256"}, text(descriptorSha256));
        doc = edited(doc, {"signedDescriptor", "signatureBase64"}, text(m_signature));
        doc = edited(doc, {"desiredIdentity", "packageIdentitySha256"}, text(descriptorSha256));
        doc = edited(doc, {"caller"},
                     vornel::testing::object({{"executableSha256", text(rt::computeSha256Hex(app))},
                                      {"packageId", text(kPackageId)},
                                      {"processId", vornel::testing::integer(1)},
                                      {"processStartIdentity", text("windows:0000000000000001")},
                                      {"signerIdentity", text(kPublisher)}}));
        // Saved because the assignment from parse replaces the whole request, including the
        // identity startCaller stored; without this a renewed request would name process 1.
        const std::int64_t callerId = request.caller.processId;
        const std::string callerStart = request.caller.processStartIdentity;
        requestDocument = doc;
        // Goes through the serialized text, so the request under test has passed the real parser.
        request = rt::NativeInstallRequest::parse(rt::JsonValue::serialize(doc));
        request.caller.processId = callerId;
        request.caller.processStartIdentity = callerStart;
    }

    std::wstring m_parent;
    windows::test::Tree m_newTree;
    std::string m_nonce;
    std::string m_transactionId;
    std::string m_signature;
    // Owns the process handle. The hThread value must not be used, since startSuspended has
    // already closed it.
    PROCESS_INFORMATION m_caller{};
};

} // namespace vornel::helper::test
