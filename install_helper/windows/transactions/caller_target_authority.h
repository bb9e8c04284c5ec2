#pragma once

// Proof that an install request names real directories, comes from the
// process at the other end of the pipe running the application's own signed
// executable out of the target, and that the target holds that executable
// and may be replaced: inside a sealed install root for a protected install,
// exactly the caller's writable application directory for a portable one.
// Each check reads the live system again. Refusals raise
// NativeInstallAuthorizationError unless noted.

#include "runtime/helper_policy.h"
#include "runtime/install_authority.h"
#include "runtime/install_request.h"
#include "windows/front/helper_event_log.h"
#include "windows/staging/restage_area.h"

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace vornel::helper {

// What the checks read of the system that tests steer: the security
// descriptors of directories (Wine keeps none) and the event log.
struct CallerTargetSeams {
    windows::RestageSeams files;
    HelperEventReporter report = systemHelperEventReporter();
};

// The final path of an existing directory named by UTF-8 text, links on the
// way resolved, without the long-path prefix ("\\?\UNC\" written "\\");
// "<label> is not a canonical directory" otherwise.
std::wstring canonicalDirectoryPath(std::string_view utf8, const std::string &label);

bool isSameOrInside(const std::wstring &a, const std::wstring &b);

// Refuses a canonical target that is, holds or lies inside the running
// helper's own directory, where its executable and its policy are: replacing
// it would move the helper into the backup that its clean-up removes, and
// leave the registered helper path with nothing to start.
void checkTargetLeavesHelperAlone(const std::wstring &target);

// The full image path of the retained caller; a plain runtime error
// "retained caller executable path is unavailable" when it cannot be read.
std::wstring callerExecutablePath(HANDLE callerProcess);

enum class CallerDirectoryAccess : std::uint8_t {
    granted = 0,
    directoryUnavailable = 1,
    securityDescriptorUnavailable = 2,
    callerTokenUnavailable = 3,
    impersonationTokenUnavailable = 4,
    accessCheckFailed = 5,
    accessDenied = 6,
};

// Whether the caller's token is granted every desired right (generic rights
// mapped for files) on the plain directory at path.
CallerDirectoryAccess callerDirectoryAccess(const std::wstring &path, HANDLE callerProcess, ACCESS_MASK desired,
                                            const windows::RestageSeams &seams = {});
// The portable event that names a failed access kind.
unsigned callerDirectoryAccessEvent(CallerDirectoryAccess kind) noexcept;

void authorizeCaller(const std::wstring &target, const runtime::internal::NativeInstallRequest &request,
                     const runtime::internal::HelperPolicy &policy, HANDLE callerProcess);

// The slot, when given, is moved to the event of the step that runs.
void authorizeTarget(const std::wstring &target, const runtime::internal::NativeInstallRequest &request,
                     const runtime::internal::HelperPolicy &policy, HANDLE callerProcess, unsigned *eventSlot,
                     const CallerTargetSeams &seams = {});

void checkExecutableRelativePath(const std::wstring &relativePath);

void checkPortableCallerRoot(const std::wstring &target, const std::wstring &callerExecutable, HANDLE callerProcess,
                             unsigned *eventSlot, const CallerTargetSeams &seams = {});

} // namespace vornel::helper
