// The HTML mail view in the real web engine, under an X server.
#ifndef Q_MOC_RUN
#include "support/fake_external_opener.h"
#include "support/hostile_html.h"
#include "support/mail_web_test.h"
#include "support/qml_scene.h"
#endif
#include "mail/services/mail_body_text.h"
#include "mail/widgets/native_html_mail_view.h"

#include <QBuffer>
#include <QImage>
#include <QQmlProperty>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

#include <optional>

Q_IMPORT_QML_PLUGIN(Velmira_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_MailWebPlugin)

using namespace velmira;
using namespace velmira::test;

namespace {

const char *const kScene = R"QML(
import QtQuick
import Velmira.Theme
import Velmira.MailWeb

Window {
    width: 900
    height: 700
    NativeHtmlMailView {
        objectName: "view"
        anchors.fill: parent
        baseUrl: "https://mail.zuvi.edu.cn"
    }
}
)QML";

// What is live in the page: elements that run, load, submit, frame or
// redirect, a sender's meta, templates, password boxes, SVG and MathML,
// event handlers and script addresses.
const char *const kLiveParts = R"JS(
(function () {
    var live = [];
    var all = document.querySelectorAll('*');
    for (var i = 0; i < all.length; ++i) {
        var e = all[i], n = e.localName;
        if (e.namespaceURI !== 'http://www.w3.org/1999/xhtml'
            || /^(script|iframe|frame|frameset|object|embed|applet|base|form|link|portal|template)$/.test(n)
            || (n === 'meta' && e.hasAttribute('http-equiv')
                && e.getAttribute('http-equiv') !== 'Content-Security-Policy')
            || (n === 'input' && (e.getAttribute('type') || '').toLowerCase() === 'password'))
            live.push(n);
        for (var j = 0; j < e.attributes.length; ++j) {
            var a = e.attributes[j];
            if (/^on/i.test(a.name) || /^(javascript|vbscript):/i.test(a.value.replace(/[\x00-\x20]/g, '')))
                live.push(n + '@' + a.name);
        }
    }
    return document.readyState + ' ' + location.href + ' elements ' + all.length + ', live: ' + live.join(',');
})()
)JS";

// A document as the mail service renders it, with a refresh the sanitiser
// let through and links at fixed places.
QString document()
{
    QString big(3 * 1024 * 1024, u' '); // over the 2 MB a data URL may hold
    return QStringLiteral(
               "<!doctype html>\n<html>\n  <head>\n<meta charset=\"utf-8\">\n"
               "<meta http-equiv=\"refresh\" content=\"0;url=https://outside.example/\">\n"
               "<style>a{display:block;height:120px;font-size:28px}</style>\n  </head>\n  <body>"
               "<a id=\"abs\" href=\"https://news.example/item?id=7\">外部链接 https</a>"
               "<a id=\"rel\" href=\"notice/a.html?x=1\">相对链接</a>"
               "<a id=\"mailto\" href=\"mailto:t@zuvi.edu.cn\">写信给老师</a>"
               "<a id=\"up\" href=\"../up/b.html?y=2#k\">上一级的相对链接</a>"
               "<p>期末考试将于第十八周进行。</p><!--")
        + big + QStringLiteral("--></body>\n</html>\n");
}

// A picture that shows wherever it is live in the view: 400 red pixels square.
QString redPictureUrl()
{
    QImage red(400, 400, QImage::Format_RGB32);
    red.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    red.save(&buffer, "PNG");
    return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());
}

qsizetype redPixels(const QImage &image)
{
    qsizetype count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.red() > 200 && c.green() < 60 && c.blue() < 60)
                ++count;
        }
    }
    return count;
}

} // namespace

class MailHtmlViewTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void refreshStaysAndLinksGoToTheBrowser()
    {
        FakeExternalOpener opener;
        NativeHtmlMailViewState::setExternalOpenerForTesting(&opener);
        const QmlScene scene = makeQmlScene(kScene);
        QVERIFY(scene);
        QQuickItem *view = scene.item(QStringLiteral("view"));
        view->setProperty("html", document());
        QVERIFY(QMetaObject::invokeMethod(view, "start"));
        QQuickItem *web = scene.item(QStringLiteral("native-html-mail-web"));
        const QUrl documentUrl = web->property("url").toUrl();
        QCOMPARE(documentUrl.scheme(), QStringLiteral("velmira-mail"));
        QTRY_VERIFY_WITH_TIMEOUT(web->property("loadProgress").toInt() == 100 && !web->property("loading").toBool(),
                                 20000);
        // The refresh asked for another page; the view stays on the mail.
        QTest::qWait(1500);
        QCOMPARE(web->property("url").toUrl(), documentUrl);
        QVERIFY(opener.opened.isEmpty());
        QVERIFY(!scene.screenshot(QStringLiteral("mail_html_view.png")).isEmpty());

        QTest::mouseClick(scene.window.get(), Qt::LeftButton, {}, QPoint(80, 60));
        QTRY_COMPARE_WITH_TIMEOUT(opener.opened.size(), 1, 10000);
        QCOMPARE(opener.opened.last(), QUrl(QStringLiteral("https://news.example/item?id=7")));
        QTest::mouseClick(scene.window.get(), Qt::LeftButton, {}, QPoint(80, 60 + 120));
        QTRY_COMPARE_WITH_TIMEOUT(opener.opened.size(), 2, 10000);
        QCOMPARE(opener.opened.last(), QUrl(QStringLiteral("https://mail.zuvi.edu.cn/notice/a.html?x=1")));
        QTest::mouseClick(scene.window.get(), Qt::LeftButton, {}, QPoint(80, 60 + 240));
        QTest::qWait(1000);
        QCOMPARE(opener.opened.size(), 2); // a mail address link does nothing
        QCOMPARE(web->property("url").toUrl(), documentUrl);
        QTest::mouseClick(scene.window.get(), Qt::LeftButton, {}, QPoint(80, 60 + 360));
        QTRY_COMPARE_WITH_TIMEOUT(opener.opened.size(), 3, 10000);
        QCOMPARE(opener.opened.last(), QUrl(QStringLiteral("https://mail.zuvi.edu.cn/up/b.html?y=2#k")));
        QCOMPARE(web->property("url").toUrl(), documentUrl);
        NativeHtmlMailViewState::setExternalOpenerForTesting(nullptr);
    }

    // Every hostile body, sanitised as the mail service does it and shown in
    // the view: the document the web engine builds from it holds nothing
    // live.
    void hostileBodiesShowNothingLive()
    {
        // What is live in the document a new view built from `html`; none
        // when the page never became that document.
        const auto liveIn = [](const QString &html, const QString &screenshot = {}) -> std::optional<QString> {
            const QmlScene scene = makeQmlScene(kScene);
            if (!scene)
                return std::nullopt;
            QQuickItem *view = scene.item(QStringLiteral("view"));
            QQuickItem *web = scene.item(QStringLiteral("native-html-mail-web"));
            view->setProperty("html", html);
            if (!QMetaObject::invokeMethod(view, "start"))
                return std::nullopt;
            const QString loaded = QStringLiteral("complete ") + web->property("url").toUrl().toString() + u' ';
            // Asked again until the page is this mail's, read whole.
            for (int attempt = 1; attempt <= 200; ++attempt) {
                const std::optional<QString> result = runInApplicationWorld(web, QString::fromUtf8(kLiveParts));
                if (!result)
                    return std::nullopt;
                if (result->startsWith(loaded)) {
                    if (!screenshot.isEmpty())
                        scene.screenshot(screenshot);
                    return result->mid(result->indexOf(QStringLiteral("live: ")) + 6);
                }
                QTest::qWait(50);
            }
            return std::nullopt;
        };
        // The probe sees what is live in a body left as it came.
        QCOMPARE(liveIn(QStringLiteral("<form><input type=password></form><svg></svg><a href='javascript:x'>a</a>")),
                 std::optional<QString>(QStringLiteral("form,input,svg,a@href")));
        for (const auto &[name, body] : test::hostileHtmlBodies()) {
            const QString html = mail::buildRenderableHtml(body);
            const QString shot = name == u"vt form" ? QStringLiteral("mail_html_view_hostile.png") : QString();
            QCOMPARE(name + QStringLiteral(": ") + liveIn(html, shot).value_or(QStringLiteral("never shown")),
                     name + QStringLiteral(": "));
        }
    }

    // Scrolled to its end, the mail's last line lies above the floating
    // assistant button resting in the window's bottom corner.
    void lastLineScrollsClearOfTheAssistantButton()
    {
        const QmlScene scene = makeQmlScene(kScene);
        QVERIFY(scene);
        QQuickItem *view = scene.item(QStringLiteral("view"));
        QQuickItem *web = scene.item(QStringLiteral("native-html-mail-web"));
        QString lines;
        for (int line = 0; line < 60; ++line)
            lines += QStringLiteral("<p>第 %1 行</p>").arg(line);
        view->setProperty("html", QStringLiteral("<!doctype html><html><head></head><body>") + lines
                                      + QStringLiteral("<p id=\"last\">此致，教务处</p></body></html>"));
        QVERIFY(QMetaObject::invokeMethod(view, "start"));
        QTRY_VERIFY_WITH_TIMEOUT(web->property("loadProgress").toInt() == 100 && !web->property("loading").toBool(),
                                 20000);
        const QString script = QStringLiteral(
            "(function () { var last = document.getElementById('last'); if (!last) return 'none';"
            " window.scrollTo(0, document.documentElement.scrollHeight);"
            " return Math.round(last.getBoundingClientRect().bottom) + ' ' + window.innerHeight; })()");
        QStringList seen;
        for (int attempt = 1; attempt <= 100 && seen.size() != 2; ++attempt) {
            const std::optional<QString> result = runInApplicationWorld(web, script);
            QVERIFY(result);
            seen = result->split(u' ');
            QTest::qWait(50);
        }
        QCOMPARE(seen.size(), 2);
        const int end = seen[0].toInt();
        const int buttonTop = seen[1].toInt() - 10 - 56;
        QVERIFY2(end <= buttonTop, qPrintable(QStringLiteral("%1 against %2").arg(end).arg(buttonTop)));
        QTest::qWait(300);
        QVERIFY(!scene.screenshot(QStringLiteral("mail_html_view_end.png")).isEmpty());
    }

    // The mail's style text holds a head end, a refresh and a picture: the
    // view's style goes before the head's real end, so they stay text. Links
    // that ask for a new window open in the browser like every other link.
    void styleTextStaysTextAndNewWindowLinksGoToTheBrowser()
    {
        FakeExternalOpener opener;
        NativeHtmlMailViewState::setExternalOpenerForTesting(&opener);
        const QmlScene scene = makeQmlScene(kScene);
        QVERIFY(scene);
        QQuickItem *view = scene.item(QStringLiteral("view"));
        view->setProperty("html", QStringLiteral(
            "<!DOCTYPE html>\n<html>\n  <head>\n<meta charset=\"utf-8\">\n"
            "<style>a{display:block;height:120px;font-size:28px}</style>"
            "<style>p{}</head><meta http-equiv=\"refresh\" content=\"0;url=https://outside.example/\">"
            "<img src=\"") + redPictureUrl() + QStringLiteral("\"></style>\n  </head>\n  <body>"
            "<a href=\"https://news.example/blank\" target=\"_blank\">新窗口链接</a>"
            "<a href=\"notice/b.html\" target=\"_blank\">新窗口相对链接</a>"
            "<a href=\"mailto:t@zuvi.edu.cn\" target=\"_blank\">写信</a>"
            "</body>\n</html>\n"));
        QVERIFY(QMetaObject::invokeMethod(view, "start"));
        QQuickItem *web = scene.item(QStringLiteral("native-html-mail-web"));
        const QUrl documentUrl = web->property("url").toUrl();
        QTRY_VERIFY_WITH_TIMEOUT(web->property("loadProgress").toInt() == 100 && !web->property("loading").toBool(),
                                 20000);
        QTest::qWait(1000);
        QVERIFY(!scene.screenshot(QStringLiteral("mail_html_view_style_text.png")).isEmpty());
        QCOMPARE(redPixels(scene.window->grabWindow()), 0);
        QCOMPARE(web->property("url").toUrl(), documentUrl);

        QTest::mouseClick(scene.window.get(), Qt::LeftButton, {}, QPoint(80, 60));
        QTRY_COMPARE_WITH_TIMEOUT(opener.opened.size(), 1, 10000);
        QCOMPARE(opener.opened.last(), QUrl(QStringLiteral("https://news.example/blank")));
        QTest::mouseClick(scene.window.get(), Qt::LeftButton, {}, QPoint(80, 60 + 120));
        QTRY_COMPARE_WITH_TIMEOUT(opener.opened.size(), 2, 10000);
        QCOMPARE(opener.opened.last(), QUrl(QStringLiteral("https://mail.zuvi.edu.cn/notice/b.html")));
        QTest::mouseClick(scene.window.get(), Qt::LeftButton, {}, QPoint(80, 60 + 240));
        QTest::qWait(1000);
        QCOMPARE(opener.opened.size(), 2);
        QCOMPARE(web->property("url").toUrl(), documentUrl);
        NativeHtmlMailViewState::setExternalOpenerForTesting(nullptr);
    }
};

int main(int argc, char *argv[])
{
    return runMailWebTest<MailHtmlViewTest>(argc, argv);
}

#include "tst_mail_html_view.moc"
