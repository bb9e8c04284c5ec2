// The acceptance bridge's runtime: drives the assistant engine and page of the running client.
#pragma once

#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif
#include "core/json_value.h"
#include "assistant/services/pirra_acceptance_bridge.h"

#include <QPointer>
#include <QString>

#include <functional>

namespace velmira {

class AiAssistantController;
class AppSessionController;

// What the acceptance bridge asks of the running client: the assistant's
// status, and one turn run exactly as if the user had typed the prompt.
class PirraAcceptanceRuntime {
public:
    using OpenAssistant = std::function<QCoro::Task<>()>;
    using IsPresented = std::function<bool()>;

    PirraAcceptanceRuntime(AiAssistantController &assistant, AppSessionController &session,
                           OpenAssistant openAssistant, IsPresented isPresented);

    // The turn's answer; PirraAcceptanceException when no answer came.
    QCoro::Task<JsonValue> runTurn(PirraAcceptanceTurnRequest request);
    JsonValue status() const;

private:
    QPointer<AiAssistantController> m_assistant;
    QPointer<AppSessionController> m_session;
    OpenAssistant m_openAssistant;
    IsPresented m_isPresented;
};

} // namespace velmira
