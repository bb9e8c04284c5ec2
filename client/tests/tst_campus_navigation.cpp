// moc cannot parse the coroutine headers; it needs none of their types.
#ifndef Q_MOC_RUN
#include "support/async_test.h"
#include "support/fake_clock.h"
#include "support/qml_scene.h"
#endif
#include "core/format_error.h"
#include "core/preference_store.h"
#include "campus/pages/campus_navigation_page.h"
#include "campus/services/campus_user_place_store.h"
#include "widgets/zuvi_adaptive_modal.h"
#include "widgets/zuvi_notice.h"

#include <QSignalSpy>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

Q_IMPORT_QML_PLUGIN(Velmira_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_ShellCorePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_AppServicesPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_PickersPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_TextInputPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_MotionPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_CampusPlugin)

using namespace velmira;
using velmira::test::awaitTask;
using velmira::test::FakeClock;
using velmira::test::makeQmlScene;
using velmira::test::QmlScene;

namespace {

// No map page is loaded here; the host item only gives toasts and dialogs a place in a window.
const char *const kScene = "import QtQuick\nimport Velmira.Theme\n"
                           "Window { width: 900; height: 700; ZuviTheme.theme: AppTheme.light\n"
                           "  Item { objectName: \"host\"; anchors.fill: parent } }\n";

// Fills exactly one coordinate pair, as a valid record requires: longitude and latitude, or map_x
// and map_y. The creation time is fixed, so updatedSeconds alone sets the order, and it may lie
// before the creation.
CampusUserPlace userPlace(const QString &id, const QString &name, qint64 updatedSeconds, bool geographic = true)
{
    CampusUserPlace p;
    p.id = id;
    p.name = name;
    if (geographic) {
        p.longitude = 120.74;
        p.latitude = 31.27;
    } else {
        p.mapX = 0.5;
        p.mapY = 0.25;
    }
    p.createdAt = Instant::fromSeconds(1'780'000'000);
    p.updatedAt = Instant::fromSeconds(updatedSeconds);
    return p;
}

// A store in memory that can refuse to load or to write.
class ScriptedPlaceStore final : public CampusUserPlaceStore {
public:
    // One list for every owner, since load and save ignore the owner id.
    QList<CampusUserPlace> stored;
    bool failLoad = false;
    bool failSave = false;
    // Counts attempts, so a refused write is included.
    int saves = 0;

    QCoro::Task<QList<CampusUserPlace>> load(QString) override
    {
        // Thrown inside a coroutine, the exception is kept in the task and reaches the caller when
        // it awaits the result.
        if (failLoad)
            throw std::runtime_error("storage unavailable");
        co_return stored;
    }
    // The list comes by value, so the coroutine owns it and may move it. On failure the throw
    // comes before the assignment and stored keeps its old content.
    QCoro::Task<> save(QString, QList<CampusUserPlace> places) override
    {
        ++saves;
        if (failSave)
            throw std::runtime_error("Unable to persist campus places");
        stored = std::move(places);
        // This is what makes the function a coroutine; without it the throw would leave the call
        // directly and no task would be returned.
        co_return;
    }
};

// The exact text the page sends. The leading check turns the call into a no-op while the map page
// has not defined its object.
QString stateScript(const QString &json)
{
    return QStringLiteral("window.velmiraCampusMap && window.velmiraCampusMap.applyState(") + json + QStringLiteral(");");
}

const QString kMarkOn = QStringLiteral("window.velmiraCampusMap && window.velmiraCampusMap.setMarkMode(true);");
const QString kMarkOff = QStringLiteral("window.velmiraCampusMap && window.velmiraCampusMap.setMarkMode(false);");

// A page state with its surroundings. Members are destroyed in reverse order, so the spy goes
// before the state, and the state before the clock and the scene. The lambdas keep this, so a Page
// has to stay where it was built.
struct Page {
    QmlScene scene = makeQmlScene(kScene);
    FakeClock clock;
    // Borrowed: the factory hands ownership to its caller. Null until the factory has run.
    ScriptedPlaceStore *store = nullptr;
    std::unique_ptr<CampusNavigationPageState> state;
    std::unique_ptr<QSignalSpy> scripts;
    // What the editor returns. While it is empty, the editor answers with no draft.
    std::optional<CampusUserPlaceDraft> nextDraft;
    bool confirmDelete = true;

    // Follows the order the state needs: hooks first, then construction, then the properties, then
    // start().
    explicit Page(QList<CampusUserPlace> stored = {}, QString initialQuery = {}, bool failLoad = false)
    {
        ZuviToast::instance()->setAnimationsEnabled(false);
        // Later than the creation time in userPlace(), so places made during a test get a newer
        // time than the prepared ones.
        clock.setNow(Instant::fromSeconds(1'790'000'000));
        CampusNavigationPageState::setClockForTesting(&clock);
        CampusNavigationPageState::setStoreFactoryForTesting([this, stored, failLoad] {
            auto made = std::make_unique<ScriptedPlaceStore>();
            made->stored = stored;
            made->failLoad = failLoad;
            // Taken before the return moves the store out, so that tests can still read and steer
            // it.
            store = made.get();
            return made;
        });
        state = std::make_unique<CampusNavigationPageState>();
        state->setProperty("initialQuery", initialQuery);
        state->setProperty("ownerId", QStringLiteral("alice"));
        state->setProperty("pageItem", QVariant::fromValue(scene.item(QStringLiteral("host"))));
        state->editorForTesting = [this](std::optional<CampusUserPlace>) -> QCoro::Task<std::optional<CampusUserPlaceDraft>> {
            co_return nextDraft;
        };
        state->confirmForTesting = [this](CampusUserPlace) -> QCoro::Task<bool> { co_return confirmDelete; };
        // Attached before start(), so no script can be missed.
        scripts = std::make_unique<QSignalSpy>(state.get(), &CampusNavigationPageState::scriptSent);
        state->start();
        // Loading runs as a coroutine. A failed load ends it as well, so this wait also passes
        // with failLoad set.
        QTRY_VERIFY(!state->loadingUserPlaces());
    }
    // The body runs before any member is destroyed, so the static hooks let go of this and of the
    // clock while both still exist.
    ~Page()
    {
        CampusNavigationPageState::setStoreFactoryForTesting({});
        CampusNavigationPageState::setClockForTesting(nullptr);
    }
    // Returns the scripts since the last call and forgets them. Tests also call it just to drop
    // what came before the step they check.
    QStringList sent()
    {
        QStringList out;
        for (const QList<QVariant> &call : *scripts)
            out << call.value(0).toString();
        scripts->clear();
        return out;
    }
    // Empty when no toast is showing, so QTRY_COMPARE can poll it until one appears.
    QString toast() const
    {
        QQuickItem *card = ZuviToast::instance()->currentCard(scene.item(QStringLiteral("host")));
        return card ? card->property("message").toString() : QString();
    }
    QStringList placeIds() const
    {
        QStringList ids;
        for (const QVariant &p : state->places())
            ids << p.toMap().value(QStringLiteral("id")).toString();
        return ids;
    }
};

} // namespace

class TstCampusNavigation : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { velmira::test::useSoftwareRendering(); }

    void placeSearch_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("first");
        QTest::addColumn<int>("count");
        // The query is longer than the code it finds: T3-602 still leads to t3.
        QTest::newRow("room number") << "T3-602" << "t3" << 1;
        QTest::newRow("alias") << "图书馆" << "lrc" << 1;
        // The query t29 also finds t2, whose code is the start of it, and t2 comes first of the
        // two.
        QTest::newRow("code prefix before T29") << "t29" << "t2" << 2;
        QTest::newRow("empty lists eight") << "" << "t1" << 8;
        // Twelve is the cap on results; the empty query has its own, smaller number of eight.
        QTest::newRow("more than twelve") << "t" << "t1" << 12;
        // The query holds an en dash while the id holds plain hyphens.
        QTest::newRow("en dash range") << "V15–V23" << "dorm-v15-v23" << 1;
        QTest::newRow("nothing") << "zzz" << "" << 0;
    }
    void placeSearch()
    {
        QFETCH(QString, query);
        QFETCH(QString, first);
        QFETCH(int, count);
        const QList<CampusPlace> found = campusPlaceResults(query);
        QCOMPARE(found.size(), count);
        // An empty result is compared as an empty string, because front() must not be called on an
        // empty list.
        QCOMPARE(found.isEmpty() ? QString() : found.front().id, first);
        QCOMPARE(CampusPlace::builtIn().size(), 21);
        // Index 18 ties the test to the order of the built-in list, so inserting a place before it
        // breaks this line as well as the count above.
        QCOMPARE(CampusPlace::builtIn()[18].displayName(), QStringLiteral("D1–D6 · 一期宿舍区"));
    }

    void mapEvents_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("outcome"); // "" ignored, else kind and values
        QTest::newRow("ready") << "velmira://campus-map/ready" << "ready";
        // Latitude -90 is still valid: the limits belong to the range.
        QTest::newRow("tap") << "velmira://campus-map/tap?longitude=120.5&latitude=-90" << "tap 120.5 -90";
        // Bad coordinates do not drop the event. It stays a tap, but without its pair, so the
        // outcome is the bare word.
        QTest::newRow("tap latitude 91") << "velmira://campus-map/tap?longitude=1&latitude=91" << "tap";
        QTest::newRow("tap without longitude") << "velmira://campus-map/tap?latitude=1" << "tap";
        // 1e999 overflows a double and so counts as no number.
        QTest::newRow("tap not a number") << "velmira://campus-map/tap?longitude=1e999&latitude=1" << "tap";
        QTest::newRow("select") << "velmira://campus-map/select?id=place-1" << "select place-1";
        QTest::newRow("two segments") << "velmira://campus-map/tap/x" << "";
        QTest::newRow("other host") << "velmira://other/ready" << "";
        // The right host is not enough; the scheme has to match too.
        QTest::newRow("https") << "https://campus-map/ready" << "";
        QTest::newRow("unknown event") << "velmira://campus-map/zoom" << "";
    }
    void mapEvents()
    {
        QFETCH(QString, url);
        QFETCH(QString, outcome);
        const std::optional<CampusMapEvent> event = CampusMapEvent::parse(QUrl(url));
        QString got;
        if (event) {
            // Indexed by the enum value, so the words must keep the order of the kinds: ready 0,
            // tap 1, select 2. A further kind needs its own word here, or the index runs past the
            // end.
            static const char *names[] = {"ready", "tap", "select"};
            got = QString::fromLatin1(names[int(event->kind)]);
            // The values are printed only as a pair, so a tap that lacks one of them reads like a
            // tap without both.
            if (event->longitude && event->latitude)
                got += QStringLiteral(" %1 %2").arg(*event->longitude).arg(*event->latitude);
            if (!event->id.isEmpty())
                got += u' ' + event->id;
        }
        QCOMPARE(got, outcome);
    }

    void userPlaceRecords_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("error");
        // Ends with the closing brace, so the rows that append it leave their object open. The two
        // times use different offsets: 08:00+08:00 is 00:00Z, eight hours before the creation
        // time, and the record is still accepted.
        const QByteArray times = ",\"created_at\":\"2026-09-01T08:00:00Z\",\"updated_at\":\"2026-09-01T08:00:00+08:00\"}";
        // Both coordinates sit on their limits, and the id has spaces that must be gone after
        // reading.
        QTest::newRow("geographic edges") << "{\"id\":\" p \",\"name\":\"n\",\"longitude\":180,\"latitude\":-90" + times << "";
        // A null note is accepted, and 0 and 1 are valid values for the map pair.
        QTest::newRow("map pair") << "{\"id\":\"p\",\"name\":\"n\",\"note\":null,\"map_x\":0,\"map_y\":1" + times << "";
        QTest::newRow("both pairs")
            << "{\"id\":\"p\",\"name\":\"n\",\"longitude\":1,\"latitude\":1,\"map_x\":0,\"map_y\":1" + times
            << "exactly one coordinate pair must be provided";
        QTest::newRow("no pair") << "{\"id\":\"p\",\"name\":\"n\"" + times << "exactly one coordinate pair must be provided";
        // Half a pair is reported by the missing member's name, not by the general message about
        // pairs.
        QTest::newRow("only map_x") << "{\"id\":\"p\",\"name\":\"n\",\"map_x\":0.5" + times << "map_y must be a finite number";
        // Just past the limit of 180 that the first row accepts.
        QTest::newRow("longitude beyond") << "{\"id\":\"p\",\"name\":\"n\",\"longitude\":180.0001,\"latitude\":0" + times
                                          << "longitude is outside the valid range";
        QTest::newRow("name of 61") << "{\"id\":\"p\",\"name\":\"" + QByteArray(61, 'n') + "\",\"map_x\":0,\"map_y\":0" + times
                                    << "name is invalid";
        // Two spaces are not an empty string, so this shows that blank text is refused too.
        QTest::newRow("blank name") << "{\"id\":\"p\",\"name\":\"  \",\"map_x\":0,\"map_y\":0" + times << "name is invalid";
        QTest::newRow("note of 161") << "{\"id\":\"p\",\"name\":\"n\",\"note\":\"" + QByteArray(161, 'x') + "\",\"map_x\":0,\"map_y\":0" + times
                                     << "note is invalid";
        QTest::newRow("id not text") << "{\"id\":3,\"name\":\"n\",\"map_x\":0,\"map_y\":0" + times << "id must be a string";
        // Brings its own times and closing brace. Both times are bad, and the error names
        // created_at.
        QTest::newRow("bad time") << QByteArray("{\"id\":\"p\",\"name\":\"n\",\"map_x\":0,\"map_y\":0,\"created_at\":\"x\",\"updated_at\":\"x\"}")
                                  << "created_at is invalid";
    }
    void userPlaceRecords()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, error);
        try {
            // The dereference needs text that is valid JSON, so every row must parse; only its
            // content may be wrong.
            const CampusUserPlace place = CampusUserPlace::fromJson(*JsonValue::parse(json));
            // Reached only when reading succeeded. A row that expects an error fails here, because
            // its text is not empty.
            QCOMPARE(QString(), error);
            // The written form reads back to the same place.
            QCOMPARE(CampusUserPlace::fromJson(place.toJson()), place);
            QCOMPARE(place.id, QStringLiteral("p"));
        } catch (const FormatError &failure) {
            // A valid row that is refused fails here, since its expected error is empty.
            QCOMPARE(failure.message(), error);
        }
    }

    void storeKeepsFiftyPerOwner()
    {
        InMemoryPreferenceStore preferences;
        SharedPreferencesCampusUserPlaceStore store(preferences);
        // Owner ids are trimmed and compared without case before they become a key.
        QCOMPARE(SharedPreferencesCampusUserPlaceStore::keyFor(QStringLiteral("Alice")),
                 SharedPreferencesCampusUserPlaceStore::keyFor(QStringLiteral(" alice ")));
        QVERIFY(SharedPreferencesCampusUserPlaceStore::keyFor(QStringLiteral("alice"))
                    .startsWith(QStringLiteral("zuvi.campus_user_places.v1.")));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, SharedPreferencesCampusUserPlaceStore::keyFor(QStringLiteral(" ")));
        // An owner id of 321 characters is too long and is refused, like the blank one above.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, SharedPreferencesCampusUserPlaceStore::keyFor(QString(321, u'a')));

        // 60 stored (one damaged): the first 50 read, newest update first.
        QList<JsonValue> elements;
        // Each place is one second newer than the one before, so p0 is the oldest and p59 the
        // newest.
        for (int i = 0; i < 60; ++i)
            elements << userPlace(QStringLiteral("p%1").arg(i), QStringLiteral("n"), 1'780'000'000 + i).toJson();
        elements.insert(3, JsonValue(QStringLiteral("not a place")));
        // One damaged element is no object at all, the other is an object without the needed
        // members. Both stand among the first fifty, so the limit has to deal with them.
        elements.insert(4, *JsonValue::parse(QByteArray("{\"id\":\"bad\"}")));
        preferences.setString(SharedPreferencesCampusUserPlaceStore::keyFor(QStringLiteral("alice")),
                              JsonValue::array(elements).toJsonText());
        const QList<CampusUserPlace> loaded = awaitTask(store.load(QStringLiteral("Alice")));
        QCOMPARE(loaded.size(), 50);
        // Damaged elements are skipped without using up the limit: the list holds 62 elements and
        // the first 50 good ones are p0 to p49. Were the two counted, reading would stop at p47.
        // Sorting comes after the cut, or p59 would be in front.
        QCOMPARE(loaded.front().id, QStringLiteral("p49"));
        QCOMPARE(loaded.back().id, QStringLiteral("p0"));

        QList<CampusUserPlace> many;
        for (int i = 0; i < 51; ++i)
            many << userPlace(QStringLiteral("q%1").arg(i), QStringLiteral("n"), 1);
        // Saving is stricter than loading: 51 places are refused as a whole, not cut to 50. The
        // load that follows shows that the earlier list is untouched.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, awaitTask(store.save(QStringLiteral("alice"), many)));
        QCOMPARE(awaitTask(store.load(QStringLiteral("alice"))).size(), 50);
        awaitTask(store.save(QStringLiteral("bob"), {}));
        // An empty list is written as [] and the key stays.
        QCOMPARE(preferences.getString(SharedPreferencesCampusUserPlaceStore::keyFor(QStringLiteral("bob"))),
                 std::optional<QString>(QStringLiteral("[]")));

        // A new store over the same preferences (a restart) reads them again.
        awaitTask(store.save(QStringLiteral("bob"), {userPlace(QStringLiteral("b1"), QStringLiteral("宿舍"), 5)}));
        SharedPreferencesCampusUserPlaceStore restarted(preferences);
        // value(0) gives a default place for an empty list, so a lost record shows up as a failed
        // comparison, not a crash.
        QCOMPARE(awaitTask(restarted.load(QStringLiteral("BOB"))).value(0).name, QStringLiteral("宿舍"));
        QCOMPARE(awaitTask(restarted.load(QStringLiteral("alice"))).size(), 50);
    }

    void mapStateAfterReady()
    {
        // The first name holds quotes and a closing script tag to test the escaping. The second
        // place has only a map pair, so it has no longitude and latitude to send.
        Page page({userPlace(QStringLiteral("place-1"), QStringLiteral("我的\"宿舍\"</script>"), 2),
                   userPlace(QStringLiteral("place-2"), QStringLiteral("只在地图上"), 1, false)},
                  QStringLiteral(" 图书馆 "));
        QCOMPARE(page.state->query(), QStringLiteral("图书馆"));
        QCOMPARE(page.state->selectedPlace().value(QStringLiteral("id")).toString(), QStringLiteral("lrc"));
        // Nothing reaches the map before it is ready.
        page.state->selectPlace(QStringLiteral("t3"));
        // The choice and the mark mode are kept although no script is sent, and the first ready
        // event delivers both.
        page.state->toggleMarking();
        QVERIFY(page.sent().isEmpty());

        page.state->handleMapNavigation(QStringLiteral("velmira://campus-map/ready"));
        // Quotes in the name are escaped and the tag passes unchanged. Only place-1 is listed,
        // because place-2 has no geographic pair.
        const QString expected =
            QStringLiteral("{\"officialQuery\":\"Zuvi T3 · 格物楼\",\"selectedUserId\":\"\",\"userPlaces\":"
                           "[{\"id\":\"place-1\",\"name\":\"我的\\\"宿舍\\\"</script>\",\"longitude\":120.74,"
                           "\"latitude\":31.27}]}");
        QCOMPARE(page.state->stateJson(), expected);
        QCOMPARE(page.sent(), (QStringList{stateScript(expected), kMarkOn}));
        // Every "ready" (a reloaded map page) sends both again.
        page.state->handleMapNavigation(QStringLiteral("velmira://campus-map/ready"));
        QCOMPARE(page.sent(), (QStringList{stateScript(expected), kMarkOn}));

        // A place the user chose on the map.
        page.state->handleMapNavigation(QStringLiteral("velmira://campus-map/select?id=place-1"));
        QVERIFY(!page.state->marking());
        const QStringList afterSelect = page.sent();
        // Choosing a place ends marking, and the mark mode script goes out before the new state.
        QCOMPARE(afterSelect.value(0), kMarkOff);
        // A user place and an official one are not selected together: choosing the first empties
        // officialQuery.
        QVERIFY(afterSelect.value(1).contains(QStringLiteral("\"officialQuery\":\"\",\"selectedUserId\":\"place-1\"")));
        QCOMPARE(page.state->currentPageContext().title, QStringLiteral("我的地点"));
        page.state->handleMapNavigation(QStringLiteral("velmira://campus-map/select?id=unknown"));
        // An id given as a second path segment makes the link no event, even though place-1
        // exists.
        page.state->handleMapNavigation(QStringLiteral("velmira://campus-map/select/place-1"));
        QVERIFY(page.sent().isEmpty());
    }

    void markingEditingAndDeleting()
    {
        Page page({userPlace(QStringLiteral("place-1"), QStringLiteral("旧地点"), 2)});
        page.state->handleMapNavigation(QStringLiteral("velmira://campus-map/ready"));
        page.sent();

        // A tap while not marking does nothing.
        page.nextDraft = CampusUserPlaceDraft{QStringLiteral("自习室"), QStringLiteral("三楼")};
        // The draft is already set, so a tap accepted by mistake would lead to a save.
        page.state->handleMapNavigation(QStringLiteral("velmira://campus-map/tap?longitude=120.1&latitude=31.2"));
        QCOMPARE(page.store->saves, 0);

        page.state->toggleMarking();
        QCOMPARE(page.sent(), QStringList{kMarkOn});
        page.state->handleMapNavigation(QStringLiteral("velmira://campus-map/tap?longitude=120.1&latitude=31.2"));
        QTRY_COMPARE(page.store->saves, 1);
        QVERIFY(!page.state->marking());
        // The new id is built from the clock in microseconds. The fake clock stands still, so the
        // id is known beforehand: 1790000000 seconds give place-1790000000000000.
        const QString id = QStringLiteral("place-") + QString::number(page.clock.now().micros());
        QCOMPARE(page.store->stored.size(), 2);
        // The new place goes to the front, before the older place-1.
        QCOMPARE(page.store->stored.front().id, id);
        QCOMPARE(page.store->stored.front().longitude, std::optional<double>(120.1));
        QCOMPARE(page.state->selectedUserPlace().value(QStringLiteral("id")).toString(), id);
        QTRY_COMPARE(page.toast(), QStringLiteral("地点已保存"));
        QVERIFY(page.sent().constLast().contains(QStringLiteral("\"selectedUserId\":\"") + id));

        // Edit keeps id and coordinates.
        page.clock.advance(std::chrono::minutes(1));
        page.nextDraft = CampusUserPlaceDraft{QStringLiteral("自习室 B"), QString()};
        page.state->editSelectedUserPlace();
        QTRY_COMPARE(page.store->saves, 2);
        QCOMPARE(page.store->stored.front().name, QStringLiteral("自习室 B"));
        QCOMPARE(page.store->stored.front().updatedAt, page.clock.now());
        // The clock moved one minute, which is 60'000'000 microseconds. Creation time plus that
        // equals now, so the edit did not touch createdAt.
        QCOMPARE(page.store->stored.front().createdAt.micros() + 60'000'000, page.clock.now().micros());
        QTRY_COMPARE(page.toast(), QStringLiteral("地点已更新"));

        // Deleting the selected place returns to the built-in one.
        page.sent();
        page.state->deleteSelectedUserPlace();
        // confirmDelete is true by default, so the deletion goes through to the store.
        QTRY_COMPARE(page.store->saves, 3);
        QCOMPARE(page.store->stored.size(), 1);
        QVERIFY(page.state->selectedUserPlace().isEmpty());
        QTRY_COMPARE(page.toast(), QStringLiteral("地点已删除"));
        // This Page got no initial query, so the official place to return to is T1.
        QVERIFY(page.sent().constLast().contains(
            QStringLiteral("{\"officialQuery\":\"Zuvi T1 · 师雅楼\",\"selectedUserId\":\"\"")));

        // A failing write changes nothing on screen.
        page.store->failSave = true;
        page.state->selectUserPlace(QStringLiteral("place-1"));
        page.state->deleteSelectedUserPlace();
        // Waiting for the toast lets the failed write finish first. The list is checked after it,
        // so a place removed too early would show.
        QTRY_COMPARE(page.toast(), QStringLiteral("地点保存失败"));
        QCOMPARE(page.state->userPlaceList().size(), 1);
    }

    void tellsTheAssistantWhatIsShown()
    {
        Page page({userPlace(QStringLiteral("place-1"), QStringLiteral("自习室"), 2)}, QStringLiteral("图书馆"));
        AssistantContextCoordinator coordinator;
        // Setting the coordinator publishes the current page at once, so the snapshot can be read
        // without waiting.
        page.state->setContextCoordinator(&coordinator);
        QCOMPARE(coordinator.snapshot().currentPage,
                 std::optional<AssistantCurrentPageContext>(AssistantCurrentPageContext{
                     QStringLiteral("campus_navigation"), QStringLiteral("LRC · 学习资源中心"), QStringLiteral("lrc"),
                     QStringLiteral("位于教学区东侧，T4–T7 南侧、校园湖西侧。")}));
        page.state->selectUserPlace(QStringLiteral("place-1"));
        QCOMPARE(coordinator.snapshot().currentPage->title, QStringLiteral("我的地点"));
        // For a user's own place the context carries a fixed title and no item id, unlike the
        // built-in place above, which gives its name, id and description.
        QCOMPARE(coordinator.snapshot().currentPage->selectedItemId, QString());
        // Destroying the state withdraws its context. The coordinator is a later local than page,
        // so it would be gone first at the end of the scope; the reset happens while it still
        // exists.
        page.state.reset();
        QVERIFY(!coordinator.snapshot().currentPage);
    }

    void fiftyPlacesAreTheLimit()
    {
        QList<CampusUserPlace> full;
        // Exactly at the limit, so the next place is the first one too many.
        for (int i = 0; i < 50; ++i)
            full << userPlace(QStringLiteral("place-%1").arg(i), QStringLiteral("地点"), i);
        Page page(full);
        page.nextDraft = CampusUserPlaceDraft{QStringLiteral("第五十一个"), QString()};
        page.state->toggleMarking();
        page.state->handleMapNavigation(QStringLiteral("velmira://campus-map/tap?longitude=1&latitude=1"));
        QTRY_COMPARE(page.toast(), QStringLiteral("最多保存 50 个地点"));
        // The refusal comes before the store is asked, so not even a failed attempt is counted.
        QCOMPARE(page.store->saves, 0);
    }

    void noMarkingAfterAFailedLoad()
    {
        // A save writes the whole list. After a failed load the page does not know the stored
        // places, and a new one would replace them, so marking must stay off.
        Page page({}, {}, true);
        QTRY_COMPARE(page.toast(), QStringLiteral("我的地点加载失败"));
        QVERIFY(!page.state->canMark());
        page.state->handleMapNavigation(QStringLiteral("velmira://campus-map/ready"));
        page.state->toggleMarking();
        QVERIFY(!page.state->marking());
        page.nextDraft = CampusUserPlaceDraft{QStringLiteral("新地点"), QString()};
        page.state->handleMapNavigation(QStringLiteral("velmira://campus-map/tap?longitude=1&latitude=1"));
        // Gives a save started by mistake time to run; an immediate check could pass too early.
        QTest::qWait(50);
        QCOMPARE(page.store->saves, 0);
    }

    void placeEditorRefusesABlankName()
    {
        Page page;
        QQmlComponent component(page.scene.engine.get());
        component.setData("import Velmira.Campus\nCampusUserPlaceEditor { initial: ({ name: \"北门快递点\", note: \"晚上九点关门\" }) }",
                          QUrl(QStringLiteral("qrc:/tests/PlaceEditor.qml")));
        // A marker that is replaced only when the dialog returns, so the test can tell an open
        // dialog from a closed one.
        QVariant result = QStringLiteral("open");
        // The coroutine uses the captures of this lambda, so it has to be a named local that lives
        // until the dialog is done. Calling a temporary would leave them dangling.
        auto show = [&]() -> QCoro::Task<> {
            ZuviAdaptiveModalOptions options;
            options.contentKey = QStringLiteral("campus-user-place-editor");
            result = co_await ZuviAdaptiveModal::show(&component, page.scene.item(QStringLiteral("host")), 440, 520,
                                                      QStringLiteral("编辑地点"), options);
        };
        // Runs up to the co_await and returns. The task is not awaited here, because the test
        // itself has to click in the dialog.
        auto running = show();
        QTRY_VERIFY(page.scene.visibleItem(QStringLiteral("campus-user-place-name")));
        QQuickItem *name = page.scene.visibleItem(QStringLiteral("campus-user-place-name"));
        name->setProperty("text", QStringLiteral("   "));
        page.scene.click(page.scene.visibleItem(QStringLiteral("campus-user-place-save")));
        QTRY_VERIFY(page.scene.visibleItem(QStringLiteral("campus-user-place-name-error")));
        QVERIFY(!page.scene.screenshot(QStringLiteral("campus-place-editor.png")).isEmpty());
        // The refused save must not close the dialog, so the marker is still there.
        QCOMPARE(result.toString(), QStringLiteral("open"));
        name->setProperty("text", QStringLiteral(" 南门 "));
        page.scene.click(page.scene.visibleItem(QStringLiteral("campus-user-place-save")));
        // The editor returns the name without its outer spaces.
        QTRY_COMPARE(result.toMap().value(QStringLiteral("name")).toString(), QStringLiteral("南门"));
        // The note was never touched, so it must come back as it was passed in through initial.
        QCOMPARE(result.toMap().value(QStringLiteral("note")).toString(), QStringLiteral("晚上九点关门"));
    }

};

QTEST_MAIN(TstCampusNavigation)
#include "tst_campus_navigation.moc"
