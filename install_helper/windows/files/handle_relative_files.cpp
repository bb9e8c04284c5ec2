#include "windows/files/handle_relative_files.h"

#include "runtime/identifier_formats.h"

#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace vornel::windows {

namespace rt = runtime::internal;
using rt::kJournalIdentityRefused;
using rt::kJournalInvalidInput;
using rt::kJournalWin32Failure;

namespace {

using NtCreateFileFunction = LONG(NTAPI *)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER,
                                           ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
using NtSetInformationFileFunction = LONG(NTAPI *)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, ULONG);
using RtlNtStatusToDosErrorFunction = ULONG(NTAPI *)(LONG);

constexpr std::size_t kMaxComponentUnits = 32767;
constexpr DWORD kReadBlock = 4096;

// Looked up on every call rather than cached: the helper keeps no state
// between operations, and a missing export is reported where it is needed.
template <typename Function>
Function ntdllFunction(const char *name)
{
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (!ntdll)
        return nullptr;
    return reinterpret_cast<Function>(reinterpret_cast<void *>(GetProcAddress(ntdll, name)));
}

[[noreturn]] void throwCategory(std::int32_t category, const char *message)
{
    throw WindowsTransactionJournalError(category, message);
}

bool isSeparator(char16_t c)
{
    return c == u'\\' || c == u'/';
}

// The handle as NtCreateFile gave it; refuseIdentity runs the identity
// refusals on it before it is handed out.
UniqueHandle openSingleComponent(HANDLE parent, std::u16string_view piece, ACCESS_MASK desiredAccess,
                                 ULONG shareAccess, ULONG createDisposition, ULONG createOptions,
                                 ULONG fileAttributes, PSECURITY_DESCRIPTOR securityDescriptor,
                                 NtCreateFileFunction ntCreateFile, const FileSystemSeams &seams,
                                 bool refuseIdentity = true)
{
    rt::requireSingleComponent(piece);
    if (piece.size() > kMaxComponentUnits)
        throwJournalWin32Error(ERROR_FILENAME_EXCED_RANGE, "relative path is too long");

    UNICODE_STRING name;
    name.Buffer = const_cast<PWSTR>(reinterpret_cast<const wchar_t *>(piece.data()));
    name.Length = static_cast<USHORT>(piece.size() * sizeof(wchar_t));
    name.MaximumLength = name.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, parent, securityDescriptor);
    IO_STATUS_BLOCK io{};
    HANDLE raw = nullptr;
    const LONG status = ntCreateFile(&raw, desiredAccess, &attributes, &io, nullptr, fileAttributes, shareAccess,
                                     createDisposition, createOptions | FILE_OPEN_REPARSE_POINT, nullptr, 0);
    if (status < 0)
        throwJournalWin32Error(ntStatusToWin32(status, ERROR_ACCESS_DENIED), "NtCreateFile relative open failed");
    UniqueHandle handle(raw);
    // A refused identity throws, and the handle closes as the error unwinds.
    if (refuseIdentity)
        queryFileIdentity(handle.get(), seams);
    return handle;
}

BOOL setFileInformation(const FileSystemSeams &seams, HANDLE handle, FILE_INFO_BY_HANDLE_CLASS informationClass,
                        void *buffer, DWORD size)
{
    if (seams.setFileInformationByHandle)
        return seams.setFileInformationByHandle(handle, informationClass, buffer, size);
    return SetFileInformationByHandle(handle, informationClass, buffer, size);
}

BOOL flushBuffers(const FileSystemSeams &seams, HANDLE handle)
{
    if (seams.flushFileBuffers)
        return seams.flushFileBuffers(handle);
    return FlushFileBuffers(handle);
}

DWORD systemFlushVolume(const std::wstring &devicePath)
{
    UniqueHandle volume(CreateFileW(devicePath.c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!volume)
        return GetLastError();
    if (!FlushFileBuffers(volume.get()))
        return GetLastError();
    return 0;
}

bool asciiLetter(wchar_t c)
{
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

} // namespace

bool systemIdentityInformation(HANDLE handle, FileIdentity &identity)
{
    FILE_ID_INFO idInfo{};
    FILE_STANDARD_INFO standardInfo{};
    FILE_ATTRIBUTE_TAG_INFO tagInfo{};
    if (!GetFileInformationByHandleEx(handle, FileIdInfo, &idInfo, sizeof idInfo)
        || !GetFileInformationByHandleEx(handle, FileStandardInfo, &standardInfo, sizeof standardInfo)
        || !GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tagInfo, sizeof tagInfo))
        return false;
    identity.volumeSerial = idInfo.VolumeSerialNumber;
    static_assert(sizeof idInfo.FileId.Identifier == 16);
    std::memcpy(identity.fileId.data(), idInfo.FileId.Identifier, 16);
    identity.attributes = tagInfo.FileAttributes;
    identity.numberOfLinks = standardInfo.NumberOfLinks;
    identity.directory = false;
    return true;
}

DWORD ntStatusToWin32(LONG status, DWORD fallback)
{
    const auto map = ntdllFunction<RtlNtStatusToDosErrorFunction>("RtlNtStatusToDosError");
    return map ? map(status) : fallback;
}

void throwJournalWin32Error(DWORD code, const char *message)
{
    WindowsTransactionJournalError error(rt::journalCategoryForWin32Code(code), message, code);
    // The mingw runtime clears the thread's last error while it raises the
    // first exception of a process (its exception machinery initialises on
    // first use). Raising and catching one exception beforehand makes the
    // value set below survive every real throw; callers inside this project
    // read win32Code() regardless.
    static const bool warmed = [] {
        try {
            throw 0;
        } catch (int) {
        }
        return true;
    }();
    (void)warmed;
    SetLastError(code);
    throw error;
}

UniqueHandle openRelative(HANDLE directory, std::u16string_view relativePath, ACCESS_MASK desiredAccess,
                          ULONG shareAccess, ULONG createDisposition, ULONG createOptions, ULONG fileAttributes,
                          PSECURITY_DESCRIPTOR securityDescriptor, const FileSystemSeams &seams)
{
    if (UniqueHandle::isEmptyHandle(directory) || relativePath.empty() || isSeparator(relativePath.front())
        || relativePath.find(u':') != std::u16string_view::npos)
        throwJournalWin32Error(ERROR_INVALID_NAME, "relative authority path rejected");

    const auto ntCreateFile = ntdllFunction<NtCreateFileFunction>("NtCreateFile");
    if (!ntCreateFile)
        throwJournalWin32Error(ERROR_PROC_NOT_FOUND, "NtCreateFile is unavailable");

    std::vector<std::u16string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= relativePath.size(); ++i) {
        if (i == relativePath.size() || isSeparator(relativePath[i])) {
            pieces.push_back(relativePath.substr(start, i - start));
            start = i + 1;
        }
    }

    UniqueHandle intermediate;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        HANDLE parent = intermediate ? intermediate.get() : directory;
        UniqueHandle next = openSingleComponent(parent, pieces[i], kIntermediateDirectoryAccess, kShareAll, FILE_OPEN,
                                                FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT,
                                                FILE_ATTRIBUTE_NORMAL, nullptr, ntCreateFile, seams);
        intermediate = std::move(next);
    }
    HANDLE parent = intermediate ? intermediate.get() : directory;
    return openSingleComponent(parent, pieces.back(), desiredAccess, shareAccess, createDisposition, createOptions,
                               fileAttributes, securityDescriptor, ntCreateFile, seams);
}

namespace {

// The identity as the system reports it, before the refusal rules.
FileIdentity reportedIdentity(HANDLE handle, const FileSystemSeams &seams)
{
    FileIdentity identity;
    const bool ok = seams.queryIdentityInformation ? seams.queryIdentityInformation(handle, identity)
                                                   : systemIdentityInformation(handle, identity);
    if (!ok)
        throwCategory(kJournalWin32Failure, "file identity query failed");
    identity.directory = (identity.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return identity;
}

void refuseMutationIdentity(const FileIdentity &identity)
{
    if (identity.attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        throwCategory(kJournalIdentityRefused, "reparse-point identity rejected");
    if (!identity.directory && identity.numberOfLinks != 1)
        throwCategory(kJournalIdentityRefused, "hard-linked mutation object rejected");
}

} // namespace

FileIdentity queryFileIdentity(HANDLE handle, const FileSystemSeams &seams)
{
    const FileIdentity identity = reportedIdentity(handle, seams);
    refuseMutationIdentity(identity);
    return identity;
}

bool relativeEntryExists(HANDLE directory, std::u16string_view name, const FileSystemSeams &seams)
{
    try {
        openRelative(directory, name, kExistsProbeAccess, kShareAll, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT,
                     FILE_ATTRIBUTE_NORMAL, nullptr, seams);
        return true;
    } catch (const WindowsTransactionJournalError &error) {
        if (error.win32Code() == ERROR_FILE_NOT_FOUND || error.win32Code() == ERROR_PATH_NOT_FOUND)
            return false;
        throw;
    }
}

std::string readRelativeFileBounded(HANDLE directory, std::u16string_view name, std::uint64_t limit,
                                    const FileSystemSeams &seams)
{
    UniqueHandle file = openRelative(directory, name, GENERIC_READ | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                     FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE,
                                     FILE_ATTRIBUTE_NORMAL, nullptr, seams);
    std::string bytes;
    char block[kReadBlock];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.get(), block, kReadBlock, &got, nullptr))
            throwCategory(kJournalInvalidInput, "relative file read failed");
        if (got == 0)
            break;
        if (std::uint64_t(bytes.size()) + got > limit)
            throwCategory(kJournalInvalidInput, "relative file exceeds size limit");
        bytes.append(block, got);
    }
    return bytes;
}

int compareFileContent(HANDLE handle, std::string_view expectedBinding) noexcept
{
    if (UniqueHandle::isEmptyHandle(handle) || !rt::isLowercaseUuidV4(expectedBinding))
        return kLockBindingUndecidable;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle, &size) || size.QuadPart != static_cast<LONGLONG>(expectedBinding.size()))
        return kLockBindingUndecidable;
    LARGE_INTEGER origin{};
    if (!SetFilePointerEx(handle, origin, nullptr, FILE_BEGIN))
        return kLockBindingUndecidable;
    char content[64];
    DWORD got = 0;
    if (!ReadFile(handle, content, static_cast<DWORD>(expectedBinding.size()), &got, nullptr)
        || got != expectedBinding.size())
        return kLockBindingUndecidable;
    const std::string_view actual(content, got);
    if (!rt::isLowercaseUuidV4(actual))
        return kLockBindingUndecidable;
    return actual == expectedBinding ? kLockBindingMatches : kLockBindingDiffers;
}

bool fileContentEquals(HANDLE handle, std::string_view expectedBinding) noexcept
{
    return compareFileContent(handle, expectedBinding) == kLockBindingMatches;
}

void deleteByHandle(HANDLE handle, const FileSystemSeams &seams)
{
    FILE_DISPOSITION_INFO_EX extended{};
    extended.Flags = FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS
        | FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE;
    if (setFileInformation(seams, handle, kFileDispositionInfoExClass, &extended, sizeof extended))
        return;
    const DWORD code = GetLastError();
    if (code != ERROR_INVALID_PARAMETER && code != ERROR_NOT_SUPPORTED)
        throwJournalWin32Error(code, "exact handle deletion failed");
    FILE_DISPOSITION_INFO classic{};
    classic.DeleteFile = TRUE;
    if (!setFileInformation(seams, handle, FileDispositionInfo, &classic, sizeof classic))
        throwJournalWin32Error(GetLastError(), "exact handle deletion fallback failed");
}

namespace {

// A name unique to this process and call, for the file that takes a link's
// place while the link is removed.
std::u16string linkPlaceholderName()
{
    static std::atomic<unsigned> counter{0};
    const std::wstring text = L".vornel-unlink-" + std::to_wstring(GetCurrentProcessId()) + L"-"
        + std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(counter++);
    return std::u16string(text.begin(), text.end());
}

// The final path of an open object, or "" when the system cannot give it.
std::wstring finalPathOf(HANDLE handle)
{
    // Asked for once per entry of a walk: a short buffer first, the length
    // the system reports when that is too short.
    std::wstring path(512, L'\0');
    DWORD length = GetFinalPathNameByHandleW(handle, path.data(), DWORD(path.size()), FILE_NAME_NORMALIZED);
    if (length >= path.size() && length < 32768) {
        path.assign(length + 1, L'\0');
        length = GetFinalPathNameByHandleW(handle, path.data(), DWORD(path.size()), FILE_NAME_NORMALIZED);
    }
    if (length == 0 || length >= path.size())
        return {};
    path.resize(length);
    return path;
}

// Whether an entry opened under a directory is that entry itself: its final
// path is the directory's with the entry's name. It is not when the system
// went through a link to reach it (Wine lists a link to a file as a plain
// file and opens its target). Paths that cannot be read prove nothing.
bool isListedEntry(const std::wstring &directoryPath, std::u16string_view name, HANDLE child)
{
    if (directoryPath.empty())
        return true;
    const std::wstring childPath = finalPathOf(child);
    if (childPath.empty())
        return true;
    std::wstring expected = directoryPath;
    if (expected.back() != L'\\')
        expected += L'\\';
    expected.append(asWide(name));
    return CompareStringOrdinal(childPath.data(), int(childPath.size()), expected.data(), int(expected.size()), TRUE)
        == CSTR_EQUAL;
}

// Removes the link called name in directory without entering or following
// it. child is the entry opened with FILE_OPEN_REPARSE_POINT: where the open
// stopped at the link (the handle itself reports the reparse point, as NTFS
// does for junctions, symbolic links and mount points), deleting the handle
// removes the link alone. Where the system went through the link all the
// same (a share whose server resolves its own junctions; Wine, whose links
// are host symbolic links), the handle is the link's target, which lies
// outside the tree and is never deleted or changed through it: a new empty
// file of this walk's own replaces the name, and that file is deleted. A
// link to a directory cannot be replaced so; it stays, and the walk stops.
void removeLinkEntry(HANDLE directory, std::u16string_view name, UniqueHandle &child, const FileIdentity &reported,
                     NtCreateFileFunction ntCreateFile, const FileSystemSeams &seams)
{
    if (reported.attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        deleteByHandle(child.get(), seams);
        return;
    }
    child.close();
    if (reported.directory)
        throwCategory(kJournalIdentityRefused, "directory link cannot be removed without following it");
    UniqueHandle placeholder = openSingleComponent(
        directory, linkPlaceholderName(), DELETE | SYNCHRONIZE | FILE_READ_ATTRIBUTES, 0, FILE_CREATE,
        FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, FILE_ATTRIBUTE_NORMAL, nullptr, ntCreateFile, seams);
    try {
        renameRelative(placeholder.get(), directory, name, true, seams);
    } catch (...) {
        try {
            deleteByHandle(placeholder.get(), seams);
        } catch (...) {
        }
        throw;
    }
    deleteByHandle(placeholder.get(), seams);
}

} // namespace

void deleteTreeByHandle(HANDLE handle, const FileSystemSeams &seams)
{
    const FileIdentity identity = queryFileIdentity(handle, seams);
    if (identity.directory) {
        const auto ntCreateFile = ntdllFunction<NtCreateFileFunction>("NtCreateFile");
        if (!ntCreateFile)
            throwJournalWin32Error(ERROR_PROC_NOT_FOUND, "NtCreateFile is unavailable");
        const std::wstring directoryPath = finalPathOf(handle);
        constexpr DWORD kBufferBytes = 65536;
        std::vector<std::uint64_t> storage(kBufferBytes / sizeof(std::uint64_t)); // entry alignment
        auto *buffer = reinterpret_cast<unsigned char *>(storage.data());
        BOOL ok = GetFileInformationByHandleEx(handle, FileIdBothDirectoryRestartInfo, buffer, kBufferBytes);
        while (ok) {
            std::size_t offset = 0;
            for (;;) {
                const auto *entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO *>(buffer + offset);
                const std::u16string_view name(reinterpret_cast<const char16_t *>(entry->FileName),
                                               entry->FileNameLength / sizeof(wchar_t));
                if (name != u"." && name != u"..") {
                    // Any one of the listing, the opened handle and its path
                    // may be the one that shows a link: the handle misses it
                    // when the system went through the link, and the listing
                    // when the entry was replaced after it was read, or when
                    // it lists a link to a file as the file (Wine).
                    UniqueHandle child = openSingleComponent(handle, name, kDeleteTreeAccess, kShareAll, FILE_OPEN,
                                                             FILE_SYNCHRONOUS_IO_NONALERT, FILE_ATTRIBUTE_NORMAL,
                                                             nullptr, ntCreateFile, seams, false);
                    const FileIdentity reported = reportedIdentity(child.get(), seams);
                    if (((entry->FileAttributes | reported.attributes) & FILE_ATTRIBUTE_REPARSE_POINT) != 0
                        || !isListedEntry(directoryPath, name, child.get())) {
                        removeLinkEntry(handle, name, child, reported, ntCreateFile, seams);
                    } else {
                        refuseMutationIdentity(reported);
                        deleteTreeByHandle(child.get(), seams);
                    }
                    child.close();
                }
                if (entry->NextEntryOffset == 0)
                    break;
                offset += entry->NextEntryOffset;
            }
            ok = GetFileInformationByHandleEx(handle, FileIdBothDirectoryInfo, buffer, kBufferBytes);
        }
        if (GetLastError() != ERROR_NO_MORE_FILES)
            throwCategory(kJournalWin32Failure, "relative directory enumeration failed");
    }
    deleteByHandle(handle, seams);
}

void deleteIdentifiedEntry(HANDLE directory, std::u16string_view name, const FileIdentity &expectedIdentity,
                           const FileSystemSeams &seams)
{
    UniqueHandle entry = openRelative(directory, name, kDeleteTreeAccess, kShareAll, FILE_OPEN,
                                      FILE_SYNCHRONOUS_IO_NONALERT, FILE_ATTRIBUTE_NORMAL, nullptr, seams);
    if (!rt::sameFileIdentity(queryFileIdentity(entry.get(), seams), expectedIdentity))
        throwCategory(kJournalInvalidInput, "backupIdentityMismatch");
    deleteTreeByHandle(entry.get(), seams);
    flushContainingDirectory(directory, seams);
    entry.close();
}

void renameRelative(HANDLE handle, HANDLE destinationDirectory, std::u16string_view newName, bool replaceExisting,
                    const FileSystemSeams &seams)
{
    rt::requireSingleComponent(newName);

    // The FILE_RENAME_INFORMATION layout of 64-bit Windows: a 32-bit field
    // (ReplaceIfExists in its first byte, or the Flags of the extended form),
    // the root directory handle at offset 8, the name length at 16 and the
    // name's units from 20; the record is 24 bytes plus the name.
    constexpr std::size_t kRootOffset = 8;
    constexpr std::size_t kLengthOffset = 16;
    constexpr std::size_t kNameOffset = 20;
    constexpr std::size_t kRecordHeader = 24;
    static_assert(sizeof(HANDLE) == 8, "the rename record layout is the 64-bit one");
    const ULONG nameBytes = static_cast<ULONG>(newName.size() * sizeof(char16_t));
    const ULONG recordLength = nameBytes + kRecordHeader;
    std::vector<std::uint64_t> storage((recordLength + 7) / 8, 0);
    auto *record = reinterpret_cast<unsigned char *>(storage.data());
    std::memcpy(record + kRootOffset, &destinationDirectory, sizeof destinationDirectory);
    std::memcpy(record + kLengthOffset, &nameBytes, sizeof nameBytes);
    std::memcpy(record + kNameOffset, newName.data(), nameBytes);

    NtSetInformationFileFunction ntSetInformationFile = nullptr;
    if (!seams.setInformationFile) {
        ntSetInformationFile = ntdllFunction<NtSetInformationFileFunction>("NtSetInformationFile");
        if (!ntSetInformationFile)
            throwCategory(kJournalWin32Failure, "NtSetInformationFile is unavailable");
    }
    const auto setInformation = [&](ULONG informationClass) -> LONG {
        if (seams.setInformationFile)
            return seams.setInformationFile(handle, record, recordLength, informationClass);
        IO_STATUS_BLOCK io{};
        return ntSetInformationFile(handle, &io, record, recordLength, informationClass);
    };

    for (unsigned attempt = 0; attempt < 8; ++attempt) {
        record[0] = replaceExisting ? 1 : 0;
        LONG status = setInformation(kFileRenameInformationClass);
        if (status >= 0)
            return;
        const auto map = ntdllFunction<RtlNtStatusToDosErrorFunction>("RtlNtStatusToDosError");
        if (map) {
            const DWORD code = map(status);
            if (code != ERROR_ACCESS_DENIED && code != ERROR_NOT_SUPPORTED && code != ERROR_INVALID_PARAMETER)
                throwJournalWin32Error(code, "handle-relative rename failed");
        }

        const std::uint32_t flags = replaceExisting ? 1u : 0u; // FILE_RENAME_REPLACE_IF_EXISTS
        std::memcpy(record, &flags, sizeof flags);
        status = setInformation(kFileRenameInformationExClass);
        if (status >= 0)
            return;
        const DWORD code = ntStatusToWin32(status, ERROR_ACCESS_DENIED);
        if ((code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION && code != ERROR_LOCK_VIOLATION)
            || attempt == 7)
            throwJournalWin32Error(code, "handle-relative rename extended fallback failed");
        const DWORD delay = std::min<DWORD>(100u << attempt, 1000u);
        if (seams.sleep)
            seams.sleep(delay);
        else
            Sleep(delay);
    }
}

void flushContainingDirectory(HANDLE directory, const FileSystemSeams &seams)
{
    if (flushBuffers(seams, directory))
        return;
    const DWORD code = GetLastError();
    if (code == ERROR_INVALID_FUNCTION || code == ERROR_ACCESS_DENIED || code == ERROR_INVALID_HANDLE
        || code == ERROR_NOT_SUPPORTED)
        return;
    throwJournalWin32Error(code, "containing directory flush failed");
}

std::wstring volumeDeviceForFinalPath(std::wstring_view finalPath)
{
    if (finalPath.size() < 7 || finalPath.substr(0, 4) != L"\\\\?\\" || !asciiLetter(finalPath[4])
        || finalPath[5] != L':' || finalPath[6] != L'\\')
        return {};
    return std::wstring(L"\\\\.\\") + finalPath[4] + L':';
}

void volumeDurabilityBarrier(HANDLE directory, const FileSystemSeams &seams)
{
    if (UniqueHandle::isEmptyHandle(directory))
        throwCategory(kJournalWin32Failure, "volume durability barrier directory is invalid");
    const DWORD required = GetFinalPathNameByHandleW(directory, nullptr, 0, 0);
    if (required < 1 || required > 32768)
        throwCategory(kJournalWin32Failure, "volume durability barrier path is unavailable");
    std::wstring path(required, L'\0');
    const DWORD length = GetFinalPathNameByHandleW(directory, path.data(), required, 0);
    if (length == 0 || length >= required)
        throwCategory(kJournalWin32Failure, "volume durability barrier path changed");
    path.resize(length);
    const std::wstring device = volumeDeviceForFinalPath(path);
    if (device.empty())
        throwCategory(kJournalWin32Failure, "volume durability barrier requires a local drive path");
    const DWORD code = seams.flushVolume ? seams.flushVolume(device) : systemFlushVolume(device);
    if (code != 0)
        throwCategory(kJournalWin32Failure, "volume durability barrier failed");
}

void writeTransactionLockBinding(HANDLE lockHandle, std::string_view transactionId, const FileSystemSeams &seams)
{
    if (UniqueHandle::isEmptyHandle(lockHandle) || !rt::isLowercaseUuidV4(transactionId))
        throwCategory(kJournalInvalidInput, "transaction lock binding is invalid");
    LARGE_INTEGER origin{};
    DWORD written = 0;
    if (!SetFilePointerEx(lockHandle, origin, nullptr, FILE_BEGIN)
        || !WriteFile(lockHandle, transactionId.data(), static_cast<DWORD>(transactionId.size()), &written, nullptr)
        || written != transactionId.size() || !SetEndOfFile(lockHandle) || !flushBuffers(seams, lockHandle))
        throwCategory(kJournalWin32Failure, "transaction lock binding flush failed");
}

} // namespace vornel::windows
