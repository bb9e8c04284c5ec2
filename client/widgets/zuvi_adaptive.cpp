/*
 * Sorts a width into one of three classes; an item without a window is passed on as NaN and so
 * comes out expanded.
 */
#include "widgets/zuvi_adaptive.h"

#include <QQuickItem>
#include <QQuickWindow>

#include <cmath>
#include <limits>

namespace velmira {

ZuviWindowClass zuviWindowClassFromWidth(double width)
{
    if (std::isnan(width))
        return ZuviWindowClass::expanded;
    // A fraction above a bound moves up a class: 699.5 is medium.
    if (width <= 699)
        return ZuviWindowClass::compact;
    if (width <= 1099)
        return ZuviWindowClass::medium;
    return ZuviWindowClass::expanded;
}

ZuviAdaptive::WindowClass ZuviAdaptive::windowClassOf(QQuickItem *item) const
{
    QQuickWindow *window = item ? item->window() : nullptr;
    return windowClass(window ? window->width() : std::numeric_limits<double>::quiet_NaN());
}

} // namespace velmira
