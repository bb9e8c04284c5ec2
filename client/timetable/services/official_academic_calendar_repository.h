// Fetches and caches the official academic calendar documents.
#pragma once

#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif
#include <QByteArray>
#include <QString>
#include <QUrl>

#include <stdexcept>

namespace velmira {

class HttpTransport;

class AcademicCalendarException : public std::runtime_error {
public:
    explicit AcademicCalendarException(const QString &message)
        : std::runtime_error(message.toStdString()), m_message(message)
    {
    }
    QString message() const { return m_message; }

private:
    QString m_message;
};

struct AcademicCalendarDocument {
    QString fileName;
    QUrl uri;
    friend bool operator==(const AcademicCalendarDocument &, const AcademicCalendarDocument &) = default;
};

struct AcademicCalendarBundle {
    QString title;
    AcademicCalendarDocument academicCalendar;
    AcademicCalendarDocument classSchedule;
    friend bool operator==(const AcademicCalendarBundle &, const AcademicCalendarBundle &) = default;
};

// The two documents in the order the page offers them.
enum class AcademicCalendarDocumentKind { academicCalendar, classSchedule };

// Both PDFs, held in memory only.
struct AcademicCalendarSnapshot {
    AcademicCalendarBundle bundle;
    QByteArray academicCalendarBytes;
    QByteArray classScheduleBytes;

    QByteArray bytes(AcademicCalendarDocumentKind kind) const
    {
        return kind == AcademicCalendarDocumentKind::academicCalendar ? academicCalendarBytes : classScheduleBytes;
    }
    const AcademicCalendarDocument &document(AcademicCalendarDocumentKind kind) const
    {
        return kind == AcademicCalendarDocumentKind::academicCalendar ? bundle.academicCalendar : bundle.classSchedule;
    }
};

// The university's academic calendar and class schedule as its academic
// registry publishes them: two PDFs linked from an index page, with built-in
// addresses when the index cannot be read. Only addresses on the registry's
// host over HTTPS are ever fetched.
class OfficialAcademicCalendarRepository {
public:
    static constexpr qint64 kMaxIndexBytes = 2097152;
    static constexpr qint64 kMaxPdfBytes = 25165824;
    // By default the build's registry host (`AppConfig::zuviRegistryHost`).
    OfficialAcademicCalendarRepository();
    explicit OfficialAcademicCalendarRepository(QString registryHost);

    QUrl indexUri() const;
    AcademicCalendarBundle fallbackBundle() const;

    // The bundle read from the index page; the built-in one on any failure.
    QCoro::Task<AcademicCalendarBundle> loadBundle() const;

    // The bundle and both PDFs, fetched together; a PDF that fails is tried
    // once more at its built-in address. Fails with whichever download
    // failure happened first.
    QCoro::Task<AcademicCalendarSnapshot> load() const;

    // The two links of the index page, checked; AcademicCalendarException
    // "官网未找到本学期校历文件。" when one is missing.
    AcademicCalendarBundle parseIndex(const QString &html, const QUrl &base) const;
    // An HTTPS address on the registry's host, default port, no user, query
    // or fragment (and a ".pdf" path when asked); else "学校文件地址不受信任。".
    QUrl requireOfficialUri(const QUrl &url, bool pdf) const;
    // At most four requests (three redirects), within `limit` bytes.
    QCoro::Task<QByteArray> download(HttpTransport &client, QUrl url, qint64 limit, bool pdf) const;
    // A PDF within kMaxPdfBytes from `url`, else from `fallback` (unless that
    // is where it already failed).
    QCoro::Task<QByteArray> downloadWithFallback(HttpTransport &client, QUrl url, QUrl fallback) const;

private:
    QUrl at(const QString &path) const;
    QCoro::Task<AcademicCalendarBundle> loadBundle(HttpTransport &client) const;

    QString m_host;
};

} // namespace velmira
