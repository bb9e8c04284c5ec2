#pragma once

#include "core/lifetime.h"
#include "mail/models/mail_compose_rules.h"
#include "mail/models/mail_models.h"
#include "mail/models/mail_recipient_rules.h"
#include "mail/services/mail_service.h"

#ifndef Q_MOC_RUN
#include "core/async_outcome.h"

#include <QCoro/QCoroTask>
#endif
#include <QObject>
#include <QString>
#include <QVariantList>

#include <memory>
#include <optional>

namespace velmira {

class Clock;
class MailRecipientDirectory;

// The answer of the leave dialog.
enum class ComposeExitChoice { save, discard, keepEditing };

// What the compose page needs of the screen around it.
class ComposeMailHost {
public:
    virtual ~ComposeMailHost() = default;
    // "success", "danger", or "" for the kind the words select.
    virtual void toast(const QString &text, const QString &kind) = 0;
    // None when the dialog went away without an answer.
    virtual QCoro::Task<std::optional<ComposeExitChoice>> askExit() = 0;
    // Files from the platform picker with their contents; none when
    // cancelled.
    virtual QCoro::Task<std::optional<QList<mailcompose::PickedFile>>> pickFiles(bool imagesOnly) = 0;
    // Takes the page off the navigator.
    virtual void pop() = 0;
};

// The inputs of a compose page, fixed for its life.
struct ComposeMailInputs {
    std::shared_ptr<MailService> mailService;
    MailAccessCredentials credentials;
    std::optional<MailMessageDetail> replyTo;
    std::optional<MailMessageDetail> draft;
    QString initialTo;
    QString initialSubject;
    QString initialBody;
    bool ownsMailService = false;
    bool autoSaveDrafts = true;
    bool assistantReview = false;
};

// One mail being written: prefill, drafts (autosave every minute, the save
// button, the leave dialog) replacing the draft saved before, attachments
// within their budget, sending, and the body's editing commands.
class ComposeMailPageState : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString to READ to WRITE setTo NOTIFY changed)
    Q_PROPERTY(QString cc READ cc WRITE setCc NOTIFY changed)
    Q_PROPERTY(QString bcc READ bcc WRITE setBcc NOTIFY changed)
    Q_PROPERTY(QString subject READ subject WRITE setSubject NOTIFY changed)
    Q_PROPERTY(QString body READ body WRITE setBody NOTIFY changed)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString senderEmail READ senderEmail CONSTANT)
    Q_PROPERTY(bool sending READ sending NOTIFY changed)
    Q_PROPERTY(bool savingDraft READ savingDraft NOTIFY changed)
    Q_PROPERTY(bool showCcBcc READ showCcBcc NOTIFY changed)
    Q_PROPERTY(bool assistantReviewActive READ assistantReviewActive NOTIFY changed)
    Q_PROPERTY(bool assistantReview READ assistantReview CONSTANT)
    Q_PROPERTY(bool isReply READ isReply CONSTANT)
    // "To", "body" or "" for the field that takes the focus at opening.
    Q_PROPERTY(QString autofocusField READ autofocusField CONSTANT)
    Q_PROPERTY(QVariantList attachments READ attachmentList NOTIFY changed)
    Q_PROPERTY(QString attachmentCountLabel READ attachmentCountLabel NOTIFY changed)
    // A continued draft's attachments are still being fetched from the
    // server; saving and sending wait for them.
    Q_PROPERTY(bool loadingAttachments READ loadingAttachments NOTIFY changed)
    // The quoted block's lines for a reply: [{label, value}], and its text.
    Q_PROPERTY(QVariantList quoteLines READ quoteLines CONSTANT)
    Q_PROPERTY(QString quotePreview READ quotePreview CONSTANT)
    // Empty, or the notice for a prefilled body too long for the editor:
    // the editor holds its start, the rest goes after it unchanged.
    Q_PROPERTY(QString heldBackNotice READ heldBackNotice CONSTANT)
    // The To row's suggestion list: [{email, name, detail, person, avatarSender}].
    Q_PROPERTY(QVariantList recipientOptions READ recipientOptions NOTIFY recipientOptionsChanged)
    Q_PROPERTY(bool searchingRecipients READ searchingRecipients NOTIFY recipientOptionsChanged)

public:
    ComposeMailPageState(ComposeMailInputs inputs, ComposeMailHost &host, Clock *clock = nullptr,
                         QObject *parent = nullptr);
    ~ComposeMailPageState() override;

    QString to() const { return m_to; }
    QString cc() const { return m_cc; }
    QString bcc() const { return m_bcc; }
    QString subject() const { return m_subject; }
    QString body() const { return m_body; }
    void setTo(const QString &value);
    void setCc(const QString &value);
    void setBcc(const QString &value);
    void setSubject(const QString &value);
    void setBody(const QString &value);
    QString title() const;
    QString senderEmail() const { return m_inputs.credentials.email; }
    bool sending() const { return m_sending; }
    bool savingDraft() const { return m_savingDraft; }
    bool showCcBcc() const { return m_showCcBcc; }
    bool assistantReviewActive() const { return m_assistantReviewActive; }
    bool assistantReview() const { return m_inputs.assistantReview; }
    bool isReply() const { return m_inputs.replyTo.has_value(); }
    QString autofocusField() const;
    QVariantList attachmentList() const;
    QString attachmentCountLabel() const;
    bool loadingAttachments() const { return m_draftAttachments && !m_draftAttachments->isSettled(); }
    // Completes when a continued draft's attachments are on the page (or
    // could not be fetched).
    QCoro::Task<> waitForDraftAttachments();
    QVariantList quoteLines() const;
    QString quotePreview() const;
    QString heldBackNotice() const;
    // What follows the editor's text in what is saved and sent.
    const QString &heldBackBody() const { return m_heldBackBody; }
    QVariantList recipientOptions() const;
    bool searchingRecipients() const { return m_searchingRecipients; }
    const QList<MailRecipientSuggestion> &shownRecipientOptions() const { return m_shownRecipientOptions; }
    const QList<MailComposeAttachment> &attachments() const { return m_attachments; }
    std::optional<qint64> draftUid() const { return m_draftUid; }
    std::optional<qint64> draftUidValidity() const { return m_draftUidValidity; }
    bool autoSaveRunning() const { return m_autoSaveRunning; }

    bool hasChanges() const;
    bool hasContent() const;
    MailComposeData buildComposeData() const;

    // The actions; each runs to its end by itself, the tasks are for tests.
    // True when the drafts mailbox had been made anew and the mail went in
    // as a new draft beside the earlier one.
    QCoro::Task<bool> saveDraftChanges(bool bestEffort = true);
    QCoro::Task<> autoSaveDraft();
    QCoro::Task<> saveDraftManually();
    QCoro::Task<> sendEmail();
    QCoro::Task<> pickComposeFiles(bool imagesOnly);
    QCoro::Task<> leave();
    // The suggestions for the To row's text: the last answer again for an
    // unchanged text; an empty list for a failed search or one overtaken by
    // a newer search.
    QCoro::Task<QList<MailRecipientSuggestion>> searchRecipientOptions(QString text);

    Q_INVOKABLE void send();
    Q_INVOKABLE void saveDraft();
    Q_INVOKABLE void cancel();
    Q_INVOKABLE void pickAttachments();
    Q_INVOKABLE void pickImages();
    Q_INVOKABLE void removeAttachment(int index);
    Q_INVOKABLE void toggleCcBcc();
    // The To row's text as typed: the list shows the newest call's answer.
    Q_INVOKABLE void searchRecipients(const QString &text);
    // The whole To text becomes the suggestion's address; the list closes.
    Q_INVOKABLE void chooseRecipient(int index);
    // Body commands: each answers {text, selectionStart, selectionEnd} for
    // the editor to take over.
    Q_INVOKABLE QVariantMap insertBodyText(int selectionStart, int selectionEnd, const QString &text);
    // kind: "bullets", "numbered" or "quote".
    Q_INVOKABLE QVariantMap prefixLines(int selectionStart, int selectionEnd, const QString &kind);

    static constexpr auto kAutoSaveInterval = std::chrono::seconds(60);

Q_SIGNALS:
    void changed();
    void recipientOptionsChanged();

private:
    void notify() { Q_EMIT changed(); }
    void startAutoSave();
    void stopAutoSave() { ++m_autoSaveToken; m_autoSaveRunning = false; }
    QCoro::Task<> autoSaveLoop(quint64 token);
    QCoro::Task<> waitForPendingAutoSave();
    QCoro::Task<> loadDraftAttachments(AsyncOutcome<void> loaded);

    ComposeMailInputs m_inputs;
    ComposeMailHost &m_host;
    Clock *m_clock;
    QString m_to, m_cc, m_bcc, m_subject, m_body;
    QString m_heldBackBody;
    QString m_lastSavedTo, m_lastSavedCc, m_lastSavedBcc, m_lastSavedSubject, m_lastSavedBody;
    QString m_lastSavedAttachmentSignature;
    std::optional<qint64> m_draftUid;
    std::optional<qint64> m_draftUidValidity;
    QList<MailComposeAttachment> m_attachments;
    bool m_sending = false;
    bool m_savingDraft = false;
    bool m_closing = false;
    bool m_showCcBcc = false;
    bool m_assistantReviewActive = false;
    bool m_autoSaveRunning = false;
    quint64 m_autoSaveToken = 0;
    std::optional<AsyncOutcome<void>> m_pendingAutoSave;
    quint64 m_pendingAutoSaveId = 0;
    std::shared_ptr<MailRecipientDirectory> m_recipientDirectory;
    QString m_lastRecipientQuery;
    QList<MailRecipientSuggestion> m_lastRecipientOptions;
    quint64 m_recipientSearchGeneration = 0;
    bool m_searchingRecipients = false;
    quint64 m_recipientCalls = 0;
    QList<MailRecipientSuggestion> m_shownRecipientOptions;
    // Set while a continued draft's attachments are fetched; settled when
    // they are on the page.
    std::optional<AsyncOutcome<void>> m_draftAttachments;
    std::shared_ptr<MailCancellation> m_draftAttachmentFetches = std::make_shared<MailCancellation>();
    Lifetime m_lifetime;
};

} // namespace velmira
