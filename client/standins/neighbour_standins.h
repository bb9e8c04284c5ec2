#pragma once

// Stand-ins for controllers of areas not built yet (the mail radar and the
// avatar's animation runtime). Each keeps the construction, start and
// dispose interface the main window relies on, and holds no data.

// moc cannot parse the coroutine headers; it needs none of their types.
#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif
#include "models/assistant_action.h"
#include "state/mail_assistant_intent_controller.h"

#include <QList>
#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

namespace velmira {

class AppSessionController;
class RemoteAiAssistantService;


// The mail radar's controller; no radar exists in this version, so no
// controller is ever made.
class MailRadarController;

// Stand-in of the mail radar's background coordinator: start and dispose,
// each effective once, and a radar that is never ready.
class MailRadarBackgroundCoordinator : public QObject {
    Q_OBJECT
public:
    MailRadarBackgroundCoordinator(RemoteAiAssistantService &service, AppSessionController &session,
                                   QObject *parent = nullptr)
        : QObject(parent), m_service(&service), m_session(&session)
    {
    }
    void start();
    bool isStarted() const { return m_started; }
    void dispose() { m_disposed = true; }
    // The signed-in account's radar: none in this version.
    MailRadarController *currentController() const { return nullptr; }
    QCoro::Task<MailRadarController *> ensureReady() { co_return nullptr; }
    // Starts nothing: without a controller there is nothing to activate.
    QCoro::Task<> activateAfterConsent() { co_return; }
    bool isDisposed() const { return m_disposed; }

Q_SIGNALS:
    void started();

private:
    RemoteAiAssistantService *m_service;
    AppSessionController *m_session;
    bool m_started = false;
    bool m_disposed = false;
};

// Stand-in of the avatar's animation runtime: this platform has no player, so
// the start reports false, as a failed start does.
class StudentAvatarRiveRuntime {
public:
    static QCoro::Task<bool> initialize();
};

} // namespace velmira
