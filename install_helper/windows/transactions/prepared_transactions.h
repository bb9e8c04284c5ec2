#pragma once

// The prepared directory transactions an authorized install becomes: the
// journalled swap of the target by the restaged payload, the durable record
// recovery reads, the recovery host started before anything moves, and the
// relaunch that happens at most once. The protected one keeps its record in
// the machine's registry, relaunches with the caller's token and flushes the
// volume after every directory flush; the portable one keeps a per-user
// record, creates the process plainly and reports event-log entries.

#include "runtime/endpoint_record.h"
#include "runtime/helper_policy.h"
#include "runtime/install_contracts.h"
#include "runtime/portable_recovery_endpoint.h"
#include "runtime/transaction_journal_document.h"
#include "windows/front/helper_event_log.h"
#include "windows/recovery/portable_recovery_task.h"
#include "windows/portable/portable_transaction_store.h"
#include "windows/staging/protected_zip_extraction.h"
#include "windows/recovery/recovery_host.h"
#include "windows/files/transaction_journal.h"

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vornel::helper {

// What the transactions use of the system that tests steer. Empty members
// mean the real thing.
struct PreparedTransactionSeams {
    windows::RestageSeams files;
    HelperEventReporter report = systemHelperEventReporter();
    // Stops the swap at chosen checkpoints (tests only).
    windows::WindowsTransactionFaultInjector *faultInjector = nullptr;
    // Stops the restage at chosen checkpoints (tests only).
    windows::WindowsTransactionFaultInjector *restageFaultInjector = nullptr;
    std::function<std::unique_ptr<WindowsRecoveryHostController>()> protectedHostController;
    std::function<std::unique_ptr<PortableWindowsRecoveryHostController>()> portableHostController;
    PortableStoreSeams portableStore;
};

std::unique_ptr<runtime::internal::NativeInstallPreparedTransactionV1>
createDirectoryPreparedTransaction(const std::wstring &targetPath,
                                   std::unique_ptr<windows::ArchiveRestageResult> restage,
                                   const std::string &transactionId,
                                   const runtime::internal::ExpectedPayloadIdentity &expected,
                                   const runtime::internal::HelperPolicy &policy,
                                   const ProtectedHelperEndpointRecord &endpoint, HANDLE callerProcess,
                                   const PreparedTransactionSeams &seams = {});

std::unique_ptr<runtime::internal::NativeInstallPreparedTransactionV1>
createPortableDirectoryPreparedTransaction(const std::wstring &targetPath,
                                           std::unique_ptr<windows::ArchiveRestageResult> restage,
                                           const std::string &transactionId,
                                           const runtime::internal::ExpectedPayloadIdentity &expected,
                                           const runtime::internal::HelperPolicy &policy,
                                           const PortableRecoveryHostEndpoint &endpoint, HANDLE callerProcess,
                                           const PreparedTransactionSeams &seams = {});

} // namespace vornel::helper
