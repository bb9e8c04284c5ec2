/*
 * Reads analysed mails from JSON, corrects them on the way in, writes them back and packs them for
 * upload. Wrong types in text, number and list fields reject a record, while unknown enum names
 * fall back to a default. Text heuristics may overrule the stored fields: a recalled mail loses
 * its translation, action, links, deadline and notes, and a broadcast promotion loses its
 * priority. Copies of an item can share one remembered JSON text, which is compared with the
 * item's present fields before it is used. Upload works on copies without URL logins and counts
 * their encoded bytes.
 */
#include "radar/models/mail_radar_models.h"

#include "core/url_redaction.h"

#include "core/format_error.h"
#include "core/ecma_regex.h"
#include "core/json_writer.h"

#include <QMutex>
#include <QRegularExpression>

#include <algorithm>
#include <array>

namespace velmira {

// Missing keys give empty texts here instead of an error; MailRadarItem::fromJson later drops a
// tool use that lacks a name or a status.
MailRadarToolUse MailRadarToolUse::fromJson(const JsonValue &object)
{
    const auto text = [&](QStringView key) {
        const JsonValue &value = object.value(key);
        if (value.isAbsent())
            return QString();
        if (!value.isString())
            throw FormatError(QStringLiteral("邮件雷达工具记录格式无效。"));
        return value.toString();
    };
    return MailRadarToolUse{text(u"name"), text(u"status"), text(u"query")};
}

void MailRadarToolUse::writeJson(JsonWriter &writer) const
{
    writer.beginObject().member(u"name", name).member(u"status", status).member(u"query", query).endObject();
}

QString MailRadarToolUse::toJson() const
{
    JsonWriter writer;
    writeJson(writer);
    return writer.toString();
}

} // namespace velmira

namespace velmira {

namespace {

// The texts of one enum: the names written to JSON and the labels in Chinese. Both arrays must
// follow the enum's own order, starting at 0 and without gaps, because nameIn and labelIn use the
// value as the index. Changing a name makes records already written with the old one fall back to
// the default when they are read.
template <typename E, std::size_t N>
struct EnumTable {
    std::array<std::pair<E, const char16_t *>, N> names;
    std::array<const char16_t *, N> labels;
};

const EnumTable<MailRadarPriority, 4> kPriorities{
    {{{MailRadarPriority::urgent, u"urgent"},
      {MailRadarPriority::high, u"high"},
      {MailRadarPriority::normal, u"normal"},
      {MailRadarPriority::low, u"low"}}},
    {u"紧急", u"重要", u"普通", u"低优先级"}};
const EnumTable<MailRadarCategory, 7> kCategories{
    {{{MailRadarCategory::direct, u"direct"},
      {MailRadarCategory::deadline, u"deadline"},
      {MailRadarCategory::action, u"action"},
      {MailRadarCategory::event, u"event"},
      {MailRadarCategory::notice, u"notice"},
      {MailRadarCategory::system, u"system"},
      {MailRadarCategory::lowPriority, u"lowPriority"}}},
    {u"直接来信", u"截止事项", u"待办事项", u"活动安排", u"校园通知", u"系统邮件", u"稍后阅读"}};
const EnumTable<MailRadarSenderRole, 6> kRoles{
    {{{MailRadarSenderRole::teacher, u"teacher"},
      {MailRadarSenderRole::student, u"student"},
      {MailRadarSenderRole::personal, u"personal"},
      {MailRadarSenderRole::department, u"department"},
      {MailRadarSenderRole::system, u"system"},
      {MailRadarSenderRole::unknown, u"unknown"}}},
    {u"教师", u"同学", u"个人来信", u"校内部门", u"系统", u"未知"}};

// The index is not checked, so a new enum member needs its entry in the table at the same time.
template <typename E, std::size_t N>
QString nameIn(const EnumTable<E, N> &table, E value)
{
    return QString::fromUtf16(table.names[std::size_t(value)].second);
}

template <typename E, std::size_t N>
QString labelIn(const EnumTable<E, N> &table, E value)
{
    return QString::fromUtf16(table.labels[std::size_t(value)]);
}

// The member named exactly by `name`, else `fallback`.
template <typename E, std::size_t N>
E memberIn(const EnumTable<E, N> &table, const QString &name, E fallback)
{
    // Reading compares the names and returns the paired member, so unlike writing it does not
    // depend on the order of the table. Case matters: "Urgent" is not "urgent" and gives the
    // fallback.
    for (const auto &[member, wire] : table.names) {
        if (name == QStringView(wire))
            return member;
    }
    return fallback;
}

// Being noreturn, it lets callers use the value straight after their check.
[[noreturn]] void typeError(QStringView key)
{
    throw JsonTypeError(QStringLiteral("邮件雷达记录字段类型无效：") + key.toString());
}

// A string, or empty when absent or null; any other type rejects the record.
QString optionalText(const JsonValue &object, QStringView key)
{
    const JsonValue &value = object.value(key);
    if (value.isAbsent())
        return QString();
    if (!value.isString())
        typeError(key);
    return value.toString();
}

// Unlike optionalText, a missing key rejects the record too, as it is no string.
QString requiredText(const JsonValue &object, QStringView key)
{
    const JsonValue &value = object.value(key);
    if (!value.isString())
        typeError(key);
    return value.toString();
}

qint64 requiredInteger(const JsonValue &object, QStringView key)
{
    const std::optional<qint64> value = object.value(key).toInteger();
    if (!value)
        typeError(key);
    return *value;
}

// Fails in two ways: a JsonTypeError when the field is no string, a FormatError when the string is
// no ISO 8601 time.
Instant requiredTime(const JsonValue &object, QStringView key)
{
    const std::optional<Instant> time = Instant::parseIso8601(requiredText(object, key));
    if (!time)
        throw FormatError(QStringLiteral("邮件雷达记录时间无效：") + key.toString());
    return *time;
}

// The elements of a list, or none when absent; another type rejects the record.
QList<JsonValue> optionalList(const JsonValue &object, QStringView key)
{
    const JsonValue &value = object.value(key);
    if (value.isAbsent())
        return {};
    if (!value.isArray())
        typeError(key);
    return value.elements();
}

// Anything but a JSON true counts as false, a missing key included, so a flag cannot reject the
// record.
bool isTrue(const JsonValue &object, QStringView key)
{
    return object.value(key) == JsonValue(true);
}

} // namespace

QString mailRadarWireName(MailRadarPriority value) { return nameIn(kPriorities, value); }
QString mailRadarWireName(MailRadarCategory value) { return nameIn(kCategories, value); }
QString mailRadarWireName(MailRadarSenderRole value) { return nameIn(kRoles, value); }
QString mailRadarLabel(MailRadarPriority value) { return labelIn(kPriorities, value); }
QString mailRadarLabel(MailRadarCategory value) { return labelIn(kCategories, value); }
QString mailRadarLabel(MailRadarSenderRole value) { return labelIn(kRoles, value); }

MailRadarActionLink MailRadarActionLink::fromJson(const JsonValue &object)
{
    MailRadarActionLink link;
    link.label = optionalText(object, u"label");
    // A missing index keeps the field's default. Whether the link is usable is decided in
    // MailRadarItem::fromJson, which wants a label and an index above 0.
    const JsonValue &index = object.value(u"source_index");
    if (!index.isAbsent()) {
        if (!index.isInteger())
            typeError(u"source_index");
        link.sourceIndex = *index.toInteger();
    }
    return link;
}

void MailRadarActionLink::writeJson(JsonWriter &writer) const
{
    writer.beginObject().member(u"label", label).member(u"source_index", sourceIndex).endObject();
}

// A mail's UID is unique only under one UID validity of its mailbox, so the key carries both:
// validity 1700 and UID 42 give "1700_42". Reading a record takes its stored key as it is and does
// not build it again.
QString MailRadarItem::keyFor(qint64 mailboxUidValidity, qint64 uid)
{
    return QString::number(mailboxUidValidity) + u'_' + QString::number(uid);
}

// The remembered JSON text that copies of an item share. The lock guards both fields below; a null
// source means that nothing has been encoded yet.
struct MailRadarItemText::Memo {
    QMutex lock;
    // The item as it was when `text` was made, itself without a memo.
    std::shared_ptr<const MailRadarItem> source;
    QString text;
};

// Made at once and not at the first encoding, so copies taken before that share the memo too and
// the first of them to be encoded serves the others.
MailRadarItemText::MailRadarItemText() : m_memo(std::make_shared<Memo>()) {}

// Does the real encoding; other code goes through toJson(), which remembers the result. Without an
// update time the analysis time is written as updated_at, so a record read without that field
// gains it when written back. A field added here also has to be read in fromJson, or it is lost on
// the next round trip.
void MailRadarItem::writeFields(JsonWriter &w) const
{
    w.beginObject()
        .member(u"key", key)
        .member(u"uid", uid)
        .member(u"mailbox_uid_validity", mailboxUidValidity)
        .member(u"subject", subject)
        .member(u"sender", sender)
        .member(u"received_at", receivedAt)
        .member(u"summary_zh", summaryZh)
        .member(u"translation_zh", translationZh)
        .member(u"priority", mailRadarWireName(priority))
        .member(u"category", mailRadarWireName(category))
        .member(u"sender_role", mailRadarWireName(senderRole))
        .member(u"action_zh", actionZh);
    w.key(u"action_links").beginArray();
    for (const MailRadarActionLink &link : actionLinks)
        link.writeJson(w);
    w.endArray()
        .member(u"deadline_text", deadlineText)
        .member(u"related_thread_key", relatedThreadKey)
        .member(u"attachment_notes", attachmentNotes)
        .member(u"analyzed_at", analyzedAt)
        .member(u"updated_at", updatedAt.value_or(analyzedAt))
        .member(u"completed", completed)
        .member(u"user_corrected_category", userCorrectedCategory)
        .member(u"is_recall_notice", isRecallNotice)
        .member(u"has_inline_images", hasInlineImages)
        .member(u"is_unread", isUnread)
        .member(u"analysis_pending", analysisPending)
        .member(u"analysis_request_id", analysisRequestId);
    w.key(u"tool_uses").beginArray();
    for (const MailRadarToolUse &use : toolUses)
        use.writeJson(w);
    w.endArray().key(u"memory_suggestions").beginArray();
    for (const AssistantMemorySuggestion &suggestion : memorySuggestions)
        suggestion.writeJson(w);
    w.endArray().endObject();
}

void MailRadarItem::writeJson(JsonWriter &writer) const
{
    // Inserts the remembered text as it stands, so writing a list does not encode unchanged items
    // again.
    writer.raw(toJson());
}

// Returns the remembered text if it was made from an item equal to this one, fills the shared memo
// if it is still empty, and otherwise gives this item a memo of its own. The fields may therefore
// be changed directly at any time: the comparison notices it, and no call to reset the text is
// needed.
QString MailRadarItem::toJson() const
{
    const auto encode = [this](MailRadarItemText::Memo &memo) {
        JsonWriter writer;
        writeFields(writer);
        auto source = std::make_shared<MailRadarItem>(*this);
        // Without this the memo would hold an item that holds the memo, and the two would keep
        // each other alive for good.
        source->encoded.m_memo.store(nullptr);
        memo.source = std::move(source);
        memo.text = writer.toString();
        return memo.text;
    };
    if (const std::shared_ptr<MailRadarItemText::Memo> memo = encoded.m_memo.load()) {
        // Held during the encoding as well: a second thread with a copy of the item waits here and
        // then finds the text ready.
        QMutexLocker locked(&memo->lock);
        if (memo->source && *memo->source == *this)
            return memo->text;
        // Not encoded yet: the text is made once for every copy.
        if (!memo->source)
            return encode(*memo);
    }
    // A copy changed after its original was encoded keeps its own text from
    // now on and leaves the original's alone.
    auto fresh = std::make_shared<MailRadarItemText::Memo>();
    // Needs no lock, as no other thread can see the new memo before it is stored.
    const QString text = encode(*fresh);
    encoded.m_memo.store(std::move(fresh));
    return text;
}

// Builds an item from a stored record and applies the rules for recalls and promotions. Optional
// fields are read before those rules discard them, so a wrong type rejects the record even where
// the value would not be used. Times, UIDs and the key are required. The result can be written and
// read again without changing further: the corrections find nothing left to correct.
MailRadarItem MailRadarItem::fromJson(const JsonValue &object)
{
    if (!object.isObject())
        throw JsonTypeError(QStringLiteral("邮件雷达记录不是对象。"));
    MailRadarItem item;
    item.subject = optionalText(object, u"subject");
    item.sender = optionalText(object, u"sender");
    const QString summary = optionalText(object, u"summary_zh");
    item.userCorrectedCategory = isTrue(object, u"user_corrected_category");
    // The subject can turn a mail into a recall, but a stored false cannot undo what the subject
    // says. The result is written back, so the mail stays a recall later.
    item.isRecallNotice = isTrue(object, u"is_recall_notice") || looksLikeMailRecallSubject(item.subject);
    const bool recall = item.isRecallNotice;
    // Judged with the summary as stored, before a recall replaces it at the end.
    const bool promotion = looksLikeOptionalBroadcastPromotion(item.subject, item.sender, summary);
    QStringList notes;
    for (const JsonValue &note : optionalList(object, u"attachment_notes")) {
        if (note.isString())
            notes.append(note.toString());
    }
    // Notes that name an image are left out of attachmentNotes further down, so this flag is what
    // remembers them when the record is written and read again.
    item.hasInlineImages = isTrue(object, u"has_inline_images")
        || std::any_of(notes.cbegin(), notes.cend(), [](const QString &n) { return looksLikeInlineImageAttachmentNote(n); });
    item.key = requiredText(object, u"key");
    item.uid = requiredInteger(object, u"uid");
    item.mailboxUidValidity = requiredInteger(object, u"mailbox_uid_validity");
    item.receivedAt = requiredTime(object, u"received_at");
    const QString translation = optionalText(object, u"translation_zh");
    item.translationZh = recall ? QString() : translation;
    // A promotion gets normal priority whatever was stored, "low" included, even if the user
    // corrected the category.
    item.priority = promotion ? MailRadarPriority::normal
                              : memberIn(kPriorities, optionalText(object, u"priority"), MailRadarPriority::normal);
    // The user's correction outranks the heuristic: a promotion stored as "event" becomes a
    // notice, but stays an event once userCorrectedCategory is set.
    item.category = promotion && !item.userCorrectedCategory
        ? MailRadarCategory::notice
        : memberIn(kCategories, optionalText(object, u"category"), MailRadarCategory::notice);
    item.senderRole = memberIn(kRoles, optionalText(object, u"sender_role"), MailRadarSenderRole::unknown);
    const QString action = optionalText(object, u"action_zh");
    item.actionZh = recall ? QString() : action;
    const QList<JsonValue> links = optionalList(object, u"action_links");
    if (!recall) {
        for (const JsonValue &element : links) {
            if (!element.isObject())
                continue;
            MailRadarActionLink link = MailRadarActionLink::fromJson(element);
            // An index of 0 or less counts as no source, so such a link is dropped without
            // rejecting the record.
            if (!link.label.isEmpty() && link.sourceIndex > 0)
                item.actionLinks.append(std::move(link));
        }
    }
    const QString deadline = optionalText(object, u"deadline_text");
    // Adding the time zone does not pile up: the note it appends names a zone itself, so the next
    // reading leaves the text alone.
    item.deadlineText = recall ? QString() : normalizeMailRadarDeadlineTimezone(deadline);
    item.relatedThreadKey = optionalText(object, u"related_thread_key");
    if (!recall) {
        for (const QString &note : notes) {
            if (!looksLikeInlineImageAttachmentNote(note))
                item.attachmentNotes.append(note);
        }
    }
    item.analyzedAt = requiredTime(object, u"analyzed_at");
    const JsonValue &updated = object.value(u"updated_at");
    // Milder than analyzed_at: a string that is no time leaves updatedAt empty instead of
    // rejecting the record. Only another type is refused.
    if (!updated.isAbsent()) {
        if (!updated.isString())
            typeError(u"updated_at");
        item.updatedAt = Instant::parseIso8601(updated.toString());
    }
    item.completed = isTrue(object, u"completed");
    item.isUnread = isTrue(object, u"is_unread");
    item.analysisPending = isTrue(object, u"analysis_pending");
    // Has to come after the flag was worked out from the notes above, which would otherwise set it
    // for a recall too.
    if (recall)
        item.hasInlineImages = false;
    item.analysisRequestId = optionalText(object, u"analysis_request_id");
    for (const JsonValue &element : optionalList(object, u"tool_uses")) {
        if (!element.isObject())
            continue;
        MailRadarToolUse use = MailRadarToolUse::fromJson(element);
        if (!use.name.isEmpty() && !use.status.isEmpty())
            item.toolUses.append(std::move(use));
    }
    for (const JsonValue &element : optionalList(object, u"memory_suggestions")) {
        // Counts suggestions accepted, not elements seen: elements that are no objects do not use
        // up one of the three places, and what follows the third is not read.
        if (item.memorySuggestions.size() >= 3)
            break;
        if (element.isObject())
            item.memorySuggestions.append(AssistantMemorySuggestion::fromJson(element));
    }
    item.summaryZh = recall ? QStringLiteral("发件人已撤回") : summary;
    return item;
}

// Returns a changed copy and leaves this item as it is. A change that is not set keeps the old
// value, while one set to false or to an empty list is applied.
MailRadarItem MailRadarItem::copyWith(Instant newUpdatedAt, const Changes &changes) const
{
    MailRadarItem copy = *this;
    // Gives the copy a memo of its own. With a shared one, whichever of the two was encoded first
    // would claim it and the other would have to make a new one anyway.
    copy.encoded = MailRadarItemText();
    copy.updatedAt = newUpdatedAt;
    if (changes.analysisRequestId)
        copy.analysisRequestId = *changes.analysisRequestId;
    if (changes.category)
        copy.category = *changes.category;
    if (changes.completed)
        copy.completed = *changes.completed;
    if (changes.isUnread)
        copy.isUnread = *changes.isUnread;
    if (changes.memorySuggestions)
        copy.memorySuggestions = *changes.memorySuggestions;
    if (changes.userCorrectedCategory)
        copy.userCorrectedCategory = *changes.userCorrectedCategory;
    return copy;
}

// Presents the item as an inbox message. The Chinese summary serves as the preview, and seen
// follows completed, not isUnread. Inline images count as attachments here because their notes
// were taken out of attachmentNotes on reading.
MailMessageSummary MailRadarItem::toSummary() const
{
    MailMessageSummary summary;
    summary.uid = uid;
    summary.subject = subject;
    summary.sender = sender;
    summary.preview = summaryZh;
    summary.hasHtml = false;
    summary.date = receivedAt.toDateTimeUtc();
    summary.seen = completed;
    summary.hasAttachments = !attachmentNotes.isEmpty() || hasInlineImages;
    summary.folder = MailFolder::inbox;
    summary.mailboxUidValidity = mailboxUidValidity;
    return summary;
}

bool looksLikeMailRecallSubject(const QString &subject)
{
    // The subject is lowered before the search, so a marker with a capital letter would never
    // match.
    static const QStringList markers = {QStringLiteral("发件人已撤回邮件"), QStringLiteral("撤回了一封邮件"),
                                        QStringLiteral("message recall"), QStringLiteral("recall:"),
                                        QStringLiteral("recalled message")};
    const QString text = subject.trimmed().toLower();
    return std::any_of(markers.cbegin(), markers.cend(), [&](const QString &m) { return text.contains(m); });
}

// Wants two signs together: a recruiting or advertising word in one of the three texts, and a mark
// of a mass mailing. That mark is a bracket in the subject or a broadcast word anywhere.
// "【招聘】春季宣讲会" qualifies by itself; "招聘" without a bracket needs something like "career@" in the
// sender.
bool looksLikeOptionalBroadcastPromotion(const QString &subject, const QString &sender, const QString &further)
{
    static const QStringList words = {
        QStringLiteral("job opportunities"), QStringLiteral("career opportunities"), QStringLiteral("intern recruitment"),
        QStringLiteral("internship recruitment"), QStringLiteral("recruitment"), QStringLiteral("招聘"),
        QStringLiteral("实习机会"), QStringLiteral("实习生"), QStringLiteral("宣讲会"), QStringLiteral("newsletter"),
        QStringLiteral("promotion"), QStringLiteral("优惠"), QStringLiteral("促销")};
    static const QStringList broadcast = {QStringLiteral("career@"), QStringLiteral("career centre"),
                                          QStringLiteral("career center"), QStringLiteral("职业发展中心"),
                                          QStringLiteral("all students"), QStringLiteral("群发")};
    // Joined by line breaks, so that no phrase can arise from the end of one text and the start of
    // the next.
    const QString combined = (subject + u'\n' + sender + u'\n' + further).toLower();
    const auto any = [&](const QStringList &list) {
        return std::any_of(list.cbegin(), list.cend(), [&](const QString &w) { return combined.contains(w); });
    };
    if (!any(words))
        return false;
    return subject.contains(u'【') || subject.contains(u'[') || any(broadcast);
}

// An image content type is enough; otherwise the file name decides. "Photo.JPG" is lowered first
// and matches, while "photo.jpg.zip" does not, as the extension must stand at the end.
bool looksLikeInlineImageAttachment(const QString &fileName, const QString &contentType)
{
    static const QRegularExpression extension = ecmaRegex(u"\\.(png|jpe?g|webp|gif)$");
    if (contentType.trimmed().toLower().startsWith(u"image/"))
        return true;
    return extension.match(fileName.trimmed().toLower()).hasMatch();
}

// Takes what stands before the first full-width colon as the file name: "logo.png：校徽" is tested as
// "logo.png". A note without that colon is tested whole, so one that merely ends in ".png" counts
// as well.
bool looksLikeInlineImageAttachmentNote(const QString &note)
{
    const qsizetype colon = note.indexOf(u'：');
    return looksLikeInlineImageAttachment((colon < 0 ? note : note.left(colon)).trimmed(), QString());
}

// Marks a deadline without a time zone as Beijing time. "周五 17:00" becomes "周五 17:00（北京时间 UTC+8）",
// while "17:00 EST", "+08:00" or "Asia/Shanghai" in the text leaves it as it is, apart from
// trimming. Empty text stays empty, so a mail without a deadline gets no bare note.
QString normalizeMailRadarDeadlineTimezone(const QString &text)
{
    static const QRegularExpression explicitZone = ecmaRegex(
        u"(北京时间|中国标准时间|东八区|当地时间|本地时间|香港时间|澳门时间|台湾时间|日本时间|韩国时间|印度时间|英国时间|"
        u"美国[^，。；;]*时间|欧洲[^，。；;]*时间|太平洋时间|大西洋时间|中部时间|东部时间|山地时间|"
        u"\\b(?:UTC|GMT)(?:\\s*[+-]\\s*\\d{1,2}(?::?\\d{2})?)?\\b|"
        u"\\b(?:CST|PST|PDT|EST|EDT|MST|MDT|CET|CEST|BST|IST|HKT|JST|KST|AEST|AEDT)\\b|"
        u"[+-]\\d{2}:?\\d{2}|[A-Za-z_]+/[A-Za-z_]+)",
        QRegularExpression::CaseInsensitiveOption);
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || explicitZone.match(trimmed).hasMatch())
        return trimmed;
    return trimmed + QStringLiteral("（北京时间 UTC+8）");
}

namespace {

// The item as it may leave the device; the item itself when nothing in it
// needs removing (it keeps its remembered text).
MailRadarItem uploadedItem(const MailRadarItem &item)
{
    bool changed = false;
    MailRadarItem copy = item;
    const auto clean = [&changed](QString &text) {
        // A login in a URL ends with "@", so text without one needs no closer look.
        if (!text.contains(u'@'))
            return;
        QString cleaned = withoutUrlLogins(text);
        if (cleaned != text) {
            text = std::move(cleaned);
            changed = true;
        }
    };
    clean(copy.subject);
    clean(copy.sender);
    clean(copy.summaryZh);
    clean(copy.translationZh);
    clean(copy.actionZh);
    clean(copy.deadlineText);
    clean(copy.relatedThreadKey);
    for (QString &note : copy.attachmentNotes)
        clean(note);
    for (MailRadarActionLink &link : copy.actionLinks)
        clean(link.label);
    for (MailRadarToolUse &use : copy.toolUses)
        clean(use.query);
    for (AssistantMemorySuggestion &suggestion : copy.memorySuggestions)
        clean(suggestion.content);
    // A cleaned copy may still share the original's memo, but toJson() compares the fields and
    // will not give it the text of the uncleaned item.
    return changed ? copy : item;
}

} // namespace

// Packs the items into one JSON array within a limit of items and bytes. Both limits cut from the
// end, so the caller's order decides what is kept. The returned items are exactly those in the
// JSON, since both lists shrink together. A single item over the byte limit leaves "[]" and no
// items.
MailRadarUpload mailRadarUpload(const QList<MailRadarItem> &items)
{
    // 1900 KiB, measured in UTF-8 bytes and not in characters: a Chinese character usually takes
    // three.
    constexpr qsizetype kMaxBytes = 1945600;
    MailRadarUpload upload;
    QList<QByteArray> encoded;
    qsizetype total = 2; // the brackets
    for (qsizetype i = 0; i < items.size() && i < 1000; ++i) {
        upload.items.append(uploadedItem(items.at(i)));
        encoded.append(upload.items.last().toJson().toUtf8());
        // Each item after the first adds a comma. Items of 10, 20 and 30 bytes make 2 + 10 + 21 +
        // 31 = 64, the exact length of the joined text.
        total += encoded.last().size() + (encoded.size() > 1 ? 1 : 0);
    }
    // Drops whole items from the end until the rest fits. In the example above, losing the 30-byte
    // item and its comma brings 64 down to 33.
    while (!encoded.isEmpty() && total > kMaxBytes) {
        total -= encoded.takeLast().size() + (encoded.isEmpty() ? 0 : 1);
        upload.items.removeLast();
    }
    upload.json = '[' + encoded.join(',') + ']';
    return upload;
}

} // namespace velmira
