#pragma once

// The objects one archive restage owns in the restage parent (the install
// target's parent directory): the control record that binds them to the
// transaction, the security descriptor every one of them is created with and
// checked against, the single-stream and absolute-open checks, and the
// bounded removal of what an interrupted restage of the same transaction left.
// Every failure raises WindowsArchiveRestageError; errors of the
// handle-relative file operations and JsonError pass through.

#include "runtime/archive_restage_error.h"
#include "runtime/restage_control_record.h"
#include "runtime/zip_inventory.h"
#include "windows/files/handle_relative_files.h"
#include "windows/front/helper_event_log.h"
#include "windows/files/transaction_journal.h"
#include "windows/files/unique_handle.h"

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vornel::windows {

using runtime::internal::ArchiveRestageLimits;
using runtime::internal::RestageControlRecord;
using runtime::internal::WindowsArchiveRestageError;

// Receives the helper event index of a failed restage step.
using helper::HelperEventReporter;

// Replacements for the calls Wine answers differently from Windows. An empty
// member means the real call.
struct RestageSeams {
    FileSystemSeams files;
    // Stands for GetSecurityInfo(SE_FILE_OBJECT; owner, group, DACL): fills a
    // self-relative copy of the descriptor read back and returns 0, or returns
    // a Win32 code. Wine keeps no descriptor given at creation.
    std::function<DWORD(HANDLE handle, std::vector<unsigned char> &selfRelative)> readSecurityDescriptor;
    // Stands for GetFileInformationByHandleEx(FileStreamInfo); FALSE with the
    // thread's last error set on failure.
    std::function<BOOL(HANDLE handle, void *buffer, DWORD size)> queryStreamInformation;
    // Stands for the file-system flags of GetVolumeInformationByHandleW.
    std::function<BOOL(HANDLE handle, DWORD &fileSystemFlags)> queryVolumeFlags;
};

// Checkpoints of the control record writer; the extraction adds 3 to 12.
namespace restage_checkpoint {
inline constexpr std::uint8_t kControlNextCreated = 0;
inline constexpr std::uint8_t kControlNextFlushed = 1;
inline constexpr std::uint8_t kControlRenamed = 2;
} // namespace restage_checkpoint

// A security descriptor the system allocated; freed with LocalFree.
class LocalSecurityDescriptor {
public:
    LocalSecurityDescriptor() noexcept = default;
    explicit LocalSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor) noexcept : m_descriptor(descriptor) {}
    ~LocalSecurityDescriptor() { reset(); }
    LocalSecurityDescriptor(LocalSecurityDescriptor &&other) noexcept : m_descriptor(other.m_descriptor)
    {
        other.m_descriptor = nullptr;
    }
    LocalSecurityDescriptor &operator=(LocalSecurityDescriptor &&other) noexcept
    {
        if (this != &other) {
            reset();
            m_descriptor = other.m_descriptor;
            other.m_descriptor = nullptr;
        }
        return *this;
    }
    LocalSecurityDescriptor(const LocalSecurityDescriptor &) = delete;
    LocalSecurityDescriptor &operator=(const LocalSecurityDescriptor &) = delete;

    PSECURITY_DESCRIPTOR get() const noexcept { return m_descriptor; }
    void reset() noexcept
    {
        if (m_descriptor)
            LocalFree(m_descriptor);
        m_descriptor = nullptr;
    }

private:
    PSECURITY_DESCRIPTOR m_descriptor = nullptr;
};

// GetSecurityInfo(SE_FILE_OBJECT; owner, group, DACL) as a self-relative
// copy, or the seam standing for it; 0 or a Win32 code.
DWORD readFileSecurityDescriptor(HANDLE handle, std::vector<unsigned char> &selfRelative, const RestageSeams &seams = {});

// A fresh lower-case UUID v4 from CoCreateGuid.
std::string newRestageNonce();

// The string SID of the token user of the caller process.
std::wstring callerUserSidString(HANDLE callerProcess);

// The SDDL of the protected or the portable (exact caller) restage.
std::wstring restageSecurityDescriptorText(bool portable, HANDLE callerProcess);

// Converts SDDL (revision 1) into a self-relative descriptor; a failed
// conversion raises constructionFailure, a result that is not a valid
// descriptor invalidFailure.
LocalSecurityDescriptor securityDescriptorFromText(const std::wstring &text, const char *constructionFailure,
                                                   const char *invalidFailure);

LocalSecurityDescriptor createRestageSecurityDescriptor(bool portable, HANDLE callerProcess);

// The exact comparison of a descriptor read back from an object with the
// expected one: protected DACL, same owner, group, ACL revision and ACEs in
// the same order.
void compareRestageSecurity(PSECURITY_DESCRIPTOR expected, PSECURITY_DESCRIPTOR actual);

void checkRestageSecurity(HANDLE handle, bool portable, HANDLE callerProcess, const RestageSeams &seams = {});

// The object may carry no named data stream. Where the stream query is not
// implemented (ERROR_INVALID_FUNCTION, ERROR_NOT_SUPPORTED) it passes only
// when the same handle's volume reports that it has no named streams at all.
void rejectAlternateStreams(HANDLE handle, const RestageSeams &seams = {});

UniqueHandle openAbsoluteDirectory(const std::wstring &path, ACCESS_MASK desiredAccess, const RestageSeams &seams = {});
// The path without its last component and the separators before it; the
// root (with its separator) for a single component below it.
std::wstring absoluteParentPath(std::wstring_view path);
UniqueHandle openAbsoluteParentDirectory(const std::wstring &path, const RestageSeams &seams = {});

// Creates the control record durably (".next", write, flush, rename, flush)
// and returns its handle, which names the record for the whole restage.
UniqueHandle writeRestageControlRecord(HANDLE restageParent, const RestageControlRecord &record, bool portable,
                                       HANDLE callerProcess, PSECURITY_DESCRIPTOR createDescriptor,
                                       WindowsTransactionFaultInjector *faultInjector, const RestageSeams &seams = {});

// Removes what an earlier restage of the same transaction left in the
// restage parent; refuses a record bound to anything else.
void recoverPartialRestage(HANDLE restageParent, std::string_view transactionId, std::string_view packageId,
                           std::string_view descriptorSha256, std::string_view artifactSha256, bool portable,
                           HANDLE callerProcess, const ArchiveRestageLimits &limits, const RestageSeams &seams = {});

// Removes the restage area of a transaction that has ended without handing
// its payload over (cancelled, rolled back, or never prepared): the root and
// the ZIP copy of the nonce its control record names, then the record. A
// record bound to another package or authority is refused and left; a record
// some process still holds fails the no-sharing open. Nothing happens when
// the transaction has no control record.
void removeEndedRestageArea(HANDLE restageParent, std::string_view transactionId, std::string_view packageId,
                            bool portable, HANDLE callerProcess, const ArchiveRestageLimits &limits,
                            const RestageSeams &seams = {});

// Removes the restage areas that other transactions of packageId left in the
// restage parent, where transactionEnded answers that the transaction is over
// (or unknown) and no lock, journal, prepared or backup name of it remains.
// Each failure leaves that area as it is; returns how many were removed.
std::size_t sweepEndedRestageAreas(HANDLE restageParent, std::string_view currentTransactionId,
                                   std::string_view packageId, bool portable, HANDLE callerProcess,
                                   const ArchiveRestageLimits &limits,
                                   const std::function<bool(const std::string &)> &transactionEnded,
                                   const RestageSeams &seams = {}) noexcept;

void removeRestageLeftover(HANDLE restageParent, std::u16string_view name, bool portable, HANDLE callerProcess,
                           const RestageSeams &seams = {});

// Deletes the tree under root, last found first and the root last, within the
// recovery limits; nothing is deleted when a limit is met during the walk.
void removePartialRestageTree(HANDLE restageParent, UniqueHandle root, const FileIdentity &rootIdentity, bool portable,
                              HANDLE callerProcess, const ArchiveRestageLimits &limits, const RestageSeams &seams = {});

} // namespace vornel::windows
