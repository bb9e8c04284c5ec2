#include "widgets/tinted_svg.h"

#include "theme/app_theme.h"
#include "widgets/after_frame.h"

#include <QGuiApplication>
#include <QIconEngine>
#include <QFileInfo>
#include <QPainter>
#include <QPointer>
#include <QQuickWindow>
#include <QSvgRenderer>

namespace velmira {

namespace {
const QString kBrandMarkPath = QStringLiteral(":/Velmira/Shell/assets/user/user_logo.svg");
} // namespace

QImage renderTintedSvg(const QString &path, QSize pixels, const QColor &color)
{
    return renderTintedImage(path, pixels, color);
}

QImage renderTintedImage(const QString &path, QSize pixels, const QColor &color)
{
    if (pixels.isEmpty())
        return QImage();
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter picture(&image);
    picture.setRenderHint(QPainter::SmoothPixmapTransform);
    if (path.endsWith(QLatin1String(".svg"), Qt::CaseInsensitive)) {
        QSvgRenderer renderer(path);
        if (!renderer.isValid())
            return QImage();
        renderer.setAspectRatioMode(Qt::KeepAspectRatio);
        renderer.render(&picture);
    } else {
        // Named by its suffix: a reader left to guess asks every image-format
        // plugin of the system, loading each of them, before its own PNG code.
        const QImage source(path, QFileInfo(path).suffix().toLower().toLatin1().constData());
        if (source.isNull())
            return QImage();
        const QImage fitted = source.scaled(pixels, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        picture.drawImage(QPoint((pixels.width() - fitted.width()) / 2, (pixels.height() - fitted.height()) / 2),
                          fitted);
    }
    if (color.isValid()) {
        picture.setCompositionMode(QPainter::CompositionMode_SourceIn);
        picture.fillRect(image.rect(), color);
    }
    return image;
}

namespace {

constexpr char kPresentedProperty[] = "_velmira_presented";

// Whether `window` has put a frame on the screen. The first question about a
// window starts watching it; `item` is repainted once the frame is out.
bool windowHasPresented(QQuickWindow *window, QQuickItem *item)
{
    if (!window || window->property(kPresentedProperty).toBool())
        return window != nullptr;
    QPointer<QQuickItem> repaint(item);
    QPointer<QQuickWindow> watched(window);
    // Asked while painting, possibly on the render thread: the watch is set
    // up on the item's thread.
    QMetaObject::invokeMethod(item, [repaint, watched] {
        if (!repaint || !watched)
            return;
        runAfterFrame(repaint, [repaint, watched] {
            if (watched)
                watched->setProperty(kPresentedProperty, true);
            if (repaint)
                repaint->update();
        });
    }, Qt::QueuedConnection);
    return false;
}

// Draws the mark at the size asked for, when a window system first asks:
// nothing is rendered before the first window shows.
class BrandMarkIconEngine final : public QIconEngine {
public:
    void paint(QPainter *painter, const QRect &rect, QIcon::Mode, QIcon::State) override
    {
        painter->drawImage(rect, image(rect.size()));
    }
    QPixmap pixmap(const QSize &size, QIcon::Mode, QIcon::State) override
    {
        return QPixmap::fromImage(image(size));
    }
    QIconEngine *clone() const override { return new BrandMarkIconEngine; }
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override
    {
        return {{16, 16}, {24, 24}, {32, 32}, {48, 48}, {64, 64}, {128, 128}, {256, 256}};
    }
    QString key() const override { return QStringLiteral("velmira-brand-mark"); }

private:
    static QImage image(QSize size)
    {
        return renderTintedSvg(kBrandMarkPath, size, QColor::fromRgba(ZuviThemeExtension::light().brand));
    }
};

} // namespace

QIcon brandMarkIcon()
{
    return QIcon(new BrandMarkIconEngine);
}

void installBrandWindowIcon()
{
    QGuiApplication::setWindowIcon(brandMarkIcon());
}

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

void TintedSvg::setTinted(bool tinted)
{
    if (tinted == m_tinted)
        return;
    m_tinted = tinted;
    Q_EMIT colorChanged();
    update();
}

void TintedSvg::paint(QPainter *painter)
{
    // Nothing is read for a window's first frame: the first image the
    // program reads loads every image-format plugin of the system, which
    // would hold back the first screen (the login screen shows this mark).
    if (!windowHasPresented(window(), this))
        return;
    const QString path = m_source.scheme() == QLatin1String("qrc") ? QLatin1Char(':') + m_source.path()
                                                                     : m_source.toLocalFile();
    const qreal scale = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    const QImage image = renderTintedImage(path, (size() * scale).toSize(), m_tinted ? m_color : QColor());
    if (!image.isNull())
        painter->drawImage(QRectF(QPointF(0, 0), size()), image);
}

} // namespace velmira
