/*
 * Opens a session on a pipe served by the calling process and moves framed messages over such a
 * pipe. Both session entry points share one routine, which checks the pipe name against the nonce,
 * connects, resolves the serving process from the pipe itself and only then calls the runner. The
 * channel borrows a pipe and a process handle and turns each frame into overlapped transfers that
 * wait for completion, caller exit or the deadline, whichever comes first. Connecting is timed by
 * the tick counter, while frame deadlines are Unix milliseconds.
 */
#include "windows/front/pipe_channel.h"

#include "runtime/identifier_formats.h"
#include "runtime/transport_errors.h"
#include "windows/front/helper_services.h"
#include "windows/front/token_user.h"

#include <algorithm>
#include <array>

namespace vornel::helper {

using windows::UniqueHandle;

namespace {

[[noreturn]] void channelFailure(const char *message)
{
    throw WindowsOneShotTransportError(message);
}

// These codes can clear up while the caller is still setting up its pipe: the name does not exist
// yet, all instances are taken, or one wait slice ran out. Other codes end the connection attempt
// at once.
bool retriedConnectError(DWORD code)
{
    return code == ERROR_ACCESS_DENIED || code == ERROR_PIPE_BUSY || code == ERROR_FILE_NOT_FOUND
        || code == ERROR_SEM_TIMEOUT;
}

// The pipe and process handles belong to this call, so the runner may use them only until it
// returns.
int runPipeSession(bool portable, const std::wstring &pipeName, std::string_view nonce,
                   std::int64_t timeoutMilliseconds, const PipeSessionRunner &runner)
{
    if (!runner)
        throw NamedPipeTransportError(portable ? "portable session runner is required"
                                               : "one-shot session runner is required");
    // A malformed nonce already throws inside pipeNameFromNonce; this comparison catches a
    // well-formed nonce paired with a different pipe name.
    if (pipeNameFromNonce(nonce) != pipeName)
        throw NamedPipeTransportError("pipe locator is not nonce-derived");
    UniqueHandle pipe = connectCallerPipe(pipeName, timeoutMilliseconds);
    if (!pipe)
        return WAIT_TIMEOUT;
    ULONG serverProcessId = 0;
    if (!GetNamedPipeServerProcessId(pipe.get(), &serverProcessId))
        throw NamedPipeTransportError("pipe server PID unavailable");
    // The channel waits on a process handle to notice the caller's exit, which needs SYNCHRONIZE;
    // the limited query right is what opening the process token needs.
    UniqueHandle server(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, serverProcessId));
    // The portable session demands that the caller run as the same user as the helper. The
    // protected one accepts a different user and only requires that the caller's SID can be read.
    // A failed token read raises its own message from queryTokenUserSid.
    if (portable) {
        const char *refusal = "portable caller process/token validation failed";
        if (!server)
            throw NamedPipeTransportError(refusal);
        const std::wstring own = queryTokenUserSid(GetCurrentProcess(), false);
        if (queryTokenUserSid(server.get(), true) != own)
            throw NamedPipeTransportError(refusal);
    } else {
        if (!server || queryTokenUserSid(server.get(), true).empty())
            throw NamedPipeTransportError("caller process/token validation failed");
    }
    runner(pipe.get(), serverProcessId, server.get());
    return ERROR_SUCCESS;
}

} // namespace

std::wstring pipeNameFromNonce(std::string_view nonce)
{
    if (!runtime::internal::isNonceToken(nonce))
        throw NamedPipeTransportError("nonce must be 32-byte base64url");
    return L"\\\\.\\pipe\\vornel-" + std::wstring(nonce.begin(), nonce.end());
}

UniqueHandle connectCallerPipe(const std::wstring &pipeName, std::int64_t timeoutMilliseconds)
{
    // The tick counter is unaffected by changes to the system clock, so the connect timeout keeps
    // its length.
    const ULONGLONG start = GetTickCount64();
    const auto left = [&]() -> std::int64_t { return timeoutMilliseconds - std::int64_t(GetTickCount64() - start); };
    if (left() <= 0)
        return {};
    for (;;) {
        // Waiting in slices of at most 50 ms keeps the remaining time under review. With 20 ms
        // left, the slice shrinks to 20.
        if (WaitNamedPipeW(pipeName.c_str(), DWORD(std::min<std::int64_t>(left(), 50)))) {
            // Identification only: the updater serving the pipe must not act
            // with the elevated helper's token.
            UniqueHandle pipe(CreateFileW(pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                          FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT
                                              | SECURITY_IDENTIFICATION,
                                          nullptr));
            if (pipe)
                return pipe;
        }
        // Reached when either the wait or the open failed, for instance because another client
        // took the free instance between the two calls.
        const DWORD code = GetLastError();
        if (!retriedConnectError(code))
            throw NamedPipeTransportError("helper cannot connect to caller pipe");
        if (left() <= 0)
            return {};
        // WaitNamedPipeW returns at once when the pipe does not exist, so without this pause the
        // loop would spin until the caller creates it.
        Sleep(DWORD(std::min<std::int64_t>(left(), 10)));
        if (left() <= 0)
            return {};
    }
}

int runProtectedPipeSession(const std::wstring &pipeName, std::string_view nonce, std::int64_t timeoutMilliseconds,
                            const PipeSessionRunner &runner)
{
    return runPipeSession(false, pipeName, nonce, timeoutMilliseconds, runner);
}

int runPortablePipeSession(const std::wstring &pipeName, std::string_view nonce, std::int64_t timeoutMilliseconds,
                           const PipeSessionRunner &runner)
{
    return runPipeSession(true, pipeName, nonce, timeoutMilliseconds, runner);
}

DWORD remainingMilliseconds(std::int64_t deadlineUnixMilliseconds)
{
    const std::int64_t now = currentUnixMilliseconds();
    // A deadline equal to the current time already counts as expired, so the returned wait is at
    // least 1 ms.
    if (deadlineUnixMilliseconds <= now)
        channelFailure("one-shot pipe deadline expired");
    // The cap is one below INFINITE (4294967295): a deadline 5000000000 ms away yields 4294967294,
    // never an endless wait.
    return DWORD(std::min<std::int64_t>(deadlineUnixMilliseconds - now, 4294967294LL));
}

WindowsOneShotPipeChannel::WindowsOneShotPipeChannel(HANDLE pipe, HANDLE callerProcess,
                                                     std::int64_t deadlineUnixMilliseconds)
    : m_pipe(pipe), m_callerProcess(callerProcess), m_deadline(deadlineUnixMilliseconds)
{
    if (UniqueHandle::isEmptyHandle(pipe) || UniqueHandle::isEmptyHandle(callerProcess))
        channelFailure("invalid one-shot pipe handles");
}

std::string WindowsOneShotPipeChannel::readFrame()
{
    return readFrame(m_deadline);
}

std::string WindowsOneShotPipeChannel::readFrame(std::int64_t deadlineUnixMilliseconds)
{
    // Prefix and payload share one deadline, so a slow prefix leaves less time for the payload. A
    // decoded length of 0 moves nothing more and returns an empty string.
    std::array<unsigned char, 4> prefix{};
    transfer(false, reinterpret_cast<char *>(prefix.data()), prefix.size(), deadlineUnixMilliseconds);
    const std::uint32_t length = runtime::internal::decodeWireFrameLength(prefix);
    std::string payload(length, '\0');
    transfer(false, payload.data(), payload.size(), deadlineUnixMilliseconds);
    return payload;
}

void WindowsOneShotPipeChannel::writeFrame(std::string_view payload)
{
    std::string frame = runtime::internal::encodeWireFrame(payload);
    // Prefix and payload leave in one buffer. Writes get a fresh time allowance per frame and do
    // not use the channel's own deadline.
    transfer(true, frame.data(), frame.size(),
             currentUnixMilliseconds() + runtime::internal::kWireFrameWriteTimeoutMilliseconds);
}

// Moves exactly length bytes or throws. After an exception part of the data may already have
// moved, so the stream is no longer at a frame boundary.
void WindowsOneShotPipeChannel::transfer(bool write, char *buffer, std::size_t length, std::int64_t deadline)
{
    std::size_t moved = 0;
    // The pipe may deliver less than requested: if 4 of 10 bytes arrive, the next round asks for 6
    // at offset 4.
    while (moved < length) {
        UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!event)
            channelFailure("pipe event creation failed");
        OVERLAPPED overlapped{};
        overlapped.hEvent = event.get();
        const DWORD outstanding = DWORD(std::min<std::size_t>(length - moved, 0xFFFFFFFFu));
        DWORD count = 0;
        const BOOL done = write ? WriteFile(m_pipe, buffer + moved, outstanding, &count, &overlapped)
                                : ReadFile(m_pipe, buffer + moved, outstanding, &count, &overlapped);
        // An operation that completes immediately skips the wait; the deadline and the caller's
        // process are consulted only while it is pending.
        if (!done) {
            if (GetLastError() != ERROR_IO_PENDING)
                channelFailure(write ? "one-shot pipe write failed" : "one-shot pipe read failed");
            DWORD waitFor = 0;
            try {
                waitFor = remainingMilliseconds(deadline);
            } catch (...) {
                CancelIoEx(m_pipe, &overlapped);
                // Cancelling only requests the abort. The system may still write to the OVERLAPPED
                // and the buffer, so both must outlive the operation, and the event tells when it
                // has ended.
                WaitForSingleObject(event.get(), INFINITE);
                throw;
            }
            // The event stands first because the wait reports the lowest signalled index: a
            // transfer that finished as the caller exited still counts as finished.
            const HANDLE objects[2] = {event.get(), m_callerProcess};
            const DWORD wait = WaitForMultipleObjects(2, objects, FALSE, waitFor);
            // Besides a timeout and the caller's exit this also covers a failed wait, which is
            // reported as a timeout.
            if (wait != WAIT_OBJECT_0) {
                CancelIoEx(m_pipe, &overlapped);
                WaitForSingleObject(event.get(), INFINITE);
                channelFailure(wait == WAIT_OBJECT_0 + 1 ? "caller exited during one-shot pipe transfer"
                                                         : "one-shot pipe transfer timed out");
            }
            if (!GetOverlappedResult(m_pipe, &overlapped, &count, FALSE))
                channelFailure(write ? "one-shot pipe write completion failed"
                                     : "one-shot pipe read completion failed");
        }
        // Zero progress would keep the loop running forever, and a count above the request would
        // push moved past length.
        if (count < 1 || count > outstanding)
            channelFailure("one-shot pipe transfer made invalid progress");
        moved += count;
    }
}

} // namespace vornel::helper
