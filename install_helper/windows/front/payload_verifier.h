#pragma once

// The proof that a payload directory is exactly the payload a transaction
// authorised: its rebuilt seal is the sealed one, the seal lists the signed
// executable, that file carries the expected digest and a trusted signature
// of the expected publisher, and the package identity is unchanged. The
// verified objects stay open, shared for read and delete only, until the
// caller releases them.

#include "runtime/transaction_journal_document.h"
#include "windows/transactions/relaunch_error.h"
#include "windows/staging/restage_area.h"
#include "windows/files/unique_handle.h"

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

namespace vornel::helper {

using runtime::internal::ExpectedPayloadIdentity;

class WindowsInstallPayloadVerifier {
public:
    virtual ~WindowsInstallPayloadVerifier() = default;
    // The observed identity of the payload directory named under parent.
    virtual ExpectedPayloadIdentity verifyPayload(HANDLE parentDirectory, std::u16string_view payloadDirectoryName) = 0;
    virtual void releaseRetainedHandles() noexcept = 0;
};

class AuthenticodeWindowsPayloadVerifier final : public WindowsInstallPayloadVerifier {
public:
    explicit AuthenticodeWindowsPayloadVerifier(ExpectedPayloadIdentity expected, windows::RestageSeams seams = {});
    ~AuthenticodeWindowsPayloadVerifier() override;
    AuthenticodeWindowsPayloadVerifier(const AuthenticodeWindowsPayloadVerifier &) = delete;
    AuthenticodeWindowsPayloadVerifier &operator=(const AuthenticodeWindowsPayloadVerifier &) = delete;

    ExpectedPayloadIdentity verifyPayload(HANDLE parentDirectory, std::u16string_view payloadDirectoryName) override;
    void releaseRetainedHandles() noexcept override;

    const ExpectedPayloadIdentity &expected() const noexcept { return m_expected; }
    std::size_t retainedHandleCount() const noexcept { return m_retainedHandles.size(); }

private:
    ExpectedPayloadIdentity m_expected;
    std::vector<windows::UniqueHandle> m_retainedHandles;
    windows::RestageSeams m_seams;
};

// SHA-256 of the whole file from offset 0, in 64 KiB reads.
std::string sha256OfHandleHex(HANDLE file);
// Strict conversions; an empty input is refused too.
std::string payloadUtf16ToUtf8(std::u16string_view text);
std::u16string payloadUtf8ToUtf16(std::string_view text);
// Raises "stage provenance path rejected" for a path that cannot name an
// entry of the seal.
void validatePayloadRelativePath(std::string_view path);

} // namespace vornel::helper
