/*
 * Keeps the assistant's turn and conversation state in memory and passes the assistant's objects
 * down the item tree. The controller's methods change that state and emit changed(), which also
 * drives its QML properties. The two attached scopes keep what was set on an item apart from what
 * is in effect there: a setter stores the explicit value, refresh() combines it with the parent's
 * effective one, and descendants are then relinked. The static lookups read the effective values.
 */
#include "standins/assistant_standins.h"

#include "models/assistant_action.h"
#include "services/assistant_tool_registry.h"
#include "standins/neighbour_standins.h"
#include "state/ta_course_controller.h"
#include "state/root_shell_controller.h"
#include "widgets/root_navigator.h"

#include <QMetaObject>
#include <QQmlEngine>

namespace velmira {

namespace {

AssistantConversation conversationWithId(const QString &id)
{
    AssistantConversation conversation;
    conversation.id = id;
    return conversation;
}

AssistantStoredMessage storedMessage(const QString &role, const QString &text)
{
    AssistantStoredMessage message;
    message.role = role;
    message.content = text;
    return message;
}

} // namespace

AiAssistantController::AiAssistantController(AssistantContextCoordinator &, RemoteAiAssistantService &,
                                             AppSessionController &, TaCourseController &, QObject *parent)
    : QObject(parent)
{
}

QCoro::Task<> AiAssistantController::disableAssistant()
{
    if (m_disposed)
        co_return;
    // Clearing the turn also makes sending() false, so a single changed() covers both states.
    // Nothing is awaited, so the new state is in place when the call returns.
    m_pendingTurn.reset();
    m_enabled = false;
    m_noticeText = QStringLiteral("Pirra已停用。重新打开Pirra可再次启用。");
    Q_EMIT changed();
}

void AiAssistantController::reportError(const QString &message)
{
    if (m_disposed)
        return;
    m_noticeText = message;
    Q_EMIT changed();
}

void AiAssistantController::dispose()
{
    // Listeners get no changed() for this. From here on disableAssistant() and reportError()
    // return early.
    m_disposed = true;
    m_pendingTurn.reset();
}

void AiAssistantController::beginTurn(const QString &operationId, const QString &conversationId)
{
    // A turn that is still pending is replaced, as there is room for one.
    m_pendingTurn = AiAssistantPendingTurn{operationId, conversationId};
    bool known = false;
    // as_const keeps the loop from detaching the implicitly shared list, which a mutable begin()
    // could copy.
    for (const AssistantConversation &conversation : std::as_const(m_conversations))
        known = known || conversation.id == conversationId;
    // A second turn in a known conversation reuses its entry, so the history gains no duplicate
    // id.
    if (!known)
        m_conversations.append(conversationWithId(conversationId));
    Q_EMIT changed();
}

void AiAssistantController::addMessage(const QString &conversationId, const QString &role, const QString &text)
{
    // The mutable reference makes the append land in the stored conversation. An unknown id falls
    // through to the code below, which creates the conversation with this message in it.
    for (AssistantConversation &conversation : m_conversations) {
        if (conversation.id == conversationId) {
            conversation.messages.append(storedMessage(role, text));
            Q_EMIT changed();
            // Leaving right after the signal matters: a listener may have changed m_conversations,
            // and going on would use stale iterators.
            return;
        }
    }
    AssistantConversation added = conversationWithId(conversationId);
    added.messages.append(storedMessage(role, text));
    m_conversations.append(added);
    Q_EMIT changed();
}

void AiAssistantController::endTurn()
{
    m_pendingTurn.reset();
    Q_EMIT changed();
}

QList<AssistantConversation> AiAssistantController::studyConversationHistory() const
{
    QList<AssistantConversation> study;
    for (const AssistantConversation &conversation : m_conversations) {
        // beginTurn() can add a conversation without messages; such entries stay out of the result
        // until one arrives.
        if (conversation.kind == AssistantConversationKind::study && !conversation.messages.isEmpty())
            study.append(conversation);
    }
    return study;
}

void AiAssistantController::setConversations(QList<AssistantConversation> conversations)
{
    m_conversations = std::move(conversations);
    Q_EMIT changed();
}


AssistantContextScopeAttached::AssistantContextScopeAttached(QObject *owner) : ZuviInheritedAttached(owner)
{
    // Called from this constructor because virtual calls made while the base is being built would
    // not reach the overrides below.
    link();
}

void AssistantContextScopeAttached::setExplicit(const std::function<void(Values &)> &change)
{
    // Shared path of the five setters. Because explicit values are stored apart from effective
    // ones, setting null removes the override and lets the parent's value show again.
    change(m_explicit);
    refresh();
    relinkDescendants();
}

void AssistantContextScopeAttached::setCoordinator(AssistantContextCoordinator *value)
{
    setExplicit([value](Values &v) { v.coordinator = value; });
}

void AssistantContextScopeAttached::setAssistantController(AiAssistantController *value)
{
    setExplicit([value](Values &v) { v.assistant = value; });
}

void AssistantContextScopeAttached::setPresentationController(AssistantPresentationController *value)
{
    setExplicit([value](Values &v) { v.presentation = value; });
}

void AssistantContextScopeAttached::setStudyModeController(StudyModeController *value)
{
    setExplicit([value](Values &v) { v.studyMode = value; });
}

void AssistantContextScopeAttached::setAssistantOpener(QObject *value)
{
    setExplicit([value](Values &v) { v.opener = value; });
}

void AssistantContextScopeAttached::openAssistant() const
{
    // The opener is a plain QObject, so the method is found by name at run time; if it has none,
    // Qt logs a warning and the call has no effect.
    if (m_opener)
        QMetaObject::invokeMethod(m_opener.data(), "openAssistant");
}

ZuviInheritedAttached *AssistantContextScopeAttached::existingAttached(QObject *object) const
{
    // Passing false looks up an attached object without creating one, so a search leaves items
    // that have none unchanged.
    return qobject_cast<AssistantContextScopeAttached *>(
        qmlAttachedPropertiesObject<AssistantContextScope>(object, false));
}

void AssistantContextScopeAttached::refresh()
{
    // The cast relies on inheritedParent() returning the same kind of object that
    // existingAttached() finds.
    auto *parent = static_cast<AssistantContextScopeAttached *>(inheritedParent());
    // Each value falls back on its own. An item that sets coordinator A under a parent carrying
    // coordinator B and assistant C ends up with A and C.
    const auto pick = [parent](auto own, auto inherited) { return own ? own : (parent ? inherited : nullptr); };
    auto coordinator = pick(m_explicit.coordinator.data(), parent ? parent->m_coordinator.data() : nullptr);
    auto assistant = pick(m_explicit.assistant.data(), parent ? parent->m_assistant.data() : nullptr);
    auto presentation = pick(m_explicit.presentation.data(), parent ? parent->m_presentation.data() : nullptr);
    auto studyMode = pick(m_explicit.studyMode.data(), parent ? parent->m_studyMode.data() : nullptr);
    auto opener = pick(m_explicit.opener.data(), parent ? parent->m_opener.data() : nullptr);
    // Without this test, setting the same value again would notify bindings for nothing.
    if (coordinator == m_coordinator && assistant == m_assistant && presentation == m_presentation
        && studyMode == m_studyMode && opener == m_opener)
        return;
    // All five are stored before the first signal, so a listener does not see a mix of old and new
    // values.
    m_coordinator = coordinator;
    m_assistant = assistant;
    m_presentation = presentation;
    m_studyMode = studyMode;
    m_opener = opener;
    Q_EMIT valuesChanged();
    Q_EMIT inheritedValuesChanged();
}

AssistantContextScopeAttached *AssistantContextScope::qmlAttachedProperties(QObject *object)
{
    // Qt calls this when an object first needs the scope and then keeps the result, so later
    // lookups find the same instance.
    return new AssistantContextScopeAttached(object);
}

AssistantContextCoordinator *AssistantContextScope::maybeOf(QObject *context)
{
    if (!context)
        return nullptr;
    // Passing true creates the attached object if the context has none yet, so an item that sets
    // nothing itself can still answer with an inherited coordinator.
    auto *attached = qobject_cast<AssistantContextScopeAttached *>(
        qmlAttachedPropertiesObject<AssistantContextScope>(context, true));
    return attached ? attached->coordinator() : nullptr;
}

StudyModeController *AssistantContextScope::maybeStudyModeControllerOf(QObject *context)
{
    if (!context)
        return nullptr;
    auto *attached = qobject_cast<AssistantContextScopeAttached *>(
        qmlAttachedPropertiesObject<AssistantContextScope>(context, true));
    return attached ? attached->studyModeController() : nullptr;
}

AssistantResourceLibraryScopeAttached::AssistantResourceLibraryScopeAttached(QObject *owner)
    : ZuviInheritedAttached(owner)
{
    link();
}

void AssistantResourceLibraryScopeAttached::setController(AssistantResourceLibraryController *controller)
{
    // Compares with the explicit value, not the effective one. Setting the controller that is
    // already inherited still pins it here, so a later change above no longer replaces it.
    if (m_explicit == controller)
        return;
    m_explicit = controller;
    refresh();
    relinkDescendants();
}

ZuviInheritedAttached *AssistantResourceLibraryScopeAttached::existingAttached(QObject *object) const
{
    return qobject_cast<AssistantResourceLibraryScopeAttached *>(
        qmlAttachedPropertiesObject<AssistantResourceLibraryScope>(object, false));
}

void AssistantResourceLibraryScopeAttached::refresh()
{
    auto *parent = static_cast<AssistantResourceLibraryScopeAttached *>(inheritedParent());
    // Takes the parent's effective controller, not its explicit one, so a value set several levels
    // up still gets through.
    AssistantResourceLibraryController *controller =
        m_explicit ? m_explicit.data() : parent ? parent->m_controller.data() : nullptr;
    if (controller == m_controller)
        return;
    m_controller = controller;
    Q_EMIT controllerChanged();
    Q_EMIT inheritedValuesChanged();
}

AssistantResourceLibraryScopeAttached *AssistantResourceLibraryScope::qmlAttachedProperties(QObject *object)
{
    return new AssistantResourceLibraryScopeAttached(object);
}

} // namespace velmira
