#include "support/mail_radar_fixture.h"
#include "support/qml_scene.h"
#include "support/fake_file_pickers.h"
#include "widgets/mail_radar_view_model.h"

#include <QSignalSpy>
#include <QTemporaryDir>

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
    // Saving goes through the save dialog and writes exactly the mail's
    // bytes; a link the mail no longer has is refused with a message,
    // never opened.
    void attachmentSaveAndLinkRefusal()
    {
        Radar r;
        const qint64 uid = r.addMail(QStringLiteral("作业附件"), 1, true);
        r.mail.attachmentBytes.insert(QString::number(uid) + QStringLiteral("/2"), QByteArray("PK-bytes"));
        auto controller = r.make(true);
        awaitTask(controller->scan());
        QCOMPARE(controller->items().size(), 1);
        MailRadarViewModel model;
        model.setController(controller.get());
        const QString key = controller->items().first().key;

        QSignalSpy ready(&model, &MailRadarViewModel::attachmentsReady);
        model.loadAttachments(key);
        QTRY_COMPARE(ready.size(), 1);
        const QVariantList list = ready.first().at(1).toList();
        QCOMPARE(list.size(), 1);
        QCOMPARE(list.first().toMap().value(QStringLiteral("fileName")).toString(), QStringLiteral("a.zip"));

        test::FakeFilePickers pickers;
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("saved.zip"));
        pickers.answerSave(path);
        QSignalSpy messages(&model, &MailRadarViewModel::message);
        model.saveAttachment(nullptr, key, QStringLiteral("2"), QStringLiteral("a.zip"));
        QTRY_VERIFY(QFile::exists(path));
        QFile saved(path);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), QByteArray("PK-bytes"));
        QCOMPARE(pickers.saveRequests.size(), 1);
        QCOMPARE(pickers.saveRequests.first().suggestedName, QStringLiteral("a.zip"));

        QSignalSpy links(&model, &MailRadarViewModel::linkReady);
        model.requestLink(key, 7);
        QTRY_COMPARE(messages.size(), 1);
        QCOMPARE(links.size(), 0);
    }
};

QTEST_MAIN(TestMailRadarView)
#include "tst_mail_radar_view.moc"
