#pragma once

// The check of a signed ZIP's whole central directory before any entry is
// extracted: counts, kinds, methods, sizes, path memory and every path with
// its case-insensitive collisions.

#include "runtime/zip_archive_reader.h"
#include "runtime/zip_path.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vornel::runtime::internal {

struct ArchiveRestageLimits {
    std::uint64_t maxEntries = 0;
    std::uint64_t maxTotalUncompressedBytes = 0;
    std::uint64_t maxEntryUncompressedBytes = 0;
    std::uint64_t maxCumulativePathBytes = 0;
    std::uint64_t maxPayloadSealBytes = 0;
    std::uint64_t maxRecoveryDepth = 0;
    std::uint64_t maxRecoveryWorkUnits = 0;

    // Refuses any member outside its immutable hard bound.
    void validate() const;

    // The values both install authorizers pass: every member at its bound.
    static ArchiveRestageLimits installDefaults();
};

struct ZipInventoryEntry {
    std::uint32_t fileIndex = 0;
    CanonicalZipPath path;
    bool isDirectory = false;
    std::uint64_t uncompressedSize = 0;
};

// One node per folded path: files and directories, explicit or implied.
struct ZipDirectoryNode {
    CanonicalZipPath path; // as first seen for this key
    bool isDirectory = false;
    bool isExplicit = false; // named by an entry, not only implied as a parent
};

// Ordered by folded key bytes.
using ZipDirectoryMap = std::map<std::string, ZipDirectoryNode>;

// The name bytes of an entry, refused when empty, longer than 32,767 bytes or
// holding a NUL byte.
std::string readZipEntryName(const ZipArchiveReader &reader, std::uint32_t index);

std::vector<ZipInventoryEntry> validateZipInventory(const ZipArchiveReader &reader, const ArchiveRestageLimits &limits,
                                                    ZipDirectoryMap &directories);

} // namespace vornel::runtime::internal
