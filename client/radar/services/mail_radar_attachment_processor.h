#pragma once

#include "assistant/models/assistant_input_attachment.h"
#include "mail/models/mail_models.h"
#include "assistant/services/ai_assistant_service.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <QCoro/QCoroTask>

namespace velmira {

class MailService;

// What the radar may send of one attachment: extracted text (at most 120,000
// characters) and up to three small JPEG images; or a note why not.
struct MailRadarPreparedAttachment {
    QString name;
    QString text;
    QList<AssistantInputAttachment> images;
    QString note;
    // Read, but only in part: the file holds more than the reader follows
    // (elements nested or repeated past its bounds).
    bool incomplete = false;
};

// What the radar says of an attachment that was read only in part.
inline constexpr char16_t kMailRadarAttachmentIncomplete[] = u"文件过大，只读取了部分内容";

// The images and text extracted from an attachment's bytes.
struct MailRadarExtraction {
    QString text;
    QList<AssistantInputAttachment> images;
    bool incomplete = false;
};

// Turns an inbox attachment into text and re-encoded images on the device;
// never passes a file on as it came. Decoding, rendering and inflating run
// off the user-interface thread.
class MailRadarAttachmentProcessor {
public:
    // Fails with AiAssistantOperationCancelledException when the operation
    // is no longer active, and with the download's or extraction's error
    // (the analyser notes "本机读取失败").
    QCoro::Task<MailRadarPreparedAttachment> prepare(MailAttachment attachment, MailAccessCredentials credentials,
                                                     AssistantOperationActive isOperationActive,
                                                     MailService &service, MailMessageDetail detail) const;

    // The extraction by extension ("jpg" … "csv"), synchronous; for tests and
    // for the worker thread.
    static MailRadarExtraction extract(const QString &fileName, const QString &extension, const QByteArray &bytes);
    // The lower-cased text after the last ".", empty without one.
    static QString extensionOf(const QString &fileName);
    static bool isAcceptedExtension(const QString &extension);
};

} // namespace velmira
