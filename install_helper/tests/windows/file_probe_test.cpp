// One probe per Win32 or NT facility the file operations and the journal rely
// on, so that a gap in Wine or in the installed headers shows up as one named
// failing test. Where Wine is known to answer differently from Windows, the
// probe accepts exactly Windows' answer or Wine's measured one and records
// which it saw.

#include "tests/windows/file_test_support.h"
#include "windows/files/handle_relative_files.h"

#include <winternl.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

using namespace vornel::windows;
using vornel::windows::test::TempDirectory;

namespace {

using NtSetInformationFileFunction = LONG(NTAPI *)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, ULONG);

// ntdll is mapped into every Windows process, so its module handle is there without loading
// anything. The result is null when the export does not exist.
void *ntdll(const char *name)
{
    return reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), name));
}

// The default access includes DELETE, which renaming or deleting through the handle requires.
// Sharing everything lets a test open the file again or link it while this handle is open.
UniqueHandle createFile(const std::wstring &path, DWORD access = GENERIC_READ | GENERIC_WRITE | DELETE)
{
    return UniqueHandle(CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// NtSetInformationFile with a FILE_RENAME_INFORMATION built from the system
// header, to cross-check the layout the helper writes by hand.
LONG renameThroughHeader(HANDLE file, HANDLE root, const std::wstring &name, ULONG informationClass, ULONG flags)
{
    // The struct's size already includes the first character and padding, so the buffer is
    // slightly larger than needed: 24 + 10 = 34 bytes for "moved", where 20 + 10 are used.
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFORMATION) + name.size() * sizeof(wchar_t));
    auto *info = reinterpret_cast<FILE_RENAME_INFORMATION *>(buffer.data());
    // Copied over the first four bytes instead of set through a member, so the code does not
    // depend on how the header declares that field.
    std::memcpy(info, &flags, sizeof flags);
    // With a root directory given, the name is taken relative to that handle and not as a full
    // path.
    info->RootDirectory = root;
    // The length is in bytes and the name has no terminator, so "moved" counts as 10.
    info->FileNameLength = ULONG(name.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, name.data(), info->FileNameLength);
    IO_STATUS_BLOCK io{};
    const auto call = reinterpret_cast<NtSetInformationFileFunction>(ntdll("NtSetInformationFile"));
    return call(file, &io, info, ULONG(buffer.size()), informationClass);
}

} // namespace

// The checks run at compile time, so a mismatch stops the build instead of failing a test.
// RootDirectory at offset 8 implies 8-byte handles, so the rename layout holds for 64-bit builds.
TEST(FileProbe, HeaderLayoutsAndClassValues)
{
    static_assert(sizeof(FILE_DISPOSITION_INFO_EX) == 4);
    static_assert(sizeof(FILE_ID_INFO) == 24);
    static_assert(sizeof(FILE_RENAME_INFORMATION) == 24);
    static_assert(offsetof(FILE_RENAME_INFORMATION, RootDirectory) == 8);
    // The name starts at 20 although the struct is 24 bytes long; the difference is one character
    // and padding. Buffer arithmetic has to start from this offset to be exact.
    static_assert(offsetof(FILE_RENAME_INFORMATION, FileNameLength) == 16);
    static_assert(offsetof(FILE_RENAME_INFORMATION, FileName) == 20);
    static_assert(offsetof(FILE_ID_BOTH_DIR_INFO, FileName) == 104);
    static_assert(FileStandardInfo == 1 && FileDispositionInfo == 4 && FileAttributeTagInfo == 9);
    static_assert(FileIdBothDirectoryInfo == 10 && FileIdBothDirectoryRestartInfo == 11 && FileIdInfo == 18);
    static_assert(int(kFileDispositionInfoExClass) == 21);
    static_assert(FILE_DISPOSITION_FLAG_DELETE == 1 && FILE_DISPOSITION_FLAG_POSIX_SEMANTICS == 2
                  && FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE == 0x10);
    static_assert(FILE_OPEN_REPARSE_POINT == 0x200000 && OBJ_CASE_INSENSITIVE == 0x40);
    SUCCEED();
}

TEST(FileProbe, NtdllExportsResolve)
{
    EXPECT_NE(ntdll("NtCreateFile"), nullptr);
    EXPECT_NE(ntdll("NtSetInformationFile"), nullptr);
    EXPECT_NE(ntdll("RtlNtStatusToDosError"), nullptr);
}

TEST(FileProbe, RtlNtStatusToDosErrorMapsTheStatusesInUse)
{
    // The statuses have their top bit set and do not fit a signed LONG as written, so the table
    // holds them unsigned and the call casts them.
    const struct {
        ULONG status;
        DWORD code;
    } cases[] = {
        {0xC0000034, ERROR_FILE_NOT_FOUND},    // STATUS_OBJECT_NAME_NOT_FOUND
        {0xC000003A, ERROR_PATH_NOT_FOUND},    // STATUS_OBJECT_PATH_NOT_FOUND
        {0xC0000035, ERROR_ALREADY_EXISTS},    // STATUS_OBJECT_NAME_COLLISION
        {0xC0000022, ERROR_ACCESS_DENIED},     // STATUS_ACCESS_DENIED
        {0xC0000043, ERROR_SHARING_VIOLATION}, // STATUS_SHARING_VIOLATION
        {0xC0000054, ERROR_LOCK_VIOLATION},    // STATUS_FILE_LOCK_CONFLICT
        {0xC00000BB, ERROR_NOT_SUPPORTED},     // STATUS_NOT_SUPPORTED
        {0xC000000D, ERROR_INVALID_PARAMETER}, // STATUS_INVALID_PARAMETER
    };
    for (const auto &c : cases)
        EXPECT_EQ(ntStatusToWin32(LONG(c.status), 0), c.code) << std::hex << c.status;
}

TEST(FileProbe, NtCreateFileOpensRelativeToADirectoryHandle)
{
    TempDirectory dir;
    // FILE_SYNCHRONOUS_IO_NONALERT requires SYNCHRONIZE in the access mask, or NtCreateFile
    // rejects the parameters. FILE_CREATE fails on an existing name, so success means that this
    // call made the file.
    UniqueHandle file = openRelative(dir.handle(), u"probe.bin", GENERIC_WRITE | SYNCHRONIZE, kShareAll, FILE_CREATE,
                                     FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, FILE_ATTRIBUTE_NORMAL,
                                     nullptr);
    EXPECT_TRUE(file.valid());
    // Looks the file up through its full path, which confirms that the relative name landed in
    // this directory.
    EXPECT_TRUE(dir.exists(u"probe.bin"));
}

TEST(FileProbe, IdentityQueriesAnswer)
{
    TempDirectory dir;
    UniqueHandle file = createFile(dir.pathOf(u"f"));
    FILE_ID_INFO id{};
    FILE_STANDARD_INFO standard{};
    FILE_ATTRIBUTE_TAG_INFO tag{};
    ASSERT_TRUE(GetFileInformationByHandleEx(file.get(), FileIdInfo, &id, sizeof id)) << GetLastError();
    ASSERT_TRUE(GetFileInformationByHandleEx(file.get(), FileStandardInfo, &standard, sizeof standard));
    ASSERT_TRUE(GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof tag));
    // An all-zero id could not tell two files apart, so a query that succeeds but leaves the id
    // empty also fails the probe.
    const FILE_ID_128 zero{};
    EXPECT_NE(std::memcmp(&id.FileId, &zero, sizeof zero), 0);
    EXPECT_EQ(standard.NumberOfLinks, 1u);
    EXPECT_EQ(tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
}

TEST(FileProbe, CreateHardLinkWorks)
{
    TempDirectory dir;
    createFile(dir.pathOf(u"a")).close();
    ASSERT_TRUE(CreateHardLinkW(dir.pathOf(u"b").c_str(), dir.pathOf(u"a").c_str(), nullptr)) << GetLastError();
    // CREATE_ALWAYS empties an existing file but keeps the file itself and its links, so the count
    // below still covers both names.
    UniqueHandle file = createFile(dir.pathOf(u"a"), GENERIC_READ);
    FILE_STANDARD_INFO standard{};
    ASSERT_TRUE(GetFileInformationByHandleEx(file.get(), FileStandardInfo, &standard, sizeof standard));
    EXPECT_EQ(standard.NumberOfLinks, 2u);
}

TEST(FileProbe, DirectoryEnumerationByHandle)
{
    TempDirectory dir;
    createFile(dir.pathOf(u"one")).close();
    // The entries contain 64-bit fields and are read in place, so the buffer needs 8-byte
    // alignment.
    alignas(8) unsigned char buffer[65536];
    // The restart class begins the listing anew whatever was read through this handle before; the
    // plain class further down continues from where the last call stopped.
    ASSERT_TRUE(GetFileInformationByHandleEx(dir.handle(), FileIdBothDirectoryRestartInfo, buffer, sizeof buffer))
        << GetLastError();
    bool sawOne = false;
    for (std::size_t offset = 0;;) {
        const auto *entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO *>(buffer + offset);
        // FileNameLength counts bytes and the name has no terminator, so it is halved to get
        // characters. The listing also holds "." and "..", hence a search instead of a check of
        // the first entry.
        sawOne |= std::wstring_view(entry->FileName, entry->FileNameLength / 2) == L"one";
        // Offsets are relative to the current entry, and 0 marks the last one.
        if (!entry->NextEntryOffset)
            break;
        offset += entry->NextEntryOffset;
    }
    EXPECT_TRUE(sawOne);
    // The first call took in the whole small directory, so continuing has to report the end of the
    // listing. An enumeration loop needs this exact code to tell the end from a failure.
    EXPECT_FALSE(GetFileInformationByHandleEx(dir.handle(), FileIdBothDirectoryInfo, buffer, sizeof buffer));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_FILES));
}

TEST(FileProbe, DispositionClasses)
{
    TempDirectory dir;
    {
        UniqueHandle file = createFile(dir.pathOf(u"ex"));
        FILE_DISPOSITION_INFO_EX ex{FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS
                                    | FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE};
        const BOOL ok = SetFileInformationByHandle(file.get(), kFileDispositionInfoExClass, &ex, sizeof ex);
        // Read at once, since a later call could overwrite the thread's last error.
        const DWORD code = ok ? 0 : GetLastError();
        RecordProperty("FileDispositionInfoEx", int(code));
        EXPECT_TRUE(ok || code == ERROR_INVALID_PARAMETER) << code; // Wine 8 answers 87
    }
    UniqueHandle file = createFile(dir.pathOf(u"classic"));
    FILE_DISPOSITION_INFO classic{TRUE};
    ASSERT_TRUE(SetFileInformationByHandle(file.get(), FileDispositionInfo, &classic, sizeof classic));
    // The classic class marks the file for deletion, and the name goes when the last handle
    // closes. The check below therefore has to come after the close.
    file.close();
    EXPECT_FALSE(dir.exists(u"classic"));
}

TEST(FileProbe, RenameClasses)
{
    TempDirectory dir;
    dir.makeDirectory(u"dest");
    UniqueHandle dest = vornel::windows::test::openDirectoryForTest(dir.pathOf(u"dest"));
    UniqueHandle file = createFile(dir.pathOf(u"src"));
    // Status 0 is success. The handle keeps following the file, so the second rename below starts
    // from dest\moved.
    EXPECT_EQ(renameThroughHeader(file.get(), dest.get(), L"moved", kFileRenameInformationClass, 0), 0);
    EXPECT_TRUE(dir.exists(u"dest\\moved"));

    // Flag 1 asks the extended class to replace an existing target. Nothing is called "again", so
    // the probe tests whether the class is accepted and not the replacement.
    const LONG status = renameThroughHeader(file.get(), dest.get(), L"again", kFileRenameInformationExClass, 1);
    RecordProperty("FileRenameInformationEx", int(ntStatusToWin32(status, 0)));
    // Wine 8 does not implement the extended class (ERROR_INVALID_FUNCTION).
    EXPECT_TRUE(status == 0 || ntStatusToWin32(status, 0) == ERROR_INVALID_FUNCTION) << std::hex << status;
}

TEST(FileProbe, FlushesAnswer)
{
    TempDirectory dir;
    UniqueHandle file = createFile(dir.pathOf(u"f"));
    EXPECT_TRUE(FlushFileBuffers(file.get())) << GetLastError();
    // Flushing a directory handle may be refused, so the listed codes pass too and the one seen is
    // recorded. Flushing the plain file above has to succeed.
    const BOOL directory = FlushFileBuffers(dir.handle());
    const DWORD code = directory ? 0 : GetLastError();
    RecordProperty("DirectoryFlush", int(code));
    EXPECT_TRUE(directory || code == ERROR_INVALID_FUNCTION || code == ERROR_ACCESS_DENIED
                || code == ERROR_INVALID_HANDLE || code == ERROR_NOT_SUPPORTED)
        << code;
}

TEST(FileProbe, FinalPathIsADrivePath)
{
    TempDirectory dir;
    wchar_t path[32768];
    const DWORD n = GetFinalPathNameByHandleW(dir.handle(), path, 32768, 0);
    ASSERT_GT(n, 0u);
    EXPECT_FALSE(volumeDeviceForFinalPath(std::wstring_view(path, n)).empty()) << std::wstring(path, n).c_str();
}

TEST(FileProbe, VolumeDeviceOpen)
{
    TempDirectory dir;
    wchar_t path[32768];
    const DWORD n = GetFinalPathNameByHandleW(dir.handle(), path, 32768, 0);
    const std::wstring device = volumeDeviceForFinalPath(std::wstring_view(path, n));
    // A mounted volume is in use by others, so the open has to share both reading and writing.
    UniqueHandle volume(CreateFileW(device.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, 0, nullptr));
    const DWORD code = volume ? 0 : GetLastError();
    RecordProperty("VolumeDeviceOpen", int(code));
    if (volume) {
        // The flush result is recorded but not asserted; the open alone decides whether the probe
        // passes.
        const BOOL flushed = FlushFileBuffers(volume.get());
        RecordProperty("VolumeDeviceFlush", int(flushed ? 0 : GetLastError()));
    }
    // Needs administrative rights on Windows; Wine refuses it to everyone.
    EXPECT_TRUE(volume.valid() || code == ERROR_ACCESS_DENIED || code == ERROR_FILE_NOT_FOUND
                || code == ERROR_PATH_NOT_FOUND)
        << code;
}
