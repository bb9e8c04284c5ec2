#pragma once

#include <cstdint>
#include <string>

namespace vornel::helper {

// "windows:" and the process creation time (FILETIME as one 64-bit value) in
// 16 lower-case hexadecimal digits; the caller writes the same text into its
// request.
std::string formatProcessStartIdentity(std::uint64_t creationTime);

} // namespace vornel::helper
