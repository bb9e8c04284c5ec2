/*
 * Drives the academic calendar page inside a real QML window, with every server reply faked. Each
 * test registers its replies on a FakeWeb, builds the scene from kScene, then finds items by
 * object name and checks their properties or the pixels they draw. The helpers wait on the
 * "rendered" property before they grab a page, because both loading and drawing finish later than
 * the call that starts them. The tests cover switching and reloading the two documents,
 * annotations, an unreadable PDF, zooming and paging, and a retry after an error.
 */
#include "timetable/pages/academic_calendar_page.h"
#include "support/fake_web.h"
#include "support/qml_scene.h"
#include "support/test_pdf.h"

#include <QQmlEngineExtensionPlugin>
#include <QtTest>
#include <QQuickItemGrabResult>

// These plugins are linked statically. Without the imports the linker may drop them, and the
// import lines in kScene would then fail at run time.
Q_IMPORT_QML_PLUGIN(Velmira_AcademicCalendarPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_PdfViewPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_PickersPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_AppServicesPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_ShellCorePlugin)

using namespace velmira;
using velmira::test::FakeExchange;
using velmira::test::FakeWeb;
using velmira::test::QmlScene;

namespace {

// The machine running the tests may be busy: generous waits.
constexpr int kWait = 20000;

// Every test answers this address with 404, so the documents have to be found at the two
// attachment addresses below without the index.
const QString kIndex = QStringLiteral("https://registry.zuvi.test/current_students/student_handbook/Academic_Calendar.htm");
const QString kCalendar = QStringLiteral("https://registry.zuvi.test/attachment/file/Academic_Calendar_for_S1_AY202627.pdf");
const QString kSchedule = QStringLiteral("https://registry.zuvi.test/attachment/file/Class_schedule_for_S1_AY202627.pdf");

// The host given here must match the one in the addresses above, or the page's requests miss the
// faked replies. The window size matters too: the zoom test works out positions from it.
const QByteArray kScene = R"(
import QtQuick
import QtQuick.Window
import Velmira.Theme
import Velmira.AcademicCalendar

Window {
    width: 720
    height: 900
    ZuviTheme.theme: AppTheme.light
    AcademicCalendarPage {
        anchors.fill: parent
        registryHost: "registry.zuvi.test"
    }
}
)";

// Answers after a pause, so that the loading state can be seen.
velmira::test::FakeHandler slowly(int status, const QByteArray &body)
{
    // Status and body are captured by value because both lambdas run after slowly() has returned.
    // The inner one also holds the shared exchange, which keeps it alive through the 300 ms pause.
    return [status, body](const std::shared_ptr<FakeExchange> &exchange) {
        exchange->after(std::chrono::milliseconds(300), [exchange, status, body] { exchange->respond(status, {}, body); });
    };
}

} // namespace

// In every test the FakeWeb is declared before the scene, so it is destroyed after it and outlives
// the page that sends requests to it. A failed QVERIFY inside a void helper returns from that
// helper only; the calling test goes on.
class TstAcademicCalendarPage : public QObject {
    Q_OBJECT
private:
    // Two pages here and three in the schedule: the page count tells verifyDocument which of the
    // two is really on show.
    const QByteArray m_calendar = velmira::test::makeTestPdf({QStringLiteral("本学期校历 第一页"), QStringLiteral("第二页")});
    const QByteArray m_schedule = velmira::test::makeTestPdf(
        {QStringLiteral("课程计划 第一页"), QStringLiteral("第二页"), QStringLiteral("第三页")});

    static QQuickItem *pdfView(const QmlScene &scene) { return scene.visibleItem(QStringLiteral("academicCalendarPdf")); }

    // The shown document: its file name and page count, once its first page is drawn.
    static void verifyDocument(const QmlScene &scene, const QString &fileName, int pages)
    {
        QTRY_VERIFY_WITH_TIMEOUT(pdfView(scene), kWait);
        QCOMPARE(pdfView(scene)->property("fileName").toString(), fileName);
        // QTRY evaluates its expression anew on each try, so the page item is looked up afresh
        // here and on the next line instead of being kept in a pointer.
        QTRY_VERIFY_WITH_TIMEOUT(scene.visibleItem(QStringLiteral("academicCalendarPdfPage0")), kWait);
        QTRY_VERIFY_WITH_TIMEOUT(scene.visibleItem(QStringLiteral("academicCalendarPdfPage0"))->property("rendered").toBool(), kWait);
        auto *list = scene.visibleItem(QStringLiteral("academicCalendarPdfPages"));
        QCOMPARE(list->property("count").toInt(), pages);
    }

    // The first page as drawn on screen holds the document's dark text on
    // white paper (the PDF's Chinese text, not empty boxes, is checked by eye
    // in the picture written).
    static int darkPixelsInTopQuarter(const QImage &image)
    {
        // Each comparison adds 0 or 1. An image 900 high is scanned over rows 0 to 224; a null
        // image has no rows and gives 0, so it never counts as drawn.
        int dark = 0;
        for (int y = 0; y < image.height() / 4; ++y) {
            for (int x = 0; x < image.width(); ++x)
                dark += qGray(image.pixel(x, y)) < 96;
        }
        return dark;
    }

    // The first page as drawn on screen holds the document's dark text on
    // white paper (the PDF's Chinese text, not empty boxes, is checked by eye
    // in the picture written). The drawing may follow the page a frame late.
    static void verifyFirstPageDrawn(const QmlScene &scene, const QString &fileName)
    {
        QImage image;
        // The image is declared outside the loop so that the last grab is still there for the
        // checks below, whether the loop ended on enough dark pixels or on the deadline.
        QDeadlineTimer deadline(kWait);
        while (!deadline.hasExpired()) {
            QQuickItem *page = scene.visibleItem(QStringLiteral("academicCalendarPdfPage0"));
            QVERIFY(page);
            // The grab is only requested here and is filled in while the event loop runs, so its
            // image is null at first. The shared pointer has to be held until then.
            QSharedPointer<QQuickItemGrabResult> grab = page->grabToImage();
            QTRY_VERIFY_WITH_TIMEOUT(!grab->image().isNull(), kWait);
            image = grab->image();
            if (darkPixelsInTopQuarter(image) > 200)
                break;
            QTest::qWait(50);
        }
        // Tells the two ways out of the loop apart: after a break this holds already, after the
        // deadline it fails the test.
        QVERIFY(darkPixelsInTopQuarter(image) > 200);
        QCOMPARE(image.pixelColor(image.width() - 5, image.height() - 5), QColor(Qt::white));
        const QString folder = qEnvironmentVariable("VELMIRA_TEST_OUTPUT", QDir::tempPath());
        QVERIFY(image.save(QDir(folder).filePath(fileName)));
    }

    // The page list, once the calendar's first page is drawn.
    static QQuickItem *showCalendar(const QmlScene &scene)
    {
        // Uses qWaitFor because the QTRY macros return without a value, which a function returning
        // a pointer cannot do. An invalid scene gives null at once, without waiting; callers check
        // the result.
        const bool drawn = scene && QTest::qWaitFor([&scene] {
            QQuickItem *first = page(scene, 0);
            return first && first->property("rendered").toBool();
        }, kWait);
        return drawn ? scene.visibleItem(QStringLiteral("academicCalendarPdfPages")) : nullptr;
    }

    static QQuickItem *page(const QmlScene &scene, int index)
    {
        return scene.visibleItem(QStringLiteral("academicCalendarPdfPage%1").arg(index));
    }

    // The page item as drawn on screen, once it is drawn at its present size.
    static QImage drawnPage(QQuickItem *item)
    {
        // A timeout here or below gives a null image. Its width is 0, so a caller comparing widths
        // fails cleanly.
        if (!QTest::qWaitFor([item] { return item->property("rendered").toBool(); }, kWait))
            return QImage();
        QSharedPointer<QQuickItemGrabResult> grab = item->grabToImage();
        if (!QTest::qWaitFor([grab] { return !grab->image().isNull(); }, kWait))
            return QImage();
        return grab->image();
    }

    // Segment 0 is the calendar and 1 the class schedule. The index is compared without waiting,
    // so the selector must have changed by the time the click returns.
    static void choose(const QmlScene &scene, int segment)
    {
        QQuickItem *selector = scene.visibleItem(QStringLiteral("academic-calendar-selector"));
        QVERIFY(selector);
        scene.click(scene.visibleItem(QStringLiteral("zuviSegment%1").arg(segment)));
        QCOMPARE(selector->property("currentIndex").toInt(), segment);
    }

private Q_SLOTS:
    // Runs once before the first test, so before any window exists. Qt Quick settles its rendering
    // backend with the first window, and a later change would have no effect.
    void initTestCase() { velmira::test::useSoftwareRendering(); }

    void showsBothDocuments()
    {
        FakeWeb web;
        web.on(kIndex, FakeWeb::reply(404));
        // The delay keeps the page loading long enough for the checks right after the scene is
        // made, which do not wait.
        web.on(kCalendar, slowly(200, m_calendar));
        web.on(kSchedule, FakeWeb::reply(200, {}, m_schedule));
        QmlScene scene = velmira::test::makeQmlScene(kScene);
        QVERIFY(scene);
        QVERIFY(scene.visibleItem(QStringLiteral("academicCalendarLoading")));
        QVERIFY(!pdfView(scene));

        verifyDocument(scene, QStringLiteral("Academic Calendar for S1 of AY2026-27.pdf"), 2);
        QVERIFY(!scene.visibleItem(QStringLiteral("academicCalendarLoading")));
        QVERIFY(!scene.screenshot(QStringLiteral("academic_calendar_page.png")).isEmpty());
        verifyFirstPageDrawn(scene, QStringLiteral("academic_calendar_page_pdf.png"));

        // Scrolled down, then away and back: the document starts at its top again.
        auto *list = scene.visibleItem(QStringLiteral("academicCalendarPdfPages"));
        QVERIFY(list->property("atYBeginning").toBool());
        QMetaObject::invokeMethod(list, "positionViewAtEnd");
        // Makes sure the view has really left the top; otherwise the check after switching back
        // would pass without proving anything.
        QTRY_VERIFY_WITH_TIMEOUT(list->property("contentY").toReal() > 500, kWait);
        choose(scene, 1);
        verifyDocument(scene, QStringLiteral("Class Schedule for S1 of AY2026-27.pdf"), 3);
        verifyFirstPageDrawn(scene, QStringLiteral("academic_calendar_page_schedule_pdf.png"));
        choose(scene, 0);
        verifyDocument(scene, QStringLiteral("Academic Calendar for S1 of AY2026-27.pdf"), 2);
        QVERIFY(scene.visibleItem(QStringLiteral("academicCalendarPdfPages"))->property("atYBeginning").toBool());

        // A reload shows the loading state and keeps the chosen document.
        choose(scene, 1);
        verifyDocument(scene, QStringLiteral("Class Schedule for S1 of AY2026-27.pdf"), 3);
        // Forgets the requests of the first load, so the counts at the end cover the reload alone:
        // exactly one request per document.
        web.clearRequests();
        scene.click(scene.visibleItem(QStringLiteral("academicCalendarRefresh")));
        QVERIFY(scene.visibleItem(QStringLiteral("academicCalendarLoading")));
        QVERIFY(!pdfView(scene));
        verifyDocument(scene, QStringLiteral("Class Schedule for S1 of AY2026-27.pdf"), 3);
        QCOMPARE(scene.visibleItem(QStringLiteral("academic-calendar-selector"))->property("currentIndex").toInt(), 1);
        QCOMPARE(web.requestsTo(kCalendar).size(), 1);
        QCOMPARE(web.requestsTo(kSchedule).size(), 1);
    }

    // Annotations carry their own appearance; the engine draws them only
    // when asked to.
    void drawsAnnotations()
    {
        FakeWeb web;
        web.on(kIndex, FakeWeb::reply(404));
        web.on(kCalendar, FakeWeb::reply(200, {}, velmira::test::makeAnnotatedPdf()));
        web.on(kSchedule, FakeWeb::reply(200, {}, m_schedule));
        QmlScene scene = velmira::test::makeQmlScene(kScene);
        QVERIFY(showCalendar(scene));
        const QImage image = drawnPage(page(scene, 0));
        QVERIFY(!image.isNull());
        // Takes fractions of the page, measured from its top left corner, so the samples do not
        // depend on the drawn size: on an image 600 wide, 0.35 reads column 210.
        const auto at = [&image](qreal x, qreal y) { return image.pixelColor(int(image.width() * x), int(image.height() * y)); };
        // Red must come from the annotation. The two white samples, one at the same height further
        // right and one lower down, show that the colour does not cover the whole page.
        QCOMPARE(at(0.35, 0.35), QColor(Qt::red));
        QCOMPARE(at(0.65, 0.35), QColor(Qt::white));
        QCOMPARE(at(0.5, 0.8), QColor(Qt::white));
        QVERIFY(image.save(QDir(qEnvironmentVariable("VELMIRA_TEST_OUTPUT", QDir::tempPath()))
                               .filePath(QStringLiteral("academic_calendar_annotations.png"))));
    }

    void saysWhenTheDocumentCannotBeRead()
    {
        FakeWeb web;
        web.on(kIndex, FakeWeb::reply(404));
        // The body starts like a PDF but holds no document. The page accepts the download and the
        // failure shows in the PDF view, so the selector stays usable, unlike in
        // retriesAfterAFailure.
        web.on(kCalendar, FakeWeb::reply(200, {}, "%PDF-1.4 nothing else"));
        web.on(kSchedule, FakeWeb::reply(200, {}, m_schedule));
        QmlScene scene = velmira::test::makeQmlScene(kScene);
        QVERIFY(scene);
        QTRY_VERIFY_WITH_TIMEOUT(scene.visibleItem(QStringLiteral("academicCalendarPdfError")), kWait);
        QCOMPARE(scene.visibleItem(QStringLiteral("academicCalendarPdfError"))->property("text").toString(),
                 QStringLiteral("PDF 无法读取：文件不完整或已损坏"));
        QVERIFY(!scene.screenshot(QStringLiteral("academic_calendar_unreadable_pdf.png")).isEmpty());
        // The other document is unaffected.
        choose(scene, 1);
        verifyDocument(scene, QStringLiteral("Class Schedule for S1 of AY2026-27.pdf"), 3);
        QVERIFY(!scene.visibleItem(QStringLiteral("academicCalendarPdfError")));
    }

    void zoomsPansAndPagesWithTheKeyboard()
    {
        FakeWeb web;
        web.on(kIndex, FakeWeb::reply(404));
        web.on(kCalendar, FakeWeb::reply(200, {}, velmira::test::makeTestPdf({QStringLiteral("第一页"), QStringLiteral("第二页"),
                                                                                   QStringLiteral("第三页"), QStringLiteral("第四页")})));
        web.on(kSchedule, FakeWeb::reply(200, {}, m_schedule));
        QmlScene scene = velmira::test::makeQmlScene(kScene);
        QQuickItem *list = showCalendar(scene);
        QVERIFY(list);
        // Key events sent to the window go to the item with active focus, so every key below
        // depends on the list having taken it.
        QTRY_VERIFY(list->hasActiveFocus());
        QWindow *window = scene.window.get();
        const auto zoom = [list] { return list->property("zoom").toReal(); };
        const qreal fitted = page(scene, 0)->width();
        QCOMPARE(drawnPage(page(scene, 0)).width(), qRound(fitted));
        QCOMPARE(list->property("contentWidth").toReal(), list->width());
        // The zoom control stays clear of the main window's floating
        // assistant button, which rests 10 from the bottom right corner.
        QQuickItem *zoomControl = scene.visibleItem(QStringLiteral("pdfZoomControl"));
        QVERIFY(zoomControl);
        const QRectF control = zoomControl->mapRectToScene(QRectF(0, 0, zoomControl->width(), zoomControl->height()));
        // The button's square is 56 wide and 10 from both edges. In the 720 by 900 window it spans
        // 654 to 710 across and 834 to 890 down.
        const QRectF button(window->width() - 10 - 56, window->height() - 10 - 56, 56, 56);
        QVERIFY2(!control.intersects(button), qPrintable(QStringLiteral("zoom control at %1,%2").arg(control.x()).arg(control.y())));

        // Keys zoom in steps and the page is drawn again at its new width;
        // the page, now wider than the view, pans by dragging.
        QTest::keyClick(window, Qt::Key_Equal, Qt::ControlModifier);
        QTest::keyClick(window, Qt::Key_Plus, Qt::ControlModifier);
        // Each step multiplies by 1.25, so two give 1.25 × 1.25 = 1.5625. The value is exact in
        // binary, which allows a plain comparison.
        QCOMPARE(zoom(), 1.5625);
        QCOMPARE(page(scene, 0)->width(), fitted * 1.5625);
        QCOMPARE(drawnPage(page(scene, 0)).width(), qRound(fitted * 1.5625));
        QVERIFY(list->property("contentWidth").toReal() > list->width() + 300);
        QVERIFY(scene.visibleItem(QStringLiteral("pdfHorizontalScrollBar")));
        // Zooming keeps the middle of the page in view. The content is more than 300 wider than
        // the list, so a centred view starts more than 150 in.
        const qreal centred = list->property("contentX").toReal();
        QVERIFY(centred > 100);
        // The page's text, at its top, for the picture.
        QTest::keyClick(window, Qt::Key_Home);
        const QPoint middle = list->mapToScene(QPointF(list->width() / 2, list->height() / 2)).toPoint();
        QTest::mousePress(window, Qt::LeftButton, {}, middle);
        // Ten moves of 12 pixels make 120 in all. A flickable view takes over only once the
        // pointer has passed the drag threshold, so the content moves less than the pointer; the
        // check below asks for 60. Dragging right lowers contentX.
        for (int step = 1; step <= 10; ++step)
            QTest::mouseMove(window, middle + QPoint(12 * step, 0), 16);
        QTest::mouseRelease(window, Qt::LeftButton, {}, middle + QPoint(120, 0), 16);
        QTRY_VERIFY(list->property("contentX").toReal() < centred - 60);
        QVERIFY(!scene.screenshot(QStringLiteral("academic_calendar_zoomed.png")).isEmpty());

        // Back to the fitted width: nothing left to pan.
        QTest::keyClick(window, Qt::Key_0, Qt::ControlModifier);
        QCOMPARE(zoom(), 1.0);
        QCOMPARE(list->property("contentX").toReal(), 0.0);
        QCOMPARE(list->property("contentWidth").toReal(), list->width());

        // Ctrl + wheel and the zoom control; neither goes past its bounds.
        QWheelEvent wheel(QPointF(middle), QPointF(middle), {}, QPoint(0, 120), Qt::NoButton, Qt::ControlModifier,
                          Qt::NoScrollPhase, false);
        // sendEvent delivers the event before it returns, so the zoom can be compared at once. A
        // delta of 120 is one wheel notch, one step of 1.25.
        QCoreApplication::sendEvent(window, &wheel);
        QCOMPARE(zoom(), 1.25);
        scene.click(scene.visibleItem(QStringLiteral("pdfZoomOut")));
        scene.click(scene.visibleItem(QStringLiteral("pdfZoomOut")));
        // From 1.25, two steps out give 1.0 and then 0.8.
        QCOMPARE(scene.visibleItem(QStringLiteral("pdfZoomLevel"))->property("text").toString(), QStringLiteral("80%"));
        // More presses than needed: 0.8 goes to 0.64, then 0.512, and the next step would be about
        // 0.41, so the zoom must stop at the lower bound of 0.5.
        for (int i = 0; i < 10; ++i)
            QTest::keyClick(window, Qt::Key_Minus, Qt::ControlModifier);
        QCOMPARE(zoom(), 0.5);
        QTest::keyClick(window, Qt::Key_0, Qt::ControlModifier);

        // The keys move a page at a time, and to either end.
        const auto topPage = [list] {
            // An untyped QML function hands its result back as a QVariant, so the return argument
            // must be declared as one for the call to match.
            QVariant result;
            QMetaObject::invokeMethod(list, "pageAtTop", Q_RETURN_ARG(QVariant, result));
            return result.toInt();
        };
        QCOMPARE(topPage(), 0);
        QTest::keyClick(window, Qt::Key_PageDown);
        QCOMPARE(topPage(), 1);
        // The page's own y is relative to its delegate. The parent's y is the one in the list's
        // content coordinates, which contentY can be compared with.
        QVERIFY(qAbs(list->property("contentY").toReal() - page(scene, 1)->parentItem()->y()) < 1);
        QTest::keyClick(window, Qt::Key_PageDown);
        QCOMPARE(topPage(), 2);
        // A small step down leaves page 2 partly scrolled. The first PageUp then returns to the
        // top of page 2, and only the second goes on to page 1.
        QTest::keyClick(window, Qt::Key_Down);
        QTest::keyClick(window, Qt::Key_PageUp);
        QCOMPARE(topPage(), 2);
        QTest::keyClick(window, Qt::Key_PageUp);
        QCOMPARE(topPage(), 1);
        QTest::keyClick(window, Qt::Key_End);
        QVERIFY(list->property("atYEnd").toBool());
        QTest::keyClick(window, Qt::Key_Home);
        QVERIFY(list->property("atYBeginning").toBool());
        const qreal top = list->property("contentY").toReal();
        QTest::keyClick(window, Qt::Key_Down);
        QCOMPARE(list->property("contentY").toReal(), top + 48);
    }

    void retriesAfterAFailure()
    {
        FakeWeb web;
        web.on(kIndex, FakeWeb::reply(404));
        // The status is 200 but the body is a web page asking to sign in, so success cannot be
        // judged by the status alone. The schedule is served properly, yet the whole page shows
        // the error and hides the selector.
        web.on(kCalendar, FakeWeb::reply(200, {{"Content-Type", "text/html"}}, "<html>请登录</html>"));
        web.on(kSchedule, FakeWeb::reply(200, {}, m_schedule));
        QmlScene scene = velmira::test::makeQmlScene(kScene);
        QVERIFY(scene);
        QTRY_VERIFY_WITH_TIMEOUT(scene.visibleItem(QStringLiteral("academicCalendarError")), kWait);
        QVERIFY(!pdfView(scene));
        QVERIFY(!scene.visibleItem(QStringLiteral("academic-calendar-selector")));
        QVERIFY(!scene.screenshot(QStringLiteral("academic_calendar_page_error.png")).isEmpty());

        // The new reply must be in place before the retry is clicked, and it is slow so that the
        // loading state can be seen replacing the error.
        web.on(kCalendar, slowly(200, m_calendar));
        scene.click(scene.visibleItem(QStringLiteral("academicCalendarRetry")));
        QVERIFY(scene.visibleItem(QStringLiteral("academicCalendarLoading")));
        QVERIFY(!scene.visibleItem(QStringLiteral("academicCalendarError")));
        verifyDocument(scene, QStringLiteral("Academic Calendar for S1 of AY2026-27.pdf"), 2);
    }
};

// The test class is declared in a source file, so its moc output has to be included after it for
// the slots to be found and linked.
QTEST_MAIN(TstAcademicCalendarPage)
#include "tst_academic_calendar_page.moc"
