/*
 * Ties an installed target to a package by comparing SHA-256 digests, and places a staged identity
 * marker into a portable target. Verification tries the uninstall record first, unless the policy
 * is portable, and otherwise falls back to the marker file in the target. Adoption first proves
 * the staged bytes against the expected digest and the stage provenance, then writes them to a
 * sibling file, flushes it, renames it to the marker name and reads the result back. An existing
 * marker is verified and left in place.
 */
#include "windows/persistence/install_identity.h"

#include "runtime/install_authority.h"
#include "runtime/install_contracts.h"
#include "runtime/install_identity_texts.h"
#include "runtime/sha256_stream.h"
#include "runtime/utf16.h"
#include "windows/staging/sha256_cng.h"
#include "windows/persistence/uninstall_record_locator.h"

#include <limits>

namespace vornel::helper {

using runtime::internal::NativeInstallAuthorizationError;
using windows::UniqueHandle;

namespace {

[[noreturn]] void refuse(const std::string &message)
{
    throw NativeInstallAuthorizationError(message);
}

constexpr std::u16string_view kMarkerName = u".vornel_install_identity.json";

std::wstring joinPath(const std::wstring &directory, std::u16string_view name)
{
    std::wstring path = directory;
    if (!path.empty() && path.back() != L'\\' && path.back() != L'/')
        path.push_back(L'\\');
    path.append(name.begin(), name.end());
    return path;
}

} // namespace

std::string readHelperMetadataFile(const std::wstring &path, std::uint64_t limit, const MetadataFileSeams &seams)
{
    // Sharing for read only keeps others from writing, renaming or deleting the file while it is
    // read. The reparse flag opens a link itself instead of its target, so the attribute check
    // below can refuse it.
    UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file)
        refuse("helper metadata file is unavailable");
    DWORD attributes = 0;
    bool queried = false;
    if (seams.queryAttributes) {
        queried = seams.queryAttributes(file.get(), attributes);
    } else {
        FILE_ATTRIBUTE_TAG_INFO tag{};
        queried = GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof tag) != FALSE;
        attributes = tag.FileAttributes;
    }
    LARGE_INTEGER size{};
    // The checks use the open handle, so they describe the very file that is read. A size equal to
    // the limit still passes, and the buffer is allocated only after the bound holds.
    if (!queried || (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0
        || !GetFileSizeEx(file.get(), &size) || size.QuadPart < 0
        || static_cast<std::uint64_t>(size.QuadPart) > std::numeric_limits<std::uint32_t>::max()
        || static_cast<std::uint64_t>(size.QuadPart) > limit)
        refuse("helper metadata file is not a bounded regular file");
    std::string bytes(static_cast<std::size_t>(size.QuadPart), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 65536));
        DWORD read = 0;
        // A read of 0 bytes before the expected size means the file ended early, and this is
        // refused rather than returned as a short result.
        if (!ReadFile(file.get(), bytes.data() + done, chunk, &read, nullptr) || read == 0)
            refuse("helper metadata file read failed");
        done += read;
    }
    return bytes;
}

std::wstring utf8ToWideLabelled(std::string_view utf8, const std::string &label)
{
    const std::u16string wide = utf8ToUtf16Labelled(utf8, label);
    return std::wstring(wide.begin(), wide.end());
}

// Returns the raw digest bytes; sha256Hex gives the lowercase text that the proofs are compared
// with. Hashing errors surface as an authorization error.
std::string sha256Bytes(std::string_view bytes)
{
    try {
        windows::Sha256Stream stream;
        stream.update(bytes);
        return stream.finish();
    } catch (const std::exception &) {
        refuse("Windows helper SHA-256 failed");
    }
}

std::string sha256Hex(std::string_view bytes)
{
    return runtime::internal::hexEncodeLower(sha256Bytes(bytes));
}

void verifyInstalledTargetIdentity(const std::wstring &canonicalTargetPath,
                                   const runtime::internal::NativeInstallRequest &request,
                                   const runtime::internal::HelperPolicy &policy, HANDLE callerProcess,
                                   unsigned *eventSlot, const MetadataFileSeams &seams)
{
    if (!policy.portable) {
        // A missing record or one with another digest is not an error yet; the marker then has to
        // prove the target.
        const auto record = UninstallRecordLocator::findInstallLocation(
            std::u16string(canonicalTargetPath.begin(), canonicalTargetPath.end()), request.packageId, callerProcess);
        if (record && sha256Hex(*record) == request.target.identityProofSha256)
            return;
    }
    // Set before the marker is read, so the caller finds the slot filled even when the read or a
    // later check throws.
    if (eventSlot)
        *eventSlot = helper_event::kPortableTargetMarkerFailure;
    const std::string marker =
        readHelperMetadataFile(joinPath(canonicalTargetPath, kMarkerName), kMaxInstallIdentityMarkerBytes, seams);
    checkInstallIdentityMarker(marker, request.packageId);
    // The marker must pass both tests: the check against the package ID and the digest that the
    // request carries.
    if (sha256Hex(marker) != request.target.identityProofSha256)
        refuse("installed target identity marker mismatch");
}

// Reads the marker relative to the open root handle, so the check applies to the directory the
// caller holds and not to whatever its path names by now.
void verifyAdoptedMarker(HANDLE targetRoot, const std::string &packageId, const std::string &expectedProofSha256,
                         const windows::FileSystemSeams &seams)
{
    const std::string marker =
        windows::readRelativeFileBounded(targetRoot, kMarkerName, kMaxInstallIdentityMarkerBytes, seams);
    checkInstallIdentityMarker(marker, packageId);
    if (sha256Hex(marker) != expectedProofSha256)
        refuse("installed target identity marker mismatch");
}

void adoptPortableInstallIdentity(const std::wstring &canonicalTargetRoot, const std::wstring &canonicalStageRoot,
                                  const std::string &packageId, const std::string &expectedProofSha256,
                                  const std::string &transactionId,
                                  const runtime::internal::LoadedStageProvenance &provenance,
                                  const IdentityAdoptionOptions &options)
{
    const std::string staged = readHelperMetadataFile(joinPath(canonicalStageRoot, kMarkerName),
                                                      kMaxInstallIdentityMarkerBytes, options.metadata);
    checkInstallIdentityMarker(staged, packageId);
    const std::string digest = sha256Hex(staged);
    if (digest != expectedProofSha256)
        refuse("staged install identity marker digest mismatch");
    // An entry under the marker's name must be a plain file with the staged length and digest, or
    // adoption stops at once. Counting then refuses both a missing entry (0) and a duplicate (2).
    int listed = 0;
    for (const auto &entry : provenance.entries) {
        if (entry.path != kInstallIdentityMarkerName)
            continue;
        if (entry.kind != "file" || !entry.target.empty() || entry.length != static_cast<std::int64_t>(staged.size())
            || entry.sha256 != digest)
            refuse("staged install identity marker is not provenance-bound");
        ++listed;
    }
    if (listed != 1)
        refuse("staged install identity marker is not uniquely provenance-bound");

    // Backup semantics are required to open a directory at all. All sharing modes are granted, so
    // this handle does not block others working in the root.
    UniqueHandle root(CreateFileW(canonicalTargetRoot.c_str(), GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE | FILE_EXECUTE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!root)
        refuse("portable install root is unavailable for identity adoption");
    if (!windows::queryFileIdentity(root.get(), options.files).directory)
        refuse("portable install root identity is not a directory");
    // Makes a repeated adoption harmless: a marker that is already there is checked against the
    // same proof and never rewritten.
    if (windows::relativeEntryExists(root.get(), kMarkerName, options.files)) {
        verifyAdoptedMarker(root.get(), packageId, expectedProofSha256, options.files);
        return;
    }

    // Gives each transaction its own sibling name: the ID "tx7" yields
    // ".vornel_install_identity.json.tx7.next".
    const std::wstring id = utf8ToWideLabelled(transactionId, "transaction ID");
    std::u16string siblingName(kMarkerName);
    siblingName += u".";
    siblingName.append(id.begin(), id.end());
    siblingName += u".next";
    // FILE_CREATE refuses an existing file, so content left under this name is not reused. DELETE
    // access is needed for the later rename and for removal through the handle.
    UniqueHandle sibling = windows::openRelative(
        root.get(), siblingName, GENERIC_READ | GENERIC_WRITE | DELETE | SYNCHRONIZE, 0, FILE_CREATE,
        FILE_WRITE_THROUGH | FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, FILE_ATTRIBUTE_HIDDEN, nullptr,
        options.files);
    options.faults.hit(adoption_checkpoint::kSiblingCreated);
    DWORD written = 0;
    // The order matters: a short write counts as failure and skips the flush, and the flush comes
    // before the rename so that the marker name does not appear ahead of its content.
    const bool flushed = WriteFile(sibling.get(), staged.data(), static_cast<DWORD>(staged.size()), &written, nullptr)
        && written == staged.size()
        && (options.files.flushFileBuffers ? options.files.flushFileBuffers(sibling.get())
                                           : FlushFileBuffers(sibling.get()));
    if (!flushed) {
        windows::deleteByHandle(sibling.get(), options.files);
        refuse("portable install identity marker write failed");
    }
    options.faults.hit(adoption_checkpoint::kSiblingWritten);
    try {
        windows::renameRelative(sibling.get(), root.get(), kMarkerName, false, options.files);
    } catch (...) {
        // Looks for the marker before cleaning up, because its presence decides whether the failed
        // rename was a lost race or a real error. Without a marker the original exception is
        // passed on.
        const bool markerExists = windows::relativeEntryExists(root.get(), kMarkerName, options.files);
        windows::deleteByHandle(sibling.get(), options.files);
        // Closing lets the deletion take effect before the directory is flushed.
        sibling.close();
        windows::flushContainingDirectory(root.get(), options.files);
        if (!markerExists)
            throw;
        // Another adoption won the race; its marker must be the same one.
        verifyAdoptedMarker(root.get(), packageId, expectedProofSha256, options.files);
        return;
    }
    options.faults.hit(adoption_checkpoint::kMarkerRenamed);
    // The sibling was opened without sharing, so it must be closed before the final verification
    // can open the marker for reading.
    sibling.close();
    windows::flushContainingDirectory(root.get(), options.files);
    // Success is reported only after the marker has been read back under its final name.
    verifyAdoptedMarker(root.get(), packageId, expectedProofSha256, options.files);
}

} // namespace vornel::helper
