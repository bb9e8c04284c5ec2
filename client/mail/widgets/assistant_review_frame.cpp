/*
 * Draws a rounded border whose colours turn, driven by one property animation. While the item is
 * active, each animation step writes "progress", which runs setProgress; that stores the value and
 * asks for a repaint, and paint turns it into the gradient's angle.
 */
#include "mail/widgets/assistant_review_frame.h"

#include <QConicalGradient>
#include <QPainter>
#include <QPen>

#include <cmath>

namespace velmira {

AssistantReviewFrame::AssistantReviewFrame(QQuickItem *parent)
    : QQuickPaintedItem(parent), m_animation(this, "progress")
{
    setObjectName(QStringLiteral("assistant-review-frame"));
    setAcceptedMouseButtons(Qt::NoButton);
    setAcceptHoverEvents(false);
    setAntialiasing(true);
    setVisible(false);
    // Progress 0 and 1 give angles 0 and -360 degrees, the same picture, so the endless loop (-1)
    // starts over without a visible jump.
    m_animation.setStartValue(0.0);
    m_animation.setEndValue(1.0);
    m_animation.setDuration(kTurnMs);
    m_animation.setLoopCount(-1);
}

void AssistantReviewFrame::setActive(bool active)
{
    if (active == m_active)
        return;
    m_active = active;
    setVisible(active);
    if (active)
        m_animation.start();
    else
        m_animation.stop();
    Q_EMIT activeChanged();
}

void AssistantReviewFrame::setProgress(qreal progress)
{
    // Repaint exactly when the value changes; NaN never equals itself.
    if (progress == m_progress)
        return;
    m_progress = progress;
    Q_EMIT progressChanged();
    update();
}

void AssistantReviewFrame::paint(QPainter *painter)
{
    const QRectF outer(0, 0, width(), height());
    // Half of the 3-pixel pen falls outside its path. With the inset, an item 100 wide has its
    // path from 1.5 to 98.5 and its ink from 0 to 100, so no edge is cut.
    const QRectF stroke = outer.adjusted(1.5, 1.5, -1.5, -1.5);
    // QConicalGradient runs counter-clockwise from its angle; negating the
    // rotation keeps the colours travelling clockwise like a sweep from 0.
    QConicalGradient gradient(outer.center(), -m_progress * 360.0);
    gradient.setColorAt(0.0, QColor::fromRgba(0xFF2378FF));
    gradient.setColorAt(0.36, QColor::fromRgba(0xFF7357FF));
    gradient.setColorAt(0.72, QColor::fromRgba(0xFFB64CFF));
    // Repeats the colour at 0.0, so no seam shows where the sweep closes.
    gradient.setColorAt(1.0, QColor::fromRgba(0xFF2378FF));
    QPen pen(QBrush(gradient), 3);
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(pen);
    painter->setBrush(Qt::NoBrush);
    painter->drawRoundedRect(stroke, 3, 3);
}

} // namespace velmira
