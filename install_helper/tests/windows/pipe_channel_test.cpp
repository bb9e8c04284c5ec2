/*
 * Tests the helper's end of a one-shot named pipe, with the test itself playing the caller through
 * CallerPipe. The helper side connects by a name derived from a nonce, wraps the handle in a
 * channel and exchanges frames of a four-byte length and a payload. That channel also watches a
 * process handle and a deadline, and the tests make each of them end a read. The session functions
 * are checked for what they refuse before connecting and for what they hand to the runner.
 */
#include "runtime/transport_errors.h"
#include "tests/windows/support/restricted_child.h"
#include "tests/windows/support/trust_fixtures.h"
#include "windows/front/helper_services.h"
#include "windows/front/pipe_channel.h"

#include <gtest/gtest.h>

#include <thread>

using namespace vornel::helper;
using namespace vornel::windows::test;
using vornel::windows::UniqueHandle;

namespace {

// 43 characters, the length of 32 bytes in unpadded base64url, including the two characters in
// which that alphabet differs from plain base64.
const std::string kNonce = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";

// Hands back the nonce through the parameter along with the pipe name made from it, as the session
// functions need both and compare them.
std::wstring uniqueNonceName(std::string &nonce)
{
    nonce = generateReadyToken();
    return pipeNameFromNonce(nonce);
}

// The caller's side: a one-instance pipe served synchronously by the test.
struct CallerPipe {
    std::string nonce;
    std::wstring name;
    UniqueHandle server;

    CallerPipe()
    {
        name = uniqueNonceName(nonce);
        // With a single allowed instance, a second client finds the pipe busy, which the retry
        // test relies on. FIRST_PIPE_INSTANCE makes creation fail if the name is already in use.
        // Byte mode keeps no message borders, so the length prefix is what separates frames.
        server = UniqueHandle(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                               PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0,
                                               nullptr));
    }
    void send(std::string_view bytes)
    {
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(server.get(), bytes.data(), DWORD(bytes.size()), &written, nullptr));
    }
    // A byte pipe may deliver less than was asked for, so this reads on until the length is
    // reached. On failure the result is cut to what arrived and the comparison fails on its
    // length.
    std::string receive(std::size_t length)
    {
        std::string bytes(length, '\0');
        std::size_t at = 0;
        while (at < length) {
            DWORD read = 0;
            if (!ReadFile(server.get(), bytes.data() + at, DWORD(length - at), &read, nullptr) || read == 0)
                break;
            at += read;
        }
        bytes.resize(at);
        return bytes;
    }
};

// Big-endian length: 5 becomes 00 00 00 05 and 1048576 becomes 00 10 00 00.
std::string prefix(std::uint32_t length)
{
    return {char(length >> 24), char(length >> 16), char(length >> 8), char(length)};
}

// A handle with SYNCHRONIZE access, so that it can be waited on. The test process outlives the
// channel and stands for a caller that keeps running.
UniqueHandle ownProcess()
{
    return UniqueHandle(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, GetCurrentProcessId()));
}

} // namespace

TEST(PipeChannel, FramesBothWaysAndRefusesBadLengths)
{
    CallerPipe caller;
    UniqueHandle pipe = connectCallerPipe(caller.name, 5000);
    ASSERT_TRUE(pipe.valid());
    UniqueHandle self = ownProcess();
    WindowsOneShotPipeChannel channel(pipe.get(), self.get(), currentUnixMilliseconds() + 10000);

    // A prefix in two pieces, then the payload.
    std::thread writer([&] {
        caller.send(prefix(5).substr(0, 1));
        Sleep(50);
        caller.send(prefix(5).substr(1) + "hello");
    });
    EXPECT_EQ(channel.readFrame(), "hello");
    writer.join();

    channel.writeFrame("{}");
    EXPECT_EQ(caller.receive(6), prefix(2) + "{}");

    const std::string largest(1048576, 'x');
    // The payload is far larger than the 65536-byte buffers, so this synchronous write may block
    // until the channel reads. It needs its own thread.
    std::thread big([&] { caller.send(prefix(1048576) + largest); });
    EXPECT_EQ(channel.readFrame(), largest);
    big.join();

    // The two lengths just outside the accepted range of 1 to 1048576.
    for (std::uint32_t bad : {0u, 1048577u}) {
        caller.send(prefix(bad) + "x");
        EXPECT_EQ(errorText([&] { channel.readFrame(); }), "invalid one-shot pipe frame length");
        char drain;
        DWORD read = 0;
        // The channel stops after the prefix. Left in the pipe, the "x" would become the first
        // byte of the next prefix.
        ReadFile(pipe.get(), &drain, 1, &read, nullptr); // the payload byte left behind
    }
    EXPECT_EQ(errorText([&] { channel.writeFrame(""); }), "invalid one-shot pipe frame length");
    // A deadline of 0 is long past, yet the error is about the handles, so those are checked
    // first.
    EXPECT_EQ(errorText([&] { WindowsOneShotPipeChannel(nullptr, self.get(), 0); }), "invalid one-shot pipe handles");
}

TEST(PipeChannel, DeadlinesAndAnExitingCaller)
{
    CallerPipe caller;
    UniqueHandle pipe = connectCallerPipe(caller.name, 5000);
    ASSERT_TRUE(pipe.valid());
    UniqueHandle self = ownProcess();
    WindowsOneShotPipeChannel channel(pipe.get(), self.get(), currentUnixMilliseconds() + 10000);
    // The limit of this one read, 200 ms, ends it well ahead of the channel's own ten seconds. A
    // limit already past gives a different error.
    EXPECT_EQ(errorText([&] { channel.readFrame(currentUnixMilliseconds() + 200); }),
              "one-shot pipe transfer timed out");
    EXPECT_EQ(errorText([&] { channel.readFrame(currentUnixMilliseconds() - 1); }), "one-shot pipe deadline expired");

    // The pipe stays open (the test holds it); the process the channel
    // watches exits.
    UniqueHandle child = startProcess(L"\"" + trustProbe(L"unsigned.exe") + L"\"", false);
    ASSERT_TRUE(child.valid());
    // Waits for the exit first, so the watched handle is already signalled when the read begins.
    WaitForSingleObject(child.get(), 10000);
    WindowsOneShotPipeChannel watching(pipe.get(), child.get(), currentUnixMilliseconds() + 10000);
    EXPECT_EQ(errorText([&] { watching.readFrame(); }), "caller exited during one-shot pipe transfer");
}

TEST(PipeBootstrap, ConnectRetriesAndNameChecks)
{
    // A pipe whose one instance is taken stays busy; a pipe nobody created is
    // retried too; both give up at the time-out.
    CallerPipe caller;
    UniqueHandle first = connectCallerPipe(caller.name, 5000);
    ASSERT_TRUE(first.valid());
    const ULONGLONG start = GetTickCount64();
    EXPECT_FALSE(connectCallerPipe(caller.name, 300).valid());
    // A little under 300 to allow for the coarse system timer.
    EXPECT_GE(GetTickCount64() - start, 250u);
    std::string nonce;
    EXPECT_FALSE(connectCallerPipe(uniqueNonceName(nonce), 200).valid());

    // An error other than a busy or missing pipe is not retried.
    const ULONGLONG before = GetTickCount64();
    EXPECT_EQ(errorText([] { connectCallerPipe(L"C:\\no\\such\\dir\\x", 3000); }),
              "helper cannot connect to caller pipe");
    // Well below the 3000 ms time-out, which a retried connection would have used up.
    EXPECT_LT(GetTickCount64() - before, 2000u);

    const auto runner = [](HANDLE, std::uint32_t, HANDLE) {};
    EXPECT_EQ(errorText([] { pipeNameFromNonce("+" + kNonce.substr(1)); }), "nonce must be 32-byte base64url");
    std::wstring upper = pipeNameFromNonce(kNonce);
    // The nonce stays valid and one character of the name changes, so the refusal comes from
    // comparing the two.
    upper[upper.size() - 1] = L'E';
    EXPECT_EQ(errorText([&] { runProtectedPipeSession(upper, kNonce, 100, runner); }),
              "pipe locator is not nonce-derived");
    // Nobody serves this pipe, so a connection attempt would end as a time-out, as in the last
    // line. The runner error shows that the check comes first.
    EXPECT_EQ(errorText([&] { runProtectedPipeSession(pipeNameFromNonce(kNonce), kNonce, 100, {}); }),
              "one-shot session runner is required");
    EXPECT_EQ(errorText([&] { runPortablePipeSession(pipeNameFromNonce(kNonce), kNonce, 100, {}); }),
              "portable session runner is required");
    EXPECT_EQ(runProtectedPipeSession(pipeNameFromNonce(kNonce), kNonce, 150, runner), int(WAIT_TIMEOUT));
}

TEST(PipeBootstrap, HandsTheServingProcessToTheRunner)
{
    for (const bool portable : {false, true}) {
        CallerPipe caller;
        std::uint32_t seen = 0;
        const auto runner = [&](HANDLE pipe, std::uint32_t serverProcessId, HANDLE server) {
            seen = serverProcessId;
            EXPECT_NE(pipe, nullptr);
            EXPECT_FALSE(UniqueHandle::isEmptyHandle(server));
        };
        const int code = portable ? runPortablePipeSession(caller.name, caller.nonce, 5000, runner)
                                  : runProtectedPipeSession(caller.name, caller.nonce, 5000, runner);
        EXPECT_EQ(code, 0);
        // The test created the pipe, so the serving process is its own. It reads the ID after the
        // session has returned, so the runner must have finished by then.
        EXPECT_EQ(seen, GetCurrentProcessId());
    }
}
