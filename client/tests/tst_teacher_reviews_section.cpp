// moc cannot parse the coroutine headers; it needs none of their types.
#ifndef Q_MOC_RUN
#include "core/async_outcome.h"
#include "support/async_test.h"
#include "support/qml_scene.h"
#include "support/shell_session_fixture.h"
#endif
#include "campus/pages/official_teacher_detail_page.h"
#include "campus/pages/teacher_reviews_section.h"
#include "campus/services/teacher_review_service.h"
#include "widgets/root_navigator.h"
#include "widgets/zuvi_adaptive_modal.h"
#include "widgets/zuvi_notice.h"

#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

// Statically linked QML modules have to be named here, or the linker may drop them and the imports
// fail at run time.
Q_IMPORT_QML_PLUGIN(Velmira_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_ShellCorePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_AppServicesPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_PickersPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_TextInputPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_MotionPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_CampusPlugin)

using namespace velmira;
using velmira::test::awaitTask;
using velmira::test::FakeGateway;
using velmira::test::makeQmlScene;
using velmira::test::QmlScene;
using velmira::test::ShellSessionPeers;

namespace {

// The profile's review key and the gateway's review list must both use this value for the two to
// meet.
const QString kKey = QStringLiteral("tchr_") + QString(40, u'b');

// The fixture finds the "home" item by its object name and pushes the teacher page from it, so the
// names here must match those used in the code. The fixed size and theme keep the screenshots
// comparable.
const char *const kScene = "import QtQuick\n"
                           "import Velmira.Theme\n"
                           "import Velmira.ShellCore\n"
                           "Window {\n"
                           "    width: 1100; height: 900\n"
                           "    ZuviTheme.theme: AppTheme.light\n"
                           "    RootNavigator {\n"
                           "        objectName: \"navigator\"\n"
                           "        anchors.fill: parent\n"
                           "        initialPage: Component { Item { objectName: \"home\" } }\n"
                           "    }\n"
                           "}\n";

// Scores other than the overall one are the same for every entry, so tests tell entries apart by
// id and overall rating.
TeacherReviewEntry entry(const QString &id, int overall, bool hidden = false)
{
    TeacherReviewEntry e;
    e.id = id;
    e.overallRating = overall;
    e.teachingEngagement = 4;
    e.gradingGenerosity = 3;
    e.attendanceFrequency = 2;
    e.moderationStatus = hidden ? TeacherReviewModerationStatus::Hidden : TeacherReviewModerationStatus::Visible;
    e.version = 7;
    return e;
}

// The total may exceed the number of items, which makes the page look like the first of several. A
// negative count takes over the total. The rating counts are left unset for tests that need them.
TeacherReviewPageData pageOf(QList<TeacherReviewEntry> items, qint64 total, qint64 count = -1)
{
    TeacherReviewPageData page;
    page.items = std::move(items);
    page.total = total;
    page.limit = 50;
    page.summary.count = count < 0 ? total : count;
    page.summary.overallAverage = 4.25;
    return page;
}

// A review service whose answers the test gives, one request at a time.
class ControlledReviewService final : public TeacherReviewService {
public:
    // One recorded list request. The test compares the scope and the offset, and completes the
    // answer when it wants the request to end.
    struct ListCall {
        bool courseLinkedOnly;
        qint64 offset;
        AsyncOutcome<TeacherReviewPageData> answer;
    };
    QList<ListCall> lists;
    // Given back by loadMine at once, so only the list requests are under the test's control. The
    // fixture sets it before the section receives the service.
    TeacherReviewMineState mine = TeacherReviewMineState::mayReview();
    QList<TeacherReviewDraft> drafts;
    // Has to be set before a save is made, since calling an empty std::function throws.
    std::function<TeacherReviewMineState(const TeacherReviewDraft &)> onSave;

    QCoro::Task<TeacherReviewPageData> loadReviews(QString, bool courseLinkedOnly, qint64 offset) override
    {
        // The request is recorded before the wait begins, so a test can check it and pick the
        // order in which answers arrive.
        lists.append({courseLinkedOnly, offset, {}});
        // A copy that shares its result with the one in the list. A reference into the list would
        // not do: further requests may move its elements while this coroutine waits.
        const AsyncOutcome<TeacherReviewPageData> answer = lists.constLast().answer;
        co_return co_await answer;
    }
    QCoro::Task<TeacherReviewMineState> loadMine(QString, QString) override { co_return mine; }
    QCoro::Task<TeacherReviewMineState> saveReview(QString, QString, TeacherReviewDraft draft) override
    {
        drafts.append(draft);
        co_return onSave(draft);
    }
    void dispose() override {}
};

// Members are destroyed in reverse order, so the scene goes before the session and the session
// before the peers it was made from. Keep the declarations in this order.
struct Fixture {
    ShellSessionPeers peers;
    std::unique_ptr<AppSessionController> session = peers.makeSession();
    QmlScene scene = makeQmlScene(kScene);
    // Not owned: the section holds the service. It stays null until the factory has run and, with
    // controlled set to false, for the whole test.
    ControlledReviewService *service = nullptr;
    QPointer<NavigatorRoute> route;

    explicit Fixture(bool loggedIn = true, bool controlled = true,
                     TeacherReviewMineState mine = TeacherReviewMineState::mayReview())
    {
        ZuviToast::instance()->setAnimationsEnabled(false);
        // Logging in comes before the page is pushed, so the section finds the user there from its
        // start.
        if (loggedIn)
            awaitTask(session->login(ShellSessionPeers::kUser, ShellSessionPeers::kPassword));
        // Must be in place before the push below, as the section gets its service from this
        // factory. The lambda keeps a pointer to the fixture, which is why the destructor removes
        // it.
        TeacherReviewsSectionState::setServiceFactoryForTesting(
            [this, controlled, mine](AppSessionController *) -> std::unique_ptr<TeacherReviewService> {
                if (!controlled) {
                    // The remote service works on the same stores and gateway as the session. Its
                    // delay finishes at once, so retries would cost no time.
                    RemoteTeacherReviewService::Options options;
                    options.baseUrl = ShellSessionPeers::kGateway;
                    options.delay = [](std::chrono::milliseconds) -> QCoro::Task<> { co_return; };
                    return std::make_unique<RemoteTeacherReviewService>(
                        SecureUsageSyncStore(*peers.secure, peers.preferences),
                        [] { return AppPackageInfo{.version = QStringLiteral("1.4.0"), .buildNumber = QStringLiteral("27")}; }, std::move(options));
                }
                auto made = std::make_unique<ControlledReviewService>();
                made->mine = mine;
                // The address is taken before ownership passes to the caller with the return.
                service = made.get();
                return made;
            });
        OfficialTeacherProfile profile;
        profile.name = QStringLiteral("王小明");
        profile.englishName = QStringLiteral("Xiaoming Wang");
        profile.assignedReviewKey = kKey;
        route = OfficialTeacherDetailModel::push(scene.item(QStringLiteral("home")), session.get(), profile);
        QVERIFY(route);
    }
    // The factory is shared by all sections, so leaving it set would hand the next test a pointer
    // to a dead fixture.
    ~Fixture() { TeacherReviewsSectionState::setServiceFactoryForTesting({}); }

    // Looks the section up by name on each call, so it is useful only once the page has been
    // pushed.
    TeacherReviewsSectionState *state() const
    {
        return scene.item(QStringLiteral("teacher-reviews-section"))
            ->property("sectionState")
            .value<TeacherReviewsSectionState *>();
    }
    // Empty while no notice is up, which lets QTRY_COMPARE wait for a message to appear.
    QString toast() const
    {
        QQuickItem *card = ZuviToast::instance()->currentCard(scene.item(QStringLiteral("home")));
        return card ? card->property("message").toString() : QString();
    }
    QQuickItem *shown(const QString &name) const { return scene.visibleItem(name); }
    // The ids as the list shows them. The own review is missing here even when the loaded page
    // contains it.
    QStringList feedIds() const
    {
        QStringList ids;
        for (const QVariant &e : state()->feed())
            ids << e.toMap().value(QStringLiteral("id")).toString();
        return ids;
    }
    // Calls are numbered from 0 in the order the section sent them, with first loads, scope
    // switches, reloads and further pages all in one sequence.
    void answer(int call, TeacherReviewPageData page) { service->lists[call].answer.setValue(std::move(page)); }
    void shot(const QString &name) { QVERIFY(!scene.screenshot(QStringLiteral("reviews-%1.png").arg(name)).isEmpty()); }
};

} // namespace

// One test calls plain functions only. Three use the controlled service, because they depend on
// the order in which answers arrive, and the editor test runs the remote service against the
// gateway.
class TstTeacherReviewsSection : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this slot before all others, so the rendering choice is made before the first
    // window exists.
    void initTestCase() { velmira::test::useSoftwareRendering(); }

    void evidenceAndCounts()
    {
        OfficialTeacherProfile teacher;
        teacher.name = QStringLiteral("王芳");
        TimetableData timetable;
        timetable.selectedSemesterId = QStringLiteral("2026-1");
        timetable.selectedSemesterName = QStringLiteral("2026 秋");
        // Ten courses match, but at most eight become evidence. The profile holds only the Chinese
        // name, and the match is the second of three names, set off by a full-width semicolon and
        // a slash.
        for (int i = 0; i < 10; ++i) {
            TimetableCourse course;
            course.code = QStringLiteral("C%1").arg(i);
            course.name = QStringLiteral("课程");
            // U+3000 is white space to the pattern too.
            course.teacher = QStringLiteral("李明；\u3000Fang Wang / 张三");
            timetable.courses << course;
        }
        TimetableCourse other;
        other.teacher = QStringLiteral("王芳芳");
        // This name merely begins with the teacher's, so it must not match. Put first, it would
        // take the place of C0 in the result if it did.
        timetable.courses.prepend(other);
        const auto evidence = teacherReviewCourseEvidence(teacher, timetable);
        QCOMPARE(evidence.size(), 8);
        QCOMPARE(evidence[0].courseCode, QStringLiteral("C0"));
        QCOMPARE(courseEvidenceLine(evidence[0]), QStringLiteral("C0 · 课程 · 2026 秋"));
        QVERIFY(teacherReviewCourseEvidence(teacher, std::nullopt).isEmpty());

        // Distribution: the summary's counts, else the loaded items when
        // they are all of them, else none.
        TeacherReviewPageData page = pageOf({entry("a", 5), entry("b", 5), entry("c", 1)}, 3);
        // Index 0 counts rating 1 and index 4 counts rating 5: the two fives and the single one
        // give {1, 0, 0, 0, 2}.
        QCOMPARE(effectiveRatingCounts(page), (std::optional<std::array<qint64, 5>>({1, 0, 0, 0, 2})));
        // Counts from the summary win even where they disagree with the loaded items.
        page.summary.overallRatingCounts = {0, 0, 0, 9, 0};
        QCOMPARE(effectiveRatingCounts(page)->at(3), 9);
        // With 1 of 60 reviews loaded, a count over the items would misstate the distribution, so
        // there is none.
        page = pageOf({entry("a", 5)}, 60);
        QVERIFY(!effectiveRatingCounts(page));
    }

    void emptyStatesAndScope()
    {
        Fixture f(false);
        // The service pointer is null until the section has been built, so the comparison guards
        // against it while waiting.
        QTRY_COMPARE(f.service ? f.service->lists.size() : 0, 1);
        QVERIFY(f.state()->loading());
        f.answer(0, pageOf({}, 0));
        QTRY_VERIFY(!f.state()->loading());
        // Nobody logged in: no own state asked, the editor refuses.
        QVERIFY(!f.state()->showSummary());
        QVERIFY(!f.state()->showScopePicker());
        QVERIFY(!f.state()->showHeaderButton());
        QCOMPARE(f.state()->emptyText(), QStringLiteral("暂无同学评价"));
        QCOMPARE(f.state()->emptyAction(), QStringLiteral("评价"));
        // In the full scope the empty action opens the editor, which needs a login and so ends in
        // a notice.
        f.state()->runEmptyAction();
        QTRY_COMPARE(f.toast(), QStringLiteral("登录后可评价"));
        QVERIFY(!f.state()->editor());

        // Scope switch: the answer of the older load arrives last and is dropped.
        f.state()->toggleScope();
        // The request goes out within toggleScope itself, so no waiting is needed. Call 1 asks for
        // linked reviews, and the second switch makes call 2 for all of them.
        QCOMPARE(f.service->lists.size(), 2);
        QVERIFY(f.service->lists[1].courseLinkedOnly);
        f.state()->toggleScope();
        f.answer(2, pageOf({entry("all-1", 4)}, 1));
        QTRY_VERIFY(!f.state()->loading());
        f.answer(1, pageOf({}, 0));
        // Nothing should change now, so there is no condition to wait for. The short wait gives
        // the late answer a chance to do harm.
        QTest::qWait(20);
        QCOMPARE(f.feedIds(), QStringList{QStringLiteral("all-1")});
        QVERIFY(!f.state()->courseLinkedOnly());

        // Course-linked scope without reviews: picker stays, "查看全部" returns.
        f.state()->toggleScope();
        f.answer(3, pageOf({}, 0));
        QTRY_VERIFY(!f.state()->loading());
        // Hiding the picker here would leave the user in an empty scope with no sign of how it
        // came about.
        QVERIFY(f.state()->showScopePicker());
        QVERIFY(!f.state()->showSummary());
        QCOMPARE(f.state()->emptyText(), QStringLiteral("暂无课表匹配评价"));
        QCOMPARE(f.state()->emptyAction(), QStringLiteral("查看全部"));
        // The same action now means something else: in the linked scope it returns to all reviews
        // instead of opening the editor.
        f.state()->runEmptyAction();
        QVERIFY(!f.state()->courseLinkedOnly());
    }

    void pagingDeduplicatesAndDropsStaleMore()
    {
        // Shares the id r0 with the first item of the page below, so the section has to recognise
        // it as the same review.
        TeacherReviewEntry own = entry(QStringLiteral("r0"), 3, true);
        own.hiddenReason = QStringLiteral("含有不当言论");
        Fixture f(true, true, TeacherReviewMineState{own, std::nullopt, true});
        QTRY_COMPARE(f.service ? f.service->lists.size() : 0, 1);
        QList<TeacherReviewEntry> first;
        for (int i = 0; i < 50; ++i)
            first << entry(QStringLiteral("r%1").arg(i), 1 + i % 5);
        TeacherReviewPageData firstPage = pageOf(first, 120);
        // The counts add up to the total of 120. The distribution lists the highest rating first,
        // so its first row shows the 60 from index 4.
        firstPage.summary.overallRatingCounts = {4, 6, 10, 40, 60};
        firstPage.summary.courseLinkedCount = 12;
        firstPage.summary.teachingEngagementAverage = 4.4;
        firstPage.summary.gradingGenerosityAverage = 3.1;
        firstPage.summary.attendanceFrequencyAverage = 2.05;
        f.answer(0, firstPage);
        QTRY_VERIFY(!f.state()->loading());
        QCOMPARE(f.state()->distribution().value(0).toMap().value(QStringLiteral("count")).toLongLong(), 60);
        // The own review, also among the items, shows once, first.
        QCOMPARE(f.state()->own().value(QStringLiteral("author")).toString(), QStringLiteral("我的评价"));
        QVERIFY(!f.feedIds().contains(QStringLiteral("r0")));
        QVERIFY(!f.state()->showHeaderButton());
        QVERIFY(f.state()->canLoadMore());
        QTRY_VERIFY(f.shown(QStringLiteral("teacher-review-mine")));
        f.shot(QStringLiteral("teacher-summary-own-hidden"));

        f.state()->loadMore();
        // The second page starts after the 50 loaded items, even though the feed shows one fewer
        // because of the own review.
        QCOMPARE(f.service->lists[1].offset, 50);
        // Overlaps with the first page through r49 and repeats r50 within itself. Of the 52
        // entries only r50 to r99 are new, which brings the page to exactly 100.
        QList<TeacherReviewEntry> second{entry(QStringLiteral("r49"), 2), entry(QStringLiteral("r50"), 2),
                                         entry(QStringLiteral("r50"), 2)};
        for (int i = 51; i < 100; ++i)
            second << entry(QStringLiteral("r%1").arg(i), 4);
        f.answer(1, pageOf(second, 120));
        QTRY_VERIFY(!f.state()->loadingMore());
        QCOMPARE(f.state()->page()->items.size(), 100);
        QCOMPARE(f.feedIds().count(QStringLiteral("r50")), 1);

        // A load-more overtaken by a full load is dropped; loading more ends.
        f.state()->loadMore();
        f.state()->reload();
        // Call 2 is the request for more and call 3 the reload. Answering the reload first makes
        // the earlier request outdated.
        f.answer(3, pageOf(first, 120));
        QTRY_VERIFY(!f.state()->loading());
        f.answer(2, pageOf({entry(QStringLiteral("late"), 5)}, 120));
        // Dropping the outdated answer must still end the loading state, or no further page could
        // be asked for.
        QTRY_VERIFY(!f.state()->loadingMore());
        QVERIFY(!f.feedIds().contains(QStringLiteral("late")));
        // The reload replaces the list, so the 100 items gathered before shrink to the first page
        // again.
        QCOMPARE(f.state()->page()->items.size(), 50);
    }

    void suspensionDisablesEditing()
    {
        // This instant falls in September 2026, far from the turn of the year, so the prefix
        // checked below holds in every time zone.
        Fixture f(true, true, TeacherReviewMineState{std::nullopt, Instant::fromSeconds(1'790'000'000), false});
        QTRY_COMPARE(f.service ? f.service->lists.size() : 0, 1);
        f.answer(0, pageOf({}, 0));
        QTRY_VERIFY(!f.state()->loading());
        QVERIFY(!f.state()->editingAllowed());
        QVERIFY(f.state()->suspensionText().startsWith(QStringLiteral("评价功能暂停至 2026-")));
        // An empty list normally offers to write a review; during a suspension that offer must be
        // gone.
        QCOMPARE(f.state()->emptyAction(), QString());
    }

    void editorRefusesThenSavesAgainstTheGateway()
    {
        Fixture f(true, false);
        f.peers.gateway.teacherReviews()[kKey] = {};
        // The controlled service is not in use here, so the test waits on the section's state and
        // not on recorded calls.
        QTRY_VERIFY(f.state() && !f.state()->loading());
        QVERIFY(!f.state()->failed());
        f.state()->openEditor();
        QTRY_VERIFY(f.state()->editor());
        TeacherReviewEditorState *editor = f.state()->editor();
        QTRY_VERIFY(f.shown(QStringLiteral("teacher-review-editor-modal")));
        // Only the overall score: nothing is sent, the errors show.
        editor->setRating(0, 4);
        editor->save();
        QVERIFY(editor->showErrors());
        QTRY_VERIFY(f.shown(QStringLiteral("teacher-review-incomplete")));
        f.shot(QStringLiteral("editor-errors"));
        QVERIFY(f.peers.gateway.reviewWrites().isEmpty());
        for (int i = 1; i <= 4; ++i)
            editor->setRating(i, 5);
        // The errors go away once the last score is set, without another attempt to save.
        QVERIFY(!editor->showErrors());
        // The limit applies to the text as typed, blanks included. Of 2102 characters 2000 remain,
        // and trimming the two leading blanks on saving leaves the 1998 checked below.
        editor->setComment(QStringLiteral("  ") + QString(2100, u'好'));
        QCOMPARE(editor->comment().size(), TeacherReviewEditorState::kMaxComment);
        editor->save();
        QTRY_COMPARE(f.toast(), QStringLiteral("评价已保存"));
        QTRY_VERIFY(!f.shown(QStringLiteral("teacher-review-editor-modal")));
        QCOMPARE(f.peers.gateway.reviewWrites().size(), 1);
        const JsonValue body = *JsonValue::parse(f.peers.gateway.reviewWrites()[0].body);
        // No own review had been loaded, so the first save quotes version 0.
        QCOMPARE(body.value(u"expected_version").toInteger(), 0);
        QCOMPARE(body.value(u"comment").toString().size(), 1998); // trimmed
        // Reloaded: the own review is there.
        QTRY_COMPARE(f.state()->own().value(QStringLiteral("author")).toString(), QStringLiteral("我的评价"));

        // Another device changed it: the conflict leaves the editor open.
        f.peers.gateway.teacherReviews()[kKey][0].version = 99;
        f.state()->openEditor();
        QTRY_VERIFY(f.state()->editor());
        editor = f.state()->editor();
        // The editor opens with the scores of the stored review, so saving again needs no new
        // input.
        QCOMPARE(editor->overall(), 4);
        editor->save();
        QTRY_COMPARE(f.toast(), QStringLiteral("评价已在其他设备修改，请刷新后重试。"));
        // After a conflict the editor stays, so what the user typed is not lost.
        QVERIFY(f.shown(QStringLiteral("teacher-review-editor-modal")));
        const JsonValue second = *JsonValue::parse(f.peers.gateway.reviewWrites().constLast().body);
        // The section still quotes version 1, the one it loaded, while the gateway holds 99.
        // Sending the loaded version is what lets the gateway notice the change made elsewhere.
        QCOMPARE(second.value(u"expected_version").toInteger(), 1);
    }
};

// Unlike the service test, this one opens windows and needs a full GUI application.
QTEST_MAIN(TstTeacherReviewsSection)
#include "tst_teacher_reviews_section.moc"
