/*
 * Works out the effective theme and token set of an item, popup or window from its own setting,
 * the nearest ancestor's, or the light defaults. An attached object links itself when constructed;
 * a setter stores the explicit value, calls refresh() and then relinks the objects below.
 * refresh() signals only what moved, and that signal makes linked objects further down refresh in
 * turn. Theme and token objects keep their values once built, so a change is detected by comparing
 * pointers.
 */
#include "theme/zuvi_theme_scope.h"

#include <QQuickWindow>

#include <QCoreApplication>
#include <QQmlEngine>

namespace velmira {

namespace {

// Process-wide fallbacks live under the application object so they go away
// with it; a later application gets fresh ones.
template <typename T>
T *applicationOwned(QPointer<T> &slot, const auto &make)
{
    // The QPointer clears itself when the application deletes the object, which is what makes the
    // next call build a new one.
    if (!slot) {
        slot = make();
        if (QCoreApplication *app = QCoreApplication::instance())
            slot->setParent(app);
        // Keeps the QML engine from garbage collecting an object that C++ still points to.
        QQmlEngine::setObjectOwnership(slot.data(), QQmlEngine::CppOwnership);
    }
    return slot.data();
}

} // namespace

ZuviTokens::ZuviTokens(const ZuviThemeExtension &value, QObject *parent) : QObject(parent), m_value(value) {}

ZuviTokens *ZuviTokens::lightDefault()
{
    static QPointer<ZuviTokens> instance;
    return applicationOwned(instance, [] { return new ZuviTokens(ZuviThemeExtension::light()); });
}

ZuviThemeData::ZuviThemeData(const AppThemeData &data, QObject *parent)
    : QObject(parent), m_data(data), m_colorScheme(data.colorScheme.toVariantMap()),
      m_textTheme(data.textTheme.toVariantMap()), m_components(data.components.toVariantMap())
{
    // Without an extension m_tokens stays null, so callers of tokens() must check for it, as
    // refresh() does.
    if (data.extension) {
        m_tokens = new ZuviTokens(*data.extension, this);
        QQmlEngine::setObjectOwnership(m_tokens, QQmlEngine::CppOwnership);
    }
}

ZuviThemeData *ZuviThemeData::lightDefault()
{
    static QPointer<ZuviThemeData> instance;
    // A separate object from the catalog's light theme: going from one to the other counts as a
    // theme change, although both are built from AppTheme::light().
    return applicationOwned(instance, [] { return new ZuviThemeData(AppTheme::light()); });
}

AppThemeCatalog::AppThemeCatalog(QObject *parent)
    : QObject(parent), m_light(new ZuviThemeData(AppTheme::light(), this)),
      m_dark(new ZuviThemeData(AppTheme::dark(), this)),
      m_monochromeLight(new ZuviThemeData(AppTheme::monochrome(Brightness::light), this)),
      m_monochromeDark(new ZuviThemeData(AppTheme::monochrome(Brightness::dark), this))
{
    for (QObject *theme : {m_light, m_dark, m_monochromeLight, m_monochromeDark})
        QQmlEngine::setObjectOwnership(theme, QQmlEngine::CppOwnership);
}

ZuviThemeData *AppThemeCatalog::monochrome(bool dark) const
{
    return dark ? m_monochromeDark : m_monochromeLight;
}

ZuviTokens *AppThemeCatalog::monochromeTokens(bool dark) const
{
    return monochrome(dark)->tokens();
}

ZuviThemeAttached::ZuviThemeAttached(QObject *owner)
    : ZuviInheritedAttached(owner), m_theme(ZuviThemeData::lightDefault()), m_tokens(ZuviTokens::lightDefault())
{
    // Comes last because it runs refresh(), which compares against the defaults set above. An
    // object that ends up with those defaults emits no change signal.
    link();
}

void ZuviThemeAttached::setTheme(ZuviThemeData *theme)
{
    // Compares with the explicit value, not the effective one, so setting the theme that is
    // already inherited still pins it here.
    if (m_explicitTheme == theme)
        return;
    m_explicitTheme = theme;
    refresh();
    // Follows refresh() because descendants copy m_theme and m_tokens from this object when they
    // relink.
    relinkDescendants();
}

void ZuviThemeAttached::setTokens(ZuviTokens *tokens)
{
    if (m_explicitTokens == tokens)
        return;
    m_explicitTokens = tokens;
    refresh();
    relinkDescendants();
}

ZuviInheritedAttached *ZuviThemeAttached::existingAttached(QObject *object) const
{
    // The false means look up only. Creating one here would give the next object up an attached
    // object and end every climb there.
    return qobject_cast<ZuviThemeAttached *>(qmlAttachedPropertiesObject<ZuviTheme>(object, false));
}

void ZuviThemeAttached::refresh()
{
    auto *parent = static_cast<ZuviThemeAttached *>(inheritedParent());

    ZuviThemeData *theme = m_explicitTheme ? m_explicitTheme.data()
                           : parent        ? parent->m_theme
                                           : ZuviThemeData::lightDefault();
    // An object's own theme outranks inherited tokens. If a page sets tokens and a dialog below it
    // sets the dark theme, the dialog uses the dark theme's tokens, not the page's.
    ZuviTokens *tokens = nullptr;
    if (m_explicitTokens)
        tokens = m_explicitTokens;
    else if (m_explicitTheme)
        tokens = m_explicitTheme->tokens() ? m_explicitTheme->tokens() : ZuviTokens::lightDefault();
    else if (parent)
        tokens = parent->m_tokens;
    else
        tokens = ZuviTokens::lightDefault();

    // Both members are replaced before the first signal goes out, so a handler of either signal
    // sees a matching theme and token set.
    const bool themeMoved = theme != m_theme;
    const bool tokensMoved = tokens != m_tokens;
    m_theme = theme;
    m_tokens = tokens;
    // A window that starts on the default tokens sees no move, so the flag is what gets its
    // palette filled the first time.
    if (tokensMoved || !m_paletteApplied)
        applyToolkitPalette();
    if (themeMoved)
        Q_EMIT themeChanged();
    if (tokensMoved)
        Q_EMIT tokensChanged();
    // Sent once even if both moved, so each linked object below refreshes once.
    if (themeMoved || tokensMoved)
        Q_EMIT inheritedValuesChanged();
}

// The toolkit's own controls and dialogs (the file dialog, text fields and
// their hints, tooltips) draw from the window's palette, a light one by
// default: in the dark theme that left a light file dialog and dark hints on
// dark fields. A window's palette follows its tokens instead.
void ZuviThemeAttached::applyToolkitPalette()
{
    if (!qobject_cast<QQuickWindow *>(owner()))
        return;
    QObject *palette = owner()->property("palette").value<QObject *>();
    // The flag is still false here, so a later refresh() tries again.
    if (!palette)
        return;
    m_paletteApplied = true;
    // Tooltips are drawn inverted, with the primary text colour as their ground and the surface
    // colour as their text.
    const ZuviTokens &t = *m_tokens;
    // Hints are in the secondary text colour: the muted one is for icons.
    const std::pair<const char *, QColor> roles[] = {
        {"window", t.canvas()},          {"windowText", t.textPrimary()},  {"base", t.surface()},
        {"alternateBase", t.surfaceMuted()}, {"text", t.textPrimary()},   {"placeholderText", t.textSecondary()},
        {"button", t.surfaceMuted()},    {"buttonText", t.textPrimary()},  {"brightText", t.surface()},
        {"highlight", t.brand()},        {"highlightedText", t.surface()}, {"light", t.surface()},
        {"midlight", t.surfaceMuted()},  {"mid", t.border()},              {"dark", t.textPrimary()},
        {"shadow", t.textPrimary()},     {"toolTipBase", t.textPrimary()}, {"toolTipText", t.surface()},
        {"link", t.brandText()},
    };
    // The role names must match the palette's properties exactly: for an unknown name
    // setProperty() only adds a dynamic property, and no colour changes.
    for (const auto &[role, color] : roles)
        palette->setProperty(role, color);
}

void ZuviThemeAttached::capture(QObject *source, QObject *target)
{
    ZuviThemeAttached *from = ZuviTheme::of(source);
    ZuviThemeAttached *to = ZuviTheme::of(target);
    if (!from || !to)
        return;
    // Both become explicit values on the target, a snapshot that does not follow later changes at
    // the source. Tokens are copied as well because the source's may differ from those of its
    // theme.
    to->setTheme(from->theme());
    to->setTokens(from->tokens());
}

ZuviThemeAttached *ZuviTheme::qmlAttachedProperties(QObject *object)
{
    // The base class makes the owner its QObject parent, so it is deleted along with the owner.
    return new ZuviThemeAttached(object);
}

ZuviThemeAttached *ZuviTheme::of(QObject *object)
{
    if (!object)
        return nullptr;
    return qobject_cast<ZuviThemeAttached *>(qmlAttachedPropertiesObject<ZuviTheme>(object, true));
}

} // namespace velmira
