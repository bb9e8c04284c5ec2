/*
 * Establishes which helper executable is running and which policy governs it, and refuses to build
 * a context when a check fails. Both context constructors capture the executable's identity, open
 * it and the policy file beside it, validate the policy against hashes and check the executable
 * once more at the end. The protected form also audits owners and access lists, and outside
 * registration compares everything with a stored endpoint record. The portable form skips those
 * audits and accepts only a policy marked portable. The opened file handles stay in the context,
 * so their sharing limits outlast construction.
 */
#include "windows/front/helper_context.h"

#include "runtime/json_value.h"
#include "windows/files/handle_relative_files.h"
#include "windows/front/helper_policy_windows.h"
#include "windows/front/helper_services.h"
#include "windows/persistence/protected_helper_locator.h"

#include <sddl.h>

#include <vector>

namespace vornel::helper {

using runtime::internal::JsonValue;
using windows::asUtf16;
using windows::asWide;
using windows::UniqueHandle;

namespace {

[[noreturn]] void fail(const std::string &message)
{
    throw WindowsHelperPolicyError(message);
}

constexpr wchar_t kTrustedInstallerSid[] = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

struct TrustedSids {
    // SIDs are built in 64-bit elements to keep them aligned. With a maximum of 68 bytes, 68 / 8 +
    // 1 gives 9 elements, or 72 bytes.
    std::vector<std::uint64_t> system = std::vector<std::uint64_t>(SECURITY_MAX_SID_SIZE / 8 + 1);
    std::vector<std::uint64_t> administrators = std::vector<std::uint64_t>(SECURITY_MAX_SID_SIZE / 8 + 1);
    PSID trustedInstaller = nullptr;
    ~TrustedSids()
    {
        if (trustedInstaller)
            LocalFree(trustedInstaller);
    }
    // Must succeed before trusts is called, since EqualSid needs three valid SIDs to compare with.
    // The size is reset before the second call because CreateWellKnownSid overwrites it with the
    // length used.
    bool build()
    {
        DWORD size = SECURITY_MAX_SID_SIZE;
        if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system.data(), &size))
            return false;
        size = SECURITY_MAX_SID_SIZE;
        if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators.data(), &size))
            return false;
        // This SID is allocated by the system, unlike the two held in vectors, and is therefore
        // released with LocalFree in the destructor.
        return ConvertStringSidToSidW(kTrustedInstallerSid, &trustedInstaller) && trustedInstaller;
    }
    bool trusts(PSID sid)
    {
        return sid && IsValidSid(sid)
            && (EqualSid(sid, system.data()) || EqualSid(sid, administrators.data())
                || EqualSid(sid, trustedInstaller));
    }
};

// The final path of a handle, length first.
std::wstring handleFinalPath(HANDLE handle)
{
    // With no buffer the call returns the size including the terminator, while the second call
    // returns the length without it. For a path of 10 characters that is 11, then 10. A second
    // result of 11 or more means that the path grew between the calls.
    const DWORD needed = GetFinalPathNameByHandleW(handle, nullptr, 0, 0);
    if (needed == 0)
        fail("protected policy final path is unavailable");
    std::vector<wchar_t> buffer(needed);
    const DWORD got = GetFinalPathNameByHandleW(handle, buffer.data(), needed, 0);
    if (got == 0 || got >= needed)
        fail("protected policy final path changed");
    return std::wstring(buffer.data(), got);
}

// The opened file is the one captured at that final path.
void requireHandleAt(HANDLE handle, const std::wstring &finalPath, const char *changed)
{
    // Both sides are normalized first, so differences in spelling that normalization removes do
    // not count as a change.
    if (normalizePathForComparison(asUtf16(finalPath)) != normalizePathForComparison(asUtf16(handleFinalPath(handle))))
        fail(changed);
}

// The descriptor is returned as raw bytes. Pointers taken from it, such as the owner, the DACL and
// its entries, are valid only while this vector lives.
std::vector<unsigned char> readDescriptor(HANDLE handle, const windows::RestageSeams &seams, const std::string &what,
                                          const char *suffix)
{
    std::vector<unsigned char> descriptor;
    if (windows::readFileSecurityDescriptor(handle, descriptor, seams) != ERROR_SUCCESS || descriptor.empty()
        || !IsValidSecurityDescriptor(descriptor.data()))
        fail(what + suffix);
    return descriptor;
}

// Opens path as what; a directory or a file. Protected opens share reading
// only; portable ones share deletion too.
UniqueHandle openChecked(const std::wstring &path, const std::string &what, bool directory, DWORD share,
                         const HelperContextSeams &seams)
{
    // Windows opens a directory only with backup semantics. The reparse flag opens a link itself
    // instead of following it, so that the attribute check below can see and refuse it.
    const DWORD flags = directory ? FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT
                                  : FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL;
    UniqueHandle handle(CreateFileW(path.c_str(), GENERIC_READ | READ_CONTROL | FILE_READ_ATTRIBUTES, share, nullptr,
                                    OPEN_EXISTING, flags, nullptr));
    if (!handle)
        fail(what + " is unavailable");
    BY_HANDLE_FILE_INFORMATION info{};
    bool known = GetFileInformationByHandle(handle.get(), &info) != FALSE;
    // Wine shows no reparse points: the tests report them through the seam.
    if (known && seams.files.files.queryIdentityInformation) {
        runtime::internal::FileIdentity reported;
        known = seams.files.files.queryIdentityInformation(handle.get(), reported);
        info.dwFileAttributes = reported.attributes;
    }
    // An object of the wrong kind is refused too: a directory where a file is expected, or the
    // reverse.
    if (!known || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        || ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) != directory)
        fail(what + " has unsafe filesystem metadata");
    return handle;
}

// Opens first and then judges the descriptor read through that handle, so the object audited is
// the one returned. Sharing only reads makes later opens for writing or deletion fail while the
// handle is held. The second check runs only when there is a pipe caller, and asks what that
// process's own token could do.
UniqueHandle protectedOpen(const std::wstring &path, const std::string &what, bool directory,
                           std::optional<DWORD> callerProcessId, const HelperContextSeams &seams)
{
    UniqueHandle handle = openChecked(path, what, directory, FILE_SHARE_READ, seams);
    auto descriptor = readDescriptor(handle.get(), seams.files, what, " protected DACL is unavailable");
    auditProtectedDescriptor(descriptor.data(), what);
    if (callerProcessId) {
        descriptor = readDescriptor(handle.get(), seams.files, what, " security descriptor is unavailable");
        checkCallerCannotWrite(descriptor.data(), *callerProcessId, what);
    }
    return handle;
}

// Takes 1 to 1048576 bytes and checks the size before allocating. The limit is applied through the
// open handle, not through the path.
std::string boundedPolicyRead(HANDLE policy)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(policy, &info)
        || (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0
        || info.nFileSizeHigh != 0 || info.nFileSizeLow < 1 || info.nFileSizeLow > 1048576)
        fail("protected policy is not a bounded regular file");
    std::string bytes(info.nFileSizeLow, '\0');
    LARGE_INTEGER zero{};
    SetFilePointerEx(policy, zero, nullptr, FILE_BEGIN);
    std::size_t filled = 0;
    // ReadFile may return less than was asked for, so the loop advances by what arrived. A file of
    // 100000 bytes is asked for as 65536 and then 34464. Reading nothing before the end counts as
    // failure, so a shortened file does not leave zero bytes in the result.
    while (filled < bytes.size()) {
        const DWORD piece = DWORD(std::min<std::size_t>(bytes.size() - filled, 65536));
        DWORD read = 0;
        if (!ReadFile(policy, bytes.data() + filled, piece, &read, nullptr) || read == 0)
            fail("protected policy read failed");
        filled += read;
    }
    return bytes;
}

// Works on the final path of the opened policy, so it tests where the file really is and not the
// path it was asked for by.
bool isAdjacent(const std::wstring &policyFinalPath, const std::wstring &helperDirectory)
{
    const std::u16string q(asUtf16(policyFinalPath));
    return normalizePathForComparison(parentPathOf(q)) == normalizePathForComparison(asUtf16(helperDirectory))
        && equalsIgnoringAsciiCase(fileNameOf(q), kHelperPolicyFileName);
}

std::wstring policyPathBeside(const std::wstring &directory)
{
    return directory + L"\\" + std::wstring(asWide(kHelperPolicyFileName));
}

// The policy document, which must be exactly its canonical form.
JsonValue canonicalPolicy(const std::string &bytes, const char *notCanonical)
{
    // Parsing and writing back must give the same bytes, so a document that is valid JSON but laid
    // out differently is refused. The digest taken over these bytes then belongs to the one
    // accepted spelling of the content.
    JsonValue document = JsonValue::parse(bytes);
    if (JsonValue::serialize(document) != bytes)
        fail(notCanonical);
    return document;
}

} // namespace

// The buffer starts at 260 characters and doubles through 520 and 1040 up to a cap of 32768.
// GetModuleFileNameW reports a cut-off path by filling the buffer, so a result is accepted only
// when it leaves room to spare. A path that just fits costs one more round.
std::wstring helperExecutablePath()
{
    std::vector<wchar_t> buffer(260);
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
        if (length == 0)
            fail("helper executable path is unavailable");
        if (length < buffer.size() - 1)
            return std::wstring(buffer.data(), length);
        if (buffer.size() >= 32768)
            fail("helper executable path is too long");
        buffer.resize(std::min<std::size_t>(buffer.size() * 2, 32768));
    }
}

// Passes only if the owner is one of the three trusted SIDs, the DACL is shielded from
// inheritance, and no allow entry gives changing rights to another SID. It looks at the entries
// alone and not at a particular token; checkCallerCannotWrite covers that side.
void auditProtectedDescriptor(PSECURITY_DESCRIPTOR descriptor, const std::string &what)
{
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    // An absent or null DACL gives everyone full access, so it is refused. An empty DACL grants
    // nothing and passes this test.
    if (!descriptor || !GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) || !present || !dacl)
        fail(what + " protected DACL is unavailable");
    TrustedSids trusted;
    if (!trusted.build())
        fail(what + " trusted SID construction failed");
    PSID owner = nullptr;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    // SE_DACL_PROTECTED stops entries from being inherited from the parent, so a later change
    // there does not spread to this object.
    if (!GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) || !trusted.trusts(owner)
        || !GetSecurityDescriptorControl(descriptor, &control, &revision) || (control & SE_DACL_PROTECTED) == 0)
        fail(what + " owner or DACL protection is invalid");
    GENERIC_MAPPING mapping = fileGenericMapping();
    for (DWORD index = 0; index < dacl->AceCount; ++index) {
        void *raw = nullptr;
        if (!GetAce(dacl, index, &raw) || !raw)
            fail(what + " DACL is unreadable");
        const auto *header = static_cast<const ACE_HEADER *>(raw);
        // A deny entry can only take rights away, so skipping it cannot hide a grant.
        if (header->AceType == ACCESS_DENIED_ACE_TYPE)
            continue;
        // Other entry types, such as object entries, may place the SID elsewhere. They are refused
        // before the cast below, which relies on the plain allow layout.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE)
            fail(what + " DACL authority is unsupported");
        const auto *allowed = static_cast<const ACCESS_ALLOWED_ACE *>(raw);
        // A copy, because MapGenericMask writes its result in place and the descriptor should stay
        // as read.
        ACCESS_MASK mask = allowed->Mask;
        // Generic rights stand for the changing rights they map to; an
        // inherit-only entry grants nothing on this object itself.
        if ((header->AceFlags & INHERIT_ONLY_ACE) == 0)
            MapGenericMask(&mask, &mapping);
        if ((mask & kChangingRightsWithEa) != 0
            && !trusted.trusts(const_cast<DWORD *>(&allowed->SidStart)))
            fail(what + " grants untrusted write authority");
    }
}

// Works out the caller's effective access from its real token, so group membership counts as well
// as its own SID. One changing right among those granted is enough to refuse; read access alone
// passes.
void checkCallerCannotWrite(PSECURITY_DESCRIPTOR descriptor, DWORD callerProcessId, const std::string &what)
{
    UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, callerProcessId));
    if (!process)
        fail("caller process cannot be opened for policy ACL");
    HANDLE rawToken = nullptr;
    if (!OpenProcessToken(process.get(), TOKEN_QUERY | TOKEN_DUPLICATE, &rawToken))
        fail("caller token cannot be opened for policy ACL");
    UniqueHandle token(rawToken);
    HANDLE rawImpersonation = nullptr;
    // Windows access checks need an impersonation token, while a process carries a primary one.
    // This is why TOKEN_DUPLICATE was requested above.
    if (!DuplicateToken(token.get(), SecurityImpersonation, &rawImpersonation))
        fail("caller token cannot be duplicated for policy ACL");
    UniqueHandle impersonation(rawImpersonation);
    ACCESS_MASK granted = 0;
    if (!maximumAllowedFileAccess(descriptor, impersonation.get(), granted))
        fail(what + " caller access check failed");
    if ((granted & kChangingRightsWithEa) != 0)
        fail(what + " is writable by the named-pipe caller");
}

WindowsHelperContext WindowsHelperContext::forPipe(DWORD callerProcessId, const HelperContextSeams &seams)
{
    return WindowsHelperContext(Form::pipe, callerProcessId, {}, seams);
}

WindowsHelperContext WindowsHelperContext::forRecovery(const std::string &transactionId,
                                                       const HelperContextSeams &seams)
{
    return WindowsHelperContext(Form::recovery, 0, transactionId, seams);
}

WindowsHelperContext WindowsHelperContext::forRegistration(const HelperContextSeams &seams)
{
    return WindowsHelperContext(Form::registration, 0, {}, seams);
}

// The order matters: the executable's identity is captured first, the directory and files are
// audited next, and only then is the policy read and compared. The trust check comes last because
// it needs both the identity and the validated policy.
WindowsHelperContext::WindowsHelperContext(Form form, DWORD callerProcessId, const std::string &transactionId,
                                           const HelperContextSeams &seams)
{
    const std::wstring path = seams.executablePath ? seams.executablePath() : helperExecutablePath();
    m_identity = captureHelperExecutableIdentity(path);
    if (!m_identity.isSigned || !isSameRetainedFile(path, m_identity))
        fail("helper executable is not a retained protected signed binary");
    const std::wstring &finalPath = m_identity.finalPath;
    const std::wstring directory(asWide(parentPathOf(asUtf16(finalPath))));
    // Only the pipe form has a calling process to test. Recovery and registration still audit the
    // descriptors but skip the test against a caller's token.
    const std::optional<DWORD> caller = form == Form::pipe ? std::optional<DWORD>(callerProcessId) : std::nullopt;

    UniqueHandle parent = protectedOpen(directory, "protected helper parent", true, caller, seams);
    m_executable = protectedOpen(finalPath, "protected helper executable", false, caller, seams);
    requireHandleAt(m_executable.get(), finalPath, "protected helper handle identity changed");
    // Set only after the directory and the executable have passed their audits and the open handle
    // was matched to the captured path.
    m_identity.protectedLocation = true;

    m_policyFile = protectedOpen(policyPathBeside(directory), "protected helper policy", false, caller, seams);
    m_policyFinalPath = handleFinalPath(m_policyFile.get());
    if (!isAdjacent(m_policyFinalPath, directory))
        fail("helper policy is not adjacent to the protected helper");
    const std::string bytes = boundedPolicyRead(m_policyFile.get());
    const JsonValue document = canonicalPolicy(bytes, "protected helper policy is not canonical JSON");
    const std::string &packageId = document.at("applicationPackageId").asString();
    const std::string policyDigest = cngSha256Hex(bytes);
    const std::string &policyId = document.at("policyId").asString();
    const std::string &helperServiceId = document.at("helperServiceId").asString();

    // Registration has no stored record to compare with, so the endpoint is filled from what was
    // just measured. The other forms must find a record: recovery looks it up by transaction, the
    // pipe form by package and helper path.
    if (form == Form::registration) {
        m_endpoint.schemaVersion = 1;
        m_endpoint.policyId = policyId;
        m_endpoint.packageId = packageId;
        m_endpoint.helperServiceId = helperServiceId;
        m_endpoint.helperPath = lexicallyNormalPath(asUtf16(finalPath));
        m_endpoint.policyPath = lexicallyNormalPath(asUtf16(m_policyFinalPath));
        m_endpoint.helperSha256 = m_identity.sha256;
        m_endpoint.policySha256 = policyDigest;
        m_endpoint.serialize();
    } else {
        std::optional<ProtectedHelperEndpointRecord> record;
        if (form == Form::recovery)
            record = seams.loadTransactionEndpoint ? seams.loadTransactionEndpoint(transactionId)
                                                   : WindowsProtectedHelperLocator::loadTransactionEndpoint(transactionId);
        else
            record = seams.loadEndpoint ? seams.loadEndpoint(packageId, std::u16string(asUtf16(finalPath)))
                                        : WindowsProtectedHelperLocator::loadEndpoint(
                                              packageId, std::u16string(asUtf16(finalPath)));
        if (!record)
            fail("registered protected helper endpoint is unavailable");
        // Ids and hashes must match exactly, while paths are compared in normalized form. A change
        // to a single byte of the policy alters its digest and is refused here, even if the ids
        // inside stay the same.
        const bool agrees = record->packageId == packageId && record->policyId == policyId
            && record->helperServiceId == helperServiceId
            && normalizePathForComparison(record->helperPath) == normalizePathForComparison(asUtf16(finalPath))
            && normalizePathForComparison(record->policyPath) == normalizePathForComparison(asUtf16(m_policyFinalPath))
            && record->helperSha256 == m_identity.sha256 && record->policySha256 == policyDigest;
        if (!agrees)
            fail("registered protected helper endpoint binding changed");
        m_endpoint = *record;
    }
    // In each form the two hashes now equal the ones measured above, either copied from them or
    // compared with them.
    m_policy = validateWindowsPrivilegedPolicy(bytes, m_endpoint.policySha256, packageId, m_endpoint.helperSha256);
    verifyHelperTrust(m_identity, m_policy, true);
    // Repeats the first check, so a replacement made at the path while the policy was being
    // examined is noticed before the context is used.
    if (!isSameRetainedFile(path, m_identity))
        fail("helper executable changed after policy validation");
}

// Runs without a protected directory or registered endpoint. The policy digest is therefore
// computed from the bytes just read, and the authority is limited by requiring a portable policy.
WindowsPortableHelperContext::WindowsPortableHelperContext(DWORD callerProcessId, const HelperContextSeams &seams)
{
    if (callerProcessId == 0)
        fail("portable helper caller process ID is invalid");
    // Held until the constructor returns, which shows that the caller can be opened and keeps its
    // process id from being reused meanwhile.
    UniqueHandle caller(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, callerProcessId));
    if (!caller)
        fail("portable helper caller cannot be retained");
    const std::wstring path = seams.executablePath ? seams.executablePath() : helperExecutablePath();
    m_identity = captureHelperExecutableIdentity(path);
    const std::wstring &finalPath = m_identity.finalPath;
    const std::wstring directory(asWide(parentPathOf(asUtf16(finalPath))));
    // Sharing deletion lets others rename or delete the file while it is open, but writing stays
    // blocked.
    m_executable = openChecked(finalPath, "portable helper executable", false, FILE_SHARE_READ | FILE_SHARE_DELETE,
                               seams);
    requireHandleAt(m_executable.get(), finalPath, "portable helper handle identity changed");
    m_policyFile = openChecked(policyPathBeside(directory), "portable helper policy", false,
                               FILE_SHARE_READ | FILE_SHARE_DELETE, seams);
    m_policyFinalPath = handleFinalPath(m_policyFile.get());
    if (!isAdjacent(m_policyFinalPath, directory))
        fail("portable helper policy is not adjacent to the helper");
    const std::string bytes = boundedPolicyRead(m_policyFile.get());
    const JsonValue document = canonicalPolicy(bytes, "portable helper policy is not canonical JSON");
    const std::string &packageId = document.at("applicationPackageId").asString();
    const std::string policyDigest = cngSha256Hex(bytes);
    m_policy = validateWindowsPrivilegedPolicy(bytes, policyDigest, packageId, m_identity.sha256);
    // The flag is read from the validated policy, so an ordinary policy placed beside a portable
    // helper is refused here.
    if (!m_policy.portable)
        fail("portable helper policy grants unsupported authority");
    verifyHelperTrust(m_identity, m_policy, false);
    if (!isSameRetainedFile(path, m_identity))
        fail("portable helper executable changed after policy validation");
}

} // namespace vornel::helper
