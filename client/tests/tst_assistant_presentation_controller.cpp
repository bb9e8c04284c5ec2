/*
 * Tests how the assistant controller restores and stores its floating anchor, counts overlay
 * suppressions, tracks reply marks and puts one assistant page on a navigator. A preference source
 * with a gate lets a test act between the start of a restore and its end. Most tests drive the
 * controller alone; the last one builds a QML window with a navigator and follows the page from
 * push to dismissal. Results that arrive on a later turn of the event loop are polled for, the
 * others are compared at once.
 */
#include "core/preference_store.h"
#include "state/assistant_presentation_controller.h"
#include "support/async_test.h"
#include "support/qml_warnings.h"
#include "widgets/navigator_assistant_route.h"
#include "widgets/root_navigator.h"

#include <QCoro/QCoroSignal>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

#include <memory>

// The QML plugin is linked statically, so it has to be imported here for the window's "import
// Velmira.ShellCore" to resolve.
Q_IMPORT_QML_PLUGIN(Velmira_ShellCorePlugin)

using namespace velmira;
using velmira::test::awaitTask;

namespace {

// A preference source that answers only when released, so a drag can land
// while a restore is still reading.
struct Preferences {
    InMemoryPreferenceStore store;
    bool hold = false;
    QObject gate;
    AssistantPresentationController::PreferencesSource source()
    {
        // The coroutine reaches hold, gate and store through the captured pointer, also after it
        // resumes. This struct and the callable itself must therefore outlive a call that is still
        // waiting.
        return [this]() -> QCoro::Task<PreferenceStore *> {
            if (hold)
                co_await qCoro(&gate, &QObject::objectNameChanged);
            co_return &store;
        };
    }
    // Qt emits objectNameChanged only when the name really changes. Appending a letter makes it
    // differ on each call, so a second release works too.
    void release() { gate.setObjectName(gate.objectName() + u'x'); }
};

// Sets done only once the presentation task has finished. The flag is held by reference, so it
// must live as long as this coroutine; the builder is copied into the coroutine's frame.
QCoro::Task<> presentAndMark(AssistantPresentationController &controller,
                             AssistantPresentationController::RouteBuilder builder, bool &done)
{
    co_await controller.presentAssistant(std::move(builder));
    done = true;
}

} // namespace

class TestAssistantPresentationController : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { test::failOnClientQmlWarnings(); }

    // Numbers outside 0 to 1 are clamped one by one, so 1.7 and -0.2 become 1 and 0. If either
    // coordinate is missing or is not a number, both are dropped and the anchor stays at (1, 1).
    void anchorRestoreAndStore_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QPointF>("anchor");
        QTest::newRow("clamped") << R"({"x":1.7,"y":-0.2})" << QPointF(1, 0);
        QTest::newRow("text coordinate") << R"({"x":"0.5","y":0.5})" << QPointF(1, 1);
        QTest::newRow("not JSON") << "x=0.5" << QPointF(1, 1);
        QTest::newRow("missing y") << R"({"x":0.5})" << QPointF(1, 1);
        QTest::newRow("inside") << R"({"x":0.25,"y":0.75})" << QPointF(0.25, 0.75);
    }
    void anchorRestoreAndStore()
    {
        QFETCH(QString, stored);
        QFETCH(QPointF, anchor);
        Preferences preferences;
        QVERIFY(preferences.store.setString(QStringLiteral("assistant.floating_anchor.v1"), stored));
        AssistantPresentationController controller(preferences.source());
        awaitTask(controller.restoreFloatingAnchor());
        QCOMPARE(controller.floatingAnchor(), anchor);
    }

    // The stored 0.1 differs from the dragged position in both coordinates, so a restore that
    // overwrote even one of them would show up.
    void dragWinsOverALateRestoreAndIsStoredAsReals()
    {
        Preferences preferences;
        QVERIFY(preferences.store.setString(QStringLiteral("assistant.floating_anchor.v1"), R"({"x":0.1,"y":0.1})"));
        // Must be set before the restore starts, because the source reads the flag when it is
        // called.
        preferences.hold = true;
        AssistantPresentationController controller(preferences.source());
        auto first = controller.restoreFloatingAnchor();
        auto second = controller.restoreFloatingAnchor(); // shares the first
        // An infinite x has no place on the screen and ends up as 1, while the valid y of 0.3 is
        // kept.
        controller.updateFloatingAnchor(std::numeric_limits<double>::infinity(), 0.3);
        QCOMPARE(controller.floatingAnchor(), QPointF(1, 0.3));
        preferences.release();
        awaitTask(std::move(first));
        awaitTask(std::move(second));
        QCOMPARE(controller.floatingAnchor(), QPointF(1, 0.3));

        // With the flag still set, a further request to the source would wait on a gate that is
        // not released again.
        preferences.hold = false;
        awaitTask(controller.persistFloatingAnchor());
        QCOMPARE(preferences.store.getString(QStringLiteral("assistant.floating_anchor.v1")),
                 QStringLiteral(R"({"x":1.0,"y":0.3})"));
    }

    // The suppressed state changes at once, while the signal follows later. Two holds and two
    // effective releases give four signals.
    void suppressionsAreCountedAndAnnouncedAfterTheBinding()
    {
        AssistantPresentationController controller;
        QSignalSpy changes(&controller, &AssistantPresentationController::changed);
        auto first = controller.suppressFloatingOverlay();
        auto second = controller.suppressFloatingOverlay();
        QVERIFY(controller.isFloatingOverlaySuppressed());
        QCOMPARE(changes.count(), 0); // announced on the next turn of the event loop
        QTRY_COMPARE(changes.count(), 2);
        first();
        // Calling the same release twice gives back one hold only, so the second hold still
        // suppresses the overlay and no extra signal is counted.
        first();
        QVERIFY(controller.isFloatingOverlaySuppressed());
        second();
        QVERIFY(!controller.isFloatingOverlaySuppressed());
        QTRY_COMPARE(changes.count(), 4);
        // After dispose nothing is announced, not even what was queued before.
        auto late = controller.suppressFloatingOverlay();
        controller.dispose();
        // Gives the event loop time to deliver a queued announcement, so an unchanged count means
        // that it was dropped.
        QTest::qWait(20);
        QCOMPARE(changes.count(), 4);
        late();
    }

    // A reply leaves an unread mark when it stops being written and the last argument has grown
    // meanwhile, here from 0 to 1. Owners are compared without case and surrounding blanks, so "
    // Li.Si " and "li.si" are one person.
    void replyMarks()
    {
        AssistantPresentationController c;
        const std::optional<QString> owner = QStringLiteral(" Li.Si ");
        c.synchronizeAssistantRuntime(true, true, owner, 0); // adopts the owner only
        QVERIFY(!c.isReplyInProgress());
        c.synchronizeAssistantRuntime(true, true, QStringLiteral("li.si"), 0);
        QVERIFY(c.isReplyInProgress());
        // Finished without a new reply: no unread mark.
        c.synchronizeAssistantRuntime(true, false, owner, 0);
        QVERIFY(!c.isReplyInProgress() && !c.hasUnreadReply());
        c.synchronizeAssistantRuntime(true, true, owner, 0);
        c.synchronizeAssistantRuntime(true, false, owner, 1);
        QVERIFY(c.hasUnreadReply());
        // Logging out while a reply is written clears both marks at once.
        c.synchronizeAssistantRuntime(true, true, owner, 1);
        // The spy starts after the earlier calls, so the single signal it counts belongs to the
        // logout. It is emitted during the call, since no event loop runs before the check.
        QSignalSpy changes(&c, &AssistantPresentationController::changed);
        c.synchronizeAssistantRuntime(false, true, owner, 1);
        QVERIFY(!c.isReplyInProgress() && !c.hasUnreadReply());
        QCOMPARE(changes.count(), 1);
    }

    // Two requests made back to back share one page, and both tasks have finished once it is
    // dismissed.
    void presentsOnceAndDismisses()
    {
        QQmlEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/"));
        QQmlComponent window(&engine);
        window.setData("import QtQuick\nimport QtQuick.Window\nimport Velmira.ShellCore\n"
                       "Window { width: 400; height: 300; property alias navigator: navigator\n"
                       "  RootNavigator { id: navigator; anchors.fill: parent\n"
                       "    initialPage: Component { Item {} } } }",
                       QUrl());
        std::unique_ptr<QObject> root(window.create());
        QVERIFY2(root, qPrintable(window.errorString()));
        auto *navigator = root->property("navigator").value<RootNavigator *>();
        QQmlComponent page(&engine);
        page.setData("import QtQuick\nItem {}", QUrl());
        int built = 0;
        const auto builder = [&] {
            ++built;
            return NavigatorAssistantRoute::of(*navigator, navigator->push(&page, {}, QStringLiteral("ai-assistant")));
        };

        AssistantPresentationController controller;
        // The first call adopts the owner, the second starts a reply and the third ends it with a
        // higher count, which sets the unread mark that opening must clear.
        controller.synchronizeAssistantRuntime(true, true, QStringLiteral("a"), 0);
        controller.synchronizeAssistantRuntime(true, true, QStringLiteral("a"), 0);
        controller.synchronizeAssistantRuntime(true, false, QStringLiteral("a"), 1);
        QVERIFY(controller.hasUnreadReply());
        bool firstDone = false;
        bool secondDone = false;
        auto first = presentAndMark(controller, builder, firstDone);
        auto second = presentAndMark(controller, builder, secondDone);
        QCOMPARE(built, 1);
        QVERIFY(controller.isAssistantPresented());
        QVERIFY(!controller.hasUnreadReply()); // opening clears it
        // The initial page and the assistant page; a second push would have made it 3.
        QCOMPARE(navigator->depth(), 2);
        awaitTask(controller.dismissAssistant());
        QVERIFY(!controller.isAssistantPresented());
        QCOMPARE(navigator->depth(), 1);
        QTRY_VERIFY(firstDone && secondDone);
        awaitTask(controller.dismissAssistant()); // nothing shown: nothing to do
    }
};

// The window test needs a GUI application object, so the main function comes from QTEST_MAIN.
QTEST_MAIN(TestAssistantPresentationController)
#include "tst_assistant_presentation_controller.moc"
