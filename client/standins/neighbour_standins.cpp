#include "standins/neighbour_standins.h"

namespace velmira {

void MailAssistantIntentController::setIntent(AssistantAction action)
{
    m_intent = std::move(action);
    Q_EMIT changed();
}

std::optional<AssistantAction> MailAssistantIntentController::takeIntent()
{
    std::optional<AssistantAction> intent = std::exchange(m_intent, std::nullopt);
    if (intent)
        Q_EMIT changed();
    return intent;
}

std::shared_ptr<MailService> createMailService()
{
    return nullptr;
}

void MailRadarBackgroundCoordinator::start()
{
    if (m_started || m_disposed)
        return;
    m_started = true;
    Q_EMIT started();
}

QCoro::Task<bool> StudentAvatarRiveRuntime::initialize()
{
    co_return false;
}

} // namespace velmira
