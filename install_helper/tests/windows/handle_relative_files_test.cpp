/*
 * Tests the handle-relative file operations on real temporary directories: opening, existence
 * checks, bounded reads, lock bindings, deletion, renaming and flushing. Failing operations run
 * through refusalOf, which turns a journal exception into a plain record so that message, category
 * and Win32 code can be compared, with "<no error>" standing for success. Where the platform
 * cannot produce an answer on demand, a FileSystemSeams object replaces single system calls with
 * lambdas that record their arguments and return chosen results. Handles that operate on a file or
 * tree are mostly held in inner scopes, so that they are closed before the test looks at what is
 * left on disk.
 */
#include "tests/windows/file_test_support.h"
#include "windows/files/handle_relative_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

using namespace vornel::windows;
using vornel::runtime::internal::kJournalBusy;
using vornel::runtime::internal::kJournalIdentityRefused;
using vornel::runtime::internal::kJournalInvalidInput;
using vornel::runtime::internal::kJournalWin32Failure;
using vornel::windows::test::TempDirectory;

namespace {

// Shared by the open and rename tests, which expect the same text for a bad name component.
constexpr const char *kNotOneComponent = "alternateDataStreamRejected: expected one Windows path component";
// A lowercase version 4 UUID, the form the lock binding accepts. LockBinding derives its refused
// uppercase variant from this value, so it has to contain letters.
const std::string kLockId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The defaults describe an operation that did not throw: category -1 and code 0. Tables of
// expected results use the same pair beside "<no error>".
struct Refusal {
    std::string message;
    std::int32_t category = -1;
    std::uint32_t code = 0;
};

// Runs the operation and copies what the exception carries, because the exception object does not
// outlive its handler. Only the journal error type is caught; another exception type leaves this
// function and fails the calling test. When nothing is thrown, the message is "<no error>" and the
// other two fields keep their defaults.
Refusal refusalOf(const std::function<void()> &operation)
{
    try {
        operation();
    } catch (const WindowsTransactionJournalError &e) {
        return {e.what(), e.category(), e.win32Code()};
    }
    return {"<no error>"};
}

// Opens an existing entry, file or directory alike, with the access the deletion functions are
// given in these tests. No FILE_NON_DIRECTORY_FILE option is passed, so a tree root can be opened
// the same way as a file.
UniqueHandle openForDelete(HANDLE directory, std::u16string_view name, const FileSystemSeams &seams = {})
{
    return openRelative(directory, name, kDeleteTreeAccess, kShareAll, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT,
                        FILE_ATTRIBUTE_NORMAL, nullptr, seams);
}

// FILE_CREATE makes the call fail when the name exists, so a returned handle belongs to a new,
// empty file. DELETE access is requested because the callers go on to delete or rename through the
// handle, and SYNCHRONIZE is required by the synchronous I/O option.
UniqueHandle createRelativeFile(HANDLE directory, std::u16string_view name)
{
    return openRelative(directory, name, GENERIC_READ | GENERIC_WRITE | DELETE | SYNCHRONIZE, kShareAll, FILE_CREATE,
                        FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::wstring finalPath(HANDLE handle)
{
    wchar_t buffer[32768];
    const DWORD n = GetFinalPathNameByHandleW(handle, buffer, 32768, 0);
    return std::wstring(buffer, n);
}

// The size is compared first because the subtraction is unsigned and would wrap for a text shorter
// than the tail. The comparison is case-sensitive.
bool endsWith(const std::wstring &text, std::wstring_view tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Wine cannot create reparse points, so their refusal is reached by reporting
// the reparse attribute for every object whose final path ends in "link".
FileSystemSeams reparsePointsNamedLink()
{
    return vornel::windows::test::adjustedIdentities([](const std::wstring &path, auto &identity) {
        if (endsWith(path, L"link"))
            identity.attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    });
}

} // namespace

// Follows two event handles through move assignment, self-move, release and destruction, asking
// the system after the steps that matter whether each handle is still open.
TEST(UniqueHandle, OwnsExactlyOneHandle)
{
    // GetHandleInformation fails for a handle that is not open, so its result tells whether the
    // owner has closed it.
    auto isOpen = [](HANDLE h) {
        DWORD flags = 0;
        return GetHandleInformation(h, &flags) != 0;
    };
    HANDLE first = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE second = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    {
        UniqueHandle a(first);
        UniqueHandle b(second);
        a = std::move(b); // closes first, takes second
        // This is checked before anything else opens a handle, since Windows may reuse the value
        // of a closed handle for a new object.
        EXPECT_FALSE(isOpen(first));
        EXPECT_EQ(a.get(), second);
        EXPECT_EQ(b.get(), INVALID_HANDLE_VALUE);
        // Self-move must keep the handle. An assignment that closed the current handle before
        // looking at its source would close the very handle it is about to keep.
        a = std::move(a);
        EXPECT_TRUE(isOpen(second));
        // After release the raw handle is the test's to close. It stays open while the emptied
        // owner is closed, and is then given back so that the end of the scope closes it.
        HANDLE released = a.release();
        EXPECT_EQ(a.get(), INVALID_HANDLE_VALUE);
        a.close(); // empty: nothing to close
        EXPECT_TRUE(isOpen(released));
        a = UniqueHandle(released);
    }
    EXPECT_FALSE(isOpen(second));
    // Both null and INVALID_HANDLE_VALUE count as empty, because Windows calls differ in which of
    // the two they return on failure.
    EXPECT_FALSE(UniqueHandle(nullptr).valid());
    EXPECT_FALSE(UniqueHandle().valid());
}

// Checks how a Win32 code is sorted into a journal category: the busy and identity-refused
// categories have their own codes, while 5 and 2 fall into the general failure category. The code
// itself must come through unchanged in the exception and in the thread's last error.
TEST(ThrowJournalWin32Error, SetsCategoryCodeAndLastError)
{
    const struct {
        DWORD code;
        std::int32_t category;
    } cases[] = {{32, kJournalBusy},           {33, kJournalBusy},
                 {1920, kJournalIdentityRefused}, {4393, kJournalIdentityRefused},
                 {4394, kJournalIdentityRefused}, {5, kJournalWin32Failure},
                 {2, kJournalWin32Failure}};
    for (const auto &c : cases) {
        try {
            throwJournalWin32Error(c.code, "some failure");
        } catch (const WindowsTransactionJournalError &e) {
            // Read before the expectations run, since other calls made in between could overwrite
            // the thread's last error.
            const DWORD lastError = GetLastError();
            EXPECT_STREQ(e.what(), "some failure");
            EXPECT_EQ(e.category(), c.category) << c.code;
            EXPECT_EQ(e.win32Code(), c.code);
            EXPECT_EQ(lastError, c.code);
        }
    }
}

// The mingw runtime clears the thread's last error while it raises the first
// exception of a process. The check runs in a child process of its own so
// that it really is the first throw there: both the carried code and the
// thread's last error must hold the code.
TEST(ThrowJournalWin32Error, DISABLED_FirstThrowInThisProcess)
{
    // The exit code is this test's only result for the parent process. 0 means the exception and
    // the last error both hold the code, 7 means the exception was right but the last error was
    // not, and 1 covers a wrong code or category. The DISABLED_ prefix keeps it out of ordinary
    // runs, where ExitProcess would end the whole test program.
    try {
        throwJournalWin32Error(ERROR_SHARING_VIOLATION, "first");
    } catch (const WindowsTransactionJournalError &e) {
        RecordProperty("lastErrorAfterFirstThrow", int(GetLastError()));
        const DWORD lastError = GetLastError();
        if (e.win32Code() == ERROR_SHARING_VIOLATION && e.category() == kJournalBusy)
            ExitProcess(lastError == ERROR_SHARING_VIOLATION ? 0 : 7);
    }
    ExitProcess(1);
}

// Starts this same executable again with a filter that selects only the disabled test above, then
// reads the verdict from the child's exit code.
TEST(ThrowJournalWin32Error, FirstThrowInAFreshProcessCarriesTheCode)
{
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    // The program path is quoted because it may contain spaces, which would otherwise split it
    // into several arguments. Without the flag for disabled tests the filter alone would not run
    // the child test.
    std::wstring command = L"\"" + std::wstring(self)
        + L"\" --gtest_also_run_disabled_tests --gtest_filter=ThrowJournalWin32Error.DISABLED_FirstThrowInThisProcess";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // CreateProcessW may write into its command line buffer, so it gets the string's own
    // modifiable storage and not a constant.
    ASSERT_TRUE(CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process));
    // CreateProcessW returns two handles that the caller must close. Wrapping both at once closes
    // them even if the assertion on the wait leaves the test early.
    UniqueHandle processHandle(process.hProcess);
    UniqueHandle threadHandle(process.hThread);
    // A child that hangs fails the test after 60 seconds, where an unlimited wait would block the
    // whole run.
    ASSERT_EQ(WaitForSingleObject(process.hProcess, 60000), WAIT_OBJECT_0);
    // Starts at a value the child does not use, so a failed query cannot be mistaken for exit code
    // 0.
    DWORD exitCode = 99;
    GetExitCodeProcess(process.hProcess, &exitCode);
    EXPECT_EQ(exitCode, 0u);
}

// Walks a path of several components with backslashes, forward slashes and different letter case.
// All three spellings must lead to the same object, which is checked through the final path and so
// through the name stored on disk.
TEST(OpenRelative, OpensEachComponentUnderTheOneBefore)
{
    TempDirectory dir;
    dir.makeDirectory(u"sub\\inner");
    dir.write(u"sub\\inner\\file.txt", "content");
    for (const std::u16string path : {u"sub\\inner\\file.txt", u"sub/inner/file.txt", u"SUB\\Inner\\FILE.TXT"}) {
        UniqueHandle file = openRelative(dir.handle(), path, GENERIC_READ | SYNCHRONIZE, kShareAll, FILE_OPEN,
                                         FILE_SYNCHRONOUS_IO_NONALERT, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_TRUE(endsWith(finalPath(file.get()), L"\\sub\\inner\\file.txt"));
    }
    UniqueHandle created = createRelativeFile(dir.handle(), u"sub\\new.bin");
    EXPECT_TRUE(dir.exists(u"sub\\new.bin"));
    // The first handle is still open here, but the refusal comes from the name being taken:
    // FILE_CREATE does not open an existing file.
    EXPECT_EQ(refusalOf([&] { createRelativeFile(dir.handle(), u"sub\\new.bin"); }).code, DWORD(ERROR_ALREADY_EXISTS));
}

// Separates two kinds of bad path. Empty, rooted and colon-carrying paths are refused as a whole
// with ERROR_INVALID_NAME, while a bad single component is invalid input with code 0. The last row
// is a well-formed path to a missing name, which does reach NtCreateFile and shows its error for
// contrast.
TEST(OpenRelative, RefusesPathsBeforeAnySystemCall)
{
    TempDirectory dir;
    dir.makeDirectory(u"sub");
    // Two rows deserve a note. "sub\..\sub" would end inside the directory, yet a ".." component
    // is refused whatever it resolves to. The long path has 32768 UTF-16 units, or 65536 bytes,
    // one more than the 16-bit byte length of a native Unicode string can express.
    const struct {
        std::u16string path;
        std::string message;
        std::int32_t category;
        std::uint32_t code;
    } cases[] = {
        {u"", "relative authority path rejected", kJournalWin32Failure, ERROR_INVALID_NAME},
        {u"\\sub", "relative authority path rejected", kJournalWin32Failure, ERROR_INVALID_NAME},
        {u"/sub", "relative authority path rejected", kJournalWin32Failure, ERROR_INVALID_NAME},
        {u"C:sub", "relative authority path rejected", kJournalWin32Failure, ERROR_INVALID_NAME},
        {u"sub\\file:stream", "relative authority path rejected", kJournalWin32Failure, ERROR_INVALID_NAME},
        {u"sub\\\\file", kNotOneComponent, kJournalInvalidInput, 0},
        {u"sub\\", kNotOneComponent, kJournalInvalidInput, 0},
        {u"sub\\..\\sub", kNotOneComponent, kJournalInvalidInput, 0},
        {u"file.", kNotOneComponent, kJournalInvalidInput, 0},
        {u"file ", kNotOneComponent, kJournalInvalidInput, 0},
        {u"fi?e", kNotOneComponent, kJournalInvalidInput, 0},
        {u"fi*e", kNotOneComponent, kJournalInvalidInput, 0},
        {std::u16string(32768, u'a'), "relative path is too long", kJournalWin32Failure, ERROR_FILENAME_EXCED_RANGE},
        {u"missing", "NtCreateFile relative open failed", kJournalWin32Failure, ERROR_FILE_NOT_FOUND},
    };
    for (const auto &c : cases) {
        const Refusal r = refusalOf([&] {
            openRelative(dir.handle(), c.path, GENERIC_READ | SYNCHRONIZE, kShareAll, FILE_OPEN,
                         FILE_SYNCHRONOUS_IO_NONALERT, FILE_ATTRIBUTE_NORMAL, nullptr);
        });
        // Prints at most 20 characters of the path, so that a failure in the 32768-character row
        // does not flood the output.
        EXPECT_EQ(r.message, c.message) << std::string(c.path.begin(), c.path.begin() + std::min<size_t>(c.path.size(), 20));
        EXPECT_EQ(r.category, c.category) << r.message;
        EXPECT_EQ(r.code, c.code) << r.message;
    }
    // A valid relative path does not help without a directory handle to start from; the refusal
    // has the same message as for a bad path.
    const Refusal noDirectory = refusalOf([&] {
        openRelative(INVALID_HANDLE_VALUE, u"sub", GENERIC_READ, kShareAll, FILE_OPEN, 0, 0, nullptr);
    });
    EXPECT_EQ(noDirectory.message, "relative authority path rejected");
}

// A file with more than one hard link can be reached under a name outside the directory, so
// changing it would affect that name too. The link count is not applied to directories, since some
// file systems count each subdirectory as a link to its parent.
TEST(OpenRelative, RefusesHardLinkedFilesButNotDirectories)
{
    TempDirectory dir;
    dir.write(u"a", "x");
    // Afterwards "a" and "b" are two names for one file with a link count of 2, so both must be
    // refused, whichever was made first.
    ASSERT_TRUE(CreateHardLinkW(dir.pathOf(u"b").c_str(), dir.pathOf(u"a").c_str(), nullptr));
    dir.makeDirectory(u"parent\\child1");
    dir.makeDirectory(u"parent\\child2"); // several links on the host file system

    for (const std::u16string name : {u"a", u"b"}) {
        const Refusal r = refusalOf([&] { openForDelete(dir.handle(), name); });
        EXPECT_EQ(r.message, "hard-linked mutation object rejected");
        EXPECT_EQ(r.category, kJournalIdentityRefused);
        // The existence check also refuses such a file and does not just answer true.
        EXPECT_EQ(refusalOf([&] { relativeEntryExists(dir.handle(), name); }).category, kJournalIdentityRefused);
    }
    EXPECT_TRUE(openForDelete(dir.handle(), u"parent").valid());
    EXPECT_TRUE(relativeEntryExists(dir.handle(), u"parent\\child1"));
    EXPECT_EQ(refusalOf([&] { readRelativeFileBounded(dir.handle(), u"a", 100); }).message,
              "hard-linked mutation object rejected");
}

// Covers a link as the final component and as an earlier one, then a failing identity query.
TEST(OpenRelative, RefusesReparsePointsAnywhereOnThePath)
{
    TempDirectory dir;
    dir.makeDirectory(u"dirlink\\inner");
    dir.write(u"filelink", "x");
    const FileSystemSeams seams = reparsePointsNamedLink();
    // The last path shows that intermediate components are checked as well: "inner" does not end
    // in "link" and would pass by itself, but "dirlink" before it is refused.
    for (const std::u16string path : {u"filelink", u"dirlink", u"dirlink\\inner"}) {
        const Refusal r = refusalOf([&] { openForDelete(dir.handle(), path, seams); });
        EXPECT_EQ(r.message, "reparse-point identity rejected");
        EXPECT_EQ(r.category, kJournalIdentityRefused);
        EXPECT_EQ(refusalOf([&] { relativeEntryExists(dir.handle(), path, seams); }).message,
                  "reparse-point identity rejected");
    }

    // An identity that cannot be read must stop the open with an error of its own. Treating it as
    // an ordinary object would let a link through unnoticed.
    FileSystemSeams failing;
    failing.queryIdentityInformation = [](HANDLE, vornel::runtime::internal::FileIdentity &) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return false;
    };
    const Refusal r = refusalOf([&] { openForDelete(dir.handle(), u"filelink", failing); });
    EXPECT_EQ(r.message, "file identity query failed");
    EXPECT_EQ(r.category, kJournalWin32Failure);
}

// A missing entry and a missing parent directory both mean false. Anything else that prevents an
// answer is raised, so a caller cannot take a malformed name or a blocked path for an absent file.
TEST(RelativeEntryExists, FalseOnlyForMissingNames)
{
    TempDirectory dir;
    dir.makeDirectory(u"sub");
    dir.write(u"sub\\f", "x");
    EXPECT_TRUE(relativeEntryExists(dir.handle(), u"sub"));
    EXPECT_TRUE(relativeEntryExists(dir.handle(), u"sub\\f"));
    EXPECT_FALSE(relativeEntryExists(dir.handle(), u"missing"));
    EXPECT_FALSE(relativeEntryExists(dir.handle(), u"missing\\f"));
    EXPECT_EQ(refusalOf([&] { relativeEntryExists(dir.handle(), u"bad:name"); }).code, DWORD(ERROR_INVALID_NAME));

    // A path that exists up to a file it cannot pass through.
    const Refusal throughFile = refusalOf([&] { relativeEntryExists(dir.handle(), u"sub\\f\\x"); });
    EXPECT_EQ(throughFile.message, "NtCreateFile relative open failed");
    EXPECT_EQ(throughFile.code, DWORD(ERROR_DIRECTORY));
}

// The limit is inclusive: 10000 bytes are read with a limit of 10000 and refused with 9999. An
// empty file is readable even with a limit of 0, and a directory fails already at the open.
TEST(ReadRelativeFileBounded, ReadsWholeFilesUpToTheLimit)
{
    TempDirectory dir;
    std::string content(10000, '\0');
    // Fills the file with every byte value, repeating after 256 positions because 7 and 256 share
    // no factor. Zero bytes occur at 0, 256, 512 and so on, so a read that stopped at a terminator
    // would be noticed.
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = char(i * 7);
    dir.write(u"data.bin", content);
    EXPECT_EQ(readRelativeFileBounded(dir.handle(), u"data.bin", content.size()), content);
    const Refusal over = refusalOf([&] { readRelativeFileBounded(dir.handle(), u"data.bin", content.size() - 1); });
    EXPECT_EQ(over.message, "relative file exceeds size limit");
    EXPECT_EQ(over.category, kJournalInvalidInput);
    dir.write(u"empty", "");
    EXPECT_EQ(readRelativeFileBounded(dir.handle(), u"empty", 0), "");
    dir.makeDirectory(u"folder");
    EXPECT_EQ(refusalOf([&] { readRelativeFileBounded(dir.handle(), u"folder", 10); }).message,
              "NtCreateFile relative open failed");
}

// The comparison has three results. "Differs" is given only when both the file and the expected
// text are well-formed ids that are not equal; content in another shape is undecidable, so a
// damaged or half-written lock file is not taken as proof that someone else owns the lock.
TEST(LockBinding, CompareAndWrite)
{
    TempDirectory dir;
    std::string upper = kLockId;
    for (char &c : upper)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    // The match is on exact bytes: one trailing newline or uppercase letters already make the
    // answer undecidable. An uppercase expected id has the same effect, even though the file holds
    // a proper one.
    const struct {
        std::string content;
        std::string expected;
        int result;
    } cases[] = {
        {kLockId, kLockId, kLockBindingMatches},
        {kLockId + "\n", kLockId, kLockBindingUndecidable},
        {"7c9e6679-7425-40de-944b-e07fc1f90ae7", kLockId, kLockBindingDiffers},
        {upper, kLockId, kLockBindingUndecidable},
        {"7c9e6679-7425-10de-944b-e07fc1f90ae7", kLockId, kLockBindingUndecidable}, // version 1
        {"", kLockId, kLockBindingUndecidable},
        {kLockId, upper, kLockBindingUndecidable},
    };
    for (const auto &c : cases) {
        dir.write(u"lock", c.content);
        UniqueHandle lock = openRelative(dir.handle(), u"lock", GENERIC_READ | SYNCHRONIZE, kShareAll, FILE_OPEN,
                                         FILE_SYNCHRONOUS_IO_NONALERT, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_EQ(compareFileContent(lock.get(), c.expected), c.result) << c.content;
        // Runs on the handle that has just been read, so the match must not depend on the file
        // position the first comparison left behind. Undecidable counts as not equal here.
        EXPECT_EQ(fileContentEquals(lock.get(), c.expected), c.result == kLockBindingMatches);
    }
    EXPECT_EQ(compareFileContent(INVALID_HANDLE_VALUE, kLockId), kLockBindingUndecidable);

    // Starts with 100 bytes, longer than the 36-character id. Reading back exactly the id shows
    // that the write also cuts off the old remainder, which would otherwise make the binding
    // undecidable.
    dir.write(u"lock", std::string(100, 'z'));
    UniqueHandle lock = openRelative(dir.handle(), u"lock", GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, kShareAll,
                                     FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, FILE_ATTRIBUTE_NORMAL, nullptr);
    writeTransactionLockBinding(lock.get(), kLockId);
    EXPECT_EQ(dir.read(u"lock"), kLockId);
    EXPECT_TRUE(fileContentEquals(lock.get(), kLockId));
    // A malformed id and an invalid handle are refused alike, as invalid input.
    for (const auto &[handle, id] : {std::pair{lock.get(), upper}, std::pair{INVALID_HANDLE_VALUE, kLockId}}) {
        const Refusal r = refusalOf([&] { writeTransactionLockBinding(handle, id); });
        EXPECT_EQ(r.message, "transaction lock binding is invalid");
        EXPECT_EQ(r.category, kJournalInvalidInput);
    }
    // The write itself works here and only the flush fails. That must still be an error, because a
    // binding that has not reached the disk may be lost in a crash.
    FileSystemSeams failingFlush;
    failingFlush.flushFileBuffers = [](HANDLE) {
        SetLastError(ERROR_IO_DEVICE);
        return FALSE;
    };
    const Refusal r = refusalOf([&] { writeTransactionLockBinding(lock.get(), kLockId, failingFlush); });
    EXPECT_EQ(r.message, "transaction lock binding flush failed");
    EXPECT_EQ(r.category, kJournalWin32Failure);
}

TEST(DeleteByHandle, FallsBackOnlyWhereTheExtendedFormIsUnsupported)
{
    TempDirectory dir;
    {
        // Real call: Wine answers 87 to the extended form, so this is the fallback.
        UniqueHandle file = createRelativeFile(dir.handle(), u"real");
        deleteByHandle(file.get());
    }
    // Checked after the handle is closed, since the classic disposition only marks the file and
    // the name goes when the last handle closes.
    EXPECT_FALSE(dir.exists(u"real"));

    // Each row gives the answers of the two deletion forms and the exact sequence of information
    // classes expected. {21} alone means that the classic form, 4, was not tried. For instance,
    // ERROR_INVALID_PARAMETER leads from 21 to 4, but ERROR_ACCESS_DENIED ends the deletion at 21,
    // as a real refusal and not a sign of missing support.
    const struct {
        DWORD extendedAnswer; // 0: success
        DWORD classicAnswer;
        std::vector<int> classes;
        std::string message;
        std::int32_t category;
    } cases[] = {
        {0, 0, {21}, "<no error>", -1},
        {ERROR_INVALID_PARAMETER, 0, {21, 4}, "<no error>", -1},
        {ERROR_NOT_SUPPORTED, 0, {21, 4}, "<no error>", -1},
        {ERROR_INVALID_PARAMETER, ERROR_ACCESS_DENIED, {21, 4}, "exact handle deletion fallback failed", kJournalWin32Failure},
        {ERROR_ACCESS_DENIED, 0, {21}, "exact handle deletion failed", kJournalWin32Failure},
        {ERROR_SHARING_VIOLATION, 0, {21}, "exact handle deletion failed", kJournalBusy},
    };
    for (const auto &c : cases) {
        std::vector<int> classes;
        FileSystemSeams seams;
        // Records the class before answering, and checks the buffer according to it, since the two
        // forms pass different structures.
        seams.setFileInformationByHandle = [&](HANDLE, FILE_INFO_BY_HANDLE_CLASS cls, void *buffer, DWORD size) {
            classes.push_back(int(cls));
            if (cls == kFileDispositionInfoExClass) {
                EXPECT_EQ(size, 4u);
                EXPECT_EQ(static_cast<FILE_DISPOSITION_INFO_EX *>(buffer)->Flags, 0x13u);
                SetLastError(c.extendedAnswer);
                return c.extendedAnswer == 0 ? TRUE : FALSE;
            }
            EXPECT_TRUE(static_cast<FILE_DISPOSITION_INFO *>(buffer)->DeleteFile);
            SetLastError(c.classicAnswer);
            return c.classicAnswer == 0 ? TRUE : FALSE;
        };
        // The invalid handle is harmless because the seam answers in place of the system.
        const Refusal r = refusalOf([&] { deleteByHandle(INVALID_HANDLE_VALUE, seams); });
        EXPECT_EQ(r.message, c.message) << c.extendedAnswer << "/" << c.classicAnswer;
        EXPECT_EQ(r.category, c.category) << r.message;
        EXPECT_EQ(classes, c.classes) << r.message;
    }
}

// Deletes a tree with nested directories and one directory too large for a single listing, so the
// enumeration has to continue correctly while entries are being removed.
TEST(DeleteTreeByHandle, DeletesEverythingBelowAcrossSeveralEnumerationBuffers)
{
    TempDirectory dir;
    dir.makeDirectory(u"tree\\a\\b\\c");
    dir.write(u"tree\\a\\b\\c\\deep.txt", "deep");
    dir.write(u"tree\\top.txt", "top");
    // Enough long names that one 64 KiB enumeration buffer cannot hold them.
    dir.makeDirectory(u"tree\\many");
    // Each name has 103 characters, or 206 bytes, so 400 of them need at least 82400 bytes against
    // the 65536 of one buffer. The three digits keep the names distinct: i = 257 gives the ending
    // "257".
    for (int i = 0; i < 400; ++i)
        dir.write(u"tree\\many\\" + std::u16string(100, u'n') + std::u16string(1, char16_t(u'0' + i / 100))
                      + std::u16string(1, char16_t(u'0' + i / 10 % 10)) + std::u16string(1, char16_t(u'0' + i % 10)),
                  "x");
    {
        UniqueHandle tree = openForDelete(dir.handle(), u"tree");
        deleteTreeByHandle(tree.get());
    }
    EXPECT_FALSE(dir.exists(u"tree"));
    EXPECT_FALSE(relativeEntryExists(dir.handle(), u"tree"));
}

// The refusal met two levels down must come out of the whole deletion, leaving the linked file and
// its other name untouched.
TEST(DeleteTreeByHandle, StopsAtAHardLinkedFile)
{
    TempDirectory dir;
    dir.makeDirectory(u"tree\\sub");
    dir.write(u"outside", "x");
    ASSERT_TRUE(CreateHardLinkW(dir.pathOf(u"tree\\sub\\linked").c_str(), dir.pathOf(u"outside").c_str(), nullptr));
    Refusal r;
    {
        // The scope closes the tree handle before the remaining entries are examined.
        UniqueHandle tree = openForDelete(dir.handle(), u"tree");
        r = refusalOf([&] { deleteTreeByHandle(tree.get()); });
    }
    EXPECT_EQ(r.message, "hard-linked mutation object rejected");
    EXPECT_EQ(r.category, kJournalIdentityRefused);
    EXPECT_TRUE(dir.exists(u"tree\\sub\\linked"));
    EXPECT_EQ(dir.read(u"outside"), "x");
}

// A tree holding a link to a directory and a link to a file, both outside
// it: the links go, never what they point to. Under Wine the system opens a
// link's target whatever the flags say (only the listing shows the link);
// NTFS opens the junction or symbolic link itself, reported here through
// the identity seam, and its deletion, which removes the link alone, is
// carried out here on the host link.
TEST(DeleteTreeByHandle, RemovesLinksWithoutEnteringOrFollowingThem)
{
    using vornel::windows::test::makeHostLink;
    using vornel::windows::test::removeHostLink;
    // Selects which system is imitated: one whose open lands on the link's target, or one whose
    // open stops at the link itself.
    enum class Open { throughTheLink, atTheLink };
    // Only one combination is refused: a directory link that can only be opened through. Deleting
    // by that handle would hit the target directory, so the function gives up. In the other three
    // rows the whole tree goes.
    const struct {
        const char *what;
        bool directoryLink;
        Open open;
        const char *refusal; // "" when the whole tree goes
    } cases[] = {
        {"file link, opened through", false, Open::throughTheLink, ""},
        {"directory link, opened through", true, Open::throughTheLink,
         "directory link cannot be removed without following it"},
        {"file link, opened at the link", false, Open::atTheLink, ""},
        {"directory link, opened at the link", true, Open::atTheLink, ""},
    };
    for (const auto &c : cases) {
        TempDirectory dir;
        dir.makeDirectory(u"outside\\keep");
        dir.write(u"outside\\keep\\a.txt", "a");
        dir.write(u"outside\\keep\\b.txt", "b");
        dir.write(u"outside\\secret.txt", "secret");
        dir.makeDirectory(u"tree\\sub");
        dir.write(u"tree\\sub\\own.txt", "own");
        const std::wstring link = dir.pathOf(c.directoryLink ? u"tree\\sub\\linkdir" : u"tree\\sub\\linked.txt");
        // Everything under "outside" must survive in every row, including the refused one.
        const std::wstring pointee = dir.pathOf(c.directoryLink ? u"outside\\keep" : u"outside\\secret.txt");
        ASSERT_TRUE(makeHostLink(link, pointee)) << c.what;

        FileSystemSeams seams;
        int linkDeletions = 0;
        if (c.open == Open::atTheLink) {
            const auto isLink = [&](HANDLE handle) { return endsWith(finalPath(handle), pointee.substr(2)); };
            // The opened handle really refers to the target, so the target's path is what
            // identifies the link here. The first two characters are dropped because the final
            // path carries a different prefix from the path the link was made with, and only the
            // tails can be compared.
            seams = vornel::windows::test::adjustedIdentities([&](const std::wstring &path, auto &identity) {
                if (endsWith(path, pointee.substr(2)))
                    identity.attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
            });
            seams.setFileInformationByHandle = [&](HANDLE handle, FILE_INFO_BY_HANDLE_CLASS informationClass,
                                                   void *buffer, DWORD size) -> BOOL {
                if (!isLink(handle))
                    return SetFileInformationByHandle(handle, informationClass, buffer, size);
                ++linkDeletions;
                return removeHostLink(link);
            };
        }
        Refusal r;
        {
            UniqueHandle tree = openForDelete(dir.handle(), u"tree");
            r = refusalOf([&] { deleteTreeByHandle(tree.get(), seams); });
        }
        // These reads hold for all rows and come after the tree handle is closed, so a deletion
        // that takes effect on closing would show up too.
        EXPECT_EQ(dir.read(u"outside\\keep\\a.txt"), "a") << c.what;
        EXPECT_EQ(dir.read(u"outside\\keep\\b.txt"), "b") << c.what;
        EXPECT_EQ(dir.read(u"outside\\secret.txt"), "secret") << c.what;
        if (*c.refusal) {
            EXPECT_EQ(r.message, c.refusal) << c.what;
            EXPECT_EQ(r.category, kJournalIdentityRefused) << c.what;
        } else {
            EXPECT_EQ(r.message, "<no error>") << c.what;
            EXPECT_FALSE(dir.exists(u"tree")) << c.what;
        }
        // With the link opened as itself it must be deleted exactly once. In the other mode the
        // counting seam is not installed and the count stays 0.
        EXPECT_EQ(linkDeletions, c.open == Open::atTheLink ? 1 : 0) << c.what;
        // The refused row leaves the link in place, so it is removed here before the temporary
        // directory is cleaned up.
        removeHostLink(link);
    }
}

// A recorded identity, not the name, decides what may be deleted. The test swaps another directory
// in under the recorded name, then deletes the original under its new one.
TEST(DeleteIdentifiedEntry, DeletesOnlyTheRecordedObject)
{
    TempDirectory dir;
    dir.makeDirectory(u"backup\\inner");
    dir.write(u"backup\\inner\\f", "x");
    vornel::runtime::internal::FileIdentity recorded;
    {
        // The handle is closed before the rename below; only the recorded identity is carried on.
        UniqueHandle backup = openForDelete(dir.handle(), u"backup");
        recorded = queryFileIdentity(backup.get());
    }

    // Swap in a different directory under the same name.
    std::filesystem::rename(dir.pathOf(u"backup"), dir.pathOf(u"original"));
    dir.makeDirectory(u"backup");
    dir.write(u"backup\\keep", "keep");
    // The name matches but the object does not, so nothing inside the replacement may be touched.
    const Refusal r = refusalOf([&] { deleteIdentifiedEntry(dir.handle(), u"backup", recorded); });
    EXPECT_EQ(r.message, "backupIdentityMismatch");
    EXPECT_EQ(r.category, kJournalInvalidInput);
    EXPECT_EQ(dir.read(u"backup\\keep"), "keep");

    int flushes = 0;
    FileSystemSeams seams;
    // Counts only flushes of the parent directory, whose entry list is what the deletion changed.
    seams.flushFileBuffers = [&](HANDLE handle) {
        flushes += handle == dir.handle();
        return TRUE;
    };
    // Renaming does not change a directory's identity, so the record still matches under the name
    // "original". One flush of the parent must follow the deletion.
    deleteIdentifiedEntry(dir.handle(), u"original", recorded, seams);
    EXPECT_FALSE(dir.exists(u"original"));
    EXPECT_EQ(flushes, 1);
}

// Uses real renames with one handle throughout. The handle keeps referring to the same file after
// each move, so the second and third calls start from "dest\moved".
TEST(RenameRelative, MovesTheOpenedObjectIntoTheDestination)
{
    TempDirectory dir;
    dir.makeDirectory(u"dest");
    UniqueHandle dest = vornel::windows::test::openDirectoryForTest(dir.pathOf(u"dest"));
    dir.write(u"existing", "old");
    UniqueHandle file = createRelativeFile(dir.handle(), u"source");
    std::vector<DWORD> sleeps;
    FileSystemSeams seams;
    // Replaces waiting with recording. The list must still be empty after the collision, which
    // shows that this error was not retried.
    seams.sleep = [&](DWORD ms) { sleeps.push_back(ms); };

    renameRelative(file.get(), dest.get(), u"moved", false, seams);
    EXPECT_TRUE(dir.exists(u"dest\\moved"));
    EXPECT_FALSE(dir.exists(u"source"));

    // A name collision is not one of the codes that lead to the second form.
    const Refusal collision = refusalOf([&] { renameRelative(file.get(), dir.handle(), u"existing", false, seams); });
    EXPECT_EQ(collision.message, "handle-relative rename failed");
    EXPECT_EQ(collision.code, DWORD(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(collision.category, kJournalWin32Failure);
    EXPECT_TRUE(sleeps.empty());

    // With replacement allowed the same collision succeeds. The moved file was created empty, so
    // reading "" afterwards and not "old" proves that it took the place of the existing one.
    renameRelative(file.get(), dir.handle(), u"existing", true, seams);
    file.close();
    EXPECT_EQ(dir.read(u"existing"), "");
    // The handle is already closed, yet the error is about the name, so the name is checked before
    // the handle is used.
    EXPECT_EQ(refusalOf([&] { renameRelative(file.get(), dir.handle(), u"a:b", true, seams); }).message,
              kNotOneComponent);
}

// Scripts the answers of the native call to pin down the fallback. Each attempt tries class 10
// and, after certain errors, class 65. If the second form fails with a retryable error, the
// function sleeps and begins again with class 10.
TEST(RenameRelative, RetriesTheExtendedFormWithBackOff)
{
    constexpr LONG kAccessDenied = LONG(0xC0000022);
    constexpr LONG kSharing = LONG(0xC0000043);
    constexpr LONG kLock = LONG(0xC0000054);
    constexpr LONG kInvalidParameter = LONG(0xC000000D);
    constexpr LONG kNotImplemented = LONG(0xC0000002);
    constexpr LONG kCollision = LONG(0xC0000035);
    // The waits double from 100 ms and stop at 1000, so 1600 becomes 1000. Seven waits make eight
    // attempts, after which the last error is reported. Calls are numbered from 0 across both
    // forms, so class 65 has the odd numbers and call 5 is the third attempt, reached after waits
    // of 100 and 200. In the row with mixed violations, calls 1 and 3 report sharing and later
    // ones a lock, hence the final lock code.
    const struct {
        const char *label;
        std::function<LONG(ULONG informationClass, unsigned call)> answer;
        std::vector<DWORD> sleeps;
        std::string message;
        std::uint32_t code;
        std::int32_t category;
    } cases[] = {
        {"first form succeeds", [](ULONG, unsigned) { return 0; }, {}, "<no error>", 0, -1},
        {"access denied throughout", [](ULONG, unsigned) { return kAccessDenied; },
         {100, 200, 400, 800, 1000, 1000, 1000}, "handle-relative rename extended fallback failed",
         ERROR_ACCESS_DENIED, kJournalWin32Failure},
        {"extended form succeeds on the third attempt",
         [](ULONG cls, unsigned call) { return cls == 65 && call == 5 ? 0 : kAccessDenied; }, {100, 200}, "<no error>",
         0, -1},
        {"sharing and lock violations of the extended form are retried",
         [](ULONG cls, unsigned call) { return cls == 10 ? kInvalidParameter : (call < 4 ? kSharing : kLock); },
         {100, 200, 400, 800, 1000, 1000, 1000}, "handle-relative rename extended fallback failed",
         ERROR_LOCK_VIOLATION, kJournalBusy},
        {"sharing violation of the first form fails at once", [](ULONG, unsigned) { return kSharing; }, {},
         "handle-relative rename failed", ERROR_SHARING_VIOLATION, kJournalBusy},
        {"collision fails at once", [](ULONG, unsigned) { return kCollision; }, {}, "handle-relative rename failed",
         ERROR_ALREADY_EXISTS, kJournalWin32Failure},
        {"unimplemented extended form fails at once",
         [](ULONG cls, unsigned) { return cls == 10 ? kAccessDenied : kNotImplemented; }, {},
         "handle-relative rename extended fallback failed", ERROR_INVALID_FUNCTION, kJournalWin32Failure},
    };
    TempDirectory dir;
    const HANDLE destination = dir.handle();
    // Replacement must not affect the retry rules, so every script runs with both settings.
    for (const bool replace : {false, true}) {
        for (const auto &c : cases) {
            std::vector<DWORD> sleeps;
            unsigned calls = 0;
            FileSystemSeams seams;
            seams.sleep = [&](DWORD ms) { sleeps.push_back(ms); };
            // Checks the raw record byte by byte, in the 64-bit layout: the directory handle at
            // offset 8, the name length at 16 and the name at 20. The length is a fixed 24 bytes
            // plus 12 for the six UTF-16 units of "target".
            seams.setInformationFile = [&](HANDLE handle, void *record, ULONG length, ULONG cls) -> LONG {
                const auto *bytes = static_cast<const unsigned char *>(record);
                EXPECT_EQ(handle, reinterpret_cast<HANDLE>(0x1234));
                EXPECT_EQ(length, 24u + 2 * 6);
                HANDLE root;
                ULONG nameLength;
                std::memcpy(&root, bytes + 8, sizeof root);
                std::memcpy(&nameLength, bytes + 16, sizeof nameLength);
                EXPECT_EQ(root, destination);
                EXPECT_EQ(nameLength, 12u);
                EXPECT_EQ(std::u16string_view(reinterpret_cast<const char16_t *>(bytes + 20), 6), u"target");
                // Compares the first four bytes as one number, so leftover garbage beside a
                // one-byte replace flag would be caught as well.
                std::uint32_t leading;
                std::memcpy(&leading, bytes, sizeof leading);
                EXPECT_EQ(leading, replace ? 1u : 0u) << "class " << cls;
                EXPECT_EQ(cls, calls % 2 == 0 ? 10u : 65u);
                // The call number is passed on before it is increased, so it still agrees with the
                // parity check above.
                return c.answer(cls, calls++);
            };
            // The source handle is a made-up value; it works because the seam takes every call
            // that would use it.
            const Refusal r = refusalOf(
                [&] { renameRelative(reinterpret_cast<HANDLE>(0x1234), destination, u"target", replace, seams); });
            EXPECT_EQ(r.message, c.message) << c.label;
            EXPECT_EQ(r.code, c.code) << c.label;
            EXPECT_EQ(r.category, c.category) << c.label;
            EXPECT_EQ(sleeps, c.sleeps) << c.label;
        }
    }
}

// Some file systems do not support flushing a directory, and the codes they answer with are
// ignored so that the operation as a whole can go on. A sharing violation or a device error is a
// real failure and is raised with its usual category.
TEST(FlushContainingDirectory, IgnoresFileSystemsThatCannotFlushDirectories)
{
    TempDirectory dir;
    flushContainingDirectory(dir.handle()); // real call
    const struct {
        DWORD code;
        bool ignored;
        std::int32_t category;
    } cases[] = {
        {ERROR_INVALID_FUNCTION, true, -1}, {ERROR_ACCESS_DENIED, true, -1}, {ERROR_INVALID_HANDLE, true, -1},
        {ERROR_NOT_SUPPORTED, true, -1},    {ERROR_SHARING_VIOLATION, false, kJournalBusy},
        {ERROR_IO_DEVICE, false, kJournalWin32Failure},
    };
    for (const auto &c : cases) {
        FileSystemSeams seams;
        seams.flushFileBuffers = [&](HANDLE) {
            SetLastError(c.code);
            return FALSE;
        };
        const Refusal r = refusalOf([&] { flushContainingDirectory(dir.handle(), seams); });
        EXPECT_EQ(r.message, c.ignored ? "<no error>" : "containing directory flush failed") << c.code;
        EXPECT_EQ(r.category, c.category) << c.code;
    }
}

// The volume is derived from the directory's final path and flushed through the seam, so no real
// volume needs to be opened, which would normally take administrator rights.
TEST(VolumeDurabilityBarrier, FlushesTheVolumeOfTheDirectory)
{
    TempDirectory dir;
    const std::wstring final = finalPath(dir.handle());
    std::vector<std::wstring> flushed;
    FileSystemSeams seams;
    // Returns a Win32 code directly, with 0 for success, unlike the file flush, which returns a
    // BOOL and sets the last error.
    seams.flushVolume = [&](const std::wstring &device) {
        flushed.push_back(device);
        return DWORD(0);
    };
    volumeDurabilityBarrier(dir.handle(), seams);
    ASSERT_EQ(flushed.size(), 1u);
    EXPECT_EQ(flushed[0], std::wstring(L"\\\\.\\") + final[4] + L":");

    seams.flushVolume = [](const std::wstring &) { return DWORD(ERROR_ACCESS_DENIED); };
    const Refusal failed = refusalOf([&] { volumeDurabilityBarrier(dir.handle(), seams); });
    EXPECT_EQ(failed.message, "volume durability barrier failed");
    EXPECT_EQ(failed.category, kJournalWin32Failure);
    // The seam still answers access denied at this point, so the different message shows that the
    // null handle is refused before a flush is tried.
    EXPECT_EQ(refusalOf([&] { volumeDurabilityBarrier(nullptr, seams); }).message,
              "volume durability barrier directory is invalid");

    const struct {
        const wchar_t *path;
        const wchar_t *device;
    } paths[] = {
        {L"\\\\?\\C:\\Program Files\\App", L"\\\\.\\C:"},
        {L"\\\\?\\d:\\", L"\\\\.\\d:"},
        {L"\\\\?\\UNC\\server\\share\\App", L""},
        {L"\\\\?\\Volume{0b1f2c3d-0000-0000-0000-100000000000}\\App", L""},
        {L"\\\\?\\C:", L""},
        {L"C:\\App\\x", L""},
        {L"\\\\?\\1:\\App", L""},
    };
    for (const auto &p : paths)
        EXPECT_EQ(volumeDeviceForFinalPath(p.path), p.device) << p.path;
}
