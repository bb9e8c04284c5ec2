/*
 * Holds a built-in table of university dates and works out from it which weekday's timetable runs
 * on a given date. The rules find the term bounds and special days in the table by exact name, so
 * the shared name constants tie each rule to its row. A timetable must first pass a text test on
 * its selected semester's id and name; if it fails, dates simply keep their own weekday. The
 * search for a meeting's next date walks forward day by day through the same rule, so holidays and
 * make-up days shift its answer.
 */
#include "timetable/models/academic_calendar.h"

#include "core/ecma_regex.h"
#include "timetable/models/timetable_data.h"

namespace velmira {

QString zuviCalendarEventKindName(ZuviCalendarEventKind kind)
{
    switch (kind) {
    case ZuviCalendarEventKind::term:
        return QStringLiteral("term");
    case ZuviCalendarEventKind::registration:
        return QStringLiteral("registration");
    case ZuviCalendarEventKind::makeUpClass:
        return QStringLiteral("makeUpClass");
    case ZuviCalendarEventKind::holiday:
        return QStringLiteral("holiday");
    case ZuviCalendarEventKind::readingWeek:
        return QStringLiteral("readingWeek");
    case ZuviCalendarEventKind::teaching:
        return QStringLiteral("teaching");
    case ZuviCalendarEventKind::exam:
        return QStringLiteral("exam");
    // Leaves the switch for the final return, which also serves a value outside the enum, so every
    // path returns a name.
    case ZuviCalendarEventKind::administrative:
        break;
    }
    return QStringLiteral("administrative");
}

namespace {

// Each of these names is used both by a row in buildEvents and by a lookup through eventByName.
// The lookup compares whole strings, so a name written out separately in the two places could
// drift apart and make it throw.
const QString kSemesterBegins = QStringLiteral("Semester I Begins / First Day of Classes / 第一学期开始及首个上课日");
const QString kLastClassDay = QStringLiteral("Semester I Last Day of Classes / 第一学期最后上课日");
const QString kMidAutumn = QStringLiteral("Mid-Autumn Festival / 中秋节假期");
const QString kNationalDay = QStringLiteral("National Day holidays / 国庆节假期");
const QString kReadingWeek = QStringLiteral("Reading Week / 阅读周");
const QString kFridayMakeUp =
    QStringLiteral("Make-up for Friday\u2019s class / All Staff on Duty / 周五课程补课及全体教职员上班");
const QString kMondayMakeUp =
    QStringLiteral("Make-up for Monday\u2019s class / All Staff on Duty / 周一课程补课及全体教职员上班");

using Kind = ZuviCalendarEventKind;

// endDay is a day in the same month as the start, so one row cannot cross a month end. Without it
// the event lasts a single day and end equals start.
ZuviCalendarEvent event(Kind kind, const QString &name, int year, int month, int day, std::optional<int> endDay = {},
                        const QString &reason = {}, std::optional<int> sourceWeekday = {})
{
    const QDate start(year, month, day);
    return {kind, name, start, endDay ? QDate(year, month, *endDay) : start, reason, sourceWeekday};
}

QList<ZuviCalendarEvent> buildEvents()
{
    // Two rows carry this name, so a lookup through eventByName would only find the December one.
    const QString militaryTraining = QStringLiteral("Military Training for Year 1 Students / 一年级学生军训");
    return {
        event(Kind::term, QStringLiteral("Summer Term Ends (AY2025/26) / 2025/26 夏季学期结束"), 2026, 8, 18),
        event(Kind::registration, QStringLiteral("Registration of Year 1 Students / 一年级学生注册"), 2026, 8, 23, 24),
        event(Kind::registration,
              QStringLiteral("New Student Orientation & English Enhancement Programme / 新生迎新及英语强化课程"), 2026, 8,
              25, 31),
        event(Kind::term, kSemesterBegins, 2026, 9, 1),
        event(Kind::registration, QStringLiteral("Course Add/Drop / 选退课期"), 2026, 9, 1, 14),
        event(Kind::makeUpClass, kFridayMakeUp, 2026, 9, 20, {}, QStringLiteral("按周五课表补课；全体教职员上班"), 5),
        event(Kind::holiday, kMidAutumn, 2026, 9, 25, 27),
        event(Kind::holiday, kNationalDay, 2026, 10, 1, 7),
        event(Kind::makeUpClass, kMondayMakeUp, 2026, 10, 10, {}, QStringLiteral("按周一课表补课；全体教职员上班"), 1),
        event(Kind::readingWeek, kReadingWeek, 2026, 10, 25, 31),
        event(Kind::teaching, kLastClassDay, 2026, 12, 11),
        event(Kind::exam, QStringLiteral("Reserved for CET / 大学英语四、六级考试预留"), 2026, 12, 12),
        event(Kind::exam, QStringLiteral("Revision for Final Examinations / 期末考试复习期"), 2026, 12, 13, 15),
        event(Kind::exam, QStringLiteral("Semester I Final Examinations / 第一学期期末考试"), 2026, 12, 16, 27),
        event(Kind::term, militaryTraining, 2026, 12, 28, 31),
        event(Kind::holiday, QStringLiteral("New Year holiday / 元旦假期"), 2027, 1, 1),
        event(Kind::term, militaryTraining, 2027, 1, 2, 11),
        event(Kind::administrative, QStringLiteral("Faculty Board Meetings / 学院委员会会议"), 2027, 1, 6),
        event(Kind::administrative, QStringLiteral("Senate Meeting / 校务委员会会议"), 2027, 1, 8),
        event(Kind::term, QStringLiteral("Release of Grade Reports / Semester I Ends / 成绩报告发布及第一学期结束"), 2027,
              1, 11),
        event(Kind::holiday, QStringLiteral("Chinese New Year holidays (University closed) / 春节假期（大学关闭）"), 2027, 1,
              24, 31),
    };
}

// The one event with exactly this name (the rules only name unique ones).
const ZuviCalendarEvent &eventByName(const QString &name)
{
    // The returned reference points into the static list behind events(), so callers may keep it
    // for as long as that list lives.
    for (const ZuviCalendarEvent &e : ZuviAcademicCalendar::events()) {
        if (e.name == name)
            return e;
    }
    throw std::logic_error("unknown calendar event");
}

bool isWithin(QDate date, const ZuviCalendarEvent &e)
{
    return date >= e.start && date <= e.end;
}

} // namespace

const QList<ZuviCalendarEvent> &ZuviAcademicCalendar::events()
{
    // Built on the first call, once even if several threads arrive together. Later calls return
    // the same list, and the references handed out by eventByName rely on that.
    static const QList<ZuviCalendarEvent> list = buildEvents();
    return list;
}

QDate ZuviAcademicCalendar::semesterStarts()
{
    return eventByName(kSemesterBegins).start;
}

QDate ZuviAcademicCalendar::lastClassDay()
{
    return eventByName(kLastClassDay).start;
}

bool ZuviAcademicCalendar::appliesTo(const TimetableData &timetable)
{
    // The closing \b makes "2026-2027" read correctly: the two-digit choice first takes "20",
    // fails at the boundary, and the match falls back to the four-digit "2027".
    static const QRegularExpression yearRange =
        ecmaRegex(u"(?:ay\\s*)?(20\\d{2})\\s*[-/]\\s*(\\d{2}|20\\d{2})\\b");
    // The non-digit neighbours keep 2026 from matching inside a longer run of digits such as
    // 120261.
    static const QRegularExpression year2026 = ecmaRegex(u"(?:^|\\D)2026(?:$|\\D)");
    // The boundaries on both sides let "s1" and "semester i" match but refuse "s10", "semester ii"
    // and "class 1".
    static const QRegularExpression semesterOne =
        ecmaRegex(u"(?:^|[^a-z0-9])(?:semester|sem|s)\\s*(?:1|i)(?:$|[^a-z0-9])");
    static const QRegularExpression chineseSemesterOne = ecmaRegex(u"第\\s*(?:1|一)\\s*学期");

    // The space keeps digits at the end of the id from running into digits at the start of the
    // name. Lower case suits the patterns, which are written that way.
    const QString text = (timetable.selectedSemesterId + QLatin1Char(' ') + timetable.selectedSemesterName).toLower();

    bool anyRange = false;
    bool rightYears = false;
    for (auto it = yearRange.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        anyRange = true;
        const int first = m.capturedView(1).toInt();
        const QStringView secondText = m.capturedView(2);
        // A two-digit second year takes its century from the first: for "2026/27", 2026 / 100 *
        // 100 + 27 gives 2027.
        const int second = secondText.size() == 4 ? secondText.toInt() : first / 100 * 100 + secondText.toInt();
        if (first == 2026 && second == 2027)
            rightYears = true;
    }
    // A written range outranks a lone year. "2025/2026 semester 1" contains 2026 but fails on its
    // range, while "2026 semester 1" has no range and passes on the bare year.
    const bool yearHolds = anyRange ? rightYears : year2026.match(text).hasMatch();
    const bool semesterHolds = semesterOne.match(text).hasMatch() || chineseSemesterOne.match(text).hasMatch();
    return yearHolds && semesterHolds;
}

ZuviClassDay ZuviAcademicCalendar::classDayFor(const TimetableData &timetable, QDate date)
{
    return classDayFor(appliesTo(timetable), date);
}

// Takes the outcome of appliesTo as a flag so that a search over many dates runs the patterns only
// once. The tests run in order and the first that fits decides.
ZuviClassDay ZuviAcademicCalendar::classDayFor(bool applies, QDate date)
{
    // Looked up on the first call, even when applies is false, and kept for later calls.
    static const ZuviCalendarEvent &midAutumn = eventByName(kMidAutumn);
    static const ZuviCalendarEvent &nationalDay = eventByName(kNationalDay);
    static const ZuviCalendarEvent &readingWeek = eventByName(kReadingWeek);
    static const ZuviCalendarEvent &fridayMakeUp = eventByName(kFridayMakeUp);
    static const ZuviCalendarEvent &mondayMakeUp = eventByName(kMondayMakeUp);

    if (!applies)
        return {date, date.dayOfWeek(), std::nullopt};
    // Both bounds are class days themselves: 1 September and 11 December 2026 pass, while 31
    // August and 12 December get neither weekday nor label.
    if (date < semesterStarts() || date > lastClassDay())
        return {date, std::nullopt, std::nullopt};
    if (isWithin(date, midAutumn))
        return {date, std::nullopt, QStringLiteral("中秋假期")};
    if (isWithin(date, nationalDay))
        return {date, std::nullopt, QStringLiteral("国庆假期")};
    if (isWithin(date, readingWeek))
        return {date, std::nullopt, QStringLiteral("Reading Week 假期")};
    // 20 September 2026 is a Sunday, yet the result carries weekday 5, so Friday's meetings run
    // and Sunday's do not.
    if (date == fridayMakeUp.start)
        return {date, fridayMakeUp.sourceWeekday, QStringLiteral("补周五课程")};
    if (date == mondayMakeUp.start)
        return {date, mondayMakeUp.sourceWeekday, QStringLiteral("补周一课程")};
    return {date, date.dayOfWeek(), std::nullopt};
}

std::optional<QDate> ZuviAcademicCalendar::nextMeetingDate(QDate from, const TimetableMeeting &meeting,
                                                           const TimetableData &timetable)
{
    const bool applies = appliesTo(timetable);
    // Offset 0 counts, so a meeting on the starting date itself is found. A Friday meeting sought
    // from 19 September 2026 lands on the make-up Sunday, the 20th; without the calendar it would
    // be Friday the 25th, which falls in the Mid-Autumn holiday.
    for (int offset = 0; offset <= 370; ++offset) {
        const QDate date = from.addDays(offset);
        if (classDayFor(applies, date).weekday == meeting.weekday)
            return date;
    }
    return std::nullopt;
}

ZuviAcademicCalendarContext ZuviAcademicCalendar::contextFor(const TimetableData *timetable)
{
    // A null timetable gives applies = false, but the dates and events are filled in all the same.
    return {QStringLiteral("Asia/Shanghai"), timetable && appliesTo(*timetable), semesterStarts(), lastClassDay(),
            events()};
}

} // namespace velmira
