#include "services/native_actions.h"

#include "core/http_redirects.h"

#include "core/clock.h"
#include "core/format_error.h"
#include "core/fs_path.h"
#include "core/http_transport.h"
#include "core/logging.h"
#include "core/platform_error.h"
#include "platform/external_opener.h"
#include "platform/known_folders.h"
#include "platform/private_folder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QUrl>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>

#ifndef Q_OS_WIN
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace velmira {

namespace {

constexpr int kMaxDownloadRedirects = 6;
constexpr int kMaxCopyNumber = 999;

// `name` itself for the first copy, then "stem (n).ext".
QString numberedCopyName(const QString &name, int n)
{
    if (n == 1)
        return name;
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot > 0 && dot < name.size() - 1)
        return QStringLiteral("%1 (%2)%3").arg(name.left(dot)).arg(n).arg(name.mid(dot));
    return QStringLiteral("%1 (%2)").arg(name).arg(n);
}

PlatformError invalidRedirect()
{
    return PlatformError(QStringLiteral("invalid_download_redirect"), QStringLiteral("下载地址返回了无效跳转。"));
}

PlatformError tooLarge()
{
    return PlatformError(QStringLiteral("download_too_large"), QStringLiteral("文件超过桌面端 1 GB 下载上限。"));
}

// What the user sees when the local side fails; the path and the system's
// English detail stay out of it.
PlatformError folderUnavailable()
{
    return PlatformError(QStringLiteral("download_folder_unavailable"), QStringLiteral("无法访问本机文件目录。"));
}

PlatformError saveFailed()
{
    return PlatformError(QStringLiteral("download_save_failed"), QStringLiteral("无法保存下载的文件，请检查磁盘空间后重试。"));
}

// A name component may take 255 bytes. The target may gain " (999)" and its
// temporary file ".part-" and 16 digits of microseconds, so the base name
// keeps to what leaves room for both.
constexpr qsizetype kMaxNameComponentBytes = 255;
constexpr qsizetype kCopySuffixBytes = 6;
constexpr qsizetype kPartSuffixBytes = 22;
constexpr qsizetype kDownloadNameBudget = kMaxNameComponentBytes - kCopySuffixBytes - kPartSuffixBytes;

PlatformError timedOut()
{
    return PlatformError(QStringLiteral("download_timeout"), QStringLiteral("文件下载超时，请检查网络后重试。"));
}

// Writes into the temporary file and refuses the write that would take the
// body past the cap; the transport then cuts the connection.
class CappedFileSink final : public QIODevice {
public:
    CappedFileSink(QFile &file, qint64 cap) : m_file(file), m_cap(cap)
    {
        open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    }

    bool passedCap() const { return m_passedCap; }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *data, qint64 length) override
    {
        if (m_written + length > m_cap) {
            m_passedCap = true;
            setErrorString(QStringLiteral("the body passed the download limit"));
            return -1;
        }
        const qint64 written = m_file.write(data, length);
        if (written < 0)
            setErrorString(m_file.errorString());
        else
            m_written += written;
        return written;
    }

private:
    QFile &m_file;
    qint64 m_cap;
    qint64 m_written = 0;
    bool m_passedCap = false;
};

// The files of one download: the reserved target (an empty placeholder until
// the body is in place) and the temporary ".part-" file. Unless committed,
// both are removed when this goes away, whatever ended the download (a
// failure, a time-out, or the caller dropping the operation).
class DownloadFiles {
public:
    DownloadFiles() = default;
    DownloadFiles(const DownloadFiles &) = delete;
    DownloadFiles &operator=(const DownloadFiles &) = delete;
    ~DownloadFiles()
    {
        if (!m_committed)
            discard();
    }

    // Claims the first free name among `name`, "stem (2).ext" … "stem (999).ext"
    // by creating it exclusively, so that a concurrent download, in this
    // process or another, can never pick the same file.
    void reserve(const QString &folder, const QString &name)
    {
        const QDir dir(folder);
        for (int n = 1; n <= kMaxCopyNumber; ++n) {
            const QString candidate = dir.filePath(numberedCopyName(name, n));
            QFile placeholder(candidate);
            if (placeholder.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
                placeholder.close();
                m_target = candidate;
                return;
            }
            const QFileInfo existing(candidate);
            if (!existing.exists() && !existing.isSymLink()) {
                qCWarning(lcPlatform, "Cannot create the download target %s: %s", qUtf8Printable(candidate),
                         qUtf8Printable(placeholder.errorString()));
                throw saveFailed();
            }
        }
        throw PlatformError(QStringLiteral("download_destination_unavailable"),
                            QStringLiteral("下载目录中存在过多同名文件。"));
    }

    QFile &openPart(qint64 stampMicros)
    {
        m_part.setFileName(m_target + QStringLiteral(".part-") + QString::number(stampMicros));
        if (!m_part.open(QIODevice::WriteOnly | QIODevice::Truncate))
            failOnPart("create");
        return m_part;
    }

    // Puts the finished body in place of the placeholder. QFile::rename never
    // replaces a file; the file system's rename does, in one step.
    QString commit()
    {
        if (!m_part.flush())
            failOnPart("write");
        m_part.close();
        if (m_part.error() != QFileDevice::NoError)
            failOnPart("close");
        std::error_code error;
        std::filesystem::rename(toFsPath(m_part.fileName()), toFsPath(m_target), error);
        if (error) {
            qCWarning(lcPlatform, "Cannot move %s into place: %s", qUtf8Printable(m_part.fileName()), error.message().c_str());
            throw saveFailed();
        }
        m_committed = true;
        return m_target;
    }

private:
    [[noreturn]] void failOnPart(const char *step)
    {
        qCWarning(lcPlatform, "Cannot %s %s: %s", step, qUtf8Printable(m_part.fileName()), qUtf8Printable(m_part.errorString()));
        throw saveFailed();
    }

    void discard()
    {
        if (m_part.isOpen())
            m_part.close();
        if (!m_part.fileName().isEmpty())
            QFile::remove(m_part.fileName());
        if (!m_target.isEmpty())
            QFile::remove(m_target);
    }

    QString m_target;
    QFile m_part;
    bool m_committed = false;
};

bool endsWithHtmlExtension(const QString &name)
{
    return name.endsWith(QLatin1String(".html"), Qt::CaseInsensitive)
           || name.endsWith(QLatin1String(".htm"), Qt::CaseInsensitive);
}

} // namespace

NativeActions::NativeActions(ExternalOpener &opener, const KnownFolders &folders, Clock &clock,
                             NativeDownloadLimits limits)
    : m_opener(opener), m_folders(folders), m_clock(clock), m_limits(limits)
{
}

NativeActions::NativeActions()
    : NativeActions(DesktopExternalOpener::instance(), SystemKnownFolders::instance(), SystemClock::instance())
{
}

QCoro::Task<> NativeActions::openExternalUrl(QString url) const
{
    const std::optional<QUrl> parsed = parseHttpUrl(url);
    if (!parsed || !parsed->userInfo().isEmpty())
        throw FormatError(QStringLiteral("只能打开有效的 HTTP(S) 外部链接。"));
    if (!m_opener.openUrl(*parsed))
        throw PlatformError(QStringLiteral("external_url_failed"), QStringLiteral("系统无法打开这个链接。"));
    co_return;
}

QCoro::Task<> NativeActions::openFile(QString path, QString mimeType) const
{
    Q_UNUSED(mimeType);
    if (!m_opener.openUrl(QUrl::fromLocalFile(path)))
        throw PlatformError(QStringLiteral("file_open_failed"), QStringLiteral("系统无法打开这个文件。"));
    co_return;
}

QCoro::Task<QString> NativeActions::getMailAttachmentCacheDirectory() const
{
    const QString base = m_folders.privateTemporary();
    const QString path = QDir(base).filePath(QStringLiteral("zuvi-mail-attachments"));
    if (base.isEmpty() || !QDir().mkpath(base) || !ensurePrivateFolder(path))
        throw PlatformError(QStringLiteral("cache_folder_unavailable"), QStringLiteral("无法访问本机文件目录。"));
    co_return QDir::toNativeSeparators(path);
}

QCoro::Task<QString> NativeActions::downloadFile(QString url, QString cookieHeader, QString cookieOrigin,
                                                 QString fileName, QString title) const
{
    Q_UNUSED(title);
    const std::optional<QUrl> parsed = parseHttpUrl(url);
    if (!parsed || !parsed->userInfo().isEmpty())
        throw FormatError(QStringLiteral("只能下载有效的 HTTP(S) 文件。"));
    const QString header = cookieHeader.trimmed();
    const QString origin = cookieOrigin.trimmed();
    if (!header.isEmpty() && (origin.isEmpty() || !urlsHaveSameOrigin(url, origin)))
        throw FormatError(QStringLiteral("下载 Cookie 只能发送到其原始同源地址。"));
    co_return co_await downloadForDesktop(*parsed, header, origin, safeDownloadFileName(fileName));
}

QString safeDownloadFileName(const QString &name)
{
    // Cutting can leave blanks or dots at the end, or bare a device name
    // ("CON" and blanks, once Windows drops them), so the rules run again on
    // what was cut, and a "_" they add may call for one more cut. Each round
    // shortens the name or adds that "_" (once: no device name starts with
    // it), so this ends with a name both rules leave as it is.
    QString safe = safeAttachmentFileName(name);
    for (;;) {
        const QString cut = truncateFileNameToUtf8Bytes(safe, kDownloadNameBudget);
        if (cut == safe)
            return safe;
        safe = safeAttachmentFileName(cut);
    }
}

QString availableDownloadPath(const QString &folder, const QString &name)
{
    const QDir dir(folder);
    for (int n = 1; n <= kMaxCopyNumber; ++n) {
        const QString candidate = dir.filePath(numberedCopyName(name, n));
        const QFileInfo existing(candidate);
        if (!existing.exists() && !existing.isSymLink())
            return candidate;
    }
    return {};
}

QCoro::Task<QString> NativeActions::downloadForDesktop(QUrl url, QString cookieHeader, QString cookieOrigin,
                                                       QString fileName) const
{
    // Declared before the exchange, so the exchange is cut off before the
    // transport closes.
    HttpTransport transport;
    std::optional<HttpExchange> exchange;
    DownloadFiles files;
    try {
        RedirectingRequest request;
        request.url = url;
        request.headers.append({QByteArrayLiteral("Accept"), QByteArrayLiteral("*/*")});
        request.cookieHeader = cookieHeader;
        request.cookieOrigin = cookieOrigin;
        request.limits.head = m_limits.responseHead;
        request.limits.inactivity = m_limits.inactivity;
        request.limits.minimumRate = m_limits.minimumRate;
        request.maxRedirects = kMaxDownloadRedirects;
        try {
            exchange.emplace(co_await openFollowingRedirects(transport, std::move(request)));
        } catch (const HttpRedirectError &error) {
            switch (error.kind()) {
            case HttpRedirectError::Kind::MissingLocation:
                throw invalidRedirect();
            case HttpRedirectError::Kind::UnsupportedTarget:
                throw PlatformError(QStringLiteral("invalid_download_redirect"),
                                    QStringLiteral("下载地址跳转到了不受支持的目标。"));
            case HttpRedirectError::Kind::Downgrade:
                throw PlatformError(QStringLiteral("insecure_download_redirect"),
                                    QStringLiteral("HTTPS 下载不能降级到不安全连接。"));
            case HttpRedirectError::Kind::TooMany:
                break;
            }
            throw PlatformError(QStringLiteral("too_many_download_redirects"), QStringLiteral("下载地址跳转次数过多。"));
        }
        const HttpResponse &head = exchange->head();
        if (head.status != 200) {
            exchange->abort();
            throw PlatformError(QStringLiteral("download_failed"),
                                QStringLiteral("文件下载失败（HTTP %1）。").arg(head.status));
        }
        const std::optional<qint64> declared = head.contentLength();
        if (declared && *declared > m_limits.maxBytes) {
            exchange->abort();
            throw tooLarge();
        }
        const QString contentType =
            QString::fromLatin1(head.header("content-type").value_or(QByteArray())).trimmed().toLower();
        // The answer's own name comes first: the caller's is a guess from
        // the address or the title.
        const QString disposition = contentDispositionFileName(head.header("content-disposition").value_or(QByteArray()));
        if (!disposition.trimmed().isEmpty())
            fileName = safeDownloadFileName(disposition);
        if (contentType.startsWith(QLatin1String("text/html")) && !endsWithHtmlExtension(fileName)) {
            exchange->abort();
            throw PlatformError(QStringLiteral("unexpected_html_download"),
                                QStringLiteral("下载返回了登录页或网页，未保存为目标文件。"));
        }

        fileName = safeDownloadFileName(downloadFileNameFor(fileName, contentType, url, fileName));
        const std::optional<QString> downloads = m_folders.downloads();
        const QString folder = downloads ? *downloads : m_folders.documents();
        if (!QDir().mkpath(folder)) {
            qCWarning(lcPlatform, "Cannot create the download folder %s", qUtf8Printable(folder));
            throw folderUnavailable();
        }
        files.reserve(folder, fileName);
        QFile &part = files.openPart(m_clock.now().micros());
        CappedFileSink sink(part, m_limits.maxBytes);
        try {
            co_await exchange->readInto(sink);
        } catch (const HttpSinkError &error) {
            if (sink.passedCap())
                throw tooLarge();
            qCWarning(lcPlatform, "Writing a download failed: %s", error.what());
            throw saveFailed();
        }
        exchange.reset();
        co_return QDir::toNativeSeparators(files.commit());
    } catch (const HttpTransportException &error) {
        if (error.kind() == HttpTransportException::Kind::Timeout)
            throw timedOut();
        throw;
    }
}

} // namespace velmira
