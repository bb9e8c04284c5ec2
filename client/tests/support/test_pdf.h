#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QFont>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QStringList>

#include <vector>

namespace velmira::test {

// A real PDF with one page per text, each written large near the top.
inline QByteArray makeTestPdf(const QStringList &pages, const QString &title = QStringLiteral("test"))
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    writer.setTitle(title);
    writer.setPageSize(QPageSize(QPageSize::A5));
    writer.setResolution(72);
    QPainter painter(&writer);
    QFont font = painter.font();
    font.setPixelSize(28);
    painter.setFont(font);
    for (int i = 0; i < pages.size(); ++i) {
        if (i > 0)
            writer.newPage();
        painter.drawText(QRect(20, 20, 380, 200), Qt::AlignLeft | Qt::TextWordWrap, pages.at(i));
    }
    painter.end();
    return bytes;
}

// A PDF of hand-written objects, numbered from 1 in order, the first the
// catalogue; `trailer` is added to the trailer dictionary.
inline QByteArray pdfOfObjects(const QByteArray &header, const std::vector<QByteArray> &objects,
                               const QByteArray &trailer = {})
{
    QByteArray pdf = header + "\n";
    std::vector<qsizetype> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(pdf.size());
        pdf += QByteArray::number(qulonglong(i + 1)) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const qsizetype xref = pdf.size();
    pdf += "xref\n0 " + QByteArray::number(qulonglong(objects.size() + 1)) + "\n0000000000 65535 f \n";
    for (qsizetype offset : offsets)
        pdf += QByteArray::number(qlonglong(offset)).rightJustified(10, '0') + " 00000 n \n";
    pdf += "trailer\n<< /Size " + QByteArray::number(qulonglong(objects.size() + 1)) + " /Root 1 0 R" + trailer
        + " >>\nstartxref\n" + QByteArray::number(qlonglong(xref)) + "\n%%EOF\n";
    return pdf;
}

// A 200 x 200 point page with nothing in its content but a red square
// annotation, with its appearance, over the points 50 to 90 across and down
// from the top left: only a renderer that draws annotations shows any colour.
// The writer cannot make annotations; the objects are written by hand.
inline QByteArray makeAnnotatedPdf()
{
    const QByteArray square = "1 0 0 rg 0 0 40 40 re f";
    const std::vector<QByteArray> objects{
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 6 0 R /Annots [4 0 R] >>",
        "<< /Type /Annot /Subtype /Square /Rect [50 110 90 150] /C [1 0 0] /IC [1 0 0] /F 4 /AP << /N 5 0 R >> >>",
        "<< /Type /XObject /Subtype /Form /BBox [0 0 40 40] /Length " + QByteArray::number(square.size())
            + " >>\nstream\n" + square + "\nendstream",
        "<< /Length 0 >>\nstream\n\nendstream",
    };
    return pdfOfObjects("%PDF-1.7", objects);
}

// A one-page PDF under the standard security handler whose user password is
// not empty: no reader opens it without the password. Its page content is
// not encrypted; a reader learns it needs a password before it gets there.
inline QByteArray makePasswordProtectedPdf()
{
    const std::vector<QByteArray> objects{
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>",
        "<< /Length 0 >>\nstream\n\nendstream",
        "<< /Filter /Standard /V 1 /R 2 /Length 40 /P -44"
        " /O <" + QByteArray(64, 'a') + "> /U <" + QByteArray(64, 'b') + "> >>",
    };
    return pdfOfObjects("%PDF-1.4", objects,
                        " /Encrypt 5 0 R /ID [<" + QByteArray(32, 'c') + "> <" + QByteArray(32, 'c') + ">]");
}

} // namespace velmira::test
