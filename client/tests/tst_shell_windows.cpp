// moc cannot parse the coroutine headers; the test class needs none of them.
#ifndef Q_MOC_RUN
#include "platform/multi_window.h"
#include "study/services/study_window_manager.h"
#include "support/study_window_answerer.h"
#include "support/async_test.h"
#include "support/qml_warnings.h"
#include "widgets/root_navigator.h"
#endif

#include <QQmlComponent>
#include <QtQml/qqmlextensionplugin.h>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// The macro refers to the static plugin by name, so the linker keeps it and Qt registers it at
// start-up. The navigator test needs this because its QML text names Velmira.ShellCore, which is
// looked up at run time.
Q_IMPORT_QML_PLUGIN(Velmira_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_ShellCorePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_AssistantScopesPlugin)

using namespace velmira;
using velmira::test::awaitTask;

namespace {

// A window process of its own: every window created runs the study
// window's application when its arguments are study arguments.
struct Windows {
    MultiWindow windows;
    // One list per run of the entry, in order, so a test can check both how often the entry ran
    // and with what.
    QList<QStringList> entries;

    Windows()
    {
        // The lambda captures this, so the struct must stay where it was built, and the entry has
        // to be set before a window is started or created.
        windows.setEntry([this](AppWindow &window, const QStringList &arguments) {
            entries.append(arguments);
            // Decodes the window's own arguments, not the list given to the entry: for a created
            // window that list also holds a marker and the window id.
            if (const auto documents = StudyWindowManager::decodeDocuments(window.arguments()))
                test::answerAsStudyWindow(window, *documents);
        });
    }
};

// The source is derived from the name, so two calls with "a" give equal documents and "b" gives a
// different one. The focus test depends on that.
AssistantStudyDocument document(const QString &name)
{
    return AssistantStudyDocument::forSource(name, QStringLiteral("https://quorel.zuvi.test/") + name + ".pdf");
}

} // namespace

// QtTest runs initTestCase first and then the slots in order. Each test that opens windows builds
// its own Windows, so ids start again at 0.
class TstShellWindows : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { test::failOnClientQmlWarnings(); }

    void windowsRunTheEntryWithTheirArguments()
    {
        Windows w;
        AppWindow *main = w.windows.startMainWindow({QStringLiteral("velmira"), QStringLiteral("--flag")});
        QCOMPARE(main->windowId(), 0);
        QVERIFY(main->arguments().isEmpty());
        AppWindow *second = awaitTask(w.windows.createWindow(QStringLiteral("{\"kind\":\"other\"}")));
        QCOMPARE(second->windowId(), 1);
        // The main window's entry sees the command line although its own arguments() is empty. A
        // created window's entry gets a marker, the id as text and the argument string.
        QCOMPARE(w.entries, (QList<QStringList>{{"velmira", "--flag"}, {"multi_window", "1", "{\"kind\":\"other\"}"}}));
        QCOMPARE(w.windows.windowIds(), (QList<qint64>{0, 1}));
        second->close();
        QCOMPARE(w.windows.windowIds(), QList<qint64>{0});
    }

    // A main window preloaded before the program sets up the rest runs its
    // entry when started, once, and loads what it preloaded.
    void aPreloadedMainWindowStartsOnce()
    {
        Windows w;
        QTemporaryDir folder;
        QFile qml(folder.filePath(QStringLiteral("Frame.qml")));
        QVERIFY(qml.open(QIODevice::WriteOnly) && qml.write("import QtQuick\nWindow { objectName: \"frame\" }\n") > 0);
        // Closing flushes QFile's buffer; before that, a reader of the file could find it empty or
        // cut short.
        qml.close();
        const QUrl url = QUrl::fromLocalFile(qml.fileName());
        AppWindow *main = w.windows.preloadMainWindow(url);
        QCOMPARE(main->windowId(), 0);
        // Preloading creates window 0 but must not run the entry yet.
        QVERIFY(w.entries.isEmpty());
        QCOMPARE(w.windows.startMainWindow({QStringLiteral("velmira")}), main);
        // The second start returns the same window, and the single entry checked next shows that
        // it did not run the entry again.
        QCOMPARE(w.windows.startMainWindow({QStringLiteral("velmira")}), main);
        QCOMPARE(w.entries, QList<QStringList>{{"velmira"}});
        // Preloading after the start changes nothing.
        QCOMPARE(w.windows.preloadMainWindow(url), main);
        QCOMPARE(w.entries.size(), 1);
        QQuickWindow *frame = main->load(url);
        QVERIFY(frame);
        QCOMPARE(frame->objectName(), QStringLiteral("frame"));
    }

    void methodsReachOnlyOpenWindowsWithHandlers()
    {
        Windows w;
        AppWindow *window = awaitTask(w.windows.createWindow(QString()));
        const qint64 id = window->windowId();
        // The window is open here but has no handler, since its empty arguments hold no study
        // documents. Below, the same call fails because the window is closed.
        QVERIFY_THROWS_EXCEPTION(MultiWindowError, awaitTask(w.windows.invokeMethod(id, QStringLiteral("ping"))));
        // The parameters are taken by value so that they live in the coroutine frame, and with no
        // captures the coroutine does not depend on the closure.
        window->setMethodHandler([](QString method, QVariant arguments) -> QCoro::Task<QVariant> {
            co_return QVariant(method + arguments.toString());
        });
        QCOMPARE(awaitTask(w.windows.invokeMethod(id, QStringLiteral("ping"), QStringLiteral("!"))).toString(),
                 QStringLiteral("ping!"));
        window->close();
        QVERIFY_THROWS_EXCEPTION(MultiWindowError, awaitTask(w.windows.invokeMethod(id, QStringLiteral("ping"))));
    }

    void studyDocumentFocusesItsOpenWindow()
    {
        Windows w;
        w.windows.startMainWindow({});
        awaitTask(StudyWindowManager::open(document("a"), w.windows));
        QCOMPARE(w.windows.windowIds().size(), 2);
        // Taking the last id as the newest window relies on ids being listed in order of creation.
        AppWindow *study = w.windows.window(w.windows.windowIds().last());
        QCOMPARE(StudyWindowManager::decodeDocuments(study->arguments())->first(), document("a"));

        // The same document again: the open window is asked and focused.
        awaitTask(StudyWindowManager::open(document("a"), w.windows));
        QCOMPARE(w.windows.windowIds().size(), 2);

        // Another document gets a window of its own.
        awaitTask(StudyWindowManager::open(document("b"), w.windows));
        QCOMPARE(w.windows.windowIds().size(), 3);
    }

    void studyWindowsThatDoNotAnswerAreSkipped()
    {
        Windows w;
        // A window without a handler holds nothing as far as anyone can tell.
        awaitTask(w.windows.createWindow(QString()));
        awaitTask(StudyWindowManager::open(document("a"), w.windows));
        // No main window was started, so the two are the silent window and the new study window.
        // An error from asking the silent one must not stop the open.
        QCOMPARE(w.windows.windowIds().size(), 2);
    }

    void windowCreationFailurePassesToTheCaller()
    {
        Windows w;
        // Closes the window as soon as it is announced, so the awaited open has to end in an
        // error. The lambda refers to the local w, which is fine because the connection ends with
        // its sender, w.windows.
        connect(&w.windows, &MultiWindow::windowOpened, this, [&w](qint64 id) {
            if (AppWindow *window = w.windows.window(id))
                window->close();
        });
        QVERIFY_THROWS_EXCEPTION(MultiWindowError, awaitTask(StudyWindowManager::open(document("a"), w.windows)));
    }

    void navigatorStacksAndRemovesPages()
    {
        QQmlEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/"));
        QQmlComponent page(&engine);
        page.setData("import QtQuick\nItem { property string label }", QUrl(QStringLiteral("qrc:/tests/Page.qml")));
        QTRY_VERIFY(!page.isLoading());
        QVERIFY2(page.isReady(), qPrintable(page.errorString()));

        NavigatorKey key;
        QQmlComponent shell(&engine);
        shell.setData("import QtQuick\nimport Velmira.ShellCore\n"
                      "RootNavigator { width: 400; height: 300\n"
                      "  initialPage: Component { Item { property string label: \"home\" } } }",
                      QUrl(QStringLiteral("qrc:/tests/Shell.qml")));
        QTRY_VERIFY(!shell.isLoading());
        QVERIFY2(shell.isReady(), qPrintable(shell.errorString()));
        // Creation is split in two so that the key can be set in between: the navigator mounts its
        // key on completion, as the two checks of isMounted() show.
        QObject *created = shell.beginCreate(engine.rootContext());
        auto *navigator = qobject_cast<RootNavigator *>(created);
        QVERIFY(navigator);
        navigator->setKey(&key);
        QVERIFY(!key.isMounted());
        shell.completeCreate();
        QVERIFY(key.isMounted());
        QCOMPARE(navigator->depth(), 1);
        QCOMPARE(navigator->currentPage()->property("label").toString(), QStringLiteral("home"));

        NavigatorRoute *first = navigator->push(&page, {{QStringLiteral("label"), QStringLiteral("first")}}, "first");
        NavigatorRoute *second = navigator->push(&page, {{QStringLiteral("label"), QStringLiteral("second")}}, "second");
        // The home page counts in depth() but has no entry among the route names.
        QCOMPARE(navigator->routeNames(), (QStringList{"first", "second"}));
        QVERIFY(second->page()->isVisible());
        QVERIFY(!first->page()->isVisible());

        // A page below the top can go; the one above stays.
        bool firstEnded = false;
        // Route and flag are passed as parameters because the temporary closure dies at the end of
        // this statement, while parameters are copied into the frame. The coroutine runs at once
        // up to its co_await, so it is waiting before the route is removed.
        [](NavigatorRoute *route, bool *ended) -> QCoro::Task<> {
            co_await route->whenEnded();
            *ended = true;
        }(first, &firstEnded);
        navigator->removeRoute(first);
        // No events are processed in between, so removeRoute() must resume the waiting coroutine
        // before it returns.
        QVERIFY(firstEnded);
        QCOMPARE(navigator->routeNames(), QStringList{"second"});
        QCOMPARE(navigator->currentPage()->property("label").toString(), QStringLiteral("second"));

        // Popping leaves the home page, which cannot be popped.
        QVERIFY(navigator->popPage());
        // The first pop removed "second"; this one finds only the home page, returns false and
        // leaves the depth at 1.
        QVERIFY(!navigator->popPage());
        QCOMPARE(navigator->depth(), 1);
        QVERIFY(navigator->currentPage()->isVisible());

        // The test owns the object made by beginCreate(). The key outlives it and must notice that
        // it is gone.
        delete navigator;
        QVERIFY(!key.isMounted());
    }
};

// These tests create real windows and items, so they need the GUI application object that
// QTEST_MAIN sets up.
QTEST_MAIN(TstShellWindows)
#include "tst_shell_windows.moc"
