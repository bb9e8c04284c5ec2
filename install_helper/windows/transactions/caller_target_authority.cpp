/*
 * Decides whether a calling process may have an install carried out on a target directory.
 * authorizeCaller ties the request to the retained process and its executable, and authorizeTarget
 * ties it to the directory and the executable installed there. For a portable policy,
 * authorizeTarget goes on to checkPortableCallerRoot, which asks through callerDirectoryAccess
 * what the caller's own token may do. The caller's process handle must stay open throughout, since
 * it keeps the process ID from being reused. Rejected requests raise
 * NativeInstallAuthorizationError, while an unavailable process ID or image path raises
 * std::runtime_error.
 */
#include "windows/transactions/caller_target_authority.h"

#include "runtime/endpoint_record.h"
#include "runtime/install_contracts.h"
#include "runtime/process_start_identity.h"
#include "windows/transactions/file_transaction.h"
#include "windows/files/handle_relative_files.h"
#include "windows/front/helper_trust.h"
#include "windows/persistence/install_identity.h"
#include "windows/files/unique_handle.h"

#include <stdexcept>
#include <vector>

namespace vornel::helper {

namespace rt = runtime::internal;
using windows::UniqueHandle;

namespace {

[[noreturn]] void refuse(const std::string &message)
{
    throw rt::NativeInstallAuthorizationError(message);
}

std::u16string_view utf16(const std::wstring &text)
{
    return windows::asUtf16(text);
}

// Gives paths one normalized form, so that equality tests do not hang on spelling.
std::u16string comparable(const std::wstring &path)
{
    return normalizePathForComparison(utf16(path));
}

// Two empty texts count as equal, so an empty signer is converted to an
// empty text rather than refused.
std::wstring signerText(const std::string &utf8, const std::string &label)
{
    return utf8.empty() ? std::wstring() : utf8ToWideLabelled(utf8, label);
}

// C:\Apps\Tool gives Tool. A path ending in a separator, such as the drive root C:\, gives an
// empty text, which checkPortableCallerRoot relies on to refuse it.
std::wstring lastComponent(const std::wstring &path)
{
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::wstring parentOf(const std::wstring &path)
{
    const std::u16string parent = parentPathOf(utf16(path));
    return std::wstring(parent.begin(), parent.end());
}

// A process ID can be reused after exit; together with the start identity it names one particular
// process.
std::string startIdentityText(HANDLE process)
{
    return formatProcessStartIdentity(static_cast<std::uint64_t>(windows::processStartIdentityOfHandle(process)));
}

// The executable's signer as the policy binds it: by digest and the caller's
// own signer for a portable policy, by the sealed publisher otherwise.
bool signerBindingHolds(const HelperExecutableIdentity &identity, const rt::NativeInstallRequest &request,
                        const rt::HelperPolicy &policy)
{
    // A portable policy pins the exact file: its signer entry must be of kind sha256 and equal the
    // file's digest, and the publisher must match the signer named in the request. Two empty
    // signers would match, so both callers also test isSigned themselves.
    if (policy.portable)
        return policy.allowedApplicationSigner.kind == "sha256" && policy.allowedApplicationSigner.value == identity.sha256
            && identity.publisher == signerText(request.caller.signerIdentity, "caller signer");
    return identity.publisher == signerText(policy.allowedApplicationSigner.value, "application publisher");
}

} // namespace

namespace {

// The final path of the existing directory at path, or "" when it is none.
std::wstring finalDirectoryPath(const std::wstring &path)
{
    // Backup semantics are needed to open a directory at all. Links are followed on purpose here,
    // since the wanted result is the path where the directory really lies.
    UniqueHandle handle(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle)
        return {};
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle.get(), &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return {};
    // 32768 characters cover the longest path Windows handles; a returned length of that size or
    // more means the result did not fit.
    std::wstring final(32768, L'\0');
    const DWORD length = GetFinalPathNameByHandleW(handle.get(), final.data(), 32768, FILE_NAME_NORMALIZED);
    if (length == 0 || length >= 32768)
        return {};
    final.resize(length);
    // Takes the prefix off again: \\?\UNC\server\share becomes \\server\share, and \\?\C:\Apps
    // becomes C:\Apps. Other prefixed forms, such as a volume without a drive letter, keep theirs
    // because they have no plain spelling.
    if (final.rfind(L"\\\\?\\UNC\\", 0) == 0)
        final.replace(0, 8, L"\\\\");
    else if (final.rfind(L"\\\\?\\", 0) == 0 && final.size() >= 6 && final[5] == L':')
        final.erase(0, 4);
    // Stopping at three characters keeps the separator of a drive root such as C:\.
    while (final.size() > 3 && final.back() == L'\\')
        final.pop_back();
    return final;
}

} // namespace

std::wstring canonicalDirectoryPath(std::string_view utf8, const std::string &label)
{
    const std::string failure = label + " is not a canonical directory";
    std::wstring path;
    // Text that does not convert gets the same refusal as a directory that does not exist, so the
    // caller sees one message for both.
    try {
        path = utf8ToWideLabelled(utf8, label);
    } catch (const std::exception &) {
        refuse(failure);
    }
    std::wstring final = finalDirectoryPath(path);
    if (final.empty())
        refuse(failure);
    return final;
}

// Expects target in the form canonicalDirectoryPath returns, since the helper's directory is
// resolved the same way before the two are compared.
void checkTargetLeavesHelperAlone(const std::wstring &target)
{
    // The running image, not a recorded path: it is what the endpoint and
    // the recovery hosts start. Its policy lies beside it.
    std::wstring image(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, image.data(), 32768);
    if (length == 0 || length >= 32768)
        refuse("helper directory is not a canonical directory");
    image.resize(length);
    const std::wstring directory = finalDirectoryPath(parentOf(image));
    if (directory.empty())
        refuse("helper directory is not a canonical directory");
    // Both directions matter. With the helper in C:\Apps\Helper, the first test refuses
    // C:\Apps\Helper\bin and the second refuses C:\Apps, whose replacement would take the helper
    // along.
    if (isSameOrInside(target, directory) || isSameOrInside(directory, target))
        refuse("target overlaps the helper's own directory");
}

bool isSameOrInside(const std::wstring &a, const std::wstring &b)
{
    return isSameOrInside(utf16(a), utf16(b));
}

std::wstring callerExecutablePath(HANDLE callerProcess)
{
    std::wstring path(32768, L'\0');
    // Passed in as the buffer size and returned as the path length without the terminator.
    DWORD length = 32768;
    if (!callerProcess || !QueryFullProcessImageNameW(callerProcess, 0, path.data(), &length) || length == 0
        || length >= 32768)
        throw std::runtime_error("retained caller executable path is unavailable");
    path.resize(length);
    return path;
}

// Evaluates the directory's descriptor against the caller's token without impersonating on this
// thread. The steps run in a fixed order and each has its own result, so the first one to fail is
// the one reported.
CallerDirectoryAccess callerDirectoryAccess(const std::wstring &path, HANDLE callerProcess, ACCESS_MASK desired,
                                            const windows::RestageSeams &seams)
{
    // This open uses the helper's own rights and only reads the descriptor and attributes. The
    // reparse flag opens a link itself, so the test below can refuse it instead of judging its
    // target.
    UniqueHandle directory(CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!directory || !GetFileInformationByHandle(directory.get(), &info)
        || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return CallerDirectoryAccess::directoryUnavailable;
    std::vector<unsigned char> descriptor;
    if (windows::readFileSecurityDescriptor(directory.get(), descriptor, seams) != ERROR_SUCCESS || descriptor.empty())
        return CallerDirectoryAccess::securityDescriptorUnavailable;
    HANDLE rawToken = nullptr;
    if (!callerProcess || !OpenProcessToken(callerProcess, TOKEN_QUERY | TOKEN_DUPLICATE, &rawToken))
        return CallerDirectoryAccess::callerTokenUnavailable;
    const UniqueHandle token(rawToken);
    HANDLE rawImpersonation = nullptr;
    // AccessCheck accepts only an impersonation token, while a process token is a primary one;
    // hence the duplicate.
    if (!DuplicateTokenEx(token.get(), TOKEN_QUERY, nullptr, SecurityImpersonation, TokenImpersonation,
                          &rawImpersonation))
        return CallerDirectoryAccess::impersonationTokenUnavailable;
    const UniqueHandle impersonation(rawImpersonation);
    GENERIC_MAPPING mapping = fileGenericMapping();
    ACCESS_MASK mapped = desired;
    // AccessCheck does not take generic bits, so GENERIC_READ and the like are first turned into
    // the file rights they stand for.
    MapGenericMask(&mapped, &mapping);
    // 512 elements of 8 bytes make the 4096-byte buffer; the element type gives it the alignment a
    // PRIVILEGE_SET needs.
    std::vector<std::uint64_t> privileges(4096 / 8);
    DWORD privilegeLength = 4096;
    ACCESS_MASK granted = 0;
    BOOL status = FALSE;
    // A FALSE return means the check itself could not be carried out; a denial comes back through
    // status instead.
    if (!AccessCheck(descriptor.data(), impersonation.get(), mapped, &mapping,
                     reinterpret_cast<PPRIVILEGE_SET>(privileges.data()), &privilegeLength, &granted, &status))
        return CallerDirectoryAccess::accessCheckFailed;
    if (!status || (granted & mapped) != mapped)
        return CallerDirectoryAccess::accessDenied;
    return CallerDirectoryAccess::granted;
}

// Only meant for results other than granted: the default branch stands for accessCheckFailed, and
// granted would land there too.
unsigned callerDirectoryAccessEvent(CallerDirectoryAccess kind) noexcept
{
    switch (kind) {
    case CallerDirectoryAccess::directoryUnavailable:
        return helper_event::kPortableDirectoryHandleFailure;
    case CallerDirectoryAccess::securityDescriptorUnavailable:
        return helper_event::kPortableSecurityDescriptorFailure;
    case CallerDirectoryAccess::callerTokenUnavailable:
        return helper_event::kPortableCallerTokenFailure;
    case CallerDirectoryAccess::impersonationTokenUnavailable:
        return helper_event::kPortableImpersonationTokenFailure;
    case CallerDirectoryAccess::accessDenied:
        return helper_event::kPortableDirectoryAccessDenied;
    default:
        return helper_event::kPortableAccessCheckFailure;
    }
}

// First compares the cheap process facts with the request, then captures the executable and checks
// it. The request's claims are never taken alone; each one used here is held against the live
// process, the file or the policy.
void authorizeCaller(const std::wstring &target, const rt::NativeInstallRequest &request,
                     const rt::HelperPolicy &policy, HANDLE callerProcess)
{
    const DWORD processId = callerProcess ? GetProcessId(callerProcess) : 0;
    if (processId == 0)
        throw std::runtime_error("retained caller process ID is unavailable");
    if (std::int64_t(processId) != request.caller.processId)
        refuse("caller process ID does not match the retained pipe server");
    // Kept for the second comparison further down, after the executable has been captured.
    const std::string startIdentity = startIdentityText(callerProcess);
    if (startIdentity != request.caller.processStartIdentity)
        refuse("caller process start identity changed");
    if (request.packageId != policy.applicationPackageId || request.caller.packageId != request.packageId)
        refuse("caller package or signer binding is rejected");

    const std::wstring executable = callerExecutablePath(callerProcess);
    const HelperExecutableIdentity identity = captureHelperExecutableIdentity(executable);
    // The caller has to run from the very place it wants serviced: target C:\Apps\Tool with
    // bin\tool.exe demands C:\Apps\Tool\bin\tool.exe.
    const std::wstring expectedExecutable =
        target + L"\\" + utf8ToWideLabelled(request.target.executableRelativePath, "target executable");
    bool binding = false;
    // The portable branch compares the request's signer inside signerBindingHolds. The other
    // branch must do it here, because there the helper function looks only at the executable and
    // the policy.
    if (policy.portable)
        binding = signerBindingHolds(identity, request, policy);
    else
        binding = request.caller.signerIdentity == policy.allowedApplicationSigner.value
            && signerBindingHolds(identity, request, policy);
    // The file, start identity and process ID are checked again at the end, so a change while the
    // executable was being captured leads to a refusal.
    const bool accepted = identity.isSigned && binding && request.caller.executableSha256 == identity.sha256
        && comparable(expectedExecutable) == comparable(identity.finalPath) && isSameRetainedFile(executable, identity)
        && startIdentityText(callerProcess) == startIdentity && GetProcessId(callerProcess) == processId;
    if (!accepted)
        refuse("retained caller executable identity is rejected");
}

void checkExecutableRelativePath(const std::wstring &relativePath)
{
    checkExecutableRelativePath(utf16(relativePath));
}

// Expects a target already in canonical form and a request whose caller authorizeCaller has
// accepted. A non-null eventSlot is set ahead of each stage, so whoever catches an exception can
// tell how far the check came.
void authorizeTarget(const std::wstring &target, const rt::NativeInstallRequest &request,
                     const rt::HelperPolicy &policy, HANDLE callerProcess, unsigned *eventSlot,
                     const CallerTargetSeams &seams)
{
    if (!policy.portable) {
        // With an empty list of roots this stays false, and every target is refused.
        bool inside = false;
        for (const std::u16string &root : policy.allowedInstallRoots)
            inside = inside || isSameOrInside(utf16(target), root);
        if (!inside)
            refuse("target is outside sealed install roots");
    }
    const std::wstring nameHint = utf8ToWideLabelled(request.target.targetNameHint, "target name");
    const std::wstring name = lastComponent(target);
    // An ordinal comparison ignoring case does not depend on the user's locale: the hint tool
    // matches C:\Apps\Tool.
    if (CompareStringOrdinal(nameHint.c_str(), int(nameHint.size()), name.c_str(), int(name.size()), TRUE) != CSTR_EQUAL)
        refuse("target name hint changed");
    const std::wstring relative = utf8ToWideLabelled(request.target.executableRelativePath, "target executable");
    // Has to come before the path is appended to target, so that an unacceptable relative path is
    // never opened.
    checkExecutableRelativePath(relative);

    // Written before the capture, so that an exception from it already finds the right event.
    if (eventSlot)
        *eventSlot = helper_event::kPortableTargetExecutableIdentityFailure;
    const std::wstring executable = target + L"\\" + relative;
    const HelperExecutableIdentity identity = captureHelperExecutableIdentity(executable);
    if (!identity.isSigned || !signerBindingHolds(identity, request, policy) || !isSameRetainedFile(executable, identity))
        refuse("installed executable Authenticode identity mismatch");

    if (policy.portable) {
        if (eventSlot)
            *eventSlot = helper_event::kPortableTargetCallerRootFailure;
        checkPortableCallerRoot(target, callerExecutablePath(callerProcess), callerProcess, eventSlot, seams);
    }
}

// Requires that the caller runs directly in the target directory and could itself read it and
// change its parent, so the helper does nothing there that the caller's own rights would not
// allow.
void checkPortableCallerRoot(const std::wstring &target, const std::wstring &callerExecutable, HANDLE callerProcess,
                             unsigned *eventSlot, const CallerTargetSeams &seams)
{
    const CallerDirectoryAccess read =
        callerDirectoryAccess(target, callerProcess, SYNCHRONIZE | FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY, seams.files);
    // The parent is tested for writing because replacing the target directory creates, renames and
    // deletes entries there.
    const CallerDirectoryAccess write =
        callerDirectoryAccess(parentOf(target), callerProcess,
                              GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE | FILE_DELETE_CHILD | FILE_TRAVERSE, seams.files);
    // The executable must lie directly in target: C:\Apps\Tool\tool.exe fits C:\Apps\Tool, but
    // C:\Apps\Tool\bin\tool.exe does not. The test for empty components rules out a drive root.
    const bool sameDirectory = !lastComponent(target).empty() && !lastComponent(callerExecutable).empty()
        && comparable(target) == comparable(parentOf(callerExecutable));
    const auto report = [&](CallerDirectoryAccess kind) {
        if (seams.report)
            seams.report(callerDirectoryAccessEvent(kind));
    };
    // The first failing condition picks the event, in the order directory, read, write; access
    // failures also report their finer cause. Without a slot nothing is reported, and on success
    // the slot keeps its value.
    if (eventSlot) {
        if (!sameDirectory) {
            *eventSlot = helper_event::kPortableTargetCallerRootFailure;
        } else if (read != CallerDirectoryAccess::granted) {
            *eventSlot = helper_event::kPortableTargetReadAuthorityFailure;
            report(read);
        } else if (write != CallerDirectoryAccess::granted) {
            *eventSlot = helper_event::kPortableParentMutationAuthorityFailure;
            report(write);
        }
    }
    // Repeats the conditions outside the slot branch, so the refusal does not depend on whether
    // the caller wants an event.
    if (!sameDirectory || read != CallerDirectoryAccess::granted || write != CallerDirectoryAccess::granted)
        refuse("portable target is not the exact writable caller application root");
}

} // namespace vornel::helper
