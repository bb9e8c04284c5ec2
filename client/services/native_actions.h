#pragma once

#include "core/http_transport.h"
#include "core/url_origin.h"
#include "services/native_file_names.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>

namespace velmira {

class Clock;

// A downloaded file's name made fit to save: safe (see
// safeAttachmentFileName) and short enough for the file system with room
// for a copy number and a temporary suffix.
QString safeDownloadFileName(const QString &name);
// The first path among `name`, "stem (2).ext" … "stem (999).ext" in `folder`
// that nothing occupies yet; empty when all are taken.
QString availableDownloadPath(const QString &folder, const QString &name);
class ExternalOpener;
class KnownFolders;

// The limits of a desktop download. Tests shrink them; the program keeps the
// defaults.
struct NativeDownloadLimits {
    std::chrono::milliseconds responseHead = std::chrono::seconds(30);
    // Silence allowed between two pieces of the body.
    std::chrono::milliseconds inactivity = std::chrono::seconds(30);
    // The slowest the body may come in: the gap above alone lets a peer
    // that sends a little before each gap ends hold a download for days.
    HttpMinimumRate minimumRate = kFileDownloadMinimumRate;
    qint64 maxBytes = qint64(1) << 30;
};

// What the client hands to the operating system: links opened in the default
// browser, files opened with their default application, and validated
// downloads into the user's Downloads folder. Stateless: one instance serves
// every page, and any number of operations may run at once.
//
// Failures: FormatError for input refused before anything happens,
// PlatformError with a code for the refusals and failures named below, and
// the transport's or the file system's own errors otherwise. Every message is
// a complete user-facing sentence.
class NativeActions {
public:
    NativeActions(ExternalOpener &opener, const KnownFolders &folders, Clock &clock,
                  NativeDownloadLimits limits = {});
    // The desktop's opener, the system's folders and the wall clock.
    NativeActions();

    // An http or https link with a host and without user information.
    QCoro::Task<> openExternalUrl(QString url) const;
    // `mimeType` is not needed on the desktop.
    QCoro::Task<> openFile(QString path, QString mimeType) const;
    // Downloads into the Downloads folder (else documents) and returns the
    // saved file's full path. The cookie header is sent only to the origin of
    // `cookieOrigin`, which must be the download's own; `title` is not needed
    // on the desktop.
    QCoro::Task<QString> downloadFile(QString url, QString cookieHeader, QString cookieOrigin,
                                      QString fileName, QString title) const;
    // "zuvi-mail-attachments" in the user's private temporary folder, created
    // if needed; only this user may own and enter it, and it may not be a
    // link. Fails with the platform error "无法访问本机文件目录。" otherwise.
    QCoro::Task<QString> getMailAttachmentCacheDirectory() const;

private:
    QCoro::Task<QString> downloadForDesktop(QUrl url, QString cookieHeader, QString cookieOrigin,
                                            QString fileName) const;

    ExternalOpener &m_opener;
    const KnownFolders &m_folders;
    Clock &m_clock;
    NativeDownloadLimits m_limits;
};

} // namespace velmira
