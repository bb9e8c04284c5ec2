/*
 * Keeps the fields of a mail being written, whether new, a reply or a continued draft, and saves,
 * sends or abandons it. The current values stand beside a copy of the last saved ones; their
 * difference drives the autosave and the question on leaving. The plain slots start coroutines
 * that go on while the page stays usable, so these check a lifetime guard after waiting, as the
 * page may be gone. Flags for saving, sending and closing keep such tasks from overlapping. Saving
 * and sending first wait for a continued draft's attachments, and sending and leaving first stop
 * the autosave and let a running one finish.
 */
#include "mail/pages/compose_mail_page.h"

#include "core/clock.h"
#include "core/detached_task.h"
#include "core/failure_log.h"
#include "core/logging.h"
#include "mail/models/mail_view_rules.h"
#include "mail/pages/mail_page.h"
#include "mail/services/mail_recipient_directory.h"

namespace velmira {

namespace {

// The drafts mailbox was made anew while the mail was open: the text is safe
// as a new draft, and the earlier one may still be there.
const QString kSavedAsNewDraft = QStringLiteral("草稿箱已更新，已另存为新草稿。");

} // namespace

// Fills the fields from the draft if there is one, else from the mail replied to, else from the
// initial values. The saved copies are taken after that, so a page opened with prefilled text
// counts as unchanged until the user edits it.
ComposeMailPageState::ComposeMailPageState(ComposeMailInputs inputs, ComposeMailHost &host, Clock *clock,
                                           QObject *parent)
    : QObject(parent), m_inputs(std::move(inputs)), m_host(host), m_clock(clock ? clock : &SystemClock::instance())
{
    if (m_inputs.draft) {
        // A continued draft keeps every recipient it had; the service's
        // placeholder for "no recipient" is not an address.
        const MailMessageDetail &draft = *m_inputs.draft;
        m_to = mailcompose::draftRecipients(draft.to);
        m_cc = mailcompose::draftRecipients(draft.cc.value_or(QString()));
        // What the user stored is kept: the Bcc row too, and (below) every
        // attachment, fetched from the server.
        m_bcc = mailcompose::draftRecipients(draft.bcc.value_or(QString()));
        // Opens the extra rows when the draft has Cc or Bcc recipients, so the user sees everyone
        // the mail would go to.
        m_showCcBcc = !m_cc.trimmed().isEmpty() || !m_bcc.trimmed().isEmpty();
        m_subject = draft.subject;
        // The text the split holds back never reaches the editor; buildComposeData appends it
        // again, so a save or send still carries the whole body.
        mailcompose::EditableBody body = mailcompose::splitEditableBody(draft.text);
        m_body = std::move(body.editable);
        m_heldBackBody = std::move(body.heldBack);
        // The page keeps one copy of a long text, not two.
        m_inputs.draft->text.clear();
        // The uid and the mailbox validity together name the stored draft: a save passes both on
        // to replace it, and a send uses them to delete it.
        m_draftUid = draft.uid;
        m_draftUidValidity = draft.mailboxUidValidity;
    } else if (m_inputs.replyTo) {
        m_to = mailview::shownText(mailcompose::extractEmail(m_inputs.replyTo->sender));
        m_subject = mailcompose::replySubject(mailview::shownText(m_inputs.replyTo->subject));
    } else {
        m_to = m_inputs.initialTo;
        m_subject = m_inputs.initialSubject;
        mailcompose::EditableBody body = mailcompose::splitEditableBody(m_inputs.initialBody);
        m_body = std::move(body.editable);
        m_heldBackBody = std::move(body.heldBack);
        m_inputs.initialBody.clear();
    }
    // The baseline for hasChanges. It must follow the branches above, or the prefilled values
    // would count as edits.
    m_lastSavedTo = m_to;
    m_lastSavedCc = m_cc;
    m_lastSavedBcc = m_bcc;
    m_lastSavedSubject = m_subject;
    m_lastSavedBody = m_body;
    m_lastSavedAttachmentSignature = mailcompose::attachmentSignature(m_attachments);
    m_assistantReviewActive = m_inputs.assistantReview;
    m_recipientDirectory = MailRecipientDirectory::create();
    // An untouched row shows no list.
    m_lastRecipientQuery = m_to.trimmed();
    if (m_inputs.autoSaveDrafts)
        startAutoSave();
    if (m_inputs.draft && !m_inputs.draft->attachments.isEmpty() && m_inputs.mailService) {
        // The page and the task hold copies of one outcome. It is stored before the task starts,
        // so a save or send begun at any point after this finds something to wait for.
        AsyncOutcome<void> loaded;
        m_draftAttachments = loaded;
        startDetached(loadDraftAttachments(loaded), lcMail, "loadDraftAttachments");
    }
}

ComposeMailPageState::~ComposeMailPageState()
{
    // The lifetime ends before the downloads are cancelled, so a task that the cancel wakes finds
    // the page gone and leaves its members alone.
    m_lifetime.end();
    m_draftAttachmentFetches->cancel();
    stopAutoSave();
    m_recipientDirectory->dispose();
    // Only a service handed over to the page is closed. The lambda takes it as a parameter, not a
    // capture, because a coroutine keeps its parameters until it finishes, while the lambda itself
    // is gone after this statement.
    if (m_inputs.ownsMailService && m_inputs.mailService) {
        startDetached([](std::shared_ptr<MailService> service) -> QCoro::Task<> {
            co_await service->close();
        }(m_inputs.mailService), lcMail, "~ComposeMailPageState");
    }
}

// Fetches the continued draft's attachments one by one, within the same
// budget as picked files. One that cannot be carried over is named in a
// message, and the stored draft is then left in place (neither replaced by a
// save nor removed by a send), so nothing the user stored is lost.
QCoro::Task<> ComposeMailPageState::loadDraftAttachments(AsyncOutcome<void> loaded)
{
    const Lifetime::Guard alive = m_lifetime.guard();
    // Copies, because the page and its inputs may be destroyed while a download is awaited.
    const MailMessageDetail draft = *m_inputs.draft;
    const std::shared_ptr<MailService> service = m_inputs.mailService;
    const MailAccessCredentials credentials = m_inputs.credentials;
    const std::shared_ptr<MailCancellation> cancellation = m_draftAttachmentFetches;
    QList<MailComposeAttachment> carried;
    QStringList lost;
    qint64 total = 0;
    const QString tooLarge = QStringLiteral("超过附件大小限制：单个附件需小于 10 MB，总大小不能超过 20 MB");
    for (const MailAttachment &attachment : draft.attachments) {
        // Refuses by the size the server stated, which spares the download; the size actually
        // received is checked again below.
        if (attachment.size > mailcompose::kMaxAttachmentBytes) {
            lost.append(QStringLiteral("“") + attachment.fileName + QStringLiteral("”") + tooLarge);
            continue;
        }
        QByteArray bytes;
        QString failure;
        try {
            bytes = co_await service->downloadAttachment(credentials, draft.mailboxUidValidity, draft.folder,
                                                         attachment.fetchId, draft.uid, cancellation);
        } catch (...) {
            logCurrentFailure(lcMail, QStringLiteral("loading the draft attachments"));
            // An empty failure means success further down, so an error without a message needs
            // this fallback text. Without it the file would be attached with no bytes.
            failure = mailFailureMessage(std::current_exception());
            if (failure.isEmpty())
                failure = QStringLiteral("无法取回");
        }
        // The outcome is set even when the page is gone, so that a save or send waiting for it can
        // end.
        if (!alive) {
            loaded.setValue();
            co_return;
        }
        // The total counts only files already carried, and a refused file does not end the loop.
        // With a budget of 20 MB, as the message words it, and 15 MB carried, a 6 MB file is
        // refused, while a 4 MB file after it still fits.
        if (failure.isEmpty()
            && (bytes.size() > mailcompose::kMaxAttachmentBytes
                || total + bytes.size() > mailcompose::kAttachmentBudgetBytes))
            failure = tooLarge;
        if (!failure.isEmpty()) {
            // The reasons are joined with "；" and the toast adds its own full stop, so one at the
            // end of a reason is dropped.
            if (failure.endsWith(QStringLiteral("。")))
                failure.chop(1);
            lost.append(QStringLiteral("“") + attachment.fileName + QStringLiteral("”") + QStringLiteral("：") + failure);
            continue;
        }
        total += bytes.size();
        carried.append(MailComposeAttachment{attachment.fileName, bytes});
    }
    // The fetched files come first, in the draft's order; the saved state
    // now holds them, so an untouched page still counts as unchanged.
    const bool unchanged = !hasChanges();
    m_attachments = carried + m_attachments;
    // If the user edited something meanwhile, the old signature stays and the page goes on
    // counting as changed.
    if (unchanged)
        m_lastSavedAttachmentSignature = mailcompose::attachmentSignature(m_attachments);
    if (!lost.isEmpty()) {
        // With no uid, saveDraft is given no draft to replace and sendEmail skips its delete.
        m_draftUid.reset();
        m_draftUidValidity.reset();
        m_host.toast(QStringLiteral("草稿中有附件未能带入：") + lost.join(QStringLiteral("；"))
                         + QStringLiteral("。原草稿仍保留在草稿箱中，保存或发送不会删除它。"),
                     QStringLiteral("warning"));
    }
    // Set last, so a waiting save or send resumes with the full attachment list and with the
    // draft's uid already cleared where a file was lost.
    loaded.setValue();
    notify();
}

QCoro::Task<> ComposeMailPageState::waitForDraftAttachments()
{
    // The outcome is not cleared once loaded, so later calls pass straight through. The local copy
    // keeps it valid if the page goes during the wait.
    if (m_draftAttachments) {
        const AsyncOutcome<void> loaded = *m_draftAttachments;
        co_await loaded;
    }
}

QCoro::Task<QList<MailRecipientSuggestion>> ComposeMailPageState::searchRecipientOptions(QString text)
{
    const QString query = text.trimmed();
    // The same text, spaces at the ends aside, is answered from the last result without asking the
    // directory. The constructor sets the opening recipient as the last query, so focusing an
    // untouched field starts no search.
    if (query == m_lastRecipientQuery) {
        QList<MailRecipientSuggestion> last = m_lastRecipientOptions;
        co_return last;
    }
    m_lastRecipientQuery = query;
    // Numbers the searches so that only the newest may store its result. If "li" is search 1 and
    // "lin" is search 2, a late answer to "li" finds 1 against 2, returns an empty list and leaves
    // the searching flag to search 2.
    const quint64 generation = ++m_recipientSearchGeneration;
    m_searchingRecipients = true;
    Q_EMIT recipientOptionsChanged();
    const Lifetime::Guard alive = m_lifetime.guard();
    // The directory outlives this search even if the page goes first.
    const std::shared_ptr<MailRecipientDirectory> directory = m_recipientDirectory;
    QList<MailRecipientSuggestion> found;
    bool failed = false;
    try {
        found = co_await directory->search(query);
    } catch (...) {
        logCurrentFailure(lcMail, QStringLiteral("recipient search"), QtInfoMsg);
        failed = true;
    }
    if (!alive || generation != m_recipientSearchGeneration)
        co_return QList<MailRecipientSuggestion>();
    m_searchingRecipients = false;
    if (!failed)
        m_lastRecipientOptions = found;
    Q_EMIT recipientOptionsChanged();
    if (failed)
        co_return QList<MailRecipientSuggestion>();
    co_return found;
}

void ComposeMailPageState::searchRecipients(const QString &text)
{
    // Counts calls separately from the searches: a call answered from the last result starts no
    // new search, and chooseRecipient must also be able to cancel a call. Only the latest call may
    // change the list shown.
    const quint64 call = ++m_recipientCalls;
    startDetached([](ComposeMailPageState *self, Lifetime::Guard alive, quint64 call,
                   QString text) -> QCoro::Task<> {
        const QList<MailRecipientSuggestion> options = co_await self->searchRecipientOptions(text);
        if (!alive || call != self->m_recipientCalls)
            co_return;
        self->m_shownRecipientOptions = options;
        Q_EMIT self->recipientOptionsChanged();
    }(this, m_lifetime.guard(), call, text), lcMail, "searchRecipients");
}

void ComposeMailPageState::chooseRecipient(int index)
{
    if (index < 0 || index >= m_shownRecipientOptions.size())
        return;
    // The address is copied out before the list that holds it is cleared.
    const QString address = m_shownRecipientOptions.at(index).email;
    // Outdates a call still waiting for its answer, which would otherwise open the list again
    // after the choice.
    ++m_recipientCalls;
    m_shownRecipientOptions.clear();
    setTo(address);
    Q_EMIT recipientOptionsChanged();
}

// The entries keep the order of m_shownRecipientOptions, because chooseRecipient takes an index
// into it. Texts are cleaned for display only; the choice uses the stored address. "avatarSender"
// joins name and address the way a mail's sender is written.
QVariantList ComposeMailPageState::recipientOptions() const
{
    QVariantList list;
    for (const MailRecipientSuggestion &option : m_shownRecipientOptions) {
        const QString email = mailview::shownText(option.email);
        const QString name = mailview::shownText(option.name);
        list.append(QVariantMap{{QStringLiteral("email"), email},
                                {QStringLiteral("name"), name},
                                {QStringLiteral("detail"), mailview::shownText(option.detail)},
                                {QStringLiteral("person"), option.kind == MailRecipientKind::person},
                                {QStringLiteral("avatarSender"), name + QStringLiteral(" <") + email
                                                                     + QStringLiteral(">")}});
    }
    return list;
}

// Like the other setters, it ignores an equal value, so a field that writes back the text it was
// just given causes no further notification.
void ComposeMailPageState::setTo(const QString &value)
{
    if (value != m_to) {
        m_to = value;
        notify();
    }
}

void ComposeMailPageState::setCc(const QString &value)
{
    if (value != m_cc) {
        m_cc = value;
        notify();
    }
}

void ComposeMailPageState::setBcc(const QString &value)
{
    if (value != m_bcc) {
        m_bcc = value;
        notify();
    }
}

void ComposeMailPageState::setSubject(const QString &value)
{
    if (value != m_subject) {
        m_subject = value;
        notify();
    }
}

void ComposeMailPageState::setBody(const QString &value)
{
    if (value != m_body) {
        m_body = value;
        notify();
    }
}

QString ComposeMailPageState::title() const
{
    if (m_inputs.draft)
        return QStringLiteral("编辑草稿");
    if (m_inputs.replyTo)
        return QStringLiteral("回复邮件");
    return QStringLiteral("新建邮件");
}

// A reply already has its recipient, so the cursor goes to the body; a new mail starts at the
// recipient. A draft names no field.
QString ComposeMailPageState::autofocusField() const
{
    if (m_inputs.draft)
        return {};
    return m_inputs.replyTo ? QStringLiteral("body") : QStringLiteral("to");
}

QVariantList ComposeMailPageState::attachmentList() const
{
    QVariantList list;
    for (const MailComposeAttachment &attachment : m_attachments)
        list.append(QVariantMap{{QStringLiteral("name"), mailview::shownText(attachment.fileName)},
                                {QStringLiteral("size"), attachment.bytes.size()}});
    return list;
}

QString ComposeMailPageState::attachmentCountLabel() const
{
    return QString::number(m_attachments.size()) + QStringLiteral(" 个附件");
}

// The head of the quoted mail, empty unless this is a reply. The date line is left out when the
// mail has none, and a long recipient list is shortened by shownRecipients.
QVariantList ComposeMailPageState::quoteLines() const
{
    if (!m_inputs.replyTo)
        return {};
    const MailMessageDetail &mail = *m_inputs.replyTo;
    const auto line = [](const QString &label, const QString &value) {
        return QVariantMap{{QStringLiteral("label"), label}, {QStringLiteral("value"), value}};
    };
    QVariantList lines{line(QStringLiteral("发件人"), mailview::shownText(mail.sender))};
    if (mail.date)
        lines.append(line(QStringLiteral("时　间"), mailview::formatDetailTime(mail.date)));
    lines.append(line(QStringLiteral("收件人"), mailview::shownRecipients(mail.to)));
    lines.append(line(QStringLiteral("主　题"), mailview::shownText(mail.subject)));
    return lines;
}

QString ComposeMailPageState::quotePreview() const
{
    return m_inputs.replyTo ? mailcompose::truncateBody(m_inputs.replyTo->text) : QString();
}

QString ComposeMailPageState::heldBackNotice() const
{
    return m_heldBackBody.isEmpty() ? QString() : mailcompose::heldBackNotice(m_heldBackBody.size());
}

// Compares with the last saved values rather than noting edits, so typing a letter and deleting it
// again leaves nothing to save. Attachments are compared by signature.
bool ComposeMailPageState::hasChanges() const
{
    return m_to != m_lastSavedTo || m_cc != m_lastSavedCc || m_bcc != m_lastSavedBcc || m_subject != m_lastSavedSubject
        || m_body != m_lastSavedBody
        || mailcompose::attachmentSignature(m_attachments) != m_lastSavedAttachmentSignature;
}

// Fields holding only spaces count as empty, but held-back text counts as content although the
// editor does not show it. leave() uses this to close an emptied page without asking.
bool ComposeMailPageState::hasContent() const
{
    return !m_to.trimmed().isEmpty() || !m_cc.trimmed().isEmpty() || !m_bcc.trimmed().isEmpty()
        || !m_subject.trimmed().isEmpty() || !m_body.trimmed().isEmpty() || !m_heldBackBody.trimmed().isEmpty()
        || !m_attachments.isEmpty();
}

// A snapshot of the mail for both saving and sending. Blank Cc and Bcc rows are left unset instead
// of being passed as empty text. The body is not trimmed, unlike the subject and recipients.
MailComposeData ComposeMailPageState::buildComposeData() const
{
    MailComposeData data;
    data.to = m_to.trimmed();
    if (!m_cc.trimmed().isEmpty())
        data.cc = m_cc.trimmed();
    if (!m_bcc.trimmed().isEmpty())
        data.bcc = m_bcc.trimmed();
    data.subject = m_subject.trimmed();
    data.text = m_heldBackBody.isEmpty() ? m_body : m_body + m_heldBackBody;
    data.attachments = m_attachments;
    // The HTML is built from the editor's text alone, since the reply branch of the constructor
    // holds nothing back. Both threading fields carry the id of the mail answered.
    if (m_inputs.replyTo) {
        data.html = mailcompose::buildReplyHtml(m_body, *m_inputs.replyTo);
        data.inReplyTo = m_inputs.replyTo->messageId;
        data.references = m_inputs.replyTo->messageId;
    }
    return data;
}

// ---- drafts ----

void ComposeMailPageState::startAutoSave()
{
    m_autoSaveRunning = true;
    // Each start takes a new token, and a loop goes on only while its token is the current one, so
    // an earlier loop ends at its next check instead of running beside the new one.
    startDetached(autoSaveLoop(++m_autoSaveToken), lcMail, "autoSaveLoop");
}

QCoro::Task<> ComposeMailPageState::autoSaveLoop(quint64 token)
{
    // The wait comes before the save, so nothing is stored until one interval has passed, and the
    // next interval starts only when the save has finished. The checks follow both waits because
    // the page may close or the autosave stop during either.
    const Lifetime::Guard alive = m_lifetime.guard();
    Clock *clock = m_clock;
    while (true) {
        co_await clock->delay(kAutoSaveInterval);
        if (!alive || m_autoSaveToken != token)
            co_return;
        co_await autoSaveDraft();
        if (!alive || m_autoSaveToken != token)
            co_return;
    }
}

QCoro::Task<> ComposeMailPageState::autoSaveDraft()
{
    // An unchanged mail is not stored again, and a save or send already under way is left to
    // finish; the next round checks again.
    if (!m_inputs.autoSaveDrafts || !hasChanges() || m_savingDraft || m_sending)
        co_return;
    const Lifetime::Guard alive = m_lifetime.guard();
    // Lets sendEmail and leave wait for this save. The id keeps an older autosave from clearing
    // the outcome of a newer one.
    AsyncOutcome<void> pending;
    m_pendingAutoSave = pending;
    const quint64 id = ++m_pendingAutoSaveId;
    const bool savedAsNew = co_await saveDraftChanges(true);
    // An autosave says nothing, except that the draft is now a second one.
    if (alive && savedAsNew)
        m_host.toast(kSavedAsNewDraft, QStringLiteral("warning"));
    if (alive && m_pendingAutoSaveId == id)
        m_pendingAutoSave.reset();
    // Reached after a failed save too, because a best-effort save logs its error instead of
    // throwing it. Without this line a waiting send or leave would never continue.
    pending.setValue();
}

QCoro::Task<> ComposeMailPageState::waitForPendingAutoSave()
{
    if (m_pendingAutoSave) {
        const AsyncOutcome<void> pending = *m_pendingAutoSave;
        co_await pending;
    }
}

// Stores the mail as a draft and returns whether it became a second draft. With bestEffort a
// failure is only logged; otherwise it is rethrown to the caller. Either way the last saved values
// stay as they were, so the mail still counts as changed.
QCoro::Task<bool> ComposeMailPageState::saveDraftChanges(bool bestEffort)
{
    const Lifetime::Guard alive = m_lifetime.guard();
    // Set before the first wait, so neither the autosave nor the save button starts another save
    // while the attachments load.
    m_savingDraft = true;
    notify();
    // A save before a continued draft's attachments arrived would replace
    // the stored draft by one without them.
    co_await waitForDraftAttachments();
    if (!alive)
        co_return false;
    bool savedAsNew = false;
    // The values are copied before the server is asked, and these copies become the saved state.
    // If the body is "A" when the save starts and "AB" when it ends, the saved body is "A" and the
    // added "B" still counts as a change.
    const QString to = m_to, cc = m_cc, bcc = m_bcc, subject = m_subject, body = m_body;
    const MailComposeData data = buildComposeData();
    std::exception_ptr failure;
    try {
        const std::optional<MailDraftIdentity> identity = co_await m_inputs.mailService->saveDraft(
            data, m_inputs.credentials, m_draftUid, m_draftUidValidity);
        if (!alive)
            co_return false;
        savedAsNew = identity && identity->savedAsNew;
        // Later saves replace the draft named here. Without an identity both values are cleared,
        // so the next save names no draft to replace.
        m_draftUid = identity ? std::optional<qint64>(identity->uid) : std::nullopt;
        m_draftUidValidity = identity ? std::optional<qint64>(identity->mailboxUidValidity) : std::nullopt;
        m_lastSavedTo = to;
        m_lastSavedCc = cc;
        m_lastSavedBcc = bcc;
        m_lastSavedSubject = subject;
        m_lastSavedBody = body;
        m_lastSavedAttachmentSignature = mailcompose::attachmentSignature(data.attachments);
    } catch (...) {
        logCurrentFailure(lcMail, QStringLiteral("saving the draft"));
        if (!alive)
            co_return false;
        // Kept and rethrown only below, after the saving flag is cleared; thrown from here, the
        // flag would stay set and block later saves.
        if (!bestEffort)
            failure = std::current_exception();
    }
    m_savingDraft = false;
    notify();
    if (failure)
        std::rethrow_exception(failure);
    co_return savedAsNew;
}


QCoro::Task<> ComposeMailPageState::saveDraftManually()
{
    // A click during a send or another save does nothing and shows no message.
    if (m_sending || m_savingDraft)
        co_return;
    const Lifetime::Guard alive = m_lifetime.guard();
    std::exception_ptr failure;
    bool savedAsNew = false;
    try {
        savedAsNew = co_await saveDraftChanges(false);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive)
        co_return;
    if (failure)
        m_host.toast(QStringLiteral("草稿保存失败：") + mailFailureMessage(failure), QStringLiteral("danger"));
    else if (savedAsNew)
        m_host.toast(kSavedAsNewDraft, QStringLiteral("warning"));
    else
        m_host.toast(QStringLiteral("草稿已保存"), QStringLiteral("success"));
}

// ---- sending ----

QCoro::Task<> ComposeMailPageState::sendEmail()
{
    // Stops a second click from sending the mail twice.
    if (m_sending)
        co_return;
    if (m_to.trimmed().isEmpty()) {
        m_host.toast(QStringLiteral("请填写收件人"), QString());
        co_return;
    }
    const Lifetime::Guard alive = m_lifetime.guard();
    // The autosave is stopped first and a running one awaited below. That save may still set the
    // uid of the stored draft, which the removal after the send goes by.
    stopAutoSave();
    m_sending = true;
    m_assistantReviewActive = false;
    notify();
    MailSendOutcome outcome;
    try {
        co_await waitForPendingAutoSave();
        if (!alive)
            co_return;
        co_await waitForDraftAttachments();
        if (!alive)
            co_return;
        // The mail is put together only after both waits, so it includes the attachments that were
        // still loading when the user pressed send.
        outcome = co_await m_inputs.mailService->sendEmail(buildComposeData(), m_inputs.credentials);
    } catch (...) {
        logCurrentFailure(lcMail, QStringLiteral("sending a mail"));
        const std::exception_ptr failure = std::current_exception();
        if (!alive)
            co_return;
        // The page stays open with its text, and the user can send again.
        m_sending = false;
        notify();
        m_host.toast(QStringLiteral("发送失败：") + mailFailureMessage(failure), QString());
        co_return;
    }
    if (m_draftUid) {
        try {
            co_await m_inputs.mailService->deleteMessages(m_inputs.credentials, m_draftUidValidity, MailFolder::drafts,
                                                          {*m_draftUid});
        } catch (...) {
            // The sent mail stands; the old draft merely stays behind.
            logCurrentFailure(lcMail, QStringLiteral("deleting the draft of a sent mail"), QtInfoMsg);
        }
    }
    if (!alive)
        co_return;
    if (outcome.sentCopyStored)
        m_host.toast(QStringLiteral("邮件已发送"), QStringLiteral("success"));
    else
        m_host.toast(QStringLiteral("邮件已发送，但未能保存到“已发送”。"), QStringLiteral("warning"));
    // The sending flag stays set after a success, so the closing page accepts no further send,
    // save or attachment change.
    m_host.pop();
}

// ---- attachments ----

QCoro::Task<> ComposeMailPageState::pickComposeFiles(bool imagesOnly)
{
    if (m_sending)
        co_return;
    if (loadingAttachments()) {
        // The budget counts the draft's own attachments first.
        m_host.toast(QStringLiteral("正在取回草稿中的附件，请稍候再添加。"), QString());
        co_return;
    }
    const Lifetime::Guard alive = m_lifetime.guard();
    std::optional<QList<mailcompose::PickedFile>> picked;
    try {
        picked = co_await m_host.pickFiles(imagesOnly);
    } catch (const std::exception &error) {
        logCurrentFailure(lcMail, QStringLiteral("picking files to attach"));
        if (alive)
            m_host.toast(QString::fromUtf8(error.what()), QString());
        co_return;
    }
    if (!picked || !alive)
        co_return;
    // Uses the attachments as they are now, not as they were when the picker opened, because one
    // may have been removed meanwhile. An empty result changes nothing and is answered with the
    // size message.
    const QList<MailComposeAttachment> taken = mailcompose::takeAttachments(m_attachments, *picked);
    if (taken.isEmpty()) {
        m_host.toast(QStringLiteral("附件需小于 10 MB，总大小不能超过 20 MB"), QString());
        co_return;
    }
    m_attachments += taken;
    notify();
}

void ComposeMailPageState::removeAttachment(int index)
{
    // Attachments stay fixed during a send. An index outside the list, such as one from an
    // outdated row, is ignored.
    if (m_sending || index < 0 || index >= m_attachments.size())
        return;
    m_attachments.removeAt(index);
    notify();
}

// ---- leaving ----

QCoro::Task<> ComposeMailPageState::leave()
{
    // A second press of the back button while the question is open or a save is running does
    // nothing.
    if (m_closing)
        co_return;
    m_closing = true;
    const Lifetime::Guard alive = m_lifetime.guard();
    m_assistantReviewActive = false;
    stopAutoSave();
    notify();
    try {
        co_await waitForPendingAutoSave();
        if (!alive)
            co_return;
        // Checked after the autosave has finished, since that may have stored the last changes and
        // made the question needless.
        if (!hasChanges() || !hasContent()) {
            m_closing = false;
            m_host.pop();
            co_return;
        }
        const std::optional<ComposeExitChoice> choice = co_await m_host.askExit();
        if (!alive)
            co_return;
        // A dismissed dialog counts as keepEditing, so text is lost only by an explicit discard.
        if (!choice || *choice == ComposeExitChoice::keepEditing) {
            m_closing = false;
            co_return;
        }
        if (*choice == ComposeExitChoice::save) {
            bool savedAsNew = false;
            try {
                savedAsNew = co_await saveDraftChanges(false);
            } catch (...) {
                // A failed save keeps the page open, as closing it would lose the text. The
                // closing flag is cleared so the user can try to leave again.
                const std::exception_ptr failure = std::current_exception();
                if (alive) {
                    m_host.toast(QStringLiteral("草稿保存失败：") + mailFailureMessage(failure), QStringLiteral("danger"));
                    m_closing = false;
                }
                co_return;
            }
            if (!alive)
                co_return;
            if (savedAsNew)
                m_host.toast(kSavedAsNewDraft, QStringLiteral("warning"));
            else
                m_host.toast(QStringLiteral("草稿已保存"), QStringLiteral("success"));
        }
        // Discard arrives here directly: it drops only the unsaved changes, and a draft stored
        // earlier stays in the mailbox.
        m_closing = false;
        m_host.pop();
    } catch (...) {
        // Without this an unexpected error would leave the flag set and the page could not be
        // closed again.
        if (alive)
            m_closing = false;
    }
}

// The page calls this and the slots below without waiting: each starts its coroutine detached and
// returns at once. The coroutines do their own checks, so a call at a wrong moment simply ends.
void ComposeMailPageState::send()
{
    startDetached(sendEmail(), lcMail, "sendEmail");
}

void ComposeMailPageState::saveDraft()
{
    startDetached(saveDraftManually(), lcMail, "saveDraftManually");
}

void ComposeMailPageState::cancel()
{
    startDetached(leave(), lcMail, "leave");
}

void ComposeMailPageState::pickAttachments()
{
    startDetached(pickComposeFiles(false), lcMail, "pickComposeFiles");
}

void ComposeMailPageState::pickImages()
{
    startDetached(pickComposeFiles(true), lcMail, "pickComposeFiles");
}

// Only hides or shows the rows. Recipients in hidden rows are kept and still go into the mail.
void ComposeMailPageState::toggleCcBcc()
{
    m_showCcBcc = !m_showCcBcc;
    notify();
}

namespace {

// The new text and selection in a form the page can read, so that it can put the cursor back after
// the edit.
QVariantMap editMap(const mailcompose::TextEdit &edit)
{
    return {{QStringLiteral("text"), edit.text},
            {QStringLiteral("selectionStart"), edit.selectionStart},
            {QStringLiteral("selectionEnd"), edit.selectionEnd}};
}

} // namespace

// The offsets refer to m_body, so the editor must show the same text when it calls this. The body
// is stored here, and the returned map gives the page the selection to set.
QVariantMap ComposeMailPageState::insertBodyText(int selectionStart, int selectionEnd, const QString &text)
{
    const mailcompose::TextEdit edit = mailcompose::insertText(m_body, selectionStart, selectionEnd, text);
    setBody(edit.text);
    return editMap(edit);
}

QVariantMap ComposeMailPageState::prefixLines(int selectionStart, int selectionEnd, const QString &kind)
{
    // Makes the prefix from a line's position, counted from 0, so "numbered" gives "1. " to the
    // first line and "2. " to the next. A kind that is neither "numbered" nor "quote" gets
    // bullets.
    std::function<QString(int)> prefix;
    if (kind == QStringLiteral("numbered"))
        prefix = [](int i) { return QString::number(i + 1) + QStringLiteral(". "); };
    else if (kind == QStringLiteral("quote"))
        prefix = [](int) { return QStringLiteral("> "); };
    else
        prefix = [](int) { return QStringLiteral("• "); };
    const mailcompose::TextEdit edit = mailcompose::prefixSelectedLines(m_body, selectionStart, selectionEnd, prefix);
    setBody(edit.text);
    return editMap(edit);
}

} // namespace velmira
