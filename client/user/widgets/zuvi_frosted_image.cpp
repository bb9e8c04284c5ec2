/*
 * Paints the part of a blurred picture that lies under a card, clipped to rounded corners. Source,
 * cover size and sigma shape the blurred copy, so changing them drops it through invalidate();
 * offset and radius affect just the drawing and keep it. paint() rebuilds a dropped copy on
 * demand, then cuts the card's part out of it.
 */
#include "user/widgets/zuvi_frosted_image.h"

#include "user/widgets/gaussian_blur.h"

#include <QPainter>
#include <QPainterPath>
#include <QUrl>

namespace velmira {

ZuviFrostedImage::ZuviFrostedImage(QQuickItem *parent) : QQuickPaintedItem(parent) {}

void ZuviFrostedImage::invalidate()
{
    m_blurred = QImage();
    update();
    Q_EMIT changed();
}

void ZuviFrostedImage::setSource(const QString &given)
{
    // QML hands in URLs ("qrc:/…"); QImage reads ":/…" and file paths.
    QString source = given;
    // Cutting three characters keeps the colon: "qrc:/a.png" becomes ":/a.png".
    if (source.startsWith(QLatin1String("qrc:")))
        source = source.mid(3);
    else if (source.startsWith(QLatin1String("file:")))
        source = QUrl(source).toLocalFile();
    if (source != m_source) {
        m_source = source;
        invalidate();
    }
}

void ZuviFrostedImage::setCoverSize(const QSizeF &size)
{
    if (size != m_coverSize) {
        m_coverSize = size;
        invalidate();
    }
}

void ZuviFrostedImage::setOffset(const QPointF &offset)
{
    if (offset != m_offset) {
        m_offset = offset;
        update();
        Q_EMIT changed();
    }
}

void ZuviFrostedImage::setSigma(double sigma)
{
    if (sigma != m_sigma) {
        m_sigma = sigma;
        invalidate();
    }
}

void ZuviFrostedImage::setRadius(double radius)
{
    if (radius != m_radius) {
        m_radius = radius;
        update();
        Q_EMIT changed();
    }
}

void ZuviFrostedImage::paint(QPainter *painter)
{
    if (m_coverSize.isEmpty() || m_source.isEmpty())
        return;
    if (m_blurred.isNull()) {
        const QImage picture(m_source);
        // m_blurred stays null here, so the next paint tries to load the picture again.
        if (picture.isNull())
            return;
        // The blur is computed at a quarter of the size (the result is soft
        // anyway), then drawn scaled up: a 430 × 800 panel blurs in a few ms.
        constexpr double kReduce = 4;
        // 430 × 800 gives 107.5 × 200, rounded to 108 × 200; the 1 × 1 floor keeps a tiny cover
        // from becoming empty.
        const QSize small = (m_coverSize / kReduce).toSize().expandedTo(QSize(1, 1));
        const QImage cover = picture.scaled(small, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
        const QImage cropped = cover.copy((cover.width() - small.width()) / 2, (cover.height() - small.height()) / 2,
                                          small.width(), small.height());
        // Sigma shrinks with the picture: the default 24 becomes 6 here.
        m_blurred = gaussianBlurred(cropped, m_sigma / kReduce);
        ++m_blurCount;
    }
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(0, 0, width(), height()), m_radius, m_radius);
    painter->setClipPath(clip);
    // Taken from the real sizes, as rounding moves the ratio off 1/4: 108 / 430 is about 0.251.
    const double scaleX = m_blurred.width() / m_coverSize.width();
    const double scaleY = m_blurred.height() / m_coverSize.height();
    const QRectF sourceRect(m_offset.x() * scaleX, m_offset.y() * scaleY, width() * scaleX, height() * scaleY);
    painter->drawImage(QRectF(0, 0, width(), height()), m_blurred, sourceRect);
}

} // namespace velmira
