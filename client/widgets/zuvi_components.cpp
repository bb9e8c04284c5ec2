/*
 * Turns a status name from QML into the colours, icon role and glyph that draw it.
 * ZuviStatus::style looks the name up in kKinds, lets ZuviStatusStyle::of pick the theme's colours
 * and packs them in a map; without a token object it uses the light theme. A kind's name doubles
 * as its icon role.
 */
#include "widgets/zuvi_components.h"

#include "theme/zuvi_icons.h"
#include "theme/zuvi_theme_scope.h"

#include <array>
#include <utility>

namespace velmira {

namespace {

// Both lookups below scan this table, so a kind left out would be named neutral and could not be
// reached by name from QML.
constexpr std::array kKinds{
    std::pair{ZuviStatusKind::success, "success"}, std::pair{ZuviStatusKind::warning, "warning"},
    std::pair{ZuviStatusKind::danger, "danger"},   std::pair{ZuviStatusKind::info, "info"},
    std::pair{ZuviStatusKind::neutral, "neutral"},
};

} // namespace

QString zuviStatusKindName(ZuviStatusKind kind)
{
    for (const auto &[value, name] : kKinds) {
        if (value == kind)
            return QString::fromLatin1(name);
    }
    return QStringLiteral("neutral");
}

// The match is exact and case-sensitive: "danger" finds its kind, "Danger" ends up neutral.
ZuviStatusKind zuviStatusKindFromName(const QString &name)
{
    for (const auto &[value, text] : kKinds) {
        if (name == QLatin1String(text))
            return value;
    }
    return ZuviStatusKind::neutral;
}

ZuviStatusStyle ZuviStatusStyle::of(ZuviStatusKind kind, const ZuviThemeExtension &t)
{
    // The outline keeps the accent; the text and the icon take its readable
    // variant.
    const auto make = [&](QRgb background, QRgb accent, QRgb foreground) {
        return ZuviStatusStyle{background, foreground, withAlpha(accent, 0.24), zuviStatusKindName(kind)};
    };
    switch (kind) {
    case ZuviStatusKind::success:
        return make(t.successContainer, t.success, t.successText());
    case ZuviStatusKind::warning:
        return make(t.warningContainer, t.warning, t.warningText());
    case ZuviStatusKind::danger:
        return make(t.dangerContainer, t.danger, t.dangerText());
    case ZuviStatusKind::info:
        return make(t.infoContainer, t.info, t.infoText());
    case ZuviStatusKind::neutral:
        break;
    }
    // Serves neutral and a value cast from outside the enum. The switch has no default label, so
    // compilers can warn when a new kind is not handled.
    return make(t.surfaceMuted, t.textSecondary, t.textSecondary);
}

QVariantMap ZuviStatus::style(ZuviTokens *tokens, const QString &kind) const
{
    const ZuviThemeExtension &t = tokens ? tokens->value() : ZuviThemeExtension::light();
    const ZuviStatusStyle s = ZuviStatusStyle::of(zuviStatusKindFromName(kind), t);
    return {
        {QStringLiteral("background"), QColor::fromRgba(s.background)},
        {QStringLiteral("foreground"), QColor::fromRgba(s.foreground)},
        {QStringLiteral("outline"), QColor::fromRgba(s.outline)},
        {QStringLiteral("icon"), s.iconRole},
        {QStringLiteral("glyph"), ZuviIcons::glyphFor(s.iconRole)},
    };
}

} // namespace velmira
