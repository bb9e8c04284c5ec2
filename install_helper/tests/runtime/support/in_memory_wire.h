#pragma once

// In-memory stand-ins for the pipe channel and the caller-exit monitor, driven
// by a manual clock so that deadlines are exercised without real waiting.

#include "runtime/install_contracts.h"
#include "runtime/wire_channel.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vornel::testing {

class ManualClock {
public:
    explicit ManualClock(std::int64_t now) : m_now(now) {}
    std::int64_t now() const { return m_now; }
    void set(std::int64_t now) { m_now = now; }
    void advanceTo(std::int64_t t)
    {
        if (t > m_now)
            m_now = t;
    }

private:
    std::int64_t m_now;
};

// The helper's end of a one-shot pipe. The test delivers the caller's bytes
// with the time they arrive; reads wait on the manual clock and fail the way
// the real channel does (time-out, expired deadline, caller exit).
class InMemoryWireChannel : public runtime::internal::NativeInstallWireChannelV1 {
public:
    InMemoryWireChannel(ManualClock &clock, std::int64_t channelDeadline);

    void deliver(std::string bytes, std::int64_t arrivesAt);
    void deliverFrame(std::string_view payload, std::int64_t arrivesAt);
    void callerExitsAt(std::int64_t at) { m_callerExitAt = at; }
    // The n-th write (counting from 1) fails with a transport error.
    void failWrite(int n) { m_failingWrite = n; }

    const std::string &writtenBytes() const { return m_written; }
    // The payloads written so far, decoded from the raw bytes.
    std::vector<std::string> writtenFrames() const;

    std::string readFrame() override;
    std::string readFrame(std::int64_t deadlineUnixMilliseconds) override;
    void writeFrame(std::string_view payload) override;

private:
    void transfer(char *out, std::size_t length, std::int64_t deadline);

    struct Chunk {
        std::string bytes;
        std::int64_t arrivesAt;
    };
    ManualClock &m_clock;
    std::int64_t m_deadline;
    std::deque<Chunk> m_incoming;
    std::optional<std::int64_t> m_callerExitAt;
    std::string m_written;
    int m_writes = 0;
    int m_failingWrite = 0;
};

// Hands out monitors for one pipe server; the caller exits at a scripted time.
class InMemoryCallerExitMonitorFactory : public runtime::internal::NativeInstallCallerExitMonitorFactoryV1 {
public:
    InMemoryCallerExitMonitorFactory(ManualClock &clock, std::int64_t serverProcessId)
        : m_clock(clock), m_serverProcessId(serverProcessId)
    {
    }

    void callerExitsAt(std::int64_t at) { m_exitAt = at; }
    void returnNoMonitor() { m_returnNone = true; }
    void replaceExecutableBeforeExit() { m_executableReplaced = true; }

    int monitorsCreated() const { return m_created; }
    int waits() const { return m_waits; }

    std::unique_ptr<runtime::internal::NativeInstallCallerExitMonitorV1>
    createMonitor(const runtime::internal::NativeInstallCaller &caller) override;

private:
    friend class InMemoryCallerExitMonitor;
    ManualClock &m_clock;
    std::int64_t m_serverProcessId;
    std::optional<std::int64_t> m_exitAt;
    bool m_returnNone = false;
    bool m_executableReplaced = false;
    int m_created = 0;
    int m_waits = 0;
};

} // namespace vornel::testing
