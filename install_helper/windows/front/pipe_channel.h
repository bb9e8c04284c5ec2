#pragma once

// The helper's end of the caller's one-shot pipe: the bootstrap that connects
// to exactly the nonce-derived pipe and identifies the process serving it,
// and the channel that moves length-prefixed frames under deadlines,
// abandoning a transfer as soon as the caller exits.

#include "runtime/wire_channel.h"
#include "windows/files/unique_handle.h"

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vornel::helper {

inline constexpr std::int64_t kCallerPipeConnectTimeoutMilliseconds = 30000;

// "\\.\pipe\vornel-" + nonce; the nonce must be 43 base64url bytes.
std::wstring pipeNameFromNonce(std::string_view nonce);

// An open pipe, or an empty handle when the time ran out.
windows::UniqueHandle connectCallerPipe(const std::wstring &pipeName, std::int64_t timeoutMilliseconds);

using PipeSessionRunner = std::function<void(HANDLE pipe, std::uint32_t serverProcessId, HANDLE serverProcess)>;

// 0 after the runner returned, 258 when the pipe could not be opened in
// time; errors pass on.
int runProtectedPipeSession(const std::wstring &pipeName, std::string_view nonce, std::int64_t timeoutMilliseconds,
                            const PipeSessionRunner &runner);
int runPortablePipeSession(const std::wstring &pipeName, std::string_view nonce, std::int64_t timeoutMilliseconds,
                           const PipeSessionRunner &runner);

// Milliseconds left until the deadline, for Win32 waits; raises "one-shot
// pipe deadline expired" once it has passed.
DWORD remainingMilliseconds(std::int64_t deadlineUnixMilliseconds);

class WindowsOneShotPipeChannel final : public runtime::internal::NativeInstallWireChannelV1 {
public:
    // Borrows both handles.
    WindowsOneShotPipeChannel(HANDLE pipe, HANDLE callerProcess, std::int64_t deadlineUnixMilliseconds);

    std::string readFrame() override;
    std::string readFrame(std::int64_t deadlineUnixMilliseconds) override;
    void writeFrame(std::string_view payload) override;

private:
    void transfer(bool write, char *buffer, std::size_t length, std::int64_t deadline);

    HANDLE m_pipe;
    HANDLE m_callerProcess;
    std::int64_t m_deadline;
};

} // namespace vornel::helper
