/*
 * Moves the keyboard focus to a usable control, scrolls focused controls into view and tells
 * keyboard use from pointer use. An application-wide event filter remembers whether a key or a
 * pointer was pressed last, and reason turns that into the focus reason the moves pass on.
 * restsOnControl is the shared test for a usable stop, on which revealing, restoring and the
 * search for a first control depend. The filter is installed on first use, so input before
 * trackInputKind or reason is called goes unnoticed.
 */
#include "widgets/zuvi_focus.h"

#include <QCoreApplication>
#include <QEvent>
#include <QQuickWindow>

#include <algorithm>
#include <cmath>

namespace velmira {

namespace {

// Notes the kind of the last input event the application received.
class InputKindFilter final : public QObject {
public:
    using QObject::QObject;
    // Starts true, so focus moved before any press counts as keyboard focus.
    bool keyboard = true;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::KeyPress:
            keyboard = true;
            break;
        case QEvent::MouseButtonPress:
        case QEvent::TouchBegin:
        case QEvent::TabletPress:
            keyboard = false;
            break;
        default:
            break;
        }
        return QObject::eventFilter(watched, event);
    }
};

InputKindFilter *inputKind()
{
    static QPointer<InputKindFilter> filter;
    if (!filter && QCoreApplication::instance()) {
        filter = new InputKindFilter(QCoreApplication::instance());
        QCoreApplication::instance()->installEventFilter(filter);
    }
    return filter.data();
}

bool inside(const QQuickItem *item, const QQuickItem *within)
{
    return !within || item == within || within->isAncestorOf(item);
}

} // namespace

namespace focus {

void trackInputKind()
{
    inputKind();
}

Qt::FocusReason reason()
{
    const InputKindFilter *filter = inputKind();
    // Qt Quick Controls set visualFocus for a Tab reason but not for OtherFocusReason, so a focus
    // ring does not appear after a click.
    return !filter || filter->keyboard ? Qt::TabFocusReason : Qt::OtherFocusReason;
}

void revealFocusIn(QQuickWindow *window)
{
    static const char kRevealing[] = "_velmiraRevealsFocus";
    if (!window || window->property(kRevealing).toBool())
        return;
    // Marks the window, so a repeated call does not connect a second handler.
    window->setProperty(kRevealing, true);
    QObject::connect(window, &QQuickWindow::activeFocusItemChanged, window, [window] {
        QQuickItem *item = window->activeFocusItem();
        // The window's own items and pages as a whole are no stops.
        if (item && item != window->contentItem() && restsOnControl(item))
            reveal(item);
    });
}

void reveal(QQuickItem *item)
{
    constexpr qreal margin = 8;
    // Goes outwards through nested views. Each outer view is measured after the inner one was
    // scrolled, so it works with the item's new place.
    for (QQuickItem *view = item ? item->parentItem() : nullptr; view; view = view->parentItem()) {
        if (!view->inherits("QQuickFlickable"))
            continue;
        auto *content = view->property("contentItem").value<QQuickItem *>();
        if (!content || view->width() <= 0 || view->height() <= 0)
            continue;
        const QRectF shown = item->mapRectToItem(content, QRectF(0, 0, item->width(), item->height()));
        const auto scroll = [&](const char *position, const char *origin, const char *extent, const char *before,
                                const char *after, qreal viewSize, qreal low, qreal high) {
            const qreal now = view->property(position).toReal();
            qreal target = now;
            // An item too big for the view with its margins is aligned at its start. Otherwise the
            // view moves just far enough: with 400 shown from 100, an item at 480 to 520 needs 528
            // in view, so the target is 528 - 400 = 128.
            if (high - low + 2 * margin > viewSize || low - margin < now)
                target = low - margin;
            else if (high + margin > now + viewSize)
                target = high + margin - viewSize;
            const qreal first = view->property(origin).toReal() - view->property(before).toReal();
            const qreal last = view->property(origin).toReal() + view->property(extent).toReal() - viewSize +
                               view->property(after).toReal();
            // Content shorter than the view puts last before first, and the inner max then pins
            // the view to first: 300 of content in a view of 400, without margins, gives last =
            // -100 and a target of 0.
            target = std::max(first, std::min(target, std::max(first, last)));
            if (std::abs(target - now) >= 0.5)
                view->setProperty(position, target);
        };
        scroll("contentY", "originY", "contentHeight", "topMargin", "bottomMargin", view->height(), shown.top(),
               shown.bottom());
        scroll("contentX", "originX", "contentWidth", "leftMargin", "rightMargin", view->width(), shown.left(),
               shown.right());
    }
}

bool restsOnControl(const QQuickItem *item, const QQuickItem *within)
{
    if (!item || !item->isVisible() || !item->isEnabled() || item->width() <= 0 || item->height() <= 0 ||
        !inside(item, within))
        return false;
    // A list is one Tab stop whose current row holds the focus.
    for (const QQuickItem *up = item; up; up = up->parentItem()) {
        if (up->activeFocusOnTab())
            return true;
    }
    return false;
}

bool toFirstControl(QQuickItem *scope)
{
    if (!scope || !scope->window() || !scope->isVisible())
        return false;
    const Qt::FocusReason why = reason();
    // A focus scope passes this on to the child that last held its focus, so a page returns to its
    // former control before the chain is searched.
    scope->forceActiveFocus(why);
    if (restsOnControl(scope->window()->activeFocusItem(), scope))
        return true;
    // The chain runs through the whole window: walk it from the scope until
    // it leaves the scope or comes round (one pass at most).
    QQuickItem *first = nullptr;
    int steps = 0;
    for (QQuickItem *next = scope->nextItemInFocusChain(true); next && next != scope && !first && steps < 4096;
         ++steps) {
        if (restsOnControl(next, scope))
            first = next;
        else if (!inside(next, scope))
            break;
        QQuickItem *after = next->nextItemInFocusChain(true);
        if (after == next)
            break;
        next = after;
    }
    // The focus given to the scope above is not taken back when no control is found.
    if (!first)
        return false;
    first->forceActiveFocus(why);
    return true;
}

bool restore(QQuickItem *opener)
{
    if (!restsOnControl(opener))
        return false;
    opener->forceActiveFocus(reason());
    return true;
}

bool restoreUnlessTaken(QQuickItem *opener)
{
    QQuickWindow *window = opener ? opener->window() : nullptr;
    QQuickItem *now = window ? window->activeFocusItem() : nullptr;
    // Only a control inside a popup counts as having taken the focus; from a control elsewhere in
    // the window it still goes back to the opener. A null opener falls through to restore, which
    // returns false.
    if (restsOnControl(now)) {
        for (QQuickItem *up = now; up; up = up->parentItem()) {
            if (up->inherits("QQuickPopupItem"))
                return false;
        }
    }
    return restore(opener);
}

} // namespace focus

QQuickItem *ZuviFocus::current(QQuickItem *inWindowOf) const
{
    return inWindowOf && inWindowOf->window() ? inWindowOf->window()->activeFocusItem() : nullptr;
}

} // namespace velmira
