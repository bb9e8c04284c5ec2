#pragma once

#include "core/json_value.h"
#include "assistant/models/assistant_action.h"
#include "assistant/models/assistant_context_payload.h"
#include "assistant/models/assistant_input_attachment.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <optional>

namespace velmira {

class JsonWriter;

// The records read from and written to the assistant gateway besides the
// actions and the context payload. Every reader throws FormatError with the
// first fault it meets; nothing is returned half-read.

// A follow-up choice under an assistant reply.
struct AssistantSuggestion {
    QString label;   // trimmed, 1 to 40 characters
    QString message; // trimmed, at most 300; empty for the free-answer choice
    bool isOther = false;

    static AssistantSuggestion fromJson(const JsonValue &object);
    void writeJson(JsonWriter &writer) const;
    QString toJson() const;

    friend bool operator==(const AssistantSuggestion &, const AssistantSuggestion &) = default;
};

// A suggestion list is empty, or 1 to 4 "submit" choices followed by exactly
// one "other" choice, with no two submit labels or messages equal ignoring case.
void requireValidSuggestions(const QList<AssistantSuggestion> &suggestions);

enum class AssistantMemorySuggestionStatus { pending, saved, dismissed };

QString assistantMemorySuggestionStatusName(AssistantMemorySuggestionStatus status);

// A memory the assistant offers to keep about the user.
struct AssistantMemorySuggestion {
    QString content; // trimmed, 1 to 1000 characters
    AssistantMemorySuggestionStatus status = AssistantMemorySuggestionStatus::pending;
    QString memoryType = QStringLiteral("persona"); // "episodic", "instruction" or "persona"
    QString sourceId;

    static AssistantMemorySuggestion fromJson(const JsonValue &object);
    void writeJson(JsonWriter &writer) const;
    QString toJson() const;

    AssistantMemorySuggestion copyWith(const QString &newContent, AssistantMemorySuggestionStatus newStatus) const;

    friend bool operator==(const AssistantMemorySuggestion &, const AssistantMemorySuggestion &) = default;
};

// The tokens one request used; checked, not kept by anyone.
struct AssistantTokenUsage {
    qint64 inputTokens = 0;
    qint64 outputTokens = 0;
    qint64 totalTokens = 0;

    static AssistantTokenUsage fromJson(const JsonValue &object);
};

// The user's monthly token quota. The reply carries more members; they are
// checked and dropped, as the client only shows what remains.
struct AssistantQuota {
    std::optional<qint64> remainingTokens;
    bool unlimited = false;

    static AssistantQuota fromJson(const JsonValue &object);

    friend bool operator==(const AssistantQuota &, const AssistantQuota &) = default;
};

// One assistant reply.
struct AssistantChatResult {
    QString answer; // Markdown, as sent
    QList<AssistantAction> actions;
    QList<AssistantSuggestion> suggestions;
    QList<AssistantMemorySuggestion> memorySuggestions; // at most 3
    AssistantQuota quota;

    static AssistantChatResult fromJson(const JsonValue &object);
};

// One client tool the gateway asks the client to run.
struct AssistantAgentToolCall {
    QString callId;
    QString name;
    JsonValue arguments; // an object

    static AssistantAgentToolCall fromJson(const JsonValue &object);
};

// One round of an agent turn: either tool calls to answer (with a
// continuation token) or the finished reply.
struct AssistantAgentTurnResult {
    QString requestId;
    QString conversationId;
    QList<AssistantAgentToolCall> toolCalls;
    QString continuationToken;
    std::optional<AssistantChatResult> result;
    AssistantQuota quota;

    static AssistantAgentTurnResult fromJson(const JsonValue &object);
};

// The sources the gateway's planner chose for a question.
struct AssistantContextPlan {
    AssistantContextSourceSet sources;
    AssistantQuota quota;

    static AssistantContextPlan fromJson(const JsonValue &object);
};

enum class AssistantThinkingMode { low, medium, high };

inline constexpr AssistantThinkingMode kDefaultAssistantThinkingMode = AssistantThinkingMode::medium;

// "low", "medium", "high": the form kept in storage and sent to the gateway.
QString assistantThinkingModeWireValue(AssistantThinkingMode mode);
// "Low", "Medium", "High".
QString assistantThinkingModeLabel(AssistantThinkingMode mode);
// "simple" is low and "deep" is high (the gateway's older names); otherwise by
// wire value, or FormatError "不支持的Pirra思考强度：" with the value as text.
AssistantThinkingMode parseAssistantThinkingMode(QStringView value);
AssistantThinkingMode parseAssistantThinkingMode(const JsonValue &value);

// What the gateway offers this client.
struct AssistantCapabilities {
    bool available = false;
    QStringList contextSources; // wire names, in first-seen order
    QStringList actions;        // wire names, in first-seen order
    qint64 agentProtocolVersion = 0;
    qint64 agentMaxOutputTokens = 2000;
    qint64 agentExecutionBudgetSeconds = 480;
    QList<AssistantThinkingMode> thinkingModes; // never empty, in first-seen order

    static AssistantCapabilities fromJson(const JsonValue &object);
};

// One earlier message sent along with a chat request.
struct AssistantConversationMessage {
    QString role; // "user" or "assistant"
    QString content;

    void writeJson(JsonWriter &writer) const;
    QString toJson() const;
};

} // namespace velmira
