#pragma once

#include "core/async_outcome.h"
#include "mail/services/mail_service.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>

namespace velmira::test {

// A mailbox in memory that answers like the mail service's contract says:
// newest-first pages counted from the newest mail, UIDVALIDITY checks,
// deletes moving to the trash, restores to the folder of origin, drafts
// appended with fresh UIDs. Tests can hold operations back to answer them
// late, and make the next operations fail.
class FakeMailService final : public MailService {
public:
    struct Folder {
        qint64 uidValidity = 1;
        qint64 nextUid = 1;
        // Oldest first, as the mailbox holds them.
        QList<MailMessageDetail> mails;
    };

    FakeMailService();

    // Adds a mail to a folder (newest so far) and returns its uid.
    qint64 add(MailFolder folder, MailMessageDetail mail, bool seen = false);
    // Adds `count` mails with subjects "<prefix> 1" … (oldest first).
    void fill(MailFolder folder, int count, const QString &prefix = QStringLiteral("邮件"));
    Folder &folder(MailFolder folder) { return m_folders[folder]; }
    QList<qint64> uids(MailFolder folder) const;

    // Every call as "name folder args", in call order.
    QStringList calls;
    // Operations whose name is listed wait until release() (in call order).
    QStringList holdOperations;
    int heldCount() const { return int(m_held.size()); }
    // Lets the oldest held operation go on.
    void releaseOldest();
    void releaseAll();
    // The next operations with this name fail with the given error.
    void failNext(const QString &operation, MailServiceException error, int times = 1);

    QList<MailComposeData> sent;
    bool sentCopyStored = true;
    int closeCount = 0;

    QCoro::Task<MailFolderSnapshot> fetchFolder(const MailAccessCredentials &credentials, MailFolder folder,
                                                qint64 page, std::optional<qint64> expectedMailboxUidValidity,
                                                qint64 pageSize, std::shared_ptr<MailCancellation> cancellation) override;
    QCoro::Task<QList<MailMessageSummary>> searchFolder(const MailAccessCredentials &credentials, MailFolder folder,
                                                        const QString &query, MailSearchScope scope) override;
    QCoro::Task<MailMessageDetail> readMessage(const MailAccessCredentials &credentials,
                                               std::optional<qint64> expectedMailboxUidValidity, MailFolder folder,
                                               qint64 uid, bool markAsSeen,
                                               std::shared_ptr<MailCancellation> cancellation = {}) override;
    QCoro::Task<QByteArray> downloadAttachment(const MailAccessCredentials &credentials,
                                               std::optional<qint64> expectedMailboxUidValidity, MailFolder folder,
                                               const QString &partFetchId, qint64 uid,
                                               std::shared_ptr<MailCancellation> cancellation) override;
    QCoro::Task<> markMessagesSeen(const MailAccessCredentials &credentials,
                                   std::optional<qint64> expectedMailboxUidValidity, MailFolder folder,
                                   const QList<qint64> &uids) override;
    QCoro::Task<> deleteMessages(const MailAccessCredentials &credentials,
                                 std::optional<qint64> expectedMailboxUidValidity, MailFolder folder,
                                 const QList<qint64> &uids) override;
    QCoro::Task<> restoreMessages(const MailAccessCredentials &credentials,
                                  std::optional<qint64> expectedMailboxUidValidity, const QList<qint64> &uids,
                                  const QString &userEmail) override;
    QCoro::Task<std::optional<MailDraftIdentity>> saveDraft(const MailComposeData &compose,
                                                            const MailAccessCredentials &credentials,
                                                            std::optional<qint64> existingDraftUid,
                                                            std::optional<qint64> existingDraftUidValidity) override;
    QCoro::Task<MailSendOutcome> sendEmail(const MailComposeData &compose,
                                           const MailAccessCredentials &credentials) override;
    QCoro::Task<> startInboxMonitoring(const MailAccessCredentials &credentials) override;
    QCoro::Task<> stopInboxMonitoring() override;
    MailInboxChanges &inboxChanges() override { return m_changes; }
    QCoro::Task<> close() override;

    // Attachment bytes by "uid/part".
    QMap<QString, QByteArray> attachmentBytes;
    // saveDraft answers without an identity.
    bool draftsWithoutIdentity = false;

private:
    QCoro::Task<> gate(const QString &operation, const QString &call);
    void checkValidity(MailFolder folder, std::optional<qint64> expected) const;
    MailMessageDetail *find(MailFolder folder, qint64 uid);
    MailMessageSummary summaryOf(const MailMessageDetail &mail) const;

    std::map<MailFolder, Folder> m_folders;
    std::map<MailFolder, QMap<qint64, bool>> m_seen;
    std::map<qint64, MailFolder> m_origin;
    QList<AsyncOutcome<void>> m_held;
    QMap<QString, QList<MailServiceException>> m_failures;
    MailInboxChanges m_changes;
};

} // namespace velmira::test
