#pragma once

#include <optional>

#include "state/app_theme_mode_controller.h"
#include "theme/zuvi_inherited_attached.h"

#include <QColor>
#include <QObject>
#include <QVariantMap>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

namespace velmira {

// ZuviLiquidGlassScope.controller, set by the application object on the
// window, carries the main window's appearance controller down the tree;
// ZuviLiquidGlassScope.enabled says whether the style is shown.
class ZuviLiquidGlassScopeAttached : public ZuviInheritedAttached {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(velmira::AppThemeModeController *controller READ controller WRITE setController RESET
                   resetController NOTIFY controllerChanged)
    Q_PROPERTY(bool enabled READ enabled NOTIFY enabledChanged)
    Q_PROPERTY(bool highContrast READ highContrast CONSTANT)

public:
    explicit ZuviLiquidGlassScopeAttached(QObject *owner);

    AppThemeModeController *controller() const { return m_controller; }
    void setController(AppThemeModeController *controller);
    void resetController() { setController(nullptr); }
    bool enabled() const { return m_enabled; }
    bool highContrast() const;
    // Colours of the surface for a brightness and tint: highContrastFill,
    // wash, outline, highlight and tint.
    Q_INVOKABLE QVariantMap surfaceStyle(bool dark, const QColor &tint) const;

Q_SIGNALS:
    void controllerChanged();
    void enabledChanged();

protected:
    ZuviInheritedAttached *existingAttached(QObject *object) const override;
    void refresh() override;

private:
    void updateEnabled();

    QPointer<AppThemeModeController> m_explicitController;
    QPointer<AppThemeModeController> m_controller;
    QMetaObject::Connection m_controllerConnection;
    bool m_enabled = false;
};

class ZuviLiquidGlassScope : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("ZuviLiquidGlassScope is only available as an attached property.")
    QML_ATTACHED(velmira::ZuviLiquidGlassScopeAttached)

public:
    static ZuviLiquidGlassScopeAttached *qmlAttachedProperties(QObject *object);

    // The controller of the nearest scope above `context`, or nullptr.
    static AppThemeModeController *maybeControllerOf(QObject *context);
    // Whether the liquid-glass style is on for `context`.
    static bool isEnabled(QObject *context);
    // The style exists on iOS only; elsewhere it is always off.
    static bool isEnabledFor(bool platformIsIos, const AppThemeModeController *controller);
    static bool platformIsIos();
    // Tests show the iOS-only screens by forcing the answer; none restores it.
    static void setPlatformIsIosOverride(std::optional<bool> isIos);
    // The platform's high-contrast setting; false where it gives none.
    static bool platformHighContrast();
};

} // namespace velmira
