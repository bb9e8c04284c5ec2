#pragma once

#include "theme/app_theme.h"
#include "theme/zuvi_inherited_attached.h"

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace velmira {

// One token set as QML sees it. Immutable: a theme change swaps the object.
class ZuviTokens : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Token sets come from AppTheme or ZuviTheme.tokens.")

#define VELMIRA_TOKEN_COLOR(name)                                                                            \
    Q_PROPERTY(QColor name READ name CONSTANT)                                                             \
public:                                                                                                    \
    QColor name() const { return QColor::fromRgba(m_value.name); }                                        \
                                                                                                           \
private:
#define VELMIRA_TOKEN_METRIC(name)                                                                           \
    Q_PROPERTY(qreal name READ name CONSTANT)                                                              \
public:                                                                                                    \
    qreal name() const { return m_value.name; }                                                            \
                                                                                                           \
private:

    VELMIRA_TOKEN_COLOR(brand)
    VELMIRA_TOKEN_COLOR(canvas)
    VELMIRA_TOKEN_COLOR(surface)
    VELMIRA_TOKEN_COLOR(surfaceMuted)
    VELMIRA_TOKEN_COLOR(border)
    VELMIRA_TOKEN_COLOR(textPrimary)
    VELMIRA_TOKEN_COLOR(textSecondary)
    VELMIRA_TOKEN_COLOR(textMuted)
    VELMIRA_TOKEN_COLOR(success)
    VELMIRA_TOKEN_COLOR(successContainer)
    VELMIRA_TOKEN_COLOR(warning)
    VELMIRA_TOKEN_COLOR(warningContainer)
    VELMIRA_TOKEN_COLOR(danger)
    VELMIRA_TOKEN_COLOR(dangerContainer)
    VELMIRA_TOKEN_COLOR(info)
    VELMIRA_TOKEN_COLOR(infoContainer)
    VELMIRA_TOKEN_METRIC(spaceXs)
    VELMIRA_TOKEN_METRIC(spaceSm)
    VELMIRA_TOKEN_METRIC(spaceMd)
    VELMIRA_TOKEN_METRIC(spaceLg)
    VELMIRA_TOKEN_METRIC(spaceXl)
    VELMIRA_TOKEN_METRIC(spaceXxl)
    VELMIRA_TOKEN_METRIC(radiusSm)
    VELMIRA_TOKEN_METRIC(radiusMd)
    VELMIRA_TOKEN_METRIC(radiusLg)
    VELMIRA_TOKEN_METRIC(controlMinHeight)

#define VELMIRA_TOKEN_TEXT_COLOR(name)                                                                       \
    Q_PROPERTY(QColor name READ name CONSTANT)                                                             \
public:                                                                                                    \
    QColor name() const { return QColor::fromRgba(m_value.name()); }                                      \
                                                                                                           \
private:

    // What text and icons in an accent colour are drawn in (see
    // ZuviThemeExtension::brandText); fills and borders keep the accent.
    VELMIRA_TOKEN_TEXT_COLOR(brandText)
    VELMIRA_TOKEN_TEXT_COLOR(successText)
    VELMIRA_TOKEN_TEXT_COLOR(warningText)
    VELMIRA_TOKEN_TEXT_COLOR(dangerText)
    VELMIRA_TOKEN_TEXT_COLOR(infoText)

#undef VELMIRA_TOKEN_COLOR
#undef VELMIRA_TOKEN_METRIC
#undef VELMIRA_TOKEN_TEXT_COLOR

public:
    explicit ZuviTokens(const ZuviThemeExtension &value, QObject *parent = nullptr);

    const ZuviThemeExtension &value() const { return m_value; }
    // `ink` as text on this set's canvas, surfaces and `container` (see
    // ZuviThemeExtension::readableText), for colours the tokens do not name
    // (a course's colour, a card's accent).
    Q_INVOKABLE QColor readableText(const QColor &ink, const QColor &container) const
    {
        return QColor::fromRgba(m_value.readableText(ink.rgba(), container.rgba()));
    }
    // The light set, shared by everything that finds no theme above it.
    static ZuviTokens *lightDefault();

private:
    ZuviThemeExtension m_value;
};

// A built theme as QML sees it: brightness, tokens (may be none), colour
// scheme, text styles and component defaults.
class ZuviThemeData : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Themes come from AppTheme.")
    Q_PROPERTY(bool dark READ dark CONSTANT)
    Q_PROPERTY(velmira::ZuviTokens *tokens READ tokens CONSTANT)
    Q_PROPERTY(QColor canvas READ canvas CONSTANT)
    Q_PROPERTY(QVariantMap colorScheme READ colorScheme CONSTANT)
    Q_PROPERTY(QVariantMap textTheme READ textTheme CONSTANT)
    Q_PROPERTY(QVariantMap components READ components CONSTANT)

public:
    explicit ZuviThemeData(const AppThemeData &data, QObject *parent = nullptr);

    const AppThemeData &data() const { return m_data; }
    bool dark() const { return m_data.brightness == Brightness::dark; }
    // The attached tokens, or nullptr when the theme carries none.
    ZuviTokens *tokens() const { return m_tokens; }
    QColor canvas() const { return QColor::fromRgba(m_data.canvas); }
    QVariantMap colorScheme() const { return m_colorScheme; }
    QVariantMap textTheme() const { return m_textTheme; }
    QVariantMap components() const { return m_components; }

    // One text style, one component's defaults or one colour of the scheme,
    // for bindings that need no more: reading a whole map from QML converts
    // all of it, and every text and icon reads its style. Bind through the attached `theme` so that a
    // change of theme reaches them.
    Q_INVOKABLE QVariantMap textStyle(const QString &name) const { return m_textTheme.value(name).toMap(); }
    Q_INVOKABLE QVariantMap component(const QString &name) const { return m_components.value(name).toMap(); }
    Q_INVOKABLE QVariant schemeColor(const QString &name) const { return m_colorScheme.value(name); }

    static ZuviThemeData *lightDefault();

private:
    AppThemeData m_data;
    ZuviTokens *m_tokens = nullptr;
    QVariantMap m_colorScheme;
    QVariantMap m_textTheme;
    QVariantMap m_components;
};

// The application's themes for QML, built once per engine.
class AppThemeCatalog : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(AppTheme)
    QML_SINGLETON
    Q_PROPERTY(velmira::ZuviThemeData *light READ light CONSTANT)
    Q_PROPERTY(velmira::ZuviThemeData *dark READ dark CONSTANT)
    Q_PROPERTY(velmira::ZuviThemeData *monochromeLight READ monochromeLight CONSTANT)
    Q_PROPERTY(velmira::ZuviThemeData *monochromeDark READ monochromeDark CONSTANT)

public:
    explicit AppThemeCatalog(QObject *parent = nullptr);

    ZuviThemeData *light() const { return m_light; }
    ZuviThemeData *dark() const { return m_dark; }
    ZuviThemeData *monochromeLight() const { return m_monochromeLight; }
    ZuviThemeData *monochromeDark() const { return m_monochromeDark; }

    Q_INVOKABLE velmira::ZuviThemeData *monochrome(bool dark) const;
    Q_INVOKABLE velmira::ZuviTokens *monochromeTokens(bool dark) const;

private:
    ZuviThemeData *m_light;
    ZuviThemeData *m_dark;
    ZuviThemeData *m_monochromeLight;
    ZuviThemeData *m_monochromeDark;
};

// ZuviTheme.theme / ZuviTheme.tokens on any item, popup or window. Setting
// either applies to that object and everything below it; reading gives the
// effective value. With no theme anywhere above, the light theme applies; a
// theme that carries no tokens gives the light set.
class ZuviThemeAttached : public ZuviInheritedAttached {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(velmira::ZuviThemeData *theme READ theme WRITE setTheme RESET resetTheme NOTIFY themeChanged)
    Q_PROPERTY(velmira::ZuviTokens *tokens READ tokens WRITE setTokens RESET resetTokens NOTIFY tokensChanged)
    Q_PROPERTY(bool dark READ dark NOTIFY themeChanged)
    Q_PROPERTY(QVariantMap textTheme READ textTheme NOTIFY themeChanged)
    Q_PROPERTY(QVariantMap colorScheme READ colorScheme NOTIFY themeChanged)
    Q_PROPERTY(QVariantMap components READ components NOTIFY themeChanged)

public:
    explicit ZuviThemeAttached(QObject *owner);

    ZuviThemeData *theme() const { return m_theme; }
    void setTheme(ZuviThemeData *theme);
    void resetTheme() { setTheme(nullptr); }
    ZuviTokens *tokens() const { return m_tokens; }
    void setTokens(ZuviTokens *tokens);
    void resetTokens() { setTokens(nullptr); }

    bool dark() const { return m_theme->dark(); }
    QVariantMap textTheme() const { return m_theme->textTheme(); }
    QVariantMap colorScheme() const { return m_theme->colorScheme(); }
    QVariantMap components() const { return m_theme->components(); }

    // Gives `target` the effective theme and tokens of `source`, as a route
    // opened from `source` must look like the page that opened it.
    static void capture(QObject *source, QObject *target);

Q_SIGNALS:
    void themeChanged();
    void tokensChanged();

protected:
    ZuviInheritedAttached *existingAttached(QObject *object) const override;
    void refresh() override;

private:
    void applyToolkitPalette();

    QPointer<ZuviThemeData> m_explicitTheme;
    QPointer<ZuviTokens> m_explicitTokens;
    ZuviThemeData *m_theme;
    ZuviTokens *m_tokens;
    bool m_paletteApplied = false;
};

class ZuviTheme : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("ZuviTheme is only available as an attached property.")
    QML_ATTACHED(velmira::ZuviThemeAttached)

public:
    static ZuviThemeAttached *qmlAttachedProperties(QObject *object);
    // The attached object of `object`, created when missing.
    static ZuviThemeAttached *of(QObject *object);
};

} // namespace velmira
