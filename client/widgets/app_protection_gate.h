#pragma once

#include "state/app_protection_controller.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace velmira {

// What AppProtectionGate shows for the app lock's current state: whether the
// content is hidden behind the lock screen, and the lock screen's parts.
class AppProtectionGateState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(velmira::AppProtectionController *controller READ controller WRITE setController NOTIFY changed)
    // While loading, and while the lock is on and engaged.
    Q_PROPERTY(bool obscured READ obscured NOTIFY changed)
    // A spinner instead of the unlock button.
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString unlockLabel READ unlockLabel NOTIFY changed)
    Q_PROPERTY(QString iconRole READ iconRole NOTIFY changed)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY changed)

public:
    explicit AppProtectionGateState(QObject *parent = nullptr) : QObject(parent) {}

    AppProtectionController *controller() const { return m_controller; }
    void setController(AppProtectionController *controller);

    // Without a controller the gate stays closed: nothing says the lock is
    // off yet.
    bool obscured() const;
    bool busy() const;
    QString unlockLabel() const;
    QString iconRole() const;
    QString errorMessage() const;

    Q_INVOKABLE void unlock();

Q_SIGNALS:
    void changed();

private:
    QPointer<AppProtectionController> m_controller;
    QMetaObject::Connection m_connection;
};

} // namespace velmira
