#pragma once

// The relaunch of an installed application: the directory in place now is
// proved again, its signed executable is opened and held while its
// Authenticode proof is taken once more at its final path, and exactly that
// final path is handed to the launcher. A path read from a document is never
// started as it stands.

#include "runtime/transaction_journal_document.h"
#include "windows/front/helper_event_log.h"
#include "windows/front/payload_verifier.h"
#include "windows/transactions/process_launchers.h"
#include "windows/files/unique_handle.h"

#include <windows.h>

#include <string>

namespace vornel::helper {

// The application's parent directory, refused when it is not a plain
// directory (a junction or other reparse point).
windows::UniqueHandle openApplicationParent(const std::wstring &path);

// An executable proved for a relaunch, held open (read and delete sharing
// only) so that it cannot be replaced or written until it is started.
class ProvedRelaunch {
public:
    ProvedRelaunch() = default;
    // reportEvent, when set, reports the relaunch attempt just before the
    // start. The launcher is borrowed and must outlive this.
    ProvedRelaunch(std::wstring finalPath, windows::UniqueHandle executable, windows::UniqueHandle parent,
                   WindowsProcessLauncher &launcher, HelperEventReporter reportEvent);

    // Starts the proved executable, once; the held handles close afterwards.
    void launch();

private:
    std::wstring m_finalPath;
    windows::UniqueHandle m_executable;
    windows::UniqueHandle m_parent;
    WindowsProcessLauncher *m_launcher = nullptr;
    HelperEventReporter m_reportEvent;
};

class VerifiedRelaunchTarget {
public:
    // verifier and launcher are borrowed and must outlive the target.
    VerifiedRelaunchTarget(ExpectedPayloadIdentity expected, WindowsInstallPayloadVerifier &verifier,
                           WindowsProcessLauncher &launcher,
                           HelperEventReporter reportEvent = systemHelperEventReporter());

    // Proves the application directory at targetPath and launches its signed
    // executable. The verifier keeps the payload pinned afterwards; releasing
    // it is the caller's decision.
    void resolveVerifiedExecutable(const std::wstring &targetPath);

    // The proof alone: all of the above but the start, which the result
    // makes. The payload stays pinned by the verifier meanwhile.
    ProvedRelaunch proveVerifiedExecutable(const std::wstring &targetPath);

private:
    ExpectedPayloadIdentity m_expected;
    WindowsInstallPayloadVerifier &m_verifier;
    WindowsProcessLauncher &m_launcher;
    HelperEventReporter m_reportEvent;
};

} // namespace vornel::helper
