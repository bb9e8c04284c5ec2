// The course-site tab's state: the deadline list, courses and announcements.
#pragma once

#ifndef Q_MOC_RUN
#include <QCoro/QCoroQmlTask>
#include <QCoro/QCoroTask>
#endif
#include "core/clock.h"
#include "core/lifetime.h"
#include "course_site/models/course_content.h"
#include "course_site/models/course_summary.h"
#include "course_site/pages/quorel_timeline.h"
#include "state/app_session_controller.h"
#include "state/root_shell_controller.h"

#include <QAbstractListModel>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QQuickItem>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace velmira {

class PreferenceStore;

// The rows of the deadline list. Rebuilt whole from the session's timeline
// on every change; the view creates a card only for the rows it shows, and
// the texts of a row are worked out when the view asks for them.
class TimelineEntryModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Owned by the course-site page.")
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    // The values start just past Qt::UserRole, so they cannot collide with Qt's own roles such as
    // Qt::DisplayRole. The later enumerators count up from the first, so a role inserted in the
    // middle renumbers the ones after it.
    enum Role {
        IsHeaderRole = Qt::UserRole + 1,
        HeaderRole,
        NameRole,
        SubtitleRole,
        TimeTextRole,
        DueHintRole,
        OverdueRole,
        IconRoleRole,
        IconColorRole,
        IconBackgroundRole,
    };

    explicit TimelineEntryModel(QObject *parent = nullptr) : QAbstractListModel(parent) {}

    // `now` serves the whole pass; the items are copied.
    void rebuild(const std::vector<TimelineItem> &items, TimelineDateFilter filter, TimelineSortMode mode,
                 Instant now);
    // Keeps a bare pointer, so the clock must outlive the model or be replaced before it goes. The
    // call emits nothing: cards already on screen keep their texts until something else makes the
    // view ask again.
    void setClock(const Clock *clock) { m_clock = clock; }

    // Counts header rows as well as items. Three items spread over two days make two headers and
    // three item rows, so the count is 5.
    int count() const { return int(m_entries.size()); }
    // Returned by reference, so don't hold it, or a pointer taken from it, across a rebuild.
    const std::vector<TimelineEntry> &entries() const { return m_entries; }
    // The row is a position in the displayed list, headers included, not an index into m_items. A
    // header entry carries no item, so callers must be ready for a null result.
    const TimelineItem *itemAt(int row) const;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

Q_SIGNALS:
    void countChanged();

private:
    // Entries made by quorel::buildEntries hold bare pointers to the items they were built from.
    // Adding to, removing from or reassigning this vector can leave such pointers dangling, so
    // m_entries has to be rebuilt together with it.
    std::vector<TimelineItem> m_items;
    std::vector<TimelineEntry> m_entries;
    // Not owned, and null until setClock is called; the page's own m_clock, in contrast, starts
    // out on the system clock.
    const Clock *m_clock = nullptr;
};

// The course-site tab's state: the section shown, the deadline list's filter
// and sort (kept in the preferences), the navigation groups, the course shown
// inline with its contents, and the pages the tab opens. QuorelPage.qml
// draws it.
class QuorelPageState : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(velmira::AppSessionController *sessionController READ sessionController WRITE setSessionController
                   NOTIFY sessionChanged)
    // Where the tab's preferences come from: the shell's controller hands out
    // the application's store.
    Q_PROPERTY(velmira::RootShellController *shellController READ shellController WRITE setShellController NOTIFY
                   sessionChanged)
    // The page item: the pages the tab opens go on its navigator.
    Q_PROPERTY(QQuickItem *pageItem MEMBER m_pageItem NOTIFY sessionChanged)
    Q_PROPERTY(velmira::TimelineEntryModel *timeline READ timelineModel CONSTANT)

    Q_PROPERTY(bool loggedIn READ loggedIn NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool loadingTimeline READ loadingTimeline NOTIFY changed)
    Q_PROPERTY(bool loadingCourses READ loadingCourses NOTIFY changed)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY changed)

    Q_PROPERTY(int section READ sectionIndex NOTIFY changed)
    Q_PROPERTY(QString sectionTitle READ sectionTitle NOTIFY changed)
    Q_PROPERTY(int dateFilter READ dateFilterIndex NOTIFY changed)
    Q_PROPERTY(int sortMode READ sortModeIndex NOTIFY changed)
    Q_PROPERTY(QString dateFilterLabel READ dateFilterLabel NOTIFY changed)
    Q_PROPERTY(QString sortModeLabel READ sortModeLabel NOTIFY changed)
    Q_PROPERTY(QStringList dateFilterLabels READ dateFilterLabels CONSTANT)
    Q_PROPERTY(QStringList sortModeLabels READ sortModeLabels CONSTANT)
    Q_PROPERTY(bool sitePagesExpanded READ sitePagesExpanded WRITE setSitePagesExpanded NOTIFY changed)
    Q_PROPERTY(bool myCoursesExpanded READ myCoursesExpanded WRITE setMyCoursesExpanded NOTIFY changed)

    Q_PROPERTY(QVariantList courses READ courses NOTIFY changed)
    Q_PROPERTY(QString coursesSubtitle READ coursesSubtitle NOTIFY changed)
    Q_PROPERTY(bool hasActiveCourse READ hasActiveCourse NOTIFY changed)
    Q_PROPERTY(qint64 activeCourseId READ activeCourseId NOTIFY changed)
    Q_PROPERTY(QString activeCourseTitle READ activeCourseTitle NOTIFY changed)
    Q_PROPERTY(QString activeCourseSubtitle READ activeCourseSubtitle NOTIFY changed)
    Q_PROPERTY(bool activeCourseLoading READ activeCourseLoading NOTIFY changed)
    Q_PROPERTY(QString activeCourseError READ activeCourseError NOTIFY changed)
    Q_PROPERTY(QVariantList activeCourseSections READ activeCourseSectionsVariant NOTIFY changed)
    // The site-page section's path and the identity of its panel.
    Q_PROPERTY(QString sitePagePath READ sitePagePath NOTIFY changed)
    Q_PROPERTY(QString mirrorKey READ mirrorKey NOTIFY changed)

public:
    using PreferencesSource = std::function<QCoro::Task<PreferenceStore *>()>;
    static const QString kDateFilterKey; // "quorel.dashboard.date_filter"
    static const QString kSortModeKey;   // "quorel.dashboard.sort_mode"
    static const QString kContentLoadFailed;

    explicit QuorelPageState(QObject *parent = nullptr);
    ~QuorelPageState() override;

    // Becomes null by itself once the session object is destroyed, so callers must test the result
    // each time and not store it.
    AppSessionController *sessionController() const { return m_session.data(); }
    void setSessionController(AppSessionController *session);
    RootShellController *shellController() const { return m_shell.data(); }
    void setShellController(RootShellController *shell);
    // Tests hand in their own store and clock.
    void setPreferencesSource(PreferencesSource source) { m_preferencesSource = std::move(source); }
    void setClock(const Clock *clock);
    TimelineEntryModel *timelineModel() const { return m_timeline; }

    // This getter and the four after it test m_session first, because the page can exist before a
    // session is assigned and can outlast it. Without a session the flags read false and the error
    // text is empty.
    bool loggedIn() const { return m_session && m_session->isLoggedIn(); }
    bool busy() const { return m_session && m_session->isBusy(); }
    bool loadingTimeline() const { return m_session && m_session->isLoadingTimeline(); }
    bool loadingCourses() const { return m_session && m_session->isLoadingCourses(); }
    QString errorMessage() const { return m_session ? m_session->errorMessageText() : QString(); }

    QuorelSection section() const { return m_section; }
    // QML sees the enumerator's number, so reordering QuorelSection changes the meaning of any
    // literal section number used there.
    int sectionIndex() const { return int(m_section); }
    QString sectionTitle() const { return quorel::sectionTitle(m_section); }
    TimelineDateFilter dateFilter() const { return m_dateFilter; }
    TimelineSortMode sortMode() const { return m_sortMode; }
    // The same number indexes the filter table in quorel_timeline.cpp, so the enum and that table
    // have to keep one order.
    int dateFilterIndex() const { return int(m_dateFilter); }
    int sortModeIndex() const { return int(m_sortMode); }
    QString dateFilterLabel() const { return quorel::dateFilterLabel(m_dateFilter); }
    QString sortModeLabel() const { return quorel::sortModeLabel(m_sortMode); }
    // This list and the next back CONSTANT properties: bindings get no change signal for them, so
    // their contents must stay the same for the page's lifetime.
    static QStringList dateFilterLabels();
    static QStringList sortModeLabels();
    bool sitePagesExpanded() const { return m_sitePagesExpanded; }
    bool myCoursesExpanded() const { return m_myCoursesExpanded; }

    QVariantList courses() const;
    QString coursesSubtitle() const;
    bool hasActiveCourse() const { return m_activeCourse.has_value(); }
    // 0 stands for no course. Test hasActiveCourse when the difference between no course and an id
    // matters.
    qint64 activeCourseId() const { return m_activeCourse ? m_activeCourse->id : 0; }
    const std::optional<CourseSummary> &activeCourse() const { return m_activeCourse; }
    QString activeCourseTitle() const { return m_activeCourse ? m_activeCourse->fullName : QString(); }
    QString activeCourseSubtitle() const;
    bool activeCourseLoading() const { return m_activeCourseLoading; }
    // QML gets a plain string, so an absent error and an empty error text look the same to it.
    QString activeCourseError() const { return m_activeCourseError.value_or(QString()); }
    // The typed form for C++ callers. The QML property of the same name reads
    // activeCourseSectionsVariant instead.
    const std::vector<CourseContentSection> &activeCourseSections() const { return m_activeCourseSections; }
    QVariantList activeCourseSectionsVariant() const;
    // Empty when the current section has no page path of its own: the dashboard, the announcements
    // and the course list.
    QString sitePagePath() const { return quorel::sitePagePath(m_section); }
    QString mirrorKey() const;
    // A section with no entry in the hash reads as 0, so nothing has to be filled in beforehand.
    int mirrorReloadCount(QuorelSection section) const { return m_mirrorReloadCounts.value(int(section), 0); }

    // Makes `section` current when it differs; nothing else changes.
    Q_INVOKABLE void setSection(int section);
    // The app bar's refresh: the current section's action, not waited for.
    Q_INVOKABLE void refreshCurrentSection();
    // QmlTask wraps a coroutine so that QML can attach a callback with then(); the Task forms
    // further down are for co_await in C++.
    Q_INVOKABLE QCoro::QmlTask refreshTimeline();
    Q_INVOKABLE QCoro::QmlTask refreshCourses();
    Q_INVOKABLE void updateDateFilter(int filter);
    Q_INVOKABLE void updateSortMode(int mode);
    void setSitePagesExpanded(bool expanded);
    // Opening the group also returns to the course list.
    void setMyCoursesExpanded(bool expanded);
    Q_INVOKABLE void openCourseInline(qint64 courseId);
    Q_INVOKABLE QCoro::QmlTask reloadActiveCourse();
    Q_INVOKABLE void reloadMirrorSection(int section);
    Q_INVOKABLE void openTimelineEntry(int row);
    // Inside the body, the parameter sectionIndex hides the method of the same name.
    Q_INVOKABLE void openCourseModule(int sectionIndex, int moduleIndex);
    Q_INVOKABLE void openSiteAnnouncementForum();
    Q_INVOKABLE bool isCourseHighlighted(qint64 courseId) const;

    // The awaitable forms behind the invokables.
    QCoro::Task<> openCourseInlineTask(CourseSummary course);
    QCoro::Task<> reloadActiveCourseTask();
    // The item is taken by value on purpose: a coroutine copies its value parameters into its
    // frame, so they survive suspension. A reference into the model's items could dangle if the
    // timeline were rebuilt while the task waits.
    QCoro::Task<> openTimelineDetail(TimelineItem item);
    QCoro::Task<> openModule(CourseSummary course, CourseModule module);
    QCoro::Task<> restoreDashboardPreferences();
    QCoro::Task<> persistDashboardPreferences();

    void classBegin() override {}
    // The QML engine calls this after the object's initial properties and bindings are set, so a
    // controller bound in QML can be read here but not yet in the constructor. An object created
    // directly in C++ gets no such call and its creator has to make it.
    void componentComplete() override;

Q_SIGNALS:
    // Shared by the session, shell and page item properties, so a change to one of them makes
    // bindings on the other two evaluate again.
    void sessionChanged();
    // The one notifier for the mutable display state. Code that changes a field behind those
    // properties must emit it, or QML keeps the old value. Each emission also re-reads the bound
    // list properties, so group several field changes under one emission where possible.
    void changed();

private:
    QCoro::Task<> loadActiveCourseSections(qint64 courseId);
    // Writing class in the parameter declares NavigatorRoute in namespace velmira right here,
    // which spares the header an include; the same goes for RootNavigator in the next declaration.
    QCoro::Task<> waitForRoute(class NavigatorRoute *route);
    class RootNavigator *navigator() const;
    QString baseUrl() const;
    void rebuildTimeline();
    void sessionNotified();
    PreferencesSource preferencesSource() const;
    // The store, or nullptr when there is none or the page went away.
    QCoro::Task<PreferenceStore *> preferenceStore();

    // The controllers and the page item are not owned. QPointer clears itself when its object is
    // destroyed, so after each co_await these have to be tested again before use.
    QPointer<AppSessionController> m_session;
    QPointer<RootShellController> m_shell;
    QPointer<QQuickItem> m_pageItem;
    PreferencesSource m_preferencesSource;
    // Not owned. The default makes a page usable without a setClock call; a replacement must
    // outlive the page.
    const Clock *m_clock = &SystemClock::instance();
    // Has no initializer, so the constructor must set it before anything reads it. Its property is
    // CONSTANT, so the pointer must not be swapped afterwards; change the model's rows instead.
    TimelineEntryModel *m_timeline;

    // This value and the filter and sort below are what the page shows until something replaces
    // them, for instance stored preferences.
    QuorelSection m_section = QuorelSection::dashboard;
    TimelineDateFilter m_dateFilter = TimelineDateFilter::all;
    TimelineSortMode m_sortMode = TimelineSortMode::byDates;
    bool m_sitePagesExpanded = false;
    bool m_myCoursesExpanded = true;
    // Holds its own copy of the summary, so it does not depend on the session's course list
    // staying in place. The loading flag, error and sections below describe this course and have
    // to be reset when it changes.
    std::optional<CourseSummary> m_activeCourse;
    bool m_activeCourseLoading = false;
    std::optional<QString> m_activeCourseError;
    std::vector<CourseContentSection> m_activeCourseSections;
    // Keyed by the section's enum number, the form mirrorReloadCount looks up.
    QHash<int, int> m_mirrorReloadCounts;
    bool m_completed = false;
    // Keep this last: fields are destroyed in reverse order, so it goes first, while the state
    // above still exists.
    Lifetime m_lifetime;
};

} // namespace velmira
