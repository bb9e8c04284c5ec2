// moc cannot parse the coroutine headers; it needs none of their types.
#ifndef Q_MOC_RUN
#include "support/async_test.h"
#include "support/web_engine_test.h"
#include "support/fake_known_folders.h"
#include "support/fake_native_channel.h"
#include "support/qml_scene.h"
#include "support/shell_session_fixture.h"
#include "support/test_pdf.h"
#endif
#include "models/web_session_snapshot.h"
#include "course_site/pages/folder_detail_page.h"
#include "course_site/pages/web_mirror_page.h"
#include "course_site/pages/course_page_routes.h"
#include "widgets/native_mirror_webview.h"
#include "widgets/root_navigator.h"
#include "widgets/zuvi_notice.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QtQml/qqmlextensionplugin.h>
#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

// Statically linked QML plugins have to be named in the program, or the linker leaves them out and
// the imports in the scene and its pages fail at run time.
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
using velmira::test::FakeNativeChannel;
using velmira::test::FakeWeb;
using velmira::test::makeQmlScene;
using velmira::test::QmlScene;
using velmira::test::ShellSessionPeers;
namespace folder = velmira::folder_detail;

namespace {

// The navigator starts on an empty item, so the folder page is always pushed on top of something
// and can be left again. The object name is what navigator() looks it up by.
const char *const kScene = R"QML(
import QtQuick
import Velmira.Theme
import Velmira.ShellCore

Window {
    property string themeName: "light"
    width: 1000
    height: 800
    ZuviTheme.theme: themeName === "dark" ? AppTheme.dark : AppTheme.light
    RootNavigator {
        objectName: "navigator"
        anchors.fill: parent
        initialPage: Component { Item {} }
    }
}
)QML";

// Size is in bytes and the time in seconds since 1970. A field left at its default stands for a
// value the site did not send.
CourseModuleContent file(const QString &name, qint64 sortOrder = 0, qint64 size = 0, const QString &mime = {},
                         qint64 modified = 0, const QString &url = {})
{
    CourseModuleContent c;
    c.fileName = name;
    c.sortOrder = sortOrder;
    c.fileSize = size;
    c.mimeType = mime;
    c.timeModified = modified;
    c.fileUrl = url;
    return c;
}

// A folder as a course page would hand it over, with description and files already known. Passing
// an empty description makes the page fetch the contents from the site instead.
CourseModule folderModule(const QString &description = QStringLiteral("<p>本周课件</p>"))
{
    CourseModule m;
    // The id and the instance id differ on purpose: download addresses must carry 22, and a mix-up
    // would show as 9.
    m.id = 22;
    m.instanceId = 9;
    m.name = QStringLiteral("课件");
    m.moduleName = QStringLiteral("folder");
    m.url = ShellSessionPeers::kSite + QStringLiteral("/mod/folder/view.php?id=22");
    m.description = description;
    // The files are out of order, two share the sort order 1, and one has a blank name, which
    // gives normalisedOrder() something to sort and drop.
    m.contents = {file(QStringLiteral("B.pdf"), 1, 1536, QStringLiteral("application/pdf"), 1'767'225'600,
                       QStringLiteral("/webservice/pluginfile.php/3/mod_folder/content/0/B.pdf?token=t&forcedownload=1")),
                  file(QStringLiteral("a.pdf"), 1), file(QStringLiteral("  ")), file(QStringLiteral("first.zip"), 0)};
    return m;
}

} // namespace

// Each test gets a fresh fake site, channel and signed-in session from init(), then calls open()
// to build the scene and push the folder page. From there it acts through the page's state object
// or by clicks and keys, and compares what the site, the channel and the navigator saw.
class TstFolderDetailPage : public QObject {
    Q_OBJECT

    std::unique_ptr<ShellSessionPeers> m_peers;
    std::unique_ptr<AppSessionController> m_session;
    std::shared_ptr<FakeNativeChannel> m_channel;
    QmlScene m_scene;
    // The answer to core_course_get_contents. It is read when a call arrives, so a test may change
    // it after init() and the next load sees the change.
    QJsonArray m_contents;
    // While set, the contents call is answered with a Moodle error instead of m_contents.
    bool m_refuse = false;

    RootNavigator *navigator() const { return qobject_cast<RootNavigator *>(m_scene.item("navigator")); }
    QQuickItem *shown(const QString &name) const { return m_scene.visibleItem(name); }
    // Reads the state of whichever page is on top. Once a web page has been pushed this is no
    // longer the folder's state, so tests go back before they ask for it again.
    FolderDetailPageState *state() const
    {
        QQuickItem *page = navigator()->currentPage();
        return page ? page->property("pageState").value<FolderDetailPageState *>() : nullptr;
    }
    // Gives an empty string when no toast is up, so tests can poll it until the expected text
    // appears.
    QString toast() const
    {
        QQuickItem *card = ZuviToast::instance()->currentCard(navigator());
        return card ? card->property("message").toString() : QString();
    }
    // Counts since init() built the site, not since the last open().
    int contentCalls() const { return int(m_peers->site.restCallsOf(QStringLiteral("core_course_get_contents")).size()); }
    void open(const CourseModule &module, const QString &theme = QStringLiteral("light"))
    {
        m_scene = makeQmlScene(kScene, {{QStringLiteral("themeName"), theme}});
        QVERIFY(m_scene);
        QTRY_VERIFY(navigator());
        CourseSummary course;
        course.id = 5;
        course.fullName = QStringLiteral("高等数学 A");
        // The page gets a plain pointer to the session, so the session has to outlive the scene.
        QVERIFY(course_page_routes::pushFolderDetail(*navigator(), {m_session.get(), course, module}));
        QTRY_VERIFY(state());
        // Replaces the page's platform channel before a test can start a download.
        state()->setChannel(m_channel);
    }

private Q_SLOTS:
    // The rendering choice has to be made before the first window is created.
    void initTestCase() { velmira::test::useSoftwareRendering(); }

    void init()
    {
        m_peers = std::make_unique<ShellSessionPeers>();
        m_channel = std::make_shared<FakeNativeChannel>(QStringLiteral("quorel/native_actions"));
        // The site's version of folder 22 differs from folderModule(): another description and a
        // single file. A test can thus tell loaded contents from those the page was opened with.
        m_contents = QJsonArray{QJsonObject{
            {"id", 1}, {"name", "第一周"},
            {"modules", QJsonArray{QJsonObject{{"id", 22}, {"instance", 9}, {"name", "课件"}, {"modname", "folder"},
                                               {"description", "<p>更新后的说明</p>"},
                                               {"contents", QJsonArray{QJsonObject{{"filename", "新讲义.pdf"},
                                                                                   {"fileurl", "/x.pdf"}}}}}}}}};
        m_peers->site.onFunction("core_course_get_contents",
                                 [this](const FakeCourseSite::RestCall &, const FakeCourseSite::User &) {
                                     // Moodle reports a failure as an ordinary JSON answer with an
                                     // exception key, so the refusal is a return value here and
                                     // not a transport error.
                                     if (m_refuse)
                                         return QJsonValue(QJsonObject{{"exception", "moodle_exception"},
                                                                       {"errorcode", "invalidrecord"},
                                                                       {"message", "找不到数据记录"}});
                                     return QJsonValue(m_contents);
                                 });
        m_session = m_peers->makeSession();
        awaitTask(m_session->login(ShellSessionPeers::kUser, ShellSessionPeers::kPassword));
        // Waits for the session to settle so that calls made by signing in do not run into the
        // test.
        QTRY_VERIFY(!m_session->isBusy());
    }
    void cleanup()
    {
        // Taken down in the reverse order of use: the scene holds a pointer to the session, and
        // the session talks to the peers.
        m_scene = {};
        m_session.reset();
        m_peers.reset();
    }

    // Teacher-written HTML beside the site's cookie session: the site's
    // image shows, nothing reaches another host and no script runs.
    void descriptionIsSandboxed()
    {
        // The engine has to accept the fake web's authority before open() makes it load anything
        // over https.
        QVERIFY(velmira::test::trustInWebEngineHome(m_peers->web.authority()));

        const QString site = ShellSessionPeers::kSite;
        const QString other = QStringLiteral("https://other.zuvi.test");
        QByteArray png;
        {
            // A real, decodable PNG, so that the image replies are what their content type says.
            QImage image(4, 4, QImage::Format_RGB32);
            image.fill(Qt::red);
            QBuffer buffer(&png);
            buffer.open(QIODevice::WriteOnly);
            image.save(&buffer, "PNG");
        }
        m_peers->web.on(site + QStringLiteral("/pluginfile.php/9/mod_folder/intro/pic.png"),
                        FakeWeb::reply(200, {{"Content-Type", "image/png"}}, png));
        // The other host gets working answers too. A request that slipped through would then
        // succeed and be recorded, so an empty record means it was never sent.
        m_peers->web.on(other + QStringLiteral("/x.png"), FakeWeb::reply(200, {{"Content-Type", "image/png"}}, png));
        m_peers->web.on(other + QStringLiteral("/beacon"), FakeWeb::reply(200, {}, "ok"));
        // The script sets the title before it fetches, so a script that ran is noticed even if
        // only its request was blocked.
        const QString description = QStringLiteral(
            "<p>说明</p><img src=\"%1/pluginfile.php/9/mod_folder/intro/pic.png\">"
            "<img src=\"%2/x.png\"><script>document.title='ran';fetch('%2/beacon');</script>")
                                        .arg(site, other);
        open(folderModule(description));
        // The site's image being asked for proves that the description was rendered. Without this
        // the checks that nothing else happened would also pass on a blank panel.
        QTRY_VERIFY_WITH_TIMEOUT(!m_peers->web.requestsTo(site + QStringLiteral("/pluginfile.php/9/mod_folder/intro/pic.png"))
                                      .isEmpty(),
                                  20000);
        auto *panel = m_scene.window->findChild<MirrorWebViewPanelState *>();
        QVERIFY(panel);
        // Scripts can only be evaluated for the test once the controller has its view.
        QTRY_VERIFY_WITH_TIMEOUT(panel->controller()->isAttached(), 15000);
        // No signal tells that something did not happen, so late scripts and requests get a fixed
        // time to show up.
        QTest::qWait(1500);
        QVERIFY(awaitTask(panel->controller()->evaluateJavascript(QStringLiteral("document.title"))).toString()
                != QStringLiteral("ran"));
        // Looks at each recorded request, so the image, the fetch and anything else aimed at the
        // other host are all caught.
        for (const auto &request : m_peers->web.requests())
            QVERIFY2(request.url.host() != u"other.zuvi.test", qPrintable(request.url.toString()));
        m_scene.screenshot(QStringLiteral("folder_detail_description.png"));
    }

    // A file of the folder, tapped, shows in the page it opens. Its link is
    // the course site's own (the web-service form with the token and
    // forcedownload=1), whose browser form the site answers as a download:
    // that would be handed to the engine's downloads and leave the page blank.
    void aFileShowsInThePageItOpens()
    {
        QVERIFY(velmira::test::trustInWebEngineHome(m_peers->web.authority()));
        // Downloads are pointed at a temporary folder, so a file saved by mistake can be found and
        // does not reach the user's own folder.
        QTemporaryDir root;
        velmira::test::FakeKnownFolders folders(root.path());
        NativeMirrorWebViewCore::setDownloadFoldersForThisProcess(&folders);
        // The folder setting is process-wide and holds a plain pointer. The guard also clears it
        // when a failed check returns early, and as it is declared after the folders it runs
        // before they are destroyed.
        const auto restore = qScopeGuard([] { NativeMirrorWebViewCore::setDownloadFoldersForThisProcess(nullptr); });
        // The document's own title, 习题答案, has no extension, unlike the file name. That difference
        // lets the check below tell the viewer's title from the page's.
        m_peers->site.addPluginFile(QStringLiteral("/9/mod_folder/content/0/习题答案.pdf"), "application/pdf",
                                    velmira::test::makeTestPdf({QStringLiteral("第一题答案")}, QStringLiteral("习题答案")));
        CourseModule module = folderModule();
        // The percent-encoded part of the link is the UTF-8 form of 习题答案.pdf, the same file as
        // registered above.
        module.contents = {file(QStringLiteral("习题答案.pdf"), 0, 0, QStringLiteral("application/pdf"), 0,
                                ShellSessionPeers::kSite
                                    + QStringLiteral("/webservice/pluginfile.php/9/mod_folder/content/0/"
                                                     "%E4%B9%A0%E9%A2%98%E7%AD%94%E6%A1%88.pdf?token=tok-1&forcedownload=1"))};
        open(module);
        QQuickItem *tile = nullptr;
        QTRY_VERIFY((tile = shown(QStringLiteral("file_0"))) != nullptr);
        m_scene.click(tile);
        QTRY_COMPARE(navigator()->currentPage()->objectName(), QStringLiteral("webMirrorPage"));
        QCOMPARE(navigator()->currentPage()->property("title").toString(), QStringLiteral("习题答案.pdf"));
        QQuickItem *browser = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((browser = m_scene.visibleItem(QStringLiteral("mirrorBrowser"))) != nullptr, 15000);
        // The engine's document viewer has it: it names the page after the document.
        QTRY_COMPARE_WITH_TIMEOUT(browser->property("title").toString(), QStringLiteral("习题答案"), 15000);
        // Gives a download time to start before the folder is found empty.
        QTest::qWait(1000);
        m_scene.screenshot(QStringLiteral("folder_file_shown.png"));
        QVERIFY(QDir(*folders.downloads()).entryList(QDir::Files | QDir::NoDotAndDotDot).isEmpty());
        // The download button still asks the site for the download.
        QCOMPARE(web_mirror::downloadUrl(navigator()->currentPage()->property("url").toString()),
                 ShellSessionPeers::kSite
                     + QStringLiteral("/pluginfile.php/9/mod_folder/content/0/%E4%B9%A0%E9%A2%98%E7%AD%94%E6%A1%88.pdf"
                                      "?forcedownload=1"));
    }

    // Sort order goes first, then the name without regard to case. first.zip has 0 and leads;
    // a.pdf and B.pdf both have 1, and an order by character code would put B first. The file with
    // the blank name is dropped.
    void normalisedOrder()
    {
        const auto files = folder::normalizeFiles(folderModule().contents);
        QStringList names;
        for (const auto &f : files)
            names << f.fileName;
        QCOMPARE(names, (QStringList{"first.zip", "a.pdf", "B.pdf"}));
    }

    // Either the extension or the MIME type can settle the icon. An upper-case JPG needs no type,
    // and "bundle" is an archive by its type alone.
    void icons_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("mime");
        QTest::addColumn<QString>("icon");
        QTest::newRow("JPG") << "photo.JPG" << "" << "image";
        QTest::newRow("image type") << "x" << "image/svg+xml" << "image";
        QTest::newRow("pdf") << "a.pdf" << "" << "document";
        QTest::newRow("pptx") << "s.pptx" << "" << "presentation";
        // The Word type decides here, although the name ends in txt.
        QTest::newRow("word type") << "notes.txt" << "application/vnd.ms-word" << "document";
        QTest::newRow("xlsx") << "t.xlsx" << "" << "spreadsheet";
        QTest::newRow("zip type") << "bundle" << "application/zip" << "archive";
        QTest::newRow("other") << "readme.md" << "text/markdown" << "file";
    }
    void icons()
    {
        QFETCH(QString, name);
        QFETCH(QString, mime);
        QFETCH(QString, icon);
        QCOMPARE(folder::fileIcon(file(name, 0, 0, mime)), icon);
    }

    // A file's address passes through two steps: previewUrl() turns the web-service link into the
    // browser form, and web_mirror::viewUrl() then drops the download flag for display.
    void urlsAndNames()
    {
        const QString base = ShellSessionPeers::kSite;
        // Blanks are trimmed, the relative link is put on the site, /webservice goes, and so does
        // the token, which must not end up in a page address. forcedownload stays for the download
        // button.
        QCOMPARE(folder::previewUrl(QStringLiteral(" /webservice/pluginfile.php/3/f/B.pdf?token=t&forcedownload=1 "), base),
                 base + QStringLiteral("/pluginfile.php/3/f/B.pdf?forcedownload=1"));
        QCOMPARE(folder::previewUrl(QStringLiteral("/webservice/pluginfile.php/3/f/B.pdf?token=t#p2"), base),
                 base + QStringLiteral("/pluginfile.php/3/f/B.pdf#p2"));
        QCOMPARE(folder::previewUrl(QStringLiteral("  "), base), QString());
        // The page shows a file as the site serves it to be seen.
        QCOMPARE(web_mirror::viewUrl(base + QStringLiteral("/pluginfile.php/3/f/B.pdf?forcedownload=1")),
                 base + QStringLiteral("/pluginfile.php/3/f/B.pdf"));
        // Only the download flag is removed; other parameters and the fragment keep their place.
        QCOMPARE(web_mirror::viewUrl(base + QStringLiteral("/pluginfile.php/3/f/B.pdf?x=1&forcedownload=1#p2")),
                 base + QStringLiteral("/pluginfile.php/3/f/B.pdf?x=1#p2"));
        // The flag is only taken off pluginfile.php addresses, so other pages keep their query as
        // it is.
        QCOMPARE(web_mirror::viewUrl(base + QStringLiteral("/mod/folder/download_folder.php?id=22&forcedownload=1")),
                 base + QStringLiteral("/mod/folder/download_folder.php?id=22&forcedownload=1"));

        CourseModule m = folderModule();
        QCOMPARE(folder::downloadUrl(m, base), base + QStringLiteral("/mod/folder/download_folder.php?id=22"));
        // An id of 0 in the module's address gives no download address at all, while an address
        // without any id below falls back to the module's own id, 22.
        m.url = base + QStringLiteral("/mod/folder/view.php?id=0");
        QCOMPARE(folder::downloadUrl(m, base), QString());
        m.url = base + QStringLiteral("/mod/folder/view.php");
        QCOMPARE(folder::downloadUrl(m, base), base + QStringLiteral("/mod/folder/download_folder.php?id=22"));

        // The colon and the slash each become an underscore, since neither can stand in a Windows
        // file name, and the outer blanks go. A name with nothing left becomes "folder".
        QCOMPARE(folder::safeFileName(QStringLiteral(" Week 1: Slides/Notes ")), QStringLiteral("Week 1_ Slides_Notes"));
        QCOMPARE(folder::safeFileName(QStringLiteral("  ")), QStringLiteral("folder"));
        QCOMPARE(folder::fileMeta(file("x")), QStringLiteral("点击预览"));
        // 1536 / 1024 gives 1.5 KB. The time is midnight UTC on 1 January 2026, shown eight hours
        // ahead as 08:00. The type is trimmed, and parts that are unset, as in the line above, are
        // left out.
        QCOMPARE(folder::fileMeta(file("x", 0, 1536, " application/pdf ", 1'767'225'600)),
                 QStringLiteral("1.5 KB · 2026-01-01 08:00 · application/pdf"));
        QCOMPARE(folder::formatBytes(0), QStringLiteral("0 B"));
    }

    // A module that comes with its description and files is shown without asking the site. An
    // empty description is enough to cause one load, even though the files are there.
    void openingLoadsOnlyWhatIsMissing()
    {
        open(folderModule());
        QTRY_VERIFY(shown("summaryCard"));
        QCOMPARE(contentCalls(), 0);
        QCOMPARE(state()->files().size(), 3);
        // The description is shown from a data address, so it must be percent-decoded before its
        // policy can be searched.
        QVERIFY(state()->descriptionUrl().startsWith(QStringLiteral("data:text/html;charset=utf-8,")));
        // The description document carries the policy that keeps its scripts from running.
        QVERIFY(QUrl::fromPercentEncoding(state()->descriptionUrl().toUtf8()).contains(u"script-src")
                || QUrl::fromPercentEncoding(state()->descriptionUrl().toUtf8()).contains(u"default-src 'none'"));
        // The first page goes before the second opens. The call count carries on from 0, so
        // exactly one call belongs to the second page.
        m_scene = {};

        open(folderModule(QString()));
        QTRY_COMPARE(contentCalls(), 1);
        // The call is counted when it reaches the site, before its answer is applied, so the files
        // are read only after loading has ended.
        QTRY_VERIFY(!state()->loading());
        // The loaded list replaces the three files the module came with; the two are not merged.
        QCOMPARE(state()->files().size(), 1);
        QCOMPARE(state()->files().at(0).toMap().value("name").toString(), QStringLiteral("新讲义.pdf"));
        QCOMPARE(state()->errorMessage(), QString());
    }

    // Each openable file is a Tab stop with the ring, in the list's order.
    void filesAreReachedByTab()
    {
        QJsonArray files;
        for (const char *name : {"a.pdf", "b.pdf", "c.pdf"})
            files.append(QJsonObject{{"filename", name}, {"fileurl", QStringLiteral("/%1").arg(name)}});
        // Set before open(), because the page loads as soon as it is opened with an empty
        // description.
        m_contents = QJsonArray{QJsonObject{
            {"id", 1}, {"name", "第一周"},
            {"modules", QJsonArray{QJsonObject{{"id", 22}, {"instance", 9}, {"name", "课件"}, {"modname", "folder"},
                                               {"contents", files}}}}}};
        open(folderModule(QString()));
        QTRY_VERIFY(!state()->loading());
        QTRY_VERIFY(shown("file_2"));
        QQuickWindow *window = m_scene.window.get();
        QStringList reached;
        // Tab also stops at other controls, which are passed over. The limit of 30 presses makes
        // an unreachable file fail the comparison below instead of looping forever.
        for (int press = 0; press < 30 && reached.size() < 3; ++press) {
            QTest::keyClick(window, Qt::Key_Tab);
            QQuickItem *focus = window->activeFocusItem();
            if (!focus || !focus->objectName().startsWith(QLatin1String("file_")) || reached.contains(focus->objectName()))
                continue;
            reached.append(focus->objectName());
            // The ring is drawn on the card around the row.
            QQuickItem *ring = focus->findChild<QQuickItem *>(QStringLiteral("zuviFocusRing"));
            // The ring must be as wide as the focused row, so one left at another size fails as
            // well as a hidden one.
            QVERIFY2(ring && ring->isVisible() && ring->width() == focus->width(), qPrintable(focus->objectName()));
        }
        QCOMPARE(reached, (QStringList{"file_0", "file_1", "file_2"}));
    }

    void refreshFailuresKeepWhatWasShown()
    {
        // Opened with everything known, so the first contents call is the refused one made by
        // refresh().
        open(folderModule());
        m_refuse = true;
        state()->refresh();
        QTRY_VERIFY(!state()->loading());
        QCOMPARE(state()->errorMessage(), QStringLiteral("Folder 内容加载失败，请稍后重试。"));
        // The failed refresh shows its error beside the old files and does not clear them.
        QCOMPARE(state()->files().size(), 3);
        QTRY_VERIFY(shown("errorBox"));
        m_scene.screenshot(QStringLiteral("folder_detail_error.png"));

        // Contents without the folder: the same error.
        m_refuse = false;
        // This is a successful answer that lacks folder 22, so the error has to come from the
        // page's own search and not from the site.
        m_contents = QJsonArray{};
        state()->refresh();
        QTRY_VERIFY(!state()->loading());
        QCOMPARE(state()->errorMessage(), QStringLiteral("Folder 内容加载失败，请稍后重试。"));
    }

    // The platform may answer with the saved path or with nothing. From a path the toast takes the
    // last part and decodes it, so Week%201.zip reads Week 1.zip. Without one it can only say that
    // the download of 课件.zip has started.
    void downloadThroughThePlatform_data()
    {
        QTest::addColumn<QVariant>("answer");
        QTest::addColumn<QString>("toastText");
        QTest::newRow("saved path") << QVariant(QStringLiteral("E:\\Users\\me\\Downloads\\Week%201.zip"))
                                    << QStringLiteral("下载完成：Week 1.zip");
        QTest::newRow("started only") << QVariant() << QStringLiteral("已开始下载：课件.zip");
    }
    void downloadThroughThePlatform()
    {
        QFETCH(QVariant, answer);
        QFETCH(QString, toastText);
        open(folderModule());
        QVariantMap sent;
        // Answers downloadFile at once and keeps its arguments. The map belongs to the test and is
        // reached by pointer, so it must live as long as the channel is in use.
        struct Recording final : NativeMethodChannel {
            QVariant answer;
            QVariantMap *sent;
            QString name() const override { return QStringLiteral("quorel/native_actions"); }
            QCoro::Task<QVariant> invokeMethod(QString method, QVariantMap arguments) override
            {
                // Any other method fails the way a platform without a handler would, so an
                // unexpected call does not pass as a download.
                if (method != u"downloadFile")
                    throw NativeChannelMissingHandler(name(), method);
                *sent = arguments;
                co_return answer;
            }
        };
        auto channel = std::make_shared<Recording>();
        channel->answer = answer;
        channel->sent = &sent;
        // Takes the place of the channel set by open(), which has no answer for downloadFile.
        state()->setChannel(channel);
        QTRY_VERIFY(shown("downloadFolder"));
        state()->downloadFolder();
        // The flag is up as soon as the call returns, before the event loop runs again, so the
        // button can block a second tap at once.
        QVERIFY(state()->downloading());
        QTRY_COMPARE(toast(), toastText);
        QTRY_VERIFY(!state()->downloading());
        QCOMPARE(sent.value("url").toString(), ShellSessionPeers::kSite + QStringLiteral("/mod/folder/download_folder.php?id=22"));
        QCOMPARE(sent.value("filename").toString(), QStringLiteral("课件.zip"));
        QCOMPARE(sent.value("title").toString(), QStringLiteral("课件"));
        // Only the presence of the session cookie is checked, because its value comes from the
        // sign-in in init().
        QVERIFY(sent.value("cookieHeader").toString().contains(QStringLiteral("MoodleSession=")));
        QCOMPARE(sent.value("cookieOrigin").toString(), ShellSessionPeers::kSite);
    }

    // The session's cookies go with the download only to the session's own
    // origin; an address elsewhere, or no session, gets neither key.
    void cookiesOnlyForTheSessionsOrigin_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("withSession");
        QTest::addColumn<bool>("cookies");
        const QString path = QStringLiteral("/mod/folder/download_folder.php?id=22");
        QTest::newRow("course site") << ShellSessionPeers::kSite + path << true << true;
        QTest::newRow("other host") << QStringLiteral("https://files.zuvi.test") + path << true << false;
        // The port is part of an origin, so the same host on another port gets no cookies.
        QTest::newRow("other port") << QStringLiteral("https://quorel.zuvi.test:8443") + path << true << false;
        QTest::newRow("no session") << ShellSessionPeers::kSite + path << false << false;
    }
    void cookiesOnlyForTheSessionsOrigin()
    {
        QFETCH(QString, url);
        QFETCH(bool, withSession);
        QFETCH(bool, cookies);
        // The second cookie has a blank name and must not reach the header. The other two are
        // joined in the given order as "MoodleSession=s1; MOODLEID1_=x".
        const WebSessionSnapshotPtr session = WebSessionSnapshot::create(
            ShellSessionPeers::kSite, {WebSessionCookie{.name = QStringLiteral("MoodleSession"), .value = QStringLiteral("s1")},
                                       WebSessionCookie{.name = QStringLiteral(" "), .value = QStringLiteral("blank")},
                                       WebSessionCookie{.name = QStringLiteral("MOODLEID1_"), .value = QStringLiteral("x")}});
        // A null session is allowed and means no cookies. The title is passed on with its blanks.
        const QVariantMap sent = folder::downloadArguments(url, QStringLiteral("课件.zip"), QStringLiteral(" 课件 "),
                                                           withSession ? session.get() : nullptr);
        QCOMPARE(sent.value("url").toString(), url);
        QCOMPARE(sent.value("filename").toString(), QStringLiteral("课件.zip"));
        QCOMPARE(sent.value("title").toString(), QStringLiteral(" 课件 "));
        if (cookies) {
            QCOMPARE(sent.size(), 5);
            QCOMPARE(sent.value("cookieHeader").toString(), QStringLiteral("MoodleSession=s1; MOODLEID1_=x"));
            QCOMPARE(sent.value("cookieOrigin").toString(), ShellSessionPeers::kSite);
        } else {
            // Counting the keys shows that the cookie entries are absent and not merely empty:
            // url, filename and title are the only three.
            QCOMPARE(sent.size(), 3);
        }
    }

    // The platform can refuse with an error or have no handler at all. Both must lead to the same
    // web page and the same toast.
    void platformErrorFallsBackToTheSitePage_data()
    {
        QTest::addColumn<bool>("platformError");
        QTest::newRow("platform error") << true;
        QTest::newRow("no handler") << false;
    }
    void platformErrorFallsBackToTheSitePage()
    {
        QFETCH(bool, platformError);
        open(folderModule());
        // Without this the fake channel has no handler for downloadFile, which is the second row's
        // case.
        if (platformError)
            m_channel->fail(QStringLiteral("downloadFile"), QStringLiteral("download_failed"));
        m_scene.screenshot(QStringLiteral("folder_detail_page.png"));
        state()->downloadFolder();
        QTRY_COMPARE(navigator()->currentPage()->objectName(), QStringLiteral("webMirrorPage"));
        QCOMPARE(toast(), QStringLiteral("系统下载不可用，已切换到网页下载。"));
        QCOMPARE(navigator()->currentPage()->property("title").toString(), QStringLiteral("下载文件夹"));
        // The web page opens the download address itself and not the folder's view page, so the
        // site starts the same download there.
        QCOMPARE(navigator()->currentPage()->property("url").toString(),
                 ShellSessionPeers::kSite + QStringLiteral("/mod/folder/download_folder.php?id=22"));
        // The folder page has to be on top again before state() can read it, and its download must
        // then count as finished.
        navigator()->popPage();
        QTRY_VERIFY(!state()->downloading());
    }

    // With id=0 there is no download address. The app bar button disappears, while the large
    // button stays visible but disabled.
    void noDownloadWithoutAnId()
    {
        CourseModule m = folderModule();
        m.url = ShellSessionPeers::kSite + QStringLiteral("/mod/folder/view.php?id=0");
        open(m, QStringLiteral("dark"));
        QTRY_VERIFY(shown("downloadFolder"));
        QVERIFY(!shown("appBarDownload"));
        QVERIFY(!shown("downloadFolder")->isEnabled());
        m_scene.screenshot(QStringLiteral("folder_detail_dark.png"));
    }
};

int main(int argc, char **argv)
{
    // Qt WebEngine has to be set up before the application object exists, so the shared runner is
    // used here instead of a QTEST_MAIN macro.
    return velmira::test::runWebEngineTest<TstFolderDetailPage>(argc, argv);
}
#include "tst_folder_detail_page.moc"
