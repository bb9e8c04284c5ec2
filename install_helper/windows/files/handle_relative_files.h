#pragma once

// File-system primitives that work only relative to directory handles the
// helper opened earlier and still holds, so no path can be redirected between
// a check and a use. Every open refuses reparse points and hard-linked files,
// and every failure is a runtime::internal::WindowsTransactionJournalError.
//
// All names are UTF-16 (char16_t, the same units as wchar_t here). Directory
// handles passed in are borrowed and never closed.

#include "runtime/file_identity.h"
#include "runtime/transaction_journal_error.h"
#include "windows/files/unique_handle.h"

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vornel::windows {

using runtime::internal::FileIdentity;
using runtime::internal::WindowsTransactionJournalError;

// Information classes the installed headers get wrong or lack. The header's
// FILE_INFO_BY_HANDLE_CLASS enumerators after FileIdExtdDirectoryRestartInfo do
// not carry the system's values, so they are never used.
inline constexpr FILE_INFO_BY_HANDLE_CLASS kFileDispositionInfoExClass = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
inline constexpr ULONG kFileRenameInformationClass = 10;
inline constexpr ULONG kFileRenameInformationExClass = 65;

// Replacements for the system calls that tests must steer, or that this
// machine's Windows layer cannot perform. An empty member means the real call.
// One instance is passed by reference down every operation; the default
// instance makes every operation use the system.
struct FileSystemSeams {
    // Stands for the three GetFileInformationByHandleEx queries (FileIdInfo,
    // FileStandardInfo, FileAttributeTagInfo). Fills the raw identity and
    // returns true, or returns false with the thread's last error set. The
    // refusal rules are applied to what it reports.
    std::function<bool(HANDLE handle, FileIdentity &identity)> queryIdentityInformation;

    // Stands for NtSetInformationFile as renameRelative calls it: the handle,
    // the rename record, its length and the information class (10 or 65).
    // Returns the NTSTATUS.
    std::function<LONG(HANDLE handle, void *record, ULONG length, ULONG informationClass)> setInformationFile;

    // Stands for SetFileInformationByHandle as deleteByHandle calls it.
    std::function<BOOL(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS informationClass, void *buffer, DWORD size)>
        setFileInformationByHandle;

    // Stands for FlushFileBuffers on files and directories (not the volume).
    std::function<BOOL(HANDLE handle)> flushFileBuffers;

    // Stands for opening and flushing the volume device ("\\.\C:"). Returns 0
    // on success or a Win32 code. Opening the device needs administrative
    // rights, so tests observe the barrier here.
    std::function<DWORD(const std::wstring &volumeDevicePath)> flushVolume;

    // Stands for Sleep in the rename back-off.
    std::function<void(DWORD milliseconds)> sleep;
};

// Sets the thread's last error to code and throws with the category the code
// falls into; the code also travels in the error object.
[[noreturn]] void throwJournalWin32Error(DWORD code, const char *message);

// Open values used by these operations, all native.
inline constexpr ACCESS_MASK kExistsProbeAccess = SYNCHRONIZE | FILE_READ_ATTRIBUTES;
inline constexpr ACCESS_MASK kIntermediateDirectoryAccess = SYNCHRONIZE | FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY;
inline constexpr ACCESS_MASK kDeleteTreeAccess = DELETE | SYNCHRONIZE | FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY;
inline constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens or creates relativePath under directory with NtCreateFile. The path
// may have several components separated by \ or /; each intermediate one is
// opened as a directory. FILE_OPEN_REPARSE_POINT is always added to
// createOptions, and every handle opened on the way is checked with
// queryFileIdentity before it is used. securityDescriptor may be null.
UniqueHandle openRelative(HANDLE directory, std::u16string_view relativePath, ACCESS_MASK desiredAccess,
                          ULONG shareAccess, ULONG createDisposition, ULONG createOptions, ULONG fileAttributes,
                          PSECURITY_DESCRIPTOR securityDescriptor, const FileSystemSeams &seams = {});

// The three identity queries themselves, what an empty
// FileSystemSeams::queryIdentityInformation stands for: fills the raw
// identity, or returns false with the thread's last error set.
bool systemIdentityInformation(HANDLE handle, FileIdentity &identity);

// The identity of an open object. Refuses reparse points (category 2) and
// non-directories with a link count other than 1 (category 2).
FileIdentity queryFileIdentity(HANDLE handle, const FileSystemSeams &seams = {});

// True when name opens under directory; false only when it, or a directory on
// its way, does not exist. Every other failure propagates.
bool relativeEntryExists(HANDLE directory, std::u16string_view name, const FileSystemSeams &seams = {});

// The whole content of a regular file, refused when longer than limit bytes.
std::string readRelativeFileBounded(HANDLE directory, std::u16string_view name, std::uint64_t limit,
                                    const FileSystemSeams &seams = {});

// Results of compareFileContent.
inline constexpr int kLockBindingMatches = 0;
inline constexpr int kLockBindingDiffers = 1;
inline constexpr int kLockBindingUndecidable = 2;

// Compares a transaction lock file with an expected binding (a lower-case
// UUID v4 and nothing else). Never throws.
int compareFileContent(HANDLE handle, std::string_view expectedBinding) noexcept;
bool fileContentEquals(HANDLE handle, std::string_view expectedBinding) noexcept;

// Deletes exactly the opened object (opened with DELETE access): POSIX
// semantics where the file system has them, the classic disposition where it
// answers that it has not.
void deleteByHandle(HANDLE handle, const FileSystemSeams &seams = {});

// Deletes the opened object and, for a directory, everything below it. A
// link below it (an entry the listing or its own handle shows as a reparse
// point) is removed as a link, never entered or followed; the walk stops at a
// hard-linked file, and at a directory link the system will only open
// through (nothing outside the tree is touched then).
void deleteTreeByHandle(HANDLE handle, const FileSystemSeams &seams = {});

// Deletes the tree called name under directory only when it is still the
// object with expectedIdentity, then flushes directory.
void deleteIdentifiedEntry(HANDLE directory, std::u16string_view name, const FileIdentity &expectedIdentity,
                           const FileSystemSeams &seams = {});

// Gives the opened object the name newName inside destinationDirectory.
// Retries access-denied, sharing and lock refusals of the extended form up to
// 8 attempts with a back-off of 100, 200, 400, 800, 1000, 1000, 1000 ms.
void renameRelative(HANDLE handle, HANDLE destinationDirectory, std::u16string_view newName, bool replaceExisting,
                    const FileSystemSeams &seams = {});

// FlushFileBuffers on a directory, ignoring the answers of file systems that
// cannot flush directories (codes 1, 5, 6 and 50).
void flushContainingDirectory(HANDLE directory, const FileSystemSeams &seams = {});

// Flushes the whole local volume that holds directory.
void volumeDurabilityBarrier(HANDLE directory, const FileSystemSeams &seams = {});

// The volume device ("\\.\C:") for a final path of the form "\\?\C:\...", or
// an empty string when the path is not on a local drive (UNC, volume GUID).
std::wstring volumeDeviceForFinalPath(std::wstring_view finalPath);

// Replaces the whole content of a lock file with the 36 bytes of the
// transaction id and flushes it.
void writeTransactionLockBinding(HANDLE lockHandle, std::string_view transactionId, const FileSystemSeams &seams = {});

// Win32 code of an NTSTATUS through RtlNtStatusToDosError, resolved at run
// time; fallback when ntdll lacks the function.
DWORD ntStatusToWin32(LONG status, DWORD fallback);

inline std::wstring_view asWide(std::u16string_view text) noexcept
{
    static_assert(sizeof(wchar_t) == sizeof(char16_t));
    return {reinterpret_cast<const wchar_t *>(text.data()), text.size()};
}

inline std::u16string_view asUtf16(std::wstring_view text) noexcept
{
    return {reinterpret_cast<const char16_t *>(text.data()), text.size()};
}

} // namespace vornel::windows
