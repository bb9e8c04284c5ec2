/*
 * Writes, checks and removes the parts of a restage in one parent directory: a control record, a
 * root tree and a ZIP copy. The record's name comes from the transaction id, and its nonce gives
 * the names of the other two, so cleanup starts from the record and deletes it last. A leftover's
 * owner, group, DACL and streams are checked on the same handle that then deletes it. Recovery and
 * the sweep share one removal routine and differ in the record fields they compare. Failed checks
 * throw through refuse, and the sweep catches them.
 */
#include "windows/staging/restage_area.h"

#include "windows/front/token_user.h"

#include "runtime/identifier_formats.h"
#include "runtime/zip_path.h"

#include <aclapi.h>
#include <objbase.h>
#include <sddl.h>

#include <cwctype>
#include <cstring>
#include <optional>
#include <set>

namespace vornel::windows {

namespace rt = runtime::internal;

namespace {

// Access masks and options of the restage's opens, as numbers where the
// combination has no name of its own.
constexpr ACCESS_MASK kControlCreateAccess = 0xC01F0080;   // GENERIC_READ|GENERIC_WRITE|STANDARD_RIGHTS_ALL|FILE_READ_ATTRIBUTES
// READ_CONTROL lets the descriptor be read back and DELETE lets the same handle remove the object,
// so nothing has to be reopened by name between check and deletion. SYNCHRONIZE is required by the
// synchronous open option.
constexpr ACCESS_MASK kLeftoverAccess = 0x80130080;        // GENERIC_READ|READ_CONTROL|DELETE|SYNCHRONIZE|FILE_READ_ATTRIBUTES
// The tree walk opens a child before it knows its kind. On a directory the added bit permits
// listing; on a plain file the same bit means reading data, so one mask serves both.
constexpr ACCESS_MASK kRecoveryTreeAccess = 0x80130081;    // kLeftoverAccess|FILE_LIST_DIRECTORY
constexpr ACCESS_MASK kParentProbeAccess = 0x00100081;     // SYNCHRONIZE|FILE_READ_ATTRIBUTES|FILE_LIST_DIRECTORY
constexpr DWORD kEnumerationBufferBytes = 65536;
// Counted in UTF-8 bytes of the path below the restage root, not in UTF-16 units.
constexpr std::size_t kMaxRecoveryPathBytes = 32767;
// The sweep of ended restage areas reads at most this many directory buffers
// of the parent and examines at most this many areas in one run.
constexpr std::size_t kMaxSweepEnumerationCalls = 256;
constexpr std::size_t kMaxSweptAreas = 16;

[[noreturn]] void refuse(const char *message)
{
    throw WindowsArchiveRestageError(message);
}

void checkpoint(WindowsTransactionFaultInjector *injector, std::uint8_t number)
{
    if (injector)
        injector->inject(number);
}

// 8-byte aligned scratch for the directory and stream records.
struct AlignedBuffer {
    // 65536 / 8 gives 8192 words. The records written here hold 64-bit fields and are read in
    // place through casts, which a plain byte vector would not promise to align.
    std::vector<std::uint64_t> storage = std::vector<std::uint64_t>(kEnumerationBufferBytes / sizeof(std::uint64_t));
    unsigned char *data() { return reinterpret_cast<unsigned char *>(storage.data()); }
};

// The hook, when set, replaces the system call entirely. Since rejectAlternateStreams reads
// GetLastError after a FALSE result, a hook that reports failure must set the last error too.
BOOL queryStreams(const RestageSeams &seams, HANDLE handle, void *buffer, DWORD size)
{
    if (seams.queryStreamInformation)
        return seams.queryStreamInformation(handle, buffer, size);
    return GetFileInformationByHandleEx(handle, FileStreamInfo, buffer, size);
}

BOOL queryVolumeFlags(const RestageSeams &seams, HANDLE handle, DWORD &flags)
{
    if (seams.queryVolumeFlags)
        return seams.queryVolumeFlags(handle, flags);
    DWORD serial = 0;
    DWORD maximumComponent = 0;
    return GetVolumeInformationByHandleW(handle, nullptr, 0, &serial, &maximumComponent, &flags, nullptr, 0);
}

bool isSeparator(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

bool isAsciiLetter(wchar_t c)
{
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

// Length of the root of an absolute path, its trailing separator included:
// "C:\", "\\?\C:\", "\\server\share\", "\\?\UNC\server\share\".
std::size_t rootLength(std::wstring_view path)
{
    // Skips count components from the given index, each with one separator after it, and stops at
    // the end of a shorter path. For "\\server\share\dir" it starts at 2, passes "server\" to
    // reach 9 and "share\" to reach 15, which is the root length.
    const auto afterComponents = [&](std::size_t from, int count) {
        std::size_t i = from;
        for (int n = 0; n < count; ++n) {
            while (i < path.size() && !isSeparator(path[i]))
                ++i;
            if (i < path.size())
                ++i;
        }
        return i;
    };
    // This test must come before the plain "\\" one. That one would take "?" and "UNC" for server
    // and share and cut the root at 8, whereas "\\?\UNC\server\share\" has a root of 21.
    if (path.size() >= 8 && path.substr(0, 8) == L"\\\\?\\UNC\\")
        return afterComponents(8, 2);
    if (path.size() >= 7 && path.substr(0, 4) == L"\\\\?\\" && isAsciiLetter(path[4]) && path[5] == L':'
        && isSeparator(path[6]))
        return 7;
    if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1]))
        return afterComponents(2, 2);
    if (path.size() >= 3 && isAsciiLetter(path[0]) && path[1] == L':' && isSeparator(path[2]))
        return 3;
    // No absolute root was recognised. absoluteParentPath then has no lower bound to stop at and
    // gives an empty string for a single component.
    return 0;
}

// Opens name in the restage parent as a possibly stale restage object. The
// open does not insist on a non-directory, so that a directory standing under
// a file's name is answered by the kind check below rather than by the open.
UniqueHandle openLeftover(HANDLE restageParent, std::u16string_view name, bool portable, HANDLE callerProcess,
                          const RestageSeams &seams)
{
    // The share argument is 0, so the open fails while another handle holds the object with
    // conflicting access, and once it succeeds others are kept out until the handle closes.
    UniqueHandle handle = openRelative(restageParent, name, kLeftoverAccess, 0, FILE_OPEN,
                                       FILE_SYNCHRONOUS_IO_NONALERT, FILE_ATTRIBUTE_NORMAL, nullptr, seams.files);
    // All three checks run on the open handle and throw on a mismatch, in which case the handle
    // closes with the object left in place.
    checkRestageSecurity(handle.get(), portable, callerProcess, seams);
    rejectAlternateStreams(handle.get(), seams);
    if (queryFileIdentity(handle.get(), seams.files).directory)
        refuse("restage control artifact is not a file");
    return handle;
}

} // namespace

// Makes the random id that ties a control record to its root and ZIP copy names. The final check
// holds the result to the lowercase version 4 form, so a GUID of another version is refused rather
// than used in a name.
std::string newRestageNonce()
{
    GUID guid{};
    if (FAILED(CoCreateGuid(&guid)))
        refuse("restage nonce generation failed");
    wchar_t text[64] = {};
    // The braced text has 38 characters and the returned count includes the terminator, hence 39.
    // Indexes 1 to 36 below are the id without its braces.
    if (StringFromGUID2(guid, text, 64) != 39)
        refuse("restage nonce encoding failed");
    std::string nonce;
    for (int i = 1; i <= 36; ++i) {
        const wint_t lowered = towlower(static_cast<wint_t>(text[i]));
        // Checked before the narrowing cast, which could otherwise turn a wide character into an
        // unrelated ASCII one.
        if (lowered > 0x7F)
            refuse("restage nonce is not UUIDv4");
        nonce.push_back(static_cast<char>(lowered));
    }
    if (!rt::isLowercaseUuidV4(nonce))
        refuse("restage nonce is not UUIDv4");
    return nonce;
}

// Copies owner, group and DACL into a caller-owned buffer. Failure comes back as a Win32 code
// instead of an exception, and on the system path the buffer is then left as it was.
DWORD readFileSecurityDescriptor(HANDLE handle, std::vector<unsigned char> &selfRelative, const RestageSeams &seams)
{
    if (seams.readSecurityDescriptor)
        return seams.readSecurityDescriptor(handle, selfRelative);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD status = GetSecurityInfo(handle, SE_FILE_OBJECT,
                                         OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION
                                             | DACL_SECURITY_INFORMATION,
                                         nullptr, nullptr, nullptr, nullptr, &descriptor);
    if (status != ERROR_SUCCESS)
        return status;
    // Takes ownership before the validity check, so the early return below frees the descriptor as
    // well. The bytes are copied out because this memory goes away when the function returns.
    LocalSecurityDescriptor owned(descriptor);
    if (!descriptor || !IsValidSecurityDescriptor(descriptor))
        return ERROR_INVALID_SECURITY_DESCR;
    const DWORD length = GetSecurityDescriptorLength(descriptor);
    selfRelative.assign(static_cast<unsigned char *>(descriptor), static_cast<unsigned char *>(descriptor) + length);
    return ERROR_SUCCESS;
}

// Reads the user from the token of the given process, not of the current one. In portable mode
// this SID becomes owner, group and one of the two allowed accounts, so an unavailable process
// handle must stop the restage.
std::wstring callerUserSidString(HANDLE callerProcess)
{
    if (UniqueHandle::isEmptyHandle(callerProcess))
        refuse("portable restage caller process is unavailable");
    helper::TokenUserReadFailure failure{};
    if (auto sid = helper::readTokenUserSid(callerProcess, failure))
        return *sid;
    // Indexed by the numeric value of the failure kind. The order must match the enumeration, and
    // a kind added there needs a string here or the index runs past the array.
    static constexpr const char *kFailures[] = {
        "portable restage caller token is unavailable", "portable restage caller SID size failed",
        "portable restage caller SID query failed", "portable restage caller SID conversion failed"};
    refuse(kFailures[static_cast<int>(failure)]);
}

// Gives the SDDL text for one mode, used both to create objects and to build the descriptor that
// leftovers are compared with. Changing it makes areas made under the old text fail the check, so
// recovery and the sweep would refuse them. The "P" marks the DACL as protected from inherited
// entries, which compareRestageSecurity insists on.
std::wstring restageSecurityDescriptorText(bool portable, HANDLE callerProcess)
{
    if (!portable)
        return L"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;GRGX;;;BU)";
    const std::wstring sid = callerUserSidString(callerProcess);
    return L"O:" + sid + L"G:" + sid + L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + sid + L")";
}

// The converted descriptor is allocated by the system and must be freed by its receiver, so it
// goes into the owning wrapper before the validity check can throw. The two messages let a caller
// tell failed conversion from an invalid result.
LocalSecurityDescriptor securityDescriptorFromText(const std::wstring &text, const char *constructionFailure,
                                                   const char *invalidFailure)
{
    PSECURITY_DESCRIPTOR raw = nullptr;
    ULONG length = 0;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &raw, &length) || !raw)
        refuse(constructionFailure);
    LocalSecurityDescriptor descriptor(raw);
    if (!IsValidSecurityDescriptor(raw) || GetSecurityDescriptorLength(raw) == 0)
        refuse(invalidFailure);
    return descriptor;
}

LocalSecurityDescriptor createRestageSecurityDescriptor(bool portable, HANDLE callerProcess)
{
    return securityDescriptorFromText(restageSecurityDescriptorText(portable, callerProcess),
                                      "restage create security descriptor construction failed",
                                      "restage create security descriptor is invalid");
}

// Requires an exact match, not equivalent access: owner, group, ACL revision, ACE count and each
// ACE at the same index. The same entries in another order are refused. A missing or null DACL is
// refused on either side, since a null DACL would grant everyone access.
void compareRestageSecurity(PSECURITY_DESCRIPTOR expected, PSECURITY_DESCRIPTOR actual)
{
    PSID expectedOwner = nullptr, expectedGroup = nullptr;
    PACL expectedDacl = nullptr;
    BOOL defaulted = FALSE, present = FALSE;
    if (!expected || !GetSecurityDescriptorOwner(expected, &expectedOwner, &defaulted) || !expectedOwner
        || !GetSecurityDescriptorGroup(expected, &expectedGroup, &defaulted) || !expectedGroup
        || !GetSecurityDescriptorDacl(expected, &present, &expectedDacl, &defaulted) || !present || !expectedDacl)
        refuse("expected restage security descriptor is incomplete");

    PSID owner = nullptr, group = nullptr;
    PACL dacl = nullptr;
    present = FALSE;
    if (!actual || !IsValidSecurityDescriptor(actual) || !GetSecurityDescriptorOwner(actual, &owner, &defaulted)
        || !owner || !GetSecurityDescriptorGroup(actual, &group, &defaulted) || !group
        || !GetSecurityDescriptorDacl(actual, &present, &dacl, &defaulted) || !present || !dacl)
        refuse("restage security descriptor readback failed");

    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    // Protection is a control bit of the descriptor, not part of the ACL, so the ACE comparison
    // below could not notice that it was missing.
    if (!GetSecurityDescriptorControl(actual, &control, &revision) || (control & SE_DACL_PROTECTED) == 0)
        refuse("restage DACL is not protected");

    if (!EqualSid(owner, expectedOwner) || !EqualSid(group, expectedGroup) || dacl->AceCount != expectedDacl->AceCount
        || dacl->AclRevision != expectedDacl->AclRevision)
        refuse("restage owner, group, or exact DACL changed");

    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void *aceRaw = nullptr;
        void *expectedRaw = nullptr;
        if (!GetAce(dacl, i, &aceRaw) || !GetAce(expectedDacl, i, &expectedRaw) || !aceRaw || !expectedRaw)
            refuse("restage DACL readback is malformed");
        const auto *ace = static_cast<const ACE_HEADER *>(aceRaw);
        const auto *want = static_cast<const ACE_HEADER *>(expectedRaw);
        // Type and size are settled before the casts below, because the mask and SID offsets hold
        // for the access-allowed layout. The flags include the inherited bit, so an entry that
        // came from the parent directory does not match an explicit one.
        if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE || want->AceType != ACCESS_ALLOWED_ACE_TYPE
            || ace->AceFlags != want->AceFlags || ace->AceSize != want->AceSize)
            refuse("restage DACL ACE type, flags, or size changed");
        const auto *allowed = static_cast<const ACCESS_ALLOWED_ACE *>(aceRaw);
        const auto *wanted = static_cast<const ACCESS_ALLOWED_ACE *>(expectedRaw);
        if (allowed->Mask != wanted->Mask
            || !EqualSid(const_cast<DWORD *>(&allowed->SidStart), const_cast<DWORD *>(&wanted->SidStart)))
            refuse("restage DACL ACE mask or SID changed");
    }
}

// Rebuilds the expected descriptor on each call, which in portable mode reads the caller's token
// again. The process handle must therefore stay usable for as long as objects are being checked,
// including a whole tree walk.
void checkRestageSecurity(HANDLE handle, bool portable, HANDLE callerProcess, const RestageSeams &seams)
{
    const char *expectedFailure = "expected restage security descriptor construction failed";
    const LocalSecurityDescriptor expected = securityDescriptorFromText(
        restageSecurityDescriptorText(portable, callerProcess), expectedFailure, expectedFailure);
    std::vector<unsigned char> actual;
    const DWORD status = readFileSecurityDescriptor(handle, actual, seams);
    // The empty test covers a read hook that reports success without supplying bytes; there would
    // be no descriptor to compare.
    if (status != ERROR_SUCCESS || actual.empty())
        refuse("restage security descriptor readback failed");
    compareRestageSecurity(expected.get(), actual.data());
}

// Accepts an object with no streams or with the unnamed data stream alone. It has to be called per
// object, as a named stream does not show up in a directory listing.
void rejectAlternateStreams(HANDLE handle, const RestageSeams &seams)
{
    AlignedBuffer buffer;
    if (queryStreams(seams, handle, buffer.data(), kEnumerationBufferBytes)) {
        const auto *info = reinterpret_cast<const FILE_STREAM_INFO *>(buffer.data());
        const std::wstring_view name(info->StreamName, info->StreamNameLength / sizeof(wchar_t));
        // The first entry is enough: a nonzero offset means a second stream exists, and a single
        // entry with another name is a named stream, as on a directory that carries one.
        if (info->NextEntryOffset != 0 || name != L"::$DATA")
            refuse("alternate data stream rejected");
        return;
    }
    const DWORD code = GetLastError();
    // Having no stream at all is normal for a directory, and the query reports it as an
    // end-of-data error.
    if (code == ERROR_HANDLE_EOF || code == ERROR_NO_MORE_FILES)
        return;
    if (code == ERROR_INVALID_FUNCTION || code == ERROR_NOT_SUPPORTED) {
        // A file system without stream support cannot hold a named stream.
        DWORD flags = 0;
        // The error alone is not believed. It is accepted just when the volume itself says it
        // lacks named streams; if that query fails or the flag is set, the object is refused.
        if (queryVolumeFlags(seams, handle, flags) && (flags & FILE_NAMED_STREAMS) == 0)
            return;
    }
    refuse("filesystem stream enumeration failed");
}

UniqueHandle openAbsoluteDirectory(const std::wstring &path, ACCESS_MASK desiredAccess, const RestageSeams &seams)
{
    // Backup semantics are needed to open a directory with CreateFileW. With the reparse flag, a
    // link in the last component is opened itself instead of being followed to its target. Full
    // sharing leaves other users of the directory undisturbed.
    UniqueHandle directory(CreateFileW(path.c_str(), desiredAccess, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                       nullptr));
    if (!directory)
        refuse("absolute directory open failed");
    if (!queryFileIdentity(directory.get(), seams.files).directory)
        refuse("absolute path is not a directory");
    rejectAlternateStreams(directory.get(), seams);
    return directory;
}

// Works on the text alone and never cuts into the root. For "C:\a\b\" the root is 3, the trailing
// separator is dropped to leave 6 characters, the cut moves back over "b" to 5 and over the
// separator to 4, giving "C:\a". The parent of "C:\a" is "C:\", and a bare root is its own parent.
std::wstring absoluteParentPath(std::wstring_view path)
{
    const std::size_t root = rootLength(path);
    std::size_t end = path.size();
    while (end > root && isSeparator(path[end - 1]))
        --end;
    std::size_t cut = end;
    while (cut > root && !isSeparator(path[cut - 1]))
        --cut;
    while (cut > root && isSeparator(path[cut - 1]))
        --cut;
    if (cut <= root)
        return std::wstring(path.substr(0, root));
    return std::wstring(path.substr(0, cut));
}

UniqueHandle openAbsoluteParentDirectory(const std::wstring &path, const RestageSeams &seams)
{
    return openAbsoluteDirectory(absoluteParentPath(path), kParentProbeAccess, seams);
}

// Writes the record under a ".next" name, flushes it, and then renames it, so that the final name
// does not appear before the contents are complete. The returned handle still refers to the
// renamed file and was opened without sharing; while the caller holds it, a sweep cannot open the
// record and leaves the area alone.
UniqueHandle writeRestageControlRecord(HANDLE restageParent, const RestageControlRecord &record, bool portable,
                                       HANDLE callerProcess, PSECURITY_DESCRIPTOR createDescriptor,
                                       WindowsTransactionFaultInjector *faultInjector, const RestageSeams &seams)
{
    const std::u16string name = rt::restageControlName(record.transactionId);
    // FILE_CREATE fails if a ".next" file already exists, so one left by an interrupted run has to
    // be removed first, as removeRecordedRestage does. The descriptor is applied at creation,
    // which leaves no moment with inherited access.
    UniqueHandle next = openRelative(restageParent, name + u".next", kControlCreateAccess, 0, FILE_CREATE,
                                     FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_WRITE_THROUGH,
                                     FILE_ATTRIBUTE_HIDDEN, createDescriptor, seams.files);
    // The checkpoints stand outside the try blocks. An exception from the injector therefore skips
    // discard and leaves the files as they are at that point, for recovery to deal with.
    checkpoint(faultInjector, restage_checkpoint::kControlNextCreated);

    // Leaves no half-made record behind; each step ignores its own failure.
    const auto discard = [&] {
        try {
            deleteByHandle(next.get(), seams.files);
        } catch (...) {
        }
        // Closed before the directory flush, because a file marked for deletion loses its name
        // when its handle closes. The original exception matters more to the caller than a failed
        // cleanup, so errors here are swallowed.
        next.close();
        try {
            flushContainingDirectory(restageParent, seams.files);
        } catch (...) {
        }
    };

    try {
        checkRestageSecurity(next.get(), portable, callerProcess, seams);
        const std::string bytes = record.serialize();
        std::size_t offset = 0;
        while (offset < bytes.size()) {
            // WriteFile takes a 32-bit length and may write less than asked, so the loop advances
            // by the count actually written. A successful write of zero bytes is treated as
            // failure, or the loop would not end.
            const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - offset, 0xFFFFFFFFu));
            DWORD written = 0;
            if (!WriteFile(next.get(), bytes.data() + offset, piece, &written, nullptr) || written == 0)
                refuse("restage control write failed");
            offset += written;
        }
        // The flush runs just when the end of file was set. Both must succeed before the rename,
        // or the final name could point at contents that never reached the disk.
        const BOOL flushed = SetEndOfFile(next.get())
            && (seams.files.flushFileBuffers ? seams.files.flushFileBuffers(next.get()) : FlushFileBuffers(next.get()));
        if (!flushed)
            refuse("restage control durability flush failed");
    } catch (...) {
        discard();
        throw;
    }
    checkpoint(faultInjector, restage_checkpoint::kControlNextFlushed);
    try {
        renameRelative(next.get(), restageParent, name, false, seams.files);
    } catch (...) {
        discard();
        throw;
    }
    checkpoint(faultInjector, restage_checkpoint::kControlRenamed);
    // Flushes the new name itself. A failure from here on does not discard the record: it stays
    // under its final name, where recovery can find it.
    flushContainingDirectory(restageParent, seams.files);
    return next;
}

// An absent name counts as success, which lets an interrupted cleanup be repeated. An object that
// fails the checks in openLeftover is left in place and the error goes to the caller.
void removeRestageLeftover(HANDLE restageParent, std::u16string_view name, bool portable, HANDLE callerProcess,
                           const RestageSeams &seams)
{
    if (!relativeEntryExists(restageParent, name, seams.files))
        return;
    UniqueHandle leftover = openLeftover(restageParent, name, portable, callerProcess, seams);
    deleteByHandle(leftover.get(), seams.files);
    leftover.close();
    flushContainingDirectory(restageParent, seams.files);
}

namespace {

// Reads, parses and checks the control record of transactionId, then removes
// the root and the ZIP copy of its nonce and the record itself. checkBinding
// refuses a record that is not the caller's to remove; nothing is removed then.
void removeRecordedRestage(HANDLE restageParent, std::string_view transactionId,
                           const std::function<void(const RestageControlRecord &)> &checkBinding, bool portable,
                           HANDLE callerProcess, const ArchiveRestageLimits &limits, const RestageSeams &seams)
{
    // The ".next" file may hold half a record, so it is removed without being parsed, after the
    // security, stream and kind checks. This happens before the final record is looked at, and
    // also when there is none.
    const std::u16string controlName = rt::restageControlName(transactionId);
    removeRestageLeftover(restageParent, controlName + u".next", portable, callerProcess, seams);
    // Without the record the nonce is unknown, and with it the names of the root and the ZIP copy,
    // so there is nothing more this routine could find.
    if (!relativeEntryExists(restageParent, controlName, seams.files))
        return;

    UniqueHandle control = openLeftover(restageParent, controlName, portable, callerProcess, seams);
    LARGE_INTEGER origin{};
    if (!SetFilePointerEx(control.get(), origin, nullptr, FILE_BEGIN))
        refuse("restage control read seek failed");
    std::string bytes;
    char block[4096];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(control.get(), block, sizeof block, &got, nullptr))
            refuse("restage control read failed");
        if (got == 0)
            break;
        // Tested before the append, so the buffer stays within the limit however large the file
        // is.
        if (bytes.size() + got > rt::kMaxRestageControlRecordBytes)
            refuse("restage control exceeds size limit");
        bytes.append(block, got);
    }
    const RestageControlRecord stored = RestageControlRecord::parse(bytes);
    // Must stay ahead of the removals below: the nonce read from the record decides which root and
    // ZIP copy are deleted.
    checkBinding(stored);

    // Root, then ZIP copy, then record. If the run stops partway, the record still holds the nonce
    // and the next run can continue, since parts already gone are skipped.
    const std::u16string rootName = rt::restageRootName(stored.nonce);
    if (relativeEntryExists(restageParent, rootName, seams.files)) {
        UniqueHandle root = openRelative(restageParent, rootName, kRecoveryTreeAccess, 0, FILE_OPEN,
                                         FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, FILE_ATTRIBUTE_NORMAL,
                                         nullptr, seams.files);
        const FileIdentity rootIdentity = queryFileIdentity(root.get(), seams.files);
        removePartialRestageTree(restageParent, std::move(root), rootIdentity, portable, callerProcess, limits, seams);
    }
    removeRestageLeftover(restageParent, rt::restageArchiveCopyName(stored.nonce), portable, callerProcess, seams);
    deleteByHandle(control.get(), seams.files);
    control.close();
    flushContainingDirectory(restageParent, seams.files);
}

// Ties a record to the mode that wrote it, so a portable run refuses an installer record and the
// reverse.
std::string_view authorityOf(bool portable)
{
    return portable ? rt::kAuthorityPortableExactCaller : rt::kAuthorityInstallerProtected;
}

// The transaction id a helper-made name carries after ".vornel-", if any.
std::optional<std::string> transactionIdInName(std::u16string_view name, std::size_t &from)
{
    // On success, from is left just after the marker, not after the id, so repeated calls find
    // further ids in the same name. With the marker at index 5, from becomes 13 and the id is read
    // from 13 to 48.
    static constexpr std::u16string_view kMarker = u".vornel-";
    constexpr std::size_t kIdLength = 36;
    while (true) {
        const std::size_t at = name.find(kMarker, from);
        if (at == std::u16string_view::npos)
            return std::nullopt;
        from = at + kMarker.size();
        if (name.size() - from < kIdLength)
            continue;
        std::string id;
        for (std::size_t i = 0; i < kIdLength; ++i) {
            const char16_t c = name[from + i];
            // Stopping early leaves the id shorter than 36 characters, which the UUID check then
            // rejects, and the search goes on with the next marker.
            if (c > 0x7F)
                break;
            id.push_back(static_cast<char>(c));
        }
        if (rt::isLowercaseUuidV4(id))
            return id;
    }
}

} // namespace

// Clears what an earlier attempt of the same transaction left behind. The stored record must match
// in both digests as well as in transaction, package and authority, so an attempt with different
// contents is refused.
void recoverPartialRestage(HANDLE restageParent, std::string_view transactionId, std::string_view packageId,
                           std::string_view descriptorSha256, std::string_view artifactSha256, bool portable,
                           HANDLE callerProcess, const ArchiveRestageLimits &limits, const RestageSeams &seams)
{
    removeRecordedRestage(
        restageParent, transactionId,
        [&](const RestageControlRecord &stored) {
            if (stored.transactionId != transactionId || stored.packageId != packageId
                || stored.descriptorSha256 != descriptorSha256 || stored.artifactSha256 != artifactSha256
                || stored.authority != authorityOf(portable))
                refuse("existing restage control record binding changed");
        },
        portable, callerProcess, limits, seams);
}

// Compares no digests, unlike recoverPartialRestage: the sweep knows an ended transaction by the
// id in a file name and has no digests for it. The package and authority must still match.
void removeEndedRestageArea(HANDLE restageParent, std::string_view transactionId, std::string_view packageId,
                            bool portable, HANDLE callerProcess, const ArchiveRestageLimits &limits,
                            const RestageSeams &seams)
{
    removeRecordedRestage(
        restageParent, transactionId,
        [&](const RestageControlRecord &stored) {
            if (stored.transactionId != transactionId || stored.packageId != packageId
                || stored.authority != authorityOf(portable))
                refuse("existing restage control record binding changed");
        },
        portable, callerProcess, limits, seams);
}

// Works in two passes: it first collects ids from the names in the parent, then removes areas
// whose transaction has ended. Deleting after the listing keeps the enumeration from running over
// a changing directory. It returns the number of removals that finished without an exception.
std::size_t sweepEndedRestageAreas(HANDLE restageParent, std::string_view currentTransactionId,
                                   std::string_view packageId, bool portable, HANDLE callerProcess,
                                   const ArchiveRestageLimits &limits,
                                   const std::function<bool(const std::string &)> &transactionEnded,
                                   const RestageSeams &seams) noexcept
{
    std::set<std::string> candidates;
    std::set<std::string> inTransaction;
    try {
        AlignedBuffer buffer;
        bool first = true;
        for (std::size_t calls = 0; calls < kMaxSweepEnumerationCalls; ++calls) {
            if (!GetFileInformationByHandleEx(restageParent,
                                              first ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo,
                                              buffer.data(), kEnumerationBufferBytes)) {
                // Any error but the end of the listing gives up the whole sweep before anything is
                // removed.
                if (GetLastError() != ERROR_NO_MORE_FILES)
                    return 0;
                break;
            }
            first = false;
            for (std::size_t offset = 0;;) {
                const auto *record = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO *>(buffer.data() + offset);
                const std::u16string_view name(reinterpret_cast<const char16_t *>(record->FileName),
                                               record->FileNameLength / sizeof(wchar_t));
                std::size_t from = 0;
                while (const auto id = transactionIdInName(name, from)) {
                    const std::u16string control = rt::restageControlName(*id);
                    // The control name is rebuilt from the id and compared in full, so a name that
                    // merely contains the id does not make it a candidate. An id seen in both
                    // kinds of name lands in both sets and is skipped below.
                    if (name == control || name == control + u".next")
                        candidates.insert(*id);
                    else
                        inTransaction.insert(*id); // its lock, journal, prepared or backup name
                }
                if (record->NextEntryOffset == 0)
                    break;
                offset += record->NextEntryOffset;
            }
        }
    } catch (...) {
        return 0;
    }

    std::size_t removed = 0;
    std::size_t examined = 0;
    for (const std::string &id : candidates) {
        if (id == currentTransactionId || inTransaction.count(id))
            continue;
        // Counts areas that are asked about, whether or not they turn out to have ended. Of 20
        // eligible ids, the first 16 in sorted order are examined.
        if (++examined > kMaxSweptAreas)
            break;
        // One try block per area, so a busy or refused area does not stop the others. A missing
        // callback, or one that throws, counts as not ended.
        try {
            if (!transactionEnded || !transactionEnded(id))
                continue;
            // Opens without sharing: a restage still running holds its
            // record and makes this fail instead of losing its area.
            removeEndedRestageArea(restageParent, id, packageId, portable, callerProcess, limits, seams);
            ++removed;
        } catch (...) {
        }
    }
    return removed;
}

// Opens and checks the whole tree before deleting any of it, so a refused entry or an exceeded
// limit leaves the tree untouched. The root handle is taken over from the caller, and its identity
// must equal the one passed in.
void removePartialRestageTree(HANDLE restageParent, UniqueHandle root, const FileIdentity &rootIdentity, bool portable,
                              HANDLE callerProcess, const ArchiveRestageLimits &limits, const RestageSeams &seams)
{
    const FileIdentity current = queryFileIdentity(root.get(), seams.files);
    if (!rt::sameFileIdentity(current, rootIdentity) || !current.directory)
        refuse("restage recovery root identity changed");
    const std::uint64_t maxWork = limits.maxRecoveryWorkUnits;
    if (maxWork == 0)
        refuse("restage recovery work limit exceeded");
    // Counts enumeration calls, directory records and opened children against one budget. If the
    // listing of an empty root returns "." and ".." in one buffer, the count goes from 1 to 5 with
    // the closing call; deletion then needs 2 more, so a limit of 7 passes and 6 is refused.
    std::uint64_t work = 1;
    const auto requireWork = [&] {
        if (work >= maxWork)
            refuse("restage recovery work limit exceeded");
    };
    checkRestageSecurity(root.get(), portable, callerProcess, seams);
    rejectAlternateStreams(root.get(), seams);

    // One checked object, kept open until it is deleted, so that what was checked is what gets
    // removed. Depth counts from 0 at the root, and path is relative to the root with "/" between
    // names.
    struct Found {
        UniqueHandle handle; // empty for the root, which stays in root
        bool directory = false;
        std::uint64_t depth = 0;
        std::string path;
    };
    std::vector<Found> found;
    found.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limits.maxEntries, 100000) + 1));
    found.push_back(Found{UniqueHandle(), true, 0, std::string()});
    std::uint64_t cumulativePathBytes = 0;
    AlignedBuffer buffer;

    // The vector serves as the queue of a breadth-first walk: children are appended while it is
    // being read, so a parent has a lower index than its contents. Entries are reached by index
    // because appending may move them.
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (!found[i].directory)
            continue;
        const HANDLE directory = i == 0 ? root.get() : found[i].handle.get();
        bool first = true;
        for (;;) {
            requireWork();
            const BOOL ok = GetFileInformationByHandleEx(
                directory, first ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo, buffer.data(),
                kEnumerationBufferBytes);
            ++work;
            first = false;
            if (!ok) {
                if (GetLastError() != ERROR_NO_MORE_FILES)
                    refuse("partial restage enumeration failed");
                break;
            }
            std::size_t offset = 0;
            for (;;) {
                const auto *record = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO *>(buffer.data() + offset);
                requireWork();
                ++work;
                const std::u16string_view name(reinterpret_cast<const char16_t *>(record->FileName),
                                               record->FileNameLength / sizeof(wchar_t));
                if (name != u"." && name != u"..") {
                    // The root occupies one slot but is not counted, hence the minus one.
                    if (found.size() - 1 >= limits.maxEntries)
                        refuse("restage recovery entry limit exceeded");
                    const std::uint64_t depth = found[i].depth + 1;
                    // A limit of 2 admits "a/b" and refuses "a/b/c".
                    if (depth > limits.maxRecoveryDepth)
                        refuse("restage recovery depth limit exceeded");
                    const std::string path =
                        found[i].path.empty() ? rt::windowsWideToUtf8(name)
                                              : found[i].path + "/" + rt::windowsWideToUtf8(name);
                    if (path.size() > kMaxRecoveryPathBytes)
                        refuse("restage recovery path length exceeded");
                    // The first test keeps the unsigned subtraction in the second from wrapping.
                    // With a limit of 100 and 90 bytes used, a path of 12 is refused because 90
                    // exceeds 88.
                    if (path.size() > limits.maxCumulativePathBytes
                        || cumulativePathBytes > limits.maxCumulativePathBytes - path.size())
                        refuse("restage recovery cumulative path limit exceeded");
                    cumulativePathBytes += path.size();
                    requireWork();
                    // No directory or file option is given, so either kind opens and the identity
                    // query tells which it is. Sharing stays off, so a child still in use
                    // elsewhere makes the recovery fail here, before any deletion.
                    UniqueHandle child = openRelative(directory, name, kRecoveryTreeAccess, 0, FILE_OPEN,
                                                      FILE_SYNCHRONOUS_IO_NONALERT, FILE_ATTRIBUTE_NORMAL, nullptr,
                                                      seams.files);
                    const FileIdentity identity = queryFileIdentity(child.get(), seams.files);
                    checkRestageSecurity(child.get(), portable, callerProcess, seams);
                    rejectAlternateStreams(child.get(), seams);
                    found.push_back(Found{std::move(child), identity.directory, depth, path});
                    ++work;
                }
                if (record->NextEntryOffset == 0)
                    break;
                offset += record->NextEntryOffset;
            }
        }
    }

    // Reserves one unit for each object including the root, and one for the directory flush. The
    // subtraction cannot wrap, as requireWork keeps work from passing maxWork. This is the last
    // budget check before deletion begins.
    if (found.size() + 1 > maxWork - work)
        refuse("restage recovery work limit exceeded");
    // Running backwards removes contents before the directory that holds them, and index 0, the
    // root, is left for last. Each handle is closed at once so that the name is gone when its
    // parent, which must be empty, is deleted.
    for (std::size_t i = found.size(); i-- > 1;) {
        deleteByHandle(found[i].handle.get(), seams.files);
        found[i].handle.close();
    }
    deleteByHandle(root.get(), seams.files);
    flushContainingDirectory(restageParent, seams.files);
    root.close();
}

} // namespace vornel::windows
