#pragma once

#include <QJSValue>
#include <QObject>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace velmira {

// Runs `callback` once, after the frame that the window of `item` is about to
// show has been presented ("after the current frame"). An item that is not
// in a window yet waits for one first. Nothing runs once `item` is gone.
void runAfterFrame(QQuickItem *item, std::function<void()> callback);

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
