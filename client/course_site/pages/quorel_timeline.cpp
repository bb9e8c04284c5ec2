/*
 * Turns timeline items into the rows, texts and icons of the deadline list, without keeping any
 * state between calls. filteredTimeline picks and sorts pointers to the caller's items, and
 * buildEntries then walks that order and puts a header before each run of items sharing a day or a
 * course. Both must be given the same sort mode, and the items must stay in place while the
 * pointers are in use. The present moment is passed in as `now`, so one pass judges its items
 * against a single instant. Further helpers map sections and activity types to texts, paths and
 * icons, and shape course modules and the announcement forum as timeline items.
 */
#include "course_site/pages/quorel_timeline.h"

#include "course_site/services/course_site_urls.h"

#include <QDate>
#include <QDateTime>
#include <QTimeZone>

#include <algorithm>
#include <array>
#include <limits>

namespace velmira::quorel {

namespace {

// The name is the fixed identifier that the FromName functions look up; the label is display text
// and can be reworded freely.
struct FilterInfo {
    const char16_t *name;
    const char16_t *label;
};
// Rows are reached by the enumerator's number, and dateFilterFromName casts a row number back, so
// the order must match TimelineDateFilter. An extra row fails to compile, but a missing one leaves
// null pointers at the end.
constexpr std::array<FilterInfo, kTimelineDateFilterCount> kFilters{{
    {u"all", u"全部"},
    {u"overdue", u"已逾期"},
    {u"next7Days", u"未来 7 天"},
    {u"next30Days", u"未来 30 天"},
    {u"next3Months", u"未来 3 个月"},
    {u"next6Months", u"未来 6 个月"},
}};
constexpr std::array<FilterInfo, kTimelineSortModeCount> kSorts{{
    {u"byDates", u"按日期排序"},
    {u"byCourses", u"按课程排序"},
}};

// The course sort uses this as its tie-break, so within one course undated items, at 0, come
// before those with a later date than 1970.
qint64 dueMillisOrZero(const TimelineItem &item)
{
    return item.dueAt ? item.dueAt->millis() : 0;
}

// A date at or before the 1970 epoch gets the same placeholder key as no date at all.
qint64 dateSortKey(const TimelineItem &item)
{
    const qint64 millis = dueMillisOrZero(item);
    return millis > 0 ? millis : kUndatedSortKeyMillis;
}

// Uses the computer's own time zone, so the day headers and the ends of the month windows depend
// on it.
QDateTime localDateTime(Instant instant)
{
    return QDateTime::fromMSecsSinceEpoch(instant.millis(), Qt::LocalTime);
}

} // namespace

QString sectionTitle(QuorelSection section)
{
    // Has no default, so the compiler can warn when a new section lacks a title. The return after
    // it catches numbers outside the enum.
    switch (section) {
    case QuorelSection::dashboard: return u"时间线"_qs;
    case QuorelSection::sitePagesBlogs: return u"站点博客"_qs;
    case QuorelSection::sitePagesBadges: return u"站点徽章"_qs;
    case QuorelSection::sitePagesTags: return u"标签"_qs;
    case QuorelSection::sitePagesAnnouncements: return u"站点公告"_qs;
    case QuorelSection::myCourses: return u"我的课程"_qs;
    }
    return QString();
}

QString sitePagePath(QuorelSection section)
{
    switch (section) {
    case QuorelSection::sitePagesBlogs: return u"/blog/index.php"_qs;
    case QuorelSection::sitePagesBadges: return u"/badges/view.php?type=1"_qs;
    case QuorelSection::sitePagesTags: return u"/tag/search.php"_qs;
    // Includes sitePagesAnnouncements: despite its name it has no path here, so isSitePage is
    // false for it.
    default: return QString();
    }
}

bool isSitePage(QuorelSection section)
{
    return !sitePagePath(section).isEmpty();
}

// This lookup and the three below index without a bounds check, so a number coming from QML or
// storage must be checked before it is cast to the enum.
QString dateFilterName(TimelineDateFilter filter) { return QString::fromUtf16(kFilters[size_t(filter)].name); }
QString dateFilterLabel(TimelineDateFilter filter) { return QString::fromUtf16(kFilters[size_t(filter)].label); }
QString sortModeName(TimelineSortMode mode) { return QString::fromUtf16(kSorts[size_t(mode)].name); }
QString sortModeLabel(TimelineSortMode mode) { return QString::fromUtf16(kSorts[size_t(mode)].label); }

// Matches the whole name with case, so "Next7Days" gives nullopt, as does an empty string; the
// caller picks the fallback.
std::optional<TimelineDateFilter> dateFilterFromName(const QString &name)
{
    for (size_t i = 0; i < kFilters.size(); ++i) {
        if (name == QStringView(kFilters[i].name))
            return TimelineDateFilter(i);
    }
    return std::nullopt;
}

std::optional<TimelineSortMode> sortModeFromName(const QString &name)
{
    for (size_t i = 0; i < kSorts.size(); ++i) {
        if (name == QStringView(kSorts[i].name))
            return TimelineSortMode(i);
    }
    return std::nullopt;
}

// With 30 November 2025 and 3 months, the zero-based month is 10 + 3 = 13, which gives year 2026
// and month 2. 1 February plus 29 days is 2 March 2026, where addMonths would stop at 28 February.
Instant localMidnightMonthsAfter(Instant now, int months)
{
    const QDate today = localDateTime(now).date();
    // Counting months from zero lets division give the year carry and the remainder the month. The
    // sum must not be negative, or the month comes out invalid.
    int month = today.month() - 1 + months;
    const int year = today.year() + month / 12;
    month = month % 12 + 1;
    // QDate::addMonths clamps to the month's end; the window runs over instead.
    const QDate target = QDate(year, month, 1).addDays(today.day() - 1);
    // The window ends as the target day begins, so an item due later that day falls outside it.
    return Instant::fromDateTime(QDateTime(target, QTime(0, 0), Qt::LocalTime));
}

// Both ends are inclusive, and an undated item is never inside a window.
bool isBetween(const std::optional<Instant> &due, Instant start, Instant end)
{
    return due && !(*due < start) && !(*due > end);
}

bool matchesDateFilter(const TimelineItem &item, TimelineDateFilter filter, Instant now)
{
    switch (filter) {
    case TimelineDateFilter::all: return true;
    // The item's own flag is enough, even with no date or a future one, so a flagged item can
    // match this filter and a coming window too.
    case TimelineDateFilter::overdue: return item.overdue || (item.dueAt && *item.dueAt < now);
    // 604800 is 7 × 86400 seconds and the 2592000 below is 30 × 86400. These windows run to the
    // same elapsed moment, unlike the month windows, which end at local midnight.
    case TimelineDateFilter::next7Days: return isBetween(item.dueAt, now, now.plusSeconds(604800));
    case TimelineDateFilter::next30Days: return isBetween(item.dueAt, now, now.plusSeconds(2592000));
    case TimelineDateFilter::next3Months: return isBetween(item.dueAt, now, localMidnightMonthsAfter(now, 3));
    case TimelineDateFilter::next6Months: return isBetween(item.dueAt, now, localMidnightMonthsAfter(now, 6));
    }
    return false;
}

// The result points into `items`, which must outlive it and not be resized. std::sort is not
// stable, so items with equal keys may come out in either order.
std::vector<const TimelineItem *> filteredTimeline(const std::vector<TimelineItem> &items, TimelineDateFilter filter,
                                                   TimelineSortMode mode, Instant now)
{
    std::vector<const TimelineItem *> kept;
    kept.reserve(items.size());
    // The month windows are worked out once per pass.
    std::optional<Instant> monthEnd;
    if (filter == TimelineDateFilter::next3Months)
        monthEnd = localMidnightMonthsAfter(now, 3);
    else if (filter == TimelineDateFilter::next6Months)
        monthEnd = localMidnightMonthsAfter(now, 6);
    for (const TimelineItem &item : items) {
        // When monthEnd is set this repeats the month cases of matchesDateFilter with the
        // precomputed end, so a change to either has to be made in both.
        const bool keep = monthEnd ? isBetween(item.dueAt, now, *monthEnd) : matchesDateFilter(item, filter, now);
        if (keep)
            kept.push_back(&item);
    }
    if (mode == TimelineSortMode::byDates) {
        std::sort(kept.begin(), kept.end(), [](const TimelineItem *a, const TimelineItem *b) {
            return dateSortKey(*a) < dateSortKey(*b);
        });
        return kept;
    }
    // The label is worked out once per item, since courseLabel trims and may allocate, and a sort
    // would otherwise call it for each comparison.
    struct Keyed {
        QString label;
        qint64 due;
        const TimelineItem *item;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(kept.size());
    for (const TimelineItem *item : kept)
        keyed.push_back({courseLabel(*item), dueMillisOrZero(*item), item});
    // QString's ordering compares UTF-16 code units, not the locale's collation.
    std::sort(keyed.begin(), keyed.end(), [](const Keyed &a, const Keyed &b) {
        const int byLabel = QString::compare(a.label, b.label, Qt::CaseSensitive);
        return byLabel != 0 ? byLabel < 0 : a.due < b.due;
    });
    // keyed was filled one for one from kept, so the lengths agree and kept can be overwritten in
    // place.
    for (size_t i = 0; i < keyed.size(); ++i)
        kept[i] = keyed[i].item;
    return kept;
}

// Expects input already sorted for `mode`: a header is added when the text differs from the
// previous one, so unsorted input would repeat headers. Courses A, A, B give header A, two items,
// header B, one item. A header entry has text and a null item; an item entry has the reverse.
std::vector<TimelineEntry> buildEntries(const std::vector<const TimelineItem *> &sorted, TimelineSortMode mode)
{
    std::vector<TimelineEntry> entries;
    // A guess of one header per four items, so 8 items reserve 11 slots; the vector still grows if
    // there are more.
    entries.reserve(sorted.size() + sorted.size() / 4 + 1);
    // Being unset at the start, it makes the first item produce a header.
    std::optional<QString> last;
    // Consecutive items often share a day: format only when the day changes.
    qint64 lastDayKey = std::numeric_limits<qint64>::min();
    QString dayText;
    for (const TimelineItem *item : sorted) {
        QString header;
        if (mode == TimelineSortMode::byCourses) {
            header = courseLabel(*item);
        } else if (!item->dueAt) {
            header = u"无日期"_qs;
        } else {
            const QDateTime local = localDateTime(*item->dueAt);
            // The Julian day is one whole number per local calendar day, so comparing it is
            // cheaper than formatting the date.
            const qint64 dayKey = local.date().toJulianDay();
            if (dayKey != lastDayKey) {
                lastDayKey = dayKey;
                dayText = local.toString(u"yyyy年M月d日"_qs);
            }
            header = dayText;
        }
        if (!last || *last != header) {
            entries.push_back({header, nullptr});
            last = header;
        }
        entries.push_back({QString(), item});
    }
    return entries;
}

// Missing and blank course names share one label, so in the course sort they fall under a single
// header.
QString courseLabel(const TimelineItem &item)
{
    const QString label = item.courseName.trimmed();
    return label.isEmpty() ? u"未知课程"_qs : label;
}

// The comparison is strict: an unflagged item due exactly at `now` is not yet overdue here.
bool isOverdue(const TimelineItem &item, Instant now)
{
    return item.overdue || (item.dueAt && *item.dueAt < now);
}

QString timelineDueHint(const TimelineItem &item, Instant now)
{
    if (!item.dueAt)
        return u"无日期"_qs;
    if (item.overdue || !(*item.dueAt > now))
        return u"已逾期"_qs;
    const qint64 left = now.microsUntil(*item.dueAt);
    const qint64 minutes = left / 60000000;
    // The division drops the remainder, so 59 seconds left makes 0 minutes and reads as overdue
    // instead of "0h 0m".
    if (minutes <= 0)
        return u"已逾期"_qs;
    // Days are rounded up: 4320 minutes give (4320 + 1439) / 1440 = 3, and 4321 give 4.
    if (left > kLongDueHintMicros)
        return QString::number((minutes + 1439) / 1440) + u" 天"_qs;
    // 125 minutes read as "2h 5m". Hours are not wrapped at 24.
    return QString::number(minutes / 60) + u"h "_qs + QString::number(minutes % 60) + u'm';
}

// Compares the whole trimmed text without regard to case, so " Quiz " finds its label. Unknown
// text comes back trimmed but in its own case.
QString activityLabel(const QString &text)
{
    const QString trimmed = text.trimmed();
    const QString key = trimmed.toLower();
    static const std::array<std::pair<const char16_t *, const char16_t *>, 9> labels{{
        {u"assign", u"作业"},
        {u"forum", u"论坛"},
        {u"mediasite", u"视频"},
        {u"quiz", u"测验"},
        {u"choice", u"投票"},
        {u"resource", u"资源"},
        {u"folder", u"文件夹"},
        {u"page", u"页面"},
        {u"url", u"链接"},
    }};
    for (const auto &[name, label] : labels) {
        if (key == QStringView(name))
            return QString::fromUtf16(label);
    }
    return trimmed.isEmpty() ? u"活动"_qs : trimmed;
}

QString activityKey(const QString &text)
{
    const QString key = text.trimmed().toLower();
    // The order matters, because the first name contained in the text wins: "forum page" gives
    // "forum". Text with none of them is returned in lower case, and blank text gives an empty
    // key.
    static const std::array<const char16_t *, 9> known{u"assign", u"quiz", u"forum", u"resource", u"folder",
                                                       u"choice", u"mediasite", u"page", u"url"};
    for (const char16_t *name : known) {
        if (key.contains(QStringView(name)))
            return QString::fromUtf16(name);
    }
    return key;
}

// The module name goes first, and the activity type stands in when that name is blank.
QString timelineTypeKey(const TimelineItem &item)
{
    return activityKey(item.moduleName.trimmed().isEmpty() ? item.activityType : item.moduleName);
}

// Needs an exact lower-case key, such as activityKey returns for the known types; other keys get
// the fallback at the end. Colours are 0xAARRGGBB, fully opaque here.
ActivityIconSpec activityIconSpec(const QString &key)
{
    struct Row {
        const char16_t *key;
        const char16_t *role;
        QRgb foreground;
        QRgb background;
    };
    static const std::array<Row, 9> rows{{
        {u"assign", u"activity_assign", 0xFFDB2777, 0xFFFCE7F3},
        {u"quiz", u"activity_quiz", 0xFFDB2777, 0xFFFCE7F3},
        {u"forum", u"activity_forum", 0xFFEA580C, 0xFFFFF3E8},
        {u"resource", u"activity_resource", 0xFF2563EB, 0xFFEFF6FF},
        {u"folder", u"activity_folder", 0xFFB45309, 0xFFFFF7ED},
        {u"choice", u"activity_choice", 0xFF166534, 0xFFF0FDF4},
        {u"mediasite", u"activity_mediasite", 0xFF6D28D9, 0xFFF3E8FF},
        {u"url", u"activity_url", 0xFF0F766E, 0xFFF0FDFA},
        {u"page", u"activity_resource", 0xFF334155, 0xFFF1F5F9},
    }};
    for (const Row &row : rows) {
        if (key == QStringView(row.key))
            return {QString::fromUtf16(row.role), row.foreground, row.background};
    }
    return {u"activity_other"_qs, 0xFF166534, 0xFFF0FDF4};
}

QString formatLocal(Instant instant, const QString &format)
{
    return localDateTime(instant).toString(format);
}

// The first date whose id contains "due", in any case, ends the search, even if later ones match
// too.
std::optional<Instant> moduleDueTime(const CourseModule &module)
{
    for (const CourseModuleDate &date : module.dates) {
        if (date.dataId.toLower().contains(u"due"))
            return date.dateTime();
    }
    return std::nullopt;
}

TimelineItem moduleTimelineItem(const CourseSummary &course, const CourseModule &module, const QString &assignmentLabel)
{
    TimelineItem item;
    // The sign is flipped so that module 42 gets id -42, which cannot equal a positive item id.
    item.id = -module.id;
    item.name = module.name;
    item.activityLabel = module.isAssignment() ? assignmentLabel : module.moduleName.toLower();
    item.activityType = module.moduleName;
    item.moduleName = module.moduleName;
    item.courseName = course.fullName;
    item.courseId = course.id;
    // An instance id below 1 counts as missing, and the module's id takes its place.
    item.instanceId = module.instanceId < 1 ? module.id : module.instanceId;
    // The fallback is a path without a host: module 42 named "quiz" gives
    // "/mod/quiz/view.php?id=42".
    item.url = module.url.trimmed().isEmpty()
                   ? u"/mod/"_qs + module.moduleName + u"/view.php?id="_qs + QString::number(module.id)
                   : module.url;
    // Without dates, dueAt is left as it was created; front() on an empty list would be undefined.
    if (!module.dates.empty())
        item.dueAt = module.dates.front().dateTime();
    return item;
}

// The forum's id 78 appears negated in `id`, as in moduleTimelineItem, and again in the instance
// id and the URL, so the three must change together.
TimelineItem siteAnnouncementItem(const QString &baseUrl)
{
    TimelineItem item;
    item.id = -78;
    item.name = u"站点公告"_qs;
    item.activityLabel = u"论坛"_qs;
    item.activityType = u"forum"_qs;
    item.moduleName = u"forum"_qs;
    item.description = u"站点新闻与公告"_qs;
    item.courseName = u"Zuvi Quorel"_qs;
    item.courseId = 1;
    item.instanceId = 78;
    // Joined without a separator, so a base ending in a slash would produce a double slash.
    item.url = baseUrl + u"/mod/forum/view.php?id=78"_qs;
    return item;
}

} // namespace velmira::quorel
