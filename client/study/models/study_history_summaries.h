#pragma once

#include "core/instant.h"
#include "assistant/models/assistant_conversation.h"

#include <QList>
#include <QString>

#include <optional>

namespace velmira {

// Summaries over the assistant's study conversations, shared by the home
// page's recent study documents and a study window's question history.

// At most three conversations, newest first, one per study document.
QList<AssistantConversation> recentStudyDocuments(const QList<AssistantConversation> &conversations);

// The study conversations of `documentKey` that hold a question, newest first.
QList<AssistantConversation> studyQuestionConversationsForDocument(const QList<AssistantConversation> &conversations,
                                                                   const QString &documentKey);

// The first question asked (white space runs made one blank, at most 34
// characters and "…"), else the document's title, else the conversation's.
QString studyConversationDisplayTitle(const AssistantConversation &conversation);

// "刚刚", "5 分钟前", "2 小时前", "3 天前", "1 周前", "12 个月前", "2 年前".
QString studyRelativeTime(Instant time, std::optional<Instant> now = std::nullopt);

} // namespace velmira
