#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringView>
#include <QtGlobal>

#include <optional>

namespace velmira {

// The university's mail domain. Account addresses are the account's local
// part, "@" and this domain: the mail login, the school e-mail the maker's
// gateway knows the user by, and the domain the SMTP client announces all use
// it. Fixed when the program is built (ZUVI_MAIL_DOMAIN).
QString zuviMailDomain();

// The fixed lines of the sandboxed document the mail view shows, which the
// mail's own head and body markup go between: what comes before the head
// markup, and what follows it up to the body's markup (the view's base style,
// the end of the head, the start of the body).
QStringView mailDocumentStart();
QStringView mailDocumentHeadEnd();

// The four mailboxes the client works with, always selected by these fixed
// paths (never looked up by special-use attribute). Declaration order matters:
// it is the order folders are offered in.
enum class MailFolder {
    inbox,
    sent,
    drafts,
    trash,
};

// "INBOX", "Sent Messages", "Drafts", "Deleted Messages".
QString mailboxPath(MailFolder folder);
// The folder's Chinese name as the service's messages use it.
QString mailFolderLabel(MailFolder folder);
// "inbox", "sent", "drafts" or "trash": the member's name, as the
// assistant's records and the attachment cache name a folder.
QString mailFolderName(MailFolder folder);

// What a folder search compares the query with.
enum class MailSearchScope {
    allText,
    subject,
    from,
    to,
};

// The mail login of one account.
struct MailAccessCredentials {
    // The account's local part, letter case as typed.
    QString userName;
    // userName + "@" + zuviMailDomain().
    QString email;
    // The university account password, unchanged.
    QString password;

    // The only way credentials are made: the user id is trimmed and cut at
    // its first "@"; the password is kept exactly as given (not trimmed).
    static MailAccessCredentials fromUserId(const QString &userId, const QString &password);

    // Connections are reused only for the same address and password.
    bool isSameAccount(const MailAccessCredentials &other) const
    {
        return email == other.email && password == other.password;
    }

    friend bool operator==(const MailAccessCredentials &, const MailAccessCredentials &) = default;
};

// Which mail a row, a detail or a request means, and for an attachment
// which of its parts: two mean the same only when the folder, the mailbox
// generation (UIDVALIDITY), the UID and the part all match.
struct MailPartKey {
    MailFolder folder = MailFolder::inbox;
    std::optional<qint64> mailboxUidValidity;
    qint64 uid = 0;
    // The part's fetch id; empty for the mail itself.
    QString partId;

    friend bool operator==(const MailPartKey &, const MailPartKey &) = default;
};
size_t qHash(const MailPartKey &key, size_t seed = 0) noexcept;

// One row of a folder listing.
struct MailMessageSummary {
    qint64 uid = 0;
    // Decoded and trimmed; "(无主题)" when empty.
    QString subject;
    // "Name <address>", the bare address, or "未知发件人".
    QString sender;
    // Up to 88 characters of the plain-text body, then "..." when cut.
    QString preview;
    bool hasHtml = false;
    std::optional<QDateTime> date;
    bool seen = false;
    bool hasAttachments = false;
    MailFolder folder = MailFolder::inbox;
    std::optional<qint64> mailboxUidValidity;

    // The only change the client makes to a row: marked as seen.
    MailMessageSummary copyWith() const;
    MailPartKey key() const;

    friend bool operator==(const MailMessageSummary &, const MailMessageSummary &) = default;
};

// One fetched page of a folder.
struct MailFolderSnapshot {
    QString email;
    QString incomingHost;
    QString outgoingHost;
    // Newest first.
    QList<MailMessageSummary> messages;
    // Local time when the page was built.
    QDateTime fetchedAt;
    MailFolder folder = MailFolder::inbox;
    // Messages in the mailbox at fetch time.
    qint64 total = 0;
    // 1 = the newest page.
    qint64 currentPage = 1;
    qint64 pageSize = 25;
    std::optional<qint64> mailboxUidValidity;

    // Replaces the rows (and the page number when given) and keeps everything
    // else, total and fetch time included: appending a further page to the
    // rows on screen must not pretend the mailbox was read again.
    MailFolderSnapshot copyWith(QList<MailMessageSummary> newMessages,
                                std::optional<qint64> newCurrentPage = std::nullopt) const;
    qsizetype unreadCount() const;

    friend bool operator==(const MailFolderSnapshot &, const MailFolderSnapshot &) = default;
};

// One attachment of a received mail.
struct MailAttachment {
    // "未命名附件" when the part has no name.
    QString fileName;
    // From the content disposition; 0 when it gives none.
    qint64 size = 0;
    // "application/octet-stream" when the part has no media type.
    QString contentType;
    // What downloadAttachment needs: an IMAP part specifier ("1.2") when the
    // mail's body structure listed the part, else the part's position in the
    // mail's flat part list as decimal text.
    QString fetchId;

    friend bool operator==(const MailAttachment &, const MailAttachment &) = default;
};

// One fully read mail.
struct MailMessageDetail {
    qint64 uid = 0;
    QString subject;
    QString sender;
    // The To addresses joined with "，"; "未解析到收件人" when there is none.
    QString to;
    std::optional<QString> cc;
    // The Bcc addresses, joined like cc: only the account's own copies (a
    // draft, a sent mail) carry them.
    std::optional<QString> bcc;
    std::optional<QDateTime> date;
    // Readable body text, possibly empty.
    QString text;
    // The renderable HTML document; none without an HTML body.
    std::optional<QString> html;
    // The document shows only the start of a body too long for the view;
    // `text` holds all of it.
    bool htmlCut = false;
    QList<MailAttachment> attachments;
    std::optional<QString> messageId;
    std::optional<QString> inReplyTo;
    std::optional<QString> references;
    std::optional<QString> listId;
    std::optional<QString> precedence;
    std::optional<qint64> mailboxUidValidity;
    MailFolder folder = MailFolder::inbox;

    friend bool operator==(const MailMessageDetail &, const MailMessageDetail &) = default;
};

struct MailComposeAttachment {
    QString fileName;
    QByteArray bytes;

    friend bool operator==(const MailComposeAttachment &, const MailComposeAttachment &) = default;
};

// One mail to send or to keep as a draft.
struct MailComposeData {
    // The recipients as typed, trimmed; may be empty for a draft.
    QString to;
    // None when blank.
    std::optional<QString> cc;
    std::optional<QString> bcc;
    QString subject;
    QString text;
    QList<MailComposeAttachment> attachments;
    // When present the mail goes out as text and HTML alternatives.
    std::optional<QString> html;
    std::optional<QString> inReplyTo;
    std::optional<QString> references;

    friend bool operator==(const MailComposeData &, const MailComposeData &) = default;
};

// Where a saved draft landed, as the server reported it.
struct MailDraftIdentity {
    qint64 uid = 0;
    qint64 mailboxUidValidity = 0;
    // The draft it should replace lived in an earlier generation of the
    // drafts mailbox, where its UID names nothing any more: the text went in
    // as a new draft and the earlier one, wherever it is now, was left alone.
    bool savedAsNew = false;

    friend bool operator==(const MailDraftIdentity &, const MailDraftIdentity &) = default;
};

// What became of a mail that the server accepted for delivery. A sent mail
// is sent whatever happens to its copy: the caller must not offer to send it
// again, only tell the user when no copy was kept in "Sent Messages".
struct MailSendOutcome {
    bool sentCopyStored = false;

    friend bool operator==(const MailSendOutcome &, const MailSendOutcome &) = default;
};

// What the assistant asked for, once the user confirmed it. `delete` is a C++
// keyword, hence the trailing underscore.
enum class AssistantMailIntentKind {
    delete_,
    restore,
};

// A confirmed assistant request to delete or restore one mail. The mail tab
// computes the target identity again from what it sees before it acts, so a
// request that no longer points at the same mail is refused.
struct AssistantMailIntent {
    AssistantMailIntentKind kind = AssistantMailIntentKind::delete_;
    MailFolder folder = MailFolder::inbox;
    qint64 uid = 0;
    qint64 mailboxUidValidity = 0;
    // The mail's target-identity digest as the assistant bound it.
    QString targetIdentity;

    friend bool operator==(const AssistantMailIntent &, const AssistantMailIntent &) = default;
};

// Mail text as the assistant's context and the mail screens use it: trimmed,
// every run of white space turned into one blank, then cut to its first
// `maxLength` UTF-16 code units. White space here and in assistantSenderParts
// is ECMAScript's \s, for trimming too. A negative length is a programming
// error (std::invalid_argument).
QString limitAssistantText(QStringView text, qsizetype maxLength);

// A sender text split into its display name and its lower-cased address;
// either may be empty.
struct MailSenderParts {
    QString displayName;
    QString email;

    friend bool operator==(const MailSenderParts &, const MailSenderParts &) = default;
};

// "Name <address>" gives the trimmed name and the address; otherwise the
// first address-like run in the text is the address and the rest of the text
// the name; without one the whole trimmed text is the name.
MailSenderParts assistantSenderParts(QStringView sender);

} // namespace velmira
