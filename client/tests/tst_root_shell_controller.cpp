// moc cannot parse the coroutine headers; the test class needs none of them.
#ifndef Q_MOC_RUN
#include "core/async_outcome.h"
#include "core/preference_store.h"
#include "state/root_shell_controller.h"
#include "support/async_test.h"
#endif

#include <QSignalSpy>
#include <QtTest>

#include <stdexcept>

using namespace velmira;
using velmira::test::awaitTask;

namespace {

// Hands out the store only once the test opens the gate, so a test can act
// while a write is still waiting for it.
struct GatedStore {
    InMemoryPreferenceStore store;
    // While this is unset, every request for the store stays suspended; setValue lets the waiting
    // ones go on and later ones pass straight through.
    AsyncOutcome<void> gate;
    // Read after the gate opens, so a test can change it between requests.
    bool fail = false;

    // The returned function keeps a pointer to this object, so the GatedStore must outlive the
    // controller and its pending writes. The tests declare it before the controller for that
    // reason.
    RootShellController::PreferencesSource source()
    {
        return [this]() -> QCoro::Task<PreferenceStore *> {
            co_await gate;
            if (fail)
                throw std::runtime_error("preferences unavailable");
            co_return &store;
        };
    }
};

} // namespace

// Covers two separate kinds of state behind one changed signal: the selected tab, which these
// cases handle without a store, and the navigation flag, which is saved through one.
class TstRootShellController : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void tabsHaveTheirOrderAndTextForm()
    {
        const QStringList expected = {"AppTab.home", "AppTab.mail", "AppTab.quorel", "AppTab.schedule", "AppTab.user"};
        // Inside this range the optional holds a value, so it may be dereferenced; the checks
        // after the loop cover the indices just outside.
        for (int i = 0; i < kAppTabCount; ++i) {
            QCOMPARE(int(*appTabFromIndex(i)), i);
            QCOMPARE(appTabName(*appTabFromIndex(i)), expected[i]);
        }
        QVERIFY(!appTabFromIndex(-1));
        QVERIFY(!appTabFromIndex(5));
    }

    void selectIndexNotifiesOnlyForANewValidTab_data()
    {
        QTest::addColumn<QList<int>>("indices");
        QTest::addColumn<int>("selected");
        QTest::addColumn<int>("notifications");
        QTest::newRow("one valid") << QList<int>{2} << 2 << 1;
        QTest::newRow("same twice") << QList<int>{3, 3} << 3 << 1;
        // The shell starts on home, so choosing index 0 changes nothing and sends no signal.
        QTest::newRow("home again is no change") << QList<int>{0} << 0 << 0;
        QTest::newRow("below range") << QList<int>{-1} << 0 << 0;
        QTest::newRow("above range") << QList<int>{5, 99} << 0 << 0;
        // An index out of range is ignored: it neither moves the selection off 4 nor falls back to
        // home.
        QTest::newRow("last valid, then out of range") << QList<int>{4, 5} << 4 << 1;
    }
    void selectIndexNotifiesOnlyForANewValidTab()
    {
        QFETCH(QList<int>, indices);
        QFETCH(int, selected);
        QFETCH(int, notifications);
        // Selecting tabs does not use the preferences, so an empty source is enough.
        RootShellController shell({});
        QSignalSpy spy(&shell, &RootShellController::changed);
        for (int index : indices)
            shell.selectIndex(index);
        QCOMPARE(shell.selectedIndex(), selected);
        QCOMPARE(spy.count(), notifications);
    }

    void resetReturnsHome()
    {
        RootShellController shell({});
        shell.selectTab(AppTab::schedule);
        // Attached after the tab was selected, so it counts only what reset sends. The second
        // reset finds home already selected and adds nothing.
        QSignalSpy spy(&shell, &RootShellController::changed);
        shell.reset();
        QCOMPARE(shell.selectedTab(), AppTab::home);
        QCOMPARE(spy.count(), 1);
        shell.reset();
        QCOMPARE(spy.count(), 1);
    }

    void restoreTakesTheStoredFlag_data()
    {
        QTest::addColumn<int>("stored"); // -1 none, 0 false, 1 true, 2 a string
        QTest::addColumn<bool>("failing");
        QTest::addColumn<bool>("expanded");
        QTest::addColumn<int>("notifications");
        // The flag starts as expanded, so of these rows only a stored false changes it and sends a
        // signal.
        QTest::newRow("nothing stored") << -1 << false << true << 0;
        QTest::newRow("collapsed") << 0 << false << false << 1;
        QTest::newRow("expanded, as already") << 1 << false << true << 0;
        // The stored text is "false", yet the shell stays expanded: a string is not converted to a
        // flag.
        QTest::newRow("wrong type reads as absent") << 2 << false << true << 0;
        QTest::newRow("store fails") << 0 << true << true << 0;
    }
    void restoreTakesTheStoredFlag()
    {
        QFETCH(int, stored);
        QFETCH(bool, failing);
        QFETCH(bool, expanded);
        QFETCH(int, notifications);
        GatedStore prefs;
        // Opened in advance, so the restore does not wait; this case is about the value, not the
        // timing.
        prefs.gate.setValue();
        prefs.fail = failing;
        if (stored == 0 || stored == 1)
            prefs.store.setBool(RootShellController::kNavigationExpandedKey, stored == 1);
        else if (stored == 2)
            prefs.store.setString(RootShellController::kNavigationExpandedKey, QStringLiteral("false"));
        RootShellController shell(prefs.source());
        QSignalSpy spy(&shell, &RootShellController::changed);
        awaitTask(shell.restoreNavigationPreference());
        QCOMPARE(shell.navigationExpanded(), expanded);
        QCOMPARE(spy.count(), notifications);
    }

    void togglingPersistsTheLatestFlag()
    {
        GatedStore prefs;
        RootShellController shell(prefs.source());
        QSignalSpy spy(&shell, &RootShellController::changed);
        shell.toggleNavigationExpanded(); // false
        shell.toggleNavigationExpanded(); // true
        shell.toggleNavigationExpanded(); // false
        QCOMPARE(spy.count(), 3);
        // The flag and its signals change at once, while the saving still waits at the gate.
        QVERIFY(!prefs.store.contains(RootShellController::kNavigationExpandedKey));
        // The writes wait for the store; each writes the flag as it is then.
        prefs.gate.setValue();
        // Read straight after the gate opens, with no wait, so the pending writes must finish
        // inside setValue. All three store the final false, not the false, true, false of the
        // single toggles.
        QCOMPARE(prefs.store.getBool(RootShellController::kNavigationExpandedKey), std::optional<bool>(false));

        // A later run comes back collapsed.
        RootShellController next(prefs.source());
        awaitTask(next.restoreNavigationPreference());
        QVERIFY(!next.navigationExpanded());
    }

    void settingTheSameFlagWritesNothing()
    {
        GatedStore prefs;
        // With the gate open a write would go through at once, so a write count of zero shows that
        // none was started.
        prefs.gate.setValue();
        RootShellController shell(prefs.source());
        QSignalSpy spy(&shell, &RootShellController::changed);
        shell.setNavigationExpanded(true);
        QCOMPARE(spy.count(), 0);
        QCOMPARE(prefs.store.writeCount(), 0);
    }

    // Saving fails in two ways, first in the store's write and then in getting the store at all.
    // Either way the flag in memory keeps its new value and no error reaches the caller.
    void failedWritesAreIgnored()
    {
        GatedStore prefs;
        prefs.gate.setValue();
        prefs.store.setFailWrites(true);
        RootShellController shell(prefs.source());
        shell.setNavigationExpanded(false);
        QVERIFY(!shell.navigationExpanded());
        prefs.fail = true;
        shell.setNavigationExpanded(true);
        QVERIFY(shell.navigationExpanded());
    }
};

QTEST_GUILESS_MAIN(TstRootShellController)
#include "tst_root_shell_controller.moc"
