// The shared PDF view, as the academic calendar page sets it up, over a
// generated 300-page PDF of about 24 MiB held in memory: the time from handing the bytes over to the first
// page drawn, the frame times while the list scrolls through the document,
// and the process's peak resident memory.
#include "support/qml_scene.h"
#include "support/process_status.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QPainter>
#include <QPdfWriter>
#include <QRandomGenerator>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

#include <algorithm>
#include <vector>

Q_IMPORT_QML_PLUGIN(Velmira_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_PdfViewPlugin)

namespace {

// Each page carries a picture of noise, so 300 pages come to about the
// 24 MiB the registry's documents may have.
QByteArray makeLargePdf(int pages)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    writer.setPageSize(QPageSize(QPageSize::A4));
    writer.setResolution(72);
    QPainter painter(&writer);
    QRandomGenerator random(21);
    QImage noise(269, 269, QImage::Format_RGB32);
    for (int page = 0; page < pages; ++page) {
        if (page > 0)
            writer.newPage();
        for (int y = 0; y < noise.height(); ++y)
            random.fillRange(reinterpret_cast<quint32 *>(noise.scanLine(y)), noise.width());
        painter.drawText(QRect(40, 40, 500, 40), QStringLiteral("Calendar page %1").arg(page + 1));
        painter.drawImage(QRect(40, 100, 500, 500), noise);
    }
    painter.end();
    return bytes;
}


const char *const kScene = R"QML(
import QtQuick
import Velmira.Theme
import Velmira.PdfView

Window {
    width: 1000
    height: 800
    property alias document: pdf
    property alias list: pages
    PdfViewDocument { id: pdf }
    PdfPagesView {
        id: pages
        anchors.fill: parent
        spacing: 12
        sideMargin: 24
        maximumPageWidth: 960
        document: pdf
        pageNamePrefix: "page"
    }
}
)QML";

} // namespace

class BenchAcademicCalendar : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void scrollLargeDocument()
    {
        velmira::test::useSoftwareRendering();
        const QByteArray pdf = makeLargePdf(300);
        qInfo("generated PDF: %lld bytes (%.1f MiB), 300 pages", qlonglong(pdf.size()), pdf.size() / 1048576.0);
        const qint64 baseline = velmira::test::processMemoryKib("VmHWM");

        velmira::test::QmlScene scene = velmira::test::makeQmlScene(kScene);
        QVERIFY(scene);
        QObject *document = scene.window->property("document").value<QObject *>();
        auto *list = scene.window->property("list").value<QQuickItem *>();

        QElapsedTimer first;
        first.start();
        document->setProperty("bytes", pdf);
        QTRY_VERIFY_WITH_TIMEOUT(scene.visibleItem(QStringLiteral("page0"))
                                     && scene.visibleItem(QStringLiteral("page0"))->property("rendered").toBool(),
                                 60000);
        scene.window->grabWindow();
        qInfo("time to first page: %.1f ms", first.nsecsElapsed() / 1e6);

        // Scroll through the whole document at 60 px a frame; each frame is
        // the render of the window as it stands (pages still being drawn on
        // the renderer's threads show as they arrive).
        std::vector<double> frames;
        const double end = list->property("contentHeight").toDouble() - list->height();
        for (double y = 0; y < end; y += 60) {
            list->setProperty("contentY", y);
            QElapsedTimer frame;
            frame.start();
            QCoreApplication::processEvents();
            // Delegates scrolled away go as they would in the running loop.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            scene.window->grabWindow();
            frames.push_back(frame.nsecsElapsed() / 1e6);
        }
        std::sort(frames.begin(), frames.end());
        qInfo("scroll frames: %zu, median %.2f ms, p95 %.2f ms, max %.2f ms", frames.size(),
              frames[frames.size() / 2], frames[size_t(frames.size() * 0.95)], frames.back());
        qInfo("peak resident memory: %.1f MiB (%.1f MiB before the view)", velmira::test::processMemoryKib("VmHWM") / 1024.0,
              baseline / 1024.0);
    }
};

QTEST_MAIN(BenchAcademicCalendar)
#include "bench_academic_calendar.moc"
