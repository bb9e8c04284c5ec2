/*
 * Checks the plain mail value types and helpers without a server: inputs are built in memory,
 * passed through one call, and the result is compared. Credentials derive a user name and address
 * from a typed id, folder helpers map an enum value to its server path and label, and the row and
 * snapshot types are copied and compared. The slots share no state, so their order does not
 * matter. A slot ending in _data feeds its rows to the slot of the same name without the suffix.
 */
#include "mail/models/mail_models.h"

#include <QSet>
#include <QTest>

using namespace velmira;

class MailModelsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void credentialsFromUserId_data()
    {
        // QFETCH finds these columns by name and type, so a renamed or retyped column has to
        // change in the test body as well.
        QTest::addColumn<QString>("userId");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("userName");

        QTest::newRow("plain name") << "zhang.san" << "pw" << "zhang.san";
        // Blanks are trimmed and the text from the at sign on is dropped, which leaves "Zhang.San"
        // with its capitals.
        QTest::newRow("blanks, domain and case kept") << "  Zhang.San@other.example  " << "pw" << "Zhang.San";
        // The cut falls at position 0, so the name is empty and the expected address is just the
        // at sign followed by the domain.
        QTest::newRow("leading at sign") << "@zuvi.edu.cn" << "pw" << "";
        QTest::newRow("cut at the first at sign") << "a@b@c" << "pw" << "a";
        QTest::newRow("password kept with its blanks") << "li" << "  p a s s  " << "li";
    }
    void credentialsFromUserId()
    {
        QFETCH(QString, userId);
        QFETCH(QString, password);
        QFETCH(QString, userName);

        const MailAccessCredentials credentials = MailAccessCredentials::fromUserId(userId, password);
        QCOMPARE(credentials.userName, userName);
        // The address is rebuilt with the fixed domain, so a domain typed by the user, such as
        // other.example, never reaches it.
        QCOMPARE(credentials.email, userName + u'@' + zuviMailDomain());
        QCOMPARE(credentials.password, password);
    }

    void sameAccountNeedsAddressAndPassword()
    {
        const auto a = MailAccessCredentials::fromUserId(QStringLiteral("li"), QStringLiteral("x"));
        // " li@elsewhere " is reduced to "li" first, so both sides carry the same address and
        // password.
        QVERIFY(a.isSameAccount(MailAccessCredentials::fromUserId(QStringLiteral(" li@elsewhere "), QStringLiteral("x"))));
        // One trailing blank makes another password, as passwords are not trimmed.
        QVERIFY(!a.isSameAccount(MailAccessCredentials::fromUserId(QStringLiteral("li"), QStringLiteral("x "))));
        QVERIFY(!a.isSameAccount(MailAccessCredentials::fromUserId(QStringLiteral("LI"), QStringLiteral("x"))));
    }

    void foldersHaveFixedPathsAndLabels()
    {
        const QList<std::tuple<MailFolder, QString, QString>> folders{
            {MailFolder::inbox, QStringLiteral("INBOX"), QStringLiteral("收件箱")},
            {MailFolder::sent, QStringLiteral("Sent Messages"), QStringLiteral("已发送")},
            {MailFolder::drafts, QStringLiteral("Drafts"), QStringLiteral("草稿箱")},
            {MailFolder::trash, QStringLiteral("Deleted Messages"), QStringLiteral("已删除")},
        };
        for (const auto &[folder, path, label] : folders) {
            QCOMPARE(mailboxPath(folder), path);
            QCOMPARE(mailFolderLabel(folder), label);
        }
    }

    void summaryCopyOnlyMarksSeen()
    {
        MailMessageSummary row;
        row.uid = 7;
        row.subject = QStringLiteral("课程通知");
        row.folder = MailFolder::drafts;
        row.mailboxUidValidity = 99;
        // Called without arguments, copyWith() turns seen from false to true; the comparison with
        // expected shows that the other fields were carried over.
        const MailMessageSummary seen = row.copyWith();
        QVERIFY(seen.seen);
        MailMessageSummary expected = row;
        expected.seen = true;
        QCOMPARE(seen, expected);
    }

    // Two rows mean the same mail only when folder, mailbox generation and
    // UID all match; a row without a known UIDVALIDITY is not one with 0.
    void summaryKeyNeedsEveryPart_data()
    {
        // The generation -1: not known.
        QTest::addColumn<bool>("sent");
        QTest::addColumn<qint64>("uid");
        QTest::addColumn<qint64>("validity");
        QTest::addColumn<bool>("same");
        QTest::newRow("the same mail") << false << qint64(7) << qint64(3) << true;
        QTest::newRow("another folder") << true << qint64(7) << qint64(3) << false;
        QTest::newRow("another uid") << false << qint64(8) << qint64(3) << false;
        QTest::newRow("another generation") << false << qint64(7) << qint64(4) << false;
        QTest::newRow("generation unknown") << false << qint64(7) << qint64(-1) << false;
    }
    void summaryKeyNeedsEveryPart()
    {
        QFETCH(bool, sent);
        QFETCH(qint64, uid);
        QFETCH(qint64, validity);
        QFETCH(bool, same);
        MailMessageSummary row;
        row.folder = MailFolder::inbox;
        row.uid = 7;
        row.mailboxUidValidity = 3;
        row.subject = QStringLiteral("甲");
        MailMessageSummary other;
        other.folder = sent ? MailFolder::sent : MailFolder::inbox;
        other.uid = uid;
        // For -1 the field stays as constructed, so this row has no known generation to match the
        // 3 of the first row.
        if (validity >= 0)
            other.mailboxUidValidity = validity;
        // The subjects differ on purpose: the rows must still count as the same mail when the key
        // parts agree.
        other.subject = QStringLiteral("乙");
        QCOMPARE(row.key() == other.key(), same);
        const QSet<MailPartKey> keys{row.key(), other.key()};
        // The set relies on the hash as well as on equality, so equal keys must hash alike to
        // collapse into one entry.
        QCOMPARE(keys.size(), same ? 1 : 2);
        MailPartKey part = row.key();
        // A key also names a part within the mail, so setting partId separates it from the key of
        // the whole mail.
        part.partId = QStringLiteral("2");
        QVERIFY(part != row.key());
    }

    void snapshotCopyKeepsTotalsAndTime()
    {
        MailMessageSummary unread;
        unread.uid = 1;
        MailMessageSummary read = unread;
        read.uid = 2;
        read.seen = true;

        MailFolderSnapshot empty;
        QCOMPARE(empty.unreadCount(), 0);

        MailFolderSnapshot snapshot;
        snapshot.messages = {unread};
        snapshot.fetchedAt = QDateTime(QDate(2026, 9, 1), QTime(8, 0));
        snapshot.total = 80;
        snapshot.currentPage = 1;
        snapshot.mailboxUidValidity = 5;

        // The given list replaces the old one instead of being appended: one row before, three
        // passed in, three afterwards.
        const MailFolderSnapshot more = snapshot.copyWith({unread, read, unread}, 2);
        QCOMPARE(more.messages.size(), 3);
        QCOMPARE(more.currentPage, 2);
        QCOMPARE(more.total, 80);
        QCOMPARE(more.fetchedAt, snapshot.fetchedAt);
        QCOMPARE(more.mailboxUidValidity, std::optional<qint64>(5));
        // Rows are counted one by one without merging duplicates; the same unread row appears
        // twice, which gives 2.
        QCOMPARE(more.unreadCount(), 2);
        // Leaving out the page argument keeps the page of the source, here 1.
        QCOMPARE(snapshot.copyWith({read}).currentPage, 1);
    }
};

QTEST_GUILESS_MAIN(MailModelsTest)
#include "tst_mail_models.moc"
