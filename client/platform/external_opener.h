#pragma once

#include <QUrl>

namespace velmira {

// Hands a link or a local file (as a file URL) to the operating system, which
// opens it in the user's default application.
class ExternalOpener {
public:
    virtual ~ExternalOpener() = default;

    // True when the system reports that it opened the URL. A failure of the
    // system call itself may throw.
    virtual bool openUrl(const QUrl &url) = 0;
};

// The desktop's own handlers (QDesktopServices: the URL handler of the desktop
// session on Linux, the shell on Windows).
class DesktopExternalOpener final : public ExternalOpener {
public:
    bool openUrl(const QUrl &url) override;

    static DesktopExternalOpener &instance();
};

} // namespace velmira
