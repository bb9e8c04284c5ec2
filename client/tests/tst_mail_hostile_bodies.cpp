// Mails whose HTML a sender shaped against its readers, stored in Dovecot and
// opened through the mail service as the mail tab opens them: on the
// service's worker thread, whole or part by part.
#include "mail/services/mail_service_io.h"
#include "support/async_test.h"
#include "support/mail_peers.h"
#include "support/process_status.h"

#include <QFile>
#include <QTest>

#include <memory>

using namespace velmira;
using namespace velmira::test;

namespace {

QByteArray htmlMail(const QByteArray &subject, const QByteArray &html)
{
    return "From: Sender <s@example.test>\r\nTo: alice@zuvi.edu.cn\r\nSubject: " + subject
        + "\r\nMIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n"
          "Content-Transfer-Encoding: 8bit\r\n\r\n"
        + html + "\r\n";
}

} // namespace

class MailHostileBodiesTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<DovecotPeer> m_dovecot;
    std::shared_ptr<IoMailService> m_service;

    MailMessageDetail open(qint64 uid)
    {
        const auto v = awaitTask(m_service->fetchFolder(aliceMailCredentials(), MailFolder::inbox, 1)).mailboxUidValidity;
        return awaitTask(m_service->readMessage(aliceMailCredentials(), v, MailFolder::inbox, uid, /*markAsSeen=*/false));
    }

private Q_SLOTS:
    void init()
    {
        m_dovecot = std::make_unique<DovecotPeer>(trustedMailTestAuthority());
        MailServerSettings settings = imapSettingsFor(m_dovecot->port());
        m_service = std::make_shared<IoMailService>(settings);
    }

    void cleanup()
    {
        if (m_service)
            awaitTask(m_service->close());
        m_service.reset();
        m_dovecot.reset();
    }

    // Nesting tens of thousands deep, in mails of a few hundred KB: opening
    // them neither overflows the worker's stack nor loses their text.
    void deeplyNestedMailsOpen_data()
    {
        QTest::addColumn<QByteArray>("html");
        QTest::newRow("40,000 closed div")
            << QByteArray("<div>").repeated(40000) + "深处的正文" + QByteArray("</div>").repeated(40000);
        QTest::newRow("15,000 span")
            << QByteArray("<span>").repeated(15000) + "深处的正文" + QByteArray("</span>").repeated(15000);
    }
    void deeplyNestedMailsOpen()
    {
        QFETCH(QByteArray, html);
        m_dovecot->save(aliceMailAddress(), QStringLiteral("INBOX"), htmlMail("nested", html));
        const MailMessageDetail detail = open(1);
        QCOMPARE(detail.text, QStringLiteral("深处的正文"));
        QVERIFY(detail.html.has_value());
        QVERIFY(detail.html->contains(QStringLiteral("深处的正文")));
    }

    // A mail whose script hides behind a vertical tab, with an element of
    // 6,500 distinct attributes, read from the server as the mail tab and
    // the radar read it: nothing live in its document, and the element
    // keeps only its share of attributes.
    void verticalTabAndManyAttributesComeOutInert()
    {
        QByteArray attributes;
        for (int i = 0; i < 6500; ++i)
            attributes += " a" + QByteArray::number(i) + "=\"\"";
        m_dovecot->save(aliceMailAddress(), QStringLiteral("INBOX"),
                        htmlMail("vt", "<div id=\"many\"" + attributes + ">正文</div><script\vx>alert(1)</script>"
                                       "<form\vx><input type=password></form>"));
        const MailMessageDetail detail = open(1);
        QVERIFY(detail.html.has_value());
        QVERIFY(!detail.html->contains(QStringLiteral("<script"), Qt::CaseInsensitive));
        QVERIFY(!detail.html->contains(QStringLiteral("alert")));
        QVERIFY(!detail.html->contains(QStringLiteral("password")));
        QVERIFY(detail.html->contains(QStringLiteral("正文")));
        QVERIFY(detail.html->contains(QStringLiteral(" a126=\"\"")));
        QVERIFY(!detail.html->contains(QStringLiteral(" a127=\"\""))); // with the id, 128
    }

    // 13,080 unclosed div fill a 64 KiB mail: reading it stays within a few
    // MiB, where the parser's list of errors used to take over a gigabyte.
    void unclosedMarkupStaysSmall()
    {
        m_dovecot->save(aliceMailAddress(), QStringLiteral("INBOX"),
                        htmlMail("unclosed", QByteArray("<div>").repeated(13080) + "末尾"));
        const auto v = awaitTask(m_service->fetchFolder(aliceMailCredentials(), MailFolder::inbox, 1)).mailboxUidValidity;
        QFile clear(QStringLiteral("/proc/self/clear_refs"));
        if (!clear.open(QIODevice::WriteOnly) || clear.write("5") != 1)
            QSKIP("the peak of the resident set cannot be reset here");
        clear.close();
        const qint64 before = processMemoryKib("VmRSS");
        const MailMessageDetail detail =
            awaitTask(m_service->readMessage(aliceMailCredentials(), v, MailFolder::inbox, 1, /*markAsSeen=*/false));
        const qint64 grown = processMemoryKib("VmHWM") - before;
        QCOMPARE(detail.text, QStringLiteral("末尾"));
        QVERIFY2(grown < 64 * 1024, qPrintable(QStringLiteral("%1 KiB").arg(grown)));
    }
};

QTEST_GUILESS_MAIN(MailHostileBodiesTest)
#include "tst_mail_hostile_bodies.moc"
