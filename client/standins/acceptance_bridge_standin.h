#pragma once

// Stand-in for the acceptance bridge's runtime until the assistant engine is
// built: it answers a status and refuses every turn as unavailable.

// moc cannot parse the coroutine headers; it needs none of their types.
#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif
#include "core/json_value.h"
#include "services/pirra_acceptance_bridge.h"

#include <QPointer>
#include <QString>

#include <functional>
#include <stdexcept>

namespace velmira {

class AiAssistantController;
class AppSessionController;

class PirraAcceptanceRuntime {
public:
    using OpenAssistant = std::function<QCoro::Task<>()>;
    using IsPresented = std::function<bool()>;

    PirraAcceptanceRuntime(AiAssistantController &assistant, AppSessionController &session,
                           OpenAssistant openAssistant, IsPresented isPresented);

    QCoro::Task<JsonValue> runTurn(PirraAcceptanceTurnRequest request);
    JsonValue status() const;

private:
    QPointer<AiAssistantController> m_assistant;
    AppSessionController *m_session;
    OpenAssistant m_openAssistant;
    IsPresented m_isPresented;
};

} // namespace velmira
