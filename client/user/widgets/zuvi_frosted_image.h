#pragma once

#include <QImage>
#include <QQuickPaintedItem>
#include <QSizeF>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace velmira {

// The frosted look of a card lying over a picture: the picture scaled to
// cover `coverSize` (as the picture behind is drawn), blurred once per size,
// and the part under the card painted. The software renderer draws no shader
// effects, so the blur is made here.
class ZuviFrostedImage : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    // A resource path (":/…") or file path of the picture.
    Q_PROPERTY(QString source READ source WRITE setSource NOTIFY changed)
    // The size the picture covers behind the card, and where the card lies in it.
    Q_PROPERTY(QSizeF coverSize READ coverSize WRITE setCoverSize NOTIFY changed)
    Q_PROPERTY(QPointF offset READ offset WRITE setOffset NOTIFY changed)
    Q_PROPERTY(double sigma READ sigma WRITE setSigma NOTIFY changed)
    Q_PROPERTY(double radius READ radius WRITE setRadius NOTIFY changed)

public:
    explicit ZuviFrostedImage(QQuickItem *parent = nullptr);

    QString source() const { return m_source; }
    void setSource(const QString &source);
    QSizeF coverSize() const { return m_coverSize; }
    void setCoverSize(const QSizeF &size);
    QPointF offset() const { return m_offset; }
    void setOffset(const QPointF &offset);
    double sigma() const { return m_sigma; }
    void setSigma(double sigma);
    double radius() const { return m_radius; }
    void setRadius(double radius);
    // How often the blurred copy was made.
    int blurCount() const { return m_blurCount; }

    void paint(QPainter *painter) override;

Q_SIGNALS:
    void changed();

private:
    void invalidate();

    QString m_source;
    QSizeF m_coverSize;
    QPointF m_offset;
    double m_sigma = 24;
    double m_radius = 20;
    QImage m_blurred;
    int m_blurCount = 0;
};

} // namespace velmira
