/*
 * Maps mail folders to mailbox names and to Chinese labels, turns a typed user id into login
 * credentials, and makes changed copies of message summaries and folder snapshots. The domain
 * comes from a build macro, and compilation stops without it. Unread counts are computed from the
 * message list on demand, so there is no stored counter to keep in step.
 */
#include "models/mail_models.h"

#include <algorithm>

#ifndef ZUVI_MAIL_DOMAIN
#error "ZUVI_MAIL_DOMAIN must be defined by the build"
#endif

namespace velmira {

QString zuviMailDomain()
{
    return QStringLiteral(ZUVI_MAIL_DOMAIN);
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
    // Reached only for a value outside the enumerators above, which then counts as the inbox.
    return QStringLiteral("INBOX");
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
    const qsizetype at = trimmed.indexOf(u'@');
    const QString userName = at < 0 ? trimmed : trimmed.left(at);
    return MailAccessCredentials{userName, userName + u'@' + zuviMailDomain(), password};
}

MailMessageSummary MailMessageSummary::copyWith() const
{
    MailMessageSummary copy = *this;
    // The copy is always seen, whatever the original was; the original stays unchanged.
    copy.seen = true;
    return copy;
}

MailFolderSnapshot MailFolderSnapshot::copyWith(QList<MailMessageSummary> newMessages,
                                                std::optional<qint64> newCurrentPage) const
{
    MailFolderSnapshot copy = *this;
    copy.messages = std::move(newMessages);
    if (newCurrentPage)
        copy.currentPage = *newCurrentPage;
    return copy;
}

qsizetype MailFolderSnapshot::unreadCount() const
{
    return std::count_if(messages.cbegin(), messages.cend(),
                         [](const MailMessageSummary &message) { return !message.seen; });
}

} // namespace velmira
