// An HTML mail whose pictures travel as its own parts, stored in Dovecot,
// read by the mail service and shown in the real mail view under an X
// server.
#ifndef Q_MOC_RUN
#include "support/async_test.h"
#include "support/mail_peers.h"
#include "support/mail_web_test.h"
#include "support/qml_scene.h"
#include "support/test_images.h"
#endif
#include "mail/services/mail_service_io.h"
#include "mail/widgets/native_html_mail_view.h"

#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

// Q_IMPORT_QML_PLUGIN is for plugins linked statically, which the linker may drop when no code
// names them. These two lines keep them in, so that the imports of Velmira.Theme and
// Velmira.MailWeb in kScene resolve.
Q_IMPORT_QML_PLUGIN(Velmira_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_MailWebPlugin)

using namespace velmira;
using namespace velmira::test;

namespace {

// The window is larger than the 240 pixel picture plus its offset, so the point sampled later is
// on screen without scrolling.
const char *const kScene = "import QtQuick\n"
                           "import Velmira.Theme\n"
                           "import Velmira.MailWeb\n"
                           "Window {\n"
                           "    width: 600\n"
                           "    height: 500\n"
                           "    NativeHtmlMailView {\n"
                           "        objectName: \"view\"\n"
                           "        anchors.fill: parent\n"
                           "        baseUrl: \"https://mail.zuvi.edu.cn\"\n"
                           "    }\n"
                           "}\n";

} // namespace

class MailInlineImagesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void imagesOfTheMailsOwnPartsAreShown()
    {
        DovecotPeer dovecot(trustedMailTestAuthority());
        const auto alice = MailAccessCredentials::fromUserId(QStringLiteral("alice"), QStringLiteral("secret-1"));
        // The picture is a part of the mail, named by its Content-ID.
        dovecot.save(alice.email, QStringLiteral("INBOX"),
                     "From: t@zuvi.edu.cn\r\nTo: alice@zuvi.edu.cn\r\nSubject: Map\r\n"
                     "Date: Mon, 7 Sep 2026 10:00:00 +0800\r\nMIME-Version: 1.0\r\n"
                     "Content-Type: multipart/related; boundary=\"r\"\r\n\r\n"
                     "--r\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
                     "<p style=\"margin:0\"><img id=\"map\" src=\"cid:map@zuvi\" "
                     "style=\"width:240px;height:240px;display:block\"></p>\r\n"
                     "--r\r\nContent-Type: image/png\r\nContent-ID: <map@zuvi>\r\n"
                     "Content-Transfer-Encoding: base64\r\n\r\n"
                         + filledPng(8, 8, QColor(220, 20, 30)).toBase64() + "\r\n--r--\r\n");
        MailServerSettings settings = imapSettingsFor(dovecot.port());
        IoMailService service(settings);
        // readMessage takes the mailbox's UIDVALIDITY, so the folder is listed first to learn it.
        const auto v = awaitTask(service.fetchFolder(alice, MailFolder::inbox, 1)).mailboxUidValidity;
        const MailMessageDetail detail = awaitTask(service.readMessage(alice, v, MailFolder::inbox, 1, false));
        // The service is closed before the view exists, so the picture on screen has to come from
        // detail.html itself and not from a later fetch over IMAP.
        awaitTask(service.close());
        QVERIFY(detail.html);
        // A picture that the HTML shows through its cid: address is not offered a second time as
        // an attachment.
        QVERIFY(detail.attachments.isEmpty());

        const QmlScene scene = makeQmlScene(kScene);
        QVERIFY(scene);
        QQuickItem *view = scene.item(QStringLiteral("view"));
        // The HTML is handed over before start is invoked, so the page that start loads is this
        // mail.
        view->setProperty("html", *detail.html);
        QVERIFY(QMetaObject::invokeMethod(view, "start"));
        QQuickItem *web = scene.item(QStringLiteral("native-html-mail-web"));
        QTRY_VERIFY_WITH_TIMEOUT(web->property("loadProgress").toInt() == 100 && !web->property("loading").toBool(),
                                 20000);
        // The picture sits at the top left, inside the body's padding.
        const auto mapPixel = [&] { return scene.window->grabWindow().pixelColor(14 + 120, 12 + 120); };
        // The point (134, 132) is the middle of the 240 pixel square, far from its scaled edges.
        // The fill is (220, 20, 30); a white page has red 255 as well, so the green bound is what
        // tells the picture from an empty page. It is polled because painting may follow the end
        // of loading.
        QTRY_VERIFY_WITH_TIMEOUT(mapPixel().red() > 180 && mapPixel().green() < 80, 10000);
        QVERIFY(!scene.screenshot(QStringLiteral("mail_inline_images.png")).isEmpty());
    }
};

int main(int argc, char *argv[])
{
    return runMailWebTest<MailInlineImagesTest>(argc, argv);
}

#include "tst_mail_inline_images.moc"
