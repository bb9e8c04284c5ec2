#pragma once

// Stand-ins for the assistant engine and the assistant's screens, until those
// areas are built. They keep the interfaces the main window relies on (the
// pending-turn and reply bookkeeping, the scopes that carry the assistant's
// objects) and nothing more: no gateway is contacted, no conversation is ever
// run.

// moc cannot parse the coroutine headers; it needs none of their types.
#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif
#include "models/assistant_conversation.h"
#include "services/ai_assistant_service.h"
#include "services/assistant_context_coordinator.h"
#include "state/assistant_resource_library_controller.h"
#include "state/assistant_presentation_controller.h"
#include "standins/study_window_standins.h"
#include "theme/zuvi_inherited_attached.h"
#include "widgets/root_navigator.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace velmira {

class AppSessionController;
class Clock;
class MailAssistantIntentController;
class MailService;
class RootShellController;
class TaCourseController;
struct AssistantAction;

struct AiAssistantPendingTurn {
    QString operationId;
    QString conversationId;
};

// Stand-in of the assistant controller. Turns never run by themselves; the
// stand-in's beginTurn/addMessage/endTurn let tests play one.
class AiAssistantController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Created by the application object.")
    Q_PROPERTY(bool assistantEnabled READ assistantEnabled NOTIFY changed)
    Q_PROPERTY(bool sending READ sending NOTIFY changed)
    Q_PROPERTY(QString noticeText READ noticeText NOTIFY changed)

public:
    AiAssistantController(AssistantContextCoordinator &contextCoordinator, RemoteAiAssistantService &service,
                          AppSessionController &session, TaCourseController &taCourses, QObject *parent = nullptr);

    const std::optional<AiAssistantPendingTurn> &pendingTurn() const { return m_pendingTurn; }
    bool sending() const { return m_pendingTurn.has_value(); }
    QList<AssistantConversation> conversations() const { return m_conversations; }
    bool assistantEnabled() const { return m_enabled; }
    QString noticeText() const { return m_noticeText; }

    // Nothing to load here; counts its calls for tests.
    void initialize() { ++m_initializeCalls; }
    int initializeCalls() const { return m_initializeCalls; }
    // The study conversations that hold a message, in history order.
    QList<AssistantConversation> studyConversationHistory() const;

    QCoro::Task<> disableAssistant();
    void reportError(const QString &message);
    void dispose();
    bool isDisposed() const { return m_disposed; }

    // For tests of what listens to the assistant.
    void beginTurn(const QString &operationId, const QString &conversationId);
    void addMessage(const QString &conversationId, const QString &role, const QString &text);
    void endTurn();
    // Replaces the history, as a load would.
    void setConversations(QList<AssistantConversation> conversations);

Q_SIGNALS:
    void changed();

private:
    int m_initializeCalls = 0;
    std::optional<AiAssistantPendingTurn> m_pendingTurn;
    QList<AssistantConversation> m_conversations;
    QString m_noticeText;
    bool m_enabled = true;
    bool m_disposed = false;
};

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
    void valuesChanged();

protected:
    ZuviInheritedAttached *existingAttached(QObject *object) const override;
    void refresh() override;

private:
    struct Values {
        QPointer<AssistantContextCoordinator> coordinator;
        QPointer<AiAssistantController> assistant;
        QPointer<AssistantPresentationController> presentation;
        QPointer<StudyModeController> studyMode;
        QPointer<QObject> opener;
    };
    void setExplicit(const std::function<void(Values &)> &change);

    Values m_explicit;
    QPointer<AssistantContextCoordinator> m_coordinator;
    QPointer<AiAssistantController> m_assistant;
    QPointer<AssistantPresentationController> m_presentation;
    QPointer<StudyModeController> m_studyMode;
    QPointer<QObject> m_opener;
};

class AssistantContextScope : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("AssistantContextScope is only available as an attached property.")
    QML_ATTACHED(velmira::AssistantContextScopeAttached)
public:
    static AssistantContextScopeAttached *qmlAttachedProperties(QObject *object);
    static AssistantContextCoordinator *maybeOf(QObject *context);
    static StudyModeController *maybeStudyModeControllerOf(QObject *context);
};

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
    QPointer<AssistantResourceLibraryController> m_explicit;
    QPointer<AssistantResourceLibraryController> m_controller;
};

class AssistantResourceLibraryScope : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("AssistantResourceLibraryScope is only available as an attached property.")
    QML_ATTACHED(velmira::AssistantResourceLibraryScopeAttached)
public:
    static AssistantResourceLibraryScopeAttached *qmlAttachedProperties(QObject *object);
};

} // namespace velmira
