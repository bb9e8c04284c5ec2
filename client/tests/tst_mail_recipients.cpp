/*
 * Checks how a typed query is scored against campus directory names and addresses, and in what
 * order mail recipient suggestions come out. Two fixture offices pass through
 * organizationSuggestions into one list, which rank then orders for a query, with the server's
 * teachers handed in separately. Scores act as distances, so 0 is the best match and larger
 * numbers come later. Comparing whole address lists pins order, filtering and the removal of
 * repeated addresses together.
 */
#include "campus/models/directory_search.h"
#include "mail/models/mail_recipient_rules.h"

#include <QTest>

using namespace velmira;
using namespace velmira::mailrecipients;

namespace {

QStringList emailsOf(const QList<MailRecipientSuggestion> &list)
{
    QStringList emails;
    for (const MailRecipientSuggestion &s : list)
        emails << s.email;
    return emails;
}

// The teacher repeats the office's address, so ranking has to settle on one owner for it. The
// second office address has no @ and must not be offered.
CampusDirectoryOrganization registry()
{
    CampusDirectoryOrganization org;
    org.chineseName = QStringLiteral("教务处");
    org.englishName = QStringLiteral("Academic Registry");
    org.shortName = QStringLiteral("AR");
    org.emails = {QStringLiteral("ar@zuvi.edu.cn"), QStringLiteral("not-an-address")};
    org.contacts = {{QStringLiteral("王小明"), QStringLiteral("Wang Xiaoming"), QStringLiteral("A201"), {},
                     {QStringLiteral("xm.wang@zuvi.edu.cn")}, {QStringLiteral("选课")}}};
    OfficialTeacherProfile teacher;
    teacher.name = QStringLiteral("张三");
    teacher.email = QStringLiteral("ar@zuvi.edu.cn"); // shares the office's mailbox
    teacher.title = QStringLiteral("教授");
    org.staff = {teacher};
    return org;
}

// Only the first office address is usable: the others have an empty local part, two @ signs, and a
// domain without a dot.
CampusDirectoryOrganization library()
{
    CampusDirectoryOrganization org;
    org.chineseName = QStringLiteral("图书馆");
    org.englishName = QStringLiteral("Library");
    org.emails = {QStringLiteral("library@zuvi.edu.cn"), QStringLiteral("@zuvi.edu.cn"),
                  QStringLiteral("a@b@zuvi.edu.cn"), QStringLiteral("x@cn")};
    org.contacts = {{QStringLiteral("李华"), QString(), QString(), {}, {QStringLiteral("li-hua@zuvi.edu.cn")}, {}}};
    return org;
}

} // namespace

class MailRecipientsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void directoryScores_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QStringList>("values");
        QTest::addColumn<int>("score");
        const QStringList wang{QStringLiteral("王小明")};
        QTest::newRow("blank") << "  " << QStringList() << QStringList() << 0;
        QTest::newRow("initials") << "wxm" << wang << QStringList() << 0;
        // The query lacks only the final g of wangxiaoming; an unfinished name costs 4 where the
        // whole one costs 0.
        QTest::newRow("prefix of full pinyin") << "wangxiaomin" << wang << QStringList() << 4;
        QTest::newRow("rotation") << "xiaomingwang" << wang << QStringList() << 0;
        QTest::newRow("traditional") << "王曉明" << wang << QStringList() << 0;
        // One letter separates wm from wu, yet the result is 1000, no match: a query this short
        // gets no tolerance for typing errors.
        QTest::newRow("two letters no edit") << "wm" << QStringList{QStringLiteral("wu")} << QStringList() << 1000;
        // Swapping the last letters of zhangsan changes two positions, which is one edit too many.
        // The query zhangsab below changes a single position and scores 16.
        QTest::newRow("two substitutions") << "zhangsna" << QStringList{QStringLiteral("张三")} << QStringList() << 1000;
        QTest::newRow("prefix") << "zhangsa" << QStringList{QStringLiteral("张三")} << QStringList() << 4;
        QTest::newRow("one edit") << "zhangsab" << QStringList{QStringLiteral("张三")} << QStringList() << 16;
        // The domains differ and the score is still 0, because the part before the @ is enough.
        QTest::newRow("e-mail local part") << "xm.wang@other.cn" << QStringList()
                                           << QStringList{QStringLiteral("xm.wang@zuvi.edu.cn")} << 0;
        QTest::newRow("honorific dropped") << "Prof. Li Hua" << QStringList{QStringLiteral("Hua Li")} << QStringList() << 0;
        QTest::newRow("umlaut as v") << "lv" << QStringList{QStringLiteral("吕")} << QStringList() << 0;
    }
    void directoryScores()
    {
        QFETCH(QString, query);
        QFETCH(QStringList, names);
        QFETCH(QStringList, values);
        QFETCH(int, score);
        QCOMPARE(DirectorySearch::score(query, names, values), score);
    }

    // The expected order of the persons, 张三, 李华, 王小明, follows the code points U+5F20, U+674E,
    // U+738B; sorting by pinyin would put 张三 last.
    void emptyQueryListsOfficesFirst()
    {
        const auto directory = organizationSuggestions({registry(), library()});
        const auto ranked = rank(QString(), directory, {});
        // Offices (2) by name, then persons (4) by name; the shared mailbox
        // is offered once, as the teacher's; malformed addresses never.
        QCOMPARE(emailsOf(ranked), (QStringList{"library@zuvi.edu.cn", "ar@zuvi.edu.cn", "li-hua@zuvi.edu.cn",
                                                "xm.wang@zuvi.edu.cn"}));
        // A failed QCOMPARE returns from the test function, so these indexes are reached only when
        // the list has the four expected entries.
        QCOMPARE(ranked[1].kind, MailRecipientKind::person);
        QCOMPARE(ranked[1].name, QStringLiteral("张三"));
        QCOMPARE(ranked[1].detail, QStringLiteral("教授"));
        QCOMPARE(ranked[3].detail, QStringLiteral("教务处 · A201"));
    }

    void rankingAgainstAQuery()
    {
        const auto directory = organizationSuggestions({registry(), library()});
        // A local part (1) beats a name (4); separators are ignored.
        QCOMPARE(emailsOf(rank(QStringLiteral("library"), directory, {})).first(), QStringLiteral("library@zuvi.edu.cn"));
        QCOMPARE(emailsOf(rank(QStringLiteral("li hua"), directory, {})).first(), QStringLiteral("li-hua@zuvi.edu.cn"));
        // The whole list is compared here, not just its head: entries that do not match the query
        // are left out.
        QCOMPARE(emailsOf(rank(QStringLiteral("wxm"), directory, {})), QStringList{QStringLiteral("xm.wang@zuvi.edu.cn")});
        // The server's teachers come after every match, unfiltered.
        OfficialTeacherProfile stranger;
        stranger.name = QStringLiteral("赵六");
        stranger.email = QStringLiteral("zhao@zuvi.edu.cn");
        const auto ranked = rank(QStringLiteral("图书"), directory, {stranger});
        // The library by its name (6); its contact through the syllable "shu"
        // of the library's name (10); the registry's people because "shu" is
        // one letter from "chu" of 教务处 (26); the stranger last (100).
        QCOMPARE(emailsOf(ranked), (QStringList{"library@zuvi.edu.cn", "li-hua@zuvi.edu.cn", "ar@zuvi.edu.cn",
                                                "xm.wang@zuvi.edu.cn", "zhao@zuvi.edu.cn"}));
        QCOMPARE(score(ranked.last(), normalize(QStringLiteral("图书"))), 100);

        // The 30 addresses are all different, so the drop to 18 comes from the cap on the list and
        // not from merging duplicates.
        QList<MailRecipientSuggestion> many;
        for (int i = 0; i < 30; ++i)
            many.append({QStringLiteral("p%1@zuvi.edu.cn").arg(i), QStringLiteral("P%1").arg(i), {},
                         MailRecipientKind::person, {}, {}});
        QCOMPARE(rank(QString(), many, {}).size(), 18);
    }
};

// The .moc include has to follow, since the Q_OBJECT class is defined in a .cpp file and its
// meta-object code must be compiled with it.
QTEST_GUILESS_MAIN(MailRecipientsTest)
#include "tst_mail_recipients.moc"
