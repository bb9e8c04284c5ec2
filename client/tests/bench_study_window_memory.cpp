// What a study window leaves behind: opens a study window on a 300-page PDF,
// waits until its first page and the thumbnails in view are drawn, pages
// through a few pages, closes it, and prints the process's resident memory
// after every close. Ten cycles; the figure to watch is the growth after ten
// cycles against the growth after one.

#include "platform/process_memory.h"
#include "support/async_test.h"
#include "support/qml_scene.h"
#include "support/study_window_program.h"
#include "widgets/study_document_viewer.h"
#include "support/process_status.h"

#include <QFile>
#include <QGuiApplication>
#include <QQuickItem>

#include <cstdio>
#include <malloc.h> // mallinfo2: this benchmark runs on Linux with glibc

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

} // namespace

int main(int argc, char **argv)
{
    // As the program starts.
    limitAllocatorArenas();
    QGuiApplication app(argc, argv);
    const int cycles = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 10;
    test::Program program;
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
    std::printf("study window memory: growth after 1 cycle %lld KiB, after %d cycles %lld KiB, difference %lld KiB "
                "(aim: at most 20480 KiB)\n",
                afterFirst, cycles, afterAll, afterAll - afterFirst);
    return 0;
}
