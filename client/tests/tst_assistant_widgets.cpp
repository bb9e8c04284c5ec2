/*
 * Drives the assistant's widgets in real QML windows with simulated mouse and keys, and reads the
 * outcome from item properties, recorded choices and saved preferences. It covers the markdown
 * view, the thinking effort control, the confirmation dialog and the floating button with the band
 * it may move in. Small QML bodies are wrapped in a themed window, whose properties serve as the
 * record that the C++ side reads back. Effects that arrive through the event loop are polled for,
 * while effects that must not happen are checked after a short wait or a later step.
 */
#include "study/state/study_mode_controller.h"
#include "state/assistant_presentation_controller.h"
#include "support/async_test.h"
#include "support/counting_listener.h"
#include "support/qml_scene.h"
#include "support/shell_session_fixture.h"
#include "assistant/widgets/ai_assistant_overlay.h"
#include "assistant/widgets/confirm_dialog.h"

#include <QQmlContext>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTcpServer>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

Q_IMPORT_QML_PLUGIN(Velmira_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_MotionPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_AssistantPlugin)

using namespace velmira;
using velmira::test::awaitTask;
using velmira::test::CountingListener;
using velmira::test::makeQmlScene;
using velmira::test::QmlScene;
using velmira::test::ShellSessionPeers;

namespace {


// Puts the body straight into the Window, so a property declared in it becomes a property of the
// window and C++ can read it from there. The theme and body are filled in together, then the width
// and height. A body that still held a marker such as %1 would swallow the width, so callers must
// fill their own markers first.
QByteArray themeWrapped(const QByteArray &body, bool dark = false, QSize size = {560, 720})
{
    return QStringLiteral(R"QML(
import QtQuick
import Velmira.Theme
import Velmira.Assistant
Window {
    id: window
    width: %3; height: %4
    color: ZuviTheme.tokens.canvas
    ZuviTheme.theme: %1
    %2
}
)QML")
        .arg(dark ? QStringLiteral("AppTheme.monochromeDark") : QStringLiteral("AppTheme.monochromeLight"),
             QString::fromUtf8(body))
        .arg(size.width())
        .arg(size.height())
        .toUtf8();
}

// Collects the text of each item with the given name, so a test can look for a line without
// depending on how many there are.
QStringList texts(const QmlScene &scene, const QString &name)
{
    QStringList found;
    for (QQuickItem *item : scene.items(name))
        found.append(item->property("text").toString());
    return found;
}

} // namespace

class AssistantWidgetsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { velmira::test::useSoftwareRendering(); }

    void markdownRendersHostileTextLiterallyAndRunsActionLinks_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }

    void markdownRendersHostileTextLiterallyAndRunsActionLinks()
    {
        QFETCH(bool, dark);
        // Counts the connections made to its address. The reply below uses that address in an img
        // tag, a markdown image and a link, so loading any of them would show up in the count.
        CountingListener listener;
        const QString reply = QStringLiteral(
            "# 今日安排\n"
            "先看 **两节课** 和 `CS101` 的作业，然后[写邮件](assistant-action:mail-1)。\n\n"
            "- <img src=\"%1\">\n"
            "- <b>粗体</b> &lt; ![图](%1)\n"
            "1. 第一\n"
            "2. [网站](%1)\n\n"
            "> 引用一行\n> 第二行\n\n"
            "```js\nconst a = \"<b>\";\n```")
                                  .arg(listener.url());
        auto scene = makeQmlScene(themeWrapped(R"QML(
    property var activated: []
    SafeAssistantMarkdown {
        objectName: "markdown"
        x: 16; y: 16; width: 520
        text: window.replyText
        actionIds: ["mail-1"]
        onActionActivated: (id) => window.activated = window.activated.concat([id])
    }
    property string replyText
)QML", dark),
                                  {{QStringLiteral("replyText"), reply}});
        QVERIFY(scene);
        const QStringList shown = texts(scene, QStringLiteral("markdown-span-text"));
        // The tag must appear letter for letter as text, which shows that it was not read as HTML.
        // The joined texts are printed on failure.
        QVERIFY2(shown.contains(QStringLiteral("<img src=\"%1\">").arg(listener.url())), qPrintable(shown.join('|')));
        QVERIFY(shown.contains(QStringLiteral("<b>粗体</b> &lt; ![图](%1)").arg(listener.url())));
        QVERIFY(shown.contains(QStringLiteral("网站")));
        // Bold, code and link marks are gone, yet the paragraph remains one run of text with the
        // words in their places.
        QVERIFY(shown.contains(QStringLiteral("先看 两节课 和 CS101 的作业，然后写邮件。")));

        // The link by a tap on its text and by its accessible button.
        QQuickItem *link = scene.visibleItem(QStringLiteral("markdown-action-link-mail-1"));
        QVERIFY(link);
        QVERIFY(link->width() > 0);
        scene.click(link);
        QTRY_COMPARE(scene.window->property("activated").toStringList(), QStringList{"mail-1"});
        // Goes through the keyboard: with the focus on the link, Space must trigger the action a
        // second time.
        link->forceActiveFocus();
        QTest::keyClick(scene.window.get(), Qt::Key_Space);
        QCOMPARE(scene.window->property("activated").toStringList().size(), 2);
        // A tap on plain text does nothing.
        QQuickItem *heading = scene.visibleItem(QStringLiteral("markdown-heading"));
        QVERIFY(heading);
        scene.click(heading);
        QCOMPARE(scene.window->property("activated").toStringList().size(), 2);

        const QString shot = scene.screenshot(dark ? "assistant_markdown_dark.png" : "assistant_markdown_light.png");
        QVERIFY(!shot.isEmpty());
        // Gives a late request time to reach the listener before the count is read; checking at
        // once could pass too early.
        QTest::qWait(100);
        QCOMPARE(listener.connections, 0);
    }

    void thinkingControlByTapDragCancelAndKeys()
    {
        // The window plays the owner of the mode: it records each choice and writes it back, so
        // the control shows a new mode only because its owner accepted it. The list of choices
        // keeps growing through the whole test, and the later counts build on the earlier steps.
        auto scene = makeQmlScene(themeWrapped(R"QML(
    property string mode: "medium"
    property var chosen: []
    property bool controlEnabled: true
    ThinkingEffortControl {
        id: control
        x: 200; y: 500
        enabled: window.controlEnabled
        mode: window.mode
        onModeChosen: (m) => { window.chosen = window.chosen.concat([m]); window.mode = m }
    }
)QML"));
        QVERIFY(scene);
        QObject *window = scene.window.get();
        QVERIFY(scene.item(QStringLiteral("assistant-thinking-mode-button")));
        QQuickItem *button = scene.item(QStringLiteral("assistant-thinking-mode-button"));
        // Opens the menu and waits until it reports being open. A failed wait returns from this
        // lambda only, and the test function goes on after it.
        const auto open = [&] {
            scene.click(button);
            QTRY_VERIFY(button->property("menuOpen").toBool());
        };
        const auto chosen = [&] { return window->property("chosen").toStringList(); };

        // Tap on a segment.
        open();
        scene.click(scene.visibleItem(QStringLiteral("assistant-thinking-mode-high")));
        QTRY_COMPARE(chosen(), QStringList{"high"});
        QTRY_VERIFY(!button->property("menuOpen").toBool());

        // Drag from low to high passes medium without choosing it.
        window->setProperty("mode", "low");
        open();
        QQuickItem *track = scene.visibleItem(QStringLiteral("assistant-thinking-mode-track"));
        QQuickItem *thumb = scene.visibleItem(QStringLiteral("assistant-thinking-mode-thumb"));
        // A point 10 pixels into the track, inside the first segment.
        const QPointF origin = track->mapToScene(QPointF(10, 22));
        QTest::mousePress(scene.window.get(), Qt::LeftButton, {}, origin.toPoint());
        // Moves in small steps up to x = 10 + 95 = 105, which lies in the middle segment, index 1.
        for (int dx = 10; dx <= 95; dx += 5)
            QTest::mouseMove(scene.window.get(), (origin + QPointF(dx, 0)).toPoint());
        QTRY_COMPARE(track->property("dragIndex").toInt(), 1);
        // The thumb is 22 wide and sits in the middle of its third of the track. On a track 210
        // wide that would be 70 + (70 - 22) / 2 = 94.
        QCOMPARE(thumb->x(), 1 * track->width() / 3 + (track->width() / 3 - 22) / 2); // no animation while dragging
        // The count is still the one from the tap: crossing medium with the button held has chosen
        // nothing.
        QCOMPARE(chosen().size(), 1);
        // The same drag goes on to x = 190 in the last segment, and only the release there chooses
        // high.
        for (int dx = 100; dx <= 180; dx += 5)
            QTest::mouseMove(scene.window.get(), (origin + QPointF(dx, 0)).toPoint());
        QTest::mouseRelease(scene.window.get(), Qt::LeftButton, {}, (origin + QPointF(180, 0)).toPoint());
        QTRY_COMPARE(chosen(), (QStringList{"high", "high"}));
        QTRY_VERIFY(!button->property("menuOpen").toBool());

        // A cancelled drag selects nothing and puts the thumb back.
        open();
        // The menu was closed and opened again, so the track is looked up afresh instead of using
        // the earlier pointer.
        track = scene.visibleItem(QStringLiteral("assistant-thinking-mode-track"));
        QQuickItem *surface = scene.visibleItem(QStringLiteral("assistant-thinking-mode-drag-target"));
        const QPointF start = track->mapToScene(QPointF(170, 22));
        QTest::mousePress(scene.window.get(), Qt::LeftButton, {}, start.toPoint());
        // From x = 170 back to x = 20, so the drag stands over low at index 0 when it is
        // cancelled.
        for (int dx = 5; dx <= 150; dx += 5)
            QTest::mouseMove(scene.window.get(), (start - QPointF(dx, 0)).toPoint());
        QTRY_COMPARE(track->property("dragIndex").toInt(), 0);
        // Taking the mouse grab away is how Qt cancels a drag in progress. A dragIndex of -1 means
        // that no drag is running.
        surface->ungrabMouse();
        QTRY_COMPARE(track->property("dragIndex").toInt(), -1);
        // The release still arrives after the cancel and must not count as a choice of low.
        QTest::mouseRelease(scene.window.get(), Qt::LeftButton, {}, (start - QPointF(150, 0)).toPoint());
        QCOMPARE(chosen().size(), 2);
        QCOMPARE(window->property("mode").toString(), QStringLiteral("high"));
        // A cancelled drag leaves the menu open, so it has to be closed before the next part.
        QTest::keyClick(scene.window.get(), Qt::Key_Escape);
        QTRY_VERIFY(!button->property("menuOpen").toBool());

        // Keys: right from medium selects high; right at high does nothing.
        window->setProperty("mode", "medium");
        open();
        QTRY_VERIFY(track->hasActiveFocus());
        QTest::keyClick(scene.window.get(), Qt::Key_Right);
        QTRY_COMPARE(chosen().last(), QStringLiteral("high"));
        open();
        QTRY_VERIFY(track->hasActiveFocus());
        // High is the last stop, so neither Right nor End has anywhere to go. The count stays at
        // three and the menu stays open, which the Home key below depends on.
        QTest::keyClick(scene.window.get(), Qt::Key_Right);
        QTest::keyClick(scene.window.get(), Qt::Key_End);
        QCOMPARE(chosen().size(), 3);
        QTest::keyClick(scene.window.get(), Qt::Key_Home);
        QTRY_COMPARE(chosen().last(), QStringLiteral("low"));

        // Disabled: the button opens nothing.
        window->setProperty("controlEnabled", false);
        scene.click(button);
        // Nothing can be polled for when nothing should happen, so the test allows some time for a
        // menu that would open wrongly.
        QTest::qWait(50);
        QVERIFY(!button->property("menuOpen").toBool());
    }

    // The composer sits at the window's foot: the menu opens above the
    // button; near the top the window's edge holds it. Either way every stop
    // can be reached with the mouse.
    void thinkingMenuStaysInsideTheWindow_data()
    {
        QTest::addColumn<int>("buttonY");
        QTest::addColumn<bool>("above");
        // Works out to y = 664 in a window 720 high, which leaves 56 pixels from the top of the
        // button to the window's edge.
        QTest::newRow("at the foot") << 720 - 44 - 12 << true;
        QTest::newRow("near the top") << 16 << false;
    }
    void thinkingMenuStaysInsideTheWindow()
    {
        QFETCH(int, buttonY);
        QFETCH(bool, above);
        // The button's position is filled in before the wrapping, because themeWrapped fills
        // markers of its own.
        auto scene = makeQmlScene(themeWrapped(QStringLiteral(R"QML(
    property var chosen: []
    ThinkingEffortControl {
        x: 380; y: %1
        mode: "medium"
        onModeChosen: (m) => window.chosen = window.chosen.concat([m])
    }
)QML").arg(buttonY).toUtf8()));
        QVERIFY(scene);
        QQuickItem *button = scene.item(QStringLiteral("assistant-thinking-mode-button"));
        scene.click(button);
        QTRY_VERIFY(button->property("menuOpen").toBool());
        // What the menu draws: from its chip to the foot of its track.
        QQuickItem *chip = scene.visibleItem(QStringLiteral("assistant-thinking-mode-chip"));
        QQuickItem *track = scene.visibleItem(QStringLiteral("assistant-thinking-mode-track"));
        QVERIFY(chip && track);
        // Chip and track are measured in scene coordinates and joined into one rectangle, so a
        // single check covers all that the menu draws.
        const QRectF shown = chip->mapRectToScene(QRectF(0, 0, chip->width(), chip->height()))
                                 .united(track->mapRectToScene(QRectF(0, 0, track->width(), track->height())));
        const QRectF inside(0, 0, scene.window->width(), scene.window->height());
        QVERIFY2(inside.contains(shown), qPrintable(QStringLiteral("%1,%2 %3x%4").arg(shown.x()).arg(shown.y())
                                                        .arg(shown.width()).arg(shown.height())));
        // Only the button at the foot has room above it, so the stricter rule, menu wholly over
        // the button, applies to that row alone.
        if (above)
            QVERIFY(shown.bottom() <= button->mapToScene(QPointF(0, 0)).y());
        scene.click(scene.visibleItem(QStringLiteral("assistant-thinking-mode-low")));
        QTRY_COMPARE(scene.window->property("chosen").toStringList(), QStringList{"low"});
    }

    void confirmationAnswersOnlyForTheConfirmingButton()
    {
        auto scene = makeQmlScene(themeWrapped(R"QML(Item { objectName: "anchor"; anchors.fill: parent })QML"));
        QVERIFY(scene);
        QQuickItem *anchor = scene.item(QStringLiteral("anchor"));
        // Starts the dialog, waits until its confirm button shows, runs the given action and then
        // awaits the answer. The dialog has to be running before the action, so the task is kept
        // and awaited last. The lambda returns a value, which rules out QVERIFY with its plain
        // return; hence qFatal.
        const auto ask = [&](const std::function<void()> &act) -> bool {
            auto task = askConfirmation(anchor, {QStringLiteral("确认设置提醒"), QStringLiteral("提醒标题：<b>x</b>"),
                                                 QStringLiteral("确认")});
            if (!QTest::qWaitFor([&] { return scene.visibleItem(QStringLiteral("zuvi-confirm-dialog-confirm")); }))
                qFatal("no dialog");
            // The tags in the message must still be there as typed and not be taken for markup.
            if (scene.visibleItem(QStringLiteral("zuvi-confirm-dialog-message"))->property("text").toString()
                != QStringLiteral("提醒标题：<b>x</b>"))
                qFatal("message changed");
            act();
            return awaitTask(std::move(task));
        };
        QVERIFY(ask([&] { scene.click(scene.visibleItem(QStringLiteral("zuvi-confirm-dialog-confirm"))); }));
        QVERIFY(!ask([&] { scene.click(scene.visibleItem(QStringLiteral("zuvi-confirm-dialog-cancel"))); }));
        QVERIFY(!ask([&] { QTest::keyClick(scene.window.get(), Qt::Key_Escape); }));
        // A click near the window's corner lands outside the dialog and counts as a refusal, as do
        // the cancel button and Escape.
        QVERIFY(!ask([&] { QTest::mouseClick(scene.window.get(), Qt::LeftButton, {}, QPoint(3, 3)); }));
    }

    // The rows sit on both sides of the width limits 700 and 1100. The right edge is the width
    // less 66, so 699 gives 633. The bottom is the height less 66, giving 734 at 800, but less 142
    // in the compact layout, giving 658.
    void overlayBand_data()
    {
        QTest::addColumn<double>("width");
        QTest::addColumn<double>("height");
        QTest::addColumn<double>("left");
        QTest::addColumn<double>("right");
        QTest::addColumn<double>("bottom");
        QTest::newRow("compact") << 699.0 << 800.0 << 10.0 << 633.0 << 658.0;
        QTest::newRow("medium low end") << 700.0 << 800.0 << 70.0 << 634.0 << 734.0;
        QTest::newRow("medium high end") << 1099.0 << 800.0 << 70.0 << 1033.0 << 734.0;
        QTest::newRow("expanded") << 1100.0 << 800.0 << 158.0 << 1034.0 << 734.0;
        // Here 60 - 66 is negative, so right and bottom are raised to 10 and the band shrinks to a
        // single point, never turning inside out.
        QTest::newRow("too narrow") << 60.0 << 50.0 << 10.0 << 10.0 << 10.0;
    }

    void overlayBand()
    {
        QFETCH(double, width);
        QFETCH(double, height);
        const AssistantOverlayBand band = assistantOverlayBand(width, height);
        QTEST(band.left, "left");
        QTEST(band.right, "right");
        QCOMPARE(band.top, 10.0);
        QTEST(band.bottom, "bottom");
        // Any drag stays inside; a band without width stores x 0.
        const QPointF far = clampToAssistantOverlayBand({-500, 5000}, band);
        QCOMPARE(far, QPointF(band.left, band.bottom));
        const QPointF anchor = assistantOverlayAnchorForPosition(band, far);
        QVERIFY(anchor.x() >= 0 && anchor.x() <= 1 && anchor.y() >= 0 && anchor.y() <= 1);
        // A band without width has no fraction to work out across it, so x has to be a plain 0.
        if (band.right == band.left)
            QCOMPARE(anchor.x(), 0.0);
    }

    void overlayHidesByEachRuleAndKeepsItsDraggedAnchor()
    {
        ShellSessionPeers peers;
        auto session = peers.makeSession();
        // Both presentation controllers below get the same preference store through this, which is
        // what lets the second one find the anchor saved by the first.
        const auto preferences = [&peers]() -> QCoro::Task<PreferenceStore *> { co_return &peers.preferences; };
        auto presentation = std::make_unique<AssistantPresentationController>(preferences);
        StudyModeController studyMode;
        // The unique_ptr owns the controller. Without this the QML engine might take it over and
        // delete it as well.
        QQmlEngine::setObjectOwnership(presentation.get(), QQmlEngine::CppOwnership);

        // Takes the controller as a parameter, since the restart at the end builds a second scene
        // round a new one; session and study mode are shared by both scenes.
        auto makeScene = [&](AssistantPresentationController *controller) {
            return makeQmlScene(themeWrapped(R"QML(
    property var session
    property var presentation
    property var studyMode
    AiAssistantOverlay {
        objectName: "overlay"
        anchors.fill: parent
        session: window.session
        presentationController: window.presentation
        studyModeController: window.studyMode
    }
)QML", false, {1200, 800}),
                                {{QStringLiteral("session"), QVariant::fromValue(session.get())},
                                 {QStringLiteral("presentation"), QVariant::fromValue(controller)},
                                 {QStringLiteral("studyMode"), QVariant::fromValue(&studyMode)}});
        };
        auto scene = makeScene(presentation.get());
        QVERIFY(scene);
        auto *state = scene.object(QStringLiteral("overlay"))->property("overlayState").value<AiAssistantOverlayState *>();
        QVERIFY(state);
        // Logged out the button is not even made: the login screen does not
        // wait for it.
        QVERIFY(!scene.item(QStringLiteral("assistant-overlay-drag-target")));

        awaitTask(session->login(ShellSessionPeers::kUser, ShellSessionPeers::kPassword));
        QQuickItem *target = nullptr;
        // The button is made only after the login, so the look-up is repeated inside the polled
        // condition until it yields a visible item.
        QTRY_VERIFY((target = scene.item(QStringLiteral("assistant-overlay-drag-target"))) && target->isVisible());
        const AssistantOverlayBand band = assistantOverlayBand(1200, 800);
        // Without a saved anchor the button rests at the lower right of the band, for 1200 × 800
        // at (1134, 734).
        QCOMPARE(target->position(), QPointF(band.right, band.bottom));

        // Suppressed, then the keyboard rule.
        auto release = presentation->suppressFloatingOverlay();
        QTRY_VERIFY(!target->isVisible());
        release();
        QTRY_VERIFY(target->isVisible());
        state->setKeyboardHeight(300);
        QVERIFY(!target->isVisible());
        state->setKeyboardHeight(0);
        QVERIFY(target->isVisible());

        // Badges follow the presentation controller's marks.
        QVERIFY(scene.visibleItem(QStringLiteral("assistant-overlay-idle-indicator")));
        // Three steps in order: idle, running, then idle again with the last number raised from 0
        // to 1. The rise is what accompanies the new-reply badge, so these calls cannot be
        // swapped.
        presentation->synchronizeAssistantRuntime(true, false, QStringLiteral("owner"), 0);
        presentation->synchronizeAssistantRuntime(true, true, QStringLiteral("owner"), 0);
        QTRY_VERIFY(scene.visibleItem(QStringLiteral("assistant-overlay-loading-indicator")));
        QVERIFY(scene.screenshot("assistant_overlay_loading.png").size());
        presentation->synchronizeAssistantRuntime(true, false, QStringLiteral("owner"), 1);
        QTRY_VERIFY(scene.visibleItem(QStringLiteral("assistant-overlay-completion-indicator")));
        QCOMPARE(state->accessibleName(), QStringLiteral("打开Pirra AI 助手，有新回复"));
        QVERIFY(scene.screenshot("assistant_overlay_completion.png").size());

        // With a course file in study mode, a tap opens it instead of the assistant.
        int studyOpens = 0;
        // The address of the counter serves as the key of this activation, and deactivate below
        // must be given the same one.
        studyMode.activate(&studyOpens, 1, [&studyOpens]() -> QCoro::Task<> {
            ++studyOpens;
            co_return;
        });
        scene.click(target);
        QTRY_COMPARE(studyOpens, 1);
        studyMode.deactivate(&studyOpens);

        // Drag to the top left of the band, past its edges.
        const QPoint start = target->mapToScene(QPointF(28, 28)).toPoint();
        // Grabs the button 28 pixels inside its corner and pulls it 1500 left and 1200 up in 30
        // steps, much further than the window is wide or high, so the clamping to the band is put
        // to work.
        QTest::mousePress(scene.window.get(), Qt::LeftButton, {}, start);
        for (int step = 1; step <= 30; ++step)
            QTest::mouseMove(scene.window.get(), start - QPoint(step * 50, step * 40));
        QTest::mouseRelease(scene.window.get(), Qt::LeftButton, {}, start - QPoint(1500, 1200));
        // The anchor is a fraction of the band, not a pixel position: (0, 0) is its upper left
        // corner.
        QTRY_COMPARE(presentation->floatingAnchor(), QPointF(0, 0));
        QCOMPARE(target->position(), QPointF(band.left, band.top));
        // Saving happens after the drag, so the test waits until the value is stored; otherwise
        // the restart could come before it.
        QTRY_VERIFY(peers.preferences.getString(AssistantPresentationController::kAnchorKey.toString()).has_value());

        // A restart restores the dragged anchor.
        scene = {};
        presentation = std::make_unique<AssistantPresentationController>(preferences);
        auto restarted = makeScene(presentation.get());
        QQuickItem *restartedTarget = nullptr;
        QTRY_VERIFY((restartedTarget = restarted.item(QStringLiteral("assistant-overlay-drag-target"))));
        // The window has the same size as before, so the saved fraction leads back to the same
        // pixel position.
        QTRY_COMPARE(restartedTarget->position(), QPointF(band.left, band.top));
    }
};

QTEST_MAIN(AssistantWidgetsTest)
#include "tst_assistant_widgets.moc"
