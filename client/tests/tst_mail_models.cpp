#include "models/mail_models.h"

#include <QTest>

using namespace velmira;

class MailModelsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void credentialsFromUserId_data()
    {
        QTest::addColumn<QString>("userId");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("userName");

        QTest::newRow("plain name") << "zhang.san" << "pw" << "zhang.san";
        QTest::newRow("blanks, domain and case kept") << "  Zhang.San@other.example  " << "pw" << "Zhang.San";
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
        QCOMPARE(credentials.email, userName + u'@' + zuviMailDomain());
        QCOMPARE(credentials.password, password);
    }

    void sameAccountNeedsAddressAndPassword()
    {
        const auto a = MailAccessCredentials::fromUserId(QStringLiteral("li"), QStringLiteral("x"));
        QVERIFY(a.isSameAccount(MailAccessCredentials::fromUserId(QStringLiteral(" li@elsewhere "), QStringLiteral("x"))));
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
        const MailMessageSummary seen = row.copyWith();
        QVERIFY(seen.seen);
        MailMessageSummary expected = row;
        expected.seen = true;
        QCOMPARE(seen, expected);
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

        const MailFolderSnapshot more = snapshot.copyWith({unread, read, unread}, 2);
        QCOMPARE(more.messages.size(), 3);
        QCOMPARE(more.currentPage, 2);
        QCOMPARE(more.total, 80);
        QCOMPARE(more.fetchedAt, snapshot.fetchedAt);
        QCOMPARE(more.mailboxUidValidity, std::optional<qint64>(5));
        QCOMPARE(more.unreadCount(), 2);
        QCOMPARE(snapshot.copyWith({read}).currentPage, 1);
    }
};

QTEST_GUILESS_MAIN(MailModelsTest)
#include "tst_mail_models.moc"
