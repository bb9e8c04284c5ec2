#pragma once

// What the gateway client's translation units share and nobody else sees.

#include "assistant/services/ai_assistant_service.h"

#include <algorithm>

namespace velmira {

// The wire names of offered sources and actions, sorted so that a request's
// bytes do not depend on set order.
QStringList sortedSourceNames(const AssistantContextSourceSet &sources);
QStringList sortedActionNames(const QSet<AssistantActionType> &actions);

struct RemoteAiAssistantService::DurableChatState {
    QString clientRequestId;
    bool needsReconciliation = false;
    QString mode;
    QString question;
    QList<AssistantConversationMessage> history;
    AssistantContextPayload context;
    QList<AssistantInputAttachment> attachments;
    AssistantOperationActive active;
    AssistantProgressCallback progress;
};

struct RemoteAiAssistantService::RecoveryBudget {
    static constexpr int maxRetries = 10;
    int used = 0;
    int mark() { return ++used; }
    bool spent() const { return used >= maxRetries; }
};

struct RemoteAiAssistantService::ReconciliationOutcome {
    std::optional<AssistantChatResult> result;
    bool startNewRequest = false;
};


class RemoteAiAssistantService::Unauthorized {};

// Runs `operation` with the device token; a refused token (Unauthorized) is
// renewed once and the operation runs again.
template <typename T>
QCoro::Task<T> RemoteAiAssistantService::authorizedChatOperation(
    QString username, std::function<QCoro::Task<T>(QString)> operation, AssistantOperationActive active)
{
    const QString email = schoolEmailForUsername(username);
    requireEnabled(email, active);
    QString token = co_await ensureDeviceToken(email, active);
    requireActive(active);
    bool refused = false;
    std::optional<T> result;
    try {
        result.emplace(co_await operation(token));
    } catch (const Unauthorized &) {
        refused = true;
    }
    if (!refused)
        co_return std::move(*result);

    requireActive(active);
    co_await clearDeviceToken(email, active);
    token = co_await ensureDeviceToken(email, active);
    requireEnabled(email, active);
    try {
        result.emplace(co_await operation(token));
    } catch (const Unauthorized &) {
        throw AiAssistantException(QStringLiteral("Pirra设备身份已失效，请重新启用Pirra。"));
    }
    co_return std::move(*result);
}

namespace assistant_gateway {

inline std::chrono::milliseconds recoveryDelay(int used)
{
    return std::chrono::milliseconds(std::min(500 + 350 * used, 4000));
}

} // namespace assistant_gateway

} // namespace velmira
