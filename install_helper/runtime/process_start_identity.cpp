/*
 * Writes a creation time as fixed-width text, highest four bits first, keeping leading zeros so
 * that equal times compare equal.
 */
#include "runtime/process_start_identity.h"

namespace vornel::helper {

std::string formatProcessStartIdentity(std::uint64_t creationTime)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text = "windows:";
    for (int shift = 60; shift >= 0; shift -= 4)
        text.push_back(kHex[(creationTime >> shift) & 0xF]);
    return text;
}

} // namespace vornel::helper
