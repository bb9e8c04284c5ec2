#pragma once

#include "support/test_zip.h"

#include <QBuffer>
#include <QImage>
#include <QStringList>

namespace velmira::test {

// A real PPTX package with one slide per text: a title box, the text, and on
// the first slide a picture.
inline QByteArray makeTestPptx(const QStringList &slides)
{
    const QString ns = QStringLiteral(
        "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" "
        "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
        "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"");
    QString ids;
    QString rels;
    QList<QPair<QString, QByteArray>> entries;
    for (int i = 0; i < slides.size(); ++i) {
        ids += QStringLiteral("<p:sldId id=\"%1\" r:id=\"rId%2\"/>").arg(256 + i).arg(i + 1);
        rels += QStringLiteral("<Relationship Id=\"rId%1\" Target=\"slides/slide%1.xml\"/>").arg(i + 1);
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
            slideRels = "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                        "<Relationship Id=\"rImg\" Target=\"../media/image1.png\"/></Relationships>";
        }
        entries.append({QStringLiteral("ppt/slides/slide%1.xml").arg(i + 1),
                        QStringLiteral("<p:sld %1><p:cSld><p:spTree>%2</p:spTree></p:cSld></p:sld>").arg(ns, shapes).toUtf8()});
        if (!slideRels.isEmpty())
            entries.append({QStringLiteral("ppt/slides/_rels/slide%1.xml.rels").arg(i + 1), slideRels});
    }
    QImage image(160, 120, QImage::Format_RGB32);
    image.fill(QColor(0x3A, 0x7B, 0xD5));
    QByteArray png;
    QBuffer buffer(&png);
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

} // namespace velmira::test
