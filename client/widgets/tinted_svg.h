#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QQuickPaintedItem>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

namespace velmira {

// The SVG at `path` (a file or ":/" resource) drawn into `pixels` in one
// colour; a null image when it cannot be read.
QImage renderTintedSvg(const QString &path, QSize pixels, const QColor &color);
// The picture at `path` (an SVG or a raster image) fitted into `pixels` with
// its aspect kept and centred; every opaque pixel takes `color` (its alpha
// kept) unless the colour is invalid, which draws the picture untouched.
QImage renderTintedImage(const QString &path, QSize pixels, const QColor &color);

// The brand mark in the brand colour at the sizes window systems ask for.
QIcon brandMarkIcon();
// Makes the brand mark the icon of every window of the program.
void installBrandWindowIcon();

// A picture (SVG, or PNG and the other raster formats) drawn in one colour:
// every painted part of the picture takes the colour, keeping its coverage.
// For monochrome artwork such as logos; with `tinted` false the picture is
// drawn as it is.
class TintedSvg : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QUrl source READ source WRITE setSource NOTIFY sourceChanged)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
    Q_PROPERTY(bool tinted READ tinted WRITE setTinted NOTIFY colorChanged)

public:
    explicit TintedSvg(QQuickItem *parent = nullptr);

    QUrl source() const { return m_source; }
    void setSource(const QUrl &source);
    QColor color() const { return m_color; }
    void setColor(const QColor &color);
    bool tinted() const { return m_tinted; }
    void setTinted(bool tinted);

    void paint(QPainter *painter) override;

Q_SIGNALS:
    void sourceChanged();
    void colorChanged();

private:
    QUrl m_source;
    QColor m_color = Qt::black;
    bool m_tinted = true;
};

} // namespace velmira
