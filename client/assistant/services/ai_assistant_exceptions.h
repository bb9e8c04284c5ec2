#pragma once

#include <QString>

#include <optional>
#include <stdexcept>

namespace velmira {

// Every failure of the assistant's gateway client. The message is a complete
// Chinese sentence that pages show unchanged.
class AiAssistantException : public std::runtime_error {
public:
    explicit AiAssistantException(const QString &message)
        : std::runtime_error(message.toStdString()), m_message(message)
    {
    }
    QString message() const { return m_message; }

private:
    QString m_message;
};

// Time-outs, socket and transport failures of ordinary requests and of the
// agent stream.
class AiAssistantNetworkException : public AiAssistantException {
public:
    using AiAssistantException::AiAssistantException;
};

// The same failures of requests whose outcome is reconciled by request id
// (chat, request status, mail-radar analysis).
class AiAssistantChatNetworkException : public AiAssistantNetworkException {
public:
    using AiAssistantNetworkException::AiAssistantNetworkException;
};

class AiAssistantChatRecoveryExhaustedException : public AiAssistantChatNetworkException {
public:
    using AiAssistantChatNetworkException::AiAssistantChatNetworkException;
};

class AiAssistantAgentRecoveryExhaustedException : public AiAssistantNetworkException {
public:
    using AiAssistantNetworkException::AiAssistantNetworkException;
};

class AiAssistantConsentRequiredException : public AiAssistantException {
public:
    AiAssistantConsentRequiredException() : AiAssistantException(QStringLiteral("请先阅读说明并启用Pirra。")) {}
};

class AiAssistantOperationCancelledException : public AiAssistantException {
public:
    AiAssistantOperationCancelledException() : AiAssistantException(QStringLiteral("本次Pirra请求已失效。")) {}
};

class AiAssistantQuotaExceededException : public AiAssistantException {
public:
    AiAssistantQuotaExceededException() : AiAssistantException(QStringLiteral("本月Pirra额度已用完。")) {}
};

// A typed gateway failure, with the details a caller may show or act on.
class AiAssistantRemoteStatusException : public AiAssistantException {
public:
    AiAssistantRemoteStatusException(const QString &message, int statusCode, QString code, QString stage,
                                     QString retryPolicy)
        : AiAssistantException(message), m_statusCode(statusCode), m_code(std::move(code)),
          m_stage(std::move(stage)), m_retryPolicy(std::move(retryPolicy))
    {
    }
    int statusCode() const { return m_statusCode; }
    const QString &code() const { return m_code; }
    const QString &stage() const { return m_stage; }
    const QString &retryPolicy() const { return m_retryPolicy; }

private:
    int m_statusCode;
    QString m_code;
    QString m_stage;
    QString m_retryPolicy;
};

class AiAssistantHistoryConflictException : public AiAssistantException {
public:
    using AiAssistantException::AiAssistantException;
};

class AiAssistantMemoryConflictException : public AiAssistantException {
public:
    using AiAssistantException::AiAssistantException;
};

class AiAssistantMailRadarConflictException : public AiAssistantException {
public:
    using AiAssistantException::AiAssistantException;
};

class AiAssistantMailRadarNewRequestRequiredException : public AiAssistantException {
public:
    using AiAssistantException::AiAssistantException;
};

// What a recovering gateway operation tells its caller.
struct AiAssistantRemoteProgress {
    std::optional<QString> status;
    QString stage; // a gateway stage, "status_reconciliation" or "network"
    std::optional<int> attempt;
    std::optional<int> maxAttempts;

    friend bool operator==(const AiAssistantRemoteProgress &, const AiAssistantRemoteProgress &) = default;
};

} // namespace velmira
