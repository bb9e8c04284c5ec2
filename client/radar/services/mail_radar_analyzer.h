#pragma once

#include "mail/models/mail_models.h"
#include "radar/models/mail_radar_models.h"
#include "assistant/services/ai_assistant_service.h"
#include "radar/services/mail_radar_attachment_processor.h"

#include <QList>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <functional>

namespace velmira {

class MailService;

// The web links of a mail, unredacted, numbered by position from 1: the
// readable text's first, then the HTML anchors'; at most 16, no repeats,
// only http(s) with a host and without user information.
QList<QUrl> extractMailRadarHttpLinks(const MailMessageDetail &detail);

namespace mail_radar {

// What may leave the device of a text: credential-looking lines dropped
// (also Chinese ones, anywhere in the line), secret URL parameters redacted.
QString sanitizeSensitive(const QString &text);
QString balancedExcerpt(const QString &text, qsizetype maximum);
struct SenderParts {
    QString name;
    QString address;
};
SenderParts senderParts(const QString &sender);
QString normalizedSubject(const QString &subject);

} // namespace mail_radar

// Turns one inbox mail into one radar item: bounds and redacts what may
// leave the device, prepares attachments, asks the gateway and maps its
// answer with the local rules that override it. Keeps no state.
class PirraMailRadarAnalyzer {
public:
    using AttachmentPreparer = std::function<QCoro::Task<MailRadarPreparedAttachment>(
        MailAttachment, MailAccessCredentials, AssistantOperationActive, MailService *, MailMessageDetail)>;

    // `preparer` defaults to MailRadarAttachmentProcessor::prepare.
    explicit PirraMailRadarAnalyzer(RemoteAiAssistantService &service, AttachmentPreparer preparer = {});

    QCoro::Task<MailRadarItem> analyze(QString analysisRequestId, MailAccessCredentials credentials,
                                       MailMessageDetail detail, AssistantOperationActive isOperationActive,
                                       MailService *mailService, MailMessageSummary summary, QString loginId);

    // The request as it would be sent (for tests and the analysis itself).
    struct Prepared {
        MailRadarRemoteRequest request;
        QList<MailRadarPreparedAttachment> attachments;
        bool hasInlineImages = false;
    };
    static Prepared buildRequest(const QString &analysisRequestId, const MailMessageDetail &detail,
                                 qint64 mailboxUidValidity, Instant receivedAt,
                                 QList<MailRadarPreparedAttachment> attachments, bool hasInlineImages);
    // The item for the gateway's analysis of the mail.
    static MailRadarItem mapAnswer(const MailRadarRemoteAnalysis &analysis, const Prepared &prepared,
                                   const MailMessageDetail &detail, Instant now);

private:
    RemoteAiAssistantService *m_service;
    AttachmentPreparer m_preparer;
};

} // namespace velmira
