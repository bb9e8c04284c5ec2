#pragma once

// The stage an updater prepared: its provenance file, bound to the stage
// root's name, and the inventory actually on disk, which must equal the
// provenance entries exactly. Staged files are digested in pieces through a
// streaming SHA-256, so a stage holding a multi-GiB artifact costs no more
// memory than a small one. Refusals are std::runtime_error with the stage
// texts (std::invalid_argument for a missing digest function); JSON faults
// raise JsonError.

#include "runtime/sha256_stream.h"
#include "runtime/stage_provenance.h"

#include <windows.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vornel::windows {

using runtime::internal::LoadedStageProvenance;
using runtime::internal::Sha256StreamFunction;
using runtime::internal::StageInventoryEntry;
using runtime::internal::StageProvenance;

struct StageInventorySeams {
    // Stands for the attributes the walk sees for an object (from
    // GetFileAttributesW for the stage root, from the enumeration for the
    // entries below it): given the path and what the system reported, returns
    // the attributes to use. Wine cannot create reparse points.
    std::function<DWORD(const std::wstring &path, DWORD reported)> attributes;
};

// The absolute form of an existing real directory, without trailing
// separators; refuses a missing path, a non-directory and a reparse point.
std::wstring canonicalRealDirectory(const std::wstring &path, std::string_view label,
                                    const StageInventorySeams &seams = {});

struct StageProvenanceFile {
    StageProvenance provenance;
    std::string bytes;
};

StageProvenanceFile readStageProvenance(const std::wstring &stageRoot, bool requireNonceBinding,
                                        const StageInventorySeams &seams = {});

LoadedStageProvenance loadStageProvenance(const std::wstring &stageRoot, const Sha256StreamFunction &sha256,
                                          const StageInventorySeams &seams = {});

// Everything below the stage root except its top-level provenance file,
// sorted by path bytes. Refuses every reparse point before entering it.
std::vector<StageInventoryEntry> collectStagedInventory(const std::wstring &stageRoot,
                                                        const Sha256StreamFunction &sha256,
                                                        const StageInventorySeams &seams = {});

// The one entry point of the install authorizers.
LoadedStageProvenance verifyStagedInventory(const std::wstring &stageRoot, std::string_view expectedProvenanceSha256,
                                            const Sha256StreamFunction &sha256, const StageInventorySeams &seams = {});

} // namespace vornel::windows
