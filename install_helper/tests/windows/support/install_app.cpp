// The application of the install tests, test-signed. Without arguments it is
// the relaunched new version: it appends its command line to
// "relaunch-marker.txt" two directories above its own (beside the target). With arguments it
// is the old version's updater:
//
//   app update <request template> <out> <commit|cancel|die>
//
// It creates the nonce-derived pipe, writes "pipe <name> <nonce>" to out
// (the test starts the helper then, as the elevation prompt would), sends
// the template with its own caller identity, and on the ready frame asks to
// commit after its exit (and exits), to cancel (and waits for the result), or
// ends at once without a word ("die"), as a caller that crashed.

#include "runtime/json_value.h"
#include "runtime/process_start_identity.h"
#include "runtime/wire_channel.h"
#include "windows/front/helper_services.h"
#include "windows/files/unique_handle.h"

#include <windows.h>

#include <array>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace rt = vornel::runtime::internal;
using vornel::windows::UniqueHandle;

namespace {

std::string narrow(const std::wstring &text)
{
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(std::size_t(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring ownDirectory()
{
    std::vector<wchar_t> buffer(32768);
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
    std::wstring path(buffer.data(), n);
    return path.substr(0, path.find_last_of(L'\\'));
}

bool io(HANDLE pipe, bool write, char *buffer, DWORD length)
{
    DWORD done = 0;
    while (done < length) {
        DWORD count = 0;
        if (!(write ? WriteFile(pipe, buffer + done, length - done, &count, nullptr)
                    : ReadFile(pipe, buffer + done, length - done, &count, nullptr))
            || count == 0)
            return false;
        done += count;
    }
    return true;
}

bool readFrame(HANDLE pipe, std::string &payload)
{
    std::array<unsigned char, 4> prefix{};
    if (!io(pipe, false, reinterpret_cast<char *>(prefix.data()), 4))
        return false;
    payload.assign(rt::decodeWireFrameLength(prefix), '\0');
    return io(pipe, false, payload.data(), DWORD(payload.size()));
}

bool writeFrame(HANDLE pipe, std::string_view payload)
{
    std::string frame = rt::encodeWireFrame(payload);
    return io(pipe, true, frame.data(), DWORD(frame.size()));
}

rt::JsonValue withMember(const rt::JsonValue &object, const std::string &key, rt::JsonValue value)
{
    rt::JsonValue::Object members = object.asObject();
    members[key] = std::move(value);
    return rt::JsonValue::fromObject(std::move(members));
}

int update(const std::wstring &templatePath, const std::wstring &outPath, const std::wstring &script)
{
    std::ofstream out(outPath.c_str(), std::ios::binary | std::ios::trunc);
    const auto line = [&](const std::string &text) { out << text << "\n" << std::flush; };
    const std::string nonce = vornel::helper::generateReadyToken();
    const std::wstring name = L"\\\\.\\pipe\\vornel-" + std::wstring(nonce.begin(), nonce.end());
    UniqueHandle pipe(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                       65536, 65536, 0, nullptr));
    if (!pipe) {
        line("pipe failed");
        return 1;
    }
    line("pipe " + narrow(name) + " " + nonce);
    if (!ConnectNamedPipe(pipe.get(), nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
        line("not connected");
        return 1;
    }
    std::ifstream in(templatePath.c_str(), std::ios::binary);
    const rt::JsonValue request = rt::JsonValue::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    FILETIME creation{}, exitTime{}, kernel{}, user{};
    GetProcessTimes(GetCurrentProcess(), &creation, &exitTime, &kernel, &user);
    const std::uint64_t created = (std::uint64_t(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;
    rt::JsonValue caller = *request.find("caller");
    caller = withMember(caller, "processId", rt::JsonValue::fromInteger(std::int64_t(GetCurrentProcessId())));
    caller = withMember(caller, "processStartIdentity",
                        rt::JsonValue::fromString(vornel::helper::formatProcessStartIdentity(created)));
    rt::JsonValue sent = withMember(request, "caller", caller);
    sent = withMember(sent, "requestNonce", rt::JsonValue::fromString(nonce));
    std::string ready;
    const ULONGLONG requested = GetTickCount64();
    if (!writeFrame(pipe.get(), rt::JsonValue::serialize(sent)) || !readFrame(pipe.get(), ready)) {
        line("no ready");
        return 1;
    }
    const ULONGLONG readied = GetTickCount64();
    line("ready " + ready);
    if (script == L"die")
        TerminateProcess(GetCurrentProcess(), 4);
    rt::JsonValue::Object command = rt::JsonValue::parse(ready).asObject();
    command.erase("expiresAtUnixMilliseconds");
    command["operation"] = rt::JsonValue::fromString(script == L"commit" ? "commitAfterExit" : "cancelReservation");
    writeFrame(pipe.get(), rt::JsonValue::serialize(rt::JsonValue::fromObject(std::move(command))));
    const std::int64_t commandSent = vornel::helper::currentUnixMilliseconds();
    std::string answer;
    line(readFrame(pipe.get(), answer) ? "answer " + answer : "no answer");
    line("exiting");
    // Timings for the benchmark: request to ready, and when the command left.
    line("timing " + std::to_string(readied - requested) + " " + std::to_string(commandSent));
    return 0;
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc == 1) {
        const std::wstring marker = ownDirectory() + L"\\..\\..\\relaunch-marker.txt";
        std::ofstream out(marker.c_str(), std::ios::binary | std::ios::app);
        out << narrow(GetCommandLineW()) << "\n";
        return 0;
    }
    try {
        if (argc == 5 && std::wstring(argv[1]) == L"update")
            return update(argv[2], argv[3], argv[4]);
    } catch (const std::exception &) {
        return 3;
    }
    return 2;
}
