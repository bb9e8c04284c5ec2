/*
 * Checks how QML items find the objects that a scope attaches to one of their ancestors. One scene
 * holds a frame with the scope, a page nested inside it and an item beside it; the static look-ups
 * are called on both items and compared with the C++ objects given to the window. The second half
 * writes to the window's properties, from where bindings carry the values into the scope, and
 * counts the change signals the page receives.
 */
#include "support/qml_scene.h"
#include "assistant/widgets/assistant_context_scope.h"
#include "assistant/widgets/assistant_resource_library_scope.h"

#include <QQuickItem>
#include <QSignalSpy>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

// The QML modules are linked in as static plugins. These lines refer to them by name so that the
// linker keeps them; without them the imports in the scene would not resolve.
Q_IMPORT_QML_PLUGIN(Velmira_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_ShellCorePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_AssistantScopesPlugin)

using namespace velmira;
using velmira::test::makeQmlScene;

class AssistantScopesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { velmira::test::useSoftwareRendering(); }

    // Pages inside the frame find the window's objects; a page outside it
    // (a study window builds no scope) finds none; setting the same objects
    // again tells no page to rebuild.
    void lookUps()
    {
        // These live on the stack and are declared before the scene, which holds only pointers to
        // them and is destroyed first.
        AssistantContextCoordinator coordinator;
        AssistantPresentationController presentation;
        StudyModeController studyMode;
        QObject opener;
        auto scene = makeQmlScene(R"QML(
import QtQuick
import Velmira.AssistantScopes
Window {
    id: window
    width: 200; height: 200
    property var coordinator
    property var presentation
    property var studyMode
    property var opener
    Item {
        objectName: "frame"
        AssistantContextScope.coordinator: window.coordinator
        AssistantContextScope.presentationController: window.presentation
        AssistantContextScope.studyModeController: window.studyMode
        AssistantContextScope.assistantOpener: window.opener
        Item { Item { objectName: "page" } }
    }
    Item { objectName: "outside" }
}
)QML",
                                  {{QStringLiteral("coordinator"), QVariant::fromValue(&coordinator)},
                                   {QStringLiteral("presentation"), QVariant::fromValue(&presentation)},
                                   {QStringLiteral("studyMode"), QVariant::fromValue(&studyMode)},
                                   {QStringLiteral("opener"), QVariant::fromValue(&opener)}});
        QVERIFY(scene);
        QQuickItem *page = scene.item(QStringLiteral("page"));
        QQuickItem *outside = scene.item(QStringLiteral("outside"));
        // The page sets nothing itself and sits two levels below the frame, so a result here means
        // the look-up climbed through the parents.
        QCOMPARE(AssistantContextScope::maybeOf(page), &coordinator);
        QCOMPARE(AssistantContextScope::maybePresentationControllerOf(page), &presentation);
        QCOMPARE(AssistantContextScope::maybeStudyModeControllerOf(page), &studyMode);
        QCOMPARE(AssistantContextScope::maybeOpenAssistantOf(page), &opener);
        // The frame sets no assistant controller, so this look-up gives null although the scope
        // itself is found.
        QCOMPARE(AssistantContextScope::maybeAssistantControllerOf(page), nullptr);

        QVERIFY(!AssistantContextScope::maybeOf(outside));
        QVERIFY(!AssistantContextScope::maybePresentationControllerOf(outside));
        QVERIFY(!AssistantContextScope::maybeStudyModeControllerOf(outside));
        QVERIFY(!AssistantContextScope::maybeOpenAssistantOf(outside));
        QVERIFY(!AssistantContextScope::maybeAssistantControllerOf(outside));
        QVERIFY(!AssistantResourceLibraryScope::maybeOf(outside));
        // A null item is allowed and finds nothing.
        QVERIFY(!AssistantContextScope::maybeOf(nullptr));

        // Passing true creates the page's attached object if it has none yet, so the spy has
        // something to listen to.
        auto *attached = qobject_cast<AssistantContextScopeAttached *>(
            qmlAttachedPropertiesObject<AssistantContextScope>(page, true));
        QSignalSpy rebuilt(attached, &AssistantContextScopeAttached::valuesChanged);
        // Writing the same pointers again must stay silent; a signal here would make pages rebuild
        // for nothing.
        scene.window->setProperty("coordinator", QVariant::fromValue(&coordinator));
        scene.window->setProperty("opener", QVariant::fromValue(&opener));
        QCOMPARE(rebuilt.count(), 0);
        AssistantContextCoordinator other;
        // A different coordinator gives exactly one signal, and the look-up from the page returns
        // the new object.
        scene.window->setProperty("coordinator", QVariant::fromValue(&other));
        QCOMPARE(rebuilt.count(), 1);
        QCOMPARE(AssistantContextScope::maybeOf(page), &other);
    }
};

QTEST_MAIN(AssistantScopesTest)
#include "tst_assistant_scopes.moc"
