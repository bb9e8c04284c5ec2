/*
 * Tests three helpers for mail in the assistant: shortening text, splitting a sender line into
 * name and address, and handing over one pending mail intent. The two text functions are driven by
 * tables whose rows pin down edge cases. The intent controller is followed through a single
 * sequence of sets and takes while a spy counts its signals, so the order of those steps matters.
 */
#include "mail/models/mail_models.h"
#include "mail/state/mail_assistant_intent_controller.h"

#include <QSignalSpy>
#include <QTest>

using namespace velmira;

class MailAssistantSupportTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void limitAssistantText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("limit");
        QTest::addColumn<QString>("expected");

        QTest::newRow("trimmed and collapsed") << "  课程\t\n通知   明天  " << 100 << "课程 通知 明天";
        // Collapsing first gives "a b c", whose first three units are "a b". Cutting first would
        // leave just the "a" and blanks.
        QTest::newRow("cut after collapsing") << "a    b    c" << 3 << "a b";
        // "ab cd" cut at 3 leaves "ab ", which is not trimmed a second time.
        QTest::newRow("cut may end on the blank") << "ab     cd" << 3 << "ab ";
        QTest::newRow("exact length kept") << "  abc  " << 3 << "abc";
        // U+FEFF counts as white space in ECMAScript but not for QChar::isSpace(), so
        // QString::simplified() would not pass this row.
        QTest::newRow("ECMAScript white space")
            << QStringLiteral("\u3000张三\u00a0\ufeff李四\u2028") << 10 << "张三 李四";
        QTest::newRow("blank text") << " \t\r\n " << 10 << "";
        QTest::newRow("zero limit") << "abc" << 0 << "";
        // The emoji takes two code units, so a limit of 2 keeps "a" and the first half of the
        // pair. The expected value is cut with left() to obtain that lone half.
        QTest::newRow("counts UTF-16 code units") << QStringLiteral("a\U0001F600b") << 2
                                                  << QString(QStringLiteral("a\U0001F600").left(2));
    }
    void limitAssistantText()
    {
        QFETCH(QString, text);
        QFETCH(int, limit);
        QFETCH(QString, expected);
        // The qualifier is needed because the test slot of the same name hides the free function.
        QCOMPARE(velmira::limitAssistantText(text, limit), expected);
    }

    void limitAssistantTextRefusesNegativeLimit()
    {
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, velmira::limitAssistantText(u"abc", -1));
    }

    // The address comes out in lower case. The name is the text that remains once the address is
    // taken out, with blanks trimmed at its ends but quotes and inner blanks kept.
    void assistantSenderParts_data()
    {
        QTest::addColumn<QString>("sender");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("email");

        QTest::newRow("name and address") << "张三 <ZhangSan@Zuvi.EDU.cn>" << "张三" << "zhangsan@zuvi.edu.cn";
        QTest::newRow("quoted name, blanks around")
            << "  \"Li, Si\"   <li.si@zuvi.edu.cn>  " << "\"Li, Si\"" << "li.si@zuvi.edu.cn";
        QTest::newRow("no blank before the bracket, blanks inside") << "Wang< W@zuvi.edu.cn >" << "Wang"
                                                                     << "w@zuvi.edu.cn";
        QTest::newRow("address in brackets only") << "<only@zuvi.edu.cn>" << "" << "only@zuvi.edu.cn";
        QTest::newRow("non-ASCII address in brackets")
            << "教务处 <教务@zuvi.edu.cn>" << "教务处" << "教务@zuvi.edu.cn";
        QTest::newRow("bare address") << "Teacher@Zuvi.edu.cn" << "" << "teacher@zuvi.edu.cn";
        // Taking the address out of the middle leaves the blanks from both its sides, hence two in
        // the name.
        QTest::newRow("address inside text") << "教务处 jwc@zuvi.edu.cn 通知" << "教务处  通知"
                                              << "jwc@zuvi.edu.cn";
        QTest::newRow("first of two addresses") << "a@x.cn, B@y.cn" << ", B@y.cn" << "a@x.cn";
        // Brackets are removed with the address only when they end the text. Here the address is
        // found as in plain text, and the empty "<>" stays in the name.
        QTest::newRow("text after the brackets") << "Wang <w@zuvi.edu.cn> (TA)" << "Wang <> (TA)"
                                                  << "w@zuvi.edu.cn";
        // "." stops at every ECMAScript line terminator, U+2028 included.
        QTest::newRow("line separator in the name")
            << QStringLiteral("Zhang\u2028San <z@zuvi.edu.cn>") << QStringLiteral("Zhang\u2028San <>")
            << "z@zuvi.edu.cn";
        // Without an "@" there is no address, so the whole text counts as the name.
        QTest::newRow("brackets without an address") << "Admin <postmaster>" << "Admin <postmaster>" << "";
        QTest::newRow("name without address") << "  未知发件人 " << "未知发件人" << "";
        QTest::newRow("blank") << QStringLiteral("\u3000 ") << "" << "";
    }
    void assistantSenderParts()
    {
        QFETCH(QString, sender);
        QFETCH(QString, name);
        QFETCH(QString, email);
        const MailSenderParts parts = velmira::assistantSenderParts(sender);
        QCOMPARE(parts.displayName, name);
        QCOMPARE(parts.email, email);
    }

    // Follows one controller through its life. There is a single place for an intent: a set
    // overwrites what was there and signals even for an equal value, whereas a take empties it
    // silently.
    void settingNotifiesEveryTimeAndTakingNever()
    {
        const AssistantMailIntent remove{AssistantMailIntentKind::delete_, MailFolder::inbox, 42, 7,
                                         QStringLiteral("abc")};
        const AssistantMailIntent restore{AssistantMailIntentKind::restore, MailFolder::trash, 9, 3,
                                          QStringLiteral("def")};
        MailAssistantIntentController controller;
        QSignalSpy changed(&controller, &MailAssistantIntentController::changed);

        QCOMPARE(controller.takePendingIntent(), std::nullopt);
        QCOMPARE(changed.count(), 0);

        controller.setPendingIntent(remove);
        controller.setPendingIntent(remove);
        QCOMPARE(changed.count(), 2);
        controller.setPendingIntent(restore);
        QCOMPARE(changed.count(), 3);
        QCOMPARE(controller.pendingIntent(), std::optional(restore));

        QCOMPARE(controller.takePendingIntent(), std::optional(restore));
        QCOMPARE(controller.pendingIntent(), std::nullopt);
        QCOMPARE(controller.takePendingIntent(), std::nullopt);
        QCOMPARE(changed.count(), 3);

        // Setting nothing still signals, although the place was already empty.
        controller.setPendingIntent(std::nullopt);
        QCOMPARE(changed.count(), 4);

        controller.dispose();
        // After dispose() a set no longer signals.
        controller.setPendingIntent(remove);
        QCOMPARE(changed.count(), 4);
    }
};

QTEST_GUILESS_MAIN(MailAssistantSupportTest)
#include "tst_mail_assistant_support.moc"
