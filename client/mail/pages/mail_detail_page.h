#pragma once

#include "core/lifetime.h"
#include "mail/models/mail_models.h"
#include "mail/models/mail_view_rules.h"
#include "mail/pages/mail_page.h"
#include "assistant/services/assistant_context_coordinator.h"
#include "mail/services/mail_service.h"

#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QVariantList>

#include <functional>
#include <memory>
#include <optional>

namespace velmira {

class MailAttachmentStore;

// What the detail screen needs of the screen around it and the platform.
class MailDetailHost {
public:
    virtual ~MailDetailHost() = default;
    virtual void toast(const QString &text) = 0;
    virtual QCoro::Task<bool> confirm(MailConfirmation question) = 0;
    // The page is the navigator's top page.
    virtual bool isCurrent() const = 0;
    virtual void pop() = 0;
    virtual void afterFrame(std::function<void()> callback) = 0;
    virtual QCoro::Task<QString> attachmentCacheDirectory() = 0;
    virtual QCoro::Task<> openFile(QString path, QString mimeType) = 0;
    virtual QCoro::Task<> openFolder(QString path) = 0;
    // A new mail that starts as a forward of this one.
    virtual void openForward(QString subject, QString body) = 0;
    virtual void copyToClipboard(const QString &text) = 0;
    // False when the assistant cannot be opened from here.
    virtual bool openAssistant() = 0;
};

struct MailDetailInputs {
    std::optional<MailMessageDetail> initialDetail;
    std::optional<MailMessageSummary> summary;
    std::function<QCoro::Task<MailMessageDetail>()> detailLoader;
    std::function<void()> onReply;
    std::function<void(const MailMessageDetail &)> onReplyToDetail;
    std::function<void()> onPrevious;
    std::function<void()> onNext;
    std::function<void()> onMailboxChanged;
    std::shared_ptr<MailService> mailService;
    MailAccessCredentials credentials;
    const MailAttachmentStore *attachmentStore = nullptr;
    QString initialAttachmentPartId;
    QString initialAttachmentName;
    // The university's bare domain: senders outside it are tagged.
    QString universityDomain;
};

// The reader of one mail: loading and checking it, the header, attachments
// downloaded through the local cache, delete or restore, forward, reply and
// the assistant's view of the mail on screen.
class MailDetailPageState : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString displaySubject READ displaySubject NOTIFY changed)
    Q_PROPERTY(QString sender READ sender NOTIFY changed)
    Q_PROPERTY(QString senderName READ senderName NOTIFY changed)
    Q_PROPERTY(bool externalSender READ externalSender NOTIFY changed)
    Q_PROPERTY(QString weekday READ weekday NOTIFY changed)
    Q_PROPERTY(QString formattedTime READ formattedTime NOTIFY changed)
    Q_PROPERTY(QString to READ to NOTIFY changed)
    Q_PROPERTY(QString cc READ cc NOTIFY changed)
    Q_PROPERTY(QString html READ html NOTIFY changed)
    // The body as laid out: a very long one only its start (bodyCut).
    Q_PROPERTY(QString plainText READ plainText NOTIFY changed)
    Q_PROPERTY(bool bodyCut READ bodyCut NOTIFY changed)
    // The HTML view shows only the start of the mail (the whole text goes
    // to the clipboard).
    Q_PROPERTY(bool htmlCut READ htmlCut NOTIFY changed)
    Q_PROPERTY(QVariantList attachments READ attachmentList NOTIFY changed)
    Q_PROPERTY(bool restoreMode READ restoreMode NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool collapsed READ collapsed NOTIFY changed)
    Q_PROPERTY(bool hasPrevious READ hasPrevious CONSTANT)
    Q_PROPERTY(bool hasNext READ hasNext CONSTANT)

public:
    static const QString kMismatch;

    MailDetailPageState(MailDetailInputs inputs, MailDetailHost &host, QObject *parent = nullptr);
    ~MailDetailPageState() override;

    // After the first frame: the initial attachment, if one was asked for.
    void start();

    const std::optional<MailMessageDetail> &shown() const { return m_shown; }
    bool loaded() const { return m_shown.has_value(); }
    bool loading() const { return m_loading; }
    QString errorText() const { return m_error.value_or(QString()); }
    QString title() const;
    QString displaySubject() const;
    QString sender() const;
    QString senderName() const;
    bool externalSender() const;
    QString weekday() const;
    QString formattedTime() const;
    // The recipients as shown: bounded, "等 N 人" past the first ones.
    QString to() const { return m_shownTo; }
    QString cc() const { return m_shownCc; }
    QString html() const { return m_shown ? m_shown->html.value_or(QString()).trimmed() : QString(); }
    QString plainText() const { return m_shownBody.text; }
    bool bodyCut() const { return m_shownBody.cut; }
    bool htmlCut() const { return m_shown && m_shown->htmlCut && !html().isEmpty(); }
    QVariantList attachmentList() const;
    bool restoreMode() const { return m_shown && m_shown->folder == MailFolder::trash; }
    bool busy() const { return m_busy; }
    bool collapsed() const { return m_collapsed; }
    bool hasPrevious() const { return bool(m_inputs.onPrevious); }
    bool hasNext() const { return bool(m_inputs.onNext); }
    const QSet<QString> &downloading() const { return m_downloading; }

    std::optional<AssistantCurrentPageContext> currentPageContext() const;
    std::optional<AssistantSelectedMailContext> selectedMailContext() const;
    void setContextCoordinator(AssistantContextCoordinator *coordinator);

    QCoro::Task<> loadDetail();
    QCoro::Task<> downloadAndOpen(MailAttachment attachment);
    QCoro::Task<> deleteOrRestore();

    Q_INVOKABLE void retry();
    Q_INVOKABLE void openAttachment(int index);
    Q_INVOKABLE void requestDeleteOrRestore();
    Q_INVOKABLE void reply();
    Q_INVOKABLE void forward();
    Q_INVOKABLE void askAssistant();
    // The whole readable text, also of a body shown cut.
    Q_INVOKABLE void copyWholeText();
    Q_INVOKABLE void previous();
    Q_INVOKABLE void next();
    // Scroll offsets of the plain body or the HTML view.
    Q_INVOKABLE void setContentCollapsed(bool collapsed);
    Q_INVOKABLE void onPlainScroll(qreal offset) { setContentCollapsed(offset > 18); }

Q_SIGNALS:
    void changed();

private:
    void handleInitialAttachment();
    void show(MailMessageDetail detail);

    MailDetailInputs m_inputs;
    MailDetailHost &m_host;
    std::optional<MailMessageDetail> m_shown;
    QString m_shownTo;
    QString m_shownCc;
    mailview::ShownBody m_shownBody;
    bool m_loading = false;
    std::optional<QString> m_error;
    quint64 m_generation = 0;
    bool m_busy = false;
    bool m_collapsed = false;
    bool m_initialHandled = false;
    QSet<QString> m_downloading;
    QPointer<AssistantContextCoordinator> m_contextCoordinator;
    AssistantContextRegistration m_registration;
    // Withdraws this page's downloads when it goes: they must not hold up
    // the mail tab's queue.
    std::shared_ptr<MailCancellation> m_downloadCancellation = std::make_shared<MailCancellation>();
    Lifetime m_lifetime;
};

} // namespace velmira
