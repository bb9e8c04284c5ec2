/*
 * Turns one mail into a radar item with the help of a remote service. analyze() answers a recall
 * subject on the spot; for other mails it checks that the service is enabled, reads the
 * attachments with up to two workers, and has buildRequest() make a bounded, redacted request.
 * mapAnswer() then reads the service's JSON against that same request, because link indexes and
 * attachment names in the answer only have meaning beside what was sent. The helpers before them
 * fall into two groups: those that shorten and redact outgoing text, and those that read answer
 * fields with fallbacks.
 */
#include "radar/services/mail_radar_analyzer.h"

#include "core/ecma_regex.h"
#include "core/failure_log.h"
#include "core/format_error.h"
#include "core/html_document.h"
#include "core/url_redaction.h"
#include "mail/services/mail_mime.h"
#include "mail/services/mail_service.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QSet>
#include <QUrlQuery>

#include <algorithm>
#include <exception>
#include <memory>

namespace velmira {

namespace {

// Lengths are counted in UTF-16 units, as QString does, so a character outside the basic plane
// counts as two.
QString cut(const QString &text, qsizetype n)
{
    return text.size() > n ? text.left(n) : text;
}

// A header field as the user reads it: encoded words that the mail's reader
// left as they stand (in a header it does not parse, or written where the
// rules allow none) decoded, so that the redaction sees what they hide.
QString readAsShown(const QString &field)
{
    // Every encoded word starts with "=?", so a field without it needs no decoding and is returned
    // untouched.
    if (!field.contains(QLatin1String("=?")))
        return field;
    try {
        return mail::decodeHeaderText(field.toUtf8());
    } catch (const mail::MimeParserUnavailable &) {
        // No mail was read without the library; the field stays as given.
        logCurrentFailure(lcRadar, QStringLiteral("decoding a header field"), QtInfoMsg);
        return field;
    }
}

// A name sent as it is (an attachment's file name and what is named after
// it): its web addresses are redacted like those of the body, so neither a
// login nor a secret parameter written into one leaves the device.
QString sentName(const QString &name)
{
    return redactUrlsInText(name);
}

// An image named after its attachment keeps its own ending, so that it still
// reads as the picture it is.
AssistantInputAttachment sentImage(AssistantInputAttachment image, const QString &attachmentName)
{
    // The emptiness test matters: every string starts with the empty string, so an empty
    // attachment name would take this branch and put the image's whole name through mid()
    // unredacted. For "scan.pdf" and an image "scan.pdf-1.png", only "scan.pdf" is redacted and
    // "-1.png" is put back after it.
    if (!attachmentName.isEmpty() && image.name.startsWith(attachmentName))
        image.name = sentName(attachmentName) + image.name.mid(attachmentName.size());
    else
        image.name = sentName(image.name);
    return image;
}

// `_string`: a non-blank string trimmed, else the fallback.
QString stringOf(const JsonValue &result, QStringView key, const QString &fallback = QString())
{
    // A value of the wrong type is treated like a missing one here, unlike in enumText(), which
    // throws; descriptive texts can be replaced by a fallback.
    const JsonValue &value = result.value(key);
    if (value.isString() && !value.toString().trimmed().isEmpty())
        return value.toString().trimmed();
    return fallback;
}

// A value the rules read must be a string or null.
QString enumText(const JsonValue &result, QStringView key)
{
    const JsonValue &value = result.value(key);
    // An absent value becomes the empty string, which matches no name in the callers and so ends
    // in their defaults: notice, normal or unknown.
    if (value.isAbsent())
        return QString();
    if (!value.isString())
        throw JsonTypeError(QStringLiteral("邮件雷达分析字段类型无效：") + key.toString());
    return value.toString();
}

// A direct mail is always direct and a promotion a notice, whatever the
// gateway says; the category must still read.
MailRadarCategory answerCategory(const JsonValue &result, bool direct, bool promotion)
{
    // Read before the two shortcuts below, so that a category of the wrong type raises the error
    // even when its value would not be used.
    const QString category = enumText(result, u"category");
    if (direct)
        return MailRadarCategory::direct;
    if (promotion)
        return MailRadarCategory::notice;
    if (category == u"deadline")
        return MailRadarCategory::deadline;
    if (category == u"action")
        return MailRadarCategory::action;
    if (category == u"event")
        return MailRadarCategory::event;
    if (category == u"system")
        return MailRadarCategory::system;
    if (category == u"lowPriority")
        return MailRadarCategory::lowPriority;
    // Unknown names end here, and so does "direct": only the separate direct flag can make a mail
    // direct, not the category name.
    return MailRadarCategory::notice;
}

// mapAnswer() calls this only for a mail that is neither direct, recalled nor a promotion, so a
// priority of the wrong type is an error for the remaining mails only. Unknown names give normal.
MailRadarPriority answerPriority(const JsonValue &result)
{
    const QString priority = enumText(result, u"priority");
    return priority == u"urgent" ? MailRadarPriority::urgent
        : priority == u"high"    ? MailRadarPriority::high
        : priority == u"low"     ? MailRadarPriority::low
                                 : MailRadarPriority::normal;
}

// A direct mail of an unknown sender comes from a person.
MailRadarSenderRole answerSenderRole(const JsonValue &result, bool direct)
{
    const QString role = enumText(result, u"sender_role");
    const MailRadarSenderRole senderRole = role == u"teacher" ? MailRadarSenderRole::teacher
        : role == u"student"                                  ? MailRadarSenderRole::student
        : role == u"personal"                                 ? MailRadarSenderRole::personal
        : role == u"department"                               ? MailRadarSenderRole::department
        : role == u"system"                                   ? MailRadarSenderRole::system
                                                              : MailRadarSenderRole::unknown;
    // Only the unknown role is replaced; a direct mail that the answer ascribes to a department or
    // a system keeps that role.
    if (direct && senderRole == MailRadarSenderRole::unknown)
        return MailRadarSenderRole::personal;
    return senderRole;
}

// At most four links, each to one of the `available` links that were sent,
// by its 1-based index (a number or a decimal string), each index once.
QList<MailRadarActionLink> answerActionLinks(const JsonValue &links, qsizetype available)
{
    QList<MailRadarActionLink> actionLinks;
    if (!links.isArray() || available <= 0)
        return actionLinks;
    QSet<qint64> used;
    for (const JsonValue &element : links.elements()) {
        // The limit counts accepted links, so invalid or repeated elements before them do not use
        // up a place.
        if (actionLinks.size() >= 4)
            break;
        if (!element.isObject())
            continue;
        const JsonValue &index = element.value(u"source_index");
        std::optional<qint64> number = index.toInteger();
        // An index may come as text, such as " 2 ", which is trimmed and parsed; text that is no
        // whole number leaves the index unset and the element is skipped below.
        if (!number && index.isString()) {
            bool ok = false;
            const qint64 parsed = index.toString().trimmed().toLongLong(&ok);
            if (ok)
                number = parsed;
        }
        // With three links sent, the indexes 2, "2", 0 and 5 yield one link: the second repeats
        // the first, and the others lie outside 1 to 3.
        if (!number || *number < 1 || *number > available || used.contains(*number))
            continue;
        used.insert(*number);
        QString label = stringOf(element, u"label", QStringLiteral("打开相关链接"));
        actionLinks.append({cut(label, 60), *number});
    }
    return actionLinks;
}

// One line per attachment: why it was not read, else the gateway's summary
// of it where it was read and summarised.
QStringList answerAttachmentNotes(const JsonValue &notes, const QList<MailRadarPreparedAttachment> &attachments)
{
    // Keyed by the name as it was sent, since that is the only name the service has seen. The
    // first usable summary of a name wins, and attachments with equal sent names share it.
    QHash<QString, QString> summaries;
    if (notes.isArray()) {
        for (const JsonValue &element : notes.elements()) {
            if (!element.isObject())
                continue;
            const QString name = element.value(u"name").displayText().trimmed();
            const QString summary = element.value(u"summary_zh").displayText().trimmed();
            if (summary.isEmpty() || element.value(u"summary_zh").isAbsent() || summaries.contains(name))
                continue;
            // A summary counts only if some attachment of that name had text or images to offer
            // and no failure note; a summary of content that was never read is dropped.
            const bool read = std::any_of(attachments.cbegin(), attachments.cend(), [&](const auto &a) {
                return sentName(a.name) == name && a.note.isEmpty() && (!a.text.trimmed().isEmpty() || !a.images.isEmpty());
            });
            if (read)
                summaries.insert(name, cut(summary, 500));
        }
    }
    QStringList lines;
    const QString incomplete = QString::fromUtf16(kMailRadarAttachmentIncomplete);
    // Lines follow the order of the attachments, not of the answer, and show the local name rather
    // than the redacted one. An attachment read in full but not summarised gets no line.
    for (const MailRadarPreparedAttachment &attachment : attachments) {
        if (!attachment.note.isEmpty())
            lines.append(attachment.name + u'：' + attachment.note);
        // The gateway names an attachment as it was sent.
        else if (summaries.contains(sentName(attachment.name)))
            lines.append(attachment.name + u'：' + summaries.value(sentName(attachment.name))
                         + (attachment.incomplete ? u'（' + incomplete + u'）' : QString()));
        else if (attachment.incomplete)
            lines.append(attachment.name + u'：' + incomplete);
    }
    return lines;
}

// The attachment work of one analysis, shared by its workers so that none of
// them depends on the frame that started it.
struct AttachmentWork {
    QList<MailAttachment> attachments;
    // Sized to match attachments before a worker starts, so each result is written to the index of
    // its attachment and the order holds whichever worker finishes first.
    QList<MailRadarPreparedAttachment> prepared;
    // The next index to hand out. It has no lock: the workers are coroutines that must be resumed
    // on one thread.
    qsizetype next = 0;
    // The first cancellation met by a worker, null while there is none; analyze() rethrows it
    // after both workers have ended.
    std::exception_ptr cancellation;
    PirraMailRadarAnalyzer::AttachmentPreparer preparer;
    MailAccessCredentials credentials;
    AssistantOperationActive isOperationActive;
    MailService *mailService = nullptr;
    MailMessageDetail detail;
};

// Never throws: a cancellation is kept for the analysis to raise once every
// worker has stopped, and stops the other worker from taking more.
QCoro::Task<> prepareAttachmentsInTurn(std::shared_ptr<AttachmentWork> work)
{
    // Checked anew before each attachment, so after a cancellation a worker finishes the one in
    // hand but takes no further one.
    while (!work->cancellation && work->next < work->attachments.size()) {
        // Claimed and advanced before the co_await below. If the index moved on only after it, the
        // other worker could take the same attachment while this one is suspended.
        const qsizetype index = work->next++;
        const MailAttachment attachment = work->attachments.at(index);
        try {
            work->prepared[index] = co_await work->preparer(attachment, work->credentials, work->isOperationActive,
                                                            work->mailService, work->detail);
        } catch (const AiAssistantOperationCancelledException &) {
            if (!work->cancellation)
                work->cancellation = std::current_exception();
        } catch (...) {
            // Any other failure costs only this attachment: the note put in its place keeps it out
            // of the request's text and images and later becomes its line in the item's attachment
            // notes.
            logCurrentFailure(lcRadar, QStringLiteral("reading an attachment for analysis"), QtInfoMsg);
            work->prepared[index] =
                MailRadarPreparedAttachment{attachment.fileName, QString(), {}, QStringLiteral("本机读取失败")};
        }
    }
}

} // namespace

// Drops each line in which a credential word is followed by a colon or equals sign, and redacts
// the web addresses in the remaining lines. "验证码：123456" goes as a whole, while a line that
// mentions a password without such a sign stays. Matching is done on a lower-case copy, as the
// pattern is written in lower case; the kept line retains its case. CRLF line ends come out as LF.
QString mail_radar::sanitizeSensitive(const QString &text)
{
    // Chinese credential words have no word boundary before them, so they
    // count anywhere in the line; the full-width colon counts as a colon.
    static const QRegularExpression credential = ecmaRegex(
        u"(?:(?:^|\\b)(?:password|passcode|cookie|authorization|api[_ -]?key|access[_ -]?token|refresh[_ -]?token)"
        u"|密码|口令|验证码|动态码|令牌)\\s*[:=：]");
    static const QRegularExpression lineBreak(QStringLiteral("\r\n|\n"));
    QStringList kept;
    for (const QString &line : text.split(lineBreak)) {
        if (credential.match(line.toLower()).hasMatch())
            continue;
        kept.append(redactUrlsInText(line));
    }
    return kept.join(u'\n');
}

// Shortens a long text to its beginning and end, about 70 to 30, with a marker between them, so
// that a conclusion at the end survives. For a maximum of 12,000 the head is 8,400 and the tail
// 3,582 units; with the 14 units of the marker that makes 11,996, within the limit.
QString mail_radar::balancedExcerpt(const QString &text, qsizetype maximum)
{
    if (maximum < 1)
        return QString();
    if (text.size() <= maximum)
        return text;
    // Below this size the marker would take up too much, and for very small maximums the tail
    // length would turn negative, for which right() returns the entire text.
    if (maximum < 80)
        return text.left(maximum);
    const qsizetype head = qsizetype(maximum * 7 / 10);
    return text.left(head) + QStringLiteral("\n...[中间省略]...\n") + text.right(maximum - head - 18);
}

// Splits a sender into name and address. The form "name <address>" is tried first; failing that,
// the first mail address found anywhere is cut out and the rest is the name. A bare address thus
// gives an empty name, and a sender without an address gives an empty address.
mail_radar::SenderParts mail_radar::senderParts(const QString &sender)
{
    static const QRegularExpression angled = ecmaRegex(u"^(.*?)\\s*<([^<>]+@[^<>]+)>$");
    const QRegularExpressionMatch match = angled.match(sender.trimmed());
    // What stands in the angle brackets must be a mail address, not a link
    // with a login.
    if (match.hasMatch() && !looksLikeLink(match.capturedView(2)))
        return {match.captured(1).trimmed(), match.captured(2)};
    const TextSpan span = firstMailAddress(sender);
    const QString found = sender.mid(span.start, span.length);
    QString name = sender;
    if (!found.isEmpty())
        name.remove(found);
    return {name.trimmed(), found};
}

// Makes replies and forwards of one mail compare equal: "Re: FW:  Exam  Plan" becomes "exam plan".
// Lower-casing comes first because the prefix pattern knows only lower case. The result serves as
// the thread key when the answer names none.
QString mail_radar::normalizedSubject(const QString &subject)
{
    static const QRegularExpression prefixes = ecmaRegex(u"^(\\s*(re|fw|fwd)\\s*:\\s*)+");
    static const QRegularExpression spaces = ecmaRegex(u"\\s+");
    QString text = subject.toLower();
    text.remove(prefixes);
    text.replace(spaces, QStringLiteral(" "));
    return text.trimmed();
}

// Collects up to 16 distinct web links, those of the plain text before those of the HTML anchors.
// The order is part of the contract: an item stores just a 1-based position in this list, so a
// change in order, filtering or limit would make stored indexes point to other links.
QList<QUrl> extractMailRadarHttpLinks(const MailMessageDetail &detail)
{
    QStringList candidates;
    QRegularExpressionMatchIterator it = webAddressPattern().globalMatch(detail.text);
    while (it.hasNext())
        candidates.append(it.next().captured());
    if (detail.html && !detail.html->trimmed().isEmpty()) {
        const HtmlDocument document = HtmlDocument::parse(*detail.html);
        for (const HtmlElement &anchor : document.select(u"a[href]"))
            candidates.append(anchor.attributeOr(u"href"));
    }
    // Punctuation that closes a sentence or bracket around an address is taken along by the match
    // and has to go before parsing; the same is done to anchor targets.
    static const QRegularExpression trailing = ecmaRegex(u"[)\\]}.,;:!?]+$");
    QList<QUrl> links;
    QSet<QString> seen;
    for (QString candidate : candidates) {
        if (links.size() >= 16)
            break;
        candidate = candidate.trimmed();
        candidate.remove(trailing);
        const QUrl url(candidate, QUrl::StrictMode);
        const QString scheme = url.scheme().toLower();
        // Besides malformed addresses and other schemes, links that carry a login are left out
        // altogether rather than redacted.
        if (!url.isValid() || url.authority().isEmpty() || url.host().isEmpty() || !url.userInfo().isEmpty()
            || (scheme != u"https" && scheme != u"http"))
            continue;
        // Duplicates are found by the fully encoded form, so an address written once with raw and
        // once with encoded characters counts once, at its first place.
        const QString text = url.toString(QUrl::FullyEncoded);
        if (seen.contains(text))
            continue;
        seen.insert(text);
        links.append(url);
    }
    return links;
}

// The service is kept as a pointer, so it must outlive the analyzer. An empty preparer is replaced
// by one that uses the mail service.
PirraMailRadarAnalyzer::PirraMailRadarAnalyzer(RemoteAiAssistantService &service, AttachmentPreparer preparer)
    : m_service(&service), m_preparer(std::move(preparer))
{
    if (!m_preparer) {
        // The lambda captures nothing and takes its arguments by value, so its coroutine frame
        // holds all it needs after suspension; only the mail service is borrowed and must live
        // until the task ends.
        m_preparer = [](MailAttachment attachment, MailAccessCredentials credentials, AssistantOperationActive active,
                        MailService *mail, MailMessageDetail detail) -> QCoro::Task<MailRadarPreparedAttachment> {
            // Thrown inside the coroutine, so it reaches the worker that awaits it and ends as a
            // failure note on the attachment, not as a failed analysis.
            if (!mail)
                throw std::invalid_argument("attachments need a mail service");
            const MailRadarAttachmentProcessor processor;
            co_return co_await processor.prepare(std::move(attachment), std::move(credentials), std::move(active),
                                                 *mail, std::move(detail));
        };
    }
}

PirraMailRadarAnalyzer::Prepared PirraMailRadarAnalyzer::buildRequest(
    const QString &analysisRequestId, const MailMessageDetail &detail, qint64 mailboxUidValidity, Instant receivedAt,
    QList<MailRadarPreparedAttachment> attachments, bool hasInlineImages)
{
    using namespace mail_radar;
    Prepared prepared;
    prepared.hasInlineImages = hasInlineImages;
    // Attachment text leaves the device only sanitised, like the body.
    for (MailRadarPreparedAttachment &attachment : attachments)
        attachment.text = sanitizeSensitive(attachment.text);
    // Kept with the text already sanitised, for answerAttachmentNotes(): an attachment whose lines
    // were all dropped counts as unread there unless it has images.
    prepared.attachments = attachments;

    MailRadarRemoteRequest &r = prepared.request;
    r.analysisRequestId = analysisRequestId;
    r.uid = detail.uid;
    r.mailboxUidValidity = mailboxUidValidity;
    const SenderParts sender = senderParts(detail.sender);
    // The order is decode, redact, cut. Redacting first would miss an address inside an encoded
    // word, and cutting first could leave half an address that is no longer recognised.
    r.senderName = cut(redactUrlsInText(readAsShown(sender.name)), 160);
    r.senderEmail = cut(sender.address, 254);
    r.subject = cut(redactUrlsInText(readAsShown(detail.subject)), 300);
    r.receivedAt = receivedAt;
    // The body is cut before it is sanitised, so text beyond the first 7,800 units does not move
    // up to replace dropped lines.
    r.bodyExcerpt = sanitizeSensitive(cut(detail.text, 7800));
    r.recipients = cut(sanitizeSensitive(readAsShown(detail.to)), 500);
    r.cc = cut(sanitizeSensitive(readAsShown(detail.cc.value_or(QString()))), 500);
    r.listId = cut(sanitizeSensitive(readAsShown(detail.listId.value_or(QString()))), 160);
    r.precedence = cut(sanitizeSensitive(readAsShown(detail.precedence.value_or(QString()))), 80);
    r.replyHeaders = cut(sanitizeSensitive(readAsShown(detail.inReplyTo.value_or(QString()) + u' '
                                                       + detail.references.value_or(QString()))),
                         320);
    // One entry per extracted link, none skipped, so that a position here is also the position in
    // extractMailRadarHttpLinks().
    for (const QUrl &link : extractMailRadarHttpLinks(detail))
        r.sourceLinks.append(redactedUrl(link));

    // The attachment payload: one text document, then images, three at most.
    if (attachments.isEmpty()) {
        r.attachmentContext = QStringLiteral("无");
        return prepared;
    }
    // Shared by the texts of all attachments, at most 12,000 each. Three long texts take 11,996,
    // 11,996 and 6,004 units, which leaves 4 for a fourth. Only excerpts are counted, not the name
    // lines before them.
    qsizetype budget = 30000;
    QStringList lines;
    QString document;
    QList<AssistantInputAttachment> images;
    for (const MailRadarPreparedAttachment &attachment : attachments) {
        const QString name = sentName(attachment.name);
        if (!attachment.note.isEmpty()) {
            lines.append(name + u'：' + attachment.note);
            // An attachment with a note contributes that line alone; neither its text nor its
            // images are sent.
            continue;
        }
        lines.append(name + QStringLiteral("：内容已随本次请求提供")
                     + (attachment.incomplete
                            ? u'（' + QString::fromUtf16(kMailRadarAttachmentIncomplete) + u'）'
                            : QString()));
        if (budget > 0 && !attachment.text.trimmed().isEmpty()) {
            const QString excerpt = balancedExcerpt(attachment.text.trimmed(), std::min<qsizetype>(budget, 12000));
            if (!excerpt.isEmpty()) {
                document += QStringLiteral("附件：") + name + u'\n' + excerpt + QStringLiteral("\n\n");
                budget -= excerpt.size();
            }
        }
        for (const AssistantInputAttachment &image : attachment.images)
            images.append(sentImage(image, attachment.name));
    }
    r.attachmentContext = cut(lines.join(u'\n'), 900);
    // Added before the images, so extracted text always has a place: with it two images fit,
    // without it three.
    if (!document.isEmpty()) {
        r.attachments.append(AssistantInputAttachment{QStringLiteral("邮件附件提取文本.txt"), QStringLiteral("text/plain"),
                                                      document.toUtf8(), {}, {}, {}, {}});
    }
    for (const AssistantInputAttachment &image : images) {
        if (r.attachments.size() >= 3)
            break;
        r.attachments.append(image);
    }
    return prepared;
}

// Builds the item from the answer, the request it belongs to and the mail. Subject and sender are
// taken from the mail itself, not from their redacted copies. The user's state, such as completed
// and isUnread, stays at its defaults and is not carried over from an earlier item.
MailRadarItem PirraMailRadarAnalyzer::mapAnswer(const MailRadarRemoteAnalysis &analysis, const Prepared &prepared,
                                                const MailMessageDetail &detail, Instant now)
{
    using namespace mail_radar;
    const JsonValue &result = analysis.result;
    const MailRadarRemoteRequest &request = prepared.request;
    MailRadarItem item;
    item.key = MailRadarItem::keyFor(request.mailboxUidValidity, detail.uid);
    item.uid = detail.uid;
    item.mailboxUidValidity = request.mailboxUidValidity;
    item.subject = detail.subject;
    item.sender = detail.sender;
    item.receivedAt = request.receivedAt;
    // Flags must be the JSON value true; a missing flag, the text "true" or a number counts as
    // false.
    const bool direct = result.value(u"is_direct_correspondence") == JsonValue(true);
    const bool translate = result.value(u"needs_translation") == JsonValue(true);
    // Either the answer or the subject suffices. A recall blanks the translation, action,
    // deadline, links and attachment notes below, but the category and sender role are still read
    // from the answer.
    const bool recall = result.value(u"is_recall_notice") == JsonValue(true) || looksLikeMailRecallSubject(detail.subject);
    // Direct correspondence rules out a promotion, so wording that resembles an advertisement
    // cannot turn a personal mail into a notice.
    const bool promotion =
        !direct && looksLikeOptionalBroadcastPromotion(detail.subject, detail.sender, request.bodyExcerpt);
    item.isRecallNotice = recall;

    item.category = answerCategory(result, direct, promotion);
    item.priority = direct || recall || promotion ? MailRadarPriority::normal : answerPriority(result);
    item.senderRole = answerSenderRole(result, direct);

    item.summaryZh = recall ? QStringLiteral("发件人已撤回") : stringOf(result, u"summary_zh", QStringLiteral("Pirra未生成摘要"));
    // When a translation is called for but the answer holds none, the sent excerpt of the body is
    // shown in its place.
    item.translationZh = recall || !translate ? QString() : stringOf(result, u"translation_zh", request.bodyExcerpt);
    item.actionZh = recall ? QString() : stringOf(result, u"action_zh");
    item.deadlineText = recall ? QString() : normalizeMailRadarDeadlineTimezone(stringOf(result, u"deadline_text"));
    item.relatedThreadKey = stringOf(result, u"related_thread_key", normalizedSubject(detail.subject));

    if (!recall) {
        // The number of links sent is the upper bound for an index, so a stored index always
        // refers to a link of this request.
        item.actionLinks = answerActionLinks(result.value(u"action_links"), request.sourceLinks.size());
        item.attachmentNotes = answerAttachmentNotes(result.value(u"attachment_notes"), prepared.attachments);
    }
    item.hasInlineImages = !recall && prepared.hasInlineImages;
    item.toolUses = analysis.toolUses;
    item.memorySuggestions = analysis.memorySuggestions;
    item.analyzedAt = now;
    item.analysisRequestId = request.analysisRequestId;
    return item;
}

// Runs one analysis from start to end. Parameters are taken by value because the coroutine
// suspends and references to the caller's objects might not last. Errors reach the caller as
// exceptions: a missing UIDVALIDITY, a disabled service, a cancellation or an answer of the wrong
// types.
QCoro::Task<MailRadarItem> PirraMailRadarAnalyzer::analyze(QString analysisRequestId, MailAccessCredentials credentials,
                                                           MailMessageDetail detail,
                                                           AssistantOperationActive isOperationActive,
                                                           MailService *mailService, MailMessageSummary summary,
                                                           QString loginId)
{
    // Also stands in as the time of receipt when neither the detail nor the summary has a date.
    const Instant now = Instant::fromDateTime(QDateTime::currentDateTimeUtc());
    const std::optional<QDateTime> date = detail.date ? detail.date : summary.date;
    const Instant receivedAt = date ? Instant::fromDateTime(*date) : now;
    const std::optional<qint64> validity =
        detail.mailboxUidValidity ? detail.mailboxUidValidity : summary.mailboxUidValidity;
    // A UID identifies a mail only together with its mailbox's UIDVALIDITY, and the item's key is
    // built from both; without it, results of different mails could share a key.
    if (!validity)
        throw FormatError(QStringLiteral("邮件缺少 UIDVALIDITY，无法安全缓存分析结果。"));

    // Comes before the check of the service, so a recall is recorded even while the service is
    // switched off, and nothing of the mail is sent.
    if (looksLikeMailRecallSubject(detail.subject)) {
        MailRadarItem item;
        item.key = MailRadarItem::keyFor(*validity, detail.uid);
        item.uid = detail.uid;
        item.mailboxUidValidity = *validity;
        item.subject = detail.subject;
        item.sender = detail.sender;
        item.receivedAt = receivedAt;
        item.summaryZh = QStringLiteral("发件人已撤回");
        item.priority = MailRadarPriority::normal;
        item.category = MailRadarCategory::notice;
        item.senderRole = MailRadarSenderRole::system;
        item.relatedThreadKey = mail_radar::normalizedSubject(detail.subject);
        item.analyzedAt = now;
        item.isRecallNotice = true;
        item.analysisRequestId = analysisRequestId;
        co_return item;
    }

    if (!co_await m_service->isEnabled(loginId))
        throw MailServiceException(QStringLiteral("请先在“我的”中开启Pirra，再使用邮件雷达。"), false);

    bool inlineImages = false;
    QList<MailAttachment> toPrepare;
    // Pictures embedded in the mail are only noted by the flag; they are not read and take up none
    // of the places for sent attachments.
    for (const MailAttachment &attachment : detail.attachments) {
        if (looksLikeInlineImageAttachment(attachment.fileName, attachment.contentType))
            inlineImages = true;
        else
            toPrepare.append(attachment);
    }
    // Two workers take the next attachment in turn; results keep the order.
    // Both are awaited before this frame goes on, whatever either of them
    // meets: a worker left running after its sibling's cancellation would
    // otherwise write its result into a frame that is gone.
    auto work = std::make_shared<AttachmentWork>();
    work->attachments = std::move(toPrepare);
    work->prepared.resize(work->attachments.size());
    work->preparer = m_preparer;
    work->credentials = credentials;
    work->isOperationActive = isOperationActive;
    work->mailService = mailService;
    // A copy, not a move, since the request and the item are still built from detail after the
    // workers are done.
    work->detail = detail;
    if (!work->attachments.isEmpty()) {
        QCoro::Task<> first = prepareAttachmentsInTurn(work);
        // A second worker is started only if there is something left for it to take.
        if (work->attachments.size() > 1) {
            QCoro::Task<> second = prepareAttachmentsInTurn(work);
            co_await first;
            co_await second;
        } else {
            co_await first;
        }
    }
    // Raised only now, when no worker is running any more.
    if (work->cancellation)
        std::rethrow_exception(work->cancellation);
    // An analysis given up while its attachments were read goes no further:
    // the radar that wanted it (and its gateway client) may be gone.
    if (isOperationActive && !isOperationActive())
        throw AiAssistantOperationCancelledException();

    const Prepared request =
        buildRequest(analysisRequestId, detail, *validity, receivedAt, std::move(work->prepared), inlineImages);
    const MailRadarRemoteAnalysis analysis =
        co_await m_service->analyzeMailRadar(isOperationActive, request.request, loginId);
    // The time is taken afresh, so analyzedAt tells when the answer arrived and not when the
    // analysis began.
    co_return mapAnswer(analysis, request, detail, Instant::fromDateTime(QDateTime::currentDateTimeUtc()));
}

} // namespace velmira
