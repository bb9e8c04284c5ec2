/*
 * Declares an attached QML object that hands assistant-related controllers down the item tree, and
 * the uncreatable type it hangs on. The attached object keeps two sets of pointers: those set on
 * it directly, and the resolved ones that its getters return. Setters go through one helper that
 * updates the first set and recomputes the second. The objects are held by QPointer and not owned,
 * so a getter returns nullptr once its object has been destroyed.
 */
#pragma once

#include "assistant/services/assistant_context_coordinator.h"
#include "study/state/study_mode_controller.h"
#include "assistant/state/ai_assistant_controller.h"
#include "state/assistant_presentation_controller.h"
#include "theme/zuvi_inherited_attached.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace velmira {

// AssistantContextScope.coordinator (and the other objects) on any item: set
// by the application object's frame, inherited by every page below it.
class AssistantContextScopeAttached : public ZuviInheritedAttached {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(velmira::AssistantContextCoordinator *coordinator READ coordinator WRITE setCoordinator NOTIFY
                   valuesChanged)
    Q_PROPERTY(velmira::AiAssistantController *assistantController READ assistantController WRITE
                   setAssistantController NOTIFY valuesChanged)
    Q_PROPERTY(velmira::AssistantPresentationController *presentationController READ presentationController WRITE
                   setPresentationController NOTIFY valuesChanged)
    Q_PROPERTY(velmira::StudyModeController *studyModeController READ studyModeController WRITE
                   setStudyModeController NOTIFY valuesChanged)
    // An object with an invokable openAssistant(): the navigation coordinator.
    Q_PROPERTY(QObject *assistantOpener READ assistantOpener WRITE setAssistantOpener NOTIFY valuesChanged)

public:
    // `owner` is the item that the scope is attached to.
    explicit AssistantContextScopeAttached(QObject *owner);

    AssistantContextCoordinator *coordinator() const { return m_coordinator.data(); }
    void setCoordinator(AssistantContextCoordinator *value);
    AiAssistantController *assistantController() const { return m_assistant.data(); }
    void setAssistantController(AiAssistantController *value);
    AssistantPresentationController *presentationController() const { return m_presentation.data(); }
    void setPresentationController(AssistantPresentationController *value);
    StudyModeController *studyModeController() const { return m_studyMode.data(); }
    void setStudyModeController(StudyModeController *value);
    QObject *assistantOpener() const { return m_opener.data(); }
    void setAssistantOpener(QObject *value);

    Q_INVOKABLE void openAssistant() const;

Q_SIGNALS:
    // One signal serves all the properties, so a change of one makes bindings to the others
    // re-evaluate too.
    void valuesChanged();

protected:
    // Gives the scope already attached to `object`, or nullptr; it must not create one.
    ZuviInheritedAttached *existingAttached(QObject *object) const override;
    // Recomputes the resolved pointers from m_explicit and the parent scope, and signals only if
    // one of them differs.
    void refresh() override;

private:
    // The values set on this very item; a null field means "inherit this one".
    struct Values {
        QPointer<AssistantContextCoordinator> coordinator;
        QPointer<AiAssistantController> assistant;
        QPointer<AssistantPresentationController> presentation;
        QPointer<StudyModeController> studyMode;
        QPointer<QObject> opener;
    };
    // Applies `change` to m_explicit, then refreshes this scope and relinks those below it.
    void setExplicit(const std::function<void(Values &)> &change);

    // Kept apart from the resolved pointers below: if an inherited value were stored here, it
    // would count as set and block later changes from above.
    Values m_explicit;
    // The resolved pointers, written by refresh() alone. Scopes below read these and not
    // m_explicit, which is how a value passes through levels that set nothing.
    QPointer<AssistantContextCoordinator> m_coordinator;
    QPointer<AiAssistantController> m_assistant;
    QPointer<AssistantPresentationController> m_presentation;
    QPointer<StudyModeController> m_studyMode;
    QPointer<QObject> m_opener;
};

// Carries the attached property for QML and the lookups for C++; it holds no state.
class AssistantContextScope : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("AssistantContextScope is only available as an attached property.")
    QML_ATTACHED(velmira::AssistantContextScopeAttached)
public:
    // Found by the QML engine under this exact name and signature when an item first uses the
    // attached property.
    static AssistantContextScopeAttached *qmlAttachedProperties(QObject *object);
    // The nearest scope's objects above `context`, or nullptr outside the
    // main window's frame (a study window builds no scope).
    static AssistantContextCoordinator *maybeOf(QObject *context);
    // The lookups accept a null `context` and then return nullptr.
    static AiAssistantController *maybeAssistantControllerOf(QObject *context);
    static AssistantPresentationController *maybePresentationControllerOf(QObject *context);
    static StudyModeController *maybeStudyModeControllerOf(QObject *context);
    // The object whose openAssistant() opens the assistant.
    static QObject *maybeOpenAssistantOf(QObject *context);
};

} // namespace velmira
