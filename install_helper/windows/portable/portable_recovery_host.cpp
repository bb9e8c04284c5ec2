/*
 * Keeps a copy of a helper executable and its policy in a per-user directory, and lets a process
 * started from that copy establish that it is the copy. preparePortableRecoveryHost checks the
 * caller, the running helper and its policy, computes the endpoint, and then writes or verifies
 * the copy. buildPortableRecoveryHostContext does the reverse: it starts from its own executable,
 * recomputes the endpoint and demands that its own path matches. Both go through
 * openStableDirectories, whose create flag separates writing from pure reading. Identity checks
 * come first, then source files, then storage, so nothing is created for a process that fails the
 * earlier steps.
 */
#include "windows/portable/portable_recovery_host.h"

#include "runtime/endpoint_record.h"
#include "runtime/identifier_formats.h"
#include "runtime/json_value.h"
#include "windows/files/handle_relative_files.h"
#include "windows/front/helper_policy_windows.h"
#include "windows/front/helper_services.h"
#include "windows/staging/sha256_cng.h"
#include "windows/front/token_user.h"

#include <exception>

namespace vornel::helper {

using runtime::internal::HelperPolicy;
using windows::UniqueHandle;

namespace {

// Being noreturn, it lets callers use a handle or value straight after a failed test without an
// else branch.
[[noreturn]] void fail(const char *text)
{
    throw WindowsPortableRecoveryHostError(text);
}

// Handed to the endpoint builder and probe, which take their hash as an argument. It is the same
// digest used here on the policy bytes, so both sides of a later comparison come from one hash.
const Sha256HexFunction kSha = [](std::string_view bytes) { return cngSha256Hex(bytes); };
// Used for directories. Files are opened without FILE_SHARE_WRITE instead, so no new writer can
// open them while they are read and compared.
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Compares normalized text and opens neither path. Whether two paths lead to the same file object
// is settled separately by volume serial and file id.
bool samePath(std::wstring_view a, std::wstring_view b)
{
    return normalizePathForComparison(windows::asUtf16(a)) == normalizePathForComparison(windows::asUtf16(b));
}

std::wstring wide(std::u16string_view text)
{
    return std::wstring(windows::asWide(text));
}

// Widens each char by itself with no UTF-8 decoding, so the input must be ASCII, as the hex
// digests used for directory names are.
std::u16string asciiWide(std::string_view text)
{
    return std::u16string(text.begin(), text.end());
}

// A reporter in the seams replaces the default one entirely; an event goes to one of them, not to
// both.
void report(const PortableRecoveryHostSeams &seams, unsigned eventIndex)
{
    if (seams.report)
        seams.report(eventIndex);
    else
        reportHelperEvent(eventIndex);
}

// A junction or symbolic link also carries the directory flag, so the reparse attribute has to be
// tested as well, or the path could continue somewhere else.
bool plainDirectory(const windows::FileIdentity &identity)
{
    return identity.directory && (identity.attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// Leaf names are opened relative to a parent handle, so a separator or a dot name would address
// something other than a direct child. For example, "a\b" and ".." both fail.
void requireLeafName(std::u16string_view name, const char *text)
{
    if (name.empty() || name == u"." || name == u".." || name.find_first_of(u"\\/") != std::u16string_view::npos)
        fail(text);
}

UniqueHandle resolveStorage(const PortableRecoveryHostSeams &seams, std::wstring &path)
{
    return resolveLocalAppData(&path, seams.storage.files,
                               seams.storage.localAppData ? &*seams.storage.localAppData : nullptr);
}

UserSid userOf(const ProcessUserIdentity &identity)
{
    return UserSid{identity.sid, identity.sidString};
}

// Reports the event of the stage it is left in by an exception.
class StageGuard {
public:
    // Keeps a reference to the seams, so they must outlive the guard.
    explicit StageGuard(const PortableRecoveryHostSeams &seams) : m_seams(seams) {}
    // Compares the current exception count with the one taken at construction, so a guard created
    // while another exception is already unwinding stays silent on a normal exit. The stage is
    // added to the base event: leaving at stage 2 reports the base plus 2.
    ~StageGuard()
    {
        if (std::uncaught_exceptions() > m_exceptions)
            report(m_seams, helper_event::kPortableRecoveryAuthorityFailure + static_cast<unsigned>(stage));
    }
    StageGuard(const StageGuard &) = delete;
    StageGuard &operator=(const StageGuard &) = delete;
    // Advanced by the owner before each group of steps, so an exception is attributed to the group
    // that was running.
    int stage = 0;

private:
    const PortableRecoveryHostSeams &m_seams;
    int m_exceptions = std::uncaught_exceptions();
};

// WriteFile takes a 32-bit count, so larger input is split: 5368709120 bytes go out as 4294967295
// and then 1073741825. A short write counts as failure, and empty input writes nothing.
void writeAll(HANDLE file, std::string_view bytes, const char *error)
{
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - offset, 0xFFFFFFFFu));
        DWORD written = 0;
        if (!WriteFile(file, bytes.data() + offset, chunk, &written, nullptr) || written != chunk)
            fail(error);
        offset += chunk;
    }
}

// With truncate, the end of file is set at position zero, which empties the file; without that, a
// shorter new content would leave the tail of the old one. Truncation needs a handle opened for
// writing.
bool rewind(HANDLE file, bool truncate)
{
    LARGE_INTEGER zero{};
    return SetFilePointerEx(file, zero, nullptr, FILE_BEGIN) && (!truncate || SetEndOfFile(file));
}

} // namespace

// ---- identity ------------------------------------------------------------

std::vector<unsigned char> sidFromString(const std::wstring &sid)
{
    // Rethrows conversion errors under this module's exception type and keeps their text.
    try {
        return convertSidString(sid, "portable recovery SID is invalid", "portable recovery SID copy failed", false);
    } catch (const std::runtime_error &error) {
        throw WindowsPortableRecoveryHostError(error.what());
    }
}

// A null or malformed SID gives false. IsValidSid has to come before EqualSid, whose result is
// undefined for an invalid SID.
bool isLocalSystemSid(PSID sid)
{
    BYTE system[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof system;
    return sid && IsValidSid(sid) && CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &size)
        && EqualSid(sid, system);
}

std::vector<unsigned char> tokenUserSidOfProcess(HANDLE process)
{
    // The SID is read as text and then converted back to bytes. The failure code only picks the
    // message: token not opened, text conversion failed, or anything else.
    TokenUserReadFailure failure{};
    const auto text = readTokenUserSid(process, failure);
    if (!text) {
        if (failure == TokenUserReadFailure::openToken)
            fail("portable recovery process token is unavailable");
        if (failure == TokenUserReadFailure::convert)
            fail("portable recovery user SID is invalid");
        fail("portable recovery user SID is unavailable");
    }
    try {
        return convertSidString(*text, "portable recovery user SID is invalid", "portable recovery user SID copy failed",
                                false);
    } catch (const std::runtime_error &error) {
        throw WindowsPortableRecoveryHostError(error.what());
    }
}

ProcessUserIdentity currentProcessUserIdentity()
{
    ProcessUserIdentity identity;
    identity.sid = tokenUserSidOfProcess(GetCurrentProcess());
    identity.sidString = sidToString(identity.sid.data());
    // An empty string is how a failed conversion shows up here, so it must not be passed on as a
    // SID.
    if (identity.sidString.empty())
        fail("portable recovery SID conversion failed");
    identity.localSystem = isLocalSystemSid(identity.sid.data());
    HANDLE rawToken = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &rawToken))
        fail("portable recovery process token is unavailable");
    const UniqueHandle token(rawToken);
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    // TOKEN_ELEVATION holds a single DWORD, so any returned size other than 4 means the structure
    // was not filled as expected.
    if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size) || size != 4)
        fail("portable recovery elevation state is unavailable");
    identity.elevated = elevation.TokenIsElevated != 0;
    return identity;
}

void requireExactNonElevatedUser(const std::wstring &sid, const std::wstring &expectedSid, bool elevated,
                                 bool localSystem)
{
    // Both strings are parsed before any test, so a malformed SID raises its own error, and the
    // comparison is made on binary SIDs rather than on text.
    std::vector<unsigned char> actual = sidFromString(sid);
    std::vector<unsigned char> expected = sidFromString(expectedSid);
    // LocalSystem is refused through the flag of the running process and again through the
    // expected SID, so a matching pair of LocalSystem SIDs does not pass either.
    if (elevated || localSystem || isLocalSystemSid(expected.data()) || !EqualSid(actual.data(), expected.data()))
        fail("portable recovery host must run as the exact non-elevated user");
}

// ---- files ---------------------------------------------------------------

std::string readBoundedFile(HANDLE handle, std::size_t limit)
{
    // Starting from the beginning makes the function repeatable on one handle, and lets a caller
    // read back what it has just written through the same handle.
    if (!rewind(handle, false))
        fail("portable recovery file seek failed");
    std::string bytes;
    std::string buffer(16384, '\0');
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(handle, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr))
            fail("portable recovery file read failed");
        if (read == 0)
            return bytes;
        // Tested before appending, so the result never grows past the limit, while a file of
        // exactly the limit passes. With a limit of 20000, a file of 20001 bytes yields 16384 and
        // then 3617 bytes, and the second read fails.
        if (bytes.size() + read > limit)
            fail("portable recovery file exceeds size limit");
        bytes.append(buffer.data(), read);
    }
}

std::wstring finalPathOfHandle(HANDLE handle)
{
    std::wstring path(32768, L'\0');
    const DWORD length = GetFinalPathNameByHandleW(handle, path.data(), 32768, 0);
    // On success the length excludes the terminating NUL; when the buffer is too small, the call
    // returns the size it needs instead. The upper bound catches that second case.
    if (length == 0 || length > 32767)
        fail("portable recovery final path is unavailable");
    path.resize(length);
    // Drops the prefix from drive paths only: "\\?\C:\a" has the colon at index 5 and becomes
    // "C:\a". A "\\?\UNC\server\share" path has "N" there and stays whole, since cutting four
    // characters would not leave a valid path.
    if (path.rfind(L"\\\\?\\", 0) == 0 && path.size() > 6 && path[5] == L':')
        path.erase(0, 4);
    return path;
}

std::string sha256HexOfHandle(HANDLE handle)
{
    // Seek, read and hashing errors all end in the one message below, so the short texts thrown
    // inside never reach a caller.
    try {
        if (!rewind(handle, false))
            throw std::runtime_error("seek");
        windows::Sha256Stream stream;
        std::string buffer(65536, '\0');
        for (;;) {
            DWORD read = 0;
            if (!ReadFile(handle, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr))
                throw std::runtime_error("read");
            if (read == 0)
                break;
            stream.update(std::string_view(buffer.data(), read));
        }
        return stream.finishHex();
    } catch (const std::exception &) {
        fail("portable recovery retained helper SHA-256 failed");
    }
}

std::string readPortablePolicyFile(const std::wstring &path, std::wstring *finalPath,
                                   const windows::FileSystemSeams &seams)
{
    // The reparse flag opens a link itself instead of its target, so the attribute test below can
    // see and refuse it. Leaving out write sharing keeps new writers away while the file is read.
    const UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ | FILE_READ_ATTRIBUTES | READ_CONTROL,
                                        FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file)
        fail("portable recovery policy cannot open");
    const windows::FileIdentity identity = windows::queryFileIdentity(file.get(), seams);
    // A link count of one means the file has no second name elsewhere through which its content
    // could also be changed.
    if (identity.directory || (identity.attributes & FILE_ATTRIBUTE_REPARSE_POINT) || identity.numberOfLinks != 1)
        fail("portable recovery policy is not a plain single-link file");
    std::string bytes = readBoundedFile(file.get(), kPortablePolicyLimit);
    if (bytes.empty())
        fail("portable recovery policy is empty");
    // The bytes must be exactly what parsing and serializing reproduces. The policy is later
    // compared and hashed as bytes, so one content must not have several spellings.
    if (runtime::internal::JsonValue::serialize(runtime::internal::JsonValue::parse(bytes)) != bytes)
        fail("portable recovery policy is not canonical JSON");
    // Taken from the open handle rather than from the argument, so the caller learns where the
    // file that was read really lies and can compare that with where it should be.
    if (finalPath)
        *finalPath = wide(lexicallyNormalPath(windows::asUtf16(finalPathOfHandle(file.get()))));
    return bytes;
}

HelperPolicy parseStablePolicy(std::string_view bytes, std::string_view helperSha256)
{
    HelperPolicy policy;
    try {
        const auto document = runtime::internal::JsonValue::parse(bytes);
        // The package id and the digest passed to the validation come from these same bytes, so
        // the helper digest is the one argument that ties the policy to something outside itself.
        const std::string packageId = document.at("applicationPackageId").asString();
        policy = validateWindowsPrivilegedPolicy(bytes, cngSha256Hex(bytes), packageId, helperSha256);
    } catch (const WindowsPortableRecoveryHostError &) {
        // Keeps an error of this module as it is; other exceptions are replaced by the general
        // message below.
        throw;
    } catch (const std::exception &) {
        fail("stable recovery policy is invalid");
    }
    if (!policy.portable)
        fail("stable recovery policy is not portable");
    return policy;
}

// ---- the stable directories and files ------------------------------------

UniqueHandle openOrCreateStableDirectory(HANDLE parent, std::u16string_view name, const UserSid &user, bool create,
                                         const RestageSeams &seams)
{
    // Three outcomes: a checked handle, an empty handle when the entry is absent and create is
    // false, or an exception. Callers that do not create must therefore test the handle.
    requireLeafName(name, "portable recovery directory leaf is invalid");
    // DELETE with creation: a leaf that does not check out is renamed aside
    // through this handle.
    const ACCESS_MASK access = create ? DELETE | SYNCHRONIZE | WRITE_DAC | READ_CONTROL | FILE_READ_ATTRIBUTES
            | FILE_ADD_SUBDIRECTORY | FILE_ADD_FILE | FILE_LIST_DIRECTORY
                                      : SYNCHRONIZE | READ_CONTROL | FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY;
    constexpr ULONG kOptions = FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT;
    // Takes the handle by value, so a directory that fails the check is closed on the way out. The
    // same check runs on opened and on newly created directories.
    const auto check = [&](UniqueHandle handle) {
        if (!plainDirectory(windows::queryFileIdentity(handle.get(), seams.files)))
            fail("portable recovery component is not a plain directory");
        verifyExactUserSecurity(handle.get(), user.get(), true, seams);
        return handle;
    };
    const auto open = [&] {
        return check(windows::openRelative(parent, name, access, kShareAll, FILE_OPEN, kOptions, FILE_ATTRIBUTE_NORMAL,
                                           nullptr, seams.files));
    };
    if (windows::relativeEntryExists(parent, name, seams.files)) {
        try {
            return open();
        } catch (const std::exception &) {
            // When the entry has disappeared since the existence test, creation is still possible
            // and the code goes on to it. If it is still there, the open or the check really
            // failed and the error stands.
            if (!create || windows::relativeEntryExists(parent, name, seams.files))
                throw;
        }
    } else if (!create) {
        return {};
    }
    UniqueHandle created;
    try {
        created = createExactUserDirectory(parent, name, access, kShareAll, kOptions, FILE_ATTRIBUTE_HIDDEN, user, seams);
    } catch (const std::exception &) {
        // Creation can fail because another process made the directory in between. It is then
        // opened and checked like any existing one, not accepted for its name.
        if (windows::relativeEntryExists(parent, name, seams.files))
            return open();
        throw;
    }
    created = check(std::move(created));
    // The new entry is recorded in the parent, so the parent is what gets flushed.
    windows::flushContainingDirectory(parent, seams.files);
    return created;
}

UniqueHandle openStableFile(HANDLE parent, std::u16string_view name, ACCESS_MASK access, const RestageSeams &seams)
{
    requireLeafName(name, "portable recovery file leaf is invalid");
    // SYNCHRONIZE is required by the synchronous I/O option, and READ_CONTROL lets the security
    // check read the descriptor from this same handle. A directory under this name makes the open
    // fail.
    return windows::openRelative(parent, name, access | SYNCHRONIZE | READ_CONTROL | FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_OPEN,
                                 FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, FILE_ATTRIBUTE_NORMAL, nullptr,
                                 seams.files);
}

UniqueHandle openOrCreateStableFile(HANDLE parent, std::u16string_view name, ACCESS_MASK access, const UserSid &user,
                                    bool &created, const RestageSeams &seams)
{
    // Tells the caller whether the file still needs its content. An existing file is opened and
    // verified but never rewritten here, so its content remains for the caller to compare.
    created = false;
    const auto openExisting = [&] {
        UniqueHandle handle = openStableFile(parent, name, access, seams);
        verifyExactUserSecurity(handle.get(), user.get(), false, seams);
        return handle;
    };
    if (windows::relativeEntryExists(parent, name, seams.files)) {
        try {
            return openExisting();
        } catch (const std::exception &) {
            // Goes on to creation only if the file vanished after the existence test; one that is
            // present but fails its check ends in the exception.
            if (windows::relativeEntryExists(parent, name, seams.files))
                throw;
        }
    }
    // Needed on this path because the check inside openStableFile has not run when the entry did
    // not exist.
    requireLeafName(name, "portable recovery file leaf is invalid");
    try {
        UniqueHandle handle = createExactUserFile(
            parent, name, access | SYNCHRONIZE | WRITE_OWNER | WRITE_DAC | READ_CONTROL | FILE_READ_ATTRIBUTES,
            FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_WRITE_THROUGH,
            FILE_ATTRIBUTE_HIDDEN, user, seams);
        created = true;
        return handle;
    } catch (const std::exception &) {
        // Another process may have created the file first. The open then leaves created false, so
        // the caller verifies that content instead of writing over it.
        if (windows::relativeEntryExists(parent, name, seams.files))
            return openExisting();
        throw;
    }
}

StableDirectoryHandles openStableDirectories(HANDLE storageRoot, const PortableRecoveryHostEndpoint &endpoint,
                                             const UserSid &user, bool create, bool *leafExisted,
                                             const PortableRecoveryHostSeams &seams)
{
    const RestageSeams &files = seams.storage.files;
    // Events are reported on read-only runs; when creating, the stage guard of the caller reports
    // failures instead.
    const auto event = [&](unsigned index) {
        if (!create)
            report(seams, index);
    };
    // Each level is opened relative to the handle of the level above, so renaming a parent cannot
    // redirect the next open. Without create, the first missing level ends the walk and leaves the
    // remaining handles empty.
    StableDirectoryHandles handles;
    handles.first = openOrCreateStableDirectory(storageRoot, kStableHostRootName, user, create, files);
    if (!handles.first)
        return handles;
    event(helper_event::kPortableSecurityDescriptorFailure);
    handles.binding =
        openOrCreateStableDirectory(handles.first.get(), asciiWide(endpoint.bindingSha256), user, create, files);
    if (!handles.binding)
        return handles;
    event(helper_event::kPortableCallerTokenFailure);
    // The leaf is named by the helper digest, so a helper with other content gets its own
    // directory under the same binding and does not touch the earlier one.
    const std::u16string leaf = asciiWide(endpoint.helperSha256);
    event(helper_event::kPortableImpersonationTokenFailure);
    // Has to be asked before the leaf is opened, because with create the leaf exists afterwards in
    // either case. An early return above leaves the caller's variable unset, so the caller must
    // initialize it.
    const bool existed = windows::relativeEntryExists(handles.binding.get(), leaf, files.files);
    event(existed ? helper_event::kPortableAccessCheckFailure : helper_event::kPortableDirectoryAccessDenied);
    if (leafExisted)
        *leafExisted = existed;
    handles.leaf = openOrCreateStableDirectory(handles.binding.get(), leaf, user, create, files);
    if (handles.leaf)
        event(helper_event::kPortableStageProvenanceFailure);
    return handles;
}

void writeStablePolicyCopy(HANDLE leaf, const UserSid &user, std::string_view policyBytes, const RestageSeams &seams)
{
    bool created = false;
    const UniqueHandle file =
        openOrCreateStableFile(leaf, kStablePolicyName, GENERIC_READ | GENERIC_WRITE, user, created, seams);
    // Only a file made by this call is filled. One that was already there goes straight to the
    // comparison, and a single differing byte raises the error instead of being overwritten.
    if (created) {
        if (!rewind(file.get(), true))
            fail("portable recovery destination initialization failed");
        writeAll(file.get(), policyBytes, "portable recovery destination write failed");
        if (!FlushFileBuffers(file.get()))
            fail("portable recovery destination flush failed");
        windows::flushContainingDirectory(leaf, seams.files);
    }
    // Runs for new and existing files alike, so a policy just written is also read back and
    // compared.
    verifyExactUserSecurity(file.get(), user.get(), false, seams);
    if (readBoundedFile(file.get(), kPortablePolicyLimit) != policyBytes)
        fail("portable recovery stable policy readback changed");
}

void verifyRetainedHelperHandle(const HelperExecutableIdentity &identity, const windows::FileIdentity &file,
                                const std::string &sha256, const std::wstring &finalPath)
{
    // Three independent questions: the digest covers the content, volume serial and file id cover
    // the file object, and the path covers its location. The digest format is tested first, so two
    // equal but malformed strings do not count as a match.
    const bool same = runtime::internal::isSha256Hex(identity.sha256) && !file.directory
        && (file.attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 && file.numberOfLinks == 1
        && file.volumeSerial == identity.volumeSerialNumber && file.fileId == identity.fileId
        && sha256 == identity.sha256 && samePath(finalPath, identity.finalPath);
    if (!same)
        fail("portable recovery retained helper handle identity changed");
}

void copyHelperContent(HANDLE destination, const HelperExecutableIdentity &source)
{
    // This handle stays open from the hash to the last copied byte and does not share writing, so
    // new writers are shut out between checking the source and copying it.
    const UniqueHandle input(CreateFileW(source.finalPath.c_str(), GENERIC_READ | SYNCHRONIZE | READ_CONTROL
                                             | FILE_READ_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!input || !isSameRetainedFile(source.finalPath, source))
        fail("portable recovery source helper identity changed");
    verifyRetainedHelperHandle(source, windows::queryFileIdentity(input.get()), sha256HexOfHandle(input.get()),
                               finalPathOfHandle(input.get()));
    // Hashing left the source position at the end of the file. Without this rewind the first read
    // would return zero bytes and the copy would be empty.
    if (!rewind(input.get(), false) || !rewind(destination, true))
        fail("portable recovery helper copy initialization failed");
    std::string buffer(65536, '\0');
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(input.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr))
            fail("portable recovery helper source read failed");
        if (read == 0)
            break;
        writeAll(destination, std::string_view(buffer.data(), read), "portable recovery helper copy failed");
    }
    // The source is compared once more after copying, so a file replaced at that path during the
    // copy is noticed.
    if (!FlushFileBuffers(destination) || !isSameRetainedFile(source.finalPath, source))
        fail("portable recovery helper copy was not stable");
}

void writeStableHelperCopy(HANDLE leaf, const PortableRecoveryHostEndpoint &endpoint, const UserSid &user,
                           const HelperPolicy &policy, const HelperExecutableIdentity &source, const RestageSeams &seams)
{
    {
        // The block closes the writable handle before the copy is examined by path below. While it
        // is open, any open that does not share writing would be refused.
        bool created = false;
        const UniqueHandle file =
            openOrCreateStableFile(leaf, kStableHelperName, GENERIC_READ | GENERIC_WRITE, user, created, seams);
        if (created) {
            copyHelperContent(file.get(), source);
            windows::flushContainingDirectory(leaf, seams.files);
        }
        verifyExactUserSecurity(file.get(), user.get(), false, seams);
    }
    const std::wstring stableHelper = wide(endpoint.stableHelperPath);
    // The copy is captured afresh from its path and judged on its own, whether it was just written
    // or found there; the source identity is not carried over.
    const HelperExecutableIdentity copy = captureHelperExecutableIdentity(stableHelper);
    verifyHelperTrust(copy, policy, false);
    if (copy.sha256 != endpoint.helperSha256 || !samePath(copy.finalPath, stableHelper)
        || !isSameRetainedFile(stableHelper, copy))
        fail("portable recovery stable helper readback changed");
}

// ---- the host context ----------------------------------------------------

PortableRecoveryHostContext buildPortableRecoveryHostContext(const PortableRecoveryHostSeams &seams)
{
    // Runs in the process that may be the stable copy. It derives everything from its own token,
    // executable path and neighbouring policy, and takes no expected values from outside.
    const ProcessUserIdentity own = currentProcessUserIdentity();
    // The same SID is passed twice, so the equality test holds by itself; what this call can
    // refuse is an elevated process or LocalSystem.
    requireExactNonElevatedUser(own.sidString, own.sidString, own.elevated, own.localSystem);
    // In this function the events mark progress and are sent although nothing has failed. The last
    // one sent shows how far the run came.
    report(seams, helper_event::kPortableTargetCallerRootFailure);

    std::wstring modulePath = seams.executablePath;
    if (modulePath.empty()) {
        modulePath.assign(32768, L'\0');
        const DWORD length = GetModuleFileNameW(nullptr, modulePath.data(), 32768);
        // A truncated path returns the buffer size, 32768, which the upper bound turns into an
        // error instead of using a cut-off path.
        if (length == 0 || length > 32767)
            fail("portable recovery current executable path is unavailable");
        modulePath.resize(length);
    }
    report(seams, helper_event::kPortableTargetReadAuthorityFailure);
    PortableRecoveryHostContext context;
    context.helperIdentity = captureHelperExecutableIdentity(modulePath);
    report(seams, helper_event::kPortableParentMutationAuthorityFailure);
    std::wstring policyPath;
    // Looks beside the final path of the executable, not beside the path it was started with, so a
    // start through a link still reads the policy next to the real file.
    const std::string bytes = readPortablePolicyFile(
        wide(parentPathOf(windows::asUtf16(context.helperIdentity.finalPath))) + L"\\" + wide(kStablePolicyName),
        &policyPath, seams.storage.files.files);
    report(seams, helper_event::kPortableTargetMarkerFailure);
    context.policy = parseStablePolicy(bytes, context.helperIdentity.sha256);
    verifyHelperTrust(context.helperIdentity, context.policy, false);
    // Repeated after the policy and trust checks, to notice a file exchanged at the path while
    // they ran.
    if (!isSameRetainedFile(modulePath, context.helperIdentity))
        fail("portable recovery stable helper identity changed");
    report(seams, helper_event::kPortableDirectoryHandleFailure);

    std::wstring storagePath;
    const UniqueHandle storage = resolveStorage(seams, storagePath);
    context.endpoint = buildPortableRecoveryHostEndpoint(windows::asUtf16(storagePath), context.policy,
                                                         context.helperIdentity.sha256, cngSha256Hex(bytes),
                                                         windows::asUtf16(own.sidString), kSha);
    // The endpoint was computed from storage, policy, digests and SID, not from the running path.
    // Equality here therefore shows that this process really runs from the computed place.
    if (!samePath(wide(context.endpoint.stableHelperPath), context.helperIdentity.finalPath)
        || !samePath(wide(context.endpoint.stablePolicyPath), policyPath))
        fail("portable recovery process is outside the stable endpoint");

    const UserSid user = userOf(own);
    // With create false nothing is made or repaired; a missing level comes back as an empty handle
    // and is refused just below.
    const StableDirectoryHandles handles =
        openStableDirectories(storage.get(), context.endpoint, user, false, nullptr, seams);
    if (!handles.first || !handles.binding || !handles.leaf)
        fail("portable recovery stable endpoint is unavailable");
    const RestageSeams &files = seams.storage.files;
    // Both files are opened again, this time through the checked directory handles. The
    // comparisons below then tie the files found by path to the ones inside those directories.
    const UniqueHandle helperFile = openStableFile(handles.leaf.get(), kStableHelperName, GENERIC_READ, files);
    const UniqueHandle policyFile = openStableFile(handles.leaf.get(), kStablePolicyName, GENERIC_READ, files);
    report(seams, helper_event::kPortableStageManifestFailure);
    verifyExactUserSecurity(helperFile.get(), user.get(), false, files);
    verifyExactUserSecurity(policyFile.get(), user.get(), false, files);
    verifyRetainedHelperHandle(context.helperIdentity, windows::queryFileIdentity(helperFile.get(), files.files),
                               sha256HexOfHandle(helperFile.get()), finalPathOfHandle(helperFile.get()));
    report(seams, helper_event::kPortableStageRequestBindingFailure);
    const windows::FileIdentity policyIdentity = windows::queryFileIdentity(policyFile.get(), files.files);
    // The content is compared with the bytes read by path earlier, so the policy already parsed
    // and the one in the checked directory are the same text.
    if (policyIdentity.directory || (policyIdentity.attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        || policyIdentity.numberOfLinks != 1 || readBoundedFile(policyFile.get(), kPortablePolicyLimit) != bytes
        || !samePath(finalPathOfHandle(policyFile.get()), wide(context.endpoint.stablePolicyPath)))
        fail("portable recovery stable endpoint readback changed");
    report(seams, helper_event::kPortableStageRestageFailure);
    return context;
}

void requireHostPolicyMatches(const HelperPolicy &transactionPolicy, const PortableRecoveryHostSeams &seams)
{
    // Builds the whole context anew on each call, so it also throws when the process is not
    // running from the stable endpoint, before any policies are compared.
    if (!helperPoliciesEqual(buildPortableRecoveryHostContext(seams).policy, transactionPolicy))
        fail("portable recovery host policy differs from the transaction policy");
}

// ---- preparing the copy --------------------------------------------------

PortableRecoveryHostEndpoint preparePortableRecoveryHost(const HelperPolicy &policy,
                                                         const HelperExecutableIdentity &helperIdentity,
                                                         HANDLE callerProcess, const PortableRecoveryHostSeams &seams)
{
    // Created first, so an exception from any later step is reported; stage 0 covers the checks of
    // the two users.
    StageGuard guard(seams);
    const ProcessUserIdentity own = currentProcessUserIdentity();
    std::vector<unsigned char> caller = tokenUserSidOfProcess(callerProcess);
    const std::wstring callerText = sidToString(caller.data());
    if (callerText.empty())
        fail("portable recovery SID conversion failed");
    // The caller's SID must equal that of this process, and this process must be neither elevated
    // nor LocalSystem. The copy is therefore made for the same user who asked for it.
    requireExactNonElevatedUser(callerText, own.sidString, own.elevated, own.localSystem);
    if (!policy.portable || !EqualSid(caller.data(), const_cast<unsigned char *>(own.sid.data())))
        fail("portable recovery caller is another user");

    guard.stage = 1;
    verifyHelperTrust(helperIdentity, policy, false);
    if (!isSameRetainedFile(helperIdentity.finalPath, helperIdentity))
        fail("portable recovery source helper identity changed");
    // The policy has to lie beside the helper. It is opened by that path, and the final path of
    // the opened file is then compared in directory and name, so a name leading elsewhere is
    // refused.
    const std::u16string helperDirectory = parentPathOf(windows::asUtf16(helperIdentity.finalPath));
    std::wstring policyFinal;
    const std::string bytes = readPortablePolicyFile(wide(helperDirectory) + L"\\" + wide(kStablePolicyName),
                                                     &policyFinal, seams.storage.files.files);
    if (!samePath(wide(parentPathOf(windows::asUtf16(policyFinal))), wide(helperDirectory))
        || !equalsIgnoringAsciiCase(fileNameOf(windows::asUtf16(policyFinal)), kStablePolicyName))
        fail("portable recovery source policy is not adjacent");
    // The bytes read here are what gets copied, so they must parse to the very policy the caller
    // passed in.
    if (!helperPoliciesEqual(parseStablePolicy(bytes, helperIdentity.sha256), policy))
        fail("portable recovery source policy binding changed");

    guard.stage = 2;
    std::wstring storagePath;
    const UniqueHandle storage = resolveStorage(seams, storagePath);
    // Computed before anything is written, so an overlap with the running application is found
    // while the disk is still untouched.
    const PortableRecoveryHostEndpoint endpoint = buildPortableRecoveryHostEndpoint(
        windows::asUtf16(storagePath), policy, helperIdentity.sha256, cngSha256Hex(bytes),
        windows::asUtf16(own.sidString), kSha);
    // Decides among three cases: an overlap is an error, a helper already running from the
    // endpoint is verified without writing, and one that runs elsewhere goes on to the copy.
    switch (endpoint.probe(windows::asUtf16(helperIdentity.finalPath), windows::asUtf16(policyFinal), kSha)) {
    case StableHostProbe::conflicting:
        fail("portable recovery stable host overlaps the current application");
    case StableHostProbe::stableEndpoint: {
        guard.stage = 3;
        const PortableRecoveryHostContext context = buildPortableRecoveryHostContext(seams);
        const PortableRecoveryHostEndpoint &e = context.endpoint;
        const HelperExecutableIdentity &id = context.helperIdentity;
        // Compares the context field by field with what this call computed and was given. The
        // paths go through samePath, since spellings may differ, while digests, ids and the SID
        // must match exactly.
        const bool bound = helperPoliciesEqual(context.policy, policy)
            && computeIndexBindingSha256(context.policy) == computeIndexBindingSha256(policy)
            && e.schemaVersion == endpoint.schemaVersion && e.policyId == endpoint.policyId
            && e.applicationPackageId == endpoint.applicationPackageId && e.userSid == endpoint.userSid
            && e.bindingSha256 == endpoint.bindingSha256 && e.helperSha256 == endpoint.helperSha256
            && e.policySha256 == endpoint.policySha256 && samePath(wide(e.storageRoot), wide(endpoint.storageRoot))
            && samePath(wide(e.stableDirectory), wide(endpoint.stableDirectory))
            && samePath(wide(e.stableHelperPath), wide(endpoint.stableHelperPath))
            && samePath(wide(e.stablePolicyPath), wide(endpoint.stablePolicyPath)) && id.isSigned
            && id.publisher == helperIdentity.publisher && id.sha256 == helperIdentity.sha256
            && id.protectedLocation == helperIdentity.protectedLocation
            && id.volumeSerialNumber == helperIdentity.volumeSerialNumber && id.fileId == helperIdentity.fileId
            && samePath(id.finalPath, helperIdentity.finalPath);
        if (!bound)
            fail("portable recovery stable source binding changed");
        return e;
    }
    case StableHostProbe::elsewhere:
        break;
    }

    const UserSid user = userOf(own);
    const RestageSeams &files = seams.storage.files;
    bool leafExisted = false;
    // Stands before the try block below, so a directory that fails its own check ends the call.
    // The repair is for a leaf that opened properly but whose files do not check out.
    StableDirectoryHandles handles = openStableDirectories(storage.get(), endpoint, user, true, &leafExisted, seams);
    if (!handles.leaf)
        fail("portable recovery stable endpoint is unavailable");

    guard.stage = 3;
    // Takes the leaf as an argument because the repair below replaces the handle and then writes a
    // second time.
    const auto writeBoth = [&](HANDLE leaf) {
        writeStablePolicyCopy(leaf, user, bytes, files);
        writeStableHelperCopy(leaf, endpoint, user, policy, helperIdentity, files);
    };
    try {
        writeBoth(handles.leaf.get());
    } catch (const std::exception &) {
        // A leaf created by this call held nothing old that could explain the failure, so moving
        // it aside and repeating would not help.
        if (!leafExisted)
            throw;
        // A leaf that does not check out is moved aside and written afresh.
        const windows::FileIdentity asideIdentity = windows::queryFileIdentity(handles.leaf.get(), files.files);
        // The random part keeps names from separate repairs apart: the result is the digest, then
        // ".incomplete-", then a fresh token.
        const std::u16string aside = asciiWide(endpoint.helperSha256) + u".incomplete-" + asciiWide(generateReadyToken());
        // Renames the directory through its open handle, which works because DELETE access was
        // requested along with creation. It also frees the name for the new leaf.
        windows::renameRelative(handles.leaf.get(), handles.binding.get(), aside, false, files.files);
        windows::flushContainingDirectory(handles.binding.get(), files.files);
        // The old handle is released before its replacement is opened, because an open handle
        // would keep the moved directory from disappearing once it is deleted.
        handles.leaf = UniqueHandle();
        handles.leaf =
            openOrCreateStableDirectory(handles.binding.get(), asciiWide(endpoint.helperSha256), user, true, files);
        writeBoth(handles.leaf.get());
        // Comes last, so if the second write throws, the old content still exists under the aside
        // name. The identity was taken before the rename and names the directory that was moved.
        windows::deleteIdentifiedEntry(handles.binding.get(), aside, asideIdentity, files.files);
    }
    std::wstring ignored;
    // Reads the policy once more by its full path, not through the handles used for writing, so
    // the path handed back to the caller is shown to lead to the expected bytes.
    const std::string stored = readPortablePolicyFile(wide(endpoint.stablePolicyPath), &ignored, files.files);
    if (stored != bytes || cngSha256Hex(stored) != endpoint.policySha256)
        fail("portable recovery stable policy digest changed");
    return endpoint;
}

} // namespace vornel::helper
