/*
 * Picks the latest conversations per study document and produces their titles and ages as text,
 * working on the arguments alone and storing nothing.
 */
#include "services/study_history_summaries.h"

#include <QRegularExpression>
#include <QSet>

#include <algorithm>

namespace velmira {

QList<AssistantConversation> recentStudyDocuments(const QList<AssistantConversation> &conversations)
{
    constexpr int kLimit = 3;
    QList<AssistantConversation> sorted = conversations;
    // Stable, so conversations with equal times keep the order they came in.
    std::stable_sort(sorted.begin(), sorted.end(), [](const AssistantConversation &a, const AssistantConversation &b) {
        return a.updatedAt > b.updatedAt;
    });
    QList<AssistantConversation> recent;
    QSet<QString> taken;
    for (const AssistantConversation &conversation : std::as_const(sorted)) {
        // Newest come first, so the first conversation seen for a key is the one to keep: A at 9,
        // A at 7, B at 5 gives A at 9 and B at 5.
        if (!conversation.studyDocument || taken.contains(conversation.studyDocument->key))
            continue;
        taken.insert(conversation.studyDocument->key);
        recent.append(conversation);
        if (recent.size() == kLimit)
            break;
    }
    return recent;
}

QString studyConversationDisplayTitle(const AssistantConversation &conversation)
{
    constexpr qsizetype kLongest = 34;
    static const QRegularExpression whiteSpace(QStringLiteral("\\s+"));
    for (const AssistantStoredMessage &message : conversation.messages) {
        if (!message.isUser() || !message.studyContext
            || message.studyContext->type != AssistantStudyEntryType::question || message.content.trimmed().isEmpty())
            continue;
        // replace() changes the string in place, hence the copy of the stored message.
        const QString question = QString(message.content).replace(whiteSpace, QStringLiteral(" ")).trimmed();
        if (question.size() <= kLongest)
            return question;
        return question.left(kLongest) + QStringLiteral("…");
    }
    if (conversation.studyDocument)
        return conversation.studyDocument->title;
    return conversation.title;
}

QString studyRelativeTime(Instant time, Instant now)
{
    // A time after now gives a negative count, which falls into the first case below.
    const qint64 seconds = (now.micros() - time.micros()) / 1000000;
    if (seconds < 60)
        return QStringLiteral("刚刚");
    if (seconds < 3600)
        return QStringLiteral("%1 分钟前").arg(seconds / 60);
    if (seconds < 86400)
        return QStringLiteral("%1 小时前").arg(seconds / 3600);
    const qint64 days = seconds / 86400;
    if (days < 7)
        return QStringLiteral("%1 天前").arg(days);
    // Whole division throughout: 13 days are 1 week, 29 days 4 weeks.
    if (days < 30)
        return QStringLiteral("%1 周前").arg(days / 7);
    // 30 days start the months at 1, and 364 days still read as 12 months; 365 become 1 year.
    if (days < 365)
        return QStringLiteral("%1 个月前").arg(days / 30);
    return QStringLiteral("%1 年前").arg(days / 365);
}

} // namespace velmira
