#pragma once

#include <QPropertyAnimation>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

namespace velmira {

// The rotating colour border laid over a screen while something the
// assistant prepared on it awaits the user's review. Place it over the
// content it frames; it takes no pointer input and paints only while
// active.
class AssistantReviewFrame : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)
    Q_PROPERTY(qreal progress READ progress WRITE setProgress NOTIFY progressChanged)

public:
    static constexpr int kTurnMs = 2400;

    explicit AssistantReviewFrame(QQuickItem *parent = nullptr);

    bool active() const { return m_active; }
    void setActive(bool active);
    qreal progress() const { return m_progress; }
    void setProgress(qreal progress);
    bool animating() const { return m_animation.state() == QAbstractAnimation::Running; }

    void paint(QPainter *painter) override;

Q_SIGNALS:
    void activeChanged();
    void progressChanged();

private:
    bool m_active = false;
    qreal m_progress = 0;
    QPropertyAnimation m_animation;
};

} // namespace velmira
