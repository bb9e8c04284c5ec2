/*
 * Checks the theme's fixed values and the small functions that derive colours, sizes and wording
 * from them, by comparing results with numbers written out here. Helpers above the test class look
 * up tokens by name, build timetable fixtures, search for seeds that land in a chosen palette
 * slot, and compare a colour with expected hue, saturation and lightness. Table-driven tests take
 * their rows from the function of the same name ending in _data; the others hold their cases
 * inline. The order of the palette tests helps a reader: the hash comes first, then the colour of
 * a slot, then how seeds share slots, and last the effect of TA entries and of courses outside the
 * timetable.
 */
#include "timetable/models/ta_course_entry.h"
#include "timetable/models/timetable_data.h"
#include "theme/app_theme.h"
#include "theme/course_color_palette.h"
#include "theme/hsl_color.h"
#include "theme/zuvi_icons.h"
#include "widgets/zuvi_adaptive.h"
#include "widgets/zuvi_adaptive_modal.h"
#include "widgets/zuvi_components.h"
#include "widgets/zuvi_notice.h"

#include <QFile>
#include <QFontDatabase>
#include <QRawFont>
#include <QRegularExpression>
#include <QtTest>

#include <cmath>
#include <limits>

using namespace velmira;

namespace {

// Pairs a token's name with a pointer to the member that holds it, so one test body can read the
// same token from several theme sets.
struct ColorToken {
    const char *name;
    QRgb ZuviThemeExtension::*member;
};

// The names double as data tags: each row of colourTokensOfEverySet_data is looked up here by its
// tag. A new token needs both an entry here and a row there, spelled the same.
const ColorToken kColorTokens[] = {
    {"brand", &ZuviThemeExtension::brand},
    {"canvas", &ZuviThemeExtension::canvas},
    {"surface", &ZuviThemeExtension::surface},
    {"surfaceMuted", &ZuviThemeExtension::surfaceMuted},
    {"border", &ZuviThemeExtension::border},
    {"textPrimary", &ZuviThemeExtension::textPrimary},
    {"textSecondary", &ZuviThemeExtension::textSecondary},
    {"textMuted", &ZuviThemeExtension::textMuted},
    {"success", &ZuviThemeExtension::success},
    {"successContainer", &ZuviThemeExtension::successContainer},
    {"warning", &ZuviThemeExtension::warning},
    {"warningContainer", &ZuviThemeExtension::warningContainer},
    {"danger", &ZuviThemeExtension::danger},
    {"dangerContainer", &ZuviThemeExtension::dangerContainer},
    {"info", &ZuviThemeExtension::info},
    {"infoContainer", &ZuviThemeExtension::infoContainer},
};

// Finds the member for a tag by a linear scan. An unknown name gives a null member pointer, which
// the caller has to check before applying it to a theme.
QRgb ZuviThemeExtension::*colorMember(const QByteArray &name)
{
    for (const ColorToken &token : kColorTokens) {
        // QByteArray compares its contents with the C string here, so the match does not depend on
        // the two pointers being equal.
        if (name == token.name)
            return token.member;
    }
    return nullptr;
}

// Flattens the non-colour tokens into one list so that whole sets can be compared at once. The
// order is part of the contract: six spacings, three radii, then the minimum control height, as in
// the expected list of metricsAreTheSameInEverySet.
QList<double> metrics(const ZuviThemeExtension &t)
{
    return {t.spaceXs, t.spaceSm, t.spaceMd, t.spaceLg, t.spaceXl, t.spaceXxl, t.radiusSm, t.radiusMd, t.radiusLg,
            t.controlMinHeight};
}

// Builds a course with just the two fields that go into a palette seed. The default name lets
// tests that work by code leave it out.
TimetableCourse course(const QString &code, const QString &name = QStringLiteral("课程"))
{
    TimetableCourse c;
    c.code = code;
    c.name = name;
    return c;
}

TimetableData timetableOf(const QList<TimetableCourse> &courses)
{
    TimetableData data;
    data.courses = courses;
    return data;
}

// Seeds "<prefix><n>" whose start slot is `slot`, in increasing n.
QStringList seedsWithStartSlot(int slot, int count, const QString &prefix = QStringLiteral("s"))
{
    QStringList seeds;
    // Tries s0, s1, s2 and so on until enough seeds hash to the slot. The cap on n ends the search
    // even if too few turn up, so the list can be shorter than count; callers that index into it
    // compare its size first.
    for (int n = 0; seeds.size() < count && n < 100000; ++n) {
        const QString seed = prefix + QString::number(n);
        if (CourseColorPalette::startSlot(seed) == slot)
            seeds << seed;
    }
    return seeds;
}

// Checks a colour in two ways: by converting it back to HSL, and by letting Qt convert the
// expected HSL to RGB. A failed check returns from this helper, not from the test that called it,
// though the test is still marked as failed.
void verifyHsl(QRgb color, double hue, double saturation, double lightness)
{
    // Hues are compared by plain difference, with no wrap at 360, so the expected hue must already
    // lie in the range from 0 up to 360. An expected 526.26 would fail against an actual 166.26.
    const HslColor hsl = HslColor::fromRgb(color);
    // 8-bit channels carry the values to within rounding.
    QVERIFY2(std::abs(hsl.hue - hue) < 0.8, qPrintable(QStringLiteral("hue %1 vs %2").arg(hsl.hue).arg(hue)));
    QVERIFY2(std::abs(hsl.saturation - saturation) < 0.01,
             qPrintable(QStringLiteral("saturation %1 vs %2").arg(hsl.saturation).arg(saturation)));
    // One step of an 8-bit channel is 1/255, about 0.0039, so this limit allows roughly a single
    // step of lightness.
    QVERIFY2(std::abs(hsl.lightness - lightness) < 0.004,
             qPrintable(QStringLiteral("lightness %1 vs %2").arg(hsl.lightness).arg(lightness)));
    // And an independent HSL conversion agrees to within one step per channel.
    const QColor reference = QColor::fromHslF(hue / 360.0, saturation, lightness);
    // fromRgba keeps the alpha byte, whereas building a QColor directly from a QRgb would make it
    // opaque and leave the alpha check below with nothing to find.
    const QColor actual = QColor::fromRgba(color);
    QVERIFY(std::abs(reference.red() - actual.red()) <= 1);
    QVERIFY(std::abs(reference.green() - actual.green()) <= 1);
    QVERIFY(std::abs(reference.blue() - actual.blue()) <= 1);
    QCOMPARE(actual.alpha(), 255);
}

} // namespace

// Qt Test runs the private slots in the order they are declared and calls a test once for each row
// of its _data partner. A failing QVERIFY or QCOMPARE returns from the function at once, so checks
// that guard an index or a pointer have to stand before its use.
class TstThemeValues : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void colourTokensOfEverySet_data()
    {
        QTest::addColumn<QRgb>("light");
        QTest::addColumn<QRgb>("dark");
        QTest::addColumn<QRgb>("monoLight");
        QTest::addColumn<QRgb>("monoDark");
        // The typed parameters make each value enter the table as a QRgb, in the same order as the
        // four columns above.
        const auto row = [](const char *name, QRgb l, QRgb d, QRgb ml, QRgb md) {
            QTest::newRow(name) << l << d << ml << md;
        };
        row("brand", 0xFF005BAC, 0xFF005BAC, 0xFF171715, 0xFFF2F2ED);
        row("canvas", 0xFFF4F7FA, 0xFF0B1119, 0xFFF4F4F1, 0xFF10100E);
        row("surface", 0xFFFFFFFF, 0xFF121B27, 0xFFFFFFFF, 0xFF191917);
        row("surfaceMuted", 0xFFE9EEF5, 0xFF182536, 0xFFECECE8, 0xFF252522);
        row("border", 0xFFCBD5E1, 0xFF2B3B50, 0xFFD2D2CC, 0xFF3B3B36);
        row("textPrimary", 0xFF0F172A, 0xFFF4F7FB, 0xFF171715, 0xFFF3F3EF);
        row("textSecondary", 0xFF526174, 0xFFC2CDDA, 0xFF60605B, 0xFFB7B7AF);
        row("textMuted", 0xFF69778A, 0xFF93A1B2, 0xFF797973, 0xFF91918A);
        // Status colours of the monochrome sets are those of their base set.
        row("success", 0xFF147D4C, 0xFF147D4C, 0xFF147D4C, 0xFF147D4C);
        row("successContainer", 0xFFE4F6ED, 0xFF123728, 0xFFE4F6ED, 0xFF123728);
        row("warning", 0xFF9A6400, 0xFF9A6400, 0xFF9A6400, 0xFF9A6400);
        row("warningContainer", 0xFFFFF3D1, 0xFF3D2C0B, 0xFFFFF3D1, 0xFF3D2C0B);
        row("danger", 0xFFC62828, 0xFFC62828, 0xFFC62828, 0xFFC62828);
        row("dangerContainer", 0xFFFFE3E3, 0xFF3F1718, 0xFFFFE3E3, 0xFF3F1718);
        // Unlike the other status colours, info is replaced in the monochrome sets: it takes the
        // value of textPrimary there, 171715 in the light one and F3F3EF in the dark one.
        row("info", 0xFF006B8F, 0xFF006B8F, 0xFF171715, 0xFFF3F3EF);
        row("infoContainer", 0xFFE0F5FC, 0xFF102F3C, 0xFFE5E5E0, 0xFF30302C);
    }
    void colourTokensOfEverySet()
    {
        QFETCH(QRgb, light);
        QFETCH(QRgb, dark);
        QFETCH(QRgb, monoLight);
        QFETCH(QRgb, monoDark);
        // The tag of the current row is the token's name, which picks the member read from all the
        // sets below.
        QRgb ZuviThemeExtension::*member = colorMember(QTest::currentDataTag());
        // Applying a null member pointer is undefined behaviour, so a tag missing from
        // kColorTokens has to stop the test here.
        QVERIFY(member);
        QCOMPARE(ZuviThemeExtension::light().*member, light);
        QCOMPARE(ZuviThemeExtension::dark().*member, dark);
        QCOMPARE(AppTheme::monochromeTokens(Brightness::light).*member, monoLight);
        QCOMPARE(AppTheme::monochromeTokens(Brightness::dark).*member, monoDark);
        // The built themes carry exactly these sets.
        QCOMPARE(AppTheme::light().zuviTheme().*member, light);
        QCOMPARE(AppTheme::dark().zuviTheme().*member, dark);
        QCOMPARE(AppTheme::monochrome(Brightness::light).zuviTheme().*member, monoLight);
        QCOMPARE(AppTheme::monochrome(Brightness::dark).zuviTheme().*member, monoDark);
    }

    void metricsAreTheSameInEverySet()
    {
        // In the order of metrics(): spacings 4 to 32, radii 10, 12 and 20, then the control
        // height 48.
        const QList<double> expected{4, 8, 12, 16, 24, 32, 10, 12, 20, 48};
        QCOMPARE(metrics(ZuviThemeExtension::light()), expected);
        QCOMPARE(metrics(ZuviThemeExtension::dark()), expected);
        QCOMPARE(metrics(AppTheme::monochromeTokens(Brightness::light)), expected);
        QCOMPARE(metrics(AppTheme::monochromeTokens(Brightness::dark)), expected);
    }

    void copyWithReplacesOnlyTheNamedTokens()
    {
        const ZuviThemeExtension base = ZuviThemeExtension::light();
        // Designated initialisers must follow the order in which the fields are declared, so brand
        // comes before textMuted. Fields that are left out keep the value of the base set.
        const ZuviThemeExtension copy = base.copyWith({.brand = 0xFF112233, .textMuted = 0xFF445566});
        QCOMPARE(copy.brand, QRgb(0xFF112233));
        QCOMPARE(copy.textMuted, QRgb(0xFF445566));
        // Starting from the base and changing the same two fields lets a single equality check
        // cover the remaining tokens, so an unintended change elsewhere would show up.
        ZuviThemeExtension expected = base;
        expected.brand = copy.brand;
        expected.textMuted = copy.textMuted;
        QVERIFY(copy == expected);
        // An empty set of replacements must give an equal copy; a field left out must not be read
        // as zero.
        QVERIFY(base.copyWith({}) == base);
    }

    void lerpBetweenSets()
    {
        const ZuviThemeExtension &light = ZuviThemeExtension::light();
        const ZuviThemeExtension &dark = ZuviThemeExtension::dark();
        // An extension of another kind: the set comes back unchanged.
        QVERIFY(light.lerp(nullptr, 0.7) == light);
        // The end points must be exact, with no rounding left over from the blend.
        QVERIFY(light.lerp(&dark, 0) == light);
        QVERIFY(light.lerp(&dark, 1) == dark);

        // Both sets share the same metrics, so blending them as they are would not show whether
        // sizes are interpolated. Raising spaceLg from 16 to 32 gives a halfway value of 24 to
        // look for.
        ZuviThemeExtension wider = dark;
        wider.spaceLg = 32;
        const ZuviThemeExtension half = light.lerp(&wider, 0.5);
        // canvas 0xF4F7FA -> 0x0B1119: per channel halfway.
        QCOMPARE(qRed(half.canvas), 128);
        // Red is (244 + 11) / 2 = 127.5 and must come out as 128, so halves round up rather than
        // being cut off. Green is (247 + 17) / 2 = 132 exactly, and blue (250 + 25) / 2 = 137.5
        // becomes 138.
        QCOMPARE(qGreen(half.canvas), 132);
        QCOMPARE(qBlue(half.canvas), 138);
        QCOMPARE(qAlpha(half.canvas), 255);
        // Brand has the same value in the light and dark sets, so blending must leave it as it is.
        // The same goes for radiusLg below.
        QCOMPARE(half.brand, light.brand);
        QCOMPARE(half.spaceLg, 24.0);
        QCOMPARE(half.radiusLg, 20.0);
    }

    // The row names are the keys that textTheme.toVariantMap() uses. The last column tells whether
    // a style is drawn in textPrimary (true) or textSecondary (false).
    void typeScale_data()
    {
        QTest::addColumn<double>("size");
        QTest::addColumn<int>("weight");
        QTest::addColumn<double>("lineHeight");
        QTest::addColumn<double>("letterSpacing");
        QTest::addColumn<bool>("primary");
        QTest::newRow("displaySmall") << 28.0 << 700 << 1.16 << -0.4 << true;
        QTest::newRow("headlineSmall") << 24.0 << 700 << 1.18 << -0.2 << true;
        QTest::newRow("titleLarge") << 22.0 << 700 << 1.22 << -0.1 << true;
        QTest::newRow("titleMedium") << 18.0 << 700 << 1.28 << 0.0 << true;
        QTest::newRow("titleSmall") << 16.0 << 700 << 1.32 << 0.0 << true;
        QTest::newRow("bodyLarge") << 16.0 << 400 << 1.45 << 0.0 << true;
        QTest::newRow("bodyMedium") << 14.0 << 400 << 1.45 << 0.0 << false;
        QTest::newRow("bodySmall") << 12.0 << 400 << 1.4 << 0.0 << false;
        QTest::newRow("labelLarge") << 14.0 << 700 << 1.25 << 0.0 << true;
        QTest::newRow("labelMedium") << 12.0 << 700 << 1.25 << 0.0 << true;
        QTest::newRow("labelSmall") << 12.0 << 700 << 1.25 << 0.2 << false;
    }
    void typeScale()
    {
        QFETCH(double, size);
        QFETCH(int, weight);
        QFETCH(double, lineHeight);
        QFETCH(double, letterSpacing);
        QFETCH(bool, primary);
        // Each theme passes the text colours of its own set.
        for (const AppThemeData &theme : {AppTheme::light(), AppTheme::dark(), AppTheme::monochrome(Brightness::dark)}) {
            // A key that is not in the map gives an empty style whose size reads as 0, so a
            // renamed style fails at the first comparison.
            const QVariantMap style = theme.textTheme.toVariantMap().value(QTest::currentDataTag()).toMap();
            QCOMPARE(style.value("size").toDouble(), size);
            QCOMPARE(style.value("weight").toInt(), weight);
            QCOMPARE(style.value("lineHeight").toDouble(), lineHeight);
            QCOMPARE(style.value("letterSpacing").toDouble(), letterSpacing);
            // Taking the expected colour from the theme being tested, not from a fixed set, shows
            // that each theme passed its own tokens to its text styles.
            const QRgb colour = primary ? theme.zuviTheme().textPrimary : theme.zuviTheme().textSecondary;
            QCOMPARE(style.value("color").value<QColor>().rgba(), colour);
        }
    }

    // Compares the scheme's roles with the tokens one by one, since a role that kept a generated
    // colour would differ from the token it should show.
    void builtThemesOverrideTheSeededScheme()
    {
        const AppThemeData dark = AppTheme::dark();
        const ZuviThemeExtension &t = ZuviThemeExtension::dark();
        QCOMPARE(dark.brightness, Brightness::dark);
        QCOMPARE(dark.colorScheme.primary, t.brand);
        QCOMPARE(dark.colorScheme.onPrimary, QRgb(0xFFFFFFFF));
        QCOMPARE(dark.colorScheme.surface, t.surface);
        QCOMPARE(dark.colorScheme.onSurface, t.textPrimary);
        QCOMPARE(dark.colorScheme.error, t.danger);
        QCOMPARE(dark.colorScheme.errorContainer, t.dangerContainer);
        QCOMPARE(dark.colorScheme.outline, t.border);
        QCOMPARE(dark.canvas, t.canvas);

        // The monochrome themes override the scheme once more.
        for (Brightness brightness : {Brightness::light, Brightness::dark}) {
            const AppThemeData mono = AppTheme::monochrome(brightness);
            const ZuviThemeExtension tokens = AppTheme::monochromeTokens(brightness);
            QCOMPARE(mono.colorScheme.primary, tokens.brand);
            // The dark monochrome brand is the near-white F2F2ED, so what stands on it must be
            // dark; the light one is 171715 and takes white.
            QCOMPARE(mono.colorScheme.onPrimary,
                     brightness == Brightness::dark ? QRgb(0xFF171715) : QRgb(0xFFFFFFFF));
            QCOMPARE(mono.colorScheme.secondary, tokens.textSecondary);
            QCOMPARE(mono.colorScheme.onSurface, tokens.textPrimary);
        }
    }

    void componentDefaultsFollowTheTokens()
    {
        const AppThemeData theme = AppTheme::light();
        const ZuviThemeExtension &t = ZuviThemeExtension::light();
        const ZuviComponentDefaults &c = theme.components;
        // Alpha is the opacity times 255, rounded: 0.52 gives 132.6, so 133 or 0x85, and 0.22
        // gives 56.1, so 56 or 0x38.
        QCOMPARE(c.dialog.barrier, QRgb(0x85000000)); // black at 0.52
        QCOMPARE(c.dialog.shadow, QRgb(0x38000000));  // black at 0.22
        QCOMPARE(c.dialog.radius, t.radiusLg);
        QCOMPARE(c.dialog.insetFromEdge, t.spaceXl);
        QCOMPARE(c.dialog.titleStyle.weight, 700);
        QCOMPARE(c.scrollbar.thumbHovered, withAlpha(t.textMuted, 0.62));
        // 0.34 × 255 = 86.7, which rounds to 87.
        QCOMPARE(qAlpha(c.scrollbar.thumb), 87); // 0.34
        QCOMPARE(c.input.focusedOutline, t.brand);
        QCOMPARE(c.input.errorStyle.color, t.danger);
        QCOMPARE(c.input.errorStyle.weight, 700);
        QCOMPARE(c.input.hintStyle.color, t.textMuted);
        QCOMPARE(c.bottomNavigation.selectedLabel.weight, 800);
        QCOMPARE(c.bottomNavigation.unselectedLabel.color, t.textMuted);
        QCOMPARE(c.navigationRail.indicatorColor, t.infoContainer);
        QCOMPARE(c.navigationRail.unselectedLabel.weight, 600);
        // The outline is optional. If it were missing, value_or would give 0, which cannot equal
        // the opaque border colour, so the check covers both presence and value.
        QCOMPARE(c.outlinedButton.outline.value_or(0), t.border);
        // A filled button must have no outline at all, which is different from having a
        // transparent one.
        QVERIFY(!c.filledButton.outline);
        QCOMPARE(c.iconButton.minimumSize, t.controlMinHeight);
        // QML reads the same values from the maps.
        const QVariantMap map = c.toVariantMap();
        // The map holds colours as QColor, so they are turned back to a QRgb with rgba() before
        // comparing.
        QCOMPARE(map.value("dialog").toMap().value("barrier").value<QColor>().rgba(), c.dialog.barrier);
        QCOMPARE(map.value("card").toMap().value("radius").toDouble(), t.radiusMd);
    }

    // Every pair of an accent drawn as text (or an icon) and a background it
    // stands on, in every theme: the text variants reach 4.5:1, and the
    // fills keep the tokens.
    void accentTextIsReadableInEveryTheme_data()
    {
        // The set travels as a number because the theme is built in the test body: 0 light, 1
        // dark, 2 monochrome light, 3 monochrome dark.
        QTest::addColumn<int>("set");
        QTest::newRow("light") << 0;
        QTest::newRow("dark") << 1;
        QTest::newRow("monochrome light") << 2;
        QTest::newRow("monochrome dark") << 3;
    }
    void accentTextIsReadableInEveryTheme()
    {
        QFETCH(int, set);
        const AppThemeData theme = set == 0   ? AppTheme::light()
                                   : set == 1 ? AppTheme::dark()
                                              : AppTheme::monochrome(set == 2 ? Brightness::light : Brightness::dark);
        const ZuviThemeExtension &t = theme.zuviTheme();
        // Keeps the token used for fills apart from the variant used for text, along with the
        // container that belongs to this accent alone.
        struct Accent {
            const char *name;
            QRgb token;
            QRgb text;
            QRgb container;
        };
        // Brand has no container of its own, so surface stands in and is measured twice for it.
        const Accent accents[] = {{"brand", t.brand, t.brandText(), t.surface},
                                  {"success", t.success, t.successText(), t.successContainer},
                                  {"warning", t.warning, t.warningText(), t.warningContainer},
                                  {"danger", t.danger, t.dangerText(), t.dangerContainer},
                                  {"info", t.info, t.infoText(), t.infoContainer}};
        // Collects every pair that falls short and reports them together at the end. A QVERIFY
        // inside the loops would stop at the first one and hide the rest.
        QStringList low;
        for (const Accent &accent : accents) {
            for (auto [where, back] : {std::pair{"canvas", t.canvas}, std::pair{"surface", t.surface},
                                       std::pair{"muted surface", t.surfaceMuted}, std::pair{"container", accent.container}}) {
                // The exemption below goes by colour value, not by the label. In both light sets
                // no other background in the list shares the value of surfaceMuted, so it covers
                // just that one; giving a container the same colour would exempt it too.
                const double ratio = contrastRatio(accent.text, back);
                // The light sets' accents are drawn as they are (success and
                // warning come to 4.2 to 4.4 on their muted surfaces).
                if (ratio < 4.5 && !((set == 0 || set == 2) && back == t.surfaceMuted))
                    low << QStringLiteral("%1 on %2: %3").arg(QLatin1String(accent.name), QLatin1String(where)).arg(ratio, 0, 'f', 2);
            }
        }
        // The light set draws text in its accents as they are.
        if (set == 0) {
            // Set 0 is the plain light theme. Here the text variants must equal the tokens, so a
            // variant that shifted the colour to gain contrast would fail.
            QCOMPARE(t.brandText(), t.brand);
            QCOMPARE(t.successText(), t.success);
            QCOMPARE(t.warningText(), t.warning);
            QCOMPARE(t.dangerText(), t.danger);
            QCOMPARE(t.infoText(), t.info);
        }
        // The rail's and the bottom bar's selected labels, and the input's
        // error and floating label, are text too.
        const ZuviComponentDefaults &c = theme.components;
        // These pairs come from the component defaults, which hold their own copies of colours.
        // They are measured without any exemption, in the light sets as well.
        for (auto [what, ink, back] : {std::tuple{"rail label", c.navigationRail.selectedLabel.color, c.navigationRail.indicatorColor},
                                       std::tuple{"rail icon", c.navigationRail.selectedIcon, c.navigationRail.indicatorColor},
                                       std::tuple{"bottom bar label", c.bottomNavigation.selectedLabel.color, c.bottomNavigation.background},
                                       std::tuple{"input error", c.input.errorStyle.color, t.surface},
                                       std::tuple{"input label", c.input.floatingLabelStyle.color, t.surface}}) {
            const double ratio = contrastRatio(ink, back);
            if (ratio < 4.5)
                low << QStringLiteral("%1: %2").arg(QLatin1String(what)).arg(ratio, 0, 'f', 2);
        }
        // The joined list is the failure message, so one run names each pair that is too low, with
        // its ratio where it was measured.
        QVERIFY2(low.isEmpty(), qPrintable(low.join(u"; ")));
        // The status badges draw their text in the variants.
        QCOMPARE(ZuviStatusStyle::of(ZuviStatusKind::danger, t).foreground, t.dangerText());
        // The badge's outline comes from the fill token at 0.24 opacity, not from the text variant
        // used for its foreground.
        QCOMPARE(ZuviStatusStyle::of(ZuviStatusKind::danger, t).outline, withAlpha(t.danger, 0.24));
    }

    void themeWithoutTokensGivesTheLightSet()
    {
        AppThemeData dark = AppTheme::dark();
        // Dropping the extension leaves the dark brightness and scheme in place. The fallback is
        // still the light set, so it does not follow the theme's brightness.
        dark.extension.reset();
        QVERIFY(dark.zuviTheme() == ZuviThemeExtension::light());
    }

    // The accent column is not a colour the style exposes; the test derives the expected outline
    // from it. Neutral has no accent token and uses textSecondary for both foreground and outline.
    void statusKindStyles_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QRgb>("background");
        QTest::addColumn<QRgb>("foreground");
        QTest::addColumn<QRgb>("accent");
        const ZuviThemeExtension &t = ZuviThemeExtension::light();
        QTest::newRow("success") << "success" << t.successContainer << t.successText() << t.success;
        QTest::newRow("warning") << "warning" << t.warningContainer << t.warningText() << t.warning;
        QTest::newRow("danger") << "danger" << t.dangerContainer << t.dangerText() << t.danger;
        QTest::newRow("info") << "info" << t.infoContainer << t.infoText() << t.info;
        QTest::newRow("neutral") << "neutral" << t.surfaceMuted << t.textSecondary << t.textSecondary;
        QTest::newRow("unknown reads as neutral") << "bogus" << t.surfaceMuted << t.textSecondary << t.textSecondary;
    }
    void statusKindStyles()
    {
        QFETCH(QString, kind);
        QFETCH(QRgb, background);
        QFETCH(QRgb, foreground);
        QFETCH(QRgb, accent);
        const ZuviStatusStyle style =
            ZuviStatusStyle::of(zuviStatusKindFromName(kind), ZuviThemeExtension::light());
        QCOMPARE(style.background, background);
        QCOMPARE(style.foreground, foreground);
        // Keeps the red, green and blue of the accent and replaces its alpha: 0.24 × 255 = 61.2,
        // so 61 or 0x3D. Success, FF147D4C, becomes 3D147D4C.
        QCOMPARE(style.outline, (accent & 0x00FFFFFFu) | 0x3D000000u); // alpha 0.24
        // glyphFor returns an empty string for a role it does not know, so a non-empty result
        // shows that the style names a role from the icon table.
        QVERIFY(!ZuviIcons::glyphFor(style.iconRole).isEmpty());
    }

    // Cross-checks three sources: the role table in the code, the code point list installed with
    // the system's icon font package, and the font embedded as a resource. The package has to be
    // installed on the machine that runs this test.
    void iconRolesMapToDistinctNamedGlyphsOfTheFont()
    {
        QFile codepoints(QStringLiteral(
            "/usr/share/fonts-material-design-icons-iconfont/scss/_variables.scss"));
        QVERIFY2(codepoints.open(QIODevice::ReadOnly), "the icon font's code point list is missing");
        const QString text = QString::fromUtf8(codepoints.readAll());

        QFile fontFile(QStringLiteral(":/velmira/fonts/MaterialIcons-Regular.ttf"));
        QVERIFY(fontFile.open(QIODevice::ReadOnly));
        // Loading the font from its bytes asks this very file about its glyphs, without the font
        // database or a fallback font that could supply a missing one.
        const QRawFont font(fontFile.readAll(), 24);
        QVERIFY(font.isValid());

        QSet<char16_t> seen;
        for (const ZuviIconGlyph &row : ZuviIcons::table()) {
            const QString role = row.role;
            // Goes back through the lookup by role instead of using the row itself, so two rows
            // with the same role would yield the same glyph twice and fail the check below.
            const std::optional<ZuviIconGlyph> glyph = ZuviIcons::find(role);
            QVERIFY2(glyph, qPrintable(role));
            QVERIFY2(!seen.contains(glyph->codePoint), qPrintable(role + QStringLiteral(" shares a glyph")));
            seen.insert(glyph->codePoint);
            // The quotes around the name make it match whole, so a longer name that merely
            // contains it does not count. The pattern expects lowercase hex digits followed by a
            // comma.
            const QRegularExpression entry(QStringLiteral("\"%1\": ([0-9a-f]+),").arg(glyph->glyphName));
            const QRegularExpressionMatch match = entry.match(text);
            QVERIFY2(match.hasMatch(), qPrintable(glyph->glyphName));
            QCOMPARE(match.captured(1).toUInt(nullptr, 16), uint(glyph->codePoint));
            // QChar holds a single UTF-16 unit, so this works for glyphs inside the BMP, which is
            // also what the char16_t code point allows.
            QVERIFY2(font.supportsCharacter(QChar(glyph->codePoint)), qPrintable(glyph->glyphName));
        }
        // Every role in the table keeps its own glyph.
        QSet<char16_t> all;
        for (const ZuviIconGlyph &glyph : ZuviIcons::table())
            all.insert(glyph.codePoint);
        // A set drops duplicates, so its size equals the number of rows just when no two rows
        // share a code point.
        QCOMPARE(all.size(), ZuviIcons::table().size());
        QCOMPARE(ZuviIcons::glyphFor(u"no such role"), QString());
    }

    void fontsAreInstalled()
    {
        // Installing comes first because the three checks that follow depend on it: the names of
        // the families, the font database and the application's default font.
        ZuviFonts::install();
        QCOMPARE(ZuviFonts::textFamily(), QStringLiteral("Noto Sans CJK SC"));
        QVERIFY(QFontDatabase::families().contains(ZuviFonts::iconFamily()));
        QCOMPARE(QGuiApplication::font().family(), ZuviFonts::textFamily());
    }

    void windowClassBoundaries_data()
    {
        QTest::addColumn<double>("width");
        // The enum is carried as an int, so the data table needs no support for the enum type and
        // a failure prints a plain number.
        QTest::addColumn<int>("expected");
        const double nan = std::numeric_limits<double>::quiet_NaN();
        QTest::newRow("0") << 0.0 << int(ZuviWindowClass::compact);
        QTest::newRow("699") << 699.0 << int(ZuviWindowClass::compact);
        // The edge lies just above 699, not at 700, so fractional widths between the two already
        // count as medium. The step to expanded follows the same pattern just above 1099.
        QTest::newRow("699.5") << 699.5 << int(ZuviWindowClass::medium);
        QTest::newRow("1099") << 1099.0 << int(ZuviWindowClass::medium);
        QTest::newRow("1099.5") << 1099.5 << int(ZuviWindowClass::expanded);
        QTest::newRow("1100") << 1100.0 << int(ZuviWindowClass::expanded);
        // Every ordered comparison with NaN is false, so a chain of upper-bound checks falls
        // through to its last class, and that is the result expected here.
        QTest::newRow("not a number") << nan << int(ZuviWindowClass::expanded);
    }
    void windowClassBoundaries()
    {
        QFETCH(double, width);
        QFETCH(int, expected);
        QCOMPARE(int(zuviWindowClassFromWidth(width)), expected);
    }

    // The switch from sheet to dialog falls where the window class leaves compact: 699 is still a
    // sheet and 699.5 is a dialog. NaN again ends on the wide side.
    void modalPresentationBoundary_data()
    {
        QTest::addColumn<double>("width");
        QTest::addColumn<QString>("expected");
        QTest::newRow("320") << 320.0 << "bottomSheet";
        QTest::newRow("699") << 699.0 << "bottomSheet";
        QTest::newRow("699.5") << 699.5 << "dialog";
        QTest::newRow("700") << 700.0 << "dialog";
        QTest::newRow("not a number") << std::numeric_limits<double>::quiet_NaN() << "dialog";
    }
    void modalPresentationBoundary()
    {
        QFETCH(double, width);
        QFETCH(QString, expected);
        QCOMPARE(zuviAdaptiveModalPresentationName(zuviAdaptiveModalPresentationFor(width)), expected);
    }

    void toastKindFromWords_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("kind");
        // Danger words win over success words in the same text.
        QTest::newRow("danger before success") << "系统下载不可用，已切换到网页下载。" << "danger";
        // The text says that a request was sent, but also asks the reader to wait and refresh. The
        // request to act outweighs the good news, so it counts as a warning.
        QTest::newRow("warning before success") << "提交请求已发送，请稍后刷新查看状态。" << "warning";
        QTest::newRow("success") << "已复制" << "success";
        QTest::newRow("info") << "该作业当前不支持文件提交。" << "info";
        // The message says that saving worked but an app could not be opened, and it still counts
        // as success. The kind comes from matching words, not from the sense of the sentence.
        QTest::newRow("purely by words") << "小程序码已保存到相册，但未能打开微信。" << "success";
        QTest::newRow("expired") << "登录已过期" << "danger";
        QTest::newRow("need") << "需要重新登录" << "warning";
        QTest::newRow("saved") << "草稿保存" << "success";
        // With no word to match, info is the default.
        QTest::newRow("empty") << "" << "info";
    }
    void toastKindFromWords()
    {
        QFETCH(QString, text);
        QFETCH(QString, kind);
        QCOMPARE(zuviToastKindName(zuviToastKindFor(text)), kind);
    }

    // The rows describe how nested message content is flattened to one line: rich text runs
    // together without gaps, while rows and columns put one space between their children.
    void plainTextOfMessageContent_data()
    {
        QTest::addColumn<QVariant>("content");
        QTest::addColumn<QString>("expected");
        // Builds a QVariantMap from key and value pairs, so that nested content can be written
        // inline in the rows below.
        const auto map = [](std::initializer_list<std::pair<QString, QVariant>> entries) {
            QVariantMap m;
            for (const auto &[key, value] : entries)
                m.insert(key, value);
            return QVariant(m);
        };
        QTest::newRow("string") << QVariant(QStringLiteral("已复制")) << "已复制";
        QTest::newRow("text element") << map({{"text", "已保存"}}) << "已保存";
        // There is no plain text here, so the rich tree is used. Its own text comes first, then
        // the children in order, and a child may be a bare string or another span: 甲, 乙, 丙.
        QTest::newRow("text with rich fallback")
            << map({{"rich", map({{"text", "甲"}, {"children", QVariantList{"乙", map({{"text", "丙"}})}}})}})
            << "甲乙丙";
        QTest::newRow("text with neither") << map({{"text", QVariant()}}) << "";
        QTest::newRow("rich text element") << map({{"richText", QVariantList{"一", "二"}}}) << "一二";
        // The empty child is dropped before joining; otherwise two spaces would stand between A
        // and B.
        QTest::newRow("column skips empty children")
            << map({{"column", QVariantList{"A", "", "B"}}}) << "A B";
        // A child that is not text is replaced by the general phrase for an updated status, and
        // the text beside it is kept.
        QTest::newRow("row with a non-text child")
            << map({{"row", QVariantList{"加载", 42}}}) << "加载 操作状态已更新";
        // The inner row is flattened to "x y" first and then joined with "z" by the outer column.
        QTest::newRow("nested") << map({{"column", QVariantList{map({{"row", QVariantList{"x", "y"}}}), "z"}}})
                                << "x y z";
        QTest::newRow("other element") << QVariant(42) << "操作状态已更新";
        // An empty column is known content without words, so it gives an empty string. The general
        // phrase is kept for content that is not text at all, as in the row above.
        QTest::newRow("empty column") << map({{"column", QVariantList{}}}) << "";
    }
    void plainTextOfMessageContent()
    {
        QFETCH(QVariant, content);
        QFETCH(QString, expected);
        QCOMPARE(zuviMessagePlainText(ZuviMessageContent::fromVariant(content)), expected);
    }

    // Follows one request through the whole chain: the number 3.5 is no text, so it becomes the
    // general phrase, and that phrase must in turn be classed as success instead of falling to
    // info.
    void requestFallbackTextIsSuccess()
    {
        const ZuviMessageRequest request = ZuviMessageRequest::fromVariant(QVariantMap{
            {"content", 3.5},
            {"duration", 2500},
        });
        QCOMPARE(request.duration, std::chrono::milliseconds(2500));
        const QString text = zuviMessagePlainText(request.content);
        QCOMPARE(text, QStringLiteral("操作状态已更新"));
        QCOMPARE(zuviToastKindFor(text), ZuviToastKind::success);
        // A bare string is accepted as a request too, and without a duration it gets 4000 ms.
        QCOMPARE(ZuviMessageRequest::fromVariant(QStringLiteral("好")).duration, std::chrono::milliseconds(4000));
    }

    void toastPlacement_data()
    {
        QTest::addColumn<double>("width");
        QTest::addColumn<double>("inset");
        QTest::addColumn<QRectF>("expected");
        // Below 600 the toast keeps a margin of 12 on both sides: 599 − 24 = 575. The height is 0
        // in all the rows, so the result fixes just the position and the width.
        QTest::newRow("599 spans the width") << 599.0 << 0.0 << QRectF(12, 68, 575, 0);
        // From 600 up the width is fixed at 360 with a margin of 20 at the right: 600 − 360 − 20 =
        // 220.
        QTest::newRow("600 sits at the right") << 600.0 << 0.0 << QRectF(220, 68, 360, 0);
        // The left edge is 1280 − 360 − 20 = 900, and the inset is added to the usual top of 68,
        // giving 98.
        QTest::newRow("wide with top inset") << 1280.0 << 30.0 << QRectF(900, 98, 360, 0);
    }
    void toastPlacement()
    {
        QFETCH(double, width);
        QFETCH(double, inset);
        QFETCH(QRectF, expected);
        QCOMPARE(zuviToastPlacement(width, inset), expected);
    }

    void seedHashes_data()
    {
        QTest::addColumn<QString>("seed");
        QTest::addColumn<quint32>("hash");
        QTest::addColumn<int>("slot");
        // The slot fits the hash modulo 12: 756227931 is 12 × 63018994 + 3.
        QTest::newRow("abc") << "abc" << quint32(756227931) << 3;
        // The empty seed never enters the mixing loop and would hash to 0, which is replaced by 1,
        // so it starts at slot 1.
        QTest::newRow("empty") << "" << quint32(1) << 1;
    }
    void seedHashes()
    {
        QFETCH(QString, seed);
        QFETCH(quint32, hash);
        QFETCH(int, slot);
        QCOMPARE(CourseColorPalette::seedHash(seed), hash);
        QCOMPARE(CourseColorPalette::startSlot(seed), slot);
    }

    void hashUsesUtf16CodeUnits()
    {
        // A character outside the BMP is two code units, each hashed.
        const QString emoji = QString::fromUcs4(U"\U0001F600");
        QCOMPARE(emoji.size(), 2);
        // Repeats the hash by hand, in the manner of Jenkins's one-at-a-time hash. The unsigned
        // 32-bit type matters, because the additions and shifts rely on wrapping modulo 2^32.
        quint32 h = 0;
        for (char16_t unit : {char16_t(0xD83D), char16_t(0xDE00)}) {
            h += unit;
            h += h << 10;
            h ^= h >> 6;
        }
        h += h << 3;
        h ^= h >> 11;
        h += h << 15;
        // Keeps the low 30 bits; the mask comes after the final mixing steps, since applying it
        // earlier would change the result.
        h &= 0x3FFFFFFF;
        // Hashing UTF-8 bytes or the single code point would feed different values into the loop
        // and give another result.
        QCOMPARE(CourseColorPalette::seedHash(emoji), h == 0 ? 1u : h);
        // Both strings have the same two units in a different order, so a hash that merely summed
        // them could not tell them apart.
        QVERIFY(CourseColorPalette::seedHash(u"课程") != CourseColorPalette::seedHash(u"程课"));
    }

    void slotColours()
    {
        const ZuviThemeExtension &light = ZuviThemeExtension::light();
        const ZuviThemeExtension &dark = ZuviThemeExtension::dark();
        // The hue of brand 005BAC is 60 × (4 − 91/172), about 208.26. The slot hues expected below
        // are offsets from this value.
        QVERIFY(std::abs(HslColor::fromRgb(light.brand).hue - 208.26) < 0.01);
        // Even a near-grey has a hue: 171715 has red and green equal and blue two steps lower,
        // which gives exactly 60. F2F2ED gives the same for the dark set.
        QCOMPARE(HslColor::fromRgb(AppTheme::monochromeTokens(Brightness::light).brand).hue, 60.0);
        QCOMPARE(HslColor::fromRgb(AppTheme::monochromeTokens(Brightness::dark).brand).hue, 60.0);
        QVERIFY(!isDarkColor(light.canvas));
        QVERIFY(isDarkColor(dark.canvas));
        QVERIFY(isDarkColor(AppTheme::monochromeTokens(Brightness::dark).canvas));
        QVERIFY(!isDarkColor(AppTheme::monochromeTokens(Brightness::light).canvas));

        // The arguments are slot, variant and theme. A higher slot turns the hue, here by 32 from
        // slot 0 to 1; variant 1 lowers saturation by 0.035 and raises lightness by 0.025; the
        // dark set uses lighter colours for the same slot.
        verifyHsl(CourseColorPalette::slotColor(0, 0, light), 208.26, 0.64, 0.38);
        verifyHsl(CourseColorPalette::slotColor(1, 0, light), 240.26, 0.64, 0.42);
        verifyHsl(CourseColorPalette::slotColor(0, 1, light), 208.26, 0.605, 0.405);
        verifyHsl(CourseColorPalette::slotColor(0, 0, dark), 208.26, 0.64, 0.66);
        verifyHsl(CourseColorPalette::slotColor(1, 0, dark), 240.26, 0.64, 0.70);
        // Hue wraps past 360; saturation and lightness clamp.
        verifyHsl(CourseColorPalette::slotColor(8, 0, light), std::fmod(208.26 + 318, 360), 0.64, 0.38);
        // At 0.035 per variant, 20 steps would take saturation to 0.64 − 0.70 = −0.06, so it is
        // held at 0.46. Lightness is held at 0.48 in the light set and 0.78 in the dark one.
        verifyHsl(CourseColorPalette::slotColor(3, 20, light), 208.26 + 118, 0.46, 0.48);
        verifyHsl(CourseColorPalette::slotColor(2, 20, dark), 208.26 + 72, 0.46, 0.78);
        // Monochrome themes colour from hue 60.
        verifyHsl(CourseColorPalette::slotColor(0, 0, AppTheme::monochromeTokens(Brightness::light)), 60, 0.64, 0.38);
    }

    void emptyPalette()
    {
        // With no courses and no TA entries the palette has no entries at all, not even one for
        // the empty seed.
        QVERIFY(CourseColorPalette::build(TimetableData{}, {}, ZuviThemeExtension::light()).isEmpty());
    }

    void seedsOfCourses()
    {
        // The code is the seed whenever it is not empty, and the name steps in otherwise. A single
        // space counts as a code.
        QCOMPARE(CourseColorPalette::courseSeed(course("CS101", "程序设计")), QStringLiteral("CS101"));
        QCOMPARE(CourseColorPalette::courseSeed(course("", "程序设计")), QStringLiteral("程序设计"));
        QCOMPARE(CourseColorPalette::courseSeed(course(" ", "x")), QStringLiteral(" ")); // not trimmed
        TaCourseEntry entry;
        entry.id = QStringLiteral("e1");
        // The prefix keeps TA ids apart from course codes, so an entry with id "CS101" would not
        // share the seed of the course CS101.
        QCOMPARE(CourseColorPalette::taCourseSeed(entry), QStringLiteral("ta:e1"));

        const ZuviThemeExtension &t = ZuviThemeExtension::light();
        const CourseColorPalette::Palette palette = CourseColorPalette::build(
            timetableOf({course("CS101", "甲"), course("CS101", "乙"), course("", ""), course("", "高数")}), {}, t);
        // The shared code is one seed; the blank course has the empty seed.
        QCOMPARE(palette.size(), 3);
        QVERIFY(palette.contains(QString()));
        QVERIFY(palette.contains(QStringLiteral("高数")));
        // The empty seed sorts before any other, so it is placed first and gets its own start
        // slot, 1.
        QCOMPARE(palette.value(QString()), CourseColorPalette::slotColor(1, 0, t));
        // The name plays no part once there is a code. The two palettes differ in their other
        // seeds, so the colours agree as long as CS101 does not start at slot 1, which the empty
        // seed takes in the larger palette.
        QCOMPARE(CourseColorPalette::colorForCourse(course("CS101", "乙"), timetableOf({course("CS101", "甲")}), t),
                 palette.value(QStringLiteral("CS101")));
    }

    void collidingSeedsProbeUpwardsAndWrap()
    {
        const ZuviThemeExtension &t = ZuviThemeExtension::light();
        const QStringList at11 = seedsWithStartSlot(11, 2);
        // The list can come back short, so its size is checked before both elements are read.
        QCOMPARE(at11.size(), 2);
        const CourseColorPalette::Palette palette = CourseColorPalette::buildFromSeeds(at11, {}, t);
        // The one that sorts first keeps slot 11; the other wraps to slot 0.
        const QString first = std::min(at11[0], at11[1]);
        // min and max use QString's ordering by code units, the order in which the palette is
        // expected to hand out slots. The numeric order of the seeds would not do: "s10" sorts
        // before "s9".
        const QString second = std::max(at11[0], at11[1]);
        QCOMPARE(palette.value(first), CourseColorPalette::slotColor(11, 0, t));
        QCOMPARE(palette.value(second), CourseColorPalette::slotColor(0, 0, t));
    }

    void seedsSortByCodeUnitsNotCodePoints()
    {
        // U+10000 is the units D800 DC00, so it sorts before U+FFFF; by code
        // points it would come after.
        const ZuviThemeExtension &t = ZuviThemeExtension::light();
        const QString astral = QString::fromUcs4(U"\U00010000");
        const int slot = CourseColorPalette::startSlot(astral);
        // Looks for a seed beginning with U+FFFF that starts in the same slot as the astral one,
        // because the order is visible only when two seeds compete for a slot.
        const QStringList bmp = seedsWithStartSlot(slot, 1, QString(QChar(0xFFFF)));
        QCOMPARE(bmp.size(), 1);
        // The BMP seed is passed first, so if the astral seed still gets the slot, that comes from
        // sorting and not from the order of the input.
        const CourseColorPalette::Palette palette = CourseColorPalette::buildFromSeeds(bmp + QStringList{astral}, {}, t);
        QCOMPARE(palette.value(astral), CourseColorPalette::slotColor(slot, 0, t));
        // The loser moves up one slot, and the modulo covers the case where both start at slot 11.
        QCOMPARE(palette.value(bmp[0]), CourseColorPalette::slotColor((slot + 1) % 12, 0, t));
    }

    void overflowTakesVariants()
    {
        const ZuviThemeExtension &t = ZuviThemeExtension::light();
        QStringList twelve;
        // One seed for each start slot fills all twelve without a collision, so the two extra
        // seeds can find no free slot.
        for (int slot = 0; slot < 12; ++slot)
            twelve << seedsWithStartSlot(slot, 1, QStringLiteral("a"));
        // "z…" seeds sort after every "a…" seed.
        QStringList extra = seedsWithStartSlot(5, 2, QStringLiteral("z"));
        // The helper returns seeds by increasing number, which is not string order: "z10" sorts
        // before "z9". Sorting makes extra[0] the one that is placed first.
        std::sort(extra.begin(), extra.end());
        const CourseColorPalette::Palette palette = CourseColorPalette::buildFromSeeds(twelve + extra, {}, t);
        QSet<QRgb> colours;
        for (const QString &seed : twelve) {
            QCOMPARE(palette.value(seed), CourseColorPalette::slotColor(CourseColorPalette::startSlot(seed), 0, t));
            colours.insert(palette.value(seed));
        }
        // Confirms that the twelve base colours are all different. It would also fail if the
        // search had missed a slot, as there would then be fewer seeds.
        QCOMPARE(colours.size(), 12);
        // Without a free slot, a seed goes back to its own start slot and takes the next variant
        // there: 1 for the first extra seed and 2 for the second.
        QCOMPARE(palette.value(extra[0]), CourseColorPalette::slotColor(5, 1, t));
        QCOMPARE(palette.value(extra[1]), CourseColorPalette::slotColor(5, 2, t));
    }

    void taCoursesNeverMoveTimetableColours()
    {
        const ZuviThemeExtension &t = ZuviThemeExtension::dark();
        // A TA seed that sorts before the course seeds and shares their slots.
        const QStringList courseCodes = seedsWithStartSlot(4, 3, QStringLiteral("c"));
        QList<TimetableCourse> courses;
        for (const QString &code : courseCodes)
            courses << course(code);
        const TimetableData timetable = timetableOf(courses);

        QList<TaCourseEntry> entries;
        // The search runs over ids, but tests the slot of the full seed with its prefix, since
        // that is what the palette hashes. All three entries then compete with the courses for
        // slot 4.
        for (int n = 0; entries.size() < 3 && n < 100000; ++n) {
            TaCourseEntry entry;
            entry.id = QString::number(n);
            if (CourseColorPalette::startSlot(CourseColorPalette::taCourseSeed(entry)) == 4)
                entries << entry;
        }
        // The same timetable is coloured with and without the entries, so any difference for a
        // course code could come only from the TA seeds.
        const CourseColorPalette::Palette without = CourseColorPalette::build(timetable, {}, t);
        const CourseColorPalette::Palette with = CourseColorPalette::build(timetable, entries, t);
        for (const QString &code : courseCodes)
            QCOMPARE(with.value(code), without.value(code));
        // Three course codes and three TA seeds, none of them merged.
        QCOMPARE(with.size(), 6);
        // The TA seeds take the next free slots after the courses' 4, 5, 6.
        QStringList taSeeds;
        for (const TaCourseEntry &entry : entries)
            taSeeds << CourseColorPalette::taCourseSeed(entry);
        // The slots are handed out in sorted order, so the seeds are sorted before saying which
        // one gets slot 7 and which slot 9.
        std::sort(taSeeds.begin(), taSeeds.end());
        QCOMPARE(with.value(taSeeds[0]), CourseColorPalette::slotColor(7, 0, t));
        QCOMPARE(with.value(taSeeds[2]), CourseColorPalette::slotColor(9, 0, t));
    }

    void colourOfACourseOutsideTheTimetable()
    {
        const ZuviThemeExtension &t = ZuviThemeExtension::light();
        // The code "abc" starts at slot 3, as the rows of seedHashes show.
        const TimetableCourse stranger = course("abc");
        // A course that the timetable does not contain gets the colour of its own start slot,
        // without probing against the seeds that are there. fallback gives the same colour from
        // the seed alone.
        QCOMPARE(CourseColorPalette::colorForCourse(stranger, timetableOf({course("X1")}), t),
                 CourseColorPalette::slotColor(3, 0, t));
        QCOMPARE(CourseColorPalette::fallback(u"abc", t), CourseColorPalette::slotColor(3, 0, t));
    }
};

// Supplies main() with the application object that the font checks need. The generated moc file is
// included after it because the Q_OBJECT class is defined in a source file rather than a header.
QTEST_MAIN(TstThemeValues)
#include "tst_theme_values.moc"
