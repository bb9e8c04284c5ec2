/*
 * Resolves five assistant-related objects for a QML item: a value set on the item itself wins,
 * otherwise the one resolved by the parent scope counts. A setter stores its value in m_explicit,
 * refresh() merges that with the parent's results and signals a change, and the descendants are
 * relinked afterwards. C++ callers read the result through the static lookups, which turn a
 * context object into its attached scope and call one getter on it.
 */
#include "assistant/widgets/assistant_context_scope.h"

#include <QMetaObject>
#include <QQmlEngine>

namespace velmira {

AssistantContextScopeAttached::AssistantContextScopeAttached(QObject *owner) : ZuviInheritedAttached(owner)
{
    // Runs here and not in the base constructor, where virtual calls would not yet reach this
    // class's existingAttached() and refresh().
    link();
}

// Common path of the setters. The own results are refreshed before the descendants are relinked,
// so what they read from this scope is already current. Setting nullptr clears the own value and
// lets the inherited one through again.
void AssistantContextScopeAttached::setExplicit(const std::function<void(Values &)> &change)
{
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
    // Called by name because the opener is held as a plain QObject; without an opener nothing
    // happens.
    if (m_opener)
        QMetaObject::invokeMethod(m_opener.data(), "openAssistant");
}

// Passing false looks an attached object up without creating one, so asking about an item never
// adds a scope to it.
ZuviInheritedAttached *AssistantContextScopeAttached::existingAttached(QObject *object) const
{
    return qobject_cast<AssistantContextScopeAttached *>(
        qmlAttachedPropertiesObject<AssistantContextScope>(object, false));
}

void AssistantContextScopeAttached::refresh()
{
    auto *parent = static_cast<AssistantContextScopeAttached *>(inheritedParent());
    // Each field is decided on its own: with only studyMode set here and a coordinator resolved
    // above, this scope ends up with both.
    const auto pick = [parent](auto own, auto inherited) { return own ? own : (parent ? inherited : nullptr); };
    auto coordinator = pick(m_explicit.coordinator.data(), parent ? parent->m_coordinator.data() : nullptr);
    auto assistant = pick(m_explicit.assistant.data(), parent ? parent->m_assistant.data() : nullptr);
    auto presentation = pick(m_explicit.presentation.data(), parent ? parent->m_presentation.data() : nullptr);
    auto studyMode = pick(m_explicit.studyMode.data(), parent ? parent->m_studyMode.data() : nullptr);
    auto opener = pick(m_explicit.opener.data(), parent ? parent->m_opener.data() : nullptr);
    if (coordinator == m_coordinator && assistant == m_assistant && presentation == m_presentation
        && studyMode == m_studyMode && opener == m_opener)
        return;
    m_coordinator = coordinator;
    m_assistant = assistant;
    m_presentation = presentation;
    m_studyMode = studyMode;
    m_opener = opener;
    // Sent after the last field is assigned, so no handler sees a half-updated set.
    Q_EMIT valuesChanged();
    Q_EMIT inheritedValuesChanged();
}

AssistantContextScopeAttached *AssistantContextScope::qmlAttachedProperties(QObject *object)
{
    return new AssistantContextScopeAttached(object);
}

namespace {

// Passing true creates the attached object when the context has none yet; its constructor links
// it, so it can answer with inherited values.
AssistantContextScopeAttached *scopeOf(QObject *context)
{
    if (!context)
        return nullptr;
    return qobject_cast<AssistantContextScopeAttached *>(
        qmlAttachedPropertiesObject<AssistantContextScope>(context, true));
}

template <typename T>
T *fieldOf(QObject *context, T *(AssistantContextScopeAttached::*field)() const)
{
    auto *scope = scopeOf(context);
    return scope ? (scope->*field)() : nullptr;
}

} // namespace

AssistantContextCoordinator *AssistantContextScope::maybeOf(QObject *context)
{
    return fieldOf(context, &AssistantContextScopeAttached::coordinator);
}

AiAssistantController *AssistantContextScope::maybeAssistantControllerOf(QObject *context)
{
    return fieldOf(context, &AssistantContextScopeAttached::assistantController);
}

AssistantPresentationController *AssistantContextScope::maybePresentationControllerOf(QObject *context)
{
    return fieldOf(context, &AssistantContextScopeAttached::presentationController);
}

StudyModeController *AssistantContextScope::maybeStudyModeControllerOf(QObject *context)
{
    return fieldOf(context, &AssistantContextScopeAttached::studyModeController);
}

QObject *AssistantContextScope::maybeOpenAssistantOf(QObject *context)
{
    return fieldOf(context, &AssistantContextScopeAttached::assistantOpener);
}

} // namespace velmira
