/*
 * Filters and sorts study conversations for display and derives their titles and relative times.
 * The two list functions build new lists and leave the caller's list as it was, both sorting
 * through newestFirst. isQuestion is the shared test for a question, so the history filter and the
 * choice of a title agree on what counts as one.
 */
#include "study/models/study_history_summaries.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>

namespace velmira {

namespace {

QList<AssistantConversation> newestFirst(QList<AssistantConversation> conversations)
{
    // Stable, so conversations with the same updatedAt keep the order they came in.
    std::stable_sort(conversations.begin(), conversations.end(),
                     [](const AssistantConversation &a, const AssistantConversation &b) {
                         return a.updatedAt > b.updatedAt;
                     });
    return conversations;
}

bool isQuestion(const AssistantStoredMessage &message)
{
    return message.studyContext && message.studyContext->type == AssistantStudyEntryType::question;
}

} // namespace

QList<AssistantConversation> recentStudyDocuments(const QList<AssistantConversation> &conversations)
{
    QList<AssistantConversation> taken;
    QSet<QString> keys;
    for (const AssistantConversation &conversation : newestFirst(conversations)) {
        // The walk is newest first, so the conversation kept for a key is its latest; older ones
        // with that key are passed over.
        if (!conversation.studyDocument || keys.contains(conversation.studyDocument->key))
            continue;
        keys.insert(conversation.studyDocument->key);
        taken.append(conversation);
        if (taken.size() == 3)
            break;
    }
    return taken;
}

QList<AssistantConversation> studyQuestionConversationsForDocument(const QList<AssistantConversation> &conversations,
                                                                   const QString &documentKey)
{
    QList<AssistantConversation> found;
    for (const AssistantConversation &conversation : conversations) {
        if (conversation.kind != AssistantConversationKind::study || !conversation.studyDocument ||
            conversation.studyDocument->key != documentKey)
            continue;
        if (std::any_of(conversation.messages.cbegin(), conversation.messages.cend(), isQuestion))
            found.append(conversation);
    }
    return newestFirst(found);
}

QString studyConversationDisplayTitle(const AssistantConversation &conversation)
{
    // The Unicode option lets \s match wide blanks too, such as the ideographic space.
    static const QRegularExpression whiteSpace(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
    for (const AssistantStoredMessage &message : conversation.messages) {
        if (!message.isUser() || !isQuestion(message) || message.content.trimmed().isEmpty())
            continue;
        const QString title = QString(message.content).replace(whiteSpace, QStringLiteral(" ")).trimmed();
        // Counts UTF-16 units: 34 stay as they are, 35 become the first 34 and "…".
        return title.size() <= 34 ? title : title.left(34) + QStringLiteral("…");
    }
    if (conversation.studyDocument)
        return conversation.studyDocument->title;
    return conversation.title;
}

QString studyRelativeTime(Instant time, std::optional<Instant> now)
{
    const Instant present = now.value_or(Instant::fromDateTime(QDateTime::currentDateTimeUtc()));
    // Whole seconds, rounded toward zero. A time ahead of the present gives a negative number and
    // so reads as "刚刚".
    const qint64 seconds = time.microsUntil(present) / 1000000;
    if (seconds < 60)
        return QStringLiteral("刚刚");
    if (seconds < 3600)
        return QStringLiteral("%1 分钟前").arg(seconds / 60);
    if (seconds < 86400)
        return QStringLiteral("%1 小时前").arg(seconds / 3600);
    const qint64 days = seconds / 86400;
    if (days < 7)
        return QStringLiteral("%1 天前").arg(days);
    if (days < 30)
        return QStringLiteral("%1 周前").arg(days / 7);
    // Months are 30 days and years 365, so 360 days read as 12 months, not as a year.
    if (days < 365)
        return QStringLiteral("%1 个月前").arg(days / 30);
    return QStringLiteral("%1 年前").arg(days / 365);
}

} // namespace velmira
