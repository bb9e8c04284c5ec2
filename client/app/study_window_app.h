// The application object of a study window, and where that window opens.
#pragma once

#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#include "core/async_outcome.h"
#include "core/lifetime.h"
#endif
#include "assistant/models/assistant_conversation.h"
#include "study/pages/study_workspace_page.h"
#include "assistant/services/ai_assistant_service.h"
#include "assistant/services/assistant_context_coordinator.h"
#include "assistant/state/ai_assistant_controller.h"
#include "state/app_session_controller.h"
#include "state/app_theme_mode_controller.h"
#include "study/state/study_workspace_tab_controller.h"
#include "timetable/state/ta_course_controller.h"
#include "platform/multi_window.h"

#include <QList>
#include <QObject>
#include <QRect>
#include <QSize>
#include <QPointF>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace velmira {

class AppWindow;
class Clock;
class MultiWindow;
class PreferenceStore;
class StudyWindowApp;

// Where a study window opens on a screen whose available area is
// `available`: 1440 × 900 centred when that fits, otherwise as large as the
// area and wholly inside it; the minimum size never exceeds the window's.
// An invalid area (no screen) gives the plain size at the origin.
struct StudyWindowPlacement {
    QRect frame;
    QSize minimum;
};
StudyWindowPlacement studyWindowPlacement(const QRect &available);

// How a study window makes its controllers; tests replace single ones.
struct StudyWindowFactories {
    template <typename T>
    using Factory = std::function<std::unique_ptr<T>(StudyWindowApp &app)>;

    Factory<AppSessionController> session;
    Factory<AppThemeModeController> themeMode;
    Factory<TaCourseController> taCourses;
    Factory<RemoteAiAssistantService> assistantService;
    Factory<AssistantContextCoordinator> contextCoordinator;
    Factory<AiAssistantController> assistant;

    static StudyWindowFactories production();
};

// A study window's application: its own session (which adopts the saved
// account), theme, assistant and tabs; the window methods other windows call;
// and moving a tab dragged out of the window into another study window or a
// new one.
class StudyWindowApp : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Created by the program's entry.")
    Q_PROPERTY(velmira::AppThemeModeController *themeModeController READ themeMode CONSTANT)
    Q_PROPERTY(velmira::StudyWorkspaceTabController *tabs READ tabs CONSTANT)
    Q_PROPERTY(velmira::StudyWorkspaceState *workspace READ workspaceObject NOTIFY changed)
    // "starting", "failed", "loggedOut" or "workspace".
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(QString failureText READ failureText NOTIFY changed)
    Q_PROPERTY(QString windowTitle READ windowTitle NOTIFY changed)
    Q_PROPERTY(bool systemPrefersDark READ systemPrefersDark CONSTANT)

public:
    static const QUrl kWindowUrl;
    static constexpr qreal kTabBand = 96;

    struct Dependencies {
        // The program's one store: every controller of every window uses it.
        PreferenceStore *preferences = nullptr;
        MultiWindow *windows = nullptr;
        Clock *clock = nullptr;
        std::optional<StudyWindowFactories> factories;
        std::chrono::milliseconds fetchTimeout{60000};
    };

    StudyWindowApp(AppWindow &window, QList<AssistantStudyDocument> documents, Dependencies dependencies,
                   QObject *parent = nullptr);
    ~StudyWindowApp() override;

    PreferenceStore &preferences() const { return *m_dependencies.preferences; }
    std::function<QCoro::Task<PreferenceStore *>()> preferencesSource() const;
    Clock &clock() const;
    MultiWindow &windows() const;
    AppWindow *window() const { return m_window.data(); }

    AppSessionController *session();
    AppThemeModeController *themeMode();
    TaCourseController *taCourses();
    RemoteAiAssistantService *assistantService();
    AssistantContextCoordinator *contextCoordinator();
    AiAssistantController *assistant();
    StudyWorkspaceTabController *tabs() const { return m_tabs.get(); }
    StudyWorkspaceState *workspaceObject();

    QString status() const { return m_status; }
    QString failureText() const { return m_failureText; }
    QString windowTitle() const;
    bool systemPrefersDark() const;

    // Prepares and loads the window, answers window methods, and starts the
    // controllers; the outcome is `initialization()`.
    void start();
    QCoro::Task<> initialization();

    QCoro::Task<QVariant> handleWindowMethod(QString method, QVariant arguments);
    // A tab dropped outside the tab strip; `position` is the dragged box's
    // top-left corner in the window's logical coordinates.
    QCoro::Task<> handleExternalDrop(AssistantStudyDocument document, QPointF position);
    Q_INVOKABLE void externalDrop(const QString &key, qreal x, qreal y);
    Q_INVOKABLE void closeIfEmpty();

Q_SIGNALS:
    void changed();

private:
    template <typename T>
    T *obtain(std::unique_ptr<T> &slot, const StudyWindowFactories::Factory<T> &factory);
    QCoro::Task<> initialize(AsyncOutcome<void> outcome);
    void syncWindowTitle();

    QPointer<AppWindow> m_window;
    QList<AssistantStudyDocument> m_initialDocuments;
    Dependencies m_dependencies;
    StudyWindowFactories m_factories;
    std::unique_ptr<AppSessionController> m_session;
    std::unique_ptr<AppThemeModeController> m_themeMode;
    std::unique_ptr<TaCourseController> m_taCourses;
    std::unique_ptr<RemoteAiAssistantService> m_assistantService;
    std::unique_ptr<AssistantContextCoordinator> m_contextCoordinator;
    std::unique_ptr<AiAssistantController> m_assistant;
    std::unique_ptr<StudyWorkspaceTabController> m_tabs;
    std::unique_ptr<StudyWorkspaceState> m_workspace;
    std::optional<AsyncOutcome<void>> m_initialization;
    QSet<QString> m_dropsInFlight;
    QString m_status = QStringLiteral("starting");
    QString m_failureText;
    bool m_closed = false;
    Lifetime m_lifetime;
};

} // namespace velmira
