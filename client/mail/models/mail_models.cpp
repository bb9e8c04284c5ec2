/*
 * Implements the mail models' shared behaviour: the fixed frame of the displayed document, the
 * names a folder goes by, login credentials, keys and changed copies of listings, and the clean-up
 * of text for the assistant. Listing objects are treated as values, so a change gives a new object
 * and the old one stays valid for whoever holds it. The two assistant text functions rely on the
 * same ECMAScript white-space test instead of Qt's own trimming.
 */
#include "mail/models/mail_models.h"

#include "core/ecma_regex.h"
#include "core/url_redaction.h"

#include <QHashFunctions>
#include <QRegularExpression>

#include <algorithm>
#include <stdexcept>

#ifndef ZUVI_MAIL_DOMAIN
#error "ZUVI_MAIL_DOMAIN must be defined by the build"
#endif

namespace velmira {

namespace {

// QString::trimmed has a different idea of white space; it keeps U+FEFF, for example, which
// ECMAScript's \s includes. Text made up of white space alone gives an empty result.
QString ecmaTrimmed(QStringView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isEcmaWhiteSpace(text.at(begin)))
        ++begin;
    while (end > begin && isEcmaWhiteSpace(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin).toString();
}

} // namespace

QString zuviMailDomain()
{
    return QStringLiteral(ZUVI_MAIL_DOMAIN);
}

// Built once as one literal each, so that the mail view can tell them apart
// from the mail's markup without parsing it again.
QStringView mailDocumentStart()
{
    // The u"" in front makes the whole joined literal UTF-16, and its static storage keeps the
    // returned view valid. The policy stands ahead of the mail's head markup because a policy in a
    // meta element does not govern what comes before it. The head is left open for that markup.
    return u""
        "<!DOCTYPE html>\n"
        "<html>\n"
        "  <head>\n"
        "    <meta charset=\"utf-8\">\n"
        "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1, maximum-scale=1, "
        "user-scalable=no\">\n"
        "    <meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src data: cid:; "
        "style-src 'unsafe-inline'; font-src data:; connect-src 'none'; media-src 'none'; frame-src 'none'; "
        "form-action 'none'; base-uri 'none'\">\n";
}

QStringView mailDocumentHeadEnd()
{
    // Follows the mail's head markup, so with equal specificity and importance these rules win
    // over the mail's own. The body element is left open for the mail's content.
    return u""
        "    <style>\n"
        "      html, body {\n"
        "        margin: 0;\n"
        "        padding: 0;\n"
        "        background: #ffffff;\n"
        "      }\n"
        "      body {\n"
        "        padding: 12px 14px 18px;\n"
        "        color: #111827;\n"
        "        font-family: -apple-system, BlinkMacSystemFont, \"Helvetica Neue\", sans-serif;\n"
        "        line-height: 1.55;\n"
        "        overflow-wrap: break-word;\n"
        "        word-break: break-word;\n"
        "      }\n"
        "      img, video, iframe, table {\n"
        "        max-width: 100% !important;\n"
        "      }\n"
        "      img {\n"
        "        height: auto !important;\n"
        "      }\n"
        "      table {\n"
        "        width: auto !important;\n"
        "      }\n"
        "      pre {\n"
        "        white-space: pre-wrap;\n"
        "        word-break: break-word;\n"
        "      }\n"
        "      blockquote {\n"
        "        margin: 0 0 0 12px;\n"
        "        padding-left: 12px;\n"
        "        border-left: 3px solid #E5E7EB;\n"
        "      }\n"
        "    </style>\n"
        "  </head>\n"
        "  <body>";
}

QString mailboxPath(MailFolder folder)
{
    switch (folder) {
    case MailFolder::inbox:
        return QStringLiteral("INBOX");
    case MailFolder::sent:
        return QStringLiteral("Sent Messages");
    case MailFolder::drafts:
        return QStringLiteral("Drafts");
    case MailFolder::trash:
        return QStringLiteral("Deleted Messages");
    }
    // Reached only by a value outside the enumerators, which is treated as the inbox.
    return QStringLiteral("INBOX");
}

QString mailFolderName(MailFolder folder)
{
    switch (folder) {
    case MailFolder::inbox:
        return QStringLiteral("inbox");
    case MailFolder::sent:
        return QStringLiteral("sent");
    case MailFolder::drafts:
        return QStringLiteral("drafts");
    case MailFolder::trash:
        return QStringLiteral("trash");
    }
    // Unlike mailboxPath and mailFolderLabel, an unknown value gives an empty name here and not
    // the inbox's.
    return {};
}

QString mailFolderLabel(MailFolder folder)
{
    switch (folder) {
    case MailFolder::inbox:
        return QStringLiteral("收件箱");
    case MailFolder::sent:
        return QStringLiteral("已发送");
    case MailFolder::drafts:
        return QStringLiteral("草稿箱");
    case MailFolder::trash:
        return QStringLiteral("已删除");
    }
    return QStringLiteral("收件箱");
}

MailAccessCredentials MailAccessCredentials::fromUserId(const QString &userId, const QString &password)
{
    const QString trimmed = userId.trimmed();
    // A domain typed by the user is dropped and replaced by the fixed one: " S12@x " gives the
    // user name "S12" and the address "S12@" plus zuviMailDomain().
    const qsizetype at = trimmed.indexOf(u'@');
    const QString userName = at < 0 ? trimmed : trimmed.left(at);
    return MailAccessCredentials{userName, userName + u'@' + zuviMailDomain(), password};
}

size_t qHash(const MailPartKey &key, size_t seed) noexcept
{
    // Built from the same fields that equality compares, so equal keys hash alike. The has_value
    // flag tells a missing mailbox generation from a real value of -1.
    return qHashMulti(seed, static_cast<int>(key.folder), key.mailboxUidValidity.value_or(-1),
                      key.mailboxUidValidity.has_value(), key.uid, key.partId);
}

MailPartKey MailMessageSummary::key() const
{
    // The empty part id means the mail itself, so this key never equals that of an attachment with
    // a fetch id.
    return MailPartKey{folder, mailboxUidValidity, uid, {}};
}

MailMessageSummary MailMessageSummary::copyWith() const
{
    MailMessageSummary copy = *this;
    copy.seen = true;
    return copy;
}

MailFolderSnapshot MailFolderSnapshot::copyWith(QList<MailMessageSummary> newMessages,
                                                std::optional<qint64> newCurrentPage) const
{
    MailFolderSnapshot copy = *this;
    copy.messages = std::move(newMessages);
    // Without a page number the copy keeps the old one.
    if (newCurrentPage)
        copy.currentPage = *newCurrentPage;
    return copy;
}

qsizetype MailFolderSnapshot::unreadCount() const
{
    // Counts the rows held here, which may be fewer than the mailbox's `total`.
    return std::count_if(messages.cbegin(), messages.cend(),
                         [](const MailMessageSummary &message) { return !message.seen; });
}

QString limitAssistantText(QStringView text, qsizetype maxLength)
{
    // Zero is allowed and gives an empty text.
    if (maxLength < 0)
        throw std::invalid_argument("limitAssistantText: negative maximum length");
    QString out;
    // Capped by the input's length, so a very large limit reserves no more than the text can need.
    out.reserve(std::min(text.size(), maxLength));
    bool pendingBlank = false;
    for (const QChar c : text) {
        if (isEcmaWhiteSpace(c)) {
            // Leading white space never turns into a blank; trailing white
            // space is dropped because no further character follows it.
            pendingBlank = !out.isEmpty();
            continue;
        }
        if (pendingBlank) {
            // The limit is checked before the blank and again before the character, since both
            // take up room. With a limit of 2, "a  bc" gives "a " with the blank kept, just as
            // cutting "a bc" would.
            if (out.size() == maxLength)
                break;
            out += u' ';
            pendingBlank = false;
        }
        if (out.size() == maxLength)
            break;
        out += c;
    }
    return out;
}

MailSenderParts assistantSenderParts(QStringView sender)
{
    // The name group is lazy, so the blanks before "<" stay out of it. "Name <A@B>" gives "Name"
    // and "a@b"; "<A@B>" alone gives an empty name.
    static const QRegularExpression nameAndAddress = ecmaRegex(u"^(.*?)\\s*<([^<>]+@[^<>]+)>$");
    const QString text = ecmaTrimmed(sender);
    // An address is one written as such, never the login or path of a link.
    if (const QRegularExpressionMatch whole = nameAndAddress.match(text);
        whole.hasMatch() && !looksLikeLink(whole.capturedView(2)))
        return {ecmaTrimmed(whole.capturedView(1)), ecmaTrimmed(whole.capturedView(2)).toLower()};
    // Also reached by a bracketed form whose inside looks like a link.
    if (const TextSpan found = firstMailAddress(text); found.length > 0) {
        // A separate copy is cut, because the span's positions refer to `text`, which is still
        // needed for the address. What stood on both sides of the address is joined into the name.
        QString rest = text;
        rest.remove(found.start, found.length);
        return {ecmaTrimmed(rest), text.mid(found.start, found.length).toLower()};
    }
    return {text, QString()};
}

} // namespace velmira
