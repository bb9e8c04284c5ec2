// moc cannot parse the coroutine headers; it needs none of their types.
#ifndef Q_MOC_RUN
#include "support/async_test.h"
#include "support/fake_external_opener.h"
#include "support/fake_known_folders.h"
#include "support/qml_scene.h"
#include "support/shell_session_fixture.h"
#endif
#include "core/clock.h"
#include "course_site/pages/course_detail_page.h"
#include "assistant/services/assistant_context_coordinator.h"
#include "assistant/services/assistant_resource_library.h"
#include "services/native_actions.h"
#include "course_site/pages/course_page_routes.h"
#include "assistant/state/assistant_resource_library_controller.h"
#include "widgets/root_navigator.h"
#include "widgets/zuvi_adaptive_modal.h"
#include "widgets/zuvi_notice.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

// The QML modules are linked in statically, and nothing in the C++ code refers to their plugins.
// Without these lines the imports in the scene would fail when it is loaded. A page that starts
// using another static module needs its plugin added here.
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
using velmira::test::FakeExternalOpener;
using velmira::test::FakeKnownFolders;
using velmira::test::makeQmlScene;
using velmira::test::QmlScene;
using velmira::test::ShellSessionPeers;
namespace cd = velmira::course_detail;
namespace dl = velmira::course_download;

namespace {

// The coordinator and the library are set on the item around the navigator, so the pages pushed
// into it find them through their parents. Tests fill in the three window properties from C++ and
// find the navigator by its objectName. The empty first page leaves something to return to when
// the course page is popped.
const char *const kScene = R"QML(
import QtQuick
import Velmira.Theme
import Velmira.ShellCore
import Velmira.AssistantScopes

Window {
    id: window
    property var coordinator: null
    property var library: null
    property string themeName: "light"
    width: 1000
    height: 900
    ZuviTheme.theme: themeName === "dark" ? AppTheme.dark : AppTheme.light
    Item {
        anchors.fill: parent
        AssistantContextScope.coordinator: window.coordinator
        AssistantResourceLibraryScope.controller: window.library
        RootNavigator {
            objectName: "navigator"
            anchors.fill: parent
            initialPage: Component { Item {} }
        }
    }
}
)QML";

// Without an instance the field stays 0, which the timeline item replaces by the module id.
CourseModule module(const QString &type, qint64 id, qint64 instance = 0)
{
    CourseModule m;
    m.id = id;
    m.instanceId = instance;
    m.moduleName = type;
    m.name = type + QStringLiteral(" 活动");
    return m;
}

// The number goes into the URL and the name, so files with different numbers are not duplicates of
// one another. A size of 0 stands for unknown and adds nothing to the known total.
dl::File file(int n, qint64 size = 0)
{
    return {QStringLiteral("https://quorel.zuvi.test/pluginfile.php/%1/f.pdf?forcedownload=1").arg(n),
            QStringLiteral("文件%1.pdf").arg(n), QStringLiteral("第一周"), QStringLiteral("讲义"), size};
}

// A builder that writes a small ZIP where the real one would and records
// what it was asked for.
class RecordingBuilder final : public CourseArchiveBuilder {
public:
    // The parameters come by value because this is a coroutine: they have to last across the
    // co_await further down. Exceptions thrown in the body reach the page when it awaits the task.
    QCoro::Task<CourseArchiveResult> build(QString courseTitle, QString baseUrl, QString cacheRoot,
                                           QString cookieHeader, QList<CourseArchiveEntry> entries,
                                           std::function<void(const CourseArchiveProgress &)> onProgress,
                                           CourseArchiveIsActive isActive) override
    {
        Q_UNUSED(courseTitle);
        Q_UNUSED(baseUrl);
        // Counted and recorded before the checks, so a build that is refused or fails still shows
        // up in calls.
        calls++;
        cookie = cookieHeader;
        built = entries;
        if (!isActive())
            throw CourseArchiveException(QStringLiteral("下载已停止。"));
        if (failure)
            std::rethrow_exception(failure);
        onProgress({1, int(entries.size()), entries.first().fileName});
        // The fixed folder "1" lets tests ask for the work folder by name after the page has
        // cleaned up.
        const QString folder = QDir(cacheRoot).filePath(QStringLiteral("course_archives/1"));
        QDir().mkpath(folder);
        CourseArchiveResult result;
        result.fileName = QStringLiteral("高等数学 A.zip");
        result.path = QDir(folder).filePath(result.fileName);
        QFile zip(result.path);
        zip.open(QIODevice::WriteOnly);
        zip.write(zipBytes);
        zip.close();
        result.fileCount = int(entries.size());
        // A made-up total unrelated to the entries. The archive card shows it as "3.0 MB", which
        // tells the builder's figure apart from the listed sizes.
        result.totalBytes = 3 * 1024 * 1024;
        // The ZIP is on disk and closed by now, so a test can change the session exactly between
        // the end of the build and the page's use of the result.
        if (afterBuild)
            co_await afterBuild();
        co_return result;
    }
    void dispose() override { disposed = true; }

    // The smallest well-formed ZIP: an end-of-central-directory record of 4 + 18 = 22 bytes and no
    // entries. One test clears it to get a file that the library refuses.
    QByteArray zipBytes = "PK\x05\x06" + QByteArray(18, '\0');
    // Thrown before anything is written.
    std::exception_ptr failure;
    // Runs once the ZIP is written, before the result goes back.
    std::function<QCoro::Task<>()> afterBuild;
    int calls = 0;
    // Read after the page has gone, which works because the test holds the builder as well.
    bool disposed = false;
    QString cookie;
    QList<CourseArchiveEntry> built;
};

} // namespace

// Each test starts with a signed-in session on a fake course site, a fresh temporary folder and a
// recording builder in place of the real one. A test changes the site's contents or the builder
// first, then calls open(), and follows the page through its state object, the dialogs on screen
// and the toast. Dialogs are answered through the modal service, and the result is read from the
// builder's records, the cache folder and the library.
class TstCourseDetailPage : public QObject {
    Q_OBJECT

    std::unique_ptr<ShellSessionPeers> m_peers;
    // Made from m_peers and used by the page through a raw pointer, so it has to go after the
    // scene and before the peers.
    std::unique_ptr<AppSessionController> m_session;
    std::unique_ptr<QTemporaryDir> m_folder;
    std::unique_ptr<FakeKnownFolders> m_folders;
    FakeExternalOpener m_opener;
    std::unique_ptr<NativeActions> m_actions;
    // Shared with the page state through the builder factory, so its records outlive the page.
    std::shared_ptr<RecordingBuilder> m_builder;
    AssistantContextCoordinator m_coordinator;
    QmlScene m_scene;
    // What the site answers for the course contents. It is read at the time of the call, so a test
    // may replace it any time before the load it cares about.
    QJsonArray m_contents;
    // How many of the coming content loads the site answers with an error; each failure takes one
    // off.
    int m_failLoads = 0;

    // Null while no scene is loaded.
    RootNavigator *navigator() const { return qobject_cast<RootNavigator *>(m_scene.item("navigator")); }
    QQuickItem *shown(const QString &name) const { return m_scene.visibleItem(name); }
    // Null when another page is on top, because that page has no such state. Waiting for it to
    // become non-null is therefore how the tests see that the course page is back.
    CourseDetailPageState *state() const
    {
        QQuickItem *page = navigator() ? navigator()->currentPage() : nullptr;
        return page ? page->property("pageState").value<CourseDetailPageState *>() : nullptr;
    }
    // The text of the toast now showing over the navigator, or an empty string if there is none.
    // Tests wait for a text, since the toast comes at the end of asynchronous work.
    QString toast() const
    {
        QQuickItem *card = ZuviToast::instance()->currentCard(navigator());
        return card ? card->property("message").toString() : QString();
    }
    // Counts the loads that reached the site, including those it answered with an error.
    int contentCalls() const { return int(m_peers->site.restCallsOf(QStringLiteral("core_course_get_contents")).size()); }
    QString cacheRoot() const { return m_folders->privateTemporary() + QStringLiteral("/zuvi-mail-attachments"); }
    QStringList cachedZips() const
    {
        QStringList zips;
        // Searches the subfolders too, as the builder writes into a folder of its own below the
        // root. A missing root gives an empty list, the same as one that has been cleared.
        QDirIterator it(cacheRoot(), {QStringLiteral("*.zip")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            zips << it.next();
        return zips;
    }
    // Closes the open modal (the selection or the confirmation) with `answer`.
    bool answer(const QString &dialog, bool value)
    {
        QQuickItem *item = shown(dialog);
        // False means that the dialog is not on screen. Callers check the answer, so a dialog that
        // failed to appear is reported here and not as a later timeout.
        if (!item)
            return false;
        ZuviAdaptiveModal::instance()->close(item, value);
        return true;
    }

    // Shows the course page for course 5 and waits for its state, but not for the contents, so
    // callers that need them wait for loading() to end. The checks inside return from this helper
    // alone. Whatever the page reads on its first load has to be set up beforehand.
    void open(bool automatic = false, AssistantCourseFileScope scope = AssistantCourseFileScope::all,
              AssistantResourceLibraryController *library = nullptr, const QString &theme = QStringLiteral("light"),
              int width = 1000)
    {
        // Replaces an earlier scene. The properties have to be there before the page is pushed,
        // because the page reads the coordinator and the library from its surroundings.
        m_scene = makeQmlScene(kScene, {{QStringLiteral("coordinator"), QVariant::fromValue(&m_coordinator)},
                                        {QStringLiteral("library"), QVariant::fromValue(library)},
                                        {QStringLiteral("themeName"), theme}});
        QVERIFY(m_scene);
        m_scene.window->setWidth(width);
        QTRY_VERIFY(navigator());
        CourseDetailPageInputs inputs;
        inputs.controller = m_session.get();
        inputs.course.id = 5;
        inputs.course.fullName = QStringLiteral("高等数学 A");
        inputs.course.categoryName = QStringLiteral("数学学院");
        inputs.autoStartBatchDownload = automatic;
        inputs.fileScope = scope;
        inputs.nativeActions = m_actions.get();
        // Goes through the same route function as the application, so the handing over of the
        // inputs is tested along with the page.
        QVERIFY(course_page_routes::pushCourseDetail(*navigator(), inputs));
        QTRY_VERIFY(state());
    }

private Q_SLOTS:
    // Runs once before the other slots. Qt Quick settles on its rendering backend with the first
    // window, so the choice has to come before that.
    void initTestCase() { velmira::test::useSoftwareRendering(); }

    void init()
    {
        m_peers = std::make_unique<ShellSessionPeers>();
        m_folder = std::make_unique<QTemporaryDir>();
        // Places the known folders inside the temporary directory, so cache and library files stay
        // away from the real user folders and vanish with it.
        m_folders = std::make_unique<FakeKnownFolders>(m_folder->path());
        m_actions = std::make_unique<NativeActions>(m_opener, *m_folders, SystemClock::instance());
        m_builder = std::make_shared<RecordingBuilder>();
        // Has to be in place before a page asks for its builder. It hands out the one recording
        // builder, so a test can set it up first and inspect it later.
        CourseDetailPageState::setBuilderFactoryForTesting([this] { return m_builder; });
        // The opener belongs to the test class and survives from one test to the next, so its
        // record is emptied here.
        m_opener.opened.clear();
        m_failLoads = 0;
        const QString site = ShellSessionPeers::kSite;
        // Three sections with four activities. 大纲.pdf appears twice, once in webservice form with
        // a token and once in browser form, which gives one duplicate. Module 21 has instance 0,
        // to bring out the fallback to the module id. The quiz has a date of 0, meaning no date,
        // and the last section is empty.
        m_contents = QJsonArray{
            QJsonObject{{"id", 10}, {"section", 0}, {"name", "课程概况"},
                        {"modules", QJsonArray{
                             QJsonObject{{"id", 11}, {"instance", 3}, {"name", "课程大纲"}, {"modname", "resource"},
                                         {"contents", QJsonArray{QJsonObject{
                                                          {"filename", "大纲.pdf"}, {"filesize", 2048},
                                                          {"fileurl", site + "/webservice/pluginfile.php/9/a.pdf?token=abc"}}}}},
                             QJsonObject{{"id", 12}, {"instance", 4}, {"name", "随堂测验"}, {"modname", "quiz"},
                                         {"dates", QJsonArray{QJsonObject{{"label", "Closes:"}, {"timestamp", 0},
                                                                          {"dataid", "timedue"}}}}}}}},
            QJsonObject{{"id", 20}, {"section", 1}, {"name", "第一周"},
                        {"modules", QJsonArray{
                             QJsonObject{{"id", 21}, {"instance", 0}, {"name", "习题一"}, {"modname", "assign"},
                                         {"dates", QJsonArray{QJsonObject{{"label", "Due:"},
                                                                          {"timestamp", 1767225600},
                                                                          {"dataid", "duedate"}}}}},
                             QJsonObject{{"id", 22}, {"instance", 5}, {"name", "讲义"}, {"modname", "resource"},
                                         {"contents", QJsonArray{
                                              QJsonObject{{"filename", "第一讲.pptx"}, {"filesize", 4096},
                                                          {"fileurl", site + "/pluginfile.php/9/b.pptx"}},
                                              QJsonObject{{"filename", "大纲.pdf"}, {"filesize", 2048},
                                                          {"fileurl", site + "/pluginfile.php/9/a.pdf"}}}}}}}},
            QJsonObject{{"id", 30}, {"section", 2}, {"name", "第二周"}, {"modules", QJsonArray{}}}};
        m_peers->site.onFunction("core_course_get_contents",
                                 [this](const FakeCourseSite::RestCall &, const FakeCourseSite::User &) {
                                     // The failure is an ordinary Moodle error in the reply body.
                                     // Its code has nothing to do with the token, so it reaches
                                     // the page as a failed load and does not lead to a new
                                     // sign-in.
                                     if (m_failLoads > 0) {
                                         --m_failLoads;
                                         return QJsonValue(QJsonObject{{"exception", "moodle_exception"},
                                                                       {"errorcode", "invalidrecord"},
                                                                       {"message", "找不到数据记录"}});
                                     }
                                     return QJsonValue(m_contents);
                                 });
        m_session = m_peers->makeSession();
        awaitTask(m_session->login(ShellSessionPeers::kUser, ShellSessionPeers::kPassword));
        // The session may still be at work after the login returns. Waiting here keeps that work
        // apart from the page's first load.
        QTRY_VERIFY(!m_session->isBusy());
    }

    void cleanup()
    {
        // The scene goes first, since its page holds raw pointers to the session and the native
        // actions. The others follow in the reverse order of their dependence: session before
        // peers, actions before folders, and the directory itself last.
        m_scene = {};
        // The factory captures this test object, so it must not stay installed.
        CourseDetailPageState::setBuilderFactoryForTesting({});
        m_session.reset();
        m_peers.reset();
        m_actions.reset();
        m_folders.reset();
        m_folder.reset();
    }

    void sizesAndRoutes()
    {
        // The unit changes at 1024, not at 1000. Bytes are shown whole and larger units with one
        // decimal: 1536 / 1024 gives 1.5 KB.
        QCOMPARE(cd::formatBytes(1023), QStringLiteral("1023 B"));
        QCOMPARE(cd::formatBytes(1536), QStringLiteral("1.5 KB"));
        QCOMPARE(cd::formatBytes(536870912), QStringLiteral("512.0 MB"));
        QCOMPARE(cd::formatBytes(1073741824), QStringLiteral("1.0 GB"));

        // Types are matched without regard to case, as "Forum" shows. A type without a page of its
        // own, such as quiz, url or page, goes to the plain details page.
        const QList<std::pair<QString, cd::ModuleRoute>> routes{
            {"folderresource", cd::ModuleRoute::folder}, {"assign", cd::ModuleRoute::activity},
            {"Forum", cd::ModuleRoute::activity},        {"mediasite", cd::ModuleRoute::activity},
            {"resource", cd::ModuleRoute::resource},     {"quiz", cd::ModuleRoute::details},
            {"url", cd::ModuleRoute::details},           {"page", cd::ModuleRoute::details}};
        for (const auto &[type, route] : routes)
            QVERIFY2(cd::routeFor(module(type, 1)) == route, qPrintable(type));

        CourseSummary course;
        course.id = 5;
        course.fullName = QStringLiteral("高等数学 A");
        // The negative id keeps this made-up item apart from timeline items with positive ids.
        // Module 21 has instance 0 here, so the module id takes its place, and the URL carries the
        // positive module id.
        const TimelineItem item = cd::moduleTimelineItem(course, module(QStringLiteral("assign"), 21, 0));
        QCOMPARE(item.id, -21);
        QCOMPARE(item.instanceId, 21);
        QCOMPARE(item.activityLabel, QStringLiteral("Assignment is due"));
        QCOMPARE(item.url, QStringLiteral("/mod/assign/view.php?id=21"));
        // A type without a label text of its own gives its name in lower case. The instance is 8
        // here and would be used as it is.
        QCOMPARE(cd::moduleTimelineItem(course, module(QStringLiteral("Forum"), 3, 8)).activityLabel,
                 QStringLiteral("forum"));

        CourseModule due = module(QStringLiteral("quiz"), 4);
        due.dates = {{QStringLiteral("Closes:"), 0, QStringLiteral("timedue")}};
        // A timestamp of 0 means that no date is set. The short line then stays empty, while the
        // full list still names the date, with a dash for its value.
        QCOMPARE(cd::moduleDueLine(due), QString());
        QCOMPARE(cd::moduleDateLines(due), QStringList{QStringLiteral("Closes: -")});
    }

    // The dialog lists 100 of 130 files, counts the rest, and refuses a
    // tick past 100 files or 512 MiB of known size.
    void selectionLimits()
    {
        // Two files of 300 MiB come first, followed by 98 of unknown size. Omitted and duplicates
        // are filled in by hand, because the limits are tested here without the planner.
        dl::Plan plan;
        for (int n = 0; n < 100; ++n)
            plan.files.push_back(file(n, n < 2 ? 300 * 1048576LL : 0));
        plan.omitted = 30;
        plan.duplicates = 1;
        CourseFileSelectionState selection(plan, AssistantCourseFileScope::all);
        QCOMPARE(selection.notes(), QStringLiteral("已去重 1 个重复文件；文件较多，本次仅显示前 100 个，另有 30 个未列出"));
        // 300 MiB + 300 MiB would pass 512 MiB: the second is left out.
        QCOMPARE(selection.selectedCount(), 99);
        // The 99 ticked files are the first one and the 98 of unknown size, so the known total is
        // 300 MB.
        QCOMPARE(selection.header(), QStringLiteral("已选 99/100 个 · 300.0 MB"));
        // Ticking the second file would make 600 MiB. The tick is refused and the selection stays
        // as it was.
        selection.toggle(1);
        QCOMPARE(selection.errorMessage(), QStringLiteral("已知文件总大小不能超过 512 MB。"));
        QCOMPARE(selection.selectedCount(), 99);
        // Unticking is allowed at the limit and also clears the error left by the refused tick.
        selection.toggle(0);
        QCOMPARE(selection.errorMessage(), QString());
        selection.clear();
        QCOMPARE(selection.selectedCount(), 0);
        QCOMPARE(selection.errorMessage(), QString());

        // The first of the seven has a known size, so the lead gives 1.0 KB for seven files. The
        // single file below has none, and the size is left out of its sentence altogether.
        const std::vector<dl::File> seven{file(1, 1024), file(2), file(3), file(4), file(5), file(6), file(7)};
        QCOMPARE(cd::confirmationLead(seven, true, AssistantCourseFileScope::documents),
                 QStringLiteral("Pirra按“文档”匹配了 7 个文件，已知总大小 1.0 KB。"));
        QCOMPARE(cd::confirmationLead({file(1)}, false, AssistantCourseFileScope::all),
                 QStringLiteral("将在本机整理 1 个课程文件。"));
        // The confirmation names six files at the most and counts the rest: 7 - 6 = 1.
        QCOMPARE(cd::confirmationNames(seven).size(), 6);
        QCOMPARE(cd::confirmationMore(seven), QStringLiteral("另有 1 个文件"));
    }

    void pageShowsSectionsAndOpensModules()
    {
        open();
        QTRY_VERIFY(!state()->loading());
        // Two activities in each of the first two sections and none in the third give 4. The count
        // takes in activities without files.
        QCOMPARE(shown("courseHeroLine")->property("text").toString(), QStringLiteral("章节 3 · 活动 4"));
        const QVariantList sections = state()->sections();
        QCOMPARE(sections.size(), 3);
        // A section with activities starts open and an empty one closed.
        QVERIFY(sections[1].toMap()[QStringLiteral("expanded")].toBool());
        QVERIFY(!sections[2].toMap()[QStringLiteral("expanded")].toBool());
        QCOMPARE(sections[2].toMap()[QStringLiteral("subtitle")].toString(), QStringLiteral("Section 2 · 0 activities"));
        const QVariantMap assign = sections[1].toMap()[QStringLiteral("modules")].toList()[0].toMap();
        // The comparison stops after the date and its blank, so the time of day, which depends on
        // the local time zone, does not matter.
        QVERIFY(assign[QStringLiteral("dueLine")].toString().startsWith(QStringLiteral("Due: 2026-01-01 ")));
        // The page tells the assistant which course is on screen. The value_or turns a missing
        // context into a default one, so the test fails on a comparison and not on an empty
        // optional.
        QCOMPARE(m_coordinator.snapshot().currentPage.value_or(AssistantCurrentPageContext{}),
                 (AssistantCurrentPageContext{QStringLiteral("course"), QStringLiteral("高等数学 A"), QStringLiteral("5"),
                                              QStringLiteral("数学学院")}));
        QVERIFY(!m_scene.screenshot(QStringLiteral("course_detail_page.png")).isEmpty());
        // A module under the pointer shows it (and reads only what exists).
        QQuickItem *tile = shown("courseModule1_1");
        QVERIFY(tile);
        // The row names carry the section and module index, so this is the second activity of the
        // second section. Its background is transparent until the pointer is over it.
        QTest::mouseMove(m_scene.window.get(), tile->mapToScene(QPointF(tile->width() / 2, tile->height() / 2)).toPoint());
        QTRY_VERIFY(tile->property("color").value<QColor>().alpha() > 0);

        // A quiz gets the plain module page.
        state()->openModule(0, 1);
        // Section 0, module 1 is the quiz. Its details page is recognised by the object name.
        QTRY_VERIFY(shown("CourseModuleDetailPage"));
        QCOMPARE(shown("moduleType")->property("text").toString(), QStringLiteral("类型：quiz"));
        QVERIFY(!m_scene.screenshot(QStringLiteral("course_module_detail_page.png")).isEmpty());
        navigator()->popPage();
        QTRY_VERIFY(state());

        // The assignment opens the activity page with its synthetic item.
        state()->openModule(1, 0);
        // timelineDetailInputs yields nothing for a page of another kind, so this waits for the
        // activity page and makes the dereference below valid.
        QTRY_VERIFY(course_page_routes::timelineDetailInputs(navigator()->currentPage()));
        const TimelineDetailPageInputs inputs = *course_page_routes::timelineDetailInputs(navigator()->currentPage());
        QCOMPARE(inputs.item.id, -21);
        QCOMPARE(inputs.item.activityLabel, QStringLiteral("Assignment is due"));
        navigator()->popPage();
        QTRY_VERIFY(state());

        // A resource opens its first file in the site's browser form: no
        // webservice path, no token.
        state()->openModule(0, 0);
        QTRY_VERIFY(navigator()->currentPage() && navigator()->currentPage()->objectName() != "CourseDetailPage"
                    && navigator()->currentPage()->property("actionUrl").isValid());
        // The site delivered this address with /webservice in its path and a token in its query.
        // Both must be gone before the address reaches the web page, which signs in with the
        // browser session.
        QCOMPARE(navigator()->currentPage()->property("actionUrl").toString(),
                 ShellSessionPeers::kSite + QStringLiteral("/pluginfile.php/9/a.pdf"));
        QVERIFY(navigator()->currentPage()->property("showFileActions").toBool());
    }

    // Every shown activity row is a Tab stop, reached in order, scrolled
    // into view as it takes the focus and showing the ring; Enter opens it.
    void modulesAreReachedAndOpenedByKeys()
    {
        open();
        // Low enough that not all rows fit, so the later ones have to be scrolled into view when
        // they take the focus.
        m_scene.window->setHeight(420);
        QTRY_VERIFY(!state()->loading());
        QQuickWindow *window = m_scene.window.get();
        QQuickItem *scroller = shown("courseContent");
        QVERIFY(scroller);
        QTest::qWait(50);
        QStringList rows;
        QList<QQuickItem *> pending{window->contentItem()};
        while (!pending.isEmpty()) {
            // Walks the visual tree from the window down. An invisible item is skipped together
            // with what it contains, so rows in a closed section are not expected as Tab stops.
            QQuickItem *item = pending.takeFirst();
            if (!item->isVisible())
                continue;
            if (item->objectName().startsWith(QLatin1String("courseModule")) && item->objectName().contains('_'))
                rows.append(item->objectName());
            pending.append(item->childItems());
        }
        // The names sort by section and then by module, which is also the order on screen. The
        // comparison with the reached rows therefore checks the order as well as the completeness.
        // This holds as long as the indexes have one digit.
        rows.sort();
        QVERIFY(rows.size() >= 4);
        // Taken once, in scene coordinates: scrolling moves the rows but not the frame they are
        // seen through.
        const QRectF view = scroller->mapRectToScene(QRectF(0, 0, scroller->width(), scroller->height()));
        QStringList reached;
        QStringList unseen;
        // Other controls are Tab stops too, so more presses are needed than there are rows. The
        // bound of 60 ends the loop if a row cannot be reached.
        for (int press = 0; press < 60 && reached.size() < rows.size(); ++press) {
            QTest::keyClick(window, Qt::Key_Tab);
            QQuickItem *focus = window->activeFocusItem();
            if (!focus || !rows.contains(focus->objectName()) || reached.contains(focus->objectName()))
                continue;
            reached.append(focus->objectName());
            QTest::qWait(20);
            const QRectF at = focus->mapRectToScene(QRectF(0, 0, focus->width(), focus->height()));
            QQuickItem *ring = focus->findChild<QQuickItem *>(QStringLiteral("zuviFocusRing"));
            // Collected instead of checked on the spot, so a failure names all the rows that were
            // out of view or had no visible ring.
            if (!view.contains(at) || !ring || !ring->isVisible())
                unseen.append(focus->objectName());
        }
        QCOMPARE(reached, rows);
        QVERIFY2(unseen.isEmpty(), qPrintable(unseen.join(", ")));

        // Enter on the quiz opens its page, Space on the assignment its own.
        shown("courseModule0_1")->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(window, Qt::Key_Return);
        QTRY_VERIFY(shown("CourseModuleDetailPage"));
        navigator()->popPage();
        QTRY_VERIFY(state());
        // Coming back must put the focus on the row that opened the page, or a keyboard user would
        // have to start again from the top.
        QTRY_COMPARE(window->activeFocusItem(), shown("courseModule0_1"));
        shown("courseModule1_0")->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(window, Qt::Key_Space);
        QTRY_VERIFY(course_page_routes::timelineDetailInputs(navigator()->currentPage()));
    }

    // Scrolled to its end, the page's last row (the student files expander
    // or the last activity) lies above the floating assistant button's
    // resting place in the bottom corner (56 square, 10 from the edges).
    void endOfThePageScrollsClearOfTheAssistantButton()
    {
        open();
        m_scene.window->setHeight(420);
        QTRY_VERIFY(!state()->loading());
        QQuickItem *scroller = shown("courseContent");
        QVERIFY(scroller);
        // The layout column is the first child of the flickable's content item. Its lower edge is
        // the end of what can be read, without padding that the flickable adds below it.
        QQuickItem *column = scroller->property("contentItem").value<QQuickItem *>()->childItems().value(0);
        QVERIFY(column);
        // If everything fitted, there would be nothing to scroll and the position set below would
        // be negative.
        QTRY_VERIFY(scroller->property("contentHeight").toDouble() > scroller->height());
        scroller->setProperty("contentY", scroller->property("contentHeight").toDouble() - scroller->height());
        QTest::qWait(50);
        const double end = column->mapToScene(QPointF(0, column->height())).y();
        // With the window at 420 this is 420 - 10 - 56 = 354; the column has to end at or above
        // that line.
        const double buttonTop = m_scene.window->height() - 10 - 56;
        QVERIFY2(end <= buttonTop, qPrintable(QStringLiteral("%1 against %2").arg(end).arg(buttonTop)));
        QVERIFY(!m_scene.screenshot(QStringLiteral("course_detail_page_end.png")).isEmpty());
    }

    // A failed first load leaves the automatic download pending; the first
    // successful retry starts it once, in automatic mode, without the
    // selection dialog; a refresh does not start it again.
    void automaticDownloadStartsOnceAfterTheFirstGoodLoad()
    {
        // Set before open(), because the page loads its contents as soon as it is shown.
        m_failLoads = 1;
        open(true, AssistantCourseFileScope::presentations);
        QTRY_VERIFY(shown("courseError"));
        QCOMPARE(shown("courseErrorMessage")->property("text").toString(), QStringLiteral("找不到数据记录"));
        QVERIFY(!m_scene.screenshot(QStringLiteral("course_detail_failed.png")).isEmpty());
        // Time for a dialog that should not come. Without the wait the next check would pass
        // simply by being early.
        QTest::qWait(200);
        QVERIFY(!shown("course-download-confirmation-dialog"));
        state()->load();
        QTRY_VERIFY(shown("course-download-confirmation-dialog"));
        QVERIFY(!shown("course-file-selection-dialog"));
        // The scope picks the one .pptx of 4096 bytes, hence one file and 4.0 KB. The PDF is left
        // out.
        QCOMPARE(shown("confirmationLead")->property("text").toString(),
                 QStringLiteral("Pirra按“演示文稿”匹配了 1 个文件，已知总大小 4.0 KB。"));
        QVERIFY(!m_scene.screenshot(QStringLiteral("course_download_confirmation.png")).isEmpty());
        QVERIFY(answer("course-download-confirmation-dialog", false));
        QTRY_VERIFY(!shown("course-download-confirmation-dialog"));
        // Declining ends the download before the builder is asked.
        QCOMPARE(m_builder->calls, 0);
        state()->load();
        // The failed load, the retry and this refresh make three calls. Waiting for the third
        // makes sure that the refresh really took place before the dialog is looked for.
        QTRY_COMPARE(contentCalls(), 3);
        QTRY_VERIFY(!state()->loading());
        QTest::qWait(300);
        QVERIFY(!shown("course-download-confirmation-dialog"));
    }

    void automaticDownloadWithoutMatchesSaysSo()
    {
        // No file in the contents is audio or video. The page has to say so by itself, since in
        // automatic mode there is no selection dialog to show an empty result.
        open(true, AssistantCourseFileScope::media);
        QTRY_COMPARE(toast(), QStringLiteral("Pirra没有找到符合“音视频”的文件，请回到对话补充要打包的类型。"));
        QVERIFY(!shown("course-download-confirmation-dialog"));
    }

    // Manual mode over the real resource library: the ZIP goes into it, the
    // card shows the library's copy and the cache keeps nothing.
    void manualDownloadImportsIntoTheLibrary()
    {
        // Fixed bytes in place of random ones, so what the store derives from them is the same on
        // each run.
        FileSystemAssistantResourceLibraryStore::RandomBytes random = [](int n) { return QByteArray(n, 'a'); };
        auto store = std::make_shared<FileSystemAssistantResourceLibraryStore>(*m_folders, SystemClock::instance(),
                                                                               random);
        AssistantResourceLibraryController library(*m_session, store);
        awaitTask(library.initialize());
        open(false, AssistantCourseFileScope::all, &library);
        QTRY_VERIFY(!state()->loading());
        state()->startBatchDownload();
        QTRY_VERIFY(shown("course-file-selection-dialog"));
        // The duplicate of 大纲.pdf (token form and browser form) is listed once.
        QCOMPARE(shown("selectionHeader")->property("text").toString(), QStringLiteral("已选 2/100 个 · 6.0 KB"));
        // The token form and the browser form of the address count as one file. Of the three files
        // listed by the site two remain, 2048 + 4096 bytes, which is 6.0 KB.
        QCOMPARE(shown("selectionNotes")->property("text").toString(), QStringLiteral("已去重 1 个重复文件"));
        QVERIFY(!m_scene.screenshot(QStringLiteral("course_file_selection.png")).isEmpty());
        QVERIFY(answer("course-file-selection-dialog", true));
        QTRY_VERIFY(shown("course-download-confirmation-dialog"));
        QCOMPARE(shown("confirmationLead")->property("text").toString(),
                 QStringLiteral("将在本机整理 2 个课程文件，已知总大小 6.0 KB。"));
        QVERIFY(answer("course-download-confirmation-dialog", true));
        QTRY_COMPARE(toast(), QStringLiteral("已生成 高等数学 A.zip，并保存到Pirra资源库。"));
        QCOMPARE(m_builder->built.size(), 2);
        // The address given to the builder is the browser form with forcedownload added. The token
        // must not appear here, since the builder signs in with the cookie.
        QCOMPARE(m_builder->built[0].downloadUrl,
                 ShellSessionPeers::kSite + QStringLiteral("/pluginfile.php/9/a.pdf?forcedownload=1"));
        // Of two duplicates the first one stays, so the file is filed under the section where it
        // first appears.
        QCOMPARE(m_builder->built[0].sectionName, QStringLiteral("课程概况"));
        QVERIFY(m_builder->cookie.contains(QStringLiteral("MoodleSession=")));
        QVERIFY(!state()->downloading());
        // The builder's fixed figure, not the 6.0 KB of the selection: the card reports what was
        // built.
        QCOMPARE(state()->archive()[QStringLiteral("meta")].toString(), QStringLiteral("2 个文件 · 3.0 MB"));
        QVERIFY(shown("course-archive-card"));
        // Once the library has its copy, the one in the cache is surplus and has to be removed.
        QVERIFY(cachedZips().isEmpty());
        QCOMPARE(library.count(), 1);
        QVERIFY(!m_scene.screenshot(QStringLiteral("course_detail_archive.png")).isEmpty());
        state()->openArchive();
        QTRY_COMPARE(m_opener.opened.size(), 1);
        // The card must open the library's copy, as the path in the builder's result no longer
        // exists.
        QVERIFY(m_opener.opened.first().toLocalFile().startsWith(store->folderFor(ShellSessionPeers::kUser)));
    }

    // The user closes the page while the library takes the ZIP: the library
    // keeps its copy and the cache's goes all the same.
    void closingDuringTheImportStillClearsTheCache()
    {
        bool closedBeforeTheCopy = false;
        // The store asks for random bytes while it takes the ZIP in, which makes this the hook for
        // closing the page at that moment. It runs the event loop until the page has disposed of
        // its builder, and then lets the import go on.
        FileSystemAssistantResourceLibraryStore::RandomBytes random = [this, &closedBeforeTheCopy](int n) {
            navigator()->popPage();
            closedBeforeTheCopy = QTest::qWaitFor([this] { return m_builder->disposed; });
            return QByteArray(n, 'a');
        };
        auto store = std::make_shared<FileSystemAssistantResourceLibraryStore>(*m_folders, SystemClock::instance(),
                                                                               random);
        AssistantResourceLibraryController library(*m_session, store);
        awaitTask(library.initialize());
        // The library is owned by the test and not by the page, so it can finish the import after
        // the page has gone.
        open(true, AssistantCourseFileScope::all, &library);
        QTRY_VERIFY(shown("course-download-confirmation-dialog"));
        QVERIFY(answer("course-download-confirmation-dialog", true));
        QTRY_COMPARE(library.count(), 1);
        QVERIFY(closedBeforeTheCopy);
        QTRY_VERIFY(cachedZips().isEmpty());
        // The whole work folder goes, not just the ZIP inside it.
        QVERIFY(!QDir(cacheRoot() + QStringLiteral("/course_archives/1")).exists());
    }

    // Without a library the ZIP stays in the cache and the card opens it; a
    // refusing library says why, and the ZIP stays as well.
    void zipsTheLibraryDoesNotTakeStayInTheCache_data()
    {
        QTest::addColumn<bool>("withLibrary");
        QTest::addColumn<QString>("message");
        QTest::newRow("no library") << false << QStringLiteral("已生成 高等数学 A.zip，可在课程页打开或存储。");
        QTest::newRow("refused") << true << QStringLiteral("ZIP 已生成，但加入资源库失败：资源文件大小超出允许范围。");
    }
    void zipsTheLibraryDoesNotTakeStayInTheCache()
    {
        QFETCH(bool, withLibrary);
        QFETCH(QString, message);
        auto store = std::make_shared<FileSystemAssistantResourceLibraryStore>(*m_folders, SystemClock::instance());
        AssistantResourceLibraryController library(*m_session, store);
        // The library refuses an empty file.
        m_builder->zipBytes.clear();
        // The empty ZIP is used in both rows. It makes no difference without a library, since the
        // size is a matter for the library alone.
        open(true, AssistantCourseFileScope::all, withLibrary ? &library : nullptr);
        QTRY_VERIFY(shown("course-download-confirmation-dialog"));
        QVERIFY(answer("course-download-confirmation-dialog", true));
        QTRY_COMPARE(toast(), message);
        QCOMPARE(cachedZips().size(), 1);
        QTRY_VERIFY(shown("course-archive-card"));
        QCOMPARE(state()->archive()[QStringLiteral("fileName")].toString(), QStringLiteral("高等数学 A.zip"));
        QCOMPARE(library.count(), 0);
        state()->openArchive();
        QTRY_COMPARE(m_opener.opened.size(), 1);
        // Compares the opened path with the one file in the cache. Separators are brought to one
        // form first, so the check also holds on Windows.
        QCOMPARE(m_opener.opened.first().toLocalFile(), QDir::fromNativeSeparators(cachedZips().first()));
    }

    // The lease is tested once the web session is ready. A silent re-login
    // meanwhile (same user, a new session) passes the session's own checks
    // and is stopped by the page; a logout the session notices itself ends
    // with the session's text. Nothing is built either way.
    void leaseChangedWhileTheWebSessionIsPrepared_data()
    {
        // The two messages differ in their last words, 课程页面 against 页面, and so show whether the
        // page or the session stopped the download.
        QTest::addColumn<bool>("logout");
        QTest::addColumn<QString>("message");
        QTest::newRow("silent re-login") << false << QStringLiteral("登录状态已变化，请重新打开课程页面。");
        QTest::newRow("logout") << true << QStringLiteral("登录状态已变化，请重新打开页面。");
    }
    void leaseChangedWhileTheWebSessionIsPrepared()
    {
        QFETCH(bool, logout);
        QFETCH(QString, message);
        open(true);
        QTRY_VERIFY(shown("course-download-confirmation-dialog"));
        // Holds back the dashboard reply that the web session waits for. The download then stands
        // still at a known point, with the confirmation given and the builder not yet called.
        m_peers->site.holdNextDashboard();
        QVERIFY(answer("course-download-confirmation-dialog", true));
        QTRY_VERIFY(m_peers->site.hasHeldDashboard());
        QVERIFY(state()->downloading());
        QCOMPARE(state()->progressText(), QStringLiteral("正在建立 Quorel 下载会话…"));
        if (logout) {
            awaitTask(m_session->logout());
        } else {
            // The token has expired: the next call signs in again silently.
            const int logins = m_peers->site.tokenLogins();
            // One scripted reply with an expired token. The session answers it by signing in again
            // without telling the user, which replaces the lease while the account stays the same.
            m_peers->site.scriptFunction(
                QStringLiteral("core_course_get_contents"),
                {FakeCourseSite::Scripted::json(QJsonObject{{"exception", "moodle_exception"},
                                                            {"errorcode", "invalidtoken"},
                                                            {"message", "Invalid token - token expired"}})});
            awaitTask(m_session->loadCourseContents(5));
            // Makes sure that the new sign-in really took place. Without it the row would test an
            // unchanged session.
            QCOMPARE(m_peers->site.tokenLogins(), logins + 1);
            // A lease can be had again, so the page has to compare with the one it took before;
            // asking whether somebody is signed in would not be enough.
            QVERIFY(m_session->captureSessionLease());
        }
        // The change is complete before the reply is let through, so the lease is tested against
        // the new state and not in the middle of a change.
        m_peers->site.releaseHeldDashboard();
        QTRY_COMPARE(toast(), message);
        QVERIFY(!state()->downloading());
        QCOMPARE(state()->progressText(), QString());
        QCOMPARE(m_builder->calls, 0);
        QVERIFY(state()->archive().isEmpty());
        QVERIFY(cachedZips().isEmpty());
    }

    // A lease that lapses during the build: nothing goes into the library
    // and no card shows; the ZIP stays unshown in the cache folder.
    void leaseChangedDuringTheBuild_data()
    {
        QTest::addColumn<bool>("otherAccount");
        QTest::newRow("logout") << false;
        QTest::newRow("another account") << true;
    }
    void leaseChangedDuringTheBuild()
    {
        QFETCH(bool, otherAccount);
        auto store = std::make_shared<FileSystemAssistantResourceLibraryStore>(*m_folders, SystemClock::instance());
        AssistantResourceLibraryController library(*m_session, store);
        awaitTask(library.initialize());
        // A plain pointer for the lambda below, which needs the session and nothing else of the
        // test object.
        AppSessionController *session = m_session.get();
        // A coroutine lambda reads its captures from the lambda object, not from its own frame.
        // Storing it in the builder keeps that object alive until the coroutine has finished.
        m_builder->afterBuild = [session, otherAccount]() -> QCoro::Task<> {
            if (otherAccount)
                co_await session->login(ShellSessionPeers::kOtherUser, ShellSessionPeers::kOtherPassword);
            else
                co_await session->logout();
        };
        open(true, AssistantCourseFileScope::all, &library);
        QTRY_VERIFY(shown("course-download-confirmation-dialog"));
        QVERIFY(answer("course-download-confirmation-dialog", true));
        QTRY_COMPARE(toast(), QStringLiteral("登录状态已变化，请重新打开课程页面。"));
        QCOMPARE(m_builder->calls, 1);
        // Asks the store directly for the first user's files. The controller follows the session,
        // which by now is signed out or belongs to the other account, so its count would say
        // nothing about the first user.
        QVERIFY(awaitTask(store->load(ShellSessionPeers::kUser)).isEmpty());
        QVERIFY(!state()->downloading());
        QVERIFY(state()->archive().isEmpty());
        QVERIFY(!shown("course-archive-card"));
        QCOMPARE(cachedZips().size(), 1);
    }

    // Every failure ends in one toast with the download over, no card, and
    // no ZIP in the cache: the plan without a usable file (both modes), the
    // builder's own message, a builder that breaks otherwise, a missing
    // cache folder, and an import that fails other than by the library's
    // refusal (its ZIP goes with the work folder).
    void failuresEndInAToast_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<bool>("automatic");
        QTest::addColumn<QString>("message");
        // Separates failures before the build from those in it or after it. The recording builder
        // counts a call before it throws, so a build that fails counts as 1.
        QTest::addColumn<int>("builds");
        const QString noFiles = QStringLiteral("当前课程没有可安全批量下载的文件。");
        const QString broken = QStringLiteral("批量下载准备失败，请稍后重试。");
        QTest::newRow("no usable file, manual") << "foreign files" << false << noFiles << 0;
        QTest::newRow("no usable file, automatic") << "foreign files" << true << noFiles << 0;
        QTest::newRow("builder's message") << "archive" << true << QStringLiteral("课程文件下载失败（HTTP 404）。") << 1;
        // An exception of another type must not show its own text: "disk full" is replaced by the
        // general message.
        QTest::newRow("builder breaks") << "builder" << false << broken << 1;
        QTest::newRow("no cache folder") << "cache folder" << true << QStringLiteral("无法访问本机文件目录。") << 0;
        QTest::newRow("import breaks") << "import" << true << broken << 1;
    }
    void failuresEndInAToast()
    {
        QFETCH(QString, failure);
        QFETCH(bool, automatic);
        QFETCH(QString, message);
        QFETCH(int, builds);
        // A failure of the library's store that is not a refusal of the file.
        FileSystemAssistantResourceLibraryStore::RandomBytes random = [](int) -> QByteArray {
            throw std::runtime_error("no entropy");
        };
        // The throwing source is in place for all rows, but only the import row gets as far as
        // using it.
        auto store = std::make_shared<FileSystemAssistantResourceLibraryStore>(*m_folders, SystemClock::instance(),
                                                                               random);
        AssistantResourceLibraryController library(*m_session, store);
        awaitTask(library.initialize());
        if (failure == u"foreign files") {
            // Three reasons for leaving a file out: another host, plain http, and a page of the
            // site that is no file address. With all three refused the plan is empty.
            const QJsonArray files{
                QJsonObject{{"filename", "a.pdf"}, {"fileurl", "https://elsewhere.zuvi.test/pluginfile.php/9/a.pdf"}},
                QJsonObject{{"filename", "b.pdf"}, {"fileurl", "http://quorel.zuvi.test/pluginfile.php/9/b.pdf"}},
                QJsonObject{{"filename", "c"}, {"fileurl", ShellSessionPeers::kSite + "/mod/resource/view.php?id=3"}}};
            m_contents = QJsonArray{QJsonObject{
                {"id", 10}, {"section", 1}, {"name", "第一周"},
                {"modules", QJsonArray{QJsonObject{{"id", 11}, {"name", "讲义"}, {"modname", "resource"},
                                                   {"contents", files}}}}}};
        } else if (failure == u"archive") {
            m_builder->failure = std::make_exception_ptr(
                CourseArchiveException(QStringLiteral("课程文件下载失败（HTTP 404）。")));
        } else if (failure == u"builder") {
            m_builder->failure = std::make_exception_ptr(std::runtime_error("disk full"));
        } else if (failure == u"cache folder") {
            // A file where the private temporary folder should be.
            QDir(m_folders->privateTemporary()).removeRecursively();
            // Opening the file creates it, and it stays after the handle closes. The folder can
            // then neither be used nor created, since its name is taken.
            QFile blocker(m_folders->privateTemporary());
            QVERIFY(blocker.open(QIODevice::WriteOnly));
        }
        open(automatic, AssistantCourseFileScope::all, &library);
        QTRY_VERIFY(!state()->loading());
        if (!automatic)
            state()->startBatchDownload();
        // An empty plan ends in the toast without a dialog. In the other rows manual mode has the
        // selection dialog to answer before the confirmation that both modes share.
        if (failure != u"foreign files") {
            if (!automatic) {
                QTRY_VERIFY(shown("course-file-selection-dialog"));
                QVERIFY(answer("course-file-selection-dialog", true));
            }
            QTRY_VERIFY(shown("course-download-confirmation-dialog"));
            QVERIFY(answer("course-download-confirmation-dialog", true));
        }
        QTRY_COMPARE(toast(), message);
        QVERIFY(!shown("course-file-selection-dialog"));
        QVERIFY(!shown("course-download-confirmation-dialog"));
        // Also shows that a failed download is not tried again by itself.
        QCOMPARE(m_builder->calls, builds);
        QVERIFY(!state()->downloading());
        QCOMPARE(state()->progressText(), QString());
        QVERIFY(state()->archive().isEmpty());
        QVERIFY(!shown("course-archive-card"));
        QCOMPARE(library.count(), 0);
        QVERIFY(cachedZips().isEmpty());
        // The folder has to go too. In the import row the builder had already written its ZIP
        // there.
        QVERIFY(!QDir(cacheRoot() + QStringLiteral("/course_archives/1")).exists());
    }

    // A tick past 512 MiB is refused on screen too: the box stays empty, the
    // header keeps its count and the error says why.
    void aRefusedTickStaysEmptyOnScreen()
    {
        const QString site = ShellSessionPeers::kSite;
        // The name is part of the address, so the two recordings are not taken for duplicates.
        const auto big = [&site](const QString &name) {
            return QJsonObject{{"filename", name}, {"filesize", 300 * 1048576LL},
                               {"fileurl", site + "/pluginfile.php/9/" + name}};
        };
        // Each recording is 300 MiB, so either one fits into 512 MiB but not both. The first is
        // ticked from the start and the second is not.
        m_contents = QJsonArray{QJsonObject{
            {"id", 10}, {"section", 0}, {"name", "录像"},
            {"modules", QJsonArray{QJsonObject{{"id", 11}, {"instance", 3}, {"name", "课堂录像"}, {"modname", "resource"},
                                               {"contents", QJsonArray{big("一.mp4"), big("二.mp4")}}}}}}};
        open();
        QTRY_VERIFY(!state()->loading());
        state()->startBatchDownload();
        QTRY_VERIFY(shown("course-file-selection-dialog"));
        // The rows live in the dialog's list, under the window's overlay.
        const auto box = [this](int row) -> QQuickItem * {
            QList<QQuickItem *> pending{shown("course-file-selection-dialog")};
            while (!pending.isEmpty()) {
                // Takes the last item first and so goes down one branch at a time. Null items are
                // passed over, which covers a dialog that is not on screen.
                QQuickItem *item = pending.takeLast();
                if (item && item->objectName() == QStringLiteral("selectionCheck%1").arg(row) && item->isVisible())
                    return item;
                if (item)
                    pending.append(item->childItems());
            }
            return nullptr;
        };
        // The rows of the list can appear later than the dialog, so the second box has to be
        // waited for before it is read or clicked.
        QTRY_VERIFY(box(1));
        QVERIFY(box(0)->property("checked").toBool());
        QVERIFY(!box(1)->property("checked").toBool());
        // The second click checks that the first left nothing behind. A box that had changed its
        // own state would swing back or show a tick this time.
        for (int attempt = 0; attempt < 2; ++attempt) {
            m_scene.click(box(1));
            QTRY_VERIFY(shown("selectionError"));
            QCOMPARE(shown("selectionError")->property("text").toString(), QStringLiteral("已知文件总大小不能超过 512 MB。"));
            QCOMPARE(shown("selectionHeader")->property("text").toString(), QStringLiteral("已选 1/100 个 · 300.0 MB"));
            // Gives a late change of the box time to show before it is read.
            QTest::qWait(50);
            QVERIFY(!box(1)->property("checked").toBool());
        }
        QVERIFY(!m_scene.screenshot(QStringLiteral("course_file_selection_refused.png")).isEmpty());
        // Unticking the first makes room: the second can be ticked.
        m_scene.click(box(0));
        QTRY_VERIFY(!box(0)->property("checked").toBool());
        m_scene.click(box(1));
        QTRY_VERIFY(box(1)->property("checked").toBool());
        // A tick that is accepted also removes the error shown for the refused ones.
        QVERIFY(!shown("selectionError"));
        QVERIFY(answer("course-file-selection-dialog", false));
    }

    void darkAndNarrowScreens()
    {
        // Half as high again as a narrow phone column would be wrong to assume here; the width is
        // simply 600 instead of the usual 1000, together with the dark theme.
        open(false, AssistantCourseFileScope::all, nullptr, QStringLiteral("dark"), 600);
        QTRY_VERIFY(!state()->loading());
        QVERIFY(!m_scene.screenshot(QStringLiteral("course_detail_page_dark_narrow.png")).isEmpty());
        state()->startBatchDownload();
        QTRY_VERIFY(shown("course-file-selection-dialog"));
        // Lets the dialog settle before the picture is taken, so the screenshot does not catch it
        // while it is opening.
        QTest::qWait(400);
        QVERIFY(!m_scene.screenshot(QStringLiteral("course_file_selection_dark_narrow.png")).isEmpty());
        QVERIFY(answer("course-file-selection-dialog", true));
        QTRY_VERIFY(shown("course-download-confirmation-dialog"));
        QTest::qWait(400);
        QVERIFY(!m_scene.screenshot(QStringLiteral("course_download_confirmation_dark_narrow.png")).isEmpty());
        QVERIFY(answer("course-download-confirmation-dialog", false));
    }

    void noLeaseNoDownload()
    {
        open();
        QTRY_VERIFY(!state()->loading());
        state()->startBatchDownload();
        QTRY_VERIFY(shown("course-file-selection-dialog"));
        // The logout happens while the selection dialog is open. Both dialogs still work
        // afterwards, because the lease is taken after the confirmation and not when the download
        // is started.
        awaitTask(m_session->logout());
        QVERIFY(answer("course-file-selection-dialog", true));
        QTRY_VERIFY(shown("course-download-confirmation-dialog"));
        QVERIFY(answer("course-download-confirmation-dialog", true));
        QTRY_COMPARE(toast(), QStringLiteral("登录状态已失效，请重新登录后下载。"));
        // Without a lease the download ends before a build, so no cookie is handed over.
        QCOMPARE(m_builder->calls, 0);
    }

    void closingThePageDisposesTheBuilder()
    {
        open(true);
        QTRY_VERIFY(shown("course-download-confirmation-dialog"));
        QVERIFY(answer("course-download-confirmation-dialog", true));
        // Waits until the page has really asked for a build, so that there is a builder in use
        // when the page is closed.
        QTRY_VERIFY(m_builder->calls == 1);
        navigator()->popPage();
        // The page state has gone by now. The flag can still be read because the test shares
        // ownership of the builder.
        QTRY_VERIFY(m_builder->disposed);
    }
};

// Needs the full main with a GUI application, unlike a test of a service, because it opens Qt
// Quick windows and sends them key and mouse events.
QTEST_MAIN(TstCourseDetailPage)
#include "tst_course_detail_page.moc"
