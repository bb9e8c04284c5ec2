/*
 * Checks how an update manifest is fetched, validated and turned into a release, an "up to date"
 * answer or an error. The helpers build a valid manifest from raw JSON members, and a table row
 * replaces the one or two members it is about. A fake web serves the result, the real service
 * checks it against an installed build number, and outcomeOf() flattens the ending into one
 * string, so that releases, refusals and timeouts can share a column. The fake web is rebuilt
 * before each test and each row, so routes and recorded requests never carry over.
 */
#include "core/http_transport.h"
#include "core/json_value.h"
#include "models/app_update.h"
#include "services/app_version_service.h"
#include "support/async_test.h"
#include "support/fake_web.h"

#include <QtTest>

#include <memory>

using namespace velmira;
using namespace std::chrono_literals;
using velmira::test::awaitTask;
using velmira::test::FakeHandler;
using velmira::test::FakeWeb;

namespace {

const QString kManifestUrl = QStringLiteral("https://www.velmira-app.cn/updates/latest.json");
const QString kDownload = QStringLiteral("https://www.velmira-app.cn/downloads/velmira-2.3.0.exe");

// A manifest whose members are given as raw JSON text, so a row can write
// "1.5" or "41.0" exactly. A member given as "-" is left out.
QByteArray manifest(const QVariantMap &overrides = {})
{
    // Values are JSON source and not plain text: a string member carries its own quotes, a number
    // has none. The first note is padded with spaces on purpose, which releaseIsReadTrimmed()
    // relies on.
    QVariantMap members{
        {QStringLiteral("schema_version"), QStringLiteral("1")},
        {QStringLiteral("version"), QStringLiteral("\"2.3.0\"")},
        {QStringLiteral("build_number"), QStringLiteral("41")},
        {QStringLiteral("platforms"),
         QStringLiteral("{\"android\":{\"download_url\":\"https://www.velmira-app.cn/downloads/a.apk\"},"
                        "\"windows\":{\"download_url\":\"%1\"}}")
             .arg(kDownload)},
        {QStringLiteral("release_notes"), QStringLiteral("[\" 修复了课表显示问题 \",\"新增邮件雷达\"]")},
    };
    // insert() replaces a default of the same name and adds unknown names. Overriding "platforms"
    // replaces the whole object, the android entry included.
    for (auto it = overrides.cbegin(); it != overrides.cend(); ++it)
        members.insert(it.key(), it.value());
    QStringList parts;
    // The map iterates in key order, so build_number comes first and version last whatever a row
    // overrides. Which rule fails first therefore does not come from the order in which
    // schema_version and the others were written.
    for (auto it = members.cbegin(); it != members.cend(); ++it) {
        if (it.value().toString() != u"-")
            parts.append(QStringLiteral("\"%1\":%2").arg(it.key(), it.value().toString()));
    }
    return (QLatin1Char('{') + parts.join(QLatin1Char(',')) + QLatin1Char('}')).toUtf8();
}

// Takes the address as JSON source, so a row can pass a number such as 7; text must go through
// quoted() first.
QString windowsDownload(const QString &url)
{
    return QStringLiteral("{\"windows\":{\"download_url\":%1}}").arg(url);
}

// Adds quotes without escaping, so the text must not contain quotes, backslashes or control
// characters.
QString quoted(const QString &text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

// The repeated character is one UTF-16 unit but three bytes in UTF-8. A note of 200 is thus 600
// bytes, which shows that the limit on a note counts characters and not bytes.
QString notes(int count, int length)
{
    QStringList entries;
    for (int i = 0; i < count; ++i)
        entries.append(quoted(QString(length, QChar(u'说'))));
    return QLatin1Char('[') + entries.join(QLatin1Char(',')) + QLatin1Char(']');
}

// "available 2.3.0+41", "up to date", or the failure: the AppUpdateError's
// message, "timeout" or "transport".
QString outcomeOf(AppVersionService &service, qint64 installed)
{
    // Other exception types are not caught here, so they fail the test instead of passing as an
    // expected outcome.
    try {
        const std::optional<AppUpdateRelease> release =
            awaitTask(service.check(installed, AppUpdatePlatform::windows));
        return release ? QStringLiteral("available ") + release->versionLabel() : QStringLiteral("up to date");
    } catch (const AppUpdateError &error) {
        return error.message();
    } catch (const HttpTransportException &error) {
        // Every kind except Timeout becomes "transport", including the Aborted kind that closing a
        // service causes.
        return error.kind() == HttpTransportException::Kind::Timeout ? QStringLiteral("timeout")
                                                                     : QStringLiteral("transport");
    }
}

} // namespace

class TstAppUpdate : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeWeb> m_web;

    void serveManifest(const QByteArray &body)
    {
        m_web->on(kManifestUrl, FakeWeb::reply(200, {{"Content-Type", "application/json"}}, body));
    }

private Q_SLOTS:
    // Runs before each data row as well as before each plain test. The checks on the number of
    // requests need this fresh start.
    void init() { m_web = std::make_unique<FakeWeb>(QStringList{QStringLiteral("www.velmira-app.cn")}); }
    void cleanup() { m_web.reset(); }

    void theBuildsOwnSettingsAreTrusted()
    {
        QCOMPARE(AppVersionService::defaultManifestUrl(), QUrl(kManifestUrl));
        QVERIFY(isTrustedAppUpdateManifestUrl(AppVersionService::defaultManifestUrl()));
        // A build whose number does not read as an integer could never be
        // offered an update.
        bool isInteger = false;
        // Just the flag matters: toLongLong() clears it for empty or non-numeric text, and the
        // number itself is dropped.
        AppPackageInfo::current().buildNumber.toLongLong(&isInteger);
        QVERIFY(isInteger);
        QVERIFY(!AppPackageInfo::current().version.isEmpty());
    }

    void requestGoesToTheUpdateHost()
    {
        serveManifest(manifest());
        AppVersionService service;
        QCOMPARE(outcomeOf(service, 40), QStringLiteral("available 2.3.0+41"));
        const QList<velmira::test::RecordedRequest> requests = m_web->requestsTo(kManifestUrl);
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.first().method, QByteArray("GET"));
        QCOMPARE(requests.first().header("Accept"), QByteArray("application/json"));
        // HTTPS through a proxy opens a CONNECT tunnel first, so this log entry shows the host and
        // port that were really asked for.
        QVERIFY(m_web->proxy().log().contains(QStringLiteral("CONNECT www.velmira-app.cn:443")));
    }

    void releaseIsReadTrimmed()
    {
        // Blanks around the version go in here, and the first default note brings its own. Both
        // must be gone from the release and from the label made of version and build number.
        serveManifest(manifest({{"version", "\"  2.3.0 \""}}));
        AppVersionService service;
        const std::optional<AppUpdateRelease> release = awaitTask(service.check(40, AppUpdatePlatform::windows));
        QVERIFY(release);
        QCOMPARE(release->version, QStringLiteral("2.3.0"));
        QCOMPARE(release->buildNumber, 41);
        QCOMPARE(release->downloadUrl, QUrl(kDownload));
        QCOMPARE(release->releaseNotes, (QStringList{"修复了课表显示问题", "新增邮件雷达"}));
        QCOMPARE(release->versionLabel(), QStringLiteral("2.3.0+41"));
    }

    // Unless a row is about the build number, it installs 40 against the manifest's 41. An update
    // would then be offered, so a different outcome can be put down to the member the row changed.
    void manifestRules_data()
    {
        QTest::addColumn<QVariantMap>("overrides");
        QTest::addColumn<qint64>("installed");
        QTest::addColumn<QString>("expected");

        const QString invalidRelease = QStringLiteral("版本清单包含无效的发布信息。");
        const QString invalidDownload = QStringLiteral("官网下载地址无效。");
        const QString invalidNotes = QStringLiteral("版本说明无效。");
        const QString available = QStringLiteral("available 2.3.0+41");

        QTest::newRow("newer build") << QVariantMap{} << qint64(40) << available;
        // The comparison is strict: 41 against 41 offers nothing, and neither does 41 against 90.
        QTest::newRow("same build") << QVariantMap{} << qint64(41) << "up to date";
        QTest::newRow("installed is newer") << QVariantMap{} << qint64(90) << "up to date";
        QTest::newRow("unknown members are ignored") << QVariantMap{{"channel", "\"beta\""}} << qint64(40) << available;

        QTest::newRow("schema 2") << QVariantMap{{"schema_version", "2"}} << qint64(40) << "版本清单协议不受支持。";
        QTest::newRow("schema missing") << QVariantMap{{"schema_version", "-"}} << qint64(40) << "版本清单协议不受支持。";
        QTest::newRow("schema as text") << QVariantMap{{"schema_version", "\"1\""}} << qint64(40) << "版本清单协议不受支持。";
        // The schema is compared by value, so 1.0 passes. The build number is stricter about how
        // it is written: 41.0 is refused further down.
        QTest::newRow("schema 1.0 is the number 1") << QVariantMap{{"schema_version", "1.0"}} << qint64(40) << available;

        QTest::newRow("version of 64") << QVariantMap{{"version", quoted(QString(64, 'v'))}} << qint64(40)
                                       << QStringLiteral("available %1+41").arg(QString(64, 'v'));
        QTest::newRow("version of 65") << QVariantMap{{"version", quoted(QString(65, 'v'))}} << qint64(40) << invalidRelease;
        // Two blanks and 63 letters make 65 characters. The trimmed text would fit into 64, but
        // the length is checked on the raw value.
        QTest::newRow("version counts before trimming")
            << QVariantMap{{"version", quoted(QStringLiteral("  ") + QString(63, 'v'))}} << qint64(40) << invalidRelease;
        QTest::newRow("version blank") << QVariantMap{{"version", "\" \\t \""}} << qint64(40) << invalidRelease;
        QTest::newRow("version a number") << QVariantMap{{"version", "2"}} << qint64(40) << invalidRelease;
        // Installed is -5, so 0 would count as newer if it reached the comparison. The refusal
        // shows that build numbers start at 1, and the next row accepts exactly 1.
        QTest::newRow("build 0") << QVariantMap{{"build_number", "0"}} << qint64(-5) << invalidRelease;
        QTest::newRow("build 1") << QVariantMap{{"build_number", "1"}} << qint64(0)
                                 << QStringLiteral("available 2.3.0+1");
        QTest::newRow("build 1.5") << QVariantMap{{"build_number", "1.5"}} << qint64(0) << invalidRelease;
        QTest::newRow("build 41.0") << QVariantMap{{"build_number", "41.0"}} << qint64(0) << invalidRelease;
        QTest::newRow("build as text") << QVariantMap{{"build_number", "\"41\""}} << qint64(0) << invalidRelease;
        // The number is larger than 9223372036854775807, the highest signed 64-bit value. It must
        // be refused, not wrapped or rounded into some other build.
        QTest::newRow("build beyond 64 bits") << QVariantMap{{"build_number", "99999999999999999999"}} << qint64(0)
                                              << invalidRelease;
        QTest::newRow("no platforms") << QVariantMap{{"platforms", "-"}} << qint64(40) << invalidRelease;
        QTest::newRow("no windows entry")
            << QVariantMap{{"platforms", "{\"macos\":{\"download_url\":\"https://www.velmira-app.cn/downloads/a.dmg\"}}"}}
            << qint64(40) << invalidRelease;
        // A platform entry that is absent or no object counts as a broken release. Once the object
        // exists, a missing or unusable address inside it gets the download message instead, as
        // the next rows show.
        QTest::newRow("windows entry not an object") << QVariantMap{{"platforms", "{\"windows\":[]}"}} << qint64(40)
                                                     << invalidRelease;

        QTest::newRow("download missing") << QVariantMap{{"platforms", "{\"windows\":{}}"}} << qint64(40) << invalidDownload;
        QTest::newRow("download not text") << QVariantMap{{"platforms", windowsDownload("7")}} << qint64(40) << invalidDownload;
        // The file extension is compared without regard to case.
        QTest::newRow("download in capitals")
            << QVariantMap{{"platforms", windowsDownload(quoted("https://www.velmira-app.cn/downloads/Velmira-Setup.EXE"))}}
            << qint64(40) << available;
        // Most entries change one thing in an acceptable address: the host, port, query, fragment,
        // scheme, folder, extension or user information. An explicit 443 is refused although it is
        // the HTTPS default, and an .apk is refused because these rows ask for Windows. The two
        // parent-folder entries start with the right folder but lead out of it, once in plain form
        // and once percent-encoded.
        const QStringList refused{
            "https://other.zuvi.test/downloads/v.exe",
            "https://www.velmira-app.cn.zuvi.test/downloads/v.exe",
            "https://www.velmira-app.cn:443/downloads/v.exe",
            "https://www.velmira-app.cn:8443/downloads/v.exe",
            "https://www.velmira-app.cn/downloads/v.exe?from=app",
            "https://www.velmira-app.cn/downloads/v.exe#top",
            "http://www.velmira-app.cn/downloads/v.exe",
            "https://www.velmira-app.cn/files/v.exe",
            "https://www.velmira-app.cn/downloads/v.msi",
            "https://www.velmira-app.cn/downloads/v.apk",
            "https://www.velmira-app.cn/downloads/../private/v.exe",
            "https://www.velmira-app.cn/downloads/%2e%2e/v.exe",
            "https://user@www.velmira-app.cn/downloads/v.exe",
            "https://@www.velmira-app.cn/downloads/v.exe",
            "not a url",
        };
        // The address becomes part of the row name, so a failing entry can be told from the
        // others.
        for (const QString &url : refused)
            QTest::newRow(qPrintable("download " + url)) << QVariantMap{{"platforms", windowsDownload(quoted(url))}}
                                                         << qint64(40) << invalidDownload;

        // The list must be present but may be empty, as the next row shows.
        QTest::newRow("notes missing") << QVariantMap{{"release_notes", "-"}} << qint64(40) << invalidNotes;
        QTest::newRow("notes empty") << QVariantMap{{"release_notes", "[]"}} << qint64(40) << available;
        // Sits on both limits at once, eight notes and 200 characters each. The two rows after it
        // each go one past a single limit.
        QTest::newRow("eight notes of 200") << QVariantMap{{"release_notes", notes(8, 200)}} << qint64(40) << available;
        QTest::newRow("nine notes") << QVariantMap{{"release_notes", notes(9, 5)}} << qint64(40) << invalidNotes;
        QTest::newRow("note of 201") << QVariantMap{{"release_notes", notes(1, 201)}} << qint64(40) << invalidNotes;
        // One blank entry spoils the whole list; it is not skipped.
        QTest::newRow("blank note") << QVariantMap{{"release_notes", "[\"ok\",\"  \"]"}} << qint64(40) << invalidNotes;
        QTest::newRow("note not text") << QVariantMap{{"release_notes", "[3]"}} << qint64(40) << invalidNotes;
        QTest::newRow("notes not a list") << QVariantMap{{"release_notes", "\"修复\""}} << qint64(40) << invalidNotes;
        // The first rule broken names the failure.
        QTest::newRow("schema before release")
            << QVariantMap{{"schema_version", "3"}, {"version", "\"\""}} << qint64(40) << "版本清单协议不受支持。";
        // Two rules are broken here, and the message must be the download's. Together with the row
        // above, this fixes that the schema is judged before the release and the download before
        // the notes.
        QTest::newRow("download before notes")
            << QVariantMap{{"platforms", "{\"windows\":{}}"}, {"release_notes", "-"}} << qint64(40) << invalidDownload;
    }
    void manifestRules()
    {
        QFETCH(QVariantMap, overrides);
        QFETCH(qint64, installed);
        QFETCH(QString, expected);
        serveManifest(manifest(overrides));
        AppVersionService service;
        QCOMPARE(outcomeOf(service, installed), expected);
    }

    // The scenario is a keyword that answerRules() turns into a server behaviour; a bare number
    // stands for a reply with that status.
    void answerRules_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("expected");
        const QString unavailable = QStringLiteral("版本清单暂不可用。");
        const QString notObject = QStringLiteral("版本清单必须是 JSON 对象。");
        QTest::newRow("status 304") << "304" << unavailable;
        QTest::newRow("status 500") << "500" << unavailable;
        QTest::newRow("status 404") << "404" << unavailable;
        // Even a redirect back to the manifest's own address is refused, with a message of its
        // own.
        QTest::newRow("redirect to the same address") << "redirect" << "版本清单发生了意外跳转。";
        QTest::newRow("exactly 65536 bytes") << "fits" << "available 2.3.0+41";
        QTest::newRow("65537 bytes declared") << "declared" << unavailable;
        // This server never finishes, so the service has to stop by counting what it has received.
        // With chunks of 1000 bytes, the 66th brings the total to 66000 and passes 65536.
        QTest::newRow("65537 bytes undeclared") << "undeclared" << unavailable;
        // Refused at once, not at the time limit.
        QTest::newRow("compression bomb") << "bomb" << unavailable;
        // The body is a valid manifest, so the refusal can come only from the size of the headers.
        QTest::newRow("head of 300 KiB") << "flood" << unavailable;
        QTest::newRow("not UTF-8") << "latin1" << notObject;
        // The text is valid JSON with a good manifest inside, but the outermost value must be an
        // object.
        QTest::newRow("a JSON list") << "list" << notObject;
        QTest::newRow("not JSON") << "garbage" << notObject;
        QTest::newRow("no answer") << "silence" << "timeout";
        QTest::newRow("body stalls") << "stall" << "timeout";
        // Bytes keep arriving, yet a timeout is expected: the limit covers the whole answer and is
        // not renewed by each piece.
        QTest::newRow("slow trickle past the limit") << "trickle" << "timeout";
    }
    void answerRules()
    {
        QFETCH(QString, scenario);
        QFETCH(QString, expected);
        const QByteArray valid = manifest();
        FakeHandler handler;
        // The size cases pad the valid manifest with spaces, which JSON permits after the value,
        // so "fits" and "declared" differ by one byte and in nothing else. The final branch reads
        // the scenario as a status and still sends a valid body, so a 404 or 500 must be refused
        // for its status alone.
        if (scenario == u"redirect")
            handler = FakeWeb::redirect(302, kManifestUrl.toUtf8());
        else if (scenario == u"fits")
            handler = FakeWeb::reply(200, {}, valid + QByteArray(kAppUpdateManifestMaxBytes - valid.size(), ' '));
        else if (scenario == u"declared")
            handler = FakeWeb::reply(200, {}, valid + QByteArray(kAppUpdateManifestMaxBytes + 1 - valid.size(), ' '));
        else if (scenario == u"undeclared")
            handler = FakeWeb::endless(QByteArray(1000, ' '), 1ms);
        else if (scenario == u"bomb")
            handler = FakeWeb::gzipBomb(qint64(2) << 30, {{"Content-Type", "application/json"}});
        else if (scenario == u"flood")
            handler = FakeWeb::reply(200, velmira::test::FakeHeaders(10000, {"Set-Cookie", "c=" + QByteArray(28, 'v')}), valid);
        else if (scenario == u"latin1")
            handler = FakeWeb::reply(200, {}, QByteArray(valid).replace("2.3.0", "2.3.0\xe9"));
        else if (scenario == u"list")
            handler = FakeWeb::reply(200, {}, "[" + valid + "]");
        else if (scenario == u"garbage")
            handler = FakeWeb::reply(200, {}, "<html>maintenance</html>");
        else if (scenario == u"silence")
            handler = FakeWeb::silence();
        else if (scenario == u"stall")
            handler = FakeWeb::stallAfter(valid.left(10), valid.size());
        else if (scenario == u"trickle")
            handler = FakeWeb::trickle(valid, 8, 40ms);
        else
            handler = FakeWeb::reply(scenario.toInt(), {}, valid);
        m_web->on(kManifestUrl, handler);
        // The whole answer must arrive within the limit; shrunk here so the
        // test does not wait the real 20 seconds.
        AppVersionService service(QUrl(kManifestUrl), AppVersionServiceLimits{400ms});
        QCOMPARE(outcomeOf(service, 40), expected);
        // Nothing is followed or retried.
        QCOMPARE(m_web->requests().size(), 1);
    }

    // The timing rows above pass their own limit, so this pins the value that applies when none is
    // given.
    void theDefaultTimeLimitIsTwentySeconds() { QCOMPARE(AppVersionServiceLimits().timeout, 20000ms); }

    void untrustedManifestAddressesAreNeverFetched_data()
    {
        QTest::addColumn<QString>("url");
        QTest::newRow("plain http") << "http://www.velmira-app.cn/updates/latest.json";
        QTest::newRow("another host") << "https://updates.zuvi.test/updates/latest.json";
        QTest::newRow("explicit port") << "https://www.velmira-app.cn:443/updates/latest.json";
        QTest::newRow("another folder") << "https://www.velmira-app.cn/beta/latest.json";
        QTest::newRow("another file") << "https://www.velmira-app.cn/updates/latest.json.bak";
        QTest::newRow("query") << "https://www.velmira-app.cn/updates/latest.json?v=2";
        QTest::newRow("fragment") << "https://www.velmira-app.cn/updates/latest.json#x";
        QTest::newRow("user information") << "https://me@www.velmira-app.cn/updates/latest.json";
        QTest::newRow("malformed setting") << "";
    }
    void untrustedManifestAddressesAreNeverFetched()
    {
        QFETCH(QString, url);
        // Puts a valid manifest at the address without its query and fragment, so a service that
        // fetched it after all would have something to find.
        m_web->on(QUrl(url).adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment).toString(), FakeWeb::reply(200, {}, manifest()));
        // The braces matter: with parentheses this line would declare a function that takes a QUrl
        // named url.
        AppVersionService service{QUrl(url)};
        QCOMPARE(outcomeOf(service, 40), QStringLiteral("版本清单地址无效。"));
        // The refusal must come before any request leaves, not after an answer has been looked at.
        QVERIFY(m_web->requests().isEmpty());
    }

    void closingCutsOffARunningCheck()
    {
        m_web->on(kManifestUrl, FakeWeb::silence());
        AppVersionService service;
        // The check starts running with this call, so it is already waiting for the silent server
        // when the timer closes the service.
        auto task = service.check(40, AppUpdatePlatform::windows);
        QTimer::singleShot(50ms, [&service] { service.close(); });
        try {
            // The wait is far shorter than the default limit of 20 seconds, so a timeout of the
            // service itself cannot be mistaken for the effect of close().
            awaitTask(std::move(task), 5000);
            QFAIL("the check went on after close");
        } catch (const HttpTransportException &error) {
            QCOMPARE(error.kind(), HttpTransportException::Kind::Aborted);
        }
        // Closing is final: a new check on the same service fails as well instead of starting
        // over.
        QCOMPARE(outcomeOf(service, 40), QStringLiteral("transport"));
    }

    void otherPlatformsReadTheirOwnEntry()
    {
        // Goes straight to the parser without a service or a request. The dereference needs the
        // default manifest to be valid JSON.
        const JsonValue parsed = *JsonValue::parse(manifest());
        QCOMPARE(AppUpdateRelease::fromManifest(parsed, AppUpdatePlatform::android).downloadUrl,
                 QUrl("https://www.velmira-app.cn/downloads/a.apk"));
        try {
            // The default manifest lists android and windows and nothing else. A missing entry is
            // an error here and does not fall back to another platform.
            AppUpdateRelease::fromManifest(parsed, AppUpdatePlatform::macos);
            QFAIL("a manifest without a macos entry was accepted");
        } catch (const AppUpdateError &error) {
            QCOMPARE(error.message(), QStringLiteral("版本清单包含无效的发布信息。"));
        }
    }

    void statusLabels()
    {
        const AppUpdateRelease release{QStringLiteral("2.3.0"), 41, QUrl(kDownload), {}};
        QCOMPARE(AppUpdateState::idle()->statusLabel(), QStringLiteral("自动检查"));
        QCOMPARE(AppUpdateState::checking()->statusLabel(), QStringLiteral("检查中"));
        QCOMPARE(AppUpdateState::available(release)->statusLabel(), QStringLiteral("有新版本"));
        QCOMPARE(AppUpdateState::upToDate()->statusLabel(), QStringLiteral("已是最新"));
        QCOMPARE(AppUpdateState::unsupported()->statusLabel(), QStringLiteral("当前平台不支持"));
        // A failed state has two labels: one after a check that failed, one after the website
        // could not be opened. The second case still carries its release.
        QCOMPARE(AppUpdateState::failed(std::nullopt, AppUpdateRetryAction::check)->statusLabel(),
                 QStringLiteral("检查失败"));
        QCOMPARE(AppUpdateState::failed(release, AppUpdateRetryAction::openWebsite)->statusLabel(),
                 QStringLiteral("打开官网失败"));
        // Data-free states are shared; states with a release are new each time.
        QCOMPARE(AppUpdateState::upToDate(), AppUpdateState::upToDate());
        // States compare by identity and not by content, so equal releases still give unequal
        // states. Code that compares states to detect a change relies on this.
        QVERIFY(AppUpdateState::available(release) != AppUpdateState::available(release));
    }
};

QTEST_GUILESS_MAIN(TstAppUpdate)
#include "tst_app_update.moc"
