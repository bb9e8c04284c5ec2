#pragma once

// Interface of the payload proof; the Authenticode verifier implements it.

#include "runtime/transaction_journal_document.h"
#include "windows/relaunch_error.h"

#include <windows.h>

#include <string_view>

namespace vornel::helper {

using runtime::internal::ExpectedPayloadIdentity;

class WindowsInstallPayloadVerifier {
public:
    virtual ~WindowsInstallPayloadVerifier() = default;
    // The observed identity of the payload directory named under parent.
    virtual ExpectedPayloadIdentity verifyPayload(HANDLE parentDirectory, std::u16string_view payloadDirectoryName) = 0;
    virtual void releaseRetainedHandles() noexcept = 0;
};

} // namespace vornel::helper
