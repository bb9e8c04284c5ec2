/*
 * Builds a TimetableData from the timetable page or from the JSON cache, and writes it back as
 * JSON. fromHtml collects the semesters, courses and profile but no exams; those are joined on
 * through withExamTimetable, or come from the cache. Both ways in strip bidi controls from text.
 * The cache reader is strict about objects, lists and numbers, where a wrong shape throws
 * FormatError, but lenient about strings, which become empty. Each course keeps its raw time lines
 * beside the parsed meetings, so a time that could not be parsed can still be shown.
 */
#include "timetable/models/timetable_data.h"

#include "core/display_text.h"
#include "core/ecma_regex.h"
#include "core/format_error.h"
#include "core/html_document.h"
#include "core/json_writer.h"
#include "core/saturating_cast.h"

#include <QJsonArray>

namespace velmira {

namespace {

const QString kInvalidObject = QStringLiteral("Invalid timetable cache object.");
const QString kInvalidList = QStringLiteral("Invalid timetable cache list.");
const QString kInvalidNumber = QStringLiteral("Invalid timetable cache number.");

// A missing key and a value of another type look the same to the caller: both give an empty
// string.
QString stringOrEmpty(const QJsonObject &json, QStringView key)
{
    const QJsonValue v = json.value(key);
    return v.isString() ? withoutBidiControls(v.toString()) : QString();
}

// A missing key arrives as an undefined value and so throws as well, which makes the object
// mandatory. requireArray works the same way for lists.
QJsonObject requireObject(const QJsonValue &value)
{
    if (!value.isObject())
        throw FormatError(kInvalidObject);
    return value.toObject();
}

QJsonArray requireArray(const QJsonValue &value)
{
    if (!value.isArray())
        throw FormatError(kInvalidList);
    return value.toArray();
}

// Fractions are cut off, so 540.9 reads as 540. The range is left to the caller; a weekday of 9
// passes.
int requireNumber(const QJsonObject &json, QStringView key)
{
    const QJsonValue v = json.value(key);
    if (!v.isDouble())
        throw FormatError(kInvalidNumber);
    return saturatingTruncate<int>(v.toDouble());
}

// One bad element fails the whole list, because the exception leaves the loop and nothing read so
// far is returned.
template <typename T>
QList<T> objectList(const QJsonValue &value)
{
    QList<T> out;
    for (const QJsonValue &element : requireArray(value))
        out.append(T::fromJson(requireObject(element)));
    return out;
}

// "8:00" as minutes after midnight; any other shape counts its parts as 0.
int labelMinutes(QStringView label)
{
    // "9:05" gives 9 * 60 + 5 = 545. Hours and minutes are not limited, so "25:70" gives 1570.
    const QList<QStringView> parts = label.split(u':');
    if (parts.size() != 2)
        return 0;
    bool ok = false;
    const int hours = parts.at(0).toInt(&ok);
    const int h = ok ? hours : 0;
    const int minutes = parts.at(1).toInt(&ok);
    const int m = ok ? minutes : 0;
    return h * 60 + m;
}

} // namespace

// ---------------------------------------------------------------------------
// Profile and semesters

TimetableProfile TimetableProfile::fromJson(const QJsonObject &json)
{
    // The values are matched by position, so their order has to follow the order of the members.
    return {stringOrEmpty(json, u"studentId"), stringOrEmpty(json, u"name"), stringOrEmpty(json, u"programme"),
            stringOrEmpty(json, u"year")};
}

void TimetableProfile::writeJson(JsonWriter &writer) const
{
    writer.beginObject()
        .member(u"studentId", studentId)
        .member(u"name", name)
        .member(u"programme", programme)
        .member(u"year", year)
        .endObject();
}

TimetableSemester TimetableSemester::fromJson(const QJsonObject &json)
{
    const QJsonValue selected = json.value(u"isSelected");
    // A missing flag, or one that is no boolean, counts as not selected.
    return {stringOrEmpty(json, u"id"), stringOrEmpty(json, u"name"), selected.isBool() && selected.toBool()};
}

void TimetableSemester::writeJson(JsonWriter &writer) const
{
    writer.beginObject().member(u"id", id).member(u"name", name).member(u"isSelected", isSelected).endObject();
}

// ---------------------------------------------------------------------------
// Meetings and courses

QStringList TimetableCourse::unreadTimeLines() const
{
    QStringList unread;
    for (const QString &line : timeLines) {
        // Only success matters here, so the room is left empty. The lines are parsed anew on each
        // call, and a course without kept lines reports none.
        if (!TimetableMeeting::tryParse(line, {}))
            unread.append(line);
    }
    return unread;
}

QStringList TimetableCourse::writtenTimes() const
{
    // A cache written before the lines were kept has only the meetings.
    QStringList times;
    if (timeLines.isEmpty()) {
        for (const TimetableMeeting &meeting : meetings)
            times.append(meeting.timeLabel());
        return times;
    }
    // The page order is kept, and a line that cannot be parsed stays in its place with a note
    // added, so the reader still sees what was written.
    for (const QString &line : timeLines) {
        if (const auto meeting = TimetableMeeting::tryParse(line, {}))
            times.append(meeting->timeLabel());
        else
            times.append(line + QStringLiteral("（时间未识别）"));
    }
    return times;
}

// The whole line has to match: an English three-letter day, then two times joined by a plain
// hyphen. "Mon 9:00 - 10:50" gives weekday 1 and minutes 540 to 650. The order of the two times is
// not checked. The room is only copied into the result.
std::optional<TimetableMeeting> TimetableMeeting::tryParse(QStringView line, const QString &room)
{
    static const QRegularExpression pattern =
        ecmaRegex(u"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun)\\s+(\\d{1,2}:\\d{2})\\s*-\\s*(\\d{1,2}:\\d{2})$");
    const QRegularExpressionMatch m = pattern.match(line.toString());
    if (!m.hasMatch())
        return std::nullopt;
    static const QStringList days = {QStringLiteral("Mon"), QStringLiteral("Tue"), QStringLiteral("Wed"),
                                     QStringLiteral("Thu"), QStringLiteral("Fri"), QStringLiteral("Sat"),
                                     QStringLiteral("Sun")};
    TimetableMeeting meeting;
    meeting.dayLabel = m.captured(1);
    // The pattern admits just the seven names in this list, so the lookup succeeds; "Wed" at index
    // 2 becomes weekday 3.
    meeting.weekday = int(days.indexOf(meeting.dayLabel)) + 1;
    meeting.startLabel = m.captured(2);
    meeting.endLabel = m.captured(3);
    meeting.startMinutes = labelMinutes(meeting.startLabel);
    meeting.endMinutes = labelMinutes(meeting.endLabel);
    meeting.room = room;
    return meeting;
}

// The minutes are taken from their own keys and not worked out again from the labels, so the three
// numbers are mandatory while the labels may be missing.
TimetableMeeting TimetableMeeting::fromJson(const QJsonObject &json)
{
    TimetableMeeting meeting;
    meeting.weekday = requireNumber(json, u"weekday");
    meeting.dayLabel = stringOrEmpty(json, u"dayLabel");
    meeting.startLabel = stringOrEmpty(json, u"startLabel");
    meeting.endLabel = stringOrEmpty(json, u"endLabel");
    meeting.startMinutes = requireNumber(json, u"startMinutes");
    meeting.endMinutes = requireNumber(json, u"endMinutes");
    meeting.room = stringOrEmpty(json, u"room");
    return meeting;
}

void TimetableMeeting::writeJson(JsonWriter &writer) const
{
    writer.beginObject()
        .member(u"weekday", weekday)
        .member(u"dayLabel", dayLabel)
        .member(u"startLabel", startLabel)
        .member(u"endLabel", endLabel)
        .member(u"startMinutes", startMinutes)
        .member(u"endMinutes", endMinutes)
        .member(u"room", room)
        .endObject();
}

TimetableCourse TimetableCourse::fromJson(const QJsonObject &json)
{
    TimetableCourse course;
    course.section = stringOrEmpty(json, u"section");
    course.category = stringOrEmpty(json, u"category");
    course.code = stringOrEmpty(json, u"code");
    course.name = stringOrEmpty(json, u"name");
    course.teacher = stringOrEmpty(json, u"teacher");
    course.meetings = objectList<TimetableMeeting>(json.value(u"meetings"));
    // An element that is no string becomes an empty room instead of being dropped, which keeps the
    // later rooms at their positions.
    for (const QJsonValue &room : requireArray(json.value(u"rooms")))
        course.rooms.append(room.isString() ? withoutBidiControls(room.toString()) : QString());
    course.units = stringOrEmpty(json, u"units");
    course.remark = stringOrEmpty(json, u"remark");
    // Written by later versions only: a cache without it, or with anything
    // but a list, just lacks the lines.
    for (const QJsonValue &line : json.value(u"timeLines").toArray()) {
        // Unlike a room, a line that is no string is dropped.
        if (line.isString())
            course.timeLines.append(withoutBidiControls(line.toString()));
    }
    return course;
}

void TimetableCourse::writeJson(JsonWriter &writer) const
{
    writer.beginObject()
        .member(u"section", section)
        .member(u"category", category)
        .member(u"code", code)
        .member(u"name", name)
        .member(u"teacher", teacher)
        .key(u"meetings")
        .beginArray();
    // Each meeting writes its own object into the array opened above, so the loop has to run
    // before endArray.
    for (const TimetableMeeting &meeting : meetings)
        meeting.writeJson(writer);
    writer.endArray()
        .member(u"rooms", rooms)
        .member(u"units", units)
        .member(u"remark", remark)
        .member(u"timeLines", timeLines)
        .endObject();
}

// ---------------------------------------------------------------------------
// The whole timetable

QString TimetableData::normalizeText(QStringView text)
{
    // ECMAScript's \s already covers U+00A0, so one pass does both steps.
    QString out;
    out.reserve(text.size());
    // A blank is only remembered here and written once another visible character follows. Runs
    // therefore shrink to one space and trailing blanks vanish: "  A   B " becomes "A B".
    bool pendingBlank = false;
    for (QChar c : text) {
        // This comes before the blank test, so a control between two blanks does not split the
        // run.
        if (isBidiControl(c))
            continue;
        if (isEcmaWhiteSpace(c)) {
            // While nothing has been written yet the blank is forgotten, which trims the start.
            pendingBlank = !out.isEmpty();
            continue;
        }
        if (pendingBlank) {
            out += QLatin1Char(' ');
            pendingBlank = false;
        }
        out += c;
    }
    return out;
}

// Line breaks have to be split before normalizeText runs, since it would fold them into spaces.
// Blank lines are dropped, so positions in the result count only lines with text.
QStringList TimetableData::extractCellLines(const HtmlElement &cell)
{
    QStringList lines;
    const QString text = cell.textWithLineBreaks();
    for (QStringView line : QStringView(text).split(u'\n')) {
        QString normalised = normalizeText(line);
        if (!normalised.isEmpty())
            lines.append(std::move(normalised));
    }
    return lines;
}

TimetableData TimetableData::fromHtml(QStringView html)
{
    const HtmlDocument document = HtmlDocument::parse(html);
    TimetableData data;

    for (const HtmlElement &option : document.select(u"#semesterList option")) {
        TimetableSemester semester{option.attributeOr(u"value").trimmed(), normalizeText(option.text()),
                                   option.hasAttribute(u"selected")};
        // An option lacking either its value or its label is skipped, so a placeholder entry does
        // not become a semester.
        if (!semester.id.isEmpty() && !semester.name.isEmpty())
            data.semesters.append(std::move(semester));
    }
    // Points into data.semesters, so that list must not change until the id and name have been
    // copied out below.
    const TimetableSemester *selected = nullptr;
    for (const TimetableSemester &semester : data.semesters) {
        if (semester.isSelected) {
            selected = &semester;
            break;
        }
    }
    // With no option marked, the first one supplies the selected id and name, while its own
    // isSelected flag stays false.
    if (!selected && !data.semesters.isEmpty())
        selected = &data.semesters.first();
    if (selected) {
        data.selectedSemesterId = selected->id;
        data.selectedSemesterName = selected->name;
    }

    // Built once outside the loop and used again for every row.
    const HtmlSelector headerCell(u"th");
    const HtmlSelector dataCell(u"td");
    for (const HtmlElement &row : document.select(u"table.tablestyle-2 tr")) {
        const HtmlElement header = row.selectFirst(headerCell);
        // Course rows carry their section in a th cell, so a row without one is no course.
        if (header.isNull())
            continue;
        const QList<HtmlElement> cells = row.select(dataCell);
        // Cells 0 to 7 are read below, so this check keeps every at() call in range. It also
        // passes over heading rows made only of th cells.
        if (cells.size() < 8)
            continue;
        TimetableCourse course;
        course.section = normalizeText(header.text());
        course.category = normalizeText(cells.at(0).text());
        course.code = normalizeText(cells.at(1).text());
        course.name = normalizeText(cells.at(2).text());
        course.teacher = extractCellLines(cells.at(3)).join(QStringLiteral("; "));
        const QStringList timeLines = extractCellLines(cells.at(4));
        course.rooms = extractCellLines(cells.at(5));
        course.timeLines = timeLines;
        // Line k belongs to room k. The index also counts lines that fail to parse, so with lines
        // "TBA" and "Mon 9:00 - 10:50" and rooms A and B, the meeting gets B. When the rooms run
        // out, the meeting has an empty one.
        for (qsizetype k = 0; k < timeLines.size(); ++k) {
            const QString room = k < course.rooms.size() ? course.rooms.at(k) : QString();
            if (auto meeting = TimetableMeeting::tryParse(timeLines.at(k), room))
                course.meetings.append(std::move(*meeting));
        }
        course.units = normalizeText(cells.at(6).text());
        course.remark = normalizeText(cells.at(7).text());
        data.courses.append(std::move(course));
    }

    // Looks only at the first match; a page without the element gives an empty field and no error.
    auto firstText = [&document](QStringView selector) {
        const HtmlElement element = document.selectFirst(selector);
        return element.isNull() ? QString() : normalizeText(element.text());
    };
    data.profile = {firstText(u".studentid span"), firstText(u".name span"), firstText(u".programme span"),
                    firstText(u".year span")};
    return data;
}

// The profile, semesters and courses have to be present in the right shape or the whole cache is
// rejected. The exam keys may be missing.
TimetableData TimetableData::fromJson(const QJsonObject &json)
{
    TimetableData data;
    data.profile = TimetableProfile::fromJson(requireObject(json.value(u"profile")));
    data.semesters = objectList<TimetableSemester>(json.value(u"semesters"));
    data.selectedSemesterId = stringOrEmpty(json, u"selectedSemesterId");
    data.selectedSemesterName = stringOrEmpty(json, u"selectedSemesterName");
    data.courses = objectList<TimetableCourse>(json.value(u"courses"));
    // A value that is no string or names no known state falls back to unavailable instead of
    // failing the read.
    const QJsonValue availability = json.value(u"examAvailability");
    data.examAvailability = examTimetableAvailabilityFromName(availability.isString() ? availability.toString()
                                                                                      : QString())
                                .value_or(ExamTimetableAvailability::unavailable);
    const QJsonValue exams = json.value(u"exams");
    // Absent and null leave the exams empty, but any other value that is no list throws.
    if (!exams.isUndefined() && !exams.isNull()) {
        QList<ExamTimetableEntry> entries;
        for (const QJsonValue &element : requireArray(exams))
            entries.append(ExamTimetableEntry::fromJson(requireObject(element)));
        // Running the entries through this again restores the order by start and the single entry
        // per exam, whatever the cache held.
        data.exams = ExamTimetableData::deduplicateEntries(entries);
    }
    return data;
}

// The key names have to stay the same as those in fromJson. Each nested writeJson adds one
// complete value, so it must directly follow its key or sit between beginArray and endArray.
void TimetableData::writeJson(JsonWriter &writer) const
{
    writer.beginObject().key(u"profile");
    profile.writeJson(writer);
    writer.key(u"semesters").beginArray();
    for (const TimetableSemester &semester : semesters)
        semester.writeJson(writer);
    writer.endArray()
        .member(u"selectedSemesterId", selectedSemesterId)
        .member(u"selectedSemesterName", selectedSemesterName)
        .key(u"courses")
        .beginArray();
    for (const TimetableCourse &course : courses)
        course.writeJson(writer);
    writer.endArray().member(u"examAvailability", examTimetableAvailabilityName(examAvailability)).key(u"exams").beginArray();
    for (const ExamTimetableEntry &exam : exams)
        exam.writeJson(writer);
    writer.endArray().endObject();
}

QString TimetableData::toJsonText() const
{
    JsonWriter writer;
    writeJson(writer);
    return writer.toString();
}

// Leaves this object unchanged and returns a copy. The availability and the exams are replaced
// together, so earlier exams are not merged in: passing data with no entries clears them.
TimetableData TimetableData::withExamTimetable(const ExamTimetableData &examData) const
{
    TimetableData copy = *this;
    copy.examAvailability = examData.availability;
    copy.exams = ExamTimetableData::deduplicateEntries(examData.entries);
    return copy;
}

} // namespace velmira
