#pragma once

#include "mail/models/mail_models.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringView>

#include <functional>
#include <optional>

namespace velmira {

// The rules of the compose screen that need no screen: prefill, quoting,
// the attachment budget and the body's line commands.
namespace mailcompose {

// The first "<…>" address of the text, else the text before its first ",",
// trimmed.
QString extractEmail(QStringView text);

// A continued draft's recipients: every address of the "，"-joined list,
// each through extractEmail, joined with ", ". The service's "no recipient"
// placeholder gives an empty text.
QString draftRecipients(QStringView joined);

// "Re: " in front unless the subject already begins with "Re:".
QString replySubject(const QString &subject);
// "Fwd: " in front unless the subject already begins with "Fwd:".
QString forwardSubject(const QString &subject);
// The body a forward starts with; `formattedTime` is already "未知时间"
// when the mail has no date.
QString forwardBody(const MailMessageDetail &mail, const QString &formattedTime);

// How much of a prefilled body the editor holds. An editor lays a paragraph
// out whole, and again on every key: the forward of a mail of megabytes, or
// a draft made from one, would take seconds and gigabytes there. The rest is
// kept aside unchanged and goes after the edited text into what is saved and
// sent, so nothing of the original is lost.
inline constexpr qsizetype kEditableBodyLimit = 20000;

struct EditableBody {
    QString editable;
    // What follows the editable start; empty when the whole body fits.
    QString heldBack;
};

// The body whole when within kEditableBodyLimit, else its start (cut as the
// detail screen cuts a long body) and the rest held back.
EditableBody splitEditableBody(const QString &body);

// The notice under the editor for a body whose rest is held back.
QString heldBackNotice(qsizetype heldBackLength);

// "&", "<" and ">" escaped, nothing else.
QString escapeHtml(QStringView text);

// The HTML alternative of a reply: the typed body, a rule, the answered
// mail's header lines and the quote. The quote of an HTML mail is the inner
// markup of its document's body: the document's own head (its security
// policy and style) must not restyle the reply around it.
QString buildReplyHtml(const QString &typedBody, const MailMessageDetail &repliedTo);

// The quoted block's preview text: line ends as blanks, trimmed, cut to 200
// characters followed by "...".
QString truncateBody(const QString &text);

// File name ":" byte count, joined with "|".
QString attachmentSignature(const QList<MailComposeAttachment> &attachments);

// One file offered by the picker: its contents are absent when the picker
// could not read them.
struct PickedFile {
    QString name;
    std::optional<QByteArray> bytes;
};

inline constexpr qint64 kMaxAttachmentBytes = 10'485'760;
inline constexpr qint64 kAttachmentBudgetBytes = 20'971'520;

// The files that fit: each from 1 byte to 10 MiB, taken in order while the
// 20 MiB total (less what `current` already holds) lasts; a file too large
// for what is left is skipped and later smaller ones may still fit.
QList<MailComposeAttachment> takeAttachments(const QList<MailComposeAttachment> &current,
                                             const QList<PickedFile> &picked);

// A body edit: the new text and the selection afterwards.
struct TextEdit {
    QString text;
    int selectionStart = 0;
    int selectionEnd = 0;

    friend bool operator==(const TextEdit &, const TextEdit &) = default;
};

// Replaces the selection with `insert` and puts the caret after it. A
// selection with a negative end counts as a caret at the end of the text.
TextEdit insertText(const QString &text, int selectionStart, int selectionEnd, const QString &insert);
// Prefixes every line the selection touches and selects the new block.
TextEdit prefixSelectedLines(const QString &text, int selectionStart, int selectionEnd,
                             const std::function<QString(int)> &prefix);

} // namespace mailcompose
} // namespace velmira
