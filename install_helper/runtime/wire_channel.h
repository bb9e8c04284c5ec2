#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vornel::runtime::internal {

// Frames on the caller's pipe: a 4-byte big-endian payload length L, then L
// bytes of canonical JSON. Both directions refuse L outside these bounds.
inline constexpr std::uint32_t kMinWireFrameLength = 1;
inline constexpr std::uint32_t kMaxWireFrameLength = 1048576;
// The time each written frame gets, from the moment writeFrame is called.
inline constexpr std::int64_t kWireFrameWriteTimeoutMilliseconds = 30000;

// Length prefix followed by the payload, ready for one transfer. Raises
// WindowsOneShotTransportError "one-shot pipe frame is too large" or
// "invalid one-shot pipe frame length".
std::string encodeWireFrame(std::string_view payload);

// The payload length announced by a prefix; raises
// WindowsOneShotTransportError "invalid one-shot pipe frame length" before any
// payload byte is read when it lies outside the bounds.
std::uint32_t decodeWireFrameLength(const std::array<unsigned char, 4> &prefix);

// The conversation with the calling updater, one frame at a time. Deadlines
// are milliseconds since 1970-01-01 UTC on the session's clock.
class NativeInstallWireChannelV1 {
public:
    virtual ~NativeInstallWireChannelV1() = default;
    // One frame, bounded by the deadline fixed when the channel was built.
    virtual std::string readFrame() = 0;
    // One frame, bounded by the given deadline.
    virtual std::string readFrame(std::int64_t deadlineUnixMilliseconds) = 0;
    // One frame, bounded by now + kWireFrameWriteTimeoutMilliseconds.
    virtual void writeFrame(std::string_view payload) = 0;
};

} // namespace vornel::runtime::internal
