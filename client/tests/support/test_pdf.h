#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QFont>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QStringList>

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

} // namespace velmira::test
