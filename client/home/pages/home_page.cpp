/*
 * Works out what the home tab shows and opens the pages its tiles lead to. HomeRules keeps no
 * state: it turns a view of the session, a time and the theme tokens into labels, cards and
 * measures. HomePageState holds the controllers and the page's time, m_now, and runs those rules
 * again when a property is read, so the changed signal is what brings new values to QML. start()
 * must run once the initial properties are set, which componentComplete() ensures; it begins the
 * 30-second tick and the first timetable check. Both test a guard of m_lifetime after waiting,
 * before they touch the object.
 */
#include "home/pages/home_page.h"

#include "config/app_config.h"
#include "core/detached_task.h"
#include "core/format_error.h"
#include "core/logging.h"
#include "study/models/study_history_summaries.h"
#include "user/pages/student_ecard_page.h"
#include "platform/text_scale.h"
#include "services/official_url_policy.h"
#include "study/services/study_window_manager.h"
#include "course_site/pages/course_page_routes.h"
#include "theme/course_color_palette.h"
#include "widgets/after_frame.h"
#include "widgets/root_navigator.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QTimeZone>

#include <algorithm>
#include <chrono>

namespace velmira {

namespace {

// Unit lengths in seconds, to match what secondsBetween() returns.
constexpr qint64 kMinute = 60;
constexpr qint64 kHour = 3600;
constexpr qint64 kDay = 86400;

// Signed and cut towards zero: 1.9 seconds gives 1, and the result is negative when `to` lies
// before `from`. deadlineStatusLabel() relies on that sign for overdue items.
qint64 secondsBetween(Instant from, Instant to)
{
    return (to.micros() - from.micros()) / 1000000;
}

// Looks the zone up on every call, so a device that changes zone gets the new local time at the
// next read.
QDateTime deviceTime(Instant instant)
{
    return QDateTime::fromMSecsSinceEpoch(instant.millis(), QTimeZone::systemTimeZone());
}

// The bounds keep a label sensible when the division cuts to zero: 40 seconds left is 0 whole
// minutes and is shown as 1. `low` must not exceed `high`, or std::clamp is undefined.
QString clampedCount(qint64 value, qint64 low, qint64 high, const QString &unit)
{
    return QString::number(std::clamp(value, low, high)) + unit;
}

// The origin of a base-URL setting followed by "/": the system's root page.
QString rootPageOf(const QString &baseUrl)
{
    return OfficialUrlPolicy::originOf(QUrl(baseUrl)) + u'/';
}

// The settings are checked where they are read; a bad one leaves its page to
// show the refusal.
QString settingOrEmpty(QString (*read)())
{
    try {
        return read();
    } catch (const FormatError &) {
        // Other exception types pass through to the caller. quickActions() tests the portal and
        // MIS values for empty before it builds a root page from them.
        return QString();
    }
}

// Pages are named by resource path and loaded when pushPage() builds a component from one, so a
// wrong path shows up at the tap and not at compile time.
const QString kOfficialWebPage = QStringLiteral("qrc:/qt-project.org/imports/Velmira/Web/pages/OfficialWebPage.qml");
const QString kCampusWallPage =
    QStringLiteral("qrc:/qt-project.org/imports/Velmira/Web/pages/RoririCampusWallPage.qml");
const QString kAcademicCalendarPage =
    QStringLiteral("qrc:/qt-project.org/imports/Velmira/AcademicCalendar/pages/AcademicCalendarPage.qml");
const QString kStudentEcardPage = QStringLiteral("qrc:/qt-project.org/imports/Velmira/User/pages/StudentEcardPage.qml");
const QString kCampusDirectoryPage =
    QStringLiteral("qrc:/qt-project.org/imports/Velmira/Campus/pages/CampusDirectoryPage.qml");
const QString kCampusNavigationPage =
    QStringLiteral("qrc:/qt-project.org/imports/Velmira/Campus/pages/CampusNavigationPage.qml");

} // namespace

// The keys are the names QML reads, so renaming one here breaks its binding without a compile
// error. The accent is wrapped in a QColor, alpha included, because a bare QRgb would reach QML as
// a plain integer.
QVariantMap HomeOverviewCard::toVariant() const
{
    return {{QStringLiteral("key"), key},
            {QStringLiteral("label"), label},
            {QStringLiteral("statusText"), statusText},
            {QStringLiteral("subtitle"), subtitle},
            {QStringLiteral("title"), title},
            {QStringLiteral("timeText"), timeText},
            {QStringLiteral("icon"), icon},
            {QStringLiteral("tone"), tone},
            {QStringLiteral("accent"), QColor::fromRgba(accent)},
            {QStringLiteral("tappable"), tappable},
            {QStringLiteral("hint"), hint}};
}

// ---- Rules ------------------------------------------------------------------------

QString HomeRules::todayLabel(Instant now)
{
    const QDate date = deviceTime(now).date();
    return QStringLiteral("%1月%2日 %3").arg(date.month()).arg(date.day()).arg(zuviWeekdayName(date.dayOfWeek()));
}

// Picks the largest unit that fits and drops the rest: 90000 seconds (25 hours) gives "1 天", 7199
// gives "1 小时", and 30 gives "1 分钟" through the lower bound.
QString HomeRules::compactDuration(qint64 seconds)
{
    seconds = std::max<qint64>(seconds, 0);
    if (seconds >= kDay)
        return QString::number(seconds / kDay) + QStringLiteral(" 天");
    if (seconds >= kHour)
        return QString::number(seconds / kHour) + QStringLiteral(" 小时");
    return clampedCount(seconds / kMinute, 1, 59, QStringLiteral(" 分钟"));
}

QString HomeRules::courseStatusLabel(const HomeCourseOccurrence &occurrence, Instant now)
{
    // The phase was settled when the occurrence was found; this only words it. `now` should
    // therefore be the time used for that search, or the phase and the minutes can disagree.
    switch (occurrence.phase) {
    case HomeCoursePhase::inProgress: return QStringLiteral("正在上课");
    case HomeCoursePhase::within30Minutes:
        return clampedCount(secondsBetween(now, occurrence.startsAt) / kMinute, 1, 30, QStringLiteral(" 分钟后"));
    case HomeCoursePhase::laterToday: return QStringLiteral("今天稍后");
    case HomeCoursePhase::future: break;
    }
    // Compares calendar dates on campus, not 24-hour spans: at 23:00 on Monday, a class at 08:00
    // on Tuesday is "明天". Later dates get a bare weekday name, so a class more than a week ahead
    // reads like a nearer one.
    const QDate start = occurrence.campusStartsAt().date();
    if (start == zuviCampusDate(now).addDays(1))
        return QStringLiteral("明天");
    return zuviWeekdayName(start.dayOfWeek());
}

QString HomeRules::deadlineStatusLabel(const HomeDeadline &deadline, Instant now)
{
    // Negative once the deadline has passed, hence the negation in the overdue case: due two hours
    // ago gives -7200, and compactDuration(7200) yields "2 小时".
    const qint64 left = secondsBetween(now, deadline.dueAt);
    switch (deadline.phase) {
    case HomeDeadlinePhase::overdue: return QStringLiteral("已逾期 ") + compactDuration(-left);
    case HomeDeadlinePhase::within1Hour:
        // The counts in these three cases are rounded down, so the label understates the time
        // left: 2.5 days is 216000 / 86400 = 2 days. The lower bound of 1 keeps the last moments
        // from reading as 0.
        return QStringLiteral("仅剩 ") + clampedCount(left / kMinute, 1, 60, QStringLiteral(" 分钟"));
    case HomeDeadlinePhase::within24Hours:
        return QStringLiteral("仅剩 ") + clampedCount(left / kHour, 1, 24, QStringLiteral(" 小时"));
    case HomeDeadlinePhase::within3Days:
        return QStringLiteral("剩余 ") + clampedCount(left / kDay, 1, 3, QStringLiteral(" 天"));
    case HomeDeadlinePhase::future: break;
    }
    // Here the unit is not fixed by the phase, so compactDuration() chooses it.
    return QStringLiteral("剩余 ") + compactDuration(left);
}

// The returned names are also the keys toneColor() compares with, so a new tone needs a branch
// there too.
QString HomeRules::courseTone(HomeCoursePhase phase)
{
    switch (phase) {
    case HomeCoursePhase::inProgress: return QStringLiteral("success");
    case HomeCoursePhase::within30Minutes: return QStringLiteral("warning");
    case HomeCoursePhase::laterToday: return QStringLiteral("info");
    case HomeCoursePhase::future: break;
    }
    return QStringLiteral("neutral");
}

// A distant deadline is "info", whereas a distant class is "neutral"; the two cards therefore take
// different accent colours for their future phase.
QString HomeRules::deadlineTone(HomeDeadlinePhase phase)
{
    switch (phase) {
    case HomeDeadlinePhase::overdue:
    case HomeDeadlinePhase::within1Hour: return QStringLiteral("danger");
    case HomeDeadlinePhase::within24Hours:
    case HomeDeadlinePhase::within3Days: return QStringLiteral("warning");
    case HomeDeadlinePhase::future: break;
    }
    return QStringLiteral("info");
}

// An unknown or misspelt tone falls through to the brand colour, just like "neutral", with no
// warning.
QRgb HomeRules::toneColor(const QString &tone, const ZuviThemeExtension &tokens)
{
    if (tone == u"success")
        return tokens.success;
    if (tone == u"warning")
        return tokens.warning;
    if (tone == u"danger")
        return tokens.danger;
    if (tone == u"info")
        return tokens.info;
    return tokens.brand;
}

QString HomeRules::activityLabel(const TimelineItem &item)
{
    // Trimmed before the test, so a name made of blanks counts as missing and the next choice is
    // tried.
    const QString module = item.moduleName.trimmed();
    if (!module.isEmpty())
        return module;
    const QString type = item.activityType.trimmed();
    if (!type.isEmpty())
        return type;
    return QStringLiteral("Quorel 待办事项");
}

// The view borrows its data: the timetable is a raw pointer and the timeline a span, and neither
// keeps the session's data alive. Build it for one computation and don't store it. A null session
// gives the defaults, which the cards show as signed out.
HomeRules::SessionView HomeRules::viewOf(const AppSessionController *session)
{
    SessionView view;
    if (!session)
        return view;
    view.loggedIn = session->isLoggedIn();
    view.loadingTimetable = session->isLoadingTimetable();
    view.loadingTimeline = session->isLoadingTimeline();
    view.timetableFailed = session->timetableErrorMessage().has_value();
    view.timetable = session->timetable() ? &*session->timetable() : nullptr;
    view.timeline = session->timeline();
    return view;
}

// A found class fills the card and returns early; the lines after that build the placeholder. A
// timetable already loaded thus keeps its class on the card during a reload. The card is tappable
// in both cases, because it opens the full timetable and not one class.
HomeOverviewCard HomeRules::courseCard(const SessionView &session, Instant now, const ZuviThemeExtension &tokens)
{
    HomeOverviewCard card;
    card.key = QStringLiteral("home-next-course-card");
    card.label = QStringLiteral("下一节课");
    card.tappable = true;
    card.hint = QStringLiteral("打开完整课表");
    const std::optional<HomeCourseOccurrence> next = findNextCourseOccurrence(session.timetable, now);
    if (next) {
        card.title = next->course.name;
        card.subtitle = next->meeting.room.isEmpty() ? QStringLiteral("教室待确认") : next->meeting.room;
        card.statusText = courseStatusLabel(*next, now);
        const ZuviCampusDateTime start = next->campusStartsAt();
        const ZuviCampusDateTime end = next->campusEndsAt();
        // Campus time, padded to two digits: a class from 8:05 to 9:40 reads "08:05 - 09:40",
        // whatever zone the device is in.
        card.timeText = QStringLiteral("%1:%2 - %3:%4")
                            .arg(start.hour(), 2, 10, QLatin1Char('0'))
                            .arg(start.minute(), 2, 10, QLatin1Char('0'))
                            .arg(end.hour(), 2, 10, QLatin1Char('0'))
                            .arg(end.minute(), 2, 10, QLatin1Char('0'));
        card.icon = next->phase == HomeCoursePhase::inProgress ? QStringLiteral("home_class_live")
                                                               : QStringLiteral("home_class");
        card.tone = courseTone(next->phase);
        // The accent comes from the course's own palette colour, not from the tone. The timetable
        // is dereferenced unchecked, which relies on findNextCourseOccurrence() finding nothing
        // when there is no timetable.
        card.accent = CourseColorPalette::colorForCourse(next->course, *session.timetable, tokens);
        return card;
    }
    // Loading is tested before the sign-in state, so "暂无后续课程" appears only when a signed-in
    // session has no timetable load running.
    card.title = session.loadingTimetable ? QStringLiteral("正在同步课表…")
                 : session.loggedIn       ? QStringLiteral("暂无后续课程")
                                          : QStringLiteral("登录后查看下一门课");
    card.subtitle = session.timetableFailed ? QStringLiteral("同步失败") : QStringLiteral("--");
    card.statusText = session.loadingTimetable ? QStringLiteral("同步中") : QStringLiteral("下一门课");
    card.timeText = QStringLiteral("--:--");
    card.icon = QStringLiteral("home_class");
    card.tone = QStringLiteral("neutral");
    card.accent = toneColor(card.tone, tokens);
    return card;
}

// Both branches set the tone first and share the accent line at the end. `tappable` keeps its
// default of false in the placeholder, where openDeadline() would find nothing to open.
HomeOverviewCard HomeRules::deadlineCard(const SessionView &session, Instant now, const ZuviThemeExtension &tokens)
{
    HomeOverviewCard card;
    card.key = QStringLiteral("home-recent-task-card");
    card.label = QStringLiteral("Quorel");
    card.hint = QStringLiteral("打开作业详情和提交入口");
    const std::optional<HomeDeadline> deadline = findRelevantDeadline(session.timeline, now);
    if (deadline) {
        card.title = deadline->item.name;
        card.subtitle = deadline->item.courseName.isEmpty() ? activityLabel(deadline->item) : deadline->item.courseName;
        card.statusText = deadlineStatusLabel(*deadline, now);
        // Deadlines are shown in the device's zone, unlike class times, which follow the campus
        // clock.
        card.timeText = deviceTime(deadline->dueAt).toString(QStringLiteral("M月d日 HH:mm"));
        card.icon = deadline->phase == HomeDeadlinePhase::overdue ? QStringLiteral("home_overdue")
                                                                  : QStringLiteral("deadline");
        card.tone = deadlineTone(deadline->phase);
        card.tappable = true;
    } else {
        card.title = session.loadingTimeline ? QStringLiteral("正在同步 DDL…")
                     : session.loggedIn      ? QStringLiteral("暂无待办 DDL")
                                             : QStringLiteral("登录后查看下一个 DDL");
        card.subtitle = QStringLiteral("--");
        card.statusText = session.loadingTimeline ? QStringLiteral("同步中") : QStringLiteral("下一个 DDL");
        card.timeText = QStringLiteral("--:--");
        card.icon = QStringLiteral("deadline");
        card.tone = QStringLiteral("neutral");
    }
    card.accent = toneColor(card.tone, tokens);
    return card;
}

// The label also serves as the identity of a tile: key() is built from it and openQuickAction()
// searches by it. Labels must stay unique, as the search stops at the first match. The order here
// is the order in which QML receives the tiles.
QList<HomeQuickAction> HomeRules::quickActions(bool withEcard)
{
    using Opens = HomeQuickAction::Opens;
    // The readers are passed as functions, not called here, so that a FormatError is thrown inside
    // the try block of settingOrEmpty().
    const QString portal = settingOrEmpty(&AppConfig::zuviPortalBaseUrl);
    const QString mis = settingOrEmpty(&AppConfig::zuviMisBaseUrl);
    const QString website = settingOrEmpty(&AppConfig::zuviWebsiteBaseUrl);
    QList<HomeQuickAction> actions{
        {QStringLiteral("政教信息"), QStringLiteral("home_directory"), true, Opens::campusDirectory, {}, {}},
        {QStringLiteral("统一门户"), QStringLiteral("home_portal"), false, Opens::officialPage,
         QStringLiteral("统一门户"), portal.isEmpty() ? QString() : rootPageOf(portal)},
        {QStringLiteral("Quorel"), QStringLiteral("quorel_my_courses"), false, Opens::quorelTab, {}, {}},
        {QStringLiteral("校园导航"), QStringLiteral("home_navigation"), false, Opens::campusNavigation, {}, {}},
        {QStringLiteral("官方地图"), QStringLiteral("map"), false, Opens::officialPage,
         QStringLiteral("官方校园地图"), website + QStringLiteral("/campus_life/Campus_Map.htm")},
        {QStringLiteral("MIS 教务"), QStringLiteral("home_mis"), false, Opens::officialPage,
         QStringLiteral("MIS 教务系统"), mis.isEmpty() ? QString() : rootPageOf(mis)},
        {QStringLiteral("公开目录"), QStringLiteral("web"), false, Opens::officialPage,
         QStringLiteral("学校公开目录"), website + QStringLiteral("/en/about_us/contact_us.htm")},
        {QStringLiteral("校历"), QStringLiteral("home_calendar"), false, Opens::academicCalendar, {}, {}},
        {QStringLiteral("请假申请"), QStringLiteral("home_leave"), false, Opens::officialPage,
         QStringLiteral("请假申请"), AppConfig::zuviLeaveApplicationUrl()},
    };
    if (withEcard)
        actions.append({QStringLiteral("eCard"), QStringLiteral("home_ecard"), false, Opens::ecard, {}, {}});
    // Added after the optional eCard so that this tile stays last on platforms with and without
    // it.
    actions.append({QStringLiteral("vu校园墙"), QStringLiteral("home_wall"), false, Opens::campusWall, {}, {}});
    return actions;
}

double HomeRules::sideInset(ZuviWindowClass windowClass)
{
    switch (windowClass) {
    case ZuviWindowClass::compact: return 16;
    case ZuviWindowClass::medium: return 24;
    case ZuviWindowClass::expanded: break;
    }
    return 32;
}

double HomeRules::topInset(ZuviWindowClass windowClass)
{
    return windowClass == ZuviWindowClass::compact ? 12 : 24;
}

// Grows by 200 per unit of scale above 1 and has no upper limit, unlike the study panel: 1.5 gives
// 276 + 100 = 376. Scales below 1 keep 276.
double HomeRules::overviewRowHeight(double textScale)
{
    return 276 + 200 * std::max(textScale - 1, 0.0);
}

// Takes the 8-wide gaps between columns off before dividing: 760 has 4 columns and 3 gaps, so (760
// - 24) / 4 = 184, while 400 has 2 columns and gives 196. The lower bound matters before layout,
// when a width of 0 would give -4.
double HomeRules::quickAccessTileWidth(double innerWidth)
{
    const int columns = quickAccessColumns(innerWidth);
    return std::max(0.0, (innerWidth - (columns - 1) * 8) / columns);
}

namespace {

// Shared by the three study measures, so that the panel, its heading and its rows stop growing at
// the same scale.
double clampedScale(double textScale)
{
    return std::clamp(textScale, 1.0, 2.0);
}

} // namespace

// Runs from 164 to 264; a scale of 1.5 gives 164 + 50 = 214.
double HomeRules::studyPanelHeight(double textScale)
{
    return 164 + 100 * (clampedScale(textScale) - 1);
}

double HomeRules::studyHeadingHeight(double textScale)
{
    return 40 + 16 * (clampedScale(textScale) - 1);
}

// Runs from 56 to 80 over the same range of scales.
double HomeRules::studyActivityRowHeight(double textScale)
{
    return 56 + 24 * (clampedScale(textScale) - 1);
}

// Builds two independent lists from one history, so a conversation can appear both as a document
// and as an activity. An empty history leaves the activities empty.
HomeStudyPanel HomeRules::studyPanel(const QList<AssistantConversation> &history, Instant documentsNow, Instant now)
{
    HomeStudyPanel panel;
    const QList<AssistantConversation> recent = recentStudyDocuments(history);
    panel.documentCount = int(recent.size());
    for (const AssistantConversation &conversation : recent) {
        panel.documents.append({conversation.studyDocument ? conversation.studyDocument->title : conversation.title,
                                studyRelativeTime(conversation.updatedAt, documentsNow), conversation.studyDocument});
    }
    // Sorts a copy, since the history is the caller's. The stable sort keeps conversations with
    // equal update times in history order, so rows don't swap places between two reads.
    QList<AssistantConversation> latest = history;
    std::stable_sort(latest.begin(), latest.end(), [](const AssistantConversation &a, const AssistantConversation &b) {
        return a.updatedAt > b.updatedAt;
    });
    // Takes the two newest; the bound also covers a history with one entry or none.
    for (qsizetype i = 0; i < std::min<qsizetype>(latest.size(), 2); ++i) {
        panel.activities.append({studyConversationDisplayTitle(latest[i]), studyRelativeTime(latest[i].updatedAt, now),
                                 latest[i].studyDocument});
    }
    return panel;
}

// ---- Page state -------------------------------------------------------------------

HomePageState::HomePageState(QObject *parent) : QObject(parent) {}

// The lifetime ends first, so a suspended tick() or a waiting timetable check finds its guard
// false and leaves the object alone. The connections are cut here, while the members still exist.
HomePageState::~HomePageState()
{
    m_lifetime.end();
    QObject::disconnect(m_sessionConnection);
    QObject::disconnect(m_assistantConnection);
}

void HomePageState::setSession(AppSessionController *session)
{
    if (m_session == session)
        return;
    // Harmless on the first call: disconnecting an empty connection handle does nothing.
    QObject::disconnect(m_sessionConnection);
    m_session = session;
    if (session)
        m_sessionConnection = connect(session, &AppSessionController::changed, this, &HomePageState::onSessionChanged);
    // Forgets the account, so the new session may load its timetable even if it has the same user
    // name as the old one.
    m_requestedAccount.reset();
    Q_EMIT sessionChanged();
    Q_EMIT changed();
    // Before start() no check is needed here, because start() schedules one itself.
    if (m_started)
        scheduleTimetableCheck();
}

void HomePageState::setEnvironment(ShellEnvironment *environment)
{
    if (m_environment == environment)
        return;
    m_environment = environment;
    // Gives bindings read before start() a time from the right clock. Once started, the tick takes
    // over and m_now changes at its next round.
    if (!m_started)
        m_now = ShellEnvironment::orSystem(environment).clock().now();
    Q_EMIT sessionChanged();
}

void HomePageState::setAssistantController(AiAssistantController *controller)
{
    if (m_assistant == controller)
        return;
    QObject::disconnect(m_assistantConnection);
    m_assistant = controller;
    if (controller) {
        // Forwards signal to signal, so a change in the conversations makes QML read the study
        // panel again.
        m_assistantConnection = connect(controller, &AiAssistantController::changed, this, &HomePageState::changed);
        // Loads the signed-in owner's conversations; the controller reports
        // its own failures.
        startDetached(controller->initialize(), lcApp, "initialize");
    }
    Q_EMIT assistantControllerChanged();
    Q_EMIT changed();
}

void HomePageState::setPageItem(QQuickItem *item)
{
    if (m_pageItem == item)
        return;
    m_pageItem = item;
    Q_EMIT changed();
}

void HomePageState::setTokens(ZuviTokens *tokens)
{
    if (m_tokens == tokens)
        return;
    m_tokens = tokens;
    Q_EMIT changed();
}

void HomePageState::setPageWidth(double width)
{
    if (m_pageWidth == width)
        return;
    m_pageWidth = width;
    Q_EMIT changed();
}

void HomePageState::start()
{
    // A second call would leave two tick loops running side by side.
    if (m_started)
        return;
    m_started = true;
    // Read again even if setEnvironment() already did so, since time may have passed and an
    // environment may not have been set at all.
    m_now = ShellEnvironment::orSystem(m_environment).clock().now();
    startDetached(tick(), lcApp, "tick");
    scheduleTimetableCheck();
    Q_EMIT changed();
}

// Moves the cards along when the session itself is silent, for example from "1 分钟后" to "正在上课". The
// guard is a local of the coroutine, so it can still be tested after the object is gone.
QCoro::Task<> HomePageState::tick()
{
    const Lifetime::Guard alive = m_lifetime.guard();
    while (alive) {
        // Fetched anew in each round, so a replaced environment takes effect once the current
        // delay is over.
        Clock &clock = ShellEnvironment::orSystem(m_environment).clock();
        co_await clock.delay(std::chrono::seconds(kTickSeconds));
        // The object may have been destroyed during the delay, so this test must come before m_now
        // is touched.
        if (!alive)
            co_return;
        m_now = ShellEnvironment::orSystem(m_environment).clock().now();
        Q_EMIT changed();
    }
}

// Signing out clears the remembered account, so signing in again under the same name starts a
// fresh load.
void HomePageState::onSessionChanged()
{
    if (m_session && m_session->isLoggedIn())
        scheduleTimetableCheck();
    else
        m_requestedAccount.reset();
    Q_EMIT changed();
}

// Merges a burst of changed signals into one check: while one is waiting, further calls return at
// once.
void HomePageState::scheduleTimetableCheck()
{
    if (m_checkScheduled)
        return;
    m_checkScheduled = true;
    HomePageState *const self = this;
    const Lifetime::Guard alive = m_lifetime.guard();
    // Captures the guard by value next to the raw pointer; `self` may be used only after the guard
    // has been tested.
    auto run = [self, alive] {
        if (!alive)
            return;
        // Cleared before the check runs, so that a change signalled during the check can schedule
        // the next one.
        self->m_checkScheduled = false;
        self->runTimetableCheck();
    };
    // With a page item the check waits for a frame; without one it goes through the event loop.
    // Either way it does not run inside the signal handler that asked for it.
    if (m_pageItem)
        runAfterFrame(m_pageItem, run);
    else
        QMetaObject::invokeMethod(this, run, Qt::QueuedConnection);
}

void HomePageState::runTimetableCheck()
{
    AppSessionController *session = m_session.data();
    if (!session || !session->isLoggedIn() || session->userName().isEmpty() || session->timetable()
        || session->isLoadingTimetable())
        return;
    // One automatic load per account. Without this, a failed load that signals a change would lead
    // to another check and another load, over and over. An empty optional equals no name, so the
    // first check passes.
    if (m_requestedAccount == session->userName())
        return;
    // Recorded before the load starts, so changes signalled while it is starting already find the
    // account marked.
    m_requestedAccount = session->userName();
    ++m_timetableLoadsStarted;
    startDetached(session->refreshTimetable(), lcApp, "refreshTimetable");
}

// Read from the provider on each call and not stored, so a new scale reaches the height bindings
// at the next changed signal.
double HomePageState::textScale() const
{
    return TextScaleProvider::current().factor();
}

QString HomePageState::windowClassName() const
{
    switch (windowClassValue()) {
    case ZuviWindowClass::compact: return QStringLiteral("compact");
    case ZuviWindowClass::medium: return QStringLiteral("medium");
    case ZuviWindowClass::expanded: break;
    }
    return QStringLiteral("expanded");
}

bool HomePageState::busy() const
{
    return m_session && (m_session->isLoadingTimeline() || m_session->isLoadingTimetable());
}

// Month and day are padded here, unlike in todayLabel(): 6 September gives "09" and "06".
QVariantMap HomePageState::datePanel() const
{
    const QDateTime local = deviceTime(m_now);
    return {{QStringLiteral("month"), local.toString(QStringLiteral("MM"))},
            {QStringLiteral("day"), local.toString(QStringLiteral("dd"))},
            {QStringLiteral("weekday"), zuviWeekdayName(local.date().dayOfWeek())},
            {QStringLiteral("year"), local.toString(QStringLiteral("yyyy"))}};
}

namespace {

// Returns a reference into the tokens object, so use it within the same call. Without tokens the
// light theme stands in.
const ZuviThemeExtension &tokenValues(const ZuviTokens *tokens)
{
    return tokens ? tokens->value() : ZuviTokens::lightDefault()->value();
}

} // namespace

// The borrowed view is a temporary that lives until the end of this expression, so it cannot
// outlast the session data it points to.
HomeOverviewCard HomePageState::courseCard() const
{
    return HomeRules::courseCard(HomeRules::viewOf(m_session), m_now, tokenValues(m_tokens));
}

HomeOverviewCard HomePageState::deadlineCard() const
{
    return HomeRules::deadlineCard(HomeRules::viewOf(m_session), m_now, tokenValues(m_tokens));
}

QList<HomeQuickAction> HomePageState::quickActions() const
{
    return HomeRules::quickActions(StudentEcardPage::supportsPlatform(StudentEcardPage::currentPlatform()));
}

// The QML property is declared CONSTANT, so bindings don't read this list again after a change of
// settings. The target and address are left out; a tap sends back the label.
QVariantList HomePageState::quickActionsVariant() const
{
    QVariantList list;
    for (const HomeQuickAction &action : quickActions()) {
        list.append(QVariantMap{{QStringLiteral("label"), action.label},
                                {QStringLiteral("key"), action.key()},
                                {QStringLiteral("icon"), action.icon},
                                {QStringLiteral("emphasised"), action.emphasised}});
    }
    return list;
}

HomeStudyPanel HomePageState::studyPanel() const
{
    const QList<AssistantConversation> history =
        m_assistant ? m_assistant->studyConversationHistory() : QList<AssistantConversation>();
    return HomeRules::studyPanel(history, ShellEnvironment::orSystem(m_environment).clock().now(), m_now);
}

// Leaves out the documents themselves. QML returns a position in `documents`, and
// openStudyDocument() looks the document up again.
QVariantMap HomePageState::studyPanelVariant() const
{
    const HomeStudyPanel panel = studyPanel();
    auto entries = [](const QList<HomeStudyEntry> &list) {
        QVariantList out;
        for (const HomeStudyEntry &entry : list)
            out.append(QVariantMap{{QStringLiteral("title"), entry.title}, {QStringLiteral("time"), entry.time}});
        return out;
    };
    return {{QStringLiteral("count"), panel.documentCount},
            {QStringLiteral("documents"), entries(panel.documents)},
            {QStringLiteral("activities"), entries(panel.activities)}};
}

// Returns the new page, or null if there is no navigator or the page could not be created.
QQuickItem *HomePageState::pushPage(const QString &qmlUrl, const QVariantMap &properties, const QString &routeName)
{
    RootNavigator *navigator = m_pageItem ? RootNavigator::of(m_pageItem) : nullptr;
    QQmlEngine *engine = navigator ? qmlEngine(navigator) : nullptr;
    if (!engine)
        return nullptr;
    // The navigator is a temporary parent, so the component has an owner until its page exists.
    auto *component = new QQmlComponent(engine, QUrl(qmlUrl), navigator);
    NavigatorRoute *route = navigator->push(component, properties, routeName);
    if (!route || !route->page()) {
        if (component->isError())
            qCWarning(lcApp, "velmira: %s", qPrintable(component->errorString()));
        // Removed at once, since it would otherwise stay with the navigator after each failed
        // attempt.
        delete component;
        return nullptr;
    }
    // From here the component is destroyed together with the page made from it.
    component->setParent(route->page());
    return route->page();
}

// Repeats the card's search with the same m_now instead of remembering a result, so the tap opens
// the item the current session data gives for the card. It does nothing without a deadline or a
// navigator.
void HomePageState::openDeadline()
{
    const std::optional<HomeDeadline> deadline = findRelevantDeadline(
        m_session ? std::span<const TimelineItem>(m_session->timeline()) : std::span<const TimelineItem>(), m_now);
    RootNavigator *navigator = m_pageItem ? RootNavigator::of(m_pageItem) : nullptr;
    if (!deadline || !navigator)
        return;
    course_page_routes::pushTimelineDetail(*navigator, {.controller = m_session.data(), .item = deadline->item});
}

void HomePageState::openQuickAction(const QString &label)
{
    using Opens = HomeQuickAction::Opens;
    // Rebuilt for the tap, so addresses come from the settings as they are now. A label that
    // matches no tile is ignored.
    const QList<HomeQuickAction> actions = quickActions();
    const auto action = std::find_if(actions.begin(), actions.end(),
                                     [&label](const HomeQuickAction &entry) { return entry.label == label; });
    if (action == actions.end())
        return;
    const QVariant session = QVariant::fromValue(m_session.data());
    switch (action->opens) {
    case Opens::quorelTab: Q_EMIT quorelRequested(); return;
    case Opens::officialPage:
        pushPage(kOfficialWebPage,
                 {{QStringLiteral("title"), action->pageTitle},
                  {QStringLiteral("url"), action->pageUrl},
                  {QStringLiteral("sessionController"), session}},
                 QStringLiteral("OfficialWebPage"));
        return;
    case Opens::campusDirectory:
        pushPage(kCampusDirectoryPage, {{QStringLiteral("session"), session}}, QStringLiteral("CampusDirectoryPage"));
        return;
    case Opens::campusNavigation: {
        // Without a session or a user name, the page gets "local" as its owner.
        const QString account = m_session ? m_session->userName() : QString();
        pushPage(kCampusNavigationPage,
                 {{QStringLiteral("initialQuery"), QString()},
                  {QStringLiteral("ownerId"), account.isEmpty() ? QStringLiteral("local") : account},
                  {QStringLiteral("environment"), QVariant::fromValue(m_environment.data())}},
                 QStringLiteral("CampusNavigationPage"));
        return;
    }
    case Opens::academicCalendar: pushPage(kAcademicCalendarPage, {}, QStringLiteral("AcademicCalendarPage")); return;
    // The page is known here just as a QQuickItem, so its signal is connected by name at run time.
    // After a failed push there is nothing to connect.
    case Opens::ecard:
        // The e-card's signed-out view offers the user tab.
        if (QQuickItem *page = pushPage(kStudentEcardPage, {{QStringLiteral("session"), session}},
                                        QStringLiteral("StudentEcardPage")))
            connect(page, SIGNAL(openUserRequested()), this, SIGNAL(userRequested()));
        return;
    case Opens::campusWall: pushPage(kCampusWallPage, {}, QStringLiteral("RoririCampusWallPage")); return;
    }
}

void HomePageState::openStudyDocument(int index)
{
    // The panel is rebuilt, so the index refers to the current list and not to the one drawn. An
    // index out of range, or an entry without a document, does nothing.
    const HomeStudyPanel panel = studyPanel();
    if (index < 0 || index >= panel.documents.size() || !panel.documents[index].document)
        return;
    // Started without waiting; a failure to open the window is shown nowhere.
    startDetached(StudyWindowManager::open(*panel.documents[index].document,
                                         ShellEnvironment::orSystem(m_environment).windows()), lcApp, "open");
}

// Wraps the coroutine in a type QML can wait on.
QCoro::QmlTask HomePageState::refresh()
{
    return refreshTask();
}

QCoro::Task<> HomePageState::refreshTask()
{
    // Copied into the coroutine, which uses no member once it has suspended, so the page may be
    // destroyed while the reloads run.
    const QPointer<AppSessionController> session = m_session;
    if (!session || !session->isLoggedIn()) {
        Q_EMIT userRequested();
        co_return;
    }
    // Both start before either is awaited; the session never fails either.
    QCoro::Task<> timeline = session->refreshTimeline();
    // A QCoro task starts running when it is called, so this request overlaps the timeline's.
    // Awaiting them one after the other just means the refresh ends when the slower one is done.
    QCoro::Task<> timetable = session->refreshTimetable();
    co_await timeline;
    co_await timetable;
}

} // namespace velmira
