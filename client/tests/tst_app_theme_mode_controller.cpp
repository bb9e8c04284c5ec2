/*
 * Checks how the appearance settings are restored from a preference store, changed and written
 * back. Each test builds a controller over an in-memory store, runs its coroutines to the end with
 * awaitTask, and then compares the settings in memory with what was stored and, in several tests,
 * with the number of changed signals. Some tests hold the store behind a gate or make it fail,
 * which shows what happens while a restore or write is still waiting and after one breaks. The
 * store is declared before its controller because the controller reaches it by reference or
 * captured pointer.
 */
#include "core/platform_error.h"
#include "core/async_outcome.h"
#include "core/preference_store.h"
#include "state/app_theme_mode_controller.h"
#include "support/async_test.h"

#include <QSignalSpy>
#include <QtTest>

#include <stdexcept>

using namespace velmira;
using velmira::test::awaitTask;

namespace {

// A preferences source whose store is handed out only once the test opens the
// gate, so a test can act while a restore or a write is still waiting.
struct GatedSource {
    InMemoryPreferenceStore store;
    // Set once per test and then stays open, so writes started later pass straight through.
    AsyncOutcome<void> gate;
    // Counts how often the controller asked for the store, including requests still held at the
    // gate.
    int requests = 0;

    AppThemeModeController::PreferencesSource source()
    {
        // The count goes up before the wait, so a held request already shows. The captured pointer
        // lives in the closure and not in the coroutine frame, so the closure and this GatedSource
        // must both outlive a suspended call.
        return [this]() -> QCoro::Task<PreferenceStore *> {
            ++requests;
            co_await gate;
            co_return &store;
        };
    }
};

AppThemeModeController::CapabilityProbe probeAnswering(bool supported)
{
    return [supported]() -> QCoro::Task<bool> { co_return supported; };
}

// Holds the five values a restore can affect, so they compare in one go. It is filled by position,
// and three neighbouring fields are bools: a reordering still compiles but mixes up of() and the
// literals in restoreReadsStoredValues().
struct Snapshot {
    QString mode;
    bool liquidGlass;
    bool supported;
    bool highlight;
    QString accent;

    static Snapshot of(const AppThemeModeController &c)
    {
        return {c.themeModeName(), c.liquidGlassEnabled(), c.liquidGlassSupported(),
                c.scheduleTodayHighlightEnabled(), c.scheduleTodayAccentName()};
    }
    bool operator==(const Snapshot &) const = default;
};

} // namespace

class TstAppThemeModeController : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The keys are spelled out here instead of using the controller's constants, so a changed key,
    // which would orphan settings already stored, makes these rows fail.
    void restoreReadsStoredValues_data()
    {
        QTest::addColumn<QVariantMap>("stored");
        QTest::addColumn<bool>("supported");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("liquidGlass");
        QTest::addColumn<bool>("highlight");
        QTest::addColumn<QString>("accent");
        QTest::newRow("nothing stored") << QVariantMap{} << false << "system" << false << true << "blue";
        // With no stored choice, liquid glass follows the probe: supported means on. The next row
        // stores false and shows that an explicit choice beats this default.
        QTest::newRow("nothing stored, glass supported") << QVariantMap{} << true << "system" << true << true << "blue";
        QTest::newRow("all stored")
            << QVariantMap{{"app.appearance.theme_mode", "dark"},
                           {"app.appearance.ios_liquid_glass_enabled", false},
                           {"app.appearance.schedule_today_highlight_enabled", false},
                           {"app.appearance.schedule_today_accent", "violet"}}
            << true << "dark" << false << false << "violet";
        QTest::newRow("names compare exactly")
            << QVariantMap{{"app.appearance.theme_mode", "Dark"}, {"app.appearance.schedule_today_accent", "Teal"}}
            << false << "system" << false << true << "blue";
        QTest::newRow("unknown names")
            << QVariantMap{{"app.appearance.theme_mode", "sepia"}, {"app.appearance.schedule_today_accent", ""}}
            << false << "system" << false << true << "blue";
        // Support is needed as well as the stored wish: true in the store with a probe answering
        // false gives false.
        QTest::newRow("glass stored on but unsupported")
            << QVariantMap{{"app.appearance.ios_liquid_glass_enabled", true},
                           {"app.appearance.theme_mode", "light"}}
            << false << "light" << false << true << "blue";
        // A value of another type reads as absent.
        QTest::newRow("wrong types")
            << QVariantMap{{"app.appearance.theme_mode", true},
                           {"app.appearance.schedule_today_highlight_enabled", "false"}}
            << false << "system" << false << true << "blue";
    }
    void restoreReadsStoredValues()
    {
        QFETCH(QVariantMap, stored);
        QFETCH(bool, supported);
        QFETCH(QString, mode);
        QFETCH(bool, liquidGlass);
        QFETCH(bool, highlight);
        QFETCH(QString, accent);

        InMemoryPreferenceStore store;
        for (auto it = stored.cbegin(); it != stored.cend(); ++it) {
            // The variant's own type picks the setter. This lets the "wrong types" row put a bool
            // under the mode key and the text "false" under the highlight key; highlight then
            // stays at its default, true.
            if (it->metaType() == QMetaType::fromType<bool>())
                store.setBool(it.key(), it->toBool());
            else
                store.setString(it.key(), it->toString());
        }
        AppThemeModeController controller(store, probeAnswering(supported));
        QSignalSpy changed(&controller, &AppThemeModeController::changed);
        awaitTask(controller.restore());

        const Snapshot expected{mode, liquidGlass, supported, highlight, accent};
        QCOMPARE(Snapshot::of(controller), expected);
        // One notification when anything was taken, none otherwise.
        const bool anythingTaken = !(expected == Snapshot{"system", false, false, true, "blue"});
        // For "all stored", mode, support, highlight and accent all differ from the defaults, yet
        // a single signal is expected. For "unknown names" the result equals the defaults, so none
        // is.
        QCOMPARE(changed.count(), anythingTaken ? 1 : 0);
    }

    void setterDuringRestoreWins()
    {
        GatedSource gated;
        gated.store.setString(AppThemeModeController::kThemeModeKey, QStringLiteral("light"));
        gated.store.setString(AppThemeModeController::kAccentKey, QStringLiteral("amber"));
        AppThemeModeController controller(gated.source());

        QCoro::Task<> restoring = controller.restore();
        // QCoro tasks run at once up to their first suspension. The setter therefore changes the
        // mode in memory before the gate opens, which the next check relies on, while the stored
        // value is still "light".
        QCoro::Task<> setting = controller.setThemeMode(AppThemeMode::dark);
        QCOMPARE(controller.themeMode(), AppThemeMode::dark);
        QVERIFY(!restoring.isReady());

        gated.gate.setValue();
        awaitTask(std::move(restoring));
        awaitTask(std::move(setting));
        // The mode set meanwhile stays; the untouched accent is restored.
        QCOMPARE(controller.themeMode(), AppThemeMode::dark);
        QCOMPARE(controller.scheduleTodayAccent(), ScheduleTodayAccent::amber);
        // The write must land after the restore has read "light", and must not be dropped because
        // a restore was running.
        QCOMPARE(gated.store.getString(AppThemeModeController::kThemeModeKey), QStringLiteral("dark"));
    }

    void settersWriteTheirValues()
    {
        InMemoryPreferenceStore store;
        AppThemeModeController controller(store);
        QSignalSpy changed(&controller, &AppThemeModeController::changed);

        // No restore has run, so the controller holds its defaults: system, blue and highlight on.
        // Each of the three calls changes one of them, which gives three signals.
        awaitTask(controller.setThemeMode(AppThemeMode::light));
        awaitTask(controller.setScheduleTodayAccent(ScheduleTodayAccent::teal));
        awaitTask(controller.setScheduleTodayHighlightEnabled(false));
        QCOMPARE(changed.count(), 3);
        QCOMPARE(store.getString(AppThemeModeController::kThemeModeKey), QStringLiteral("light"));
        QCOMPARE(store.getString(AppThemeModeController::kAccentKey), QStringLiteral("teal"));
        QCOMPARE(store.getBool(AppThemeModeController::kHighlightKey), false);

        // The same value again is written again but not announced.
        const int writes = store.writeCount();
        awaitTask(controller.setThemeMode(AppThemeMode::light));
        QCOMPARE(store.writeCount(), writes + 1);
        QCOMPARE(changed.count(), 3);
    }

    void enablingUnsupportedLiquidGlassIsRefused()
    {
        InMemoryPreferenceStore store;
        AppThemeModeController controller(store);
        // The spy is created after the restore, so a signal from restoring cannot enter the count
        // below. No probe is passed, so the test relies on the controller's default answer being
        // unsupported.
        awaitTask(controller.restore());
        QSignalSpy changed(&controller, &AppThemeModeController::changed);

        QCOMPARE(awaitTask(controller.setLiquidGlassEnabled(true)), false);
        QVERIFY(!controller.liquidGlassEnabled());
        // A refusal must leave no trace: a stored true would come back as a wish on the next
        // restore.
        QVERIFY(!store.contains(AppThemeModeController::kLiquidGlassKey));
        QCOMPARE(changed.count(), 0);
        // Switching it off is always taken and written.
        QCOMPARE(awaitTask(controller.setLiquidGlassEnabled(false)), true);
        QCOMPARE(store.getBool(AppThemeModeController::kLiquidGlassKey), false);
    }

    void liquidGlassWhereSupported()
    {
        InMemoryPreferenceStore store;
        AppThemeModeController controller(store, probeAnswering(true));
        awaitTask(controller.restore());
        QVERIFY(controller.liquidGlassSupported());
        QVERIFY(controller.liquidGlassEnabled());
        // Glass is already on by default here, so it is switched off first to make the following
        // call a real change.
        QCOMPARE(awaitTask(controller.setLiquidGlassEnabled(false)), true);
        QCOMPARE(awaitTask(controller.setLiquidGlassEnabled(true)), true);
        QCOMPARE(store.getBool(AppThemeModeController::kLiquidGlassKey), true);
    }

    void writesKeepTheirOrderAndSurviveAFailure()
    {
        GatedSource gated;
        AppThemeModeController controller(gated.source());

        // Both tasks are kept unawaited on purpose. The first write is held at the gate inside the
        // source, and the second must queue behind it; if both ran side by side, requests would be
        // 2 and the final stored value could be either one.
        QCoro::Task<> first = controller.setThemeMode(AppThemeMode::dark);
        QCoro::Task<> second = controller.setThemeMode(AppThemeMode::light);
        QCOMPARE(gated.requests, 1); // the second write waits for the first
        gated.gate.setValue();
        awaitTask(std::move(first));
        awaitTask(std::move(second));
        QCOMPARE(gated.store.getString(AppThemeModeController::kThemeModeKey), QStringLiteral("light"));

        gated.store.setFailWrites(true);
        // The write error reaches the caller through the setter's own task.
        QVERIFY_THROWS_EXCEPTION(PlatformError, awaitTask(controller.setThemeMode(AppThemeMode::dark)));
        // The new setting stays in memory; the store keeps the old one.
        QCOMPARE(controller.themeMode(), AppThemeMode::dark);
        QCOMPARE(gated.store.getString(AppThemeModeController::kThemeModeKey), QStringLiteral("light"));

        gated.store.setFailWrites(false);
        // A failed write must not block the queue behind it, so a later setter still reaches the
        // store.
        awaitTask(controller.setScheduleTodayAccent(ScheduleTodayAccent::violet));
        QCOMPARE(gated.store.getString(AppThemeModeController::kAccentKey), QStringLiteral("violet"));
    }

    void failingStoreFailsRestoreAndKeepsValues()
    {
        InMemoryPreferenceStore store;
        AppThemeModeController controller(
            [&store, this]() -> QCoro::Task<PreferenceStore *> {
                // Read on each open, so the test can let the first write through and then make the
                // restore fail on the same controller.
                if (m_failOpen)
                    throw std::runtime_error("store unavailable");
                co_return &store;
            });
        awaitTask(controller.setThemeMode(AppThemeMode::dark));
        // Changes the store behind the controller's back. Memory now says dark and the store says
        // light, so a value kept can be told from a value read.
        store.setString(AppThemeModeController::kThemeModeKey, QStringLiteral("light"));
        m_failOpen = true;
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, awaitTask(controller.restore()));
        QCOMPARE(controller.themeMode(), AppThemeMode::dark);
    }

private:
    bool m_failOpen = false;
};

// Supplies main() with a QCoreApplication and no GUI. The test class is declared in a .cpp file,
// so the .moc include below must stay for its Q_OBJECT code to be built.
QTEST_GUILESS_MAIN(TstAppThemeModeController)
#include "tst_app_theme_mode_controller.moc"
