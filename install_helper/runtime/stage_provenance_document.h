#pragma once

// The provenance file an updater writes into a stage root
// (".vornel_stage_provenance.json"): its strict reader, the canonical writer
// the read bytes are compared against, and the comparison of a provenance with
// what is found on disk. The file-system side lives in windows/staging/stage_inventory.h.

#include "runtime/json_value.h"
#include "runtime/stage_provenance.h"

#include <string>
#include <string_view>
#include <vector>

namespace vornel::runtime::internal {

inline constexpr std::string_view kStageProvenanceFileName = ".vornel_stage_provenance.json";
inline constexpr std::string_view kStageRootPrefix = "vornel_stage_";

// Not empty, no leading or trailing "/", no "\", no drive prefix (an ASCII
// letter followed by ":"), and no empty, "." or ".." component.
bool isStageRelativePath(std::string_view path) noexcept;

// Reads a parsed provenance document. Refusals are std::runtime_error with the
// provenance texts; a missing member or one of the wrong JSON kind raises
// JsonError from the accessor.
StageProvenance parseStageProvenance(const JsonValue &document);

// The document with exactly the provenance keys; "sha256" only for files,
// "target" only for symbolic links, "schemaVersion" always 1.
JsonValue serializeStageProvenance(const StageProvenance &provenance);

// Parses the raw file bytes and requires them to be the canonical form of what
// they hold. With nonce binding, stageRootName (the last component of the
// canonical stage root, UTF-8, either separator) must be "vornel_stage_" +
// nonce. Both refusals read "Stage provenance marker is not canonical or
// nonce-bound.".
StageProvenance readStageProvenanceBytes(std::string_view bytes, bool requireNonceBinding,
                                         std::string_view stageRootName);

// Sorts entries by path in unsigned byte order (a proper prefix first).
void sortInventoryEntries(std::vector<StageInventoryEntry> &entries);

} // namespace vornel::runtime::internal
