/*
 * Reads exam entries out of the tables of an HTML page, and moves single entries to and from JSON.
 * For each table a header row is sought, its captions are mapped to column positions, and each
 * later row becomes an entry if its date and time range parse. The gathered entries are then
 * merged by an identity key and sorted by start. Page rows that do not parse are skipped quietly,
 * whereas a JSON entry without a usable date or times throws.
 */
#include "timetable/models/exam_timetable.h"

#include "core/display_text.h"
#include "core/ecma_regex.h"
#include "core/format_error.h"
#include "core/html_document.h"
#include "core/json_writer.h"
#include "core/saturating_cast.h"
#include "timetable/models/timetable_data.h"

#include <QHash>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace velmira {

QString examTimetableAvailabilityName(ExamTimetableAvailability availability)
{
    switch (availability) {
    case ExamTimetableAvailability::available:
        return QStringLiteral("available");
    case ExamTimetableAvailability::empty:
        return QStringLiteral("empty");
    case ExamTimetableAvailability::unavailable:
        break;
    }
    return QStringLiteral("unavailable");
}

// Matches the exact lower-case names that examTimetableAvailabilityName gives; any other text
// yields nothing, so the caller decides what an unknown name means.
std::optional<ExamTimetableAvailability> examTimetableAvailabilityFromName(QStringView name)
{
    if (name == u"available")
        return ExamTimetableAvailability::available;
    if (name == u"empty")
        return ExamTimetableAvailability::empty;
    if (name == u"unavailable")
        return ExamTimetableAvailability::unavailable;
    return std::nullopt;
}

namespace {

QString twoDigits(qint64 value)
{
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

// Whole hours and the non-negative remainder, so that an odd stored value
// still reads as a clock time.
QString clockLabel(int minutes)
{
    // The remainder takes the sign of minutes, hence the correction. 545 reads as "09:05"; -30 has
    // hour part 0 and remainder 30, so it reads as "00:30".
    qint64 rest = minutes % 60;
    if (rest < 0)
        rest += 60;
    return twoDigits(minutes / 60) + QLatin1Char(':') + twoDigits(rest);
}

QString identityPart(const QString &text)
{
    return text.trimmed().toLower();
}

} // namespace

QString ExamTimetableEntry::timeLabel() const
{
    return clockLabel(startMinutes) + QLatin1Char('-') + clockLabel(endMinutes);
}

// Two entries with equal keys count as the same exam, ignoring case and outer spaces in the text
// parts. The remark is left out on purpose of the merge: deduplicateEntries compares remarks
// itself to choose which copy to keep. The separator keeps the parts apart, so "AB" with "C"
// differs from "A" with "BC".
QString ExamTimetableEntry::identityKey() const
{
    const QChar sep(0x1F);
    return identityPart(courseCode) + sep + identityPart(courseName) + sep + date.toString(u"yyyy-MM-dd") + sep
        + QString::number(startMinutes) + sep + QString::number(endMinutes) + sep + identityPart(room) + sep
        + identityPart(seat);
}

ExamTimetableEntry ExamTimetableEntry::fromJson(const QJsonObject &json)
{
    const QJsonValue dateValue = json.value(u"date");
    // A missing or non-string date becomes empty text, which parseDate refuses, so the one test
    // below covers that case as well.
    const std::optional<QDate> date = ExamTimetableData::parseDate(dateValue.isString() ? dateValue.toString()
                                                                                        : QString());
    const QJsonValue start = json.value(u"startMinutes");
    const QJsonValue end = json.value(u"endMinutes");
    if (!date || !start.isDouble() || !end.isDouble())
        throw FormatError(QStringLiteral("Invalid exam timetable cache entry."));
    // Text fields are optional: a missing or non-string value becomes an empty string instead of
    // failing the entry.
    auto text = [&json](QStringView key) {
        const QJsonValue v = json.value(key);
        return v.isString() ? withoutBidiControls(v.toString()) : QString();
    };
    ExamTimetableEntry entry;
    entry.courseCode = text(u"courseCode");
    entry.courseName = text(u"courseName");
    entry.date = *date;
    // JSON numbers arrive as doubles, and a plain cast of one outside the range of int would be
    // undefined. The minutes are not checked against the length of a day, so code that shows them
    // has to cope with odd values, as clockLabel does.
    entry.startMinutes = saturatingTruncate<int>(start.toDouble());
    entry.endMinutes = saturatingTruncate<int>(end.toDouble());
    entry.room = text(u"room");
    entry.seat = text(u"seat");
    entry.remark = text(u"remark");
    return entry;
}

// The keys must stay the same as those fromJson reads. The date is written in the form that
// parseDate tries first.
void ExamTimetableEntry::writeJson(JsonWriter &writer) const
{
    writer.beginObject()
        .member(u"courseCode", courseCode)
        .member(u"courseName", courseName)
        .member(u"date", date.toString(u"yyyy-MM-dd"))
        .member(u"startMinutes", startMinutes)
        .member(u"endMinutes", endMinutes)
        .member(u"room", room)
        .member(u"seat", seat)
        .member(u"remark", remark)
        .endObject();
}

// ---------------------------------------------------------------------------
// Field readers

namespace {

// Every date and time form has digits: header and label cells, which a page
// may repeat thousands of times, are told apart before any pattern runs.
bool hasDigit(QStringView text)
{
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

// Ignores case. An unknown name gives 0, which makes the date built from it invalid, so parseDate
// needs no separate test.
int monthFromAbbreviation(QStringView name)
{
    static const std::array<const char16_t *, 12> months = {u"jan", u"feb", u"mar", u"apr", u"may", u"jun",
                                                            u"jul", u"aug", u"sep", u"oct", u"nov", u"dec"};
    const QString lower = name.toString().toLower();
    for (int i = 0; i < 12; ++i) {
        if (lower == QStringView(months[size_t(i)]))
            return i + 1;
    }
    return 0;
}

} // namespace

// Tries each form against the whole trimmed text. Numeric dates with the year last are read day
// first, so 03/04/2026 is 3 April.
std::optional<QDate> ExamTimetableData::parseDate(QStringView text)
{
    const QString trimmed = text.trimmed().toString();
    if (!hasDigit(trimmed))
        return std::nullopt;

    enum Order { YMD, DMY, DMonY, MonDY };
    struct Pattern {
        QRegularExpression re;
        Order order;
    };
    // Static, so the patterns are built once and not for every cell. Each pattern's order tells
    // the switch below which group holds which field.
    static const std::array<Pattern, 6> patterns = {{
        {ecmaRegex(u"^(\\d{4})-(\\d{1,2})-(\\d{1,2})$"), YMD},
        {ecmaRegex(u"^(\\d{4})/(\\d{1,2})/(\\d{1,2})$"), YMD},
        {ecmaRegex(u"^(\\d{1,2})/(\\d{1,2})/(\\d{4})$"), DMY},
        {ecmaRegex(u"^(\\d{1,2})-(\\d{1,2})-(\\d{4})$"), DMY},
        {ecmaRegex(u"^(\\d{1,2}) ([A-Za-z]{3}) (\\d{4})$"), DMonY},
        {ecmaRegex(u"^([A-Za-z]{3}) (\\d{1,2}), (\\d{4})$"), MonDY},
    }};
    for (const Pattern &pattern : patterns) {
        const QRegularExpressionMatch m = pattern.re.match(trimmed);
        if (!m.hasMatch())
            continue;
        int year = 0, month = 0, day = 0;
        switch (pattern.order) {
        case YMD:
            year = m.capturedView(1).toInt();
            month = m.capturedView(2).toInt();
            day = m.capturedView(3).toInt();
            break;
        case DMY:
            day = m.capturedView(1).toInt();
            month = m.capturedView(2).toInt();
            year = m.capturedView(3).toInt();
            break;
        case DMonY:
            day = m.capturedView(1).toInt();
            month = monthFromAbbreviation(m.capturedView(2));
            year = m.capturedView(3).toInt();
            break;
        case MonDY:
            month = monthFromAbbreviation(m.capturedView(1));
            day = m.capturedView(2).toInt();
            year = m.capturedView(3).toInt();
            break;
        }
        // The patterns only count digits, so this is where month 13 or 31/02/2026 is refused. The
        // loop then goes on, and if no other form fits the result is empty.
        const QDate date(year, month, day);
        if (date.isValid())
            return date;
    }
    return std::nullopt;
}

// Returns minutes after midnight, from 0 to 1439. Without a suffix the hour runs from 0 to 23, so
// "24:00" is refused; with AM or PM it runs from 1 to 12.
std::optional<int> ExamTimetableData::parseMinutes(QStringView text)
{
    static const QRegularExpression pattern = ecmaRegex(u"^(\\d{1,2}):(\\d{2})\\s*(AM|PM)?$");
    // Upper case lets "am" and "pm" match the pattern and the comparisons below.
    const QRegularExpressionMatch m = pattern.match(text.trimmed().toString().toUpper());
    if (!m.hasMatch())
        return std::nullopt;
    int hours = m.capturedView(1).toInt();
    const int minutes = m.capturedView(2).toInt();
    if (minutes >= 60)
        return std::nullopt;
    const QStringView suffix = m.capturedView(3);
    if (suffix.isEmpty()) {
        if (hours > 23)
            return std::nullopt;
        return hours * 60 + minutes;
    }
    if (hours < 1 || hours > 12)
        return std::nullopt;
    // Twelve is the odd hour on this clock: 12:30 AM becomes 30 and 12:30 PM stays 750, while 1:15
    // PM becomes 13 * 60 + 15 = 795.
    if (suffix == u"AM" && hours == 12)
        hours = 0;
    else if (suffix == u"PM" && hours != 12)
        hours += 12;
    return hours * 60 + minutes;
}

// Splits at a hyphen, an en or em dash or the word "to", then reads each half by itself: "9:00 AM
// - 11:30 AM" gives 540 and 690.
std::optional<std::pair<int, int>> ExamTimetableData::parseTimeRange(QStringView text)
{
    static const QRegularExpression pattern = ecmaRegex(
        u"^(\\d{1,2}:\\d{2}\\s*(?:AM|PM)?)\\s*(?:-|\u2013|\u2014|to)\\s*(\\d{1,2}:\\d{2}\\s*(?:AM|PM)?)$",
        QRegularExpression::CaseInsensitiveOption);
    if (!hasDigit(text))
        return std::nullopt;
    const QRegularExpressionMatch m = pattern.match(text.trimmed().toString());
    if (!m.hasMatch())
        return std::nullopt;
    const std::optional<int> start = parseMinutes(m.capturedView(1));
    const std::optional<int> end = parseMinutes(m.capturedView(2));
    // The pattern admits times such as 25:70, so either half may still fail here. The start must
    // come before the end, which also refuses empty ranges and ones that run past midnight.
    if (!start || !end || *start >= *end)
        return std::nullopt;
    return std::make_pair(*start, *end);
}

// ---------------------------------------------------------------------------
// Tables

namespace {

// Positions of the known columns in a header row; an empty one means no caption matched.
struct ExamColumns {
    std::optional<int> courseCode, courseName, date, time, room, seat, remark;

    // Asks of the header what tryParseEntry later asks of each row: a date, a time, and a course
    // code or name.
    bool qualifies() const { return date && time && (courseCode || courseName); }

    static ExamColumns fromHeaders(const QStringList &headers)
    {
        // Built once and shared by all tables. The seven lists must stay in the same order as
        // targets below, since one index picks from both.
        static const auto kinds = [] {
            auto list = [](std::initializer_list<const char16_t *> patterns) {
                std::vector<QRegularExpression> out;
                for (const char16_t *p : patterns)
                    out.push_back(ecmaRegex(QStringView(p)));
                return out;
            };
            return std::array<std::vector<QRegularExpression>, 7>{
                list({u"course\\s*code", u"module\\s*code", u"课程代码"}),
                list({u"course\\s*(?:name|title)", u"module\\s*(?:name|title)", u"课程名称"}),
                list({u"exam\\s*date", u"^date$", u"考试日期"}),
                list({u"exam\\s*time", u"^time$", u"考试时间"}),
                list({u"venue", u"room", u"考场"}),
                list({u"seat", u"座位"}),
                list({u"remark", u"note", u"备注"}),
            };
        }();

        ExamColumns columns;
        std::array<std::optional<int> *, 7> targets = {&columns.courseCode, &columns.courseName, &columns.date,
                                                     &columns.time,       &columns.room,       &columns.seat,
                                                     &columns.remark};
        for (size_t kind = 0; kind < kinds.size(); ++kind) {
            // Stops at the first caption that fits, so the leftmost matching column wins for each
            // kind.
            for (int i = 0; i < headers.size() && !*targets[kind]; ++i) {
                const QString lower = headers.at(i).toLower();
                for (const QRegularExpression &re : kinds[kind]) {
                    if (re.match(lower).hasMatch()) {
                        *targets[kind] = i;
                        break;
                    }
                }
            }
        }
        return columns;
    }
};

std::optional<ExamTimetableEntry> tryParseEntry(const QStringList &values, const ExamColumns &columns)
{
    // A column that is absent, or lies beyond the end of the row, reads as empty text. For the
    // date and time that makes the parsers refuse the row.
    auto at = [&values](const std::optional<int> &column) {
        return column && *column < values.size() ? values.at(*column) : QString();
    };
    const std::optional<QDate> date = ExamTimetableData::parseDate(at(columns.date));
    const auto range = ExamTimetableData::parseTimeRange(at(columns.time));
    if (!date || !range)
        return std::nullopt;
    ExamTimetableEntry entry;
    entry.courseCode = at(columns.courseCode);
    entry.courseName = at(columns.courseName);
    if (entry.courseCode.isEmpty() && entry.courseName.isEmpty())
        return std::nullopt;
    entry.date = *date;
    entry.startMinutes = range->first;
    entry.endMinutes = range->second;
    entry.room = at(columns.room);
    entry.seat = at(columns.seat);
    entry.remark = at(columns.remark);
    return entry;
}

bool isTable(const HtmlElement &element)
{
    return element.tagName() == QLatin1String("table");
}

// Walks the nodes below one element in document order, without recursion
// and never into a nested table: those are read as tables of their own, so
// every node of the page is visited once, however deep its tables nest.
// `children` gives a node's children; `visit` answers whether to go below.
template <typename Node, typename Children, typename Visit>
void walkOutsideNestedTables(QList<Node> top, Children children, Visit visit)
{
    // Each stack entry pairs a list of sibling nodes with the index of the next one to visit,
    // which takes the place of a recursive call.
    std::vector<std::pair<QList<Node>, qsizetype>> stack;
    stack.emplace_back(std::move(top), 0);
    while (!stack.empty()) {
        auto &[nodes, next] = stack.back();
        if (next == nodes.size()) {
            stack.pop_back();
            continue;
        }
        // The node is copied and the index advanced before anything is pushed: emplace_back may
        // move the stack's storage and leave nodes and next dangling.
        const Node node = nodes.at(next++);
        if (visit(node))
            stack.emplace_back(children(node), 0);
    }
}

// The text of a cell without the tables nested in it.
QString ownText(const HtmlElement &cell)
{
    return cell.textOmitting(isTable);
}

// The table's own rows, in document order.
QList<HtmlElement> ownRows(const HtmlElement &table)
{
    QList<HtmlElement> rows;
    walkOutsideNestedTables(
        table.children(), [](const HtmlElement &element) { return element.children(); },
        [&rows](const HtmlElement &element) {
            if (element.tagName() == QLatin1String("tr")) {
                rows.append(element);
                // No need to go below a row, as cellTexts reads its cells later.
                return false;
            }
            // Wrappers such as tbody are entered, so their rows are found as well as direct ones.
            return !isTable(element);
        });
    return rows;
}

// Takes only the row's direct td and th children. Empty cells stay in the list as empty texts,
// since the position of a value is what links it to its header.
QStringList cellTexts(const HtmlElement &row)
{
    QStringList texts;
    for (const HtmlElement &cell : row.children()) {
        const QString name = cell.tagName();
        if (name == QLatin1String("td") || name == QLatin1String("th"))
            texts.append(TimetableData::normalizeText(ownText(cell)));
    }
    return texts;
}

void readTable(const HtmlElement &table, QList<ExamTimetableEntry> &out)
{
    const QList<HtmlElement> rows = ownRows(table);
    // It takes a header row and at least one row below it to give an entry.
    if (rows.size() < 2)
        return;
    // Rows above the header, such as a title line, fail qualifies() and are passed over.
    for (qsizetype headerIndex = 0; headerIndex + 1 < rows.size(); ++headerIndex) {
        const QStringList headers = cellTexts(rows.at(headerIndex));
        const ExamColumns columns = ExamColumns::fromHeaders(headers);
        if (!columns.qualifies())
            continue;
        for (qsizetype i = headerIndex + 1; i < rows.size(); ++i) {
            // A row with fewer cells than the header cannot be matched to the columns by position,
            // so it is skipped.
            const QStringList values = cellTexts(rows.at(i));
            if (values.size() < headers.size())
                continue;
            if (auto entry = tryParseEntry(values, columns))
                out.append(std::move(*entry));
        }
        // Only the first qualifying header is used, even if no row below it parsed. A header
        // repeated further down is read as a data row and drops out, because its captions are no
        // date or time.
        return;
    }
}

} // namespace

ExamTimetableData ExamTimetableData::fromHtml(QStringView html)
{
    const HtmlDocument document = HtmlDocument::parse(html);
    QList<ExamTimetableEntry> all;
    for (const HtmlElement &table : document.select(u"table"))
        readTable(table, all);
    ExamTimetableData data;
    data.entries = deduplicateEntries(all);
    // A page without tables and one whose rows all failed to parse both end as empty; unavailable
    // is not set here.
    data.availability = data.entries.isEmpty() ? ExamTimetableAvailability::empty
                                               : ExamTimetableAvailability::available;
    return data;
}

// The map holds positions in kept, which stay right because entries are only appended or replaced
// in place. Sorting comes last, since it would make those positions stale.
QList<ExamTimetableEntry> ExamTimetableData::deduplicateEntries(const QList<ExamTimetableEntry> &entries)
{
    QList<ExamTimetableEntry> kept;
    QHash<QString, qsizetype> positionByKey;
    for (const ExamTimetableEntry &entry : entries) {
        const QString key = entry.identityKey();
        const auto found = positionByKey.constFind(key);
        if (found == positionByKey.constEnd()) {
            positionByKey.insert(key, kept.size());
            kept.append(entry);
        } else if (kept.at(*found).remark.isEmpty() && !entry.remark.isEmpty()) {
            kept[*found] = entry;
        }
    }
    // The stable sort leaves exams with the same start in the order in which they were first met.
    std::stable_sort(kept.begin(), kept.end(), [](const ExamTimetableEntry &a, const ExamTimetableEntry &b) {
        return a.startsAt() < b.startsAt();
    });
    return kept;
}

} // namespace velmira
