/*
 * Downloads a list of course files one after another and packs them into a single ZIP inside a
 * timestamped work folder. For each entry build() checks the address, lets the fetcher stream the
 * body to a temporary file within the bytes still allowed, has ZipWriter compress it on a pool
 * thread, and deletes it before the next download. The ZIP grows under a ".partial" name and takes
 * its final name only after it has been closed without error. Failures with a text for the user
 * travel as CourseArchiveException; other exceptions from that loop are logged and replaced by a
 * generic text.
 */
#include "course_site/services/course_archive_service.h"

#include "core/failure_log.h"
#include "core/http_transport.h"
#include "core/url_origin.h"
#include "services/native_file_names.h"

#include <QCoro/QCoroFuture>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QPromise>
#include <QRegularExpression>
#include <QThreadPool>

#include <minizip/zip.h>

#include <filesystem>
#include <system_error>

using namespace std::chrono_literals;

namespace velmira {

namespace {

// These texts reach the user through CourseArchiveException. Technical failures are thrown as
// std::runtime_error with an English text, which build() turns into kGeneric.
const QString kInvalidBase = QStringLiteral("Quorel 下载地址无效。");
const QString kInvalidSession = QStringLiteral("Quorel 下载会话无效。");
const QString kNoEntries = QStringLiteral("没有可打包的课程文件。");
const QString kStoppedBuild = QStringLiteral("登录状态已变化，已停止打包。");
const QString kStoppedDownload = QStringLiteral("登录状态已变化，已停止下载。");
const QString kLeftSite = QStringLiteral("下载跳转离开了 Quorel，已阻止。");
const QString kBadRedirect = QStringLiteral("课程文件下载跳转无效。");
// The figure is fixed text that matches the default limit of 536870912 bytes (512 * 1024 * 1024);
// a service made with another limit would still show it.
const QString kTooLarge = QStringLiteral("课程文件总大小超过 512 MB。");
const QString kEmpty = QStringLiteral("课程文件内容为空。");
const QString kLoginPage = QStringLiteral("Quorel 登录状态已失效，请重新登录。");
const QString kGeneric = QStringLiteral("课程文件打包失败，请稍后重试。");
// Five redirects are followed; a sixth redirect answer fails with kBadRedirect.
constexpr int kMaxRedirects = 5;
// Only this much of the start of a body is kept in memory for the login-page test.
constexpr qsizetype kSniffBytes = 8192;

// --- ZIP writing over QFile, so paths with any characters open on every platform.

voidpf ZCALLBACK qfileOpen(voidpf, const void *filename, int mode)
{
    // The opaque name pointer is the one ZipWriter gave to zipOpen2_64, so its bytes are UTF-8.
    auto *file = new QFile(QString::fromUtf8(static_cast<const char *>(filename)));
    QIODevice::OpenMode openMode;
    // ZipWriter creates its archive, which asks for reading and writing without the "existing"
    // flag, so it lands in the last branch and old content is cut off.
    if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ)
        openMode = QIODevice::ReadOnly;
    else if (mode & ZLIB_FILEFUNC_MODE_EXISTING)
        openMode = QIODevice::ReadWrite;
    else
        openMode = QIODevice::WriteOnly | QIODevice::Truncate;
    if (!file->open(openMode)) {
        delete file;
        return nullptr;
    }
    // The stream now belongs to minizip, which gives it back to qfileClose for deletion.
    return file;
}

uLong ZCALLBACK qfileRead(voidpf, voidpf stream, void *buf, uLong size)
{
    const qint64 n = static_cast<QFile *>(stream)->read(static_cast<char *>(buf), qint64(size));
    // A plain cast of -1 would look like a huge count, so a failure is reported as nothing read
    // and qfileError tells it from the end of the file.
    return n < 0 ? 0 : uLong(n);
}

uLong ZCALLBACK qfileWrite(voidpf, voidpf stream, const void *buf, uLong size)
{
    const qint64 n = static_cast<QFile *>(stream)->write(static_cast<const char *>(buf), qint64(size));
    // A count below the requested size is how minizip notices a failed write.
    return n < 0 ? 0 : uLong(n);
}

ZPOS64_T ZCALLBACK qfileTell(voidpf, voidpf stream)
{
    return ZPOS64_T(static_cast<QFile *>(stream)->pos());
}

long ZCALLBACK qfileSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin)
{
    auto *file = static_cast<QFile *>(stream);
    // With the origin at the start of the file, the offset is already the target.
    qint64 target = qint64(offset);
    if (origin == ZLIB_FILEFUNC_SEEK_CUR)
        target += file->pos();
    else if (origin == ZLIB_FILEFUNC_SEEK_END)
        target += file->size();
    return file->seek(target) ? 0 : -1;
}

int ZCALLBACK qfileClose(voidpf, voidpf stream)
{
    auto *file = static_cast<QFile *>(stream);
    // QFile buffers writes, so a full disk may show only here. The result is kept apart because
    // QFile's close() ignores errors from flushing.
    const bool flushed = !file->isWritable() || file->flush();
    file->close();
    const bool ok = flushed && file->error() == QFileDevice::NoError;
    delete file;
    // A failure here makes zipClose fail, and with it ZipWriter::close().
    return ok ? 0 : -1;
}

int ZCALLBACK qfileError(voidpf, voidpf stream)
{
    return static_cast<QFile *>(stream)->error() == QFileDevice::NoError ? 0 : 1;
}

// Builds a Unix mode from Qt's permission flags. For example rw-r--r-- gives 0100000 | 0400 | 0200
// | 040 | 04 = 0100644.
quint32 unixMode(QFileDevice::Permissions p)
{
    quint32 mode = 0100000; // regular file
    const std::pair<QFileDevice::Permission, quint32> bits[] = {
        {QFileDevice::ReadOwner, 0400}, {QFileDevice::WriteOwner, 0200}, {QFileDevice::ExeOwner, 0100},
        {QFileDevice::ReadGroup, 040},  {QFileDevice::WriteGroup, 020},  {QFileDevice::ExeGroup, 010},
        {QFileDevice::ReadOther, 04},   {QFileDevice::WriteOther, 02},   {QFileDevice::ExeOther, 01},
    };
    for (const auto &[flag, bit] : bits) {
        if (p.testFlag(flag))
            mode |= bit;
    }
    return mode;
}

// Owns one minizip handle and writes one entry at a time. No lock guards the handle, so calls must
// not overlap; build() ensures this by awaiting each addOffThread() before it touches the writer
// again.
class ZipWriter {
public:
    explicit ZipWriter(const QString &path)
    {
        // Zeroed first so that the opaque pointer, which the callbacks ignore, is null.
        zlib_filefunc64_def io{};
        io.zopen64_file = qfileOpen;
        io.zread_file = qfileRead;
        io.zwrite_file = qfileWrite;
        io.ztell64_file = qfileTell;
        io.zseek64_file = qfileSeek;
        io.zclose_file = qfileClose;
        io.zerror_file = qfileError;
        const QByteArray name = path.toUtf8();
        m_zip = zipOpen2_64(name.constData(), APPEND_STATUS_CREATE, nullptr, &io);
        if (!m_zip)
            throw std::runtime_error("the archive could not be created");
    }
    // The result is lost here, so whoever needs to know that the archive is complete has to call
    // close() first.
    ~ZipWriter() { close(); }

    // Streams one file into the archive. Runs on a worker thread: the
    // caller touches the writer only once this has returned.
    void add(const QString &entryPath, const QString &sourcePath)
    {
        const QFileInfo info(sourcePath);
        const QDateTime modified = info.lastModified();
        const qint64 seconds = modified.toSecsSinceEpoch();
        // DOS time fields carry no time zone and are by custom local time, while the extra field
        // below holds seconds since the epoch.
        const QDateTime local = QDateTime::fromSecsSinceEpoch(seconds);
        // The zeroed dosDate matters: minizip derives the DOS time from tmz_date only when dosDate
        // is 0.
        zip_fileinfo fileInfo{};
        fileInfo.tmz_date.tm_sec = uInt(local.time().second());
        fileInfo.tmz_date.tm_min = uInt(local.time().minute());
        fileInfo.tmz_date.tm_hour = uInt(local.time().hour());
        fileInfo.tmz_date.tm_mday = uInt(local.date().day());
        // minizip counts months from 0, Qt from 1, so December goes in as 11.
        fileInfo.tmz_date.tm_mon = uInt(local.date().month() - 1);
        fileInfo.tmz_date.tm_year = uInt(local.date().year());
        // The Unix mode sits in the upper 16 bits of the external attributes: 0100644 becomes
        // 0x81A40000.
        fileInfo.external_fa = uLong(unixMode(info.permissions())) << 16;

        // DOS times only hold even seconds; the extended timestamp carries
        // the whole-second time that readers prefer.
        const quint32 unixTime = quint32(seconds);
        // The length 5 covers the flag byte and the four time bytes, lowest byte first: 0x01020304
        // is stored as 04 03 02 01.
        const char extra[9] = {0x55, 0x54, 5, 0, 1, char(unixTime & 0xff), char((unixTime >> 8) & 0xff),
                               char((unixTime >> 16) & 0xff), char((unixTime >> 24) & 0xff)};

        const QByteArray name = entryPath.toUtf8();
        // The high byte 3 names Unix as the creating system, which tells readers to look for a
        // file mode in external_fa.
        constexpr uLong madeByUnix = (3 << 8) | 20;
        // Marks the entry name as UTF-8; without it readers may decode Chinese names with an old
        // code page.
        constexpr uLong utf8Names = 0x800;
        // The extra field goes into both the local header and the central directory. The closing 0
        // leaves ZIP64 sizes out of the local header, which minizip permits only for entries below
        // 4 GiB.
        if (zipOpenNewFileInZip4_64(m_zip, name.constData(), &fileInfo, extra, sizeof extra, extra, sizeof extra,
                                    nullptr, Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                    Z_DEFAULT_STRATEGY, nullptr, 0, madeByUnix, utf8Names, 0)
            != ZIP_OK)
            throw std::runtime_error("an archive entry could not be opened");
        QFile source(sourcePath);
        bool ok = source.open(QIODevice::ReadOnly);
        QByteArray buffer(64 * 1024, Qt::Uninitialized);
        while (ok) {
            const qint64 n = source.read(buffer.data(), buffer.size());
            if (n <= 0) {
                // Zero bytes mean the end of the file and count as success; a negative count is a
                // read error.
                ok = n == 0;
                break;
            }
            ok = zipWriteInFileInZip(m_zip, buffer.constData(), unsigned(n)) == ZIP_OK;
        }
        // Runs even when reading or writing failed, so that no entry stays open in the archive.
        const bool closed = zipCloseFileInZip(m_zip) == ZIP_OK;
        if (!ok || !closed)
            throw std::runtime_error("a file could not be written into the archive");
    }

    // True when the archive was completed on disk.
    bool close()
    {
        // Only the first call reports how the archive ended; later calls, such as the one from the
        // destructor, find no handle and return true.
        if (!m_zip)
            return true;
        const int result = zipClose(m_zip, nullptr);
        // zipClose frees the handle even when it fails, so it must not be used again.
        m_zip = nullptr;
        return result == ZIP_OK;
    }

private:
    zipFile m_zip = nullptr;
};

// Compression of a large file takes a while: it runs on a worker so the
// window keeps painting.
QCoro::Task<> addOffThread(std::shared_ptr<ZipWriter> writer, QString entryPath, QString sourcePath)
{
    // QPromise can only be moved; the shared pointer keeps the lambda copyable.
    auto promise = std::make_shared<QPromise<QString>>();
    QFuture<QString> future = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start(
        [writer, entryPath, sourcePath, promise] {
            // Nothing may leave a pool thread: the pool would end the program.
            try {
                QString error;
                try {
                    writer->add(entryPath, sourcePath);
                } catch (const std::exception &e) {
                    error = QString::fromUtf8(e.what());
                    if (error.isEmpty())
                        error = QStringLiteral("archive write failed");
                }
                promise->addResult(error);
            } catch (...) {
                promise->setException(std::current_exception());
            }
            // Reached on both paths, since the waiting coroutine resumes once the future is
            // finished.
            promise->finish();
        });
    co_await future;
    const QString error = future.result();
    if (!error.isEmpty())
        throw std::runtime_error(error.toStdString());
}

std::filesystem::path fsPath(const QString &path)
{
    // Going through UTF-16 avoids the narrow system encoding, which on Windows may not hold every
    // character of the path.
    return std::filesystem::path(path.toStdU16String());
}

} // namespace

namespace course_archive {

// For example " Week 1: Intro/Notes. " becomes "Week 1 Intro Notes": the colon and slash turn into
// blanks, the double blank folds into one, and the final dot is cut.
QString safePathSegment(const QString &text, const QString &fallback)
{
    QString value = text;
    // Blanking comes before folding so that blanks made here merge with their neighbours.
    for (QChar &c : value) {
        if (c.unicode() < 0x20 || QStringView(u"<>:\"/\\|?*").contains(c))
            c = u' ';
    }
    static const QRegularExpression whiteRun(QStringLiteral("\\s+"));
    value = value.replace(whiteRun, QStringLiteral(" ")).trimmed();
    static const QRegularExpression dotBlankEnds(QStringLiteral("^[. ]+|[. ]+$"));
    value.remove(dotBlankEnds);
    // A name of dots alone, such as "..", is empty by now, so it cannot act as a parent folder in
    // the archive. The fallback is returned as given and must itself be a usable name.
    if (value.isEmpty() || value == u"." || value == u"..")
        return fallback;
    if (value.size() > 80)
        value.truncate(80);
    return value;
}

// With "notes.pdf" taken in a folder, "Notes.PDF" becomes "Notes (2).PDF". Letter case is ignored
// so that unpacking on a case-insensitive file system does not merge two files.
QString uniqueArchivePath(const CourseArchiveEntry &entry, QSet<QString> &used)
{
    const QString section = safePathSegment(entry.sectionName, QStringLiteral("未分类章节"));
    const QString module = safePathSegment(entry.moduleName, QStringLiteral("课程资料"));
    const QString file = safeAttachmentFileName(entry.fileName);
    const QString folder = section + u'/' + module + u'/';
    const QString candidate = folder + file;
    if (!used.contains(candidate.toLower())) {
        used.insert(candidate.toLower());
        return candidate;
    }
    // Only the last dot starts the extension, and a leading dot does not count: "a.tar.gz" would
    // become "a.tar (2).gz" and ".env" would become ".env (2)".
    const qsizetype dot = file.lastIndexOf(u'.');
    const QString base = dot <= 0 ? file : file.left(dot);
    const QString extension = dot <= 0 ? QString() : file.mid(dot);
    for (int n = 2;; ++n) {
        const QString next = folder + base + QStringLiteral(" (%1)").arg(n) + extension;
        if (!used.contains(next.toLower())) {
            used.insert(next.toLower());
            return next;
        }
    }
}

// Only the candidate is checked for user information; build() has already refused a base address
// that carries any.
bool sameOrigin(const QUrl &candidate, const QUrl &reference)
{
    return candidate.userInfo().isEmpty()
           && urlsHaveSameOrigin(candidate.toString(QUrl::FullyEncoded), reference.toString(QUrl::FullyEncoded));
}

bool looksLikeLoginHtml(const QByteArray &contentType, const QByteArray &sniff)
{
    // Parameters are dropped, so "text/html; charset=utf-8" compares as "text/html". An answer
    // without a content type is not taken for the login page.
    const QByteArray mime = contentType.split(';').first().trimmed().toLower();
    if (mime != "text/html")
        return false;
    const QString text = QString::fromUtf8(sniff).toLower();
    // A form counts only together with a password field, while either of the last two markers is
    // enough alone.
    return (text.contains(u"<form")
            && (text.contains(u"type=\"password\"") || text.contains(u"type='password'")))
           || text.contains(u"/login/index.php") || text.contains(u"统一身份认证");
}

} // namespace course_archive

// A transport shared with other users must come with ownsTransport false, or dispose() closes it
// for them too.
SecureCourseArchiveFileFetcher::SecureCourseArchiveFileFetcher(std::shared_ptr<HttpTransport> transport,
                                                               bool ownsTransport)
    : m_transport(transport ? std::move(transport) : std::make_shared<HttpTransport>()),
      m_ownsTransport(ownsTransport)
{
}

SecureCourseArchiveFileFetcher::~SecureCourseArchiveFileFetcher()
{
    // Runs again after an explicit dispose(), so the transport may be closed twice.
    dispose();
}

void SecureCourseArchiveFileFetcher::dispose()
{
    if (m_ownsTransport)
        m_transport->close();
}

QCoro::Task<qint64> SecureCourseArchiveFileFetcher::fetch(QString cookieHeader, QString targetFile, QUrl baseUri,
                                                          qint64 remainingBudget, CourseArchiveIsActive isActive,
                                                          QUrl fileUri)
{
    // Zero is reached when earlier files used up the limit exactly; no request is sent then.
    if (remainingBudget <= 0)
        throw CourseArchiveException(kTooLarge);
    // Held here: the fetcher may be disposed and dropped while this runs.
    const std::shared_ptr<HttpTransport> transport = m_transport;
    // A missing callback counts as inactive, so callers must supply one.
    const auto active = [&isActive] { return isActive && isActive(); };

    QUrl current = fileUri;
    int redirects = 0;
    std::optional<HttpExchange> exchange;
    for (;;) {
        if (!active())
            throw CourseArchiveException(kStoppedDownload);
        // Checked on each hop before the request is built, because the request carries the session
        // cookie.
        if (!course_archive::sameOrigin(current, baseUri))
            throw CourseArchiveException(kLeftSite);
        HttpRequest request;
        request.url = current;
        request.headers = {{"Cookie", cookieHeader.toUtf8()}, {"Accept", "*/*"}};
        // As the site's other page requests: a dead peer is given up on
        // while connecting, before the head, and between pieces of the body.
        request.limits.connect = 30s;
        request.limits.head = 30s;
        request.limits.inactivity = 30s;
        request.limits.minimumRate = kFileDownloadMinimumRate;
        exchange.emplace(co_await transport->open(request));
        const HttpResponse &head = exchange->head();
        if (!head.isRedirect())
            break;
        // Copied before the abort, since head is a reference into the exchange.
        const QList<QByteArray> locations = head.headerValues("location");
        exchange->abort();
        if (locations.size() > 1)
            throw std::runtime_error("several redirect locations");
        if (locations.isEmpty() || locations.first().trimmed().isEmpty() || redirects >= kMaxRedirects)
            throw CourseArchiveException(kBadRedirect);
        // A relative target is resolved against the current address: from "/a/b.php", "c.pdf"
        // leads to "/a/c.pdf". The next round checks its origin.
        current = current.resolved(QUrl::fromEncoded(locations.first().trimmed()));
        ++redirects;
    }

    const HttpResponse head = exchange->head();
    if (head.status != 200) {
        exchange->abort();
        throw CourseArchiveException(QStringLiteral("课程文件下载失败（HTTP %1）。").arg(head.status));
    }
    // Refuses early when the length is announced; otherwise the running count below enforces the
    // budget.
    if (const auto declared = head.contentLength(); declared && *declared > remainingBudget) {
        exchange->abort();
        throw CourseArchiveException(kTooLarge);
    }

    QFile file(targetFile);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error("the download file could not be opened");
    qint64 count = 0;
    QByteArray sniff;
    // The callback only notes why it stopped, so the file is closed before an exception is thrown.
    std::optional<QString> stopReason;
    bool writeFailed = false;
    co_await exchange->readPieces([&](const QByteArray &piece) {
        if (!active()) {
            stopReason = kStoppedDownload;
            return false;
        }
        count += piece.size();
        // Tested before writing, so the piece that crosses the limit never reaches the disk: with
        // 100 bytes left, pieces of 90 and 20 leave at most 90 in the file.
        if (count > remainingBudget) {
            stopReason = kTooLarge;
            return false;
        }
        // After 5000 bytes, a piece of 6000 adds just its first 3192.
        if (sniff.size() < kSniffBytes)
            sniff.append(piece.left(kSniffBytes - sniff.size()));
        if (file.write(piece) != piece.size()) {
            writeFailed = true;
            return false;
        }
        return true;
    });
    const bool flushed = file.flush();
    file.close();
    if (stopReason)
        throw CourseArchiveException(*stopReason);
    if (writeFailed || !flushed)
        throw std::runtime_error("the download file could not be written");
    if (count == 0)
        throw CourseArchiveException(kEmpty);
    // Needs the body's first bytes, so it comes after the download. The rejected file stays on
    // disk for the caller to remove.
    if (course_archive::looksLikeLoginHtml(head.header("content-type").value_or(QByteArray()), sniff))
        throw CourseArchiveException(kLoginPage);
    co_return count;
}

CourseArchiveService::CourseArchiveService(std::shared_ptr<CourseArchiveFileFetcher> fetcher, qint64 totalLimit)
    : m_fetcher(fetcher ? std::move(fetcher) : std::make_shared<SecureCourseArchiveFileFetcher>()),
      m_totalLimit(totalLimit)
{
}

CourseArchiveService::~CourseArchiveService() = default;

void CourseArchiveService::dispose()
{
    // A build under way holds the same fetcher, so disposing it reaches that build's download too.
    m_fetcher->dispose();
}

QCoro::Task<CourseArchiveResult> CourseArchiveService::build(
    QString courseTitle, QString baseUrl, QString cacheRoot, QString cookieHeader, QList<CourseArchiveEntry> entries,
    std::function<void(const CourseArchiveProgress &)> onProgress, CourseArchiveIsActive isActive)
{
    // Everything the work needs is taken now: the page may drop the service
    // while a download is under way.
    const std::shared_ptr<CourseArchiveFileFetcher> fetcher = m_fetcher;
    const qint64 limit = m_totalLimit;

    const QUrl base(baseUrl.trimmed(), QUrl::StrictMode);
    // The session cookie is sent to this origin, hence https only. This check and the two after it
    // fail before anything is created on disk.
    if (!base.isValid() || base.scheme().toLower() != u"https" || base.host().isEmpty() || !base.userInfo().isEmpty())
        throw CourseArchiveException(kInvalidBase);
    if (cookieHeader.trimmed().isEmpty())
        throw CourseArchiveException(kInvalidSession);
    if (entries.isEmpty())
        throw CourseArchiveException(kNoEntries);

    const qint64 startMicros = QDateTime::currentDateTimeUtc().toMSecsSinceEpoch() * 1000;
    const QString workDir = QDir(cacheRoot).filePath(QStringLiteral("course_archives/%1").arg(startMicros));
    const QString downloadDir = workDir + QStringLiteral("/files");
    std::filesystem::create_directories(fsPath(downloadDir)); // throws the file system's own error

    const QString zipName =
        course_archive::safePathSegment(courseTitle, QStringLiteral("课程课件")) + QStringLiteral(".zip");
    // Lies in the same folder as the final file, so the rename stays within one file system.
    const QString partialPath = workDir + u'/' + zipName + QStringLiteral(".partial");
    const QString finalPath = workDir + u'/' + zipName;

    std::shared_ptr<ZipWriter> writer;
    // Holds the exception so that success and failure share the cleanup below.
    std::exception_ptr failure;
    CourseArchiveResult result;
    try {
        writer = std::make_shared<ZipWriter>(partialPath);
        QSet<QString> used;
        qint64 total = 0;
        for (int i = 0; i < entries.size(); ++i) {
            const CourseArchiveEntry &entry = entries.at(i);
            if (!(isActive && isActive()))
                throw CourseArchiveException(kStoppedBuild);
            // fetch() repeats the origin test, but here the message can name the file.
            const auto url = parseHttpUrl(entry.downloadUrl);
            if (!url || !course_archive::sameOrigin(*url, base))
                throw CourseArchiveException(entry.fileName + QStringLiteral(" 的下载地址不安全。"));
            // Named by index, so file names from the site never shape this path and equal names
            // cannot collide.
            const QString downloadPath = downloadDir + QStringLiteral("/%1.download").arg(i);
            total += co_await fetcher->fetch(cookieHeader, downloadPath, base, limit - total, isActive, *url);
            // Covers fetchers that do not keep to the budget they are given.
            if (total > limit)
                throw CourseArchiveException(kTooLarge);
            // Awaited before the removal below, because the worker reads the download until it is
            // done.
            co_await addOffThread(writer, course_archive::uniqueArchivePath(entry, used), downloadPath);
            QFile::remove(downloadPath);
            if (onProgress)
                onProgress({i + 1, int(entries.size()), entry.fileName});
        }
        // Closing writes the central directory, without which the ZIP cannot be read, so its
        // result decides success.
        const bool closed = writer->close();
        writer.reset();
        if (!closed)
            throw std::runtime_error("the archive could not be completed");
        // QFile::rename does not replace an existing file.
        QFile::remove(finalPath);
        if (!QFile::rename(partialPath, finalPath))
            throw std::runtime_error("the archive could not be renamed");
        // The byte total is the sum of the downloads, not the size of the ZIP.
        result = {finalPath, zipName, int(entries.size()), total};
    } catch (...) {
        failure = std::current_exception();
    }

    // Still set only after a failure. The file must be closed first because Windows refuses to
    // delete an open one.
    if (writer)
        writer->close(); // its error does not matter: the partial file goes
    writer.reset();
    QFile::remove(partialPath);
    QDir(downloadDir).removeRecursively();

    if (failure) {
        // Rethrown to sort by type: user-facing failures pass unchanged, and the rest are logged
        // with their real cause before it is replaced.
        try {
            std::rethrow_exception(failure);
        } catch (const CourseArchiveException &) {
            throw;
        } catch (...) {
            logCurrentFailure(lcCourse, QStringLiteral("building a course archive"));
            throw CourseArchiveException(kGeneric);
        }
    }
    co_return result;
}

} // namespace velmira
