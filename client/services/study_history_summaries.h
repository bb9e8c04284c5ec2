#pragma once

#include "core/instant.h"
#include "models/assistant_conversation.h"

#include <QList>
#include <QString>

#include <optional>

namespace velmira {

// Summaries of the assistant's study conversations, shared by the home tab
// and the study workspace. All pure.

// At most three conversations, one per study document: the newest
// conversation of each document, newest first. Conversations without a
// document are passed over.
QList<AssistantConversation> recentStudyDocuments(const QList<AssistantConversation> &conversations);

// The conversation's first study question (white space collapsed, cut to 34
// characters and "…"), else its document's title, else its own title.
QString studyConversationDisplayTitle(const AssistantConversation &conversation);

// "刚刚", "5 分钟前", "3 小时前", "2 天前", "1 周前", "12 个月前", "2 年前";
// units are whole and counted down. A time after `now` is "刚刚".
QString studyRelativeTime(Instant time, Instant now);

} // namespace velmira
