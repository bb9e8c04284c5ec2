#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <stdexcept>

namespace velmira {

class HttpTransport;

// One course file to put in the archive.
struct CourseArchiveEntry {
    QString downloadUrl;
    QString sectionName;
    QString moduleName;
    QString fileName;
};

struct CourseArchiveProgress {
    int completedFiles = 0;
    int totalFiles = 0;
    QString fileName;
};

struct CourseArchiveResult {
    QString path;
    QString fileName;
    int fileCount = 0;
    qint64 totalBytes = 0;
};

// A failure of the archive work whose message is complete user-facing text.
class CourseArchiveException : public std::runtime_error {
public:
    explicit CourseArchiveException(const QString &message)
        : std::runtime_error(message.toStdString()), m_message(message)
    {
    }
    const QString &message() const { return m_message; }

private:
    QString m_message;
};

using CourseArchiveIsActive = std::function<bool()>;

class CourseArchiveFileFetcher {
public:
    virtual ~CourseArchiveFileFetcher() = default;
    // Writes the body of `fileUri` into `targetFile`; returns the bytes written.
    virtual QCoro::Task<qint64> fetch(QString cookieHeader, QString targetFile, QUrl baseUri, qint64 remainingBudget,
                                      CourseArchiveIsActive isActive, QUrl fileUri) = 0;
    virtual void dispose() = 0;
};

// Downloads with the course site's cookie session, following redirects by
// hand and only within the site's origin, so the cookie never reaches
// another host; every answer is checked for the site's login page.
class SecureCourseArchiveFileFetcher : public CourseArchiveFileFetcher {
public:
    // Without a transport the fetcher makes and owns its own.
    explicit SecureCourseArchiveFileFetcher(std::shared_ptr<HttpTransport> transport = {}, bool ownsTransport = true);
    ~SecureCourseArchiveFileFetcher() override;

    QCoro::Task<qint64> fetch(QString cookieHeader, QString targetFile, QUrl baseUri, qint64 remainingBudget,
                              CourseArchiveIsActive isActive, QUrl fileUri) override;
    // Closes the transport at once, cutting a download under way.
    void dispose() override;

private:
    std::shared_ptr<HttpTransport> m_transport;
    bool m_ownsTransport;
};

class CourseArchiveBuilder {
public:
    virtual ~CourseArchiveBuilder() = default;
    virtual QCoro::Task<CourseArchiveResult> build(QString courseTitle, QString baseUrl, QString cacheRoot,
                                                   QString cookieHeader, QList<CourseArchiveEntry> entries,
                                                   std::function<void(const CourseArchiveProgress &)> onProgress,
                                                   CourseArchiveIsActive isActive) = 0;
    virtual void dispose() = 0;
};

// Builds one ZIP of course files, all or nothing, holding at most one
// downloaded file on disk beside the growing ZIP.
class CourseArchiveService : public CourseArchiveBuilder {
public:
    static constexpr qint64 defaultTotalLimit = 536'870'912;

    explicit CourseArchiveService(std::shared_ptr<CourseArchiveFileFetcher> fetcher = {},
                                  qint64 totalLimit = defaultTotalLimit);
    ~CourseArchiveService() override;

    // The work folder is "<cacheRoot>/course_archives/<start in µs>"; only the
    // finished ZIP stays in it. Failures are CourseArchiveException, apart
    // from the work folder not being creatable (std::filesystem's error).
    QCoro::Task<CourseArchiveResult> build(QString courseTitle, QString baseUrl, QString cacheRoot,
                                           QString cookieHeader, QList<CourseArchiveEntry> entries,
                                           std::function<void(const CourseArchiveProgress &)> onProgress,
                                           CourseArchiveIsActive isActive) override;
    void dispose() override;

private:
    std::shared_ptr<CourseArchiveFileFetcher> m_fetcher;
    qint64 m_totalLimit;
};

namespace course_archive {

// One name of a path inside the archive: characters Windows refuses and
// controls blanked, white space folded, dots and blanks cut from both ends,
// at most 80 UTF-16 units; the fallback when nothing usable is left.
QString safePathSegment(const QString &text, const QString &fallback);

// "<section>/<module>/<file>", made unique ignoring letter case by a
// " (n)" before the extension; `used` holds the lower-cased paths taken.
QString uniqueArchivePath(const CourseArchiveEntry &entry, QSet<QString> &used);

// Same scheme, host and effective port, and no user information on the candidate.
bool sameOrigin(const QUrl &candidate, const QUrl &reference);

// Whether an answer of this content type whose first bytes are `sniff` is
// the site's sign-in page rather than the file asked for.
bool looksLikeLoginHtml(const QByteArray &contentType, const QByteArray &sniff);

} // namespace course_archive

} // namespace velmira
