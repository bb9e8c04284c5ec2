/*
 * Checks the state machine of an app lock, first through its controller and then through the QML
 * gate that hides content behind it. Controller tests await a coroutine such as initialize() or
 * setEnabled() and compare the lock state with the stored key and the authenticator's counters.
 * Order matters: a new controller is loading and locked, and a setting change has no effect until
 * initialize() has ended. The gate tests pass the controller to a small window as a property and
 * read which items are visible.
 */
#ifndef Q_MOC_RUN
#include "support/fake_app_lock_authenticator.h"
#endif
#include "core/preference_store.h"
#include "state/app_protection_controller.h"
#include "support/async_test.h"
#include "support/qml_scene.h"

#include <QSignalSpy>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

#include <memory>

// A statically linked QML plugin has to be referenced by name or the linker may drop it; without
// these two the imports in kGateScene would not resolve.
Q_IMPORT_QML_PLUGIN(Velmira_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_AppServicesPlugin)

using namespace velmira;
using velmira::test::awaitTask;
using velmira::test::FakeBiometricAuthenticator;
using velmira::test::QmlScene;

// Lets the enum travel through QVariant as a test-data column. The macro has to stand at global
// scope, outside any namespace.
Q_DECLARE_METATYPE(velmira::BiometricAuthenticationResult)

namespace {

// Tests look at this key with contains() as well as getBool(), because an absent key and a stored
// false are different results.
const QString kKey = QStringLiteral("ios_biometric_app_protection_enabled");

// Members are destroyed in reverse order, so the controller goes before the store and the
// authenticator it was built over. Keep it last.
struct Fixture {
    InMemoryPreferenceStore store;
    FakeBiometricAuthenticator authenticator;
    std::unique_ptr<AppProtectionController> controller;

    // Without an argument the key stays absent instead of being stored as false. initialize() is
    // left to the test, which can still change the authenticator's type or answers first.
    explicit Fixture(std::optional<bool> stored = std::nullopt)
    {
        if (stored)
            store.setBool(kKey, *stored);
        controller = std::make_unique<AppProtectionController>(store, &authenticator);
    }

    // The lock is on and engaged, after one failed unlock at start.
    void startLocked(BiometricAuthenticationResult firstAnswer = BiometricAuthenticationResult::cancelled)
    {
        // Writing after the controller was built is early enough, since the setting is read in
        // initialize().
        store.setBool(kKey, true);
        // One answer covers just the unlock at start. Later attempts find the list used up and
        // succeed, which failedUnlocks() and the gate test count on.
        authenticator.results = {firstAnswer};
        awaitTask(controller->initialize());
    }
};

// The test fills `lock` from outside. `taps` shows whether a click got through to the content, and
// `draft` shows whether the page kept its state while hidden.
const QByteArray kGateScene = R"QML(
import QtQuick
import Velmira.Theme
import Velmira.AppServices

Window {
    id: window
    property AppProtectionController lock: null
    property int taps: 0
    width: 420
    height: 640
    ZuviTheme.theme: AppTheme.light

    AppProtectionGate {
        anchors.fill: parent
        controller: window.lock

        Rectangle {
            objectName: "page"
            property string draft: ""
            anchors.fill: parent
            color: "#dfe9f5"
            MouseArea { anchors.fill: parent; onClicked: window.taps += 1 }
            Text { anchors.centerIn: parent; text: "课程主页" }
        }
    }
}
)QML";

} // namespace

class TstAppProtection : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs once before the first test function, because the rendering choice has to be made before
    // a window exists.
    void initTestCase() { velmira::test::useSoftwareRendering(); }

    void theDesktopLockNeverTurnsOn()
    {
        InMemoryPreferenceStore store;
        // No authenticator is passed, so there is no biometric kind to find.
        AppProtectionController controller(store);
        // Until the setting has been read the controller reports locked, so content is not shown
        // too early.
        QVERIFY(controller.isLoading());
        QVERIFY(controller.isLocked());
        awaitTask(controller.initialize());
        QVERIFY(!controller.isLoading());
        QVERIFY(!controller.isEnabled());
        QVERIFY(!controller.isLocked());
        QCOMPARE(controller.biometricTypeName(), QStringLiteral("unavailable"));
        QCOMPARE(controller.switchLabel(), QStringLiteral("生物识别保护"));
        QCOMPARE(controller.unlockLabel(), QStringLiteral("验证身份"));
        // A refusal comes back as the text to show, not as an exception; nullopt stands for no
        // complaint.
        QCOMPARE(awaitTask(controller.setEnabled(true)), QStringLiteral("此设备尚未设置 Face ID 或 Touch ID。"));
        QVERIFY(!store.contains(kKey));
        QVERIFY(!controller.isEnabled());
    }

    void anUnreadableSettingOpensTheClient_data()
    {
        QTest::addColumn<bool>("storeFails");
        QTest::newRow("preference store fails") << true;
        QTest::newRow("authenticator fails") << false;
    }
    // A start that cannot read its setting ends unlocked and switched off, although the store
    // holds true. The one signal covers the whole change, and nobody is asked to authenticate.
    void anUnreadableSettingOpensTheClient()
    {
        QFETCH(bool, storeFails);
        InMemoryPreferenceStore store;
        store.setBool(kKey, true);
        FakeBiometricAuthenticator authenticator;
        // Exactly one of the two sources fails in each row.
        authenticator.throwOnTypeQuery = !storeFails;
        AppProtectionController controller(
            [&]() -> QCoro::Task<PreferenceStore *> {
                // The co_return below makes this lambda a coroutine, so the exception is kept in
                // the task and surfaces where initialize() awaits it, not at the call.
                if (storeFails)
                    throw std::runtime_error("preferences unreadable");
                co_return &store;
            },
            authenticator);
        QSignalSpy changes(&controller, &AppProtectionController::changed);
        awaitTask(controller.initialize());
        QCOMPARE(changes.count(), 1);
        QVERIFY(!controller.isLoading());
        QVERIFY(!controller.isEnabled());
        QVERIFY(!controller.isLocked());
        QCOMPARE(authenticator.authentications, 0);
    }

    void theSameValueChangesNothing()
    {
        Fixture f;
        awaitTask(f.controller->initialize());
        // initialize() may have asked for the kind already, so the later comparison is with this
        // baseline and not with zero.
        const int queries = f.authenticator.typeQueries;
        QSignalSpy changes(f.controller.get(), &AppProtectionController::changed);
        QCOMPARE(awaitTask(f.controller->setEnabled(false)), std::nullopt);
        QCOMPARE(f.authenticator.typeQueries, queries);
        QCOMPARE(f.authenticator.authentications, 0);
        QCOMPARE(changes.count(), 0);
    }

    void settingWhileLoadingChangesNothing()
    {
        Fixture f;
        // initialize() was not run, so the controller is still loading. The result is nullopt
        // although nothing was stored: nullopt alone does not prove that a change was applied.
        QCOMPARE(awaitTask(f.controller->setEnabled(true)), std::nullopt);
        QCOMPARE(f.authenticator.authentications, 0);
        QVERIFY(!f.store.contains(kKey));
    }

    void lockCycle()
    {
        Fixture f;
        awaitTask(f.controller->initialize());
        QCOMPARE(f.controller->switchLabel(), QStringLiteral("Face ID 保护"));
        QCOMPARE(awaitTask(f.controller->setEnabled(true)), std::nullopt);
        QCOMPARE(f.store.getBool(kKey), true);
        QVERIFY(f.controller->isEnabled());
        QVERIFY(!f.controller->isLocked());
        // The count goes 1 for switching on, 2 for the resume after locking, still 2 for a resume
        // while unlocked, and 3 for switching off.
        QCOMPARE(f.authenticator.authentications, 1);

        f.controller->lockForBackground();
        QVERIFY(f.controller->isLocked());
        awaitTask(f.controller->handleResumed());
        QCOMPARE(f.authenticator.authentications, 2);
        QVERIFY(!f.controller->isLocked());

        // Resuming while unlocked asks nothing.
        awaitTask(f.controller->handleResumed());
        QCOMPARE(f.authenticator.authentications, 2);

        // Turning it off needs the owner too.
        QCOMPARE(awaitTask(f.controller->setEnabled(false)), std::nullopt);
        QCOMPARE(f.authenticator.authentications, 3);
        QCOMPARE(f.store.getBool(kKey), false);
        // With the lock off, going to the background must not engage it.
        f.controller->lockForBackground();
        QVERIFY(!f.controller->isLocked());
    }

    void aStoredLockAsksAtStart()
    {
        Fixture f(true);
        // Set before initialize(), which is when the controller learns the kind that its labels
        // name.
        f.authenticator.type = DeviceBiometricType::touchId;
        awaitTask(f.controller->initialize());
        QCOMPARE(f.authenticator.authentications, 1);
        QVERIFY(!f.controller->isLocked());
        QCOMPARE(f.controller->unlockLabel(), QStringLiteral("使用 Touch ID 解锁"));
    }

    void failedUnlocks_data()
    {
        QTest::addColumn<BiometricAuthenticationResult>("result");
        QTest::addColumn<QString>("message");
        // QTest turns a plain literal into a QString here, so it fits the column type.
        QTest::newRow("cancelled") << BiometricAuthenticationResult::cancelled << "未完成身份验证。";
        QTest::newRow("unavailable") << BiometricAuthenticationResult::unavailable << "Face ID 或 Touch ID 当前不可用。";
        QTest::newRow("other failure") << BiometricAuthenticationResult::failed << "身份验证失败，请重试。";
    }
    void failedUnlocks()
    {
        QFETCH(BiometricAuthenticationResult, result);
        QFETCH(QString, message);
        Fixture f;
        f.startLocked(result);
        QVERIFY(f.controller->isLocked());
        QCOMPARE(f.controller->errorMessageText(), message);
        // The flag has to drop after a failure too, or the retry below would count as a second
        // attempt at the same time and be turned away.
        QVERIFY(!f.controller->isAuthenticating());
        // The next attempt clears the message and can succeed.
        awaitTask(f.controller->authenticate());
        QVERIFY(!f.controller->isLocked());
        QCOMPARE(f.controller->errorMessage(), std::nullopt);
    }

    void refusedSettingChanges_data()
    {
        QTest::addColumn<BiometricAuthenticationResult>("result");
        QTest::addColumn<QString>("message");
        QTest::newRow("cancelled") << BiometricAuthenticationResult::cancelled << "未完成身份验证，设置未更改。";
        QTest::newRow("unavailable") << BiometricAuthenticationResult::unavailable
                                     << "Face ID 或 Touch ID 当前不可用，设置未更改。";
        QTest::newRow("other failure") << BiometricAuthenticationResult::failed << "身份验证失败，请重试，设置未更改。";
    }
    void refusedSettingChanges()
    {
        QFETCH(BiometricAuthenticationResult, result);
        QFETCH(QString, message);
        Fixture f;
        awaitTask(f.controller->initialize());
        // With nothing stored, initialize() asks for no authentication, so this answer is left for
        // setEnabled().
        f.authenticator.results = {result};
        QCOMPARE(awaitTask(f.controller->setEnabled(true)), message);
        QVERIFY(!f.store.contains(kKey));
        QVERIFY(!f.controller->isEnabled());
    }

    void theKindIsAskedAgainWhenItWasUnavailable()
    {
        Fixture f;
        f.authenticator.type = DeviceBiometricType::unavailable;
        awaitTask(f.controller->initialize());
        f.authenticator.type = DeviceBiometricType::touchId;
        QSignalSpy changes(f.controller.get(), &AppProtectionController::changed);
        QCOMPARE(awaitTask(f.controller->setEnabled(true)), std::nullopt);
        QCOMPARE(f.controller->biometricTypeName(), QStringLiteral("touchId"));
        // One query in initialize() and one more in setEnabled(), since the first answer was
        // unavailable.
        QCOMPARE(f.authenticator.typeQueries, 2);
        QVERIFY(f.controller->isEnabled());
        // A lower bound, so further notifications during the change do not break the test.
        QVERIFY(changes.count() >= 2);
    }

    void oneAuthenticationAtATime()
    {
        Fixture f;
        f.store.setBool(kKey, true);
        f.authenticator.holdAuthentications = true;
        auto start = f.controller->initialize(); // waits in its unlock
        QVERIFY(f.controller->isAuthenticating());
        // Returns without asking, because the unlock from initialize() is still pending. The
        // setting change below is refused in the same way, with a message.
        awaitTask(f.controller->authenticate());
        QCOMPARE(f.authenticator.authentications, 1);
        QCOMPARE(awaitTask(f.controller->setEnabled(false)), QStringLiteral("未完成身份验证，设置未更改。"));
        QCOMPARE(f.authenticator.authentications, 1);
        // Lets the held unlock finish, and it succeeds. The refused change left the stored setting
        // as it was.
        f.authenticator.release.setValue();
        awaitTask(std::move(start));
        QVERIFY(!f.controller->isLocked());
        QVERIFY(!f.controller->isAuthenticating());
        QCOMPARE(f.store.getBool(kKey), true);
    }

    void lockingWhenThereIsNothingToLockIsSilent()
    {
        Fixture f(true);
        QSignalSpy changes(f.controller.get(), &AppProtectionController::changed);
        f.controller->lockForBackground(); // still loading
        QCOMPARE(changes.count(), 0);
        f.authenticator.results = {BiometricAuthenticationResult::cancelled};
        awaitTask(f.controller->initialize());
        // Drops the signals that initialize() sent, so just the second locking is counted.
        changes.clear();
        f.controller->lockForBackground(); // already locked
        QCOMPARE(changes.count(), 0);
        // Locking again leaves the message of the failed unlock in place.
        QCOMPARE(f.controller->errorMessageText(), QStringLiteral("未完成身份验证。"));
    }

    void disposingWhileAuthenticating()
    {
        Fixture f;
        awaitTask(f.controller->initialize());
        f.authenticator.holdAuthentications = true;
        auto change = f.controller->setEnabled(true);
        // Attached after the change has begun, so it sees only what is sent from dispose()
        // onwards.
        QSignalSpy changes(f.controller.get(), &AppProtectionController::changed);
        f.controller->dispose();
        f.authenticator.release.setValue();
        QCOMPARE(awaitTask(std::move(change)), std::nullopt);
        QCOMPARE(changes.count(), 0);
        // The owner confirmed the change, so it is stored.
        QCOMPARE(f.store.getBool(kKey), true);
        // The store was updated, but the disposed controller keeps its old state and stays silent.
        QVERIFY(!f.controller->isEnabled());
        f.controller->lockForBackground();
        QCOMPARE(changes.count(), 0);
    }

    // The gate on screen.
    void gateHidesTheContentUntilUnlocked()
    {
        // Declared before the scene, so the window goes first, while the controller it points to
        // still exists.
        Fixture f;
        QmlScene scene = velmira::test::makeQmlScene(kGateScene, {{"lock", QVariant::fromValue(f.controller.get())}});
        QVERIFY(scene);
        // item() finds hidden items as well; visibleItem() does not, so its null result means not
        // on screen.
        QQuickItem *page = scene.item(QStringLiteral("page"));
        page->setProperty("draft", QStringLiteral("未发送的草稿"));

        // Loading: lock screen with a spinner, also when the lock is off.
        QVERIFY(scene.visibleItem(QStringLiteral("app-protection-lock-screen")));
        QVERIFY(scene.visibleItem(QStringLiteral("app-protection-spinner")));
        QVERIFY(!scene.visibleItem(QStringLiteral("app-protection-unlock")));
        QVERIFY(!page->isVisible());

        f.startLocked();
        QVERIFY(!page->isVisible());
        QCOMPARE(scene.visibleItem(QStringLiteral("app-protection-title"))->property("text").toString(),
                 QStringLiteral("Velmira"));
        QCOMPARE(scene.visibleItem(QStringLiteral("app-protection-error"))->property("text").toString(),
                 QStringLiteral("未完成身份验证。"));
        QQuickItem *unlock = scene.visibleItem(QStringLiteral("app-protection-unlock"));
        QVERIFY(unlock);
        QCOMPARE(unlock->property("text").toString(), QStringLiteral("使用 Face ID 解锁"));
        QVERIFY(!scene.screenshot(QStringLiteral("app_protection_lock_screen.png")).isEmpty());

        // Taps on the lock screen never reach the content.
        scene.click(scene.visibleItem(QStringLiteral("app-protection-title")));
        QCOMPARE(scene.window->property("taps").toInt(), 0);

        scene.click(unlock);
        // The click starts an unlock that the test has no task for, so it polls.
        QTRY_VERIFY(page->isVisible());
        QVERIFY(!scene.visibleItem(QStringLiteral("app-protection-lock-screen")));
        // The gate hides the page instead of rebuilding it, so the draft and the `page` pointer
        // survive a lock.
        QCOMPARE(page->property("draft").toString(), QStringLiteral("未发送的草稿"));
        scene.click(page);
        QCOMPARE(scene.window->property("taps").toInt(), 1);

        f.controller->lockForBackground();
        // Checked without waiting: the content has to be gone by the time lockForBackground()
        // returns.
        QVERIFY(!page->isVisible());
        QVERIFY(!scene.visibleItem(QStringLiteral("app-protection-error")));
    }

    void gateOpensAsSoonAsAnUnlockedStartEnds()
    {
        InMemoryPreferenceStore store;
        AppProtectionController controller(store);
        QmlScene scene = velmira::test::makeQmlScene(kGateScene, {{"lock", QVariant::fromValue(&controller)}});
        QVERIFY(!scene.item(QStringLiteral("page"))->isVisible());
        awaitTask(controller.initialize());
        // Needs no polling either, since the bindings have followed when initialize() ends.
        QVERIFY(scene.item(QStringLiteral("page"))->isVisible());
        QVERIFY(!scene.visibleItem(QStringLiteral("app-protection-lock-screen")));
    }
};

// Creates a GUI application, which the gate tests need for their windows.
QTEST_MAIN(TstAppProtection)
#include "tst_app_protection.moc"
