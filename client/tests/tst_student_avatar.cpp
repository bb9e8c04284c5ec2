/*
 * Tests student avatars on three levels: the profile and its JSON text, the store that keeps one
 * text per owner in the preferences, and the controller that shows the current owner's profile and
 * saves edits. Tasks start running when they are called and are awaited later, so the order of the
 * statements decides which loads and saves overlap. Gates and the gated store hold an operation
 * until the test lets it end, which makes those overlaps repeatable.
 */
#ifndef Q_MOC_RUN
#include "core/async_outcome.h"
#endif
#include "core/format_error.h"
#include "core/preference_store.h"
#include "user/models/student_avatar.h"
#include "user/services/student_avatar_store.h"
#include "user/state/student_avatar_controller.h"
#include "support/async_test.h"
#include "support/gated_avatar_store.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <deque>

using namespace velmira;
using velmira::test::awaitTask;

using velmira::test::GatedAvatarStore;

namespace {

// Compared character by character with the written profile, so member order and the lack of spaces
// matter here.
QString defaultJson()
{
    return u"{\"schema_version\":1,\"body\":\"classic\",\"skin_tone\":\"light\",\"hair_style\":\"wave\","
           u"\"hair_color\":\"ink\",\"top\":\"campusHoodie\",\"bottom\":\"blackCargo\",\"shoes\":\"runners\","
           u"\"accessory\":\"crossbody\",\"mood\":\"calm\"}"_qs;
}

// Replaces one value in the default text. The raw value goes in verbatim: it must bring its own
// quotes and may carry further members. The key must exist, as a failed search is not handled.
QString withMember(const QString &key, const QString &rawValue)
{
    QString text = defaultJson();
    const int start = text.indexOf(u'"' + key + u'"');
    const int colon = text.indexOf(u':', start);
    int end = colon + 1;
    // A quoted value ends after its closing quote; any other runs up to the next comma or brace.
    // Escaped quotes are not considered, and the default text has none.
    if (text.at(end) == u'"')
        end = text.indexOf(u'"', end + 1) + 1;
    else
        while (text.at(end) != u',' && text.at(end) != u'}')
            ++end;
    return text.left(colon + 1) + rawValue + text.mid(end);
}

// Sets the value to 0 first so that the member has a known spelling, then removes it with one
// comma. The first pattern fits members after the first; the second fits schema_version, which has
// no comma before it.
QString withoutMember(const QString &key)
{
    return withMember(key, u"0"_qs).remove(u",\""_qs + key + u"\":0"_qs).remove(u"\""_qs + key + u"\":0,"_qs);
}

// The returned source keeps a reference, so the preferences must outlive the store or controller
// that uses it.
SharedPreferencesStudentAvatarStore::PreferencesSource sourceOf(PreferenceStore &store)
{
    return [&store]() -> QCoro::Task<PreferenceStore *> { co_return &store; };
}

// Differs from the default in hair style and mood, so a loaded sample cannot be mistaken for the
// default profile.
StudentAvatarProfile sample()
{
    return StudentAvatarProfile::defaults()
        .withOption(StudentAvatarField::HairStyle, int(StudentAvatarHairStyle::Bun))
        .withOption(StudentAvatarField::Mood, int(StudentAvatarMood::Thinking));
}

} // namespace

class TstStudentAvatar : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void jsonRoundTripKeepsMemberOrder()
    {
        QCOMPARE(StudentAvatarProfile::defaults().toJsonText(), defaultJson());
        const StudentAvatarProfile profile = sample().withOption(StudentAvatarField::HairColor,
                                                                 int(StudentAvatarHairColor::BlueBlack));
        const QString text = profile.toJsonText();
        QVERIFY(text.contains(u"\"hair_color\":\"blueBlack\""));
        QCOMPARE(StudentAvatarProfile::fromJson(*JsonValue::parse(QStringView(text))), profile);
        // Unknown members are ignored.
        const QString extra = withMember(u"mood"_qs, u"\"happy\",\"sparkle\":true"_qs);
        QCOMPARE(StudentAvatarProfile::fromJson(*JsonValue::parse(QStringView(extra))).mood, StudentAvatarMood::Happy);
    }

    void readerMessages_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("message");
        QTest::newRow("schema 2") << withMember(u"schema_version"_qs, u"2"_qs) << u"Unsupported student avatar schema"_qs;
        // Equal to 1 as a number but still refused: the version has to be written as an integer.
        QTest::newRow("schema 1.0") << withMember(u"schema_version"_qs, u"1.0"_qs) << u"Unsupported student avatar schema"_qs;
        QTest::newRow("schema text") << withMember(u"schema_version"_qs, u"\"1\""_qs) << u"Unsupported student avatar schema"_qs;
        QTest::newRow("no schema") << withoutMember(u"schema_version"_qs) << u"Unsupported student avatar schema"_qs;
        QTest::newRow("missing") << withoutMember(u"hair_color"_qs) << u"Missing student avatar field: hair_color"_qs;
        // An empty string or a value that is not a string makes the field invalid. A string that
        // names no known choice, including one in the wrong case, is reported as an invalid option
        // instead.
        QTest::newRow("empty") << withMember(u"top"_qs, u"\"\""_qs) << u"Invalid student avatar field: top"_qs;
        QTest::newRow("number") << withMember(u"shoes"_qs, u"2"_qs) << u"Invalid student avatar field: shoes"_qs;
        QTest::newRow("null") << withMember(u"body"_qs, u"null"_qs) << u"Invalid student avatar field: body"_qs;
        QTest::newRow("case") << withMember(u"skin_tone"_qs, u"\"Light\""_qs) << u"Invalid student avatar option: skin_tone"_qs;
        // Both accessory and mood are bad here. Accessory comes first in member order, so its
        // message is the one reported.
        QTest::newRow("first bad field decides")
            << defaultJson().replace(u"\"calm\""_qs, u"\"x\""_qs).replace(u"\"crossbody\""_qs, u"1"_qs)
            << u"Invalid student avatar field: accessory"_qs;
    }
    void readerMessages()
    {
        QFETCH(QString, json);
        QFETCH(QString, message);
        const std::optional<JsonValue> value = JsonValue::parse(QStringView(json));
        // The text must be valid JSON, so that the refusal comes from the profile reader and not
        // from the parser.
        QVERIFY2(value, qPrintable(json));
        // Caught by hand because the message is compared, not just the exception type.
        try {
            StudentAvatarProfile::fromJson(*value);
            QFAIL("accepted");
        } catch (const FormatError &error) {
            QCOMPARE(error.message(), message);
        }
    }

    void storeSharesKeyAcrossCaseAndBlanks()
    {
        InMemoryPreferenceStore preferences;
        SharedPreferencesStudentAvatarStore store(sourceOf(preferences));
        awaitTask(store.save(u"  Alice@Example.EDU "_qs, sample()));
        QCOMPARE(awaitTask(store.load(u"alice@example.edu"_qs)), std::optional(sample()));
        const QString key = SharedPreferencesStudentAvatarStore::keyFor(u"alice@example.edu"_qs);
        // The key is the versioned prefix followed by 64 characters, although this owner has only
        // 17.
        QCOMPARE(key.size(), QString(u"zuvi.student_avatar.v1."_qs).size() + 64);
        QCOMPARE(preferences.getString(key), std::optional(sample().toJsonText()));

        // The task is not awaited, so the exception has to leave the call itself; one kept inside
        // a task would go unseen here. 320 characters is the longest owner accepted, as the last
        // check of this test shows.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, store.load(QString(321, u'a')));
        // Blanks are trimmed before the check, which leaves an empty owner.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, store.save(u"   "_qs, sample()));
        QCOMPARE(awaitTask(store.load(QString(320, u'a'))), std::nullopt);
    }

    void storeTurnsBadValuesIntoNoProfile_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::newRow("empty") << QString();
        QTest::newRow("not json") << u"{schema"_qs;
        QTest::newRow("array") << u"[1]"_qs;
        QTest::newRow("schema 2") << withMember(u"schema_version"_qs, u"2"_qs);
        QTest::newRow("unknown option") << withMember(u"accessory"_qs, u"\"cape\""_qs);
    }
    void storeTurnsBadValuesIntoNoProfile()
    {
        QFETCH(QString, stored);
        InMemoryPreferenceStore preferences;
        // Writes under the owner's key directly, because save() would only store well-formed text.
        preferences.setString(SharedPreferencesStudentAvatarStore::keyFor(u"bob"_qs), stored);
        SharedPreferencesStudentAvatarStore store(sourceOf(preferences));
        // A damaged value looks the same to the caller as no value: an empty result and no
        // exception.
        QCOMPARE(awaitTask(store.load(u"bob"_qs)), std::nullopt);
    }

    void failedWriteReachesItsCallerOnly()
    {
        InMemoryPreferenceStore preferences;
        SharedPreferencesStudentAvatarStore store(sourceOf(preferences));
        preferences.setFailWrites(true);
        try {
            awaitTask(store.save(u"bob"_qs, sample()));
            QFAIL("write reported success");
        } catch (const std::logic_error &error) {
            QCOMPARE(QString::fromUtf8(error.what()), u"Unable to persist student avatar"_qs);
        }
        preferences.setFailWrites(false);
        // The same owner is saved again, so a failed write must not block the writes and loads
        // that follow it.
        awaitTask(store.save(u"bob"_qs, sample()));
        QCOMPARE(awaitTask(store.load(u"bob"_qs)), std::optional(sample()));
    }

    void loadWaitsForQueuedSave()
    {
        InMemoryPreferenceStore preferences;
        AsyncOutcome<void> gate;
        bool gated = true;
        SharedPreferencesStudentAvatarStore store([&]() -> QCoro::Task<PreferenceStore *> {
            if (gated) {
                // Cleared before waiting, so only the first request for the preferences, the one
                // made by the save, is held back.
                gated = false;
                // The copy lives in the coroutine frame and shares its outcome with gate, so
                // gate.setValue() resumes this wait.
                const AsyncOutcome<void> wait = gate;
                co_await wait;
            }
            co_return &preferences;
        });
        QCoro::Task<> save = store.save(u"bob"_qs, sample());
        // The outer optional tells whether load() has answered, the inner one whether it found a
        // profile.
        std::optional<std::optional<StudentAvatarProfile>> loaded;
        // The closure is a named variable because the coroutine reaches its captures through it
        // after suspending; a temporary would be gone by then.
        auto loader = [&]() -> QCoro::Task<> { loaded = co_await store.load(u"bob"_qs); };
        QCoro::Task<> loading = loader();
        // Gives a load that did not wait for the save the chance to finish, so that the next check
        // would catch it.
        QCoreApplication::processEvents();
        QVERIFY(!loaded);
        gate.setValue();
        awaitTask(std::move(save));
        awaitTask(std::move(loading));
        QCOMPARE(*loaded, std::optional(sample()));
    }

    void switchOwnerFollowsTheLastSwitch()
    {
        auto store = std::make_shared<GatedAvatarStore>();
        const StudentAvatarProfile a = sample();
        const StudentAvatarProfile b = sample().withOption(StudentAvatarField::Top, 3);
        store->stored.insert(u"alice"_qs, a);
        store->stored.insert(u"bob"_qs, b);
        StudentAvatarController controller(store);
        QSignalSpy changed(&controller, &StudentAvatarController::changed);

        // The temporary closure lasts until awaitTask() returns, so its captures stay valid while
        // the coroutine runs.
        awaitTask([&]() -> QCoro::Task<> {
            auto first = controller.switchOwner(u" Alice "_qs);
            // The gated load is ended only after the switch has begun it; awaiting the switch
            // first would wait for a load that nobody finishes.
            store->finishLoad();
            co_await std::move(first);
        }());
        // The owner is kept trimmed and in lower case, the form under which the profiles were
        // inserted above.
        QCOMPARE(controller.owner(), std::optional(u"alice"_qs));
        QCOMPARE(controller.profile(), a);
        QCOMPARE(changed.count(), 2);

        // A → B → A before B's load ends: B's late answer is dropped.
        auto toB = controller.switchOwner(u"bob"_qs);
        // The default is shown as soon as the switch starts, so alice's avatar is not seen under
        // bob while his loads.
        QCOMPARE(controller.profile(), StudentAvatarProfile::defaults());
        auto backToA = controller.switchOwner(u"ALICE"_qs);
        store->finishLoad(); // B's
        // B's profile has arrived but belongs to an owner already left, so the default stays until
        // A's second load ends.
        QCOMPARE(controller.profile(), StudentAvatarProfile::defaults());
        store->finishLoad(); // A's
        awaitTask(std::move(toB));
        awaitTask(std::move(backToA));
        QCOMPARE(controller.profile(), a);

        // The same owner again changes nothing.
        changed.clear();
        // Nobody calls finishLoad() here, so this await can only end if no new load is begun.
        awaitTask(controller.switchOwner(u"alice"_qs));
        QCOMPARE(changed.count(), 0);

        // Logging out shows the default at once; edits then stay in memory.
        controller.toggleReveal();
        awaitTask(controller.switchOwner(std::nullopt));
        QCOMPARE(controller.profile(), StudentAvatarProfile::defaults());
        // The reveal state is not tied to the owner and survives logging out.
        QVERIFY(controller.isRevealed());
        // Without an owner nothing is handed to the store, so the update ends without
        // finishSave().
        awaitTask(controller.update(b));
        QCOMPARE(controller.profile(), b);
        QVERIFY(!controller.isSaving());
        QVERIFY(store->saves.empty());
    }

    void isSavingLastsUntilTheLastSave()
    {
        auto store = std::make_shared<GatedAvatarStore>();
        StudentAvatarController controller(store);
        auto sw = controller.switchOwner(u"alice"_qs);
        store->finishLoad();
        awaitTask(std::move(sw));

        // Stays set to the end of the test, so the saves below all fail. The awaited updates still
        // end without an exception.
        store->failSaves = true;
        auto first = controller.update(sample());
        auto second = controller.update(sample().withOption(StudentAvatarField::Mood, 1));
        QVERIFY(controller.isSaving());
        // Ends the older of the two saves. The second is still running, so isSaving() has to stay
        // true.
        store->finishSave();
        awaitTask(std::move(first));
        QVERIFY(controller.isSaving());
        store->finishSave();
        awaitTask(std::move(second));
        QVERIFY(!controller.isSaving());
        // The failed saves never reach the screen.
        QCOMPARE(controller.profile().mood, StudentAvatarMood::Happy);

        // A switch clears it at once; the old save ending later leaves it alone.
        auto third = controller.update(sample());
        auto toBob = controller.switchOwner(u"bob"_qs);
        QVERIFY(!controller.isSaving());
        store->finishLoad();
        awaitTask(std::move(toBob));
        auto bobSave = controller.update(sample());
        store->finishSave(); // alice's
        awaitTask(std::move(third));
        // Alice's save has ended, but bob's is still open. A late end from the previous owner must
        // not clear the state of the current one.
        QVERIFY(controller.isSaving());
        store->finishSave();
        awaitTask(std::move(bobSave));
        QVERIFY(!controller.isSaving());
    }

    void invalidOwnerKeepsEditsInMemory()
    {
        InMemoryPreferenceStore preferences;
        StudentAvatarController controller(sourceOf(preferences));
        // One character over the limit. The store refuses such an owner with an exception, which
        // the controller does not pass on.
        awaitTask(controller.switchOwner(QString(321, u'x')));
        QCOMPARE(controller.profile(), StudentAvatarProfile::defaults());
        awaitTask(controller.update(sample()));
        QCOMPARE(controller.profile(), sample());
        QVERIFY(!controller.isSaving());
        // The edit is visible on screen, yet no key was written for the refused owner.
        QVERIFY(preferences.keys().isEmpty());
    }

    void editThenSwitchAwayAndBackSeesTheEdit()
    {
        InMemoryPreferenceStore preferences;
        AsyncOutcome<void> gate;
        // Counts requests for the preferences. Alice's load makes the first and the save of the
        // edit the second, so another request before the edit would move the gate to the wrong
        // operation.
        int calls = 0;
        StudentAvatarController controller([&]() -> QCoro::Task<PreferenceStore *> {
            // The first write waits; everything else passes.
            if (++calls == 2) {
                const AsyncOutcome<void> wait = gate;
                co_await wait;
            }
            co_return &preferences;
        });
        awaitTask(controller.switchOwner(u"alice"_qs));
        auto edit = controller.update(sample());
        auto toBob = controller.switchOwner(u"bob"_qs);
        // Alice's write is still held back here. Her new load has to wait for it; otherwise it
        // would find nothing stored and show the default.
        auto back = controller.switchOwner(u"alice"_qs);
        gate.setValue();
        awaitTask(std::move(edit));
        awaitTask(std::move(toBob));
        awaitTask(std::move(back));
        QCOMPARE(controller.profile(), sample());
    }

    void profileSurvivesRestartInJsonFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(u"prefs.json"_qs);
        {
            // The inner scope destroys the first controller and its preferences before the file is
            // opened again, so the profile can only come from disk.
            JsonFilePreferenceStore preferences(path);
            StudentAvatarController controller(sourceOf(preferences));
            awaitTask(controller.switchOwner(u"Alice"_qs));
            awaitTask(controller.update(sample()));
        }
        JsonFilePreferenceStore reopened(path);
        StudentAvatarController controller(sourceOf(reopened));
        // Written as "Alice" and read as "alice", so the key must also match across a restart.
        awaitTask(controller.switchOwner(u"alice"_qs));
        QCOMPARE(controller.profile(), sample());
    }
};

// No window is needed, so a plain core application is enough to run the event loop.
QTEST_GUILESS_MAIN(TstStudentAvatar)
#include "tst_student_avatar.moc"
