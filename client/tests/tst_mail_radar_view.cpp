#include "support/mail_radar_fixture.h"
#include "support/qml_scene.h"
#include "widgets/mail_radar_view_model.h"

#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(Velmira_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_MotionPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_MailRadarPlugin)

using namespace velmira;
using velmira::test::awaitTask;
using velmira::test::Radar;

namespace {

const QByteArray kScene = "import QtQuick\nimport QtQuick.Window\nimport Velmira.MailRadar\n"
                          "Window { width: 760; height: 900; property alias view: view\n"
                          "  MailRadarView { id: view; anchors.fill: parent } }";

QStringList texts(const velmira::test::QmlScene &scene, const QString &name)
{
    QStringList out;
    for (QQuickItem *item : scene.items(name))
        out.append(item->property("text").toString());
    return out;
}

} // namespace

class TestMailRadarView : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { velmira::test::useSoftwareRendering(); }

    void consentThenListThenDetail()
    {
        Radar r;
        r.addMail(QStringLiteral("选课截止提醒 <b>粗体</b>"), 1);
        r.addMail(QStringLiteral("讲座通知"), 2);
        auto controller = r.make(false);
        auto scene = velmira::test::makeQmlScene(kScene);
        QVERIFY(scene);
        QObject *view = scene.window->property("view").value<QObject *>();
        view->setProperty("controller", QVariant::fromValue(controller.get()));
        QTRY_VERIFY(scene.visibleItem(QStringLiteral("mail-radar-consent")));
        QVERIFY(!scene.screenshot(QStringLiteral("mail_radar_consent.png")).isEmpty());

        scene.click(scene.visibleItem(QStringLiteral("mail-radar-consent-button")));
        QTRY_VERIFY(controller->consented() && !controller->isScanning() && controller->analyzedCount() == 2);
        QTRY_VERIFY(scene.visibleItem(QStringLiteral("mail-radar-scroll")));
        QTRY_COMPARE(texts(scene, QStringLiteral("mail-radar-status-line")),
                     QStringList{QStringLiteral("近 90 天发现 2 封 · 已列出 2 封 · 已完成分析 2 封")});
        QVERIFY(!texts(scene, QStringLiteral("mail-radar-section")).isEmpty());
        QVERIFY(!scene.screenshot(QStringLiteral("mail_radar_list.png")).isEmpty());

        const QString key = controller->items().first().key;
        QQuickItem *card = scene.visibleItem(QStringLiteral("mail-radar-item-") + key);
        QVERIFY(card);
        QVERIFY(scene.visibleItem(QStringLiteral("mail-radar-unread-indicator-") + key));
        scene.click(card);
        QTRY_VERIFY(scene.visibleItem(QStringLiteral("mail-radar-detail-modal")));
        QTRY_VERIFY(!controller->items().first().isUnread);
        QVERIFY(!scene.screenshot(QStringLiteral("mail_radar_detail.png")).isEmpty());
    }
};

QTEST_MAIN(TestMailRadarView)
#include "tst_mail_radar_view.moc"
