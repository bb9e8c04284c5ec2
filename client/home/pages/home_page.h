// The home tab's state: the overview cards and what they open.
#pragma once

#include "core/instant.h"
#include "core/lifetime.h"
#include "assistant/models/assistant_conversation.h"
#include "course_site/models/timeline_item.h"
#include "timetable/models/timetable_data.h"
#include "pages/shell_environment.h"
#include "home/services/home_overview.h"
#include "assistant/state/ai_assistant_controller.h"
#include "state/app_session_controller.h"
#include "theme/app_theme.h"
#include "theme/zuvi_theme_scope.h"
#include "widgets/zuvi_adaptive.h"

#ifndef Q_MOC_RUN
#include <QCoro/QCoroQmlTask>
#include <QCoro/QCoroTask>
#endif
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QQuickItem>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>
#include <span>

namespace QCoro {
struct QmlTask;
}

namespace velmira {

// One of the two overview cards: every text, the icon role, the tone (a
// status kind's name) and the accent colour.
struct HomeOverviewCard {
    QString key;
    QString label;
    QString statusText;
    QString subtitle;
    QString title;
    QString timeText;
    QString icon;
    QString tone;
    QRgb accent = 0;
    bool tappable = false;
    QString hint;

    QVariantMap toVariant() const;
};

// One quick-access tile and what it opens.
struct HomeQuickAction {
    enum class Opens { campusDirectory, officialPage, quorelTab, campusNavigation, academicCalendar, ecard, campusWall };

    QString label;
    QString icon;
    bool emphasised = false;
    Opens opens = Opens::officialPage;
    // For an official page: its title and address.
    QString pageTitle;
    QString pageUrl;

    QString key() const { return QStringLiteral("home-quick-action-") + label; }
};

// One tile or row of the study panel.
struct HomeStudyEntry {
    QString title;
    QString time;
    std::optional<AssistantStudyDocument> document;
};

struct HomeStudyPanel {
    int documentCount = 0;
    QList<HomeStudyEntry> documents;
    QList<HomeStudyEntry> activities;
};

// The home tab's rules, all pure: texts, tones, layout measures and the
// quick-access list. Device-local times come from the machine's zone; class
// times from the campus clock.
class HomeRules {
public:
    HomeRules() = delete;

    // "9月16日 周三" for the device's date at `now`.
    static QString todayLabel(Instant now);
    // "3 天", "5 小时" or "1 分钟" … "59 分钟"; negative durations count as 0.
    static QString compactDuration(qint64 seconds);
    static QString courseStatusLabel(const HomeCourseOccurrence &occurrence, Instant now);
    static QString deadlineStatusLabel(const HomeDeadline &deadline, Instant now);
    static QString courseTone(HomeCoursePhase phase);
    static QString deadlineTone(HomeDeadlinePhase phase);
    // The strong colour of a tone: the status colour, the brand colour for
    // neutral.
    static QRgb toneColor(const QString &tone, const ZuviThemeExtension &tokens);
    // The module name, else the type, else "Quorel 待办事项".
    static QString activityLabel(const TimelineItem &item);

    struct SessionView {
        bool loggedIn = false;
        bool loadingTimetable = false;
        bool loadingTimeline = false;
        bool timetableFailed = false;
        const TimetableData *timetable = nullptr;
        std::span<const TimelineItem> timeline;
    };
    static SessionView viewOf(const AppSessionController *session);
    static HomeOverviewCard courseCard(const SessionView &session, Instant now, const ZuviThemeExtension &tokens);
    static HomeOverviewCard deadlineCard(const SessionView &session, Instant now, const ZuviThemeExtension &tokens);

    static QList<HomeQuickAction> quickActions(bool withEcard);

    // Layout.
    static ZuviWindowClass windowClass(double pageWidth) { return zuviWindowClassFromWidth(pageWidth); }
    static double sideInset(ZuviWindowClass windowClass);
    static double topInset(ZuviWindowClass windowClass);
    static double overviewRowHeight(double textScale);
    static int quickAccessColumns(double innerWidth) { return innerWidth >= 760 ? 4 : 2; }
    static double quickAccessTileWidth(double innerWidth);
    // The study panel's heights follow the text scale clamped to 1..2.
    static double studyPanelHeight(double textScale);
    static double studyHeadingHeight(double textScale);
    static double studyActivityRowHeight(double textScale);

    // Documents: `documentsNow` is the time the panel is built; activity
    // rows use the page's `now`.
    static HomeStudyPanel studyPanel(const QList<AssistantConversation> &history, Instant documentsNow, Instant now);
};

// The home tab's state: the page's clock, the timetable check, the assistant
// controller it holds, and everything HomePage.qml draws, computed from the
// session on every change.
class HomePageState : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(velmira::AppSessionController *session READ session WRITE setSession NOTIFY sessionChanged)
    // The shell's ShellEnvironment: its clock and windows.
    Q_PROPERTY(velmira::ShellEnvironment *environment READ environment WRITE setEnvironment NOTIFY sessionChanged)
    // The assistant controller of the nearest assistant context scope.
    Q_PROPERTY(velmira::AiAssistantController *assistantController READ assistantController WRITE
                   setAssistantController NOTIFY assistantControllerChanged)
    // The item whose frames the timetable check waits for; its navigator
    // opens the pages.
    Q_PROPERTY(QQuickItem *pageItem READ pageItem WRITE setPageItem NOTIFY changed)
    Q_PROPERTY(velmira::ZuviTokens *tokens READ tokens WRITE setTokens NOTIFY changed)
    Q_PROPERTY(double pageWidth READ pageWidth WRITE setPageWidth NOTIFY changed)

    Q_PROPERTY(QString windowClass READ windowClassName NOTIFY changed)
    Q_PROPERTY(double sideInset READ sideInset NOTIFY changed)
    Q_PROPERTY(double topInset READ topInset NOTIFY changed)
    Q_PROPERTY(double overviewRowHeight READ overviewRowHeight NOTIFY changed)
    Q_PROPERTY(double studyPanelHeight READ studyPanelHeight NOTIFY changed)
    Q_PROPERTY(double studyHeadingHeight READ studyHeadingHeight NOTIFY changed)
    Q_PROPERTY(double studyActivityRowHeight READ studyActivityRowHeight NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString todayLabel READ todayLabel NOTIFY changed)
    Q_PROPERTY(QVariantMap datePanel READ datePanel NOTIFY changed)
    Q_PROPERTY(QVariantMap courseCard READ courseCardVariant NOTIFY changed)
    Q_PROPERTY(QVariantMap deadlineCard READ deadlineCardVariant NOTIFY changed)
    Q_PROPERTY(QVariantList quickActions READ quickActionsVariant CONSTANT)
    Q_PROPERTY(QVariantMap studyPanel READ studyPanelVariant NOTIFY changed)

public:
    static constexpr int kTickSeconds = 30;

    explicit HomePageState(QObject *parent = nullptr);
    ~HomePageState() override;

    AppSessionController *session() const { return m_session.data(); }
    void setSession(AppSessionController *session);
    ShellEnvironment *environment() const { return m_environment.data(); }
    void setEnvironment(ShellEnvironment *environment);
    AiAssistantController *assistantController() const { return m_assistant.data(); }
    void setAssistantController(AiAssistantController *controller);
    QQuickItem *pageItem() const { return m_pageItem.data(); }
    void setPageItem(QQuickItem *item);
    ZuviTokens *tokens() const { return m_tokens.data(); }
    void setTokens(ZuviTokens *tokens);
    double pageWidth() const { return m_pageWidth; }
    void setPageWidth(double width);

    Instant now() const { return m_now; }
    double textScale() const;
    ZuviWindowClass windowClassValue() const { return HomeRules::windowClass(m_pageWidth); }
    QString windowClassName() const;
    double sideInset() const { return HomeRules::sideInset(windowClassValue()); }
    double topInset() const { return HomeRules::topInset(windowClassValue()); }
    double overviewRowHeight() const { return HomeRules::overviewRowHeight(textScale()); }
    double studyPanelHeight() const { return HomeRules::studyPanelHeight(textScale()); }
    double studyHeadingHeight() const { return HomeRules::studyHeadingHeight(textScale()); }
    double studyActivityRowHeight() const { return HomeRules::studyActivityRowHeight(textScale()); }
    bool busy() const;
    QString todayLabel() const { return HomeRules::todayLabel(m_now); }
    QVariantMap datePanel() const;
    HomeOverviewCard courseCard() const;
    HomeOverviewCard deadlineCard() const;
    QVariantMap courseCardVariant() const { return courseCard().toVariant(); }
    QVariantMap deadlineCardVariant() const { return deadlineCard().toVariant(); }
    QList<HomeQuickAction> quickActions() const;
    QVariantList quickActionsVariant() const;
    HomeStudyPanel studyPanel() const;
    QVariantMap studyPanelVariant() const;

    Q_INVOKABLE static int quickAccessColumns(double innerWidth) { return HomeRules::quickAccessColumns(innerWidth); }
    Q_INVOKABLE static double quickAccessTileWidth(double innerWidth)
    {
        return HomeRules::quickAccessTileWidth(innerWidth);
    }

    // Taps.
    Q_INVOKABLE void openCourseCard() { Q_EMIT scheduleRequested(); }
    Q_INVOKABLE void openDeadline();
    Q_INVOKABLE void openQuickAction(const QString &label);
    Q_INVOKABLE void openStudyDocument(int index);
    // Pull-to-refresh: both reloads at once while signed in, else the user
    // tab.
    Q_INVOKABLE QCoro::QmlTask refresh();
    QCoro::Task<> refreshTask();

    // How many timetable loads the check started (for tests).
    int timetableChecksStarted() const { return m_timetableLoadsStarted; }

    void start();
    void classBegin() override {}
    void componentComplete() override { start(); }

Q_SIGNALS:
    void sessionChanged();
    void assistantControllerChanged();
    void changed();
    void quorelRequested();
    void scheduleRequested();
    void userRequested();

private:
    void onSessionChanged();
    void scheduleTimetableCheck();
    void runTimetableCheck();
    QCoro::Task<> tick();
    QQuickItem *pushPage(const QString &qmlUrl, const QVariantMap &properties, const QString &routeName);

    QPointer<AppSessionController> m_session;
    QPointer<ShellEnvironment> m_environment;
    QPointer<AiAssistantController> m_assistant;
    QPointer<QQuickItem> m_pageItem;
    QPointer<ZuviTokens> m_tokens;
    QMetaObject::Connection m_sessionConnection;
    QMetaObject::Connection m_assistantConnection;
    double m_pageWidth = 0;
    Instant m_now;
    std::optional<QString> m_requestedAccount;
    bool m_checkScheduled = false;
    bool m_started = false;
    int m_timetableLoadsStarted = 0;
    Lifetime m_lifetime;
};

} // namespace velmira
