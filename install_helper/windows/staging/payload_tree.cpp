/*
 * Walks a payload directory through open handles, records each file and directory with its size
 * and hash, and turns the list into a payload seal. checkPayloadSeal opens the payload below a
 * parent handle and passes it to computePayloadSeal, which checks the inputs, runs the recursive
 * walkPayloadTree and hands the entries to buildPayloadSeal. The running totals and the entry list
 * are shared by all levels of the walk, so the limits apply to the tree as a whole. The opened
 * handles go to the caller's vector and outlive the walk, which keeps their share mode in force.
 */
#include "windows/staging/payload_tree.h"

#include "runtime/identifier_formats.h"
#include "runtime/zip_path.h"
#include "windows/staging/sha256_cng.h"
#include "windows/staging/stage_inventory.h"

namespace vornel::windows {

namespace rt = runtime::internal;

namespace {

constexpr ACCESS_MASK kWalkAccess = 0x80120080;  // GENERIC_READ|READ_CONTROL|SYNCHRONIZE|FILE_READ_ATTRIBUTES
constexpr ACCESS_MASK kPayloadRootAccess = 0x80120081; // kWalkAccess|FILE_LIST_DIRECTORY
constexpr DWORD kEnumerationBufferBytes = 65536;
constexpr unsigned kMaxDepth = 256;
constexpr std::size_t kMaxEntries = 100000;
constexpr std::int64_t kMaxFileBytes = 4294967296ll;
constexpr std::uint64_t kMaxTotalBytes = 8589934592ull;
// A longer prefix has no room for a slash and a name within kMaxPathBytes: 32765 bytes plus a
// slash plus a one-byte name is exactly 32767.
constexpr std::size_t kMaxPrefixBytes = 32766;
constexpr std::size_t kMaxPathBytes = 32767;
constexpr std::uint64_t kMaxSealLimit = 67108864;

[[noreturn]] void refuse(const char *message)
{
    throw WindowsArchiveRestageError(message);
}

} // namespace

// Lists one directory and descends into each subdirectory before going on to the next name. A
// refusal throws without undoing anything: entries, totals and handles gathered so far stay in the
// caller's objects. A cumulativeLimit of 0 turns the path byte count off.
void walkPayloadTree(HANDLE directory, const std::string &pathPrefix, std::vector<StageInventoryEntry> &entries,
                     std::vector<UniqueHandle> &retainedHandles, unsigned depth, std::uint64_t &totalBytes,
                     std::uint64_t &cumulativePathBytes, std::uint64_t cumulativeLimit, ULONG shareMode,
                     const RestageSeams &seams)
{
    // Tested on entering a directory, the root being depth 0. With the entry list already full, a
    // further descent is refused even if the directory is empty.
    if (depth > kMaxDepth || entries.size() >= kMaxEntries)
        refuse("activated payload traversal limit exceeded");
    // One buffer per level, on the heap: 256 levels deep stay well inside the
    // thread stack.
    std::vector<std::uint64_t> storage(kEnumerationBufferBytes / sizeof(std::uint64_t));
    auto *buffer = reinterpret_cast<unsigned char *>(storage.data());
    bool first = true;
    for (;;) {
        // The first call restarts the listing, so a handle that was enumerated before is still
        // read from the beginning; later calls continue where the last buffer ended.
        if (!GetFileInformationByHandleEx(directory, first ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo,
                                          buffer, kEnumerationBufferBytes)) {
            if (GetLastError() != ERROR_NO_MORE_FILES)
                refuse("activated payload enumeration failed");
            return;
        }
        first = false;
        std::size_t offset = 0;
        for (;;) {
            const auto *record = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO *>(buffer + offset);
            // The name is not null-terminated and its length is in bytes, hence the division.
            const std::u16string name(reinterpret_cast<const char16_t *>(record->FileName),
                                      record->FileNameLength / sizeof(wchar_t));
            if (name != u"." && name != u"..") {
                // The canonical form goes into the recorded path, while the name as listed is used
                // to open the child. A name that splits into several components would misstate the
                // depth of the tree, so it is refused.
                const rt::CanonicalZipPath canonical =
                    rt::canonicalizeZipPath(rt::windowsWideToUtf8(name), false, pathPrefix.empty());
                if (canonical.components.size() != 1)
                    refuse("activated payload component is not canonical");
                if (pathPrefix.size() > kMaxPrefixBytes
                    || pathPrefix.size() + (pathPrefix.empty() ? 0 : 1) + canonical.utf8Path.size() > kMaxPathBytes)
                    refuse("activated payload path length limit exceeded");
                const std::string path =
                    pathPrefix.empty() ? canonical.utf8Path : pathPrefix + "/" + canonical.utf8Path;
                if (cumulativeLimit != 0) {
                    // The first test keeps the subtraction from wrapping. With a limit of 100 and
                    // a path of 30 bytes, a count of 70 passes and becomes 100, while 71 is
                    // refused.
                    if (path.size() > cumulativeLimit || cumulativePathBytes > cumulativeLimit - path.size())
                        refuse("activated payload cumulative path limit exceeded");
                    cumulativePathBytes += path.size();
                }
                // Opened relative to the held directory handle, so the parent path is not resolved
                // again. No option restricts the kind, so one call serves files and directories,
                // and the identity query tells them apart.
                UniqueHandle child = openRelative(directory, name, kWalkAccess, shareMode, FILE_OPEN,
                                                  FILE_SYNCHRONOUS_IO_NONALERT, FILE_ATTRIBUTE_NORMAL, nullptr,
                                                  seams.files);
                const FileIdentity identity = queryFileIdentity(child.get(), seams.files);
                rejectAlternateStreams(child.get(), seams);
                if (identity.directory) {
                    // A directory is recorded before its contents, with length 0 and no hash.
                    entries.push_back(StageInventoryEntry{path, "directory", 0, "", ""});
                    walkPayloadTree(child.get(), path, entries, retainedHandles, depth + 1, totalBytes,
                                    cumulativePathBytes, cumulativeLimit, shareMode, seams);
                } else {
                    const std::int64_t length = fileLengthOfHandle(child.get());
                    // totalBytes does not exceed its limit, so the subtraction cannot wrap. After
                    // 6 GiB, a file of 3 GiB is refused although it is below the 4 GiB limit for
                    // one file. The test precedes hashing, so an oversized file is not read.
                    if (length < 0 || length > kMaxFileBytes
                        || std::uint64_t(length) > kMaxTotalBytes - totalBytes)
                        refuse("activated payload size limit exceeded");
                    totalBytes += std::uint64_t(length);
                    entries.push_back(StageInventoryEntry{path, "file", length, sha256HexOfFile(child.get()), ""});
                }
                // Moved only now because the recursion and the hashing still used the handle; a
                // directory's handle therefore follows those of its contents.
                retainedHandles.push_back(std::move(child));
                if (entries.size() > kMaxEntries)
                    refuse("activated payload entry limit exceeded");
            }
            if (record->NextEntryOffset == 0)
                break;
            // The offset counts from the current record, not from the start of the buffer.
            offset += record->NextEntryOffset;
        }
    }
}

PayloadSeal computePayloadSeal(HANDLE root, std::string_view packageId, std::string_view descriptorSha256,
                               std::string_view artifactSha256, std::vector<UniqueHandle> *retainedHandles,
                               std::uint64_t cumulativeLimit, std::uint64_t byteLimit, ULONG shareMode,
                               const RestageSeams &seams)
{
    // Both limits must lie between 1 and 64 MiB, so the walk's path count is always on when it is
    // started from here. cumulativeLimit bounds the summed path bytes; byteLimit is passed on to
    // buildPayloadSeal.
    if (UniqueHandle::isEmptyHandle(root) || packageId.empty() || !rt::isSha256Hex(descriptorSha256)
        || !rt::isSha256Hex(artifactSha256) || !retainedHandles || cumulativeLimit < 1
        || cumulativeLimit > kMaxSealLimit || byteLimit < 1 || byteLimit > kMaxSealLimit)
        refuse("payload seal input is invalid");
    // The walk tests only the children it opens, so the root needs its own test.
    rejectAlternateStreams(root, seams);
    std::vector<StageInventoryEntry> entries;
    std::uint64_t totalBytes = 0;
    std::uint64_t cumulativePathBytes = 0;
    walkPayloadTree(root, std::string(), entries, *retainedHandles, 0, totalBytes, cumulativePathBytes,
                    cumulativeLimit, shareMode, seams);
    return rt::buildPayloadSeal(packageId, descriptorSha256, artifactSha256, std::move(entries), byteLimit,
                                cngSha256Stream());
}

// Returns the seal without comparing it to an expected one. Write sharing is left out for the root
// and everything below it, so while the retained handles are open, others cannot open those files
// for writing.
PayloadSeal checkPayloadSeal(HANDLE parent, std::u16string_view payloadName, std::string_view packageId,
                             std::string_view descriptorSha256, std::string_view artifactSha256,
                             std::vector<UniqueHandle> *retainedHandles, const RestageSeams &seams)
{
    if (UniqueHandle::isEmptyHandle(parent) || payloadName.empty())
        refuse("payload seal input is invalid");
    UniqueHandle root = openRelative(parent, payloadName, kPayloadRootAccess, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                     FILE_OPEN, FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT,
                                     FILE_ATTRIBUTE_NORMAL, nullptr, seams.files);
    PayloadSeal seal = computePayloadSeal(root.get(), packageId, descriptorSha256, artifactSha256, retainedHandles,
                                          kMaxSealLimit, kMaxSealLimit, FILE_SHARE_READ | FILE_SHARE_DELETE, seams);
    if (!retainedHandles)
        refuse("payload seal input is invalid");
    // The root joins the vector last, after its whole tree. If computing the seal throws, the root
    // is closed on the way out, but child handles already retained stay with the caller.
    retainedHandles->push_back(std::move(root));
    return seal;
}

} // namespace vornel::windows
