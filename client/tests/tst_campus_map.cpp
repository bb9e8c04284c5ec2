// moc cannot parse the coroutine headers; it needs none of their types.
#ifndef Q_MOC_RUN
#include "support/async_test.h"
#include "support/web_engine_test.h"
#include "support/fake_external_opener.h"
#include "support/fake_gateway.h"
#include "support/qml_scene.h"
#endif
#include "config/app_config.h"
#include "core/preference_store.h"
#include "campus/pages/campus_directory_page.h"
#include "campus/pages/campus_navigation_page.h"
#include "platform/web_engine_runtime.h"
#include "campus/services/campus_user_place_store.h"
#include "widgets/native_mirror_webview.h"

#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

// Runs the campus navigation page in a live web view against a fake gateway and checks both
// directions of its map bridge. The tests push events into the page with report() and read back,
// through calls(), what the page's state object sent to the map. Qt Test runs the slots in
// declaration order, and they share one preference store: the place saved by the first test is the
// one the last test expects. The middle test walks the keyboard focus through the same page in a
// low window.
Q_IMPORT_QML_PLUGIN(Velmira_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_ShellCorePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_AppServicesPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_PickersPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_WebPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_AssistantScopesPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_TextInputPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_MotionPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_CampusPlugin)

using namespace velmira;
using velmira::test::awaitTask;
using velmira::test::FakeExternalOpener;
using velmira::test::FakeGateway;
using velmira::test::FakeWeb;
using velmira::test::makeQmlScene;
using velmira::test::QmlScene;

namespace {

// The initial query T3-602 makes the page open with place t3, and the owner id Alice decides which
// saved places it loads. The width chooses between the wide and the narrow run.
QByteArray scene(int width)
{
    return "import QtQuick\nimport Velmira.Theme\nimport Velmira.ShellCore\nimport Velmira.Campus\n"
           "Window { width: " + QByteArray::number(width) + "; height: 900; ZuviTheme.theme: AppTheme.light\n"
           "  RootNavigator { anchors.fill: parent\n"
           "    initialPage: Component { CampusNavigationPage { objectName: \"page\"; initialQuery: \"T3-602\";"
           " ownerId: \"Alice\" } } } }\n";
}

} // namespace

class TstCampusMap : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeWeb> m_web;
    // Built from *m_web, so it is declared after it and destroyed before it.
    std::unique_ptr<FakeGateway> m_gateway;
    // Outlives the pages, since each store made by the factory works on this same object. That is
    // how a saved place passes from one test to the next.
    InMemoryPreferenceStore m_preferences;
    FakeExternalOpener m_opener;

    // Gives null when the page's pageState property holds another type.
    CampusNavigationPageState *state(const QmlScene &s) const
    {
        return s.item(QStringLiteral("page"))->property("pageState").value<CampusNavigationPageState *>();
    }
    QObject *view(const QmlScene &s) const
    {
        return s.item(QStringLiteral("campus-amap-sdk-view"))->property("core").value<QObject *>();
    }
    // What the map page's object was called with, in order.
    QJsonArray calls(const QmlScene &s) const
    {
        auto *controller = s.item(QStringLiteral("page"))->findChild<NativeMirrorWebViewController *>();
        // The call log crosses from JavaScript as one JSON string. Text that is no JSON array
        // gives an empty array, so QTRY can poll this. Each entry is itself an array whose element
        // 1 is the argument passed.
        const QVariant result = awaitTask(controller->evaluateJavascript(QStringLiteral("JSON.stringify(window.velmiraCalls)")));
        return QJsonDocument::fromJson(result.toString().toUtf8()).array();
    }
    // The event lands inside a single-quoted JavaScript literal, so it must hold no quote or
    // backslash.
    void report(const QmlScene &s, const QString &event) const
    {
        auto *controller = s.item(QStringLiteral("page"))->findChild<NativeMirrorWebViewController *>();
        awaitTask(controller->evaluateJavascript(QStringLiteral("window.velmiraReport('%1')").arg(event)));
    }

private slots:
    void initTestCase()
    {
        m_web = std::make_unique<FakeWeb>(QStringList{QUrl(AppConfig::syncServiceBaseUrl()).host()});
        m_gateway = std::make_unique<FakeGateway>(*m_web, AppConfig::syncServiceBaseUrl());
        // A failure here makes Qt Test skip the test slots.
        QVERIFY(velmira::test::trustInWebEngineHome(m_web->authority()));
        CampusNavigationPageState::setStoreFactoryForTesting(
            [this] { return std::make_unique<SharedPreferencesCampusUserPlaceStore>(m_preferences); });
        setCampusExternalOpenerForTesting(&m_opener);
    }
    void cleanupTestCase()
    {
        // The factory captured this and the opener hook holds the address of a member, so both are
        // reset while the test object still exists.
        CampusNavigationPageState::setStoreFactoryForTesting({});
        setCampusExternalOpenerForTesting(nullptr);
    }

    void bridgeEventsAndStates()
    {
        QmlScene s = makeQmlScene(scene(1280));
        CampusNavigationPageState *page = state(s);
        // The spy is attached before the wait for mapReady, so sent.value(0) is the first script
        // of the page.
        QSignalSpy sent(page, &CampusNavigationPageState::scriptSent);
        QCOMPARE(page->selectedPlace().value(QStringLiteral("id")).toString(), QStringLiteral("t3"));
        // The page reports "ready" by navigating; the map stays, no error.
        QTRY_VERIFY_WITH_TIMEOUT(page->mapReady(), 30000);
        // Compared as exact text, key order included. The empty userPlaces holds only while
        // nothing has been saved yet, so this slot has to run first.
        const QString firstState = QStringLiteral("{\"officialQuery\":\"Zuvi T3 · 格物楼\",\"selectedUserId\":\"\",\"userPlaces\":[]}");
        QTRY_COMPARE_WITH_TIMEOUT(calls(s).size(), 2, 10000);
        QCOMPARE(calls(s)[0].toArray()[1].toString(), firstState);
        QCOMPARE(calls(s)[1].toArray()[1].toBool(), false);
        QCOMPARE(sent.value(0).value(0).toString(),
                 QStringLiteral("window.velmiraCampusMap && window.velmiraCampusMap.applyState(") + firstState + QStringLiteral(");"));
        QVERIFY(!view(s)->property("showError").toBool());
        QVERIFY(!s.screenshot(QStringLiteral("campus-navigation-wide.png")).isEmpty());

        // A tap while marking opens the editor and saves the place.
        page->editorForTesting = [](std::optional<CampusUserPlace>) -> QCoro::Task<std::optional<CampusUserPlaceDraft>> {
            co_return CampusUserPlaceDraft{QStringLiteral("北门快递点"), QStringLiteral("晚上九点关门")};
        };
        page->toggleMarking();
        QTRY_COMPARE(calls(s).last().toArray()[1].toBool(), true);
        report(s, QStringLiteral("tap?longitude=120.7406&latitude=31.2741"));
        // The editor and the save are coroutines, so the new place appears only after the event
        // loop has run.
        QTRY_COMPARE(page->userPlaceList().size(), 1);
        const CampusUserPlace marked = page->userPlaceList().front();
        QCOMPARE(marked.longitude, std::optional<double>(120.7406));
        QTRY_VERIFY(calls(s).last().toArray()[1].toString().contains(QStringLiteral("\"selectedUserId\":\"") + marked.id));

        // Select from the map, then other links that are not events.
        page->selectPlace(QStringLiteral("lrc"));
        // Saving left the new place selected. Choosing lrc first moves the selection away, so the
        // next check can pass only through the select event.
        report(s, QStringLiteral("select?id=") + marked.id);
        QTRY_COMPARE(page->selectedUserPlace().value(QStringLiteral("id")).toString(), marked.id);
        const int before = calls(s).size();
        report(s, QStringLiteral("tap/extra"));
        report(s, QStringLiteral("select?id=nobody"));
        // Proving that nothing happens needs a fixed wait, since QTRY would succeed at once.
        QTest::qWait(300);
        QCOMPARE(calls(s).size(), before);
        QVERIFY(!view(s)->property("showError").toBool());
        QVERIFY(m_opener.opened.isEmpty());

        // A reloaded map page gets the state (with the place) again.
        const int loads = m_gateway->campusMapLoads();
        auto *controller = s.item(QStringLiteral("page"))->findChild<NativeMirrorWebViewController *>();
        controller->reloadBrowser();
        QTRY_VERIFY_WITH_TIMEOUT(m_gateway->campusMapLoads() > loads, 10000);
        // A fresh page starts its own log, so two entries mean the state and the mark mode were
        // both sent again.
        QTRY_COMPARE_WITH_TIMEOUT(calls(s).size(), 2, 10000);
        QVERIFY(calls(s)[0].toArray()[1].toString().contains(QStringLiteral("北门快递点")));
        QVERIFY(!view(s)->property("showError").toBool());
    }

    // In a low window every Tab stop of the page scrolls into view as it
    // takes the focus and shows the ring (a field its outline).
    void tabStopsScrollIntoView()
    {
        QmlScene s = makeQmlScene(scene(640));
        QQuickWindow *window = s.window.get();
        window->resize(640, 420);
        window->requestActivate();
        QTRY_VERIFY(window->isActive());
        QTRY_VERIFY_WITH_TIMEOUT(state(s)->mapReady(), 30000);
        s.item(QStringLiteral("page"))->forceActiveFocus();
        QStringList reached;
        QStringList unseen;
        const QRectF shown(QPointF(0, 0), window->size());
        // Sixty presses are an upper bound. A stop is known by object name and class, so going
        // round the focus chain again adds nothing, and two stops alike in both count once.
        for (int press = 0; press < 60; ++press) {
            QTest::keyClick(window, Qt::Key_Tab);
            QQuickItem *focus = window->activeFocusItem();
            const QString name = focus ? focus->objectName() + ":" + focus->metaObject()->className() : QString();
            if (!focus || reached.contains(name))
                continue;
            reached.append(name);
            QTest::qWait(30);
            const QRectF at = focus->mapRectToScene(QRectF(0, 0, focus->width(), focus->height()));
            // A stop taller than the window (the map itself) shows in part.
            const bool whole = at.height() <= shown.height();
            // One pixel of rounding is allowed. With a height of 420, a stop from 381 to 421
            // passes and one from 382 to 422 does not. Sideways, an overlap is enough.
            if (!shown.intersects(at) || (whole && (at.bottom() > shown.bottom() + 1 || at.top() < -1)))
                unseen.append(name);
        }
        // Without this, a focus that never moved would leave unseen empty and the test would pass.
        QVERIFY(reached.size() > 3);
        QVERIFY2(unseen.isEmpty(), qPrintable(unseen.join(", ")));
    }

    // Needs the place saved by bridgeEventsAndStates; run alone it finds an empty store and fails.
    void placesPerOwnerSurviveARestart()
    {
        // The page before stored Alice's place; a new page (a restart with
        // the same preferences) shows it; another owner does not see it.
        QmlScene s = makeQmlScene(scene(640));
        QTRY_VERIFY(!state(s)->loadingUserPlaces());
        QCOMPARE(state(s)->userPlaceList().size(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(state(s)->mapReady(), 30000);
        QVERIFY(!s.screenshot(QStringLiteral("campus-navigation-narrow.png")).isEmpty());
        SharedPreferencesCampusUserPlaceStore store(m_preferences);
        QVERIFY(awaitTask(store.load(QStringLiteral("bob"))).isEmpty());
        // Alice and " alice " reach the same list, so case and outer spaces do not separate
        // owners.
        QCOMPARE(awaitTask(store.load(QStringLiteral(" alice "))).size(), 1);
    }
};

int main(int argc, char **argv)
{
    return velmira::test::runWebEngineTest<TstCampusMap>(argc, argv);
}

#include "tst_campus_map.moc"
