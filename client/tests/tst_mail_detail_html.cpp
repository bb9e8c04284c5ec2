// The detail screen showing an HTML mail in the real web engine, under an X
// server.
#ifndef Q_MOC_RUN
#include "support/async_test.h"
#include "support/fake_mail_service.h"
#include "support/mail_screen_scene.h"
#include "support/mail_web_test.h"
#include "support/qml_scene.h"
#endif
#include "mail/pages/mail_screens.h"
#include "mail/widgets/native_html_mail_view.h"
#include "widgets/root_navigator.h"

#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

// Each line names a plugin class, which makes the test binary refer to it, so a statically linked
// QML module stays in the executable and registers its types. A module that the scene imports
// statically needs its own line here.
Q_IMPORT_QML_PLUGIN(Velmira_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_ShellCorePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_AssistantScopesPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_MailPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_MailWebPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_MotionPlugin)

using namespace velmira;
using namespace velmira::test;

// One mail goes through the whole path: stored in the fake service, listed by the mail page,
// tapped, then rendered by the web view on the detail route. Each stage is waited for before the
// next one starts, because the list, the navigation and the page load all finish asynchronously.
class MailDetailHtmlTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void htmlBodyInsideTheDetailScreen()
    {
        auto service = std::make_shared<FakeMailService>();
        FakeMailboxForScreens mailbox(service);
        MailMessageDetail mail;
        mail.subject = QStringLiteral("校园开放日活动通知");
        mail.sender = QStringLiteral("学生事务处 <sao@zuvi.edu.cn>");
        mail.to = QStringLiteral("alice@mail.zuvi.edu.cn");
        mail.text = QStringLiteral("校园开放日将于本周六举行。");
        // The mail carries both a plain text and an HTML body, so the screen has a choice to make;
        // the later check that the plain scroll area is not visible proves that HTML won.
        mail.html = QStringLiteral(
            "<!doctype html><html><head><meta charset=\"utf-8\"></head><body style=\"font-family:sans-serif\">"
            "<h2 style=\"color:#1f5fbf\">校园开放日活动通知</h2>"
            "<p>各位同学：</p><p>校园开放日将于<b>本周六上午九点</b>在主楼广场举行，欢迎参加。</p>"
            "<table border=\"1\" cellpadding=\"6\" style=\"border-collapse:collapse\">"
            "<tr><th>时间</th><th>地点</th></tr><tr><td>09:00</td><td>主楼广场</td></tr>"
            "<tr><td>14:00</td><td>图书馆报告厅</td></tr></table>"
            "<p><a href=\"https://www.zuvi.edu.cn/openday\">查看详情</a></p></body></html>");
        mail.messageId = QStringLiteral("<openday@zuvi.edu.cn>");
        mail.date = QDateTime::currentDateTime().addSecs(-3600);
        service->add(MailFolder::inbox, mail, false);

        QmlScene scene = makeQmlScene(kMailTabScene);
        QVERIFY(scene);
        auto *state = scene.item(QStringLiteral("mailPage"))->property("st").value<MailPageState *>();
        // A failed wait returns from the test, so the lines below run only with a non-null state
        // and a delivered snapshot.
        QTRY_VERIFY(state && state->hasSnapshot());
        state->tapRow(state->visibleMessages().first().uid);
        auto *navigator = qobject_cast<RootNavigator *>(scene.item(QStringLiteral("navigator")));
        QTRY_COMPARE(navigator->routeNames(), QStringList{QStringLiteral("MailDetailPage")});
        QTRY_VERIFY_WITH_TIMEOUT(scene.visibleItem(QStringLiteral("mail-detail-html")), 20000);
        QQuickItem *web = scene.visibleItem(QStringLiteral("native-html-mail-web"));
        QVERIFY(web);
        QCOMPARE(web->property("url").toUrl().scheme(), QStringLiteral("velmira-mail"));
        // Both conditions are needed: `loading` is also false before a load has begun, and
        // progress alone can reach 100 before the load is reported finished.
        QTRY_VERIFY_WITH_TIMEOUT(web->property("loadProgress").toInt() == 100 && !web->property("loading").toBool(),
                                 20000);
        QVERIFY(!scene.visibleItem(QStringLiteral("mail-detail-plain-scroll")));
        QTest::qWait(500); // the first paint of the loaded page
        QVERIFY(!scene.screenshot(QStringLiteral("mail_detail_html.png")).isEmpty());
        // Drops the scene while the service and mailbox still exist. `state`, `navigator` and
        // `web` point into it and must not be used after this.
        scene = {};
    }
};

int main(int argc, char *argv[])
{
    return runMailWebTest<MailDetailHtmlTest>(argc, argv);
}

#include "tst_mail_detail_html.moc"
