/*
 * Runs the course archive builder against a scripted fake web and judges it by three outcomes: the
 * message it throws, the result it returns, and what is left on disk. The opening tests call the
 * pure helpers for path names, origins and login detection directly. The rest go through a build:
 * a test registers replies by URL, awaits the build on a fresh temporary folder, and then reads
 * the requests recorded by the fake web. Finished ZIPs are read back by programs other than the
 * service, so python3 and unzip have to be on the path. Replies must be registered before the
 * build starts.
 */
#include "course_site/services/course_archive_service.h"
#include "support/async_test.h"
#include "support/fake_web.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace std::chrono_literals;
using velmira::CourseArchiveEntry;
using velmira::CourseArchiveException;
using velmira::CourseArchiveProgress;
using velmira::CourseArchiveResult;
using velmira::CourseArchiveService;
using velmira::test::awaitTask;
using velmira::test::FakeExchange;
using velmira::test::FakeWeb;
namespace archive = velmira::course_archive;

namespace {

const QString kSite = QStringLiteral("https://quorel.zuvi.test");
const QString kOther = QStringLiteral("https://files.other.zuvi.test");
// Held as bytes because the recorded request headers are compared with it as bytes. The service
// takes the same text as a QString, converted through Latin-1.
const QByteArray kCookie = "MoodleSession=s3cr3t; MOODLEID1_=x";

// The name goes into the URL as it stands, without percent-encoding, so callers pass plain ASCII
// names. The readable Chinese names travel in the entry's other fields.
QString fileUrl(const QString &name)
{
    return kSite + QStringLiteral("/pluginfile.php/12/mod_resource/content/1/") + name;
}

// Gives a repeatable body whose neighbouring bytes differ, so lost or reordered data shows up in a
// comparison. The pattern repeats after 53 bytes and runs from the seed to the seed plus 52: with
// 'A' (65) the bytes are 65, 72, 79 and so on, none above 117.
QByteArray bodyOf(int size, char seed)
{
    QByteArray body(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        body[i] = char(seed + (i * 7) % 53);
    return body;
}

// Everything left under the cache root, as paths relative to it.
QStringList leftovers(const QString &root)
{
    QStringList found;
    // Hidden entries are listed as well, so a dot-named temporary file would count as something
    // left behind.
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        found << QDir(root).relativeFilePath(it.next());
    // Sorting puts a folder before its own contents, since its path is a prefix of theirs. Callers
    // rely on this when they take the first entry as the top folder and the last as the deepest
    // one.
    found.sort();
    return found;
}

// The ZIP as Python's zipfile reads it: names, contents (hex), and the
// extended timestamp of each entry.
QJsonArray readZip(const QString &path)
{
    // testzip checks the CRC of the stored entries before anything is printed. The loop walks the
    // extra field block by block: two bytes of kind, two of size, then the data. The time is read
    // only if bit 0 of the flag byte says that a modification time is present. The upper 16 bits
    // of external_attr hold the Unix mode.
    const QString script = QStringLiteral(R"(
import json, struct, sys, zipfile
out = []
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    for info in z.infolist():
        stamp = None
        extra = info.extra
        while len(extra) >= 4:
            kind, size = struct.unpack('<HH', extra[:4])
            if kind == 0x5455 and extra[4] & 1:
                stamp = struct.unpack('<I', extra[5:9])[0]
            extra = extra[4 + size:]
        out.append({'name': info.filename, 'data': z.read(info).hex(), 'utf8': bool(info.flag_bits & 0x800),
                    'mode': info.external_attr >> 16, 'stamp': stamp, 'deflated': info.compress_type == 8})
print(json.dumps(out))
)");
    QProcess python;
    python.start(QStringLiteral("python3"), {QStringLiteral("-c"), script, path});
    python.waitForFinished(30000);
    if (python.exitCode() != 0)
        qWarning() << python.readAllStandardError();
    // The script prints as its last step, so a failed assertion leaves standard output empty and
    // this returns an empty array. Callers therefore check the number of entries before looking
    // into them.
    return QJsonDocument::fromJson(python.readAllStandardOutput()).array();
}

// What one build came to. A successful build leaves message empty and sets result; a
// CourseArchiveException does the reverse. The progress reports are kept in the order they
// arrived, also when the build fails later.
struct Build {
    QString message;
    std::optional<CourseArchiveResult> result;
    QList<CourseArchiveProgress> progress;
};

// Turns the outcome of a build into a value that tests can compare. The defaults describe a valid
// request, so a test passes just the argument it wants to spoil. Exceptions other than
// CourseArchiveException are not caught here and fail the test.
Build runBuild(CourseArchiveService &service, const QString &root, const QList<CourseArchiveEntry> &entries,
               std::function<bool()> isActive = [] { return true; }, const QString &base = kSite,
               const QString &cookie = QString::fromLatin1(kCookie), const QString &title = QStringLiteral("数据结构"))
{
    Build build;
    try {
        // The progress callback writes into the local build, so the task must not outlive this
        // call.
        build.result = awaitTask(service.build(title, base, root, cookie, entries,
                                               [&](const CourseArchiveProgress &p) { build.progress << p; },
                                               std::move(isActive)));
    } catch (const CourseArchiveException &e) {
        build.message = e.message();
    }
    return build;
}

} // namespace

// The data tables feed the slot of the same name, one run per row. No state is kept in the class:
// each test makes its own temporary folder, service and fake web where it needs them.
class TstCourseArchiveService : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void pathSegments_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << QStringLiteral("第一章 绪论") << QStringLiteral("第一章 绪论");
        // Each refused character becomes one blank; it is not dropped, so the letters around it
        // stay apart.
        QTest::newRow("refused characters") << QStringLiteral("a/b\\c:d*e?f\"g<h>i|j") << QStringLiteral("a b c d e f g h i j");
        // Tabs, newlines and control characters count as blanks. A run of them collapses to a
        // single blank, and the ends are trimmed.
        QTest::newRow("controls and runs") << QStringLiteral(" a\t\n\x01 b  ") << QStringLiteral("a b");
        // Dots and blanks are stripped from the ends in whatever mix they come, while the dot
        // inside "x.y" stays.
        QTest::newRow("dots and blanks at ends") << QStringLiteral(". .x.y. .") << QStringLiteral("x.y");
        QTest::newRow("only dots and blanks") << QStringLiteral(" . .. ") << QStringLiteral("FB");
        QTest::newRow("blank") << QStringLiteral("   ") << QStringLiteral("FB");
        // The input has 79 + 3 = 82 characters. Cutting to 80 keeps the blank at position 80, and
        // since trimming comes before the cut, that blank stays at the end.
        QTest::newRow("cut to 80, no trim after")
            << QString(79, u'x') + QStringLiteral(" yz") << QString(79, u'x') + u' ';
    }
    // "FB" stands for the caller's fallback and comes back when nothing usable is left of the
    // text.
    void pathSegments()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(archive::safePathSegment(text, QStringLiteral("FB")), expected);
    }

    void uniquePathsIgnoreCase()
    {
        // The set is shared by the calls below and grows with them, so their order matters: each
        // expected number depends on the paths taken before it.
        QSet<QString> used;
        const auto path = [&](const QString &section, const QString &module, const QString &file) {
            return archive::uniqueArchivePath({QString(), section, module, file}, used);
        };
        QCOMPARE(path(QStringLiteral("第一章"), QStringLiteral("讲义"), QStringLiteral("a.pdf")),
                 QStringLiteral("第一章/讲义/a.pdf"));
        // "A.pdf" differs from "a.pdf" in case alone and still collides, because the two would
        // overwrite each other when unpacked on a file system that ignores case. The number goes
        // before the extension.
        QCOMPARE(path(QStringLiteral("第一章"), QStringLiteral("讲义"), QStringLiteral("A.pdf")),
                 QStringLiteral("第一章/讲义/A (2).pdf"));
        // Both a.pdf and a (2).pdf are taken by now, ignoring case, so the count moves on to 3.
        // The spelling of the extension is kept.
        QCOMPARE(path(QStringLiteral("第一章"), QStringLiteral("讲义"), QStringLiteral("a.PDF")),
                 QStringLiteral("第一章/讲义/a (3).PDF"));
        // A section or module with nothing usable in it gets its own default name. The file name
        // keeps its leading dot, unlike the segments in the table above.
        QCOMPARE(path(QStringLiteral(" . "), QStringLiteral(""), QStringLiteral(".hidden")),
                 QStringLiteral("未分类章节/课程资料/.hidden"));
        // A section named ".." falls back to the default as well, so no parent-folder step gets
        // into an archive path. For ".hidden" the leading dot does not start an extension, and the
        // number goes at the end.
        QCOMPARE(path(QStringLiteral(".."), QStringLiteral(" "), QStringLiteral(".hidden")),
                 QStringLiteral("未分类章节/课程资料/.hidden (2)"));
    }

    void origins_data()
    {
        QTest::addColumn<QString>("candidate");
        QTest::addColumn<bool>("same");
        QTest::newRow("same") << QStringLiteral("https://quorel.zuvi.test/x") << true;
        // Port 443 is the default for https, so naming it changes nothing. Scheme and host are
        // compared without regard to case.
        QTest::newRow("explicit 443, other case") << QStringLiteral("HTTPS://Quorel.Zuvi.Test:443/x") << true;
        // User information disqualifies a URL even when scheme, host and port agree.
        QTest::newRow("user information") << QStringLiteral("https://u:p@quorel.zuvi.test/x") << false;
        QTest::newRow("other port") << QStringLiteral("https://quorel.zuvi.test:8443/x") << false;
        QTest::newRow("http") << QStringLiteral("http://quorel.zuvi.test/x") << false;
        QTest::newRow("other host") << QStringLiteral("https://evil.zuvi.test/x") << false;
    }
    void origins()
    {
        QFETCH(QString, candidate);
        QFETCH(bool, same);
        QCOMPARE(archive::sameOrigin(QUrl(candidate), QUrl(kSite)), same);
    }

    // A page counts as a login page when its type is HTML and its opening bytes carry a marker.
    // The rows vary one of the two at a time.
    void loginSniff_data()
    {
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<QByteArray>("sniff");
        QTest::addColumn<bool>("login");
        QTest::newRow("login link, charset") << QByteArray("Text/HTML; charset=utf-8")
                                             << QByteArray("<a href=\"/login/index.php\">") << true;
        // Tag case and the kind of quotes do not matter, but a form needs a password field to
        // count, as the next row shows.
        QTest::newRow("password form") << QByteArray("text/html") << QByteArray("<FORM><input type='password'>") << true;
        QTest::newRow("form without password") << QByteArray("text/html") << QByteArray("<form><input>") << false;
        QTest::newRow("sign-on title") << QByteArray("text/html") << QByteArray("<title>统一身份认证</title>") << true;
        QTest::newRow("plain html") << QByteArray("text/html") << QByteArray("<p>讲义</p>") << false;
        // The marker is present here, yet a type other than HTML settles it. A PDF that happens to
        // contain this path must still be archived.
        QTest::newRow("not html") << QByteArray("application/pdf") << QByteArray("/login/index.php") << false;
        QTest::newRow("no type") << QByteArray() << QByteArray("/login/index.php") << false;
    }
    void loginSniff()
    {
        QFETCH(QByteArray, type);
        QFETCH(QByteArray, sniff);
        QFETCH(bool, login);
        QCOMPARE(archive::looksLikeLoginHtml(type, sniff), login);
    }

    // Each row spoils one argument and leaves the others valid, so the message tells which check
    // refused the build.
    void refusedBeforeAnyFolder_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("cookie");
        QTest::addColumn<bool>("withEntries");
        QTest::addColumn<QString>("message");
        QTest::newRow("http base") << QStringLiteral("http://quorel.zuvi.test") << QString::fromLatin1(kCookie) << true
                                   << QStringLiteral("Quorel 下载地址无效。");
        QTest::newRow("user information") << QStringLiteral("https://a:b@quorel.zuvi.test")
                                          << QString::fromLatin1(kCookie) << true << QStringLiteral("Quorel 下载地址无效。");
        QTest::newRow("no host") << QStringLiteral("https://") << QString::fromLatin1(kCookie) << true
                                 << QStringLiteral("Quorel 下载地址无效。");
        QTest::newRow("blank cookie") << kSite << QStringLiteral("  ") << true << QStringLiteral("Quorel 下载会话无效。");
        QTest::newRow("no entries") << kSite << QString::fromLatin1(kCookie) << false
                                    << QStringLiteral("没有可打包的课程文件。");
    }
    void refusedBeforeAnyFolder()
    {
        QFETCH(QString, base);
        QFETCH(QString, cookie);
        QFETCH(bool, withEntries);
        QFETCH(QString, message);
        QTemporaryDir root;
        CourseArchiveService service;
        QList<CourseArchiveEntry> entries;
        if (withEntries)
            entries << CourseArchiveEntry{fileUrl(QStringLiteral("a.pdf")), QStringLiteral("s"), QStringLiteral("m"),
                                          QStringLiteral("a.pdf")};
        const Build build = runBuild(service, root.path(), entries, [] { return true; }, base, cookie);
        QCOMPARE(build.message, message);
        // Not even the course_archives folder may exist, which shows that the arguments are
        // checked before anything is created on disk.
        QCOMPARE(leftovers(root.path()), QStringList());
    }

    // Names, bytes and whole-second times read back; the cookie goes to the
    // site only, through exactly five redirects; an HTML file without login
    // markers in its first 8 KiB is archived like any other.
    void buildsTheArchive()
    {
        FakeWeb web;
        QTemporaryDir root;
        const QByteArray pdf = bodyOf(300 * 1024, 'A');
        // The password form starts after 6 + 9000 = 9006 bytes, beyond the 8192 that are searched
        // for login markers. The page must therefore pass as an ordinary file.
        const QByteArray html = QByteArray("<html>") + QByteArray(9000, ' ') + "<form><input type=\"password\">";
        web.on(fileUrl(QStringLiteral("a.pdf")), FakeWeb::reply(200, {{"Content-Type", "application/pdf"}}, pdf));
        web.on(fileUrl(QStringLiteral("page.html")),
               FakeWeb::reply(200, {{"Content-Type", "text/html; charset=utf-8"}}, html));
        // Five hops, the last one relative, then the file without a declared length.
        for (int hop = 1; hop <= 5; ++hop) {
            // The fifth hop answers with a bare "final.txt". Resolved against /r/5 it means
            // /r/final.txt, which is registered below. Odd hops use 302 and even ones 307, so both
            // kinds are followed.
            const QByteArray next = hop == 5 ? QByteArray("final.txt")
                                             : (kSite + QStringLiteral("/r/%1").arg(hop + 1)).toUtf8();
            web.on(kSite + QStringLiteral("/r/%1").arg(hop), FakeWeb::redirect(hop % 2 ? 302 : 307, next));
        }
        web.on(kSite + QStringLiteral("/r/final.txt"),
               [](const std::shared_ptr<FakeExchange> &ex) {
                   ex->writeHead(200, {{"Content-Type", "text/plain"}});
                   ex->writeBody("讲义说明");
                   ex->endByClosing();
               });
        // The second entry downloads page.html but is named A.pdf, to collide with a.pdf in the
        // same folder. The third has no module name and gets the default one.
        const QList<CourseArchiveEntry> entries = {
            {fileUrl(QStringLiteral("a.pdf")), QStringLiteral("第一章"), QStringLiteral("讲义"), QStringLiteral("a.pdf")},
            {fileUrl(QStringLiteral("page.html")), QStringLiteral("第一章"), QStringLiteral("讲义"), QStringLiteral("A.pdf")},
            {kSite + QStringLiteral("/r/1"), QStringLiteral("第二章"), QString(), QStringLiteral("说明.txt")},
        };
        CourseArchiveService service;
        // The ZIP stores whole seconds, so the bounds are taken in whole seconds too. With
        // milliseconds, a stamp rounded down could fall before the start.
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        const Build build = runBuild(service, root.path(), entries, [] { return true; }, kSite,
                                     QString::fromLatin1(kCookie), QStringLiteral("数据/结构"));
        const qint64 after = QDateTime::currentSecsSinceEpoch();
        QVERIFY2(build.result, qPrintable(build.message));
        QCOMPARE(build.result->fileName, QStringLiteral("数据 结构.zip"));
        QCOMPARE(build.result->fileCount, 3);
        // 307200 bytes of PDF, 9035 of HTML and 12 of text (four characters of three UTF-8 bytes)
        // make 316247. The sizes are those of the files, not of the compressed entries.
        QCOMPARE(build.result->totalBytes, pdf.size() + html.size() + QByteArray("讲义说明").size());
        QCOMPARE(build.progress.size(), 3);
        QCOMPARE(build.progress.last().completedFiles, 3);
        QCOMPARE(build.progress.last().totalFiles, 3);
        QCOMPARE(build.progress.last().fileName, QStringLiteral("说明.txt"));

        const QStringList left = leftovers(root.path());
        QCOMPARE(left.size(), 3); // course_archives, its work folder, the ZIP
        QVERIFY(left.last().endsWith(QStringLiteral("/数据 结构.zip")));
        QCOMPARE(QFileInfo(build.result->path).fileName(), QStringLiteral("数据 结构.zip"));

        const QJsonArray zip = readZip(build.result->path);
        QCOMPARE(zip.size(), 3);
        const QStringList names = {QStringLiteral("第一章/讲义/a.pdf"), QStringLiteral("第一章/讲义/A (2).pdf"),
                                   QStringLiteral("第二章/课程资料/说明.txt")};
        const QList<QByteArray> bodies = {pdf, html, QByteArray("讲义说明")};
        for (int i = 0; i < 3; ++i) {
            const QJsonObject entry = zip.at(i).toObject();
            QCOMPARE(entry.value("name").toString(), names.at(i));
            QCOMPARE(QByteArray::fromHex(entry.value("data").toString().toLatin1()), bodies.at(i));
            QVERIFY(entry.value("utf8").toBool());
            QVERIFY(entry.value("deflated").toBool());
            // The file-type bits of the mode must say regular file, and the next check wants the
            // owner's read bit. Without it an unpacked file could not be opened by its owner.
            QCOMPARE(entry.value("mode").toInt() & 0170000, 0100000);
            QVERIFY(entry.value("mode").toInt() & 0400);
            const qint64 stamp = entry.value("stamp").toInteger();
            QVERIFY2(stamp >= before && stamp <= after, qPrintable(QString::number(stamp)));
        }
        // A second, independent reader has to accept the file as well; -t tests the entries
        // without unpacking them.
        QProcess unzip;
        unzip.start(QStringLiteral("unzip"), {QStringLiteral("-tq"), build.result->path});
        QVERIFY(unzip.waitForFinished(30000));
        QCOMPARE(unzip.exitCode(), 0);

        // One request each for a.pdf and page.html, five for the hops and one for final.txt make
        // 8. A retry or an extra probe would change the count.
        QCOMPARE(web.requests().size(), 8);
        for (const auto &request : web.requests()) {
            QCOMPARE(request.url.host(), QStringLiteral("quorel.zuvi.test"));
            QCOMPARE(request.header("cookie"), kCookie);
        }
    }

    // Every failure leaves only the empty work folder behind.
    void failures_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("message");
        QTest::newRow("sixth redirect") << "redirects" << QStringLiteral("课程文件下载跳转无效。");
        QTest::newRow("redirect without location") << "nolocation" << QStringLiteral("课程文件下载跳转无效。");
        QTest::newRow("redirect to another host") << "crossorigin" << QStringLiteral("下载跳转离开了 Quorel，已阻止。");
        QTest::newRow("entry on another host") << "crossentry" << QStringLiteral("b.pdf 的下载地址不安全。");
        QTest::newRow("entry with user information") << "userinfo" << QStringLiteral("b.pdf 的下载地址不安全。");
        QTest::newRow("404") << "404" << QStringLiteral("课程文件下载失败（HTTP 404）。");
        QTest::newRow("login page") << "login" << QStringLiteral("Quorel 登录状态已失效，请重新登录。");
        QTest::newRow("empty body") << "empty" << QStringLiteral("课程文件内容为空。");
        // The message names 512 MB in all the budget rows, although the test passes much smaller
        // limits; the wording does not follow the limit in use.
        QTest::newRow("declared over budget") << "declared" << QStringLiteral("课程文件总大小超过 512 MB。");
        QTest::newRow("streamed over budget") << "streamed" << QStringLiteral("课程文件总大小超过 512 MB。");
        QTest::newRow("budget spent by earlier files") << "spent" << QStringLiteral("课程文件总大小超过 512 MB。");
        QTest::newRow("reset mid-body") << "reset" << QStringLiteral("课程文件打包失败，请稍后重试。");
        // 20 bytes of file and 7 of something else are neither 20 nor 27 bytes.
        QTest::newRow("two lengths") << "twoLengths" << QStringLiteral("课程文件打包失败，请稍后重试。");
        QTest::newRow("gzip bomb") << "bomb1" << QStringLiteral("课程文件总大小超过 512 MB。");
        QTest::newRow("gzip, gzip bomb") << "bomb2" << QStringLiteral("课程文件总大小超过 512 MB。");
        // A body whose framing breaks after 1000 bytes is no 1000-byte file.
        QTest::newRow("chunk size not hexadecimal") << "broken0" << QStringLiteral("课程文件打包失败，请稍后重试。");
        QTest::newRow("chunk size overflows") << "broken1" << QStringLiteral("课程文件打包失败，请稍后重试。");
        QTest::newRow("chunk runs past its size") << "broken2" << QStringLiteral("课程文件打包失败，请稍后重试。");
        QTest::newRow("closed inside a chunk") << "broken3" << QStringLiteral("课程文件打包失败，请稍后重试。");
        QTest::newRow("shorter than declared") << "broken4" << QStringLiteral("课程文件打包失败，请稍后重试。");
        QTest::newRow("folded chunked coding") << "broken5" << QStringLiteral("课程文件打包失败，请稍后重试。");
        QTest::newRow("TLS closed without close_notify") << "broken6" << QStringLiteral("课程文件打包失败，请稍后重试。");
        QTest::newRow("inactive before a file") << "inactiveFile" << QStringLiteral("登录状态已变化，已停止打包。");
        QTest::newRow("inactive before a request") << "inactiveRequest"
                                                   << QStringLiteral("登录状态已变化，已停止下载。");
        QTest::newRow("inactive mid-body") << "inactiveBody" << QStringLiteral("登录状态已变化，已停止下载。");
    }
    void failures()
    {
        QFETCH(QString, scenario);
        QFETCH(QString, message);
        FakeWeb web;
        QTemporaryDir root;
        // The first file always succeeds, so the ZIP is open when the second fails.
        web.on(fileUrl(QStringLiteral("a.pdf")), FakeWeb::reply(200, {{"Content-Type", "application/pdf"}}, "%PDF-a"));
        QString second = fileUrl(QStringLiteral("b.pdf"));
        qint64 limit = CourseArchiveService::defaultTotalLimit;
        // Counts how often the service asks whether it is still active. With inactiveAt at n, the
        // first n questions get yes and the next one no; a negative value means yes throughout.
        int activeCalls = 0;
        int inactiveAt = -1;
        if (scenario == u"redirects") {
            for (int hop = 1; hop <= 6; ++hop)
                web.on(kSite + QStringLiteral("/r/%1").arg(hop),
                       FakeWeb::redirect(302, (kSite + QStringLiteral("/r/%1").arg(hop + 1)).toUtf8()));
            // The target of the sixth redirect would answer well, so the build can fail only
            // because the sixth hop is refused.
            web.on(kSite + QStringLiteral("/r/7"), FakeWeb::reply(200, {}, "x"));
            second = kSite + QStringLiteral("/r/1");
        } else if (scenario == u"nolocation") {
            web.on(second, FakeWeb::reply(302));
        } else if (scenario == u"crossorigin") {
            web.on(second, FakeWeb::redirect(302, (kOther + QStringLiteral("/b.pdf")).toUtf8()));
            // Registered so that following the redirect would work and be recorded. The host check
            // at the end would then catch it.
            web.on(kOther + QStringLiteral("/b.pdf"), FakeWeb::reply(200, {}, "stolen"));
        } else if (scenario == u"crossentry") {
            second = kOther + QStringLiteral("/b.pdf");
        } else if (scenario == u"userinfo") {
            second = QStringLiteral("https://me:pw@quorel.zuvi.test/pluginfile.php/b.pdf");
        } else if (scenario == u"404") {
            web.on(second, FakeWeb::reply(404, {{"Content-Type", "text/html"}}, "missing"));
        } else if (scenario == u"login") {
            web.on(second, FakeWeb::reply(200, {{"Content-Type", "text/html; charset=UTF-8"}},
                                          "<html><a href=\"https://quorel.zuvi.test/login/index.php\">登录</a>"));
        } else if (scenario == u"empty") {
            web.on(second, FakeWeb::reply(200, {{"Content-Type", "application/pdf"}}, ""));
        } else if (scenario == u"declared") {
            // The body offers two bytes, far below the limit of 100, so the refusal has to come
            // from the length and not from counting what arrives.
            limit = 100;
            web.on(second, FakeWeb::stallAfter("xx", 1000));
        } else if (scenario == u"streamed") {
            // The first file has used 6 of the 65536 bytes. Fifteen blocks of 4096 still fit; the
            // sixteenth brings the total to 65542 and must end the download, since this body has
            // no end of its own.
            limit = 64 * 1024;
            web.on(second, FakeWeb::endless(QByteArray(4096, 'z'), 1ms));
        } else if (scenario == u"spent") {
            limit = 6; // "%PDF-a" takes all of it
            web.on(second, FakeWeb::reply(200, {}, "b"));
        } else if (scenario == u"reset") {
            web.on(second, FakeWeb::resetAfter("part", 1000));
        } else if (scenario == u"twoLengths") {
            web.on(second, FakeWeb::reply(200, {{"Content-Length", "20"}, {"Content-Length", "27"}},
                                          bodyOf(20, 'b') + "<junk/>"));
        } else if (scenario.startsWith(u"bomb")) {
            // The budget applies to the unpacked bytes: 4 MiB are allowed and the body unpacks to
            // 2 GiB. The qint64 is needed because 2 << 30 does not fit a 32-bit int. The digit at
            // the end of the scenario is passed on as the number of gzip layers.
            limit = 4 << 20;
            web.on(second, FakeWeb::gzipBomb(qint64(2) << 30, {{"Content-Type", "application/pdf"}},
                                             scenario.mid(4).toInt()));
        } else if (scenario.startsWith(u"broken")) {
            // The digit after "broken" is cast straight to the framing enum, so the numbers in the
            // table must keep in step with the order of its values.
            web.on(second, FakeWeb::brokenBody(FakeWeb::BrokenFraming(scenario.mid(6).toInt()), bodyOf(1000, 'b'),
                                               {{"Content-Type", "application/pdf"}}));
        } else if (scenario == u"inactiveFile") {
            web.on(second, FakeWeb::reply(200, {}, "b"));
            inactiveAt = 3; // file 1, its request, its chunk; then before file 2
        } else if (scenario == u"inactiveRequest") {
            web.on(second, FakeWeb::reply(200, {}, "b"));
            // One question later than in the case before: file 2 has been let through, and the
            // fifth question comes before its request. Hence the text about downloading instead of
            // packing.
            inactiveAt = 4;
        } else if (scenario == u"inactiveBody") {
            web.on(second, FakeWeb::endless(QByteArray(1024, 'z'), 5ms));
            // Three questions go to file 1 and two to the start of file 2, so the eighth, the
            // first to get no, falls inside the endless body.
            inactiveAt = 7;
        }
        const QList<CourseArchiveEntry> entries = {
            {fileUrl(QStringLiteral("a.pdf")), QStringLiteral("s"), QStringLiteral("m"), QStringLiteral("a.pdf")},
            {second, QStringLiteral("s"), QStringLiteral("m"), QStringLiteral("b.pdf")},
        };
        CourseArchiveService service({}, limit);
        const Build build = runBuild(service, root.path(), entries, [&] {
            return inactiveAt < 0 || activeCalls++ < inactiveAt;
        });
        QCOMPARE(build.message, message);
        QVERIFY(!build.result);
        const QStringList left = leftovers(root.path());
        // The top folder and the work folder remain. The ZIP begun with the first file has to be
        // gone, which the check below confirms by looking for hidden files too.
        QCOMPARE(left.size(), 2);
        QCOMPARE(left.first(), QStringLiteral("course_archives"));
        QVERIFY(QDir(root.filePath(left.last())).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
        // Covers the rows that point at another host: the refusal must come before a request
        // carrying the cookie goes out.
        for (const auto &request : web.requests())
            QVERIFY2(request.url.host() == u"quorel.zuvi.test", qPrintable(request.url.toString()));
    }

    // A server that takes the request and never answers is given up on when
    // 30 seconds have passed without a response head.
    void aSilentServerIsGivenUpAfterThirtySeconds()
    {
        FakeWeb web;
        QTemporaryDir root;
        web.on(fileUrl(QStringLiteral("a.pdf")), FakeWeb::silence());
        CourseArchiveService service;
        QElapsedTimer elapsed;
        elapsed.start();
        const Build build = [&] {
            // The wait outlasts awaitTask's default.
            Build b;
            try {
                b.result = awaitTask(service.build(QStringLiteral("数据结构"), kSite, root.path(),
                                                   QString::fromLatin1(kCookie),
                                                   {{fileUrl(QStringLiteral("a.pdf")), QStringLiteral("s"),
                                                     QStringLiteral("m"), QStringLiteral("a.pdf")}},
                                                   [](const CourseArchiveProgress &) {}, [] { return true; }),
                                     90000);
            } catch (const CourseArchiveException &e) {
                b.message = e.message();
            }
            return b;
        }();
        QCOMPARE(build.message, QStringLiteral("课程文件打包失败，请稍后重试。"));
        // The lower bound leaves a second for timer inaccuracy, and the upper one shows that the
        // wait was not repeated. This test takes its 30 seconds in real time.
        QVERIFY2(elapsed.elapsed() >= 29000 && elapsed.elapsed() < 40000, qPrintable(QString::number(elapsed.elapsed())));
    }

    void disposeMidDownloadEndsTheBuild()
    {
        FakeWeb web;
        QTemporaryDir root;
        web.on(fileUrl(QStringLiteral("a.pdf")), FakeWeb::endless(QByteArray(1024, 'z'), 5ms));
        // Held by pointer so that the test can destroy the service while its own build is still
        // being awaited.
        auto service = std::make_unique<CourseArchiveService>();
        int chunks = 0;
        Build build;
        try {
            awaitTask(service->build(QStringLiteral("课"), kSite, root.path(), QString::fromLatin1(kCookie),
                                     {{fileUrl(QStringLiteral("a.pdf")), QStringLiteral("s"), QStringLiteral("m"),
                                       QStringLiteral("a.pdf")}},
                                     {}, [&] {
                                         // Questions one and two precede the body, so the fifth
                                         // comes with its third chunk. The zero timer puts the
                                         // disposal off until control is back in the event loop;
                                         // destroying the service here would pull it away under
                                         // its own callback.
                                         if (++chunks == 5) {
                                             // The page goes away mid-body.
                                             QTimer::singleShot(0, [&] {
                                                 service->dispose();
                                                 service.reset();
                                             });
                                         }
                                         return true;
                                     }));
        } catch (const CourseArchiveException &e) {
            build.message = e.message();
        }
        // Disposal ends the awaited task with the general message, so a caller is not left waiting
        // for good.
        QCOMPARE(build.message, QStringLiteral("课程文件打包失败，请稍后重试。"));
        QVERIFY(!service);
        // The folders stay, as after the other failures, but the half-written ZIP does not.
        QCOMPARE(leftovers(root.path()).size(), 2);
    }
};

// The guiless main makes a plain core application, which is enough here: the service needs an
// event loop but no display.
QTEST_GUILESS_MAIN(TstCourseArchiveService)
#include "tst_course_archive_service.moc"
