#pragma once

#include <QJSValue>
#include <QObject>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace velmira {

// Runs `callback` once, after the frame that the window of `item` is about to
// show has been presented ("after the current frame"). An item that is not
// in a window yet waits for one first. Nothing runs once `item` is gone.
void runAfterFrame(QQuickItem *item, std::function<void()> callback);

// Gives back what the window's scene graph keeps of what it drew before (its
// renderer's cached buffers and glyph textures, sized to the largest text it
// has drawn), then the memory the allocator holds free. A page that laid out
// a text of megabytes leaves tens of megabytes there otherwise. Runs once the
// window has shown two more frames: by then the nodes of items destroyed
// before the call are gone. The next frame makes again what it needs.
void releaseSceneMemoryAfterFrames(QQuickWindow *window);

// For QML: ZuviAfterFrame.run(item, function () { ... }).
class ZuviAfterFrame : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    explicit ZuviAfterFrame(QObject *parent = nullptr) : QObject(parent) {}
    Q_INVOKABLE void run(QQuickItem *item, const QJSValue &callback) const;
};

} // namespace velmira
