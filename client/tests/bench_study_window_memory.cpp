// What a study window leaves behind: beside the program's main window
// (signed in), opens a study window on a 300-page PDF, waits
// until its first page and the thumbnails in view are drawn, pages through a
// few pages, closes it, and prints the process's resident memory after every
// close. Ten cycles; the figures to watch are the growth after one cycle
// against the figure before the first window opened (aim: 20 MB), and the
// growth after ten cycles against the growth after one. With --alone there
// is no main window, so the first study window also pays for Qt Quick, the
// fonts and the OpenGL driver.

#include "app/zuvi_app.h"
#include "platform/app_lifecycle.h"
#include "platform/process_memory.h"
#include "support/async_test.h"
#include "support/qml_scene.h"
#include "support/study_window_program.h"
#include "study/widgets/study_document_viewer.h"
#include "support/process_status.h"

#include <QFile>
#include <QGuiApplication>
#include <QQuickItem>
#include <QTimer>

#include <cstdio>
#include <malloc.h> // mallinfo2: this benchmark runs on Linux with glibc

#include "app/shell_qml_plugins.h"

using namespace velmira;

namespace {


StudyDocumentViewerState *viewerOf(AppWindow *window)
{
    QList<QQuickItem *> pending{window->quickWindow()->contentItem()};
    while (!pending.isEmpty()) {
        QQuickItem *item = pending.takeLast();
        if (auto *viewer = item->property("viewerState").value<StudyDocumentViewerState *>())
            return viewer;
        pending.append(item->childItems());
    }
    return nullptr;
}

QQuickItem *itemNamed(AppWindow *window, const QString &name)
{
    QList<QQuickItem *> pending{window->quickWindow()->contentItem()};
    while (!pending.isEmpty()) {
        QQuickItem *item = pending.takeLast();
        if (item->objectName() == name && item->isVisible())
            return item;
        pending.append(item->childItems());
    }
    return nullptr;
}

// Lets deferred deletions and the render loop's clean-up run.
void settle()
{
    for (int i = 0; i < 20; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QTest::qWait(25);
    }
}

// The program's main window in the program's window 0, over the peers: the
// account the peers saved signs in again, so it ends on the signed-in shell.
bool showMainWindow(test::Program &program, AppLifecycle &lifecycle)
{
    AppWindow *window = program.windows.window(0);
    if (!window)
        return false;
    ZuviAppFactories factories = ZuviAppFactories::production();
    factories.session = [&program](ZuviApp &) { return program.peers.makeSession(); };
    ZuviApp::Dependencies dependencies;
    dependencies.preferences = &program.peers.preferences;
    dependencies.lifecycle = &lifecycle;
    dependencies.clock = &program.peers.clock;
    dependencies.windows = &program.windows;
    dependencies.factories = factories;
    auto *main = new ZuviApp(std::nullopt, dependencies);
    window->adopt(main);
    main->start();
    QQuickWindow *frame = main->build(*window);
    if (!frame)
        return false;
    window->show();
    // The session's retries wait on the peers' clock.
    auto *ticker = new QTimer(window);
    QObject::connect(ticker, &QTimer::timeout, [&program] { program.peers.clock.advance(std::chrono::milliseconds(50)); });
    ticker->start(10);
    return QTest::qWaitFor([&] { return itemNamed(window, QStringLiteral("rootShellPage")) != nullptr; }, 30000);
}

} // namespace

int main(int argc, char **argv)
{
    // As the program starts.
    limitAllocatorArenas();
    QGuiApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    const bool alone = arguments.contains(QStringLiteral("--alone"));
    int cycles = 10;
    for (const QString &argument : arguments)
        cycles = argument.toInt() > 0 ? argument.toInt() : cycles;
    test::Program program;
    AppLifecycle lifecycle;
    if (!alone && !showMainWindow(program, lifecycle)) {
        std::printf("study window memory: the main window never showed the signed-in shell\n");
        return 1;
    }
    const AssistantStudyDocument pdf = test::document(QStringLiteral("讲义300页.pdf"));
    program.serveCopy(pdf, test::pdfOf(300), "application/pdf");
    settle();
    const qint64 before = velmira::test::processMemoryKib("VmRSS");
    std::printf("study window memory: before the first window %lld KiB resident\n", before);
    qint64 afterFirst = 0;
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        AppWindow *window = program.open({pdf});
        StudyDocumentRuntime *runtime = window ? program.readyRuntime(window, pdf.key) : nullptr;
        if (!runtime) {
            std::printf("study window memory: cycle %d did not show the document\n", cycle);
            return 1;
        }
        // The thumbnails in view and a few pages are rendered, as a student
        // opening the document and paging would.
        QTest::qWait(400);
        if (StudyDocumentViewerState *viewer = viewerOf(window)) {
            for (int page = 2; page <= 6; ++page) {
                viewer->selectPage(page);
                QTest::qWait(80);
            }
        }
        if (QQuickItem *thumbnails = itemNamed(window, QStringLiteral("study-page-thumbnail-list"))) {
            for (int step = 0; step < 20; ++step) {
                thumbnails->setProperty("contentY", thumbnails->property("contentY").toDouble() + 400);
                QTest::qWait(10);
            }
        }
        QTest::qWait(300);
        const qint64 open = velmira::test::processMemoryKib("VmRSS");
        QPointer<AppWindow> closing(window);
        window->close();
        if (!QTest::qWaitFor([&closing] { return closing.isNull(); }, 5000))
            std::printf("study window memory: cycle %d: the window was not deleted\n", cycle);
        settle();
        const qint64 closed = velmira::test::processMemoryKib("VmRSS");
        if (cycle == 1)
            afterFirst = closed - before;
        const struct mallinfo2 heap = mallinfo2();
        std::printf("study window memory: cycle %d open %lld KiB, after closing %lld KiB (growth %lld KiB; heap in use "
                    "%lld KiB, held free %lld KiB)\n",
                    cycle, open, closed, closed - before, qint64(heap.uordblks / 1024), qint64(heap.fordblks / 1024));
    }
    const qint64 afterAll = velmira::test::processMemoryKib("VmRSS") - before;
    std::printf("study window memory: %s; growth after 1 cycle %lld KiB, after %d cycles %lld KiB, difference "
                "%lld KiB (%s)\n",
                alone ? "without the main window" : "beside the signed-in main window", afterFirst, cycles, afterAll,
                afterAll - afterFirst,
                alone ? "aim: a difference of at most 20480 KiB" : "aims: at most 20480 KiB each");
    return 0;
}
