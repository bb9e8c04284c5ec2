/*
 * Drives the time and date pickers, the segmented choice, runAfterFrame and the file pickers
 * through a real window, by clicks, key presses and property changes. The picker calls return a
 * task at once, so a test starts one, waits until its item or dialog is there, operates it and
 * only then awaits the task for the answer. The real file dialogs are hung on an anchor item of
 * the scene, and each one must be gone before the next is looked for. Fakes stand in for the
 * process-wide text scale and file pickers for as long as they live.
 */
#include "platform/file_pickers.h"
#include "platform/toolkit_translations.h"
#include "support/async_test.h"
#include "support/fake_file_pickers.h"
#include "support/fake_text_scale.h"
#include "support/qml_scene.h"
#include "widgets/after_frame.h"
#include "widgets/zuvi_adaptive_modal.h"

#include <QDir>
#include <QFile>
#include <QQmlComponent>
#include <QTemporaryDir>
#include <QQmlProperty>
#include <QQuickItem>
#include <QSignalSpy>
#include <QtQml/qqmlextensionplugin.h>
#include <QScopeGuard>
#include <QtTest>

// Both modules imported by kScene are linked statically and have to be named here, or the scene
// cannot load.
Q_IMPORT_QML_PLUGIN(Velmira_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_PickersPlugin)

using namespace velmira;
using velmira::test::awaitTask;
using velmira::test::FakeFilePickers;
using velmira::test::FakeTextScale;
using velmira::test::makeQmlScene;
using velmira::test::QmlScene;

namespace {

// The pickers are held as Component properties, so nothing is built until openPicker asks for one
// by name. The value -1 in activated means that no segment was picked yet, and themeName lets a
// test change the theme of a running scene.
const char *const kScene = R"QML(
import QtQuick
import Velmira.Theme
import Velmira.Pickers

Window {
    id: window
    property string themeName: "light"
    property int activated: -1
    property real scale: ZuviTextScale.factor
    property Component timePicker: Component {
        ZuviTimePicker { helpText: "选择开始时间"; initialMinutes: 545 }
    }
    property Component datePicker: Component {
        ZuviDatePicker { helpText: "选择适用周"; initialDate: "2025-03-05" }
    }
    property Component earlyDatePicker: Component {
        ZuviDatePicker { initialDate: "2019-06-01" }
    }
    width: 800
    height: 700
    ZuviTheme.theme: themeName === "dark" ? AppTheme.dark : AppTheme.light

    Item { objectName: "anchor"; width: 10; height: 10 }
    ZuviSegmentedChoice {
        objectName: "choice"
        y: 40
        width: 300
        firstText: "每周"
        secondText: "单独一周"
        onActivated: (index) => window.activated = index
    }
}
)QML";

// Returns while the modal is still open; the task ends when the modal closes. It carries the
// picked value, or an invalid QVariant when nothing was picked.
QCoro::Task<QVariant> openPicker(const QmlScene &scene, const char *property, const QString &label)
{
    auto *builder = scene.window->property(property).value<QQmlComponent *>();
    return ZuviAdaptiveModal::show(builder, scene.item(QStringLiteral("anchor")), 560, 380, label);
}

} // namespace

// The FileDialog a picker made for `anchor`, while it is open.
static QObject *fileDialogOf(QQuickItem *anchor)
{
    // The dialog is known by its fileMode property, which spares the test the dialog's C++ type.
    // Only direct children are searched, so the dialog has to be parented to the anchor itself.
    for (QObject *child : anchor->children()) {
        if (child->metaObject()->indexOfProperty("fileMode") >= 0)
            return child;
    }
    return nullptr;
}

// A shown button of the window with that text.
static QQuickItem *shownButton(const QmlScene &scene, const QString &text)
{
    // Walks the item tree with a stack instead of recursion. A hidden item is dropped with
    // everything below it, so a button in a closed popup is not found. Among several matches the
    // one last in child order tends to come first, as items are taken from the end.
    QList<QQuickItem *> pending{scene.window->contentItem()};
    while (!pending.isEmpty()) {
        QQuickItem *item = pending.takeLast();
        if (!item->isVisible())
            continue;
        if (item->inherits("QQuickAbstractButton") && item->property("text").toString() == text)
            return item;
        pending.append(item->childItems());
    }
    return nullptr;
}

// Picks `path` in an open dialog for one file, with its button labelled, as
// the user does; the next dialog starts in its folder.
static void chooseOnce(QuickDialogFilePickers &dialogs, QQuickItem *anchor, const QString &path)
{
    // The task is kept unawaited while the dialog is worked; awaiting it here would wait for an
    // answer that only the lines below give.
    QCoro::Task<QStringList> picking = dialogs.pickOpenFiles(anchor, {QStringLiteral("导入"), {}, false});
    QObject *dialog = nullptr;
    QTRY_VERIFY((dialog = fileDialogOf(anchor)) != nullptr);
    QCOMPARE(dialog->property("acceptLabel").toString(), QStringLiteral("打开"));
    // The selection has to be in place before accepted is emitted, since that signal is what makes
    // the picker finish with the chosen file.
    dialog->setProperty("selectedFile", QUrl::fromLocalFile(path));
    QMetaObject::invokeMethod(dialog, "accepted");
    QCOMPARE(awaitTask(std::move(picking)), QStringList{path});
    // Waits for the old dialog to go. Otherwise a caller that opens another one on the same anchor
    // could find this one through fileDialogOf.
    QTRY_VERIFY(!fileDialogOf(anchor));
}

// QTest runs the slots in the order they are declared. That matters for the last one, which
// changes the texts of the whole process.
class TestPickers : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Done once, before any test makes its window, because the rendering backend can't be changed
    // after the first window exists.
    void initTestCase() { velmira::test::useSoftwareRendering(); }

    void timePickerGivesMinutesAfterMidnight()
    {
        const QmlScene scene = makeQmlScene(kScene);
        QVERIFY(scene);
        QCoro::Task<QVariant> picked = openPicker(scene, "timePicker", QStringLiteral("选择开始时间"));
        QTRY_VERIFY(scene.visibleItem(QStringLiteral("zuviTimePicker")));
        QCOMPARE(scene.item(QStringLiteral("zuviTimePickerHelp"))->property("text").toString(), "选择开始时间");
        QObject *hours = scene.object(QStringLiteral("zuviTimePickerHours"));
        QObject *minutes = scene.object(QStringLiteral("zuviTimePickerMinutes"));
        // 545 is 9:05.
        QCOMPARE(hours->property("currentIndex").toInt(), 9);
        QCOMPARE(minutes->property("currentIndex").toInt(), 5);
        // The last hour and the last minute: 23 * 60 + 59 gives 1439, the highest value the picker
        // can return.
        hours->setProperty("currentIndex", 23);
        minutes->setProperty("currentIndex", 59);
        const QString path = scene.screenshot(QStringLiteral("pickers_time.png"));
        QVERIFY(!path.isEmpty());
        scene.click(scene.visibleItem(QStringLiteral("zuviPickerConfirm")));
        QCOMPARE(awaitTask(std::move(picked)).toInt(), 23 * 60 + 59);

        QCoro::Task<QVariant> cancelled = openPicker(scene, "timePicker", QStringLiteral("选择开始时间"));
        QTRY_VERIFY(scene.visibleItem(QStringLiteral("zuviPickerCancel")));
        scene.click(scene.visibleItem(QStringLiteral("zuviPickerCancel")));
        // Cancelling must give an invalid value, not 0: converted to a number both read as 0,
        // which is midnight and a proper answer.
        QVERIFY(!awaitTask(std::move(cancelled)).isValid());
    }

    void datePickerStaysWithinItsRange()
    {
        const QmlScene scene = makeQmlScene(kScene);
        QCoro::Task<QVariant> picked = openPicker(scene, "datePicker", QStringLiteral("选择适用周"));
        QTRY_VERIFY(scene.visibleItem(QStringLiteral("zuviDatePicker")));
        QQuickItem *picker = scene.visibleItem(QStringLiteral("zuviDatePicker"));
        QCOMPARE(scene.item(QStringLiteral("zuviDatePickerMonth"))->property("text").toString(), "2025年3月");
        QCOMPARE(picker->property("selectedDate").toString(), "2025-03-05");
        scene.screenshot(QStringLiteral("pickers_date.png"));

        // A tap on another day of the shown month selects it.
        QQuickItem *day = scene.visibleItem(QStringLiteral("zuviDatePickerDay-2025-03-20"));
        QVERIFY(day);
        scene.click(day);
        QCOMPARE(picker->property("selectedDate").toString(), "2025-03-20");
        // Turning to another month only changes what is shown. The heading moves to April, but the
        // confirmed day is still 20 March.
        scene.click(scene.item(QStringLiteral("zuviDatePickerNext")));
        QCOMPARE(scene.item(QStringLiteral("zuviDatePickerMonth"))->property("text").toString(), "2025年4月");
        scene.click(scene.visibleItem(QStringLiteral("zuviPickerConfirm")));
        QCOMPARE(awaitTask(std::move(picked)).toString(), "2025-03-20");

        // An initial day before the range starts at the first day, and the
        // month before it cannot be shown or picked.
        QCoro::Task<QVariant> early = openPicker(scene, "earlyDatePicker", QStringLiteral("日期"));
        QTRY_VERIFY(scene.visibleItem(QStringLiteral("zuviDatePicker")));
        // The first picker closed with its answer, so the pointer has to be fetched again for the
        // new one.
        picker = scene.visibleItem(QStringLiteral("zuviDatePicker"));
        // The asked day, 2019-06-01, is raised to the first day of the range.
        QCOMPARE(picker->property("selectedDate").toString(), "2020-01-01");
        QVERIFY(!scene.visibleItem(QStringLiteral("zuviDatePickerPrevious"))->isEnabled());
        // 2020-01-01 is a Wednesday, so the first row also holds Monday and Tuesday of the year
        // before. Their cells exist, but a click on one must leave the selection alone.
        QQuickItem *before = scene.visibleItem(QStringLiteral("zuviDatePickerDay-2019-12-30"));
        QVERIFY(before); // the grid starts on Monday 2019-12-30
        QVERIFY(!scene.visibleItem(QStringLiteral("zuviDatePickerDay-2019-12-29")));
        scene.click(before);
        QCOMPARE(picker->property("selectedDate").toString(), "2020-01-01");
        // Closing from outside, with no value, counts as cancelling: the waiting task still ends,
        // with an invalid QVariant.
        ZuviAdaptiveModal::instance()->close(picker);
        QVERIFY(!awaitTask(std::move(early)).isValid());
    }

    void segmentedChoiceReportsThePickedSegment()
    {
        const QmlScene scene = makeQmlScene(kScene);
        QQuickItem *choice = scene.item(QStringLiteral("choice"));
        QCOMPARE(choice->property("currentIndex").toInt(), 0);
        QQuickItem *second = scene.visibleItem(QStringLiteral("zuviSegment1"));
        QVERIFY(second);
        scene.click(second);
        // One click has to show in three places: the control's own index, the activated signal
        // that the window notes, and the checked state of both segments.
        QCOMPARE(choice->property("currentIndex").toInt(), 1);
        QCOMPARE(scene.window->property("activated").toInt(), 1);
        QVERIFY(second->property("checked").toBool());
        QVERIFY(!scene.visibleItem(QStringLiteral("zuviSegment0"))->property("checked").toBool());
    }

    void afterFrameRunsOnceAfterAFrameAndNotForAGoneItem()
    {
        const QmlScene scene = makeQmlScene(kScene);
        QQuickItem *anchor = scene.item(QStringLiteral("anchor"));
        int runs = 0;
        // The counter shows both halves of the promise: still 0 right after the call, then 1 once
        // a frame was drawn.
        runAfterFrame(anchor, [&runs] { ++runs; });
        QCOMPARE(runs, 0); // never synchronously
        QTRY_COMPARE(runs, 1);
        // Counts frames from here on, so that the next check follows at least one more swap. The
        // callback must not run again for it.
        QSignalSpy frames(scene.window.get(), &QQuickWindow::frameSwapped);
        scene.window->update();
        QTRY_VERIFY(frames.count() >= 1);
        QCOMPARE(runs, 1);

        // An item outside any window waits for one; a deleted item never runs.
        auto *detached = new QQuickItem;
        // Shared by both items below. It has to stay false through the deleted one, or the check
        // on the late one would prove nothing.
        bool ran = false;
        runAfterFrame(detached, [&ran] { ran = true; });
        delete detached;
        scene.window->update();
        // Something that must not happen can't be waited for, so the test gives a stray callback
        // 100 ms to show itself.
        QTest::qWait(100);
        QVERIFY(!ran);
        auto *late = new QQuickItem;
        runAfterFrame(late, [&ran] { ran = true; });
        // Entering the window is what lets the waiting callback run. A visual parent does not own
        // its child, hence the delete at the end.
        late->setParentItem(scene.window->contentItem());
        QTRY_VERIFY(ran);
        delete late;
    }

    void textScaleAndFakePickersAreTheProcessWide()
    {
        {
            // Declared before the scene, so the scene reads the factor 1.5 when it is built. The
            // inner block ends the fake's life, and the factor after it must be back at 1.0.
            FakeTextScale scale(1.5);
            const QmlScene scene = makeQmlScene(kScene);
            QCOMPARE(scene.window->property("scale").toDouble(), 1.5);
        }
        QCOMPARE(TextScaleProvider::current().factor(), 1.0);

        FakeFilePickers fake;
        // Two paths are prepared, but the request is for one file, so only the first may come
        // back.
        fake.answerOpen({QStringLiteral("/tmp/a.json"), QStringLiteral("/tmp/b.json")});
        const QStringList one =
            awaitTask(FilePickers::current().pickOpenFiles(nullptr, {QStringLiteral("导入"), {"json"}, false}));
        QCOMPARE(one, QStringList{QStringLiteral("/tmp/a.json")});
        QCOMPARE(fake.openRequests.constFirst().title, "导入");
        // No answer was prepared for saving, and the fake then behaves like a cancelled dialog: no
        // path at all, rather than an empty one.
        QVERIFY(!awaitTask(FilePickers::current().pickSaveFile(nullptr, {})).has_value());
        QCOMPARE(FilePickers::nameFilters({QStringLiteral("json")}), QStringList{QStringLiteral("JSON (*.json)")});
    }

    void severalFilesComeWithTheirContents()
    {
        QTemporaryDir dir;
        const auto write = [&](const QString &name, const QByteArray &bytes) {
            // The file closes when the lambda ends, so its bytes are on disk before the pickers
            // read it.
            QFile file(dir.filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(bytes);
        };
        write(QStringLiteral("a.png"), "1234");
        // Eleven bytes, one more than the limit of 10 passed below.
        write(QStringLiteral("big.jpg"), QByteArray(11, 'x'));
        FakeFilePickers fake;
        // The third path is never written: it stands for a file that vanished between being picked
        // and being read.
        fake.answerOpen({dir.filePath(QStringLiteral("a.png")), dir.filePath(QStringLiteral("big.jpg")),
                         dir.filePath(QStringLiteral("gone.png"))});
        const auto picked = awaitTask(FilePickers::current().pickOpenFilesWithContents(
            nullptr, {QStringLiteral("添加图片"), FilePickers::imageExtensions(), true}, 10));
        QVERIFY(picked);
        // Neither the oversized nor the vanished file is dropped. All three stay in the list in
        // their order, and the missing bytes tell the caller which ones can't be used.
        QCOMPARE(picked->size(), 3);
        QCOMPARE(picked->at(0).name, QStringLiteral("a.png"));
        QCOMPARE(picked->at(0).bytes, QByteArray("1234"));
        QCOMPARE(picked->at(1).size, 11); // over the limit: listed, not read
        QVERIFY(!picked->at(1).bytes);
        QVERIFY(!picked->at(2).bytes);
        QVERIFY(fake.openRequests.constFirst().multiple);
        // The prepared answer is used up, so this call counts as cancelled and gives no list,
        // which differs from a list of files without contents.
        QVERIFY(!awaitTask(FilePickers::current().pickOpenFilesWithContents(nullptr, {}, 10)));
        // With several extensions a joint filter comes first, then one for each kind. A single
        // extension gives just its own filter, as the test above shows.
        QCOMPARE(FilePickers::nameFilters({QStringLiteral("png"), QStringLiteral("jpg")}),
                 (QStringList{QStringLiteral("PNG/JPG (*.png *.jpg)"), QStringLiteral("PNG (*.png)"),
                              QStringLiteral("JPG (*.jpg)")}));
    }

    void quickDialogsGivePathsOrNothing()
    {
        QuickDialogFilePickers dialogs;
        // This item belongs to no window, so there is nowhere to show a dialog and the call must
        // fail with an exception instead of waiting forever.
        QQuickItem loose;
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, awaitTask(dialogs.pickOpenFiles(&loose, {})));

        const QmlScene scene = makeQmlScene(kScene);
        QQuickItem *anchor = scene.item(QStringLiteral("anchor"));
        auto dialogOf = [anchor]() -> QObject * {
            for (QObject *child : anchor->children()) {
                if (child->metaObject()->indexOfProperty("fileMode") >= 0)
                    return child;
            }
            return nullptr;
        };
        QCoro::Task<std::optional<QString>> saving = dialogs.pickSaveFile(
            anchor, {QStringLiteral("导出 TA 课配置"), QStringLiteral("ta_courses.json"), {QStringLiteral("json")}});
        QTRY_VERIFY(dialogOf());
        QObject *dialog = dialogOf();
        QCOMPARE(dialog->property("title").toString(), QStringLiteral("导出 TA 课配置"));
        QCOMPARE(dialog->property("nameFilters").toStringList(), QStringList{QStringLiteral("JSON (*.json)")});
        // Only the end is compared, because the folder depends on the machine; the loop below
        // fixes it.
        QVERIFY(dialog->property("selectedFile").toUrl().toLocalFile().endsWith(u"/ta_courses.json"));
        QMetaObject::invokeMethod(dialog, "reject");
        QVERIFY(!awaitTask(std::move(saving)).has_value());
        QTRY_VERIFY(!dialogOf());

        // A save dialog starts in a folder that exists: the documents folder,
        // else (a fresh account has none) the home folder.
        QTemporaryDir home;
        // HOME and XDG_CONFIG_HOME are what Qt derives the documents folder from on Linux, so both
        // are saved before they are changed.
        const QByteArray realHome = qgetenv("HOME");
        const QByteArray realConfig = qgetenv("XDG_CONFIG_HOME");
        // The guard also runs when a failing check leaves the method early, so later tests don't
        // inherit the temporary home.
        const auto restore = qScopeGuard([&] {
            qputenv("HOME", realHome);
            // A null value means the variable was not set. Writing it back would leave it set but
            // empty, which is not the same.
            if (realConfig.isNull())
                qunsetenv("XDG_CONFIG_HOME");
            else
                qputenv("XDG_CONFIG_HOME", realConfig);
        });
        qputenv("HOME", home.path().toUtf8());
        // Without it the configuration is looked for under the temporary home, where no user-dirs
        // file can name another documents folder.
        qunsetenv("XDG_CONFIG_HOME");
        // The order counts: the Documents folder stays once it is made, so the round without it
        // has to come first.
        for (const bool withDocuments : {false, true}) {
            if (withDocuments)
                QVERIFY(QDir(home.path()).mkdir(QStringLiteral("Documents")));
            const QString expected = withDocuments ? home.filePath(QStringLiteral("Documents")) : home.path();
            QCOMPARE(saveDialogStartFolder(), expected);
            // Nothing has been chosen through these pickers yet, as the earlier dialog was
            // rejected. The start folder therefore comes from the default and not from a previous
            // choice.
            QCoro::Task<std::optional<QString>> again = dialogs.pickSaveFile(
                anchor, {QStringLiteral("导出 TA 课配置"), QStringLiteral("ta_courses.json"), {QStringLiteral("json")}});
            QTRY_VERIFY(dialogOf());
            dialog = dialogOf();
            QCOMPARE(dialog->property("currentFolder").toUrl().toLocalFile(), expected);
            // The suggested name has to be joined to the start folder, so confirming at once would
            // save there.
            QCOMPARE(dialog->property("selectedFile").toUrl().toLocalFile(),
                     QDir(expected).filePath(QStringLiteral("ta_courses.json")));
            QMetaObject::invokeMethod(dialog, "reject");
            QVERIFY(!awaitTask(std::move(again)).has_value());
            QTRY_VERIFY(!dialogOf());
        }

        QCoro::Task<QStringList> opening = dialogs.pickOpenFiles(anchor, {QStringLiteral("导入"), {}, false});
        QTRY_VERIFY(dialogOf());
        dialog = dialogOf();
        QTemporaryDir dir;
        const QString chosen = dir.filePath(QStringLiteral("chosen.json"));
        QFile file(chosen);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        dialog->setProperty("selectedFile", QUrl::fromLocalFile(chosen));
        // As when the user picked it: the selection is set, then accepted.
        QMetaObject::invokeMethod(dialog, "accepted");
        QCOMPARE(awaitTask(std::move(opening)), QStringList{chosen});
    }

    // The toolkit's own save dialog: a path typed into its name field,
    // relative to the shown folder or absolute, in folders that do not
    // exist yet, is the path chosen; the next dialog starts in its folder.
    void typedPathsInTheSaveDialog_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("expected"); // under the temporary folder
        QTest::newRow("name") << QStringLiteral("mine.json") << QStringLiteral("start/mine.json");
        QTest::newRow("relative, new folders") << QStringLiteral("new/sub/x.json") << QStringLiteral("start/new/sub/x.json");
        // The temporary folder does not exist yet when the rows are made, so <abs> holds its place
        // and is replaced just before typing.
        QTest::newRow("absolute, new folders") << QStringLiteral("<abs>/elsewhere/y.json") << QStringLiteral("elsewhere/y.json");
        // The dialog shows start, so .. leads to the temporary root and the file lands in other
        // beside it.
        QTest::newRow("up and across") << QStringLiteral("../other/z.json") << QStringLiteral("other/z.json");
    }
    void typedPathsInTheSaveDialog()
    {
        QFETCH(QString, typed);
        QFETCH(QString, expected);
        QTemporaryDir root;
        // Only start is created. The folders new, elsewhere and other stay missing, so the rows
        // show that a path into them is returned all the same.
        QVERIFY(QDir(root.path()).mkdir(QStringLiteral("start")));
        QuickDialogFilePickers dialogs;
        const QmlScene scene = makeQmlScene(kScene);
        QQuickItem *anchor = scene.item(QStringLiteral("anchor"));
        // An earlier choice in "start" makes the dialog open there.
        QFile old(root.filePath(QStringLiteral("start/old.json")));
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.close();
        chooseOnce(dialogs, anchor, old.fileName());

        QCoro::Task<std::optional<QString>> saving = dialogs.pickSaveFile(
            anchor, {QStringLiteral("导出 TA 课配置"), QStringLiteral("ta_courses.json"), {QStringLiteral("json")}});
        QQuickItem *field = nullptr;
        // The name field belongs to the toolkit's own dialog, which is drawn inside the window.
        // That is why the test can find it as an item and type into it.
        QTRY_VERIFY((field = scene.visibleItem(QStringLiteral("fileNameTextField"))) != nullptr);
        QCOMPARE(fileDialogOf(anchor)->property("currentFolder").toUrl().toLocalFile(), root.filePath(QStringLiteral("start")));
        QCOMPARE(field->property("text").toString(), QStringLiteral("ta_courses.json"));
        field->forceActiveFocus();
        // Selects the suggested name, so the typed text replaces it instead of being added to it.
        QTest::keyClick(scene.window.get(), Qt::Key_A, Qt::ControlModifier);
        const QString keys = QString(typed).replace(QStringLiteral("<abs>"), root.path());
        // Each character is sent as the text of a key event with no key code, which lets slashes,
        // dots and whatever the temporary path holds go through the same way.
        for (QChar c : keys)
            QTest::sendKeyEvent(QTest::Click, scene.window.get(), Qt::Key_unknown, QString(c), Qt::NoModifier);
        // Leaving the field ends the editing, so the typed path is taken over before the button is
        // pressed.
        QTest::keyClick(scene.window.get(), Qt::Key_Tab);
        // A save dialog's button says so.
        QQuickItem *save = nullptr;
        QTRY_VERIFY((save = shownButton(scene, QStringLiteral("保存"))) != nullptr);
        QVERIFY(!shownButton(scene, QStringLiteral("Open")));
        QVERIFY(!scene.screenshot(QStringLiteral("save_dialog_typed.png")).isEmpty());
        scene.click(save);
        // For the second row this is start/new/sub/x.json under the root: the relative path was
        // resolved against the shown folder, not the working directory of the process.
        QCOMPARE(awaitTask(std::move(saving)), std::optional<QString>(root.filePath(expected)));
    }

    // Where the toolkit's own dialog stands in (it picks one file), several
    // files are picked in the chooser, across folders, and come back in the
    // order they were ticked.
    void severalFilesWhereThePlatformHasNoDialog()
    {
        QTemporaryDir root;
        QVERIFY(QDir(root.path()).mkdir(QStringLiteral("notes")));
        // One file of the wanted kind and one of another lie in the root, and a second wanted one
        // lies a folder deeper. This covers both filtering and picking across folders.
        for (const QString &name : {QStringLiteral("a.pdf"), QStringLiteral("b.txt"), QStringLiteral("notes/c.pdf")}) {
            QFile file(root.filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        QuickDialogFilePickers dialogs;
        const QmlScene scene = makeQmlScene(kScene);
        QQuickItem *anchor = scene.item(QStringLiteral("anchor"));
        // An earlier choice in the folder makes the next dialog open there.
        chooseOnce(dialogs, anchor, root.filePath(QStringLiteral("a.pdf")));

        // The last field asks for several files, which leads to the chooser. The missing name
        // field below confirms that the toolkit's dialog did not open.
        QCoro::Task<QStringList> picking = dialogs.pickOpenFiles(anchor, {QStringLiteral("添加文件"), {QStringLiteral("pdf")}, true});
        QTRY_VERIFY(scene.visibleItem(QStringLiteral("zuvi-file-chooser-row-a.pdf")));
        // Only the allowed kind is listed.
        QVERIFY(!scene.visibleItem(QStringLiteral("zuvi-file-chooser-row-b.txt")));
        QVERIFY(!scene.visibleItem(QStringLiteral("fileNameTextField")));
        // A click on a folder's row enters it, while a click on a file's row ticks the file.
        scene.click(scene.visibleItem(QStringLiteral("zuvi-file-chooser-row-notes")));
        QTRY_VERIFY(scene.visibleItem(QStringLiteral("zuvi-file-chooser-row-c.pdf")));
        scene.click(scene.visibleItem(QStringLiteral("zuvi-file-chooser-row-c.pdf")));
        // The tick on c.pdf has to survive leaving its folder; the count of 2 below depends on it.
        scene.click(scene.visibleItem(QStringLiteral("zuvi-file-chooser-up")));
        QTRY_VERIFY(scene.visibleItem(QStringLiteral("zuvi-file-chooser-row-a.pdf")));
        scene.click(scene.visibleItem(QStringLiteral("zuvi-file-chooser-row-a.pdf")));
        QCOMPARE(scene.visibleItem(QStringLiteral("zuvi-file-chooser-count"))->property("text").toString(),
                 QStringLiteral("已选 2 个文件"));
        QVERIFY(!scene.screenshot(QStringLiteral("file_chooser.png")).isEmpty());
        scene.click(shownButton(scene, QStringLiteral("打开")));
        // c.pdf comes first because it was ticked first. Sorting by name or listing the root
        // folder first would turn the two round.
        QCOMPARE(awaitTask(std::move(picking)),
                 (QStringList{root.filePath(QStringLiteral("notes/c.pdf")), root.filePath(QStringLiteral("a.pdf"))}));
        QTRY_VERIFY(!scene.visibleItem(QStringLiteral("zuvi-file-chooser")));

        // Cancelled: nothing. It opened where the first pick was.
        QCoro::Task<QStringList> cancelled = dialogs.pickOpenFiles(anchor, {QStringLiteral("添加文件"), {}, true});
        // c.pdf lies in notes, although the chooser was showing the root when it was confirmed.
        // The folder remembered is that of the first file returned, not the one last shown.
        QTRY_VERIFY(scene.visibleItem(QStringLiteral("zuvi-file-chooser-row-c.pdf")));
        scene.click(shownButton(scene, QStringLiteral("取消")));
        QVERIFY(awaitTask(std::move(cancelled)).isEmpty());
    }
    // The toolkit's own dialog speaks Chinese: its field labels and buttons,
    // and the dates of its list; in the dark theme it is dark.
    // Runs last: the translations stay for the rest of the process.
    void toolkitDialogsSpeakChinese()
    {
        // Installed before the scene and its dialogs are made, so their texts are already
        // translated when they are first evaluated.
        installToolkitTranslations(*QCoreApplication::instance());
        QuickDialogFilePickers dialogs;
        const QmlScene scene = makeQmlScene(kScene);
        scene.window->setProperty("themeName", QStringLiteral("dark"));
        QQuickItem *anchor = scene.item(QStringLiteral("anchor"));
        QTemporaryDir root;
        const QString listed = root.filePath(QStringLiteral("上次导出.json"));
        {
            QFile file(listed);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // A fixed time gives the list a known date, and December would show up as Dec in an
            // English format. The file has to be open for its time to be set, and the block closes
            // it before the dialog lists it.
            QVERIFY(file.setFileTime(QDateTime(QDate(2026, 12, 26), QTime(9, 5)), QFileDevice::FileModificationTime));
        }
        // Choosing the file brings the next dialog to its folder, so that this row and its date
        // are on view.
        chooseOnce(dialogs, anchor, listed);
        QCoro::Task<std::optional<QString>> saving = dialogs.pickSaveFile(
            anchor, {QStringLiteral("导出 TA 课配置"), QStringLiteral("ta_courses.json"), {QStringLiteral("json")}});
        QTRY_VERIFY(scene.visibleItem(QStringLiteral("fileNameTextField")));
        QStringList shown;
        QList<QQuickItem *> pending{scene.window->contentItem()};
        // Gathers the text of every shown label. On a failure the whole list is printed, which
        // tells what the dialog said instead.
        while (!pending.isEmpty()) {
            QQuickItem *item = pending.takeLast();
            if (!item->isVisible())
                continue;
            if (item->inherits("QQuickText"))
                shown << item->property("text").toString();
            pending.append(item->childItems());
        }
        QVERIFY2(shown.contains(QStringLiteral("文件名")), qPrintable(shown.join(u'|')));
        QVERIFY2(shown.contains(QStringLiteral("筛选")), qPrintable(shown.join(u'|')));
        QVERIFY(!shown.contains(QStringLiteral("File name")) && !shown.contains(QStringLiteral("Filter")));
        QTRY_VERIFY(scene.visibleItem(QStringLiteral("fileDialogDelegate0")));
        // Written as a function because the wait below has to read the window afresh on each try;
        // the rows of the list fill in after the dialog appears.
        const auto texts = [&scene] {
            QStringList found;
            QList<QQuickItem *> items{scene.window->contentItem()};
            while (!items.isEmpty()) {
                QQuickItem *item = items.takeLast();
                if (item->isVisible() && item->inherits("QQuickText"))
                    found << item->property("text").toString();
                items.append(item->childItems());
            }
            return found;
        };
        // Year first and two digits for the hour: 9:05 must read 09:05.
        QTRY_VERIFY2(texts().contains(QStringLiteral("2026/12/26 09:05")), qPrintable(texts().join(u'|')));
        QVERIFY(!texts().join(u'|').contains(QStringLiteral("Dec")));
        // The dialog draws from the window's palette, which follows the theme.
        QObject *palette = scene.window->property("palette").value<QObject *>();
        QVERIFY(palette);
        // Lightness runs from 0 to 255. A ground below 80 and, further down, text above 170 keep
        // the two well apart, so a palette with only one of them switched to dark fails.
        QVERIFY2(palette->property("window").value<QColor>().lightness() < 80,
                 qPrintable(palette->property("window").value<QColor>().name()));
        QVERIFY(palette->property("text").value<QColor>().lightness() > 170);
        QVERIFY(shownButton(scene, QStringLiteral("取消")));
        const QString shot = scene.screenshot(QStringLiteral("save_dialog_chinese.png"));
        QVERIFY(!shot.isEmpty());
        // The dialog itself is drawn dark: its list's middle is no light box.
        const QImage image(shot);
        QQuickItem *row = scene.visibleItem(QStringLiteral("fileDialogDelegate0"));
        // The point is in scene coordinates and is used as a pixel of the screenshot, which fits
        // as long as the image has one pixel for each unit of the scene.
        const QPointF middle = row->mapToScene(QPointF(row->width() / 2, row->height() / 2));
        QVERIFY2(image.pixelColor(middle.toPoint()).lightness() < 100,
                 qPrintable(image.pixelColor(middle.toPoint()).name()));
        // The folder bar is searched by class name and checked separately from the list, since a
        // dark list does not show that the bar above it is dark as well.
        QQuickItem *bar = nullptr;
        QList<QQuickItem *> items{scene.window->contentItem()};
        while (!bar && !items.isEmpty()) {
            QQuickItem *item = items.takeLast();
            if (item->isVisible() && item->inherits("QQuickFolderBreadcrumbBar"))
                bar = item;
            items.append(item->childItems());
        }
        QVERIFY(bar);
        // Samples a point 8 units in from the right end, halfway down the bar.
        const QPointF barPoint = bar->mapToScene(QPointF(bar->width() - 8, bar->height() / 2));
        QVERIFY2(image.pixelColor(barPoint.toPoint()).lightness() < 100,
                 qPrintable(image.pixelColor(barPoint.toPoint()).name()));
        // Ends the dialog that was left open for the checks; without an answer the task awaited
        // next would not finish.
        QMetaObject::invokeMethod(fileDialogOf(anchor), "reject");
        QVERIFY(!awaitTask(std::move(saving)).has_value());
    }
};

QTEST_MAIN(TestPickers)
#include "tst_pickers.moc"
