/*
 * Keeps four appearance settings in memory and mirrors them to a preference store under fixed
 * string keys. A setter updates its member and emits changed() if the value differs, then awaits a
 * write that passes through the serial chain to writeNow(). restore() goes the other way, from
 * store to members, and compares revision counters so that it leaves alone whatever was set while
 * it waited. The QML entry points at the end run the same setters through succeeded(), which turns
 * a thrown std::exception into false.
 */
#include "state/app_theme_mode_controller.h"

#include "core/logging.h"
#include "core/platform_error.h"
#include "core/preference_store.h"
#include "theme/qml_task_support.h"

#include <array>
#include <variant>
#include <utility>

namespace velmira {

namespace {

// One table serves both directions, so a name that was written reads back as the same mode. The
// strings are what the store holds: if "dark" were renamed here, a stored "dark" would read back
// as system.
constexpr std::array kModes{
    std::pair{AppThemeMode::light, "light"},
    std::pair{AppThemeMode::dark, "dark"},
    std::pair{AppThemeMode::system, "system"},
};

constexpr std::array kAccents{
    std::pair{ScheduleTodayAccent::blue, "blue"},
    std::pair{ScheduleTodayAccent::teal, "teal"},
    std::pair{ScheduleTodayAccent::amber, "amber"},
    std::pair{ScheduleTodayAccent::violet, "violet"},
};

// Replaces an empty probe, so restore() can call m_probe without a check; calling an empty
// std::function throws.
QCoro::Task<bool> unsupported()
{
    co_return false;
}

// Taking the task by value keeps it in this coroutine's frame until the await ends.
QCoro::Task<bool> succeeded(QCoro::Task<> task)
{
    try {
        co_await std::move(task);
        co_return true;
    } catch (const std::exception &error) {
        qCWarning(lcStorage, "velmira: appearance setting not saved: %s", error.what());
        co_return false;
    }
}

// For a setter that can refuse: false then means either a refusal, passed through without a log
// entry, or a failed write, which is logged.
QCoro::Task<bool> succeeded(QCoro::Task<bool> task)
{
    try {
        co_return co_await std::move(task);
    } catch (const std::exception &error) {
        qCWarning(lcStorage, "velmira: appearance setting not saved: %s", error.what());
        co_return false;
    }
}

} // namespace

const QString AppThemeModeController::kThemeModeKey = QStringLiteral("app.appearance.theme_mode");
const QString AppThemeModeController::kLiquidGlassKey = QStringLiteral("app.appearance.ios_liquid_glass_enabled");
const QString AppThemeModeController::kHighlightKey =
    QStringLiteral("app.appearance.schedule_today_highlight_enabled");
const QString AppThemeModeController::kAccentKey = QStringLiteral("app.appearance.schedule_today_accent");

QString appThemeModeName(AppThemeMode mode)
{
    for (const auto &[value, name] : kModes) {
        if (value == mode)
            return QString::fromLatin1(name);
    }
    // Reached only by a value outside the enumerators, since the table lists all three.
    return QStringLiteral("system");
}

AppThemeMode appThemeModeFromName(const QString &name)
{
    for (const auto &[value, text] : kModes) {
        if (name == QLatin1String(text))
            return value;
    }
    return AppThemeMode::system;
}

QString scheduleTodayAccentName(ScheduleTodayAccent accent)
{
    for (const auto &[value, name] : kAccents) {
        if (value == accent)
            return QString::fromLatin1(name);
    }
    return QStringLiteral("blue");
}

ScheduleTodayAccent scheduleTodayAccentFromName(const QString &name)
{
    for (const auto &[value, text] : kAccents) {
        if (name == QLatin1String(text))
            return value;
    }
    return ScheduleTodayAccent::blue;
}

AppThemeModeController::AppThemeModeController(PreferencesSource preferences, CapabilityProbe probe,
                                               QObject *parent)
    : QObject(parent), m_preferences(std::move(preferences)), m_probe(probe ? std::move(probe) : unsupported)
{
    ensureQmlTaskType();
}

// The closure is kept in m_preferences and only hands out the store's address; the controller
// takes no ownership.
AppThemeModeController::AppThemeModeController(PreferenceStore &store, CapabilityProbe probe, QObject *parent)
    : AppThemeModeController([&store]() -> QCoro::Task<PreferenceStore *> { co_return &store; }, std::move(probe),
                             parent)
{
}

QCoro::Task<> AppThemeModeController::restore()
{
    // Counters are compared, not values, because choosing the current value again is also a
    // choice. With system in memory and dark in the store, setThemeMode(system) during the wait
    // changes no value but moves the counter from 0 to 1, so dark is not applied.
    const int themeModeRevision = m_themeModeRevision;
    const int liquidGlassRevision = m_liquidGlassRevision;
    const int highlightRevision = m_highlightRevision;
    const int accentRevision = m_accentRevision;

    // Both start before either is awaited.
    QCoro::Task<PreferenceStore *> storeTask = m_preferences();
    QCoro::Task<bool> probeTask = m_probe();
    PreferenceStore *store = co_await std::move(storeTask);
    // A probe that throws ends the restore here, before any member has changed.
    const bool supported = co_await std::move(probeTask);

    // Nothing suspends from here to the signal, so no setter on this thread can slip in between a
    // revision check and its assignment. Missing entries give system, true, true and blue.
    const AppThemeMode mode = appThemeModeFromName(store->getString(kThemeModeKey).value_or(QString()));
    // Without support the style reads as off whatever is stored, and the stored choice itself is
    // not overwritten.
    const bool liquidGlass = supported && store->getBool(kLiquidGlassKey).value_or(true);
    const bool highlight = store->getBool(kHighlightKey).value_or(true);
    const ScheduleTodayAccent accent =
        scheduleTodayAccentFromName(store->getString(kAccentKey).value_or(QString()));

    // Collects the changes so that listeners get one signal, even when all four settings differ.
    bool taken = false;
    if (m_themeModeRevision == themeModeRevision && m_themeMode != mode) {
        m_themeMode = mode;
        taken = true;
    }
    if (m_liquidGlassRevision == liquidGlassRevision
        && (m_liquidGlassEnabled != liquidGlass || m_liquidGlassSupported != supported)) {
        m_liquidGlassEnabled = liquidGlass;
        m_liquidGlassSupported = supported;
        taken = true;
    }
    if (m_highlightRevision == highlightRevision && m_highlightEnabled != highlight) {
        m_highlightEnabled = highlight;
        taken = true;
    }
    if (m_accentRevision == accentRevision && m_accent != accent) {
        m_accent = accent;
        taken = true;
    }
    if (taken)
        Q_EMIT changed();
}

// Key and value are taken by value because the caller's arguments may be gone by the time a queued
// write gets its turn.
QCoro::Task<> AppThemeModeController::write(QString key, PreferenceValue value)
{
    // Named on purpose: GCC 12 destroys a callable that is a temporary of
    // the co_await expression too early, freeing what it captured.
    auto operation = [this, key, value] { return writeNow(key, value); };
    co_await m_writes.run(std::move(operation));
}

QCoro::Task<> AppThemeModeController::writeNow(QString key, PreferenceValue value)
{
    PreferenceStore *store = co_await m_preferences();
    const bool written = std::holds_alternative<bool>(value) ? store->setBool(key, std::get<bool>(value))
                                                             : store->setString(key, std::get<QString>(value));
    // Turns a false from the store into an exception, the only way a setter returning Task<> can
    // report it to its caller.
    if (!written)
        throw PlatformError(QStringLiteral("preferenceWriteFailed"), QStringLiteral("外观设置未能保存，请重试。"));
}

QCoro::Task<> AppThemeModeController::setThemeMode(AppThemeMode mode)
{
    // Runs before the first suspension, so a restore already waiting sees the new revision.
    ++m_themeModeRevision;
    if (m_themeMode != mode) {
        m_themeMode = mode;
        Q_EMIT changed();
    }
    // Written even when the value did not change: after a failed write memory already holds the
    // new value, and choosing it again must still reach the store.
    co_await write(kThemeModeKey, appThemeModeName(mode));
}

QCoro::Task<> AppThemeModeController::setScheduleTodayHighlightEnabled(bool enabled)
{
    ++m_highlightRevision;
    if (m_highlightEnabled != enabled) {
        m_highlightEnabled = enabled;
        Q_EMIT changed();
    }
    co_await write(kHighlightKey, enabled);
}

QCoro::Task<> AppThemeModeController::setScheduleTodayAccent(ScheduleTodayAccent accent)
{
    ++m_accentRevision;
    if (m_accent != accent) {
        m_accent = accent;
        Q_EMIT changed();
    }
    // Qualified because the member of the same name, which takes no argument, would hide the free
    // function.
    co_await write(kAccentKey, velmira::scheduleTodayAccentName(accent));
}

QCoro::Task<bool> AppThemeModeController::setLiquidGlassEnabled(bool enabled)
{
    // Refused before the revision moves, so a pending restore can still apply its value. Until a
    // restore has found support, enabling is refused; disabling is accepted at any time.
    if (enabled && !m_liquidGlassSupported)
        co_return false;
    ++m_liquidGlassRevision;
    if (m_liquidGlassEnabled != enabled) {
        m_liquidGlassEnabled = enabled;
        Q_EMIT changed();
    }
    co_await write(kLiquidGlassKey, enabled);
    co_return true;
}

} // namespace velmira

namespace velmira {

// An unknown name is not rejected: "Dark" with a capital matches nothing, so system is set and
// stored.
QCoro::QmlTask AppThemeModeController::setThemeModeNamed(const QString &mode)
{
    return succeeded(setThemeMode(appThemeModeFromName(mode)));
}

QCoro::QmlTask AppThemeModeController::setScheduleTodayHighlight(bool enabled)
{
    return succeeded(setScheduleTodayHighlightEnabled(enabled));
}

QCoro::QmlTask AppThemeModeController::setScheduleTodayAccentNamed(const QString &accent)
{
    return succeeded(setScheduleTodayAccent(scheduleTodayAccentFromName(accent)));
}

QCoro::QmlTask AppThemeModeController::setLiquidGlass(bool enabled)
{
    return succeeded(setLiquidGlassEnabled(enabled));
}

} // namespace velmira
