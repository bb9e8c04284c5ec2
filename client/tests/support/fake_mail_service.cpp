/*
 * Simulates a mail server with one in-memory list per folder. Operations that can be held or made
 * to fail first await gate(), which logs the call, then waits, then throws any queued failure;
 * only after that do they check the folder's UIDVALIDITY and touch the mails. Seen flags live
 * apart from the mails, by folder and uid. Deleting and restoring take a mail out of one folder
 * and pass it to add() for the other, so it gets a new uid there.
 */
#include "support/fake_mail_service.h"

namespace velmira::test {

namespace {

QString uidList(const QList<qint64> &uids)
{
    QStringList parts;
    for (qint64 uid : uids)
        parts << QString::number(uid);
    return parts.join(u',');
}

// Whitespace is collapsed before measuring. A flat text of 88 characters stays whole; one of 100
// becomes its first 88 plus "...".
QString previewOf(const QString &text)
{
    const QString flat = text.simplified();
    return flat.size() > 88 ? flat.left(88) + QStringLiteral("...") : flat;
}

} // namespace

// Creates all four folders up front, because the const methods use at(), which throws for a
// missing one. Basing each UIDVALIDITY on the folder's enum value makes a value taken from the
// wrong folder fail checkValidity().
FakeMailService::FakeMailService()
{
    for (MailFolder folder : {MailFolder::inbox, MailFolder::sent, MailFolder::drafts, MailFolder::trash})
        m_folders[folder].uidValidity = 100 + int(folder);
}

// Overwrites the mail's uid, folder and UIDVALIDITY, whatever the caller set. It also creates the
// seen entry that summaryOf() relies on, so mails should enter a folder through here.
qint64 FakeMailService::add(MailFolder folder, MailMessageDetail mail, bool seen)
{
    Folder &f = m_folders[folder];
    mail.uid = f.nextUid++;
    mail.folder = folder;
    mail.mailboxUidValidity = f.uidValidity;
    // Default dates rise by a minute per uid, so uid 5 gets 08:05. A moved mail already has a date
    // and keeps it.
    if (!mail.date)
        mail.date = QDateTime(QDate(2026, 3, 1), QTime(8, 0)).addSecs(60 * mail.uid);
    f.mails.append(mail);
    m_seen[folder][mail.uid] = seen;
    return mail.uid;
}

void FakeMailService::fill(MailFolder folder, int count, const QString &prefix)
{
    for (int i = 1; i <= count; ++i) {
        MailMessageDetail mail;
        mail.subject = prefix + u' ' + QString::number(i);
        mail.sender = QStringLiteral("王老师 <t%1@zuvi.edu.cn>").arg(i);
        mail.to = QStringLiteral("alice@mail.zuvi.edu.cn");
        mail.text = QStringLiteral("正文 %1").arg(i);
        mail.messageId = QStringLiteral("<m%1-%2@zuvi.edu.cn>").arg(int(folder)).arg(i);
        // Each third mail is seen: with a count of 7 these are numbers 3 and 6.
        add(folder, mail, i % 3 == 0);
    }
}

QList<qint64> FakeMailService::uids(MailFolder folder) const
{
    QList<qint64> list;
    for (const MailMessageDetail &mail : m_folders.at(folder).mails)
        list.append(mail.uid);
    return list;
}

void FakeMailService::releaseOldest()
{
    if (m_held.isEmpty())
        return;
    // The gate leaves the list before it is set, so whatever runs on setValue() already sees the
    // list without it.
    AsyncOutcome<void> gate = m_held.takeFirst();
    gate.setValue();
}

void FakeMailService::releaseAll()
{
    // Checks the list anew each time, so operations that become held during the release are let go
    // too.
    while (!m_held.isEmpty())
        releaseOldest();
}

// Errors queue up behind earlier ones for the same operation and are thrown in that order, one per
// call.
void FakeMailService::failNext(const QString &operation, MailServiceException error, int times)
{
    for (int i = 0; i < times; ++i)
        m_failures[operation].append(error);
}

// The references stay valid while this waits because callers await it in the same expression that
// builds the strings.
QCoro::Task<> FakeMailService::gate(const QString &operation, const QString &call)
{
    // Logged before waiting or failing, so held and failed calls appear in the list as well.
    calls << call;
    if (holdOperations.contains(operation)) {
        AsyncOutcome<void> held;
        m_held.append(held);
        co_await held;
    }
    // Looked up after the wait, so a failure queued while the operation is held still hits it.
    if (!m_failures.value(operation).isEmpty()) {
        const MailServiceException error = m_failures[operation].takeFirst();
        throw error;
    }
}

// A missing value and an outdated one both throw, with different messages.
void FakeMailService::checkValidity(MailFolder folder, std::optional<qint64> expected) const
{
    if (!expected)
        throw MailServiceException(mailFolderLabel(folder) + QStringLiteral("身份不可用，请刷新后重试。"));
    if (*expected != m_folders.at(folder).uidValidity)
        throw MailServiceException(mailFolderLabel(folder) + QStringLiteral("已更新，请刷新后重试。"));
}

// The pointer leads into the folder's list and is valid only until that list changes.
MailMessageDetail *FakeMailService::find(MailFolder folder, qint64 uid)
{
    for (MailMessageDetail &mail : m_folders[folder].mails) {
        if (mail.uid == uid)
            return &mail;
    }
    return nullptr;
}

MailMessageSummary FakeMailService::summaryOf(const MailMessageDetail &mail) const
{
    MailMessageSummary row;
    row.uid = mail.uid;
    row.subject = mail.subject.trimmed().isEmpty() ? QStringLiteral("(无主题)") : mail.subject.trimmed();
    row.sender = mail.sender;
    row.preview = previewOf(mail.text);
    row.hasHtml = mail.html.has_value();
    row.date = mail.date;
    // at() needs an entry for the folder, which add() makes; a uid without a flag reads as unseen.
    row.seen = m_seen.at(mail.folder).value(mail.uid);
    row.hasAttachments = !mail.attachments.isEmpty();
    row.folder = mail.folder;
    // Taken from the folder, not the mail, so rows show the new value after a test changes the
    // folder's UIDVALIDITY.
    row.mailboxUidValidity = m_folders.at(mail.folder).uidValidity;
    return row;
}

QCoro::Task<MailFolderSnapshot> FakeMailService::fetchFolder(const MailAccessCredentials &credentials,
                                                            MailFolder folder, qint64 page,
                                                            std::optional<qint64> expected, qint64 pageSize,
                                                            std::shared_ptr<MailCancellation>)
{
    co_await gate(QStringLiteral("fetchFolder"), QStringLiteral("fetchFolder %1 page=%2 size=%3")
                                                     .arg(mailboxPath(folder))
                                                     .arg(page)
                                                     .arg(pageSize));
    // The first page may be fetched without a UIDVALIDITY, since its answer is where a caller gets
    // one. Later pages must bring it, so that pages of different mailbox states are not mixed.
    if (page > 1 || expected)
        checkValidity(folder, expected);
    const Folder &f = m_folders[folder];
    MailFolderSnapshot snapshot;
    snapshot.email = credentials.email;
    snapshot.folder = folder;
    snapshot.total = f.mails.size();
    snapshot.currentPage = page;
    snapshot.pageSize = pageSize;
    snapshot.mailboxUidValidity = f.uidValidity;
    snapshot.fetchedAt = QDateTime(QDate(2026, 3, 10), QTime(9, 30));
    // Newest first: position 0 is the newest mail.
    const qint64 first = (page - 1) * pageSize;
    // Mails are stored oldest first, so positions count back from the end. With 45 mails, page 2
    // of size 20 covers positions 20 to 39, which are indexes 24 down to 5.
    for (qint64 i = first; i < first + pageSize && i < f.mails.size(); ++i)
        snapshot.messages.append(summaryOf(f.mails[f.mails.size() - 1 - i]));
    co_return snapshot;
}

QCoro::Task<QList<MailMessageSummary>> FakeMailService::searchFolder(const MailAccessCredentials &,
                                                                    MailFolder folder, const QString &query,
                                                                    MailSearchScope scope)
{
    const QString needle = query.trimmed().toLower();
    // A blank query returns before the gate: it is not logged and cannot be held or made to fail.
    if (needle.isEmpty())
        co_return {};
    co_await gate(QStringLiteral("searchFolder"),
                  QStringLiteral("searchFolder %1 %2 scope=%3").arg(mailboxPath(folder), needle).arg(int(scope)));
    QList<MailMessageSummary> found;
    const Folder &f = m_folders[folder];
    for (qsizetype i = f.mails.size() - 1; i >= 0; --i) {
        const MailMessageDetail &mail = f.mails[i];
        const bool subject = mail.subject.toLower().contains(needle);
        const bool from = mail.sender.toLower().contains(needle);
        const bool to = mail.to.toLower().contains(needle);
        // Any scope other than the three named ones matches subject, sender or recipient. The
        // mail's text is not searched.
        const bool hit = scope == MailSearchScope::subject ? subject
            : scope == MailSearchScope::from               ? from
            : scope == MailSearchScope::to                 ? to
                                                           : subject || from || to;
        if (hit)
            found.append(summaryOf(mail));
    }
    co_return found;
}

QCoro::Task<MailMessageDetail> FakeMailService::readMessage(const MailAccessCredentials &,
                                                           std::optional<qint64> expected, MailFolder folder,
                                                           qint64 uid, bool markAsSeen,
                                                           std::shared_ptr<MailCancellation>)
{
    co_await gate(QStringLiteral("readMessage"),
                  QStringLiteral("readMessage %1 uid=%2").arg(mailboxPath(folder)).arg(uid));
    checkValidity(folder, expected);
    MailMessageDetail *mail = find(folder, uid);
    if (!mail)
        throw MailServiceException(QStringLiteral("未找到这封邮件，请先刷新后重试。"));
    // Reached only when the mail exists, so a failed read marks nothing.
    if (markAsSeen)
        m_seen[folder][uid] = true;
    // A copy: QCoro moves from a non-const lvalue that is co_returned.
    co_return MailMessageDetail(*mail);
}

QCoro::Task<QByteArray> FakeMailService::downloadAttachment(const MailAccessCredentials &,
                                                           std::optional<qint64> expected, MailFolder folder,
                                                           const QString &partFetchId, qint64 uid,
                                                           std::shared_ptr<MailCancellation>)
{
    co_await gate(QStringLiteral("downloadAttachment"),
                  QStringLiteral("downloadAttachment %1 uid=%2 part=%3").arg(mailboxPath(folder)).arg(uid).arg(partFetchId));
    checkValidity(folder, expected);
    // Part "2" of mail 7 is looked up as "7/2". The folder is not in the key, so equal uids in two
    // folders share their entries.
    const QString key = QString::number(uid) + u'/' + partFetchId;
    if (!attachmentBytes.contains(key))
        throw MailServiceException(QStringLiteral("未找到该附件。"));
    co_return attachmentBytes.value(key);
}

QCoro::Task<> FakeMailService::markMessagesSeen(const MailAccessCredentials &, std::optional<qint64> expected,
                                               MailFolder folder, const QList<qint64> &uids)
{
    co_await gate(QStringLiteral("markMessagesSeen"),
                  QStringLiteral("markMessagesSeen %1 %2").arg(mailboxPath(folder), uidList(uids)));
    // An empty list is still logged and can fail at the gate, but skips the UIDVALIDITY check.
    // deleteMessages() and restoreMessages() return before the gate instead.
    if (uids.isEmpty())
        co_return;
    checkValidity(folder, expected);
    for (qint64 uid : uids)
        m_seen[folder][uid] = true;
}

QCoro::Task<> FakeMailService::deleteMessages(const MailAccessCredentials &, std::optional<qint64> expected,
                                             MailFolder folder, const QList<qint64> &uids)
{
    if (uids.isEmpty())
        co_return;
    co_await gate(QStringLiteral("deleteMessages"),
                  QStringLiteral("deleteMessages %1 %2").arg(mailboxPath(folder), uidList(uids)));
    checkValidity(folder, expected);
    Folder &f = m_folders[folder];
    for (qint64 uid : uids) {
        // Uids that are not in the folder are skipped silently. The break is needed because
        // takeAt() shifts the indexes behind the removed mail.
        for (qsizetype i = 0; i < f.mails.size(); ++i) {
            if (f.mails[i].uid != uid)
                continue;
            MailMessageDetail mail = f.mails.takeAt(i);
            // Deleting from the trash is final. From another folder the mail moves with its seen
            // flag, and its origin is kept under the new trash uid: inbox mail 3 that becomes
            // trash mail 1 is remembered as 1.
            if (folder != MailFolder::trash) {
                const bool seen = m_seen[folder].value(uid);
                const qint64 moved = add(MailFolder::trash, mail, seen);
                m_origin[moved] = folder;
            }
            break;
        }
    }
}

QCoro::Task<> FakeMailService::restoreMessages(const MailAccessCredentials &, std::optional<qint64> expected,
                                              const QList<qint64> &uids, const QString &userEmail)
{
    if (uids.isEmpty())
        co_return;
    co_await gate(QStringLiteral("restoreMessages"),
                  QStringLiteral("restoreMessages %1 for=%2").arg(uidList(uids), userEmail));
    checkValidity(MailFolder::trash, expected);
    Folder &trash = m_folders[MailFolder::trash];
    for (qint64 uid : uids) {
        for (qsizetype i = 0; i < trash.mails.size(); ++i) {
            if (trash.mails[i].uid != uid)
                continue;
            const MailMessageDetail mail = trash.mails.takeAt(i);
            // A mail put straight into the trash has no recorded origin and goes to the inbox.
            add(m_origin.count(uid) ? m_origin[uid] : MailFolder::inbox, mail, m_seen[MailFolder::trash].value(uid));
            break;
        }
    }
}

QCoro::Task<std::optional<MailDraftIdentity>> FakeMailService::saveDraft(const MailComposeData &compose,
                                                                        const MailAccessCredentials &,
                                                                        std::optional<qint64> existingUid,
                                                                        std::optional<qint64> existingValidity)
{
    co_await gate(QStringLiteral("saveDraft"),
                  QStringLiteral("saveDraft replace=%1 subject=%2")
                      .arg(existingUid ? QString::number(*existingUid) : QStringLiteral("none"), compose.subject));
    Folder &drafts = m_folders[MailFolder::drafts];
    bool savedAsNew = false;
    if (existingUid) {
        if (!existingValidity)
            throw MailServiceException(QStringLiteral("草稿箱身份不可用，请刷新草稿箱后重试。"));
        // With an outdated UIDVALIDITY the uid may mean another mail, so nothing is removed and
        // the draft is stored beside the old ones, reported as saved anew.
        savedAsNew = *existingValidity != drafts.uidValidity;
        if (!savedAsNew)
            drafts.mails.removeIf([&](const MailMessageDetail &mail) { return mail.uid == *existingUid; });
    }
    MailMessageDetail mail;
    mail.subject = compose.subject;
    mail.to = compose.to;
    mail.cc = compose.cc;
    mail.text = compose.text;
    const qint64 uid = add(MailFolder::drafts, mail, true);
    // The draft is already stored at this point; only the answer lacks its identity.
    if (draftsWithoutIdentity)
        co_return std::nullopt;
    co_return MailDraftIdentity{uid, drafts.uidValidity, savedAsNew};
}

QCoro::Task<MailSendOutcome> FakeMailService::sendEmail(const MailComposeData &compose, const MailAccessCredentials &)
{
    co_await gate(QStringLiteral("sendEmail"), QStringLiteral("sendEmail to=%1").arg(compose.to));
    // Reached only when the gate lets the call pass, so a failed send shows in calls but not here.
    // No copy is put into the sent folder; sentCopyStored is just reported.
    sent.append(compose);
    co_return MailSendOutcome{sentCopyStored};
}

// Does not pass through the gate, so unlike stopInboxMonitoring() it cannot be held or made to
// fail.
QCoro::Task<> FakeMailService::startInboxMonitoring(const MailAccessCredentials &)
{
    calls << QStringLiteral("startInboxMonitoring");
    co_return;
}

QCoro::Task<> FakeMailService::stopInboxMonitoring()
{
    co_await gate(QStringLiteral("stopInboxMonitoring"), QStringLiteral("stopInboxMonitoring"));
}

// Only counts and logs: held operations stay held and the folders keep their mails.
QCoro::Task<> FakeMailService::close()
{
    ++closeCount;
    calls << QStringLiteral("close");
    co_return;
}

} // namespace velmira::test
