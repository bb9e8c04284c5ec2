#pragma once

#include "timetable/models/campus_time.h"

#include <QDate>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringView>

#include <optional>

namespace velmira {

class JsonWriter;

// Whether the exam timetable could be read. The names are also the JSON words.
enum class ExamTimetableAvailability {
    available,   // at least one exam was read
    empty,       // the page was read and held no exam
    unavailable, // the page was not reachable or offers no exam timetable
};

QString examTimetableAvailabilityName(ExamTimetableAvailability availability);
std::optional<ExamTimetableAvailability> examTimetableAvailabilityFromName(QStringView name);

// One exam. Times are minutes after midnight on the campus clock.
struct ExamTimetableEntry {
    QString courseCode;
    QString courseName;
    QDate date;
    int startMinutes = 0;
    int endMinutes = 0;
    QString room;
    QString seat;
    QString remark;

    ZuviCampusDateTime startsAt() const { return ZuviCampusDateTime::atMinutes(date, startMinutes); }
    ZuviCampusDateTime endsAt() const { return ZuviCampusDateTime::atMinutes(date, endMinutes); }
    QString displayName() const { return courseName.isEmpty() ? courseCode : courseName; }
    // "09:00-11:00".
    QString timeLabel() const;
    // What makes two rows the same exam; the remark is left out, so a copy of
    // a row that only adds a remark is still the same exam.
    QString identityKey() const;

    // Reads an entry of the timetable cache; throws FormatError
    // ("Invalid exam timetable cache entry.") when the date or a time is unusable.
    static ExamTimetableEntry fromJson(const QJsonObject &json);
    void writeJson(JsonWriter &writer) const;

    friend bool operator==(const ExamTimetableEntry &, const ExamTimetableEntry &) = default;
};

struct ExamTimetableData {
    ExamTimetableAvailability availability = ExamTimetableAvailability::unavailable;
    QList<ExamTimetableEntry> entries;

    // Reads every table of the exam page whatever its layout: the header row
    // is searched for, and the columns are found by their English or Chinese
    // titles. Never fails; a page without exams gives `empty`.
    static ExamTimetableData fromHtml(QStringView html);

    // One entry per identityKey (a later copy only fills in a missing
    // remark), sorted by start; entries starting together keep their order.
    static QList<ExamTimetableEntry> deduplicateEntries(const QList<ExamTimetableEntry> &entries);

    // The readers behind the parser, also used by the cache reader.
    // Dates: yyyy-MM-dd, yyyy/MM/dd, dd/MM/yyyy, dd-MM-yyyy, "d MMM yyyy" and
    // "MMM d, yyyy" with English month names; the whole text must be one of them.
    static std::optional<QDate> parseDate(QStringView text);
    // "9:00 AM - 11:00 AM", "14:00–16:00", "12:00 AM to 1:00 AM"; the start
    // must lie before the end.
    static std::optional<std::pair<int, int>> parseTimeRange(QStringView text);
    // "9:05", "9:05 pm": minutes after midnight.
    static std::optional<int> parseMinutes(QStringView text);

    friend bool operator==(const ExamTimetableData &, const ExamTimetableData &) = default;
};

} // namespace velmira
