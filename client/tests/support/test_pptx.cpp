/*
 * Builds presentation files in memory for tests of a PPTX reader. Most builders write the XML
 * parts as strings, pair each with its path in the package and pass the list to zipOf(); the
 * password-protected one lays out a compound file byte by byte instead. In a package, the
 * presentation part lists slides by relationship id, its .rels part turns those ids into slide
 * paths, and a slide's own .rels part does the same for pictures, charts, diagrams and notes. The
 * ids are plain text in separate strings, so a change to one has to be made in the other too.
 * Positions and sizes are in EMU, 914400 to the inch.
 */
#include "support/test_pptx.h"

#include "support/test_zip.h"

#include <QBuffer>
#include <QImage>

namespace velmira::test {

namespace {

// The fragments below use the prefixes p, a and r without declaring them, so the root element of
// each slide has to carry these. Keep this above the constant built from it: objects in one file
// are initialised in order of definition.
const QString kSlideNamespaces = QStringLiteral(
    "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" "
    "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"");
// With the namespace of alternate content.
const QString kSlideNamespacesWithAlternates =
    kSlideNamespaces + QStringLiteral(" xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\"");

// A transform element `tag` placing a box given in EMU.
QString xfrm(const QString &tag, QRect r)
{
    // The tag varies because a shape's transform is a:xfrm and a graphic frame's is p:xfrm. The
    // rectangle is read as offset and size, so QRect(457200, 0, 914400, 914400) is a one-inch
    // square half an inch from the left.
    return QStringLiteral("<%1><a:off x=\"%2\" y=\"%3\"/><a:ext cx=\"%4\" cy=\"%5\"/></%1>")
        .arg(tag)
        .arg(r.x())
        .arg(r.y())
        .arg(r.width())
        .arg(r.height());
}

// The presentation part of a deck of one 16:9 slide, related as rId1.
QPair<QString, QByteArray> oneSlidePresentation(const QString &ns)
{
    // The caller has to add a presentation .rels part that defines rId1. Slide ids start at 256,
    // the lowest the format allows, and 12192000 by 6858000 EMU is 13.33 by 7.5 inches.
    return {QStringLiteral("ppt/presentation.xml"),
            QStringLiteral("<p:presentation %1><p:sldIdLst><p:sldId id=\"256\" r:id=\"rId1\"/></p:sldIdLst>"
                           "<p:sldSz cx=\"12192000\" cy=\"6858000\"/></p:presentation>")
                .arg(ns)
                .toUtf8()};
}

// The first slide, its shape tree holding `shapes`.
QPair<QString, QByteArray> firstSlide(const QString &ns, const QString &shapes)
{
    // Both values go in with one arg() call, so a percent sign followed by a digit inside `shapes`
    // is not taken for a placeholder.
    return {QStringLiteral("ppt/slides/slide1.xml"),
            QStringLiteral("<p:sld %1><p:cSld><p:spTree>%2</p:spTree></p:cSld></p:sld>").arg(ns, shapes).toUtf8()};
}

} // namespace

// A real PPTX package with one slide per text: a title box, the text, and on
// the first slide a picture.
QByteArray makeTestPptx(const QStringList &slides)
{
    // The loop writes the slide parts and gathers the id list and the relationships as it goes.
    // The two presentation parts can only be written once these are complete, so they are
    // prepended afterwards, the presentation last so that it ends up first in the package.
    const QString &ns = kSlideNamespaces;
    QString ids;
    QString rels;
    QList<QPair<QString, QByteArray>> entries;
    for (int i = 0; i < slides.size(); ++i) {
        // The third slide, i = 2, gets id 258 and rId3, and rId3 leads to slides/slide3.xml. The
        // same number i + 1 has to be used in the part's path below.
        ids += QStringLiteral("<p:sldId id=\"%1\" r:id=\"rId%2\"/>").arg(256 + i).arg(i + 1);
        rels += QStringLiteral("<Relationship Id=\"rId%1\" Target=\"slides/slide%1.xml\"/>").arg(i + 1);
        // The number is filled in before the text, so a text that holds "%2" is left as it is.
        // Escaping keeps characters such as < and & as text instead of breaking the XML.
        QString shapes = QStringLiteral(
                             "<p:sp><p:spPr><a:xfrm><a:off x=\"457200\" y=\"300000\"/><a:ext cx=\"8000000\" cy=\"900000\"/>"
                             "</a:xfrm><a:solidFill><a:srgbClr val=\"E8EEF8\"/></a:solidFill></p:spPr><p:txBody><a:p><a:r>"
                             "<a:rPr sz=\"3200\" b=\"1\"/><a:t>第 %1 张</a:t></a:r></a:p></p:txBody></p:sp>"
                             "<p:sp><p:spPr><a:xfrm><a:off x=\"457200\" y=\"1400000\"/><a:ext cx=\"6000000\" cy=\"3000000\"/>"
                             "</a:xfrm></p:spPr><p:txBody><a:p><a:r><a:rPr sz=\"2000\"/><a:t>%2</a:t></a:r></a:p></p:txBody></p:sp>")
                             .arg(i + 1)
                             .arg(slides.at(i).toHtmlEscaped());
        QByteArray slideRels;
        if (i == 0) {
            shapes += QStringLiteral("<p:pic><p:blipFill><a:blip r:embed=\"rImg\"/></p:blipFill><p:spPr><a:xfrm>"
                                     "<a:off x=\"7000000\" y=\"1400000\"/><a:ext cx=\"4000000\" cy=\"3000000\"/></a:xfrm>"
                                     "</p:spPr></p:pic>");
            // Targets are relative to the folder of the slide, so this one leads to
            // ppt/media/image1.png. The id has to match r:embed in the picture above.
            slideRels = "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                        "<Relationship Id=\"rImg\" Target=\"../media/image1.png\"/></Relationships>";
        }
        entries.append({QStringLiteral("ppt/slides/slide%1.xml").arg(i + 1),
                        QStringLiteral("<p:sld %1><p:cSld><p:spTree>%2</p:spTree></p:cSld></p:sld>").arg(ns, shapes).toUtf8()});
        // Filled for the first slide alone; the other slides refer to no other part and get no
        // .rels part.
        if (!slideRels.isEmpty())
            entries.append({QStringLiteral("ppt/slides/_rels/slide%1.xml.rels").arg(i + 1), slideRels});
    }
    // At 160 by 120 the picture has the 4:3 shape of its box, 4000000 by 3000000 EMU, so it is not
    // distorted when drawn. It is written even when `slides` is empty.
    QImage image(160, 120, QImage::Format_RGB32);
    image.fill(QColor(0x3A, 0x7B, 0xD5));
    QByteArray png;
    QBuffer buffer(&png);
    // The image writer needs an open device; what it writes lands in `png`.
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    entries.append({QStringLiteral("ppt/media/image1.png"), png});
    entries.prepend({QStringLiteral("ppt/_rels/presentation.xml.rels"),
                     QStringLiteral("<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">%1"
                                    "</Relationships>")
                         .arg(rels)
                         .toUtf8()});
    entries.prepend({QStringLiteral("ppt/presentation.xml"),
                     QStringLiteral("<p:presentation %1><p:sldIdLst>%2</p:sldIdLst><p:sldSz cx=\"12192000\" cy=\"6858000\"/>"
                                    "</p:presentation>")
                         .arg(ns, ids)
                         .toUtf8()});
    return zipOf(entries);
}

// The boxes of makeFilledBoxesPptx(), each with the fill and text colours that its XML should lead
// to. The two colours at the end of an entry repeat by hand what the XML fragments or the theme
// say, so change them together. An invalid QColor() stands for no fill.
QList<FilledBox> filledBoxes()
{
    // Serves as a shape's fill, an outline's colour and a run's text colour alike, since all three
    // use the same element.
    const auto solid = [](const QString &rgb) {
        return QStringLiteral("<a:solidFill><a:srgbClr val=\"%1\"/></a:solidFill>").arg(rgb);
    };
    // Two columns start at 400000 and 6400000, each 5400000 wide, so the first ends at 5800000,
    // clear of the second. The last row ends at 6200000, inside the slide's height of 6858000.
    // Without a run colour, dark text is expected on the light fill and white on the dark one. The
    // accent run names no colour itself: its value comes from accent1 in the theme. The outline is
    // 38100 EMU wide, which is 3 points.
    return {
        {QStringLiteral("light fill, no text colour"), QRect(400000, 300000, 5400000, 1500000), solid(QStringLiteral("E8EEF8")),
         QString(), QColor(0xE8, 0xEE, 0xF8), QColor(0x20, 0x20, 0x20)},
        {QStringLiteral("dark fill, no text colour"), QRect(6400000, 300000, 5400000, 1500000), solid(QStringLiteral("1F3864")),
         QString(), QColor(0x1F, 0x38, 0x64), QColor(0xFF, 0xFF, 0xFF)},
        {QStringLiteral("fill and outline, red run"), QRect(400000, 2500000, 5400000, 1500000),
         solid(QStringLiteral("FFF2CC")) + QStringLiteral("<a:ln w=\"38100\">") + solid(QStringLiteral("7F6000")) +
             QStringLiteral("</a:ln>"),
         solid(QStringLiteral("C00000")), QColor(0xFF, 0xF2, 0xCC), QColor(0xC0, 0x00, 0x00)},
        {QStringLiteral("no fill, blue run"), QRect(6400000, 2500000, 5400000, 1500000), QString(),
         solid(QStringLiteral("2E75B6")), QColor(), QColor(0x2E, 0x75, 0xB6)},
        {QStringLiteral("light fill, accent run"), QRect(400000, 4700000, 5400000, 1500000), solid(QStringLiteral("F2F2F2")),
         QStringLiteral("<a:solidFill><a:schemeClr val=\"accent1\"/></a:solidFill>"), QColor(0xF2, 0xF2, 0xF2),
         QColor(0x70, 0xAD, 0x47)},
    };
}

// Puts one shape per entry of filledBoxes() on a single slide, with the same words in each, so
// that the boxes differ only in place, fill, outline and text colour.
QByteArray makeFilledBoxesPptx()
{
    const QString &ns = kSlideNamespaces;
    QString shapes;
    for (const FilledBox &box : filledBoxes()) {
        // The four numbers are filled in first, then the two XML fragments together. An empty spPr
        // leaves the shape without a fill, and an empty rPr leaves the run without a colour of its
        // own. Sizes are in hundredths of a point: 4000 is 40 points.
        shapes += QStringLiteral("<p:sp><p:spPr><a:xfrm><a:off x=\"%1\" y=\"%2\"/><a:ext cx=\"%3\" cy=\"%4\"/></a:xfrm>%5"
                                 "</p:spPr><p:txBody><a:bodyPr/><a:p><a:r><a:rPr sz=\"4000\" b=\"1\">%6</a:rPr>"
                                 "<a:t>醒目的标题文字</a:t></a:r></a:p></p:txBody></p:sp>")
                      .arg(box.emu.x())
                      .arg(box.emu.y())
                      .arg(box.emu.width())
                      .arg(box.emu.height())
                      .arg(box.spPr, box.rPr);
    }
    // These values have to agree with filledBoxes(): accent1 is the 70AD47 of the accent run, and
    // dk1 and lt1 store 202020 and FFFFFF, the text colours expected where a run names none.
    const QByteArray theme =
        "<a:theme xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" name=\"t\"><a:themeElements>"
        "<a:clrScheme name=\"c\"><a:dk1><a:sysClr val=\"windowText\" lastClr=\"202020\"/></a:dk1>"
        "<a:lt1><a:sysClr val=\"window\" lastClr=\"FFFFFF\"/></a:lt1><a:dk2><a:srgbClr val=\"44546A\"/></a:dk2>"
        "<a:lt2><a:srgbClr val=\"E7E6E6\"/></a:lt2><a:accent1><a:srgbClr val=\"70AD47\"/></a:accent1>"
        "</a:clrScheme></a:themeElements></a:theme>";
    // The theme is related straight to the presentation as rId9, and the Type of each relationship
    // tells it apart from the slide.
    return zipOf({
        oneSlidePresentation(ns),
        {QStringLiteral("ppt/_rels/presentation.xml.rels"),
         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
         "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/slide\" "
         "Target=\"slides/slide1.xml\"/>"
         "<Relationship Id=\"rId9\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/theme\" "
         "Target=\"theme/theme1.xml\"/></Relationships>"},
        firstSlide(ns, shapes),
        {QStringLiteral("ppt/theme/theme1.xml"), theme},
    });
}

// One slide that tests placement and fallbacks: a title, a group with another group inside it, a
// chart frame, and a newer kind of chart wrapped in alternate content with a picture to fall back
// on. The slide also has speaker notes. The rectangles taken from GroupedSlide are used as they
// are, in slide coordinates.
QByteArray makeGroupedChartPptx()
{
    const QString &ns = kSlideNamespacesWithAlternates;
    // `r` is where the group lies in its parent, `child` the coordinate space its members are
    // written in. A member's x lands at r.x + (x - child.x) * r.width / child.width, and y
    // likewise with the heights.
    const auto groupXfrm = [](QRect r, QRect child) {
        return QStringLiteral("<p:grpSpPr><a:xfrm><a:off x=\"%1\" y=\"%2\"/><a:ext cx=\"%3\" cy=\"%4\"/>"
                              "<a:chOff x=\"%5\" y=\"%6\"/><a:chExt cx=\"%7\" cy=\"%8\"/></a:xfrm></p:grpSpPr>")
            .arg(r.x())
            .arg(r.y())
            .arg(r.width())
            .arg(r.height())
            .arg(child.x())
            .arg(child.y())
            .arg(child.width())
            .arg(child.height());
    };
    // An empty `fill` leaves the element out, so the shape has no fill at all. `size` is in
    // hundredths of a point, and the text is inserted as it stands, so it must already be valid
    // XML.
    const auto box = [&](QRect r, const QString &fill, const QString &text, int size) {
        return QStringLiteral("<p:sp><p:spPr>%1%2</p:spPr><p:txBody><a:bodyPr/><a:p><a:r><a:rPr sz=\"%3\" b=\"1\">"
                              "<a:solidFill><a:srgbClr val=\"1F1F1F\"/></a:solidFill></a:rPr><a:t>%4</a:t></a:r>"
                              "</a:p></p:txBody></p:sp>")
            .arg(xfrm(QStringLiteral("a:xfrm"), r),
                 fill.isEmpty() ? QString()
                                : QStringLiteral("<a:solidFill><a:srgbClr val=\"%1\"/></a:solidFill>").arg(fill))
            .arg(size)
            .arg(text);
    };
    // Every frame points at the same rChart; the uri alone tells which kind of chart it claims to
    // be.
    const auto frame = [&](QRect r, const QString &uri) {
        return QStringLiteral("<p:graphicFrame><p:nvGraphicFramePr/>%1<a:graphic><a:graphicData uri=\"%2\">"
                              "<c:chart xmlns:c=\"http://schemas.openxmlformats.org/drawingml/2006/chart\" r:id=\"rChart\"/>"
                              "</a:graphicData></a:graphic></p:graphicFrame>")
            .arg(xfrm(QStringLiteral("p:xfrm"), r), uri);
    };
    // Members are written in the group's child space, twice the size they
    // are drawn at, from its origin: read with their own offsets, they would
    // lie over the title.
    const QRect childSpace(0, 0, 10972800, 4572000);
    // Fills the lower half of the outer group's child space at scale 1. On the slide its box
    // therefore starts at y = 1600200 + 2286000 / 2 = 2743200 and is 5486400 by 1143000. A reader
    // has to apply both transforms, the inner one first.
    const QString nested = QStringLiteral("<p:grpSp><p:nvGrpSpPr/>%1%2</p:grpSp>")
                               .arg(groupXfrm(QRect(0, 2286000, 10972800, 2286000), QRect(0, 0, 10972800, 2286000)),
                                    box(QRect(0, 0, 10972800, 2286000), QStringLiteral("2E75B6"),
                                        QStringLiteral("嵌套组内文字"), 2400));
    // The outer group halves its members: 10972800 by 4572000 is drawn as 5486400 by 2286000. Its
    // own box takes the upper half, from y = 1600200 to 2743200, where the nested one begins.
    const QString group = QStringLiteral("<p:grpSp><p:nvGrpSpPr/>%1%2%3</p:grpSp>")
                              .arg(groupXfrm(QRect(457200, 1600200, 5486400, 2286000), childSpace),
                                   box(QRect(0, 0, 10972800, 2286000), QStringLiteral("C00000"),
                                       QStringLiteral("组内文字"), 2400),
                                   nested);
    // A reader that does not know cx1 has to skip the Choice and take the Fallback. Both branches
    // use the same rectangle, so the place is the same whichever is taken, and drawing both would
    // put one over the other.
    const QString alternate =
        QStringLiteral("<mc:AlternateContent><mc:Choice Requires=\"cx1\">%1</mc:Choice><mc:Fallback>"
                       "<p:pic><p:blipFill><a:blip r:embed=\"rImg\"/></p:blipFill><p:spPr>%2</p:spPr></p:pic>"
                       "</mc:Fallback></mc:AlternateContent>")
            .arg(frame(GroupedSlide::cachedChart, QStringLiteral("http://schemas.microsoft.com/office/drawing/2014/chartex")),
                 xfrm(QStringLiteral("a:xfrm"), GroupedSlide::cachedChart));
    const QString shapes = box(GroupedSlide::title, QString(), QStringLiteral("分组与图表"), 3600) + group +
                           frame(GroupedSlide::chart, QStringLiteral("http://schemas.openxmlformats.org/drawingml/2006/chart")) +
                           alternate;
    // The stored picture behind rImg, in one plain colour that is easy to find in a rendered
    // slide.
    QImage image(200, 100, QImage::Format_RGB32);
    image.fill(QColor(0x70, 0xAD, 0x47));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    // Three placeholders, of which only the body holds what the speaker wrote. The slide number
    // has text too, so a reader that joins the text of all shapes would add a stray "1" to the
    // notes.
    const QString notes = QStringLiteral(
        "<p:notes %1><p:cSld><p:spTree>"
        "<p:sp><p:nvSpPr><p:cNvPr id=\"2\" name=\"i\"/><p:cNvSpPr/><p:nvPr><p:ph type=\"sldImg\"/></p:nvPr></p:nvSpPr></p:sp>"
        "<p:sp><p:nvSpPr><p:cNvPr id=\"3\" name=\"n\"/><p:cNvSpPr/><p:nvPr><p:ph type=\"body\" idx=\"1\"/></p:nvPr>"
        "</p:nvSpPr><p:txBody><a:p><a:r><a:t>先讲分组，再看图表。</a:t></a:r></a:p></p:txBody></p:sp>"
        "<p:sp><p:nvSpPr><p:cNvPr id=\"4\" name=\"s\"/><p:cNvSpPr/><p:nvPr><p:ph type=\"sldNum\"/></p:nvPr></p:nvSpPr>"
        "<p:txBody><a:p><a:r><a:t>1</a:t></a:r></a:p></p:txBody></p:sp>"
        "</p:spTree></p:cSld></p:notes>").arg(ns);
    const QByteArray relsHead = "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    // The slide's targets start with "../" because they are resolved from ppt/slides/. The notes
    // are marked by the Type of their relationship as well as reached by its id.
    return zipOf({
        oneSlidePresentation(ns),
        {QStringLiteral("ppt/_rels/presentation.xml.rels"),
         relsHead + "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                    "relationships/slide\" Target=\"slides/slide1.xml\"/></Relationships>"},
        firstSlide(ns, shapes),
        {QStringLiteral("ppt/slides/_rels/slide1.xml.rels"),
         relsHead + "<Relationship Id=\"rImg\" Target=\"../media/chart1.png\"/>"
                    "<Relationship Id=\"rChart\" Target=\"../charts/chart1.xml\"/>"
                    "<Relationship Id=\"rNotes\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                    "relationships/notesSlide\" Target=\"../notesSlides/notesSlide1.xml\"/></Relationships>"},
        {QStringLiteral("ppt/media/chart1.png"), png},
        {QStringLiteral("ppt/notesSlides/notesSlide1.xml"), notes.toUtf8()},
    });
}

namespace {

// A package of one slide whose shape tree holds `tree`, which may be tens
// of megabytes.
QByteArray oneSlidePackage(const QByteArray &tree)
{
    // Works on UTF-8 bytes throughout: as a QString, a tree of tens of megabytes would take twice
    // the space and have to be converted.
    const QByteArray ns = "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" "
                          "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
                          "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";
    QByteArray slide = "<p:sld " + ns + "><p:cSld><p:spTree>";
    slide.reserve(tree.size() + 256);
    slide += tree;
    slide += "</p:spTree></p:cSld></p:sld>";
    return zipOf({
        {QStringLiteral("ppt/presentation.xml"),
         "<p:presentation " + ns + "><p:sldIdLst><p:sldId id=\"256\" r:id=\"rId1\"/></p:sldIdLst>"
                                   "<p:sldSz cx=\"12192000\" cy=\"6858000\"/></p:presentation>"},
        {QStringLiteral("ppt/_rels/presentation.xml.rels"),
         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
         "<Relationship Id=\"rId1\" Target=\"slides/slide1.xml\"/></Relationships>"},
        {QStringLiteral("ppt/slides/slide1.xml"), slide},
    });
}

// Comes first in both of the large trees below, so each slide starts with an ordinary title. The
// text is given as UTF-8 bytes, nine of them for three characters.
const QByteArray kTitleBox = "<p:sp><p:spPr><a:xfrm><a:off x=\"457200\" y=\"300000\"/><a:ext cx=\"8000000\" "
                             "cy=\"900000\"/></a:xfrm></p:spPr><p:txBody><a:p><a:r><a:t>\xe7\xac\xac\xe4\xb8\x80\xe8\xae\xb2"
                             "</a:t></a:r></a:p></p:txBody></p:sp>";

} // namespace

// Nests `depth` empty elements inside one another after the title, to try a reader's limits on
// depth. The elements are no part of the slide vocabulary and hold no text, so the title is all
// there is to show. A depth of 0 leaves the title alone.
QByteArray makeNestedElementsPptx(int depth)
{
    QByteArray tree = kTitleBox;
    // Each level costs 7 bytes, 3 for the opening tag and 4 for the closing one, so a depth of
    // 1000 adds 7000. The depth is widened before the multiplication so that a large one does not
    // overflow int.
    tree.reserve(kTitleBox.size() + qsizetype(depth) * 7);
    tree += QByteArray("<g>").repeated(depth);
    tree += QByteArray("</g>").repeated(depth);
    return oneSlidePackage(tree);
}

// The counterpart in breadth: `count` groups side by side, none inside another, each with one
// shape. The shapes show the last digit of their number, so 12 groups read 1 to 9, then 0, 1, 2.
QByteArray makeFlatGroupsPptx(int count)
{
    QByteArray tree = kTitleBox;
    for (int i = 1; i <= count; ++i) {
        tree += "<p:grpSp><p:nvGrpSpPr/><p:grpSpPr/><p:sp><p:txBody><a:p><a:r><a:t>" + QByteArray::number(i % 10)
            + "</a:t></a:r></a:p></p:txBody></p:sp></p:grpSp>";
    }
    return oneSlidePackage(tree);
}

// A slide with content that Office on Windows writes: a SmartArt diagram, an equation kept as an
// embedded object with a WMF picture, and an EMF picture. `withDrawing` decides whether the
// diagram comes with its ready-made drawing or with the data model alone.
QByteArray makeWindowsPicturesPptx(bool withDrawing)
{
    const QString &ns = kSlideNamespacesWithAlternates;
    const QString title = QStringLiteral(
        "<p:sp><p:spPr><a:xfrm><a:off x=\"457200\" y=\"228600\"/><a:ext cx=\"11277600\" cy=\"1143000\"/></a:xfrm>"
        "</p:spPr><p:txBody><a:bodyPr/><a:p><a:r><a:rPr sz=\"3600\"/><a:t>解题流程</a:t></a:r></a:p></p:txBody></p:sp>");
    // The frame holds only relationship ids, no text or shapes. The drawing is not among the four:
    // its id stands in the data model's extension below.
    const QString diagram =
        QStringLiteral("<p:graphicFrame><p:nvGraphicFramePr/>%1<a:graphic><a:graphicData "
                       "uri=\"http://schemas.openxmlformats.org/drawingml/2006/diagram\"><dgm:relIds "
                       "xmlns:dgm=\"http://schemas.openxmlformats.org/drawingml/2006/diagram\" r:dm=\"rDm\" r:lo=\"rLo\" "
                       "r:qs=\"rQs\" r:cs=\"rCs\"/></a:graphicData></a:graphic></p:graphicFrame>")
            .arg(xfrm(QStringLiteral("p:xfrm"), WindowsSlide::diagram));
    // An equation: an embedded object whose newer form a reader may skip,
    // falling back to the object with its WMF picture.
    const QString equation =
        QStringLiteral("<p:graphicFrame><p:nvGraphicFramePr/>%1<a:graphic><a:graphicData "
                       "uri=\"http://schemas.openxmlformats.org/presentationml/2006/ole\"><mc:AlternateContent>"
                       "<mc:Choice Requires=\"v\"><p:oleObj spid=\"_x0000_s1\" r:id=\"rOle\"/></mc:Choice><mc:Fallback>"
                       "<p:oleObj r:id=\"rOle\"><p:embed/><p:pic><p:nvPicPr/><p:blipFill><a:blip r:embed=\"rWmf\"/>"
                       "</p:blipFill><p:spPr>%2</p:spPr></p:pic></p:oleObj></mc:Fallback></mc:AlternateContent>"
                       "</a:graphicData></a:graphic></p:graphicFrame>")
            .arg(xfrm(QStringLiteral("p:xfrm"), WindowsSlide::equation), xfrm(QStringLiteral("a:xfrm"), WindowsSlide::equation));
    // The picture's relationship leads to a part named .png that holds an EMF, so neither the name
    // nor this element tells its real format.
    const QString emf = QStringLiteral("<p:pic><p:nvPicPr/><p:blipFill><a:blip r:embed=\"rEmf\"/></p:blipFill>"
                                       "<p:spPr>%1</p:spPr></p:pic>")
                            .arg(xfrm(QStringLiteral("a:xfrm"), WindowsSlide::emf));
    const QByteArray dgm = "xmlns:dgm=\"http://schemas.openxmlformats.org/drawingml/2006/diagram\" "
                           "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"";
    QByteArray points;
    QByteArray shapes;
    // Each step is written twice, as a point of the data model, which has text but no position,
    // and as a placed shape of the drawing. A reader can thus show the same three texts from
    // either part.
    for (int step = 1; step <= 3; ++step) {
        const QByteArray text = QStringLiteral("第%1步").arg(step).toUtf8();
        // The bracketed words are a placeholder hint in an attribute; the text of the step is in
        // a:t.
        points += "<dgm:pt modelId=\"{" + QByteArray::number(step) + "}\"><dgm:prSet phldrT=\"[文本]\"/><dgm:spPr/><dgm:t>"
                  "<a:bodyPr/><a:lstStyle/><a:p><a:r><a:rPr lang=\"zh-CN\"/><a:t>" + text + "</a:t></a:r></a:p></dgm:t></dgm:pt>";
        // The shapes start at x = 0, 1800000 and 3600000 and are 1700000 wide, which leaves gaps
        // of 100000 between them.
        shapes += "<dsp:sp modelId=\"{" + QByteArray::number(step) + "}\"><dsp:nvSpPr><dsp:cNvPr id=\"0\" name=\"\"/>"
                  "<dsp:cNvSpPr/></dsp:nvSpPr><dsp:spPr><a:xfrm><a:off x=\"" + QByteArray::number((step - 1) * 1800000) +
                  "\" y=\"0\"/><a:ext cx=\"1700000\" cy=\"900000\"/></a:xfrm><a:prstGeom prst=\"rect\"/></dsp:spPr>"
                  "<dsp:txBody><a:bodyPr/><a:lstStyle/><a:p><a:r><a:t>" + text + "</a:t></a:r></a:p></dsp:txBody></dsp:sp>";
    }
    // The first point, of type doc, is the root of the diagram and has no text, so a reader has to
    // pass over it. The connection list is empty, which leaves the order of the points as the only
    // order of the steps. relId has to match rDrawing in the slide's relationships.
    const QByteArray data =
        "<dgm:dataModel " + dgm + "><dgm:ptLst><dgm:pt modelId=\"{0}\" type=\"doc\"><dgm:prSet/><dgm:spPr/><dgm:t>"
        "<a:bodyPr/><a:lstStyle/><a:p><a:endParaRPr lang=\"zh-CN\"/></a:p></dgm:t></dgm:pt>" + points +
        "</dgm:ptLst><dgm:cxnLst/><dgm:bg/><dgm:whole/><dgm:extLst><a:ext uri=\"http://schemas.microsoft.com/office/drawing/"
        "2008/diagram\"><dsp:dataModelExt xmlns:dsp=\"http://schemas.microsoft.com/office/drawing/2008/diagram\" "
        "relId=\"rDrawing\" minVer=\"http://schemas.openxmlformats.org/drawingml/2006/diagram\"/></a:ext></dgm:extLst>"
        "</dgm:dataModel>";
    const QByteArray drawing = "<dsp:drawing " + dgm + " xmlns:dsp=\"http://schemas.microsoft.com/office/drawing/2008/diagram\">"
                               "<dsp:spTree><dsp:nvGrpSpPr><dsp:cNvPr id=\"0\" name=\"\"/><dsp:cNvGrpSpPr/></dsp:nvGrpSpPr>"
                               "<dsp:grpSpPr/>" + shapes + "</dsp:spTree></dsp:drawing>";
    // A metafile's header: an EMF's first record and its signature, a
    // placeable WMF's key. Nothing here draws either.
    QByteArray emfBytes(108, '\0');
    // Sets the first little-endian field to 1, the record type of an EMF header. The signature
    // replaces four bytes with four, so the size stays at 108.
    emfBytes[0] = 1;
    emfBytes.replace(40, 4, " EMF");
    const QByteArray wmfBytes = QByteArray("\xD7\xCD\xC6\x9A", 4) + QByteArray(40, '\0');
    const QByteArray relsHead = "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    // The common start of the standard relationship types. The diagram drawing has a type from
    // another namespace, which is why that one is written out in full below.
    const QByteArray type = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
    QList<QPair<QString, QByteArray>> entries = {
        oneSlidePresentation(ns),
        {QStringLiteral("ppt/_rels/presentation.xml.rels"),
         relsHead + "<Relationship Id=\"rId1\" Type=\"" + type + "slide\" Target=\"slides/slide1.xml\"/></Relationships>"},
        {QStringLiteral("ppt/slides/slide1.xml"),
         QStringLiteral("<p:sld %1><p:cSld><p:spTree>%2</p:spTree></p:cSld></p:sld>")
             .arg(ns, title + diagram + equation + emf)
             .toUtf8()},
        {QStringLiteral("ppt/slides/_rels/slide1.xml.rels"),
         relsHead + "<Relationship Id=\"rDm\" Type=\"" + type + "diagramData\" Target=\"../diagrams/data1.xml\"/>"
         "<Relationship Id=\"rLo\" Type=\"" + type + "diagramLayout\" Target=\"../diagrams/layout1.xml\"/>"
         "<Relationship Id=\"rQs\" Type=\"" + type + "diagramQuickStyle\" Target=\"../diagrams/quickStyle1.xml\"/>"
         "<Relationship Id=\"rCs\" Type=\"" + type + "diagramColors\" Target=\"../diagrams/colors1.xml\"/>"
         "<Relationship Id=\"rDrawing\" Type=\"http://schemas.microsoft.com/office/2007/relationships/diagramDrawing\" "
         "Target=\"../diagrams/drawing1.xml\"/>"
         "<Relationship Id=\"rOle\" Type=\"" + type + "oleObject\" Target=\"../embeddings/oleObject1.bin\"/>"
         "<Relationship Id=\"rWmf\" Type=\"" + type + "image\" Target=\"../media/image1.wmf\"/>"
         "<Relationship Id=\"rEmf\" Type=\"" + type + "image\" Target=\"../media/image2.png\"/></Relationships>"},
        {QStringLiteral("ppt/diagrams/data1.xml"), data},
        {QStringLiteral("ppt/embeddings/oleObject1.bin"), QByteArray(64, '\0')},
        {QStringLiteral("ppt/media/image1.wmf"), wmfBytes},
        // Named as another kind: known by its header.
        {QStringLiteral("ppt/media/image2.png"), emfBytes},
    };
    // The relationship rDrawing is there in both cases. Without this part it leads nowhere, and a
    // reader has to fall back on the points of the data model.
    if (withDrawing)
        entries.append({QStringLiteral("ppt/diagrams/drawing1.xml"), drawing});
    return zipOf(entries);
}

// Lays out four blocks of 512 bytes: the header, the allocation table at byte 512, the directory
// at 1024, and a last one left at zero. Sector n thus starts at (n + 1) * 512. Only the directory
// names matter here, as no stream has any content. `encrypted` picks the name of the third entry;
// EncryptionInfo is there either way, so that name alone does not show an encrypted package.
QByteArray makePasswordProtectedPptx(bool encrypted)
{
    // The header of a version-3 compound file: 512-byte sectors, the
    // directory in sector 1, the allocation table in sector 0.
    QByteArray file(512 * 4, '\0');
    file.replace(0, 8, QByteArray("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8));
    // Numbers in a compound file are little-endian: 0x003E is stored as 3E 00. The bytes are split
    // by hand, so the result does not depend on the machine.
    const auto put16 = [&file](int at, quint16 v) {
        file[at] = char(v & 0xFF);
        file[at + 1] = char(v >> 8);
    };
    const auto put32 = [&file](int at, quint32 v) {
        for (int i = 0; i < 4; ++i)
            file[at + i] = char((v >> (8 * i)) & 0xFF);
    };
    put16(0x18, 0x003E);
    put16(0x1A, 0x0003);
    put16(0x1C, 0xFFFE);
    // Sector sizes are stored as powers of two: 9 gives the 512 bytes used throughout, and the 6
    // that follows gives mini sectors of 64.
    put16(0x1E, 9);
    put16(0x20, 6);
    put32(0x2C, 1);          // one allocation-table sector
    put32(0x30, 1);          // the directory starts at sector 1
    put32(0x38, 4096);
    put32(0x3C, 0xFFFFFFFE); // no mini allocation table
    put32(0x44, 0xFFFFFFFE);
    put32(0x4C, 0);          // the allocation table is sector 0
    // The header has room for 109 allocation-table sectors and only the first is used; the others
    // are marked free. The last slot is at 0x4C + 4 * 108 = 508, so the list ends exactly with the
    // header.
    for (int i = 1; i < 109; ++i)
        put32(0x4C + 4 * i, 0xFFFFFFFF);
    // Directory entries: name (UTF-16LE), name length, type.
    const auto entry = [&](int index, const QString &name, char type) {
        // 512 * 2 is the start of sector 1, and entries are 128 bytes long: entry 2 is at 1280.
        // One sector holds four of them, so `index` must stay below 4.
        const int at = 512 * 2 + 128 * index;
        // The name field is 64 bytes, room for 31 characters and a terminator, which the zeroed
        // buffer already supplies.
        for (int i = 0; i < name.size(); ++i)
            put16(at + 2 * i, name.at(i).unicode());
        // The length is in bytes and counts the terminator: "Root Entry" has 10 characters and
        // gives 22.
        put16(at + 64, quint16((name.size() + 1) * 2));
        file[at + 66] = type;
    };
    // The root storage has type 5 and has to be entry 0; type 2 marks a stream.
    entry(0, QStringLiteral("Root Entry"), 5);
    entry(1, QStringLiteral("EncryptionInfo"), 2);
    // EncryptedPackage is the stream in which an encrypted PPTX keeps its contents, while
    // PowerPoint Document is the main stream of the older binary format.
    entry(2, encrypted ? QStringLiteral("EncryptedPackage") : QStringLiteral("PowerPoint Document"), 2);
    // The allocation table: itself, then the directory's one sector.
    put32(512 + 0, 0xFFFFFFFD);
    // Slot n of the table describes sector n. This ends the chain of sector 1, so the directory is
    // one sector long, and the slot before it marks sector 0 as part of the table itself.
    put32(512 + 4, 0xFFFFFFFE);
    return file;
}

} // namespace velmira::test
