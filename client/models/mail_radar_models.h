#pragma once

#include "core/instant.h"
#include "core/json_value.h"
#include "models/assistant_gateway_records.h"
#include "models/assistant_input_attachment.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace velmira {

class JsonWriter;

// One tool call the gateway made while analysing a mail.
struct MailRadarToolUse {
    QString name;
    QString status;
    QString query;

    // Each member a string or absent (empty); anything else is a FormatError.
    static MailRadarToolUse fromJson(const JsonValue &object);
    void writeJson(JsonWriter &writer) const;
    QString toJson() const;

    friend bool operator==(const MailRadarToolUse &, const MailRadarToolUse &) = default;
};

// One mail prepared (bounded and redacted) for analysis by the gateway.
struct MailRadarRemoteRequest {
    QString analysisRequestId;
    qint64 uid = 0;
    qint64 mailboxUidValidity = 0;
    QString senderName;
    QString senderEmail;
    QString subject;
    Instant receivedAt;
    QString bodyExcerpt;
    QString recipients;
    QString cc;
    QString listId;
    QString precedence;
    QString replyHeaders;
    QString attachmentContext;
    QStringList sourceLinks; // redacted, numbered from 1 on the wire
    QList<AssistantInputAttachment> attachments;
};

// The gateway's analysis of one mail.
struct MailRadarRemoteAnalysis {
    JsonValue result; // an object, read by the analyser
    QList<MailRadarToolUse> toolUses;
    QList<AssistantMemorySuggestion> memorySuggestions;
};

} // namespace velmira
