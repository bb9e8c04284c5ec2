/*
 * Builds and reads the length prefix of a pipe frame, applying the same bounds in both directions.
 */
#include "runtime/wire_channel.h"

#include "runtime/transport_errors.h"

namespace vornel::runtime::internal {

std::string encodeWireFrame(std::string_view payload)
{
    // Comes before the bounds test so that a payload beyond 32 bits gets its own message, and so
    // the cast below cannot cut the length.
    if (payload.size() > 0xFFFFFFFFull)
        throw helper::WindowsOneShotTransportError("one-shot pipe frame is too large");
    if (payload.size() < kMinWireFrameLength || payload.size() > kMaxWireFrameLength)
        throw helper::WindowsOneShotTransportError("invalid one-shot pipe frame length");
    const auto length = static_cast<std::uint32_t>(payload.size());
    std::string frame;
    frame.reserve(4 + payload.size());
    frame.push_back(char((length >> 24) & 0xFF));
    frame.push_back(char((length >> 16) & 0xFF));
    frame.push_back(char((length >> 8) & 0xFF));
    frame.push_back(char(length & 0xFF));
    frame.append(payload);
    return frame;
}

std::uint32_t decodeWireFrameLength(const std::array<unsigned char, 4> &prefix)
{
    // The bytes 00 00 01 02 give 258. Widening before the shift keeps a high first byte out of the
    // sign bit of int.
    const std::uint32_t length = (std::uint32_t(prefix[0]) << 24) | (std::uint32_t(prefix[1]) << 16)
        | (std::uint32_t(prefix[2]) << 8) | std::uint32_t(prefix[3]);
    if (length < kMinWireFrameLength || length > kMaxWireFrameLength)
        throw helper::WindowsOneShotTransportError("invalid one-shot pipe frame length");
    return length;
}

} // namespace vornel::runtime::internal
