#include "standins/acceptance_bridge_standin.h"

#include "standins/assistant_standins.h"

namespace velmira {

PirraAcceptanceRuntime::PirraAcceptanceRuntime(AiAssistantController &assistant, AppSessionController &session,
                                               OpenAssistant openAssistant, IsPresented isPresented)
    : m_assistant(&assistant), m_session(&session), m_openAssistant(std::move(openAssistant)),
      m_isPresented(std::move(isPresented))
{
}

QCoro::Task<QVariantMap> PirraAcceptanceRuntime::runTurn(QVariantMap)
{
    throw PirraAcceptanceException(QStringLiteral("assistant_unavailable"),
                                   QStringLiteral("Pirra助手尚未接入验收运行时。"), 503);
    co_return {};
}

QVariantMap PirraAcceptanceRuntime::status() const
{
    return {
        {QStringLiteral("logged_in"), false},
        {QStringLiteral("assistant_enabled"), m_assistant ? m_assistant->assistantEnabled() : false},
        {QStringLiteral("assistant_loading"), false},
        {QStringLiteral("assistant_sending"), m_assistant ? m_assistant->sending() : false},
        {QStringLiteral("assistant_presented"), m_isPresented ? m_isPresented() : false},
        {QStringLiteral("thinking_mode"), QStringLiteral("standard")},
    };
}

PirraAcceptanceBridge::PirraAcceptanceBridge(PirraAcceptanceBridgeConfig config, RunTurn runTurn, Status status)
    : m_config(std::move(config)), m_runTurn(std::move(runTurn)), m_status(std::move(status))
{
}

QCoro::Task<> PirraAcceptanceBridge::start()
{
    throw PirraAcceptanceException(QStringLiteral("bridge_unavailable"),
                                   QStringLiteral("此版本未包含Pirra验收桥。"), 503);
    co_return;
}

QCoro::Task<> PirraAcceptanceBridge::close()
{
    m_closed = true;
    co_return;
}

} // namespace velmira
