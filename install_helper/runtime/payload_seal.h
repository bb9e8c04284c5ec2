#pragma once

// The payload seal: a canonical document listing every directory and file of
// a payload tree with its kind, length and SHA-256, bound to the package, the
// release descriptor and the artifact. Its digest pins one exact tree from
// the restage to the relaunch.

#include "runtime/sha256_stream.h"
#include "runtime/stage_provenance.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vornel::runtime::internal {

struct PayloadSeal {
    std::vector<StageInventoryEntry> entries; // in seal order
    std::string sealSha256;                  // lower-case hex of the document bytes
};

// Ascending by path bytes as unsigned values, a proper prefix first.
bool payloadSealEntryBefore(const StageInventoryEntry &a, const StageInventoryEntry &b) noexcept;

// Refuses with "payload seal byte limit exceeded" when the worst-case size of
// the document would pass byteLimit; checked before the document is built.
void payloadSealByteBudget(std::string_view packageId, std::string_view descriptorSha256,
                           std::string_view artifactSha256, const std::vector<StageInventoryEntry> &entries,
                           std::uint64_t byteLimit);

// The canonical document of already sorted entries.
std::string serializePayloadSealDocument(std::string_view packageId, std::string_view descriptorSha256,
                                         std::string_view artifactSha256,
                                         const std::vector<StageInventoryEntry> &sortedEntries);

PayloadSeal buildPayloadSeal(std::string_view packageId, std::string_view descriptorSha256,
                             std::string_view artifactSha256, std::vector<StageInventoryEntry> entries,
                             std::uint64_t byteLimit, const Sha256StreamFunction &sha256);

} // namespace vornel::runtime::internal
