/*
 * Turns the timetable, the TA entries and the deadlines into one week that QML draws as a grid or
 * a day-by-day list. The ScheduleRules functions do the computing: buildWeek() sorts the material
 * into days, geometry() sizes the board and layoutDay() shares a column among overlapping classes.
 * SchedulePageState holds the settings and two caches, the week and the board; notify() drops both
 * and signals, and the next read of board() rebuilds them. buildBoard() also keeps the lists it
 * drew, since the detail methods receive positions in them. start() has to run before there is a
 * week to show.
 */
#include "timetable/pages/schedule_page.h"

#include "core/detached_task.h"
#include "core/failure_log.h"
#include "core/logging.h"
#include "core/owner_key.h"
#include "core/preference_store.h"
#include "timetable/models/academic_calendar.h"
#include "timetable/models/campus_time.h"
#include "campus/pages/campus_directory_page.h"
#include "pages/shell_environment.h"
#include "timetable/pages/ta_course_manager_page.h"
#include "state/app_session_controller.h"
#include "timetable/state/ta_course_controller.h"
#include "theme/course_color_palette.h"
#include "theme/zuvi_icons.h"
#include "theme/zuvi_theme_scope.h"
#include "widgets/after_frame.h"
#include "widgets/root_navigator.h"
#include "widgets/zuvi_adaptive_modal.h"
#include "widgets/zuvi_notice.h"

#include <QCoro/QCoroQmlTask>
#include <QCryptographicHash>
#include <QRegularExpression>
#include <QTextLayout>
#include <QTimeZone>
#include <algorithm>
#include <cmath>

namespace velmira {

namespace {

// Times here are minutes after midnight: 480 is 8:00, the top of the grid, and 1310 is 21:50, the
// end of the last fixed row (1260 + 50). A change to either has to agree with the loop bounds in
// fixedSlots() and visibleSlots().
constexpr int kFirstSlotStart = 480;
constexpr int kLastFixedEnd = 1310;
constexpr double kMinControl = 48;

QColor qcolor(QRgb rgb)
{
    return QColor::fromRgba(rgb);
}

// Needs item.dueAt to be set, because it is dereferenced unchecked; the callers test it first. The
// result is in the system's time zone, and the week, the label and the minutes of a deadline all
// come from it, so they agree with each other.
QDateTime localDue(const TimelineItem &item)
{
    return QDateTime::fromMSecsSinceEpoch(item.dueAt->millis(), Qt::LocalTime);
}

int blockStart(const ScheduleMeetingBlock &block)
{
    return ScheduleRules::blockStartMinutes(block);
}

int blockEnd(const ScheduleMeetingBlock &block)
{
    return ScheduleRules::blockEndMinutes(block);
}

// A class whose end is before its start runs past midnight: on its start day
// it lasts until 24:00.
int shownEndMinutes(const TimetableMeeting &meeting)
{
    // 22:30 to 0:20 is 1350 to 20; since 20 < 1350 the class is drawn to 1440. Equal start and end
    // is not taken as overnight and keeps its zero length.
    return meeting.endMinutes < meeting.startMinutes ? TaCourseEntry::kMinutesPerDay : meeting.endMinutes;
}

QString isoDate(QDate date)
{
    return date.toString(Qt::ISODate);
}

// What a block of the grid draws from `start` to `end` minutes in a box of
// `width`: its tap target (at least a control high, centred on the box), the
// box inside it and its text fitted to the box.
QVariantMap gridBoxVariant(double top, double bottom, const ScheduleGeometry &g, double x, double width,
                           const QColor &color, const QString &title, const QString &detail)
{
    const double visibleHeight = std::max(1.0, bottom - top);
    const double targetHeight = std::max(visibleHeight, kMinControl);
    // A box from 100 to 120 is 20 high, so its target is 48 high and starts at 100 - 14 = 86. Near
    // the grid's top the target is held at 0 and is no longer centred; boxTop, measured from
    // targetTop, still puts the box at its true place.
    const double targetTop = std::max(0.0, top - (targetHeight - visibleHeight) / 2);
    const double inset = g.compact ? 4 : 7;
    const double topInset = g.compact ? 5 : 7;
    const ScheduleTextFit fit = ScheduleRules::fitMeetingText(title, detail, width - 3 - 2 * inset,
                                                              visibleHeight - topInset - inset, g.compact, g.textScale);
    return {
        {QStringLiteral("x"), x},
        {QStringLiteral("y"), targetTop},
        {QStringLiteral("width"), width},
        {QStringLiteral("height"), targetHeight},
        {QStringLiteral("boxTop"), top - targetTop},
        {QStringLiteral("boxHeight"), visibleHeight},
        {QStringLiteral("color"), color},
        {QStringLiteral("title"), title},
        {QStringLiteral("detail"), detail},
        {QStringLiteral("titleLines"), fit.titleLines},
        {QStringLiteral("detailLines"), fit.detailLines},
        {QStringLiteral("titlePixelSize"), fit.titleFont.pixelSize()},
        {QStringLiteral("detailPixelSize"), fit.detailFont.pixelSize()},
        {QStringLiteral("titleLineHeight"), fit.titleLineHeight},
        {QStringLiteral("detailLineHeight"), fit.detailLineHeight},
        {QStringLiteral("gap"), fit.gap},
        {QStringLiteral("inset"), inset},
        {QStringLiteral("topInset"), topInset},
    };
}


// The board's metrics as QML reads them.
QVariantMap boardMetrics(const ScheduleGeometry &g)
{
    return {
        {QStringLiteral("compact"), g.compact},
        {QStringLiteral("scale"), g.scale},
        {QStringLiteral("listMode"), g.listMode},
        {QStringLiteral("axisWidth"), g.axisWidth},
        {QStringLiteral("columnWidth"), g.columnWidth},
        {QStringLiteral("rowHeight"), g.rowHeight},
        {QStringLiteral("gridHeight"), g.gridHeight},
        {QStringLiteral("headerHeight"), g.headerHeight},
        {QStringLiteral("boardWidth"), g.boardWidth},
        {QStringLiteral("horizontalScroll"), g.horizontalScroll},
    };
}

QVariantMap todayToneVariant(const ScheduleTodayTone &tone)
{
    return {{QStringLiteral("accent"), qcolor(tone.accent)},
            {QStringLiteral("fill"), qcolor(tone.fill)},
            {QStringLiteral("border"), qcolor(tone.border)}};
}

// The header of the day at `index` (0 is Monday), shown in `column`.
QVariantMap dayHeader(const ScheduleWeekData &week, int index, int column, const ZuviThemeExtension &tokens,
                      const std::optional<ScheduleTodayTone> &tone, QDate today, bool showDeadlines)
{
    const QDate date = week.dates[size_t(index)];
    const bool isToday = date == today;
    const bool hasClasses = !week.blocksByDay[size_t(index)].isEmpty();
    const bool hasDeadlines = showDeadlines && !week.deadlinesByDay[size_t(index)].isEmpty();
    ScheduleHeaderTone headerTone = ScheduleRules::headerTone(tokens, hasClasses, hasDeadlines);
    // Today's tone replaces the class and deadline tint as a whole. With the highlight switched
    // off tone is empty and today is tinted like another day, though isToday stays true.
    if (isToday && tone) {
        headerTone = {tone->fill, tone->border, tone->accent, ScheduleRules::mix(tone->accent, tokens.textSecondary, 0.28)};
    }
    const std::optional<QString> &holiday = week.holidayLabels[size_t(index)];
    // Just this exact label is broken into two lines, for the drawn text. holiday and
    // holidayAccessible keep the one-line form.
    QString holidayText = holiday.value_or(QString());
    if (holidayText == QStringLiteral("Reading Week 假期"))
        holidayText = QStringLiteral("Reading Week\n假期");
    return QVariantMap{
        {QStringLiteral("date"), isoDate(date)},
        {QStringLiteral("weekdayLabel"), ScheduleRules::weekdayLabel(date.dayOfWeek())},
        {QStringLiteral("dateLabel"), ScheduleRules::dateLabel(date)},
        {QStringLiteral("column"), column},
        {QStringLiteral("isToday"), isToday},
        {QStringLiteral("hasClasses"), hasClasses},
        {QStringLiteral("hasDeadlines"), hasDeadlines},
        {QStringLiteral("background"), qcolor(headerTone.background)},
        {QStringLiteral("border"), qcolor(headerTone.border)},
        {QStringLiteral("text"), qcolor(headerTone.text)},
        {QStringLiteral("secondaryText"), qcolor(headerTone.secondaryText)},
        {QStringLiteral("holiday"), holiday.value_or(QString())},
        {QStringLiteral("holidayText"), holidayText},
        {QStringLiteral("holidayAccessible"),
         holiday ? ScheduleRules::dateLabel(date) + QLatin1Char(' ') + *holiday : QString()},
    };
}

// The headers of the shown days; `todayColumn` is left at the first column
// showing today, or untouched.
QVariantList dayHeaders(const ScheduleWeekData &week, const ScheduleGeometry &g, const ZuviThemeExtension &tokens,
                        const std::optional<ScheduleTodayTone> &tone, QDate today, bool showDeadlines,
                        int &todayColumn)
{
    QVariantList days;
    for (int column = 0; column < g.visibleDays.size(); ++column) {
        const int index = g.visibleDays[column];
        if (week.dates[size_t(index)] == today && todayColumn < 0)
            todayColumn = column;
        days.append(dayHeader(week, index, column, tokens, tone, today, showDeadlines));
    }
    return days;
}

QVariantList timeSlotRows(const QList<ScheduleSlot> &timeSlots, const ScheduleGeometry &g)
{
    QVariantList rows;
    for (int i = 0; i < timeSlots.size(); ++i) {
        rows.append(QVariantMap{{QStringLiteral("startLabel"), timeSlots[i].startLabel()},
                                {QStringLiteral("endLabel"), timeSlots[i].endLabel()},
                                {QStringLiteral("label"), timeSlots[i].label},
                                {QStringLiteral("top"), i * g.rowHeight},
                                {QStringLiteral("odd"), i % 2 == 1}});
    }
    return rows;
}

// The marker of the present moment on the grid, when it falls in the shown
// week; the list view has none.
std::optional<QVariantMap> currentTimeVariant(const ScheduleWeekData &week, const ScheduleGeometry &g,
                                              const QDateTime &now)
{
    if (g.listMode)
        return std::nullopt;
    const auto marker = ScheduleRules::currentTimeMarker(week, g, now);
    if (!marker)
        return std::nullopt;
    // x and y place a 48-wide tap target around the marker, as gridBoxVariant() does for classes:
    // with size 18 and top 100, y is 100 - 15 = 85. top and size still describe the visible
    // marker.
    return QVariantMap{
        {QStringLiteral("x"), g.axisWidth + marker->column * g.columnWidth + (g.columnWidth - kMinControl) / 2},
        {QStringLiteral("y"), std::max(0.0, marker->top - (kMinControl - marker->size) / 2)},
        {QStringLiteral("top"), marker->top},
        {QStringLiteral("size"), marker->size},
        {QStringLiteral("column"), marker->column},
        {QStringLiteral("label"), QStringLiteral("当前时间 ") + TaCourseEntry::formatMinutes(marker->minutes)},
    };
}

} // namespace

const QString ScheduleRules::kUnscopedDeadlineKey = QStringLiteral("schedule.show_deadlines");
const QDate SchedulePageState::kFirstPickable(2020, 1, 1);
const QDate SchedulePageState::kLastPickable(2035, 12, 31);

// ---- Rules -------------------------------------------------------------------

const QList<ScheduleSlot> &ScheduleRules::fixedSlots()
{
    // Built once, on first use. Starts run from 480 to 1260 in steps of 60, which gives 14 rows of
    // 50 minutes from 8:00 to 21:50. The ten minutes between two rows belong to no slot.
    static const QList<ScheduleSlot> timeSlots = [] {
        QList<ScheduleSlot> list;
        for (int start = kFirstSlotStart; start <= 1260; start += 60) {
            const int end = start + 50;
            list.append({TaCourseEntry::formatMinutes(start) + QStringLiteral(" - ") + TaCourseEntry::formatMinutes(end),
                         start, end});
        }
        return list;
    }();
    return timeSlots;
}

QString ScheduleRules::weekdayLabel(int weekday)
{
    return zuviWeekdayName(weekday);
}

QString ScheduleRules::weekdayShortLabel(int weekday)
{
    static const QStringList labels{QStringLiteral("Mon"), QStringLiteral("Tue"), QStringLiteral("Wed"),
                                    QStringLiteral("Thu"), QStringLiteral("Fri"), QStringLiteral("Sat"),
                                    QStringLiteral("Sun")};
    return weekday >= 1 && weekday <= 7 ? labels[weekday - 1] : QString();
}

QString ScheduleRules::weekRangeLabel(QDate monday)
{
    return dateLabel(monday) + QStringLiteral(" - ") + dateLabel(monday.addDays(6));
}

QString ScheduleRules::deadlineLabel(const TimelineItem &item)
{
    // An item without a due time gets an empty label. Month and day are written without a leading
    // zero, hours and minutes with two digits, as in 3月5日 09:05.
    if (!item.dueAt)
        return QString();
    const QDateTime due = localDue(item);
    return QStringLiteral("%1月%2日 %3").arg(due.date().month()).arg(due.date().day()).arg(
        due.time().toString(QStringLiteral("HH:mm")));
}

QDate ScheduleRules::localDueDate(const TimelineItem &item)
{
    return item.dueAt ? localDue(item).date() : QDate();
}

int ScheduleRules::localDueMinutes(const TimelineItem &item)
{
    // No due time reads as 0, the same as midnight, so a caller that has to tell them apart must
    // test dueAt. Seconds are dropped: 23:59:59 gives 1439.
    if (!item.dueAt)
        return 0;
    const QTime time = localDue(item).time();
    return time.hour() * 60 + time.minute();
}

QList<TimelineItem> ScheduleRules::deadlinesForWeek(const std::vector<TimelineItem> &timeline, QDate monday)
{
    // Whole local dates, so a week that crosses a daylight-saving change still
    // holds exactly its seven days.
    const QDate end = monday.addDays(7);
    QList<TimelineItem> result;
    for (const TimelineItem &item : timeline) {
        // Items without a due time belong to no week. Leaving them out here is also what lets the
        // sort below dereference dueAt.
        if (!item.dueAt)
            continue;
        const QDate due = localDueDate(item);
        // The week is half-open: for Monday the 3rd, a deadline on Sunday the 9th is in and one on
        // Monday the 10th is left to the next week.
        if (due >= monday && due < end)
            result.append(item);
    }
    std::stable_sort(result.begin(), result.end(),
                     [](const TimelineItem &a, const TimelineItem &b) { return *a.dueAt < *b.dueAt; });
    return result;
}

QList<ExamTimetableEntry> ScheduleRules::examsForWeek(const TimetableData &timetable, QDate monday)
{
    const QDate end = monday.addDays(7);
    QList<ExamTimetableEntry> result;
    for (const ExamTimetableEntry &exam : timetable.exams) {
        if (exam.date >= monday && exam.date < end)
            result.append(exam);
    }
    return result;
}

int ScheduleRules::blockStartMinutes(const ScheduleMeetingBlock &block)
{
    // A TA entry answers with its own day bounds, a timetable class with its meeting. Grid
    // position, sorting and fold ranges go through this function and blockEndMinutes(), so they
    // agree.
    return block.taEntry ? block.taEntry->dayStartMinutes() : block.meeting.startMinutes;
}

int ScheduleRules::blockEndMinutes(const ScheduleMeetingBlock &block)
{
    return block.taEntry ? block.taEntry->dayEndMinutes() : shownEndMinutes(block.meeting);
}

QList<ScheduleSlot> ScheduleRules::visibleSlots(const QList<TimelineItem> &deadlines,
                                                const QList<TaCourseEntry> &taEntries,
                                                const QList<ScheduleMeetingBlock> &blocks)
{
    QList<ScheduleSlot> timeSlots = fixedSlots();
    int latest = kLastFixedEnd;
    for (const TimelineItem &item : deadlines)
        latest = std::max(latest, localDueMinutes(item));
    // Stored entries may end anywhere; a day ends at 24:00.
    for (const TaCourseEntry &entry : taEntries)
        latest = std::max(latest, entry.dayEndMinutes());
    // Every class of the agenda has its place in the grid.
    for (const ScheduleMeetingBlock &block : blocks)
        latest = std::max(latest, blockEndMinutes(block));
    latest = std::min(latest, TaCourseEntry::kMinutesPerDay);
    // Adds the 22:00 row and the 23:00 row when something reaches their start. With latest at 1315
    // neither comes, with 1320 the first does, with 1385 both do.
    for (int start = 1320; start <= latest && start < TaCourseEntry::kMinutesPerDay; start += 60) {
        // The last row of the day runs to 24:00 when something does: a
        // class from 23:50 to 24:00 would otherwise fall below the grid.
        const bool lastRow = start + 60 == TaCourseEntry::kMinutesPerDay;
        // A row is 50 minutes long unless something ends in the gap after it. For latest = 1375
        // the 22:00 row ends at 1375; for 1400 that row keeps 1370 and the next ends at 1430; for
        // 1440 the 23:00 row ends at 1440.
        const int end = latest > start + 50 && (latest < start + 60 || lastRow) ? latest : start + 50;
        timeSlots.append({TaCourseEntry::formatMinutes(start) + QStringLiteral(" - ") + TaCourseEntry::formatMinutes(end),
                      start, end});
    }
    return timeSlots;
}

// Gathers the week in an order that matters: first the deadlines, entries and exams of the week,
// then the blocks, then the rows that those blocks need, and last the per-day lists. A block's
// position in week.blocks after the sort is its identity for the board and the detail sheets.
ScheduleWeekData ScheduleRules::buildWeek(const TimetableData &timetable, const QList<TaCourseEntry> &taEntries,
                                          const std::vector<TimelineItem> &timeline, QDate monday,
                                          const ZuviThemeExtension &tokens)
{
    ScheduleWeekData week;
    week.monday = monday;
    for (int i = 0; i < 7; ++i)
        week.dates[size_t(i)] = monday.addDays(i);
    week.deadlines = deadlinesForWeek(timeline, monday);
    for (const TaCourseEntry &entry : taEntries) {
        if (entry.appliesToWeek(monday))
            week.taEntries.append(entry);
    }
    week.exams = examsForWeek(timetable, monday);

    // The palette is built from the whole timetable and all TA entries, not from this week's, so a
    // course keeps its colour from week to week. A seed that the palette lacks gets the fallback.
    const CourseColorPalette::Palette palette = CourseColorPalette::build(timetable, taEntries, tokens);
    std::array<ZuviClassDay, 7> classDays;
    // Which weekday's classes each date holds. A date without a weekday holds none, and a make-up
    // date may hold those of another weekday, so the blocks below are matched on this and not on
    // the date's own weekday.
    for (int i = 0; i < 7; ++i)
        classDays[size_t(i)] = ZuviAcademicCalendar::classDayFor(timetable, week.dates[size_t(i)]);

    for (const TimetableCourse &course : timetable.courses) {
        const QString seed = CourseColorPalette::courseSeed(course);
        const QRgb color = palette.value(seed, CourseColorPalette::fallback(seed, tokens));
        QStringList unread = course.unreadTimeLines();
        // A course goes here when no time was read or when some line stayed unread. In the second
        // case its read meetings still give blocks, so it can show both in the grid and below it.
        if (course.meetings.isEmpty() || !unread.isEmpty())
            week.unscheduled.append({color, course, std::move(unread)});
        for (const TimetableMeeting &meeting : course.meetings) {
            // Classes over by 8:00 have no place in the grid: 7:00 to 8:00 ends at 480 and is left
            // out, 7:30 to 8:20 stays. An overnight class counts as ending at 1440 and stays.
            if (shownEndMinutes(meeting) <= kFirstSlotStart)
                continue;
            // The search goes over dates, so one meeting can give no block in a week, one, or
            // several when two dates hold the same weekday's classes.
            for (int i = 0; i < 7; ++i) {
                const ZuviClassDay &day = classDays[size_t(i)];
                if (!day.weekday || *day.weekday != meeting.weekday)
                    continue;
                const int ownWeekday = i + 1;
                TimetableMeeting shown = meeting;
                // On a make-up date the copy takes the date's own weekday, or it would be drawn in
                // the wrong column. The label names both days: Monday's class held on a Saturday
                // reads Sat（补Mon）. The course keeps its original meetings.
                if (ownWeekday != meeting.weekday) {
                    shown.weekday = ownWeekday;
                    shown.dayLabel = weekdayShortLabel(ownWeekday) + QStringLiteral("（补") +
                                     weekdayShortLabel(meeting.weekday) + QStringLiteral("）");
                }
                week.blocks.append({color, course, shown, std::nullopt});
            }
        }
    }
    for (const TaCourseEntry &entry : week.taEntries) {
        const QString seed = CourseColorPalette::taCourseSeed(entry);
        const QRgb color = palette.value(seed, CourseColorPalette::fallback(seed, tokens));
        const QString room = entry.location.trimmed();
        // A TA entry is dressed as a course with one meeting so that sorting, drawing and cards
        // need no second path. Its place comes from entry.weekday alone: the class days worked out
        // above are not consulted, so a holiday does not remove it. The entry itself travels along
        // as taEntry, which blockStartMinutes() and the cards test.
        TimetableMeeting meeting;
        meeting.weekday = entry.weekday;
        meeting.dayLabel = weekdayShortLabel(entry.weekday);
        meeting.startLabel = TaCourseEntry::formatMinutes(entry.startMinutes);
        meeting.endLabel = TaCourseEntry::formatMinutes(entry.endMinutes);
        meeting.startMinutes = entry.startMinutes;
        meeting.endMinutes = entry.endMinutes;
        meeting.room = room;
        TimetableCourse course;
        course.section = QStringLiteral("TA");
        course.category = QStringLiteral("TA课");
        course.code = QStringLiteral("TA");
        course.name = entry.displayTitle();
        course.teacher = QStringLiteral("TA课");
        course.meetings = {meeting};
        if (!room.isEmpty())
            course.rooms = {room};
        week.blocks.append({color, course, meeting, entry});
    }
    std::stable_sort(week.blocks.begin(), week.blocks.end(),
                     [](const ScheduleMeetingBlock &a, const ScheduleMeetingBlock &b) {
                         // Equal weekday and start keep the order of insertion, timetable classes
                         // before TA entries. The drawn lists refer to blocks by position, so
                         // reordering after this point would make them open the wrong class.
                         if (a.meeting.weekday != b.meeting.weekday)
                             return a.meeting.weekday < b.meeting.weekday;
                         return blockStart(a) < blockStart(b);
                     });
    week.timeSlots = visibleSlots(week.deadlines, week.taEntries, week.blocks);

    for (int i = 0; i < 7; ++i) {
        const QDate date = week.dates[size_t(i)];
        const ZuviClassDay &day = classDays[size_t(i)];
        if (!day.weekday && day.label)
            week.holidayLabels[size_t(i)] = *day.label;
        for (const ExamTimetableEntry &exam : week.exams) {
            if (exam.date == date)
                week.examsByDay[size_t(i)].append(exam);
        }
    }
    // One local-time conversion per deadline: the week's deadlines are
    // already in their dates' order.
    for (int d = 0; d < week.deadlines.size(); ++d) {
        // deadlineIndexesByDay holds positions in week.deadlines next to the copies, so that
        // agendaDay() can hand QML an index that deadlineDetail() understands. The range test
        // guards the per-day arrays.
        const qint64 index = monday.daysTo(localDueDate(week.deadlines[d]));
        if (index >= 0 && index < 7) {
            week.deadlinesByDay[size_t(index)].append(week.deadlines[d]);
            week.deadlineIndexesByDay[size_t(index)].append(d);
        }
    }
    for (const ScheduleMeetingBlock &block : week.blocks) {
        // A weekday outside 1 to 7 would index outside the seven days; such a block stays in
        // week.blocks but belongs to no day.
        if (block.meeting.weekday >= 1 && block.meeting.weekday <= 7)
            week.blocksByDay[size_t(block.meeting.weekday - 1)].append(block);
    }
    return week;
}

QList<int> ScheduleRules::resolveVisibleDays(const ScheduleWeekData &week, bool showDeadlines)
{
    const auto hasEvents = [&](int index) {
        return !week.blocksByDay[size_t(index)].isEmpty() ||
               (showDeadlines && !week.deadlinesByDay[size_t(index)].isEmpty()) ||
               week.holidayLabels[size_t(index)].has_value();
    };
    // Monday to Friday are always there. Saturday joins when it or Sunday has something, so that
    // Sunday never stands directly after Friday. Hidden deadlines do not open a weekend column, a
    // holiday label does.
    QList<int> days{0, 1, 2, 3, 4};
    const bool sunday = hasEvents(6);
    if (hasEvents(5) || sunday)
        days.append(5);
    if (sunday)
        days.append(6);
    return days;
}

// Sweeps the blocks from top to bottom and gives each the leftmost free lane. Blocks linked by
// overlaps form a cluster with one lane count; when all lanes are taken, blocks are folded into a
// group. layout.lanes is indexed like extents, and a group number indexes groups, groupLanes and
// groupExtents alike.
ScheduleDayLayout ScheduleRules::layoutDay(const QList<std::pair<double, double>> &extents, double columnWidth)
{
    ScheduleDayLayout layout;
    layout.lanes.resize(extents.size());
    // A column of 2.5 times kMinLaneWidth has room for two lanes. One lane is the least, so a
    // narrower column still shows a block or a fold.
    const int maxLanes = std::max(1, int(std::floor(columnWidth / ScheduleDayLayout::kMinLaneWidth)));
    // By top, the longer first among equal tops.
    std::vector<int> order(size_t(extents.size()));
    for (size_t k = 0; k < order.size(); ++k)
        order[k] = int(k);
    // Of two blocks with the same top the longer goes first and so gets first choice of a lane.
    // Going by tops is also what lets the sweep drop a block for good once it has ended.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        if (extents[a].first != extents[b].first)
            return extents[a].first < extents[b].first;
        return extents[a].second > extents[b].second;
    });

    // What stands in a lane: one block, or a fold of several.
    struct Placed {
        int lane = 0;
        double top = 0;
        double bottom = 0;
        int block = -1;
        int group = -1;
    };
    std::vector<Placed> placed;
    std::vector<int> open; // positions in `placed` still running
    size_t clusterStart = 0;

    // A cluster (blocks linked by overlaps) is cut into as many lanes as it
    // came to use; each block reaches right until a lane that something it
    // overlaps stands in.
    const auto finishCluster = [&](size_t end) {
        int lanes = 1;
        for (size_t p = clusterStart; p < end; ++p)
            lanes = std::max(lanes, placed[p].lane + 1);
        for (size_t p = clusterStart; p < end; ++p) {
            // Example with three lanes: A 0 to 100 in lane 0, B 0 to 60 in lane 1, C 0 to 50 in
            // lane 2, then D 70 to 90 in lane 1. C does not overlap D, so D reaches to 3 and spans
            // two lanes; B meets C and keeps a span of one.
            int reach = lanes;
            for (size_t q = clusterStart; q < end; ++q) {
                if (placed[q].lane > placed[p].lane && placed[q].lane < reach && placed[q].top < placed[p].bottom &&
                    placed[p].top < placed[q].bottom)
                    reach = placed[q].lane;
            }
            const ScheduleLane lane{placed[p].lane, lanes, reach - placed[p].lane, placed[p].group};
            // Folds are written now and not when they are made, because their bottom may grow
            // until the cluster ends.
            if (placed[p].group >= 0) {
                layout.groupLanes[placed[p].group] = lane;
                layout.groupExtents[placed[p].group] = {placed[p].top, placed[p].bottom};
            }
            else
                layout.lanes[placed[p].block] = lane;
        }
        clusterStart = end;
    };

    for (int k : order) {
        const double top = extents[k].first;
        const double bottom = extents[k].second;
        // A block that ends exactly where the next begins is finished: classes from 8:00 to 9:50
        // and from 10:00 to 11:50 share an edge in the grid and do not count as overlapping.
        std::erase_if(open, [&](int p) { return placed[size_t(p)].bottom <= top; });
        // Nothing runs on, so the cluster so far is complete and its lane count does not carry
        // over to later blocks. For the first block this closes an empty cluster, which does
        // nothing.
        if (open.empty())
            finishCluster(placed.size());

        int lane = 0;
        while (lane < maxLanes &&
               std::any_of(open.begin(), open.end(), [&](int p) { return placed[size_t(p)].lane == lane; }))
            ++lane;
        if (lane < maxLanes) {
            placed.push_back({lane, top, bottom, k, -1});
            open.push_back(int(placed.size()) - 1);
            continue;
        }
        // Every lane is taken here. A fold still running takes the newcomer
        // (the one that started last, where several run): its box runs as
        // long as any class it holds, so its lane never looks free while a
        // folded class still runs there. With none, the block that started
        // last (the one ending first among those) gives its lane to a fold
        // that holds it and the newcomer.
        int openFold = -1;
        int victim = -1;
        for (int p : open) {
            const Placed &a = placed[size_t(p)];
            if (a.group >= 0) {
                if (openFold < 0 || a.top > placed[size_t(openFold)].top)
                    openFold = p;
            } else if (victim < 0) {
                victim = p;
            } else {
                const Placed &v = placed[size_t(victim)];
                if (a.top > v.top || (a.top == v.top && (a.bottom < v.bottom || (a.bottom == v.bottom && a.lane > v.lane))))
                    victim = p;
            }
        }
        // Example with one lane: A 0 to 60 stands and B 30 to 90 arrives. A becomes the victim,
        // its place turns into fold 0 holding A and B, and the fold runs to 90. C 80 to 100 then
        // finds the fold still running and joins it, which extends it to 100.
        if (openFold < 0) {
            // v stays valid because placed is not resized in this branch. The two appended entries
            // are placeholders that keep the three group lists equally long; finishCluster() fills
            // them in.
            Placed &v = placed[size_t(victim)];
            v.group = int(layout.groups.size());
            layout.groups.append(QList<int>{v.block});
            layout.groupLanes.append(ScheduleLane{});
            layout.groupExtents.append(std::pair<double, double>{});
            layout.lanes[v.block] = {0, 1, 1, v.group};
            v.block = -1;
            openFold = victim;
        }
        Placed &fold = placed[size_t(openFold)];
        fold.bottom = std::max(fold.bottom, bottom);
        layout.groups[fold.group].append(k);
        // A folded block's lane carries just its group number; boardBlocks() skips such blocks and
        // draws the fold.
        layout.lanes[k] = {0, 1, 1, fold.group};
    }
    finishCluster(placed.size());
    // Members joined in the order of the sweep; ascending positions give the group sheet its
    // classes in the order of week.blocks.
    for (QList<int> &members : layout.groups)
        std::sort(members.begin(), members.end());
    return layout;
}

ScheduleGeometry ScheduleRules::geometry(double width, double textScale, bool listMode, const ScheduleWeekData &week,
                                         bool showDeadlines)
{
    ScheduleGeometry g;
    // A negative or non-finite width counts as 0, which keeps the sizes below finite.
    width = std::isfinite(width) ? std::max(0.0, width) : 0.0;
    g.compact = width < 480;
    g.textScale = textScale;
    g.scale = std::clamp(textScale, 1.0, 2.0);
    g.listMode = listMode;
    if (listMode || width >= 760)
        g.visibleDays = {0, 1, 2, 3, 4, 5, 6};
    else
        g.visibleDays = resolveVisibleDays(week, showDeadlines);
    g.axisWidth = listMode ? 0 : g.scale * (g.compact ? 38 : 48);
    g.minDayWidth = textScale >= 1.6 ? 116 : 92;
    g.horizontalScroll = !listMode && width < 700 && textScale >= 1.6;
    // Large text on a narrow board scrolls sideways instead of squeezing the days. Width 400 at
    // text scale 1.6 with five days: the axis takes 1.6 * 38 = 60.8 and the days 5 * 116 = 580, so
    // the board is 640.8 wide and a column 116. At scale 1 the same board stays 400 wide with
    // columns of (400 - 38) / 5 = 72.4.
    g.boardWidth = g.horizontalScroll
                       ? std::max(width, double(g.visibleDays.size()) * g.minDayWidth + g.axisWidth)
                       : width;
    g.columnWidth = std::max(0.0, g.boardWidth - g.axisWidth) / double(g.visibleDays.size());
    g.rowHeight = g.scale * (g.compact ? 64 : 72);
    // The rows come from week.timeSlots, so this needs a week that buildWeek() has finished: 14
    // rows of 72 make 1008.
    g.gridHeight = double(week.timeSlots.size()) * g.rowHeight;
    g.headerHeight = g.scale * (g.compact ? 54 : 62);
    return g;
}

double ScheduleRules::verticalOffsetForScheduleMinutes(const QList<ScheduleSlot> &timeSlots, double minutes,
                                                       double rowHeight)
{
    // Each row stands for its slot alone, and the breaks between slots take no height. With rows
    // of 72, 505 (8:25) is half of the first slot and gives 36; 535 lies in the break and gives
    // 72, the top of the next row. Minutes after the last slot give the full height.
    for (int i = 0; i < timeSlots.size(); ++i) {
        const ScheduleSlot &slot = timeSlots[i];
        if (minutes <= slot.startMinutes)
            return i * rowHeight;
        if (minutes < slot.endMinutes) {
            const int length = slot.endMinutes - slot.startMinutes;
            return length > 0 ? i * rowHeight + (minutes - slot.startMinutes) / length * rowHeight : i * rowHeight;
        }
    }
    return double(timeSlots.size()) * rowHeight;
}

double ScheduleRules::verticalOffsetForMinutes(const QList<ScheduleSlot> &timeSlots, double minutes, double height)
{
    if (timeSlots.isEmpty())
        return 0;
    // Here the scale is even from the first start to the last end, breaks included: with 480 to
    // 1310, minute 895 is 415 of 830 and gives half the height. Minutes outside are held at the
    // ends. Deadline markers use this scale, classes and the current time the row-based one above.
    const double first = timeSlots.constFirst().startMinutes;
    const double last = timeSlots.constLast().endMinutes;
    const double clamped = std::clamp(minutes, first, std::max(first, last));
    const double range = last - first;
    return range > 0 && height > 0 ? (clamped - first) / range * height : 0;
}

QList<ScheduleDeadlineBlock> ScheduleRules::deadlineBlocks(const ScheduleWeekData &week,
                                                           const ScheduleGeometry &geometry, bool showDeadlines)
{
    QList<ScheduleDeadlineBlock> blocks;
    if (!showDeadlines)
        return blocks;
    const double size = geometry.scale * (geometry.compact ? 18 : 22);
    const double gap = geometry.scale * (geometry.compact ? 3 : 4);
    // The range leaves out one marker's size, so a marker at the latest time ends on the grid's
    // bottom edge instead of below it.
    const double range = std::max(0.0, geometry.gridHeight - size);
    for (int column = 0; column < geometry.visibleDays.size(); ++column) {
        double previousBottom = -gap;
        for (const TimelineItem &item : week.deadlinesByDay[size_t(geometry.visibleDays[column])]) {
            double top = verticalOffsetForMinutes(week.timeSlots, localDueMinutes(item), range);
            // Markers of one day are pushed down to keep the gap: two at 300 with size 22 and gap
            // 4 land at 300 and 326. This relies on the day's deadlines being in order of due
            // time. At the bottom the clamp wins, and further markers share the last place.
            if (top < previousBottom + gap)
                top = std::clamp(previousBottom + gap, 0.0, range);
            blocks.append({item, column, top, size});
            previousBottom = top + size;
        }
    }
    return blocks;
}

std::optional<ScheduleCurrentTimeMarker> ScheduleRules::currentTimeMarker(const ScheduleWeekData &week,
                                                                          const ScheduleGeometry &geometry,
                                                                          QDateTime campusNow)
{
    const QDate today = campusNow.date();
    if (startOfWeek(today) != week.monday || geometry.visibleDays.isEmpty())
        return std::nullopt;
    const int column = geometry.columnOf(today.dayOfWeek());
    if (column < 0)
        return std::nullopt;
    const double size = geometry.compact ? 16 : 18;
    const int minutes = campusNow.time().hour() * 60 + campusNow.time().minute();
    // 12:25 is minute 745, half of the fifth slot: with rows of 72 that is 4 * 72 + 36 = 324, and
    // a marker of 18 is centred there with its top at 315. Before the first row and after the last
    // it is held inside the grid.
    const double y = verticalOffsetForScheduleMinutes(week.timeSlots, minutes, geometry.rowHeight);
    const double maxTop = double(week.timeSlots.size()) * geometry.rowHeight - size;
    const double top = std::max(0.0, std::min(y - size / 2, maxTop));
    return ScheduleCurrentTimeMarker{column, top, size, minutes};
}

std::optional<ScheduleTodayTone> ScheduleRules::todayTone(const AppThemeModeController *controller, bool dark)
{
    if (controller && !controller->scheduleTodayHighlightEnabled())
        return std::nullopt;
    const ScheduleTodayAccent accent = controller ? controller->scheduleTodayAccent() : ScheduleTodayAccent::blue;
    struct Colors {
        QRgb lightAccent, darkAccent, lightFill, darkFill;
    };
    static const std::array<Colors, 4> table{{
        {0xFF075EA8, 0xFF78B9FF, 0xFFE4F2FF, 0xFF102D47},
        {0xFF087A6A, 0xFF65D7C4, 0xFFE1F7F2, 0xFF113630},
        {0xFF8A5700, 0xFFFFC85A, 0xFFFFF2CE, 0xFF3A2B0E},
        {0xFF6741B0, 0xFFC2A3FF, 0xFFF0E8FF, 0xFF2B2042},
    }};
    // The table is indexed by the enum's value without a range check: a new accent needs its row
    // here, at the same position.
    const Colors &colors = table[size_t(accent)];
    const QRgb accentColor = dark ? colors.darkAccent : colors.lightAccent;
    const QRgb fill = dark ? colors.darkFill : colors.lightFill;
    return ScheduleTodayTone{accentColor, withOpacity(fill, dark ? 0.82 : 0.9),
                             withOpacity(accentColor, dark ? 0.7 : 0.5)};
}

ScheduleHeaderTone ScheduleRules::headerTone(const ZuviThemeExtension &t, bool hasClasses, bool hasDeadlines)
{
    // The accents are fills; as the day's name and date on the day's own
    // tint they take the readable variant (a dark set's accents are too dark
    // to read on its containers).
    const auto tinted = [&t](QRgb background, QRgb border, QRgb text, QRgb secondary) {
        return ScheduleHeaderTone{background, border, t.readableText(text, background),
                                  t.readableText(secondary, background)};
    };
    if (hasClasses && hasDeadlines) {
        const QRgb text = mix(t.brand, t.danger, 0.44);
        return tinted(mix(t.infoContainer, t.dangerContainer, 0.36), withOpacity(text, 0.24), text,
                      mix(text, t.textSecondary, 0.32));
    }
    if (hasClasses)
        return tinted(t.infoContainer, withOpacity(t.brand, 0.22), t.brand, mix(t.brand, t.textSecondary, 0.36));
    if (hasDeadlines)
        return tinted(t.dangerContainer, withOpacity(t.danger, 0.24), t.danger, mix(t.danger, t.textSecondary, 0.36));
    // A day with neither: transparent background and the plain text colours, with no tint that
    // would call for the readable variant.
    return {qRgba(0, 0, 0, 0), t.border, t.textPrimary, t.textMuted};
}

QRgb ScheduleRules::deadlineAccent(const TimelineItem &item, const ZuviThemeExtension &tokens)
{
    return item.overdue ? tokens.danger : mix(tokens.danger, tokens.warning, 0.18);
}

ScheduleTextFit ScheduleRules::fitMeetingText(const QString & /*title*/, const QString &detail, double width,
                                              double height, bool compact, double textScale)
{
    const double scale = std::clamp(textScale, 1.0, 2.0);
    ScheduleTextFit fit;
    fit.titleFont = QFont(ZuviFonts::textFamily());
    // Pixel sizes are whole and at least 1, since QFont takes no size of 0 or less. At scale 1 on
    // a wide board, title 9.8 gives 10 and detail 8.8 gives 9, with line heights of 11.5 and
    // 10.35.
    fit.titleFont.setPixelSize(std::max(1, qRound((compact ? 7.8 : 9.8) * scale)));
    fit.titleFont.setWeight(QFont::ExtraBold);
    fit.detailFont = QFont(ZuviFonts::textFamily());
    fit.detailFont.setPixelSize(std::max(1, qRound((compact ? 6.8 : 8.8) * scale)));
    fit.detailFont.setWeight(QFont::Bold);
    fit.titleLineHeight = fit.titleFont.pixelSize() * (compact ? 1.1 : 1.15);
    fit.detailLineHeight = fit.detailFont.pixelSize() * 1.15;
    fit.gap = compact ? 2 : 4;
    if (detail.isEmpty()) {
        // With no detail the title may take up to 8 lines; the height is not looked at in this
        // case.
        fit.titleLines = 8;
        fit.detailLines = 0;
        return fit;
    }
    // Laying text out is the costly part of a rebuild, and the same texts
    // come back at the same widths on every tick, so counts are remembered
    // (the answer depends only on the key).
    const auto lineCount = [width](const QString &text, const QFont &font) {
        static QHash<QString, int> counts;
        // The text goes in last: each arg() call fills the lowest placeholder left in the string,
        // so a %2 inside the text would be replaced by a later value if it came earlier. A further
        // font setting that changes how text breaks would have to join the key.
        const QString key = QStringLiteral("%1|%2|%3|%4").arg(font.pixelSize()).arg(font.weight()).arg(width).arg(text);
        if (const auto found = counts.constFind(key); found != counts.cend())
            return *found;
        QTextLayout layout(text, font);
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        int lines = 0;
        // createLine() gives an invalid line once the text is used up. Each line needs its width
        // before the next is created, because the width decides where the text breaks.
        while (true) {
            QTextLine line = layout.createLine();
            if (!line.isValid())
                break;
            line.setLineWidth(std::max(0.0, width));
            ++lines;
        }
        layout.endLayout();
        if (counts.size() > 4096)
            counts.clear();
        counts.insert(key, lines);
        return lines;
    };
    const int detailNeeded = lineCount(detail, fit.detailFont);
    // One title line is reserved before the detail gets its share. For a height of 60 on a wide
    // board at scale 1, (60 - 4 - 11.5) / 10.35 is 4.3, so at most 4 detail lines. A negative
    // quotient is raised to 1.
    const int detailLimit =
        std::clamp(int(std::floor((height - fit.gap - fit.titleLineHeight) / fit.detailLineHeight)), 1, 99);
    fit.detailLines = std::clamp(detailNeeded, 1, detailLimit);
    double titleSpace = height - fit.detailLines * fit.detailLineHeight - fit.gap;
    // The special case keeps std::clamp valid, whose lower bound must not exceed the upper.
    // Continuing with a height of 60 and one detail line: 60 - 10.35 - 4 = 45.65, which holds 3
    // title lines of 11.5.
    titleSpace = height < fit.titleLineHeight ? fit.titleLineHeight
                                              : std::clamp(titleSpace, fit.titleLineHeight, height);
    fit.titleLines = std::clamp(int(std::floor(titleSpace / fit.titleLineHeight)), 1, 99);
    return fit;
}

QStringList ScheduleRules::teacherNames(const QString &teacherText)
{
    // Splits at semicolons and commas of both widths, the enumeration comma, & and /, and takes
    // the surrounding blanks with them. The Unicode option lets the blanks include wide ones.
    static const QRegularExpression separator(
        QStringLiteral("\\s*(?:;|；|,|，|、|&|/)\\s*"), QRegularExpression::UseUnicodePropertiesOption);
    QStringList names;
    for (const QString &piece : teacherText.split(separator)) {
        const QString name = piece.trimmed();
        // TA课 is the text that buildWeek() writes as the teacher of a TA entry and names no one.
        // With duplicates dropped, "A; B/A" gives A and B.
        if (name.isEmpty() || name == QStringLiteral("TA课") || names.contains(name))
            continue;
        names.append(name);
    }
    return names;
}

QString ScheduleRules::taRepeatLabel(const TaCourseEntry &entry)
{
    if (entry.repeatType == TaCourseRepeatType::weekly)
        return QStringLiteral("每周重复");
    if (!entry.weekStart)
        return QStringLiteral("单独一周");
    return dateLabel(*entry.weekStart) + QStringLiteral(" 所在周");
}

QString ScheduleRules::preferenceOwner(const QString &userName)
{
    // Trimmed and lower-cased first, so " Ab1 " and "ab1" share their settings. A missing or blank
    // name gets a fixed owner, so choices made without a user have a key of their own.
    const QString normalised = userName.trimmed().toLower();
    return normalised.isEmpty() ? QStringLiteral("signed-out") : ownerKeyHash(normalised);
}

QString ScheduleRules::weekLayoutKey(const QString &userName)
{
    return QStringLiteral("schedule.week_layout.v1.") + preferenceOwner(userName);
}

QString ScheduleRules::deadlineVisibilityKey(const QString &userName)
{
    return QStringLiteral("schedule.show_deadlines.v2.") + preferenceOwner(userName);
}

QString ScheduleRules::legacyDeadlineVisibilityKey(const QString &userName)
{
    // Same prefix as deadlineVisibilityKey(), but the owner part is the encoded name instead of
    // its hash. restoreDeadlineVisibility() reads this key to move its value to the other; nothing
    // here writes under it.
    const QByteArray normalised = userName.trimmed().toLower().toUtf8();
    return QStringLiteral("schedule.show_deadlines.v2.") +
           QString::fromLatin1(normalised.toBase64(QByteArray::Base64UrlEncoding));
}

QRgb ScheduleRules::mix(QRgb from, QRgb to, double t)
{
    // t = 0 gives from and t = 1 gives to, alpha included: 100 towards 200 by 0.36 is 136. t is
    // not clamped, so it has to lie between 0 and 1.
    const auto channel = [t](int a, int b) { return int(std::lround(a + (b - a) * t)); };
    return qRgba(channel(qRed(from), qRed(to)), channel(qGreen(from), qGreen(to)), channel(qBlue(from), qBlue(to)),
                 channel(qAlpha(from), qAlpha(to)));
}

QRgb ScheduleRules::withOpacity(QRgb color, double opacity)
{
    // Sets the alpha and does not multiply it, so the colour's earlier alpha is lost: 0.24 gives
    // 61.
    return qRgba(qRed(color), qGreen(color), qBlue(color), int(std::lround(std::clamp(opacity, 0.0, 1.0) * 255)));
}

// ---- Page state ----------------------------------------------------------------

SchedulePageState::SchedulePageState(QObject *parent) : QObject(parent)
{
    m_ticker.setInterval(kTickSeconds * 1000);
    connect(&m_ticker, &QTimer::timeout, this, &SchedulePageState::refreshCurrentTime);
}

SchedulePageState::~SchedulePageState()
{
    // Ended first, so that coroutines and callbacks still waiting find their guard false and leave
    // the members alone.
    m_lifetime.end();
    disconnect(m_taConnection);
    m_ticker.stop();
}

// The class name in the test has to match the full name that the meta-object reports. If it does
// not, the page behaves as if it had no shell: unless given its own, it uses the system clock, and
// preferences() throws.
ShellEnvironment *SchedulePageState::environment() const
{
    // Looked up by class name: the shell's module links this one, not the
    // other way round.
    if (m_environment && m_environment->inherits("velmira::ShellEnvironment"))
        return static_cast<ShellEnvironment *>(m_environment.data());
    return nullptr;
}

Clock &SchedulePageState::clock() const
{
    if (m_clock)
        return *m_clock;
    ShellEnvironment *shell = environment();
    if (shell && shell->givenClock())
        return *shell->givenClock();
    return SystemClock::instance();
}

QCoro::Task<PreferenceStore *> SchedulePageState::preferences()
{
    if (m_preferencesSource)
        co_return co_await m_preferencesSource();
    ShellEnvironment *shell = environment();
    PreferenceStore *store = shell ? shell->preferences() : nullptr;
    // Callers catch this: a setting that cannot be read or saved is logged, and the page goes on
    // with the one it has.
    if (!store)
        throw std::runtime_error("no preference store");
    co_return store;
}

QString SchedulePageState::userName() const
{
    return m_session ? m_session->userName() : QString();
}

void SchedulePageState::setSession(AppSessionController *session)
{
    if (m_session == session)
        return;
    // The old session has to be disconnected, or its changes would go on rebuilding a page that no
    // longer shows it.
    disconnect(m_sessionConnection);
    m_session = session;
    if (m_session)
        m_sessionConnection = connect(m_session, &AppSessionController::changed, this, &SchedulePageState::notify);
    Q_EMIT sessionChanged();
    notify();
}

void SchedulePageState::setTaCourses(TaCourseController *controller)
{
    if (m_taCourses == controller)
        return;
    disconnect(m_taConnection);
    m_taCourses = controller;
    // Before start() no connection is made here; start() makes it for the controller set by then.
    // That way a controller gets one connection, and a change is not handled twice.
    if (m_taCourses && m_started)
        m_taConnection = connect(m_taCourses, &TaCourseController::changed, this, &SchedulePageState::onTaCoursesChanged);
    Q_EMIT taCoursesChanged();
    notify();
}

void SchedulePageState::setTokens(ZuviTokens *tokens)
{
    if (m_tokens == tokens)
        return;
    m_tokens = tokens;
    notify();
}

void SchedulePageState::setDark(bool dark)
{
    if (m_dark == dark)
        return;
    m_dark = dark;
    notify();
}

void SchedulePageState::setAppearance(AppThemeModeController *controller)
{
    if (m_appearance == controller)
        return;
    disconnect(m_appearanceConnection);
    m_appearance = controller;
    if (m_appearance)
        m_appearanceConnection = connect(m_appearance, &AppThemeModeController::changed, this, &SchedulePageState::notify);
    notify();
}

void SchedulePageState::setBoardWidth(double width)
{
    // qFuzzyCompare() compares relative to the smaller value and does not work around 0; adding 1
    // on both sides makes it usable for a width of 0.
    if (qFuzzyCompare(m_boardWidth + 1, width + 1))
        return;
    m_boardWidth = width;
    notify();
}

void SchedulePageState::setTextScale(double scale)
{
    if (!std::isfinite(scale) || scale <= 0 || qFuzzyCompare(m_textScale, scale))
        return;
    m_textScale = scale;
    notify();
}

const ZuviThemeExtension &SchedulePageState::themeTokens() const
{
    return (m_tokens ? m_tokens.data() : ZuviTokens::lightDefault())->value();
}

bool SchedulePageState::hasTimetable() const
{
    return m_session && m_session->timetable().has_value();
}

bool SchedulePageState::isLoadingTimetable() const
{
    return m_session && m_session->isLoadingTimetable();
}

QString SchedulePageState::timetableError() const
{
    return m_session ? m_session->timetableErrorMessageText() : QString();
}

QString SchedulePageState::transitionKey() const
{
    const ScheduleWeekData &week = weekData();
    return visibleWeekStartText() + QLatin1Char('-') + QString::number(week.timeSlots.size());
}

void SchedulePageState::notify()
{
    // The caches go before the signal, because a receiver of changed() may read board() at once
    // and would get the old one. Any setting that alters the drawing has to end here, or the page
    // keeps showing the cached board.
    m_weekCache.reset();
    m_boardCache.reset();
    Q_EMIT changed();
}

void SchedulePageState::componentComplete()
{
    start();
}

void SchedulePageState::start()
{
    // A second call does nothing; otherwise the controller would be connected twice and the
    // visible week reset.
    if (m_started)
        return;
    m_started = true;
    // The time comes first, since the visible week is derived from it. Both use the campus clock,
    // not the device's zone.
    m_currentTime = toZuviCampusClock(clock().now()).toFieldsDateTime();
    m_visibleWeekStart = ScheduleRules::startOfWeek(m_currentTime.date());
    m_ticker.start();
    if (m_taCourses)
        m_taConnection = connect(m_taCourses, &TaCourseController::changed, this, &SchedulePageState::onTaCoursesChanged);
    startDetached(restoreDeadlineVisibility(), lcApp, "restoreDeadlineVisibility");
    startDetached(restoreWeekLayout(), lcApp, "restoreWeekLayout");
    // The load waits for the first frame, or without a page item for the next turn of the event
    // loop. By then the page or the session may be gone, and the timetable may be there or on its
    // way, so each is tested at that moment.
    const auto afterFirstFrame = [this, alive = m_lifetime.guard()] {
        if (!alive || !m_session)
            return;
        if (!m_session->timetable() && !m_session->isLoadingTimetable())
            startDetached(m_session->ensureTimetableLoaded(), lcApp, "ensureTimetableLoaded");
    };
    if (m_pageItem)
        runAfterFrame(m_pageItem, afterFirstFrame);
    else
        QTimer::singleShot(0, this, afterFirstFrame);
    notify();
}

void SchedulePageState::refreshCurrentTime()
{
    // Moves the present moment alone; the visible week stays where the user left it, also when a
    // new week begins.
    m_currentTime = toZuviCampusClock(clock().now()).toFieldsDateTime();
    notify();
}

bool SchedulePageState::pageIsOnTop() const
{
    if (!m_pageItem)
        return true;
    RootNavigator *navigator = RootNavigator::of(m_pageItem);
    if (!navigator)
        return true;
    QQuickItem *current = navigator->currentPage();
    // The page item may be nested inside the navigator's page, so its parents are searched for the
    // current page. Without an item or a navigator the page counts as on top.
    for (QQuickItem *item = m_pageItem; item; item = item->parentItem()) {
        if (item == current)
            return true;
    }
    return false;
}

void SchedulePageState::onTaCoursesChanged()
{
    notify();
    if (!m_taCourses)
        return;
    const std::optional<QString> message = m_taCourses->errorMessage();
    // While another page is on top the error is left in the controller, so it can still be
    // reported on a later change. Once shown it is cleared, or the next change would show it
    // again.
    if (!message || !pageIsOnTop())
        return;
    showSnackBar(*message);
    m_taCourses->clearErrors();
}

void SchedulePageState::showSnackBar(const QString &text) const
{
    if (m_pageItem)
        ZuviNoticeMessenger::showSnackBar(m_pageItem, ZuviMessageRequest{ZuviMessageContent::text(text)});
}

// ---- Preferences -----------------------------------------------------------------

QCoro::Task<> SchedulePageState::restoreWeekLayout()
{
    const Lifetime::Guard alive = m_lifetime.guard();
    // A choice made while the store is being read raises m_weekLayoutRevision; the stored value is
    // then older than the user's and is dropped below.
    const int revision = m_weekLayoutRevision;
    std::optional<bool> list;
    try {
        PreferenceStore *store = co_await preferences();
        if (!alive)
            co_return;
        const std::optional<QString> value = store->getString(ScheduleRules::weekLayoutKey(userName()));
        if (value == QStringLiteral("grid"))
            list = false;
        else if (value == QStringLiteral("list"))
            list = true;
    } catch (...) {
        logCurrentFailure(lcStorage, QStringLiteral("reading the week layout"), QtInfoMsg);
        co_return;
    }
    if (!alive || revision != m_weekLayoutRevision || !list || m_listMode == list)
        co_return;
    // Set directly, because setWeekLayout() would write the value back and raise the revision. The
    // flag is set before the signal, so that a receiver can take it.
    m_listMode = list;
    m_pendingLocateAgendaDay = *list;
    notify();
    if (*list)
        Q_EMIT locateRequested();
}

QCoro::Task<> SchedulePageState::restoreDeadlineVisibility()
{
    const Lifetime::Guard alive = m_lifetime.guard();
    const int revision = m_deadlineVisibilityRevision;
    std::optional<bool> value;
    try {
        PreferenceStore *store = co_await preferences();
        if (!alive)
            co_return;
        const QString name = userName();
        const QString key = ScheduleRules::deadlineVisibilityKey(name);
        value = store->getBool(key);
        // For a signed-in user without a value the legacy key is tried. The new key is written
        // before the old one is removed, so a failure in between loses nothing.
        if (!value && !name.trimmed().isEmpty()) {
            const QString legacy = ScheduleRules::legacyDeadlineVisibilityKey(name);
            value = store->getBool(legacy);
            if (value) {
                store->setBool(key, *value);
                store->remove(legacy);
            }
        }
        store->remove(ScheduleRules::kUnscopedDeadlineKey);
    } catch (...) {
        logCurrentFailure(lcStorage, QStringLiteral("reading the deadline visibility"), QtInfoMsg);
        co_return;
    }
    if (!alive || revision != m_deadlineVisibilityRevision || !value || *value == m_showDeadlines)
        co_return;
    m_showDeadlines = *value;
    notify();
}

QCoro::Task<> SchedulePageState::persistWeekLayout(bool list)
{
    // The key is fixed before the wait, so a change of user in the meantime does not file the
    // choice under the new name.
    const QString key = ScheduleRules::weekLayoutKey(userName());
    try {
        PreferenceStore *store = co_await preferences();
        store->setString(key, list ? QStringLiteral("list") : QStringLiteral("grid"));
    } catch (...) {
        // The layout holds for this run only.
        logCurrentFailure(lcStorage, QStringLiteral("saving the week layout"), QtInfoMsg);
    }
}

QCoro::Task<> SchedulePageState::persistDeadlineVisibility(bool show)
{
    const QString key = ScheduleRules::deadlineVisibilityKey(userName());
    try {
        PreferenceStore *store = co_await preferences();
        store->setBool(key, show);
    } catch (...) {
        // The choice holds for this run only.
        logCurrentFailure(lcStorage, QStringLiteral("saving the deadline visibility"), QtInfoMsg);
    }
}

// ---- Actions -----------------------------------------------------------------------

void SchedulePageState::setWeekLayout(bool list)
{
    // The order matters: the revision is raised first so that a restore still waiting gives up,
    // the flag is set before the signal that leads to its being taken, and the write comes last
    // and does not hold up the page.
    ++m_weekLayoutRevision;
    m_listMode = list;
    m_pendingLocateAgendaDay = list;
    notify();
    if (list)
        Q_EMIT locateRequested();
    startDetached(persistWeekLayout(list), lcApp, "persistWeekLayout");
}

void SchedulePageState::toggleDeadlineVisibility()
{
    const bool show = !m_showDeadlines;
    // Outdates a restore that is still waiting, as in setWeekLayout(). The change shows at once,
    // and a failed write does not undo it.
    ++m_deadlineVisibilityRevision;
    m_showDeadlines = show;
    notify();
    startDetached(persistDeadlineVisibility(show), lcApp, "persistDeadlineVisibility");
}

void SchedulePageState::shiftWeek(int weeks)
{
    if (weeks == 0)
        return;
    // Widened before the multiplication, so a large count of weeks cannot overflow an int.
    setVisibleWeek(m_visibleWeekStart.addDays(7 * qint64(weeks)));
}

void SchedulePageState::setVisibleWeek(const QDate &date)
{
    if (!date.isValid())
        return;
    const QDate monday = ScheduleRules::startOfWeek(date);
    if (monday == m_visibleWeekStart)
        return;
    // Compared before m_visibleWeekStart is overwritten: 1 for a later week, -1 for an earlier
    // one.
    m_weekSlideDirection = monday > m_visibleWeekStart ? 1 : -1;
    m_visibleWeekStart = monday;
    m_pendingLocateAgendaDay = listMode();
    notify();
    if (m_pendingLocateAgendaDay)
        Q_EMIT locateRequested();
}

void SchedulePageState::goToCurrentWeek()
{
    setVisibleWeek(toZuviCampusClock(clock().now()).date());
}

void SchedulePageState::locateCurrentTime()
{
    if (listMode())
        m_pendingLocateAgendaDay = true;
    else
        m_pendingLocateCurrentTime = true;
    notify();
    goToCurrentWeek();
    // setVisibleWeek() does nothing when the current week is already shown, so the request is sent
    // here as well. In the list a change of week sends it twice; the take methods clear the flag,
    // so whoever takes it acts once.
    Q_EMIT locateRequested();
}

QString SchedulePageState::weekPickerInitialDate() const
{
    // A visible week outside the pickable years opens the picker at the nearest allowed date: one
    // in 2036 gives 2035-12-31.
    return isoDate(std::clamp(m_visibleWeekStart, kFirstPickable, kLastPickable));
}

void SchedulePageState::handleWeekSwipe(double velocity)
{
    // Swipes change the week in the list alone, and those slower than 180 are ignored; 250 goes
    // one week back, -250 one week on.
    if (!listMode() || !std::isfinite(velocity) || std::abs(velocity) < 180)
        return;
    shiftWeek(velocity > 0 ? -1 : 1);
}

QCoro::QmlTask SchedulePageState::refreshAll()
{
    return refreshAllTask();
}

QCoro::Task<> SchedulePageState::refreshAllTask()
{
    if (!m_session)
        co_return;
    const QPointer<AppSessionController> session = m_session;
    // Both start before either is awaited; the session never fails either.
    QCoro::Task<> timeline = session->refreshTimeline();
    QCoro::Task<> timetable = session->refreshTimetable();
    co_await timeline;
    co_await timetable;
}

void SchedulePageState::retryTimetable()
{
    if (m_session)
        startDetached(m_session->refreshTimetable(), lcApp, "refreshTimetable");
}

void SchedulePageState::openTaCourseManager()
{
    if (!m_taCourses || !m_pageItem)
        return;
    if (RootNavigator *navigator = RootNavigator::of(m_pageItem))
        TaCourseManagerPageState::push(*navigator, *m_taCourses);
}

bool SchedulePageState::takePendingLocateCurrentTime()
{
    // Reads and clears in one step, so a request is served once.
    return std::exchange(m_pendingLocateCurrentTime, false);
}

bool SchedulePageState::takePendingLocateAgendaDay()
{
    return std::exchange(m_pendingLocateAgendaDay, false);
}

double SchedulePageState::alignedOffset(double targetStart, double targetSize, double viewportSize,
                                        double contentSize, double alignment)
{
    // alignment 0 puts the target at the viewport's start, 1 at its end. Target at 500 of size
    // 100, viewport 400, content 1000, alignment 0.5: 500 - 300 * 0.5 = 350, within the limit of
    // 600. Content shorter than the viewport gives 0.
    const double offset = targetStart - (viewportSize - targetSize) * alignment;
    return std::clamp(offset, 0.0, std::max(0.0, contentSize - viewportSize));
}

void SchedulePageState::openTeacherProfile(const QString &name)
{
    if (!m_session)
        return;
    // The lookup reports what it found (or failed to) in its own toasts,
    // over the course sheet; the profile itself opens once the sheet is
    // closed, or it would lie beneath it.
    QPointer<QQuickItem> page = m_pageItem;
    // The wrapper drops the bool and so turns the task into the plain kind started here. It
    // captures nothing and takes the task as a parameter, which the coroutine frame keeps;
    // captures would die with the temporary lambda while the lookup is still running.
    startDetached([](QCoro::Task<bool> opened) -> QCoro::Task<> { co_await std::move(opened); }(
        openOfficialTeacherByName(m_pageItem, *m_session, name, [page] { ZuviAdaptiveModal::closeAllIn(page); })), lcApp, "openTeacherProfile");
}

// ---- What QML draws ----------------------------------------------------------------

const ScheduleWeekData &SchedulePageState::weekData() const
{
    // Built on first use after notify(). The reference points into the cache and lasts until the
    // next notify(), so it is not to be kept across one.
    if (m_weekCache)
        return *m_weekCache;
    // The static empties give the references something that outlives the expression when there is
    // no session or no timetable.
    static const TimetableData empty;
    const TimetableData &timetable = m_session && m_session->timetable() ? *m_session->timetable() : empty;
    static const std::vector<TimelineItem> noTimeline;
    const QList<TaCourseEntry> entries = m_taCourses ? m_taCourses->entries() : QList<TaCourseEntry>{};
    m_weekCache = ScheduleRules::buildWeek(timetable, entries, m_session ? m_session->timeline() : noTimeline,
                                           m_visibleWeekStart.isValid()
                                               ? m_visibleWeekStart
                                               : ScheduleRules::startOfWeek(QDate::currentDate()),
                                           themeTokens());
    return *m_weekCache;
}

QVariantMap SchedulePageState::header() const
{
    const QString current = listMode() ? QStringLiteral("竖表") : QStringLiteral("横表");
    const QString other = listMode() ? QStringLiteral("横表") : QStringLiteral("竖表");
    return {
        {QStringLiteral("weekRange"), m_visibleWeekStart.isValid() ? ScheduleRules::weekRangeLabel(m_visibleWeekStart)
                                                                    : QString()},
        {QStringLiteral("layoutLabel"), current},
        {QStringLiteral("layoutTooltip"), QStringLiteral("当前") + current + QStringLiteral("，切换为") + other},
        {QStringLiteral("deadlineTooltip"), m_showDeadlines ? QStringLiteral("隐藏 DDL") : QStringLiteral("显示 DDL")},
        {QStringLiteral("deadlineValue"), m_showDeadlines ? QStringLiteral("开") : QStringLiteral("关")},
    };
}

QVariantMap SchedulePageState::courseCard(const ScheduleMeetingBlock &block) const
{
    const QString room = block.meeting.room.isEmpty() ? QStringLiteral("--") : block.meeting.room;
    const bool isTa = block.taEntry.has_value();
    // A TA entry gets no names, and so no teacher link, as its teacher text is the fixed TA课.
    const QStringList names = isTa ? QStringList{} : ScheduleRules::teacherNames(block.course.teacher);
    const QString range = block.meeting.startLabel + QStringLiteral(" - ") + block.meeting.endLabel;
    return {
        {QStringLiteral("name"), block.course.name},
        {QStringLiteral("code"), block.course.code},
        {QStringLiteral("startMinutes"), block.meeting.startMinutes},
        {QStringLiteral("timeText"), range},
        {QStringLiteral("room"), room},
        {QStringLiteral("color"), qcolor(block.color)},
        {QStringLiteral("isTa"), isTa},
        {QStringLiteral("teacherText"), block.course.teacher},
        {QStringLiteral("teacherNames"), names},
        {QStringLiteral("teacherLink"), names.join(QStringLiteral(" · "))},
        {QStringLiteral("accessibleLabel"), QStringLiteral("课程：") + block.course.name},
        {QStringLiteral("accessibleValue"), block.meeting.startLabel + QLatin1Char('-') + block.meeting.endLabel +
                                                QStringLiteral("，") + room},
    };
}

QVariantMap SchedulePageState::unscheduledCard(const ScheduleUnscheduledCourse &entry, int index) const
{
    // Has the keys of courseCard() plus the index. With no unread line the time reads 时间未识别; with
    // the lines "TBA" and "Fri" it reads 时间未识别 · TBA / Fri.
    const TimetableCourse &course = entry.course;
    const QString written = entry.unreadLines.join(QStringLiteral(" / "));
    const QString time = written.isEmpty() ? QStringLiteral("时间未识别") : QStringLiteral("时间未识别 · ") + written;
    const QString room = course.rooms.isEmpty() ? QStringLiteral("--") : course.rooms.join(QStringLiteral(" / "));
    const QStringList names = ScheduleRules::teacherNames(course.teacher);
    return {
        {QStringLiteral("index"), index},
        {QStringLiteral("name"), course.name},
        {QStringLiteral("code"), course.code},
        {QStringLiteral("startMinutes"), 0},
        {QStringLiteral("timeText"), time},
        {QStringLiteral("room"), room},
        {QStringLiteral("color"), qcolor(entry.color)},
        {QStringLiteral("isTa"), false},
        {QStringLiteral("teacherText"), course.teacher},
        {QStringLiteral("teacherNames"), names},
        {QStringLiteral("teacherLink"), names.join(QStringLiteral(" · "))},
        {QStringLiteral("accessibleLabel"), QStringLiteral("课程：") + course.name},
        {QStringLiteral("accessibleValue"), time + QStringLiteral("，") + room},
    };
}

QVariantMap SchedulePageState::unscheduledDetail(int index) const
{
    // The index belongs to the list kept by the last buildBoard(); after a rebuild with fewer
    // courses it may be out of range and gives an empty map.
    if (index < 0 || index >= m_shownUnscheduled.size())
        return {};
    const ScheduleUnscheduledCourse &entry = m_shownUnscheduled[index];
    const TimetableCourse &course = entry.course;
    const auto orMissing = [](const QString &text) { return text.isEmpty() ? QStringLiteral("未提供") : text; };
    QVariantList rows;
    const auto row = [&rows](const QString &label, const QString &value) {
        rows.append(QVariantMap{{QStringLiteral("label"), label}, {QStringLiteral("value"), value}});
    };
    row(QStringLiteral("上课时间"), entry.unreadLines.isEmpty()
                                        ? QStringLiteral("时间未识别")
                                        : QStringLiteral("时间未识别：") + entry.unreadLines.join(QStringLiteral("  /  ")));
    if (!course.meetings.isEmpty())
        row(QStringLiteral("本周全部上课时间"), course.writtenTimes().join(QStringLiteral("  /  ")));
    row(QStringLiteral("课程类型"), orMissing(course.category));
    row(QStringLiteral("学分"), orMissing(course.units));
    row(QStringLiteral("节次"), orMissing(course.section));
    if (!course.remark.isEmpty())
        row(QStringLiteral("备注"), course.remark);
    return {{QStringLiteral("card"), unscheduledCard(m_shownUnscheduled[index], index)},
            {QStringLiteral("rows"), rows}};
}

QVariantMap SchedulePageState::deadlineVariant(const TimelineItem &item) const
{
    const ZuviThemeExtension &tokens = themeTokens();
    const QString due = ScheduleRules::deadlineLabel(item);
    // Marker, agenda entry and detail sheet share this map; boardDeadlineMarkers() and agendaDay()
    // add the index that leads back to deadlineDetail().
    return {
        {QStringLiteral("id"), QString::number(item.id)},
        {QStringLiteral("name"), item.name},
        {QStringLiteral("dueLabel"), due},
        {QStringLiteral("courseText"), item.courseName.isEmpty() ? QStringLiteral("DDL") : item.courseName},
        {QStringLiteral("color"), qcolor(ScheduleRules::deadlineAccent(item, tokens))},
        {QStringLiteral("status"), item.overdue ? QStringLiteral("已逾期") : item.activityLabel},
        {QStringLiteral("description"), item.description},
        {QStringLiteral("tooltip"), item.name + QLatin1Char('\n') + due},
        {QStringLiteral("accessibleLabel"), QStringLiteral("DDL：") + item.name},
        {QStringLiteral("accessibleValue"), QStringLiteral("截止时间 ") + due},
    };
}

QVariantMap SchedulePageState::examVariant(const ExamTimetableEntry &exam) const
{
    QStringList place;
    if (!exam.room.isEmpty())
        place.append(exam.room);
    if (!exam.seat.isEmpty())
        place.append(QStringLiteral("座位 ") + exam.seat);
    // The code line is left empty when the name is already the code, or the exam would say it
    // twice. Room and seat are joined where present, and with neither the place line is empty.
    const QString name = exam.displayName();
    return {
        {QStringLiteral("key"), exam.identityKey()},
        {QStringLiteral("dateLine"), QStringLiteral("%1月%2日 ").arg(exam.date.month()).arg(exam.date.day()) +
                                         ScheduleRules::weekdayLabel(exam.date.dayOfWeek()) +
                                         QStringLiteral(" · ") + exam.timeLabel()},
        {QStringLiteral("timeLabel"), exam.timeLabel()},
        {QStringLiteral("name"), name},
        {QStringLiteral("codeLine"), !exam.courseCode.isEmpty() && exam.courseCode != name ? exam.courseCode : QString()},
        {QStringLiteral("placeLine"), place.join(QStringLiteral(" · "))},
        {QStringLiteral("remark"), exam.remark},
    };
}

QVariantMap SchedulePageState::blockVariant(const ScheduleMeetingBlock &block, int index,
                                            const ScheduleGeometry &g, const QList<ScheduleSlot> &timeSlots,
                                            double x, double width) const
{
    // The room is preferred, and the teacher fills in for a missing one. An overnight class adds
    // its real end: 22:30 to 0:20 in room A1 gives "A1 · 至次日 0:20".
    QString detail = block.meeting.room.isEmpty() ? block.course.teacher : block.meeting.room;
    // Drawn up to 24:00, so the block says when the class really ends.
    if (!block.taEntry && block.meeting.endMinutes < block.meeting.startMinutes)
        detail += (detail.isEmpty() ? QString() : QStringLiteral(" · ")) + QStringLiteral("至次日 ") +
                  block.meeting.endLabel;
    QString value = ScheduleRules::weekdayLabel(block.meeting.weekday) + QLatin1Char(' ') + block.meeting.startLabel +
                    QLatin1Char('-') + block.meeting.endLabel;
    if (!detail.isEmpty())
        value += QStringLiteral("，") + detail;
    QVariantMap result = gridBoxVariant(
        ScheduleRules::verticalOffsetForScheduleMinutes(timeSlots, blockStart(block), g.rowHeight),
        ScheduleRules::verticalOffsetForScheduleMinutes(timeSlots, blockEnd(block), g.rowHeight), g, x, width,
        qcolor(block.color), block.course.name, detail);
    // index is the position in week.blocks, which meetingDetail() takes. The key is built from
    // weekday, start and code and does not depend on that position, so it survives a reordering.
    result.insert(QVariantMap{
        {QStringLiteral("index"), index},
        {QStringLiteral("key"), QStringLiteral("schedule-course-block-%1-%2-%3")
                                    .arg(block.meeting.weekday)
                                    .arg(block.meeting.startMinutes)
                                    .arg(block.course.code)},
        {QStringLiteral("group"), false},
        {QStringLiteral("accessibleLabel"), QStringLiteral("课程：") + block.course.name},
        {QStringLiteral("accessibleValue"), value},
    });
    return result;
}

// The span a fold's classes take, from the first start to the last end.
QString SchedulePageState::groupRange(const QList<int> &blockIndexes, const QList<ScheduleMeetingBlock> &blocks)
{
    // The bounds start at opposite ends of the day so that the first block replaces them. The list
    // must not be empty: a fold holds at least two classes, and groupDetail() checks before it
    // calls this.
    int start = TaCourseEntry::kMinutesPerDay;
    int end = 0;
    for (int i : blockIndexes) {
        start = std::min(start, blockStart(blocks[i]));
        end = std::max(end, blockEnd(blocks[i]));
    }
    return TaCourseEntry::formatMinutes(start) + QStringLiteral("–") + TaCourseEntry::formatMinutes(end);
}

QVariantMap SchedulePageState::groupVariant(const QList<int> &blockIndexes, int groupIndex,
                                            const ScheduleGeometry &g, std::pair<double, double> extent,
                                            double x, double width) const
{
    const ScheduleWeekData &week = weekData();
    int start = TaCourseEntry::kMinutesPerDay;
    for (int i : blockIndexes)
        start = std::min(start, blockStart(week.blocks[i]));
    // The blocks of a fold come from one column, so the first one's weekday stands for all.
    const int weekday = week.blocks[blockIndexes.constFirst()].meeting.weekday;
    const QString range = groupRange(blockIndexes, week.blocks);
    const QString count = QStringLiteral("%1 节课").arg(blockIndexes.size());
    // The fold is drawn like a block, with the count as title and the range as detail. Its box
    // takes the extent from layoutDay(), which covers all its classes and not just the first.
    QVariantMap result =
        gridBoxVariant(extent.first, extent.second, g, x, width, qcolor(themeTokens().brand), count, range);
    result.insert(QVariantMap{
        {QStringLiteral("index"), groupIndex},
        {QStringLiteral("group"), true},
        {QStringLiteral("count"), int(blockIndexes.size())},
        {QStringLiteral("key"), QStringLiteral("schedule-course-group-%1-%2").arg(weekday).arg(start)},
        {QStringLiteral("accessibleLabel"), count + QLatin1Char(' ') + range},
        {QStringLiteral("accessibleValue"), ScheduleRules::weekdayLabel(weekday) + QLatin1Char(' ') + range +
                                                QStringLiteral("，点按查看")},
    });
    return result;
}

QVariantMap SchedulePageState::groupDetail(int groupIndex) const
{
    if (groupIndex < 0 || groupIndex >= m_shownGroups.size())
        return {};
    QVariantList cards;
    QList<int> shown;
    int weekday = 0;
    for (int i : m_shownGroups[groupIndex]) {
        // Positions refer to m_shownBlocks; one that does not fit is skipped, and the title counts
        // the cards that remain.
        if (i < 0 || i >= m_shownBlocks.size())
            continue;
        QVariantMap card = courseCard(m_shownBlocks[i]);
        card[QStringLiteral("index")] = i;
        cards.append(card);
        shown.append(i);
        weekday = m_shownBlocks[i].meeting.weekday;
    }
    if (shown.isEmpty())
        return {};
    return {{QStringLiteral("title"), ScheduleRules::weekdayLabel(weekday) + QLatin1Char(' ') +
                                          groupRange(shown, m_shownBlocks) +
                                          QStringLiteral(" · %1 节课").arg(cards.size())},
            {QStringLiteral("cards"), cards}};
}

QVariantMap SchedulePageState::board() const
{
    // Without a timetable the map is empty, even if there are TA entries or deadlines to show.
    if (!hasTimetable() || !m_visibleWeekStart.isValid())
        return {};
    if (!m_boardCache)
        m_boardCache = buildBoard();
    return *m_boardCache;
}

QVariantMap SchedulePageState::buildBoard() const
{
    const ScheduleWeekData &week = weekData();
    const ZuviThemeExtension &tokens = themeTokens();
    const ScheduleGeometry g =
        ScheduleRules::geometry(m_boardWidth, m_textScale, listMode(), week, m_showDeadlines);
    const std::optional<ScheduleTodayTone> tone = ScheduleRules::todayTone(m_appearance, m_dark);
    const QDate today = m_currentTime.date();
    // The drawn lists are kept as copies because QML later asks for details by position.
    // weekData() may hold another week by then; the copies stay in step with what was last built.
    // They change in a const method, so a read of board() can have this side effect.
    m_shownBlocks = week.blocks;
    m_shownDeadlines = week.deadlines;

    QVariantMap result = boardMetrics(g);
    result[QStringLiteral("isCurrentWeek")] = isCurrentWeek();
    if (tone)
        result[QStringLiteral("todayTone")] = todayToneVariant(*tone);
    const QRgb todayAccent = tone ? tone->accent : tokens.brand;

    int todayColumn = -1;
    result[QStringLiteral("days")] = dayHeaders(week, g, tokens, tone, today, m_showDeadlines, todayColumn);
    // With the highlight switched off no column counts as today's, although isToday is still set
    // in the headers.
    result[QStringLiteral("todayColumn")] = tone ? todayColumn : -1;
    result[QStringLiteral("timeSlots")] = timeSlotRows(week.timeSlots, g);
    result[QStringLiteral("blocks")] = boardBlocks(week, g);
    result[QStringLiteral("deadlineMarkers")] = boardDeadlineMarkers(week, g);
    if (const std::optional<QVariantMap> marker = currentTimeVariant(week, g, m_currentTime))
        result[QStringLiteral("currentTime")] = *marker;

    QVariantList exams;
    for (const ExamTimetableEntry &exam : week.exams)
        exams.append(examVariant(exam));
    result[QStringLiteral("exams")] = exams;

    QVariantList agenda;
    for (int index = 0; index < 7; ++index)
        agenda.append(agendaDay(week, index, today, todayAccent, tokens));
    result[QStringLiteral("agenda")] = agenda;

    // Courses whose time did not read, below the grid and the agenda.
    m_shownUnscheduled = week.unscheduled;
    QVariantList unscheduled;
    for (int i = 0; i < week.unscheduled.size(); ++i)
        unscheduled.append(unscheduledCard(week.unscheduled[i], i));
    result[QStringLiteral("unscheduled")] = unscheduled;
    const double spaceXl = 24;
    // The current week gets extra space below, 496 for a body 800 high, which lets the view scroll
    // further; other weeks get 24.
    result[QStringLiteral("trailingSpace")] = isCurrentWeek() ? std::max(spaceXl, 0.62 * m_bodyHeight) : spaceXl;
    return result;
}

// Per shown day, overlapping blocks side by side, or folded into a group
// where the lanes would be too narrow to read or tap. The folds are kept for
// the group sheet.
QVariantList SchedulePageState::boardBlocks(const ScheduleWeekData &week, const ScheduleGeometry &g) const
{
    QVariantList blocks;
    m_shownGroups.clear();
    for (int column = 0; column < g.visibleDays.size(); ++column) {
        const int weekday = g.visibleDays[column] + 1;
        QList<int> dayBlocks;
        QList<std::pair<double, double>> extents;
        // dayBlocks and extents grow together, so number k in the layout leads to week.blocks
        // through dayBlocks[k].
        for (int i = 0; i < week.blocks.size(); ++i) {
            if (week.blocks[i].meeting.weekday != weekday)
                continue;
            const double top =
                ScheduleRules::verticalOffsetForScheduleMinutes(week.timeSlots, blockStart(week.blocks[i]), g.rowHeight);
            const double bottom =
                ScheduleRules::verticalOffsetForScheduleMinutes(week.timeSlots, blockEnd(week.blocks[i]), g.rowHeight);
            dayBlocks.append(i);
            // A class that lies wholly in a break, such as 8:50 to 9:00, has top and bottom both
            // at the next row. Without the extra unit the overlap test in layoutDay() would miss
            // it, and a class starting at 9:00 would spread over its lane.
            extents.append({top, std::max(bottom, top + 1)});
        }
        const ScheduleDayLayout layout = ScheduleRules::layoutDay(extents, g.columnWidth);
        const double columnX = g.axisWidth + column * g.columnWidth;
        for (int k = 0; k < dayBlocks.size(); ++k) {
            const ScheduleLane &lane = layout.lanes[k];
            if (lane.group >= 0)
                continue;
            // Example: a column 150 wide with 3 lanes has lanes of 50; lane 1 with span 2 starts
            // 50 in and is 100 wide.
            const double laneWidth = g.columnWidth / lane.lanes;
            blocks.append(blockVariant(week.blocks[dayBlocks[k]], dayBlocks[k], g, week.timeSlots,
                                       columnX + lane.lane * laneWidth, laneWidth * lane.span));
        }
        for (int f = 0; f < layout.groups.size(); ++f) {
            QList<int> indexes;
            for (int k : layout.groups[f])
                indexes.append(dayBlocks[k]);
            const ScheduleLane &lane = layout.groupLanes[f];
            const double laneWidth = g.columnWidth / lane.lanes;
            // The size before the append is the number this fold is about to get, the one
            // groupDetail() takes. Numbers run on across the columns.
            blocks.append(groupVariant(indexes, int(m_shownGroups.size()), g, layout.groupExtents[f],
                                       columnX + lane.lane * laneWidth, laneWidth * lane.span));
            m_shownGroups.append(indexes);
        }
    }
    return blocks;
}

QVariantList SchedulePageState::boardDeadlineMarkers(const ScheduleWeekData &week, const ScheduleGeometry &g) const
{
    QVariantList markers;
    for (const ScheduleDeadlineBlock &block : ScheduleRules::deadlineBlocks(week, g, m_showDeadlines)) {
        QVariantMap marker = deadlineVariant(block.item);
        // deadlineBlocks() returns items without their position, so it is looked up by id and due
        // time together. Two items equal in both lead to the first.
        marker[QStringLiteral("index")] = 0;
        for (int i = 0; i < week.deadlines.size(); ++i) {
            if (week.deadlines[i].id == block.item.id && week.deadlines[i].dueAt == block.item.dueAt) {
                marker[QStringLiteral("index")] = i;
                break;
            }
        }
        marker[QStringLiteral("x")] = g.axisWidth + block.column * g.columnWidth + (g.columnWidth - kMinControl) / 2;
        marker[QStringLiteral("y")] = std::max(0.0, block.top - (kMinControl - block.size) / 2);
        marker[QStringLiteral("top")] = block.top;
        marker[QStringLiteral("size")] = block.size;
        markers.append(marker);
    }
    return markers;
}

// One day of the list view: its exams, classes in order of start and, when
// shown, its deadlines.
QVariantMap SchedulePageState::agendaDay(const ScheduleWeekData &week, int index, QDate today, QRgb todayAccent,
                                         const ZuviThemeExtension &tokens) const
{
    const QDate date = week.dates[size_t(index)];
    const bool isToday = date == today;
    QList<int> blockIndexes;
    for (int i = 0; i < week.blocks.size(); ++i) {
        // Positions are collected, not copies, since the card's index has to lead back into
        // week.blocks.
        if (week.blocks[i].meeting.weekday == index + 1)
            blockIndexes.append(i);
    }
    std::stable_sort(blockIndexes.begin(), blockIndexes.end(), [&](int a, int b) {
        return week.blocks[a].meeting.startMinutes < week.blocks[b].meeting.startMinutes;
    });
    QVariantList cards;
    for (int i : blockIndexes) {
        QVariantMap card = courseCard(week.blocks[i]);
        card[QStringLiteral("index")] = i;
        cards.append(card);
    }
    QVariantList deadlines;
    // Hidden deadlines leave the list empty, so a day with nothing else counts as empty below.
    if (m_showDeadlines) {
        for (int i : week.deadlineIndexesByDay[size_t(index)]) {
            QVariantMap deadline = deadlineVariant(week.deadlines[i]);
            deadline[QStringLiteral("index")] = i;
            deadlines.append(deadline);
        }
    }
    QVariantList dayExams;
    for (const ExamTimetableEntry &exam : week.examsByDay[size_t(index)])
        dayExams.append(examVariant(exam));
    const QString holiday = week.holidayLabels[size_t(index)].value_or(QString());
    return QVariantMap{
        {QStringLiteral("date"), isoDate(date)},
        {QStringLiteral("title"), ScheduleRules::weekdayLabel(date.dayOfWeek()) + QLatin1Char(' ') +
                                      ScheduleRules::dateLabel(date)},
        {QStringLiteral("isToday"), isToday},
        {QStringLiteral("accent"), qcolor(isToday ? todayAccent : tokens.textPrimary)},
        {QStringLiteral("holiday"), holiday},
        {QStringLiteral("exams"), dayExams},
        {QStringLiteral("cards"), cards},
        {QStringLiteral("deadlines"), deadlines},
        {QStringLiteral("empty"), holiday.isEmpty() && dayExams.isEmpty() && cards.isEmpty() && deadlines.isEmpty()},
    };
}

QVariantMap SchedulePageState::meetingDetail(int blockIndex) const
{
    if (blockIndex < 0 || blockIndex >= m_shownBlocks.size())
        return {};
    const ScheduleMeetingBlock &block = m_shownBlocks[blockIndex];
    const bool isTa = block.taEntry.has_value();
    const auto orMissing = [](const QString &text) { return text.isEmpty() ? QStringLiteral("未提供") : text; };
    QVariantList rows;
    const auto row = [&rows](const QString &label, const QString &value) {
        rows.append(QVariantMap{{QStringLiteral("label"), label}, {QStringLiteral("value"), value}});
    };
    row(QStringLiteral("本次时间"), ScheduleRules::weekdayLabel(block.meeting.weekday) + QLatin1Char(' ') +
                                      block.meeting.startLabel + QLatin1Char('-') + block.meeting.endLabel);
    if (isTa)
        row(QStringLiteral("重复方式"), ScheduleRules::taRepeatLabel(*block.taEntry));
    row(QStringLiteral("课程类型"), isTa ? QStringLiteral("TA课") : orMissing(block.course.category));
    // The course that buildWeek() makes up for a TA entry has no units and just TA as its section,
    // so these two rows are left out; the repeat rule is given instead.
    if (!isTa) {
        row(QStringLiteral("学分"), orMissing(block.course.units));
        row(QStringLiteral("节次"), orMissing(block.course.section));
    }
    QStringList times;
    // For a course every written time is listed, not just the one tapped; a TA entry has the
    // single time of its block.
    if (isTa) {
        times.append(block.meeting.timeLabel());
    } else {
        times = block.course.writtenTimes();
    }
    row(QStringLiteral("本周全部上课时间"), times.join(QStringLiteral("  /  ")));
    if (!block.course.remark.isEmpty())
        row(QStringLiteral("备注"), block.course.remark);
    return {{QStringLiteral("card"), courseCard(block)}, {QStringLiteral("rows"), rows}};
}

QVariantMap SchedulePageState::deadlineDetail(int deadlineIndex) const
{
    // The position refers to the deadlines kept by the last buildBoard(); one that does not fit
    // gives an empty map.
    if (deadlineIndex < 0 || deadlineIndex >= m_shownDeadlines.size())
        return {};
    return deadlineVariant(m_shownDeadlines[deadlineIndex]);
}

} // namespace velmira
