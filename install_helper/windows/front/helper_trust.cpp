/*
 * Collects evidence about an executable on disk and judges it against a policy.
 * captureHelperExecutableIdentity opens the file, records its final path, file id, digest,
 * signature verdict, signer name and location, and then has isSameRetainedFile open the path
 * afresh to confirm that it still leads to the same file. verifyHelperTrust works on that record
 * alone and touches no file, so its answer is as old as the capture. The probes report failure
 * through return values, while capture and judgement throw WindowsHelperTrustError.
 */
#include "windows/front/helper_trust.h"

#include "runtime/archive_restage_error.h"
#include "runtime/endpoint_record.h"
#include "runtime/utf16.h"
#include "windows/files/handle_relative_files.h"
#include "windows/staging/sha256_cng.h"
#include "windows/files/unique_handle.h"

#include <aclapi.h>
#include <knownfolders.h>
#include <shlobj.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cstring>
#include <vector>

namespace vornel::helper {

using windows::asUtf16;
using windows::UniqueHandle;

namespace {

[[noreturn]] void fail(const char *message)
{
    throw WindowsHelperTrustError(message);
}

struct FileIdRead {
    std::uint64_t volume = 0;
    std::array<std::uint8_t, 16> id{};
};

bool readFileId(HANDLE handle, FileIdRead &out) noexcept
{
    // The 128-bit file id together with the volume serial number identifies a file independently
    // of its name, which is what lets two separate opens be compared.
    FILE_ID_INFO info{};
    if (!GetFileInformationByHandleEx(handle, FileIdInfo, &info, sizeof info))
        return false;
    out.volume = info.VolumeSerialNumber;
    std::memcpy(out.id.data(), info.FileId.Identifier, 16);
    return true;
}

// The length-first read of a final path; 1 when the length cannot be had,
// 2 when the second call does not fit it.
int readFinalPath(HANDLE handle, std::wstring &path) noexcept
{
    // With no buffer the call returns the size including the terminator; on success the second
    // call returns the length without it. A path of 20 characters gives needed = 21 and got = 20,
    // so got >= needed means the path grew between the calls.
    const DWORD needed = GetFinalPathNameByHandleW(handle, nullptr, 0, 0);
    if (needed == 0)
        return 1;
    std::vector<wchar_t> buffer(needed);
    const DWORD got = GetFinalPathNameByHandleW(handle, buffer.data(), needed, 0);
    if (got == 0 || got >= needed)
        return 2;
    path.assign(buffer.data(), got);
    return 0;
}

// Frees the security descriptor on each return path, since GetNamedSecurityInfoW hands out memory
// that the caller must release with LocalFree.
struct LocalMemory {
    void *pointer = nullptr;
    ~LocalMemory()
    {
        if (pointer)
            LocalFree(pointer);
    }
};

} // namespace

GENERIC_MAPPING fileGenericMapping() noexcept
{
    return GENERIC_MAPPING{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
}

bool finalPathOfHandle(HANDLE handle, std::wstring &path) noexcept
{
    return readFinalPath(handle, path) == 0;
}

bool maximumAllowedFileAccess(PSECURITY_DESCRIPTOR descriptor, HANDLE impersonationToken,
                              ACCESS_MASK &granted) noexcept
{
    GENERIC_MAPPING mapping = fileGenericMapping();
    // AccessCheck wants room for a PRIVILEGE_SET. Elements of 64 bits give the 4096 bytes a
    // suitable alignment, which a plain byte array would not promise.
    std::vector<std::uint64_t> privileges(4096 / 8);
    DWORD privilegeLength = 4096;
    BOOL status = FALSE;
    granted = 0;
    if (!AccessCheck(descriptor, impersonationToken, MAXIMUM_ALLOWED, &mapping,
                     reinterpret_cast<PPRIVILEGE_SET>(privileges.data()), &privilegeLength, &granted, &status))
        return false;
    // A refusal is an answer and not a failure: the function returns true with no rights, so
    // callers must read granted as well as the result.
    if (!status)
        granted = 0;
    return true;
}

LONG verifyAuthenticodeTrust(const std::wstring &path, HANDLE file) noexcept
{
    WINTRUST_FILE_INFO fileInfo{};
    fileInfo.cbStruct = sizeof fileInfo;
    fileInfo.pcwszFilePath = path.c_str();
    fileInfo.hFile = file;
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &fileInfo;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    // INVALID_HANDLE_VALUE as the window tells WinVerifyTrust that no user is present. The verdict
    // is kept before the second call, which only releases the state that the verify action
    // allocated in data and must therefore get the same structure.
    const LONG verdict = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    return verdict;
}

// Reads who signed without judging whether the signature holds, so the name has meaning only
// beside a good verdict from verifyAuthenticodeTrust. Each failed step falls through to the shared
// cleanup and leaves the name empty.
std::wstring authenticodeSignerName(const std::wstring &path) noexcept
{
    HCERTSTORE store = nullptr;
    HCRYPTMSG message = nullptr;
    PCCERT_CONTEXT certificate = nullptr;
    std::wstring name;
    DWORD encoding = 0, contentType = 0, formatType = 0;
    if (CryptQueryObject(CERT_QUERY_OBJECT_FILE, path.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                         CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding, &contentType, &formatType, &store, &message,
                         nullptr)) {
        DWORD size = 0;
        if (CryptMsgGetParam(message, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size) && size > 0) {
            // Rounds up to whole 64-bit units, since the buffer is read as a structure holding
            // pointers: 1001 bytes need 126 units. Issuer and SerialNumber point into this
            // storage, so it must outlive the certificate search.
            std::vector<std::uint64_t> storage((size + 7) / 8);
            if (CryptMsgGetParam(message, CMSG_SIGNER_INFO_PARAM, 0, storage.data(), &size)) {
                const auto *signer = reinterpret_cast<const CMSG_SIGNER_INFO *>(storage.data());
                // The message's store can hold the whole chain. Issuer and serial number together
                // pick out the signer's own certificate.
                CERT_INFO wanted{};
                wanted.Issuer = signer->Issuer;
                wanted.SerialNumber = signer->SerialNumber;
                certificate = CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                         CERT_FIND_SUBJECT_CERT, &wanted, nullptr);
                if (certificate) {
                    const DWORD length =
                        CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
                    // The returned length counts the terminator, so 1 stands for an empty name and
                    // got - 1 drops the terminator from the result.
                    if (length > 1) {
                        std::vector<wchar_t> buffer(length);
                        const DWORD got = CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr,
                                                             buffer.data(), length);
                        if (got > 1)
                            name.assign(buffer.data(), got - 1);
                    }
                }
            }
        }
    }
    if (certificate)
        CertFreeCertificateContext(certificate);
    if (message)
        CryptMsgClose(message);
    if (store)
        CertCloseStore(store, 0);
    return name;
}

bool isProtectedExecutableLocation(const std::wstring &finalPath) noexcept
{
    const KNOWNFOLDERID *folders[] = {&FOLDERID_ProgramFiles, &FOLDERID_ProgramFilesX86, &FOLDERID_Windows};
    bool inside = false;
    for (const auto *folder : folders) {
        PWSTR folderPath = nullptr;
        // A folder that cannot be resolved is skipped, so the others can still match. The pointer
        // is freed in this case as well, as the shell API requires whether or not the call
        // succeeds.
        if (SHGetKnownFolderPath(*folder, 0, nullptr, &folderPath) != S_OK) {
            CoTaskMemFree(folderPath);
            continue;
        }
        const bool within = isPathWithinRoot(asUtf16(finalPath), asUtf16(folderPath));
        CoTaskMemFree(folderPath);
        if (within) {
            inside = true;
            break;
        }
    }
    if (!inside)
        return false;
    // The directory is examined rather than the file, because someone who can change the directory
    // could replace the file whatever the file's own rights say.
    const std::wstring directory(windows::asWide(parentPathOf(asUtf16(finalPath))));
    PSECURITY_DESCRIPTOR rawDescriptor = nullptr;
    // Owner and group are requested along with the DACL because AccessCheck rejects a descriptor
    // that lacks them.
    if (GetNamedSecurityInfoW(directory.c_str(), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, nullptr, nullptr, &rawDescriptor)
            != ERROR_SUCCESS
        || !rawDescriptor)
        return false;
    LocalMemory descriptor{rawDescriptor};
    HANDLE rawToken = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &rawToken))
        return false;
    UniqueHandle token(rawToken);
    // AccessCheck accepts only an impersonation token, while a process token is a primary one,
    // hence the duplicate and the TOKEN_DUPLICATE right above.
    HANDLE rawImpersonation = nullptr;
    if (!DuplicateToken(token.get(), SecurityImpersonation, &rawImpersonation))
        return false;
    UniqueHandle impersonation(rawImpersonation);
    ACCESS_MASK granted = 0;
    if (!maximumAllowedFileAccess(descriptor.pointer, impersonation.get(), granted))
        return false;
    return (granted & kChangingRights) == 0;
}

HelperExecutableIdentity captureHelperExecutableIdentity(const std::wstring &path)
{
    // Leaving out FILE_SHARE_WRITE keeps others from opening the file for writing while it is
    // hashed and verified. Renaming and deleting stay possible, which is why the path is checked
    // again at the end. The reparse flag opens a link itself instead of following it.
    UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL,
                                  nullptr));
    if (!file)
        fail("cannot open fixed helper executable");
    HelperExecutableIdentity identity;
    // fail does not return, so case 1 cannot run on into case 2.
    switch (readFinalPath(file.get(), identity.finalPath)) {
    case 1:
        fail("final helper path failed");
    case 2:
        fail("final helper path changed");
    default:
        break;
    }
    FileIdRead id;
    if (!readFileId(file.get(), id))
        fail("GetFileInformationByHandleEx failed");
    identity.volumeSerialNumber = id.volume;
    identity.fileId = id.id;
    try {
        identity.sha256 = windows::sha256HexOfFile(file.get());
    } catch (const runtime::internal::WindowsArchiveRestageError &) {
        fail("helper SHA-256 failed");
    }
    identity.isSigned = verifyAuthenticodeTrust(identity.finalPath, file.get()) == 0;
    identity.publisher = authenticodeSignerName(identity.finalPath);
    identity.protectedLocation = isProtectedExecutableLocation(identity.finalPath);
    // Runs while file is still open, so the retained file cannot disappear and have its id reused
    // before the comparison.
    if (!isSameRetainedFile(path, identity))
        fail("helper replaced during verification");
    return identity;
}

// Opens the path anew and compares file id, digest and final path with the record. The cheap id
// test comes before the hashing. Hashing can throw, and the catch turns that into false, since an
// exception leaving a noexcept function would end the process.
bool isSameRetainedFile(const std::wstring &path, const HelperExecutableIdentity &identity) noexcept
{
    try {
        UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ | FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file)
            return false;
        FileIdRead id;
        if (!readFileId(file.get(), id) || id.volume != identity.volumeSerialNumber || id.id != identity.fileId)
            return false;
        if (windows::sha256HexOfFile(file.get()) != identity.sha256)
            return false;
        std::wstring finalPath;
        if (readFinalPath(file.get(), finalPath) != 0)
            return false;
        return comparablePathForm(asUtf16(finalPath)) == comparablePathForm(asUtf16(identity.finalPath));
    } catch (...) {
        return false;
    }
}

// Signature and digest are demanded in both modes, before the policy kind is considered. A
// portable policy then stops at its own rules, while the other kind goes on to publisher, location
// and roots.
void verifyHelperTrust(const HelperExecutableIdentity &identity, const runtime::internal::HelperPolicy &policy,
                       bool elevatedMode)
{
    if (!identity.isSigned)
        fail("unsigned or untrusted helper");
    if (identity.sha256 != policy.helperSha256)
        fail("helper digest mismatch");
    if (policy.portable) {
        // Repeats what the policy validation established, so that a policy built in some other way
        // cannot pair the portable flag with install roots or a foreign digest.
        if (elevatedMode || policy.allowedHelperSigner.kind != "sha256"
            || policy.allowedHelperSigner.value != identity.sha256 || !policy.allowedInstallRoots.empty())
            fail("portable helper cannot acquire elevation authority");
        return;
    }
    const auto publisher = utf8ToUtf16(policy.allowedHelperSigner.value);
    if (!publisher || publisher->empty())
        fail("invalid publisher UTF-8");
    // The comparison is exact, including case and spaces.
    if (asUtf16(identity.publisher) != *publisher)
        fail("helper Authenticode publisher mismatch");
    if (elevatedMode && !identity.protectedLocation)
        fail("helper is in a user-writable location");
    // One matching root is enough. With no match, or an empty list, control reaches the fail
    // below.
    for (const auto &root : policy.allowedInstallRoots)
        if (isPathWithinRoot(asUtf16(identity.finalPath), root))
            return;
    fail("helper is outside sealed install roots");
}

} // namespace vornel::helper
