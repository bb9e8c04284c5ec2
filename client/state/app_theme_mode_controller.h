// The theme mode and the accent colours the screens use.
#pragma once

#ifndef Q_MOC_RUN
#include "core/serial_chain.h"

#include <QCoro/QCoroQmlTask>
#include <QCoro/QCoroTask>
#endif
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace QCoro {
struct QmlTask;
}

#include <functional>
#include <optional>
#include <variant>

namespace velmira {

class PreferenceStore;

enum class AppThemeMode { light, dark, system };
// Accent colours of today's column in the timetable; the colours themselves
// belong to the timetable screen.
enum class ScheduleTodayAccent { blue, teal, amber, violet };

QString appThemeModeName(AppThemeMode mode);
// Exact names only; anything else is system.
AppThemeMode appThemeModeFromName(const QString &name);
QString scheduleTodayAccentName(ScheduleTodayAccent accent);
// Exact names only; anything else is blue.
ScheduleTodayAccent scheduleTodayAccentFromName(const QString &name);

// The user's appearance preferences: theme mode, liquid-glass style and the
// highlight of today's column. Restored once at start; every change is
// written back, one write after another. A setter that runs while a restore
// is still reading wins over the restored value.
class AppThemeModeController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Created by the application object.")
    Q_PROPERTY(QString themeMode READ themeModeName NOTIFY changed)
    Q_PROPERTY(bool liquidGlassEnabled READ liquidGlassEnabled NOTIFY changed)
    Q_PROPERTY(bool liquidGlassSupported READ liquidGlassSupported NOTIFY changed)
    Q_PROPERTY(bool scheduleTodayHighlightEnabled READ scheduleTodayHighlightEnabled NOTIFY changed)
    Q_PROPERTY(QString scheduleTodayAccent READ scheduleTodayAccentName NOTIFY changed)

public:
    static const QString kThemeModeKey;
    static const QString kLiquidGlassKey;
    static const QString kHighlightKey;
    static const QString kAccentKey;

    // Hands out the preferences store; may fail, which fails the caller.
    using PreferencesSource = std::function<QCoro::Task<PreferenceStore *>()>;
    // Whether the liquid-glass style can be shown on this platform.
    using CapabilityProbe = std::function<QCoro::Task<bool>()>;

    // A probe left empty answers "unsupported", as on every desktop platform.
    explicit AppThemeModeController(PreferencesSource preferences, CapabilityProbe probe = {},
                                    QObject *parent = nullptr);
    // Convenience for a store that is already open and outlives the controller.
    explicit AppThemeModeController(PreferenceStore &store, CapabilityProbe probe = {}, QObject *parent = nullptr);

    AppThemeMode themeMode() const { return m_themeMode; }
    bool liquidGlassEnabled() const { return m_liquidGlassEnabled; }
    bool liquidGlassSupported() const { return m_liquidGlassSupported; }
    bool scheduleTodayHighlightEnabled() const { return m_highlightEnabled; }
    ScheduleTodayAccent scheduleTodayAccent() const { return m_accent; }
    QString themeModeName() const { return appThemeModeName(m_themeMode); }
    QString scheduleTodayAccentName() const { return velmira::scheduleTodayAccentName(m_accent); }

    // Reads the stored preferences. A failure to open the store propagates and
    // leaves the current values.
    QCoro::Task<> restore();

    // Each completes once its write is made and fails when the write failed;
    // the new value is kept in memory either way.
    QCoro::Task<> setThemeMode(AppThemeMode mode);
    QCoro::Task<> setScheduleTodayHighlightEnabled(bool enabled);
    QCoro::Task<> setScheduleTodayAccent(ScheduleTodayAccent accent);
    // False without any change when enabling is refused (style unsupported).
    QCoro::Task<bool> setLiquidGlassEnabled(bool enabled);

    // For QML settings screens: each resolves to true once the value is
    // stored, false when it was refused or could not be written (the failure
    // never reaches QML as an exception).
    Q_INVOKABLE QCoro::QmlTask setThemeModeNamed(const QString &mode);
    Q_INVOKABLE QCoro::QmlTask setScheduleTodayHighlight(bool enabled);
    Q_INVOKABLE QCoro::QmlTask setScheduleTodayAccentNamed(const QString &accent);
    Q_INVOKABLE QCoro::QmlTask setLiquidGlass(bool enabled);

Q_SIGNALS:
    void changed();

private:
    using PreferenceValue = std::variant<bool, QString>;
    QCoro::Task<> write(QString key, PreferenceValue value);
    QCoro::Task<> writeNow(QString key, PreferenceValue value);

    PreferencesSource m_preferences;
    CapabilityProbe m_probe;
    SerialChain m_writes;

    AppThemeMode m_themeMode = AppThemeMode::system;
    bool m_liquidGlassEnabled = false;
    bool m_liquidGlassSupported = false;
    bool m_highlightEnabled = true;
    ScheduleTodayAccent m_accent = ScheduleTodayAccent::blue;

    int m_themeModeRevision = 0;
    int m_liquidGlassRevision = 0;
    int m_highlightRevision = 0;
    int m_accentRevision = 0;
};

} // namespace velmira
