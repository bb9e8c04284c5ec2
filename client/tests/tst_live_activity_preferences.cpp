/*
 * Tests the controller that holds the live activity switch and its two lead times, using in-memory
 * stores. A setter changes the controller's value at once and writes it to the store in a task, so
 * the tests check both sides separately. Gates hold the store back to line up a restore or a write
 * with later calls, and failing writes show how errors reach a C++ or a QML caller.
 */
#ifndef Q_MOC_RUN
#include "core/async_outcome.h"
#endif
#include "core/json_writer.h"
#include "core/platform_error.h"
#include "core/preference_store.h"
#include "state/live_activity_preference_controller.h"
#include "support/async_test.h"

#include <QCoro/QCoroQmlTask>

#include <QJSEngine>
#include <QSignalSpy>
#include <QtTest>

using namespace velmira;
using velmira::test::awaitTask;

namespace {

using Controller = LiveActivityPreferenceController;

// Hands out the store only once the test opens the gate, so a test can act
// while a restore or a write waits for it.
struct GatedStore {
    InMemoryPreferenceStore store;
    // Completed once by release(); source calls made before that wait on it.
    AsyncOutcome<void> gate;
    bool open = false;

    Controller::PreferencesSource source()
    {
        // The lambda is itself the coroutine and reads its captures again after resuming, so both
        // the closure and this object must outlive a waiting call.
        return [this]() -> QCoro::Task<PreferenceStore *> {
            if (!open) {
                // The copy lives in the coroutine frame while release() completes the member, so
                // this works because copies share one outcome.
                const AsyncOutcome<void> wait = gate;
                co_await wait;
            }
            co_return &store;
        };
    }
    void release()
    {
        // Set before the waiters wake, so that resumed code asking for the store again goes
        // straight through.
        open = true;
        gate.setValue();
    }
};

// A store that records the order of its writes.
class RecordingStore final : public PreferenceStore {
public:
    QStringList writes;

protected:
    // Each call receives the whole map, so the entry just written is found by comparing with the
    // map of the previous call. Writing a value that is already stored therefore records nothing.
    // The part of the key after its last dot is kept, giving for example
    // "ios_live_activity_class_lead_minutes=30". std::get throws for anything but a qint64, so
    // this store suits the lead times and not the switch.
    bool persist(const QMap<QString, Value> &values) override
    {
        for (auto it = values.cbegin(); it != values.cend(); ++it) {
            if (!m_last.contains(it.key()) || m_last.value(it.key()) != it.value())
                writes.append(it.key().section(QLatin1Char('.'), -1) + QLatin1Char('=')
                              + QString::number(std::get<qint64>(it.value())));
        }
        m_last = values;
        return true;
    }

private:
    QMap<QString, Value> m_last;
};

} // namespace

class TstLiveActivityPreferences : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each row gives the stored entries and the three values expected after a restore. A value out
    // of range falls back to the default, 10 or 720, and not to the nearest bound: 240 is kept
    // while 241 gives 10, and 2880 is kept while 2881 gives 720. A deadline lead of 0 is accepted
    // although 4 is not.
    void restoreReadsAndNormalises_data()
    {
        QTest::addColumn<QVariantMap>("stored");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<int>("classLead");
        QTest::addColumn<int>("deadlineLead");
        const QString enabled = Controller::kEnabledKey;
        const QString klass = Controller::kClassLeadKey;
        const QString deadline = Controller::kDeadlineLeadKey;
        const QString hours = Controller::kLegacyDeadlineLeadHoursKey;
        QTest::newRow("nothing stored") << QVariantMap{} << true << 10 << 720;
        QTest::newRow("switched off") << QVariantMap{{enabled, false}} << false << 10 << 720;
        QTest::newRow("class lead 5") << QVariantMap{{klass, 5}} << true << 10 << 720;
        QTest::newRow("class lead 0") << QVariantMap{{klass, 0}} << true << 0 << 720;
        QTest::newRow("class lead 10") << QVariantMap{{klass, 10}} << true << 10 << 720;
        QTest::newRow("class lead 240") << QVariantMap{{klass, 240}} << true << 240 << 720;
        QTest::newRow("class lead 241") << QVariantMap{{klass, 241}} << true << 10 << 720;
        QTest::newRow("class lead negative") << QVariantMap{{klass, -30}} << true << 10 << 720;
        QTest::newRow("deadline lead 4") << QVariantMap{{deadline, 4}} << true << 10 << 720;
        QTest::newRow("deadline lead 5") << QVariantMap{{deadline, 5}} << true << 10 << 5;
        QTest::newRow("deadline lead 0") << QVariantMap{{deadline, 0}} << true << 10 << 0;
        QTest::newRow("deadline lead 2880") << QVariantMap{{deadline, 2880}} << true << 10 << 2880;
        QTest::newRow("deadline lead 2881") << QVariantMap{{deadline, 2881}} << true << 10 << 720;
        // The older key counts hours, so 3 becomes 3 * 60 = 180 minutes.
        QTest::newRow("old hours only") << QVariantMap{{hours, 3}} << true << 10 << 180;
        QTest::newRow("minutes win over hours") << QVariantMap{{hours, 3}, {deadline, 60}} << true << 10 << 60;
        // 49 * 60 = 2940 minutes lies above the limit of 2880, so the default applies.
        QTest::newRow("hours beyond the range") << QVariantMap{{hours, 49}} << true << 10 << 720;
        // 2^60 * 60 does not fit a qint64. The low 32 bits of 2^60 are also zero, so narrowing to
        // int before the range check would yield 0, an accepted lead, instead of 720.
        QTest::newRow("absurd hours") << QVariantMap{{hours, qint64(1) << 60}} << true << 10 << 720;
        // The strings must not be converted: reading "30" as a number would give 30 instead of 10.
        QTest::newRow("wrong types read as absent")
            << QVariantMap{{enabled, "false"}, {klass, "30"}, {deadline, true}} << true << 10 << 720;
    }
    void restoreReadsAndNormalises()
    {
        QFETCH(QVariantMap, stored);
        QFETCH(bool, enabled);
        QFETCH(int, classLead);
        QFETCH(int, deadlineLead);
        InMemoryPreferenceStore store;
        for (auto it = stored.cbegin(); it != stored.cend(); ++it) {
            // The variant's type picks the setter, which lets a row put a value of the wrong type
            // under a key. Both int and qint64 take the last branch. Each entry costs one write,
            // which is the count compared at the end.
            if (it.value().typeId() == QMetaType::Bool)
                store.setBool(it.key(), it.value().toBool());
            else if (it.value().typeId() == QMetaType::QString)
                store.setString(it.key(), it.value().toString());
            else
                store.setInt(it.key(), it.value().toLongLong());
        }
        Controller controller(store);
        awaitTask(controller.restore());
        QCOMPARE(controller.enabled(), enabled);
        QCOMPARE(controller.classLeadMinutes(), classLead);
        QCOMPARE(controller.deadlineLeadMinutes(), deadlineLead);
        // Restoring writes nothing, the old hours key included.
        QCOMPARE(store.writeCount(), stored.size());
    }

    void restoreNotifiesOnlyOnChange()
    {
        InMemoryPreferenceStore store;
        Controller controller(store);
        QSignalSpy changes(&controller, &Controller::changed);
        // An empty store restores the values the controller starts with, so nothing changes. The
        // 30 stored afterwards differs from 10 and gives the one signal.
        awaitTask(controller.restore());
        QCOMPARE(changes.count(), 0);
        store.setInt(Controller::kClassLeadKey, 30);
        awaitTask(controller.restore());
        QCOMPARE(changes.count(), 1);
    }

    void aSetterDuringRestoreWins()
    {
        GatedStore gated;
        gated.store.setInt(Controller::kClassLeadKey, 60);
        gated.store.setBool(Controller::kEnabledKey, false);
        Controller controller(gated.source());
        // A QCoro task runs as soon as it is called, so the restore is already waiting at the gate
        // when the setter is called. Had it won, it would have brought 60 and a switched-off
        // state.
        auto restore = controller.restore();
        auto write = controller.setClassLeadMinutes(120);
        gated.release();
        awaitTask(std::move(restore));
        awaitTask(std::move(write));
        QCOMPARE(controller.classLeadMinutes(), 120);
        // The whole restore yields, not only the field that was set.
        QVERIFY(controller.enabled());
        QCOMPARE(gated.store.getInt(Controller::kClassLeadKey), 120);
    }

    void settersNormaliseAndCount()
    {
        InMemoryPreferenceStore store;
        Controller controller(store);
        QSignalSpy changes(&controller, &Controller::changed);
        // 7 is not an allowed lead and becomes 10. That value is written even though the
        // controller already holds it, but no signal follows.
        awaitTask(controller.setClassLeadMinutes(7));
        QCOMPARE(controller.classLeadMinutes(), 10);
        QCOMPARE(store.getInt(Controller::kClassLeadKey), 10);
        QCOMPARE(changes.count(), 0); // 10 already
        awaitTask(controller.setDeadlineLeadMinutes(3000));
        QCOMPARE(controller.deadlineLeadMinutes(), 720);
        awaitTask(controller.setDeadlineLeadMinutes(45));
        QCOMPARE(store.getInt(Controller::kDeadlineLeadKey), 45);
        awaitTask(controller.setEnabled(false));
        QCOMPARE(store.getBool(Controller::kEnabledKey), false);
        // The two signals come from 45 and from switching off; 7 and 3000 both ended at the value
        // already held. The revision counts the four setter calls, changed or not.
        QCOMPARE(changes.count(), 2);
        QCOMPARE(controller.revision(), quint64(4));
        QVERIFY(!store.contains(Controller::kLegacyDeadlineLeadHoursKey));
        // Once disposed it tells no one, but what is asked is still stored.
        controller.dispose();
        awaitTask(controller.setEnabled(true));
        QCOMPARE(changes.count(), 2);
        QCOMPARE(store.getBool(Controller::kEnabledKey), true);
    }

    void writesFollowTheCallOrder()
    {
        RecordingStore store;
        GatedStore gate; // only its gate: every write waits for the first
        bool first = true;
        // Only the first call waits, and later ones would get the store at once. The writes can
        // therefore keep their order only if the controller lets each wait for the one before it.
        Controller controller([&]() -> QCoro::Task<PreferenceStore *> {
            if (first) {
                first = false;
                const AsyncOutcome<void> wait = gate.gate;
                co_await wait;
            }
            co_return &store;
        });
        auto a = controller.setClassLeadMinutes(30);
        auto b = controller.setClassLeadMinutes(60);
        auto c = controller.setDeadlineLeadMinutes(90);
        // The controller already shows the latest value while the store has seen none.
        QCOMPARE(controller.classLeadMinutes(), 60);
        QVERIFY(store.writes.isEmpty());
        gate.release();
        awaitTask(std::move(a));
        awaitTask(std::move(b));
        awaitTask(std::move(c));
        // The 30 is still written although 60 had replaced it before the gate opened, so writes
        // are not merged.
        QCOMPARE(store.writes, (QStringList{"ios_live_activity_class_lead_minutes=30",
                                            "ios_live_activity_class_lead_minutes=60",
                                            "ios_live_activity_deadline_lead_minutes=90"}));
    }

    void aFailedWriteFailsOnlyItself()
    {
        InMemoryPreferenceStore store;
        Controller controller(store);
        store.setFailWrites(true);
        // The task runs up to its write before the call returns, as nothing holds this store back.
        // Failure mode can thus be turned off straight after it and hits this write alone.
        auto failing = controller.setEnabled(false);
        store.setFailWrites(false);
        QVERIFY(!controller.enabled()); // kept in memory
        try {
            awaitTask(std::move(failing));
            QFAIL("a failed write reported success");
        } catch (const PlatformError &error) {
            QCOMPARE(error.code(), QStringLiteral("preferenceWriteFailed"));
        }
        // The failed write must not block or fail the ones queued after it.
        awaitTask(controller.setClassLeadMinutes(20));
        QCOMPARE(store.getInt(Controller::kClassLeadKey), 20);
    }

    void qmlCallsResolveToTheMessage()
    {
        InMemoryPreferenceStore store;
        Controller controller(store);
        QJSEngine engine;
        engine.globalObject().setProperty(QStringLiteral("results"), engine.newArray());
        // Each request hands its result to this function, which collects the results in a global
        // array in order of completion.
        const QJSValue record = engine.evaluate(QStringLiteral("(function (message) { results.push(message) })"));
        store.setFailWrites(true);
        controller.requestEnabled(false).then(record);
        store.setFailWrites(false);
        controller.requestClassLeadMinutes(30).then(record);
        // Waits with the event loop running until both callbacks have been called.
        QTRY_COMPARE(engine.globalObject().property(QStringLiteral("results")).property(QStringLiteral("length")).toInt(), 2);
        const QJSValue results = engine.globalObject().property(QStringLiteral("results"));
        // A failed write resolves with a message for the user instead of rejecting, and a
        // successful one resolves with an empty string. QML code can thus handle both in one
        // callback.
        QCOMPARE(results.property(0).toString(), QStringLiteral("实时活动设置未能保存，请重试。"));
        QCOMPARE(results.property(1).toString(), QString());
        QCOMPARE(store.getInt(Controller::kClassLeadKey), 30);
    }

    void jsonForm()
    {
        JsonWriter writer;
        LiveActivityPreferences{true, 10, 720}.writeJson(writer);
        // The text is compared whole, so the order of the keys and the absence of blanks are part
        // of the format.
        QCOMPARE(writer.toString(), QStringLiteral("{\"enabled\":true,\"classLeadMinutes\":10,\"deadlineLeadMinutes\":720}"));
    }
};

QTEST_GUILESS_MAIN(TstLiveActivityPreferences)
#include "tst_live_activity_preferences.moc"
