/*
 * Runs the document viewer in a real QML window and checks what it reports and what it draws. A
 * test builds file bytes in memory, loads them through ViewerScene and waits until the recording
 * sink has a page or the viewer shows a failure, because loading is asynchronous. The access
 * object handed to the sink then serves further pages by number. Drawing is checked by grabbing
 * the window and comparing colours at places given in slide units, while labels are read from the
 * viewer's slide elements.
 */
#include "study/widgets/study_document_viewer.h"

#include "support/async_test.h"
#include "support/contrast.h"
#include "support/qml_scene.h"
#include "support/test_pdf.h"
#include "support/test_pptx.h"
#include "support/test_zip.h"

#include <QtQml/qqmlextensionplugin.h>
#include <QDir>
#include <QTest>

#include <cmath>

// Statically linked QML modules have to be named here, or the linker may drop them and the imports
// in the scene below would fail.
Q_IMPORT_QML_PLUGIN(Velmira_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_PdfViewPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_StudyViewerPlugin)

using namespace velmira;
using velmira::test::awaitTask;

namespace {

const QString kPptxType = QStringLiteral("application/vnd.openxmlformats-officedocument.presentationml.presentation");

// Keeps the snapshots in the order they were reported, so a test can see unwanted reports as well
// as missing ones. The access pointer stays null until the viewer hands one over.
class RecordingSink : public StudyPageSink {
public:
    QList<StudyPageSnapshot> pages;
    std::shared_ptr<StudyDocumentAccess> access;
    void studyPageChanged(const StudyPageSnapshot &page) override { pages.append(page); }
    void studyAccessReady(std::shared_ptr<StudyDocumentAccess> a) override { access = std::move(a); }
    // Repeated pages stay in the list, so comparing the whole list also catches a page reported
    // twice.
    QList<int> numbers() const
    {
        QList<int> list;
        for (const StudyPageSnapshot &p : pages)
            list.append(p.page);
        return list;
    }
};

// Owns the window and the sink the viewer reports to. The viewer pointer stays null if the scene
// or its item could not be made, so tests check it before use.
struct ViewerScene {
    test::QmlScene scene;
    RecordingSink sink;
    StudyDocumentViewerState *viewer = nullptr;

    ViewerScene(const QString &title, const QByteArray &bytes, const QString &type, bool dark = false)
    {
        // The window takes the values as required properties and binds them on to the viewer. Each
        // needs an entry in the map below, since a window with an unset required property is not
        // created.
        scene = test::makeQmlScene(QByteArrayLiteral(R"(
import QtQuick
import Velmira.Theme
import Velmira.StudyViewer
Window {
    id: window
    required property string title
    required property var bytes
    required property string contentType
    required property var sink
    required property bool dark
    width: 1100; height: 720
    color: ZuviTheme.tokens.canvas
    ZuviTheme.theme: AppTheme.monochrome(dark)
    StudyDocumentViewer {
        objectName: "viewer"
        anchors.fill: parent
        title: window.title
        bytes: window.bytes
        contentType: window.contentType
        sink: window.sink
    }
}
)"),
                                     {{"title", title},
                                      {"bytes", bytes},
                                      {"contentType", type},
                                      {"sink", QVariant::fromValue<QObject *>(&sink)},
                                      {"dark", dark}},
                                     [](QQmlEngine &engine) {
                                         // The engine takes ownership of the provider, so it is
                                         // not deleted here. Image addresses that carry this id
                                         // are answered by it.
                                         engine.addImageProvider(QLatin1String(StudyPptxImageProvider::kId),
                                                                 new StudyPptxImageProvider);
                                     });
        if (QQuickItem *item = scene ? scene.item(QStringLiteral("viewer")) : nullptr)
            viewer = item->property("viewerState").value<StudyDocumentViewerState *>();
    }
};

// Missing bytes and bytes that are no picture both give a null image, so one isNull check covers
// both.
QImage decoded(const std::optional<QByteArray> &bytes)
{
    return bytes ? QImage::fromData(*bytes) : QImage();
}

// A slide as the window drew it, in the grabbed image's pixels.
struct DrawnSlide {
    // The grab is in device pixels, while the slide's area is in the scene's logical units.
    QImage shot;
    QRectF area;
    // Device pixels per logical unit: a grab 2,200 wide of a window 1,100 wide gives 2. It is
    // computed from shot, so it has to be declared after it.
    qreal scale;

    DrawnSlide(QQuickWindow *window, QQuickItem *slide)
        : shot(window->grabWindow()),
          area(slide->mapRectToScene(QRectF(0, 0, slide->width(), slide->height()))),
          scale(shot.width() / qreal(window->width()))
    {
    }

    // The colour at a fraction (fx, fy) of a box given in EMU.
    QColor at(QRect emu, double fx, double fy) const
    {
        // The slide is 12,192,000 by 6,858,000 EMU, which is 13.33 by 7.5 inches. A point
        // 6,096,000 EMU from the left is half way across, so on a slide drawn 960 wide it lies 480
        // from the area's left edge.
        const QPointF point(area.x() + (emu.x() + fx * emu.width()) / 12192000.0 * area.width(),
                            area.y() + (emu.y() + fy * emu.height()) / 6858000.0 * area.height());
        return shot.pixelColor((point * scale).toPoint());
    }
};

// Colours whose channels differ by less than `tolerance` in all.
bool nearColour(QColor a, QColor b, int tolerance)
{
    // The three differences are added up, so a gap of 16 in every channel makes 48 and is no
    // longer near at a tolerance of 48. Alpha is ignored.
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) < tolerance;
}

} // namespace

class TestStudyViewer : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs before the first test, because Qt Quick's rendering backend has to be chosen before a
    // window exists.
    void initTestCase() { test::useSoftwareRendering(); }

    void formats_data()
    {
        QTest::addColumn<QString>("contentType");
        QTest::addColumn<QString>("title");
        QTest::addColumn<int>("format");
        // The title "x" gives no hint in this row, so the type must match by itself, whatever its
        // case and parameters.
        QTest::newRow("capitals and a parameter") << "Application/PDF; charset=binary" << "x" << int(StudyDocumentFormat::pdf);
        QTest::newRow("pptx type") << kPptxType << "x" << int(StudyDocumentFormat::pptx);
        // With no usable type the title's ending decides, after the spaces around it are dropped
        // and its case is ignored. The generic binary type in the next row is handled the same
        // way.
        QTest::newRow("title .PPTX") << "" << " 第一讲.PPTX " << int(StudyDocumentFormat::pptx);
        QTest::newRow("title .pdf") << "application/octet-stream" << "a.pdf" << int(StudyDocumentFormat::pdf);
        QTest::newRow("neither") << "image/png" << "a.png" << int(StudyDocumentFormat::unsupported);
    }
    void formats()
    {
        QFETCH(QString, contentType);
        QFETCH(QString, title);
        QTEST(int(resolveStudyDocumentFormat(contentType, title)), "format");
    }

    void pdfPagesReportTheNewestSelectionAndRenderOnWhite()
    {
        QStringList texts;
        // Every page's text names its number, so a snapshot with the wrong page's text is noticed.
        for (int i = 1; i <= 12; ++i)
            texts.append(QStringLiteral("Page %1 derivative").arg(i));
        ViewerScene s(QStringLiteral("讲义.pdf"), test::makeTestPdf(texts), QStringLiteral("application/pdf"));
        QVERIFY(s.viewer);
        // The first page is reported by itself, without a selection.
        QTRY_COMPARE(s.sink.numbers(), QList<int>{1});
        QVERIFY(s.sink.access);
        QCOMPARE(s.sink.pages.first().pageCount, 12);
        QCOMPARE(s.sink.pages.first().pageLabel(), QStringLiteral("第 1 页 / 共 12 页"));
        // Page 5 and at once page 6: page 5's late text is dropped.
        s.viewer->selectPage(5);
        s.viewer->selectPage(6);
        QTRY_COMPARE(s.sink.numbers(), (QList<int>{1, 6}));
        // The comparison above passes as soon as page 6 arrives. The wait gives a late report for
        // page 5 time to turn up and fail the next check.
        QTest::qWait(100);
        QCOMPARE(s.sink.numbers(), (QList<int>{1, 6}));
        QVERIFY(s.sink.pages.last().text.contains(QStringLiteral("Page 6")));

        const std::optional<StudyPageSnapshot> third = awaitTask(s.sink.access->loadPage(3));
        QVERIFY(third && third->imageLoader);
        QVERIFY(third->text.contains(QStringLiteral("Page 3")));
        // The document has 12 pages, so page 13 gives no snapshot.
        QVERIFY(!awaitTask(s.sink.access->loadPage(13)));
        const QImage image = decoded(awaitTask(third->imageLoader()));
        // A5 page: 1,440 wide would be 2,036 high; the longer side is 1,600.
        QCOMPARE(image.height(), 1600);
        // A5 is 148 by 210 mm, so a height of 1,600 gives a width of about 1,128; the range leaves
        // room for rounding.
        QVERIFY(image.width() > 1100 && image.width() < 1140);
        // The corner lies outside the text, so it shows the ground the page was rendered on. PDF
        // pages often paint no background of their own.
        QCOMPARE(QColor(image.pixel(image.width() - 2, image.height() - 2)), QColor(Qt::white));
        QVERIFY(!s.scene.screenshot(QStringLiteral("study_viewer_pdf.png")).isEmpty());

        // Paging with the keyboard reports the page it comes to.
        QQuickItem *pages = s.scene.visibleItem(QStringLiteral("study-pdf-pages"));
        QVERIFY(pages);
        // Key events go to the item with active focus, so without this the page list would not see
        // them.
        pages->forceActiveFocus();
        QTest::keyClick(s.scene.window.get(), Qt::Key_PageDown);
        // Page 6 was the last one selected, so one page down comes to 7.
        QTRY_COMPARE(s.sink.numbers().last(), 7);
        QTest::keyClick(s.scene.window.get(), Qt::Key_Home);
        QTRY_COMPARE(s.sink.numbers().last(), 1);
    }

    void pptxSlidesAreDrawnAndOnlyTheShownOneCaptured()
    {
        // The title has no file ending here, so the content type alone must lead to the slide
        // view.
        ViewerScene s(QStringLiteral("第二讲"),
                      test::makeTestPptx({QStringLiteral("极限的定义"), QStringLiteral("连续性"), QStringLiteral("导数")}),
                      kPptxType, true);
        QVERIFY(s.viewer);
        QTRY_COMPARE(s.sink.numbers(), QList<int>{1});
        QCOMPARE(s.sink.pages.first().text, QStringLiteral("第 1 张\n\n极限的定义"));
        QVERIFY(s.sink.pages.first().imageLoader);
        const QImage shot = decoded(awaitTask(s.sink.pages.first().imageLoader()));
        QVERIFY(!shot.isNull());
        // The picture has the size of the slide item in logical units, so it shows the slide as it
        // is laid out in the window.
        QCOMPARE(shot.size(), s.scene.item(QStringLiteral("study-pptx-slide"))->size().toSize());
        // Slides that are not on screen can be loaded for their text, but come without an image
        // loader, since only the shown slide can be captured.
        for (int page : {2, 3}) {
            const std::optional<StudyPageSnapshot> other = awaitTask(s.sink.access->loadPage(page));
            QVERIFY(other && !other->imageLoader);
        }
        QVERIFY(!s.scene.visibleItem(QStringLiteral("study-pptx-notice")));
        QVERIFY(!s.scene.screenshot(QStringLiteral("study_viewer_pptx_dark.png")).isEmpty());
    }

    // Every box's text is drawn in a colour of its own, readable on the box:
    // the run's colour, the theme's accent it names, or, with none, the
    // theme's dark or light text colour, whichever stands out on the fill.
    void filledTextBoxesShowTheirTextInItsOwnColour()
    {
        ViewerScene s(QStringLiteral("着色.pptx"), test::makeFilledBoxesPptx(), kPptxType);
        QVERIFY(s.viewer);
        QTRY_COMPARE(s.sink.numbers(), QList<int>{1});
        QQuickItem *slide = s.scene.visibleItem(QStringLiteral("study-pptx-slide"));
        QVERIFY(slide);
        QVERIFY(!s.scene.screenshot(QStringLiteral("study_viewer_pptx_filled_boxes.png")).isEmpty());
        const DrawnSlide drawn(s.scene.window.get(), slide);
        const QImage &shot = drawn.shot;
        const QRectF &area = drawn.area;
        const qreal scale = drawn.scale;
        const auto near = [](QColor a, QColor b) { return nearColour(a, b, 48); };
        for (const test::FilledBox &box : test::filledBoxes()) {
            // The same conversion from EMU as in DrawnSlide::at, but for the whole box, and
            // rounded outwards to whole units before it is scaled to the grab's pixels.
            const QRect pixels = QRectF(area.x() + box.emu.x() / 12192000.0 * area.width(),
                                        area.y() + box.emu.y() / 6858000.0 * area.height(),
                                        box.emu.width() / 12192000.0 * area.width(),
                                        box.emu.height() / 6858000.0 * area.height())
                                     .toAlignedRect();
            const QRect scaled(pixels.topLeft() * scale, pixels.size() * scale);
            // A box with no fill lets the white slide show through, so white is the ground
            // expected there.
            const QColor ground = box.fill.isValid() ? box.fill : QColor(Qt::white);
            // Three pixels in from the corner is past an edge blended with its surroundings, and
            // before the text.
            QVERIFY2(near(shot.pixelColor(scaled.topLeft() + QPoint(3, 3)), ground), qPrintable(box.name));
            // Counts pixels close to the expected text colour, leaving out a margin of 6 so that
            // the box's edge cannot add to it. Blended glyph edges mostly miss the tolerance, so
            // the count rests on the solid strokes.
            int inText = 0;
            for (int y = scaled.top() + 6; y < scaled.bottom() - 6; ++y) {
                for (int x = scaled.left() + 6; x < scaled.right() - 6; ++x)
                    inText += near(shot.pixelColor(x, y), box.text) ? 1 : 0;
            }
            QVERIFY2(inText > 200, qPrintable(box.name + QStringLiteral(": %1 text pixels").arg(inText)));
        }
    }

    // A grouped slide as its author laid it out: the group's members under
    // the title, not over it; a chart as its cached picture or as a box
    // saying it is one; the speaker notes with the slide's text.
    void groupedAndChartedSlideAsItsAuthorMadeIt()
    {
        using test::GroupedSlide;
        ViewerScene s(QStringLiteral("分组.pptx"), test::makeGroupedChartPptx(), kPptxType);
        QVERIFY(s.viewer);
        QTRY_COMPARE(s.sink.numbers(), QList<int>{1});
        QVERIFY(s.sink.pages.first().text.endsWith(QStringLiteral("备注：\n先讲分组，再看图表。")));
        QQuickItem *slide = s.scene.visibleItem(QStringLiteral("study-pptx-slide"));
        QVERIFY(slide);
        // Gives pictures that become ready after the page report time to reach the window before
        // it is grabbed.
        QTest::qWait(200);
        QVERIFY(!s.scene.screenshot(QStringLiteral("study_viewer_pptx_groups.png")).isEmpty());
        const DrawnSlide drawn(s.scene.window.get(), slide);
        const auto near = [](QColor a, QColor b) { return nearColour(a, b, 48); };
        // The title's box is the slide's white, wherever its text is not.
        QVERIFY(near(drawn.at(GroupedSlide::title, 0.8, 0.5), Qt::white));
        QVERIFY(near(drawn.at(GroupedSlide::title, 0.3, 0.9), Qt::white));
        // Taken near the lower right corner, as a point in the middle of a box could land on a
        // letter.
        QVERIFY(near(drawn.at(GroupedSlide::red, 0.9, 0.85), QColor(0xC0, 0x00, 0x00)));
        QVERIFY(near(drawn.at(GroupedSlide::blue, 0.9, 0.85), QColor(0x2E, 0x75, 0xB6)));
        QVERIFY(near(drawn.at(GroupedSlide::chart, 0.9, 0.85), QColor(0xF4, 0xF4, 0xF1)));
        QVERIFY(near(drawn.at(GroupedSlide::cachedChart, 0.5, 0.5), QColor(0x70, 0xAD, 0x47)));
        bool labelled = false;
        // The label is looked for in the slide's elements, since pixels could not tell which words
        // were drawn. Slides are counted from 1 here.
        for (const QVariant &element : s.viewer->slideElements(1))
            labelled = labelled || element.toMap().value(QStringLiteral("text")) == QStringLiteral("图表");
        QVERIFY(labelled);
    }

    // Two small files that unpack past any deck: the slide shows what could
    // be read and says above itself that the file was too large to read
    // whole; the assistant reads the same words with the slide's text.
    void outsizedPresentationsShowWhatWasReadAndSaySo_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QString>("screenshot");
        QTest::newRow("10,000,000 nested elements") << test::makeNestedElementsPptx(10'000'000) << false
                                                    << "study_viewer_pptx_nested.png";
        QTest::newRow("400,000 flat groups, dark") << test::makeFlatGroupsPptx(400'000) << true
                                                   << "study_viewer_pptx_flat_groups_dark.png";
    }
    void outsizedPresentationsShowWhatWasReadAndSaySo()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, dark);
        ViewerScene s(QStringLiteral("第一讲.pptx"), bytes, kPptxType, dark);
        QVERIFY(s.viewer);
        // Reading this much takes longer than the five seconds QTRY_COMPARE waits by default, so
        // this one allows up to 20.
        QTRY_COMPARE_WITH_TIMEOUT(s.sink.numbers(), QList<int>{1}, 20000);
        const QString notice = QString::fromUtf16(PptxStudyDocument::kSlideIncomplete);
        QVERIFY(s.sink.pages.first().text.startsWith(QStringLiteral("第一讲")));
        // What could be read comes first and the notice closes the text in full-width brackets, so
        // the reader of the text learns that it is incomplete.
        QVERIFY(s.sink.pages.first().text.endsWith(u'（' + notice + u'）'));
        QQuickItem *shown = s.scene.visibleItem(QStringLiteral("study-pptx-notice"));
        QVERIFY(shown);
        QCOMPARE(shown->property("message").toString(), notice);
        // Above the slide, not over it.
        QQuickItem *slide = s.scene.visibleItem(QStringLiteral("study-pptx-slide"));
        QVERIFY(slide);
        // Scene y grows downwards, so the notice's lower edge must not be below the slide's upper
        // edge; touching is allowed.
        QVERIFY(shown->mapToScene(QPointF(0, shown->height())).y() <= slide->mapToScene(QPointF(0, 0)).y());
        QTest::qWait(200);
        QFETCH(QString, screenshot);
        QVERIFY(!s.scene.screenshot(screenshot).isEmpty());
        // The notice reads in either theme.
        const QStringList low = test::lowContrastTexts(s.scene.window.get());
        // Only the notice is judged: other texts with low contrast are printed if this fails, but
        // do not make it fail.
        QVERIFY2(!low.join(u'\n').contains(notice), qPrintable(low.join(QStringLiteral("; "))));
    }

    // A slide made on Windows: the SmartArt diagram, the equation's WMF and
    // the pasted EMF chart each stand as a grey box saying what is there
    // (the diagram with its steps), and the assistant reads the steps.
    void smartArtAndMetafilesAreDrawnAsWhatTheyAre()
    {
        using test::WindowsSlide;
        ViewerScene s(QStringLiteral("流程.pptx"), test::makeWindowsPicturesPptx(), kPptxType);
        QVERIFY(s.viewer);
        QTRY_COMPARE(s.sink.numbers(), QList<int>{1});
        // The match is exact, so the two metafiles add no words to the text; their labels appear
        // only on the drawn slide.
        QCOMPARE(s.sink.pages.first().text, QStringLiteral("解题流程\n\n第1步\n第2步\n第3步"));
        QQuickItem *slide = s.scene.visibleItem(QStringLiteral("study-pptx-slide"));
        QVERIFY(slide);
        QTest::qWait(200);
        QVERIFY(!s.scene.screenshot(QStringLiteral("study_viewer_pptx_windows_pictures.png")).isEmpty());
        const DrawnSlide drawn(s.scene.window.get(), slide);
        // Tighter than in the tests above because the grey is close to white: it differs by 11, 11
        // and 14, which adds up to 36. A tolerance of 48 would accept a bare white slide.
        const auto near = [](QColor a, QColor b) { return nearColour(a, b, 24); };
        for (QRect box : {WindowsSlide::diagram, WindowsSlide::equation, WindowsSlide::emf})
            QVERIFY(near(drawn.at(box, 0.95, 0.9), QColor(0xF4, 0xF4, 0xF1)));
        QStringList labels;
        for (const QVariant &element : s.viewer->slideElements(1))
            labels.append(element.toMap().value(QStringLiteral("text")).toString());
        QVERIFY(labels.contains(QStringLiteral("WMF 图片")));
        QVERIFY(labels.contains(QStringLiteral("EMF 图片")));
        // The diagram's steps stand in the same element as its label, one to a line.
        QVERIFY(labels.contains(QStringLiteral("SmartArt 图形\n第1步\n第2步\n第3步")));
    }

    void unreadablePdfSaysWhy_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("damaged") << QByteArray("%PDF-1.4 nothing else") << "PDF 无法读取：文件不完整或已损坏";
        // A PDF keeps its cross-reference table and trailer at the end, so the first 400 bytes
        // have a valid start but no way to find the pages.
        QTest::newRow("cut short") << test::makeTestPdf({QStringLiteral("第一页")}).left(400)
                                   << "PDF 无法读取：文件不完整或已损坏";
        QTest::newRow("password") << test::makePasswordProtectedPdf() << "PDF 无法读取：文件受密码保护";
    }
    void unreadablePdfSaysWhy()
    {
        QFETCH(QByteArray, bytes);
        ViewerScene s(QStringLiteral("讲义.pdf"), bytes, QStringLiteral("application/pdf"));
        QVERIFY(s.viewer);
        // The failure appears once loading has ended, so it has to be waited for before its text
        // is read.
        QTRY_VERIFY(s.scene.visibleItem(QStringLiteral("study-pdf-failure")));
        QTEST(s.scene.visibleItem(QStringLiteral("study-pdf-failure"))->property("text").toString(), "text");
    }

    void pptxFailuresShowTheirText_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        QByteArray huge = test::makeTestPptx({QStringLiteral("a")});
        // One byte over the limit. The added bytes would also spoil the archive, so the expected
        // message shows that the size is judged before the content.
        huge.resize(StudyDocumentViewerState::kMaxPptxBytes + 1);
        QTest::newRow("over 64 MiB") << huge << "PPTX 文件超过 64 MB，无法在学业模式中展开";
        // A ZIP archive lists its entries at the end, so cutting it to 300 bytes leaves nothing to
        // look them up in.
        QTest::newRow("cut short") << test::makeTestPptx({QStringLiteral("a")}).left(300)
                                   << "PPTX 无法读取：文件不完整或已损坏";
        // The archive itself opens, but its presentation names no slides, which is told apart from
        // damage by a message of its own.
        QTest::newRow("no slides") << test::zipOf({{QStringLiteral("ppt/presentation.xml"), "<presentation/>"}})
                                   << "PPTX 中没有可读取的幻灯片";
        QTest::newRow("password") << test::makePasswordProtectedPptx() << "PPTX 无法读取：文件受密码保护";
        // Encrypted PPTX files and old binary decks use the same compound file container, so the
        // container alone must not be taken for a password.
        QTest::newRow("old binary deck") << test::makePasswordProtectedPptx(false) << "PPTX 无法读取：文件不完整或已损坏";
    }
    void pptxFailuresShowTheirText()
    {
        QFETCH(QByteArray, bytes);
        ViewerScene s(QStringLiteral("x.pptx"), bytes, kPptxType);
        QVERIFY(s.viewer);
        QFETCH(QString, text);
        QTRY_COMPARE(s.viewer->failureText(), text);
        QVERIFY(s.scene.visibleItem(QStringLiteral("study-pptx-failure")));
        // A file that could not be opened reports no page at all, so the sink never receives a
        // snapshot for it.
        QVERIFY(s.sink.pages.isEmpty());
    }

    void anythingElseShowsThePlaceholderAsOnePage()
    {
        ViewerScene s(QStringLiteral("scan.png"), QByteArray("\x89PNG"), QStringLiteral("image/png"));
        // The placeholder counts as page 1 of 1 and still comes with an access object, so callers
        // need no special case; it has no picture, and page 2 gives nothing.
        QTRY_COMPARE(s.sink.numbers(), QList<int>{1});
        QCOMPARE(s.sink.pages.first().pageCount, 1);
        QVERIFY(!s.sink.pages.first().imageLoader);
        QVERIFY(s.scene.visibleItem(QStringLiteral("study-viewer-placeholder")));
        QVERIFY(!awaitTask(s.sink.access->loadPage(2)));
    }
};

// Needs a GUI application, unlike the state tests, because windows are shown and grabbed.
QTEST_MAIN(TestStudyViewer)
#include "tst_study_viewer.moc"
