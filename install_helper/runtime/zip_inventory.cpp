/*
 * Judges a ZIP's central directory as a whole and turns it into a list of canonical paths and
 * sizes for extraction. Entries are taken in index order, and their checks share two running
 * totals and the caller's map of folded paths. A refusal is thrown as WindowsArchiveRestageError,
 * so a list comes back only when every entry passed; after a refusal the map may still hold nodes
 * of earlier entries.
 */
#include "runtime/zip_inventory.h"

#include "runtime/archive_restage_error.h"

namespace vornel::runtime::internal {

namespace {

// Ceilings that a caller's limits may go below but not above: 8 GiB in total, 4 GiB for one entry,
// 64 MiB each for paths and seals.
constexpr std::uint64_t kHardMaxEntries = 100000;
constexpr std::uint64_t kHardMaxTotalBytes = 8589934592ull;
constexpr std::uint64_t kHardMaxEntryBytes = 4294967296ull;
constexpr std::uint64_t kHardMaxPathBytes = 67108864;
constexpr std::uint64_t kHardMaxSealBytes = 67108864;
constexpr std::uint64_t kHardMaxRecoveryDepth = 256;
constexpr std::uint64_t kHardMaxRecoveryWork = 1000000;

constexpr std::uint32_t kReparseAttribute = 0x400;
constexpr std::uint32_t kUnixTypeMask = 0xF000;
constexpr std::uint32_t kUnixSymlink = 0xA000;
constexpr std::uint32_t kUnixDirectory = 0x4000;
constexpr std::uint32_t kUnixRegular = 0x8000;

[[noreturn]] void refuse(const char *message)
{
    throw WindowsArchiveRestageError(message);
}

// Zero is out of range, so a limit left at its default of 0 is refused, not read as unlimited.
bool within(std::uint64_t value, std::uint64_t bound)
{
    return value >= 1 && value <= bound;
}

// Adds cost to total, refusing once the budget would be passed.
void spendPathBudget(std::uint64_t &total, std::uint64_t cost, std::uint64_t budget)
{
    // Testing cost against budget first keeps budget - cost from wrapping. With a budget of 100
    // and a total of 70, a cost of 30 just fits and 40 is refused.
    if (cost > budget || total > budget - cost)
        refuse("ZIP cumulative path storage limit exceeded");
    total += cost;
}

} // namespace

void ArchiveRestageLimits::validate() const
{
    if (!within(maxEntries, kHardMaxEntries) || !within(maxTotalUncompressedBytes, kHardMaxTotalBytes)
        || !within(maxEntryUncompressedBytes, kHardMaxEntryBytes) || !within(maxCumulativePathBytes, kHardMaxPathBytes)
        || !within(maxPayloadSealBytes, kHardMaxSealBytes) || !within(maxRecoveryDepth, kHardMaxRecoveryDepth)
        || !within(maxRecoveryWorkUnits, kHardMaxRecoveryWork))
        refuse("archive restage limits exceed immutable hard bounds");
}

ArchiveRestageLimits ArchiveRestageLimits::installDefaults()
{
    // Filled by position, and every member has the same type: a changed member order in the struct
    // would still compile but swap limits.
    return {kHardMaxEntries,  kHardMaxTotalBytes,    kHardMaxEntryBytes,   kHardMaxPathBytes,
            kHardMaxSealBytes, kHardMaxRecoveryDepth, kHardMaxRecoveryWork};
}

std::string readZipEntryName(const ZipArchiveReader &reader, std::uint32_t index)
{
    std::string name = reader.filename(index);
    // Sizes count the terminator a C-string copy would add.
    const std::size_t size = name.size() + 1;
    if (size < 2 || size > 32768)
        refuse("ZIP filename length rejected");
    if (name.find('\0') != std::string::npos)
        refuse("ZIP filename encoding rejected");
    return name;
}

std::vector<ZipInventoryEntry> validateZipInventory(const ZipArchiveReader &reader, const ArchiveRestageLimits &limits,
                                                    ZipDirectoryMap &directories)
{
    // Must come first: it caps maxEntries at 100,000, which bounds the reserve and the loop below.
    // That is also under kMaxIndexedEntries, so an archive too large to be indexed is refused by
    // its count before stat is called.
    limits.validate();
    const std::uint64_t count = reader.entryCount();
    if (count == 0 || count > limits.maxEntries)
        refuse("ZIP entry count limit exceeded");

    std::vector<ZipInventoryEntry> inventory;
    inventory.reserve(static_cast<std::size_t>(count));
    std::uint64_t totalBytes = 0;
    std::uint64_t pathBytes = 0;
    for (std::uint32_t index = 0; index < count; ++index) {
        ZipEntryStat stat;
        try {
            stat = reader.stat(index);
        } catch (const ZipReaderError &) {
            refuse("ZIP encrypted or unsupported method rejected");
        }
        if (stat.isEncrypted || !stat.isSupported || (stat.method != 0 && stat.method != 8))
            refuse("ZIP encrypted or unsupported method rejected");

        const bool isDirectory = stat.isDirectory;
        // The upper 16 bits hold a Unix mode: 0xA1FF0000 gives 0xA000, a symlink. Type 0 means
        // that no Unix type was recorded and is accepted below.
        const std::uint32_t unixType = (stat.externalAttributes >> 16) & kUnixTypeMask;
        if ((stat.externalAttributes & kReparseAttribute) != 0 || unixType == kUnixSymlink)
            refuse("ZIP symlink, reparse, hardlink, or unsupported type rejected");
        if (isDirectory ? ((unixType != 0 && unixType != kUnixDirectory) || stat.uncompressedSize != 0)
                        : (unixType != 0 && unixType != kUnixRegular))
            refuse("ZIP symlink, reparse, hardlink, or unsupported type rejected");

        if (stat.uncompressedSize > limits.maxEntryUncompressedBytes)
            refuse("ZIP single-entry expansion limit exceeded");
        // The subtraction cannot wrap, because totalBytes never exceeds the limit once an entry
        // has passed this test.
        if (stat.uncompressedSize > limits.maxTotalUncompressedBytes - totalBytes)
            refuse("ZIP total expansion limit exceeded");
        totalBytes += stat.uncompressedSize;

        CanonicalZipPath path = canonicalizeZipPath(readZipEntryName(reader, index), isDirectory, true);
        const std::uint64_t cost = zipPathStorageCost(path);
        spendPathBudget(pathBytes, cost, limits.maxCumulativePathBytes);

        // Registers each parent, so "a/b/c" visits "a" and "a\b". A parent must be a directory
        // spelled exactly as before: "Lib/x" followed by "lib/y" shares a key but is refused, as
        // is "a/b" after a file "a".
        for (std::size_t depth = 1; depth < path.components.size(); ++depth) {
            CanonicalZipPath prefix = zipPathPrefix(path, depth);
            const auto found = directories.find(prefix.foldedKey);
            if (found != directories.end()) {
                if (!found->second.isDirectory || found->second.path.widePath != prefix.widePath)
                    refuse("ZIP case-insensitive parent collision rejected");
                continue;
            }
            spendPathBudget(pathBytes, zipPathStorageCost(prefix), limits.maxCumulativePathBytes);
            spendPathBudget(pathBytes, prefix.foldedKey.size(), limits.maxCumulativePathBytes);
            // The key is copied out before prefix is moved from; passing prefix.foldedKey directly
            // would build the key from a moved-from string.
            std::string key = prefix.foldedKey;
            directories.emplace(std::move(key), ZipDirectoryNode{std::move(prefix), true, false});
        }

        const auto found = directories.find(path.foldedKey);
        if (found != directories.end()) {
            ZipDirectoryNode &node = found->second;
            // The one repeat allowed is a directory so far only implied as a parent, now named for
            // the first time with the same spelling: "a/" after "a/b" passes, a second "a/" does
            // not.
            if (node.path.widePath != path.widePath || !isDirectory || !node.isDirectory || node.isExplicit)
                refuse("ZIP duplicate or case-insensitive collision rejected");
            node.isExplicit = true;
        } else {
            // Charged again because the map keeps its own copy of the path beside the inventory's.
            // A lone file "a/b" costs 200 + 158 + 1 for its parent "a", then 200 + 3 here, 562 in
            // all.
            spendPathBudget(pathBytes, cost, limits.maxCumulativePathBytes);
            spendPathBudget(pathBytes, path.foldedKey.size(), limits.maxCumulativePathBytes);
            directories.emplace(path.foldedKey, ZipDirectoryNode{path, isDirectory, true});
        }

        inventory.push_back(ZipInventoryEntry{index, std::move(path), isDirectory, stat.uncompressedSize});
    }
    return inventory;
}

} // namespace vornel::runtime::internal
