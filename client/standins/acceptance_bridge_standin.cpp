/*
 * Reports the assistant's and session's current state and refuses turns. status() reads both
 * controllers afresh at each call, while runTurn() fails with code 409 when its task is awaited.
 */
#include "standins/acceptance_bridge_standin.h"

#include "standins/assistant_standins.h"
#include "state/app_session_controller.h"

namespace velmira {

// The session is a plain pointer that status() uses unchecked, so it must outlive this object. The
// assistant is held by a QPointer and may go first.
PirraAcceptanceRuntime::PirraAcceptanceRuntime(AiAssistantController &assistant, AppSessionController &session,
                                               OpenAssistant openAssistant, IsPresented isPresented)
    : m_assistant(&assistant), m_session(&session), m_openAssistant(std::move(openAssistant)),
      m_isPresented(std::move(isPresented))
{
}

QCoro::Task<JsonValue> PirraAcceptanceRuntime::runTurn(PirraAcceptanceTurnRequest)
{
    throw PirraAcceptanceException(QStringLiteral("assistant_unavailable"), QStringLiteral("Pirra当前不可用。"), 409);
    co_return JsonValue();
}

JsonValue PirraAcceptanceRuntime::status() const
{
    // A destroyed assistant reads as neither enabled nor sending. An empty m_isPresented likewise
    // counts as not presented.
    const bool enabled = m_assistant && m_assistant->assistantEnabled();
    const bool sending = m_assistant && m_assistant->sending();
    return JsonValue::object({
        {QStringLiteral("logged_in"), JsonValue(m_session->isLoggedIn())},
        {QStringLiteral("assistant_enabled"), JsonValue(enabled)},
        {QStringLiteral("assistant_loading"), JsonValue(false)},
        {QStringLiteral("assistant_sending"), JsonValue(sending)},
        {QStringLiteral("assistant_presented"), JsonValue(m_isPresented && m_isPresented())},
        {QStringLiteral("thinking_mode"), JsonValue(QStringLiteral("medium"))},
    });
}

} // namespace velmira
