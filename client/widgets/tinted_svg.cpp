#include "widgets/tinted_svg.h"

#include <QImage>
#include <QPainter>
#include <QQuickWindow>
#include <QSvgRenderer>

namespace velmira {

TintedSvg::TintedSvg(QQuickItem *parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
}

void TintedSvg::setSource(const QUrl &source)
{
    if (source == m_source)
        return;
    m_source = source;
    Q_EMIT sourceChanged();
    update();
}

void TintedSvg::setColor(const QColor &color)
{
    if (color == m_color)
        return;
    m_color = color;
    Q_EMIT colorChanged();
    update();
}

void TintedSvg::paint(QPainter *painter)
{
    const QString path = m_source.scheme() == QLatin1String("qrc") ? QLatin1Char(':') + m_source.path()
                                                                     : m_source.toLocalFile();
    QSvgRenderer renderer(path);
    if (!renderer.isValid())
        return;
    const qreal scale = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    const QSize pixels = (size() * scale).toSize();
    if (pixels.isEmpty())
        return;
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter picture(&image);
        renderer.render(&picture);
        picture.setCompositionMode(QPainter::CompositionMode_SourceIn);
        picture.fillRect(image.rect(), m_color);
    }
    painter->drawImage(QRectF(QPointF(0, 0), size()), image);
}

} // namespace velmira
