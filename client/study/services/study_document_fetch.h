// Fetches a study document from the course site for the study windows.
#pragma once

#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif
#include "assistant/models/assistant_conversation.h"
#include "models/web_session_snapshot.h"
#include "assistant/services/ai_assistant_service.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>

namespace velmira {

// A study document that could not be read for a reason the user cannot act
// on (a transport failure, a source that is no web address). It carries no
// text: the pane shows its general message.
class StudyDocumentUnreadable : public std::runtime_error {
public:
    StudyDocumentUnreadable() : std::runtime_error("study document unreadable") {}
};

inline constexpr qint64 kStudyDocumentMaxBytes = 67108864;

// Where a study document's bytes come from: the gateway's copy first; else
// the course site (with its cookies only on its own origin), after which the
// copy is stored on the gateway.
struct StudyDocumentSources {
    // Throws when the assistant may not be used now (switched off).
    std::function<QCoro::Task<>()> requireAssistant;
    std::function<QCoro::Task<std::optional<AssistantStudyDocumentCopy>>(AssistantStudyDocument)> downloadCopy;
    std::function<QCoro::Task<>(AssistantStudyDocument, QByteArray, QString)> uploadCopy;
    std::function<QCoro::Task<WebSessionSnapshotPtr>()> webSession;
    // The course site's limits: response head and silence within the body.
    std::chrono::milliseconds headTimeout{60000};
    std::chrono::milliseconds inactivityTimeout{60000};
};

// The URL the course site is asked for: "forcedownload=1" added to a
// pluginfile URL that has no "forcedownload" yet.
QUrl studyDownloadUrl(const QString &sourceUrl);

// "application/pdf" for "%PDF-"; the PPTX type for a ZIP whose content type
// says presentation or whose title and URL name a .pptx; else none.
std::optional<QString> studyMimeType(const QByteArray &bytes, const std::optional<QString> &contentType,
                                     const AssistantStudyDocument &document);

// The document's bytes and content type, with a copy on the gateway.
// Failures: the assistant's (switched off, no owner, refused copy), the
// course site's as Chinese messages, time-outs as AiAssistantNetworkException
// "同步学业文件超时。", anything else StudyDocumentUnreadable.
QCoro::Task<AssistantStudyDocumentCopy> prepareStudyDocument(AssistantStudyDocument document,
                                                             StudyDocumentSources sources);

} // namespace velmira
