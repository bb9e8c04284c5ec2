/*
 * Runs the helper's front end against real files, processes and named pipes: building its context
 * from a policy, watching a caller exit, answering recovery requests and turning a command line
 * into an exit code. HelperDirectory supplies the executable and policy on disk, while its seams
 * answer for security descriptors and the registered endpoint, so a test changes one condition and
 * builds the context again. A context in turn feeds the exit monitor factory and the dispatcher.
 * Refusals are mostly compared as whole messages, with "no error" for success, so rewording a
 * message or reordering two checks shows up here.
 */
#include "runtime/process_start_identity.h"
#include "runtime/transport_errors.h"
#include "tests/runtime/support/fixtures.h"
#include "tests/windows/support/restricted_child.h"
#include "tests/windows/support/trust_fixtures.h"
#include "windows/front/caller_exit_monitor.h"
#include "windows/front/helper_context.h"
#include "windows/front/helper_entry.h"
#include "windows/front/helper_services.h"
#include "windows/transactions/process_launchers.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

using namespace vornel::helper;
using namespace vornel::windows::test;
using vornel::windows::UniqueHandle;
namespace fx = vornel::testing;
namespace rt = vornel::runtime::internal;

namespace {

// Trusted owner, protected DACL, write for SYSTEM and Administrators only.
const std::wstring kProtectedSddl = L"O:BAG:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)";

// Keeps the low byte of each character, so it suits ASCII text such as the SDDL strings and the
// temporary path.
std::string narrow(const std::wstring &text)
{
    return std::string(text.begin(), text.end());
}

// A helper directory: a test-signed probe as vornel_install_helper.exe and a
// policy beside it, with descriptors answered from SDDL (per file name). The
// files lie one level down: the temporary directory's own handle shares no
// writing, which the protected open refuses to share with.
struct HelperDirectory {
    // Hides the base class's path functions with ones that add "h\", so pathOf(u"a") names h\a.
    // The base calls are qualified, since an unqualified call would recurse.
    struct Sub : TempDirectory {
        Sub() { TempDirectory::makeDirectory(u"h"); }
        std::wstring path() const { return TempDirectory::path() + L"\\h"; }
        std::wstring pathOf(std::u16string_view name) const { return TempDirectory::pathOf(u"h\\" + std::u16string(name)); }
        void write(std::u16string_view name, std::string_view bytes) const { TempDirectory::write(u"h\\" + std::u16string(name), bytes); }
    } dir;
    std::wstring executable;
    // SDDL by bare file name, as finalName gives it. A file with no entry gets kProtectedSddl, so
    // a test lists just the file it wants to differ.
    std::map<std::wstring, std::wstring> descriptors;
    HelperContextSeams seams;
    // Empty means that no endpoint is registered.
    std::optional<ProtectedHelperEndpointRecord> registered;

    // The seams capture this, so a HelperDirectory must stay where it was built and outlive their
    // use. They look at the members when called, which lets a test change descriptors or
    // registered afterwards.
    explicit HelperDirectory(const wchar_t *probe = L"signed.exe")
    {
        // This name spells out "h\" itself, unlike the calls made through Sub, which add it.
        executable = copyProbe(dir, probe, u"h\\vornel_install_helper.exe");
        seams.executablePath = [this] { return executable; };
        seams.files.readSecurityDescriptor = [this](HANDLE handle, std::vector<unsigned char> &out) -> DWORD {
            const auto found = descriptors.find(finalName(handle));
            out = descriptorBytes(found != descriptors.end() ? found->second : kProtectedSddl);
            // SDDL that does not convert is reported as an error, so a typing slip in a test is
            // not taken for an empty descriptor.
            return out.empty() ? ERROR_INVALID_SECURITY_DESCR : ERROR_SUCCESS;
        };
        // Both loaders ignore the identifiers they are given, which is why the tests can pass "x"
        // as a transaction ID.
        seams.loadEndpoint = [this](const std::string &, const std::u16string &) { return registered; };
        seams.loadTransactionEndpoint = [this](const std::string &) { return registered; };
    }
    std::string helperSha() const { return captureHelperExecutableIdentity(executable).sha256; }
    std::u16string root() const { return std::u16string(dir.path().begin(), dir.path().end()); }
    // Writes the serializer's output unchanged. That is the canonical form a protected policy must
    // have, so tests of other bytes call dir.write directly.
    void writePolicy(const rt::JsonValue &document, std::u16string_view name = u"vornel_helper_policy.json")
    {
        dir.write(name, rt::JsonValue::serialize(document));
    }
    // The stock protected policy fitted to this directory: its signer is the test publisher and
    // its one install root is the directory holding the helper.
    rt::JsonValue protectedPolicy() const
    {
        rt::JsonValue doc = fx::validProtectedPolicyDocument();
        doc = fx::edited(doc, {"allowedHelperSigner", "value"}, fx::text("Vornel Test Publisher"));
        return fx::edited(doc, {"allowedInstallRoots"}, fx::strings({narrow(dir.path())}));
    }
};

// Closing the returned handle does not end the child, so tests terminate it when they are done.
// The time is passed as the probe's argument.
UniqueHandle startWaitingProbe(const wchar_t *probe, bool restricted, DWORD milliseconds = 20000)
{
    return startProcess(L"\"" + trustProbe(probe) + L"\" " + std::to_wstring(milliseconds), restricted);
}

} // namespace

TEST(HelperContext, ProtectedFormsBuildAndBindToTheRegisteredEndpoint)
{
    HelperDirectory helper;
    helper.writePolicy(helper.protectedPolicy());
    // Succeeds while registered is still empty: this form produces the endpoint, and the recovery
    // and pipe forms are later held to it.
    const auto registration = WindowsHelperContext::forRegistration(helper.seams);
    EXPECT_FALSE(registration.policy().portable);
    EXPECT_TRUE(registration.helperIdentity().protectedLocation);
    EXPECT_EQ(registration.endpoint().helperSha256, helper.helperSha());
    EXPECT_EQ(registration.endpoint().packageId, "com.example.app");
    const std::string record = registration.endpoint().serialize();

    // registered is still empty here, so there is nothing to bind to.
    EXPECT_EQ(errorText([&] { WindowsHelperContext::forRecovery("x", helper.seams); }),
              "registered protected helper endpoint is unavailable");
    helper.registered = registration.endpoint();
    EXPECT_EQ(errorText([&] { WindowsHelperContext::forRecovery("x", helper.seams); }), "no error");
    // Sixty-four zeros have the form of a digest but are not this policy's, so it is the
    // comparison with the registered record that refuses.
    helper.registered->policySha256 = std::string(64, '0');
    EXPECT_EQ(errorText([&] { WindowsHelperContext::forRecovery("x", helper.seams); }),
              "registered protected helper endpoint binding changed");

    // The pipe form also asks whether the caller could change the files:
    // this elevated test process could (Administrators may write); a caller
    // whose Administrators membership is deny-only cannot.
    helper.registered = registration.endpoint();
    // The true endpoint is back in place, so the binding holds and the question of write access is
    // what decides.
    EXPECT_EQ(errorText([&] { WindowsHelperContext::forPipe(GetCurrentProcessId(), helper.seams); }),
              "protected helper parent is writable by the named-pipe caller");
    // An unsigned probe will do as the caller: forPipe accepts it, so the caller's signature is
    // not judged at this stage.
    UniqueHandle restricted = startWaitingProbe(L"unsigned.exe", true);
    ASSERT_TRUE(restricted.valid());
    EXPECT_EQ(errorText([&] { WindowsHelperContext::forPipe(GetProcessId(restricted.get()), helper.seams); }),
              "no error");
    TerminateProcess(restricted.get(), 0);
}

TEST(HelperContext, ProtectedRefusals)
{
    // Builds a new context on each call, so files and descriptors changed since the last call are
    // read again.
    const auto refusal = [](HelperDirectory &helper) {
        return errorText([&] { WindowsHelperContext::forRegistration(helper.seams); });
    };
    {
        // The policy is valid and the descriptors are the protected default, which leaves the
        // missing signature as the reason for refusal.
        HelperDirectory helper(L"unsigned.exe");
        helper.writePolicy(helper.protectedPolicy());
        EXPECT_EQ(refusal(helper), "helper executable is not a retained protected signed binary");
    }
    {
        HelperDirectory helper;
        // The owner and the P flag are in order here; the write right given to Users is what is
        // refused.
        helper.descriptors[L"vornel_helper_policy.json"] = L"O:BAG:BAD:P(A;;FA;;;SY)(A;;FW;;;BU)";
        helper.writePolicy(helper.protectedPolicy());
        EXPECT_EQ(refusal(helper), "protected helper policy grants untrusted write authority");
        // Without P the DACL could take entries from the parent directory, so it is refused
        // although SYSTEM alone has access.
        helper.descriptors[L"vornel_helper_policy.json"] = L"O:BAG:BAD:(A;;FA;;;SY)";
        EXPECT_EQ(refusal(helper), "protected helper policy owner or DACL protection is invalid");
        // The policy's descriptor still lacks its protection, yet the message names the
        // executable: the executable is checked first.
        helper.descriptors[L"vornel_install_helper.exe"] = L"O:BUG:BAD:P(A;;FA;;;SY)";
        EXPECT_EQ(refusal(helper), "protected helper executable owner or DACL protection is invalid");
    }
    {
        HelperDirectory helper;
        // One trailing newline is enough: the JSON still has the same meaning, but its bytes are
        // no longer those the serializer writes.
        helper.dir.write(u"vornel_helper_policy.json", rt::JsonValue::serialize(helper.protectedPolicy()) + "\n");
        EXPECT_EQ(refusal(helper), "protected helper policy is not canonical JSON");
        helper.dir.write(u"vornel_helper_policy.json", "");
        EXPECT_EQ(refusal(helper), "protected policy is not a bounded regular file");
        // 1 MiB is 1048576 bytes, so this is one byte over the limit. The empty file before it is
        // refused with the same message.
        helper.dir.write(u"vornel_helper_policy.json", std::string(1048577, ' '));
        EXPECT_EQ(refusal(helper), "protected policy is not a bounded regular file");
        // At exactly the limit the size check passes and the spaces reach the JSON parser, whose
        // own error shows that the file was read.
        helper.dir.write(u"vornel_helper_policy.json", std::string(1048576, ' '));
        EXPECT_EQ(refusal(helper), "Unexpected end of JSON input.") << "exactly 1 MiB is read";
    }
    {
        // A policy that is a link to one elsewhere.
        HelperDirectory helper;
        helper.writePolicy(helper.protectedPolicy());
        // Answers the attributes by name instead of creating a link. The directory and the
        // executable keep ordinary answers, so the policy alone looks like a reparse point.
        helper.seams.files.files.queryIdentityInformation = [](HANDLE handle, vornel::runtime::internal::FileIdentity &id) {
            const std::wstring name = finalName(handle);
            id.attributes = name == L"h" ? FILE_ATTRIBUTE_DIRECTORY
                : name == L"vornel_helper_policy.json" ? FILE_ATTRIBUTE_REPARSE_POINT
                                                       : FILE_ATTRIBUTE_NORMAL;
            return true;
        };
        EXPECT_EQ(refusal(helper), "protected helper policy has unsafe filesystem metadata");
        // The stub above is still in place, so the portable form meets the same reparse point and
        // refuses it under its own message.
        helper.writePolicy(fx::validPortablePolicyDocument(helper.helperSha()));
        EXPECT_EQ(errorText([&] { WindowsPortableHelperContext(GetCurrentProcessId(), helper.seams); }),
                  "portable helper policy has unsafe filesystem metadata");
    }
    {
        HelperDirectory helper;
        // Without the deletion, writing under the other spelling would open the existing file,
        // which would keep its old name.
        DeleteFileW(helper.dir.pathOf(u"vornel_helper_policy.json").c_str());
        helper.writePolicy(helper.protectedPolicy(), u"VORNEL_Helper_Policy.JSON");
        EXPECT_EQ(refusal(helper), "no error") << "the policy's name ignores letter case";
        // The root becomes "...\hx" while the helper lies in "...\h", so the executable is not
        // below any allowed root.
        rt::JsonValue outside = fx::edited(helper.protectedPolicy(), {"allowedInstallRoots"},
                                           fx::strings({narrow(helper.dir.path()) + "x"}));
        helper.writePolicy(outside, u"VORNEL_Helper_Policy.JSON");
        EXPECT_EQ(refusal(helper), "helper is outside sealed install roots");
    }
}

TEST(HelperContext, PortableContext)
{
    HelperDirectory helper;
    // A portable policy names the helper by its SHA-256, so it has to be made from the copied
    // executable's digest.
    helper.writePolicy(fx::validPortablePolicyDocument(helper.helperSha()));
    {
        // The block destroys this context before the policy it holds a handle to is rewritten
        // below.
        const WindowsPortableHelperContext context(GetCurrentProcessId(), helper.seams);
        EXPECT_TRUE(context.policy().portable);
        EXPECT_FALSE(UniqueHandle::isEmptyHandle(context.policyHandle()));
    }

    // The policy is still valid here, so process ID 0 alone causes the refusal.
    EXPECT_EQ(errorText([&] { WindowsPortableHelperContext(0, helper.seams); }),
              "portable helper caller process ID is invalid");
    // A policy that passes in the protected form is refused in the portable one: the two kinds
    // cannot stand in for each other.
    helper.writePolicy(helper.protectedPolicy());
    EXPECT_EQ(errorText([&] { WindowsPortableHelperContext(GetCurrentProcessId(), helper.seams); }),
              "portable helper policy grants unsupported authority");
    // Well formed as a digest, but not this executable's. The test asks for a refusal without
    // fixing its message.
    helper.writePolicy(fx::validPortablePolicyDocument(std::string(64, 'a')));
    EXPECT_NE(errorText([&] { WindowsPortableHelperContext(GetCurrentProcessId(), helper.seams); }), "no error");
}

// Generic rights are judged by the file rights they map to; an inherit-only
// entry grants nothing on the object itself.
TEST(HelperContext, DaclAuditTable)
{
    // Accepted: read and execute for Users, a deny entry for Everyone, an inherit-only entry and a
    // service SID as owner. Refused: generic rights that map to writing, an inheritable entry that
    // also applies to the object itself, and 0x100 (FILE_WRITE_ATTRIBUTES), so the right to change
    // attributes alone counts as write authority. The last two rows lack the P flag or are owned
    // by Users.
    const struct {
        const wchar_t *sddl;
        const char *error;
    } cases[] = {
        {L"O:BAG:BAD:P(A;;0x1200a9;;;BU)(A;;FA;;;SY)", "no error"},
        {L"O:SYG:SYD:P(D;;FA;;;WD)(A;;FA;;;BA)", "no error"},
        {L"O:BAG:BAD:P(A;OICIIO;GA;;;CO)(A;;FA;;;SY)", "no error"},
        {L"O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464D:P(A;;FA;;;SY)", "no error"},
        {L"O:BAG:BAD:P(A;;GW;;;BU)", "x grants untrusted write authority"},
        {L"O:BAG:BAD:P(A;;GA;;;BU)", "x grants untrusted write authority"},
        {L"O:BAG:BAD:P(A;OICI;GA;;;AU)", "x grants untrusted write authority"},
        {L"O:BAG:BAD:P(A;;0x100;;;BU)", "x grants untrusted write authority"},
        {L"O:BAG:BAD:(A;;FA;;;SY)", "x owner or DACL protection is invalid"},
        {L"O:BUG:BAD:P(A;;FA;;;SY)", "x owner or DACL protection is invalid"},
    };
    for (const auto &c : cases) {
        const auto bytes = descriptorBytes(c.sddl);
        // Stops a row whose SDDL does not convert before the audit is handed a pointer to no data.
        ASSERT_FALSE(bytes.empty()) << narrow(c.sddl);
        // "x" is the label that begins the messages; callers elsewhere pass names such as
        // "protected helper policy".
        EXPECT_EQ(errorText([&] { auditProtectedDescriptor(const_cast<unsigned char *>(bytes.data()), "x"); }),
                  c.error)
            << narrow(c.sddl);
    }
}

TEST(CallerExitMonitor, BindsTheServingProcessAndWaitsForItsExit)
{
    HelperDirectory helper;
    UniqueHandle child = startWaitingProbe(L"signed.exe", false);
    ASSERT_TRUE(child.valid());
    const DWORD pid = GetProcessId(child.get());
    const auto identity = captureHelperExecutableIdentity(trustProbe(L"signed.exe"));
    // GetProcessTimes needs all four outputs; the creation time is the one used.
    FILETIME created{}, e{}, k{}, u{};
    GetProcessTimes(child.get(), &created, &e, &k, &u);
    // The high half must be widened before the shift, since shifting a 32-bit value by 32 is
    // undefined. High 1 and low 5 give 4294967301.
    const std::uint64_t creation = (std::uint64_t(created.dwHighDateTime) << 32) | created.dwLowDateTime;

    // A portable policy whose application signer is the caller's digest.
    rt::JsonValue policyDoc = fx::validPortablePolicyDocument(helper.helperSha());
    policyDoc = fx::edited(policyDoc, {"allowedApplicationSigner", "value"}, fx::text(identity.sha256));
    helper.writePolicy(policyDoc);
    // Built for the child's process ID, not the test's own, because the child plays the caller.
    const WindowsPortableHelperContext context(pid, helper.seams);

    // What a request would claim about its caller, all of it true here. Each refusal below starts
    // from a copy and changes one field. The creation time accompanies the process ID because
    // Windows reuses IDs.
    rt::NativeInstallCaller caller;
    caller.processId = pid;
    caller.processStartIdentity = formatProcessStartIdentity(creation);
    caller.executableSha256 = identity.sha256;
    caller.packageId = "com.example.app";
    caller.signerIdentity = "Vornel Test Publisher";

    // Declared before the factory, whose callback appends to it by reference.
    std::vector<unsigned> events;
    WindowsCallerExitMonitorFactory factory(pid, context, [&](unsigned index) { events.push_back(index); });
    const auto refused = [&](rt::NativeInstallCaller record) {
        return errorText([&] { factory.createMonitor(record); });
    };
    auto other = caller;
    other.processId = pid + 4;
    EXPECT_EQ(refused(other), "request caller PID does not match named-pipe server");
    other = caller;
    // The same identity in upper case is refused, so it is compared as exact text.
    for (auto &c : other.processStartIdentity)
        c = char(toupper(c));
    EXPECT_EQ(refused(other), "frozen caller identity does not match named-pipe peer");
    other = caller;
    other.signerIdentity = "Vornel Other Publisher";
    EXPECT_EQ(refused(other), "frozen caller identity does not match named-pipe peer");

    auto monitor = factory.createMonitor(caller);
    // The argument is a deadline in Unix milliseconds, not a duration. The child is still running,
    // so 100 ms pass and the wait gives up.
    EXPECT_EQ(errorText([&] { monitor->waitForExit(currentUnixMilliseconds() + 100); }), "caller exit timed out");
    TerminateProcess(child.get(), 0);
    // Drops whatever was reported so far, so the check below covers the successful wait alone. The
    // same monitor is used again: a timeout does not spend it.
    events.clear();
    monitor->waitForExit(currentUnixMilliseconds() + 10000);
    EXPECT_EQ(events, (std::vector<unsigned>{1, 2}));

    // An unsigned caller fails the binding even when its digest is the
    // portable signer's value.
    UniqueHandle unsignedChild = startWaitingProbe(L"unsigned.exe", false);
    const auto unsignedIdentity = captureHelperExecutableIdentity(trustProbe(L"unsigned.exe"));
    HelperDirectory second;
    policyDoc = fx::edited(policyDoc, {"allowedApplicationSigner", "value"}, fx::text(unsignedIdentity.sha256));
    second.writePolicy(policyDoc);
    // Construction succeeds for the unsigned caller; the refusal comes later, when a monitor is
    // asked for.
    const WindowsPortableHelperContext unsignedContext(GetProcessId(unsignedChild.get()), second.seams);
    GetProcessTimes(unsignedChild.get(), &created, &e, &k, &u);
    // The record is reused with the second child's true process ID, start time and digest. The
    // signer still names the test publisher, which an unsigned file cannot bear out.
    caller.processId = GetProcessId(unsignedChild.get());
    caller.processStartIdentity =
        formatProcessStartIdentity((std::uint64_t(created.dwHighDateTime) << 32) | created.dwLowDateTime);
    caller.executableSha256 = unsignedIdentity.sha256;
    WindowsCallerExitMonitorFactory unsignedFactory(DWORD(caller.processId), unsignedContext, {});
    EXPECT_THROW(unsignedFactory.createMonitor(caller), std::exception);
    TerminateProcess(unsignedChild.get(), 0);
}

namespace {

// Stands in for the real recovery work: it gives one fixed status and notes which launcher the
// dispatcher chose. launcherKind must be set before resolvePendingInstallAfterExit runs, which
// writes through it unchecked.
class RecordingCoordinator final : public PersistentRecoveryCoordinator {
public:
    // Outlives the coordinator, which the dispatcher destroys.
    std::string *launcherKind = nullptr;
    // Static so that the test can build the expected answer from the same values.
    static rt::NativeInstallTransactionStatusV1 status()
    {
        rt::NativeInstallTransactionStatusV1 s;
        s.transactionId = "0f8fad5b-d9cb-469f-a165-70867728950e";
        s.state = "completed";
        s.resultCode = "completed";
        s.journalSha256 = std::string(64, 'e');
        return s;
    }
    rt::NativeInstallTransactionStatusV1 queryTransaction(const std::string &) override { return status(); }
    // Returns nothing, so a status reaches the caller through acknowledge alone. A launcher of any
    // type but CreateProcessWindowsLauncher is noted as "caller token".
    void resolvePendingInstallAfterExit(const std::string &, const Acknowledge &acknowledge,
                                        WindowsProcessLauncher &launcher) override
    {
        *launcherKind = dynamic_cast<CreateProcessWindowsLauncher *>(&launcher) ? "plain" : "caller token";
        acknowledge(status());
    }
};

// Refuses whatever it is asked to authorize. A recovery request that still ends in "no error" has
// therefore not depended on it.
class NoAuthorizer final : public rt::NativeInstallRequestAuthorizerV1 {
public:
    std::string helperEndpointIdentitySha256() const override { return std::string(64, 'f'); }
    std::unique_ptr<rt::NativeInstallPreparedTransactionV1> authorize(const rt::NativeInstallRequest &) override
    {
        throw rt::NativeInstallAuthorizationError("refused");
    }
};

// The values are inserted without escaping, so they must hold no quotes or backslashes. The
// transaction ID is the one RecordingCoordinator::status() reports.
std::string recoveryRequest(const std::string &operation, const std::string &nonce)
{
    return "{\"operation\":\"" + operation
        + "\",\"packageId\":\"com.example.app\",\"policyId\":\"example.policy\",\"protocolVersion\":1,"
          "\"requestNonce\":\""
        + nonce + "\",\"transactionId\":\"0f8fad5b-d9cb-469f-a165-70867728950e\"}";
}

} // namespace

TEST(HelperDispatch, PersistentRecoveryRequests)
{
    HelperDirectory helper;
    helper.writePolicy(fx::validPortablePolicyDocument(helper.helperSha()));
    const WindowsPortableHelperContext portable(GetCurrentProcessId(), helper.seams);
    HelperDirectory protectedHelper;
    protectedHelper.writePolicy(protectedHelper.protectedPolicy());
    // The endpoint must be registered before forRecovery below, which refuses without one.
    protectedHelper.registered = WindowsHelperContext::forRegistration(protectedHelper.seams).endpoint();
    const auto protectedContext = WindowsHelperContext::forRecovery("x", protectedHelper.seams);

    // The nonce the dispatcher is told to expect; a request carrying a different one is refused.
    const std::string nonce = generateReadyToken();
    // A real handle to this process, which plays the caller. SYNCHRONIZE is what allows waiting on
    // it.
    UniqueHandle self(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_DUP_HANDLE, FALSE,
                                  GetCurrentProcessId()));
    std::string launcherKind;
    HelperEntryServices services;
    services.reservationBudgetMilliseconds = 200;
    // Used for both contexts, so a difference in launcherKind comes from the dispatcher's choice
    // and not from the coordinator.
    services.coordinator = [&](const HelperContextBase &, HANDLE) {
        auto made = std::make_unique<RecordingCoordinator>();
        made->launcherKind = &launcherKind;
        return made;
    };
    // One conversation: the test writes the first frame and reads what the
    // dispatcher answers.
    const auto converse = [&](const HelperContextBase &context, const std::string &first, std::string &answer) {
        // This token serves just to name the pipe, a new one for each conversation. It is separate
        // from the request nonce captured from outside.
        std::string pipeNonce;
        const std::wstring name = pipeNameFromNonce(pipeNonce = generateReadyToken());
        // One thread plays both ends, which works because the 64 KiB buffers hold the request
        // until the dispatcher reads it and the answer until the test does.
        UniqueHandle server(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536,
                                             65536, 0, nullptr));
        UniqueHandle client = connectCallerPipe(name, 5000);
        std::string frame = rt::encodeWireFrame(first);
        DWORD io = 0;
        WriteFile(server.get(), frame.data(), DWORD(frame.size()), &io, nullptr);
        NoAuthorizer authorizer;
        const std::string error = errorText([&] {
            dispatchHelperRequest(client.get(), GetCurrentProcessId(), self.get(), nonce, context, authorizer,
                                  generateReadyToken, cngSha256Hex, currentUnixMilliseconds, 200, 30000, services);
        });
        // With the client closed, the loop below drains what was written and then ReadFile fails.
        // Left open, the last read would block for good.
        client.close();
        char buffer[4096];
        // The string is shared between conversations, so an answer from an earlier one must not
        // remain.
        answer.clear();
        while (ReadFile(server.get(), buffer, sizeof buffer, &io, nullptr) && io > 0)
            answer.append(buffer, io);
        return error;
    };
    std::string answer;
    // Everything but the nonce is in order: a fresh token does not match the one given to the
    // dispatcher.
    EXPECT_EQ(converse(portable, recoveryRequest("queryTransaction", generateReadyToken()), answer),
              "persistent recovery request transport binding changed");
    // The nonce matches this time, so the operation itself is what is refused.
    EXPECT_EQ(converse(portable, recoveryRequest("recoverPendingInstall", nonce), answer),
              "direct persistent recovery is not an app-facing operation");
    EXPECT_EQ(converse(portable, recoveryRequest("queryTransaction", nonce), answer), "no error");
    EXPECT_EQ(answer, rt::encodeWireFrame(RecordingCoordinator::status().serialize()));

    // The caller (this process) never exits: the wait is bounded.
    EXPECT_EQ(converse(portable, recoveryRequest("resolvePendingInstallAfterExit", nonce), answer),
              "pending recovery caller exit wait failed");
    // The portable context gets the plain launcher and the protected one below the other kind, for
    // the same request.
    EXPECT_EQ(launcherKind, "plain");
    // The answer arrives although the call ended in an error: the status is sent before the wait
    // for the caller's exit gives up.
    EXPECT_EQ(answer, rt::encodeWireFrame(RecordingCoordinator::status().serialize()));
    EXPECT_EQ(converse(protectedContext, recoveryRequest("resolvePendingInstallAfterExit", nonce), answer),
              "pending recovery caller exit wait failed");
    EXPECT_EQ(launcherKind, "caller token");

    // "{}" has no operation: it is an install request, refused by the reader.
    EXPECT_NE(converse(portable, "{}", answer), "no error");
    // A refused install request leaves nothing on the pipe.
    EXPECT_TRUE(answer.empty());
    // An object without the field is a plain no, while JSON that is not an object throws.
    EXPECT_FALSE(hasOperationField("{\"x\":1}"));
    EXPECT_THROW(hasOperationField("[1]"), std::exception);
}

TEST(HelperCommandLine, ModesArgumentsAndElevation)
{
    std::vector<unsigned> events;
    bool elevated = true;
    // The standard services, with elevation, event reporting and the connect timeout replaced so
    // that the outcome does not depend on the account running the test.
    HelperEntryServices services = standardHelperEntryServices();
    services.isElevated = [&] { return elevated; };
    services.reportEvent = [&](unsigned index) { events.push_back(index); };
    services.connectTimeoutMilliseconds = 100;
    // The arguments are taken by value and the program name is inserted before argv is built,
    // since inserting afterwards could leave the collected pointers dangling.
    const auto run = [&](std::vector<std::wstring> arguments) {
        arguments.insert(arguments.begin(), L"helper.exe");
        std::vector<wchar_t *> argv;
        for (auto &argument : arguments)
            argv.push_back(argument.data());
        return HelperCommandLine(int(argv.size()), argv.data(), services);
    };
    const std::wstring tx = L"0f8fad5b-d9cb-469f-a165-70867728950e";
    // 43 characters, the length of 32 bytes in unpadded base64url. nonce.substr(1) below has 42
    // and so is malformed.
    const std::wstring nonce = L"AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";
    const std::wstring name = L"\\\\.\\pipe\\vornel-" + nonce;

    // The other results are Windows error codes: 160 bad arguments, 740 elevation required, 5
    // access denied and 258 wait timeout.
    EXPECT_EQ(run({L"--version"}), 0);
    // The argument count must match exactly, and the mode's name is compared with regard to letter
    // case, as "--VERSION" shows.
    EXPECT_EQ(run({L"--version", L"x"}), 160);
    EXPECT_EQ(run({}), 160);
    EXPECT_EQ(run({L"--VERSION"}), 160);
    std::wstring nonAscii = tx;
    // One character outside ASCII, with the length unchanged, is enough to make the transaction ID
    // a bad argument.
    nonAscii[3] = L'\u00E9';
    elevated = false;
    EXPECT_EQ(run({L"--portable-recover-current", nonAscii}), 160);
    EXPECT_EQ(run({L"--pipe", name, L"--nonce", nonce.substr(1)}), 740) << "elevation before the nonce";
    EXPECT_EQ(run({L"--validate-endpoint"}), 740);
    events.clear();
    // Well formed and not elevated, so it gets past the command line checks and fails later,
    // reporting event 25 once.
    EXPECT_EQ(run({L"--portable-recover-current", tx}), 5);
    EXPECT_EQ(events, std::vector<unsigned>{25});
    elevated = true;
    // Here elevation is what is refused, the reverse of "--pipe". It is checked before the
    // transaction ID, since "x" would otherwise give 160.
    EXPECT_EQ(run({L"--portable-recover-current", L"x"}), 740);
    // The same arguments gave 740 without elevation; now the short nonce is reached and refused.
    EXPECT_EQ(run({L"--pipe", name, L"--nonce", nonce.substr(1)}), 160);
    // The portable pipe is not refused for elevation; nobody serves it here.
    events.clear();
    // The arguments are accepted, and the 100 ms connect timeout set above runs out.
    EXPECT_EQ(run({L"--portable-pipe", name, L"--nonce", nonce}), 258);
    // The pipe name must end in exactly the given nonce. One extra character is refused with 5
    // instead of timing out.
    EXPECT_EQ(run({L"--portable-pipe", name + L"x", L"--nonce", nonce}), 5);
    EXPECT_TRUE(events.empty()) << "a bootstrap failure reports nothing";
}
