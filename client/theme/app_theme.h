#pragma once

#include <QColor>
#include <QVariantMap>
#include <QtGlobal>

#include <optional>

namespace velmira {

enum class Brightness { light, dark };

// The design tokens every screen draws with. Colours are 32-bit ARGB, metrics
// logical pixels. Immutable: changes go through copyWith and lerp.
struct ZuviThemeExtension {
    QRgb brand = 0;
    QRgb canvas = 0;
    QRgb surface = 0;
    QRgb surfaceMuted = 0;
    QRgb border = 0;
    QRgb textPrimary = 0;
    QRgb textSecondary = 0;
    QRgb textMuted = 0;
    QRgb success = 0;
    QRgb successContainer = 0;
    QRgb warning = 0;
    QRgb warningContainer = 0;
    QRgb danger = 0;
    QRgb dangerContainer = 0;
    QRgb info = 0;
    QRgb infoContainer = 0;

    double spaceXs = 0;
    double spaceSm = 0;
    double spaceMd = 0;
    double spaceLg = 0;
    double spaceXl = 0;
    double spaceXxl = 0;
    double radiusSm = 0;
    double radiusMd = 0;
    double radiusLg = 0;
    double controlMinHeight = 0;

    // The ten colour tokens a derived set (the monochrome ones) may replace.
    struct ColorOverrides {
        std::optional<QRgb> border;
        std::optional<QRgb> brand;
        std::optional<QRgb> canvas;
        std::optional<QRgb> info;
        std::optional<QRgb> infoContainer;
        std::optional<QRgb> surface;
        std::optional<QRgb> surfaceMuted;
        std::optional<QRgb> textMuted;
        std::optional<QRgb> textPrimary;
        std::optional<QRgb> textSecondary;
    };

    static const ZuviThemeExtension &light();
    static const ZuviThemeExtension &dark();

    ZuviThemeExtension copyWith(const ColorOverrides &overrides) const;
    // Every colour per channel and every metric linearly at fraction t. With no
    // other set (an extension of another kind) this set comes back unchanged.
    ZuviThemeExtension lerp(const ZuviThemeExtension *other, double t) const;

    bool operator==(const ZuviThemeExtension &) const = default;

    // The accent tokens serve as fills and borders; drawn as text or as an
    // icon they need 4.5:1 against what they stand on. A dark set keeps the
    // light set's accents, which then read badly: there these are each accent
    // lightened until it has that contrast on the canvas, the surfaces and
    // its own container (the brand's is the selection's, infoContainer). A light set draws text in the accents themselves.
    QRgb brandText() const { return accentText(brand, infoContainer); }
    QRgb successText() const { return accentText(success, successContainer); }
    QRgb warningText() const { return accentText(warning, warningContainer); }
    QRgb dangerText() const { return accentText(danger, dangerContainer); }
    QRgb infoText() const { return accentText(info, infoContainer); }
    // Any colour as text on the canvas, both surfaces and `container`: the
    // colour itself where it has 4.5:1 on all of them, else the same hue
    // lightened (on a dark canvas) or darkened until it has.
    QRgb readableText(QRgb ink, QRgb container) const;

private:
    QRgb accentText(QRgb accent, QRgb container) const;
};

// WCAG 2 contrast ratio of two opaque colours (1 to 21).
double contrastRatio(QRgb a, QRgb b);

struct ZuviTextStyle {
    double size = 0;
    int weight = 400;
    double lineHeight = 1; // multiple of the size
    double letterSpacing = 0;
    QRgb color = 0;

    ZuviTextStyle withWeight(int newWeight) const
    {
        ZuviTextStyle copy = *this;
        copy.weight = newWeight;
        return copy;
    }
    ZuviTextStyle withColor(QRgb newColor) const
    {
        ZuviTextStyle copy = *this;
        copy.color = newColor;
        return copy;
    }
    QVariantMap toVariantMap() const;
    bool operator==(const ZuviTextStyle &) const = default;
};

struct ZuviTextTheme {
    ZuviTextStyle displaySmall;
    ZuviTextStyle headlineSmall;
    ZuviTextStyle titleLarge;
    ZuviTextStyle titleMedium;
    ZuviTextStyle titleSmall;
    ZuviTextStyle bodyLarge;
    ZuviTextStyle bodyMedium;
    ZuviTextStyle bodySmall;
    ZuviTextStyle labelLarge;
    ZuviTextStyle labelMedium;
    ZuviTextStyle labelSmall;

    // Keyed by the style names above, for QML.
    QVariantMap toVariantMap() const;
    bool operator==(const ZuviTextTheme &) const = default;
};

struct ZuviTypographyTokens {
    static ZuviTextTheme textTheme(QRgb primary, QRgb secondary);
};

// The roles of the toolkit colour scheme the screens read. Generated from a
// seed colour as tonal steps of its hue, then partly overridden by the tokens.
struct ZuviColorScheme {
    Brightness brightness = Brightness::light;
    QRgb primary = 0;
    QRgb onPrimary = 0;
    QRgb primaryContainer = 0;
    QRgb onPrimaryContainer = 0;
    QRgb secondary = 0;
    QRgb onSecondary = 0;
    QRgb secondaryContainer = 0;
    QRgb onSecondaryContainer = 0;
    QRgb surface = 0;
    QRgb onSurface = 0;
    QRgb surfaceVariant = 0;
    QRgb onSurfaceVariant = 0;
    QRgb error = 0;
    QRgb onError = 0;
    QRgb errorContainer = 0;
    QRgb onErrorContainer = 0;
    QRgb outline = 0;
    QRgb outlineVariant = 0;
    QRgb shadow = 0;
    QRgb scrim = 0;
    QRgb inverseSurface = 0;
    QRgb onInverseSurface = 0;

    static ZuviColorScheme fromSeed(QRgb seed, Brightness brightness);
    QVariantMap toVariantMap() const;
};

// Default look of the toolkit's components under a token set. QML reads these
// (as maps) instead of repeating numbers.
struct ZuviComponentDefaults {
    struct Divider {
        QRgb color = 0;
        double space = 1;
    } divider;
    struct AppBar {
        QRgb background = 0;
        QRgb foreground = 0;
        double elevation = 0;
        bool centerTitle = false;
        ZuviTextStyle titleStyle;
    } appBar;
    struct Card {
        QRgb color = 0;
        double elevation = 0;
        double margin = 0;
        double radius = 0;
        QRgb outline = 0;
        double outlineWidth = 1;
    } card;
    struct Dialog {
        QRgb background = 0;
        double elevation = 0;
        QRgb shadow = 0;
        bool surfaceTint = false;
        double radius = 0;
        QRgb outline = 0;
        ZuviTextStyle titleStyle;
        ZuviTextStyle contentStyle;
        double actionsInsetLeft = 0;
        double actionsInsetTop = 0;
        double actionsInsetRight = 0;
        double actionsInsetBottom = 0;
        QRgb barrier = 0;
        double insetFromEdge = 0;
        bool clip = true;
    } dialog;
    struct Icon {
        double size = 24;
        QRgb color = 0;
    } icon;
    struct IconButton {
        QRgb foreground = 0;
        double minimumSize = 0;
        double radius = 0;
        bool paddedTapTarget = true;
    } iconButton;
    struct Button {
        double minimumSize = 0;
        double radius = 0;
        ZuviTextStyle textStyle;
        std::optional<QRgb> outline;
    } filledButton, raisedButton, textButton, outlinedButton;
    struct Input {
        QRgb fill = 0;
        ZuviTextStyle labelStyle;
        ZuviTextStyle floatingLabelStyle;
        ZuviTextStyle hintStyle;
        ZuviTextStyle errorStyle;
        bool floatingLabelAuto = true;
        bool alignLabelToStart = true;
        bool dense = false;
        double paddingHorizontal = 0;
        double paddingVertical = 0;
        QRgb prefixIcon = 0;
        QRgb suffixIcon = 0;
        double radius = 0;
        QRgb outline = 0;
        QRgb focusedOutline = 0;
        double focusedOutlineWidth = 1.4;
    } input;
    struct BottomNavigation {
        QRgb background = 0;
        bool surfaceTint = false;
        bool indicator = false;
        ZuviTextStyle selectedLabel;
        ZuviTextStyle unselectedLabel;
        QRgb selectedIcon = 0;
        QRgb unselectedIcon = 0;
    } bottomNavigation;
    struct NavigationRail {
        QRgb background = 0;
        double elevation = 0;
        bool indicator = true;
        QRgb indicatorColor = 0;
        double iconSize = 23;
        QRgb selectedIcon = 0;
        QRgb unselectedIcon = 0;
        ZuviTextStyle selectedLabel;
        ZuviTextStyle unselectedLabel;
    } navigationRail;
    struct Scrollbar {
        double thickness = 7;
        double radius = 999;
        QRgb thumbHovered = 0;
        QRgb thumb = 0;
    } scrollbar;
    // Modal bottom sheets keep the toolkit's own defaults.
    struct BottomSheet {
        QRgb background = 0;
        QRgb barrier = 0;
        double maxWidth = 640;
        double maxHeightFraction = 9.0 / 16.0;
        double radius = 28;
        QRgb dragHandle = 0;
        double dragHandleWidth = 32;
        double dragHandleHeight = 4;
        double dragHandleMargin = 22;
    } bottomSheet;

    QVariantMap toVariantMap() const;
};

// A complete toolkit theme: what AppTheme builds from a token set.
struct AppThemeData {
    Brightness brightness = Brightness::light;
    ZuviColorScheme colorScheme;
    QRgb canvas = 0;
    ZuviTextTheme textTheme;
    ZuviComponentDefaults components;
    // The tokens attached to the theme; a theme may carry none.
    std::optional<ZuviThemeExtension> extension;

    // What a screen under this theme draws with: the attached tokens, or the
    // light set when the theme carries none.
    const ZuviThemeExtension &zuviTheme() const
    {
        return extension ? *extension : ZuviThemeExtension::light();
    }
};

class AppTheme {
public:
    static constexpr QRgb kSeedColor = 0xFF005BAC;

    static AppThemeData light();
    static AppThemeData dark();
    static AppThemeData monochrome(Brightness brightness);
    static ZuviThemeExtension monochromeTokens(Brightness brightness);
    static AppThemeData build(const ZuviThemeExtension &tokens, Brightness brightness);
};

// Opaque colour with its alpha replaced (0..1, rounded as the toolkit does).
QRgb withAlpha(QRgb color, double alpha);

} // namespace velmira
