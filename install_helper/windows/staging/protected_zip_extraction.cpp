/*
 * Turns a signed ZIP in a caller's stage into a sealed directory tree beside the install target.
 * ArchiveRestage runs once through a fixed sequence, and each phase leaves handles, names and
 * identities in its members or in the ArchiveRestageResult for the next. The ZIP is copied and
 * proven, extracted through handles relative to the new root, then sealed from the inventory and
 * again from a fresh walk. The result starts armed, so a failure on the way destroys it and
 * removes what was made. After a successful run the caller either calls release, which disarms it,
 * or lets the destructor discard the tree.
 */
#include "windows/staging/protected_zip_extraction.h"

#include "runtime/identifier_formats.h"
#include "runtime/json_value.h"
#include "windows/staging/payload_tree.h"
#include "windows/staging/sha256_cng.h"

#include <algorithm>
#include <map>

namespace vornel::windows {

namespace rt = runtime::internal;
namespace helper_event = helper::helper_event;

namespace {

constexpr ACCESS_MASK kStageOpenAccess = 0x00100081;     // SYNCHRONIZE|FILE_READ_ATTRIBUTES|FILE_LIST_DIRECTORY
constexpr ACCESS_MASK kRetainedZipAccess = 0x80100080;   // GENERIC_READ|SYNCHRONIZE|FILE_READ_ATTRIBUTES
constexpr ACCESS_MASK kRestageParentAccess = 0x001E01A7; // READ_CONTROL|WRITE_DAC|WRITE_OWNER|SYNCHRONIZE|list/add/traverse/attributes
// STANDARD_RIGHTS_ALL contains DELETE, which lets the copy be deleted later through this same
// handle instead of by name.
constexpr ACCESS_MASK kCopyCreateAccess = 0xC01F0080;    // GENERIC_READ|GENERIC_WRITE|STANDARD_RIGHTS_ALL|FILE_READ_ATTRIBUTES
constexpr ACCESS_MASK kDirectoryCreateAccess = 0xC01F01A7;
constexpr ACCESS_MASK kFileCreateAccess = 0xC01F0180;
constexpr ACCESS_MASK kRootReopenAccess = 0x801300A1;    // GENERIC_READ|READ_CONTROL|DELETE|SYNCHRONIZE|attributes|traverse|list
constexpr ACCESS_MASK kRootRemovalAccess = 0x80130081;   // GENERIC_READ|READ_CONTROL|DELETE|SYNCHRONIZE|attributes|list
// Without FILE_SHARE_WRITE nobody else can open a created object for writing while its handle is
// held; reading, renaming and deleting stay possible.
constexpr ULONG kCreatedShare = FILE_SHARE_READ | FILE_SHARE_DELETE;
// Bytes moved by one ReadFile and WriteFile pair in copyArchive; the last block of an archive may
// be shorter.
constexpr DWORD kCopyBlock = 65536;

// Being noreturn lets callers use it as the last statement of a path that would otherwise have to
// return a value or go on with an unset object.
[[noreturn]] void refuse(const char *message)
{
    throw WindowsArchiveRestageError(message);
}

// A seam that is set replaces the system call. Failure comes back as FALSE and is not thrown, so
// each caller has to test the result.
BOOL flushFile(const RestageSeams &seams, HANDLE handle)
{
    return seams.files.flushFileBuffers ? seams.files.flushFileBuffers(handle) : FlushFileBuffers(handle);
}

std::u16string asU16(std::wstring_view text)
{
    return std::u16string(asUtf16(text));
}

// Skips trailing separators first, then walks back to the one before the name: "C:\work\stage\"
// gives "stage". A path made up of separators alone gives an empty string, and release then leaves
// the stage directory alone.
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

// A drive root already ends in a separator, so "D:\" and "x" give "D:\x", while "D:\apps" and "x"
// give "D:\apps\x".
std::wstring joinPath(const std::wstring &parent, const std::wstring &name)
{
    if (!parent.empty() && (parent.back() == L'\\' || parent.back() == L'/'))
        return parent + name;
    return parent + L"\\" + name;
}

// Checks the request against itself before any disk object is touched. The cheap format checks run
// first, and the descriptor is parsed only once they have passed; an error from the parser leaves
// here as it is.
void requireRestageBinding(const ArchiveRestageRequest &request)
{
    request.limits.validate();
    bool valid = rt::isLowercaseUuidV4(request.transactionId) && !request.packageId.empty()
        && rt::isSha256Hex(request.descriptorSha256) && rt::isSha256Hex(request.artifactSha256)
        && request.artifactLength > 0 && !request.descriptorBytes.empty();
    if (valid) {
        const rt::JsonValue descriptor = rt::JsonValue::parse(request.descriptorBytes);
        // The descriptor has to be in the serializer's own form: parsing and serializing it again
        // must give back the same bytes. The digest is then taken over those bytes, which ties
        // descriptorSha256 to the content and not just to a well-formed hex string.
        valid = rt::JsonValue::serialize(descriptor) == request.descriptorBytes
            && sha256HexOfBytes(request.descriptorBytes) == request.descriptorSha256;
    }
    if (!valid)
        refuse("signed archive restage binding is invalid");
}

} // namespace

ArchiveRestageResult::~ArchiveRestageResult()
{
    // The flag is cleared by release, and by an injected stop that wants the disk left as it is.
    // In both cases the members just close their handles.
    if (m_armed)
        discard();
}

void ArchiveRestageResult::discard() noexcept
{
    // The restage parent is opened before anything is created, so without it there is nothing to
    // remove.
    if (!m_restageParent)
        return;
    // Handles to the tree are closed before the deletion, because an open handle can keep a
    // deleted object's name in its directory, and a directory that still has entries cannot be
    // removed.
    m_retainedHandles.clear();
    m_rootDirectory.close();
    // The control record is the only way a later restage finds this area:
    // it stays as long as part of the tree does.
    bool treeGone = true;
    // The name is stored as soon as the root has been created, so an empty name means that no tree
    // exists.
    if (!m_rootName.empty()) {
        try {
            deleteIdentifiedEntry(m_restageParent.get(), asU16(m_rootName), m_rootIdentity, m_seams.files);
        } catch (...) {
            try {
                // A failed delete does not prove that the tree is still there, so the name is
                // looked up. If the lookup fails as well, the tree counts as present and the
                // control record is kept.
                treeGone = !relativeEntryExists(m_restageParent.get(), asU16(m_rootName), m_seams.files);
            } catch (...) {
                treeGone = false;
            }
        }
    }
    // The copy may already have lost its name in copyArchive, so an error from this second delete
    // is ignored.
    if (m_archiveCopy) {
        try {
            deleteByHandle(m_archiveCopy.get(), m_seams.files);
        } catch (...) {
        }
        m_archiveCopy.close();
    }
    if (!treeGone) {
        // Closing without deleting leaves the record in the parent directory for a later recovery.
        m_controlRecord.close();
        return;
    }
    if (m_controlRecord) {
        try {
            deleteByHandle(m_controlRecord.get(), m_seams.files);
        } catch (...) {
        }
        // The handle is closed before the directory is flushed, since a delete may take effect
        // only when the last handle goes.
        m_controlRecord.close();
        try {
            flushContainingDirectory(m_restageParent.get(), m_seams.files);
        } catch (...) {
        }
    }
}

void ArchiveRestageResult::requireFilled() const
{
    // Set at the end of sealTree, after both seals have matched, so the accessors give out nothing
    // from a restage that stopped halfway.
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

// The returned handle is still owned by this result: the caller must not close it, and it ends
// with the result.
HANDLE ArchiveRestageResult::parentDirectory() const
{
    if (!m_filled || !m_restageParent)
        refuse("archive restage parent authority is empty");
    return m_restageParent.get();
}

HANDLE ArchiveRestageResult::rootDirectory() const
{
    // The root handle is also empty after removeReturnedPayload, and the caller then gets an error
    // in place of a dead handle.
    if (!m_filled || !m_rootDirectory)
        refuse("archive restage root authority is empty");
    return m_rootDirectory.get();
}

void ArchiveRestageResult::release()
{
    requireFilled();
    // Disarmed before anything else: should a later step throw, the destructor must not delete a
    // payload that is being handed over.
    m_armed = false;
    if (m_faultInjector)
        m_faultInjector->inject(restage_checkpoint::kReleased);
    // These handles pin the objects inside the tree, and on Windows open handles below a directory
    // can block its rename. The root handle stays open and remains available through
    // rootDirectory.
    m_retainedHandles.clear();
    // Errors here reach the caller, unlike those of the stage deletion below. The record is
    // deleted, closed and flushed in that order, so that its removal is on disk before the stage
    // goes.
    if (m_controlRecord) {
        deleteByHandle(m_controlRecord.get(), m_seams.files);
        m_controlRecord.close();
        flushContainingDirectory(m_restageParent.get(), m_seams.files);
    }
    // Removing the consumed stage is best effort. The identity taken in openStage goes along with
    // the name, so that a different directory now bearing that name is not mistaken for the stage.
    if (m_stageParent && !m_stageName.empty()) {
        try {
            deleteIdentifiedEntry(m_stageParent.get(), asU16(m_stageName), m_stageIdentity, m_seams.files);
            flushContainingDirectory(m_stageParent.get(), m_seams.files);
        } catch (...) {
        }
        m_stageParent.close();
    }
}

void ArchiveRestageResult::removeReturnedPayload()
{
    // Requires a filled result that has already been released; while it is still armed, the
    // destructor is what removes the tree.
    if (!m_filled || m_armed || !m_restageParent || m_rootName.empty())
        refuse("archive restage result is empty");
    m_retainedHandles.clear();
    m_rootDirectory.close();
    // The copy lost its name when it was proven; where the file system only
    // deletes on close, its name lasts until this handle goes.
    m_archiveCopy.close();
    const HANDLE parent = m_restageParent.get();
    const std::u16string name = asU16(m_rootName);
    // A missing name means that the tree is already gone, which counts as success.
    if (!relativeEntryExists(parent, name, m_seams.files))
        return;
    // Without sharing: a tree someone still holds is left, not half-removed.
    UniqueHandle root = openRelative(parent, name, kRootRemovalAccess, 0, FILE_OPEN,
                                     FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, FILE_ATTRIBUTE_NORMAL, nullptr,
                                     m_seams.files);
    // The root is passed on with the identity recorded at its creation, so the removal can tell it
    // from another directory under the same name.
    removePartialRestageTree(parent, std::move(root), m_rootIdentity, m_portable, m_callerProcess, m_limits, m_seams);
}

// One restage, step by step; each step leaves what the next one needs in the
// members, and the result, armed until it is returned, in r.
class ArchiveRestage {
public:
    // The result outlives the request, so what its later clean-up needs is copied into it. The
    // fault injector and the caller's process handle are copied as borrowed values and must stay
    // valid as long as the result uses them.
    ArchiveRestage(const ArchiveRestageRequest &request, const RestageSeams &seams)
        : m_request(request), m_seams(seams), m_result(new ArchiveRestageResult()), r(*m_result)
    {
        r.m_faultInjector = request.faultInjector;
        r.m_seams = seams;
        r.m_portable = request.portable;
        r.m_callerProcess = request.callerProcess;
        r.m_limits = request.limits;
    }

    std::unique_ptr<ArchiveRestageResult> run()
    {
        // Refused before anything is opened or created.
        step(helper_event::kPortableStageRequestBindingFailure, [&] { requireRestageBinding(m_request); });
        // The order is fixed: the control record comes before the objects it names, the proven
        // copy before extraction, and the sealed tree before return. If one of these calls throws,
        // m_result is destroyed with this object and discards what exists, if still armed.
        openStage();
        prepareArea();
        copyArchive();
        createRoot();
        extractTree();
        sealTree();
        return std::move(m_result);
    }

private:
    // A failing marked step reports its event and lets the same error go on.
    template <typename Body>
    auto step(unsigned eventIndex, Body &&body) -> decltype(body())
    {
        // The return type follows the body, so a step can yield a handle, an identity or nothing.
        try {
            return body();
        } catch (...) {
            // An exception from the reporter is swallowed in its own handler, so the bare throw
            // below still passes on the original error and not the reporter's.
            if (m_request.reportEvent) {
                try {
                    m_request.reportEvent(eventIndex);
                } catch (...) {
                }
            }
            throw;
        }
    }

    // A stop injected after the copy exists leaves the disk exactly as a
    // crash would, for the next run's recovery to find.
    void checkpoint(std::uint8_t number)
    {
        if (!m_request.faultInjector)
            return;
        try {
            m_request.faultInjector->inject(number);
        } catch (...) {
            // Covers numbers 3 to 11. A stop at 4, in the middle of the copy, disarms the result
            // and leaves the partial copy and its record on disk, whereas an ordinary refusal at
            // the same place stays armed and cleans up.
            if (number >= restage_checkpoint::kArchiveCopyCreated && number <= restage_checkpoint::kBeforeReturn)
                r.m_armed = false;
            throw;
        }
    }

    void checkSecurity(HANDLE handle)
    {
        step(helper_event::kPortableSecurityDescriptorFailure,
             [&] { checkRestageSecurity(handle, m_request.portable, m_request.callerProcess, m_seams); });
    }

    // The caller's stage and its signed ZIP, held so that nobody can write,
    // rename or delete the ZIP while it is copied.
    void openStage()
    {
        // Built before the first create, because the control record, the copy, the root and each
        // extracted object receive it as they are created and so do not exist for a moment with
        // inherited rights.
        m_createDescriptor = step(helper_event::kPortableSecurityDescriptorFailure, [&] {
            return createRestageSecurityDescriptor(m_request.portable, m_request.callerProcess);
        });
        m_stage = step(helper_event::kPortableStageProvenanceFailure,
                       [&] { return openAbsoluteDirectory(m_request.stagePath, kStageOpenAccess, m_seams); });
        // Kept in the result, because release deletes the stage by name relative to this parent,
        // long after m_stage has been closed.
        r.m_stageParent = step(helper_event::kPortableStageProvenanceFailure,
                               [&] { return openAbsoluteParentDirectory(m_request.stagePath, m_seams); });
        r.m_stageName = lastComponent(m_request.stagePath);
        r.m_stageIdentity = queryFileIdentity(m_stage.get(), m_seams.files);

        m_retainedZip = step(helper_event::kPortableStageManifestFailure, [&] {
            return openRelative(m_stage.get(), u".vornel_artifact.zip", kRetainedZipAccess, FILE_SHARE_READ, FILE_OPEN,
                                FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, FILE_ATTRIBUTE_NORMAL, nullptr,
                                m_seams.files);
        });
        // The identity is kept for a second comparison after the copy. Checking the length here
        // refuses an archive of the wrong size before anything is written to the target's parent.
        m_zipIdentity = step(helper_event::kPortableStageRequestBindingFailure, [&] {
            const FileIdentity identity = queryFileIdentity(m_retainedZip.get(), m_seams.files);
            rejectAlternateStreams(m_retainedZip.get(), m_seams);
            if (identity.directory || fileLengthOfHandle(m_retainedZip.get()) != m_request.artifactLength)
                refuse("retained signed ZIP length changed");
            return identity;
        });
    }

    // The restage parent, cleared of what earlier restages left, and this
    // restage's control record, which names everything it creates next.
    void prepareArea()
    {
        r.m_restageParent = step(helper_event::kPortableDirectoryHandleFailure, [&] {
            return openAbsoluteDirectory(m_request.targetParentPath, kRestageParentAccess, m_seams);
        });
        m_parent = r.m_restageParent.get();
        // Recovery runs before this restage writes its own record, so the leftovers it meets come
        // from earlier runs.
        step(helper_event::kPortableTargetMarkerFailure, [&] {
            recoverPartialRestage(m_parent, m_request.transactionId, m_request.packageId, m_request.descriptorSha256,
                                  m_request.artifactSha256, m_request.portable, m_request.callerProcess,
                                  m_request.limits, m_seams);
        });
        // What other, finished transactions of the package left goes too; a
        // failure there leaves that area and never fails this restage.
        if (m_request.transactionEnded)
            sweepEndedRestageAreas(m_parent, m_request.transactionId, m_request.packageId, m_request.portable,
                                   m_request.callerProcess, m_request.limits, m_request.transactionEnded, m_seams);

        // The names of the archive copy and of the root are both derived from this nonce.
        m_nonce = newRestageNonce();
        const RestageControlRecord record{m_request.transactionId,
                                          m_nonce,
                                          m_request.packageId,
                                          m_request.descriptorSha256,
                                          m_request.artifactSha256,
                                          std::string(m_request.portable ? rt::kAuthorityPortableExactCaller
                                                                         : rt::kAuthorityInstallerProtected)};
        // Written before the copy and the root exist. If the process ends at any point after that,
        // the next run can derive both names from the record; in the opposite order, a crash could
        // leave objects that no record mentions.
        r.m_controlRecord = step(helper_event::kPortableTargetMarkerFailure, [&] {
            return writeRestageControlRecord(m_parent, record, m_request.portable, m_request.callerProcess,
                                             m_createDescriptor.get(), m_request.faultInjector, m_seams);
        });
    }

    // The protected copy of the ZIP, copied and digested in one pass, proved
    // against the signed digest and length, then read by handle only.
    void copyArchive()
    {
        // FILE_CREATE fails if the name is taken, so a file put there beforehand is not adopted.
        // FILE_SHARE_DELETE is needed because the copy is deleted while this handle stays open.
        r.m_archiveCopy = step(helper_event::kPortableSecurityDescriptorFailure, [&] {
            return openRelative(m_parent, rt::restageArchiveCopyName(m_nonce), kCopyCreateAccess,
                                FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_CREATE,
                                FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_WRITE_THROUGH,
                                FILE_ATTRIBUTE_HIDDEN, m_createDescriptor.get(), m_seams.files);
        });
        const HANDLE copy = r.m_archiveCopy.get();
        checkpoint(restage_checkpoint::kArchiveCopyCreated);
        checkSecurity(copy);

        // Nobody can write the retained ZIP meanwhile.
        LARGE_INTEGER origin{};
        // A synchronous handle carries its own file position, so reading is started explicitly at
        // byte 0.
        if (!SetFilePointerEx(m_retainedZip.get(), origin, nullptr, FILE_BEGIN))
            refuse("retained signed ZIP seek failed");
        Sha256Stream copyDigest;
        std::vector<char> block(kCopyBlock);
        std::int64_t total = 0;
        // An archive of 150000 bytes takes reads of 65536, 65536 and 18928 bytes; the fourth
        // returns 0 and ends the loop.
        for (;;) {
            DWORD got = 0;
            if (!ReadFile(m_retainedZip.get(), block.data(), kCopyBlock, &got, nullptr))
                refuse("retained signed ZIP read failed");
            if (got == 0)
                break;
            DWORD written = 0;
            if (!WriteFile(copy, block.data(), got, &written, nullptr) || written != got)
                refuse("protected signed ZIP copy failed");
            copyDigest.update(std::string_view(block.data(), got));
            // Tested before the addition, since signed overflow would be undefined behaviour.
            if (total > INT64_MAX - std::int64_t(got))
                refuse("protected signed ZIP copy length overflow");
            checkpoint(restage_checkpoint::kArchiveChunkCopied);
            total += got;
        }
        // The running total and digest cover the bytes read from the source, and the identity
        // shows that the source is still the same file. The last two conditions read the copy
        // back, so a difference between what was written and what is stored is found too. The
        // flush comes first, and its failure ends the chain.
        const bool proven = flushFile(m_seams, copy) && total == m_request.artifactLength
            && copyDigest.finishHex() == m_request.artifactSha256
            && rt::sameFileIdentity(queryFileIdentity(m_retainedZip.get(), m_seams.files), m_zipIdentity)
            && fileLengthOfHandle(copy) == m_request.artifactLength && sha256HexOfFile(copy) == m_request.artifactSha256;
        if (!proven)
            refuse("protected signed ZIP digest or retained identity mismatch");
        // A named stream would not show up in the length or the digest, which cover the main data
        // only.
        rejectAlternateStreams(copy, m_seams);
        // The copy loses its name now and is read through its handle only.
        deleteByHandle(copy, m_seams.files);
        flushContainingDirectory(m_parent, m_seams.files);
        checkpoint(restage_checkpoint::kArchiveCopyProven);
    }

    void createRoot()
    {
        m_rootName = rt::restageRootName(m_nonce);
        r.m_rootDirectory = step(helper_event::kPortableSecurityDescriptorFailure, [&] {
            return openRelative(m_parent, m_rootName, kDirectoryCreateAccess, kCreatedShare, FILE_CREATE,
                                FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_WRITE_THROUGH,
                                FILE_ATTRIBUTE_HIDDEN, m_createDescriptor.get(), m_seams.files);
        });
        // Stored before the checkpoint and the checks below, so that discard knows of the root if
        // one of them fails.
        r.m_rootName.assign(m_rootName.begin(), m_rootName.end());
        checkpoint(restage_checkpoint::kRootCreated);
        // Taken before the security check: if that check refuses the root, discard needs the
        // identity to delete it.
        r.m_rootIdentity = queryFileIdentity(r.m_rootDirectory.get(), m_seams.files);
        checkSecurity(r.m_rootDirectory.get());
        r.m_payloadPath = joinPath(m_request.targetParentPath, r.m_rootName);
    }

    // The checked inventory extracted below the root: every directory
    // (explicit or implied) first, shallowest first, then the files in
    // central-directory order; each object is held and goes into the seal.
    void extractTree()
    {
        const HANDLE copy = r.m_archiveCopy.get();
        std::unique_ptr<rt::ZipArchiveReader> reader;
        try {
            // The callback reports a failed seek or read as 0 bytes and does not throw. ReadFile
            // takes a 32-bit count, so a larger request is refused rather than cut short. Each
            // call seeks first, because all reads share the position of the one handle.
            reader = std::make_unique<rt::ZipArchiveReader>(
                [copy](std::uint64_t offset, void *buffer, std::size_t count) -> std::size_t {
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
                static_cast<std::uint64_t>(m_request.artifactLength));
        } catch (const rt::ZipReaderError &) {
            refuse("protected signed ZIP reader initialization failed");
        }

        // The whole inventory is validated before the first directory is made, so one bad entry at
        // the end of the archive stops the restage while the root is still empty.
        rt::ZipDirectoryMap directoryMap;
        const std::vector<rt::ZipInventoryEntry> inventory =
            rt::validateZipInventory(*reader, m_request.limits, directoryMap);
        createDirectories(directoryMap);
        for (const rt::ZipInventoryEntry &entry : inventory) {
            if (!entry.isDirectory)
                extractFile(*reader, entry);
        }
        reader.reset();
        flushContainingDirectory(r.m_rootDirectory.get(), m_seams.files);
        flushContainingDirectory(m_parent, m_seams.files);
        checkpoint(restage_checkpoint::kReaderEnded);
    }

    // Finds the open handle under which an entry is created: for "a\b\c.txt" it looks up "a\b",
    // and for "c.txt" it returns the root. Creating relative to a held handle means that the path
    // above it is not resolved again.
    HANDLE parentOf(const rt::CanonicalZipPath &path) const
    {
        if (path.components.size() == 1)
            return r.m_rootDirectory.get();
        const auto found = m_created.find(path.widePath.substr(0, path.widePath.rfind(u'\\')));
        if (found == m_created.end())
            refuse("ZIP parent directory missing");
        return found->second;
    }

    void createDirectories(const rt::ZipDirectoryMap &directoryMap)
    {
        std::vector<const rt::ZipDirectoryNode *> directories;
        for (const auto &[key, node] : directoryMap) {
            if (node.isDirectory)
                directories.push_back(&node);
        }
        // Sorting by depth guarantees that parentOf finds each parent: "z" comes before "a/b"
        // because 1 component is fewer than 2. The path decides between equals, which makes the
        // order repeatable.
        std::sort(directories.begin(), directories.end(), [](const auto *a, const auto *b) {
            if (a->path.components.size() != b->path.components.size())
                return a->path.components.size() < b->path.components.size();
            return a->path.utf8Path < b->path.utf8Path;
        });
        for (const rt::ZipDirectoryNode *node : directories) {
            const HANDLE directoryParent = parentOf(node->path);
            UniqueHandle directory = step(helper_event::kPortableSecurityDescriptorFailure, [&] {
                return openRelative(directoryParent, node->path.components.back(), kDirectoryCreateAccess,
                                    kCreatedShare, FILE_CREATE,
                                    FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_WRITE_THROUGH,
                                    FILE_ATTRIBUTE_NORMAL, m_createDescriptor.get(), m_seams.files);
            });
            checkpoint(restage_checkpoint::kDirectoryCreated);
            checkSecurity(directory.get());
            rejectAlternateStreams(directory.get(), m_seams);
            if (!queryFileIdentity(directory.get(), m_seams.files).directory)
                refuse("helper-created ZIP directory identity changed");
            // The map borrows the raw handle value. Moving the owner into m_retainedHandles on the
            // next line leaves that value unchanged, and it stays open until sealTree swaps the
            // handles.
            m_created.emplace(node->path.widePath, directory.get());
            r.m_retainedHandles.push_back(std::move(directory));
            // Directories enter the seal with length 0 and no digest, so an empty directory counts
            // as part of the payload as well.
            m_sealInputs.push_back(StageInventoryEntry{node->path.utf8Path, "directory", 0, "", ""});
        }
    }

    void extractFile(rt::ZipArchiveReader &reader, const rt::ZipInventoryEntry &entry)
    {
        const HANDLE fileParent = parentOf(entry.path);
        UniqueHandle file = step(helper_event::kPortableSecurityDescriptorFailure, [&] {
            return openRelative(fileParent, entry.path.components.back(), kFileCreateAccess, kCreatedShare, FILE_CREATE,
                                FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_WRITE_THROUGH,
                                FILE_ATTRIBUTE_NORMAL, m_createDescriptor.get(), m_seams.files);
        });
        checkpoint(restage_checkpoint::kFileCreated);
        checkSecurity(file.get());

        // The sink only ever appends: the reader delivers the entry in order,
        // and anything else stops the extraction.
        const HANDLE target = file.get();
        std::uint64_t written = 0;
        bool extracted = true;
        try {
            reader.extract(entry.fileIndex, [&](std::uint64_t offset, const void *data, std::size_t count) -> std::size_t {
                // After 65536 bytes have been written only a block at offset 65536 is accepted; a
                // gap or a repeat returns 0.
                if (UniqueHandle::isEmptyHandle(target) || offset != written || count > 0xFFFFFFFFu)
                    return 0;
                DWORD done = 0;
                if (!WriteFile(target, data, static_cast<DWORD>(count), &done, nullptr) || done != count)
                    return 0;
                written += count;
                return count;
            });
        } catch (const rt::ZipReaderError &) {
            // Reader errors join the common refusal below, while other exceptions pass through
            // unchanged.
            extracted = false;
        }
        // The size from the inventory is compared with the bytes the sink accepted and with the
        // length of the file itself, so neither a short delivery nor a file of another size gets
        // through.
        if (!extracted || written != entry.uncompressedSize || !flushFile(m_seams, target)
            || static_cast<std::uint64_t>(fileLengthOfHandle(target)) != entry.uncompressedSize)
            refuse("protected ZIP extraction failed");
        rejectAlternateStreams(target, m_seams);
        const FileIdentity identity = queryFileIdentity(target, m_seams.files);
        // A link count of 1 means that the file has no second name through which its content could
        // be reached from outside the tree.
        if (identity.directory || identity.numberOfLinks != 1)
            refuse("helper-created ZIP file identity changed");
        // The digest is computed from the file read back through its handle, so the seal describes
        // what is stored and not what the reader delivered.
        m_sealInputs.push_back(StageInventoryEntry{entry.path.utf8Path, "file",
                                                   static_cast<std::int64_t>(entry.uncompressedSize),
                                                   sha256HexOfFile(target), ""});
        r.m_retainedHandles.push_back(std::move(file));
        checkpoint(restage_checkpoint::kFileExtracted);
    }

    // The seal of the inventory against the seal of the tree as a fresh walk
    // finds it; the walk's handles then pin the payload.
    void sealTree()
    {
        // The collected entries are moved out here, so this method can run only once for a
        // restage.
        const rt::PayloadSeal inventorySeal =
            rt::buildPayloadSeal(m_request.packageId, m_request.descriptorSha256, m_request.artifactSha256,
                                 std::move(m_sealInputs), m_request.limits.maxPayloadSealBytes, cngSha256Stream());

        // Opened by name, as a later user would reach it. Write sharing is needed because the
        // first root handle, still open, has write access, and without it this open would fail
        // with a sharing violation. The identity check then shows that the name still leads to the
        // directory created earlier.
        UniqueHandle reopened = openRelative(m_parent, m_rootName, kRootReopenAccess,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                                             FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, FILE_ATTRIBUTE_NORMAL,
                                             nullptr, m_seams.files);
        if (!rt::sameFileIdentity(queryFileIdentity(reopened.get(), m_seams.files), r.m_rootIdentity))
            refuse("extracted payload root identity changed");
        std::vector<UniqueHandle> walkHandles;
        const rt::PayloadSeal treeSeal = computePayloadSeal(
            reopened.get(), m_request.packageId, m_request.descriptorSha256, m_request.artifactSha256, &walkHandles,
            m_request.limits.maxCumulativePathBytes, m_request.limits.maxPayloadSealBytes,
            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, m_seams);
        // The seal is a digest over the entries, so a file added, missing or altered since
        // extraction makes the two values differ.
        if (treeSeal.sealSha256 != inventorySeal.sealSha256)
            refuse("extracted payload differs from signed ZIP inventory");

        // The assignment closes the extraction handles, which carried write access, after the walk
        // has opened its own, so there is no moment at which the tree is unpinned. The borrowed
        // values in m_created are dead from here on.
        r.m_retainedHandles = std::move(walkHandles);
        r.m_rootDirectory = std::move(reopened);
        r.m_stageProvenance = StageProvenance{m_nonce, m_request.packageId, m_request.descriptorSha256,
                                              m_request.artifactSha256, inventorySeal.entries};
        r.m_payloadSealSha256 = inventorySeal.sealSha256;
        // Set last, once everything the accessors return is in place.
        r.m_filled = true;
        checkpoint(restage_checkpoint::kBeforeReturn);
    }

    const ArchiveRestageRequest &m_request;
    const RestageSeams &m_seams;
    // Declared before r, which is bound to the object it points to. Moving the pointer out in run
    // does not move that object.
    std::unique_ptr<ArchiveRestageResult> m_result;
    ArchiveRestageResult &r;
    LocalSecurityDescriptor m_createDescriptor;
    UniqueHandle m_stage;
    UniqueHandle m_retainedZip;
    FileIdentity m_zipIdentity;
    HANDLE m_parent = nullptr; // r.m_restageParent's
    std::string m_nonce;
    std::u16string m_rootName;
    std::map<std::u16string, HANDLE> m_created; // the directories made, by wide path
    std::vector<StageInventoryEntry> m_sealInputs;
};

// The request and the seams are used by reference during this call only. The result comes back
// filled and still armed: dropping it deletes the payload, so a caller who wants to keep the
// payload has to call release.
std::unique_ptr<ArchiveRestageResult> restageSignedArchive(const ArchiveRestageRequest &request,
                                                           const RestageSeams &seams)
{
    return ArchiveRestage(request, seams).run();
}

} // namespace vornel::windows
