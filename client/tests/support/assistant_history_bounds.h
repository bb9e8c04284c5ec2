#pragma once

#include "assistant/models/assistant_conversation.h"

#include <QList>
#include <QString>

namespace velmira::test {

// A history at the store's bounds: 36 conversations of 40 messages of
// 12,000 characters each, mostly Chinese (three bytes each in UTF-8), newest
// updated first as the store keeps them.
inline QList<AssistantConversation> historyAtTheStoreBounds()
{
    QString content;
    for (int i = 0; content.size() < 12000; ++i)
        content += QStringLiteral("第%1段：课程安排与作业提醒。").arg(i);
    content.truncate(12000);
    QList<AssistantConversation> conversations;
    for (int c = 0; c < 36; ++c) {
        AssistantConversation conversation;
        conversation.id = QStringLiteral("conversation-%1").arg(c);
        conversation.title = QStringLiteral("会话 %1").arg(c);
        conversation.createdAt = Instant::fromSeconds(1772000000 + c);
        conversation.updatedAt = conversation.createdAt;
        for (int m = 0; m < 40; ++m) {
            AssistantStoredMessage message;
            message.role = m % 2 ? QStringLiteral("assistant") : QStringLiteral("user");
            message.content = content;
            message.createdAt = conversation.createdAt.plusSeconds(m);
            conversation.messages.append(message);
        }
        conversations.prepend(conversation);
    }
    return conversations;
}

} // namespace velmira::test
