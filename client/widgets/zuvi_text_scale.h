#pragma once

#include "platform/text_scale.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace velmira {

// For QML: ZuviTextScale.factor, the user's text size (1.0 normal), read
// from the process's TextScaleProvider when the binding is evaluated.
class ZuviTextScale : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(double factor READ factor CONSTANT)
public:
    explicit ZuviTextScale(QObject *parent = nullptr) : QObject(parent) {}
    double factor() const { return TextScaleProvider::current().factor(); }
};

} // namespace velmira
