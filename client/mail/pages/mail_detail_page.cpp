/*
 * Keeps one mail's detail, taken from the inputs or loaded on start, and runs the actions on it.
 * show() is the single place where a detail becomes visible; the getters read what it stored, and
 * changed() tells the page to read them again. Slow work runs in detached coroutines that copy
 * what they need, then test a lifetime guard after waiting, since the page may close at any await.
 * A generation counter settles overlapping loads, m_downloading marks attachments under way and
 * m_busy blocks actions during a delete or restore.
 */
#include "mail/pages/mail_detail_page.h"

#include "core/detached_task.h"
#include "core/failure_log.h"
#include "core/instant.h"
#include "core/logging.h"
#include "core/release_memory.h"
#include "mail/models/mail_compose_rules.h"
#include "mail/models/mail_view_rules.h"
#include "mail/services/mail_attachment_store.h"
#include "services/native_file_names.h"

#include <QDir>
#include <QTimer>

#include <algorithm>

namespace velmira {

const QString MailDetailPageState::kMismatch = QStringLiteral("邮件引用已失效，请返回邮箱刷新后重试。");

MailDetailPageState::MailDetailPageState(MailDetailInputs inputs, MailDetailHost &host, QObject *parent)
    : QObject(parent), m_inputs(std::move(inputs)), m_host(host)
{
    // With a detail given up front the mail is visible from the beginning, and start() skips the
    // load.
    if (m_inputs.initialDetail)
        show(*m_inputs.initialDetail);
}

void MailDetailPageState::show(MailMessageDetail detail)
{
    // Worked out once: a mail to thousands of people must not be split and
    // laid out again on every change of the page.
    m_shownTo = mailview::shownRecipients(detail.to);
    m_shownCc = mailview::shownRecipients(detail.cc.value_or(QString()));
    m_shownBody = mailview::shownBody(detail.text);
    // Moved last, since the lines above still read from detail.
    m_shown = std::move(detail);
}

MailDetailPageState::~MailDetailPageState()
{
    // What a mail of megabytes took while it was shown goes back once its
    // page and the buffers behind it are gone.
    if (m_shownBody.cut)
        QTimer::singleShot(0, [] { releaseFreedMemory(); });
    // Ended before the cancel, so that a coroutine woken by it already sees its guard as false and
    // leaves the members alone.
    m_lifetime.end();
    m_downloadCancellation->cancel();
    m_registration.dispose();
}

void MailDetailPageState::start()
{
    if (!m_shown)
        startDetached(loadDetail(), lcMail, "loadDetail");
    const Lifetime::Guard alive = m_lifetime.guard();
    // While the mail is still loading this callback finds nothing shown and returns; loadDetail()
    // schedules another one once the detail is there.
    m_host.afterFrame([this, alive] {
        if (alive)
            handleInitialAttachment();
    });
}

QString MailDetailPageState::title() const
{
    // The loaded subject wins, then the one from the list row, so the header has a title during
    // the load.
    if (m_shown)
        return mailview::shownSubject(m_shown->subject);
    if (m_inputs.summary)
        return mailview::shownSubject(m_inputs.summary->subject);
    return QStringLiteral("邮件");
}

QString MailDetailPageState::displaySubject() const
{
    return mailview::displaySubject(title());
}

QString MailDetailPageState::sender() const
{
    if (m_shown)
        return mailview::shownText(m_shown->sender);
    return m_inputs.summary ? mailview::shownText(m_inputs.summary->sender) : QString();
}

QString MailDetailPageState::senderName() const
{
    const MailSenderParts parts = assistantSenderParts(sender());
    // A sender from which no display name can be split is shown whole.
    return parts.displayName.isEmpty() ? sender() : parts.displayName;
}

bool MailDetailPageState::externalSender() const
{
    // False until the detail is loaded, and false when no domain is known, so nobody is tagged on
    // a guess.
    return m_shown && !m_inputs.universityDomain.isEmpty()
        && mailview::isExternalSender(m_shown->sender, m_inputs.universityDomain);
}

QString MailDetailPageState::weekday() const
{
    return m_shown ? mailview::weekdayLabel(m_shown->date) : QString();
}

QString MailDetailPageState::formattedTime() const
{
    return m_shown ? mailview::formatDetailTime(m_shown->date) : QString();
}

QVariantList MailDetailPageState::attachmentList() const
{
    QVariantList list;
    if (!m_shown)
        return list;
    // The list is built anew on each read; the downloading flag is looked up by fetchId, which is
    // why the download code emits changed() around its work.
    for (const MailAttachment &attachment : m_shown->attachments)
        list.append(QVariantMap{{QStringLiteral("name"), mailview::shownText(attachment.fileName)},
                                {QStringLiteral("icon"), mailview::attachmentIconKind(attachment.fileName)},
                                {QStringLiteral("downloading"), m_downloading.contains(attachment.fetchId)}});
    return list;
}

QCoro::Task<> MailDetailPageState::loadDetail()
{
    // The summary is needed as well as the loader, because the loaded mail is checked against it.
    if (!m_inputs.detailLoader || !m_inputs.summary)
        co_return;
    const Lifetime::Guard alive = m_lifetime.guard();
    // A retry during a load raises this, say from 1 to 2. The first load then finds that its 1 no
    // longer matches and drops its result, its error and its change of m_loading.
    const quint64 generation = ++m_generation;
    m_loading = true;
    m_error.reset();
    Q_EMIT changed();
    try {
        MailMessageDetail detail = co_await m_inputs.detailLoader();
        // The guard comes first: m_generation may be read only while this object exists.
        if (!alive || m_generation != generation)
            co_return;
        const MailMessageSummary &summary = *m_inputs.summary;
        // A uid names the same mail only under the same UIDVALIDITY. With a summary of uid 42 and
        // validity 7, a detail of uid 42 and validity 8 is refused; a summary without a validity
        // is compared by uid and folder alone. The exception lands in the handler below and
        // becomes the error text.
        if (detail.uid != summary.uid || detail.folder != summary.folder
            || (summary.mailboxUidValidity && detail.mailboxUidValidity != summary.mailboxUidValidity))
            throw MailServiceException(kMismatch);
        show(std::move(detail));
        m_host.afterFrame([this, alive] {
            if (alive)
                handleInitialAttachment();
        });
    } catch (...) {
        logCurrentFailure(lcMail, QStringLiteral("loading a mail"));
        const std::exception_ptr failure = std::current_exception();
        if (alive && m_generation == generation)
            m_error = mailFailureMessage(failure);
    }
    // An overtaken load must not clear the flag, as the newer one is still running.
    if (alive && m_generation == generation) {
        m_loading = false;
        Q_EMIT changed();
    }
}

void MailDetailPageState::retry()
{
    startDetached(loadDetail(), lcMail, "loadDetail");
}

void MailDetailPageState::handleInitialAttachment()
{
    // Not marked as handled while nothing is shown, so that the call after the load can still do
    // the work.
    if (m_initialHandled || !m_shown)
        return;
    // Set before the part id is examined: a later frame or a retry must not open the attachment
    // again.
    m_initialHandled = true;
    const QString partId = m_inputs.initialAttachmentPartId.trimmed();
    if (partId.isEmpty())
        return;
    const QString name = m_inputs.initialAttachmentName.trimmed();
    QList<MailAttachment> matches;
    for (const MailAttachment &attachment : m_shown->attachments) {
        // The part id has to match; a name, if one was given, narrows it further.
        if (attachment.fetchId.trimmed() == partId && (name.isEmpty() || attachment.fileName.trimmed() == name))
            matches.append(attachment);
    }
    // One match is required. With none, or with two parts sharing the id, it is unclear which file
    // was meant, so the user is told to reopen the mail.
    if (matches.size() == 1)
        startDetached(downloadAndOpen(matches.front()), lcMail, "downloadAndOpen");
    else
        m_host.toast(QStringLiteral("附件已变化，请重新打开邮件后再试。"));
}

void MailDetailPageState::openAttachment(int index)
{
    // The index comes from QML and may be out of date, hence the range test. A second tap on an
    // attachment that is still downloading is ignored.
    if (m_shown && index >= 0 && index < m_shown->attachments.size()
        && !m_downloading.contains(m_shown->attachments[index].fetchId))
        startDetached(downloadAndOpen(m_shown->attachments[index]), lcMail, "downloadAndOpen");
}

QCoro::Task<> MailDetailPageState::downloadAndOpen(MailAttachment attachment)
{
    if (!m_shown)
        co_return;
    const Lifetime::Guard alive = m_lifetime.guard();
    // A copy, because m_shown can be replaced by a reload or vanish with the page while this
    // waits.
    const MailMessageDetail mail = *m_shown;
    m_downloading.insert(attachment.fetchId);
    Q_EMIT changed();
    try {
        const QString directory = co_await m_host.attachmentCacheDirectory();
        // Account, folder, validity, message id, uid, file name and fetchId all go into the name,
        // so the same attachment is found again on a later opening.
        const QString path = QDir(directory).filePath(mailAttachmentCacheFileName(
            m_inputs.credentials.email, mailFolderName(mail.folder), mail.mailboxUidValidity, mail.messageId, mail.uid,
            attachment.fileName, attachment.fetchId));
        const MailAttachmentStore *store = m_inputs.attachmentStore;
        const bool cached = co_await store->exists(path);
        // A cached file is opened without asking the mail service.
        if (!cached) {
            // Leaving the page before the download starts ends it quietly, through the handler
            // that shows no message.
            if (!alive || !m_host.isCurrent())
                throw OperationCancelled();
            const QByteArray bytes = co_await m_inputs.mailService->downloadAttachment(
                m_inputs.credentials, mail.mailboxUidValidity, mail.folder, attachment.fetchId, mail.uid,
                m_downloadCancellation);
            // Awaited before the file is opened below, since that step works on path and not on
            // the bytes.
            co_await store->publish(bytes, path);
        }
        // Tested again after the download: if the user has moved on, the file stays in the cache
        // and nothing opens over another page.
        if (alive && m_host.isCurrent()) {
            // A sender decides an attachment's name: a program is never
            // started from the mail, only shown in its folder.
            if (mailview::isExecutableAttachment(attachment.fileName)) {
                co_await m_host.openFolder(directory);
                if (alive)
                    m_host.toast(mailview::kExecutableAttachmentNotice);
            } else {
                co_await m_host.openFile(path, mailview::openMimeType(attachment.contentType));
            }
        }
    } catch (const OperationCancelled &) {
        // The page moved on before the download began: nothing to tell.
    } catch (...) {
        logCurrentFailure(lcMail, QStringLiteral("downloading an attachment"));
        const std::exception_ptr failure = std::current_exception();
        const QString message = mailFailureMessage(failure);
        // The message is empty for an exception not derived from std::exception; then no toast is
        // shown, though the failure is logged.
        if (alive && m_host.isCurrent() && !message.isEmpty())
            m_host.toast(QStringLiteral("下载失败：") + message);
    }
    // Runs after success, failure and cancellation alike, so the attachment can be tapped again.
    if (alive) {
        m_downloading.remove(attachment.fetchId);
        Q_EMIT changed();
    }
}

void MailDetailPageState::requestDeleteOrRestore()
{
    startDetached(deleteOrRestore(), lcMail, "deleteOrRestore");
}

QCoro::Task<> MailDetailPageState::deleteOrRestore()
{
    if (!m_shown || m_busy)
        co_return;
    const Lifetime::Guard alive = m_lifetime.guard();
    // The question and the request both use this copy, so they concern the same mail even if the
    // page changes while the dialog is open.
    const MailMessageDetail mail = *m_shown;
    // The folder alone decides the action: a mail in the trash is restored, one from another
    // folder is deleted.
    const bool restore = mail.folder == MailFolder::trash;
    const QString verb = restore ? QStringLiteral("恢复") : QStringLiteral("删除");
    const bool confirmed = co_await m_host.confirm(
        {restore ? QStringLiteral("恢复邮件") : QStringLiteral("删除邮件"),
         verb + QStringLiteral("“") + mailview::displaySubject(mailview::shownSubject(mail.subject))
             + QStringLiteral("”？"),
         QStringLiteral("取消"), verb, !restore});
    // The dialog may stay open for long; the page has to exist and be on top when the answer
    // arrives.
    if (!confirmed || !alive || !m_host.isCurrent())
        co_return;
    // Set after the confirmation, so a cancelled dialog changes nothing. While it is set, reply(),
    // forward() and a new deleteOrRestore() return at once.
    m_busy = true;
    Q_EMIT changed();
    try {
        if (restore)
            co_await m_inputs.mailService->restoreMessages(m_inputs.credentials, mail.mailboxUidValidity, {mail.uid},
                                                           m_inputs.credentials.email);
        else
            co_await m_inputs.mailService->deleteMessages(m_inputs.credentials, mail.mailboxUidValidity, mail.folder,
                                                          {mail.uid});
        if (alive && m_host.isCurrent()) {
            // The opener is told before the pop, because closing the page can destroy this object
            // together with m_inputs.
            if (m_inputs.onMailboxChanged)
                m_inputs.onMailboxChanged();
            m_host.pop();
        }
    } catch (...) {
        logCurrentFailure(lcMail, QStringLiteral("deleting or restoring a mail"));
        const std::exception_ptr failure = std::current_exception();
        if (alive && m_host.isCurrent())
            m_host.toast((restore ? QStringLiteral("恢复失败：") : QStringLiteral("删除失败：")) + mailFailureMessage(failure));
    }
    // After a pop the object may be gone, so the guard decides whether the flag can still be
    // touched.
    if (alive) {
        m_busy = false;
        Q_EMIT changed();
    }
}

void MailDetailPageState::reply()
{
    if (!m_shown || m_busy)
        return;
    // The callback that receives the loaded mail is preferred; the plain one serves openers that
    // set nothing else.
    if (m_inputs.onReplyToDetail)
        m_inputs.onReplyToDetail(*m_shown);
    else if (m_inputs.onReply)
        m_inputs.onReply();
}

void MailDetailPageState::forward()
{
    if (!m_shown || m_busy)
        return;
    // The forward's header lines are shown in the editor as they will go
    // out; a mail to thousands names the first ones and counts the rest.
    MailMessageDetail forwarded = *m_shown;
    // Changes are made to the copy; the mail on screen keeps its raw sender and subject.
    forwarded.sender = mailview::shownText(forwarded.sender);
    forwarded.to = m_shownTo;
    forwarded.subject = mailview::shownText(forwarded.subject);
    m_host.openForward(mailcompose::forwardSubject(forwarded.subject),
                       mailcompose::forwardBody(forwarded, mailview::formatDetailTime(forwarded.date)));
}

void MailDetailPageState::askAssistant()
{
    // The assistant is not opened at all while no mail is loaded; both cases end in the same
    // notice.
    if (!m_shown || !m_host.openAssistant())
        m_host.toast(QStringLiteral("Pirra当前不可用。"));
}

void MailDetailPageState::copyWholeText()
{
    if (!m_shown)
        return;
    // Taken from the detail itself, not from m_shownBody, which may hold just the start of a long
    // text.
    m_host.copyToClipboard(m_shown->text);
    m_host.toast(QStringLiteral("已复制全文。"));
}

void MailDetailPageState::previous()
{
    if (m_inputs.onPrevious)
        m_inputs.onPrevious();
}

void MailDetailPageState::next()
{
    if (m_inputs.onNext)
        m_inputs.onNext();
}

void MailDetailPageState::setContentCollapsed(bool collapsed)
{
    // Scrolling calls this again and again through onPlainScroll(); changed() is emitted when the
    // state flips. An offset of 18 still counts as expanded, 19 as collapsed.
    if (collapsed == m_collapsed)
        return;
    m_collapsed = collapsed;
    Q_EMIT changed();
}

std::optional<AssistantCurrentPageContext> MailDetailPageState::currentPageContext() const
{
    if (!m_shown)
        return std::nullopt;
    // Subject and sender are cut to fixed lengths, so an oversized header cannot swell the
    // context.
    return AssistantCurrentPageContext{QStringLiteral("mail_detail"), limitAssistantText(m_shown->subject, 240),
                                       QString::number(m_shown->uid), limitAssistantText(m_shown->sender, 1200)};
}

std::optional<AssistantSelectedMailContext> MailDetailPageState::selectedMailContext() const
{
    if (!m_shown)
        return std::nullopt;
    const MailMessageDetail &mail = *m_shown;
    // Trimmed before the cut, so leading blank lines do not use up the 8000 characters.
    const QString excerpt = mail.text.trimmed().left(8000);
    QList<AssistantMailAttachmentContext> attachments;
    for (const MailAttachment &attachment : mail.attachments) {
        // Counts accepted attachments: entries skipped below for an empty id or name do not take
        // up one of the 16 places.
        if (attachments.size() == 16)
            break;
        if (attachment.fetchId.trimmed().isEmpty() || attachment.fileName.trimmed().isEmpty())
            continue;
        // The size is forced into range: -1 becomes 0 and 2,000,000,000 becomes 1,000,000,000.
        attachments.append({attachment.fetchId.trimmed(), limitAssistantText(attachment.fileName, 255),
                            std::clamp<qint64>(attachment.size, 0, 1'000'000'000),
                            limitAssistantText(attachment.contentType, 160)});
    }
    // With neither text nor a usable attachment there is no mail to offer, even though one is on
    // screen.
    if (excerpt.isEmpty() && attachments.isEmpty())
        return std::nullopt;
    const MailSenderParts parts = assistantSenderParts(mail.sender);
    // A mail without a date is given the current time.
    return AssistantSelectedMailContext{mail.uid,
                                        mailFolderName(mail.folder),
                                        mail.mailboxUidValidity,
                                        limitAssistantText(parts.displayName, 160),
                                        limitAssistantText(parts.email, 254),
                                        limitAssistantText(mail.subject, 300),
                                        Instant::fromDateTime(mail.date.value_or(QDateTime::currentDateTime())),
                                        excerpt,
                                        attachments};
}

void MailDetailPageState::setContextCoordinator(AssistantContextCoordinator *coordinator)
{
    // Null leaves the present registration in place, and the same coordinator is not registered
    // with twice.
    if (!coordinator || coordinator == m_contextCoordinator)
        return;
    // The former contribution is withdrawn before the new one is made, so this page is not
    // registered in two places.
    m_registration.dispose();
    m_contextCoordinator = coordinator;
    AssistantContextContribution contribution;
    MailDetailPageState *const self = this;
    const Lifetime::Guard alive = m_lifetime.guard();
    // The coordinator keeps these callbacks, so they test the guard before they touch self.
    contribution.currentPage = [self, alive]() {
        return alive ? self->currentPageContext() : std::nullopt;
    };
    contribution.selectedMail = [self, alive]() {
        return alive ? self->selectedMailContext() : std::nullopt;
    };
    m_registration = coordinator->registerContribution(std::move(contribution));
}

} // namespace velmira
