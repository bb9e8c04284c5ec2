#pragma once

#include "core/clock.h"
#include "core/lifetime.h"
#include "timetable/models/exam_timetable.h"
#include "timetable/models/ta_course_entry.h"
#include "course_site/models/timeline_item.h"
#include "timetable/models/timetable_data.h"
#include "state/app_session_controller.h"
#include "timetable/state/ta_course_controller.h"
#include "state/app_theme_mode_controller.h"
#include "theme/app_theme.h"
#include "theme/zuvi_theme_scope.h"

#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif
#include <QDate>
#include <QFont>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QQuickItem>
#include <QString>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace velmira {

class PreferenceStore;
class ShellEnvironment;

// One row of the week grid; minutes after campus midnight.
struct ScheduleSlot {
    QString label;
    int startMinutes = 0;
    int endMinutes = 0;
    QString startLabel() const { return TaCourseEntry::formatMinutes(startMinutes); }
    QString endLabel() const { return TaCourseEntry::formatMinutes(endMinutes); }
    friend bool operator==(const ScheduleSlot &, const ScheduleSlot &) = default;
};

// One class or TA course occurrence of the shown week. A class moved to a
// make-up day carries a copy of its meeting with the date's own weekday.
struct ScheduleMeetingBlock {
    QRgb color = 0;
    TimetableCourse course;
    TimetableMeeting meeting;
    std::optional<TaCourseEntry> taEntry;
};

// A course of the timetable with a time line no meeting was read from (or
// no time at all): it is shown apart from the week, with those lines as
// written, also when its other lines are on the grid.
struct ScheduleUnscheduledCourse {
    QRgb color = 0;
    TimetableCourse course;
    QStringList unreadLines;
};

struct ScheduleDeadlineBlock {
    TimelineItem item;
    int column = 0;
    double top = 0;
    double size = 0;
};

struct ScheduleCurrentTimeMarker {
    int column = 0;
    double top = 0;
    double size = 0;
    int minutes = 0;
};

struct ScheduleTodayTone {
    QRgb accent = 0;
    QRgb fill = 0;
    QRgb border = 0;
};

struct ScheduleHeaderTone {
    QRgb background = 0;
    QRgb border = 0;
    QRgb text = 0;
    QRgb secondaryText = 0;
};

// Everything of one week that does not depend on the board's width.
struct ScheduleWeekData {
    QDate monday;
    std::array<QDate, 7> dates;
    QList<TimelineItem> deadlines;
    QList<TaCourseEntry> taEntries;
    QList<ExamTimetableEntry> exams;
    QList<ScheduleSlot> timeSlots;
    QList<ScheduleMeetingBlock> blocks;
    // Index 0 is Monday.
    std::array<std::optional<QString>, 7> holidayLabels;
    std::array<QList<ExamTimetableEntry>, 7> examsByDay;
    std::array<QList<TimelineItem>, 7> deadlinesByDay;
    // The same, as positions in `deadlines`.
    std::array<QList<int>, 7> deadlineIndexesByDay;
    std::array<QList<ScheduleMeetingBlock>, 7> blocksByDay;
    QList<ScheduleUnscheduledCourse> unscheduled;
};

// Where one block of a day sits among the blocks it overlaps: the day's
// column is cut into `lanes` equal lanes; the block starts in `lane` and
// reaches over `span` lanes, as far as the blocks it overlaps leave free.
struct ScheduleLane {
    int lane = 0;
    int lanes = 1;
    int span = 1;
    // The fold the block is shown in, or -1.
    int group = -1;
};

struct ScheduleDayLayout {
    QList<ScheduleLane> lanes;          // one per block, in the order given
    QList<QList<int>> groups;           // positions of the folded blocks
    QList<ScheduleLane> groupLanes;     // where each fold sits
    QList<std::pair<double, double>> groupExtents; // and from where to where
    // Three lanes in the columns of a 1200-pixel window.
    static constexpr double kMinLaneWidth = 44;
};

// The week board's metrics for a width and text scale.
struct ScheduleGeometry {
    bool compact = false;
    double textScale = 1; // as the user set it
    double scale = 1;     // clamped to [1, 2]
    bool listMode = false;
    QList<int> visibleDays; // 0 (Monday) ... 6
    double axisWidth = 0;
    double minDayWidth = 92;
    bool horizontalScroll = false;
    double boardWidth = 0;
    double columnWidth = 0;
    double rowHeight = 0;
    double gridHeight = 0;
    double headerHeight = 0;
    // The column of a weekday (1-7), -1 when hidden.
    int columnOf(int weekday) const { return int(visibleDays.indexOf(weekday - 1)); }
};

// How many lines a meeting block's title and detail get, and the exact font
// and line height they are drawn with.
struct ScheduleTextFit {
    int titleLines = 1;
    int detailLines = 0;
    QFont titleFont;
    QFont detailFont;
    double titleLineHeight = 0;
    double detailLineHeight = 0;
    double gap = 0;
};

// The schedule tab's rules, all pure: week arithmetic, the week's data,
// geometry, vertical mappings, marker stacking, tones, labels and keys.
class ScheduleRules {
public:
    ScheduleRules() = delete;

    static const QList<ScheduleSlot> &fixedSlots();
    static QDate startOfWeek(QDate date) { return date.addDays(1 - date.dayOfWeek()); }
    static QString weekdayLabel(int weekday);
    static QString weekdayShortLabel(int weekday);
    static QString dateLabel(QDate date) { return QStringLiteral("%1/%2").arg(date.month()).arg(date.day()); }
    static QString weekRangeLabel(QDate monday);
    static QString deadlineLabel(const TimelineItem &item);
    static QDate localDueDate(const TimelineItem &item);
    static int localDueMinutes(const TimelineItem &item);

    static QList<TimelineItem> deadlinesForWeek(const std::vector<TimelineItem> &timeline, QDate monday);
    static QList<ExamTimetableEntry> examsForWeek(const TimetableData &timetable, QDate monday);
    // The rows reach the latest deadline, TA course or class of the week
    // (`blocks`), never past 24:00.
    static QList<ScheduleSlot> visibleSlots(const QList<TimelineItem> &deadlines,
                                            const QList<TaCourseEntry> &taEntries,
                                            const QList<ScheduleMeetingBlock> &blocks = {});
    // A block's minutes on its day: a class that runs past midnight is shown
    // up to 24:00 on its start day.
    static int blockStartMinutes(const ScheduleMeetingBlock &block);
    static int blockEndMinutes(const ScheduleMeetingBlock &block);
    // Side-by-side lanes for one day's blocks, given their vertical extents
    // (top, bottom) in block order: blocks that overlap share the column
    // in lanes, as calendars lay them out, each as wide as its own overlaps
    // leave. Only where more blocks meet at once than lanes of a tap
    // target's width fit are the newest of them folded into one block, which
    // stands for that crowded moment (`groupExtents`).
    static ScheduleDayLayout layoutDay(const QList<std::pair<double, double>> &extents, double columnWidth);
    static ScheduleWeekData buildWeek(const TimetableData &timetable, const QList<TaCourseEntry> &taEntries,
                                      const std::vector<TimelineItem> &timeline, QDate monday,
                                      const ZuviThemeExtension &tokens);
    static QList<int> resolveVisibleDays(const ScheduleWeekData &week, bool showDeadlines);
    static ScheduleGeometry geometry(double width, double textScale, bool listMode, const ScheduleWeekData &week,
                                     bool showDeadlines);

    static double verticalOffsetForScheduleMinutes(const QList<ScheduleSlot> &timeSlots, double minutes,
                                                   double rowHeight);
    static double verticalOffsetForMinutes(const QList<ScheduleSlot> &timeSlots, double minutes, double height);
    static QList<ScheduleDeadlineBlock> deadlineBlocks(const ScheduleWeekData &week, const ScheduleGeometry &geometry,
                                                       bool showDeadlines);
    static std::optional<ScheduleCurrentTimeMarker> currentTimeMarker(const ScheduleWeekData &week,
                                                                        const ScheduleGeometry &geometry,
                                                                        QDateTime campusNow);
    // None when the highlight is switched off; blue without a controller.
    static std::optional<ScheduleTodayTone> todayTone(const AppThemeModeController *controller, bool dark);
    static ScheduleHeaderTone headerTone(const ZuviThemeExtension &tokens, bool hasClasses, bool hasDeadlines);
    static QRgb deadlineAccent(const TimelineItem &item, const ZuviThemeExtension &tokens);
    static ScheduleTextFit fitMeetingText(const QString &title, const QString &detail, double width, double height,
                                          bool compact, double textScale);

    static QStringList teacherNames(const QString &teacherText);
    static QString taRepeatLabel(const TaCourseEntry &entry);

    static QString preferenceOwner(const QString &userName);
    static QString weekLayoutKey(const QString &userName);
    static QString deadlineVisibilityKey(const QString &userName);
    static QString legacyDeadlineVisibilityKey(const QString &userName);
    static const QString kUnscopedDeadlineKey; // "schedule.show_deadlines"

    static QRgb mix(QRgb from, QRgb to, double t);
    static QRgb withOpacity(QRgb color, double opacity);
};

// The schedule tab's state: the shown week, the layout and deadline
// preferences, the clock, and everything SchedulePage.qml draws, computed as
// plain values (`board`, `header`). The page is built once per signed-in
// shell, so each account reads its own stored choices.
class SchedulePageState : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_NAMED_ELEMENT(SchedulePageState)
    Q_PROPERTY(velmira::AppSessionController *session READ session WRITE setSession NOTIFY sessionChanged)
    Q_PROPERTY(velmira::TaCourseController *taCourses READ taCourses WRITE setTaCourses NOTIFY taCoursesChanged)
    // The shell's ShellEnvironment (its clock and preference store).
    Q_PROPERTY(QObject *environment MEMBER m_environment NOTIFY changed)
    Q_PROPERTY(QQuickItem *pageItem MEMBER m_pageItem NOTIFY changed)
    Q_PROPERTY(velmira::ZuviTokens *tokens READ tokens WRITE setTokens NOTIFY changed)
    Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY changed)
    Q_PROPERTY(velmira::AppThemeModeController *appearance READ appearance WRITE setAppearance NOTIFY changed)
    Q_PROPERTY(double boardWidth READ boardWidth WRITE setBoardWidth NOTIFY changed)
    Q_PROPERTY(double bodyHeight MEMBER m_bodyHeight NOTIFY changed)
    Q_PROPERTY(double textScale READ textScale WRITE setTextScale NOTIFY changed)

    Q_PROPERTY(bool hasTimetable READ hasTimetable NOTIFY changed)
    Q_PROPERTY(bool isLoadingTimetable READ isLoadingTimetable NOTIFY changed)
    Q_PROPERTY(QString timetableError READ timetableError NOTIFY changed)
    Q_PROPERTY(bool listMode READ listMode NOTIFY changed)
    Q_PROPERTY(bool showDeadlines READ showDeadlines NOTIFY changed)
    Q_PROPERTY(QString visibleWeekStart READ visibleWeekStartText NOTIFY changed)
    Q_PROPERTY(int weekSlideDirection READ weekSlideDirection NOTIFY changed)
    Q_PROPERTY(QString transitionKey READ transitionKey NOTIFY changed)
    Q_PROPERTY(bool isCurrentWeek READ isCurrentWeek NOTIFY changed)
    Q_PROPERTY(QVariantMap header READ header NOTIFY changed)
    Q_PROPERTY(QVariantMap board READ board NOTIFY changed)

public:
    using PreferencesSource = std::function<QCoro::Task<PreferenceStore *>()>;
    static constexpr int kTickSeconds = 30;
    static const QDate kFirstPickable; // 2020-01-01
    static const QDate kLastPickable;  // 2035-12-31

    explicit SchedulePageState(QObject *parent = nullptr);
    ~SchedulePageState() override;

    // Tests hand these in before the state starts; the application's come
    // from the environment.
    void setClock(Clock *clock) { m_clock = clock; }
    void setPreferencesSource(PreferencesSource source) { m_preferencesSource = std::move(source); }

    AppSessionController *session() const { return m_session.data(); }
    void setSession(AppSessionController *session);
    TaCourseController *taCourses() const { return m_taCourses.data(); }
    void setTaCourses(TaCourseController *controller);
    ZuviTokens *tokens() const { return m_tokens.data(); }
    void setTokens(ZuviTokens *tokens);
    bool dark() const { return m_dark; }
    void setDark(bool dark);
    AppThemeModeController *appearance() const { return m_appearance.data(); }
    void setAppearance(AppThemeModeController *controller);
    double boardWidth() const { return m_boardWidth; }
    void setBoardWidth(double width);
    double textScale() const { return m_textScale; }
    void setTextScale(double scale);

    bool hasTimetable() const;
    bool isLoadingTimetable() const;
    QString timetableError() const;
    bool listMode() const { return m_listMode.value_or(false); }
    std::optional<bool> storedLayoutMode() const { return m_listMode; }
    bool showDeadlines() const { return m_showDeadlines; }
    QDate visibleWeekStart() const { return m_visibleWeekStart; }
    QString visibleWeekStartText() const { return m_visibleWeekStart.toString(Qt::ISODate); }
    int weekSlideDirection() const { return m_weekSlideDirection; }
    QString transitionKey() const;
    QDateTime currentTime() const { return m_currentTime; }
    bool isCurrentWeek() const { return ScheduleRules::startOfWeek(m_currentTime.date()) == m_visibleWeekStart; }
    bool pendingLocateCurrentTime() const { return m_pendingLocateCurrentTime; }
    bool pendingLocateAgendaDay() const { return m_pendingLocateAgendaDay; }
    const ZuviThemeExtension &themeTokens() const;

    // The week's data for the shown week.
    const ScheduleWeekData &weekData() const;
    QVariantMap header() const;
    QVariantMap board() const;

    // Starts the clock, the TA listener and the restores; the QML page calls
    // it when complete, tests call it directly.
    void start();
    bool isStarted() const { return m_started; }

    // ---- Actions -------------------------------------------------------------
    Q_INVOKABLE void setWeekLayout(bool list);
    Q_INVOKABLE void toggleWeekLayout() { setWeekLayout(!listMode()); }
    Q_INVOKABLE void toggleDeadlineVisibility();
    Q_INVOKABLE void shiftWeek(int weeks);
    Q_INVOKABLE void setVisibleWeek(const QDate &date);
    Q_INVOKABLE void setVisibleWeekText(const QString &isoDate) { setVisibleWeek(QDate::fromString(isoDate, Qt::ISODate)); }
    Q_INVOKABLE void goToCurrentWeek();
    Q_INVOKABLE void locateCurrentTime();
    // The date the week picker opens at: the shown Monday, clamped into the
    // picker's range.
    Q_INVOKABLE QString weekPickerInitialDate() const;
    // A horizontal drag of the agenda ended with this velocity (px/s).
    Q_INVOKABLE void handleWeekSwipe(double velocity);
    // Reloads the deadlines and the timetable together; QML waits on it.
    Q_INVOKABLE QCoro::QmlTask refreshAll();
    QCoro::Task<> refreshAllTask();
    Q_INVOKABLE void retryTimetable();
    Q_INVOKABLE void openTaCourseManager();
    // Pending locates, taken once by the layout that is built: true when
    // the caller should scroll now (after its frame).
    Q_INVOKABLE bool takePendingLocateCurrentTime();
    Q_INVOKABLE bool takePendingLocateAgendaDay();
    // The content offset that shows a target of `targetSize` at `targetStart`
    // in a viewport of `viewportSize` at alignment (0 top, 1 bottom),
    // clamped to the content's range.
    Q_INVOKABLE static double alignedOffset(double targetStart, double targetSize, double viewportSize,
                                            double contentSize, double alignment);
    // Text fitting for a meeting block of the given box, for QML.
    Q_INVOKABLE QVariantMap meetingDetail(int blockIndex) const;
    Q_INVOKABLE QVariantMap deadlineDetail(int deadlineIndex) const;
    // The course sheet of a course whose time did not read.
    Q_INVOKABLE QVariantMap unscheduledDetail(int index) const;
    // The blocks of a folded group of the grid, as agenda cards.
    Q_INVOKABLE QVariantMap groupDetail(int groupIndex) const;
    Q_INVOKABLE QStringList teacherNamesOf(const QString &teacherText) const
    {
        return ScheduleRules::teacherNames(teacherText);
    }
    // Opens a teacher's profile in the campus directory.
    Q_INVOKABLE void openTeacherProfile(const QString &name);
    Q_INVOKABLE void showSnackBar(const QString &text) const;

    // Moves "now" (the ticker does this every 30 seconds).
    void refreshCurrentTime();

    void classBegin() override {}
    void componentComplete() override;

Q_SIGNALS:
    void changed();
    void sessionChanged();
    void taCoursesChanged();
    // A locate became pending; the page scrolls after the next frame.
    void locateRequested();

private:
    Clock &clock() const;
    QCoro::Task<PreferenceStore *> preferences();
    QString userName() const;
    void onTaCoursesChanged();
    bool pageIsOnTop() const;
    QCoro::Task<> restoreWeekLayout();
    QCoro::Task<> restoreDeadlineVisibility();
    QCoro::Task<> persistWeekLayout(bool list);
    QCoro::Task<> persistDeadlineVisibility(bool show);
    QVariantMap blockVariant(const ScheduleMeetingBlock &block, int index, const ScheduleGeometry &geometry,
                             const QList<ScheduleSlot> &timeSlots, double x, double width) const;
    QVariantMap groupVariant(const QList<int> &blockIndexes, int groupIndex, const ScheduleGeometry &geometry,
                             std::pair<double, double> extent, double x, double width) const;
    static QString groupRange(const QList<int> &blockIndexes, const QList<ScheduleMeetingBlock> &blocks);
    QVariantMap buildBoard() const;
    QVariantList boardBlocks(const ScheduleWeekData &week, const ScheduleGeometry &g) const;
    QVariantList boardDeadlineMarkers(const ScheduleWeekData &week, const ScheduleGeometry &g) const;
    QVariantMap agendaDay(const ScheduleWeekData &week, int index, QDate today, QRgb todayAccent,
                          const ZuviThemeExtension &tokens) const;
    QVariantMap courseCard(const ScheduleMeetingBlock &block) const;
    QVariantMap unscheduledCard(const ScheduleUnscheduledCourse &entry, int index) const;
    QVariantMap deadlineVariant(const TimelineItem &item) const;
    QVariantMap examVariant(const ExamTimetableEntry &exam) const;
    void notify();

    QPointer<AppSessionController> m_session;
    QPointer<TaCourseController> m_taCourses;
    QPointer<QObject> m_environment;
    ShellEnvironment *environment() const;
    QPointer<QQuickItem> m_pageItem;
    QPointer<ZuviTokens> m_tokens;
    QPointer<AppThemeModeController> m_appearance;
    QMetaObject::Connection m_sessionConnection;
    QMetaObject::Connection m_taConnection;
    QMetaObject::Connection m_appearanceConnection;
    Clock *m_clock = nullptr;
    PreferencesSource m_preferencesSource;
    bool m_dark = false;
    double m_boardWidth = 0;
    double m_bodyHeight = 0;
    double m_textScale = 1;

    QDateTime m_currentTime;
    QDate m_visibleWeekStart;
    QTimer m_ticker;
    bool m_showDeadlines = true;
    std::optional<bool> m_listMode;
    bool m_pendingLocateCurrentTime = false;
    bool m_pendingLocateAgendaDay = false;
    int m_deadlineVisibilityRevision = 0;
    int m_weekLayoutRevision = 0;
    int m_weekSlideDirection = 0;
    bool m_started = false;
    // The week's blocks and deadlines as last handed to QML, for the sheets.
    // Rebuilt at most once per change: every change goes through notify().
    mutable std::optional<ScheduleWeekData> m_weekCache;
    mutable std::optional<QVariantMap> m_boardCache;
    mutable QList<ScheduleMeetingBlock> m_shownBlocks;
    mutable QList<TimelineItem> m_shownDeadlines;
    mutable QList<QList<int>> m_shownGroups;
    mutable QList<ScheduleUnscheduledCourse> m_shownUnscheduled;
    Lifetime m_lifetime;
};

} // namespace velmira
