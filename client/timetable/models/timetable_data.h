#pragma once

#include "timetable/models/exam_timetable.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>

namespace velmira {

class HtmlElement;
class JsonWriter;

// The student's identity as the timetable page shows it.
struct TimetableProfile {
    QString studentId;
    QString name;
    QString programme;
    QString year;

    static TimetableProfile fromJson(const QJsonObject &json);
    void writeJson(JsonWriter &writer) const;
    friend bool operator==(const TimetableProfile &, const TimetableProfile &) = default;
};

// One choice of the page's semester list.
struct TimetableSemester {
    QString id;
    QString name;
    bool isSelected = false;

    static TimetableSemester fromJson(const QJsonObject &json);
    void writeJson(JsonWriter &writer) const;
    friend bool operator==(const TimetableSemester &, const TimetableSemester &) = default;
};

// One weekly meeting of a course; times are minutes after campus midnight.
struct TimetableMeeting {
    int weekday = 1; // Monday 1 ... Sunday 7
    QString dayLabel;
    QString startLabel;
    QString endLabel;
    int startMinutes = 0;
    int endMinutes = 0;
    QString room;

    // "Mon 8:00-9:50".
    QString timeLabel() const { return dayLabel + QLatin1Char(' ') + startLabel + QLatin1Char('-') + endLabel; }

    // A time line of the page such as "Mon 8:00-9:50"; none for anything else.
    // The times are taken as written: no range check, no check of their order.
    static std::optional<TimetableMeeting> tryParse(QStringView line, const QString &room);

    // Throws FormatError on a weekday or minute value that is not a number.
    static TimetableMeeting fromJson(const QJsonObject &json);
    void writeJson(JsonWriter &writer) const;
    friend bool operator==(const TimetableMeeting &, const TimetableMeeting &) = default;
};

// One course row of the timetable page.
struct TimetableCourse {
    QString section;
    QString category;
    QString code;
    QString name;
    QString teacher; // several teachers joined by "; "
    QList<TimetableMeeting> meetings;
    QStringList rooms; // one per line of the room cell
    QString units;
    QString remark;
    // The time cell's lines as written, also those no meeting was read
    // from, so a course whose times do not read can still say them.
    QStringList timeLines;

    // The time lines no meeting reads from, in cell order: a course may have
    // classes that read beside one that does not, and that one must still show.
    QStringList unreadTimeLines() const;
    // Every time of the course for a reader: the read meetings as labels and
    // the unread lines as written, in cell order.
    QStringList writtenTimes() const;

    static TimetableCourse fromJson(const QJsonObject &json);
    void writeJson(JsonWriter &writer) const;
    friend bool operator==(const TimetableCourse &, const TimetableCourse &) = default;
};

// The student's weekly timetable as read from the MIS page, with the exam
// timetable merged in.
struct TimetableData {
    TimetableProfile profile;
    QList<TimetableSemester> semesters;
    QString selectedSemesterId;
    QString selectedSemesterName;
    QList<TimetableCourse> courses;
    ExamTimetableAvailability examAvailability = ExamTimetableAvailability::unavailable;
    QList<ExamTimetableEntry> exams;

    // Reads the MIS timetable page. Never fails: whatever the page lacks stays
    // empty. The exams are left unavailable until merged in.
    static TimetableData fromHtml(QStringView html);

    // Reads the cache form. Lenient about strings, strict about structure:
    // throws FormatError on a wrong container or a non-numeric time.
    static TimetableData fromJson(const QJsonObject &json);
    void writeJson(JsonWriter &writer) const;
    // The compact cache text, keys in their fixed order.
    QString toJsonText() const;

    // A copy carrying the exam data's availability and its de-duplicated entries.
    TimetableData withExamTimetable(const ExamTimetableData &examData) const;

    // No-break spaces become blanks, white-space runs one blank, then trimmed;
    // bidirectional controls are dropped (the systems' texts are shown as
    // written, never reordered by a character hidden in them).
    static QString normalizeText(QStringView text);
    // The visual lines of a cell: split at <br> elements and line breaks,
    // each normalised, empty ones dropped.
    static QStringList extractCellLines(const HtmlElement &cell);

    friend bool operator==(const TimetableData &, const TimetableData &) = default;
};

} // namespace velmira
