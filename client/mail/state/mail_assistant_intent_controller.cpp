/*
 * Holds at most one pending request: setting it, even to nothing, signals unless disposed, while
 * taking empties the slot silently, so a second take returns nothing.
 */
#include "mail/state/mail_assistant_intent_controller.h"

#include <utility>

namespace velmira {

MailAssistantIntentController::MailAssistantIntentController(QObject *parent) : QObject(parent) {}

void MailAssistantIntentController::setPendingIntent(std::optional<AssistantMailIntent> intent)
{
    m_pendingIntent = std::move(intent);
    if (!m_disposed)
        Q_EMIT changed();
}

std::optional<AssistantMailIntent> MailAssistantIntentController::takePendingIntent()
{
    return std::exchange(m_pendingIntent, std::nullopt);
}

} // namespace velmira
