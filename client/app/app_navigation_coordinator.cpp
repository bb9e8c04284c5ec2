/*
 * Links the assistant's controller and the session to the page that shows the assistant. Change
 * signals from both run a handler that first passes the current state to the presentation
 * controller and then closes the page where it may not stay open. Opening goes the other way: the
 * presentation controller gets a builder that pushes the QML page on the navigator and gives it
 * callbacks leading back here, to run actions and open study documents. Pending turns are tracked
 * between signals to count finished replies. Much of this runs in coroutines that can outlast the
 * object, so they hold guards and test them after waiting.
 */
#include "app/app_navigation_coordinator.h"

#include "core/failure_log.h"
#include "assistant/pages/ai_assistant_page.h"

#include "core/clock.h"
#include "core/detached_task.h"
#include "core/logging.h"
#include "platform/multi_window.h"
#include "mail/services/mail_service_io.h"
#include "assistant/models/assistant_action.h"
#include "mail/state/mail_assistant_intent_controller.h"
#include "radar/state/mail_radar_background_coordinator.h"
#include "timetable/state/ta_course_controller.h"
#include "state/app_session_controller.h"
#include "state/root_shell_controller.h"
#include "state/session_owner.h"
#include "widgets/navigator_assistant_route.h"
#include "widgets/root_navigator.h"
#include "widgets/zuvi_notice.h"

#include <QQmlComponent>
#include <QQmlEngine>

namespace velmira {

const QUrl AppNavigationCoordinator::kAssistantPageUrl(
    QStringLiteral("qrc:/qt-project.org/imports/Velmira/Assistant/pages/AiAssistantPage.qml"));
const QString AppNavigationCoordinator::kAssistantRouteName = QStringLiteral("ai-assistant");
const QString AppNavigationCoordinator::kStudyWindowFailureMessage = QStringLiteral("学业窗口暂时无法打开，请重试。");

AppNavigationCoordinator::AppNavigationCoordinator(AiAssistantController &assistant,
                                                   AssistantPresentationController &presentation,
                                                   MailAssistantIntentController &mailIntents,
                                                   NavigatorKey &navigatorKey, RootShellController &shell,
                                                   AppSessionController &session, TaCourseController &taCourses,
                                                   QObject *parent)
    : AppNavigationCoordinator(assistant, presentation, mailIntents, navigatorKey, shell, session, taCourses, {},
                               parent)
{
}

// The controllers are held through QPointer and may be destroyed first, which is why the methods
// test them before use. The windows object is held as a plain pointer and must outlive this one.
AppNavigationCoordinator::AppNavigationCoordinator(AiAssistantController &assistant,
                                                   AssistantPresentationController &presentation,
                                                   MailAssistantIntentController &mailIntents,
                                                   NavigatorKey &navigatorKey, RootShellController &shell,
                                                   AppSessionController &session, TaCourseController &taCourses,
                                                   Environment environment, QObject *parent)
    : QObject(parent), m_assistant(&assistant), m_presentation(&presentation), m_navigatorKey(&navigatorKey),
      m_session(&session), m_windows(environment.windows ? environment.windows : &MultiWindow::instance())
{
    Clock *clock = environment.clock ? environment.clock : &SystemClock::instance();
    // The executor calls this back later, when the presentation controller may be gone; closing
    // the assistant then does nothing.
    QPointer<AssistantPresentationController> presentationGuard(&presentation);
    m_executor = std::make_unique<AiAssistantActionExecutor>(
        navigatorKey, session, &createMailService,
        [presentationGuard]() -> QCoro::Task<> {
            if (presentationGuard)
                co_await presentationGuard->dismissAssistant();
        },
        taCourses, shell, mailIntents, *clock);
    // Taken before the signals are connected, so that the first session change is compared with
    // the owner at construction and does not count as a new owner by itself.
    m_lastOwner = sessionOwner();
    connect(&session, &AppSessionController::changed, this, &AppNavigationCoordinator::handleSessionChanged);
    connect(&assistant, &AiAssistantController::changed, this, &AppNavigationCoordinator::handleAssistantChanged);
    // Neither signal need fire soon, so the presentation gets its starting state here.
    synchronizeAssistantPresentationState();
}

AppNavigationCoordinator::~AppNavigationCoordinator()
{
    dispose();
}

std::optional<QString> AppNavigationCoordinator::sessionOwner() const
{
    if (!m_session)
        return std::nullopt;
    return normalizedOwner(sessionUserName(*m_session));
}

// Closes the assistant on every change while logged out, and on a change of owner even if the
// session stays logged in: going from owner A straight to B closes A's page. A change that keeps
// both leaves the page open.
void AppNavigationCoordinator::handleSessionChanged()
{
    if (m_disposed || !m_session)
        return;
    const std::optional<QString> owner = sessionOwner();
    const bool ownerChanged = owner != m_lastOwner;
    // Stored before the page is closed, so a further signal for the same owner no longer counts as
    // a change.
    m_lastOwner = owner;
    synchronizeAssistantPresentationState();
    if (!m_session->isLoggedIn() || ownerChanged)
        dismissAssistant();
}

void AppNavigationCoordinator::handleAssistantChanged()
{
    if (m_disposed || !m_assistant)
        return;
    synchronizeAssistantPresentationState();
    if (!m_assistant->assistantEnabled())
        dismissAssistant();
}

// Counts the messages not written by the user: user, reply, user, reply gives 2. An unknown
// conversation, or a controller that is gone, gives 0.
int AppNavigationCoordinator::assistantReplyCount(const QString &conversationId) const
{
    if (!m_assistant)
        return 0;
    const QList<AssistantConversation> conversations = m_assistant->conversations();
    for (const AssistantConversation &conversation : conversations) {
        if (conversation.id != conversationId)
            continue;
        int replies = 0;
        for (const AssistantStoredMessage &message : conversation.messages)
            replies += message.isUser() ? 0 : 1;
        return replies;
    }
    return 0;
}

// Follows one turn from the signal that first shows it pending to the one that shows none pending.
// The reply count noted at the start tells a turn that brought an answer from one that ended
// without.
void AppNavigationCoordinator::synchronizeAssistantPresentationState()
{
    if (!m_assistant || !m_presentation || !m_session)
        return;
    const std::optional<AiAssistantPendingTurn> pending = m_assistant->pendingTurn();
    // An empty tracked id differs from every operation, so this also catches the first turn.
    // Repeated signals for the same operation skip it and keep the count from the start.
    if (pending && pending->operationId != m_trackedOperationId) {
        m_trackedOperationId = pending->operationId;
        m_trackedConversationId = pending->conversationId;
        m_replyCountAtStart = assistantReplyCount(pending->conversationId);
    } else if (!pending && m_trackedOperationId) {
        // With 3 replies at the start, 4 at the end add one to the total and 3 add nothing. A turn
        // that brought two replies still adds only one.
        if (m_trackedConversationId && assistantReplyCount(*m_trackedConversationId) > m_replyCountAtStart)
            ++m_completedReplies;
        m_trackedOperationId.reset();
        m_trackedConversationId.reset();
        m_replyCountAtStart = 0;
    }
    // Sent on every call, also when no turn began or ended, since login, sending and owner can
    // change on their own.
    m_presentation->synchronizeAssistantRuntime(m_session->isLoggedIn(), m_assistant->sending(), sessionOwner(),
                                                m_completedReplies);
}

void AppNavigationCoordinator::openAssistant()
{
    openAssistantAsync();
}

// Returns quietly without a navigator or presentation controller, or after dispose(). Otherwise it
// starts the assistant's initialization without waiting for it and then waits on the presentation.
QCoro::Task<> AppNavigationCoordinator::openAssistantAsync()
{
    RootNavigator *navigator = m_navigatorKey ? m_navigatorKey->navigator() : nullptr;
    if (!navigator || !m_presentation || m_disposed)
        co_return;
    // The user asked for the assistant: this start-up enables it again after
    // a switch-off.
    if (m_assistant)
        startDetached(m_assistant->reportingFailures(m_assistant->initialize(true)), lcAssistant, "initialize");
    AppNavigationCoordinator *const self = this;
    // The builder and the page's callbacks capture a bare self pointer; each tests this guard
    // before using it.
    const Lifetime::Guard alive = m_lifetime.guard();
    QPointer<AiAssistantController> assistant = m_assistant;
    QPointer<RootNavigator> on = navigator;
    auto builder = [self, alive, assistant, on]() -> std::unique_ptr<AssistantRoute> {
        QQmlEngine *engine = on ? qmlEngine(on.data()) : nullptr;
        if (!engine || !alive)
            return nullptr;
        // Loading synchronously lets the error check below see a page that failed to compile.
        QQmlComponent component(engine, kAssistantPageUrl, QQmlComponent::PreferSynchronous);
        if (component.isError()) {
            qCWarning(lcAssistant).noquote() << "velmira: the assistant page could not load:" << component.errorString();
            return nullptr;
        }
        NavigatorRoute *route = on->push(
            &component,
            {{QStringLiteral("assistantController"), QVariant::fromValue<QObject *>(assistant.data())},
             {QStringLiteral("navigationCoordinator"), QVariant::fromValue<QObject *>(self)}},
            kAssistantRouteName);
        // The page's state object takes its inputs from C++. If none is found, the route is still
        // returned, without the callbacks.
        auto *state = route && route->page() ? route->page()->findChild<AiAssistantPageState *>() : nullptr;
        if (state) {
            AiAssistantPageInputs inputs;
            inputs.controller = assistant.data();
            // Throws once the coordinator is gone, so the page learns that the action did not run;
            // the study document callback below just returns in that case.
            inputs.executeAction = [self, alive](AssistantAction action, bool userConfirmed) -> QCoro::Task<> {
                if (!alive)
                    throw AiAssistantActionException(QStringLiteral("当前页面暂时无法执行该操作。"));
                co_await self->executeAssistantAction(std::move(action), userConfirmed);
            };
            inputs.openStudyDocument = [self, alive](AssistantStudyDocument document) -> QCoro::Task<> {
                if (alive)
                    co_await self->openStudyDocument(std::move(document));
            };
            state->configure(std::move(inputs));
        }
        return NavigatorAssistantRoute::of(*on, route);
    };
    QPointer<AssistantPresentationController> presentation = m_presentation;
    co_await presentation->presentAssistant(builder);
}

QCoro::Task<> AppNavigationCoordinator::dismissAssistant()
{
    QPointer<AssistantPresentationController> presentation = m_presentation;
    if (presentation)
        co_await presentation->dismissAssistant();
}

// The assistant is closed first and the window opened only after that wait. Failures of either
// step end in the handler below and do not reach the caller.
QCoro::Task<> AppNavigationCoordinator::openStudyDocument(AssistantStudyDocument document)
{
    const Lifetime::Guard alive = m_lifetime.guard();
    // Copied to a local, so that opening the window reads no member after the wait.
    MultiWindow *windows = m_windows;
    try {
        co_await dismissAssistant();
        if (!alive)
            co_return;
        co_await StudyWindowManager::open(document, *windows);
    } catch (...) {
        // Logged before the guard is tested, so the failure is recorded even when no one is left
        // to show the notice.
        logCurrentFailure(lcStudy, QStringLiteral("opening a study document"));
        if (!alive)
            co_return;
        // Looked up only now, since the navigator may have changed while the steps above were
        // waiting.
        RootNavigator *navigator = m_navigatorKey ? m_navigatorKey->navigator() : nullptr;
        if (navigator) {
            ZuviMessageRequest request;
            request.content = ZuviMessageContent::text(kStudyWindowFailureMessage);
            request.duration = std::chrono::milliseconds(4000);
            ZuviNoticeMessenger::showSnackBar(navigator, request);
        }
    }
}

QCoro::Task<> AppNavigationCoordinator::executeAssistantAction(AssistantAction action, bool userConfirmed)
{
    co_await m_executor->execute(std::move(action), userConfirmed);
}

// Can be called early and again by the destructor; the flag makes later calls do nothing. It stops
// the signal handlers and further opening, but does not close a page that is already shown.
void AppNavigationCoordinator::dispose()
{
    if (m_disposed)
        return;
    m_disposed = true;
    // Removes all connections from this sender to this object and leaves its other receivers
    // alone. A sender already destroyed took its connections with it.
    if (m_session)
        disconnect(m_session, nullptr, this, nullptr);
    if (m_assistant)
        disconnect(m_assistant, nullptr, this, nullptr);
}

} // namespace velmira
