#pragma once

#include <array>
#include <cstdint>

namespace vornel::runtime::internal {

// What proves that a file-system object is still the one examined earlier.
// attributes and numberOfLinks are recorded for diagnosis and for the refusal
// rules at open time, but take no part in the comparison: both change
// legitimately while an object stays the same object.
struct FileIdentity {
    std::uint64_t volumeSerial = 0;
    std::array<std::uint8_t, 16> fileId{}; // FILE_ID_128, in the order the system returns it
    std::uint32_t attributes = 0;
    std::uint32_t numberOfLinks = 0;
    bool directory = false;
};

inline bool sameFileIdentity(const FileIdentity &a, const FileIdentity &b) noexcept
{
    return a.volumeSerial == b.volumeSerial && a.fileId == b.fileId && a.directory == b.directory;
}

} // namespace vornel::runtime::internal
