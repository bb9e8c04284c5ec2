/*
 * Checks the desktop actions of NativeActions: opening links and files through the system,
 * creating the private folder for mail attachments, and above all downloading files. The tests
 * replace the system's opener, the known folders, the clock and the web with fakes, and keep the
 * files in a temporary directory. Most of them lower m_limits or script an answer, call an action
 * through actions() or download(), and compare the resulting Outcome, which turns exceptions into
 * short strings. For downloads the folder's full listing is compared as well, so a leftover
 * placeholder or partial file makes the test fail. Limits and clock have to be set before the
 * action starts.
 */
#include "core/format_error.h"
#include "core/http_transport.h"
#include "core/platform_error.h"
#include "services/native_actions.h"
#include "support/async_test.h"
#include "support/fake_clock.h"
#include "support/fake_external_opener.h"
#include "support/fake_known_folders.h"
#include "support/fake_web.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <unistd.h>

using namespace std::chrono_literals;
using velmira::FormatError;
using velmira::HttpTransportException;
using velmira::NativeActions;
using velmira::NativeDownloadLimits;
using velmira::PlatformError;
using velmira::test::awaitTask;
using velmira::test::FakeClock;
using velmira::test::FakeExchange;
using velmira::test::FakeExternalOpener;
using velmira::test::FakeHandler;
using velmira::test::FakeHeaders;
using velmira::test::FakeKnownFolders;
using velmira::test::FakeWeb;

namespace {

// How an operation ended: "ok", "format", "platform:<code>", "transport:<kind>"
// or "other" (including an operation that did not finish in time).
struct Outcome {
    QString kind;
    // Empty on success. For a transport error it holds the detail text, otherwise the exception's
    // message.
    QString message;
    // Filled only when a task that returns a value succeeds.
    QString path;
};

// Turns thrown errors into plain values, so that one data table can list successes and failures
// alike. The order of the handlers matters: the first that matches wins, so std::exception has to
// stay last or it could swallow the more specific types.
template <typename T>
Outcome outcomeOf(QCoro::Task<T> task, int timeoutMs = 10000)
{
    try {
        // A void task has no result to store, so the two cases need separate code that is chosen
        // at compile time.
        if constexpr (std::is_void_v<T>) {
            awaitTask(std::move(task), timeoutMs);
            return {QStringLiteral("ok"), {}, {}};
        } else {
            return {QStringLiteral("ok"), {}, awaitTask(std::move(task), timeoutMs)};
        }
    } catch (const FormatError &error) {
        return {QStringLiteral("format"), error.message(), {}};
    } catch (const PlatformError &error) {
        return {QStringLiteral("platform:") + error.code(), error.message(), {}};
    } catch (const HttpTransportException &error) {
        return {QStringLiteral("transport:") + QLatin1String(velmira::toString(error.kind())), error.detail(), {}};
    } catch (const std::exception &error) {
        return {QStringLiteral("other"), QString::fromUtf8(error.what()), {}};
    }
}

// Answers with `status` and then streams bytes without end.
FakeHandler endlessAnswer(int status, FakeHeaders headers)
{
    return [=](const std::shared_ptr<FakeExchange> &exchange) {
        // Values captured by a lambda that is not mutable are const, so the extra header goes into
        // a copy.
        FakeHeaders all = headers;
        all.append(qMakePair(QByteArray("Connection"), QByteArray("close")));
        exchange->writeHead(status, all);
        // The function has to reschedule itself and therefore needs a handle on itself. It holds a
        // weak one, because a strong reference stored inside its own closure would form a cycle
        // that is never freed.
        auto pump = std::make_shared<std::function<void()>>();
        *pump = [exchange, weak = std::weak_ptr<std::function<void()>>(pump)]() {
            exchange->writeBody(QByteArray(512, 'z'));
            if (auto again = weak.lock())
                exchange->after(5ms, *again);
        };
        // The pump keeps itself alive through the exchange's timers.
        exchange->after(0ms, [pump]() { (*pump)(); });
    };
}

// Gives a body the opening bytes of a PDF, followed by a marker that tells one answer from
// another.
QByteArray pdf(const QByteArray &marker)
{
    return "%PDF-1.7 " + marker;
}

} // namespace

class TstNativeActions : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_root;
    // Points into m_root, so it is created after it and destroyed before it.
    std::unique_ptr<FakeKnownFolders> m_folders;
    std::unique_ptr<FakeWeb> m_web;
    // Records the URLs handed to the system. Its `answer` and `failure` decide how the system
    // reacts.
    FakeExternalOpener m_opener;
    // Not renewed in init(), so a test whose result depends on the time has to set it itself.
    FakeClock m_clock;
    // Back to the defaults before each test. A test that needs tighter limits changes them before
    // it calls actions().
    NativeDownloadLimits m_limits;

    // Builds a new object from the current fakes and limits. In outcomeOf(actions().x()) the
    // temporary lives until the whole expression ends, and so until the task is done. A task that
    // is kept in a variable needs a named NativeActions that outlives it, as
    // bodyGoesIntoAPartFileBesideItsPlaceholder() shows.
    NativeActions actions() { return NativeActions(m_opener, *m_folders, m_clock, m_limits); }

    // Dereferences the fake's answer, so it may be used only while the Downloads folder is
    // available, and not after setDownloadsAvailable(false).
    QString downloads() const { return *m_folders->downloads(); }

    // Every entry of the Downloads folder, hidden ones included.
    QStringList downloadedNames() const
    {
        // Sorted by name, so that lists compare directly. A folder that does not exist yet gives
        // an empty list, which lets the failure tests expect QStringList() without creating it
        // first. Subfolders are not listed.
        return QDir(downloads()).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                           QDir::Name);
    }

    // Puts the arguments that vary first; downloadFile() itself takes cookie and origin before the
    // name. A task that overruns timeoutMs shows up as the kind "other", which matches none of the
    // expected results.
    Outcome download(const QString &url, const QString &name, const QString &cookie = {},
                     const QString &origin = {}, int timeoutMs = 10000)
    {
        return outcomeOf(actions().downloadFile(url, cookie, origin, name, QStringLiteral("标题")), timeoutMs);
    }

    void touch(const QString &name)
    {
        // The Downloads folder need not exist yet when a test plants a file in it.
        QDir().mkpath(downloads());
        QFile file(QDir(downloads()).filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // copiesAreNumbered() reads this text back to prove that a file already there was not
        // overwritten.
        file.write("old");
    }

private Q_SLOTS:
    void init()
    {
        // The order counts: the fake folders need the path of the directory just created.
        m_root = std::make_unique<QTemporaryDir>();
        QVERIFY(m_root->isValid());
        m_folders = std::make_unique<FakeKnownFolders>(m_root->path());
        m_web = std::make_unique<FakeWeb>();
        // Assigning a new object clears the recorded URLs as well as an answer or failure set by
        // the test before.
        m_opener = FakeExternalOpener();
        m_limits = NativeDownloadLimits();
    }
    void cleanup()
    {
        // The reverse of init(): the temporary directory goes last, because destroying it deletes
        // the files on disk.
        m_web.reset();
        m_folders.reset();
        m_root.reset();
    }

    void openExternalUrl_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("opened"); // null: refused before opening
        // Blanks around the address are trimmed before it is opened.
        QTest::newRow("https") << " https://www.zuvi.test/news?id=1 " << "https://www.zuvi.test/news?id=1";
        // The scheme is compared without regard to case and comes out in small letters.
        QTest::newRow("http in capitals") << "HTTP://www.zuvi.test/" << "http://www.zuvi.test/";
        QTest::newRow("mail link") << "mailto:someone@zuvi.test" << QString();
        QTest::newRow("ftp") << "ftp://files.zuvi.test/a" << QString();
        QTest::newRow("user information") << "https://user:pw@www.zuvi.test/" << QString();
        // The address parses, but its host is empty.
        QTest::newRow("no host") << "https:///path" << QString();
        QTest::newRow("relative") << "/news" << QString();
        QTest::newRow("blank") << "  " << QString();
    }
    void openExternalUrl()
    {
        QFETCH(QString, url);
        QFETCH(QString, opened);
        const Outcome outcome = outcomeOf(actions().openExternalUrl(url));
        // Tests for null and not for empty, because the table marks a refusal with QString(),
        // while a literal "" would give an empty string that is not null.
        if (opened.isNull()) {
            QCOMPARE(outcome.kind, QStringLiteral("format"));
            QCOMPARE(outcome.message, QStringLiteral("只能打开有效的 HTTP(S) 外部链接。"));
            // The refusal comes before the system is asked.
            QVERIFY(m_opener.opened.isEmpty());
        } else {
            QCOMPARE(outcome.kind, QStringLiteral("ok"));
            QCOMPARE(m_opener.opened.size(), 1);
            QCOMPARE(m_opener.opened[0].toString(), opened);
        }
    }

    void systemRefusals()
    {
        // The system is asked but says no. That is a PlatformError with a code of its own for
        // links and for files, unlike the FormatError for an address that is refused up front.
        m_opener.answer = false;
        Outcome outcome = outcomeOf(actions().openExternalUrl(QStringLiteral("https://www.zuvi.test/")));
        QCOMPARE(outcome.kind, QStringLiteral("platform:external_url_failed"));
        QCOMPARE(outcome.message, QStringLiteral("系统无法打开这个链接。"));

        // The file is never created: the path still reaches the opener, and the failure comes from
        // there. The blank and the Chinese characters check that the path is turned into a proper
        // file URL.
        const QString path = QDir(m_root->path()).filePath(QStringLiteral("课程 资料.zip"));
        outcome = outcomeOf(actions().openFile(path, QStringLiteral("application/zip")));
        QCOMPARE(outcome.kind, QStringLiteral("platform:file_open_failed"));
        QCOMPARE(outcome.message, QStringLiteral("系统无法打开这个文件。"));
        QCOMPARE(m_opener.opened.last(), QUrl::fromLocalFile(path));

        // A failure of the system call itself is not turned into a refusal.
        m_opener.failure = std::make_exception_ptr(PlatformError(QStringLiteral("no_handler"), QStringLiteral("x")));
        outcome = outcomeOf(actions().openExternalUrl(QStringLiteral("https://www.zuvi.test/")));
        QCOMPARE(outcome.kind, QStringLiteral("platform:no_handler"));
    }

    void mailAttachmentCacheFolderIsCreated()
    {
        const QString path = awaitTask(actions().getMailAttachmentCacheDirectory());
        QCOMPARE(QDir::fromNativeSeparators(path),
                 QDir(m_folders->privateTemporary()).filePath(QStringLiteral("zuvi-mail-attachments")));
        QVERIFY(QFileInfo(path).isDir());
        // Only the owner may enter it (0700).
        QCOMPARE(QFileInfo(path).permissions() & 0x7077, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                             | QFileDevice::ExeOwner);
        // The second call finds the folder in place and must accept it and return the same path.
        QCOMPARE(awaitTask(actions().getMailAttachmentCacheDirectory()), path);

        // A folder left open to others is closed again.
        QVERIFY(QFile::setPermissions(path, QFileDevice::Permissions(0x7777)));
        QCOMPARE(awaitTask(actions().getMailAttachmentCacheDirectory()), path);
        // Looks at the group and other digits alone: both must be empty again.
        QCOMPARE(QFileInfo(path).permissions() & 0x0077, QFileDevice::Permissions());
    }

    // Something planted where the cache folder goes is never used.
    void plantedCacheFolderIsRefused_data()
    {
        QTest::addColumn<QString>("planted");
        QTest::newRow("link to another folder") << "link";
        QTest::newRow("a file") << "file";
        QTest::newRow("another user's folder") << "foreign";
    }
    void plantedCacheFolderIsRefused()
    {
        QFETCH(QString, planted);
        // Must be the very path that getMailAttachmentCacheDirectory() uses; with another name the
        // planted entry would go unnoticed and the refusal would not happen.
        const QString path = QDir(m_folders->privateTemporary()).filePath(QStringLiteral("zuvi-mail-attachments"));
        QVERIFY(QDir().mkpath(m_folders->privateTemporary()));
        if (planted == u"link") {
            // The link's target is a real folder, so a check that follows links would find nothing
            // wrong. The link itself has to be noticed.
            QVERIFY(QDir().mkpath(m_root->filePath(QStringLiteral("elsewhere"))));
            QVERIFY(QFile::link(m_root->filePath(QStringLiteral("elsewhere")), path));
        } else if (planted == u"file") {
            QFile file(path);
            // Opening for writing is enough to create the empty file.
            QVERIFY(file.open(QIODevice::WriteOnly));
        } else {
            // Changing the owner of a folder takes root rights, so this row is skipped for
            // ordinary users.
            if (::geteuid() != 0)
                QSKIP("making a folder of another user's needs root");
            QVERIFY(QDir().mkpath(path));
            // Any id other than the test's own, which is 0 here, serves the purpose.
            QVERIFY(::chown(QFile::encodeName(path).constData(), 65534, 65534) == 0);
        }
        const Outcome outcome = outcomeOf(actions().getMailAttachmentCacheDirectory());
        QCOMPARE(outcome.kind, QStringLiteral("platform:cache_folder_unavailable"));
        QCOMPARE(outcome.message, QStringLiteral("无法访问本机文件目录。"));
    }

    void downloadSavesTheBody()
    {
        // Sends the body in pieces of 4 bytes, so the file has to be put together from many small
        // reads.
        m_web->on(QStringLiteral("https://quorel.zuvi.test/pluginfile.php/9/课件.pdf"),
                  FakeWeb::trickle(pdf("body"), 4, 1ms, {{"Content-Type", "application/pdf"}}));
        // Address and cookie are padded with blanks, and the origin ends in a slash but still has
        // to match. From the name "资料/第1讲:导论.pdf" the part before the slash is dropped and the
        // colon becomes an underscore, which gives "第1讲_导论.pdf".
        const Outcome outcome = download(QStringLiteral(" https://quorel.zuvi.test/pluginfile.php/9/课件.pdf "),
                                         QStringLiteral("资料/第1讲:导论.pdf"), QStringLiteral(" S=1; T=2 "),
                                         QStringLiteral("https://quorel.zuvi.test/"));
        QCOMPARE(outcome.kind, QStringLiteral("ok"));
        QCOMPARE(QDir::fromNativeSeparators(outcome.path), QDir(downloads()).filePath(QStringLiteral("第1讲_导论.pdf")));
        QFile saved(outcome.path);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), pdf("body"));
        // The finished file stands alone: the temporary part file is gone.
        QCOMPARE(downloadedNames(), QStringList{QStringLiteral("第1讲_导论.pdf")});
        const auto request = m_web->requests().last();
        QCOMPARE(request.header("accept"), QByteArray("*/*"));
        QCOMPARE(request.header("cookie"), QByteArray("S=1; T=2"));
    }

    void answerNamesTheFile_data()
    {
        QTest::addColumn<FakeHeaders>("headers");
        QTest::addColumn<QString>("given");
        QTest::addColumn<QString>("saved");
        // filename* takes precedence over the plain filename; its percent-coded bytes are UTF-8
        // and give 课件.zip. Both come before the name passed by the caller.
        QTest::newRow("disposition over the guess")
            << FakeHeaders{{"Content-Type", "application/zip"},
                           {"Content-Disposition", "attachment; filename=\"a.zip\"; filename*=UTF-8''%E8%AF%BE%E4%BB%B6.zip"}}
            << "download_folder.php" << "课件.zip";
        // The name was guessed from a script's address, so its .php gives way to the extension
        // that fits the content type.
        QTest::newRow("script guess, ZIP body") << FakeHeaders{{"Content-Type", "application/zip"}}
                                                << "download_folder.php" << "download_folder.zip";
        // The decoded name is "../../con.pdf". The folder steps are dropped, and since "con" is a
        // reserved device name on Windows, an underscore goes in front.
        QTest::newRow("disposition made safe")
            << FakeHeaders{{"Content-Type", "application/pdf"},
                           {"Content-Disposition", "attachment; filename*=UTF-8''..%2F..%2Fcon.pdf"}}
            << "x.pdf" << "_con.pdf";
        QTest::newRow("no disposition: the given name") << FakeHeaders{{"Content-Type", "application/pdf"}}
                                                        << "讲义.pdf" << "讲义.pdf";
    }
    void answerNamesTheFile()
    {
        QFETCH(FakeHeaders, headers);
        QFETCH(QString, given);
        QFETCH(QString, saved);
        // Registered without the query, while the download below asks for ?id=7; the fake matches
        // the address regardless of it.
        m_web->on(QStringLiteral("https://quorel.zuvi.test/mod/folder/download_folder.php"),
                  FakeWeb::reply(200, headers, pdf("archive")));
        const Outcome outcome = download(QStringLiteral("https://quorel.zuvi.test/mod/folder/download_folder.php?id=7"), given);
        QCOMPARE(outcome.kind, QStringLiteral("ok"));
        QCOMPARE(QFileInfo(outcome.path).fileName(), saved);
        QCOMPARE(downloadedNames(), QStringList{saved});
    }

    void refusedBeforeAnyRequest_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("cookie");
        QTest::addColumn<QString>("origin");
        QTest::addColumn<QString>("message");
        const QString badUrl = QStringLiteral("只能下载有效的 HTTP(S) 文件。");
        const QString badCookie = QStringLiteral("下载 Cookie 只能发送到其原始同源地址。");
        QTest::newRow("ftp") << "ftp://quorel.zuvi.test/a.pdf" << "" << "" << badUrl;
        QTest::newRow("user information") << "https://me@quorel.zuvi.test/a.pdf" << "" << "" << badUrl;
        QTest::newRow("no host") << "https:///a.pdf" << "" << "" << badUrl;
        QTest::newRow("relative") << "a.pdf" << "" << "" << badUrl;
        // An origin of nothing but blanks counts as no origin, and a cookie must not be sent
        // without one.
        QTest::newRow("cookie without origin") << "https://quorel.zuvi.test/a.pdf" << "S=1" << "  " << badCookie;
        QTest::newRow("cookie of another host") << "https://quorel.zuvi.test/a.pdf" << "S=1" << "https://sso.zuvi.test" << badCookie;
        // The same host under another scheme is another origin.
        QTest::newRow("cookie of the http origin") << "https://quorel.zuvi.test/a.pdf" << "S=1" << "http://quorel.zuvi.test" << badCookie;
    }
    void refusedBeforeAnyRequest()
    {
        QFETCH(QString, url);
        QFETCH(QString, cookie);
        QFETCH(QString, origin);
        QFETCH(QString, message);
        const Outcome outcome = download(url, QStringLiteral("a.pdf"), cookie, origin);
        QCOMPARE(outcome.kind, QStringLiteral("format"));
        QCOMPARE(outcome.message, message);
        // The check runs before the network is touched, so the cookie has not left the machine.
        QVERIFY(m_web->requests().isEmpty());
    }

    void cookieFollowsOnlyOnItsOrigin()
    {
        m_web->on(QStringLiteral("https://quorel.zuvi.test/a"), FakeWeb::redirect(302, "https://files.zuvi.test/b"));
        // 443 is the default port of https, so this address has the same origin as the one without
        // a port and gets the cookie again.
        m_web->on(QStringLiteral("https://files.zuvi.test/b"), FakeWeb::redirect(307, "https://quorel.zuvi.test:443/c"));
        m_web->on(QStringLiteral("https://quorel.zuvi.test/c"), FakeWeb::reply(200, {}, pdf("c")));
        const Outcome outcome = download(QStringLiteral("https://quorel.zuvi.test/a"), QStringLiteral("c.pdf"),
                                         QStringLiteral("S=1"), QStringLiteral("https://quorel.zuvi.test"));
        QCOMPARE(outcome.kind, QStringLiteral("ok"));
        QCOMPARE(m_web->requests().size(), 3);
        QCOMPARE(m_web->requests()[0].header("cookie"), QByteArray("S=1"));
        // The cookie is decided afresh at each hop: sent to its origin, withheld from the other
        // host, then sent again on the way back.
        QVERIFY(!m_web->requests()[1].hasHeader("cookie"));
        QCOMPARE(m_web->requests()[2].header("cookie"), QByteArray("S=1"));
    }

    void redirectChains_data()
    {
        QTest::addColumn<QStringList>("hops"); // each URL redirects to the next; the last serves the file
        QTest::addColumn<QString>("result");
        QStringList six;
        // Seven addresses, r0 to r6, make six redirects. The next list adds r7 and with it the one
        // redirect too many.
        for (int i = 0; i <= 6; ++i)
            six.append(QStringLiteral("https://quorel.zuvi.test/r%1").arg(i));
        QStringList seven = six;
        seven.append(QStringLiteral("https://quorel.zuvi.test/r7"));
        QTest::newRow("six redirects") << six << "ok";
        QTest::newRow("seven redirects") << seven << "platform:too_many_download_redirects";
        QTest::newRow("https to http") << QStringList{"https://quorel.zuvi.test/a", "http://files.zuvi.test/b"}
                                       << "platform:insecure_download_redirect";
        // Returning to https afterwards does not help: the chain is cut at the first step down,
        // before the http address is asked.
        QTest::newRow("https to http and back")
            << QStringList{"https://quorel.zuvi.test/a", "http://files.zuvi.test/b", "https://quorel.zuvi.test/c"}
            << "platform:insecure_download_redirect";
        // The rule protects downloads that began on https. This one began on http, so its later
        // step from https back to http is allowed.
        QTest::newRow("http to https to http")
            << QStringList{"http://files.zuvi.test/a", "https://quorel.zuvi.test/b", "http://files.zuvi.test/c"} << "ok";
    }
    void redirectChains()
    {
        QFETCH(QStringList, hops);
        QFETCH(QString, result);
        // Alternates 308 and 301, so both kinds of redirect are followed within one chain. The
        // loop stops one short because the last address serves the file.
        for (int i = 0; i + 1 < hops.size(); ++i)
            m_web->on(hops[i], FakeWeb::redirect(i % 2 ? 301 : 308, hops[i + 1].toUtf8()));
        m_web->on(hops.last(), FakeWeb::reply(200, {}, pdf("end")));
        const Outcome outcome = download(hops.first(), QStringLiteral("a.pdf"));
        QCOMPARE(outcome.kind, result);
        // A successful chain asks each address exactly once. A refused one must never reach its
        // last address.
        if (result == u"ok")
            QCOMPARE(m_web->requests().size(), hops.size());
        else
            QVERIFY(m_web->requestsTo(hops.last()).isEmpty());
        if (result == u"platform:too_many_download_redirects")
            QCOMPARE(outcome.message, QStringLiteral("下载地址跳转次数过多。"));
        if (result == u"platform:insecure_download_redirect")
            QCOMPARE(outcome.message, QStringLiteral("HTTPS 下载不能降级到不安全连接。"));
        if (result != u"ok")
            QCOMPARE(downloadedNames(), QStringList());
    }

    void redirectTargets_data()
    {
        QTest::addColumn<QByteArray>("location"); // "-": no Location header
        QTest::addColumn<QString>("result");
        const QString missing = QStringLiteral("下载地址返回了无效跳转。");
        const QString unsupported = QStringLiteral("下载地址跳转到了不受支持的目标。");
        // No Location header and one of blanks alone are treated alike, as a redirect without a
        // target.
        QTest::newRow("missing") << QByteArray("-") << missing;
        QTest::newRow("blank") << QByteArray("   ") << missing;
        QTest::newRow("ftp") << QByteArray("ftp://files.zuvi.test/a.pdf") << unsupported;
        QTest::newRow("user information") << QByteArray("https://u:p@files.zuvi.test/a.pdf") << unsupported;
        QTest::newRow("mail link") << QByteArray("mailto:a@zuvi.test") << unsupported;
        // Resolved against /mod/resource/view.php after trimming: two levels up from
        // /mod/resource/ is the root, so the result is /files/a.pdf, which is registered below.
        QTest::newRow("relative") << QByteArray(" ../../files/a.pdf ") << QStringLiteral("ok");
    }
    void redirectTargets()
    {
        QFETCH(QByteArray, location);
        QFETCH(QString, result);
        // "-" cannot be a real target, so it can mark the row in which the header is left out
        // completely.
        m_web->on(QStringLiteral("https://quorel.zuvi.test/mod/resource/view.php"),
                  location == "-" ? FakeWeb::reply(302) : FakeWeb::redirect(303, location));
        m_web->on(QStringLiteral("https://quorel.zuvi.test/files/a.pdf"), FakeWeb::reply(200, {}, pdf("a")));
        const Outcome outcome = download(QStringLiteral("https://quorel.zuvi.test/mod/resource/view.php"),
                                         QStringLiteral("a.pdf"));
        if (result == u"ok") {
            QCOMPARE(outcome.kind, result);
        } else {
            QCOMPARE(outcome.kind, QStringLiteral("platform:invalid_download_redirect"));
            QCOMPARE(outcome.message, result);
        }
    }

    void refusedResponses_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<FakeHeaders>("headers");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("result");
        QTest::addColumn<QString>("message");
        const FakeHeaders html{{"Content-Type", "text/html; charset=utf-8"}};
        const QString htmlMessage = QStringLiteral("下载返回了登录页或网页，未保存为目标文件。");
        QTest::newRow("not found") << 404 << FakeHeaders{} << "a.pdf" << "platform:download_failed"
                                   << QStringLiteral("文件下载失败（HTTP 404）。");
        // 204 is a success status but brings no file, so it is refused like an error.
        QTest::newRow("no content") << 204 << FakeHeaders{} << "a.pdf" << "platform:download_failed"
                                    << QStringLiteral("文件下载失败（HTTP 204）。");
        // 65 is one more than the cap of 64 set in the test. The message is a fixed text and names
        // 1 GB whatever the limit is.
        QTest::newRow("declared too large") << 200 << FakeHeaders{{"Content-Length", "65"}} << "a.pdf"
                                            << "platform:download_too_large"
                                            << QStringLiteral("文件超过桌面端 1 GB 下载上限。");
        QTest::newRow("login page") << 200 << html << "a.pdf" << "platform:unexpected_html_download" << htmlMessage;
        // Only the last extension counts: a.HTML.pdf is a PDF by name, so an HTML answer is still
        // refused. The content type is matched regardless of case.
        QTest::newRow("html in capitals") << 200 << FakeHeaders{{"Content-Type", "Text/HTML"}} << "a.HTML.pdf"
                                          << "platform:unexpected_html_download" << htmlMessage;
        // When the wanted name itself ends in .htm or .html, in whatever case, a web page is what
        // was asked for and is saved.
        QTest::newRow("wanted page .htm") << 200 << html << "page.HTM" << "ok" << QString();
        QTest::newRow("wanted page .html") << 200 << html << "page.Html" << "ok" << QString();
        // The cap is inclusive: 64 of 64 bytes pass.
        QTest::newRow("exactly at the cap") << 200 << FakeHeaders{{"Content-Length", "64"}} << "a.bin" << "ok" << QString();
    }
    void refusedResponses()
    {
        QFETCH(int, status);
        QFETCH(FakeHeaders, headers);
        QFETCH(QString, name);
        QFETCH(QString, result);
        QFETCH(QString, message);
        m_limits.maxBytes = 64;
        // A row that declares a length needs a body of just that size. It is read from headers[0],
        // so Content-Length has to be the first header in such a row.
        const bool declaresLength = std::any_of(headers.cbegin(), headers.cend(),
                                                [](const auto &h) { return h.first == "Content-Length"; });
        const QByteArray body = declaresLength ? QByteArray(headers[0].second.toInt(), 'b') : QByteArray("<html></html>");
        m_web->on(QStringLiteral("https://quorel.zuvi.test/f"), FakeWeb::reply(status, headers, body));
        const Outcome outcome = download(QStringLiteral("https://quorel.zuvi.test/f"), name);
        QCOMPARE(outcome.kind, result);
        if (result == u"ok") {
            QCOMPARE(downloadedNames(), QStringList{name});
        } else {
            QCOMPARE(outcome.message, message);
            QCOMPARE(downloadedNames(), QStringList());
        }
    }

    // A refused body is cut off: a server that never ends it cannot hold the
    // download (reading it to its end would never finish).
    void refusedBodiesAreNotRead_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<FakeHeaders>("headers");
        QTest::addColumn<QString>("result");
        QTest::newRow("redirect") << 302 << FakeHeaders{{"Location", "ftp://x.zuvi.test/"}}
                                  << "platform:invalid_download_redirect";
        QTest::newRow("error status") << 500 << FakeHeaders{} << "platform:download_failed";
        // One byte more than 1 GB, counted as 2^30 = 1073741824. This test keeps the default
        // limits, so the declared length alone has to trigger the refusal.
        QTest::newRow("declared too large") << 200 << FakeHeaders{{"Content-Length", "1073741825"}}
                                            << "platform:download_too_large";
        QTest::newRow("login page") << 200 << FakeHeaders{{"Content-Type", "text/html"}}
                                    << "platform:unexpected_html_download";
    }
    void refusedBodiesAreNotRead()
    {
        QFETCH(int, status);
        QFETCH(FakeHeaders, headers);
        QFETCH(QString, result);
        m_web->on(QStringLiteral("https://quorel.zuvi.test/f"), endlessAnswer(status, headers));
        // With 3000 ms as the limit for the whole task, a client that insisted on reading the body
        // would end as "other" and fail the comparison.
        QCOMPARE(download(QStringLiteral("https://quorel.zuvi.test/f"), QStringLiteral("a.pdf"), {}, {}, 3000).kind,
                 result);
    }

    void failuresWhileWritingLeaveNothing_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("result");
        QTest::newRow("grows past the cap") << "endless" << "platform:download_too_large";
        // The cap counts bytes after decompression: the answer unpacks to 2 GiB, far above the
        // 4096 allowed. The digit in the scenario name is handed to the fake as the number of gzip
        // layers.
        QTest::newRow("gzip bomb") << "bomb1" << "platform:download_too_large";
        QTest::newRow("gzip, gzip bomb") << "bomb2" << "platform:download_too_large";
        QTest::newRow("stalls mid-body") << "stall" << "platform:download_timeout";
        QTest::newRow("no answer at all") << "silence" << "platform:download_timeout";
        QTest::newRow("connection reset") << "reset" << "transport:socket";
        // About 2 KB a second, never a gap: below the floor.
        QTest::newRow("trickles") << "trickle" << "platform:download_timeout";
        // Here gzip is a transfer coding and not a content coding. The chunks are framed
        // correctly, yet the answer has to be refused and not saved in its packed form.
        QTest::newRow("gzip, chunked transfer coding") << "transfer" << "transport:socket";
    }
    void failuresWhileWritingLeaveNothing()
    {
        QFETCH(QString, scenario);
        QFETCH(QString, result);
        // Small enough for the endless and the packed bodies to hit it at once, large enough for
        // the 4000 bytes of the slow one.
        m_limits.maxBytes = 4096;
        // Shortened so that the rows that wait for a time-out take a fraction of a second.
        m_limits.inactivity = 300ms;
        m_limits.responseHead = 300ms;
        m_limits.minimumRate = velmira::HttpMinimumRate{1024, 250ms};
        FakeHandler handler;
        if (scenario == u"endless")
            handler = FakeWeb::endless(QByteArray(100, 'e'), 2ms);
        else if (scenario == u"stall")
            handler = FakeWeb::stallAfter("partial", 1000);
        else if (scenario == u"silence")
            handler = FakeWeb::silence();
        else if (scenario == u"trickle")
            handler = FakeWeb::trickle(pdf("slow").leftJustified(4000, 'p'), 20, 10ms,
                                       {{"Content-Type", "application/pdf"}});
        else if (scenario == u"transfer")
            handler = [](const std::shared_ptr<velmira::test::FakeExchange> &exchange) {
                const QByteArray coded = velmira::test::gzipOf(pdf("coded"));
                exchange->writeHead(200, {{"Content-Type", "application/pdf"}, {"Transfer-Encoding", "gzip, chunked"}});
                // One chunk with its size in hexadecimal, then the zero chunk that ends the body.
                exchange->writeBody(QByteArray::number(coded.size(), 16) + "\r\n" + coded + "\r\n0\r\n\r\n");
            };
        else if (scenario.startsWith(u"bomb"))
            handler = FakeWeb::gzipBomb(qint64(2) << 30, {{"Content-Type", "application/pdf"}}, scenario.mid(4).toInt());
        else
            handler = FakeWeb::resetAfter("partial", 1000);
        m_web->on(QStringLiteral("https://quorel.zuvi.test/f"), handler);
        // A file from before must survive, which shows that the clean-up removes only what the
        // download itself created.
        touch(QStringLiteral("keep.txt"));
        const Outcome outcome = download(QStringLiteral("https://quorel.zuvi.test/f"), QStringLiteral("a.pdf"));
        // In this table "transport:socket" stands for a transport failure of whatever kind; just
        // the prefix is compared. brokenFramingIsNeverASavedFile() checks the exact kind.
        if (result == u"transport:socket")
            QVERIFY2(outcome.kind.startsWith(u"transport:"), qPrintable(outcome.kind));
        else
            QCOMPARE(outcome.kind, result);
        if (result == u"platform:download_timeout")
            QCOMPARE(outcome.message, QStringLiteral("文件下载超时，请检查网络后重试。"));
        // Neither the ".part-" file nor the reserved name is left behind.
        QCOMPARE(downloadedNames(), QStringList{QStringLiteral("keep.txt")});
    }

    void brokenFramingIsNeverASavedFile_data()
    {
        // The kind of break is passed as a plain int, so the enum needs no registration with Qt's
        // type system.
        QTest::addColumn<int>("how");
        QTest::addColumn<QString>("kind");
        QTest::newRow("chunk size not hexadecimal") << int(FakeWeb::BrokenFraming::BadChunkSize) << "transport:socket";
        QTest::newRow("chunk size overflows") << int(FakeWeb::BrokenFraming::OverflowingChunkSize) << "transport:socket";
        QTest::newRow("chunk runs past its size") << int(FakeWeb::BrokenFraming::MissingChunkTerminator)
                                                  << "transport:socket";
        QTest::newRow("closed inside a chunk") << int(FakeWeb::BrokenFraming::ClosedInsideChunk) << "transport:socket";
        QTest::newRow("shorter than declared") << int(FakeWeb::BrokenFraming::ShorterThanDeclared) << "transport:socket";
        // Saved as the chunk framing before: the head folds its transfer coding.
        QTest::newRow("folded chunked coding") << int(FakeWeb::BrokenFraming::FoldedChunked) << "transport:protocol";
        // Half a body without a length, then a close without close_notify.
        QTest::newRow("TLS closed without close_notify") << int(FakeWeb::BrokenFraming::ClosedWithoutCloseNotify)
                                                         << "transport:socket";
    }
    void brokenFramingIsNeverASavedFile()
    {
        // The 1000 bytes before the break are no report.pdf.
        QFETCH(int, how);
        QFETCH(QString, kind);
        // Padded to 1000 bytes, so a good part of the body has arrived and been written before the
        // framing breaks.
        m_web->on(QStringLiteral("https://quorel.zuvi.test/report.pdf"),
                  FakeWeb::brokenBody(FakeWeb::BrokenFraming(how), pdf("x").leftJustified(1000, 'p'),
                                      {{"Content-Type", "application/pdf"}}));
        touch(QStringLiteral("keep.txt"));
        const Outcome outcome = download(QStringLiteral("https://quorel.zuvi.test/report.pdf"), QStringLiteral("report.pdf"));
        QCOMPARE(outcome.kind, kind);
        // Whatever was written before the break must be gone, together with the reserved name.
        QCOMPARE(downloadedNames(), QStringList{QStringLiteral("keep.txt")});
    }

    // While the body arrives, the reserved name is an empty placeholder and
    // the body goes into "<target>.part-<microseconds of the clock>".
    void bodyGoesIntoAPartFileBesideItsPlaceholder()
    {
        // Leaves time to look at the folder while the download hangs, and still ends it soon
        // afterwards.
        m_limits.inactivity = 800ms;
        // Fixes the digits at the end of the part file's name, so that the name can be predicted.
        m_clock.setNow(velmira::Instant::fromMicros(1'700'000'000'123'456));
        m_web->on(QStringLiteral("https://quorel.zuvi.test/f"), FakeWeb::stallAfter("partial", 1000));
        // The download runs on the actions object: it must outlive the task.
        NativeActions nativeActions = actions();
        QCoro::Task<QString> running = nativeActions.downloadFile(QStringLiteral("https://quorel.zuvi.test/f"), {}, {},
                                                                  QStringLiteral("讲义.pdf"), {});
        // Runs the event loop until both files have appeared. The download makes progress here
        // without being awaited.
        QTRY_COMPARE(downloadedNames(),
                     (QStringList{QStringLiteral("讲义.pdf"), QStringLiteral("讲义.pdf.part-1700000000123456")}));
        // The empty file holds the name, so that another download cannot take it before the body
        // is complete.
        QCOMPARE(QFileInfo(QDir(downloads()).filePath(QStringLiteral("讲义.pdf"))).size(), 0);
        QCOMPARE(outcomeOf(std::move(running)).kind, QStringLiteral("platform:download_timeout"));
        // After the time-out both the placeholder and the part file are removed.
        QCOMPARE(downloadedNames(), QStringList());
    }

    // The name is cut (keeping its extension, on a character boundary) so
    // that even the 999th copy's temporary file stays within 255 bytes.
    void longNamesFitTheFileSystem_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("copy");
        // 236 + 4 = 240 bytes would fit the file system as they are, but not with the additions. "
        // (999)" takes 6 bytes and ".part-" with its 16 digits 22, which leaves 255 - 6 - 22 = 227
        // for the name.
        QTest::newRow("240 ASCII bytes") << QString(236, u'a') + ".pdf" << false;
        QTest::newRow("240 ASCII bytes, a copy") << QString(236, u'a') + ".pdf" << true;
        // 84 characters of 3 bytes and ".pptx" make 257 bytes. Within 227 there is room for 74
        // characters, 222 + 5 bytes; a cut inside a character would break the encoding.
        QTest::newRow("three-byte characters") << QString(84, QChar(0x8bfe)) + ".pptx" << false;
    }
    void longNamesFitTheFileSystem()
    {
        QFETCH(QString, name);
        QFETCH(bool, copy);
        m_clock.setNow(velmira::Instant::fromMicros(1'700'000'000'123'456));
        m_web->on(QStringLiteral("https://quorel.zuvi.test/f"), FakeWeb::reply(200, {}, pdf("long")));
        // Takes the name first, so that the download below has to become a numbered copy.
        if (copy)
            QCOMPARE(download(QStringLiteral("https://quorel.zuvi.test/f"), name).kind, QStringLiteral("ok"));
        const Outcome outcome = download(QStringLiteral("https://quorel.zuvi.test/f"), name);
        QCOMPARE(outcome.kind, QStringLiteral("ok"));
        const QString saved = QFileInfo(outcome.path).fileName();
        // The name alone has to stay within 227 bytes. A copy already contains its number, so it
        // is allowed the 6 bytes set aside for that.
        QVERIFY2(saved.toUtf8().size() + 6 + 22 <= 255 + (copy ? 6 : 0), qPrintable(saved));
        QVERIFY(saved.endsWith(name.mid(name.lastIndexOf(u'.'))));
        // What stands before the extension, or before the " (2)" of a copy, must be an unchanged
        // beginning of the given name. Hence the split at the last blank for copies and at the
        // last dot otherwise.
        QVERIFY(name.startsWith(saved.left(saved.lastIndexOf(copy ? u' ' : u'.'))));
    }

    // One call gives a name that is safe and fits: cutting it to length
    // leaves no blank or dot at its end and bares no device name.
    void safeDownloadNameInOneCall_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("safe");
        // At full length this is no device name. Cut to 227 bytes it is CON with blanks behind it,
        // and once those are stripped the bare CON needs its underscore. The device check
        // therefore has to hold for the name after the cut.
        QTest::newRow("a device behind blanks") << u"CON"_qs + QString(250, u' ') + u"x"_qs << u"_CON"_qs;
        // The extension is kept and the blanks before it stay: 5 + 218 + 4 = 227 bytes, exactly
        // the limit.
        QTest::newRow("a device with an extension behind blanks")
            << u"com1"_qs + QString(250, u' ') + u"x.txt"_qs << u"_com1"_qs + QString(218, u' ') + u".txt"_qs;
        // The cut falls among the blanks, 27 behind the letters, and those left at the end are
        // stripped.
        QTest::newRow("blanks where the cut falls") << QString(200, u'a') + QString(100, u' ') + u"b"_qs
                                                    << QString(200, u'a');
        QTest::newRow("short names as they were") << u"讲义 .pdf"_qs << u"讲义 .pdf"_qs;
    }
    void safeDownloadNameInOneCall()
    {
        QFETCH(QString, name);
        QFETCH(QString, safe);
        const QString once = velmira::safeDownloadFileName(name);
        QCOMPARE(once, safe);
        // Applied to its own result, the function must change nothing; otherwise one call would
        // not have been enough.
        QCOMPARE(velmira::safeDownloadFileName(once), once);
        QVERIFY(once.toUtf8().size() + 6 + 22 <= 255);
    }

    // Local failures reach the user as a sentence of their own, never the
    // system's English text with the local path.
    void localFailuresAreSentencesWithoutPaths()
    {
        m_web->on(QStringLiteral("https://quorel.zuvi.test/f"), FakeWeb::reply(200, {}, pdf("x")));
        QVERIFY(QDir().mkpath(m_root->path()));
        // With a plain file in the folder's place, the Downloads folder cannot be created.
        QFile blocker(downloads()); // a file where the folder must go
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        const Outcome outcome = download(QStringLiteral("https://quorel.zuvi.test/f"), QStringLiteral("a.pdf"));
        QCOMPARE(outcome.kind, QStringLiteral("platform:download_folder_unavailable"));
        // Comparing the complete message makes sure that no local path has been added to it.
        QCOMPARE(outcome.message, QStringLiteral("无法访问本机文件目录。"));
    }

    void copiesAreNumbered_data()
    {
        QTest::addColumn<QStringList>("existing");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("saved");
        QTest::newRow("first copy") << QStringList{"a.pdf"} << "a.pdf" << "a (2).pdf";
        QTest::newRow("third copy") << QStringList{"a.pdf", "a (2).pdf"} << "a.pdf" << "a (3).pdf";
        // A dot at the very start does not begin an extension, so the number goes to the end.
        QTest::newRow("only a leading dot") << QStringList{".profile"} << ".profile" << ".profile (2)";
        // The given name turns into "notes" first and only then meets the existing file. Numbered
        // before that clean-up, the clash would be missed.
        QTest::newRow("trailing dot stripped first") << QStringList{"notes"} << "notes." << "notes (2)";
        // Just the part after the last dot counts as the extension, so the number lands between
        // .tar and .gz.
        QTest::newRow("last dot splits") << QStringList{"x.tar.gz"} << "x.tar.gz" << "x.tar (2).gz";
    }
    void copiesAreNumbered()
    {
        QFETCH(QStringList, existing);
        QFETCH(QString, name);
        QFETCH(QString, saved);
        for (const QString &file : existing)
            touch(file);
        m_web->on(QStringLiteral("https://quorel.zuvi.test/f"), FakeWeb::reply(200, {}, pdf("new")));
        const Outcome outcome = download(QStringLiteral("https://quorel.zuvi.test/f"), name);
        QCOMPARE(outcome.kind, QStringLiteral("ok"));
        QCOMPARE(QFileInfo(outcome.path).fileName(), saved);
        // The older files must be untouched: a copy gets a new name and replaces nothing.
        for (const QString &file : existing) {
            QFile old(QDir(downloads()).filePath(file));
            QVERIFY(old.open(QIODevice::ReadOnly));
            QCOMPARE(old.readAll(), QByteArray("old"));
        }
    }

    void tooManyCopies()
    {
        touch(QStringLiteral("a.pdf"));
        // With a.pdf this makes 999 files, so each number up to 999 is taken. The search has to
        // give up there instead of trying 1000.
        for (int n = 2; n <= 999; ++n)
            touch(QStringLiteral("a (%1).pdf").arg(n));
        m_web->on(QStringLiteral("https://quorel.zuvi.test/f"), FakeWeb::reply(200, {}, pdf("new")));
        const Outcome outcome = download(QStringLiteral("https://quorel.zuvi.test/f"), QStringLiteral("a.pdf"));
        QCOMPARE(outcome.kind, QStringLiteral("platform:download_destination_unavailable"));
        QCOMPARE(outcome.message, QStringLiteral("下载目录中存在过多同名文件。"));
        // Still 999 entries: the refused download has left nothing of its own.
        QCOMPARE(downloadedNames().size(), 999);
    }

    void documentsWithoutDownloadsFolder()
    {
        // Without a Downloads folder the file goes to Documents. The expected path is built from
        // documents(), because the downloads() helper must not be used now.
        m_folders->setDownloadsAvailable(false);
        m_web->on(QStringLiteral("https://quorel.zuvi.test/f"), FakeWeb::reply(200, {}, pdf("doc")));
        const Outcome outcome = download(QStringLiteral("https://quorel.zuvi.test/f"), QStringLiteral("a.pdf"));
        QCOMPARE(outcome.kind, QStringLiteral("ok"));
        QCOMPARE(QDir::fromNativeSeparators(outcome.path), QDir(m_folders->documents()).filePath(QStringLiteral("a.pdf")));
    }

    // Two downloads of one name at once: each reserves its own file before
    // writing, so neither replaces the other.
    void concurrentDownloadsOfOneNameAreBothKept()
    {
        // Different lengths and fill characters make a mixed-up or overwritten file show in the
        // comparison at the end.
        const QByteArray first = pdf(QByteArray(2000, '1'));
        const QByteArray second = pdf(QByteArray(3000, '2'));
        // Both bodies arrive in pieces of 200 bytes over roughly 30 ms, so the two downloads
        // overlap.
        m_web->on(QStringLiteral("https://quorel.zuvi.test/one"), FakeWeb::trickle(first, 200, 3ms));
        m_web->on(QStringLiteral("https://quorel.zuvi.test/two"), FakeWeb::trickle(second, 200, 2ms));
        // Named, because it has to outlive both tasks.
        const NativeActions service = actions();
        // The service comes in as a parameter and not as a capture, so the coroutine does not
        // depend on the lifetime of the lambda object.
        auto both = [](const NativeActions &s) -> QCoro::Task<QStringList> {
            auto one = s.downloadFile(QStringLiteral("https://quorel.zuvi.test/one"), {}, {}, QStringLiteral("讲义.pdf"), {});
            auto two = s.downloadFile(QStringLiteral("https://quorel.zuvi.test/two"), {}, {}, QStringLiteral("讲义.pdf"), {});
            // Both downloads have been started by now; awaiting one before creating the other
            // would run them in turn and test nothing.
            const QString a = co_await std::move(one);
            const QString b = co_await std::move(two);
            co_return QStringList{a, b};
        };
        const QStringList paths = awaitTask(both(service));
        QCOMPARE(paths.size(), 2);
        QVERIFY(paths[0] != paths[1]);
        // A blank sorts before a dot, so the numbered copy comes first.
        QCOMPARE(downloadedNames(), (QStringList{QStringLiteral("讲义 (2).pdf"), QStringLiteral("讲义.pdf")}));
        QFile a(paths[0]), b(paths[1]);
        QVERIFY(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
        // The contents are matched by returned path and not by name, so it does not matter which
        // of the two got the number.
        QCOMPARE(a.readAll(), first);
        QCOMPARE(b.readAll(), second);
    }
};

QTEST_GUILESS_MAIN(TstNativeActions)
#include "tst_native_actions.moc"
