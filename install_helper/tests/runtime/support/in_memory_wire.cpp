/*
 * Replays scripted pipe traffic and caller exits against a ManualClock, where waiting is a jump of
 * the clock to an arrival, an exit or a deadline. Reads take the length prefix and then the
 * payload out of a queue of timed chunks, while writes collect in one buffer that can be decoded
 * again. The exit monitor has no state of its own and works on the script and counters of its
 * factory, so the factory must outlive it. Channel and factory keep separate exit times, and a
 * test that needs both has to set both.
 */
#include "tests/runtime/support/in_memory_wire.h"

#include "runtime/transport_errors.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace vornel::testing {

using helper::WindowsOneShotTransportError;
using namespace runtime::internal;

InMemoryWireChannel::InMemoryWireChannel(ManualClock &clock, std::int64_t channelDeadline)
    : m_clock(clock), m_deadline(channelDeadline)
{
}

void InMemoryWireChannel::deliver(std::string bytes, std::int64_t arrivesAt)
{
    // Chunks are read strictly in the order delivered, so an early one queued behind a late one
    // waits for it. Chunk borders need not match frame borders.
    m_incoming.push_back({std::move(bytes), arrivesAt});
}

void InMemoryWireChannel::deliverFrame(std::string_view payload, std::int64_t arrivesAt)
{
    deliver(encodeWireFrame(payload), arrivesAt);
}

std::vector<std::string> InMemoryWireChannel::writtenFrames() const
{
    std::vector<std::string> frames;
    std::size_t pos = 0;
    // Steps from prefix to prefix: the frame for "{}" takes 4 + 2 bytes, so the next one starts at
    // position 6. The buffer holds whole frames because writeFrame appends nothing else.
    while (pos + 4 <= m_written.size()) {
        std::array<unsigned char, 4> prefix{};
        std::memcpy(prefix.data(), m_written.data() + pos, 4);
        const std::uint32_t length = decodeWireFrameLength(prefix);
        frames.push_back(m_written.substr(pos + 4, length));
        pos += 4 + length;
    }
    return frames;
}

void InMemoryWireChannel::transfer(char *out, std::size_t length, std::int64_t deadline)
{
    while (length > 0) {
        // Deadline and exit matter only when there is nothing to read. Bytes that have already
        // arrived are still handed out after either has passed.
        if (m_incoming.empty() || m_incoming.front().arrivesAt > m_clock.now()) {
            // Nothing to read yet: wait for data, the caller's exit or the deadline.
            if (deadline <= m_clock.now())
                throw WindowsOneShotTransportError("one-shot pipe deadline expired");
            const std::int64_t dataAt = m_incoming.empty() ? INT64_MAX : m_incoming.front().arrivesAt;
            const std::int64_t exitAt = m_callerExitAt.value_or(INT64_MAX);
            // Ties are settled here: data arriving at the moment of exit is still read, while an
            // exit exactly at the deadline is reported as an exit, not a time-out. With the clock
            // at 100, data due at 150, an exit at 120 and a deadline of 200, the clock stops at
            // 120.
            if (exitAt <= deadline && exitAt < dataAt) {
                m_clock.advanceTo(exitAt);
                throw WindowsOneShotTransportError("caller exited during one-shot pipe transfer");
            }
            if (dataAt > deadline) {
                m_clock.advanceTo(deadline);
                throw WindowsOneShotTransportError("one-shot pipe transfer timed out");
            }
            m_clock.advanceTo(dataAt);
        }
        Chunk &chunk = m_incoming.front();
        const std::size_t n = std::min(length, chunk.bytes.size());
        std::memcpy(out, chunk.bytes.data(), n);
        // What the caller did not ask for stays at the front for the next transfer, so a prefix
        // and its payload may share a chunk.
        chunk.bytes.erase(0, n);
        if (chunk.bytes.empty())
            m_incoming.pop_front();
        out += n;
        length -= n;
    }
}

std::string InMemoryWireChannel::readFrame()
{
    return readFrame(m_deadline);
}

std::string InMemoryWireChannel::readFrame(std::int64_t deadlineUnixMilliseconds)
{
    std::array<unsigned char, 4> prefix{};
    // Prefix and payload share one absolute deadline; the payload does not get a fresh allowance.
    transfer(reinterpret_cast<char *>(prefix.data()), prefix.size(), deadlineUnixMilliseconds);
    std::string payload(decodeWireFrameLength(prefix), '\0');
    transfer(payload.data(), payload.size(), deadlineUnixMilliseconds);
    return payload;
}

void InMemoryWireChannel::writeFrame(std::string_view payload)
{
    const std::string frame = encodeWireFrame(payload);
    // The counter includes the failing write, and the default of 0 matches none. Encoding happens
    // earlier, so a refused payload is not counted, and a failed write leaves the buffer
    // unchanged.
    if (++m_writes == m_failingWrite)
        throw WindowsOneShotTransportError("one-shot pipe write failed");
    m_written += frame;
}

class InMemoryCallerExitMonitor : public NativeInstallCallerExitMonitorV1 {
public:
    explicit InMemoryCallerExitMonitor(InMemoryCallerExitMonitorFactory &factory) : m_factory(factory) {}

    void waitForExit(std::int64_t deadline) override
    {
        ManualClock &clock = m_factory.m_clock;
        ++m_factory.m_waits;
        if (m_factory.m_executableReplaced)
            throw WindowsOneShotTransportError("caller executable changed before commit exit");
        const std::int64_t exitAt = m_factory.m_exitAt.value_or(INT64_MAX);
        // Tested before the deadline, so an exit that has already happened counts as success even
        // when the deadline has expired. An exit exactly at the deadline succeeds as well.
        if (exitAt <= clock.now())
            return;
        if (deadline <= clock.now())
            throw WindowsOneShotTransportError("one-shot pipe deadline expired");
        if (exitAt > deadline) {
            clock.advanceTo(deadline);
            throw WindowsOneShotTransportError("caller exit timed out");
        }
        clock.advanceTo(exitAt);
    }

private:
    InMemoryCallerExitMonitorFactory &m_factory;
};

std::unique_ptr<NativeInstallCallerExitMonitorV1>
InMemoryCallerExitMonitorFactory::createMonitor(const NativeInstallCaller &caller)
{
    if (caller.processId != m_serverProcessId)
        throw WindowsOneShotTransportError("request caller PID does not match named-pipe server");
    // Counted after the process id check but before the null return, so a refused caller is not
    // counted and a withheld monitor is.
    ++m_created;
    if (m_returnNone)
        return nullptr;
    return std::make_unique<InMemoryCallerExitMonitor>(*this);
}

} // namespace vornel::testing
