/*
 * Translates the app lock controller into the values a lock screen binds to. Nothing is cached:
 * the getters ask the controller each time, and its changed signal is passed on as this object's
 * own so that bindings read again. Without a controller the answers are closed, busy, a plain lock
 * icon and empty texts.
 */
#include "widgets/app_protection_gate.h"

namespace velmira {

void AppProtectionGateState::setController(AppProtectionController *controller)
{
    if (m_controller == controller)
        return;
    // Otherwise the former controller would go on triggering changed() here.
    QObject::disconnect(m_connection);
    m_controller = controller;
    if (controller)
        m_connection = connect(controller, &AppProtectionController::changed, this, &AppProtectionGateState::changed);
    Q_EMIT changed();
}

bool AppProtectionGateState::obscured() const
{
    if (!m_controller)
        return true;
    // While loading, the lock's setting is not yet settled, so the content stays hidden.
    return m_controller->isLoading() || (m_controller->isEnabled() && m_controller->isLocked());
}

bool AppProtectionGateState::busy() const
{
    return !m_controller || m_controller->isLoading() || m_controller->isAuthenticating();
}

QString AppProtectionGateState::unlockLabel() const
{
    return m_controller ? m_controller->unlockLabel() : QString();
}

QString AppProtectionGateState::iconRole() const
{
    if (!m_controller)
        return QStringLiteral("lock");
    switch (m_controller->biometricType()) {
    case DeviceBiometricType::faceId:
        return QStringLiteral("face_unlock");
    case DeviceBiometricType::touchId:
        return QStringLiteral("fingerprint");
    case DeviceBiometricType::unavailable:
        break;
    }
    return QStringLiteral("lock");
}

QString AppProtectionGateState::errorMessage() const
{
    return m_controller ? m_controller->errorMessageText() : QString();
}

void AppProtectionGateState::unlock()
{
    if (m_controller)
        m_controller->unlock();
}

} // namespace velmira
