// The agent's client tools over the assistant's context.
#pragma once

#include "assistant/models/assistant_context_payload.h"
#include "assistant/models/assistant_gateway_records.h"
#include "platform/location_source.h"

#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif
#include <QList>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>
#include <stdexcept>

namespace velmira {

class AppSessionController;
class AssistantContextBuilder;

// The failure of one client tool call; the message ends the agent turn.
class AiAssistantToolExecutionException : public std::runtime_error {
public:
    explicit AiAssistantToolExecutionException(const QString &message)
        : std::runtime_error(message.toStdString()), m_message(message)
    {
    }
    QString message() const { return m_message; }

private:
    QString m_message;
};

class AssistantLocationService {
public:
    virtual ~AssistantLocationService() = default;
    // Fails with AssistantLocationException.
    virtual QCoro::Task<AssistantCurrentLocationContext> currentLocation() = 0;
};

// The device position through the platform's position service.
class GeolocatorAssistantLocationService final : public AssistantLocationService {
public:
    explicit GeolocatorAssistantLocationService(LocationSource &source) : m_source(&source) {}
    QCoro::Task<AssistantCurrentLocationContext> currentLocation() override;

private:
    LocationSource *m_source;
};

// The client tools an agent turn may call, each answering with one source.
struct AssistantContextTool {
    QString name;
    AssistantContextSource source;
    QString label;
};
const QList<AssistantContextTool> &assistantContextTools();
std::optional<AssistantContextTool> assistantContextToolNamed(const QString &name);

// Answers the gateway's tool calls of one agent turn from the context builder.
class AssistantContextToolExecutor {
public:
    AssistantContextToolExecutor(AssistantContextBuilder &builder, AppSessionController &session,
                                 AssistantLocationService &location);

    // `progress` gets one text before anything is loaded.
    QCoro::Task<AssistantAgentToolResult> execute(AssistantAgentToolCall call, bool locationAllowed,
                                                  std::function<void(const QString &)> progress);

    // Sources in order of first appearance; each member from the last payload
    // that holds its source.
    static AssistantContextPayload merge(const QList<AssistantContextPayload> &payloads);

private:
    AssistantContextBuilder *m_builder;
    QPointer<AppSessionController> m_session;
    AssistantLocationService *m_location;
};

} // namespace velmira
