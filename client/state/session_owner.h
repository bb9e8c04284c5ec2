#pragma once

#include "assistant/services/assistant_action_runtime.h"
#include "state/app_session_controller.h"

#include <QString>

#include <optional>

namespace velmira {

// The session's user name as screens and the navigation coordinator see it:
// the account of the course-site session held, empty when there is none.
inline QString sessionUserName(const AppSessionController &session)
{
    const std::optional<AppSessionLease> lease = session.captureSessionLease();
    return lease ? lease->username() : QString();
}

// The owner as assistant actions record it; none when empty.
inline std::optional<QString> normalizedOwner(const QString &userName)
{
    const QString owner = AssistantActionRuntime::normalizeOwner(userName);
    if (owner.isEmpty())
        return std::nullopt;
    return owner;
}

} // namespace velmira
