// The assistant's conversation list: 500 messages of mixed Markdown scrolled
// at a steady 40 pixels per frame (time from each step to its frame: median,
// p95, worst; aim p95 under 16.7 ms), and a 50 KB reply growing in 1 KB
// steps with 0 and with 499 messages above it (time from each step to its
// frame; it must not grow with the messages above). Run under an X server.
#include "assistant/pages/ai_assistant_page.h"
#include "support/frame_timing.h"
#include "support/qml_scene.h"

#include <QElapsedTimer>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

#include <algorithm>

// Statically linked QML modules must be imported by name, or the engine would not find the imports
// that the scene below makes.
Q_IMPORT_QML_PLUGIN(Velmira_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_MotionPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_AssistantPlugin)

using namespace velmira;
using namespace velmira::test;

namespace {

// The list is found by its objectName, and the model arrives as an initial property of the window.
// Delegates are reused, and the cache buffer keeps 800 pixels, one window height, of rows ready
// beyond the visible area, so the scroll figures depend on both settings.
const char *const kScene = R"QML(
import QtQuick
import Velmira.Theme
import Velmira.Assistant
Window {
    id: window
    width: 1000; height: 800
    property var model
    ZuviTheme.theme: AppTheme.monochromeLight
    ListView {
        objectName: "list"
        anchors.fill: parent
        model: window.model
        reuseItems: true
        cacheBuffer: 800
        delegate: AssistantMessageRow {}
    }
}
)QML";

// Even indexes give a short question from the user, odd ones a reply with a heading, list, quote
// and code block. A single arg call fills both %1 markers of the reply: index 7 appears in its
// heading and in its code. Timestamps rise by one second per message, so list order and time order
// agree.
AssistantStoredMessage message(int index)
{
    AssistantStoredMessage m;
    m.role = index % 2 ? QStringLiteral("assistant") : QStringLiteral("user");
    m.createdAt = Instant::fromSeconds(1700000000 + index);
    m.content = index % 2 ? QStringLiteral("## 第%1条\n今天有 **两节课**，`CS101` 的作业明天截止。\n\n- 上午：高等数学\n"
                                           "- 下午：程序设计\n\n> 记得带电脑\n\n```\nint main() { return %1; }\n```")
                                .arg(index)
                          : QStringLiteral("第%1个问题：明天有什么课？").arg(index);
    return m;
}

} // namespace

class BenchAssistantPage : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void scrollFiveHundredMessages()
    {
        AssistantMessageListModel model;
        QList<AssistantStoredMessage> messages;
        for (int i = 0; i < 500; ++i)
            messages << message(i);
        model.update(QStringLiteral("c"), messages);
        const QmlScene scene = makeQmlScene(kScene, {{QStringLiteral("model"), QVariant::fromValue(&model)}});
        QVERIFY(scene);
        QQuickItem *list = scene.item(QStringLiteral("list"));
        // The view fills asynchronously; scrolling before all rows are counted would time the
        // loading as well.
        QTRY_COMPARE(list->property("count").toInt(), 500);
        // 600 frames of 40 pixels move the view 24,000 pixels in total, so rows are steadily
        // recycled and rebound while the times are taken.
        const auto times = timeFrames(scene.window.get(), 600, [list](int) {
            list->setProperty("contentY", list->property("contentY").toReal() + 40);
        });
        if (!times)
            QFAIL("no frame");
        qInfo("assistant list, 500 messages, 600 scroll frames: median %.2f ms, p95 %.2f ms, worst %.2f ms",
              times->median, times->p95, times->worst);
    }

    void growingReply_data()
    {
        QTest::addColumn<int>("above");
        QTest::newRow("0 above") << 0;
        QTest::newRow("499 above") << 499;
    }

    void growingReply()
    {
        QFETCH(int, above);
        AssistantMessageListModel model;
        QList<AssistantStoredMessage> messages;
        for (int i = 0; i < above; ++i)
            messages << message(i);
        // The reply starts empty as the last row, so the steps below measure the growth of an
        // existing row and not an insertion. Its timestamp is later than that of any message
        // above.
        AssistantStoredMessage reply;
        reply.role = QStringLiteral("assistant");
        reply.createdAt = Instant::fromSeconds(1800000000);
        messages << reply;
        model.update(QStringLiteral("c"), messages);
        const QmlScene scene = makeQmlScene(kScene, {{QStringLiteral("model"), QVariant::fromValue(&model)}});
        QVERIFY(scene);
        QQuickItem *list = scene.item(QStringLiteral("list"));
        // The growing row has to be in view, or its layout and painting might be left out of the
        // frame times.
        QMetaObject::invokeMethod(list, "positionViewAtEnd");
        const QString line = QStringLiteral("这是一段较长的回答，包含 **重点** 和 `代码`。") + QString(30, QLatin1Char('x'));
        QString text;
        int touched = 1;
        const auto times = timeFrames(scene.window.get(), 50, [&](int step) {
            // The target is in UTF-8 bytes, since a Chinese character counts as one in size() but
            // as three in the encoded text. Step 0 fills up to 1,024 bytes and step 49 to 51,200.
            // A line has 57 characters, so the test on the length puts a paragraph break before
            // every fourth line.
            while (text.toUtf8().size() < (step + 1) * 1024)
                text += (text.size() % 5 == 0 ? QStringLiteral("\n\n") : QString()) + line;
            messages.last().content = text;
            model.update(QStringLiteral("c"), messages);
            // Keeps the worst step, so one update that touches more rows fails the check even if
            // later ones are small.
            touched = std::max(touched, model.lastUpdateTouched());
            QMetaObject::invokeMethod(list, "positionViewAtEnd");
        });
        if (!times)
            QFAIL("no frame");
        QCOMPARE(touched, 1); // only the growing reply's row is rebuilt
        qInfo("assistant reply to 50 KB in 1 KB steps, %d messages above: median %.2f ms, p95 %.2f ms, worst %.2f ms",
              above, times->median, times->p95, times->worst);
    }
};

// The scene opens a real window, which needs a GUI application; the guiless main of the other
// benchmarks would not do.
QTEST_MAIN(BenchAssistantPage)
#include "bench_assistant_page.moc"
