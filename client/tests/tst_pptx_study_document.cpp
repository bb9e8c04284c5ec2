/*
 * Checks what PptxStudyDocument::parse makes of a presentation: its pages, their elements with
 * text, colours and places, the notes, and the errors and notices for input it cannot read in
 * full. The helpers build XML parts as strings, and onePackage zips them into a deck with one
 * slide, so most tests need to write only the shapes they are about. Larger decks come from the
 * shared makers, whose published rectangles are compared through fraction and near. failureOf
 * turns a parse into its error text, so failing input can be tested from a table. The last tests
 * feed extreme nesting, scales and counts, where the parser must stay within bounds and say when
 * it left something out.
 */
#include "study/services/pptx_study_document.h"

#include "support/test_pptx.h"
#include "support/test_zip.h"

#include <QTest>

#include <cmath>

using namespace velmira;
using velmira::test::lyingAboutSizes;
using velmira::test::zipOf;

namespace {

// Declares the p, a and r prefixes once on the root element of a part. The shape fragments below
// use them without declaring them, so they are valid only inside such a root.
const QString kNs = QStringLiteral(
    "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" "
    "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"");

// Builds the presentation part, listing the slides by relationship id in the order given. An empty
// size leaves out the slide size, which makes the parser fall back to its default.
QByteArray presentation(const QStringList &slideIds, const QString &size = QStringLiteral(
                                                         "<p:sldSz cx=\"9144000\" cy=\"6858000\"/>"))
{
    QString ids;
    // The number is 256 plus the length of the text built so far, not a running count. It starts
    // at 256 and grows with each entry, so the ids stay distinct even when one relationship is
    // listed repeatedly.
    for (const QString &id : slideIds)
        ids += QStringLiteral("<p:sldId id=\"%1\" r:id=\"%2\"/>").arg(256 + ids.size()).arg(id);
    // One call with three arguments replaces them in a single pass, so a percent sign inside an
    // inserted text is not taken for a placeholder.
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?><p:presentation %1><p:sldIdLst>%2</p:sldIdLst>%3"
                          "</p:presentation>")
        .arg(kNs, ids, size)
        .toUtf8();
}

// Each entry is an id and a target, with an optional third string for the target mode. The
// attribute is left out when there are only two.
QByteArray rels(const QList<QStringList> &entries)
{
    QString body;
    for (const QStringList &e : entries) {
        body += QStringLiteral("<Relationship Id=\"%1\" Target=\"%2\"%3/>")
                    .arg(e.value(0), e.value(1),
                         e.size() > 2 ? QStringLiteral(" TargetMode=\"%1\"").arg(e.value(2)) : QString());
    }
    return QStringLiteral("<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">%1"
                          "</Relationships>")
        .arg(body)
        .toUtf8();
}

QByteArray slide(const QString &shapes)
{
    return QStringLiteral("<p:sld %1><p:cSld><p:spTree>%2</p:spTree></p:cSld></p:sld>").arg(kNs, shapes).toUtf8();
}

// The transform and the extra markup go into the shape's properties, the runs into its text body.
// That separation lets a test set a fill on the box and a colour on the text independently.
QString textBox(const QString &runs, const QString &xfrm = {}, const QString &extra = {})
{
    return QStringLiteral("<p:sp><p:spPr>%1%3</p:spPr><p:txBody>%2</p:txBody></p:sp>").arg(xfrm, runs, extra);
}

// Position and extent in EMU, of which there are 914400 to the inch.
QString xfrm(qint64 x, qint64 y, qint64 cx, qint64 cy)
{
    return QStringLiteral("<a:xfrm><a:off x=\"%1\" y=\"%2\"/><a:ext cx=\"%3\" cy=\"%4\"/></a:xfrm>")
        .arg(x)
        .arg(y)
        .arg(cx)
        .arg(cy);
}

// A package with one slide (ppt/slides/slide1.xml) and its relationships.
QByteArray onePackage(const QString &shapes, const QByteArray &slideRels = {},
                      QList<QPair<QString, QByteArray>> more = {})
{
    QList<QPair<QString, QByteArray>> entries = {
        {QStringLiteral("ppt/presentation.xml"), presentation({QStringLiteral("rId2")})},
        {QStringLiteral("ppt/_rels/presentation.xml.rels"),
         rels({{QStringLiteral("rId2"), QStringLiteral("slides/slide1.xml")}})},
        {QStringLiteral("ppt/slides/slide1.xml"), slide(shapes)},
    };
    // Without relationships the part is left out of the package instead of being written empty.
    if (!slideRels.isEmpty())
        entries.append({QStringLiteral("ppt/slides/_rels/slide1.xml.rels"), slideRels});
    return zipOf(entries + more);
}

// Gives the error's text, or the marker "(parsed)" when nothing was thrown. Only PptxFormatError
// is caught, so an exception of another type still fails the calling test.
QString failureOf(const QByteArray &bytes)
{
    try {
        PptxStudyDocument::parse(bytes);
    } catch (const PptxFormatError &error) {
        return error.message();
    }
    return QStringLiteral("(parsed)");
}

// A box given in EMU on the 16:9 test slides, as fractions of the slide.
PptxStudyRect fraction(QRect r)
{
    // The far edges are x plus width and y plus height. QRect's own right() and bottom() are one
    // less for historical reasons and would be off by one unit.
    return PptxStudyRect{r.x() / 12192000.0, r.y() / 6858000.0, (r.x() + r.width()) / 12192000.0,
                         (r.y() + r.height()) / 6858000.0};
}

// Group transforms are computed in floating point, so the edges are compared with a tolerance far
// below one pixel and not for equality.
bool near(const PptxStudyRect &a, const PptxStudyRect &b)
{
    return std::abs(a.left - b.left) < 1e-9 && std::abs(a.top - b.top) < 1e-9 && std::abs(a.right - b.right) < 1e-9 &&
           std::abs(a.bottom - b.bottom) < 1e-9;
}

} // namespace

class TestPptxStudyDocument : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void textBoxesReadSizeColourFillAndBoldness_data()
    {
        QTest::addColumn<QString>("shape");
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("fontSize");
        QTest::addColumn<QString>("color");
        QTest::addColumn<QString>("fill");
        QTest::addColumn<bool>("bold");

        // One paragraph with one run: first the attributes of its properties, then its text.
        const QString run = QStringLiteral("<a:p><a:r><a:rPr %1/><a:t>%2</a:t></a:r></a:p>");
        // Surrounding spaces are trimmed, and a run that says nothing gets 20 points, near-black
        // text, no fill and no bold.
        QTest::newRow("defaults") << textBox(run.arg(QString(), QStringLiteral(" 标题 "))) << "标题" << 20.0
                                  << "#171715" << "" << false;
        // The attribute counts hundredths of a point, so 1000 means 10.
        QTest::newRow("sz 1000") << textBox(run.arg(QStringLiteral("sz=\"1000\""), QStringLiteral("a"))) << "a"
                                 << 10.0 << "#171715" << "" << false;
        // 400 would be 4 points, which is raised to the minimum of 8.
        QTest::newRow("sz 400 clamps to 8") << textBox(run.arg(QStringLiteral("sz=\"400\""), QStringLiteral("a")))
                                            << "a" << 8.0 << "#171715" << "" << false;
        // 6000 would be 60 points, which is lowered to the maximum of 48.
        QTest::newRow("sz 6000 clamps to 48")
            << textBox(run.arg(QStringLiteral("sz=\"6000\" b=\"1\""), QStringLiteral("a"))) << "a" << 48.0
            << "#171715" << "" << true;
        // The list style stands first but its size is not a number. It is skipped rather than
        // ending the search, and the run's 2400 gives 24.
        QTest::newRow("unusable sz then defRPr")
            << textBox(QStringLiteral("<a:lstStyle><a:lvl1pPr><a:defRPr sz=\"x\"/></a:lvl1pPr></a:lstStyle>") +
                       run.arg(QStringLiteral("sz=\"2400\""), QStringLiteral("a")))
            << "a" << 24.0 << "#171715" << "" << false;
        const auto solid = [](const QString &rgb) {
            return QStringLiteral("<a:solidFill><a:srgbClr val=\"%1\"/></a:solidFill>").arg(rgb);
        };
        const QString coloured = QStringLiteral("<a:p><a:r><a:rPr>%1</a:rPr><a:t>a</a:t></a:r></a:p>");
        // The fill uses the same colour markup as text does, so the parser must look at where it
        // stands. Yellow becomes the fill and the text keeps its default.
        QTest::newRow("a fill is not the text's colour")
            << textBox(run.arg(QString(), QStringLiteral("a")), QString(), solid(QStringLiteral("FFEE00"))) << "a"
            << 20.0 << "#171715" << "#ffee00" << false;
        // The default near-black would be unreadable here, so text without a colour of its own
        // turns white on a dark fill.
        QTest::newRow("no colour on a dark fill: light text")
            << textBox(run.arg(QString(), QStringLiteral("a")), QString(), solid(QStringLiteral("1F3864"))) << "a"
            << 20.0 << "#ffffff" << "#1f3864" << false;
        // Three colours of the same form in one shape: the run's goes to the text, the box's to
        // the fill, and the outline's is used for neither.
        QTest::newRow("the run's colour, not the fill's or the outline's")
            << textBox(coloured.arg(solid(QStringLiteral("C00000"))), QString(),
                       solid(QStringLiteral("FFF2CC")) + QStringLiteral("<a:ln>") + solid(QStringLiteral("7F6000")) +
                           QStringLiteral("</a:ln>"))
            << "a" << 20.0 << "#c00000" << "#fff2cc" << false;
        QTest::newRow("a run's colour is no fill")
            << textBox(coloured.arg(solid(QStringLiteral("2E75B6")))) << "a" << 20.0 << "#2e75b6" << "" << false;
        // The outline's colour is nested inside the shape's properties, so a search through all
        // descendants would wrongly take it for a fill.
        QTest::newRow("an outline alone is no fill")
            << textBox(run.arg(QString(), QStringLiteral("a")), QString(),
                       QStringLiteral("<a:ln>") + solid(QStringLiteral("7F6000")) + QStringLiteral("</a:ln>"))
            << "a" << 20.0 << "#171715" << "" << false;
        // The run has no colour, so the one from the list style applies, ahead of the default.
        QTest::newRow("the list style's colour")
            << textBox(QStringLiteral("<a:lstStyle><a:lvl1pPr><a:defRPr>%1</a:defRPr></a:lvl1pPr></a:lstStyle>")
                               .arg(solid(QStringLiteral("385723"))) +
                           run.arg(QString(), QStringLiteral("a")),
                       QString(), solid(QStringLiteral("E2F0D9")))
            << "a" << 20.0 << "#385723" << "#e2f0d9" << false;
        // The package holds no theme part to look the name up in, so the text keeps its default
        // colour.
        QTest::newRow("a scheme colour without a theme")
            << textBox(coloured.arg(QStringLiteral("<a:solidFill><a:schemeClr val=\"accent1\"/></a:solidFill>")))
            << "a" << 20.0 << "#171715" << "" << false;
        // Only the six-digit form counts. A value of three digits is treated as if no fill had
        // been given.
        QTest::newRow("three-digit colour gives none")
            << textBox(run.arg(QString(), QStringLiteral("a")), QString(),
                       QStringLiteral("<a:solidFill><a:srgbClr val=\"FFF\"/></a:solidFill>"))
            << "a" << 20.0 << "#171715" << "" << false;
        // Three paragraphs, the middle one only spaces. It disappears without leaving an empty
        // line between the other two.
        QTest::newRow("runs joined by line breaks, blanks dropped")
            << textBox(run.arg(QString(), QStringLiteral("一")) + run.arg(QString(), QStringLiteral("  ")) +
                       run.arg(QString(), QStringLiteral("二")))
            << "一\n二" << 20.0 << "#171715" << "" << false;
    }
    void textBoxesReadSizeColourFillAndBoldness()
    {
        QFETCH(QString, shape);
        const PptxStudyDocument document = PptxStudyDocument::parse(onePackage(shape));
        QCOMPARE(document.pages.size(), 1);
        // A reference into the document, which therefore has to be a named variable that lives to
        // the end of the test.
        const PptxStudyElement &element = document.pages.first().elements.first();
        QFETCH(QString, text);
        QCOMPARE(*element.text, text);
        // With a single box on the slide, the page's text is exactly that box's text.
        QCOMPARE(document.pages.first().text, text);
        QTEST(element.fontSize, "fontSize");
        // QColor writes its name in lower case, which is why the rows expect "#ffee00" for a value
        // given as "FFEE00".
        QTEST(element.color.name(), "color");
        // A box without a fill becomes an empty string, matching the empty column in the rows.
        QTEST(element.fillColor ? element.fillColor->name() : QString(), "fill");
        QTEST(element.bold, "bold");
    }

    void rectanglesAreFractionsOfTheSlide()
    {
        const QString run = QStringLiteral("<a:p><a:r><a:t>x</a:t></a:r></a:p>");
        // The slide is 9144000 by 6858000. The first box starts at 914400 / 9144000 = 0.1 and ends
        // at (914400 + 4572000) / 9144000 = 0.6, and the heights work out the same way.
        const PptxStudyDocument document = PptxStudyDocument::parse(
            onePackage(textBox(run, xfrm(914400, 685800, 4572000, 3429000)) + textBox(run, xfrm(20000000, -5, 0, 0)) +
                       textBox(run)));
        const QList<PptxStudyElement> &elements = document.pages.first().elements;
        QCOMPARE(document.width, 9144000.0);
        // The extra parentheses keep the commas in the braces from being read as further macro
        // arguments.
        QCOMPARE(elements.at(0).rect, (PptxStudyRect{0.1, 0.1, 0.6, 0.6}));
        // Beyond the slide: left 1; negative: 0; extents of 0: 0.01.
        QCOMPARE(elements.at(1).rect, (PptxStudyRect{1, 0, 1.01, 0.01}));
        // No transform: the default extent of 0.4 × 0.15 of the slide.
        QCOMPARE(elements.at(2).rect, (PptxStudyRect{0, 0, 0.4, 0.15}));
    }

    void picturesResolveRelationshipsAndComeFirst()
    {
        const QString picture = QStringLiteral("<p:pic><p:blipFill><a:blip r:embed=\"%1\"/></p:blipFill></p:pic>");
        // The text box is written before the pictures, yet the parser has to return the pictures
        // first. The table comes last.
        const QByteArray shapes = (textBox(QStringLiteral("<a:p><a:r><a:t>文字</a:t></a:r></a:p>")) +
                                   picture.arg(QStringLiteral("rImg")) + picture.arg(QStringLiteral("rAbs")) +
                                   picture.arg(QStringLiteral("rExt")) + picture.arg(QStringLiteral("rMissing")) +
                                   QStringLiteral("<p:graphicFrame><a:tbl><a:tr><a:tc><a:t>甲</a:t></a:tc><a:tc>"
                                                  "<a:t>乙</a:t></a:tc></a:tr></a:tbl></p:graphicFrame>"))
                                      .toUtf8();
        // The first target is relative to the slide's folder and leads to ppt/media/image1.png;
        // the second starts at the package root. The external one names a part that does exist, so
        // it can only be dropped for its mode. The last names a part that does not exist.
        const QByteArray slideRels = rels({{QStringLiteral("rImg"), QStringLiteral("../media/image1.png")},
                                           {QStringLiteral("rAbs"), QStringLiteral("/ppt/media/a.png")},
                                           {QStringLiteral("rExt"), QStringLiteral("../media/image1.png"),
                                            QStringLiteral("External")},
                                           {QStringLiteral("rMissing"), QStringLiteral("../media/none.png")}});
        const PptxStudyDocument document = PptxStudyDocument::parse(
            onePackage(QString::fromUtf8(shapes), slideRels,
                       {{QStringLiteral("ppt/media/image1.png"), "IMAGE-1"}, {QStringLiteral("ppt/media/a.png"), "A"}}));
        const PptxStudyPage &page = document.pages.first();
        // Two pictures, the text box and the table. The external and the missing picture leave no
        // empty element behind.
        QCOMPARE(page.elements.size(), 4);
        QCOMPARE(page.elements.at(0).imageBytes, std::optional<QByteArray>("IMAGE-1"));
        QCOMPARE(page.elements.at(1).imageBytes, std::optional<QByteArray>("A"));
        QCOMPARE(page.elements.at(2).text, std::optional<QString>(QStringLiteral("文字")));
        // The cells of a row are joined with two spaces.
        QCOMPARE(page.elements.at(3).text, std::optional<QString>(QStringLiteral("甲  乙")));
        // A table gets its own defaults, 18 points and a pale grey fill, instead of a text box's
        // 20 points without fill.
        QCOMPARE(page.elements.at(3).fontSize, 18.0);
        QCOMPARE(page.elements.at(3).fillColor->name(), QStringLiteral("#f4f4f1"));
        // Elements are separated by a blank line, and pictures add nothing to the page's text.
        QCOMPARE(page.text, QStringLiteral("文字\n\n甲  乙"));
    }

    void presentationLevelRules()
    {
        // No size: the 16:9 default; slides in list order; a slide whose
        // part is missing is skipped.
        const QByteArray text = slide(textBox(QStringLiteral("<a:p><a:r><a:t>二</a:t></a:r></a:p>")));
        // The list names rB, rGone and rA, while the relationships and the file names follow
        // another order. Only the list may decide the order of the pages.
        const PptxStudyDocument document = PptxStudyDocument::parse(zipOf({
            {QStringLiteral("ppt/presentation.xml"),
             presentation({QStringLiteral("rB"), QStringLiteral("rGone"), QStringLiteral("rA")}, QString())},
            {QStringLiteral("ppt/_rels/presentation.xml.rels"),
             rels({{QStringLiteral("rA"), QStringLiteral("slides/slide1.xml")},
                   {QStringLiteral("rB"), QStringLiteral("slides/slide2.xml")},
                   {QStringLiteral("rGone"), QStringLiteral("slides/slide9.xml")}})},
            {QStringLiteral("ppt/slides/slide1.xml"), slide(QString())},
            {QStringLiteral("ppt/slides/slide2.xml"), text},
        }));
        QCOMPARE(document.width, 12192000.0);
        QCOMPARE(document.height, 6858000.0);
        // Three slides are listed and one has no part, so two pages remain.
        QCOMPARE(document.pages.size(), 2);
        QCOMPARE(document.pages.at(0).text, QStringLiteral("二"));
        // A slide that exists but is empty keeps its page, unlike one whose part is missing.
        QVERIFY(document.pages.at(1).elements.isEmpty());
    }

    void failures_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("message");
        const QString tooLarge = QStringLiteral("PPTX 解压后内容过大，无法在学业模式中展开");
        QTest::newRow("no presentation") << zipOf({{QStringLiteral("a.txt"), "x"}})
                                         << QStringLiteral("PPTX 缺少 ppt/presentation.xml");
        // One missing slide among others is skipped, but when no slide is left the parse fails
        // instead of returning a document without pages.
        QTest::newRow("only slide missing")
            << zipOf({{QStringLiteral("ppt/presentation.xml"), presentation({QStringLiteral("rId2")})},
                      {QStringLiteral("ppt/_rels/presentation.xml.rels"),
                       rels({{QStringLiteral("rId2"), QStringLiteral("slides/slide1.xml")}})}})
            << QStringLiteral("PPTX 中没有可读取的幻灯片");
        // A zip keeps its directory at the end of the file, so the first 300 bytes have lost it.
        QTest::newRow("cut short") << test::makeTestPptx({QStringLiteral("a")}).left(300)
                                   << QStringLiteral("PPTX 无法读取：文件不完整或已损坏");
        // The entry holds 4 MiB while 100 is given as its size. The declared figure cannot be
        // relied on, so the limit has to hold while the data is being unpacked.
        QTest::newRow("entry inflates past its declared size")
            << lyingAboutSizes(onePackage(QString(), {}, {{QStringLiteral("ppt/media/big.bin"),
                                                           QByteArray(4 * 1024 * 1024, 'z')}}),
                               100)
            << tooLarge;
        // Two parts of 130 MiB each stay below 256 MiB alone and come to 260 MiB together, so the
        // limit must be kept over the whole package.
        QTest::newRow("more than 256 MiB in all")
            << onePackage(QString(), {},
                          {{QStringLiteral("ppt/media/1.bin"), QByteArray(130 * 1024 * 1024, '\0')},
                           {QStringLiteral("ppt/media/2.bin"), QByteArray(130 * 1024 * 1024, '\0')}})
            << tooLarge;
    }
    void failures()
    {
        QFETCH(QByteArray, bytes);
        QTEST(failureOf(bytes), "message");
    }

    void brokenPartsFailWithTheReadersText()
    {
        QByteArray badUtf8 = slide(textBox(QStringLiteral("<a:p><a:r><a:t>X</a:t></a:r></a:p>")));
        // 0xC3 opens a two-byte sequence, but 0x28 is an ordinary bracket and cannot continue it.
        // The text is therefore invalid UTF-8 inside an otherwise sound part.
        badUtf8.replace("X", "\xC3\x28");
        // The same kind of package with an empty slide parses, so the failure below comes from the
        // bad bytes and not from how the package is built.
        QVERIFY(failureOf(onePackage(QString(), {}, {})) == QStringLiteral("(parsed)"));
        const QByteArray brokenUtf8 = zipOf(
            {{QStringLiteral("ppt/presentation.xml"), presentation({QStringLiteral("rId2")})},
             {QStringLiteral("ppt/_rels/presentation.xml.rels"),
              rels({{QStringLiteral("rId2"), QStringLiteral("slides/slide1.xml")}})},
             {QStringLiteral("ppt/slides/slide1.xml"), badUtf8}});
        QCOMPARE(failureOf(brokenUtf8), QStringLiteral("PPTX 部件不是有效的 UTF-8 文本"));
        // The tag is never closed. The exact wording is left open, and the check asks only for
        // some error text.
        const QString notXml = failureOf(zipOf({{QStringLiteral("ppt/presentation.xml"), "<p:presentation"}}));
        QVERIFY(!notXml.isEmpty() && notXml != QStringLiteral("(parsed)"));
        QVERIFY(!failureOf("not a zip at all").isEmpty());
    }

    // Group members land where the group's transform puts them; a chart
    // without a picture stands as a labelled box, one with a cached picture
    // as that picture (its alternative is not drawn as well); the notes
    // follow the slide's text.
    void groupsChartsAndNotes()
    {
        using test::GroupedSlide;
        const PptxStudyDocument document = PptxStudyDocument::parse(test::makeGroupedChartPptx());
        const PptxStudyPage &page = document.pages.first();
        // Reduces each element to its text or a picture mark, so order and kind can be compared in
        // one list.
        QStringList seen;
        for (const PptxStudyElement &e : page.elements)
            seen.append(e.isPicture() ? QStringLiteral("<picture>") : *e.text);
        // The chart with a cached picture moves to the front with the other pictures. The
        // remaining elements keep the order of the slide, nested group members included.
        QCOMPARE(seen, (QStringList{QStringLiteral("<picture>"), QStringLiteral("分组与图表"), QStringLiteral("组内文字"),
                                    QStringLiteral("嵌套组内文字"), QStringLiteral("图表")}));
        QVERIFY(near(page.elements.at(0).rect, fraction(GroupedSlide::cachedChart)));
        QVERIFY(near(page.elements.at(1).rect, fraction(GroupedSlide::title)));
        QVERIFY(near(page.elements.at(2).rect, fraction(GroupedSlide::red)));
        QVERIFY(near(page.elements.at(3).rect, fraction(GroupedSlide::blue)));
        QVERIFY(near(page.elements.at(4).rect, fraction(GroupedSlide::chart)));
        QCOMPARE(page.notes, QStringLiteral("先讲分组，再看图表。"));
        // The notes follow under their own heading. The label of the chart's box stands on the
        // slide but is not part of the text.
        QCOMPARE(page.text, QStringLiteral("分组与图表\n\n组内文字\n\n嵌套组内文字\n\n备注：\n先讲分组，再看图表。"));
    }

    // What a deck made on Windows is built of: a SmartArt diagram stands as
    // a box of its kind holding its text, which the slide's text carries too
    // (from the drawing part, else from the data part, each run once); WMF
    // and EMF pictures, known by name or by header, stand as boxes saying
    // what they are instead of empty ones.
    void smartArtAndMetafilesShowWhatTheyAre()
    {
        using test::WindowsSlide;
        // The diagram's text comes from the drawing part in the first round and from the data part
        // in the second. Every expectation is the same, so the source must make no visible
        // difference.
        for (const bool withDrawing : {true, false}) {
            // Copied by value, because the document is a temporary that is gone after this
            // statement.
            const PptxStudyPage page = PptxStudyDocument::parse(test::makeWindowsPicturesPptx(withDrawing)).pages.first();
            // The steps appear once, and the labels of the metafile boxes are left out of the
            // text.
            QCOMPARE(page.text, QStringLiteral("解题流程\n\n第1步\n第2步\n第3步"));
            QCOMPARE(page.elements.size(), 4);
            const PptxStudyElement &wmf = page.elements.at(0);
            const PptxStudyElement &emf = page.elements.at(1);
            const PptxStudyElement &diagram = page.elements.at(3);
            QCOMPARE(wmf.text, QStringLiteral("WMF 图片"));
            QVERIFY(near(wmf.rect, fraction(WindowsSlide::equation)));
            QCOMPARE(emf.text, QStringLiteral("EMF 图片"));
            QVERIFY(near(emf.rect, fraction(WindowsSlide::emf)));
            for (const PptxStudyElement *box : {&wmf, &emf, &diagram}) {
                QVERIFY(!box->isPicture());
                QCOMPARE(box->fillColor, std::optional<QColor>(QColor(0xF4, 0xF4, 0xF1)));
            }
            // The box begins with a line naming its kind, which the page's text above does not
            // repeat.
            QCOMPARE(diagram.text, QStringLiteral("SmartArt 图形\n第1步\n第2步\n第3步"));
            QVERIFY(near(diagram.rect, fraction(WindowsSlide::diagram)));
        }
    }

    // Groups nested deeper than the transforms followed: members keep the
    // deepest transform followed.
    void deepGroupsAreWalkedWithABoundedStack()
    {
        const int depth = 100;
        // The child space of 2000 units is drawn into 1000, so each group halves its members. All
        // offsets are zero, so only the scale changes from level to level.
        const QString half = QStringLiteral("<p:grpSpPr><a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"1000\" cy=\"1000\"/>"
                                            "<a:chOff x=\"0\" y=\"0\"/><a:chExt cx=\"2000\" cy=\"2000\"/></a:xfrm></p:grpSpPr>");
        QString shapes;
        for (int i = 0; i < depth; ++i)
            shapes += QStringLiteral("<p:grpSp>") + half;
        shapes += textBox(QStringLiteral("<a:p><a:r><a:t>深</a:t></a:r></a:p>"), xfrm(0, 0, 9144000, 6858000));
        for (int i = 0; i < depth; ++i)
            shapes += QStringLiteral("</p:grpSp>");
        const PptxStudyDocument document = PptxStudyDocument::parse(onePackage(shapes));
        QCOMPARE(document.pages.first().text, QStringLiteral("深"));
        // A hundred levels are still within what the parser walks. Ignoring the deeper transforms
        // does not count as leaving content out.
        QVERIFY(!document.incomplete);
        // Halved 32 times, then held at the smallest box a rectangle has.
        QCOMPARE(document.pages.first().elements.first().rect.width(), 0.01);
    }

    // Eighteen groups each scaling by 1e18 overflow a double: every box
    // still lands on the slide at a finite place.
    void runawayGroupScalesStayOnTheSlide()
    {
        QString shapes;
        // Each group maps one unit onto 1e18. Seventeen of them multiply to 1e306, which a double
        // still holds; the eighteenth would make 1e324, beyond its limit of about 1.8e308.
        for (int i = 0; i < 18; ++i) {
            shapes += QStringLiteral("<p:grpSp><p:grpSpPr><a:xfrm><a:off x=\"1\" y=\"1\"/><a:ext cx=\"1000000000000000000\" "
                                     "cy=\"1000000000000000000\"/><a:chOff x=\"0\" y=\"0\"/><a:chExt cx=\"1\" cy=\"1\"/>"
                                     "</a:xfrm></p:grpSpPr>");
        }
        shapes += textBox(QStringLiteral("<a:p><a:r><a:t>远</a:t></a:r></a:p>"), xfrm(0, 0, 100, 100));
        // The negative offset runs off in the other direction. With extents of zero the products
        // may also become zero times infinity, which is not a number and would slip through a
        // plain minimum and maximum.
        shapes += textBox(QStringLiteral("<a:p><a:r><a:t>近</a:t></a:r></a:p>"), xfrm(-5, -5, 0, 0));
        shapes += QStringLiteral("</p:grpSp>").repeated(18);
        const PptxStudyPage page = PptxStudyDocument::parse(onePackage(shapes)).pages.first();
        QCOMPARE(page.elements.size(), 2);
        for (const PptxStudyElement &e : page.elements) {
            // An edge may lie beyond the slide, up to 2, since the left or top can be 1 with the
            // size added to it.
            for (double v : {e.rect.left, e.rect.top, e.rect.right, e.rect.bottom})
                QVERIFY2(std::isfinite(v) && v >= 0 && v <= 2, qPrintable(QString::number(v)));
            QVERIFY(e.rect.left <= 1 && e.rect.top <= 1 && e.rect.width() >= 0.01 && e.rect.height() >= 0.01);
        }
    }

    // A small file that unpacks into more than any deck holds is read up to
    // the reader's bounds; what it shows says that it is not the whole.
    void outsizedPackagesAreReadInPartAndSaySo()
    {
        // The notices are stored as UTF-16 text, which is converted here to compare it with the
        // page's strings.
        const QString slideCut = QString::fromUtf16(PptxStudyDocument::kSlideIncomplete);

        // Elements nested a million deep after the title box.
        const PptxStudyDocument nested = PptxStudyDocument::parse(test::makeNestedElementsPptx(1'000'000));
        QCOMPARE(nested.pages.size(), 1);
        QCOMPARE(nested.pages.first().notice, slideCut);
        // The notice is also added to the page's text, after a blank line and in full-width
        // brackets, so a reader of the text alone sees it too.
        QCOMPARE(nested.pages.first().text, QStringLiteral("第一讲\n\n（") + slideCut + u'）');
        // The title stands before the nesting and is kept. The bound cuts off what follows and
        // does not discard the slide.
        QCOMPARE(nested.pages.first().elements.size(), 1);
        QVERIFY(nested.incomplete);

        // Thousands of grouped boxes side by side: the slide keeps its first
        // thousand.
        const PptxStudyDocument flat = PptxStudyDocument::parse(test::makeFlatGroupsPptx(5000));
        // The title counts towards the thousand as well.
        QCOMPARE(flat.pages.first().elements.size(), 1000);
        QCOMPARE(flat.pages.first().notice, slideCut);
        // The kept elements are the first ones in slide order, beginning with the title.
        QVERIFY(flat.pages.first().text.startsWith(QStringLiteral("第一讲\n\n1\n\n2\n\n")));

        // One slide part named two thousand times over.
        QStringList ids;
        // The package stays tiny, as it holds one slide part and a long list that names it 2000
        // times. The number of pages therefore needs a bound of its own.
        for (int i = 0; i < 2000; ++i)
            ids.append(QStringLiteral("rId2"));
        const PptxStudyDocument repeated = PptxStudyDocument::parse(zipOf({
            {QStringLiteral("ppt/presentation.xml"), presentation(ids)},
            {QStringLiteral("ppt/_rels/presentation.xml.rels"),
             rels({{QStringLiteral("rId2"), QStringLiteral("slides/slide1.xml")}})},
            {QStringLiteral("ppt/slides/slide1.xml"), slide(textBox(QStringLiteral("<a:p><a:r><a:t>同</a:t></a:r></a:p>")))},
        }));
        QCOMPARE(repeated.pages.size(), 1000);
        // A cut in the number of pages is announced only on the last page kept, as each page is
        // complete in itself.
        QVERIFY(repeated.pages.first().notice.isEmpty());
        // This notice has a placeholder for the number of pages shown.
        const QString documentCut = QString::fromUtf16(PptxStudyDocument::kDocumentIncomplete).arg(1000);
        QCOMPARE(repeated.pages.last().notice, documentCut);
        QCOMPARE(repeated.pages.last().text, QStringLiteral("同\n\n（") + documentCut + u'）');

        // A deck within the bounds says nothing of the kind.
        const PptxStudyDocument whole = PptxStudyDocument::parse(test::makeGroupedChartPptx());
        // Guards against the notices turning up on ordinary decks, where they would be false.
        QVERIFY(!whole.incomplete);
        QVERIFY(whole.pages.first().notice.isEmpty());
    }
};

// No GUI application is started; the colours and rectangles used here work without one.
QTEST_GUILESS_MAIN(TestPptxStudyDocument)
#include "tst_pptx_study_document.moc"
