#pragma once

#include "core/instant.h"
#include "core/json_value.h"
#include "assistant/models/assistant_action.h"
#include "assistant/models/assistant_gateway_records.h"
#include "assistant/models/assistant_input_attachment.h"

#include <QList>
#include <QString>
#include <QtGlobal>

#include <optional>
#include <stdexcept>

namespace velmira {

class JsonWriter;

// The assistant's conversations as the device keeps them and as the gateway's
// history endpoint exchanges them. Readers are strict: every fault throws
// FormatError with one fixed Chinese sentence per kind of fault, so the
// history store can drop the one broken message or conversation and keep the
// rest. A member that is JSON null counts as absent; a member of the wrong
// JSON type is that record's format error, never a failure of the whole read.

// The failure of a local assistant write; the message is shown unchanged.
class AssistantHistoryException : public std::runtime_error {
public:
    explicit AssistantHistoryException(const QString &message)
        : std::runtime_error(message.toStdString()), m_message(message)
    {
    }
    QString message() const { return m_message; }

private:
    QString m_message;
};

enum class AssistantConversationKind { general, study };
enum class AssistantMessageFeedback { up, down };
enum class AssistantStudyEntryType { question, organization };

QString assistantConversationKindWireValue(AssistantConversationKind kind);
QString assistantMessageFeedbackWireValue(AssistantMessageFeedback feedback);
QString assistantStudyEntryTypeWireValue(AssistantStudyEntryType type);
// Exact wire values; anything else (a non-text value included) is a
// FormatError naming the value.
AssistantConversationKind parseAssistantConversationKind(const JsonValue &value);
// Absent, null and "" give none.
std::optional<AssistantMessageFeedback> parseOptionalAssistantMessageFeedback(const JsonValue &value);
AssistantStudyEntryType parseAssistantStudyEntryType(const JsonValue &value);

// A stored message keeps its suggestions only when they are 2 to 5 and pass
// the gateway's rule (requireValidSuggestions).
bool assistantSuggestionsAreStorable(const QList<AssistantSuggestion> &suggestions);

// The label of the progress line a turn shows when it was kept for a retry
// after the network dropped; such a line always counts as failed.
QString assistantNetworkRetainedActivityLabel();

// One progress line of a turn.
struct AssistantActivity {
    QString label; // trimmed
    bool completed = true;
    bool failed = false;

    static AssistantActivity fromJson(const JsonValue &object);
    void writeJson(JsonWriter &writer) const;
    QString toJson() const;

    friend bool operator==(const AssistantActivity &, const AssistantActivity &) = default;
};

// The document a study conversation is about.
struct AssistantStudyDocument {
    QString key; // lower-case hex SHA-256 of the source URL when made here
    QString title;
    QString sourceUrl;

    static AssistantStudyDocument forSource(const QString &title, const QString &sourceUrl);
    static AssistantStudyDocument fromJson(const JsonValue &object);
    void writeJson(JsonWriter &writer) const;
    QString toJson() const;

    friend bool operator==(const AssistantStudyDocument &, const AssistantStudyDocument &) = default;
};

// What a study message refers to: pages of the document, in a scope.
struct AssistantStudyMessageContext {
    AssistantStudyEntryType type = AssistantStudyEntryType::question;
    QList<qint64> pages; // 1 to 120 distinct pages of at least 1, ascending
    QString scope;       // 1 to 32 characters

    static AssistantStudyMessageContext fromJson(const JsonValue &object);
    void writeJson(JsonWriter &writer) const;
    QString toJson() const;

    friend bool operator==(const AssistantStudyMessageContext &, const AssistantStudyMessageContext &) = default;
};

struct AssistantStoredMessage {
    QString role; // "user" or "assistant"
    QString content; // stored untrimmed
    Instant createdAt;
    QList<AssistantAction> actions;
    QList<AssistantSuggestion> suggestions;
    QList<AssistantMemorySuggestion> memorySuggestions;
    bool isError = false;
    bool compactError = false;
    std::optional<QString> retryMessage;
    std::optional<AssistantMessageFeedback> feedback;
    QList<AssistantActivity> activities;
    std::optional<AssistantStudyMessageContext> studyContext;
    // The attachments of a failed turn, kept in memory for a retry; never
    // written, so a message read back has none.
    QList<AssistantInputAttachment> attachments;

    bool isUser() const { return role == QLatin1String("user"); }
    bool canRetry() const { return isError && retryMessage && !retryMessage->trimmed().isEmpty(); }

    static AssistantStoredMessage fromJson(const JsonValue &object);
    void writeJson(JsonWriter &writer) const;
    QString toJson() const;

    // `clearFeedback` wins over a given `feedback`.
    AssistantStoredMessage copyWith(std::optional<QList<AssistantMemorySuggestion>> memorySuggestions = std::nullopt,
                                    std::optional<AssistantMessageFeedback> feedback = std::nullopt,
                                    bool clearFeedback = false) const;

    friend bool operator==(const AssistantStoredMessage &, const AssistantStoredMessage &) = default;
};

struct AssistantConversation {
    QString id;
    QString title;
    Instant createdAt;
    Instant updatedAt;
    QList<AssistantStoredMessage> messages;
    std::optional<QString> branchGroupId;
    std::optional<qint64> branchedFromMessageIndex;
    AssistantConversationKind kind = AssistantConversationKind::general;
    std::optional<AssistantStudyDocument> studyDocument; // present exactly for a study conversation

    // A message that breaks a rule is dropped; the conversation itself fails
    // only on its own fields and on the study-context rule of its kind.
    static AssistantConversation fromJson(const JsonValue &object);
    void writeJson(JsonWriter &writer) const;
    QString toJson() const;

    // The messages are always replaced; the other values only when given. A
    // branch field cannot be cleared this way.
    AssistantConversation copyWith(QList<AssistantStoredMessage> messages,
                                   std::optional<QString> title = std::nullopt,
                                   std::optional<Instant> updatedAt = std::nullopt,
                                   std::optional<QString> branchGroupId = std::nullopt,
                                   std::optional<qint64> branchedFromMessageIndex = std::nullopt) const;

    friend bool operator==(const AssistantConversation &, const AssistantConversation &) = default;
};

// One saved memory, or the tombstone of a deleted one (empty content).
struct AssistantMemoryEntry {
    QString id;
    QString content;
    Instant createdAt;
    Instant updatedAt;
    bool deleted = false;
    QString memoryType = QStringLiteral("persona"); // "episodic", "instruction" or "persona"
    QString sourceId;

    // FormatError "Pirra记忆格式无效。" for a broken id, content or time.
    static AssistantMemoryEntry fromJson(const JsonValue &object);
    void writeJson(JsonWriter &writer) const;
    QString toJson() const;

    AssistantMemoryEntry copyWith(const QString &newContent, Instant newUpdatedAt,
                                  std::optional<bool> newDeleted = std::nullopt) const;

    friend bool operator==(const AssistantMemoryEntry &, const AssistantMemoryEntry &) = default;
};

} // namespace velmira
