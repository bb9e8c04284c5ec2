#pragma once

// Stand-in for the local acceptance bridge of automated assistant tests until
// the assistant engine is built: the runtime answers a status, and the bridge
// always fails to start, so the start-failure path of the main window runs.

// moc cannot parse the coroutine headers; it needs none of their types.
#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif
#include "services/pirra_acceptance_bridge_config.h"

#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <stdexcept>

namespace velmira {

class AiAssistantController;
class AppSessionController;

class PirraAcceptanceException : public std::runtime_error {
public:
    PirraAcceptanceException(QString code, const QString &message, int httpStatus)
        : std::runtime_error(message.toStdString()), m_code(std::move(code)), m_message(message),
          m_httpStatus(httpStatus)
    {
    }
    const QString &code() const { return m_code; }
    const QString &message() const { return m_message; }
    int httpStatus() const { return m_httpStatus; }

private:
    QString m_code;
    QString m_message;
    int m_httpStatus;
};

class PirraAcceptanceRuntime {
public:
    using OpenAssistant = std::function<QCoro::Task<>()>;
    using IsPresented = std::function<bool()>;

    PirraAcceptanceRuntime(AiAssistantController &assistant, AppSessionController &session,
                           OpenAssistant openAssistant, IsPresented isPresented);

    QCoro::Task<QVariantMap> runTurn(QVariantMap request);
    QVariantMap status() const;

private:
    QPointer<AiAssistantController> m_assistant;
    AppSessionController *m_session;
    OpenAssistant m_openAssistant;
    IsPresented m_isPresented;
};

class PirraAcceptanceBridge {
public:
    using RunTurn = std::function<QCoro::Task<QVariantMap>(QVariantMap request)>;
    using Status = std::function<QVariantMap()>;

    PirraAcceptanceBridge(PirraAcceptanceBridgeConfig config, RunTurn runTurn, Status status);

    // Fails with a PirraAcceptanceException: no bridge in this build.
    QCoro::Task<> start();
    QCoro::Task<> close();
    bool isClosed() const { return m_closed; }

private:
    PirraAcceptanceBridgeConfig m_config;
    RunTurn m_runTurn;
    Status m_status;
    bool m_closed = false;
};

} // namespace velmira
