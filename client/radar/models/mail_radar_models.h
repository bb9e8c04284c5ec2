#pragma once

#include "core/instant.h"
#include "core/json_value.h"
#include "assistant/models/assistant_gateway_records.h"
#include "assistant/models/assistant_input_attachment.h"
#include "mail/models/mail_models.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <atomic>
#include <memory>
#include <optional>

namespace velmira {

class JsonWriter;
struct MailRadarItem;

// The JSON text of an item, made the first time it is asked for and shared by
// the item's copies, so comparing, storing and pushing a list encodes only the
// items that changed. It remembers the item it was made from: a copy whose
// fields were set afterwards no longer matches and is encoded afresh. Never
// part of an item's equality. Lists are encoded and compared on worker
// threads while the UI thread holds copies of the same items, so the memo is
// filled under its own lock and replaced atomically.
class MailRadarItemText {
public:
    MailRadarItemText();
    MailRadarItemText(const MailRadarItemText &other) : m_memo(other.m_memo.load()) {}
    MailRadarItemText &operator=(const MailRadarItemText &other)
    {
        m_memo.store(other.m_memo.load());
        return *this;
    }

    friend bool operator==(const MailRadarItemText &, const MailRadarItemText &) { return true; }

private:
    friend struct MailRadarItem;
    struct Memo;
    mutable std::atomic<std::shared_ptr<Memo>> m_memo;
};

// The radar's enumerations; the wire value of a member is its name. The
// order of the priorities is the radar list's sort rank.
enum class MailRadarPriority { urgent, high, normal, low };
enum class MailRadarCategory { direct, deadline, action, event, notice, system, lowPriority };
enum class MailRadarSenderRole { teacher, student, personal, department, system, unknown };

QString mailRadarWireName(MailRadarPriority value);
QString mailRadarWireName(MailRadarCategory value);
QString mailRadarWireName(MailRadarSenderRole value);
// The short Chinese badge text.
QString mailRadarLabel(MailRadarPriority value);
QString mailRadarLabel(MailRadarCategory value);
QString mailRadarLabel(MailRadarSenderRole value);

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

// A suggested link of an item: the text to show and the 1-based index into
// the mail's extracted web links (the link itself is never stored).
struct MailRadarActionLink {
    QString label;
    qint64 sourceIndex = 0;

    static MailRadarActionLink fromJson(const JsonValue &object);
    void writeJson(JsonWriter &writer) const;

    friend bool operator==(const MailRadarActionLink &, const MailRadarActionLink &) = default;
};

// The radar's record of one inbox mail: what the assistant made of it, the
// user's local state and the analysis state. Immutable; kept locally and in
// the gateway's snapshot in the same JSON form (27 keys in field order).
struct MailRadarItem {
    QString key; // "<uidvalidity>_<uid>"
    qint64 uid = 0;
    qint64 mailboxUidValidity = 0;
    QString subject;
    QString sender;
    Instant receivedAt;
    QString summaryZh;
    QString translationZh;
    MailRadarPriority priority = MailRadarPriority::normal;
    MailRadarCategory category = MailRadarCategory::notice;
    MailRadarSenderRole senderRole = MailRadarSenderRole::unknown;
    QString actionZh;
    QList<MailRadarActionLink> actionLinks;
    QString deadlineText;
    QString relatedThreadKey;
    QStringList attachmentNotes;
    Instant analyzedAt;
    std::optional<Instant> updatedAt;
    bool completed = false;
    bool userCorrectedCategory = false;
    bool isRecallNotice = false;
    bool hasInlineImages = false;
    bool isUnread = false;
    bool analysisPending = false;
    QString analysisRequestId;
    QList<MailRadarToolUse> toolUses;
    QList<AssistantMemorySuggestion> memorySuggestions;
    // Not a field: the memo of the JSON text.
    MailRadarItemText encoded;

    static QString keyFor(qint64 mailboxUidValidity, qint64 uid);

    // Times are written in UTC with "Z", whatever zone they were read in, so
    // devices in other zones compare them rightly. Both give the remembered
    // text when the item is unchanged since it was made.
    void writeJson(JsonWriter &writer) const;
    QString toJson() const;
    // FormatError (or JsonTypeError) for a record to reject; the reading
    // rules (recall, promotion, filters, the time-zone note) apply.
    static MailRadarItem fromJson(const JsonValue &object);

    struct Changes {
        std::optional<QString> analysisRequestId;
        std::optional<MailRadarCategory> category;
        std::optional<bool> completed;
        std::optional<bool> isUnread;
        std::optional<QList<AssistantMemorySuggestion>> memorySuggestions;
        std::optional<bool> userCorrectedCategory;
    };
    MailRadarItem copyWith(Instant updatedAt, const Changes &changes = {}) const;

    // The inbox mail behind the item, as the mail page opens it.
    MailMessageSummary toSummary() const;

    friend bool operator==(const MailRadarItem &, const MailRadarItem &) = default;

private:
    void writeFields(JsonWriter &writer) const;
};

// A list as the gateway's radar snapshot receives it: the first 1,000 items
// in their order, the logins of the addresses in their texts removed, less
// items from the end while their JSON array exceeds 1,945,600 bytes. A list
// whose form equals the snapshot's items needs no upload.
struct MailRadarUpload {
    QList<MailRadarItem> items;
    QByteArray json; // the items array
};
MailRadarUpload mailRadarUpload(const QList<MailRadarItem> &items);

bool looksLikeMailRecallSubject(const QString &subject);
bool looksLikeOptionalBroadcastPromotion(const QString &subject, const QString &sender, const QString &further);
bool looksLikeInlineImageAttachment(const QString &fileName, const QString &contentType);
bool looksLikeInlineImageAttachmentNote(const QString &note);
// Appends "（北京时间 UTC+8）" to a deadline that names no time zone.
QString normalizeMailRadarDeadlineTimezone(const QString &text);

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
