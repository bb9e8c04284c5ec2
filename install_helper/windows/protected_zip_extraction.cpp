/*
 * Turns a signed ZIP in a stage folder into an extracted, sealed payload tree under the target's
 * parent folder. restageSignedArchive clears leftovers, writes a control record, copies and proves
 * the archive, extracts from that copy and compares a seal of the expected inventory with one of
 * the tree on disk. The ArchiveRestageResult owns all handles and, while armed, deletes the area
 * when destroyed. A caller takes the payload over with release(), and only after that may
 * removeReturnedPayload() delete it.
 */
#include "windows/protected_zip_extraction.h"

#include "runtime/identifier_formats.h"
#include "runtime/json_value.h"
#include "windows/payload_tree.h"
#include "windows/sha256_cng.h"

#include <algorithm>
#include <map>

namespace vornel::windows {

namespace rt = runtime::internal;

namespace {

constexpr ACCESS_MASK kStageOpenAccess = 0x00100081;     // SYNCHRONIZE|FILE_READ_ATTRIBUTES|FILE_LIST_DIRECTORY
constexpr ACCESS_MASK kRetainedZipAccess = 0x80100080;   // GENERIC_READ|SYNCHRONIZE|FILE_READ_ATTRIBUTES
constexpr ACCESS_MASK kRestageParentAccess = 0x001E01A7; // READ_CONTROL|WRITE_DAC|WRITE_OWNER|SYNCHRONIZE|list/add/traverse/attributes
constexpr ACCESS_MASK kCopyCreateAccess = 0xC01F0080;    // GENERIC_READ|GENERIC_WRITE|STANDARD_RIGHTS_ALL|FILE_READ_ATTRIBUTES
constexpr ACCESS_MASK kDirectoryCreateAccess = 0xC01F01A7;
constexpr ACCESS_MASK kFileCreateAccess = 0xC01F0180;
constexpr ACCESS_MASK kRootReopenAccess = 0x801300A1;    // GENERIC_READ|READ_CONTROL|DELETE|SYNCHRONIZE|attributes|traverse|list
constexpr ACCESS_MASK kRootRemovalAccess = 0x80130081;   // GENERIC_READ|READ_CONTROL|DELETE|SYNCHRONIZE|attributes|list
// Write sharing is left out, so nobody else can open a created file for writing while its handle
// is held.
constexpr ULONG kCreatedShare = FILE_SHARE_READ | FILE_SHARE_DELETE;
constexpr DWORD kCopyBlock = 65536;

// Helper event indexes of the restage's steps.
constexpr unsigned kEventTargetMarker = 35;
constexpr unsigned kEventDirectoryHandle = 36;
constexpr unsigned kEventSecurityDescriptor = 37;
constexpr unsigned kEventStageProvenance = 42;
constexpr unsigned kEventStageManifest = 43;
constexpr unsigned kEventRequestBinding = 44;

[[noreturn]] void refuse(const char *message)
{
    throw WindowsArchiveRestageError(message);
}

// The seam, when set, replaces the system call, which lets a test make a flush fail.
BOOL flushFile(const RestageSeams &seams, HANDLE handle)
{
    return seams.files.flushFileBuffers ? seams.files.flushFileBuffers(handle) : FlushFileBuffers(handle);
}

std::u16string asU16(std::wstring_view text)
{
    return std::u16string(asUtf16(text));
}

std::wstring lastComponent(std::wstring_view path)
{
    std::size_t end = path.size();
    while (end > 0 && (path[end - 1] == L'\\' || path[end - 1] == L'/'))
        --end;
    std::size_t start = end;
    while (start > 0 && path[start - 1] != L'\\' && path[start - 1] != L'/')
        --start;
    return std::wstring(path.substr(start, end - start));
}

// Avoids a doubled separator when the parent is a drive root such as D:\.
std::wstring joinPath(const std::wstring &parent, const std::wstring &name)
{
    if (!parent.empty() && (parent.back() == L'\\' || parent.back() == L'/'))
        return parent + name;
    return parent + L"\\" + name;
}

// Runs before the disk is touched. Errors from the limits check and from the JSON parser pass
// through with their own types; the rest become one refusal.
void requireRestageBinding(const ArchiveRestageRequest &request)
{
    request.limits.validate();
    bool valid = rt::isLowercaseUuidV4(request.transactionId) && !request.packageId.empty()
        && rt::isSha256Hex(request.descriptorSha256) && rt::isSha256Hex(request.artifactSha256)
        && request.artifactLength > 0 && !request.descriptorBytes.empty();
    if (valid) {
        const rt::JsonValue descriptor = rt::JsonValue::parse(request.descriptorBytes);
        // The descriptor must equal its own re-serialization, so a text with the same meaning but
        // other spacing is refused even when its digest matches.
        valid = rt::JsonValue::serialize(descriptor) == request.descriptorBytes
            && sha256HexOfBytes(request.descriptorBytes) == request.descriptorSha256;
    }
    if (!valid)
        refuse("signed archive restage binding is invalid");
}

} // namespace

// Covers every exception after the result was made: unwinding destroys it and discard() removes
// what exists so far. discard() swallows its errors because it may run during that unwinding.
ArchiveRestageResult::~ArchiveRestageResult()
{
    if (m_armed)
        discard();
}

void ArchiveRestageResult::discard() noexcept
{
    // The area is created only through this handle, so without it there is nothing to remove.
    if (!m_restageParent)
        return;
    // Open handles inside the tree would keep its entries from disappearing and so keep the
    // folders above them from being deleted.
    m_retainedHandles.clear();
    m_rootDirectory.close();
    // The control record is the only way a later restage finds this area:
    // it stays as long as part of the tree does.
    bool treeGone = true;
    // The name is set only once the root was created; while it is empty there is no tree and the
    // control record may go.
    if (!m_rootName.empty()) {
        try {
            deleteIdentifiedEntry(m_restageParent.get(), asU16(m_rootName), m_rootIdentity, m_seams.files);
        } catch (...) {
            // A failed delete does not prove that the tree remains. It counts as gone when its
            // name no longer exists, and as still there when even that cannot be found out.
            try {
                treeGone = !relativeEntryExists(m_restageParent.get(), asU16(m_rootName), m_seams.files);
            } catch (...) {
                treeGone = false;
            }
        }
    }
    // After the copy was proven its name is already deleted, so a failure of this second attempt
    // is ignored.
    if (m_archiveCopy) {
        try {
            deleteByHandle(m_archiveCopy.get(), m_seams.files);
        } catch (...) {
        }
        m_archiveCopy.close();
    }
    if (!treeGone) {
        m_controlRecord.close();
        return;
    }
    if (m_controlRecord) {
        try {
            deleteByHandle(m_controlRecord.get(), m_seams.files);
        } catch (...) {
        }
        m_controlRecord.close();
        try {
            // Makes the removal of the record durable in the folder as well.
            flushContainingDirectory(m_restageParent.get(), m_seams.files);
        } catch (...) {
        }
    }
}

// The flag is set as the last field of a successful restage, so the accessors never show a
// half-built result.
void ArchiveRestageResult::requireFilled() const
{
    if (!m_filled)
        refuse("archive restage result is empty");
}

const std::wstring &ArchiveRestageResult::payloadPath() const
{
    requireFilled();
    return m_payloadPath;
}

const std::string &ArchiveRestageResult::payloadSealSha256() const
{
    requireFilled();
    return m_payloadSealSha256;
}

const StageProvenance &ArchiveRestageResult::stageProvenance() const
{
    requireFilled();
    return m_stageProvenance;
}

// The handle is borrowed and stays owned by the result, so it must not be closed by the caller or
// used after the result is gone.
HANDLE ArchiveRestageResult::parentDirectory() const
{
    if (!m_filled || !m_restageParent)
        refuse("archive restage parent authority is empty");
    return m_restageParent.get();
}

// Borrowed like the parent handle, and refused once removeReturnedPayload() has closed the root.
HANDLE ArchiveRestageResult::rootDirectory() const
{
    if (!m_filled || !m_rootDirectory)
        refuse("archive restage root authority is empty");
    return m_rootDirectory.get();
}

// Hands the payload to the caller: the tree stays, while the control record and the stage folder
// go. Failing to delete the record is an error; failing to delete the stage is not, since the
// payload no longer depends on it.
void ArchiveRestageResult::release()
{
    requireFilled();
    // Disarmed before the checkpoint, so a stop injected there leaves the tree and its record on
    // disk.
    m_armed = false;
    if (m_faultInjector)
        m_faultInjector->inject(restage_checkpoint::kReleased);
    m_retainedHandles.clear();
    if (m_controlRecord) {
        // From here on a later restage no longer finds this area through its record, so the
        // payload is the caller's to remove.
        deleteByHandle(m_controlRecord.get(), m_seams.files);
        m_controlRecord.close();
        flushContainingDirectory(m_restageParent.get(), m_seams.files);
    }
    if (m_stageParent && !m_stageName.empty()) {
        try {
            // The identity was taken before the copy began, which lets the delete tell the
            // original stage from another folder that has since received its name.
            deleteIdentifiedEntry(m_stageParent.get(), asU16(m_stageName), m_stageIdentity, m_seams.files);
            flushContainingDirectory(m_stageParent.get(), m_seams.files);
        } catch (...) {
        }
        m_stageParent.close();
    }
}

// Allowed only after release(), because an armed result still removes the tree by itself. A tree
// that is already gone counts as success.
void ArchiveRestageResult::removeReturnedPayload()
{
    if (!m_filled || m_armed || !m_restageParent || m_rootName.empty())
        refuse("archive restage result is empty");
    m_retainedHandles.clear();
    m_rootDirectory.close();
    // The copy lost its name when it was proven; where the file system only
    // deletes on close, its name lasts until this handle goes.
    m_archiveCopy.close();
    const HANDLE parent = m_restageParent.get();
    const std::u16string name = asU16(m_rootName);
    if (!relativeEntryExists(parent, name, m_seams.files))
        return;
    // Without sharing: a tree someone still holds is left, not half-removed.
    UniqueHandle root = openRelative(parent, name, kRootRemovalAccess, 0, FILE_OPEN,
                                     FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, FILE_ATTRIBUTE_NORMAL, nullptr,
                                     m_seams.files);
    // The opened root is handed over together with the identity recorded at its creation, so the
    // removal can check that it is still the same folder.
    removePartialRestageTree(parent, std::move(root), m_rootIdentity, m_portable, m_callerProcess, m_limits, m_seams);
}

std::unique_ptr<ArchiveRestageResult> restageSignedArchive(const ArchiveRestageRequest &request,
                                                           const RestageSeams &seams)
{
    // A failing marked step reports its event and lets the same error go on.
    const auto step = [&](unsigned eventIndex, auto &&body) -> decltype(auto) {
        try {
            return body();
        } catch (...) {
            // An exception from the reporter is dropped, so the caller sees the error of the step
            // and not that of the report.
            if (request.reportEvent) {
                try {
                    request.reportEvent(eventIndex);
                } catch (...) {
                }
            }
            throw;
        }
    };

    step(kEventRequestBinding, [&] { requireRestageBinding(request); });

    // Made before anything is written, so that every later failure is cleaned up by its
    // destructor.
    std::unique_ptr<ArchiveRestageResult> result(new ArchiveRestageResult());
    ArchiveRestageResult &r = *result;
    r.m_faultInjector = request.faultInjector;
    r.m_seams = seams;
    r.m_portable = request.portable;
    r.m_callerProcess = request.callerProcess;
    r.m_limits = request.limits;
    // A stop injected after the copy exists leaves the disk exactly as a
    // crash would, for the next run's recovery to find.
    const auto checkpoint = [&](std::uint8_t number) {
        if (!request.faultInjector)
            return;
        try {
            request.faultInjector->inject(number);
        } catch (...) {
            // The test relies on checkpoint numbers: a new checkpoint between these two steps
            // needs a number inside the range to leave the disk untouched as well.
            if (number >= restage_checkpoint::kArchiveCopyCreated && number <= restage_checkpoint::kBeforeReturn)
                r.m_armed = false;
            throw;
        }
    };

    // One descriptor serves the control record, the archive copy, the root and everything
    // extracted, and must outlive the last creation.
    const LocalSecurityDescriptor createDescriptor = step(kEventSecurityDescriptor, [&] {
        return createRestageSecurityDescriptor(request.portable, request.callerProcess);
    });
    UniqueHandle stage = step(kEventStageProvenance,
                              [&] { return openAbsoluteDirectory(request.stagePath, kStageOpenAccess, seams); });
    // Kept in the result because release() deletes the stage through its parent.
    r.m_stageParent = step(kEventStageProvenance, [&] { return openAbsoluteParentDirectory(request.stagePath, seams); });
    r.m_stageName = lastComponent(request.stagePath);
    r.m_stageIdentity = queryFileIdentity(stage.get(), seams.files);

    // Sharing for reading only makes the open fail while someone holds the ZIP for writing. It
    // also blocks rewriting, renaming and deleting until this handle closes at the end of the
    // function, so the checks below stay true during the copy.
    UniqueHandle retainedZip = step(kEventStageManifest, [&] {
        return openRelative(stage.get(), u".vornel_artifact.zip", kRetainedZipAccess, FILE_SHARE_READ, FILE_OPEN,
                            FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, FILE_ATTRIBUTE_NORMAL, nullptr,
                            seams.files);
    });
    // A wrong length is refused before any byte is copied, and the identity is kept for comparison
    // after the copy.
    const FileIdentity zipIdentity = step(kEventRequestBinding, [&] {
        const FileIdentity identity = queryFileIdentity(retainedZip.get(), seams.files);
        rejectAlternateStreams(retainedZip.get(), seams);
        if (identity.directory || fileLengthOfHandle(retainedZip.get()) != request.artifactLength)
            refuse("retained signed ZIP length changed");
        return identity;
    });

    r.m_restageParent = step(kEventDirectoryHandle, [&] {
        return openAbsoluteDirectory(request.targetParentPath, kRestageParentAccess, seams);
    });
    const HANDLE parent = r.m_restageParent.get();
    // Clears what an interrupted earlier run left before new names are chosen. Unlike the sweep
    // that follows, a failure here stops the restage.
    step(kEventTargetMarker, [&] {
        recoverPartialRestage(parent, request.transactionId, request.packageId, request.descriptorSha256,
                              request.artifactSha256, request.portable, request.callerProcess, request.limits, seams);
    });
    // What other, finished transactions of the package left goes too; a
    // failure there leaves that area and never fails this restage.
    if (request.transactionEnded)
        sweepEndedRestageAreas(parent, request.transactionId, request.packageId, request.portable,
                               request.callerProcess, request.limits, request.transactionEnded, seams);

    // The record stores the nonce, and the names of the archive copy and the root are derived from
    // it, so the record alone is enough to find both again.
    const std::string nonce = newRestageNonce();
    const RestageControlRecord record{request.transactionId,
                                      nonce,
                                      request.packageId,
                                      request.descriptorSha256,
                                      request.artifactSha256,
                                      std::string(request.portable ? rt::kAuthorityPortableExactCaller
                                                                   : rt::kAuthorityInstallerProtected)};
    // Written before the copy and the root exist. In the reverse order a crash in between would
    // leave entries that no record leads to.
    r.m_controlRecord = step(kEventTargetMarker, [&] {
        return writeRestageControlRecord(parent, record, request.portable, request.callerProcess,
                                         createDescriptor.get(), request.faultInjector, seams);
    });

    // FILE_CREATE refuses an existing entry of that name. The handle stays in the result and
    // shares no writing, so the bytes proven below are the ones extracted later.
    r.m_archiveCopy = step(kEventSecurityDescriptor, [&] {
        return openRelative(parent, rt::restageArchiveCopyName(nonce), kCopyCreateAccess,
                            FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_CREATE,
                            FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_WRITE_THROUGH,
                            FILE_ATTRIBUTE_HIDDEN, createDescriptor.get(), seams.files);
    });
    const HANDLE copy = r.m_archiveCopy.get();
    checkpoint(restage_checkpoint::kArchiveCopyCreated);
    // Reads the security back from the created file, so a file system that did not apply the
    // descriptor is noticed before any content is written.
    step(kEventSecurityDescriptor, [&] { checkRestageSecurity(copy, request.portable, request.callerProcess, seams); });

    // Copy and digest in one pass; nobody can write the retained ZIP meanwhile.
    LARGE_INTEGER origin{};
    if (!SetFilePointerEx(retainedZip.get(), origin, nullptr, FILE_BEGIN))
        refuse("retained signed ZIP seek failed");
    Sha256Stream copyDigest;
    std::vector<char> block(kCopyBlock);
    std::int64_t total = 0;
    // A ZIP of 150000 bytes takes reads of 65536, 65536 and 18928 bytes; the fourth read returns 0
    // and ends the loop.
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(retainedZip.get(), block.data(), kCopyBlock, &got, nullptr))
            refuse("retained signed ZIP read failed");
        if (got == 0)
            break;
        DWORD written = 0;
        // A short write counts as a failure, as the digest would otherwise cover bytes that are
        // not in the copy.
        if (!WriteFile(copy, block.data(), got, &written, nullptr) || written != got)
            refuse("protected signed ZIP copy failed");
        copyDigest.update(std::string_view(block.data(), got));
        // Tested by subtraction before the addition, because the sum itself could overflow.
        if (total > INT64_MAX - std::int64_t(got))
            refuse("protected signed ZIP copy length overflow");
        checkpoint(restage_checkpoint::kArchiveChunkCopied);
        total += got;
    }
    // The running digest covers the bytes read from the ZIP; the last term reads the copy again
    // and so proves what was stored. The flush comes first, and a wrong total ends the chain
    // before any digest is compared.
    const bool proven = flushFile(seams, copy) && total == request.artifactLength
        && copyDigest.finishHex() == request.artifactSha256
        && rt::sameFileIdentity(queryFileIdentity(retainedZip.get(), seams.files), zipIdentity)
        && fileLengthOfHandle(copy) == request.artifactLength && sha256HexOfFile(copy) == request.artifactSha256;
    if (!proven)
        refuse("protected signed ZIP digest or retained identity mismatch");
    rejectAlternateStreams(copy, seams);
    // The copy loses its name now and is read through its handle only.
    deleteByHandle(copy, seams.files);
    flushContainingDirectory(parent, seams.files);
    checkpoint(restage_checkpoint::kArchiveCopyProven);

    const std::u16string rootName = rt::restageRootName(nonce);
    r.m_rootDirectory = step(kEventSecurityDescriptor, [&] {
        return openRelative(parent, rootName, kDirectoryCreateAccess, kCreatedShare, FILE_CREATE,
                            FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_WRITE_THROUGH,
                            FILE_ATTRIBUTE_HIDDEN, createDescriptor.get(), seams.files);
    });
    // Recorded directly after the creation, so a failure in the following checks still lets
    // discard() look for the root.
    r.m_rootName.assign(rootName.begin(), rootName.end());
    checkpoint(restage_checkpoint::kRootCreated);
    // Used by discard(), by the comparison after the reopening and by removeReturnedPayload().
    r.m_rootIdentity = queryFileIdentity(r.m_rootDirectory.get(), seams.files);
    step(kEventSecurityDescriptor,
         [&] { checkRestageSecurity(r.m_rootDirectory.get(), request.portable, request.callerProcess, seams); });
    r.m_payloadPath = joinPath(request.targetParentPath, r.m_rootName);

    std::vector<StageInventoryEntry> sealInputs;
    {
        std::unique_ptr<rt::ZipArchiveReader> reader;
        try {
            // Every read seeks first, so the position left by the digest pass does not matter. A
            // failed read returns 0 bytes, which the reader has to treat as an error.
            reader = std::make_unique<rt::ZipArchiveReader>(
                [copy](std::uint64_t offset, void *buffer, std::size_t count) -> std::size_t {
                    // ReadFile takes a 32-bit count; a larger one would be cut off by the cast.
                    if (count > 0xFFFFFFFFu)
                        return 0;
                    LARGE_INTEGER position;
                    position.QuadPart = static_cast<LONGLONG>(offset);
                    DWORD got = 0;
                    if (!SetFilePointerEx(copy, position, nullptr, FILE_BEGIN)
                        || !ReadFile(copy, buffer, static_cast<DWORD>(count), &got, nullptr))
                        return 0;
                    return got;
                },
                static_cast<std::uint64_t>(request.artifactLength));
        } catch (const rt::ZipReaderError &) {
            refuse("protected signed ZIP reader initialization failed");
        }

        rt::ZipDirectoryMap directoryMap;
        // The whole inventory is checked against the limits before the first entry is created
        // under the root.
        const std::vector<rt::ZipInventoryEntry> inventory =
            rt::validateZipInventory(*reader, request.limits, directoryMap);

        // These pointers refer to nodes of directoryMap, which must stay unchanged while they are
        // used.
        std::vector<const rt::ZipDirectoryNode *> directories;
        for (const auto &[key, node] : directoryMap) {
            if (node.isDirectory)
                directories.push_back(&node);
        }
        // Shallow folders come first, so a parent exists before its children: a and b precede a\c.
        // The path decides between equal depths and makes the order repeatable.
        std::sort(directories.begin(), directories.end(), [](const auto *a, const auto *b) {
            if (a->path.components.size() != b->path.components.size())
                return a->path.components.size() < b->path.components.size();
            return a->path.utf8Path < b->path.utf8Path;
        });

        // Holds borrowed handles by wide path. Their owners sit in m_retainedHandles, and growth
        // of that vector moves the owners without changing the handle values.
        std::map<std::u16string, HANDLE> created;
        const auto parentOf = [&](const rt::CanonicalZipPath &path) -> HANDLE {
            if (path.components.size() == 1)
                return r.m_rootDirectory.get();
            // For lib\x\a.txt the key is lib\x. Paths with one component were answered above, so a
            // separator is present here.
            const auto found = created.find(path.widePath.substr(0, path.widePath.rfind(u'\\')));
            if (found == created.end())
                refuse("ZIP parent directory missing");
            return found->second;
        };

        for (const rt::ZipDirectoryNode *node : directories) {
            const HANDLE directoryParent = parentOf(node->path);
            UniqueHandle directory = step(kEventSecurityDescriptor, [&] {
                return openRelative(directoryParent, node->path.components.back(), kDirectoryCreateAccess,
                                    kCreatedShare, FILE_CREATE,
                                    FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_WRITE_THROUGH,
                                    FILE_ATTRIBUTE_NORMAL, createDescriptor.get(), seams.files);
            });
            checkpoint(restage_checkpoint::kDirectoryCreated);
            step(kEventSecurityDescriptor,
                 [&] { checkRestageSecurity(directory.get(), request.portable, request.callerProcess, seams); });
            rejectAlternateStreams(directory.get(), seams);
            if (!queryFileIdentity(directory.get(), seams.files).directory)
                refuse("helper-created ZIP directory identity changed");
            // The raw handle is stored before its owner moves to the result, and the key has the
            // same form that parentOf cuts out.
            created.emplace(node->path.widePath, directory.get());
            r.m_retainedHandles.push_back(std::move(directory));
            sealInputs.push_back(StageInventoryEntry{node->path.utf8Path, "directory", 0, "", ""});
        }

        for (const rt::ZipInventoryEntry &entry : inventory) {
            if (entry.isDirectory)
                continue;
            const HANDLE fileParent = parentOf(entry.path);
            // The parent is given as a handle, so replacing a folder's name on the way cannot
            // redirect the new file.
            UniqueHandle file = step(kEventSecurityDescriptor, [&] {
                return openRelative(fileParent, entry.path.components.back(), kFileCreateAccess, kCreatedShare,
                                    FILE_CREATE,
                                    FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_WRITE_THROUGH,
                                    FILE_ATTRIBUTE_NORMAL, createDescriptor.get(), seams.files);
            });
            checkpoint(restage_checkpoint::kFileCreated);
            step(kEventSecurityDescriptor,
                 [&] { checkRestageSecurity(file.get(), request.portable, request.callerProcess, seams); });

            // The sink only ever appends: the reader delivers the entry in
            // order, and anything else stops the extraction.
            const HANDLE target = file.get();
            std::uint64_t written = 0;
            bool extracted = true;
            try {
                reader->extract(entry.fileIndex, [&](std::uint64_t offset, const void *data, std::size_t count) -> std::size_t {
                    if (UniqueHandle::isEmptyHandle(target) || offset != written || count > 0xFFFFFFFFu)
                        return 0;
                    DWORD done = 0;
                    if (!WriteFile(target, data, static_cast<DWORD>(count), &done, nullptr) || done != count)
                        return 0;
                    written += count;
                    return count;
                });
            } catch (const rt::ZipReaderError &) {
                extracted = false;
            }
            // The bytes delivered, the length on disk and the inventory size must all agree. An
            // empty file passes with 0 in all three, although the sink may never have been called.
            if (!extracted || written != entry.uncompressedSize || !flushFile(seams, target)
                || static_cast<std::uint64_t>(fileLengthOfHandle(target)) != entry.uncompressedSize)
                refuse("protected ZIP extraction failed");
            rejectAlternateStreams(target, seams);
            const FileIdentity identity = queryFileIdentity(target, seams.files);
            // A second hard link would give the content another name outside this tree.
            if (identity.directory || identity.numberOfLinks != 1)
                refuse("helper-created ZIP file identity changed");
            // The digest is read back from the file, so the seal describes what was stored and not
            // what the reader delivered.
            sealInputs.push_back(StageInventoryEntry{entry.path.utf8Path, "file",
                                                     static_cast<std::int64_t>(entry.uncompressedSize),
                                                     sha256HexOfFile(target), ""});
            // Keeping the handle open denies writing to others until the seal of the tree has been
            // taken.
            r.m_retainedHandles.push_back(std::move(file));
            checkpoint(restage_checkpoint::kFileExtracted);
        }
    }
    flushContainingDirectory(r.m_rootDirectory.get(), seams.files);
    flushContainingDirectory(parent, seams.files);
    checkpoint(restage_checkpoint::kReaderEnded);

    // This seal is built from the entries gathered during extraction; the one below comes from
    // walking the folder. An entry that was added, lost or changed on disk makes the two differ.
    const rt::PayloadSeal inventorySeal =
        rt::buildPayloadSeal(request.packageId, request.descriptorSha256, request.artifactSha256, std::move(sealInputs),
                             request.limits.maxPayloadSealBytes, cngSha256Stream());

    // The handle from the creation is still open with write access, so this open must share
    // writing or it would fail. In turn it asks for no write access, which the first handle does
    // not share.
    UniqueHandle reopened = openRelative(parent, rootName, kRootReopenAccess,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                                         FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, FILE_ATTRIBUTE_NORMAL,
                                         nullptr, seams.files);
    if (!rt::sameFileIdentity(queryFileIdentity(reopened.get(), seams.files), r.m_rootIdentity))
        refuse("extracted payload root identity changed");
    std::vector<UniqueHandle> walkHandles;
    const rt::PayloadSeal treeSeal = computePayloadSeal(
        reopened.get(), request.packageId, request.descriptorSha256, request.artifactSha256, &walkHandles,
        request.limits.maxCumulativePathBytes, request.limits.maxPayloadSealBytes,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, seams);
    if (treeSeal.sealSha256 != inventorySeal.sealSha256)
        refuse("extracted payload differs from signed ZIP inventory");

    // The creation handles close only now, when those of the walk already exist, so the files are
    // not left without a handle in between.
    r.m_retainedHandles = std::move(walkHandles);
    r.m_rootDirectory = std::move(reopened);
    r.m_stageProvenance = StageProvenance{nonce, request.packageId, request.descriptorSha256, request.artifactSha256,
                                          inventorySeal.entries};
    r.m_payloadSealSha256 = inventorySeal.sealSha256;
    // Set once all fields are in place. A stop injected at the next checkpoint disarms the result
    // and leaves the finished tree with its control record on disk.
    r.m_filled = true;
    checkpoint(restage_checkpoint::kBeforeReturn);
    return result;
}

} // namespace vornel::windows
