/*
 * Builds the complete visual theme of the application from a small set of colour and size tokens.
 * A token set, either the fixed light or dark one or a monochrome copy of it, enters
 * AppTheme::build, which derives a colour scheme from a seed, lays the tokens over it, makes the
 * text styles and fills in the defaults of each component. Accent colours used as text can be
 * shifted in lightness until they reach a contrast ratio of 4.5 on the theme's backgrounds. The
 * toVariantMap methods then turn the results into nested maps with string keys. The two base token
 * sets are built once and shared, while finished themes are returned by value.
 */
#include "theme/app_theme.h"

#include "theme/hsl_color.h"

#include <algorithm>
#include <cmath>

namespace velmira {

namespace {

// Colours are QRgb values laid out as 0xAARRGGBB, so the leading FF means fully opaque.
constexpr QRgb kWhite = 0xFFFFFFFF;
constexpr QRgb kBlack = 0xFF000000;

// Takes the set by value, fills in the sizes and returns it. Both base sets pass through here, so
// light and dark share the same spacing and radii and a blend between them changes colours only.
ZuviThemeExtension withMetrics(ZuviThemeExtension set)
{
    set.spaceXs = 4;
    set.spaceSm = 8;
    set.spaceMd = 12;
    set.spaceLg = 16;
    set.spaceXl = 24;
    set.spaceXxl = 32;
    set.radiusSm = 10;
    set.radiusMd = 12;
    set.radiusLg = 20;
    set.controlMinHeight = 48;
    return set;
}

// Fills each colour token, then adds the shared sizes. The accents here are dark enough to serve
// as text on the light backgrounds: brand reaches a contrast of about 6.8 on the white surface.
ZuviThemeExtension makeLight()
{
    ZuviThemeExtension set;
    set.brand = 0xFF005BAC;
    set.canvas = 0xFFF4F7FA;
    set.surface = 0xFFFFFFFF;
    set.surfaceMuted = 0xFFE9EEF5;
    set.border = 0xFFCBD5E1;
    set.textPrimary = 0xFF0F172A;
    set.textSecondary = 0xFF526174;
    set.textMuted = 0xFF69778A;
    set.success = 0xFF147D4C;
    set.successContainer = 0xFFE4F6ED;
    set.warning = 0xFF9A6400;
    set.warningContainer = 0xFFFFF3D1;
    set.danger = 0xFFC62828;
    set.dangerContainer = 0xFFFFE3E3;
    set.info = 0xFF006B8F;
    set.infoContainer = 0xFFE0F5FC;
    return withMetrics(set);
}

// The brand, success, warning, danger and info accents have the same values as in makeLight(); the
// backgrounds, containers, border and text colours differ. Brand reaches a contrast of only about
// 2.3 on this surfaceMuted, which is why accents used as text here go through readableText().
ZuviThemeExtension makeDark()
{
    ZuviThemeExtension set;
    set.brand = 0xFF005BAC;
    set.canvas = 0xFF0B1119;
    set.surface = 0xFF121B27;
    set.surfaceMuted = 0xFF182536;
    set.border = 0xFF2B3B50;
    set.textPrimary = 0xFFF4F7FB;
    set.textSecondary = 0xFFC2CDDA;
    set.textMuted = 0xFF93A1B2;
    set.success = 0xFF147D4C;
    set.successContainer = 0xFF123728;
    set.warning = 0xFF9A6400;
    set.warningContainer = 0xFF3D2C0B;
    set.danger = 0xFFC62828;
    set.dangerContainer = 0xFF3F1718;
    set.info = 0xFF006B8F;
    set.infoContainer = 0xFF102F3C;
    return withMetrics(set);
}

// Blends each channel separately, alpha included, and rounds to the nearest integer: 0 to 255 at t
// = 0.5 gives 127.5, stored as 128.
QRgb lerpColor(QRgb a, QRgb b, double t)
{
    const auto channel = [t](int from, int to) {
        // The clamp matters when t lies outside 0..1: 200 to 250 at t = 1.5 gives 275, which would
        // not fit in a byte and is held at 255.
        return std::clamp(static_cast<int>(std::lround(from + (to - from) * t)), 0, 255);
    };
    return qRgba(channel(qRed(a), qRed(b)), channel(qGreen(a), qGreen(b)), channel(qBlue(a), qBlue(b)),
                 channel(qAlpha(a), qAlpha(b)));
}

// Has no clamp, unlike lerpColor(), so a t outside 0..1 extrapolates: 10 to 12 at t = 1.5 gives
// 13.
double lerpDouble(double a, double b, double t)
{
    return a + (b - a) * t;
}

QVariant colorVariant(QRgb color)
{
    // fromRgba keeps the alpha byte, whereas the QColor constructor that takes a QRgb ignores it.
    // The translucent barriers, shadow and scrollbar thumbs depend on this.
    return QVariant::fromValue(QColor::fromRgba(color));
}

// Builds a colour from hue, saturation and a tone from 0 (black) to 100 (white). The tone is plain
// HSL lightness, so 40 becomes 0.40, and two hues at the same tone can still differ in perceived
// brightness.
QRgb tone(double hue, double saturation, double toneValue)
{
    HslColor hsl;
    hsl.hue = hue;
    hsl.saturation = saturation;
    hsl.lightness = toneValue / 100.0;
    return hsl.toRgb();
}

} // namespace

// Computes the WCAG contrast ratio, from 1 for equal colours to 21 for black on white, where (1 +
// 0.05) / (0 + 0.05) = 21. The order of the arguments does not matter. Alpha is ignored, so a
// translucent colour is judged as if it were opaque.
double contrastRatio(QRgb a, QRgb b)
{
    const auto luminance = [](QRgb c) {
        const auto channel = [](int value) {
            const double v = value / 255.0;
            // Undoes the sRGB gamma before the channels are weighted. Byte values up to 10 take
            // the linear branch, since 10 / 255 is about 0.0392, and from 11 up the power curve
            // applies.
            return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(qRed(c)) + 0.7152 * channel(qGreen(c)) + 0.0722 * channel(qBlue(c));
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Returns ink itself when it already reads well, otherwise the first shifted variant that does.
// Hue and saturation are kept as far as HSL conversion allows, so an accent stays recognisable.
QRgb ZuviThemeExtension::readableText(QRgb ink, QRgb container) const
{
    // Light text when the canvas is dark: the accent is lifted toward white,
    // otherwise pressed toward black, a percent of lightness at a time.
    constexpr double kText = 4.5;
    // A colour has to pass on all four at once, because the caller names only the container while
    // the same text may also sit on the canvas or a surface.
    const QRgb backgrounds[] = {canvas, surface, surfaceMuted, container};
    const auto readable = [&](QRgb colour) {
        return std::all_of(std::begin(backgrounds), std::end(backgrounds),
                           [&](QRgb back) { return contrastRatio(colour, back) >= kText; });
    };
    // The early return keeps an accent exact, without a round trip through HSL. The light brand
    // passes on all its backgrounds and comes back unchanged.
    if (readable(ink))
        return ink;
    // Only the canvas decides the direction; the container does not, even if its brightness is the
    // opposite.
    const bool lighten = isDarkColor(canvas);
    HslColor hsl = HslColor::fromRgb(ink);
    // The shift accumulates over the steps, and 100 steps of 0.01 cover the whole lightness range.
    // The dark theme's brand starts near 0.34, so it would reach white after about 66 steps, and
    // the clamp holds it there for the rest.
    for (int step = 0; step < 100; ++step) {
        hsl.lightness = std::clamp(hsl.lightness + (lighten ? 0.01 : -0.01), 0.0, 1.0);
        // Takes the colour bits from the shifted value and the alpha byte from ink, so the
        // caller's opacity survives.
        const QRgb candidate = (hsl.toRgb() & 0x00FFFFFFu) | (ink & 0xFF000000u);
        if (readable(candidate))
            return candidate;
    }
    // Reached when no step passes on every background, for example with a light container on a
    // dark canvas. The extreme colour is returned as the best effort and need not reach 4.5 on
    // each background.
    return lighten ? qRgba(255, 255, 255, qAlpha(ink)) : qRgba(0, 0, 0, qAlpha(ink));
}

// Adjusts accents on a dark canvas only. On a light one the accent comes back as it is, with no
// contrast check, so new light tokens must already be dark enough to be read as text.
QRgb ZuviThemeExtension::accentText(QRgb accent, QRgb container) const
{
    return isDarkColor(canvas) ? readableText(accent, container) : accent;
}

// Replaces the alpha byte instead of multiplying it, so any earlier opacity is lost. The fraction
// is rounded and clamped to a byte: 0.52 gives 132.6, stored as 133.
QRgb withAlpha(QRgb color, double alpha)
{
    const int byte = std::clamp(static_cast<int>(std::lround(255.0 * alpha)), 0, 255);
    return (color & 0x00FFFFFFu) | (static_cast<QRgb>(byte) << 24);
}

// The function-local static is built on the first call, with initialisation guarded by the
// language, and the returned reference stays valid while the program runs.
const ZuviThemeExtension &ZuviThemeExtension::light()
{
    static const ZuviThemeExtension set = makeLight();
    return set;
}

// Same lazy, shared construction as light(); callers that want a variant use copyWith(), which
// leaves this instance untouched.
const ZuviThemeExtension &ZuviThemeExtension::dark()
{
    static const ZuviThemeExtension set = makeDark();
    return set;
}

// Starts from a full copy, then replaces the colours that have a value in the overrides. The
// success, warning and danger colours, their containers and all sizes have no override here and
// are carried over from the base set.
ZuviThemeExtension ZuviThemeExtension::copyWith(const ColorOverrides &o) const
{
    ZuviThemeExtension copy = *this;
    copy.border = o.border.value_or(border);
    copy.brand = o.brand.value_or(brand);
    copy.canvas = o.canvas.value_or(canvas);
    copy.info = o.info.value_or(info);
    copy.infoContainer = o.infoContainer.value_or(infoContainer);
    copy.surface = o.surface.value_or(surface);
    copy.surfaceMuted = o.surfaceMuted.value_or(surfaceMuted);
    copy.textMuted = o.textMuted.value_or(textMuted);
    copy.textPrimary = o.textPrimary.value_or(textPrimary);
    copy.textSecondary = o.textSecondary.value_or(textSecondary);
    return copy;
}

// Blends all tokens towards other: t = 0 gives this set and t = 1 gives the other.
ZuviThemeExtension ZuviThemeExtension::lerp(const ZuviThemeExtension *other, double t) const
{
    // With nothing to blend towards, the set is returned unchanged whatever t is.
    if (!other)
        return *this;
    // The result starts from a fresh object, not from a copy, so a token added to the struct needs
    // its own line below or it would keep its initial value during a blend.
    ZuviThemeExtension r;
    r.brand = lerpColor(brand, other->brand, t);
    r.canvas = lerpColor(canvas, other->canvas, t);
    r.surface = lerpColor(surface, other->surface, t);
    r.surfaceMuted = lerpColor(surfaceMuted, other->surfaceMuted, t);
    r.border = lerpColor(border, other->border, t);
    r.textPrimary = lerpColor(textPrimary, other->textPrimary, t);
    r.textSecondary = lerpColor(textSecondary, other->textSecondary, t);
    r.textMuted = lerpColor(textMuted, other->textMuted, t);
    r.success = lerpColor(success, other->success, t);
    r.successContainer = lerpColor(successContainer, other->successContainer, t);
    r.warning = lerpColor(warning, other->warning, t);
    r.warningContainer = lerpColor(warningContainer, other->warningContainer, t);
    r.danger = lerpColor(danger, other->danger, t);
    r.dangerContainer = lerpColor(dangerContainer, other->dangerContainer, t);
    r.info = lerpColor(info, other->info, t);
    r.infoContainer = lerpColor(infoContainer, other->infoContainer, t);
    r.spaceXs = lerpDouble(spaceXs, other->spaceXs, t);
    r.spaceSm = lerpDouble(spaceSm, other->spaceSm, t);
    r.spaceMd = lerpDouble(spaceMd, other->spaceMd, t);
    r.spaceLg = lerpDouble(spaceLg, other->spaceLg, t);
    r.spaceXl = lerpDouble(spaceXl, other->spaceXl, t);
    r.spaceXxl = lerpDouble(spaceXxl, other->spaceXxl, t);
    r.radiusSm = lerpDouble(radiusSm, other->radiusSm, t);
    r.radiusMd = lerpDouble(radiusMd, other->radiusMd, t);
    r.radiusLg = lerpDouble(radiusLg, other->radiusLg, t);
    r.controlMinHeight = lerpDouble(controlMinHeight, other->controlMinHeight, t);
    return r;
}

// The keys are a contract with whoever reads the map, so renaming one here breaks lookups by the
// old name without a compile error. The colour is passed as a QColor, the other entries as plain
// numbers.
QVariantMap ZuviTextStyle::toVariantMap() const
{
    return {
        {QStringLiteral("size"), size},
        {QStringLiteral("weight"), weight},
        {QStringLiteral("lineHeight"), lineHeight},
        {QStringLiteral("letterSpacing"), letterSpacing},
        {QStringLiteral("color"), colorVariant(color)},
    };
}

// Nests one style map under each role name, so a reader looks up the role first and then the
// style's property.
QVariantMap ZuviTextTheme::toVariantMap() const
{
    return {
        {QStringLiteral("displaySmall"), displaySmall.toVariantMap()},
        {QStringLiteral("headlineSmall"), headlineSmall.toVariantMap()},
        {QStringLiteral("titleLarge"), titleLarge.toVariantMap()},
        {QStringLiteral("titleMedium"), titleMedium.toVariantMap()},
        {QStringLiteral("titleSmall"), titleSmall.toVariantMap()},
        {QStringLiteral("bodyLarge"), bodyLarge.toVariantMap()},
        {QStringLiteral("bodyMedium"), bodyMedium.toVariantMap()},
        {QStringLiteral("bodySmall"), bodySmall.toVariantMap()},
        {QStringLiteral("labelLarge"), labelLarge.toVariantMap()},
        {QStringLiteral("labelMedium"), labelMedium.toVariantMap()},
        {QStringLiteral("labelSmall"), labelSmall.toVariantMap()},
    };
}

// Gives every role a fixed size, weight, line height and letter spacing; only the colours come
// from the caller. The secondary colour goes to bodyMedium, bodySmall and labelSmall, and the
// remaining roles use the primary one. Headings and labels have weight 700, body text 400.
ZuviTextTheme ZuviTypographyTokens::textTheme(QRgb primary, QRgb secondary)
{
    const auto style = [](double size, int weight, double lineHeight, double letterSpacing, QRgb color) {
        return ZuviTextStyle{size, weight, lineHeight, letterSpacing, color};
    };
    ZuviTextTheme t;
    t.displaySmall = style(28, 700, 1.16, -0.4, primary);
    t.headlineSmall = style(24, 700, 1.18, -0.2, primary);
    t.titleLarge = style(22, 700, 1.22, -0.1, primary);
    t.titleMedium = style(18, 700, 1.28, 0, primary);
    t.titleSmall = style(16, 700, 1.32, 0, primary);
    t.bodyLarge = style(16, 400, 1.45, 0, primary);
    t.bodyMedium = style(14, 400, 1.45, 0, secondary);
    t.bodySmall = style(12, 400, 1.4, 0, secondary);
    t.labelLarge = style(14, 700, 1.25, 0, primary);
    t.labelMedium = style(12, 700, 1.25, 0, primary);
    t.labelSmall = style(12, 700, 1.25, 0.2, secondary);
    return t;
}

// Derives a whole scheme from one seed colour by holding its hue and varying saturation and tone
// for each role. The seed itself does not appear in the result unless a tone happens to match it.
ZuviColorScheme ZuviColorScheme::fromSeed(QRgb seed, Brightness brightness)
{
    const HslColor hsl = HslColor::fromRgb(seed);
    const double hue = hsl.hue;
    // Keeps the main roles from looking grey or garish: a seed saturation of 1.0 is cut to 0.85,
    // and 0.1 is raised to 0.35. The secondary roles take a quarter of the result, so 0.85 leads
    // to about 0.21.
    const double primarySaturation = std::clamp(hsl.saturation, 0.35, 0.85);
    const double secondarySaturation = primarySaturation * 0.25;
    // Backgrounds and outlines keep a trace of the seed's hue at these low saturations, so they
    // look almost grey.
    constexpr double kNeutral = 0.04;
    constexpr double kNeutralVariant = 0.08;
    // Error colours use hue 0, which is red, whatever the seed is.
    constexpr double kErrorHue = 0;
    constexpr double kErrorSaturation = 0.75;
    const bool dark = brightness == Brightness::dark;

    // Tonal steps (0 black .. 100 white) per role and brightness.
    const auto pick = [dark](double lightTone, double darkTone) { return dark ? darkTone : lightTone; };

    ZuviColorScheme s;
    s.brightness = brightness;
    // Each colour and its "on" partner sit far apart in tone: 40 with 100 in light, 80 with 20 in
    // dark. Containers mirror this with 90 and 10, or 30 and 90. Changing one half of a pair calls
    // for a look at the other.
    s.primary = tone(hue, primarySaturation, pick(40, 80));
    s.onPrimary = tone(hue, primarySaturation, pick(100, 20));
    s.primaryContainer = tone(hue, primarySaturation, pick(90, 30));
    s.onPrimaryContainer = tone(hue, primarySaturation, pick(10, 90));
    s.secondary = tone(hue, secondarySaturation, pick(40, 80));
    s.onSecondary = tone(hue, secondarySaturation, pick(100, 20));
    s.secondaryContainer = tone(hue, secondarySaturation, pick(90, 30));
    s.onSecondaryContainer = tone(hue, secondarySaturation, pick(10, 90));
    s.surface = tone(hue, kNeutral, pick(98, 6));
    s.onSurface = tone(hue, kNeutral, pick(10, 90));
    s.surfaceVariant = tone(hue, kNeutralVariant, pick(90, 30));
    s.onSurfaceVariant = tone(hue, kNeutralVariant, pick(30, 80));
    s.error = tone(kErrorHue, kErrorSaturation, pick(40, 80));
    s.onError = tone(kErrorHue, kErrorSaturation, pick(100, 20));
    s.errorContainer = tone(kErrorHue, kErrorSaturation, pick(90, 30));
    s.onErrorContainer = tone(kErrorHue, kErrorSaturation, pick(10, 90));
    s.outline = tone(hue, kNeutralVariant, pick(50, 60));
    s.outlineVariant = tone(hue, kNeutralVariant, pick(80, 30));
    // Shadow and scrim are black in both brightnesses, so they bypass pick().
    s.shadow = kBlack;
    s.scrim = kBlack;
    // The inverse pair swaps the usual direction: a dark surface at tone 20 in the light scheme
    // and a light one at 90 in the dark scheme.
    s.inverseSurface = tone(hue, kNeutral, pick(20, 90));
    s.onInverseSurface = tone(hue, kNeutral, pick(95, 20));
    return s;
}

// Brightness is exported as the boolean "dark", and each role as a QColor under its own member
// name.
QVariantMap ZuviColorScheme::toVariantMap() const
{
    return {
        {QStringLiteral("dark"), brightness == Brightness::dark},
        {QStringLiteral("primary"), colorVariant(primary)},
        {QStringLiteral("onPrimary"), colorVariant(onPrimary)},
        {QStringLiteral("primaryContainer"), colorVariant(primaryContainer)},
        {QStringLiteral("onPrimaryContainer"), colorVariant(onPrimaryContainer)},
        {QStringLiteral("secondary"), colorVariant(secondary)},
        {QStringLiteral("onSecondary"), colorVariant(onSecondary)},
        {QStringLiteral("secondaryContainer"), colorVariant(secondaryContainer)},
        {QStringLiteral("onSecondaryContainer"), colorVariant(onSecondaryContainer)},
        {QStringLiteral("surface"), colorVariant(surface)},
        {QStringLiteral("onSurface"), colorVariant(onSurface)},
        {QStringLiteral("surfaceVariant"), colorVariant(surfaceVariant)},
        {QStringLiteral("onSurfaceVariant"), colorVariant(onSurfaceVariant)},
        {QStringLiteral("error"), colorVariant(error)},
        {QStringLiteral("onError"), colorVariant(onError)},
        {QStringLiteral("errorContainer"), colorVariant(errorContainer)},
        {QStringLiteral("onErrorContainer"), colorVariant(onErrorContainer)},
        {QStringLiteral("outline"), colorVariant(outline)},
        {QStringLiteral("outlineVariant"), colorVariant(outlineVariant)},
        {QStringLiteral("shadow"), colorVariant(shadow)},
        {QStringLiteral("scrim"), colorVariant(scrim)},
        {QStringLiteral("inverseSurface"), colorVariant(inverseSurface)},
        {QStringLiteral("onInverseSurface"), colorVariant(onInverseSurface)},
    };
}

// Exports one nested map for each component. Flags and sizes go in as they are, colours pass
// through colorVariant(), and text styles become maps of their own. Entries such as surfaceTint
// and the two indicator flags are not colours, so they skip the conversion.
QVariantMap ZuviComponentDefaults::toVariantMap() const
{
    const auto button = [](const Button &b) {
        QVariantMap map{
            {QStringLiteral("minimumSize"), b.minimumSize},
            {QStringLiteral("radius"), b.radius},
            {QStringLiteral("textStyle"), b.textStyle.toVariantMap()},
        };
        // The key is left out when there is no outline, so a reader must allow for its absence.
        // Among the themes built here only outlinedButton has it.
        if (b.outline)
            map.insert(QStringLiteral("outline"), colorVariant(*b.outline));
        return map;
    };
    return {
        {QStringLiteral("divider"),
         QVariantMap{{QStringLiteral("color"), colorVariant(divider.color)}, {QStringLiteral("space"), divider.space}}},
        {QStringLiteral("appBar"),
         QVariantMap{
             {QStringLiteral("background"), colorVariant(appBar.background)},
             {QStringLiteral("foreground"), colorVariant(appBar.foreground)},
             {QStringLiteral("elevation"), appBar.elevation},
             {QStringLiteral("centerTitle"), appBar.centerTitle},
             {QStringLiteral("titleStyle"), appBar.titleStyle.toVariantMap()},
         }},
        {QStringLiteral("card"),
         QVariantMap{
             {QStringLiteral("color"), colorVariant(card.color)},
             {QStringLiteral("elevation"), card.elevation},
             {QStringLiteral("margin"), card.margin},
             {QStringLiteral("radius"), card.radius},
             {QStringLiteral("outline"), colorVariant(card.outline)},
             {QStringLiteral("outlineWidth"), card.outlineWidth},
         }},
        {QStringLiteral("dialog"),
         QVariantMap{
             {QStringLiteral("background"), colorVariant(dialog.background)},
             {QStringLiteral("elevation"), dialog.elevation},
             {QStringLiteral("shadow"), colorVariant(dialog.shadow)},
             {QStringLiteral("surfaceTint"), dialog.surfaceTint},
             {QStringLiteral("radius"), dialog.radius},
             {QStringLiteral("outline"), colorVariant(dialog.outline)},
             {QStringLiteral("titleStyle"), dialog.titleStyle.toVariantMap()},
             {QStringLiteral("contentStyle"), dialog.contentStyle.toVariantMap()},
             {QStringLiteral("actionsInsetLeft"), dialog.actionsInsetLeft},
             {QStringLiteral("actionsInsetTop"), dialog.actionsInsetTop},
             {QStringLiteral("actionsInsetRight"), dialog.actionsInsetRight},
             {QStringLiteral("actionsInsetBottom"), dialog.actionsInsetBottom},
             {QStringLiteral("barrier"), colorVariant(dialog.barrier)},
             {QStringLiteral("insetFromEdge"), dialog.insetFromEdge},
             {QStringLiteral("clip"), dialog.clip},
         }},
        {QStringLiteral("icon"),
         QVariantMap{{QStringLiteral("size"), icon.size}, {QStringLiteral("color"), colorVariant(icon.color)}}},
        {QStringLiteral("iconButton"),
         QVariantMap{
             {QStringLiteral("foreground"), colorVariant(iconButton.foreground)},
             {QStringLiteral("minimumSize"), iconButton.minimumSize},
             {QStringLiteral("radius"), iconButton.radius},
             {QStringLiteral("paddedTapTarget"), iconButton.paddedTapTarget},
         }},
        {QStringLiteral("filledButton"), button(filledButton)},
        {QStringLiteral("raisedButton"), button(raisedButton)},
        {QStringLiteral("textButton"), button(textButton)},
        {QStringLiteral("outlinedButton"), button(outlinedButton)},
        {QStringLiteral("input"),
         QVariantMap{
             {QStringLiteral("fill"), colorVariant(input.fill)},
             {QStringLiteral("labelStyle"), input.labelStyle.toVariantMap()},
             {QStringLiteral("floatingLabelStyle"), input.floatingLabelStyle.toVariantMap()},
             {QStringLiteral("hintStyle"), input.hintStyle.toVariantMap()},
             {QStringLiteral("errorStyle"), input.errorStyle.toVariantMap()},
             {QStringLiteral("floatingLabelAuto"), input.floatingLabelAuto},
             {QStringLiteral("alignLabelToStart"), input.alignLabelToStart},
             {QStringLiteral("dense"), input.dense},
             {QStringLiteral("paddingHorizontal"), input.paddingHorizontal},
             {QStringLiteral("paddingVertical"), input.paddingVertical},
             {QStringLiteral("prefixIcon"), colorVariant(input.prefixIcon)},
             {QStringLiteral("suffixIcon"), colorVariant(input.suffixIcon)},
             {QStringLiteral("radius"), input.radius},
             {QStringLiteral("outline"), colorVariant(input.outline)},
             {QStringLiteral("focusedOutline"), colorVariant(input.focusedOutline)},
             {QStringLiteral("focusedOutlineWidth"), input.focusedOutlineWidth},
         }},
        {QStringLiteral("bottomNavigation"),
         QVariantMap{
             {QStringLiteral("background"), colorVariant(bottomNavigation.background)},
             {QStringLiteral("surfaceTint"), bottomNavigation.surfaceTint},
             {QStringLiteral("indicator"), bottomNavigation.indicator},
             {QStringLiteral("selectedLabel"), bottomNavigation.selectedLabel.toVariantMap()},
             {QStringLiteral("unselectedLabel"), bottomNavigation.unselectedLabel.toVariantMap()},
             {QStringLiteral("selectedIcon"), colorVariant(bottomNavigation.selectedIcon)},
             {QStringLiteral("unselectedIcon"), colorVariant(bottomNavigation.unselectedIcon)},
         }},
        {QStringLiteral("navigationRail"),
         QVariantMap{
             {QStringLiteral("background"), colorVariant(navigationRail.background)},
             {QStringLiteral("elevation"), navigationRail.elevation},
             {QStringLiteral("indicator"), navigationRail.indicator},
             {QStringLiteral("indicatorColor"), colorVariant(navigationRail.indicatorColor)},
             {QStringLiteral("iconSize"), navigationRail.iconSize},
             {QStringLiteral("selectedIcon"), colorVariant(navigationRail.selectedIcon)},
             {QStringLiteral("unselectedIcon"), colorVariant(navigationRail.unselectedIcon)},
             {QStringLiteral("selectedLabel"), navigationRail.selectedLabel.toVariantMap()},
             {QStringLiteral("unselectedLabel"), navigationRail.unselectedLabel.toVariantMap()},
         }},
        {QStringLiteral("scrollbar"),
         QVariantMap{
             {QStringLiteral("thickness"), scrollbar.thickness},
             {QStringLiteral("radius"), scrollbar.radius},
             {QStringLiteral("thumbHovered"), colorVariant(scrollbar.thumbHovered)},
             {QStringLiteral("thumb"), colorVariant(scrollbar.thumb)},
         }},
        {QStringLiteral("bottomSheet"),
         QVariantMap{
             {QStringLiteral("background"), colorVariant(bottomSheet.background)},
             {QStringLiteral("barrier"), colorVariant(bottomSheet.barrier)},
             {QStringLiteral("maxWidth"), bottomSheet.maxWidth},
             {QStringLiteral("maxHeightFraction"), bottomSheet.maxHeightFraction},
             {QStringLiteral("radius"), bottomSheet.radius},
             {QStringLiteral("dragHandle"), colorVariant(bottomSheet.dragHandle)},
             {QStringLiteral("dragHandleWidth"), bottomSheet.dragHandleWidth},
             {QStringLiteral("dragHandleHeight"), bottomSheet.dragHandleHeight},
             {QStringLiteral("dragHandleMargin"), bottomSheet.dragHandleMargin},
         }},
    };
}

// Turns one token set into a finished theme. The steps build on each other: first the scheme, then
// the text styles, then the components that use both. The brightness must match the token set,
// because it picks the seed tones while the tokens supply the rest.
AppThemeData AppTheme::build(const ZuviThemeExtension &t, Brightness brightness)
{
    AppThemeData theme;
    theme.brightness = brightness;

    // The seed scheme has to come first, since the assignments below overwrite some of its roles
    // with tokens. Roles without an assignment, such as the secondary ones and the surface
    // variants, keep their seed tones.
    ZuviColorScheme scheme = ZuviColorScheme::fromSeed(kSeedColor, brightness);
    scheme.primary = t.brand;
    // White text relies on a dark brand colour. monochrome() replaces this value in dark mode,
    // where its brand is nearly white.
    scheme.onPrimary = kWhite;
    scheme.surface = t.surface;
    scheme.onSurface = t.textPrimary;
    scheme.error = t.danger;
    scheme.onError = kWhite;
    scheme.errorContainer = t.dangerContainer;
    scheme.outline = t.border;
    // Stores a copy, so a later change to the local scheme would not reach the theme. The bottom
    // sheet below still reads the local one.
    theme.colorScheme = scheme;

    theme.canvas = t.canvas;
    theme.textTheme = ZuviTypographyTokens::textTheme(t.textPrimary, t.textSecondary);
    theme.extension = t;
    // A reference into the theme being built, which is why textTheme must be filled before any
    // component style is taken from it.
    const ZuviTextTheme &text = theme.textTheme;

    // Also a reference, so the writes below land directly in the returned theme.
    ZuviComponentDefaults &c = theme.components;
    // These brace lists are positional. Reordering the members of the component structs would
    // shift the values, and neighbouring numbers would swap without a compile error.
    c.divider = {t.border, 1};
    c.appBar = {t.canvas, t.textPrimary, 0, false, text.titleMedium};
    c.card = {t.surface, 0, 0, t.radiusMd, t.border, 1};

    c.dialog.background = t.surface;
    c.dialog.elevation = 0;
    // An alpha of 0.22 is stored as 56 of 255, a much fainter black than the barrier, where 0.52
    // is stored as 133.
    c.dialog.shadow = withAlpha(kBlack, 0.22);
    c.dialog.surfaceTint = false;
    c.dialog.radius = t.radiusLg;
    c.dialog.outline = t.border;
    c.dialog.titleStyle = text.titleMedium.withWeight(700);
    c.dialog.contentStyle = text.bodyMedium;
    c.dialog.actionsInsetLeft = t.spaceLg;
    c.dialog.actionsInsetTop = 0;
    c.dialog.actionsInsetRight = t.spaceLg;
    c.dialog.actionsInsetBottom = t.spaceLg;
    c.dialog.barrier = withAlpha(kBlack, 0.52);
    c.dialog.insetFromEdge = t.spaceXl;
    c.dialog.clip = true;

    c.icon = {24, t.textPrimary};
    c.iconButton = {t.textPrimary, t.controlMinHeight, t.radiusMd, true};
    // One template serves all four buttons, so a change here affects each of them. It has no
    // outline.
    const ZuviComponentDefaults::Button button{t.controlMinHeight, t.radiusMd, text.labelLarge, std::nullopt};
    c.filledButton = button;
    c.raisedButton = button;
    c.textButton = button;
    c.outlinedButton = button;
    // Has to follow the copy above, which would otherwise reset the outline to empty.
    c.outlinedButton.outline = t.border;

    c.input.fill = t.surface;
    c.input.labelStyle = text.labelLarge.withColor(t.textSecondary);
    // Uses the text form of the brand, while focusedOutline below takes the raw token, because a
    // border line is not text.
    c.input.floatingLabelStyle = text.labelLarge.withColor(t.brandText());
    c.input.hintStyle = text.bodyMedium.withColor(t.textMuted);
    c.input.errorStyle = text.bodySmall.withColor(t.dangerText()).withWeight(700);
    c.input.floatingLabelAuto = true;
    c.input.alignLabelToStart = true;
    c.input.dense = false;
    c.input.paddingHorizontal = t.spaceLg;
    c.input.paddingVertical = t.spaceMd;
    c.input.prefixIcon = t.textMuted;
    c.input.suffixIcon = t.textMuted;
    c.input.radius = t.radiusMd;
    c.input.outline = t.border;
    c.input.focusedOutline = t.brand;
    c.input.focusedOutlineWidth = 1.4;

    c.bottomNavigation.background = t.surface;
    c.bottomNavigation.surfaceTint = false;
    c.bottomNavigation.indicator = false;
    // Selected and unselected labels differ in weight, 800 against 700, as well as in colour, so
    // the choice does not rest on colour alone.
    c.bottomNavigation.selectedLabel = text.labelSmall.withColor(t.brandText()).withWeight(800);
    c.bottomNavigation.unselectedLabel = text.labelSmall.withColor(t.textMuted).withWeight(700);
    c.bottomNavigation.selectedIcon = t.brandText();
    c.bottomNavigation.unselectedIcon = t.textMuted;

    c.navigationRail.background = t.surface;
    c.navigationRail.elevation = 0;
    c.navigationRail.indicator = true;
    c.navigationRail.indicatorColor = t.infoContainer;
    c.navigationRail.iconSize = 23;
    // The selected icon sits on the indicator, so infoContainer is passed as the container to
    // check against. Calling readableText() directly, not accentText(), applies the contrast check
    // in light themes too.
    c.navigationRail.selectedIcon = t.readableText(t.brand, t.infoContainer);
    c.navigationRail.unselectedIcon = t.textMuted;
    c.navigationRail.selectedLabel = text.labelLarge.withColor(t.readableText(t.brand, t.infoContainer)).withWeight(800);
    c.navigationRail.unselectedLabel = text.labelLarge.withColor(t.textSecondary).withWeight(600);

    c.scrollbar.thickness = 7;
    c.scrollbar.radius = 999;
    // Both thumb states share one colour and differ only in opacity: 0.62 is stored as 158 when
    // hovered, 0.34 as 87 otherwise.
    c.scrollbar.thumbHovered = withAlpha(t.textMuted, 0.62);
    c.scrollbar.thumb = withAlpha(t.textMuted, 0.34);

    // Equals the surface token, which was written into the scheme earlier. The sheet's width,
    // height, radius and handle sizes are not set here and stay as the struct initialises them.
    c.bottomSheet.background = scheme.surface;
    c.bottomSheet.barrier = withAlpha(kBlack, 0.54);
    // onSurfaceVariant has no token, so the handle takes the seed tone, 30 in light and 80 in
    // dark, at 40 percent opacity.
    c.bottomSheet.dragHandle = withAlpha(scheme.onSurfaceVariant, 0.4);
    return theme;
}

// Builds a new theme on each call; only the tokens behind it are shared. A caller that needs it
// often should hold on to the result.
AppThemeData AppTheme::light()
{
    return build(ZuviThemeExtension::light(), Brightness::light);
}

AppThemeData AppTheme::dark()
{
    return build(ZuviThemeExtension::dark(), Brightness::dark);
}

// Replaces the hues of the base set with near-greys through copyWith(). The success, warning and
// danger colours keep their base values, so status messages stay coloured in monochrome themes.
ZuviThemeExtension AppTheme::monochromeTokens(Brightness brightness)
{
    if (brightness == Brightness::dark) {
        // Designated initialisers must follow the declaration order of the members in
        // ColorOverrides, so a new entry has to go in its proper place. Members left out stay
        // empty and fall back to the base set.
        return ZuviThemeExtension::dark().copyWith({
            .border = 0xFF3B3B36,
            .brand = 0xFFF2F2ED,
            .canvas = 0xFF10100E,
            .info = 0xFFF3F3EF,
            .infoContainer = 0xFF30302C,
            .surface = 0xFF191917,
            .surfaceMuted = 0xFF252522,
            .textMuted = 0xFF91918A,
            .textPrimary = 0xFFF3F3EF,
            .textSecondary = 0xFFB7B7AF,
        });
    }
    return ZuviThemeExtension::light().copyWith({
        .border = 0xFFD2D2CC,
        .brand = 0xFF171715,
        .canvas = 0xFFF4F4F1,
        .info = 0xFF171715,
        .infoContainer = 0xFFE5E5E0,
        .surface = 0xFFFFFFFF,
        .surfaceMuted = 0xFFECECE8,
        .textMuted = 0xFF797973,
        .textPrimary = 0xFF171715,
        .textSecondary = 0xFF60605B,
    });
}

// Runs the normal build on the grey tokens, then adjusts the scheme. The components were filled
// during the build, so edits to colorScheme here do not change them.
AppThemeData AppTheme::monochrome(Brightness brightness)
{
    const ZuviThemeExtension tokens = monochromeTokens(brightness);
    AppThemeData theme = build(tokens, brightness);
    theme.colorScheme.primary = tokens.brand;
    // The dark brand 0xFFF2F2ED is nearly white, so the white set by build() would vanish on it; a
    // near-black takes its place. In light mode the brand is near-black and white stays.
    theme.colorScheme.onPrimary = brightness == Brightness::dark ? 0xFF171715 : kWhite;
    // build() leaves secondary at its seed tone, which carries the seed's hue, so the grey text
    // token replaces it. Other seed roles, such as secondaryContainer, are not touched here.
    theme.colorScheme.secondary = tokens.textSecondary;
    theme.colorScheme.surface = tokens.surface;
    theme.colorScheme.onSurface = tokens.textPrimary;
    return theme;
}

} // namespace velmira
