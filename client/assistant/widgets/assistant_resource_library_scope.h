/*
 * Declares an attached property that passes a single controller down the item tree, together with
 * the uncreatable type that QML and C++ reach it through. The getter returns a resolved pointer,
 * which refresh() derives from the item's own value or the parent scope.
 */
#pragma once

#include "assistant/state/assistant_resource_library_controller.h"
#include "theme/zuvi_inherited_attached.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

namespace velmira {

// AssistantResourceLibraryScope.controller on any item, inherited below it.
class AssistantResourceLibraryScopeAttached : public ZuviInheritedAttached {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(velmira::AssistantResourceLibraryController *controller READ controller WRITE setController NOTIFY
                   controllerChanged)
public:
    explicit AssistantResourceLibraryScopeAttached(QObject *owner);
    AssistantResourceLibraryController *controller() const { return m_controller.data(); }
    void setController(AssistantResourceLibraryController *controller);

Q_SIGNALS:
    void controllerChanged();

protected:
    ZuviInheritedAttached *existingAttached(QObject *object) const override;
    void refresh() override;

private:
    // The value set on this item; null means inherit. Not owned.
    QPointer<AssistantResourceLibraryController> m_explicit;
    // The resolved value that the getter and the scopes below read. It changes only in refresh(),
    // which signals the change.
    QPointer<AssistantResourceLibraryController> m_controller;
};

// Stateless holder of the attached property and the C++ lookup.
class AssistantResourceLibraryScope : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("AssistantResourceLibraryScope is only available as an attached property.")
    QML_ATTACHED(velmira::AssistantResourceLibraryScopeAttached)
public:
    static AssistantResourceLibraryScopeAttached *qmlAttachedProperties(QObject *object);
    // The nearest scope's controller above `context`, or nullptr.
    static AssistantResourceLibraryController *maybeOf(QObject *context);
};

} // namespace velmira
