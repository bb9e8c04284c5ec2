// Study documents at size: a 300-page PDF and a 200-slide presentation.
// Prints the time to the first page with its thumbnails, peak memory, memory
// after every thumbnail was shown once, and the time and longest stall of the
// user-interface thread while a whole-document request is built.

#include "study/widgets/study_document_viewer.h"

#include "support/async_test.h"
#include "support/qml_scene.h"
#include "support/test_pdf.h"
#include "support/test_pptx.h"
#include "support/process_status.h"

#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <cstdio>

// Builds a PDF and a slide deck in memory and runs each through a real viewer scene, one after the
// other in one process without a visible window. The viewer reports back through a sink object:
// its page count ends the wait for loading, and the access object it keeps later supplies pages
// for the request stage. Results are printed rather than compared with a limit; the run aborts if
// no first page shows within 60 seconds.
Q_IMPORT_QML_PLUGIN(Velmira_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_PdfViewPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_StudyViewerPlugin)

using namespace velmira;

namespace {


// Receives the viewer's callbacks for measure(). The access pointer stays null until
// studyAccessReady runs, which is why the request stage checks it first.
class Sink : public StudyPageSink {
public:
    int pages = 0;
    std::shared_ptr<StudyDocumentAccess> access;
    void studyPageChanged(const StudyPageSnapshot &) override { ++pages; }
    void studyAccessReady(std::shared_ptr<StudyDocumentAccess> a) override { access = std::move(a); }
};

// The longest gap between ticks of a 5 ms timer while `work` runs.
template <typename Work>
qint64 longestStall(Work work, qint64 *elapsedMs)
{
    QElapsedTimer clock;
    qint64 last = 0;
    qint64 longest = 0;
    QTimer tick;
    tick.setInterval(5);
    // Ticks are delivered by the event loop, so work that holds the thread delays the next one and
    // widens the gap. Ticks at 5, 10 and 52 ms give gaps of 5, 5 and 42, and 42 is returned.
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        longest = std::max(longest, now - last);
        last = now;
    });
    clock.start();
    tick.start();
    work();
    *elapsedMs = clock.elapsed();
    return longest;
}

void measure(const char *name, const QByteArray &bytes, const QString &type, bool request)
{
    // Declared before the scene so that it is destroyed after it: the scene is given only a raw
    // pointer to it.
    Sink sink;
    QElapsedTimer first;
    first.start();
    test::QmlScene scene = test::makeQmlScene(QByteArrayLiteral(R"(
import QtQuick
import Velmira.Theme
import Velmira.StudyViewer
Window {
    id: window
    required property var bytes
    required property string contentType
    required property var sink
    width: 1280; height: 860
    StudyDocumentViewer { objectName: "viewer"; anchors.fill: parent; title: "bench"; bytes: window.bytes
                          contentType: window.contentType; sink: window.sink }
}
)"),
                                              {{"bytes", bytes},
                                               {"contentType", type},
                                               {"sink", QVariant::fromValue<QObject *>(&sink)}},
                                              [](QQmlEngine &engine) {
                                                  // The engine takes ownership of the provider, so
                                                  // nothing here deletes it.
                                                  engine.addImageProvider(QLatin1String(StudyPptxImageProvider::kId),
                                                                          new StudyPptxImageProvider);
                                              });
    if (!QTest::qWaitFor([&] { return sink.pages > 0; }, 60000))
        qFatal("%s: the first page never showed", name);
    QTest::qWait(300); // the visible thumbnails draw
    // VmHWM is the high-water mark of the whole process and does not fall when a scene closes, so
    // the second document's peak includes whatever the first one reached.
    std::printf("%s: first page with thumbnails %lld ms, peak %lld KiB\n", name, qint64(first.elapsed()),
                velmira::test::processMemoryKib("VmHWM"));
    QQuickItem *list = scene.item(QStringLiteral("study-page-thumbnail-list"));
    // Moves 400 pixels at a time with a short wait, so thumbnails along the way get a chance to
    // load instead of being jumped over. The cap of 400 steps, 160,000 pixels, ends the loop even
    // if the end is never reported; without a list it does not run at all.
    for (int step = 0; list && step < 400 && !list->property("atYEnd").toBool(); ++step) {
        list->setProperty("contentY", list->property("contentY").toDouble() + 400);
        QTest::qWait(5);
    }
    QTest::qWait(300);
    std::printf("%s: after scrolling every thumbnail %lld KiB resident, peak %lld KiB\n", name, velmira::test::processMemoryKib("VmRSS"),
                velmira::test::processMemoryKib("VmHWM"));
    if (!request || !sink.access)
        return;
    qint64 elapsed = 0;
    const qint64 stall = longestStall(
        [&] {
            QList<StudyPageSnapshot> pages;
            // Page numbers start at 1, and 300 matches the PDF made in main(), the one call that
            // asks for a request. A page that gives no snapshot is left out.
            for (int page = 1; page <= 300; ++page) {
                if (auto snapshot = test::awaitTask(sink.access->loadPage(page)))
                    pages.append(*snapshot);
            }
            const StudySkillRequest built = test::awaitTask(StudyModeSkill().answerPages(
                QStringLiteral("zh-CN"), pages, QStringLiteral("总结全文"), StudyQuestionScope::wholeDocument));
            std::printf("%s: request of %lld characters and %lld images\n", name, qint64(built.prompt.size()),
                        qint64(built.attachments.size()));
        },
        &elapsed);
    std::printf("%s: whole-document request %lld ms, longest UI stall %lld ms\n", name, elapsed, stall);
}

} // namespace

int main(int argc, char **argv)
{
    // Must be set before the application object is constructed, since that is when Qt picks its
    // platform plugin.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    test::useSoftwareRendering();
    QStringList pages;
    for (int i = 1; i <= 300; ++i)
        pages.append(QStringLiteral("Page %1: a lecture page with some text on limits, series and derivatives.").arg(i));
    measure("PDF 300 pages", test::makeTestPdf(pages), QStringLiteral("application/pdf"), true);
    QStringList slides;
    for (int i = 1; i <= 200; ++i)
        slides.append(QStringLiteral("第 %1 张的要点：定积分、换元与分部积分").arg(i));
    measure("PPTX 200 slides", test::makeTestPptx(slides),
            QStringLiteral("application/vnd.openxmlformats-officedocument.presentationml.presentation"), false);
    return 0;
}
