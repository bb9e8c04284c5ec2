#include "widgets/after_frame.h"

#include "core/release_memory.h"

#include <QPointer>
#include <QQuickWindow>

#include <memory>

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

void releaseSceneMemoryAfterFrames(QQuickWindow *window)
{
    if (!window)
        return;
    // The frame being drawn now may have been synchronised before the items
    // went; the one after it has dropped their nodes.
    auto frames = std::make_shared<int>(0);
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = QObject::connect(window, &QQuickWindow::frameSwapped, window, [window, frames, connection] {
        if (++*frames < 2) {
            window->update();
            return;
        }
        QObject::disconnect(*connection);
        window->releaseResources();
        releaseFreedMemory();
    });
    window->update();
}

void ZuviAfterFrame::run(QQuickItem *item, const QJSValue &callback) const
{
    if (!callback.isCallable())
        return;
    runAfterFrame(item, [callback]() mutable { callback.call(); });
}

} // namespace velmira
