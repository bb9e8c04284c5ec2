#pragma once

#include "platform/reduced_motion.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace velmira {

// For QML: ZuviReducedMotion.enabled, read from the process's
// ReducedMotionProvider when the binding is evaluated.
class ZuviReducedMotion : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool enabled READ enabled CONSTANT)

public:
    explicit ZuviReducedMotion(QObject *parent = nullptr) : QObject(parent) {}
    bool enabled() const { return ReducedMotionProvider::current().enabled(); }
};

} // namespace velmira
