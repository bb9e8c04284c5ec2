// moc cannot parse the coroutine headers; it needs none of their types.
#ifndef Q_MOC_RUN
#include "support/async_test.h"
#include "support/fake_file_pickers.h"
#include "support/qml_scene.h"
#include "support/shell_session_fixture.h"
#endif
#include "course_site/pages/timeline_detail_page.h"
#include "assistant/services/assistant_context_coordinator.h"
#include "course_site/pages/course_page_routes.h"
#include "widgets/root_navigator.h"
#include "widgets/zuvi_notice.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

// Q_IMPORT_QML_PLUGIN keeps a statically linked QML plugin in the binary and registers it at
// start-up. Nothing else in this test refers to the plugins' symbols, so without these lines an
// import such as Velmira.Theme in the scene below would have nothing to resolve to.
Q_IMPORT_QML_PLUGIN(Velmira_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_ShellCorePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_AssistantScopesPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_AppServicesPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_PickersPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_MotionPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_WebPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_CoursePageRoutesPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_CoursePagesPlugin)

using namespace velmira;
using velmira::test::awaitTask;
using velmira::test::FakeCourseSite;
using velmira::test::FakeFilePickers;
using velmira::test::makeQmlScene;
using velmira::test::QmlScene;
using velmira::test::ShellSessionPeers;

namespace {

// The tests reach into this scene by name: makeScene sets coordinator and themeName on the root,
// and navigator() looks for the object name. A rename here has to be made there too. Any theme
// name other than "dark" gives the light theme, and the empty initial page has no pageState, so
// state() stays null until a page is pushed.
const char *const kScene = R"QML(
import QtQuick
import Velmira.Theme
import Velmira.ShellCore
import Velmira.AssistantScopes

Window {
    id: window
    property var coordinator: null
    property string themeName: "light"
    width: 1000
    height: 900
    ZuviTheme.theme: themeName === "dark" ? AppTheme.dark : AppTheme.light
    Item {
        anchors.fill: parent
        AssistantContextScope.coordinator: window.coordinator
        RootNavigator {
            objectName: "navigator"
            anchors.fill: parent
            initialPage: Component { Item {} }
        }
    }
}
)QML";

// Text that does not parse, or that is not an object, gives an empty object and no error, so a
// typo in a literal shows up only later as missing fields.
QJsonObject json(const char *text)
{
    return QJsonDocument::fromJson(text).object();
}

// The id is the negated module id: -300 here goes with id=300 in the URL and with module 300 in
// serveAssignment. Change the three together, and also the "-300" expected in the assistant's
// context.
TimelineItem assignItem()
{
    TimelineItem item;
    item.id = -300;
    item.name = QStringLiteral("论文初稿");
    item.moduleName = QStringLiteral("assign");
    item.activityType = QStringLiteral("assign");
    item.courseId = 5;
    item.courseName = QStringLiteral("高等数学 A");
    item.url = QStringLiteral("https://quorel.zuvi.test/mod/assign/view.php?id=300");
    return item;
}

// A complete assignment that can be shown without the server. Its instance id 7 and course 5 are
// the same as those in serveAssignment, and several values sit on an edge of the formatting so
// that the first test can check the resulting text.
TimelineDetailData assignmentDetail()
{
    TimelineDetailData d;
    d.type = TimelineDetailType::assignment;
    d.item = assignItem();
    d.instanceId = 7;
    d.title = QStringLiteral("论文初稿");
    d.introText = QStringLiteral("请提交 PDF。");
    d.introFiles = {{QStringLiteral("要求.pdf"), QStringLiteral("https://quorel.zuvi.test/pluginfile.php/1/x.pdf"), 1536,
                     QStringLiteral("application/pdf"), 0}};
    // 2026-01-01T00:00:00Z in seconds since the epoch, not milliseconds.
    d.dueDateSeconds = 1'767'225'600;
    // The capital and the trailing blank are deliberate test input: the status is still expected
    // to read as 已提交, so it has to be matched after trimming and without regard to case.
    d.submissionStatus = QStringLiteral("Submitted ");
    d.gradingStatus = QStringLiteral("notgraded");
    d.canEdit = true;
    d.fileSubmissionEnabled = true;
    d.onlineTextEnabled = true;
    // Zero stands for no limit and is shown as 未限制, not as a maximum of 0 files.
    d.maxFileSubmissions = 0;
    // 2 * 1024 * 1024 is 2097152 bytes, which the limits line prints as 2.0 MB.
    d.maxSubmissionSizeBytes = 2 * 1024 * 1024;
    // A size of 0 means unknown, so the first line is only the name; 10240 / 1024 = 10 gives the
    // second its "(10 KB)".
    d.submissionFiles = {{QStringLiteral("初稿.pdf"), QString(), 0, QString(), 0},
                         {QStringLiteral("附录.zip"), QString(), 10240, QString(), 0}};
    d.notices = {QStringLiteral("部分信息来自课程页面。")};
    return d;
}

} // namespace

// Qt Test calls init and cleanup around every test function and every data row, so each run starts
// with fresh peers, session and pickers. The scene is left to the test, because some need another
// theme or a login first. Tests act through clicks or directly on the page's state, and read
// results back from items found by object name.
class TstTimelineDetailPage : public QObject {
    Q_OBJECT

    std::unique_ptr<ShellSessionPeers> m_peers;
    // Made by m_peers and handed to the pages as a raw pointer, so it has to live longer than the
    // scene and go before the peers.
    std::unique_ptr<AppSessionController> m_session;
    // Nothing here passes this to a page; constructing it in init is enough for the page's
    // requests to arrive in it. It must therefore exist before a page asks for files.
    std::unique_ptr<FakeFilePickers> m_pickers;
    // Unlike the other members this one is not rebuilt between tests. The scene holds a plain
    // pointer to it, so it is declared before m_scene and is destroyed after it.
    AssistantContextCoordinator m_coordinator;
    QmlScene m_scene;

    // Null when the scene has no such item or the item is of another type; makeScene waits until
    // it is set, and the helpers below use it unchecked.
    RootNavigator *navigator() const { return qobject_cast<RootNavigator *>(m_scene.item("navigator")); }
    // Finds visible items only and gives null otherwise. Tests use that null to state that
    // something is absent, and wait with QTRY_VERIFY before they use a pointer that may come late.
    QQuickItem *shown(const QString &name) const { return m_scene.visibleItem(name); }
    // A missing item yields a marker with its name, so a failed comparison prints which item was
    // not there and nothing dereferences null.
    QString text(const QString &name) const
    {
        QQuickItem *item = shown(name);
        return item ? item->property("text").toString() : QStringLiteral("<missing %1>").arg(name);
    }
    // Reads the card that is showing over this navigator now, or an empty string when there is
    // none. Toasts come and go with time, so callers poll this with QTRY_COMPARE.
    QString toast() const
    {
        QQuickItem *card = ZuviToast::instance()->currentCard(navigator());
        return card ? card->property("message").toString() : QString();
    }
    // Null while the empty initial page is current, and also on the discussion page, whose
    // pageState is of another type. That makes it usable as the sign that a detail page has
    // arrived.
    TimelineDetailPageState *state() const
    {
        QQuickItem *page = navigator()->currentPage();
        return page ? page->property("pageState").value<TimelineDetailPageState *>() : nullptr;
    }
    void makeScene(const QString &theme = QStringLiteral("light"), int width = 1000)
    {
        m_scene = makeQmlScene(kScene, {{QStringLiteral("coordinator"), QVariant::fromValue(&m_coordinator)},
                                        {QStringLiteral("themeName"), theme}});
        QVERIFY(m_scene);
        // The width is set on the loaded window, so the scene's own 1000 is replaced; otherKinds
        // passes 420 to get the narrow layout.
        m_scene.window->setWidth(width);
        QTRY_VERIFY(navigator());
    }
    // The inputs are, in order, the controller, the item, an optional ready-made detail, the
    // prepared online text, whether to ask for files after the load, and the files already
    // selected. Tests pass nullptr for the controller because it is filled in here from the
    // current session.
    void open(TimelineDetailPageInputs inputs)
    {
        inputs.controller = m_session.get();
        QVERIFY(course_page_routes::pushTimelineDetail(*navigator(), std::move(inputs)));
        QTRY_VERIFY(state());
    }
    // Counts by prefix, so mod_assign_save_submission is included along with the calls that load
    // the detail. The tests compare the result with zero or with an earlier count, not with an
    // exact number of loads.
    int detailCalls() const
    {
        int n = 0;
        for (const auto &call : m_peers->site.restCalls())
            n += call.function().startsWith(u"mod_assign") || call.function().startsWith(u"core_course_get_course_module");
        return n;
    }
    // Sets up the chain the page follows: module 300 is the assign instance 7 in course 5, the
    // assignment with id 7 is listed under course 5, and the submission status is stored under 7.
    // If one of these numbers differs, the load no longer finds its data.
    void serveAssignment(bool fileSubmission = true)
    {
        m_peers->site.addCourseModule({300, QStringLiteral("assign"), 7, 5});
        QJsonObject assignment = json(R"({"id":7,"name":"论文初稿","intro":"",
            "configs":[{"plugin":"onlinetext","name":"enabled","value":"1"}]})");
        // This replaces the whole configs array and does not add to it, which is why onlinetext is
        // listed a second time. Without this branch only online text is enabled, as the refusal
        // test needs.
        if (fileSubmission)
            assignment[QStringLiteral("configs")] = QJsonArray{
                QJsonObject{{"plugin", "file"}, {"name", "enabled"}, {"value", "1"}},
                QJsonObject{{"plugin", "onlinetext"}, {"name", "enabled"}, {"value", "1"}}};
        m_peers->site.addAssignment(5, assignment);
        // The status "new" is what the page later shows as 未提交, and canedit is what lets the
        // submission go ahead.
        m_peers->site.setSubmissionStatus(
            7, json(R"({"lastattempt":{"canedit":true,"gradingstatus":"notgraded","submission":{"status":"new"}}})"));
    }

private Q_SLOTS:
    // Runs once before any scene is made, since Qt Quick settles its rendering backend with the
    // first window.
    void initTestCase() { velmira::test::useSoftwareRendering(); }

    void init()
    {
        m_peers = std::make_unique<ShellSessionPeers>();
        m_session = m_peers->makeSession();
        m_pickers = std::make_unique<FakeFilePickers>();
    }
    void cleanup()
    {
        // The order is the reverse of use: the pages in the scene point at the session and ask the
        // pickers for files, and the session was made from the peers. Clearing the scene last
        // would leave pages with dangling pointers.
        m_scene = {};
        m_pickers.reset();
        m_session.reset();
        m_peers.reset();
    }

    // With a detail handed in and no picker asked for, nothing is loaded,
    // the handed-in files stay selected, and the cards show its facts.
    void initialDetailShowsWithoutARequest()
    {
        makeScene();
        open({nullptr, assignItem(), assignmentDetail(), QString(), false,
              {{QStringLiteral("报告.pdf"), QStringLiteral("/tmp/报告.pdf"), std::nullopt}}});
        QVERIFY(!state()->loading());
        // The session is not signed in either, so the facts checked below can only come from the
        // detail passed to open.
        QCOMPARE(detailCalls(), 0);
        QCOMPARE(state()->selectedFileNames(), QStringList{QStringLiteral("报告.pdf")});
        QCOMPARE(text("pageTitle"), QStringLiteral("论文初稿 · Timeline"));
        QTRY_VERIFY(shown("assignmentCard"));
        QCOMPARE(text("status_提交状态"), QStringLiteral("已提交"));
        QCOMPARE(text("status_评分状态"), QStringLiteral("未评分"));
        QCOMPARE(text("status_反馈"), QStringLiteral("暂无"));
        QCOMPARE(text("limits"), QStringLiteral("最大文件数：未限制，单文件大小：2.0 MB"));
        // A row's text holds its label as well as its value, so only the end is compared.
        QVERIFY(text("kv_作业 ID").endsWith(QStringLiteral("7")));
        // assignmentDetail sets no opening time, so the row has to show its fallback.
        QVERIFY(text("kv_Opened").endsWith(QStringLiteral("未提供")));
        const QVariantList submitted = state()->card().value(QStringLiteral("submitted")).toList();
        QCOMPARE(submitted.at(0).toMap().value(QStringLiteral("line")).toString(), QStringLiteral("• 初稿.pdf"));
        QCOMPARE(submitted.at(1).toMap().value(QStringLiteral("line")).toString(), QStringLiteral("• 附录.zip (10 KB)"));
        // Enabled because three things hold together: an instance id, leave to edit and a selected
        // file. The next test takes away the first two in turn.
        QVERIFY(shown("submitFiles")->isEnabled());
        QVERIFY(m_scene.screenshot(QStringLiteral("timeline_detail_assignment_light.png")).size() > 0);

        // The assistant is told which activity is shown, with the sign of a module item.
        const auto context = state()->currentPageContext();
        QCOMPARE(context.pageType, QStringLiteral("assignment"));
        QCOMPARE(context.selectedItemId, QStringLiteral("-300"));
    }

    // Each page opens with one file selected, so a disabled submit button cannot be due to an
    // empty selection and must come from the assignment itself.
    void buttonsFollowTheAssignment()
    {
        makeScene();
        TimelineDetailData d = assignmentDetail();
        // Without an instance id there is nothing to submit to, so both kinds of submission are
        // off, while picking files only changes the local selection and stays on.
        d.instanceId = 0;
        open({nullptr, assignItem(), d, QString(), false, {{QStringLiteral("a.pdf"), QStringLiteral("/tmp/a"), {}}}});
        QTRY_VERIFY(shown("assignmentCard"));
        QVERIFY(!shown("submitFiles")->isEnabled());
        QVERIFY(!shown("onlineText")->isEnabled());
        QVERIFY(shown("pickFiles")->isEnabled());
        // The second page uses the same object names, so the first is taken away before the next
        // lookups.
        navigator()->popPage();

        d = assignmentDetail();
        d.canEdit = false;
        open({nullptr, assignItem(), d, QString(), false, {{QStringLiteral("a.pdf"), QStringLiteral("/tmp/a"), {}}}});
        QTRY_VERIFY(shown("assignmentCard"));
        QVERIFY(!shown("submitFiles")->isEnabled());
        // canEdit blocks the file submission only; the online text button follows the instance id
        // and is not tied to this flag.
        QVERIFY(shown("onlineText")->isEnabled());
    }

    void loadsAndSubmitsThroughTheSession()
    {
        serveAssignment();
        awaitTask(m_session->login(ShellSessionPeers::kUser, ShellSessionPeers::kPassword));
        makeScene();
        // With no detail handed in, the page starts loading as soon as it opens. That is why the
        // assignment is served and the login awaited before this line.
        open({nullptr, assignItem(), std::nullopt, QStringLiteral("草稿文本"), false, {}});
        QTRY_VERIFY(!state()->loading());
        QCOMPARE(state()->errorMessage(), QString());
        QCOMPARE(state()->kind(), QStringLiteral("assignment"));
        QTRY_VERIFY(shown("assignmentCard"));
        QCOMPARE(text("status_提交状态"), QStringLiteral("未提交"));

        // Two files, then one: the second pick replaces the first.
        QTemporaryDir dir;
        // Neither file exists on disk: picking keeps only paths and names, and the contents are
        // not needed until the submission.
        m_pickers->answerOpen({dir.filePath("a.pdf"), dir.filePath("b.pdf")});
        state()->pickFiles();
        QTRY_COMPARE(state()->selectedFileNames().size(), 2);
        QVERIFY(m_pickers->openRequests.last().multiple);
        // This file is really written, because it is the one submitted below.
        QFile file(dir.filePath("c.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("答案");
        // Closing flushes the buffered bytes, so the page finds the full contents when it reads
        // the file.
        file.close();
        // The two leading blanks belong to the test: the path must still lead to c.txt, both as
        // the name shown and as the file that is uploaded.
        m_pickers->answerOpen({QStringLiteral("  ") + file.fileName()});
        state()->pickFiles();
        QTRY_COMPARE(state()->selectedFileNames(), QStringList{QStringLiteral("c.txt")});

        // A file submission: the toast, then a reload that clears the selection.
        const int before = detailCalls();
        state()->submitFiles();
        QTRY_COMPARE(toast(), QStringLiteral("文件提交请求已发送，请稍后刷新查看状态。"));
        // The toast appears before the reload has ended, so the selection and the counts are read
        // only after the busy flag has dropped.
        QTRY_VERIFY(!state()->fileBusy());
        QVERIFY(detailCalls() > before);
        QCOMPARE(state()->selectedFileNames(), QStringList());
        QCOMPARE(m_peers->site.uploads().size(), 1);

        // Blank online text sends nothing; real text is trimmed and sent.
        const int calls = m_peers->site.restCalls().size();
        state()->submitOnlineText(QStringLiteral("   "));
        // A call that must not happen cannot be polled for, so a fixed 50 ms gives a wrong one
        // time to appear before the counts are compared.
        QTest::qWait(50);
        QCOMPARE(m_peers->site.restCalls().size(), calls);
        state()->submitOnlineText(QStringLiteral("  我的答案 "));
        QTRY_COMPARE(toast(), QStringLiteral("提交请求已发送，请稍后刷新查看状态。"));
        const auto saves = m_peers->site.restCallsOf(QStringLiteral("mod_assign_save_submission"));
        QCOMPARE(saves.size(), 2); // the file submission's, then the text's
        // Calls are kept in order, so the last save is the online text; the value is expected
        // without the blanks typed around it.
        QVERIFY(saves.last().fields.contains({QStringLiteral("plugindata[onlinetext_editor][text]"),
                                               QStringLiteral("我的答案")}));
    }

    // The field is filled from the prepared text each time the dialog opens, so an edit that was
    // cancelled must not come back.
    void dialogStartsFromThePreparedText()
    {
        makeScene();
        open({nullptr, assignItem(), assignmentDetail(), QStringLiteral("准备好的文本"), false, {}});
        QTRY_VERIFY(shown("onlineText"));
        m_scene.click(shown("onlineText"));
        QTRY_VERIFY(shown("onlineTextField"));
        QCOMPARE(text("onlineTextField"), QStringLiteral("准备好的文本"));
        QVERIFY(m_scene.screenshot(QStringLiteral("timeline_detail_online_text_dialog.png")).size() > 0);
        shown("onlineTextField")->setProperty("text", QStringLiteral("改过的"));
        m_scene.click(shown("dialogCancel"));
        // Waits until the old dialog is gone. Otherwise the next wait could be met by the field
        // that is still closing, with the changed text in it.
        QTRY_VERIFY(!shown("onlineTextField"));
        m_scene.click(shown("onlineText"));
        QTRY_VERIFY(shown("onlineTextField"));
        QCOMPARE(text("onlineTextField"), QStringLiteral("准备好的文本"));
    }

    void failedLoadShowsTheErrorAndRetries()
    {
        makeScene();
        // Not signed in: the session's own message.
        open({nullptr, assignItem(), std::nullopt, QString(), false, {}});
        QTRY_VERIFY(!state()->loading());
        QTRY_VERIFY(shown("errorView"));
        QCOMPARE(text("errorText"), QStringLiteral("请先登录后查看详情。"));
        QVERIFY(!shown("assignmentCard"));
        QVERIFY(m_scene.screenshot(QStringLiteral("timeline_detail_error.png")).size() > 0);

        // The same page and session are kept: only the server's data and the login change, so the
        // retry has to ask the session again and clear the old message.
        serveAssignment();
        awaitTask(m_session->login(ShellSessionPeers::kUser, ShellSessionPeers::kPassword));
        m_scene.click(shown("retry"));
        QTRY_VERIFY(shown("assignmentCard"));
        QCOMPARE(state()->errorMessage(), QString());
    }

    // The assistant's file hand-off opens the picker once, after the load;
    // an assignment without file submission refuses it once.
    void handOffOpensThePickerOnce()
    {
        serveAssignment(true);
        awaitTask(m_session->login(ShellSessionPeers::kUser, ShellSessionPeers::kPassword));
        makeScene();
        QTemporaryDir dir;
        // The answer is queued before the page opens, because the page asks for files by itself
        // once it has loaded.
        m_pickers->answerOpen({dir.filePath("x.pdf")});
        // The true is the hand-off flag. It forces a load even though a detail is passed along.
        open({nullptr, assignItem(), assignmentDetail(), QString(), true, {}});
        QTRY_COMPARE(m_pickers->openRequests.size(), 1);
        QTRY_COMPARE(state()->selectedFileNames(), QStringList{QStringLiteral("x.pdf")});
        QVERIFY(detailCalls() > 0); // loaded again despite the detail handed in
        // A second load completes in the same way as the first, so this shows that the hand-off is
        // used up and not repeated with every load.
        state()->load();
        QTRY_VERIFY(!state()->loading());
        QTest::qWait(100);
        QCOMPARE(m_pickers->openRequests.size(), 1);
    }

    void handOffRefusedWithoutFileSubmission()
    {
        serveAssignment(false);
        awaitTask(m_session->login(ShellSessionPeers::kUser, ShellSessionPeers::kPassword));
        makeScene();
        open({nullptr, assignItem(), std::nullopt, QString(), true, {}});
        QTRY_COMPARE(toast(), QStringLiteral("该作业当前不支持文件提交。"));
        // Checked after the refusal toast, when the decision has already been made, so a count of
        // 0 is not merely too early.
        QCOMPARE(m_pickers->openRequests.size(), 0);
        QVERIFY(shown("noFileSubmission"));
    }

    void otherKinds_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<int>("width");
        QTest::newRow("light wide") << "light" << 1000;
        QTest::newRow("dark narrow") << "dark" << 420;
    }
    // One scene is led through a media page with and without a link, a generic page, a forum and
    // one of its discussions. There is no login until the discussion, so the first four pages have
    // to live on the details handed to them.
    void otherKinds()
    {
        QFETCH(QString, theme);
        QFETCH(int, width);
        // Gives light1000 and dark420, which keeps the pictures of one data row from overwriting
        // those of the other.
        const QString suffix = theme + QString::number(width);
        makeScene(theme, width);

        TimelineDetailData media;
        media.type = TimelineDetailType::mediasite;
        media.item.name = QStringLiteral("第一讲录像");
        media.item.activityLabel = QStringLiteral("已开放");
        media.mediaSiteUrl = QStringLiteral("https://media.zuvi.test/play/1");
        open({nullptr, media.item, media, QString(), false, {}});
        QTRY_VERIFY(shown("mediaSiteCard"));
        // moduleName was never set on this item, so the value shown has to come from the detail's
        // type.
        QVERIFY(text("kv_模块类型").endsWith(QStringLiteral("mediasite")));
        m_scene.screenshot(QStringLiteral("timeline_detail_mediasite_%1.png").arg(suffix));
        m_scene.click(shown("copyMediaSite"));
        QCOMPARE(QGuiApplication::clipboard()->text(), media.mediaSiteUrl);
        QTRY_COMPARE(toast(), QStringLiteral("Mediasite 链接已复制"));
        navigator()->popPage();

        // An empty link removes both the button and the row; no fallback text is shown as it is
        // for a missing opening time.
        media.mediaSiteUrl.clear();
        open({nullptr, media.item, media, QString(), false, {}});
        QTRY_VERIFY(shown("mediaSiteCard"));
        QVERIFY(!shown("copyMediaSite"));
        QVERIFY(!shown("kv_入口 URL"));
        navigator()->popPage();

        // The type is left at its default, which is expected to lead to the generic card.
        TimelineDetailData generic;
        generic.item.name = QStringLiteral("通知");
        // A URL of blanks only counts as no URL, so the page must not go into mirror mode.
        generic.item.url = QStringLiteral("   ");
        generic.notices = {QStringLiteral("该活动只有网页版本。")};
        open({nullptr, generic.item, generic, QString(), false, {}});
        QTRY_VERIFY(shown("genericCard"));
        QVERIFY(!state()->mirrorMode());
        m_scene.screenshot(QStringLiteral("timeline_detail_generic_%1.png").arg(suffix));
        navigator()->popPage();

        TimelineDetailData forum;
        forum.type = TimelineDetailType::forum;
        forum.item.name = QStringLiteral("课程公告");
        forum.forumId = 41;
        forum.canStartDiscussion = false;
        // The last four values are time, replies, pinned and locked. The first entry therefore
        // gives "Pinned · Locked · 回复 3", and the time 0 of the second reads as 未知时间, not as 1970.
        forum.discussions = {{101, QStringLiteral("期中安排"), QStringLiteral("考试在第九周。"), QStringLiteral("王老师"),
                              1'767'225'600, 3, true, true},
                             {102, QStringLiteral("答疑"), QString(), QStringLiteral("助教"), 0, 0, false, false}};
        open({nullptr, forum.item, forum, QString(), false, {}});
        QTRY_VERIFY(shown("forumCard"));
        const QVariantList tiles = state()->card().value(QStringLiteral("discussions")).toList();
        QCOMPARE(tiles.at(0).toMap().value(QStringLiteral("tags")).toString(), QStringLiteral("Pinned · Locked · 回复 3"));
        QCOMPARE(tiles.at(1).toMap().value(QStringLiteral("meta")).toString(), QStringLiteral("助教 · 未知时间"));
        QVERIFY(text("kv_讨论权限").endsWith(QStringLiteral("当前不可发起讨论")));
        m_scene.screenshot(QStringLiteral("timeline_detail_forum_%1.png").arg(suffix));

        // A discussion: its posts, oldest first, with the fallbacks.
        m_peers->site.setDiscussionPosts(101, QJsonDocument::fromJson(
            R"([{"subject":"","message":"","created":1767225600,"userfullname":"王老师","isprivatereply":true},
                {"subject":"Re: 期中安排","message":"<p>收到</p>","timecreated":1767229200,"userfullname":"李雷"}])")
                                                 .array());
        awaitTask(m_session->login(ShellSessionPeers::kUser, ShellSessionPeers::kPassword));
        m_scene.click(shown("discussion_0"));
        QTRY_COMPARE(navigator()->currentPage()->objectName(), QStringLiteral("ForumDiscussionPage"));
        QTRY_VERIFY(shown("postList"));
        // This page's state is not a TimelineDetailPageState, so state() would give null here and
        // the posts are read as a plain property.
        QObject *posts = navigator()->currentPage()->property("pageState").value<QObject *>();
        const QVariantList list = posts->property("posts").toList();
        QCOMPARE(list.size(), 2);
        // The first post was served with an empty message, so its fallback text also shows that
        // the post was kept and stands first.
        QCOMPARE(list.at(0).toMap().value(QStringLiteral("message")).toString(), QStringLiteral("（无正文）"));
        QVERIFY(list.at(0).toMap().value(QStringLiteral("privateReply")).toBool());
        m_scene.screenshot(QStringLiteral("forum_discussion_%1.png").arg(suffix));
    }

    void discussionWithoutPostsAndFailures()
    {
        makeScene();
        TimelineDetailData forum;
        forum.type = TimelineDetailType::forum;
        forum.item.name = QStringLiteral("讨论区");
        forum.discussions = {{103, QStringLiteral("空帖"), QString(), QStringLiteral("A"), 0, 0, false, false}};
        open({nullptr, forum.item, forum, QString(), false, {}});
        QTRY_VERIFY(shown("forumCard"));
        m_scene.screenshot(QStringLiteral("timeline_detail_forum_single.png")); // lets the layout settle
        m_scene.click(shown("discussion_0"));
        QTRY_COMPARE(navigator()->currentPage()->objectName(), QStringLiteral("ForumDiscussionPage"));
        // Not signed in: the session's message and a retry.
        QTRY_VERIFY(shown("errorView"));
        QVERIFY(!text("errorText").isEmpty());
        awaitTask(m_session->login(ShellSessionPeers::kUser, ShellSessionPeers::kPassword));
        // An empty list is a valid answer, so the retry must end in the notice for no posts and
        // not in the error view again.
        m_peers->site.setDiscussionPosts(103, QJsonArray());
        m_scene.click(shown("retry"));
        QTRY_VERIFY(shown("noPosts"));
        QCOMPARE(text("noPosts"), QStringLiteral("暂无帖子内容"));
    }
};

// The tests need windows and the clipboard, so this main has to create a GUI application. The moc
// include below is required because the Q_OBJECT class is declared in a source file.
QTEST_MAIN(TstTimelineDetailPage)
#include "tst_timeline_detail_page.moc"
