// moc cannot parse the coroutine headers; it needs none of their types.
#ifndef Q_MOC_RUN
#include "core/async_outcome.h"
#include "support/async_test.h"
#include "support/fake_ta_course_store.h"
#include "support/session_services.h"
#include "support/shell_session_fixture.h"
#endif
#include "timetable/state/ta_course_controller.h"

#include <QSignalSpy>
#include <QtTest>

#include <memory>

using namespace velmira;
using velmira::test::awaitTask;
using velmira::test::FakeTaCourseStore;
using velmira::test::ShellSessionPeers;

namespace {

// The blanks and capitals matter: the session reports this name as typed, while the controller
// files the same user's entries under "alice". A tidy login name here would stop
// ownerFollowsTheSession() from checking that conversion.
const QString kAliceLogin = QStringLiteral(" ALICE ");
const QString kAlicePassword = QStringLiteral("alice pass");

// Fields not set here keep their defaults, so two entries built with the same id and revision
// encode to the same payload text.
TaCourseEntry entry(const QString &id, qint64 revision = 0)
{
    TaCourseEntry e;
    e.id = id;
    e.title = QStringLiteral("TA ") + id;
    e.revision = revision;
    return e;
}

// Goes through the repository's own encoder, so seeded storage and expected storage follow
// whatever format the repository uses, and a format change needs no edit here.
QString payload(qint64 revision, const QList<TaCourseEntry> &entries)
{
    return TaCourseRepository::encodePayload(revision, entries);
}

// A session over the fake peers and TA course storage whose hand-out can be
// held back, to catch the controller between asking and getting.
struct Fixture {
    // Members are destroyed in reverse order, so the controller goes first, while the session,
    // store and gate that it or its hand-out lambda refers to still exist. Keep it declared last.
    ShellSessionPeers peers;
    std::unique_ptr<AppSessionController> session;
    std::shared_ptr<FakeTaCourseStore> store = std::make_shared<FakeTaCourseStore>();
    // Every hand-out waits on this. The lambda awaits a copy, so release() must reach waiters
    // through state that copies share, and a later hold() does not pull an earlier waiter over to
    // the new gate.
    AsyncOutcome<void> gate;
    // Counts requests for the store, raised before the wait, so a request that is still held back
    // is already included.
    int handOuts = 0;
    std::unique_ptr<TaCourseController> controller;

    // The gate starts open, so tests that never call hold() get their store without delay. A scope
    // other than app needs the session built by hand, over the same fake peers.
    explicit Fixture(AppSessionScope scope = AppSessionScope::app)
    {
        gate.setValue();
        peers.site.addUser(kAliceLogin, {kAlicePassword, QStringLiteral("tok-a"), QStringLiteral("爱丽丝"), 7});
        if (scope == AppSessionScope::app) {
            session = peers.makeSession();
        } else {
            session = std::make_unique<AppSessionController>(
                scope, velmira::test::sessionServicesOver({ShellSessionPeers::kSite, ShellSessionPeers::kGateway,
                                                           peers.clock, peers.preferences, peers.secure, peers.mis,
                                                           *peers.notifications},
                                                          AppPackageInfo{.version = QStringLiteral("1.0.0"), .buildNumber = QStringLiteral("1")}));
        }
        // The lambda captures the fixture's address, so a Fixture has to stay where it was built
        // and must not be moved.
        controller = std::make_unique<TaCourseController>(
            *session, [this]() -> QCoro::Task<TaCoursePreferencesStore *> {
                ++handOuts;
                const AsyncOutcome<void> wait = gate;
                co_await wait;
                co_return store.get();
            });
    }

    // Call this before login(), because signing in is what starts a load; a hand-out that found
    // the old gate open is no longer held back.
    void hold() { gate = AsyncOutcome<void>(); }
    void release() { gate.setValue(); }
    // Writes straight into the fake store, past the controller, which notices only when it next
    // reads. That serves both to seed data before login and to change storage behind the
    // controller's back.
    void stored(const QString &owner, qint64 revision, const QList<TaCourseEntry> &entries)
    {
        store->values.insert(TaCourseRepository::storageKeyForUsername(owner), payload(revision, entries));
    }
    // Waits for the login alone, not for the load it sets off, which is why callers follow it with
    // a QTRY_ check before relying on entries.
    void login(const QString &user, const QString &password) { awaitTask(session->login(user, password)); }
};

QStringList ids(const QList<TaCourseEntry> &entries)
{
    QStringList out;
    for (const TaCourseEntry &e : entries)
        out << e.id;
    return out;
}

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the rows for its
// namesake. Each test builds its own peers, session and controller, so order does not matter.
class TestTaCourseController : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void signedOutHoldsNothingAndTouchesNoStore()
    {
        Fixture f;
        QSignalSpy changes(f.controller.get(), &TaCourseController::changed);
        QVERIFY(f.controller->entries().isEmpty());
        QCOMPARE(f.controller->revision(), 0);
        QVERIFY(!f.controller->isLoading());
        QVERIFY(!f.controller->ownerHash());
        // With nobody signed in there is nothing to load, so this counts as success. It still
        // emits changed once, but never asks for the store.
        QVERIFY(awaitTask(f.controller->ensureLoaded()).isSuccess());
        QCOMPARE(changes.count(), 1);
        QCOMPARE(f.handOuts, 0);

        // The refusal comes before any store request, so the hand-out count stays at zero, and the
        // reason is left in errorMessage() for display.
        const TaCourseMutationResult refused = awaitTask(f.controller->addEntry(entry("a"), 0));
        QVERIFY(!refused.isSuccess());
        QCOMPARE(f.controller->errorMessage(), QStringLiteral("请先登录后管理 TA 课。"));
        QCOMPARE(f.handOuts, 0);
    }

    void ownerFollowsTheSession()
    {
        Fixture f;
        // Seeded under "alice" although the login is " ALICE ", so the entries are found only if
        // the controller normalises the name before building the key.
        f.stored(QStringLiteral("alice"), 3, {entry("a", 3)});
        f.stored(ShellSessionPeers::kOtherUser, 1, {entry("o", 1)});
        // Without the hold the load could finish before anything observes it, and the loading
        // state checked below might never be seen.
        f.hold();
        bool sawLoading = false;
        connect(f.controller.get(), &TaCourseController::changed, [&] {
            // The flag accumulates because changed also fires in later states; one signal with
            // loading on and the list still empty is enough.
            sawLoading = sawLoading || (f.controller->isLoading() && f.controller->entries().isEmpty());
        });
        f.login(kAliceLogin, kAlicePassword);
        QCOMPARE(f.session->userName(), kAliceLogin); // as typed
        QCOMPARE(f.controller->owner(), QStringLiteral("alice"));
        QVERIFY(sawLoading);
        f.release();
        // The load resumes only after the gate opens, so the result is polled for rather than
        // expected at once.
        QTRY_COMPARE(ids(f.controller->entries()), QStringList{"a"});
        QCOMPARE(f.controller->revision(), 3);
        QCOMPARE(f.controller->ownerHash(), TaCourseRepository::ownerHashForUsername(QStringLiteral("alice")));
        QVERIFY(!f.controller->isLoading());

        // Signing out clears; another user gets their own list.
        awaitTask(f.session->logout());
        QVERIFY(f.session->userName().isEmpty());
        // Checked without polling: the old owner's entries must be gone by the time logout has
        // finished, not at some later turn of the event loop.
        QVERIFY(f.controller->entries().isEmpty());
        QVERIFY(!f.controller->ownerHash());
        // The gate was released earlier and stays open, so this user's load runs straight through.
        f.login(ShellSessionPeers::kOtherUser, ShellSessionPeers::kOtherPassword);
        QTRY_COMPARE(ids(f.controller->entries()), QStringList{"o"});
        QVERIFY(!f.controller->errorMessage());
    }

    void loadsAreSharedAndStaleOnesDropped()
    {
        Fixture f;
        f.stored(QStringLiteral("alice"), 2, {entry("a", 2)});
        f.stored(ShellSessionPeers::kOtherUser, 1, {entry("o", 1)});
        f.hold();
        f.login(kAliceLogin, kAlicePassword);
        // Login alone has already asked for the store once. The two calls below join that load
        // instead of starting their own, so the count stays at 1.
        QCOMPARE(f.handOuts, 1);
        QCoro::Task<TaCourseMutationResult> first = f.controller->ensureLoaded();
        QCoro::Task<TaCourseMutationResult> second = f.controller->ensureLoaded();
        QCOMPARE(f.handOuts, 1);

        // Switching users while alice's load waits: her result is dropped.
        awaitTask(f.session->logout());
        // The second user's load waits on the same gate as alice's, so one release() lets both go
        // on, and the controller has to tell the outdated result from the current one.
        f.login(ShellSessionPeers::kOtherUser, ShellSessionPeers::kOtherPassword);
        f.release();
        const TaCourseMutationResult stale = awaitTask(std::move(first));
        // Both callers that shared the dropped load get the same refusal, yet it must not show up
        // as an error for the user now signed in, as checked below.
        QCOMPARE(stale.refusalMessage(), QStringLiteral("登录状态已变化，请重新操作。"));
        QCOMPARE(awaitTask(std::move(second)).refusalMessage(), stale.refusalMessage());
        QTRY_COMPARE(ids(f.controller->entries()), QStringList{"o"});
        QVERIFY(!f.controller->errorMessage());

        // Once loaded, a further call succeeds without reading again.
        const int handOuts = f.handOuts;
        QVERIFY(awaitTask(f.controller->ensureLoaded()).isSuccess());
        QCOMPARE(f.handOuts, handOuts);
    }

    void changesAdoptTheNewStateAndToggleMutating()
    {
        Fixture f;
        f.login(ShellSessionPeers::kUser, ShellSessionPeers::kPassword);
        // The initial load has to be over before the spy and the recorder are attached, otherwise
        // its signals would mix with those of the change.
        QTRY_VERIFY(!f.controller->isLoading());
        QSignalSpy changes(f.controller.get(), &TaCourseController::changed);
        QList<bool> mutating;
        connect(f.controller.get(), &TaCourseController::changed,
                [&] { mutating << f.controller->isMutating(); });
        // The second argument is the list revision the caller last saw. An empty list stands at 0,
        // and the successful add moves it to 1.
        const TaCourseMutationResult added = awaitTask(f.controller->addEntry(entry("a"), 0));
        QVERIFY(added.isSuccess());
        QCOMPARE(f.controller->revision(), 1);
        QCOMPARE(ids(f.controller->entries()), QStringList{"a"});
        QVERIFY(changes.count() >= 2);
        // The first signal must already show the change in progress and the last must show it
        // finished, so a view bound to changed never stays stuck as busy.
        QCOMPARE(mutating.constFirst(), true);
        QCOMPARE(mutating.constLast(), false);

        // The import is compared with the current list {a}: b is new, so it is an add, and a is
        // absent from the import, so it is a delete. Applying both raises the revision by one
        // step, from 1 to 2.
        const TaCourseImportDiff diff = f.controller->previewImport({entry("b")});
        QCOMPARE(diff.adds.size(), 1);
        QCOMPARE(diff.deletes.size(), 1);
        QVERIFY(awaitTask(f.controller->applyImportDiff(diff)).isSuccess());
        QCOMPARE(ids(f.controller->entries()), QStringList{"b"});
        QCOMPARE(f.controller->revision(), 2);
    }

    // The fault column selects the branch that provokes each failure; "throws" has no branch of
    // its own and falls to the final else.
    void conflictsAndErrorsGiveTheirMessage_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("message");
        QTest::newRow("entry gone") << "missing" << "这条 TA 课已不存在，请刷新后再操作。";
        QTest::newRow("entry moved on") << "revision" << "这条 TA 课已被更新，请重新打开后再保存。";
        QTest::newRow("list moved on") << "collection" << "TA 课配置已变化，请重新打开后再操作。";
        QTest::newRow("duplicate") << "duplicate" << "导入内容包含重复 TA 课，请检查文件后重试。";
        QTest::newRow("import conflicts") << "importConflicts" << "导入内容与当前 TA 课配置冲突，请先处理冲突。";
        QTest::newRow("write refused") << "refused" << "无法保存 TA 课配置。";
        QTest::newRow("store failure") << "throws" << "TA 课配置保存失败，请稍后重试。";
    }
    void conflictsAndErrorsGiveTheirMessage()
    {
        QFETCH(QString, fault);
        QFETCH(QString, message);
        Fixture f;
        // Starting from revision 4 leaves room for a stale but plausible 3 in the cases below.
        f.stored(ShellSessionPeers::kUser, 4, {entry("a", 4)});
        f.login(ShellSessionPeers::kUser, ShellSessionPeers::kPassword);
        QTRY_COMPARE(f.controller->revision(), 4);
        const QString key = TaCourseRepository::storageKeyForUsername(ShellSessionPeers::kUser);

        TaCourseMutationResult result;
        if (fault == u"missing") {
            // Empties storage after the controller has loaded entry a. The update names the right
            // entry revision, 4, so only a fresh read of storage can reveal that the entry is
            // gone.
            f.stored(ShellSessionPeers::kUser, 5, {});
            result = awaitTask(f.controller->updateEntry(entry("a", 4), 4));
        } else if (fault == u"revision") {
            // The stored entry is at revision 4 and the caller claims 3, so the entry itself
            // counts as outdated.
            result = awaitTask(f.controller->updateEntry(entry("a"), 3));
        } else if (fault == u"collection") {
            // Here 3 is compared with the list's revision, 4, since a new entry has none to
            // compare.
            result = awaitTask(f.controller->addEntry(entry("b"), 3));
        } else if (fault == u"duplicate") {
            // The list revision is correct, so the check passes and the id already in use is what
            // stops the add.
            result = awaitTask(f.controller->addEntry(entry("a"), 4));
        } else if (fault == u"importConflicts") {
            // The same id twice within one import is recorded by the preview and refused on
            // applying, with the import's own message rather than the duplicate one.
            result = awaitTask(f.controller->applyImportDiff(f.controller->previewImport({entry("b"), entry("b")})));
        } else if (fault == u"refused") {
            f.store->refuseAllWrites = true;
            result = awaitTask(f.controller->addEntry(entry("b"), 4));
        } else {
            // Set only after the first load has succeeded, so the failure hits the change and not
            // the login.
            f.store->throwOn.insert(key);
            result = awaitTask(f.controller->addEntry(entry("b"), 4));
        }
        QVERIFY(!result.isSuccess());
        // The five rule violations carry a conflict; the two storage failures are refused without
        // one.
        QCOMPARE(result.conflict.has_value(), fault != u"refused" && fault != u"throws");
        QCOMPARE(f.controller->errorMessage(), message);
        QVERIFY(!f.controller->isMutating());
        // A failed change adopts nothing, even in the "missing" case, where storage has meanwhile
        // moved to revision 5.
        QCOMPARE(f.controller->revision(), 4);
        QSignalSpy changes(f.controller.get(), &TaCourseController::changed);
        f.controller->clearErrors();
        QVERIFY(!f.controller->errorMessage());
        QCOMPARE(changes.count(), 1);
        // With no error left to clear, the second call must stay silent, so the count remains 1.
        f.controller->clearErrors();
        QCOMPARE(changes.count(), 1);
    }

    void aFailedLoadIsRetriedByTheNextChange()
    {
        Fixture f;
        const QString key = TaCourseRepository::storageKeyForUsername(ShellSessionPeers::kUser);
        // Placed before login so that the very first load fails.
        f.store->throwOn.insert(key);
        f.login(ShellSessionPeers::kUser, ShellSessionPeers::kPassword);
        QTRY_VERIFY(!f.controller->isLoading());
        QCOMPARE(f.controller->errorMessage(), QStringLiteral("TA 课配置保存失败，请稍后重试。"));
        // The add first needs a loaded list, fails on the same fault, and must write nothing over
        // data it could not read.
        QVERIFY(!awaitTask(f.controller->addEntry(entry("a"), 0)).isSuccess());
        QVERIFY(f.store->values.isEmpty());
        f.store->throwOn.clear();
        // No ensureLoaded() in between: the add itself repeats the failed load, finds an empty
        // list at 0 and stores revision 1.
        QVERIFY(awaitTask(f.controller->addEntry(entry("a"), 0)).isSuccess());
        QCOMPARE(f.controller->revision(), 1);
    }

    void nothingChangesAfterDispose()
    {
        Fixture f;
        f.stored(ShellSessionPeers::kUser, 2, {entry("a", 2)});
        f.hold();
        f.login(ShellSessionPeers::kUser, ShellSessionPeers::kPassword);
        // Taken before dispose() so that a caller is really waiting when the controller shuts
        // down; it must get a failure, not entries.
        QCoro::Task<TaCourseMutationResult> load = f.controller->ensureLoaded();
        f.controller->dispose();
        // Attached after dispose(), so it counts just what the finishing load and the later logout
        // might still emit.
        QSignalSpy changes(f.controller.get(), &TaCourseController::changed);
        f.release();
        QVERIFY(!awaitTask(std::move(load)).isSuccess());
        QVERIFY(f.controller->entries().isEmpty());
        QCOMPARE(changes.count(), 0);
        awaitTask(f.session->logout());
        QCOMPARE(changes.count(), 0);
    }

    void storesInTheApplicationsPreferences()
    {
        ShellSessionPeers peers;
        std::unique_ptr<AppSessionController> session = peers.makeSession();
        // Hands out the application's general preference store instead of the fake one. The peers
        // are declared first and so outlive the controller that uses this reference.
        TaCourseController controller(*session, [&peers]() -> QCoro::Task<PreferenceStore *> {
            co_return &peers.preferences;
        });
        awaitTask(session->login(ShellSessionPeers::kUser, ShellSessionPeers::kPassword));
        QTRY_VERIFY(!controller.isLoading());
        QVERIFY(awaitTask(controller.addEntry(entry("a"), 0)).isSuccess());
        const QString key = TaCourseRepository::storageKeyForUsername(ShellSessionPeers::kUser);
        // The entry went in with revision 0 and is stored with 1, the list's new revision.
        QCOMPARE(peers.preferences.getString(key), payload(1, {entry("a", 1)}));

        peers.preferences.setFailWrites(true);
        QVERIFY(!awaitTask(controller.addEntry(entry("b"), 1)).isSuccess());
        QCOMPARE(controller.errorMessage(), QStringLiteral("无法保存 TA 课配置。"));
        // The failed write must leave the earlier payload intact, with no trace of b.
        QCOMPARE(peers.preferences.getString(key), payload(1, {entry("a", 1)}));
    }

    void aStudyWindowSessionLoadsItsOwnersEntries()
    {
        Fixture f(AppSessionScope::studyWindow);
        f.stored(ShellSessionPeers::kUser, 1, {entry("s", 1)});
        // This test has no login() call: the session is restored from the saved account, and the
        // entries must load from the user name alone, as there is no lease to rely on.
        f.peers.saveAccount(ShellSessionPeers::kUser, ShellSessionPeers::kPassword);
        awaitTask(f.session->restoreSessionIfPossible());
        QVERIFY(f.session->isLoggedIn());
        QVERIFY(!f.session->captureSessionLease()); // no course-site session in a study window
        QTRY_COMPARE(ids(f.controller->entries()), QStringList{"s"});
    }
};

QTEST_MAIN(TestTaCourseController)
#include "tst_ta_course_controller.moc"
