/*
 * Resolves one controller for a QML item, either set on the item or taken from the parent scope's
 * resolved value. A set value is stored, merged by refresh() and then passed on by relinking the
 * descendants; maybeOf() gives C++ the same result.
 */
#include "assistant/widgets/assistant_resource_library_scope.h"

#include <QQmlEngine>

namespace velmira {

AssistantResourceLibraryScopeAttached::AssistantResourceLibraryScopeAttached(QObject *owner)
    : ZuviInheritedAttached(owner)
{
    link();
}

void AssistantResourceLibraryScopeAttached::setController(AssistantResourceLibraryController *controller)
{
    // Compares with the own value, not the resolved one: setting the controller that is already
    // inherited still pins it here.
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
    // Clearing the own value falls back to the parent's, and without a parent to nullptr.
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

AssistantResourceLibraryController *AssistantResourceLibraryScope::maybeOf(QObject *context)
{
    if (!context)
        return nullptr;
    // Creates the attached scope if `context` has none, so an item that never named the scope
    // still gets the inherited controller.
    auto *scope = qobject_cast<AssistantResourceLibraryScopeAttached *>(
        qmlAttachedPropertiesObject<AssistantResourceLibraryScope>(context, true));
    return scope ? scope->controller() : nullptr;
}

} // namespace velmira
