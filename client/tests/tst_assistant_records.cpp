/*
 * Checks the assistant's page context, its table of tools, and the identity, ownership and expiry
 * of its actions. The context tests register bundles of optional callbacks with a coordinator,
 * then ask for a snapshot at once or for mail rows through a coroutine, and show what happens to
 * failing callbacks, repeated rows and long lists. The registry tests compare definitions with a
 * written-out table. The runtime tests compare digests with fixed literals, then vary inputs to
 * see which ones count. Small builders at the top make rows with consecutive uids, so results can
 * be compared as lists of numbers.
 */
#include "core/format_error.h"
#include "course_site/models/course_summary.h"
#include "mail/models/mail_models.h"
#include "timetable/models/ta_course_entry.h"
#include "course_site/models/timeline_item.h"
#include "assistant/services/assistant_action_runtime.h"
#include "assistant/services/assistant_context_coordinator.h"
#include "assistant/services/assistant_tool_registry.h"
#include "support/async_test.h"

#include <QCoro/QCoroSignal>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <stdexcept>

using namespace velmira;

// Lets the enum travel through a QtTest data column. The macro has to stand in the global
// namespace with the qualified name.
Q_DECLARE_METATYPE(velmira::MailFolder)

namespace {

// The title is fixed and the last two texts stay empty, so pages built here differ in their type
// alone and a test can tell by it which one won.
AssistantCurrentPageContext page(const char *type)
{
    return AssistantCurrentPageContext{QString::fromLatin1(type), QStringLiteral("标题"), QString(), QString()};
}

// The defaults give rows the same sender, subject and time. With a folder and a UIDVALIDITY such
// rows are told apart by uid; without them they count as the same mail, which the duplicate tests
// rely on.
AssistantMailSummaryContext row(qint64 uid, std::optional<qint64> validity = 7, const char *folder = "inbox",
                                const char *subject = "s", qint64 receivedSeconds = 1700000000)
{
    AssistantMailSummaryContext r;
    r.uid = uid;
    r.folder = QString::fromLatin1(folder);
    r.mailboxUidValidity = validity;
    r.senderEmail = QStringLiteral("a@zuvi.edu");
    r.subject = QString::fromLatin1(subject);
    r.receivedAt = Instant::fromSeconds(receivedSeconds);
    return r;
}

// Uids run on from the first one, so rows(10, 2) holds 10 and 11.
QList<AssistantMailSummaryContext> rows(qint64 firstUid, int count)
{
    QList<AssistantMailSummaryContext> out;
    for (int i = 0; i < count; ++i)
        out.append(row(firstUid + i));
    return out;
}

// Keeps order and repeats, so comparing the result checks which rows survived, in what sequence
// and how often.
QList<qint64> uids(const QList<AssistantMailSummaryContext> &list)
{
    QList<qint64> out;
    for (const auto &r : list)
        out.append(r.uid);
    return out;
}

// The expected counterpart of rows(): range(1, 4) is 1, 2, 3, 4. Joining two ranges with +
// describes rows that come from several contributions.
QList<qint64> range(qint64 first, int count)
{
    QList<qint64> out;
    for (int i = 0; i < count; ++i)
        out.append(first + i);
    return out;
}

// Leaves the other callbacks unset, which the coordinator must accept as a page that offers no
// mail and no activities.
AssistantContextContribution currentPageOnly(std::function<std::optional<AssistantCurrentPageContext>()> callback)
{
    AssistantContextContribution c;
    c.currentPage = std::move(callback);
    return c;
}

// Holds a loader at a chosen point: the coroutine awaits the signal and the test emits it once
// other changes have been made.
class Gate : public QObject {
    Q_OBJECT
signals:
    void opened();
};

// The parse result is dereferenced without a check, so the text must be a valid ISO 8601 time.
Instant at(const char *iso)
{
    return *Instant::parseIso8601(QString::fromLatin1(iso));
}

} // namespace

class TstAssistantRecords : public QObject {
    Q_OBJECT

private slots:
    // Page context coordination ---------------------------------------------

    void registrationIdsAndNotifications()
    {
        // Allocated on the heap so that it can be deleted while a handle to it is still around.
        auto *coordinator = new AssistantContextCoordinator;
        QSignalSpy changed(coordinator, &AssistantContextCoordinator::changed);

        // A contribution without callbacks still gets an id and is announced like the others.
        AssistantContextRegistration first = coordinator->registerContribution({});
        AssistantContextRegistration second = coordinator->registerContribution({});
        QCOMPARE(first.id(), 1);
        QCOMPARE(second.id(), 2);
        QCOMPARE(first.coordinator(), coordinator);
        QCOMPARE(changed.count(), 2);

        first.dispose();
        // Disposing also clears the handle's pointer, which is how a second dispose knows that
        // there is nothing left to remove or announce.
        QCOMPARE(first.coordinator(), nullptr);
        QCOMPARE(changed.count(), 3);
        first.dispose(); // harmless
        QCOMPARE(changed.count(), 3);

        // Ids are never reused.
        AssistantContextRegistration third = coordinator->registerContribution({});
        QCOMPARE(third.id(), 3);
        QCOMPARE(changed.count(), 4);

        // A copy of a handle whose contribution is gone removes nothing.
        AssistantContextRegistration copy = second;
        second.dispose();
        QCOMPARE(changed.count(), 5);
        copy.dispose();
        QCOMPARE(changed.count(), 5);

        // A handle that outlives its coordinator is still safe to dispose.
        delete coordinator;
        third.dispose();
        QCOMPARE(third.coordinator(), nullptr);
    }

    // With no contributions the result is empty rather than an error, and the load finishes with
    // an empty list instead of waiting for something to register.
    void emptyCoordinator()
    {
        AssistantContextCoordinator coordinator;
        const AssistantContextSnapshot snapshot = coordinator.snapshot();
        QVERIFY(!snapshot.currentPage);
        QVERIFY(!snapshot.selectedMail);
        QVERIFY(snapshot.mailSummaries.isEmpty());
        QVERIFY(snapshot.schoolActivities.isEmpty());
        QVERIFY(!coordinator.canLoadMailSummaries());
        QVERIFY(test::awaitTask(coordinator.loadMailSummaries()).isEmpty());
    }

    // Contributions are asked in an order where the latest one with an answer wins. Page and mail
    // are chosen independently, so the mail may come from another contribution than the page.
    void lastPresentPageAndMailWin()
    {
        AssistantContextCoordinator coordinator;
        auto root = coordinator.registerContribution(currentPageOnly([] { return page("home"); }));
        auto course = coordinator.registerContribution(currentPageOnly([] { return page("course"); }));
        QCOMPARE(coordinator.snapshot().currentPage->pageType, QStringLiteral("course"));

        // Pages that have nothing to say, or fail, do not hide the one before.
        auto failing = coordinator.registerContribution(currentPageOnly(
            []() -> std::optional<AssistantCurrentPageContext> { throw std::runtime_error("page gone"); }));
        auto silent = coordinator.registerContribution(currentPageOnly([] { return std::nullopt; }));
        QCOMPARE(coordinator.snapshot().currentPage->pageType, QStringLiteral("course"));

        // The failing and the silent page are still registered after the course has gone, so the
        // search has to pass over both to reach the home page.
        course.dispose();
        QCOMPARE(coordinator.snapshot().currentPage->pageType, QStringLiteral("home"));

        // A record with empty texts is still present and wins.
        auto blank = coordinator.registerContribution(
            currentPageOnly([] { return AssistantCurrentPageContext{}; }));
        QCOMPARE(*coordinator.snapshot().currentPage, AssistantCurrentPageContext{});

        AssistantContextContribution detail;
        detail.selectedMail = [] {
            AssistantSelectedMailContext mail;
            mail.uid = 12;
            return std::optional(mail);
        };
        auto detailRegistration = coordinator.registerContribution(detail);
        AssistantContextContribution noMail;
        // Throws an int on purpose: it does not derive from std::exception, so a handler for that
        // type alone would let it escape from snapshot().
        noMail.selectedMail = []() -> std::optional<AssistantSelectedMailContext> { throw 1; };
        auto noMailRegistration = coordinator.registerContribution(noMail);
        QCOMPARE(coordinator.snapshot().selectedMail->uid, 12);
    }

    // A snapshot joins the lists in registration order and cuts them to 24 mail rows and 30
    // activities. Repeats stay in, unlike in a mail load.
    void snapshotKeepsFirstRowsWithDuplicates()
    {
        AssistantContextCoordinator coordinator;
        AssistantContextContribution first;
        first.mailSummaries = [] { return rows(1, 20); };
        first.schoolActivities = [] { return QList<AssistantSchoolActivityContext>(20); };
        AssistantContextContribution broken;
        broken.mailSummaries = []() -> QList<AssistantMailSummaryContext> { throw std::runtime_error("x"); };
        AssistantContextContribution second = first; // the same 20 rows again
        auto a = coordinator.registerContribution(first);
        auto b = coordinator.registerContribution(broken);
        auto c = coordinator.registerContribution(second);

        const AssistantContextSnapshot snapshot = coordinator.snapshot();
        // The first contribution gives 20 rows, the broken one gives none, and the second fills
        // the remaining 4 places with uids 1 to 4 again.
        QCOMPARE(uids(snapshot.mailSummaries), range(1, 20) + range(1, 4));
        // Two lists of 20 make 40 equal records, cut to 30. Equal activities are not merged.
        QCOMPARE(snapshot.schoolActivities.size(), 30);
    }

    // Either mail callback is enough for a yes, whether it answers at once or through a task; a
    // page without mail callbacks is not.
    void canLoadMailSummaries()
    {
        AssistantContextCoordinator coordinator;
        auto pageOnly = coordinator.registerContribution(currentPageOnly([] { return page("home"); }));
        QVERIFY(!coordinator.canLoadMailSummaries());

        AssistantContextContribution syncOnly;
        syncOnly.mailSummaries = [] { return rows(1, 1); };
        auto sync = coordinator.registerContribution(syncOnly);
        QVERIFY(coordinator.canLoadMailSummaries());
        // Removed before the next check, so that the answer there rests on the loader alone.
        sync.dispose();

        AssistantContextContribution loaderOnly;
        // The loader returns an empty list and the answer is still yes: what counts is that the
        // callback is set, not what it would bring.
        loaderOnly.loadMailSummaries = []() -> QCoro::Task<QList<AssistantMailSummaryContext>> { co_return {}; };
        auto loader = coordinator.registerContribution(loaderOnly);
        QVERIFY(coordinator.canLoadMailSummaries());
    }

    // The loader returns 30 rows, of which 20 are distinct. If subject or time were part of the
    // key, the changed rows would pass as new mail and the list would run on past uid 20.
    void mailLoadRemovesDuplicates()
    {
        AssistantContextCoordinator coordinator;
        AssistantContextContribution mailPage;
        mailPage.loadMailSummaries = []() -> QCoro::Task<QList<AssistantMailSummaryContext>> {
            QList<AssistantMailSummaryContext> out = rows(1, 20);
            // Ten repeats of earlier rows by folder, UIDVALIDITY and UID,
            // whatever their other texts say.
            for (qint64 uid = 11; uid <= 20; ++uid)
                out.append(row(uid, 7, "inbox", "changed subject", 1));
            co_return out;
        };
        mailPage.mailSummaries = [] { return rows(100, 5); }; // not used: the loader succeeds
        auto registration = coordinator.registerContribution(mailPage);
        QCOMPARE(uids(test::awaitTask(coordinator.loadMailSummaries())), range(1, 20));
    }

    // A row that lacks its folder or its UIDVALIDITY cannot be identified by uid, so sender,
    // subject and time together take the uid's place.
    void mailLoadKeysRowsWithoutMailbox()
    {
        AssistantContextCoordinator coordinator;
        AssistantContextContribution contribution;
        contribution.loadMailSummaries = []() -> QCoro::Task<QList<AssistantMailSummaryContext>> {
            co_return QList<AssistantMailSummaryContext>{
                row(1, std::nullopt),                      // sender, subject and time
                row(2, std::nullopt),                      // same sender, subject and time: dropped
                row(3, std::nullopt, "inbox", "other"),    // another subject: kept
                row(4, std::nullopt, "inbox", "s", 1),     // another time: kept
                row(5, 7, "", "s"),                        // no folder: keyed like the first
                row(1, 7, "sent"),                         // same uid in another folder: kept
                row(1, 8, "inbox"),                        // same uid under another UIDVALIDITY: kept
            };
        };
        auto registration = coordinator.registerContribution(contribution);
        // Rows 2 and 5 share the sender, subject and time of row 1 and fall out. The last two
        // entries are the uid 1 rows from the sent folder and from UIDVALIDITY 8.
        QCOMPARE(uids(test::awaitTask(coordinator.loadMailSummaries())), (QList<qint64>{1, 3, 4, 1, 1}));
    }

    // When a loader fails, the rows of the same contribution's direct callback are used instead,
    // and the walk goes on to the next contribution. The joined result is cut to 24 rows.
    void mailLoadFallsBackAndCaps()
    {
        AssistantContextCoordinator coordinator;
        Gate gate;

        AssistantContextContribution throwsAtOnce;
        // With no co_await or co_return in it, this lambda is an ordinary function. It throws from
        // the call itself, before there is a task to await, so the coordinator has to guard the
        // call as well as the wait.
        throwsAtOnce.loadMailSummaries = []() -> QCoro::Task<QList<AssistantMailSummaryContext>> {
            throw std::runtime_error("offline");
        };
        throwsAtOnce.mailSummaries = [] { return rows(1, 3); };

        AssistantContextContribution failsLater;
        // This one is a real coroutine: it first suspends on the gate, and its exception comes out
        // only when the task is awaited.
        failsLater.loadMailSummaries = [&gate]() -> QCoro::Task<QList<AssistantMailSummaryContext>> {
            co_await qCoro(&gate, &Gate::opened);
            throw std::runtime_error("connection dropped");
        };
        failsLater.mailSummaries = [] { return rows(10, 2); };

        AssistantContextContribution syncOnly;
        syncOnly.mailSummaries = [] { return rows(20, 30); };

        auto a = coordinator.registerContribution(throwsAtOnce);
        auto b = coordinator.registerContribution(failsLater);
        auto c = coordinator.registerContribution(syncOnly);

        // While the second loader waits, a page leaves and another arrives:
        // the walk started with three contributions and finishes with them.
        std::optional<AssistantContextRegistration> late;
        // The timer fires once the event loop runs, and by then the walk is waiting on the gate.
        // Emitting the signal earlier would lose it, because nothing would be listening yet.
        QTimer::singleShot(0, &gate, [&] {
            c.dispose();
            AssistantContextContribution newcomer;
            newcomer.mailSummaries = [] { return rows(500, 1); };
            late = coordinator.registerContribution(newcomer);
            emit gate.opened();
        });

        const auto loaded = test::awaitTask(coordinator.loadMailSummaries());
        // 3 and 2 fallback rows leave 19 of the 24 places for the third contribution, which offers
        // 30. Its handle was disposed during the wait and it still counts, while uid 500 from the
        // newcomer is absent.
        QCOMPARE(uids(loaded), range(1, 3) + range(10, 2) + range(20, 19));
        // Shows that the timer callback did run, so the changes really fell within the load.
        QVERIFY(late.has_value());
    }

    // Tool registry ---------------------------------------------------------

    void toolDefinitions_data()
    {
        // The enums travel as int, which QtTest can store and print without registering each type.
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("risk");
        QTest::addColumn<int>("binding");
        QTest::addColumn<bool>("confirm");
        QTest::addColumn<bool>("inApp");

        using T = AssistantActionType;
        using R = AssistantActionRisk;
        using B = AssistantActionTargetBinding;
        // Takes the real enum types, so a value put in the wrong column fails to compile, and
        // casts them only when the row is stored. The streaming order must match the columns
        // above.
        const auto add = [](const char *name, T type, R risk, B binding, bool confirm, bool inApp) {
            QTest::newRow(name) << int(type) << int(risk) << int(binding) << confirm << inApp;
        };
        // In this table the high-risk tools all ask for confirmation and the low-risk ones do not;
        // medium risk goes either way. The four tools that run inside the app are all high risk.
        add("composeEmail", T::composeEmail, R::high, B::none, true, false);
        add("submitAssignment", T::submitAssignment, R::high, B::timelineItem, true, false);
        add("openPage", T::openPage, R::low, B::zuviHttpsUrl, false, false);
        add("openAssignment", T::openAssignment, R::low, B::timelineItem, false, false);
        add("openCourse", T::openCourse, R::low, B::course, false, false);
        add("openMail", T::openMail, R::medium, B::mailStableIdentity, false, false);
        add("showCampusPlace", T::showCampusPlace, R::low, B::campusQuery, false, false);
        add("prepareCoursePack", T::prepareCoursePack, R::medium, B::course, true, false);
        add("downloadAttachment", T::downloadAttachment, R::medium, B::mailAttachmentIdentity, true, false);
        add("batchDownloadCourseFiles", T::batchDownloadCourseFiles, R::medium, B::course, true, false);
        add("uploadAssignmentFile", T::uploadAssignmentFile, R::high, B::timelineItem, true, false);
        add("startQuizAttempt", T::startQuizAttempt, R::high, B::timelineItem, true, true);
        add("saveQuizAnswers", T::saveQuizAnswers, R::high, B::timelineItem, true, true);
        add("submitQuizAttempt", T::submitQuizAttempt, R::high, B::timelineItem, true, true);
        add("deleteMail", T::deleteMail, R::high, B::mailStableIdentity, true, false);
        add("restoreMail", T::restoreMail, R::high, B::mailStableIdentity, true, false);
        add("openAppTab", T::openAppTab, R::low, B::appTab, false, false);
        add("openOfficialSystem", T::openOfficialSystem, R::medium, B::officialSystem, false, false);
        add("openTaCourseManager", T::openTaCourseManager, R::low, B::none, false, false);
        add("addTaCourse", T::addTaCourse, R::high, B::taCourseCollection, true, false);
        add("updateTaCourse", T::updateTaCourse, R::high, B::taCourseEntry, true, false);
        add("deleteTaCourse", T::deleteTaCourse, R::high, B::taCourseEntry, true, false);
        add("scheduleNotification", T::scheduleNotification, R::high, B::none, true, true);
    }

    void toolDefinitions()
    {
        QFETCH(int, type);
        QFETCH(int, risk);
        QFETCH(int, binding);
        QFETCH(bool, confirm);
        QFETCH(bool, inApp);
        // The int from the row is cast back to the enum to look the tool up, and the type found
        // must be the one asked for.
        const AssistantToolDefinition &d = AssistantToolRegistry::definitionFor(AssistantActionType(type));
        QCOMPARE(int(d.type), type);
        QCOMPARE(int(d.risk), risk);
        QCOMPARE(int(d.targetBinding), binding);
        QCOMPARE(d.requiresConfirmation, confirm);
        QCOMPARE(d.executionMode,
                 inApp ? AssistantToolExecutionMode::executeInApp : AssistantToolExecutionMode::handoff);
        QVERIFY(d.note.isEmpty());
        // The draft kinds are exactly those whose preview fields are all required.
        bool allRequired = !d.previewFields.isEmpty();
        // An empty field list starts out as false; otherwise a tool without a preview would pass
        // as a draft. One optional field is enough to turn the result false, as with
        // deleteTaCourse.
        for (const auto &field : d.previewFields)
            allRequired = allRequired && field.required;
        QCOMPARE(d.carriesDraft, allRequired);
    }

    void toolSourcesAndPreviewFields()
    {
        using S = AssistantContextSource;
        using F = AssistantToolPreviewFieldSchema;
        // The sources are compared as a list, so their order is checked along with their presence.
        QCOMPARE(AssistantToolRegistry::definitionFor(AssistantActionType::composeEmail).requiredSources.values(),
                 (QList<S>{S::courses, S::termCourses, S::mailSummaries, S::selectedMail}));
        QCOMPARE(AssistantToolRegistry::definitionFor(AssistantActionType::showCampusPlace).requiredSources.values(),
                 (QList<S>{S::currentLocation, S::currentPage}));
        QVERIFY(AssistantToolRegistry::definitionFor(AssistantActionType::openAppTab).requiredSources.isEmpty());

        // Both fields are optional, so a deletion shows what it is about to remove without
        // counting as a draft.
        QCOMPARE(AssistantToolRegistry::definitionFor(AssistantActionType::deleteTaCourse).previewFields,
                 (QList<F>{{"ta_title", QStringLiteral("将删除"), false, 160},
                           {"ta_location", QStringLiteral("地点"), false, 160}}));
        const auto &add = AssistantToolRegistry::definitionFor(AssistantActionType::addTaCourse).previewFields;
        // Adding and updating must show the same fields, so the checks on the one list below hold
        // for both tools.
        QCOMPARE(add, AssistantToolRegistry::definitionFor(AssistantActionType::updateTaCourse).previewFields);
        QCOMPARE(add.size(), 7);
        QCOMPARE(add.first(), (F{"ta_title", QStringLiteral("名称"), true, 160}));
        QCOMPARE(add.last(), (F{"ta_week_start", QStringLiteral("适用周"), true, 0}));
        QCOMPARE(AssistantToolRegistry::definitionFor(AssistantActionType::composeEmail).previewFields.last(),
                 (F{"body", QStringLiteral("正文"), true, 8000}));
        QCOMPARE(AssistantToolRegistry::definitionFor(AssistantActionType::scheduleNotification).previewFields.size(), 3);

        // A value outside the enum, as a cast from a plain number can produce, must raise
        // FormatError rather than return some default tool.
        QVERIFY_THROWS_EXCEPTION(FormatError, AssistantToolRegistry::definitionFor(AssistantActionType(99)));
    }

    // Identities and ownership ----------------------------------------------

    void identitiesMatchIndependentDigests()
    {
        // The expected digests are literals and not recomputed, so a change to the parts, their
        // order or their encoding fails here instead of shifting both sides together.
        const CourseSummary course{.id = 42,
                                   .fullName = QStringLiteral("Linear Algebra Ⅱ"),
                                   .shortName = QStringLiteral("MATH2001"),
                                   .categoryName = QStringLiteral("Faculty of Science")};
        QCOMPARE(AssistantActionRuntime::courseIdentity(course),
                 QStringLiteral("45c381a4eeb8ba3b59f9407e30f8f921625a40779d0a71a46189fa44472f461e"));

        // The due date is left unset at first: an item without one still has an identity of its
        // own.
        TimelineItem item;
        item.id = 1001;
        item.courseId = 42;
        item.instanceId = 77;
        item.moduleName = QStringLiteral("assign");
        item.name = QStringLiteral("Essay 1");
        item.courseName = QStringLiteral("Linear Algebra Ⅱ");
        item.description = QStringLiteral("not part of the identity");
        QCOMPARE(AssistantActionRuntime::timelineIdentity(item),
                 QStringLiteral("354d336b6c1c5c9de8927e64b91cdcea9e9276aadc6cd4a1f133b50ceb47dd7a"));
        item.dueAt = at("2025-03-01T23:59:00+08:00");
        QCOMPARE(AssistantActionRuntime::timelineIdentity(item),
                 QStringLiteral("8a1c3f24c13eff6bec19e23c1a8b120468741eeaba17f3f149e8b22e8f0ac37b"));
        // A single microsecond gives another digest, so the due time must not be rounded on its
        // way into the identity.
        item.dueAt = item.dueAt->plusMicros(1);
        QCOMPARE(AssistantActionRuntime::timelineIdentity(item),
                 QStringLiteral("6bb0193c08b0c8ca6cc53540c384bcf587350420d6dca00b59b4b31c19d2a126"));

        QCOMPARE(AssistantActionRuntime::taCourseCollectionIdentity(7),
                 QStringLiteral("5f2dfb68815d84d152daf172dc44f8faaa2becf3ccaf8d01edb3602700615d04"));
        // The collection has no content in its identity, so the number passed in is what keeps two
        // collections apart.
        QVERIFY(AssistantActionRuntime::taCourseCollectionIdentity(8)
                != AssistantActionRuntime::taCourseCollectionIdentity(7));

        // Parts are joined without escaping, so a separator inside a part
        // moves the boundary.
        const QString inFirst = AssistantActionRuntime::identityOf(
            {"course", "1", QStringLiteral("a\u001Fb"), "c", "d"});
        QCOMPARE(inFirst, QStringLiteral("6b5bae2e21a43e67f8f3ca30897638ed8e4c6cec149f63d51d9d7883ddf10ab4"));
        // Both lists join to the same sequence: course, 1, a, b, c, d with one separator between
        // neighbours. Here the separator inside a part stands between b and c, above it stood
        // between a and b.
        QCOMPARE(AssistantActionRuntime::identityOf({"course", "1", "a", QStringLiteral("b\u001Fc"), "d"}), inFirst);
    }

    void mailIdentities_data()
    {
        // The numbers in the rows are wrapped in qint64 because QtTest checks the type of a value
        // against its column at run time, and a plain 12 would be an int.
        QTest::addColumn<MailFolder>("folder");
        QTest::addColumn<qint64>("uid");
        QTest::addColumn<qint64>("validity");
        QTest::addColumn<QString>("digest");
        // The first four rows share both numbers and differ only in the folder, so the folder has
        // to be part of the digest.
        QTest::newRow("inbox") << MailFolder::inbox << qint64(12) << qint64(99)
                               << "ef95c95f30f16eea88836c49f7d69ba62b783a457d9f333313118c4d369b2ad6";
        QTest::newRow("sent") << MailFolder::sent << qint64(12) << qint64(99)
                              << "66397e97e3c3674ee3e0e04b05727638c204930545bcc2a0c4a768595ffdc8c0";
        QTest::newRow("drafts") << MailFolder::drafts << qint64(12) << qint64(99)
                                << "b147ef35d790142a8c58c8e30a0e3ab54e70cf5f31b1e3a80c56d98f1d8e175e";
        QTest::newRow("trash") << MailFolder::trash << qint64(12) << qint64(99)
                               << "e09b8e8f433f95caa991ae8a15f8e12acd9f7f346d1e0d563c515a9006949e17";
        // UID before UIDVALIDITY: swapping them names another mail.
        QTest::newRow("swapped numbers") << MailFolder::inbox << qint64(99) << qint64(12)
                                         << "9a1e2dae17032c02f284850dcab4ec695d1e56068a6ae7d15f60dcd296213c62";
    }

    void mailIdentities()
    {
        QFETCH(MailFolder, folder);
        QFETCH(qint64, uid);
        QFETCH(qint64, validity);
        QFETCH(QString, digest);
        QCOMPARE(AssistantActionRuntime::mailIdentity(folder, uid, validity), digest);
    }

    // Another part number or another folder gives another identity, so an attachment is bound to
    // the mailbox it was found in as well as to its place in the mail.
    void mailAttachmentIdentity()
    {
        const QString identity = AssistantActionRuntime::mailAttachmentIdentity(MailFolder::trash, 12, 99, " 2.1 ");
        QCOMPARE(identity, QStringLiteral("c9c51c4fc019a42a7a6e33e26d5f7ff92be2afa91b059f7d137622393f966335"));
        QVERIFY(AssistantActionRuntime::mailAttachmentIdentity(MailFolder::trash, 12, 99, "2.2") != identity);
        QVERIFY(AssistantActionRuntime::mailAttachmentIdentity(MailFolder::inbox, 12, 99, "2.1") != identity);
    }

    // Starts from an entry with all the fields set below, then checks that another owner number or
    // a changed copy of the entry no longer matches.
    void taEntryIdentity()
    {
        TaCourseEntry entry;
        entry.id = QStringLiteral("0F8FAD5B-d9cb-469f-a165-70867728950e");
        entry.title = QStringLiteral("答疑 Lab");
        entry.location = QStringLiteral("B2-301");
        entry.weekday = 3;
        entry.startMinutes = 600;
        entry.endMinutes = 690;
        entry.repeatType = TaCourseRepeatType::singleWeek;
        entry.weekStart = QDate(2025, 3, 3); // midnight on campus is 2025-03-02T16:00:00Z
        entry.revision = 2;
        const QString identity = AssistantActionRuntime::taCourseEntryIdentity(7, entry);
        QCOMPARE(identity, QStringLiteral("e934f777de4a163842511411238409e6786277c0825e4db8baf5c74df24c57f6"));

        QVERIFY(AssistantActionRuntime::taCourseEntryIdentity(8, entry) != identity);
        QVERIFY(AssistantActionRuntime::taCourseEntryIdentity(7, entry.copyWith(3)) != identity);

        // A weekly entry has no starting week, so the identity must also be defined when the date
        // is missing. It gets a fixed digest of its own.
        entry.repeatType = TaCourseRepeatType::weekly;
        entry.weekStart.reset();
        QCOMPARE(AssistantActionRuntime::taCourseEntryIdentity(7, entry),
                 QStringLiteral("9eee9643c797208fc54ce5a27b69c64620457df907ba9c7a45ef0a4f95e27ac4"));
    }

    // Case and blanks at the ends do not count, but blanks inside a name do: "Linear  Algebra"
    // with two spaces is another course.
    void courseIdentityIgnoresCaseAndBlanksOnly()
    {
        const CourseSummary base{.id = 42, .fullName = "Linear Algebra", .shortName = "LA", .categoryName = "Sci"};
        const QString identity = AssistantActionRuntime::courseIdentity(base);

        CourseSummary sameCourse = base;
        sameCourse.fullName = QStringLiteral("  LINEAR algebra ");
        sameCourse.categoryName = QStringLiteral("SCI\t");
        sameCourse.progress = 80; // not part of the identity
        QCOMPARE(AssistantActionRuntime::courseIdentity(sameCourse), identity);

        // The unary plus turns each lambda into a plain function pointer. Without it the four
        // would have four different types and could not share one list.
        for (auto change : {+[](CourseSummary &c) { c.fullName = "Linear  Algebra"; },
                            +[](CourseSummary &c) { c.shortName = "LA2"; },
                            +[](CourseSummary &c) { c.categoryName = "Arts"; },
                            +[](CourseSummary &c) { c.id = 43; }}) {
            // Starts from a fresh copy on each round, so exactly one field differs from the base.
            CourseSummary other = base;
            change(other);
            QVERIFY(AssistantActionRuntime::courseIdentity(other) != identity);
        }
    }

    // Owner and account are compared without case and surrounding blanks. The last two rows hold
    // the exception: a blank owner belongs to nobody, not even to an empty account.
    void ownership_data()
    {
        QTest::addColumn<QString>("actionOwner");
        QTest::addColumn<QString>("account");
        QTest::addColumn<bool>("belongs");
        QTest::newRow("same") << "stu01" << "stu01" << true;
        QTest::newRow("case and blanks") << " STU01 " << "stu01\n" << true;
        QTest::newRow("another owner") << "stu01" << "stu02" << false;
        QTest::newRow("blank owner, empty account") << "  " << "" << false;
        QTest::newRow("empty owner, empty account") << "" << "" << false;
    }

    void ownership()
    {
        QFETCH(QString, actionOwner);
        QFETCH(QString, account);
        QFETCH(bool, belongs);
        AssistantAction action;
        action.sessionOwner = actionOwner;
        QCOMPARE(AssistantActionRuntime::actionBelongsToOwner(action, account), belongs);
        struct LeaseOf {
            QString name;
            const QString &username() const { return name; }
        };
        // Both ways of asking must agree, whether the account comes as a text or through a lease.
        QCOMPARE(AssistantActionRuntime::actionBelongsToLease(action, LeaseOf{account}), belongs);
        // Normalized names are equal exactly when the action belongs to the account, except for a
        // blank owner. There "  " and "" both normalize to an empty text and compare equal,
        // although ownership was refused.
        QCOMPARE(AssistantActionRuntime::normalizeOwner(actionOwner) == AssistantActionRuntime::normalizeOwner(account),
                 belongs || actionOwner.trimmed().isEmpty());
    }

    // The moment of expiry itself already counts as expired: at now it is over, one microsecond
    // later it is not yet.
    void expiry()
    {
        const Instant now = at("2025-03-01T08:00:00Z");
        AssistantAction action;
        QVERIFY(!AssistantActionRuntime::actionExpired(action, now)); // no expiry: never
        action.expiresAt = now;
        QVERIFY(AssistantActionRuntime::actionExpired(action, now));
        action.expiresAt = now.plusMicros(1);
        QVERIFY(!AssistantActionRuntime::actionExpired(action, now));
        action.expiresAt = now.plusMicros(-1);
        QVERIFY(AssistantActionRuntime::actionExpired(action, now));
    }
};

// Nothing here needs a window, so a core application is enough; its event loop still drives the
// timer and the awaited tasks.
QTEST_GUILESS_MAIN(TstAssistantRecords)
#include "tst_assistant_records.moc"
