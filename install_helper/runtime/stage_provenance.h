#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vornel::runtime::internal {

// One file-system object below a stage root, as listed by the stage's
// provenance file or found on disk. Equal when all five members are equal.
struct StageInventoryEntry {
    std::string path;   // relative, "/" between components
    std::string kind;   // "file", "directory" or "symlink"
    std::int64_t length = 0;
    std::string sha256; // files only
    std::string target; // symbolic links only
    friend bool operator==(const StageInventoryEntry &, const StageInventoryEntry &) = default;
};

// The provenance record the updater writes into the stage root
// (".vornel_stage_provenance.json").
struct StageProvenance {
    std::string nonce; // lower-case UUID v4; the stage root is "vornel_stage_" + nonce
    std::string packageId;
    std::string descriptorSha256; // SHA-256 of the staged release manifest
    std::string artifactSha256;   // SHA-256 of the staged artifact
    std::vector<StageInventoryEntry> entries; // strictly ascending by path
    friend bool operator==(const StageProvenance &, const StageProvenance &) = default;
};

// A provenance record together with the SHA-256 of the exact file bytes it
// was read from.
struct LoadedStageProvenance : StageProvenance {
    std::string provenanceSha256;
};

} // namespace vornel::runtime::internal
