// 10,000 search results of a fake mail service in the desktop mail list,
// scrolled at a steady 40 pixels per frame: the time from each scroll step
// to its frame on screen (median, p95, worst). Run under an X server; the
// aim is a p95 under 16.7 ms.
#ifndef Q_MOC_RUN
#include "support/fake_mail_service.h"
#include "support/frame_timing.h"
#include "support/mail_screen_scene.h"
#include "support/qml_scene.h"
#endif
#include "pages/mail_screens.h"

#include <QElapsedTimer>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

#include <algorithm>

Q_IMPORT_QML_PLUGIN(Velmira_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_ShellCorePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_AssistantScopesPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_MailPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_MotionPlugin)

using namespace velmira;
using namespace velmira::test;


class BenchMailList : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void scrollTenThousandResults()
    {
        auto service = std::make_shared<FakeMailService>();
        service->fill(MailFolder::inbox, 10000, QStringLiteral("课程通知"));
        const FakeMailboxForScreens mailbox(service);
        const QmlScene scene = makeQmlScene(kMailTabScene);
        QVERIFY(scene);
        auto *state = scene.item(QStringLiteral("mailPage"))->property("st").value<MailPageState *>();
        QTRY_VERIFY(state && state->hasSnapshot());
        state->onSearchChanged(QStringLiteral("课程"));
        QTRY_COMPARE_WITH_TIMEOUT(state->visibleCount(), 10000, 10000);
        QQuickItem *list = scene.visibleItem(QStringLiteral("mail-list"));
        QVERIFY(list);

        const auto times = timeFrames(scene.window.get(), 600, [list](int) {
            list->setProperty("contentY", list->property("contentY").toReal() + 40);
        });
        if (!times)
            QFAIL("no frame");
        qInfo("mail list, 10000 rows, 600 scroll frames: median %.2f ms, p95 %.2f ms, worst %.2f ms", times->median,
              times->p95, times->worst);
    }
};

QTEST_MAIN(BenchMailList)
#include "bench_mail_list.moc"
