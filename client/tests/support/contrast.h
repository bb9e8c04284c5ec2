#pragma once

#include <QColor>
#include <QFont>
#include <QHash>
#include <QImage>
#include <QList>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QStringList>
#include <QTest>

#include <algorithm>
#include <functional>
#include <cmath>

namespace velmira::test {

// WCAG contrast ratio of two opaque colours.
inline double contrast(const QColor &a, const QColor &b)
{
    const auto luminance = [](const QColor &c) {
        const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Every text the window shows against the colour most of its box is drawn
// in, where the contrast is below 4.5: "text (ratio)". Disabled controls and
// icon glyphs are left out, as the contrast rules leave them out.
// `skip` leaves out an item with everything under it.
inline QStringList lowContrastTexts(QQuickWindow *quick, const std::function<bool(const QQuickItem *)> &skip = {})
{
    QSignalSpy frames(quick, &QQuickWindow::frameSwapped);
    for (int i = 0; i < 5 && frames.count() < 2; ++i) {
        quick->update();
        QTest::qWait(60);
    }
    const QImage image = quick->grabWindow();
    const double ratio = image.width() / std::max(1.0, double(quick->width()));
    QStringList low;
    struct Step {
        QQuickItem *item;
        double opacity;
    };
    QList<Step> pending{{quick->contentItem(), 1.0}};
    while (!pending.isEmpty()) {
        const auto [item, parentOpacity] = pending.takeLast();
        if (!item->isVisible() || !item->isEnabled() || (skip && skip(item)))
            continue;
        const double opacity = parentOpacity * item->opacity();
        for (QQuickItem *child : item->childItems())
            pending.append({child, opacity});
        const bool isText = item->inherits("QQuickText") || item->inherits("QQuickTextEdit") ||
                            item->inherits("QQuickTextInput");
        const QString text = item->property("text").toString().trimmed();
        if (!isText || text.isEmpty() || opacity < 0.05 ||
            item->property("font").value<QFont>().family().contains(QStringLiteral("Material")))
            continue;
        const QRect area = QRectF(item->mapToScene(QPointF(0, 0)) * ratio, QSizeF(item->width(), item->height()) * ratio)
                               .toAlignedRect()
                               .intersected(image.rect());
        if (area.width() < 2 || area.height() < 2)
            continue;
        QHash<QRgb, int> counts;
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = area.left(); x <= area.right(); ++x)
                ++counts[image.pixel(x, y) | 0xFF000000];
        }
        // Large bold glyphs can cover more of their box than what lies
        // beneath them: the ink's own colour is never the background.
        const QColor ink = item->property("color").value<QColor>();
        const auto nearInk = [&ink](QRgb pixel) {
            return std::abs(qRed(pixel) - ink.red()) <= 8 && std::abs(qGreen(pixel) - ink.green()) <= 8
                && std::abs(qBlue(pixel) - ink.blue()) <= 8;
        };
        QRgb background = 0;
        int most = -1;
        for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
            if (it.value() > most && !nearInk(it.key())) {
                most = it.value();
                background = it.key();
            }
        }
        if (most < 0)
            continue;
        const double alpha = ink.alphaF() * opacity;
        const QColor back = QColor::fromRgb(background);
        const QColor shown = QColor::fromRgbF(ink.redF() * alpha + back.redF() * (1 - alpha),
                                              ink.greenF() * alpha + back.greenF() * (1 - alpha),
                                              ink.blueF() * alpha + back.blueF() * (1 - alpha));
        const double seen = contrast(shown, back);
        if (seen < 4.5)
            low << QStringLiteral("%1 (%2 on %3: %4)").arg(text.left(24), shown.name(), back.name()).arg(seen, 0, 'f', 2);
    }
    return low;
}


} // namespace velmira::test
