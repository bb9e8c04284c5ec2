// Answers the embedded browser turns into downloads (a folder's archive from
// the course site), with the real engine under the scripts' X server. This
// test runs without the engine's sandbox switch in its environment: started
// by root, the program must switch the sandbox off itself.

#include "core/clock.h"
#include "course_site/pages/web_mirror_page.h"
#include "platform/web_engine_runtime.h"
#include "services/native_actions.h"
#include "support/async_test.h"
#include "support/fake_external_opener.h"
#include "support/fake_known_folders.h"
#include "support/qml_scene.h"
#include "support/shell_session_fixture.h"
#include "support/test_pdf.h"
#include "support/test_zip.h"
#include "support/web_engine_test.h"
#include "widgets/native_mirror_webview.h"
#include "widgets/zuvi_notice.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <unistd.h>

// These plugins are linked statically. Naming them here keeps them in the program and registers
// their types; otherwise the imports in the scenes below would find no module.
Q_IMPORT_QML_PLUGIN(Velmira_WebPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_AppServicesPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_ShellCorePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_AssistantScopesPlugin)

using namespace velmira;
using namespace velmira::test;

namespace {

const QString kSite = QStringLiteral("https://quorel.zuvi.test");
// The blank, the Chinese characters and the full-width brackets must all survive into the name of
// the saved file.
const QString kArchiveName = QStringLiteral("第三章 课件（2024）.zip");

// Gives an empty text while no toast is up, so callers can poll it from the start of a download.
QString toastText(QQuickItem *context)
{
    QQuickItem *card = ZuviToast::instance()->currentCard(context);
    return card ? card->property("message").toString() : QString();
}

// A file that cannot be opened reads as empty, so a comparison with the expected bytes fails
// without a crash.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Kept outside recordWarning because a Qt message handler is a plain function and cannot capture
// anything.
QStringList warnings;
void recordWarning(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtWarningMsg)
        warnings.append(message);
}

} // namespace

class TestWebDownloads : public QObject {
    Q_OBJECT

    std::unique_ptr<ShellSessionPeers> m_peers;
    // Declared after m_peers, so it is destroyed before the peers it was made from.
    std::unique_ptr<AppSessionController> m_session;
    QByteArray m_zip;
    QTemporaryDir m_root;
    // One downloads folder serves the whole run, so files of earlier tests are still there; each
    // test looks for names of its own.
    std::unique_ptr<FakeKnownFolders> m_folders;

    // The page the folder page's fallback pushes: the site's download page
    // for the folder in the course-site viewer.
    QmlScene fallbackPage(const QString &url)
    {
        // The address is pasted between single quotes in the QML text and must contain none. dark
        // is a window property so that a test can change the theme of a live page.
        return makeQmlScene("import QtQuick\nimport Velmira.Web\nimport Velmira.Theme\n"
                            "Window { width: 1000; height: 700; property var session; property bool dark: false\n"
                            "  ZuviTheme.theme: dark ? AppTheme.dark : AppTheme.light\n"
                            "  WebMirrorPage { objectName: 'page'; anchors.fill: parent; sessionController: session;"
                            "    title: '下载文件夹'; showFileActions: true; url: '" + url.toUtf8() + "' } }",
                            {{"session", QVariant::fromValue(static_cast<QObject *>(m_session.get()))}});
    }

    // Valid once initTestCase has made m_folders.
    QString downloads() const { return *m_folders->downloads(); }

private slots:
    void initTestCase()
    {
        m_peers = std::make_unique<ShellSessionPeers>();
        // The pages are https addresses served by a fake web, so the engine is given that web's
        // authority to trust.
        QVERIFY(trustInWebEngineHome(m_peers->web.authority()));
        // Kept as a member because two addresses serve these bytes and the saved files are
        // compared with them.
        m_zip = zipOf({{QStringLiteral("讲义.pdf"), "%PDF-1.4 one"}, {QStringLiteral("习题.txt"), "two"}});
        m_peers->site.addFolderArchive(42, kArchiveName, m_zip);
        // A body a script sends as a ZIP without naming it.
        m_peers->web.on(kSite + "/local/export.php", FakeWeb::reply(200, {{"Content-Type", "application/zip"}}, m_zip));
        // A name that is a device once Windows drops the blanks a cut to
        // length leaves at its end.
        m_peers->web.on(kSite + "/local/device.php",
                        FakeWeb::reply(200,
                                       {{"Content-Type", "application/octet-stream"},
                                        {"Content-Disposition", "attachment; filename*=UTF-8''CON"
                                                                    + QByteArray(250, ' ').replace(" ", "%20") + "x"}},
                                       "device"));
        // Downloads are pointed at the temporary folder before any page exists. The setting holds
        // for the process and takes a raw pointer, while m_folders stays the owner.
        m_folders = std::make_unique<FakeKnownFolders>(m_root.path());
        NativeMirrorWebViewCore::setDownloadFoldersForThisProcess(m_folders.get());
        m_session = m_peers->makeSession();
        awaitTask(m_session->login(ShellSessionPeers::kUser, ShellSessionPeers::kPassword));
        QVERIFY(m_session->isLoggedIn());
    }

    // Cleared while m_folders still exists, so that the process-wide pointer does not outlive it.
    void cleanupTestCase() { NativeMirrorWebViewCore::setDownloadFoldersForThisProcess(nullptr); }

    // First: the engine starts with the first page of the process.
    void rootRunsTheEngineWithoutItsSandbox()
    {
        // The test means nothing if the switch is already set from outside.
        QVERIFY(!qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"));
        // The handler is installed just around load(), so the list holds the warnings of the
        // engine's start; the previous handler is put back right after.
        warnings.clear();
        const QtMessageHandler previous = qInstallMessageHandler(recordWarning);
        WebEngineRuntime::load();
        qInstallMessageHandler(previous);
        // Both cases are checked: root gets the variable and one warning, another user gets
        // neither.
        const bool root = ::geteuid() == 0;
        QCOMPARE(qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"), root);
        QCOMPARE(warnings.filter(QStringLiteral("without its sandbox")).size(), root ? 1 : 0);
        // A page shows (as root, Chromium would have ended the process).
        QmlScene scene = makeQmlScene("import QtQuick\nimport Velmira.Web\n"
                                      "Window { width: 600; height: 400; property var snapshot\n"
                                      "  NativeMirrorWebView { objectName: 'view'; anchors.fill: parent;"
                                      "    initialUrl: 'data:text/html,<h1>ok</h1>'; session: snapshot } }",
                                      {{"snapshot", QVariant::fromValue(WebSessionSnapshot::create(kSite, {}))}});
        QVERIFY(scene);
        QObject *core = scene.item("view")->property("core").value<QObject *>();
        QTRY_VERIFY_WITH_TIMEOUT(core->property("browserReady").toBool() && !core->property("loading").toBool(), 15000);
        QVERIFY(!core->property("showError").toBool());
    }

    void folderArchiveIsSavedUnderItsDispositionName()
    {
        const QString url = kSite + "/mod/folder/download_folder.php?id=42";
        QmlScene scene = fallbackPage(url);
        QVERIFY(scene);
        QQuickItem *page = scene.item("page");
        // Either text will do, since a quick download may have replaced the progress toast before
        // the first poll.
        QTRY_VERIFY_WITH_TIMEOUT(toastText(page) == QStringLiteral("正在准备下载，请稍候…")
                                     || toastText(page).startsWith(QStringLiteral("下载完成")),
                                 15000);
        QTRY_COMPARE_WITH_TIMEOUT(toastText(page), QStringLiteral("下载完成：") + kArchiveName, 15000);
        QCOMPARE(readFile(QDir(downloads()).filePath(kArchiveName)), m_zip);
        // The last part of the address must not become the file name when the response names one.
        QVERIFY(!QFile::exists(QDir(downloads()).filePath(QStringLiteral("download_folder.php"))));
        // The request carried the handed-over course-site session.
        const QList<RecordedRequest> asked = m_peers->web.requestsTo(kSite + "/mod/folder/download_folder.php");
        QVERIFY(!asked.isEmpty());
        QVERIFY(asked.last().header("cookie").contains("MoodleSession="));
        // The toast hides none of the app bar's buttons.
        QQuickItem *card = ZuviToast::instance()->currentCard(page);
        QVERIFY(card);
        // The card is measured once it has fully faded in.
        QTRY_COMPARE(card->opacity(), 1.0);
        // Both rectangles are mapped to the scene, so items with different parents can be
        // compared.
        const QRectF toast = card->mapRectToScene(QRectF(0, 0, card->width(), card->height()));
        for (const char *button : {"webMirrorBack", "webMirrorDownload", "webMirrorShare", "webMirrorRefresh"}) {
            QQuickItem *control = scene.visibleItem(QString::fromLatin1(button));
            QVERIFY2(control, button);
            QVERIFY2(!toast.intersects(control->mapRectToScene(QRectF(0, 0, control->width(), control->height()))), button);
        }
        QVERIFY(!scene.screenshot(QStringLiteral("web_download_folder.png")).isEmpty());
        scene.window->setProperty("dark", true);
        QVERIFY(!scene.screenshot(QStringLiteral("web_download_folder_dark.png")).isEmpty());

        // The page's own download button names the file the same way.
        auto *state = scene.window->findChild<WebMirrorPageState *>();
        QVERIFY(state);
        FakeExternalOpener opener;
        NativeActions actions(opener, *m_folders, SystemClock::instance());
        // actions is destroyed before the scene, which was declared earlier, so the page must be
        // given a null pointer again at the end of the test.
        state->setNativeActions(&actions);
        state->download();
        // The first download still holds the plain name. The second gets (2) before the extension
        // instead of overwriting it.
        const QString copy = QStringLiteral("第三章 课件（2024） (2).zip");
        QTRY_COMPARE_WITH_TIMEOUT(toastText(page), QStringLiteral("下载完成：") + copy, 15000);
        QCOMPARE(readFile(QDir(downloads()).filePath(copy)), m_zip);
        state->setNativeActions(nullptr);
    }

    // A course file that is a PDF shows in the page that opened it; it is
    // neither saved behind the user's back nor left as a blank page.
    void aPdfShowsInItsPage()
    {
        m_peers->web.on(kSite + "/pluginfile.php/9/answers.pdf",
                        FakeWeb::reply(200, {{"Content-Type", "application/pdf"}},
                                       makeTestPdf({QStringLiteral("第一题答案")}, QStringLiteral("习题答案"))));
        QmlScene scene = makeQmlScene(
            "import QtQuick\nimport Velmira.Web\nimport Velmira.Theme\n"
            "Window { width: 1000; height: 700; property var session\n"
            "  ZuviTheme.theme: AppTheme.light\n"
            "  WebMirrorPage { objectName: 'page'; anchors.fill: parent; sessionController: session;"
            "    title: '习题答案.pdf'; showFileActions: true; url: '" + (kSite + "/pluginfile.php/9/answers.pdf").toUtf8() + "' } }",
            {{"session", QVariant::fromValue(static_cast<QObject *>(m_session.get()))}});
        QVERIFY(scene);
        QQuickItem *browser = nullptr;
        // The assignment sits inside the polled expression, so browser points at the item found
        // when the wait succeeds.
        QTRY_VERIFY_WITH_TIMEOUT((browser = scene.visibleItem(QStringLiteral("mirrorBrowser"))) != nullptr, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(!browser->property("loading").toBool(), 15000);
        // The engine's document viewer has it (it names the page after the
        // document), and nothing went to the downloads folder.
        QTRY_COMPARE_WITH_TIMEOUT(browser->property("title").toString(), QStringLiteral("习题答案"), 15000);
        // A save that should not happen gives no signal to wait for, so it is given a second to
        // show up before the folder is checked.
        QTest::qWait(1000);
        QVERIFY(!scene.screenshot(QStringLiteral("web_pdf_page.png")).isEmpty());
        QVERIFY(QDir(downloads()).entryList({QStringLiteral("*.pdf")}, QDir::Files).isEmpty());
    }

    // The name sent is CON, 250 blanks and an x. The cut to length drops the x, and without the
    // trailing blanks the device name CON would remain, so the file is saved as _CON.
    void aNameCutToLengthIsStillSafe()
    {
        QmlScene scene = fallbackPage(kSite + "/local/device.php");
        QVERIFY(scene);
        QTRY_COMPARE_WITH_TIMEOUT(toastText(scene.item("page")), QStringLiteral("下载完成：_CON"), 15000);
        QCOMPARE(readFile(QDir(downloads()).filePath(QStringLiteral("_CON"))), QByteArray("device"));
    }

    // The response carries a type but no name. The name therefore comes from the address,
    // export.php, with the extension replaced by the one for application/zip.
    void scriptNamedArchiveKeepsItsOwnType()
    {
        QmlScene scene = fallbackPage(kSite + "/local/export.php");
        QVERIFY(scene);
        QTRY_COMPARE_WITH_TIMEOUT(toastText(scene.item("page")), QStringLiteral("下载完成：export.zip"), 15000);
        QCOMPARE(readFile(QDir(downloads()).filePath(QStringLiteral("export.zip"))), m_zip);
        QVERIFY(!QFile::exists(QDir(downloads()).filePath(QStringLiteral("export.php"))));
    }
};

int main(int argc, char **argv)
{
    return velmira::test::runWebEngineTest<TestWebDownloads>(argc, argv);
}

#include "tst_web_downloads.moc"
