#include "widgets/after_frame.h"

#include <QPointer>
#include <QQuickWindow>

namespace velmira {

void runAfterFrame(QQuickItem *item, std::function<void()> callback)
{
    if (!item)
        return;
    QQuickWindow *window = item->window();
    if (!window) {
        QObject::connect(
            item, &QQuickItem::windowChanged, item,
            [item, callback = std::move(callback)](QQuickWindow *) mutable { runAfterFrame(item, std::move(callback)); },
            Qt::SingleShotConnection);
        return;
    }
    // frameSwapped may come from the render thread; the item as context
    // brings the call back to the item's thread and drops it with the item.
    QObject::connect(window, &QQuickWindow::frameSwapped, item, std::move(callback), Qt::SingleShotConnection);
    window->update();
}

void ZuviAfterFrame::run(QQuickItem *item, const QJSValue &callback) const
{
    if (!callback.isCallable())
        return;
    runAfterFrame(item, [callback]() mutable { callback.call(); });
}

} // namespace velmira
