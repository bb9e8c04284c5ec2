/*
 * Runs the shared themed components, toasts and modals in real QML windows and checks their
 * colours, sizes, texts, focus and results from C++. Each test builds its own scene from one of
 * the QML strings, finds items by objectName and compares their properties with the C++ theme
 * tokens. Toast tests replace the clock of the shared ZuviToast with a FakeClock, so time passes
 * only by advance, and cleanup undoes that after each test. Modal tests hold the task returned by
 * ZuviAdaptiveModal::show, act on the window and then await the task for its value. Properties
 * that change through animation, resizing or delayed deletion are polled with the QTRY macros, the
 * others are compared at once.
 */
#include "core/preference_store.h"
#include "state/app_theme_mode_controller.h"
#include "support/async_test.h"
#include "support/fake_clock.h"
#include "support/qml_scene.h"
#include "theme/zuvi_icons.h"
#include "theme/zuvi_theme_scope.h"
#include "widgets/zuvi_adaptive_modal.h"
#include "widgets/zuvi_notice.h"

#include <QAnimationDriver>
#include <QDir>
#include <QScopeGuard>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlExpression>
#include <QQmlProperty>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

#include <memory>

// Links the static plugin of the Velmira.Theme module into the test program, which lets the QML
// strings below import it.
Q_IMPORT_QML_PLUGIN(Velmira_ThemePlugin)

using namespace velmira;
using namespace std::chrono_literals;
using velmira::test::awaitTask;
using velmira::test::FakeClock;
using velmira::test::makeQmlScene;
using velmira::test::QmlScene;

namespace {

// One window with the shared components side by side, told apart by objectName, so renaming an
// item here breaks the lookups in the tests. The window's own properties are the channel to C++:
// themeName picks the theme and falls back to light for an unknown name, taps counts runs of the
// card's tapAction, and result receives what a promise resolved to in appearanceSettersFromQml.
const char *const kComponentsScene = R"QML(
import QtQuick
import Velmira.Theme

Window {
    id: window
    property string themeName: "light"
    property int taps: 0
    property var result
    width: 700
    height: 1100
    ZuviTheme.theme: themeName === "dark" ? AppTheme.dark
                     : themeName === "monochromeLight" ? AppTheme.monochromeLight
                     : themeName === "monochromeDark" ? AppTheme.monochromeDark : AppTheme.light

    Column {
        objectName: "column"
        width: 320
        spacing: 8
        ZuviSurfaceCard { objectName: "card"; width: 300; ZuviText { text: "卡片" } }
        ZuviSurfaceCard {
            objectName: "tapCard"
            width: 300
            tapAction: function () { window.taps += 1 }
            ZuviText { objectName: "tapCardText"; text: "可点击的卡片" }
        }
        ZuviSectionHeader {
            objectName: "header"
            width: 300
            title: "本周课程"
            action: ZuviIconButton { objectName: "headerAction"; iconRole: "close"; tooltip: "关闭" }
        }
        ZuviNotice { objectName: "noticeNeutral"; width: 300; kind: "neutral"; message: "这是一条提示" }
        ZuviNotice { objectName: "noticeDanger"; width: 300; kind: "danger"; message: "加载失败" }
        ZuviStatusBadge { objectName: "badge"; kind: "success"; label: "已提交" }
        ZuviStatusBadge {
            objectName: "longBadge"
            kind: "warning"
            iconRole: "warning"
            label: "这是一个非常非常长的状态标签，它一定会在一百八十像素处被截断并显示省略号"
        }
        ZuviErrorState { objectName: "error"; width: 300; title: "加载失败"; message: "请检查网络" }
        ZuviErrorState {
            objectName: "errorWithAction"
            width: 300
            title: "加载失败"
            message: "请检查网络"
            action: Rectangle { implicitWidth: 48; implicitHeight: 48 }
        }
        ZuviEmptyState { objectName: "empty"; width: 300; title: "暂无内容" }
        ZuviLoadingState { objectName: "loading"; width: 300; message: "正在加载" }
        ZuviConstrainedContent {
            objectName: "constrained"
            width: 600
            height: 40
            maximumWidth: 200
            Rectangle { objectName: "constrainedChild" }
        }
        ZuviLiquidGlassSurface {
            objectName: "glass"
            Rectangle { objectName: "glassChild"; implicitWidth: 50; implicitHeight: 20 }
        }
        ZuviModalFrame {
            objectName: "sheetFrame"
            width: 300
            presentation: "bottomSheet"
            title: "版本信息"
            iconRole: "info"
            headerActions: [
                ZuviModalActionButton { objectName: "enabledAction"; label: "复制"; iconRole: "success"; trigger: function () {} },
                ZuviModalActionButton { objectName: "disabledAction"; label: "删除"; iconRole: "danger" }
            ]
            body: ZuviText { text: "版本 1.0.0" }
        }
    }
}
)QML";

// Themes set at different depths: light on the window, a full theme on mono, only a token set on
// tokensOnly, and nothing on bare, which a test uses to attach a theme from C++. The popup is
// declared inside mono to show which theme its content picks up.
const char *const kNestedScene = R"QML(
import QtQuick
import QtQuick.Templates as T
import Velmira.Theme

Window {
    width: 400
    height: 400
    ZuviTheme.theme: AppTheme.light

    Item {
        objectName: "outer"
        ZuviSurfaceCard { objectName: "outerCard" }
        Item {
            objectName: "mono"
            ZuviTheme.theme: AppTheme.monochromeDark
            ZuviSurfaceCard { objectName: "monoCard" }
            T.Popup {
                objectName: "monoPopup"
                contentItem: ZuviSurfaceCard { objectName: "popupCard" }
            }
        }
        Item {
            objectName: "tokensOnly"
            ZuviTheme.tokens: AppTheme.monochromeTokens(false)
            ZuviSurfaceCard { objectName: "tokenCard" }
        }
        Item { objectName: "bare" }
    }
}
)QML";

// The frames are wrapped in Component properties, so no frame exists until ZuviAdaptiveModal::show
// creates one from the component it is given. The body's height is bound to window.bodyHeight,
// which lets a test make the content taller while the modal is open. The window starts at 700, the
// first width that gives a dialog; tests that want a sheet narrow it first.
const char *const kModalScene = R"QML(
import QtQuick
import Velmira.Theme

Window {
    id: window
    property int bodyHeight: 120
    width: 700
    height: 800
    ZuviTheme.theme: AppTheme.light

    Item { objectName: "anchor"; anchors.fill: parent }

    property Component plainFrame: Component {
        ZuviModalFrame {
            objectName: "frame"
            title: "版本信息"
            iconRole: "info"
            body: Rectangle { objectName: "body"; implicitWidth: 200; implicitHeight: window.bodyHeight }
        }
    }
    property Component fullFrame: Component {
        ZuviModalFrame {
            objectName: "frame"
            title: "编辑地点"
            iconRole: "info"
            headerBadge: ZuviStatusBadge { objectName: "badge"; label: "新"; kind: "info" }
            headerActions: [
                ZuviModalActionButton { objectName: "save"; label: "保存"; iconRole: "success"; trigger: function () {} },
                ZuviModalActionButton { objectName: "disabled"; label: "删除"; iconRole: "danger" }
            ]
            body: Rectangle { implicitWidth: 200; implicitHeight: 100 }
            footer: Rectangle { objectName: "footer"; implicitWidth: 100; implicitHeight: 40 }
        }
    }
}
)QML";

// Repeats in C++ the choice that kComponentsScene makes from themeName, including light for an
// unknown name. A theme added to one side has to be added to the other, or the test would compare
// with the light tokens.
ZuviThemeExtension tokensOf(const QString &themeName)
{
    if (themeName == QLatin1String("dark"))
        return ZuviThemeExtension::dark();
    if (themeName == QLatin1String("monochromeLight"))
        return AppTheme::monochromeTokens(Brightness::light);
    if (themeName == QLatin1String("monochromeDark"))
        return AppTheme::monochromeTokens(Brightness::dark);
    return ZuviThemeExtension::light();
}

// Reads the colour through the meta-object, so it works on items known here only as QObject. The
// result is a QRgb with its alpha, the form in which the theme tokens are compared. The object
// must not be null, and a misspelt property name gives an invalid colour instead of an error.
QRgb colorOf(const QObject *object, const char *property = "color")
{
    return object->property(property).value<QColor>().rgba();
}

// The border is a grouped property of a QML Rectangle, so a plain property("border.color") would
// not find it. QQmlProperty follows the dotted path.
QRgb borderOf(QObject *rectangle)
{
    return QQmlProperty::read(rectangle, QStringLiteral("border.color")).value<QColor>().rgba();
}

QQuickItem *backgroundOf(const QObject *control)
{
    return control->property("background").value<QQuickItem *>();
}

// Searches by object ownership, which can also turn up items that are hidden or no longer sit in a
// window. Those are filtered out; isVisible also takes hidden parents into account. A test can
// therefore use the size of the list as the number of copies on screen.
QList<QQuickItem *> visibleNamed(QObject *root, const QString &name)
{
    QList<QQuickItem *> found;
    for (QQuickItem *item : root->findChildren<QQuickItem *>(name)) {
        if (item->isVisible() && item->window())
            found << item;
    }
    return found;
}

// Animation time that moves only when the test says so.
class ManualAnimationDriver : public QAnimationDriver {
public:
    qint64 elapsed() const override { return m_elapsed; }
    // The time is raised before advance() because the animations read elapsed() during that call.
    // A step of 0 gives them a tick without moving time, which a freshly started animation needs
    // to fix its starting point.
    void step(qint64 ms)
    {
        m_elapsed += ms;
        advance();
    }

private:
    qint64 m_elapsed = 0;
};


// Outside text (course names, file names, senders) in every shared component
// that shows it; `hostile` looks like markup with an image on a loopback
// listener.
const char *const kOutsideTextScene = R"QML(
import QtQuick
import QtQuick.Controls as C
import Velmira.Theme

Window {
    property string hostile
    width: 600
    height: 700
    Column {
        y: 80
        x: 40
        spacing: 12
        ZuviText { objectName: "plainText"; width: 400; text: hostile }
        ZuviIconButton { objectName: "iconButton"; iconRole: "close"; tooltip: hostile }
        ZuviModalActionButton { objectName: "actionButton"; label: hostile; iconRole: "info"; trigger: function () {} }
        ZuviStatusBadge { kind: "warning"; label: hostile }
        ZuviNotice { width: 400; kind: "danger"; message: hostile }
        ZuviSectionHeader { width: 400; title: hostile }
        ZuviErrorState { width: 400; title: hostile; message: hostile }
        ZuviModalFrame { width: 400; presentation: "dialog"; title: hostile; body: ZuviText { text: hostile } }
        C.Button {
            objectName: "menuButton"
            text: "更多"
            onClicked: menu.open()
            C.Menu { id: menu; objectName: "menu"; ZuviMenuItem { text: hostile } }
        }
    }
}
)QML";

// Modal frames as wide as the dialogs that show these titles.
const char *const kModalTitleScene = R"QML(
import QtQuick
import Velmira.Theme

Window {
    width: 700
    height: 700
    ZuviTheme.theme: AppTheme.light
    Column {
        spacing: 12
        ZuviModalFrame { objectName: "confirm"; width: 520; title: "确认生成 ZIP"; iconRole: "download" }
        ZuviModalFrame { objectName: "disable"; width: 320; title: "停用Pirra？"; iconRole: "info" }
        ZuviModalFrame {
            objectName: "long"; width: 320; iconRole: "info"
            title: "关于第三周实验报告提交方式调整的通知"
            headerBadge: ZuviStatusBadge { label: "新"; kind: "info" }
        }
        ZuviModalFrame {
            objectName: "longest"; width: 320; iconRole: "info"
            title: "关于第三周实验报告提交方式调整以及补交安排、成绩评定办法和答疑时间地点的补充通知（请务必阅读）"
        }
    }
}
)QML";
} // namespace

// The test functions run in the order they are declared and share no scene. What they do share is
// the single ZuviToast instance with its clock and animation switch, and the single
// ZuviAdaptiveModal.
class TstThemeScreens : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs once before the first test, so every scene below is created with software rendering
    // chosen and the fonts installed.
    void initTestCase()
    {
        velmira::test::useSoftwareRendering();
        ZuviFonts::install();
    }

    // Runs after each test, also when a check made it return early. The toast object outlives the
    // tests while each FakeClock is a local variable, so its pointer must not carry over to the
    // next test. Animations are switched back on because toastExitAnimationRunsOnce and
    // toastCurvesInAndOut rely on them without enabling them.
    void cleanup()
    {
        ZuviToast::instance()->setClock(nullptr);
        ZuviToast::instance()->setAnimationsEnabled(true);
    }

    // Gives every component a string that looks like markup and checks two things: the text items
    // hold it as plain text, and the image address inside it is never contacted. The second check
    // works by listening on a loopback port and counting connections.
    void outsideTextShowsLiterallyAndFetchesNothing()
    {
        QTcpServer listener;
        QVERIFY(listener.listen(QHostAddress::LocalHost));
        int connections = 0;
        // One newConnection signal may stand for several waiting sockets, so the loop empties the
        // queue and counts each of them.
        connect(&listener, &QTcpServer::newConnection, this, [&] {
            while (QTcpSocket *socket = listener.nextPendingConnection()) {
                ++connections;
                socket->close();
            }
        });
        const QString url = QStringLiteral("http://127.0.0.1:%1/pixel.png").arg(listener.serverPort());
        // The address goes in twice, since arg replaces both places marked %1. The tag, the bold
        // text, the entity and the link would each look different if a text item interpreted them.
        const QString hostile = QStringLiteral("<img src=\"%1\"><b>期末</b>&amp;<a href=\"%1\">x</a>").arg(url);
        const QmlScene scene = makeQmlScene(kOutsideTextScene, {{QStringLiteral("hostile"), hostile}});
        QVERIFY(scene);

        // How many text items show the string; -1 when one reads it as markup.
        const auto plainTextShowing = [&] {
            int shown = 0;
            QList<QQuickItem *> pending{scene.window->contentItem()};
            while (!pending.isEmpty()) {
                // Walks the visual tree from the window's content item instead of the ownership
                // tree, so text inside open tooltips and menus, which are drawn in the window's
                // overlay, is reached too.
                QQuickItem *current = pending.takeLast();
                pending.append(current->childItems());
                if (!current->isVisible() || !current->inherits("QQuickText")
                    || current->property("text").toString() != hostile)
                    continue;
                // The format has to be plain text outright: automatic detection would treat this
                // string as rich text. The -1 equals none of the counts expected below, so a
                // single wrong item fails the comparison.
                if (current->property("textFormat").toInt() != Qt::PlainText)
                    return -1;
                ++shown;
            }
            return shown;
        };
        const int withoutTooltips = plainTextShowing();
        // The plain text, the badge, the notice and the section header show it once each, the
        // error state twice as title and message, and the modal frame twice as title and body: 4 +
        // 2 + 2 = 8. The two buttons hold it back for their tooltips.
        QCOMPARE(withoutTooltips, 8);

        // A tooltip shows on hover only: one more text item while it is up.
        for (const char *name : {"iconButton", "actionButton"}) {
            QQuickItem *button = scene.item(QString::fromLatin1(name));
            QVERIFY(button);
            const QPoint centre =
                button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint();
            QTest::mouseMove(scene.window.get(), centre);
            // The count is exact, so when the pointer reaches the second button the first tooltip
            // must have gone as well: two tooltips at once would give 10 instead of 9.
            QTRY_COMPARE_WITH_TIMEOUT(plainTextShowing(), withoutTooltips + 1, 3000);
            QVERIFY(!scene.screenshot(QStringLiteral("outside-text-%1.png").arg(QLatin1String(name))).isEmpty());
        }
        // A menu entry shows its label while the menu is open.
        QTest::mouseMove(scene.window.get(), QPoint(5, 5));
        // The pointer is parked at (5, 5), outside the column that begins at (40, 80). The count
        // has to fall back to 8 before the menu opens, or a tooltip still on screen could pass for
        // the menu entry.
        QTRY_COMPARE_WITH_TIMEOUT(plainTextShowing(), withoutTooltips, 3000);
        scene.click(scene.item(QStringLiteral("menuButton")));
        QTRY_COMPARE_WITH_TIMEOUT(plainTextShowing(), withoutTooltips + 1, 3000);
        QVERIFY(!scene.screenshot(QStringLiteral("outside-text-menu.png")).isEmpty());
        // Keeps the event loop running a little longer, so that a connection started late by one
        // of the items is still delivered and counted.
        QTest::qWait(300);
        QCOMPARE(connections, 0);
    }

    // A modal's title takes the header's width: a short one is never cut, a
    // long one wraps to a second line and only then is cut.
    void modalTitlesUseTheFrameWidth()
    {
        const QmlScene scene = makeQmlScene(kModalTitleScene);
        QVERIFY(scene);
        // Looks for the title below one named frame, since all the frames use the same objectName
        // for it. A frame that does not exist puts a null pointer in the list, which the loop
        // skips, and the caller gets nullptr.
        const auto title = [&](const char *frame) -> QQuickItem * {
            QList<QQuickItem *> pending{scene.item(QString::fromLatin1(frame))};
            while (!pending.isEmpty()) {
                QQuickItem *item = pending.takeLast();
                if (item && item->objectName() == QStringLiteral("zuviModalFrameTitle"))
                    return item;
                if (item)
                    pending.append(item->childItems());
            }
            return nullptr;
        };
        for (const char *frame : {"confirm", "disable"}) {
            QQuickItem *text = title(frame);
            QVERIFY(text);
            // The loop covers one title at 520 and one at 320 wide. Truncation is polled because
            // the text may first be laid out before the frame has its final width; the frame's
            // name is printed on failure.
            QTRY_VERIFY2(!text->property("truncated").toBool(), frame);
            QCOMPARE(text->property("lineCount").toInt(), 1);
        }
        QVERIFY(!scene.screenshot(QStringLiteral("modal-titles.png")).isEmpty());
        QQuickItem *twoLines = title("long");
        // This title shares a 320 wide header with an icon and a badge. It needs the second line
        // but still fits whole, unlike the longest one below, which also stops at two lines and is
        // then cut.
        QTRY_COMPARE(twoLines->property("lineCount").toInt(), 2);
        QVERIFY(!twoLines->property("truncated").toBool());
        // The header grows with it and keeps its close button.
        QQuickItem *header = twoLines->parentItem()->parentItem();
        // The header is reached as the title's grandparent, so an extra layout level between the
        // two would make this check measure another item.
        QVERIFY(header->height() >= twoLines->height());
        QQuickItem *longest = title("longest");
        QTRY_COMPARE(longest->property("lineCount").toInt(), 2);
        QVERIFY(longest->property("truncated").toBool());
    }

    // Tabs through the window and collects the names of the items that took focus, checking at
    // every stop that a focus ring is visible somewhere below the focused item. Comparing the
    // collected set with the expected names catches both a button that is skipped and an item that
    // should not be a stop.
    void everyButtonShowsKeyboardFocus()
    {
        const QmlScene scene = makeQmlScene(kComponentsScene);
        QVERIFY(scene);
        const auto ringShown = [](QQuickItem *item) {
            QList<QQuickItem *> pending{item};
            while (!pending.isEmpty()) {
                QQuickItem *current = pending.takeLast();
                if (current->objectName() == QLatin1String("zuviFocusRing") && current->isVisible())
                    return true;
                pending.append(current->childItems());
            }
            return false;
        };
        QSet<QString> reached;
        // Four stops are expected, so eight presses go past the end of the chain and also show
        // that Tab wraps round without losing focus.
        for (int press = 0; press < 8; ++press) {
            QTest::keyClick(scene.window.get(), Qt::Key_Tab);
            QQuickItem *focused = scene.window->activeFocusItem();
            QVERIFY(focused);
            QVERIFY2(ringShown(focused), qPrintable(focused->objectName()));
            reached.insert(focused->objectName());
        }
        // The disabled action and the plain card take no focus.
        QCOMPARE(reached, (QSet<QString>{QStringLiteral("tapCard"), QStringLiteral("headerAction"),
                                         QStringLiteral("enabledAction"), QStringLiteral("zuviModalFrameClose")}));

        // Space taps the focused card; a mouse click leaves no ring behind.
        while (scene.window->activeFocusItem()->objectName() != QLatin1String("tapCard"))
            QTest::keyClick(scene.window.get(), Qt::Key_Tab);
        // The loop above has brought the focus to tapCard, so Space runs its tapAction once and
        // taps goes from 0 to 1.
        QTest::keyClick(scene.window.get(), Qt::Key_Space);
        QCOMPARE(scene.window->property("taps").toInt(), 1);
        scene.click(scene.item(QStringLiteral("headerAction")));
        QVERIFY(!ringShown(scene.item(QStringLiteral("headerAction"))));
    }

    // The first column of each row is spelt as both the scene's themeName and tokensOf expect it;
    // the row name is just the label in the test log.
    void componentsDrawWithTheTokensOfEachTheme_data()
    {
        QTest::addColumn<QString>("themeName");
        QTest::newRow("light") << "light";
        QTest::newRow("dark") << "dark";
        QTest::newRow("monochrome light") << "monochromeLight";
        QTest::newRow("monochrome dark") << "monochromeDark";
    }
    // The theme name is given to makeQmlScene up front, so the components start out in that theme
    // and their colours can be compared at once. themeChangesReachEveryComponent changes it later
    // and has to wait for the animation instead.
    void componentsDrawWithTheTokensOfEachTheme()
    {
        QFETCH(QString, themeName);
        const QmlScene scene = makeQmlScene(kComponentsScene, {{"themeName", themeName}});
        QVERIFY(scene.window);
        const ZuviThemeExtension t = tokensOf(themeName);

        QQuickItem *card = scene.item("card");
        QVERIFY(card);
        QCOMPARE(colorOf(backgroundOf(card)), t.surface);
        QCOMPARE(borderOf(backgroundOf(card)), t.border);

        // Neutral notice without an icon: the neutral icon in textSecondary on surfaceMuted.
        QQuickItem *neutral = scene.item("noticeNeutral");
        QCOMPARE(colorOf(backgroundOf(neutral)), t.surfaceMuted);
        // Icons are drawn as characters of an icon font, so the right icon is recognised by the
        // text of the item and compared with the glyph of the role.
        QObject *neutralIcon = neutral->findChild<QObject *>("zuviNoticeIcon");
        QCOMPARE(neutralIcon->property("text").toString(), ZuviIcons::glyphFor(u"neutral"));
        QCOMPARE(colorOf(neutralIcon), t.textSecondary);
        QCOMPARE(colorOf(backgroundOf(scene.item("noticeDanger"))), t.dangerContainer);
        QCOMPARE(colorOf(neutral->findChild<QObject *>("zuviNoticeMessage")), t.textPrimary);

        // Badge without icon: no gap before the label.
        QQuickItem *badge = scene.item("badge");
        QQuickItem *badgeLabel = badge->findChild<QQuickItem *>("zuviStatusBadgeLabel");
        QVERIFY(!badge->findChild<QQuickItem *>("zuviStatusBadgeIcon")->isVisible());
        // The hidden icon must take neither width nor spacing, so the label begins at the very
        // left of its row.
        QCOMPARE(badgeLabel->x(), 0.0);
        // Its text in the readable variant of the accent, on the accent's container.
        QCOMPARE(colorOf(badgeLabel), t.successText());
        QCOMPARE(colorOf(backgroundOf(badge)), t.successContainer);
        QVERIFY(badge->height() >= 28);
        // A long label is one line cut at 180.
        QQuickItem *longLabel = scene.item("longBadge")->findChild<QQuickItem *>("zuviStatusBadgeLabel");
        // The label is far longer than 180, so its width settles at the maximum exactly. Checking
        // truncation and the line count as well tells a cut line from a wrapped one.
        QCOMPARE(longLabel->width(), 180.0);
        QVERIFY(longLabel->property("truncated").toBool());
        QCOMPARE(longLabel->property("lineCount").toInt(), 1);

        // The error state is given no icon role in the scene, so this is its default: the danger
        // glyph in the readable text variant of the danger colour. The empty state below falls
        // back in the same way to its own glyph in a muted colour.
        QObject *errorIcon = scene.item("error")->findChild<QObject *>("zuviErrorStateIcon");
        QCOMPARE(errorIcon->property("text").toString(), ZuviIcons::glyphFor(u"danger"));
        QCOMPARE(colorOf(errorIcon), t.dangerText());
        QObject *emptyIcon = scene.item("empty")->findChild<QObject *>("zuviEmptyStateIcon");
        QCOMPARE(emptyIcon->property("text").toString(), ZuviIcons::glyphFor(u"empty"));
        QCOMPARE(colorOf(emptyIcon), t.textMuted);
        // Without an action there is no trailing gap: the action adds the gap and itself only.
        QCOMPARE(scene.item("errorWithAction")->implicitHeight() - scene.item("error")->implicitHeight(),
                 t.spaceLg + 48);

        // The container is 600 wide and allows 200, so the child gets 200 and is centred at (600 -
        // 200) / 2 = 200. The two numbers being equal is a coincidence of the chosen sizes.
        QQuickItem *child = scene.item("constrainedChild");
        QCOMPARE(child->width(), 200.0);
        QCOMPARE(child->x(), 200.0);

        // No liquid glass here: the child is shown unchanged, nothing around it.
        QQuickItem *glass = scene.item("glass");
        // With the style off, the child keeps its implicit size of 50 by 20 as its real size, and
        // no fallback surface is drawn around it.
        QVERIFY(!glass->property("styleOn").toBool());
        QCOMPARE(scene.item("glassChild")->size(), QSizeF(50, 20));
        QVERIFY(visibleNamed(glass, "ios-liquid-glass-high-contrast-fallback").isEmpty());

        QCOMPARE(scene.item("tapCardText")->property("font").value<QFont>().family(), QStringLiteral("Noto Sans CJK SC"));

        // A sheet frame draws its own surface; header actions are outlined,
        // muted when they have nothing to run.
        QQuickItem *frame = scene.item("sheetFrame");
        QCOMPARE(colorOf(frame->findChild<QObject *>("zuviModalFrameSheetSurface")), t.surface);
        QCOMPARE(colorOf(frame->findChild<QObject *>("zuviModalFrameIcon")), t.textPrimary);
        // The two actions differ in the scene by their trigger: enabledAction has a function and
        // disabledAction has none. That alone decides between the normal and the muted colours
        // compared here.
        QQuickItem *enabledAction = scene.item("enabledAction");
        QQuickItem *disabledAction = scene.item("disabledAction");
        QCOMPARE(colorOf(backgroundOf(enabledAction)), t.surface);
        QCOMPARE(borderOf(backgroundOf(enabledAction)), t.border);
        QCOMPARE(colorOf(enabledAction->property("contentItem").value<QObject *>()), t.textPrimary);
        QCOMPARE(colorOf(backgroundOf(disabledAction)), t.surfaceMuted);
        QCOMPARE(colorOf(disabledAction->property("contentItem").value<QObject *>()), t.textMuted);
    }

    // Both cards receive a real click, but only tapCard has a tapAction, so the counter ends at 1.
    void cardReactsOnlyWithATapAction()
    {
        const QmlScene scene = makeQmlScene(kComponentsScene);
        scene.click(scene.item("tapCard"));
        scene.click(scene.item("card"));
        QCOMPARE(scene.window->property("taps").toInt(), 1);
        // The plain card still carries the ink surface.
        QVERIFY(backgroundOf(scene.item("card"))->findChild<QQuickItem *>("zuviSurfaceCardInk"));
    }

    // Reads the light colour first to prove that the later dark one comes from the change. The
    // same card object is kept throughout, so a component that read its theme just once at
    // creation would fail here.
    void themeChangesReachEveryComponent()
    {
        const QmlScene scene = makeQmlScene(kComponentsScene);
        QQuickItem *card = scene.item("card");
        QCOMPARE(colorOf(backgroundOf(card)), ZuviThemeExtension::light().surface);
        scene.window->setProperty("themeName", "dark");
        // Colours animate over 200 ms towards the new tokens.
        QTRY_COMPARE(borderOf(backgroundOf(card)), ZuviThemeExtension::dark().border);
        QTRY_COMPARE(colorOf(backgroundOf(card)), ZuviThemeExtension::dark().surface);
    }

    // Follows the rule that an item takes its theme from the nearest ancestor that sets one. It
    // checks this for plain nesting, a popup, an item moved to another parent and a theme set from
    // C++.
    void nestedThemesApplyBelowTheirItem()
    {
        const QmlScene scene = makeQmlScene(kNestedScene);
        QVERIFY(scene.window);
        const ZuviThemeExtension monoDark = AppTheme::monochromeTokens(Brightness::dark);
        const ZuviThemeExtension monoLight = AppTheme::monochromeTokens(Brightness::light);
        QCOMPARE(colorOf(backgroundOf(scene.item("outerCard"))), ZuviThemeExtension::light().surface);
        QCOMPARE(colorOf(backgroundOf(scene.item("monoCard"))), monoDark.surface);
        // Setting the tokens alone, without a theme object, is enough to recolour the card. The
        // false passed to monochromeTokens in the scene corresponds to Brightness::light here.
        QCOMPARE(borderOf(backgroundOf(scene.item("tokenCard"))),
                 monoLight.border);

        // A popup takes the theme of the item it belongs to.
        QMetaObject::invokeMethod(scene.object("monoPopup"), "open");
        // The popup's content is looked up again on each try, as it may not be found or visible
        // until the popup has opened.
        QTRY_VERIFY(scene.item("popupCard") && scene.item("popupCard")->isVisible());
        QCOMPARE(colorOf(backgroundOf(scene.item("popupCard"))), monoDark.surface);

        // Moving a card under another theme recolours it.
        QQuickItem *outerCard = scene.item("outerCard");
        // This changes the visual parent only and leaves the ownership alone, so it shows that
        // themes follow the visual tree. The attached tokens switch at once and are compared
        // directly, while the drawn colour animates and is polled.
        outerCard->setParentItem(scene.item("mono"));
        QCOMPARE(ZuviTheme::of(outerCard)->tokens()->value().surface, monoDark.surface);
        QTRY_COMPARE(colorOf(backgroundOf(outerCard)), monoDark.surface);

        // A theme that carries no tokens gives the light set, also when dark.
        AppThemeData bare = AppTheme::dark();
        bare.extension.reset();
        ZuviThemeData bareTheme(bare);
        ZuviThemeAttached *attached = ZuviTheme::of(scene.item("bare"));
        attached->setTheme(&bareTheme);
        // The theme still reports itself as dark; it is just the missing token set that is
        // replaced by the light one.
        QVERIFY(attached->dark());
        QVERIFY(attached->tokens()->value() == ZuviThemeExtension::light());
        // bareTheme is a local variable and is destroyed before the scene, so the item has to let
        // go of it here.
        attached->resetTheme();
    }

    // With animations off and a fake clock, the lifetime of a toast can be checked to the
    // millisecond. The anchor decides both the window the toast appears in and the theme it takes,
    // here dark.
    void toastReplacesTheVisibleOneAndTimesOut()
    {
        FakeClock clock;
        ZuviToast *toast = ZuviToast::instance();
        toast->setClock(&clock);
        toast->setAnimationsEnabled(false);
        const QmlScene scene = makeQmlScene(kComponentsScene, {{"themeName", "dark"}});
        QQuickItem *anchor = scene.item("card");

        toast->show(anchor, QStringLiteral("提交失败"), ZuviToastKind::danger, 4000ms);
        // The first card may be deleted as soon as another replaces it. The QPointer then turns
        // null, so the checks further down never touch a dead object.
        QPointer<QQuickItem> first = toast->currentCard(anchor);
        QVERIFY(first);
        QQuickItem *box = first->findChild<QQuickItem *>("zuvi-notice");
        QVERIFY(box);
        // The toast is not a child of the dark card, yet it must be drawn with the tokens that
        // apply at its anchor and not with a default theme.
        QCOMPARE(colorOf(box), ZuviThemeExtension::dark().surface);
        QCOMPARE(first->findChild<QObject *>("zuviNoticeKindIcon")->property("text").toString(),
                 ZuviIcons::glyphFor(u"danger"));
        QCOMPARE(colorOf(first->findChild<QObject *>("zuviNoticeKindIcon")), ZuviThemeExtension::dark().dangerText());

        clock.advance(1000ms);
        toast->show(anchor, QStringLiteral("  已复制  "), ZuviToastKind::success, 4000ms);
        QQuickItem *second = toast->currentCard(anchor);
        QVERIFY(second && second != first.data());
        // Spaces around the text are trimmed before it is shown, which is also why a text of
        // spaces alone counts as blank below.
        QCOMPARE(second->property("message").toString(), QStringLiteral("已复制"));
        // The replaced card may be either deleted already or merely hidden. The count after it
        // confirms that one notice is left on screen.
        QVERIFY(!first || !first->isVisible());
        QCOMPARE(visibleNamed(scene.window.get(), "zuvi-notice").size(), 1);

        // Blank text shows nothing and keeps the visible toast.
        toast->show(anchor, QStringLiteral("   "), ZuviToastKind::info, 4000ms);
        QCOMPARE(toast->currentCard(anchor), second);

        // The first toast's timer no longer matters; the second stays its full 4 s.
        clock.advance(3000ms);
        QCOMPARE(toast->currentCard(anchor), second);
        // The second toast was shown at 1000 and lasts 4000, so it ends at 5000. The steps stop at
        // 4000, when the first would have ended, then at 4999 and at 5000, which pins the end to a
        // single millisecond.
        clock.advance(999ms);
        QCOMPARE(toast->currentCard(anchor), second);
        clock.advance(1ms);
        QCOMPARE(toast->currentCard(anchor), nullptr);
        QVERIFY(visibleNamed(scene.window.get(), "zuvi-notice").isEmpty());

        // hide with nothing shown does nothing.
        toast->hide(anchor);
    }

    // Animations stay on here, so hide starts an exit that takes real time and the card lives on
    // while it runs. A second hide during that time must neither restart the exit nor announce it
    // twice.
    void toastExitAnimationRunsOnce()
    {
        FakeClock clock;
        ZuviToast *toast = ZuviToast::instance();
        toast->setClock(&clock);
        const QmlScene scene = makeQmlScene(kComponentsScene);
        QQuickItem *anchor = scene.item("card");
        toast->show(anchor, QStringLiteral("已保存"), ZuviToastKind::success, 4000ms);
        QPointer<QQuickItem> card = toast->currentCard(anchor);
        // The signal is named by string because the card is known here only as a QQuickItem. The
        // spy keeps its count after the card is deleted, so it can be read once the card has gone.
        QSignalSpy dismissed(card.data(), SIGNAL(dismissed()));
        toast->hide(anchor);
        // The flag is set as soon as hide returns, before the exit has finished; it marks the
        // state in which the second hide arrives.
        QVERIFY(card->property("dismissing").toBool());
        toast->hide(anchor);
        QTRY_VERIFY(!card);
        QCOMPARE(dismissed.count(), 1);
        QCOMPARE(toast->currentCard(anchor), nullptr);
    }

    // Checks the card twice, first by the geometry of its items and then by pixels of the grabbed
    // window, because the rounded corners can only be seen in what was actually painted.
    void toastCardKeepsItsShape()
    {
        FakeClock clock;
        ZuviToast *toast = ZuviToast::instance();
        toast->setClock(&clock);
        toast->setAnimationsEnabled(false);
        const QmlScene scene = makeQmlScene(kComponentsScene);
        QQuickItem *anchor = scene.item("card");
        toast->show(anchor, QStringLiteral("已保存"), ZuviToastKind::success, 4000ms);
        QQuickItem *card = toast->currentCard(anchor);
        QVERIFY(card);
        QQuickItem *box = card->findChild<QQuickItem *>("zuvi-notice");
        QQuickItem *stripe = card->findChild<QQuickItem *>("zuviNoticeStripe");
        QVERIFY(box && stripe);
        // One line of text: the stripe's minimum sets the card's height.
        QCOMPARE(stripe->width(), 4.0);
        // A single line of text needs less height than this, so the box takes its 64 from the
        // stripe.
        QCOMPARE(stripe->height(), 64.0);
        QCOMPARE(box->height(), 64.0);

        // Waits for two finished frames, so that the grab below shows the card after it was laid
        // out and painted.
        QSignalSpy frames(scene.window.get(), &QQuickWindow::frameSwapped);
        QTRY_VERIFY(frames.count() >= 2);
        const QImage image = scene.window->grabWindow();
        const QPoint origin = box->mapToScene(QPointF()).toPoint();
        const QRgb stripeColour = ZuviThemeExtension::light().success;
        // The point (2, 32) is in the middle of the stripe, which is 4 wide and 64 high. The alpha
        // bits are forced on because a grabbed image need not carry them. Item positions are used
        // as image pixels, which holds at a device pixel ratio of 1.
        QCOMPARE(image.pixel(origin + QPoint(2, 32)) | 0xFF000000u, stripeColour);
        // The stripe stays inside the card's rounded corners.
        for (const QPoint corner : {QPoint(1, 1), QPoint(1, 62)}) {
            // The two points are one pixel in from the top left and bottom left corners. Their
            // red, green and blue differences from the stripe's colour are added up, and a sum
            // above 150 shows that the stripe was clipped away there.
            const QColor pixel = image.pixelColor(origin + corner);
            const QColor stripeRgb = QColor::fromRgba(stripeColour);
            const int distance = std::abs(pixel.red() - stripeRgb.red()) + std::abs(pixel.green() - stripeRgb.green())
                                 + std::abs(pixel.blue() - stripeRgb.blue());
            QVERIFY2(distance > 150, qPrintable(pixel.name()));
        }
    }

    // Replaces the animation clock, so that the card's shown value can be read at exact moments of
    // its entry and exit. The FakeClock is separate from it: it governs how long the toast stays
    // and is never advanced here, so the toast cannot time out during the test.
    void toastCurvesInAndOut()
    {
        ManualAnimationDriver driver;
        driver.install();
        // The guard is declared after the driver and so runs before the driver is destroyed, also
        // when a check returns early.
        const auto uninstall = qScopeGuard([&driver] { driver.uninstall(); });
        FakeClock clock;
        ZuviToast *toast = ZuviToast::instance();
        toast->setClock(&clock);
        // The scene's progress ring keeps the driver running; the first
        // ticks settle the time the switch of drivers left behind.
        const QmlScene scene = makeQmlScene(kComponentsScene);
        QCoreApplication::processEvents();
        driver.step(0);
        driver.step(0);
        QQuickItem *anchor = scene.item("card");
        toast->show(anchor, QStringLiteral("已保存"), ZuviToastKind::success, 4000ms);
        QPointer<QQuickItem> card = toast->currentCard(anchor);
        QVERIFY(card);
        // Pending events are handled first so that a requested animation really starts. The step
        // of 0 then gives it its starting time, and the second step moves it on by ms. Without the
        // empty step, the time could be counted from an earlier tick.
        const auto shownAfter = [&](int ms) {
            QCoreApplication::processEvents();
            driver.step(0);
            driver.step(ms);
            return card->property("shown").toDouble();
        };
        // Halfway through either animation the card is 7/8 shown: in on an
        // ease-out cubic, out on an ease-in cubic.
        QVERIFY(std::abs(shownAfter(110) - 0.875) < 0.02);
        // 110 + 200 = 310 ms is past the end of the entry, whose halfway point was 110, so the
        // value must rest at exactly 1.
        QCOMPARE(shownAfter(200), 1.0);
        toast->hide(anchor);
        // On an ease-in cubic half the time gives 0.5 cubed = 0.125 of the way out, so 1 - 0.125 =
        // 0.875 is still shown.
        QVERIFY(std::abs(shownAfter(75) - 0.875) < 0.02);
        // 75 + 100 = 175 ms passes the end of the 150 ms exit. The card is deleted after that,
        // which is why its removal is polled.
        shownAfter(100);
        QTRY_VERIFY(!card);
    }

    // The two rows lie on either side of the switch at 600. At 599 the card fills the window less
    // 12 on each side: 599 - 24 = 575. At 600 it is 360 wide and leaves 600 - 220 - 360 = 20 on
    // the right. The height in the rectangles is a placeholder and is not compared.
    void toastPlacementFollowsTheWindowWidth_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<QRectF>("expected");
        // Below the app bar band (56) with a gap of 12.
        QTest::newRow("599") << 599 << QRectF(12, 68, 575, 0);
        QTest::newRow("600") << 600 << QRectF(220, 68, 360, 0);
    }
    void toastPlacementFollowsTheWindowWidth()
    {
        QFETCH(int, width);
        QFETCH(QRectF, expected);
        FakeClock clock;
        ZuviToast::instance()->setClock(&clock);
        ZuviToast::instance()->setAnimationsEnabled(false);
        const QmlScene scene = makeQmlScene(kComponentsScene);
        // A resize reaches the content item some time after the request, so the test waits for it
        // before showing a toast that is placed by that width.
        scene.window->setWidth(width);
        QTRY_COMPARE(scene.window->contentItem()->width(), double(width));
        QQuickItem *anchor = scene.item("card");
        ZuviToast::instance()->show(anchor, QStringLiteral("提示"));
        QQuickItem *card = ZuviToast::instance()->currentCard(anchor);
        QTRY_COMPARE(card->x(), expected.x());
        QCOMPARE(card->y(), expected.y());
        QCOMPARE(card->width(), expected.width());
    }

    // Calls the toast from QML in both available ways. Each expression runs in the context of the
    // anchor with the anchor as its scope object, so this in the call means that item.
    void messengerFromQml()
    {
        FakeClock clock;
        ZuviToast::instance()->setClock(&clock);
        ZuviToast::instance()->setAnimationsEnabled(false);
        const QmlScene scene = makeQmlScene(kComponentsScene);
        QQuickItem *anchor = scene.item("card");
        QQmlExpression expression(scene.engine->contextForObject(anchor), anchor,
                                  QStringLiteral("ZuviNoticeMessenger.showSnackBar(this, "
                                                 "{content: {column: ['下载', '', '不可用']}, duration: 2000})"));
        // A mistake in the QML call does not throw into C++; it is reported only through hasError,
        // which therefore has to be checked before looking for the card.
        expression.evaluate();
        QVERIFY2(!expression.hasError(), qPrintable(expression.error().toString()));
        QQuickItem *card = ZuviToast::instance()->currentCard(anchor);
        QVERIFY(card);
        // The parts of the column are joined with one space and the empty one is left out, so
        // there is no double space between the words.
        QCOMPARE(card->property("message").toString(), QStringLiteral("下载 不可用"));
        // The call names no kind, yet the card comes out as danger. The direct ZuviToast.show
        // below also names none and gets info, so the two ways must not be swapped for each other.
        QCOMPARE(card->property("kind").toString(), QStringLiteral("danger"));
        clock.advance(2000ms);
        QCOMPARE(ZuviToast::instance()->currentCard(anchor), nullptr);

        // A toast shown directly takes its kind as given, info and 4 s when left out.
        QQmlExpression direct(scene.engine->contextForObject(anchor), anchor,
                              QStringLiteral("ZuviToast.show(this, '  请稍候  ')"));
        direct.evaluate();
        QVERIFY2(!direct.hasError(), qPrintable(direct.error().toString()));
        card = ZuviToast::instance()->currentCard(anchor);
        QVERIFY(card);
        QCOMPARE(card->property("message").toString(), QStringLiteral("请稍候"));
        QCOMPARE(card->property("kind").toString(), QStringLiteral("info"));
        clock.advance(3999ms);
        QCOMPARE(ZuviToast::instance()->currentCard(anchor), card);
        clock.advance(1ms);
        QCOMPARE(ZuviToast::instance()->currentCard(anchor), nullptr);
    }

    // Both windows are served by the same toast object and clock, so showing a toast in the second
    // must not replace the one in the first. The anchors have the same name but belong to
    // different scenes, and currentCard tells them apart by their window.
    void eachWindowHasItsOwnToast()
    {
        FakeClock clock;
        ZuviToast::instance()->setClock(&clock);
        ZuviToast::instance()->setAnimationsEnabled(false);
        const QmlScene one = makeQmlScene(kComponentsScene);
        const QmlScene two = makeQmlScene(kComponentsScene);
        ZuviToast::instance()->show(one.item("card"), QStringLiteral("甲"));
        ZuviToast::instance()->show(two.item("card"), QStringLiteral("乙"));
        QCOMPARE(ZuviToast::instance()->currentCard(one.item("card"))->property("message").toString(),
                 QStringLiteral("甲"));
        QCOMPARE(ZuviToast::instance()->currentCard(two.item("card"))->property("message").toString(),
                 QStringLiteral("乙"));
    }

    // The two widths are the last one for a sheet and the first one for a dialog, so an error of
    // one pixel in the comparison fails one of the rows.
    void modalPresentationByWindowWidth_data()
    {
        QTest::addColumn<int>("windowWidth");
        QTest::addColumn<bool>("dialog");
        QTest::newRow("699 is a bottom sheet") << 699 << false;
        QTest::newRow("700 is a dialog") << 700 << true;
    }
    // Opens the same component at both widths and checks which surface was used, its measurements
    // and the parts of the frame. It ends with the close button, which must complete the task with
    // an invalid QVariant.
    void modalPresentationByWindowWidth()
    {
        QFETCH(int, windowWidth);
        QFETCH(bool, dialog);
        const QmlScene scene = makeQmlScene(kModalScene);
        scene.window->setWidth(windowWidth);
        QTRY_COMPARE(scene.window->contentItem()->width(), double(windowWidth));
        auto *builder = scene.window->property("plainFrame").value<QQmlComponent *>();
        // The task stays pending while the modal is open, so it is kept in a variable while the
        // test works on the window. The 500 is the greatest height and the 420 the width of a
        // dialog.
        QCoro::Task<QVariant> result =
            ZuviAdaptiveModal::show(builder, scene.item("anchor"), 500, 420, QStringLiteral("版本信息"));

        QQuickItem *frame = scene.item("frame");
        QVERIFY(frame);
        QTRY_VERIFY(frame->isVisible());
        QCOMPARE(frame->property("presentation").toString(), dialog ? "dialog" : "bottomSheet");
        QCOMPARE(visibleNamed(scene.window.get(), "zuvi-adaptive-modal-dialog").size(), dialog ? 1 : 0);
        // Exactly one of the two surfaces may be on screen, so the expected counts are the reverse
        // of those for the dialog.
        QCOMPARE(visibleNamed(scene.window.get(), "zuvi-adaptive-modal-bottom-sheet").size(),
                 dialog ? 0 : 1);
        if (dialog) {
            QQuickItem *box = scene.item("zuvi-adaptive-modal-dialog");
            // Exactly the given width; shrunk to the content (header 52, divider, body with insets).
            QCOMPARE(box->width(), 420.0);
            // The sum is 205, far below the 500 allowed, so the dialog shrinks to its content
            // instead of filling the maximum.
            QCOMPARE(box->height(), 52.0 + 1 + 120 + 2 * 16);
        } else {
            QCOMPARE(visibleNamed(scene.window.get(), "zuvi-adaptive-modal-drag-handle").size(), 1);
            // The header is 56 high in a sheet but 52 in a dialog, as the sum for the dialog above
            // uses.
            QCOMPARE(frame->findChild<QQuickItem *>("zuviModalFrameHeader")->height(), 56.0);
        }
        // A frame without badge, actions and footer.
        QVERIFY(!frame->findChild<QQuickItem *>("zuviModalFrameFooter")->isVisible());
        QVERIFY(frame->findChild<QQuickItem *>("zuviModalFrameActions")->childItems().isEmpty());

        // The close button completes with none.
        scene.click(frame->findChild<QQuickItem *>("zuviModalFrameClose"));
        const QVariant value = awaitTask(std::move(result));
        QVERIFY(!value.isValid());
        // The task can complete before the frame has been taken down, so its removal is polled.
        QTRY_VERIFY(!scene.item("frame"));
    }

    // Goes through the ways a dialog can end, with a value, with a tap outside and with a close
    // without a value, and then checks the limits on its size. All of it uses one window, so each
    // modal must be gone before the next opens.
    void modalResultAndDismissal()
    {
        const QmlScene scene = makeQmlScene(kModalScene);
        auto *builder = scene.window->property("plainFrame").value<QQmlComponent *>();

        // The content closes with a value.
        QCoro::Task<QVariant> closing = ZuviAdaptiveModal::show(builder, scene.item("anchor"), 500, 420,
                                                                QStringLiteral("版本信息"), {.contentKey = "about"});
        QTRY_VERIFY(scene.item("frame"));
        // The contentKey passed to show becomes a name by which the content can be found.
        QVERIFY(scene.item("about"));
        // close is given an item inside the modal and finds the modal from it, so content can
        // close its own dialog without holding a reference to it.
        ZuviAdaptiveModal::instance()->close(scene.item("body"), 42);
        QCOMPARE(awaitTask(std::move(closing)).toInt(), 42);
        // Waits until the old frame has gone; otherwise the next search for frame could find this
        // one instead of the new dialog's.
        QTRY_VERIFY(!scene.item("frame"));

        // Tapping outside the dialog completes with none.
        QCoro::Task<QVariant> outside =
            ZuviAdaptiveModal::show(builder, scene.item("anchor"), 500, 420, QStringLiteral("版本信息"));
        QTRY_VERIFY(scene.item("frame") && scene.item("frame")->isVisible());
        QTest::mouseClick(scene.window.get(), Qt::LeftButton, {}, QPoint(5, 5));
        QVERIFY(!awaitTask(std::move(outside)).isValid());
        QTRY_VERIFY(!scene.item("frame"));

        // Wider than the window allows: the window less the inset on both sides.
        scene.window->setWidth(800);
        QTRY_COMPARE(scene.window->contentItem()->width(), 800.0);
        QCoro::Task<QVariant> wide =
            ZuviAdaptiveModal::show(builder, scene.item("anchor"), 500, 980, QStringLiteral("版本信息"));
        QTRY_VERIFY(scene.item("zuvi-adaptive-modal-dialog"));
        // The requested 980 does not fit into 800, so the inset of 24 on each side decides: 800 -
        // 48 = 752.
        QCOMPARE(scene.item("zuvi-adaptive-modal-dialog")->width(), 800.0 - 2 * 24);
        // Taller content than the maximum height: the dialog stops there.
        scene.window->setProperty("bodyHeight", 900);
        // Header, divider, body and insets would now need 52 + 1 + 900 + 32 = 985, so the height
        // stops at the given 500. The dialog is already open, which shows that it follows changes
        // of its content.
        QTRY_COMPARE(scene.item("zuvi-adaptive-modal-dialog")->height(), 500.0);
        ZuviAdaptiveModal::instance()->close(scene.item("body"));
        QVERIFY(!awaitTask(std::move(wide)).isValid());
    }

    // Tab must circle inside an open dialog and never reach the window behind it. Every focused
    // item is therefore checked to lie below the frame, and Escape then has to close the dialog
    // with no value.
    void keyboardFocusStaysInTheDialog()
    {
        const QmlScene scene = makeQmlScene(kModalScene);
        auto *builder = scene.window->property("fullFrame").value<QQmlComponent *>();
        QCoro::Task<QVariant> result =
            ZuviAdaptiveModal::show(builder, scene.item("anchor"), 500, 420, QStringLiteral("编辑地点"));
        QTRY_VERIFY(scene.item("frame") && scene.item("frame")->isVisible());
        QQuickItem *frame = scene.item("frame");
        QSet<QQuickItem *> visited;
        // Six presses are more than the two possible stops, so the focus has to wrap round inside
        // the dialog several times.
        for (int press = 0; press < 6; ++press) {
            QTest::keyClick(scene.window.get(), Qt::Key_Tab);
            QQuickItem *focused = scene.window->activeFocusItem();
            QVERIFY(focused);
            QVERIFY2(frame->isAncestorOf(focused), qPrintable(focused->objectName()));
            visited.insert(focused);
        }
        // The enabled header action and the close button take turns.
        QCOMPARE(visited.size(), 2);
        QTest::keyClick(scene.window.get(), Qt::Key_Escape);
        QVERIFY(!awaitTask(std::move(result)).isValid());
    }

    // Uses the frame with a badge, actions and footer in a window of 500, which is narrow enough
    // for a sheet, and turns the drag handle off through the options of show.
    void sheetWithoutDragHandleAndFullFrame()
    {
        const QmlScene scene = makeQmlScene(kModalScene);
        scene.window->setWidth(500);
        QTRY_COMPARE(scene.window->contentItem()->width(), 500.0);
        auto *builder = scene.window->property("fullFrame").value<QQmlComponent *>();
        QCoro::Task<QVariant> result = ZuviAdaptiveModal::show(builder, scene.item("anchor"), 500, 420,
                                                               QStringLiteral("编辑地点"), {.showDragHandle = false});
        QTRY_VERIFY(scene.item("frame") && scene.item("frame")->isVisible());
        QVERIFY(visibleNamed(scene.window.get(), "zuvi-adaptive-modal-drag-handle").isEmpty());
        QQuickItem *frame = scene.item("frame");
        // Both actions are in the row, also the one without a trigger: it is disabled but not left
        // out.
        QCOMPARE(frame->findChild<QQuickItem *>("zuviModalFrameActions")->childItems().size(), 2);
        QVERIFY(frame->findChild<QQuickItem *>("zuviModalFrameFooter")->isVisible());
        QVERIFY(scene.item("badge")->isVisible());
        QVERIFY(scene.item("save")->isEnabled());
        QVERIFY(!scene.item("disabled")->isEnabled());
        QCOMPARE(scene.item("save")->size(), QSizeF(40, 40));
        // The frame itself is accepted as the item to close from, just as its body is in
        // modalResultAndDismissal.
        ZuviAdaptiveModal::instance()->close(frame);
        QVERIFY(!awaitTask(std::move(result)).isValid());
    }

    // Drags the same sheet twice with real mouse events. The first pull is short and must leave
    // the task pending, the second is long and must complete it.
    void sheetDraggedDownCompletesWithNone()
    {
        const QmlScene scene = makeQmlScene(kModalScene);
        scene.window->setWidth(500);
        QTRY_COMPARE(scene.window->contentItem()->width(), 500.0);
        auto *builder = scene.window->property("plainFrame").value<QQmlComponent *>();
        QCoro::Task<QVariant> result =
            ZuviAdaptiveModal::show(builder, scene.item("anchor"), 500, 420, QStringLiteral("版本信息"));
        QTRY_VERIFY(scene.item("frame") && scene.item("frame")->isVisible());
        QQuickItem *sheet = scene.item("zuvi-adaptive-modal-bottom-sheet");
        QVERIFY(sheet);
        // The drag begins at a point worked out from the sheet's size, so the sheet needs to be
        // laid out first.
        QTRY_VERIFY(sheet->height() > 0);
        const QPoint start = sheet->mapToScene(QPointF(sheet->width() / 2, 20)).toPoint();
        // Synthetic moves are instant, so they read as a fling unless spaced
        // out; the short drag is slow on purpose.
        const auto drag = [&](int steps, int msPerStep) {
            QTest::mousePress(scene.window.get(), Qt::LeftButton, {}, start);
            QPoint at = start;
            // Each step moves the pointer 10 down. drag(4, 40) therefore pulls 40 at a pace of 40
            // ms per move, while drag(18, -1) pulls 180 with the default delay.
            for (int step = 0; step < steps; ++step) {
                at += QPoint(0, 10);
                QTest::mouseMove(scene.window.get(), at, msPerStep);
            }
            QTest::mouseRelease(scene.window.get(), Qt::LeftButton, {}, at);
        };
        // A short drag lets the sheet spring back.
        const qreal restingY = sheet->mapToScene(QPointF()).y();
        drag(4, 40);
        // Checked straight after the release, before the sheet is back in place, to show that the
        // short drag did not settle the modal.
        QVERIFY(!result.isReady());
        // The sheet returns by animation. Waiting for the resting position also matters for the
        // next drag, which starts again at the same point.
        QTRY_COMPARE(sheet->mapToScene(QPointF()).y(), restingY);
        // Past half its height it closes with none.
        drag(18, -1);
        QVERIFY(!awaitTask(std::move(result)).isValid());
    }

    // A caller that awaits a modal must not be left waiting when its window goes away. The scene
    // is not const here because the test destroys the window through it while the dialog is open.
    void closingTheWindowCompletesAnOpenModal()
    {
        QmlScene scene = makeQmlScene(kModalScene);
        auto *builder = scene.window->property("plainFrame").value<QQmlComponent *>();
        QCoro::Task<QVariant> result =
            ZuviAdaptiveModal::show(builder, scene.item("anchor"), 500, 420, QStringLiteral("版本信息"));
        QTRY_VERIFY(scene.item("frame"));
        scene.window.reset();
        QVERIFY(!awaitTask(std::move(result)).isValid());
    }

    // Calls the controller's setters the way QML does, through promises, and checks both the value
    // each promise gives and the state that the controller and the store are left in.
    void appearanceSettersFromQml()
    {
        InMemoryPreferenceStore store;
        AppThemeModeController controller(store);
        const QmlScene scene = makeQmlScene(kComponentsScene);
        // The controller is made known under this name after the scene was loaded. That is early
        // enough, since only the expressions evaluated below refer to it.
        scene.engine->rootContext()->setContextProperty(QStringLiteral("appearance"), &controller);
        // Runs one setter and lets its promise write to the window's result property, which is in
        // reach because the window is the scope object. The property is cleared first; otherwise
        // the true of an earlier call would satisfy the next wait. A failed check in here leaves
        // the lambda only, not the test.
        const auto call = [&](const QString &invocation) {
            scene.window->setProperty("result", QVariant());
            QQmlExpression expression(scene.engine->rootContext(), scene.window.get(),
                                      invocation + QStringLiteral(".then(function (ok) { result = ok })"));
            expression.evaluate();
            QVERIFY2(!expression.hasError(), qPrintable(expression.error().toString()));
        };

        call(QStringLiteral("appearance.setThemeModeNamed('dark')"));
        QTRY_COMPARE(scene.window->property("result"), QVariant(true));
        // Looks in the store itself, so a true that was reported without saving would be noticed.
        QCOMPARE(store.getString(AppThemeModeController::kThemeModeKey), QStringLiteral("dark"));

        call(QStringLiteral("appearance.setScheduleTodayAccentNamed('violet')"));
        QTRY_COMPARE(scene.window->property("result"), QVariant(true));
        QCOMPARE(controller.scheduleTodayAccent(), ScheduleTodayAccent::violet);

        // Refused and failed changes resolve to false instead of throwing into QML.
        call(QStringLiteral("appearance.setLiquidGlass(true)"));
        QTRY_COMPARE(scene.window->property("result"), QVariant(false));
        // From here on the store refuses to write, so the next setter fails while saving and not
        // because its value was rejected.
        store.setFailWrites(true);
        call(QStringLiteral("appearance.setScheduleTodayHighlight(false)"));
        QTRY_COMPARE(scene.window->property("result"), QVariant(false));
        // Although the promise gave false, the controller now reads as off: it holds the requested
        // value even though the write failed. Code using these setters should not take false to
        // mean that the old value is still in force.
        QVERIFY(!controller.scheduleTodayHighlightEnabled());
    }

    // Only declared here because its scene string follows the class. As the last private slot it
    // runs as the last test.
    void gallery();
};

namespace {

// Three copies of the same sample column in different themes, above a strip with the icon roles.
// The sizes are worked out by hand: 8 + 3 * 390 + 2 * 8 = 1194 fits the width of 1200, and the
// samples end at 8 + 964 = 972, just above the strip at 980. The strip has room for 14 roles, 12 +
// 14 * 78 + 13 * 4 = 1156 of 1184, so a longer table would need a wider window or narrower cells.
const char *const kGalleryScene = R"QML(
import QtQuick
import QtQuick.Layouts
import Velmira.Theme

Window {
    id: window
    property var iconRoles: []
    width: 1200
    height: 1040
    color: "#808080"

    component Sample: Rectangle {
        id: sample
        property string label
        width: 390
        height: 964
        color: ZuviTheme.tokens.canvas
        ColumnLayout {
            x: 12
            y: 8
            width: parent.width - 24
            spacing: 8
            ZuviText { text: sample.label; textStyle: "titleLarge" }
            ZuviSectionHeader {
                Layout.fillWidth: true
                title: "本周课程与作业"
                action: ZuviIconButton { iconRole: "close"; tooltip: "关闭" }
            }
            ZuviSurfaceCard {
                Layout.fillWidth: true
                ColumnLayout {
                    spacing: 4
                    ZuviText { text: "高等数学（上）"; textStyle: "titleSmall" }
                    ZuviText { text: "周一 8:00-9:50 · 教学楼 A201"; textStyle: "bodyMedium" }
                    Flow {
                        Layout.fillWidth: true
                        spacing: 6
                        ZuviStatusBadge { label: "已提交"; kind: "success"; iconRole: "success" }
                        ZuviStatusBadge { label: "即将截止"; kind: "warning" }
                        ZuviStatusBadge { label: "已逾期"; kind: "danger" }
                        ZuviStatusBadge { label: "草稿"; kind: "neutral" }
                    }
                }
            }
            ZuviNotice { Layout.fillWidth: true; kind: "success"; message: "作业已成功提交。" }
            ZuviNotice { Layout.fillWidth: true; kind: "warning"; message: "请在截止时间前完成提交。" }
            ZuviNotice { Layout.fillWidth: true; kind: "danger"; message: "课表加载失败，请稍后重试。" }
            ZuviNotice { Layout.fillWidth: true; kind: "info"; message: "本学期共 18 个教学周。" }
            ZuviNotice { Layout.fillWidth: true; kind: "neutral"; message: "没有新的通知。" }
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                ZuviErrorState { Layout.fillWidth: true; title: "加载失败"; message: "网络不可用" }
                ZuviEmptyState { Layout.fillWidth: true; title: "暂无作业"; subtitle: "好好休息" }
            }
            ZuviLoadingState { Layout.fillWidth: true; message: "正在加载课程…" }
            ZuviModalFrame {
                Layout.fillWidth: true
                presentation: "bottomSheet"
                title: "关于 Velmira"
                iconRole: "info"
                headerActions: [ ZuviModalActionButton { label: "复制"; iconRole: "success"; trigger: function () {} } ]
                body: ZuviText { text: "版本 1.0.0（构建 100）" }
            }
        }
    }

    Row {
        x: 8
        y: 8
        spacing: 8
        Sample { label: "浅色"; ZuviTheme.theme: AppTheme.light }
        Sample { label: "深色"; ZuviTheme.theme: AppTheme.dark }
        Sample { label: "单色"; ZuviTheme.theme: AppTheme.monochromeLight }
    }
    // Every icon role of the table, each under its name.
    Rectangle {
        x: 8
        y: 980
        width: window.width - 16
        height: 52
        color: ZuviTheme.tokens.canvas
        Row {
            anchors.verticalCenter: parent.verticalCenter
            x: 12
            spacing: 4
            Repeater {
                model: window.iconRoles
                Column {
                    width: 78
                    ZuviIcon { anchors.horizontalCenter: parent.horizontalCenter; role: modelData }
                    ZuviText {
                        width: parent.width
                        horizontalAlignment: Text.AlignHCenter
                        text: modelData
                        textStyle: "bodySmall"
                        maximumLineCount: 1
                    }
                }
            }
        }
    }
    Item { objectName: "anchor"; anchors.fill: parent }
}
)QML";

} // namespace

// Writes a picture of the components for a person to look at. Apart from the toast being there and
// the file being written it checks nothing, so a change in appearance does not fail it.
void TstThemeScreens::gallery()
{
    FakeClock clock;
    ZuviToast::instance()->setClock(&clock);
    // Without the entry animation the toast is fully shown from the start, and the fake clock
    // keeps it from timing out before the picture is taken.
    ZuviToast::instance()->setAnimationsEnabled(false);
    QStringList roles;
    // The roles come from the icon table itself, so a new icon appears in the picture without a
    // change to the scene.
    for (const ZuviIconGlyph &glyph : ZuviIcons::table())
        roles << glyph.role;
    const QmlScene scene = makeQmlScene(kGalleryScene, {{"iconRoles", roles}});
    QVERIFY(scene.window);
    ZuviToast::instance()->show(scene.item("anchor"), QStringLiteral("已复制到剪贴板"), ZuviToastKind::success);
    QVERIFY(ZuviToast::instance()->currentCard(scene.item("anchor")));

    const QString path = scene.screenshot(QStringLiteral("theme_gallery.png"));
    QVERIFY(!path.isEmpty());
    // Prints where the picture went, so that it can be found from the test log.
    qInfo("gallery written to %s", qPrintable(path));
}

// Supplies the main function that creates the application and runs the private slots. The class is
// declared in a source file, so its generated meta-object code is included right after it.
QTEST_MAIN(TstThemeScreens)
#include "tst_theme_screens.moc"
