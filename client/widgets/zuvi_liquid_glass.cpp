/*
 * Decides whether the liquid-glass style shows for a QML item and hands out its colours. A
 * controller set on one scope reaches the scopes below it: each takes its own explicit controller,
 * else the effective one of its parent. The enabled flag then follows from the platform and that
 * controller, and is worked out again when either the controller is swapped or its changed signal
 * fires. The static functions give C++ callers the same answer for a context object.
 */
#include "widgets/zuvi_liquid_glass.h"

#include "state/app_theme_mode_controller.h"
#include "theme/app_theme.h"

#include <QQmlEngine>
#include <QSysInfo>

namespace velmira {

ZuviLiquidGlassScopeAttached::ZuviLiquidGlassScopeAttached(QObject *owner) : ZuviInheritedAttached(owner)
{
    link();
}

void ZuviLiquidGlassScopeAttached::setController(AppThemeModeController *controller)
{
    if (m_explicitController == controller)
        return;
    // refresh() comes before relinkDescendants(), because a scope below reads this scope's
    // m_controller, which must already hold the new value.
    m_explicitController = controller;
    refresh();
    relinkDescendants();
}

bool ZuviLiquidGlassScopeAttached::highContrast() const
{
    return ZuviLiquidGlassScope::platformHighContrast();
}

QVariantMap ZuviLiquidGlassScopeAttached::surfaceStyle(bool dark, const QColor &tint) const
{
    constexpr QRgb kWhite = 0xFFFFFFFF;
    // fromRgba() keeps the alpha byte; the QColor(QRgb) constructor would make each colour opaque.
    const auto color = [](QRgb rgba) { return QColor::fromRgba(rgba); };
    return {
        {QStringLiteral("highContrastFill"), color(dark ? 0xFF142433 : 0xFFF4F8FC)},
        {QStringLiteral("wash"), color(dark ? withAlpha(0xFF102234, 0.46) : withAlpha(kWhite, 0.52))},
        {QStringLiteral("outline"), color(withAlpha(kWhite, dark ? 0.24 : 0.62))},
        {QStringLiteral("highlight"), color(withAlpha(kWhite, dark ? 0.08 : 0.22))},
        {QStringLiteral("tint"), color(withAlpha(tint.rgba(), dark ? 0.07 : 0.035))},
    };
}

ZuviInheritedAttached *ZuviLiquidGlassScopeAttached::existingAttached(QObject *object) const
{
    // Passing false means the lookup never attaches a scope to an object that has none.
    return qobject_cast<ZuviLiquidGlassScopeAttached *>(
        qmlAttachedPropertiesObject<ZuviLiquidGlassScope>(object, false));
}

void ZuviLiquidGlassScopeAttached::refresh()
{
    // The cast holds only while the parent is a scope of this type, the one type
    // existingAttached() returns.
    auto *parent = static_cast<ZuviLiquidGlassScopeAttached *>(inheritedParent());
    AppThemeModeController *controller =
        m_explicitController ? m_explicitController.data() : parent ? parent->m_controller.data() : nullptr;
    if (controller != m_controller) {
        // Dropped first, so the old controller can no longer trigger updateEnabled() here.
        QObject::disconnect(m_controllerConnection);
        m_controller = controller;
        if (controller) {
            m_controllerConnection = connect(controller, &AppThemeModeController::changed, this,
                                             &ZuviLiquidGlassScopeAttached::updateEnabled);
        }
        Q_EMIT controllerChanged();
        Q_EMIT inheritedValuesChanged();
    }
    updateEnabled();
}

void ZuviLiquidGlassScopeAttached::updateEnabled()
{
    const bool enabled = ZuviLiquidGlassScope::isEnabledFor(ZuviLiquidGlassScope::platformIsIos(), m_controller);
    if (enabled == m_enabled)
        return;
    m_enabled = enabled;
    Q_EMIT enabledChanged();
}

ZuviLiquidGlassScopeAttached *ZuviLiquidGlassScope::qmlAttachedProperties(QObject *object)
{
    return new ZuviLiquidGlassScopeAttached(object);
}

AppThemeModeController *ZuviLiquidGlassScope::maybeControllerOf(QObject *context)
{
    if (!context)
        return nullptr;
    // Passing true creates the attached object when missing, so a context without its own scope
    // can still inherit a controller.
    auto *attached = qobject_cast<ZuviLiquidGlassScopeAttached *>(
        qmlAttachedPropertiesObject<ZuviLiquidGlassScope>(context, true));
    return attached ? attached->controller() : nullptr;
}

bool ZuviLiquidGlassScope::isEnabled(QObject *context)
{
    // Answers before the lookup, so no attached object is created off iOS.
    if (!platformIsIos())
        return false;
    return isEnabledFor(true, maybeControllerOf(context));
}

bool ZuviLiquidGlassScope::isEnabledFor(bool platformIsIos, const AppThemeModeController *controller)
{
    return platformIsIos && controller && controller->liquidGlassEnabled();
}

namespace {
std::optional<bool> &platformIsIosOverride()
{
    static std::optional<bool> value;
    return value;
}
} // namespace

bool ZuviLiquidGlassScope::platformIsIos()
{
    // An override of false counts too: value_or() asks whether a value is set, not whether it is
    // true.
    return platformIsIosOverride().value_or(QSysInfo::productType() == QLatin1String("ios"));
}

void ZuviLiquidGlassScope::setPlatformIsIosOverride(std::optional<bool> isIos)
{
    platformIsIosOverride() = isIos;
}

bool ZuviLiquidGlassScope::platformHighContrast()
{
    // Qt 6.4 reports no high-contrast setting.
    return false;
}

} // namespace velmira
