/*
 * Exercises pull-to-refresh with simulated mouse drags over a list shorter than its view. The
 * scene's refresh callback counts its calls in `calls` and returns an object whose then() only
 * queues the completion function in `pending`, so a refresh keeps running until settle() is
 * invoked. That lets one test look at the control before, during and after a refresh without real
 * timing. A second test builds the same scene with and without a fake reduced-motion provider and
 * reads what the scene sees.
 */
#include "support/fake_reduced_motion.h"
#include "support/qml_scene.h"

#include <QQuickItem>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

// Naming the plugin class keeps a statically linked QML module in the program; the scene's imports
// of Theme and Motion rely on it.
Q_IMPORT_QML_PLUGIN(Velmira_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_MotionPlugin)

using namespace velmira;
using velmira::test::FakeReducedMotion;
using velmira::test::makeQmlScene;
using velmira::test::QmlScene;

namespace {

// The refresh hands back a promise-like object the test settles by hand.
const char *const kScene = R"QML(
import QtQuick
import Velmira.Theme
import Velmira.Motion

Window {
    id: window
    property int calls: 0
    property var pending: []
    property bool reduced: ZuviReducedMotion.enabled
    width: 400
    height: 500
    function settle() { const list = pending; pending = []; list.forEach(f => f()) }

    Flickable {
        id: list
        objectName: "list"
        anchors.fill: parent
        contentHeight: 200
        Rectangle { width: 400; height: 200; color: "#ddd" }
    }
    ZuviPullToRefresh {
        objectName: "pull"
        anchors.fill: list
        target: list
        refresh: () => {
            window.calls += 1
            return { then: (done) => { window.pending = window.pending.concat([done]) } }
        }
    }
}
)QML";

// Drags straight down from (200, 60) in steps of 10, so the distance is rounded up to a multiple
// of 10. A distance of 30 ends at y = 90 and 260 ends at y = 320, still inside the window's height
// of 500.
void drag(QmlScene &scene, int distance)
{
    QWindow *window = scene.window.get();
    QPoint point(200, 60);
    QTest::mousePress(window, Qt::LeftButton, {}, point);
    for (int moved = 0; moved < distance; moved += 10) {
        point.ry() += 10;
        // The 16 ms pause before each move spreads the pull over time, like a finger, instead of
        // one jump.
        QTest::mouseMove(window, point, 16);
    }
    QTest::mouseRelease(window, Qt::LeftButton, {}, point, 16);
}

} // namespace

class TstPullToRefresh : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A short pull does nothing; a long one refreshes once, even over content
    // shorter than the view, and the indicator stays until the task ends.
    void pullPastTheThresholdRefreshesUntilTheTaskEnds()
    {
        QmlScene scene = makeQmlScene(kScene);
        QVERIFY(scene);
        QObject *pull = scene.object(QStringLiteral("pull"));

        drag(scene, 30);
        // The list must come to rest first: a refresh set off by the release would then already be
        // in the count.
        QTRY_VERIFY(!scene.item(QStringLiteral("list"))->property("moving").toBool());
        QCOMPARE(scene.window->property("calls").toInt(), 0);

        drag(scene, 260);
        QTRY_COMPARE(scene.window->property("calls").toInt(), 1);
        QVERIFY(pull->property("refreshing").toBool());
        QVERIFY(scene.item(QStringLiteral("zuvi-pull-to-refresh-indicator"))->isVisible());

        // A second pull while one runs starts nothing.
        drag(scene, 260);
        // An absent call cannot be waited for, so a fixed pause gives a wrong one time to show.
        QTest::qWait(100);
        QCOMPARE(scene.window->property("calls").toInt(), 1);

        // The queued completion runs inside this call, so `refreshing` must have fallen on return,
        // while the indicator may take longer to disappear.
        QMetaObject::invokeMethod(scene.window.get(), "settle");
        QVERIFY(!pull->property("refreshing").toBool());
        QTRY_VERIFY(!scene.item(QStringLiteral("zuvi-pull-to-refresh-indicator"))->isVisible());
    }

    void reducedMotionComesFromTheProvider()
    {
        QmlScene normal = makeQmlScene(kScene);
        QVERIFY(normal);
        QCOMPARE(normal.window->property("reduced").toBool(), false);
        // Created after the first scene was read and before the second is built, so the two scenes
        // differ in the provider alone.
        FakeReducedMotion reduced(true);
        QmlScene scene = makeQmlScene(kScene);
        QVERIFY(scene);
        QCOMPARE(scene.window->property("reduced").toBool(), true);
    }
};

QTEST_MAIN(TstPullToRefresh)
#include "tst_pull_to_refresh.moc"
