#pragma once

#include "core/instant.h"
#include "course_site/models/course_content.h"
#include "course_site/models/course_summary.h"
#include "course_site/models/timeline_item.h"

#include <QColor>
#include <QString>

#include <optional>
#include <vector>

namespace velmira {

// The sections of the course-site tab, in navigation order.
enum class QuorelSection { dashboard, sitePagesBlogs, sitePagesBadges, sitePagesTags, sitePagesAnnouncements, myCourses };
inline constexpr int kQuorelSectionCount = 6;

// The date windows of the deadline list, in selector order.
enum class TimelineDateFilter { all, overdue, next7Days, next30Days, next3Months, next6Months };
inline constexpr int kTimelineDateFilterCount = 6;

enum class TimelineSortMode { byDates, byCourses };
inline constexpr int kTimelineSortModeCount = 2;

// How an activity looks: its icon role and fixed colours (they stay the same
// in the light and the dark theme).
struct ActivityIconSpec {
    QString iconRole;
    QRgb foreground;
    QRgb background;
};

// One row of the deadline list: a header text, or one item.
struct TimelineEntry {
    QString header;
    const TimelineItem *item = nullptr;
    bool isHeader() const { return item == nullptr; }
};

namespace quorel {

inline constexpr qint64 kUndatedSortKeyMillis = 253402300799000;
inline constexpr qint64 kLongDueHintMicros = 172800000000; // 48 hours

QString sectionTitle(QuorelSection section);
// The course-site path of a site-page section, "" for the others.
QString sitePagePath(QuorelSection section);
bool isSitePage(QuorelSection section);

QString dateFilterName(TimelineDateFilter filter);
QString dateFilterLabel(TimelineDateFilter filter);
// Only the exact member name is recognised.
std::optional<TimelineDateFilter> dateFilterFromName(const QString &name);
QString sortModeName(TimelineSortMode mode);
QString sortModeLabel(TimelineSortMode mode);
std::optional<TimelineSortMode> sortModeFromName(const QString &name);

// Local midnight at the start of the day `months` calendar months after the
// local date of `now`. A day the target month lacks runs over into the next
// month (31 August + 6 months is 3 March, or 2 March in a leap year).
Instant localMidnightMonthsAfter(Instant now, int months);

bool isBetween(const std::optional<Instant> &due, Instant start, Instant end);
bool matchesDateFilter(const TimelineItem &item, TimelineDateFilter filter, Instant now);
// The items in the filter's window, sorted by `mode`.
std::vector<const TimelineItem *> filteredTimeline(const std::vector<TimelineItem> &items, TimelineDateFilter filter,
                                                   TimelineSortMode mode, Instant now);
// Day headers ("yyyy年M月d日" local, or "无日期") or course headers before each
// run of items that share one.
std::vector<TimelineEntry> buildEntries(const std::vector<const TimelineItem *> &sorted, TimelineSortMode mode);

QString courseLabel(const TimelineItem &item);
QString timelineDueHint(const TimelineItem &item, Instant now);
bool isOverdue(const TimelineItem &item, Instant now);

QString activityLabel(const QString &text);
QString activityKey(const QString &text);
QString timelineTypeKey(const TimelineItem &item);
ActivityIconSpec activityIconSpec(const QString &key);

// Local time of `instant` in `format` ("yyyy年M月d日", "HH:mm", ...).
QString formatLocal(Instant instant, const QString &format);

// The due time a module's tile shows: the first date whose kind names "due",
// when it has a time.
std::optional<Instant> moduleDueTime(const CourseModule &module);
// The item a course module opens the activity detail with; an assignment's
// activity label is `assignmentLabel`, any other module's its type name.
TimelineItem moduleTimelineItem(const CourseSummary &course, const CourseModule &module,
                                const QString &assignmentLabel = QStringLiteral("作业截止"));
// The item of the site's own announcement forum (course module 78).
TimelineItem siteAnnouncementItem(const QString &baseUrl);

} // namespace quorel
} // namespace velmira
