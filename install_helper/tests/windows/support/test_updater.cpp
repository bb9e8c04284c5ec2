// A test updater: what an application's updater does towards the helper.
// It creates the nonce-derived pipe, starts the helper (optionally without
// elevation), serves the pipe and speaks frames, and writes what it saw, one
// line per observation, to an output file.
//
//   test_updater run-args <out> [--restricted] -- <arguments...>
//   test_updater session <helper> <pipe|portable-pipe> <silent|commit|cancel|query|resolve> <out> [--restricted]
//   test_updater write-portable-policy <helper> <application> <out> [<helper digest>]
//   test_updater write-protected-policy <out> <install root>

#include "runtime/json_value.h"
#include "runtime/process_start_identity.h"
#include "runtime/wire_channel.h"
#include "tests/runtime/support/fixtures.h"
#include "tests/windows/support/restricted_child.h"
#include "windows/front/helper_services.h"
#include "windows/front/helper_trust.h"
#include "windows/files/unique_handle.h"

#include <windows.h>

#include <array>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace rt = vornel::runtime::internal;
namespace fx = vornel::testing;
using vornel::windows::UniqueHandle;

namespace {

// The first call only measures the UTF-8 length and the second fills the string. The explicit
// input length means no terminator is counted, and empty text gives n = 0 and an empty string.
std::string narrow(const std::wstring &text)
{
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(std::size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring ownPath()
{
    // 32768 wide characters leave room for an extended-length path, so a long build directory is
    // not cut at MAX_PATH. The returned count leaves out the terminator.
    std::vector<wchar_t> buffer(32768);
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
    return std::wstring(buffer.data(), n);
}

// Uses the same capture function that ownRequest uses for this process, so digests in policies and
// requests are obtained in the same way.
std::string fileSha256(const std::wstring &path)
{
    return vornel::helper::captureHelperExecutableIdentity(path).sha256;
}

class Output {
public:
    explicit Output(const std::wstring &path) : m_out(path.c_str(), std::ios::binary | std::ios::trunc) {}
    void line(const std::string &text)
    {
        m_out << text << "\n";
        // Flushed per line, so that a reader sees each observation while this process still runs,
        // and the lines written so far survive an abrupt end.
        m_out.flush();
    }

private:
    std::ofstream m_out;
};

// Keeps a path with spaces as one argument of the child, and an empty argument as "" instead of
// letting it vanish. Nothing inside the argument is escaped.
std::wstring quoted(const std::wstring &argument)
{
    return L"\"" + argument + L"\"";
}

// Overlapped I/O on the server end, abandoned when the helper exits or the
// time runs out. Returns false on either.
bool pipeIo(HANDLE pipe, HANDLE helper, bool write, char *buffer, DWORD length, DWORD timeout)
{
    DWORD done = 0;
    // A byte pipe may deliver less than was asked for, so the loop goes on from done: if 4 bytes
    // are wanted and 1 arrives, the next pass asks for 3 at buffer + 1. A length of 0 succeeds
    // without touching the pipe.
    while (done < length) {
        UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        OVERLAPPED overlapped{};
        overlapped.hEvent = event.get();
        DWORD count = 0;
        BOOL ok = write ? WriteFile(pipe, buffer + done, length - done, &count, &overlapped)
                        : ReadFile(pipe, buffer + done, length - done, &count, &overlapped);
        if (!ok) {
            if (GetLastError() != ERROR_IO_PENDING)
                return false;
            // The I/O event stands first because the wait reports the lowest signalled index. When
            // the transfer has completed and the helper has exited too, the completed transfer
            // wins.
            const HANDLE objects[2] = {event.get(), helper};
            // The timeout applies to each pass, not to the whole length, so a transfer that
            // arrives in pieces may take longer in total.
            if (WaitForMultipleObjects(2, objects, FALSE, timeout) != WAIT_OBJECT_0) {
                CancelIoEx(pipe, &overlapped);
                // Cancelling only asks for the I/O to stop. The OVERLAPPED and the caller's buffer
                // must stay valid until the event reports the end, so returning before this wait
                // would let the system write into dead stack memory.
                WaitForSingleObject(event.get(), INFINITE);
                // The helper may have written before it exited.
                if (!GetOverlappedResult(pipe, &overlapped, &count, FALSE) || count == 0)
                    return false;
            } else if (!GetOverlappedResult(pipe, &overlapped, &count, FALSE)) {
                return false;
            }
        }
        done += count;
    }
    return true;
}

// Reads the four-byte prefix, then exactly as many payload bytes as it announces. Each part has
// its own timeout. After a false return the payload may be stale or partly filled, so callers use
// it only on true.
bool readFrame(HANDLE pipe, HANDLE helper, std::string &payload, DWORD timeout = 60000)
{
    std::array<unsigned char, 4> prefix{};
    if (!pipeIo(pipe, helper, false, reinterpret_cast<char *>(prefix.data()), 4, timeout))
        return false;
    const std::uint32_t length = rt::decodeWireFrameLength(prefix);
    payload.assign(length, '\0');
    return pipeIo(pipe, helper, false, payload.data(), length, timeout);
}

bool writeFrame(HANDLE pipe, HANDLE helper, std::string_view payload)
{
    // pipeIo takes one mutable buffer for both directions, hence the local copy. It may die on
    // return, because pipeIo does not leave while a write is still pending.
    std::string frame = rt::encodeWireFrame(payload);
    return pipeIo(pipe, helper, true, frame.data(), DWORD(frame.size()), 60000);
}

// Returns 0xFFFFFFFF if the process has not ended in time, which the callers' output shows as
// "exit 4294967295".
DWORD waitExit(HANDLE process, DWORD timeout = 120000)
{
    if (WaitForSingleObject(process, timeout) != WAIT_OBJECT_0)
        return 0xFFFFFFFF;
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    return code;
}

// The request of this process: its own id, start identity, digest and publisher.
std::string ownRequest(bool protectedTarget)
{
    FILETIME creation{}, exitTime{}, kernel{}, user{};
    GetProcessTimes(GetCurrentProcess(), &creation, &exitTime, &kernel, &user);
    // Joins the two 32-bit halves into one 64-bit time: high 1 and low 5 give 4294967301. The
    // start time goes along with the process id because Windows reuses ids.
    const std::uint64_t created = (std::uint64_t(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;
    const auto identity = vornel::helper::captureHelperExecutableIdentity(ownPath());
    // Starts from the fixture's valid document and replaces the fields that depend on this run.
    // The other fields keep the fixture's values.
    rt::JsonValue doc = fx::validRequestDocument();
    doc = fx::edited(doc, {"caller", "processId"}, fx::integer(std::int64_t(GetCurrentProcessId())));
    doc = fx::edited(doc, {"caller", "processStartIdentity"},
                     fx::text(vornel::helper::formatProcessStartIdentity(created)));
    doc = fx::edited(doc, {"caller", "executableSha256"}, fx::text(identity.sha256));
    doc = fx::edited(doc, {"caller", "signerIdentity"}, fx::text(narrow(identity.publisher)));
    // The session mode decides this: "pipe" asks for a protected application, while any other
    // mode, such as "portable-pipe", asks for one the same user can write.
    doc = fx::edited(doc, {"target", "class"}, fx::text(protectedTarget ? "protectedApplication" : "sameUserWritable"));
    return rt::JsonValue::serialize(doc);
}

// A persistent recovery request for the transaction the end-to-end script
// names, bound to this session's nonce and the policy beside the helper.
constexpr char kRecoveryTransactionId[] = "9b2f3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d";

std::string recoveryRequest(const std::wstring &helper, const std::string &nonce, const std::string &operation)
{
    // Keeps the directory with its separator: "C:\h\helper.exe" gives "C:\h\" before the file
    // name. Without a separator, npos + 1 wraps to 0, the prefix is empty and the policy is looked
    // for in the current directory.
    const std::wstring policyPath = helper.substr(0, helper.find_last_of(L"\\/") + 1) + L"vornel_helper_policy.json";
    std::ifstream in(policyPath.c_str(), std::ios::binary);
    const std::string policyText((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const rt::JsonValue policy = rt::JsonValue::parse(policyText);
    rt::JsonValue::Object request;
    request.emplace("operation", rt::JsonValue::fromString(operation));
    // The package and policy ids are copied from the policy file, so the request follows whichever
    // policy the script has put beside the helper.
    request.emplace("packageId", rt::JsonValue::fromString(policy.at("applicationPackageId").asString()));
    request.emplace("policyId", rt::JsonValue::fromString(policy.at("policyId").asString()));
    request.emplace("protocolVersion", rt::JsonValue::fromInteger(1));
    request.emplace("requestNonce", rt::JsonValue::fromString(nonce));
    request.emplace("transactionId", rt::JsonValue::fromString(kRecoveryTransactionId));
    return rt::JsonValue::serialize(rt::JsonValue::fromObject(std::move(request)));
}

// Builds the command out of the helper's own ready frame, so the fields not edited here go back
// with the values the helper sent. The expiry is edited to no value, and the operation names what
// is asked for.
std::string commandFor(const std::string &ready, std::string_view operation)
{
    rt::JsonValue doc = rt::JsonValue::parse(ready);
    doc = fx::edited(doc, {"expiresAtUnixMilliseconds"}, std::nullopt);
    doc = fx::edited(doc, {"operation"}, fx::text(operation));
    return rt::JsonValue::serialize(doc);
}

// Under Wine a start now and then fails for no reason of the helper's; it is
// given two more tries half a second apart. A start that keeps failing is
// reported with its error code.
UniqueHandle startHelper(const std::wstring &commandLine, bool restricted, DWORD &error)
{
    for (int attempt = 1;; ++attempt) {
        UniqueHandle process = vornel::windows::test::startProcess(commandLine, restricted);
        // The error code is read straight after the attempt, before another call can overwrite it.
        // After a success it is 0, whatever earlier attempts reported.
        error = process ? 0 : GetLastError();
        // The third attempt returns even an empty handle, which callers must test. Sleeps follow
        // attempts 1 and 2 only, so a start that keeps failing adds one second of waiting.
        if (process || attempt == 3)
            return process;
        Sleep(500);
    }
}

// Starts the helper with the given arguments and no pipe, and records its exit code. The return
// value says only whether the helper could be started; a helper that fails still gives 0 here, and
// its code stands in the output.
int runArgs(const std::wstring &out, bool restricted, const std::wstring &helper, int argc, wchar_t **argv, int from)
{
    Output output(out);
    std::wstring commandLine = quoted(helper);
    for (int i = from; i < argc; ++i)
        commandLine += L" " + quoted(argv[i]);
    DWORD error = 0;
    UniqueHandle process = startHelper(commandLine, restricted, error);
    if (!process) {
        output.line("start failed " + std::to_string(error));
        return 1;
    }
    output.line("exit " + std::to_string(waitExit(process.get())));
    return 0;
}

// Plays one scripted conversation: create the pipe, start the helper, wait for it to connect,
// exchange frames, record the outcome. A script name that matches no branch exchanges nothing and
// goes on to the exit line.
int session(const std::wstring &helper, const std::wstring &mode, const std::wstring &script, const std::wstring &out,
            bool restricted)
{
    Output output(out);
    const std::string nonce = vornel::helper::generateReadyToken();
    const std::wstring name = L"\\\\.\\pipe\\vornel-" + std::wstring(nonce.begin(), nonce.end());
    // Created before the helper starts, so the name exists when the helper looks for it. The
    // first-instance flag makes creation fail if the name is already taken, and the single
    // instance admits one client.
    UniqueHandle pipe(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                       65536, 65536, 0, nullptr));
    if (!pipe) {
        output.line("pipe failed");
        return 1;
    }
    // The mode becomes the option name, so "portable-pipe" is passed as --portable-pipe. The nonce
    // is passed twice, inside the pipe name and by itself.
    const std::wstring commandLine = quoted(helper) + L" --" + mode + L" " + name + L" --nonce "
        + std::wstring(nonce.begin(), nonce.end());
    DWORD error = 0;
    UniqueHandle process = startHelper(commandLine, restricted, error);
    if (!process) {
        output.line("start failed " + std::to_string(error));
        return 1;
    }
    UniqueHandle connected(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED overlapped{};
    overlapped.hEvent = connected.get();
    // The helper may connect between the pipe's creation and this call. ConnectNamedPipe then
    // reports ERROR_PIPE_CONNECTED, which counts as success; waiting on the event would be wrong,
    // as no operation is pending.
    bool isConnected = ConnectNamedPipe(pipe.get(), &overlapped) || GetLastError() == ERROR_PIPE_CONNECTED;
    if (!isConnected && GetLastError() == ERROR_IO_PENDING) {
        const HANDLE objects[2] = {connected.get(), process.get()};
        // Ends early if the helper exits without connecting. The event is first in the array, so a
        // connection made just before the exit still counts.
        isConnected = WaitForMultipleObjects(2, objects, FALSE, 60000) == WAIT_OBJECT_0;
        if (!isConnected) {
            CancelIoEx(pipe.get(), &overlapped);
            // The cancelled connect must finish before its OVERLAPPED and event go out of scope.
            WaitForSingleObject(connected.get(), INFINITE);
        }
    }
    output.line(isConnected ? "connected" : "not connected");

    std::string frame;
    if (isConnected && script == L"silent") {
        // Sends a valid request but never a command after it. The first frame the helper answers
        // with is recorded, and then the wait at the end shows how the helper ends by itself.
        writeFrame(pipe.get(), process.get(), ownRequest(mode == L"pipe"));
        output.line(readFrame(pipe.get(), process.get(), frame) ? "frame " + frame : "no frame");
    } else if (isConnected && (script == L"query" || script == L"resolve")) {
        const bool resolving = script == L"resolve";
        writeFrame(pipe.get(), process.get(),
                   recoveryRequest(helper, nonce, resolving ? "resolvePendingInstallAfterExit" : "queryTransaction"));
        output.line(readFrame(pipe.get(), process.get(), frame) ? "status " + frame : "no status");
        if (resolving) {
            // The helper resolves once this process has exited.
            output.line("exiting");
            // Leaves without waitExit: the helper waits for this process to end, so waiting here
            // would hold both up until the time limit. The "exit" line is therefore absent for
            // this script.
            return 0;
        }
    } else if (isConnected && (script == L"commit" || script == L"cancel")) {
        // Kept apart from later frames, because it is both the source of the command and what the
        // acknowledgement is compared with.
        std::string ready;
        if (!writeFrame(pipe.get(), process.get(), ownRequest(mode == L"pipe")) || !readFrame(pipe.get(), process.get(), ready)) {
            output.line("no ready");
        } else {
            output.line("ready " + ready);
            if (script == L"commit") {
                writeFrame(pipe.get(), process.get(), commandFor(ready, "commitAfterExit"));
                std::string ack;
                if (!readFrame(pipe.get(), process.get(), ack))
                    output.line("no acknowledgement");
                else
                    output.line(ack == ready ? "acknowledgement identical" : "acknowledgement " + ack);
                // The helper commits once this process has exited.
                output.line("exiting");
                return 0;
            }
            // A cancelled session does not depend on this process ending, so it reads the result
            // and then falls through to the exit line.
            writeFrame(pipe.get(), process.get(), commandFor(ready, "cancelReservation"));
            output.line(readFrame(pipe.get(), process.get(), frame) ? "result " + frame : "no result");
        }
    }
    output.line("exit " + std::to_string(waitExit(process.get())));
    return 0;
}

int writePortablePolicy(const std::wstring &helper, const std::wstring &application, const std::wstring &out,
                        const std::string &helperDigest)
{
    // Passing a digest lets a caller write a policy that names another helper than the one at the
    // given path. An empty one means the helper file is hashed here.
    const std::string digest = helperDigest.empty() ? fileSha256(helper) : helperDigest;
    rt::JsonValue doc = fx::validPortablePolicyDocument(digest);
    // A portable policy names the application by the SHA-256 of its file, whereas the protected
    // policy below names a publisher.
    doc = fx::edited(doc, {"allowedApplicationSigner", "value"}, fx::text(fileSha256(application)));
    std::ofstream file(out.c_str(), std::ios::binary | std::ios::trunc);
    file << rt::JsonValue::serialize(doc);
    return file.good() ? 0 : 1;
}

// A protected policy: the test publisher signs helper and application, and
// the helper lies under the install root.
int writeProtectedPolicy(const std::wstring &out, const std::wstring &installRoot)
{
    rt::JsonValue doc = fx::validProtectedPolicyDocument();
    doc = fx::edited(doc, {"allowedHelperSigner", "value"}, fx::text("Vornel Test Publisher"));
    doc = fx::edited(doc, {"allowedApplicationSigner", "value"}, fx::text("Vornel Test Publisher"));
    // The policy takes a list of roots, and this one holds a single entry, converted to UTF-8 for
    // the JSON text.
    doc = fx::edited(doc, {"allowedInstallRoots"}, fx::strings({narrow(installRoot)}));
    std::ofstream file(out.c_str(), std::ios::binary | std::ios::trunc);
    file << rt::JsonValue::serialize(doc);
    return file.good() ? 0 : 1;
}

} // namespace

// Exit codes: 0 when the command ran, 1 when a pipe, a start or a policy write failed, 2 for an
// unknown command or unusable arguments, 3 for an exception.
int wmain(int argc, wchar_t **argv)
{
    try {
        const std::wstring command = argc > 1 ? argv[1] : L"";
        if (command == L"run-args" && argc >= 5) {
            // For "run-args out --restricted -- helper --x", argv[3] is the flag, so at moves to
            // 4, where "--" must stand; the helper is argv[5] and its arguments begin at 6. Five
            // arguments at least mean that argv[at] exists even after the step.
            int at = 3;
            bool restricted = false;
            if (std::wstring(argv[at]) == L"--restricted") {
                restricted = true;
                ++at;
            }
            if (std::wstring(argv[at]) != L"--" || at + 1 >= argc)
                return 2;
            return runArgs(argv[2], restricted, argv[at + 1], argc, argv, at + 2);
        }
        // The flag is recognised only directly after the output path; other text in that place is
        // ignored and the helper starts unrestricted.
        if (command == L"session" && argc >= 6)
            return session(argv[2], argv[3], argv[4], argv[5], argc > 6 && std::wstring(argv[6]) == L"--restricted");
        if (command == L"write-protected-policy" && argc >= 4)
            return writeProtectedPolicy(argv[2], argv[3]);
        if (command == L"write-portable-policy" && argc >= 5)
            return writePortablePolicy(argv[2], argv[3], argv[4], argc > 5 ? narrow(argv[5]) : std::string());
    } catch (const std::exception &error) {
        std::fprintf(stderr, "test updater: %s\n", error.what());
        return 3;
    }
    return 2;
}
