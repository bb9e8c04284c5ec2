/*
 * Drives a course screen with several sections: a filtered timeline, the courses with one opened
 * inline, and mirrored site pages. A change of session, clock, filter or sort order goes through
 * rebuildTimeline into the list model, which resets its rows only when they differ. Opening a
 * course clears the old sections, notifies the view, then loads; an answer for a course no longer
 * active is dropped. Rows and modules open as pushed pages, and the opener waits until they close.
 * The filter and sort choices are read from the preference store after the component completes and
 * written back after each change by the user.
 */
#include "course_site/pages/quorel_page.h"

#include "core/detached_task.h"
#include "core/failure_log.h"
#include "core/logging.h"
#include "core/preference_store.h"
#include "course_site/services/course_site_urls.h"
#include "course_site/services/moodle_api_client.h"
#include "course_site/pages/course_page_routes.h"
#include "state/root_shell_controller.h"
#include "theme/qml_task_support.h"
#include "widgets/root_navigator.h"

#include <QColor>

#include <algorithm>
#include <QQmlComponent>
#include <QQmlEngine>

namespace velmira {

// Saved choices are looked up under these two strings; with a changed key the earlier choice is no
// longer found.
const QString QuorelPageState::kDateFilterKey = QStringLiteral("quorel.dashboard.date_filter");
const QString QuorelPageState::kSortModeKey = QStringLiteral("quorel.dashboard.sort_mode");
const QString QuorelPageState::kContentLoadFailed = QStringLiteral("课程内容加载失败，请稍后重试。");

namespace {

// A task that is already finished, so QML gets something to wait on even without a session.
QCoro::Task<> nothing()
{
    co_return;
}

} // namespace

// ---- TimelineEntryModel ----------------------------------------------------

namespace {

// Decides whether rebuild keeps its stored items. A field not compared here can change without
// reaching the cards, so a new field that is shown belongs in this list.
bool sameItem(const TimelineItem &a, const TimelineItem &b)
{
    return a.id == b.id && a.name == b.name && a.activityLabel == b.activityLabel && a.activityType == b.activityType
           && a.moduleName == b.moduleName && a.description == b.description && a.courseName == b.courseName
           && a.courseId == b.courseId && a.instanceId == b.instanceId && a.url == b.url && a.dueAt == b.dueAt
           && a.formattedTime == b.formattedTime && a.overdue == b.overdue;
}

} // namespace

// There are three outcomes. With equal items and equal rows, only the texts are refreshed. With
// equal items but other rows, after a new filter, order or time, the rows are reset. With other
// items, both items and rows are replaced. Entries refer to items inside m_items, so the stored
// copy is filtered, not the `items` argument, which the caller owns.
void TimelineEntryModel::rebuild(const std::vector<TimelineItem> &items, TimelineDateFilter filter,
                                 TimelineSortMode mode, Instant now)
{
    const bool sameItems = items.size() == m_items.size()
                           && std::equal(items.cbegin(), items.cend(), m_items.cbegin(), sameItem);
    if (sameItems) {
        // The session notifies for many reasons: when the rows come out the
        // same, the view keeps its cards and scroll position and only
        // refreshes their texts (the due hints move with the clock).
        std::vector<TimelineEntry> entries =
            quorel::buildEntries(quorel::filteredTimeline(m_items, filter, mode, now), mode);
        // Comparing the item pointers is enough, since both lists were built from the same
        // unchanged m_items.
        const bool sameRows = entries.size() == m_entries.size()
                              && std::equal(entries.cbegin(), entries.cend(), m_entries.cbegin(),
                                            [](const TimelineEntry &a, const TimelineEntry &b) {
                                                return a.item == b.item && a.header == b.header;
                                            });
        if (sameRows) {
            // With no rows the last index would be row -1, which is no valid index to announce.
            if (!m_entries.empty())
                Q_EMIT dataChanged(index(0), index(count() - 1));
            return;
        }
        // The old count is kept because countChanged is sent only for a real change: going from 5
        // rows to 5 other rows resets the model but sends no countChanged.
        const int before = count();
        beginResetModel();
        m_entries = std::move(entries);
        endResetModel();
        if (before != count())
            Q_EMIT countChanged();
        return;
    }
    const int before = count();
    beginResetModel();
    // Replacing m_items leaves the old entries pointing at items that are gone. Both are therefore
    // swapped inside one reset, items first, so that no view reads a row in between.
    m_items = items;
    m_entries = quorel::buildEntries(quorel::filteredTimeline(m_items, filter, mode, now), mode);
    endResetModel();
    if (before != count())
        Q_EMIT countChanged();
}

// The pointer refers to the model's own storage and does not outlast a rebuild with other items; a
// caller that waits must copy the item first. For nullptr, openTimelineEntry opens nothing.
const TimelineItem *TimelineEntryModel::itemAt(int row) const
{
    if (row < 0 || row >= count())
        return nullptr;
    return m_entries[size_t(row)].item;
}

int TimelineEntryModel::rowCount(const QModelIndex &parent) const
{
    // Qt asks with a valid parent for the children of a row, and a flat list has none.
    return parent.isValid() ? 0 : count();
}

// Header rows answer only the two header roles; the other roles come back empty for them.
QVariant TimelineEntryModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= count())
        return {};
    const TimelineEntry &entry = m_entries[size_t(index.row())];
    if (role == IsHeaderRole)
        return entry.isHeader();
    if (role == HeaderRole)
        return entry.header;
    // Must stay ahead of the dereference below, which needs a row with an item.
    if (entry.isHeader())
        return {};
    const TimelineItem &item = *entry.item;
    // A card takes the time when it is made.
    const Instant now = (m_clock ? m_clock : &SystemClock::instance())->now();
    switch (role) {
    case NameRole:
        return item.name;
    // Without a course name the label stands alone, with no separator left hanging.
    case SubtitleRole: {
        QString text = quorel::activityLabel(item.activityType);
        if (!item.courseName.isEmpty())
            text += u" · "_qs + item.courseName;
        return text;
    }
    case TimeTextRole:
        return item.dueAt ? quorel::formatLocal(*item.dueAt, u"HH:mm"_qs) : u"--:--"_qs;
    case DueHintRole:
        return quorel::timelineDueHint(item, now);
    case OverdueRole:
        return quorel::isOverdue(item, now);
    // The three roles share one lookup, so the symbol and its two colours come from the same spec.
    case IconRoleRole:
    case IconColorRole:
    case IconBackgroundRole: {
        const ActivityIconSpec spec = quorel::activityIconSpec(quorel::timelineTypeKey(item));
        if (role == IconRoleRole)
            return spec.iconRole;
        return QColor::fromRgba(role == IconColorRole ? spec.foreground : spec.background);
    }
    default:
        return {};
    }
}

// QML delegates refer to these names as text, so a renamed role shows up as a fault only at run
// time.
QHash<int, QByteArray> TimelineEntryModel::roleNames() const
{
    return {
        {IsHeaderRole, "isHeader"},   {HeaderRole, "header"},           {NameRole, "name"},
        {SubtitleRole, "subtitle"},   {TimeTextRole, "timeText"},       {DueHintRole, "dueHint"},
        {OverdueRole, "overdue"},     {IconRoleRole, "iconRole"},       {IconColorRole, "iconColor"},
        {IconBackgroundRole, "iconBackground"},
    };
}

// ---- QuorelPageState ---------------------------------------------------------

QuorelPageState::QuorelPageState(QObject *parent) : QObject(parent), m_timeline(new TimelineEntryModel(this))
{
    ensureQmlTaskType();
    // The model and the page read the same clock, so the due hints agree with the filter.
    m_timeline->setClock(m_clock);
}

QuorelPageState::~QuorelPageState()
{
    // Ends the guards held by waiting coroutines, which then leave without using the page.
    m_lifetime.end();
}

void QuorelPageState::setSessionController(AppSessionController *session)
{
    if (session == m_session)
        return;
    // Without this, the former session would go on triggering rebuilds of this page.
    if (m_session)
        disconnect(m_session, nullptr, this, nullptr);
    m_session = session;
    if (m_session)
        connect(m_session, &AppSessionController::changed, this, &QuorelPageState::sessionNotified);
    Q_EMIT sessionChanged();
    // Called directly because the new session may already hold a timeline and need not send a
    // signal of its own.
    sessionNotified();
}

void QuorelPageState::setShellController(RootShellController *shell)
{
    if (shell == m_shell)
        return;
    m_shell = shell;
    Q_EMIT sessionChanged();
}

// A null clock means the system clock, so m_clock stays usable for rebuildTimeline, which calls it
// without a check. The rebuild is needed because the filter depends on the current time.
void QuorelPageState::setClock(const Clock *clock)
{
    m_clock = clock ? clock : &SystemClock::instance();
    m_timeline->setClock(m_clock);
    rebuildTimeline();
}

// A source set on the page itself comes before the shell's. The empty source at the end makes
// preferenceStore answer nullptr.
QuorelPageState::PreferencesSource QuorelPageState::preferencesSource() const
{
    if (m_preferencesSource)
        return m_preferencesSource;
    if (m_shell)
        return m_shell->preferencesSource();
    return {};
}

void QuorelPageState::componentComplete()
{
    m_completed = true;
    // Fills the list with the current choices at once; the stored ones arrive later and rebuild it
    // again.
    rebuildTimeline();
    startDetached(restoreDashboardPreferences(), lcApp, "restoreDashboardPreferences");
}

void QuorelPageState::sessionNotified()
{
    // The rows are brought up to date before the signal, so bindings that react to it already see
    // the new list.
    rebuildTimeline();
    Q_EMIT changed();
}

void QuorelPageState::rebuildTimeline()
{
    // Without a session the model is rebuilt from an empty list, so the items of a former session
    // do not stay.
    static const std::vector<TimelineItem> none;
    m_timeline->rebuild(m_session ? m_session->timeline() : none, m_dateFilter, m_sortMode, m_clock->now());
}

// Labels follow the enum's numeric order, so the position of a label is the number
// updateDateFilter expects. The same holds for sortModeLabels and updateSortMode.
QStringList QuorelPageState::dateFilterLabels()
{
    QStringList labels;
    for (int i = 0; i < kTimelineDateFilterCount; ++i)
        labels.append(quorel::dateFilterLabel(TimelineDateFilter(i)));
    return labels;
}

QStringList QuorelPageState::sortModeLabels()
{
    QStringList labels;
    for (int i = 0; i < kTimelineSortModeCount; ++i)
        labels.append(quorel::sortModeLabel(TimelineSortMode(i)));
    return labels;
}

// The progress keys exist only when hasProgress is true, so the view has to check that first.
QVariantList QuorelPageState::courses() const
{
    QVariantList list;
    if (!m_session)
        return list;
    for (const CourseSummary &course : m_session->courses()) {
        QVariantMap map;
        map.insert(u"id"_qs, course.id);
        map.insert(u"navigationLabel"_qs, course.shortName.isEmpty() ? course.fullName : course.shortName);
        map.insert(u"fullName"_qs, course.fullName);
        map.insert(u"shortNameText"_qs, course.shortName.isEmpty() ? u"未提供简称"_qs : course.shortName);
        map.insert(u"categoryText"_qs,
                   course.categoryName.isEmpty() ? QString() : u"分类："_qs + course.categoryName);
        map.insert(u"hasProgress"_qs, course.progress.has_value());
        if (course.progress) {
            // Only the fraction is clamped, the text shows the number as given: a progress of 120
            // gives 1.0 and "120%".
            map.insert(u"progressFraction"_qs, double(std::clamp<qint64>(*course.progress, 0, 100)) / 100.0);
            map.insert(u"progressText"_qs, u"进度："_qs + QString::number(*course.progress) + u'%');
        }
        list.append(map);
    }
    return list;
}

QString QuorelPageState::coursesSubtitle() const
{
    return u"共 "_qs + QString::number(m_session ? qsizetype(m_session->courses().size()) : 0) + u" 门课程"_qs;
}

QString QuorelPageState::activeCourseSubtitle() const
{
    return u"我的课程 · 章节 "_qs + QString::number(qsizetype(m_activeCourseSections.size()));
}

// No section or module is skipped or reordered, because openCourseModule uses the view's positions
// as indexes into m_activeCourseSections.
QVariantList QuorelPageState::activeCourseSectionsVariant() const
{
    QVariantList sections;
    for (const CourseContentSection &section : m_activeCourseSections) {
        QVariantList modules;
        for (const CourseModule &module : section.modules) {
            const ActivityIconSpec spec = quorel::activityIconSpec(quorel::activityKey(module.moduleName));
            const std::optional<Instant> due = quorel::moduleDueTime(module);
            modules.append(QVariantMap{
                {u"name"_qs, module.name},
                {u"label"_qs, quorel::activityLabel(module.moduleName)},
                {u"iconRole"_qs, spec.iconRole},
                {u"iconColor"_qs, QColor::fromRgba(spec.foreground)},
                {u"iconBackground"_qs, QColor::fromRgba(spec.background)},
                {u"dueBadge"_qs, due ? u"截止 "_qs + quorel::formatLocal(*due, u"yyyy-MM-dd HH:mm"_qs) : QString()},
            });
        }
        // The heading and the open state go by the section's own number, not its place in the
        // list: number 3 with 5 modules reads "第 3 节 · 5 个活动" and starts closed.
        sections.append(QVariantMap{
            {u"title"_qs, section.name},
            {u"subtitle"_qs, u"第 "_qs + QString::number(section.sectionNumber) + u" 节 · "_qs
                                 + QString::number(qsizetype(section.modules.size())) + u" 个活动"_qs},
            {u"initiallyOpen"_qs, section.sectionNumber == 0 || section.sectionNumber == 1},
            {u"modules"_qs, modules},
        });
    }
    return sections;
}

// Joins section and reload count, so section 2 with a count of 1 gives "2#1". The key changes on a
// switch of section and also when the same section is reloaded.
QString QuorelPageState::mirrorKey() const
{
    return QString::number(int(m_section)) + u'#' + QString::number(mirrorReloadCount(m_section));
}

void QuorelPageState::setSection(int section)
{
    // The number is checked before the cast, so m_section holds only values of the enum. Choosing
    // the current section again sends no signal.
    if (section < 0 || section >= kQuorelSectionCount || QuorelSection(section) == m_section)
        return;
    m_section = QuorelSection(section);
    Q_EMIT changed();
}

void QuorelPageState::refreshCurrentSection()
{
    switch (m_section) {
    case QuorelSection::dashboard:
        if (m_session)
            startDetached(m_session->refreshTimeline(), lcApp, "refreshTimeline");
        return;
    case QuorelSection::sitePagesBlogs:
    case QuorelSection::sitePagesBadges:
    case QuorelSection::sitePagesTags:
        reloadMirrorSection(int(m_section));
        return;
    // Nothing is reloaded for the announcements section.
    case QuorelSection::sitePagesAnnouncements:
        return;
    case QuorelSection::myCourses:
        startDetached(reloadActiveCourseTask(), lcApp, "reloadActiveCourseTask");
        return;
    }
}

// QML can wait on the returned task in the same way with or without a session.
QCoro::QmlTask QuorelPageState::refreshTimeline()
{
    return m_session ? loggingFailures(m_session->refreshTimeline(), lcApp, "refreshTimeline") : nothing();
}

QCoro::QmlTask QuorelPageState::refreshCourses()
{
    return m_session ? loggingFailures(m_session->refreshCourses(), lcApp, "refreshCourses") : nothing();
}

// The list and the view change first and the store is written afterwards, so the screen does not
// wait for storage. An unknown or unchanged value writes nothing.
void QuorelPageState::updateDateFilter(int filter)
{
    if (filter < 0 || filter >= kTimelineDateFilterCount || TimelineDateFilter(filter) == m_dateFilter)
        return;
    m_dateFilter = TimelineDateFilter(filter);
    rebuildTimeline();
    Q_EMIT changed();
    startDetached(persistDashboardPreferences(), lcApp, "persistDashboardPreferences");
}

void QuorelPageState::updateSortMode(int mode)
{
    if (mode < 0 || mode >= kTimelineSortModeCount || TimelineSortMode(mode) == m_sortMode)
        return;
    m_sortMode = TimelineSortMode(mode);
    rebuildTimeline();
    Q_EMIT changed();
    startDetached(persistDashboardPreferences(), lcApp, "persistDashboardPreferences");
}

// Gives nullptr when there is no source, when opening fails, and when the page was destroyed
// meanwhile. Callers rely on the last case: after their null check they use members without a
// guard of their own.
QCoro::Task<PreferenceStore *> QuorelPageState::preferenceStore()
{
    // A local copy, so the function outlives the page while the store is being opened.
    const PreferencesSource source = preferencesSource();
    if (!source)
        co_return nullptr;
    const Lifetime::Guard alive = m_lifetime.guard();
    PreferenceStore *store = nullptr;
    try {
        store = co_await source();
    } catch (...) {
        // A store that cannot be had leaves the choices on screen as they are.
        logCurrentFailure(lcStorage, QStringLiteral("opening the course choices store"), QtInfoMsg);
        co_return nullptr;
    }
    co_return alive ? store : nullptr;
}

// The two choices are restored independently: a name that is not recognised leaves that choice as
// it is. The members are set directly, since updateDateFilter and updateSortMode would write the
// values straight back.
QCoro::Task<> QuorelPageState::restoreDashboardPreferences()
{
    PreferenceStore *store = co_await preferenceStore();
    if (!store)
        co_return;
    const std::optional<TimelineDateFilter> filter =
        quorel::dateFilterFromName(store->getString(kDateFilterKey).value_or(QString()));
    const std::optional<TimelineSortMode> mode =
        quorel::sortModeFromName(store->getString(kSortModeKey).value_or(QString()));
    if (!filter && !mode)
        co_return;
    if (filter)
        m_dateFilter = *filter;
    if (mode)
        m_sortMode = *mode;
    rebuildTimeline();
    Q_EMIT changed();
}

// Both choices are written whichever one changed. They are read only after the store is open, so a
// change made during that wait is saved with its latest value.
QCoro::Task<> QuorelPageState::persistDashboardPreferences()
{
    PreferenceStore *store = co_await preferenceStore();
    if (!store)
        co_return;
    // A failed write leaves the choice on screen as it is.
    store->setString(kDateFilterKey, quorel::dateFilterName(m_dateFilter));
    store->setString(kSortModeKey, quorel::sortModeName(m_sortMode));
}

void QuorelPageState::setSitePagesExpanded(bool expanded)
{
    if (expanded == m_sitePagesExpanded)
        return;
    m_sitePagesExpanded = expanded;
    Q_EMIT changed();
}

// Expanding also selects the section and closes the inline course, which leads back to the course
// list. There is no early return for an unchanged value, so expanding again works as a way back.
// Collapsing changes neither section nor course. A load still running is dropped, as it finds no
// active course.
void QuorelPageState::setMyCoursesExpanded(bool expanded)
{
    m_myCoursesExpanded = expanded;
    if (expanded) {
        m_section = QuorelSection::myCourses;
        m_activeCourse.reset();
        m_activeCourseError.reset();
        m_activeCourseSections.clear();
        m_activeCourseLoading = false;
    }
    Q_EMIT changed();
}

bool QuorelPageState::isCourseHighlighted(qint64 courseId) const
{
    return m_section == QuorelSection::myCourses && m_activeCourse && m_activeCourse->id == courseId;
}

// An id that is not among the session's courses does nothing. The task takes its own copy of the
// course, because the session's list may change while the contents load.
void QuorelPageState::openCourseInline(qint64 courseId)
{
    if (!m_session)
        return;
    for (const CourseSummary &course : m_session->courses()) {
        if (course.id == courseId) {
            startDetached(openCourseInlineTask(course), lcApp, "openCourseInlineTask");
            return;
        }
    }
}

QCoro::Task<> QuorelPageState::openCourseInlineTask(CourseSummary course)
{
    m_section = QuorelSection::myCourses;
    // Read before the course is moved from on the next line.
    const qint64 id = course.id;
    m_activeCourse = std::move(course);
    m_activeCourseLoading = true;
    m_activeCourseError.reset();
    // Cleared before the view is notified, so the former course's sections never appear under the
    // new course's name.
    m_activeCourseSections.clear();
    Q_EMIT changed();
    co_await loadActiveCourseSections(id);
}

QCoro::QmlTask QuorelPageState::reloadActiveCourse()
{
    return loggingFailures(reloadActiveCourseTask(), lcApp, "reloadActiveCourseTask");
}

// With no course open, the section shows the course list, so that is what gets refreshed.
QCoro::Task<> QuorelPageState::reloadActiveCourseTask()
{
    if (!m_activeCourse) {
        if (m_session)
            co_await m_session->refreshCourses();
        co_return;
    }
    m_activeCourseLoading = true;
    m_activeCourseError.reset();
    m_activeCourseSections.clear();
    Q_EMIT changed();
    co_await loadActiveCourseSections(m_activeCourse->id);
}

// `courseId` marks which course this load belongs to. A result, an error or the end of loading is
// applied only while that course is still the active one.
QCoro::Task<> QuorelPageState::loadActiveCourseSections(qint64 courseId)
{
    const Lifetime::Guard alive = m_lifetime.guard();
    QPointer<AppSessionController> session = m_session;
    if (!session)
        co_return;
    // If course 12 is opened and then 15 before 12 has answered, the answer for 12 changes
    // nothing, and the loading state of 15 stays on. `alive` is tested first because
    // m_activeCourse belongs to the page.
    const auto isActive = [this, alive, courseId] { return alive && m_activeCourse && m_activeCourse->id == courseId; };
    bool failed = false;
    try {
        std::vector<CourseContentSection> sections = co_await session->loadCourseContents(courseId);
        if (!alive)
            co_return;
        if (isActive()) {
            m_activeCourseSections = std::move(sections);
            Q_EMIT changed();
        }
    } catch (...) {
        // Failures of a course the user has already left are logged too, though not shown.
        logCurrentFailure(lcCourse, QStringLiteral("loading the course sections"));
        failed = true;
    }
    // The failure's own text is not shown.
    if (failed && isActive()) {
        m_activeCourseError = kContentLoadFailed;
        Q_EMIT changed();
    }
    if (isActive()) {
        m_activeCourseLoading = false;
        Q_EMIT changed();
    }
}

// Sections that are not site pages are ignored. Raising the count changes mirrorKey when this
// section is the current one.
void QuorelPageState::reloadMirrorSection(int section)
{
    if (!quorel::isSitePage(QuorelSection(section)))
        return;
    m_mirrorReloadCounts[section] = mirrorReloadCount(QuorelSection(section)) + 1;
    Q_EMIT changed();
}

RootNavigator *QuorelPageState::navigator() const
{
    return RootNavigator::of(m_pageItem.data());
}

QString QuorelPageState::baseUrl() const
{
    return m_session ? m_session->moodleClient().baseUrl() : QString();
}

// A null route means the page could not be made; the wait then ends at once.
QCoro::Task<> QuorelPageState::waitForRoute(NavigatorRoute *route)
{
    if (route)
        co_await route->whenEnded();
}

void QuorelPageState::openTimelineEntry(int row)
{
    if (const TimelineItem *item = m_timeline->itemAt(row))
        startDetached(openTimelineDetail(*item), lcApp, "openTimelineDetail");
}

// The item is taken by value, since the model's row may be replaced while the pushed page is open.
QCoro::Task<> QuorelPageState::openTimelineDetail(TimelineItem item)
{
    RootNavigator *nav = navigator();
    if (!nav)
        co_return;
    co_await waitForRoute(
        course_page_routes::pushTimelineDetail(*nav, {.controller = m_session.data(), .item = std::move(item)}));
}

// Positions from the view are checked against the sections held now, as a reload may have emptied
// them. Course and module are passed on as copies, so a later reload does not disturb the opened
// page.
void QuorelPageState::openCourseModule(int sectionIndex, int moduleIndex)
{
    if (!m_activeCourse || sectionIndex < 0 || size_t(sectionIndex) >= m_activeCourseSections.size())
        return;
    const std::vector<CourseModule> &modules = m_activeCourseSections[size_t(sectionIndex)].modules;
    if (moduleIndex < 0 || size_t(moduleIndex) >= modules.size())
        return;
    startDetached(openModule(*m_activeCourse, modules[size_t(moduleIndex)]), lcApp, "openModule");
}

// The module's type picks the page, in this order: folders get the folder page; assignments,
// forums and mediasite modules the activity detail page; the rest the embedded browser. A "quiz"
// therefore opens in the browser without file actions, a "resource" with them.
QCoro::Task<> QuorelPageState::openModule(CourseSummary course, CourseModule module)
{
    RootNavigator *nav = navigator();
    if (!nav)
        co_return;
    const QString type = module.moduleName.toLower();
    if (type.contains(u"folder")) {
        co_await waitForRoute(
            course_page_routes::pushFolderDetail(*nav, {m_session.data(), std::move(course), std::move(module)}));
        co_return;
    }
    if (module.isAssignment() || type.contains(u"forum") || type.contains(u"mediasite")) {
        co_await openTimelineDetail(quorel::moduleTimelineItem(course, module));
        co_return;
    }
    // This one test both turns on the file actions and supplies their file address; for other
    // types the address stays empty.
    const bool resource = type.contains(u"resource");
    co_await waitForRoute(course_page_routes::pushWebMirror(
        *nav, m_session.data(), module.name, course_site_urls::moduleViewUrl(module), resource,
        resource ? course_site_urls::resourceActionUrl(module, baseUrl()) : QString()));
}

// Uses the same detail page as a timeline row, with an item built from the site's base URL instead
// of one taken from the list.
void QuorelPageState::openSiteAnnouncementForum()
{
    startDetached(openTimelineDetail(quorel::siteAnnouncementItem(baseUrl())), lcApp, "openTimelineDetail");
}

} // namespace velmira
