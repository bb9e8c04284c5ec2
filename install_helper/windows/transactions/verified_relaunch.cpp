/*
 * Proves that the tree at the target path is the expected payload, and its executable the expected
 * signed file, before anything is started. proveVerifiedExecutable() does the checks and returns a
 * ProvedRelaunch that owns the open handles; its launch() passes the proved path to the launcher.
 * resolveVerifiedExecutable() does both in one go. Each failed check raises WindowsRelaunchError,
 * so no launch follows.
 */
#include "windows/transactions/verified_relaunch.h"

#include "windows/files/handle_relative_files.h"
#include "windows/front/helper_trust.h"

#include <filesystem>

namespace vornel::helper {

namespace {

// The size from the first call counts the terminator and the length from the second does not, so a
// good result is always shorter than the size.
std::filesystem::path absoluteNormal(const std::wstring &path)
{
    const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    std::wstring full(size, L'\0');
    const DWORD length = size ? GetFullPathNameW(path.c_str(), size, full.data(), nullptr) : 0;
    if (length == 0 || length >= size)
        throw WindowsRelaunchError("application parent unavailable");
    full.resize(length);
    return std::filesystem::path(full).lexically_normal();
}

} // namespace

// The directory is opened for listing and attributes only. A link is opened as itself, so the
// reparse check can refuse it.
windows::UniqueHandle openApplicationParent(const std::wstring &path)
{
    windows::UniqueHandle parent(CreateFileW(path.c_str(), SYNCHRONIZE | FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY,
                                             windows::kShareAll, nullptr, OPEN_EXISTING,
                                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!parent)
        throw WindowsRelaunchError("application parent unavailable");
    const windows::FileIdentity identity = windows::queryFileIdentity(parent.get());
    if (!identity.directory || (identity.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        throw WindowsRelaunchError("application parent is not authoritative");
    return parent;
}

VerifiedRelaunchTarget::VerifiedRelaunchTarget(ExpectedPayloadIdentity expected,
                                               WindowsInstallPayloadVerifier &verifier,
                                               WindowsProcessLauncher &launcher, HelperEventReporter reportEvent)
    : m_expected(std::move(expected)), m_verifier(verifier), m_launcher(launcher), m_reportEvent(std::move(reportEvent))
{
}

// The launcher is kept as a plain pointer and must outlive this object.
ProvedRelaunch::ProvedRelaunch(std::wstring finalPath, windows::UniqueHandle executable, windows::UniqueHandle parent,
                               WindowsProcessLauncher &launcher, HelperEventReporter reportEvent)
    : m_finalPath(std::move(finalPath)), m_executable(std::move(executable)), m_parent(std::move(parent)),
      m_launcher(&launcher), m_reportEvent(std::move(reportEvent))
{
}

void ProvedRelaunch::launch()
{
    if (!m_launcher)
        throw WindowsRelaunchError("relaunch executable is not proved");
    WindowsProcessLauncher &launcher = *m_launcher;
    // Cleared before anything can fail, so a proof serves for one attempt: a second call raises
    // even if the first launch did.
    m_launcher = nullptr;
    if (m_reportEvent) {
        // A failure to report must not stop the application from being relaunched.
        try {
            m_reportEvent(helper_event::kRelaunchAttempt);
        } catch (...) {
        }
    }
    launcher.launch(m_finalPath);
    // Reached only after a successful launch; if the launcher raises, the handles stay open until
    // this object is destroyed.
    m_executable.close();
    m_parent.close();
}

void VerifiedRelaunchTarget::resolveVerifiedExecutable(const std::wstring &targetPath)
{
    proveVerifiedExecutable(targetPath).launch();
}

ProvedRelaunch VerifiedRelaunchTarget::proveVerifiedExecutable(const std::wstring &targetPath)
{
    const std::filesystem::path target = absoluteNormal(targetPath);
    windows::UniqueHandle parent = openApplicationParent(target.parent_path().wstring());
    const std::wstring lastComponent = target.filename().wstring();
    const std::u16string name(lastComponent.begin(), lastComponent.end());

    // The whole tree is proved first, since the path of the executable is taken from the expected
    // identity.
    if (!(m_verifier.verifyPayload(parent.get(), name) == m_expected))
        throw WindowsRelaunchError("activated payload identity mismatch");

    // Held, shared for read and delete only, until the launch has returned.
    windows::UniqueHandle executable = windows::openRelative(
        parent.get(), name + u"\\" + m_expected.executableRelativePath, GENERIC_READ | SYNCHRONIZE | FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_OPEN, FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT,
        FILE_ATTRIBUTE_NORMAL, nullptr);
    // 32768 leaves room for the longest Windows path, 32767 characters, and its terminator. The
    // path is asked of the open handle, so it names the file actually held, and it comes with the
    // "\\?\" prefix.
    std::wstring finalPath(32768, L'\0');
    const DWORD length = GetFinalPathNameByHandleW(executable.get(), finalPath.data(), 32768, 0);
    if (length == 0 || length >= 32768)
        throw WindowsRelaunchError("verified executable final path unavailable");
    finalPath.resize(length);

    const HelperExecutableIdentity identity = captureHelperExecutableIdentity(finalPath);
    const std::u16string publisher = payloadUtf8ToUtf16(m_expected.authenticodePublisher);
    // The signature, publisher, hash and file identity must all agree; a validly signed file from
    // the right publisher with another hash is refused. The publisher is widened first because the
    // expected one is UTF-8.
    const bool proven = identity.isSigned
        && identity.publisher == std::wstring(publisher.begin(), publisher.end())
        && identity.sha256 == m_expected.executableSha256 && isSameRetainedFile(finalPath, identity);
    if (!proven)
        throw WindowsRelaunchError("executable Authenticode proof mismatch");
    // The handles move into the result, so the file and its parent stay open between proof and
    // launch.
    return ProvedRelaunch(std::move(finalPath), std::move(executable), std::move(parent), m_launcher, m_reportEvent);
}

} // namespace vornel::helper
