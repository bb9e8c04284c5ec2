// The main window's navigation: opening and closing the assistant page, hand-offs between tabs.
#pragma once

#ifndef Q_MOC_RUN
#include "core/lifetime.h"
#include "assistant/models/assistant_action.h"
#include "assistant/orchestration/ai_assistant_action_executor.h"
#include "assistant/services/ai_assistant_service.h"
#include "assistant/widgets/assistant_context_scope.h"
#include "assistant/widgets/assistant_resource_library_scope.h"
#include "widgets/root_navigator.h"
#include "study/services/study_window_manager.h"
#include "study/state/study_mode_controller.h"

#include <QCoro/QCoroTask>
#endif
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace velmira {

class AppSessionController;
class Clock;
class MailAssistantIntentController;
class MultiWindow;
class NavigatorKey;
class RootShellController;
class TaCourseController;

// The main window's one place that opens and closes the assistant page,
// opens study windows for it and runs the actions the user confirmed there.
// It closes the assistant when the session ends or changes hands or the
// assistant is switched off, and counts the replies that finished while the
// page was not shown, for the floating button's unread mark.
class AppNavigationCoordinator : public QObject {
    Q_OBJECT
public:
    // The assistant page's route is made from this QML file.
    static const QUrl kAssistantPageUrl;
    static const QString kAssistantRouteName;
    static const QString kStudyWindowFailureMessage;

    struct Environment {
        // Defaults: the process's windows and the system clock.
        MultiWindow *windows = nullptr;
        Clock *clock = nullptr;
    };

    AppNavigationCoordinator(AiAssistantController &assistant, AssistantPresentationController &presentation,
                             MailAssistantIntentController &mailIntents, NavigatorKey &navigatorKey,
                             RootShellController &shell, AppSessionController &session,
                             TaCourseController &taCourses, QObject *parent = nullptr);
    AppNavigationCoordinator(AiAssistantController &assistant, AssistantPresentationController &presentation,
                             MailAssistantIntentController &mailIntents, NavigatorKey &navigatorKey,
                             RootShellController &shell, AppSessionController &session,
                             TaCourseController &taCourses, Environment environment, QObject *parent = nullptr);
    ~AppNavigationCoordinator() override;

    // The number of watched turns after which their conversation held more
    // assistant replies than before; only grows.
    int completedReplyCount() const { return m_completedReplies; }

    QCoro::Task<> openAssistantAsync();
    QCoro::Task<> dismissAssistant();
    // Closes the assistant, then focuses or opens the document's study
    // window; a failure shows a toast and goes no further.
    QCoro::Task<> openStudyDocument(AssistantStudyDocument document);
    // Hands the action to the executor unchanged; its refusals reach the
    // caller.
    QCoro::Task<> executeAssistantAction(AssistantAction action, bool userConfirmed);
    void dispose();

public Q_SLOTS:
    // For the scopes and the floating button: present the assistant page,
    // not waiting for it to close.
    void openAssistant();

private:
    void handleSessionChanged();
    void handleAssistantChanged();
    void synchronizeAssistantPresentationState();
    int assistantReplyCount(const QString &conversationId) const;
    std::optional<QString> sessionOwner() const;

    QPointer<AiAssistantController> m_assistant;
    QPointer<AssistantPresentationController> m_presentation;
    QPointer<NavigatorKey> m_navigatorKey;
    QPointer<AppSessionController> m_session;
    MultiWindow *m_windows;
    std::unique_ptr<AiAssistantActionExecutor> m_executor;
    std::optional<QString> m_lastOwner;
    std::optional<QString> m_trackedOperationId;
    std::optional<QString> m_trackedConversationId;
    int m_replyCountAtStart = 0;
    int m_completedReplies = 0;
    bool m_disposed = false;
    Lifetime m_lifetime;
};

} // namespace velmira
