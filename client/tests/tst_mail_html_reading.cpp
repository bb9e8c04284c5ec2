// HTML mails stored in Dovecot (links, a long table, a large inline picture),
// opened from the mail tab over the real mail engine and shown in the real
// mail view under an X server, with a name
// server of the test's own beside it (tests/isolated_resolver_test.sh gives
// the process a resolver configuration that names only that listener).
#ifndef Q_MOC_RUN
#include "support/async_test.h"
#include "support/mail_peers.h"
#include "support/mail_screen_scene.h"
#include "support/mail_web_test.h"
#include "support/qml_scene.h"
#endif
#include "mail/pages/mail_detail_page.h"
#include "mail/pages/mail_screens.h"
#include "mail/services/mail_service_io.h"
#include "mail/widgets/native_html_mail_view.h"
#include "widgets/root_navigator.h"

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QHostAddress>
#include <QImage>
#include <QRandomGenerator>
#include <QUdpSocket>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

Q_IMPORT_QML_PLUGIN(Velmira_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_ShellCorePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_AssistantScopesPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_MailPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_MailWebPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_MotionPlugin)

using namespace velmira;
using namespace velmira::test;

namespace {

// A name server on the loopback address the resolver configuration names:
// it records every name asked and answers that none exists.
class DnsListener {
public:
    DnsListener()
    {
        const QHostAddress address(QString::fromLocal8Bit(qgetenv("VELMIRA_TEST_DNS_ADDRESS")));
        m_bound = !address.isNull() && m_socket.bind(address, 53);
        QObject::connect(&m_socket, &QUdpSocket::readyRead, &m_socket, [this] { readQueries(); });
    }
    bool bound() const { return m_bound; }
    const QStringList &names() const { return m_names; }
    void clear() { m_names.clear(); }

private:
    void readQueries()
    {
        while (m_socket.hasPendingDatagrams()) {
            QHostAddress from;
            quint16 port = 0;
            QByteArray query(int(m_socket.pendingDatagramSize()), '\0');
            query.resize(int(m_socket.readDatagram(query.data(), query.size(), &from, &port)));
            if (query.size() < 12)
                continue;
            QStringList labels;
            qsizetype at = 12;
            while (at < query.size() && quint8(query.at(at)) != 0 && quint8(query.at(at)) < 64) {
                const int length = quint8(query.at(at));
                labels << QString::fromLatin1(query.mid(at + 1, length));
                at += 1 + length;
            }
            m_names << labels.join(u'.').toLower();
            // The question back, marked as an answer: no such name.
            QByteArray answer = query.left(std::min(query.size(), at + 5));
            answer[2] = char(0x81);
            answer[3] = char(0x83);
            for (int i = 6; i < 12; ++i)
                answer[i] = 0;
            m_socket.writeDatagram(answer, from, port);
        }
    }

    QUdpSocket m_socket;
    bool m_bound = false;
    QStringList m_names;
};

QByteArray htmlMail(const QByteArray &subject, const QByteArray &html)
{
    return "From: =?utf-8?B?" + QStringLiteral("教务处").toUtf8().toBase64()
        + "?= <jwc@zuvi.edu.cn>\r\nTo: alice@zuvi.edu.cn\r\nSubject: " + subject
        + "\r\nDate: Mon, 7 Sep 2026 10:00:00 +0800\r\nMessage-ID: <" + subject + "@zuvi.edu.cn>\r\n"
          "MIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
        + html + "\r\n";
}

// The tab over the real engine against `dovecot`, signed in as alice.
struct MailTab {
    explicit MailTab(const DovecotPeer &dovecot)
        : service(std::make_shared<IoMailService>(imapSettingsFor(dovecot.port()))),
          mailbox(service, MailAccessCredentials::fromUserId(QStringLiteral("alice"), QStringLiteral("secret-1"))),
          scene(makeQmlScene(kMailTabScene))
    {
    }
    ~MailTab()
    {
        scene = {};
        awaitTask(service->close());
    }

    // Opens the mail with this subject from the list, as a click on its row
    // does; the web view once its document is loaded, or null.
    QQuickItem *open(const QString &subject)
    {
        auto *state = scene.item(QStringLiteral("mailPage"))->property("st").value<MailPageState *>();
        if (!QTest::qWaitFor([&] { return state && state->hasSnapshot(); }, 20000))
            return nullptr;
        for (const MailMessageSummary &row : state->visibleMessages()) {
            if (row.subject == subject)
                state->tapRow(row.uid);
        }
        auto *navigator = qobject_cast<RootNavigator *>(scene.item(QStringLiteral("navigator")));
        if (!QTest::qWaitFor([&] { return navigator->routeNames() == QStringList{QStringLiteral("MailDetailPage")}; },
                             20000)
            || !QTest::qWaitFor([&] { return scene.visibleItem(QStringLiteral("native-html-mail-web")); }, 30000))
            return nullptr;
        QQuickItem *web = scene.visibleItem(QStringLiteral("native-html-mail-web"));
        if (!QTest::qWaitFor([&] { return web->property("loadProgress").toInt() == 100
                                          && !web->property("loading").toBool(); },
                             30000))
            return nullptr;
        return web;
    }

    // What `script` gives in the loaded document of `web`, asked again until
    // it answers something other than "none".
    QString probe(QQuickItem *web, const QString &script)
    {
        const QString documentUrl = web->property("url").toUrl().toString();
        const QString asked = QStringLiteral("(function () { if (document.readyState !== 'complete' || location.href !== '")
            + documentUrl + QStringLiteral("') return 'none'; return (") + script + QStringLiteral(")(); })()");
        for (int attempt = 1; attempt <= 200; ++attempt) {
            const std::optional<QString> result = runInApplicationWorld(web, asked);
            if (!result)
                return {};
            if (*result != u"none")
                return *result;
            QTest::qWait(50);
        }
        return {};
    }

    std::shared_ptr<IoMailService> service;
    FakeMailboxForScreens mailbox;
    QmlScene scene;
};

} // namespace

class MailHtmlReadingTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A mail that asks the engine to look up its links' hosts, as a tracker
    // does to learn when and where it was read: opening it looks up nothing.
    // The listener does hear the engine: the same markup shown as it came
    // has the tracker's host asked for.
    void openingAMailLooksNothingUp()
    {
        DnsListener dns;
        QVERIFY2(dns.bound(), "run through tests/isolated_resolver_test.sh");
        const QByteArray links =
            "<meta http-equiv=\"x-dns-prefetch-control\" content=\"on\">"
            "<link rel=\"dns-prefetch\" href=\"https://u20481-prefetch.tracker-example.cn/\">"
            "<link rel=\"preconnect\" href=\"https://u20481-preconnect.tracker-example.cn/\">"
            "<p>各位同学：选课系统将于周五开放。</p>"
            "<p><a href=\"https://u20481-opened.tracker-example.cn/x\">选课说明</a> "
            "<a href=\"https://www.zuvi.edu.cn/notice\">通知原文</a> "
            "<a href=\"notice/relative.html\">相对链接</a></p>";
        {
            // Shown as it came, in a view of the mail tab's own kind.
            const QmlScene scene = makeQmlScene("import QtQuick\nimport Velmira.MailWeb\nWindow {\n"
                                                "    width: 600; height: 400\n"
                                                "    NativeHtmlMailView { objectName: \"view\"; anchors.fill: parent;"
                                                " baseUrl: \"https://mail.zuvi.edu.cn\" }\n}\n");
            QVERIFY(scene);
            QQuickItem *view = scene.item(QStringLiteral("view"));
            view->setProperty("html", QString::fromUtf8("<!DOCTYPE html><html><head></head><body>" + links
                                                        + "</body></html>"));
            QVERIFY(QMetaObject::invokeMethod(view, "start"));
            QTRY_VERIFY_WITH_TIMEOUT(dns.names().contains(u"u20481-opened.tracker-example.cn"), 20000);
        }
        dns.clear();

        DovecotPeer dovecot(trustedMailTestAuthority());
        const QString alice = MailAccessCredentials::fromUserId(QStringLiteral("alice"), QStringLiteral("x")).email;
        dovecot.save(alice, QStringLiteral("INBOX"),
                     htmlMail("Course selection",
                              "<!DOCTYPE html><html><head><meta charset=\"gb2312\">" + links.left(links.indexOf("<p>"))
                                  + "</head><body>" + links.mid(links.indexOf("<p>")) + "</body></html>"));
        MailTab tab(dovecot);
        QVERIFY(tab.scene);
        QQuickItem *web = tab.open(QStringLiteral("Course selection"));
        QVERIFY(web);
        QCOMPARE(tab.probe(web, QStringLiteral("function () { return document.body.innerText.indexOf('选课系统') >= 0"
                                               " ? 'shown' : 'none'; }")),
                 QStringLiteral("shown"));
        QTest::qWait(3000);
        QVERIFY(!tab.scene.screenshot(QStringLiteral("mail_html_reading_links.png")).isEmpty());
        QCOMPARE(dns.names().join(u' '), QString());
    }

    // A mail of a table longer than the view builds (6,000 rows of five
    // cells, over 500 KB): the view shows its start in the sender's order,
    // the table first, with a notice under it whose button copies the whole
    // text, every row of it in order.
    void aLongTableShowsItsStartInOrder()
    {
        QByteArray rows;
        for (int row = 1; row <= 6000; ++row) {
            const QByteArray n = QByteArray::number(row);
            rows += "<tr><td>第" + n + "行</td><td>学生" + n + "</td><td>2026-09-01</td><td>第一教学楼</td><td>已确认</td></tr>\r\n";
        }
        DovecotPeer dovecot(trustedMailTestAuthority());
        const QString alice = MailAccessCredentials::fromUserId(QStringLiteral("alice"), QStringLiteral("x")).email;
        dovecot.save(alice, QStringLiteral("INBOX"),
                     htmlMail("Seat list", "<html><body><p>以下为考场名单：</p><table border=\"1\"><tr><th>序号</th>"
                                           "<th>姓名</th><th>日期</th><th>地点</th><th>状态</th></tr>\r\n"
                                           + rows + "</table><p>名单结束。</p></body></html>"));
        MailTab tab(dovecot);
        QVERIFY(tab.scene);
        QQuickItem *web = tab.open(QStringLiteral("Seat list"));
        QVERIFY(web);
        const QString shown = tab.probe(web, QStringLiteral(
            "function () { var cells = document.querySelectorAll('td:first-child'); if (!cells.length) return 'none';"
            " var inOrder = true; for (var i = 0; i < cells.length; ++i)"
            "   if (cells[i].textContent !== '第' + (i + 1) + '行') { inOrder = false; break; }"
            " var lines = document.body.innerText.trim().split('\\n').filter(function (l) { return l.trim() !== ''; });"
            " return lines[0] + '|' + lines[1].slice(0, 12) + '|' + (inOrder ? 'in order' : 'out of order')"
            "   + '|' + cells.length; }"));
        QTest::qWait(500);
        QVERIFY(!tab.scene.screenshot(QStringLiteral("mail_html_reading_long_table.png")).isEmpty());
        // What the reader meets first: the introduction, then the table's
        // head row (the rows the view builds are in order in any case).
        const QStringList parts = shown.split(u'|');
        QCOMPARE(parts.size(), 4);
        QCOMPARE(parts[0], QStringLiteral("以下为考场名单："));
        QVERIFY2(parts[1].startsWith(QStringLiteral("序号")), qPrintable(parts[1]));
        QCOMPARE(parts[2], QStringLiteral("in order"));
        const int rowsShown = parts[3].toInt();
        QVERIFY2(rowsShown > 1000 && rowsShown < 6000, qPrintable(parts[3]));

        QQuickItem *copy = tab.scene.visibleItem(QStringLiteral("mail-detail-html-copy-whole-text"));
        QVERIFY(tab.scene.visibleItem(QStringLiteral("mail-detail-html-cut")));
        QVERIFY(copy);
        QGuiApplication::clipboard()->clear();
        tab.scene.click(copy);
        QTRY_VERIFY_WITH_TIMEOUT(!QGuiApplication::clipboard()->text().isEmpty(), 5000);
        const QString whole = QGuiApplication::clipboard()->text();
        QVERIFY(whole.startsWith(QStringLiteral("以下为考场名单：")));
        QVERIFY(whole.endsWith(QStringLiteral("名单结束。")));
        qsizetype at = 0;
        for (int row = 1; row <= 6000; ++row) {
            const qsizetype next = whole.indexOf(QStringLiteral("第%1行\n学生%1\n").arg(row), at);
            QVERIFY2(next >= at, qPrintable(QString::number(row)));
            at = next;
        }
    }

    // A notice with a picture of 1.7 MB inline in the markup: the text
    // after the picture is shown and read; the picture is shown too, and
    // nothing says the mail was cut.
    void textAfterALargeInlinePictureIsShown()
    {
        QImage noise(820, 700, QImage::Format_RGB888);
        QRandomGenerator random(75);
        for (int y = 0; y < noise.height(); ++y) {
            uchar *line = noise.scanLine(y);
            for (int x = 0; x < noise.width() * 3; ++x)
                line[x] = uchar(random.bounded(256));
        }
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        QVERIFY(noise.save(&buffer, "PNG"));
        QVERIFY(png.size() > 1700 * 1000);
        const QByteArray html = "<html><body><p>各位同学：运动会报名通知见下图。</p><img id=\"poster\" src=\"data:image/png;base64,"
            + png.toBase64() + "\" style=\"width:410px\"><p>报名截止日期是周五。</p></body></html>";
        QByteArray body;
        const QByteArray encoded = html.toBase64();
        for (qsizetype i = 0; i < encoded.size(); i += 76)
            body += encoded.mid(i, 76) + "\r\n";
        QByteArray mail = htmlMail("Sports day", {});
        mail.replace("Content-Transfer-Encoding: 8bit", "Content-Transfer-Encoding: base64");
        mail += body;

        DovecotPeer dovecot(trustedMailTestAuthority());
        const QString alice = MailAccessCredentials::fromUserId(QStringLiteral("alice"), QStringLiteral("x")).email;
        dovecot.save(alice, QStringLiteral("INBOX"), mail);
        MailTab tab(dovecot);
        QVERIFY(tab.scene);
        QQuickItem *web = tab.open(QStringLiteral("Sports day"));
        QVERIFY(web);
        QCOMPARE(tab.probe(web, QStringLiteral(
                     "function () { var poster = document.getElementById('poster');"
                     " if (poster && !poster.complete) return 'none';"
                     " return (poster ? poster.naturalWidth : 'no picture') + ' '"
                     "   + (document.body.innerText.indexOf('报名截止日期是周五') >= 0); }")),
                 QStringLiteral("820 true"));
        QTest::qWait(500);
        QVERIFY(!tab.scene.screenshot(QStringLiteral("mail_html_reading_picture.png")).isEmpty());
        QVERIFY(!tab.scene.visibleItem(QStringLiteral("mail-detail-html-cut")));
        auto *detail = tab.scene.visibleItem(QStringLiteral("mail-detail-html"));
        QVERIFY(detail);
        QObject *state = nullptr;
        for (QQuickItem *item = detail; item && !state; item = item->parentItem()) {
            if (item->property("st").value<QObject *>() && item->property("st").value<QObject *>()->property("plainText").isValid())
                state = item->property("st").value<QObject *>();
        }
        QVERIFY(state);
        QVERIFY(state->property("plainText").toString().endsWith(QStringLiteral("报名截止日期是周五。")));
    }
};

int main(int argc, char *argv[])
{
    return runMailWebTest<MailHtmlReadingTest>(argc, argv);
}

#include "tst_mail_html_reading.moc"
