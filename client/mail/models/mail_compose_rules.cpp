/*
 * Turns mails, typed text and picked files into what a compose screen needs: prefilled recipients,
 * subjects and bodies, the HTML of a reply, the accepted attachments and the results of editing
 * commands. The functions keep no state and leave their arguments unchanged, returning new values
 * for the caller to store. Text placed in reply markup goes through escapeHtml first, while an
 * HTML mail's body is parsed and quoted as markup. The editing commands share one normalisation of
 * the selection, so they can take raw editor positions.
 */
#include "mail/models/mail_compose_rules.h"

#include "core/html_document.h"
#include "mail/models/mail_view_rules.h"

#include <QRegularExpression>
#include <QStringList>

namespace velmira::mailcompose {

namespace {

// Must equal the placeholder in a mail's `to` field exactly, or draftRecipients would treat it as
// an address.
const QString kNoRecipient = QStringLiteral("未解析到收件人");

QString formatDate(const std::optional<QDateTime> &date)
{
    // A mail without a date gives an empty text, so the reply's time line keeps its label with
    // nothing after it.
    return date ? date->toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")) : QString();
}

// The body of the renderable document as the parser reads it, never as a
// text search finds it: "<body>" inside the mail's own style text or an
// attribute must not start the quote there.
QString bodyInner(const QString &document)
{
    const HtmlDocument parsed = HtmlDocument::parse(document);
    return parsed.body().innerHtml().trimmed();
}

} // namespace

QString extractEmail(QStringView text)
{
    // Tried before the comma, so "Name, Unit <x@y>" gives x@y and not "Name". An empty "<>" does
    // not match and falls through to the comma rule.
    static const QRegularExpression angle(QStringLiteral("<([^>]+)>"));
    const QString whole = text.toString();
    const QRegularExpressionMatch match = angle.match(whole);
    if (match.hasMatch())
        return match.captured(1).trimmed();
    const qsizetype comma = whole.indexOf(u',');
    return (comma < 0 ? whole : whole.left(comma)).trimmed();
}

QString draftRecipients(QStringView joined)
{
    if (joined.trimmed() == kNoRecipient)
        return {};
    QStringList addresses;
    for (const QStringView part : joined.split(QChar(0xFF0C))) {
        const QString address = extractEmail(part);
        if (!address.isEmpty())
            addresses << address;
    }
    return addresses.join(QStringLiteral(", "));
}

QString replySubject(const QString &subject)
{
    // The comparison is case-sensitive: "Re:x" stays as it is, but "RE: x" becomes "Re: RE: x".
    return subject.startsWith(QStringLiteral("Re:")) ? subject : QStringLiteral("Re: ") + subject;
}

QString forwardSubject(const QString &subject)
{
    return subject.startsWith(QStringLiteral("Fwd:")) ? subject : QStringLiteral("Fwd: ") + subject;
}

QString forwardBody(const MailMessageDetail &mail, const QString &formattedTime)
{
    // The leading blank lines leave room above the quote for the user's own text. The quote is
    // built from the plain text even when the mail has HTML.
    return QStringLiteral("\n\n---------- 转发的邮件 ----------\n发件人：") + mail.sender + QStringLiteral("\n收件人：")
        + mail.to + QStringLiteral("\n时间：") + formattedTime + QStringLiteral("\n主题：") + mail.subject
        + QStringLiteral("\n\n") + mail.text;
}

EditableBody splitEditableBody(const QString &body)
{
    mailview::ShownBody start = mailview::shownBody(body, kEditableBodyLimit);
    if (!start.cut)
        return {body, {}};
    // The length of the shown start is used as the cut position, so that start must be an
    // unaltered prefix of the body. It is read before the text is moved out below.
    QString rest = body.sliced(start.text.size());
    return {std::move(start.text), std::move(rest)};
}

QString heldBackNotice(qsizetype heldBackLength)
{
    return QStringLiteral("正文过长，编辑框只显示开头部分；其余 %1 个字符原样接在后面，随邮件一起发送和保存。")
        .arg(heldBackLength);
}

QString escapeHtml(QStringView text)
{
    QString out = text.toString();
    // "&" has to go first; otherwise the "&" of a fresh "&lt;" would be escaped again into
    // "&amp;lt;".
    out.replace(u'&', QStringLiteral("&amp;"));
    out.replace(u'<', QStringLiteral("&lt;"));
    out.replace(u'>', QStringLiteral("&gt;"));
    return out;
}

QString buildReplyHtml(const QString &typedBody, const MailMessageDetail &repliedTo)
{
    QString typed = escapeHtml(typedBody);
    // Done after escaping, which would otherwise turn these tags into visible text.
    typed.replace(u'\n', QStringLiteral("<br>"));
    // HTML is quoted as markup and so is not escaped; plain text is escaped and put in <pre>,
    // which keeps its line breaks.
    const QString quote = repliedTo.html ? bodyInner(*repliedTo.html)
                                         : QStringLiteral("<pre>") + escapeHtml(repliedTo.text) + QStringLiteral("</pre>");
    QString html;
    html += QStringLiteral("<div>") + typed + QStringLiteral("</div>\n");
    html += QStringLiteral("<hr style=\"border:none;border-top:1px solid #d0d0d0;margin:16px 0\">\n");
    html += QStringLiteral("<div style=\"color:#666;font-size:0.9em;margin-bottom:8px;line-height:1.8\">");
    html += QStringLiteral("\n  <b>发件人：</b>") + escapeHtml(repliedTo.sender) + QStringLiteral("<br>");
    html += QStringLiteral("\n  <b>时 间：</b>") + formatDate(repliedTo.date) + QStringLiteral("<br>");
    html += QStringLiteral("\n  <b>收件人：</b>") + escapeHtml(repliedTo.to) + QStringLiteral("<br>");
    html += QStringLiteral("\n  <b>主 题：</b>") + escapeHtml(repliedTo.subject);
    html += QStringLiteral("\n</div>\n");
    html += QStringLiteral("<blockquote style=\"margin:0;padding-left:12px;border-left:3px solid #ccc;color:#444\">\n  ")
        + quote + QStringLiteral("\n</blockquote>\n");
    return html;
}

QString truncateBody(const QString &text)
{
    QString flat = text;
    // The pair is replaced before the single characters, so "a\r\nb" gives one blank and not two.
    flat.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
    flat.replace(u'\n', u' ');
    flat.replace(u'\r', u' ');
    flat = flat.trimmed();
    // Measured after trimming. The dots come on top of the limit, so a cut text is 203 characters
    // long.
    return flat.size() > 200 ? flat.left(200) + QStringLiteral("...") : flat;
}

QString attachmentSignature(const QList<MailComposeAttachment> &attachments)
{
    QStringList parts;
    // Contents play no part: replacing a file by another of the same name and size leaves the
    // signature unchanged.
    for (const MailComposeAttachment &attachment : attachments)
        parts << attachment.fileName + u':' + QString::number(attachment.bytes.size());
    return parts.join(u'|');
}

QList<MailComposeAttachment> takeAttachments(const QList<MailComposeAttachment> &current,
                                             const QList<PickedFile> &picked)
{
    // Goes negative when `current` already exceeds the total, and then no picked file fits.
    qint64 budget = kAttachmentBudgetBytes;
    for (const MailComposeAttachment &attachment : current)
        budget -= attachment.bytes.size();
    QList<MailComposeAttachment> taken;
    for (const PickedFile &file : picked) {
        if (!file.bytes)
            continue;
        const qint64 size = file.bytes->size();
        // With 15 MiB already attached, picks of 6, 4 and 2 MiB give just the 4 MiB file: 6
        // exceeds the 5 left, and afterwards 2 exceeds the 1 left.
        if (size < 1 || size > kMaxAttachmentBytes || size > budget)
            continue;
        budget -= size;
        taken.append(MailComposeAttachment{file.name, *file.bytes});
    }
    // Holds the newly accepted files without those in `current`.
    return taken;
}

namespace {

std::pair<int, int> normalizedSelection(const QString &text, int start, int end)
{
    // One negative end is enough to mean a caret at the end of the text. Other positions are
    // clamped and then ordered: for a text of length 5, (9, 2) becomes (2, 5).
    if (start < 0 || end < 0)
        return {int(text.size()), int(text.size())};
    start = std::min<int>(start, text.size());
    end = std::min<int>(end, text.size());
    return {std::min(start, end), std::max(start, end)};
}

} // namespace

TextEdit insertText(const QString &text, int selectionStart, int selectionEnd, const QString &insert)
{
    const auto [start, end] = normalizedSelection(text, selectionStart, selectionEnd);
    const QString result = text.left(start) + insert + text.mid(end);
    // Replacing 1 to 3 of "abcd" with "X" gives "aXd" and the caret at 2.
    const int caret = start + int(insert.size());
    return {result, caret, caret};
}

TextEdit prefixSelectedLines(const QString &text, int selectionStart, int selectionEnd,
                             const std::function<QString(int)> &prefix)
{
    const auto [start, end] = normalizedSelection(text, selectionStart, selectionEnd);
    // Position 0 needs its own case, because lastIndexOf takes -1 as the last character and would
    // search the whole text. When no line break is found, -1 + 1 gives the start of the text.
    const int blockStart = start == 0 ? 0 : int(text.lastIndexOf(u'\n', start - 1)) + 1;
    // A selection ending just after a line break also touches the line that begins there: in
    // "a\nb", selecting 0 to 2 prefixes both lines.
    qsizetype lineEnd = text.indexOf(u'\n', end);
    const int blockEnd = lineEnd < 0 ? int(text.size()) : int(lineEnd);
    // Empty lines are kept by split and get a prefix too. The callback receives the line's index
    // within the block, from 0, which allows numbered lists.
    const QStringList lines = text.mid(blockStart, blockEnd - blockStart).split(u'\n');
    QStringList prefixed;
    for (int i = 0; i < lines.size(); ++i)
        prefixed << prefix(i) + lines[i];
    const QString block = prefixed.join(u'\n');
    return {text.left(blockStart) + block + text.mid(blockEnd), blockStart, blockStart + int(block.size())};
}

} // namespace velmira::mailcompose
