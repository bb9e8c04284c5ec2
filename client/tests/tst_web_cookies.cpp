/*
 * Checks the cookie code stage by stage: Set-Cookie text is parsed, the domain, path and origin
 * rules are tried alone, parsed cookies become stored ones, and the jar keeps, replaces, expires
 * and serves them. Table-driven slots take their rows from the _data slot of the same name, and
 * each jar test starts with an empty jar. Calls that need the time are given kNow or an offset
 * from it, so results do not depend on the machine's clock.
 */
#include "services/web_cookie.h"

#include <QtTest>

using namespace velmira;

namespace {

// Expiry expectations count from here: 3600 seconds later is 23:13:20 on the same day, the date
// the "expires" row uses.
const Instant kNow = Instant::fromSeconds(1700000000); // 2023-11-14T22:13:20Z
const QString kSite = QStringLiteral("quorel.zuvi.test");
// Passed as the widest domain a cookie may claim. It equals the host, so a parent such as
// zuvi.test is refused unless a test passes something wider.
const QString kAllowed = QStringLiteral("quorel.zuvi.test");

// For lines that must parse. qFatal ends the whole run instead of failing one test, so lines meant
// to be rejected go to SetCookie::parse directly.
SetCookie cookie(const char *line)
{
    auto parsed = SetCookie::parse(QString::fromUtf8(line));
    if (!parsed)
        qFatal("not a cookie: %s", line);
    return *parsed;
}

} // namespace

class TstWebCookies : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void parsesSetCookieLines()
    {
        // Puts the awkward cases in one line: blanks around name and value, an equals sign inside
        // the value, attribute names in mixed case, and Path given twice.
        const SetCookie c = cookie(" MoodleSession = abc=def ; Path=/login ; DOMAIN=.Quorel.Zuvi.Test; secure;"
                                   "HttpOnly; SameSite=Strict; Max-Age=60; Expires=Wed, 21 Oct 2015 07:28:00 GMT;"
                                   " path=/final");
        QCOMPARE(c.name, QStringLiteral("MoodleSession"));
        // Just the first equals sign separates name from value.
        QCOMPARE(c.value, QStringLiteral("abc=def"));
        QCOMPARE(c.path, std::optional<QString>(QStringLiteral("/final"))); // the later attribute wins
        // Parsing keeps the domain as sent, with its dot and capitals; it is normalised when the
        // cookie is turned into a stored one.
        QCOMPARE(c.domain, std::optional<QString>(QStringLiteral(".Quorel.Zuvi.Test")));
        QVERIFY(c.secure && c.httpOnly);
        QCOMPARE(c.sameSite, std::optional<CookieSameSite>(CookieSameSite::Strict));
        QCOMPARE(c.maxAgeSeconds, std::optional<qint64>(60));
        // 1445412480 is 2015-10-21T07:28:00Z.
        QCOMPARE(c.expires, std::optional<Instant>(Instant::fromSeconds(1445412480)));

        // An empty value still makes a cookie, and attributes that are absent stay unset.
        const SetCookie plain = cookie("a=");
        QVERIFY(plain.value.isEmpty() && !plain.domain && !plain.path && !plain.expires && !plain.sameSite);
        // A malformed attribute is dropped by itself. The cookie survives, or cookie() would have
        // ended the run.
        QVERIFY(!cookie("a=1; Max-Age=1x; Expires=soon; SameSite=sideways").maxAgeSeconds);
        QVERIFY(!cookie("a=1; Expires=soon").expires);
        QCOMPARE(cookie("a=1; Max-Age=-5").maxAgeSeconds, std::optional<qint64>(-5));
        // The first part needs an equals sign with a name before it; the one in Path=/ does not
        // count.
        QVERIFY(!SetCookie::parse(u"novalue; Path=/"));
        QVERIFY(!SetCookie::parse(u"=orphan"));
        QVERIFY(!SetCookie::parse(u""));
    }

    // Qt hands over repeated Set-Cookie headers as one value joined by line
    // feeds; the commas inside Expires must not split a cookie.
    void splitsFoldedHeaderOnLineFeedsOnly()
    {
        const QByteArray folded = "a=1; Expires=Wed, 21 Oct 2037 07:28:00 GMT; Path=/\r\n"
                                  "b=2, c=3\n"
                                  "\n"
                                  "junk\n"
                                  "MoodleSession=xyz; HttpOnly";
        const QList<SetCookie> cookies = SetCookie::parseHeader(folded);
        // Five lines give three cookies: the blank line and "junk", which has no equals sign, are
        // skipped without stopping the parse.
        QCOMPARE(cookies.size(), 3);
        QCOMPARE(cookies[0].name, QStringLiteral("a"));
        QVERIFY(cookies[0].expires.has_value());
        // Path stands right before the CR LF, so this fails if the carriage return stays in the
        // value.
        QCOMPARE(cookies[0].path, std::optional<QString>(QStringLiteral("/")));
        QCOMPARE(cookies[1].value, QStringLiteral("2, c=3"));
        QCOMPARE(cookies[2].name, QStringLiteral("MoodleSession"));
        QVERIFY(cookies[2].httpOnly);
    }

    void cookieDates_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected"); // empty: not a date
        QTest::newRow("rfc 1123") << "Wed, 21 Oct 2015 07:28:00 GMT" << "2015-10-21T07:28:00.000Z";
        QTest::newRow("rfc 850") << "Wednesday, 21-Oct-15 07:28:00 GMT" << "2015-10-21T07:28:00.000Z";
        // Here the year follows the time and the day is padded with a second blank, so fields
        // cannot be found by position.
        QTest::newRow("asctime") << "Wed Oct  1 07:28:00 2015" << "2015-10-01T07:28:00.000Z";
        // Two-digit years turn at 70: 70 means 1970, while 69 means 2069.
        QTest::newRow("two-digit year 70") << "1 Jan 70 00:00:01" << "1970-01-01T00:00:01.000Z";
        QTest::newRow("two-digit year 69") << "1 Jan 69 00:00:00" << "2069-01-01T00:00:00.000Z";
        QTest::newRow("single-digit time fields") << "Thu, 01 Jan 2037 1:2:3 GMT" << "2037-01-01T01:02:03.000Z";
        // April has 30 days. The text must be refused, not rolled over to 1 May.
        QTest::newRow("31 April") << "Thu, 31 Apr 2025 00:00:00 GMT" << "";
        QTest::newRow("hour 24") << "Thu, 01 Jan 2037 24:00:00 GMT" << "";
        QTest::newRow("year before 1601") << "Thu, 01 Jan 1600 00:00:00 GMT" << "";
        // A date without a time is incomplete and is not read as midnight.
        QTest::newRow("no time") << "Thu, 01 Jan 2037" << "";
        QTest::newRow("garbage") << "tomorrow" << "";
    }
    void cookieDates()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        const auto date = parseCookieDate(text);
        // A refused date becomes a null QString, which equals the empty expected text, so one
        // comparison serves both kinds of row.
        QCOMPARE(date ? date->toIso8601Utc() : QString(), expected);
    }

    void matchingRules()
    {
        using namespace cookie_rules;
        QVERIFY(domainMatches(u"quorel.zuvi.test", u"quorel.zuvi.test"));
        QVERIFY(domainMatches(u"a.quorel.zuvi.test", u"quorel.zuvi.test"));
        // The match has to start at a label: xquorel ends in the same letters but has no dot
        // before them.
        QVERIFY(!domainMatches(u"xquorel.zuvi.test", u"quorel.zuvi.test"));
        QVERIFY(!domainMatches(u"zuvi.test", u"quorel.zuvi.test"));

        // A cookie path covers itself and what lies below it at a slash, so /mod covers /mod/x but
        // not /module. Case counts, and an empty request path is taken as /.
        const struct {
            const char16_t *request;
            const char16_t *cookie;
            bool match;
        } paths[] = {{u"/mod", u"/mod", true},     {u"/mod/", u"/mod", true},  {u"/mod/x", u"/mod", true},
                     {u"/module", u"/mod", false}, {u"/mod/x", u"/mod/", true}, {u"", u"/", true},
                     {u"/", u"/mod", false},       {u"/MOD", u"/mod", false}};
        for (const auto &c : paths)
            QVERIFY2(pathMatches(c.request, c.cookie) == c.match, qPrintable(QString::fromUtf16(c.request)));

        // The default path is the URL's path up to its last slash, without that slash: /a/b/ gives
        // /a/b. If nothing is left it is /. Escapes such as %20 stay encoded.
        const struct {
            const char *url;
            const char *path;
        } defaults[] = {{"https://h/login/index.php", "/login"},
                        {"https://h/", "/"},
                        {"https://h", "/"},
                        {"https://h/index.php", "/"},
                        {"https://h/a/b/", "/a/b"},
                        {"https://h/a%20b/c", "/a%20b"}};
        for (const auto &c : defaults)
            QCOMPARE(defaultPath(QUrl(QString::fromUtf8(c.url))), QString::fromUtf8(c.path));

        // An origin is scheme, host and port. Case is ignored in the first two, and a missing port
        // stands for the scheme's default, 443 here.
        QVERIFY(hasSameOrigin(QUrl(u"HTTPS://Quorel.Zuvi.Test/x"_qs), QUrl(u"https://quorel.zuvi.test:443/y"_qs)));
        QVERIFY(!hasSameOrigin(QUrl(u"https://quorel.zuvi.test"_qs), QUrl(u"http://quorel.zuvi.test"_qs)));
        QVERIFY(!hasSameOrigin(QUrl(u"https://quorel.zuvi.test"_qs), QUrl(u"https://quorel.zuvi.test:8443"_qs)));
        QVERIFY(!hasSameOrigin(QUrl(u"https://quorel.zuvi.test"_qs), QUrl(u"https://evil.zuvi.test"_qs)));
    }

    // Which Set-Cookie lines a response from `url` may store, and how.
    void acceptance_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("allowed");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("domain");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("hostOnly");
        const QString login = QStringLiteral("https://quorel.zuvi.test/login/index.php");
        QTest::newRow("host-only, default path") << "s=1" << login << kAllowed << true << kSite << "/login" << true;
        QTest::newRow("path /") << "s=1; Path=/" << login << kAllowed << true << kSite << "/" << true;
        // A path that does not begin with a slash is ignored, so the default /login, taken from
        // /login/index.php, applies.
        QTest::newRow("relative path uses default") << "s=1; Path=mod" << login << kAllowed << true << kSite
                                                    << "/login" << true;
        QTest::newRow("blank path trimmed") << "s=1; Path=  /x " << login << kAllowed << true << kSite << "/x"
                                            << true;
        // Both leading dots go and the letters are lowered, which leaves the host itself. Naming a
        // Domain still makes it a domain cookie, so hostOnly is false.
        QTest::newRow("own host with dot and capitals") << "s=1; Domain=..QUOREL.Zuvi.TEST" << login << kAllowed
                                                        << true << kSite << "/login" << false;
        QTest::newRow("parent domain outside allowed") << "s=1; Domain=zuvi.test" << login << kAllowed << false
                                                       << "" << "" << false;
        QTest::newRow("parent domain inside allowed") << "s=1; Domain=zuvi.test" << login << "zuvi.test" << true
                                                      << "zuvi.test" << "/login" << false;
        QTest::newRow("parent domain, nothing allowed") << "s=1; Domain=zuvi.test" << login << "" << false << ""
                                                        << "" << false;
        // Being a parent of the host is not enough; the domain must also lie within the allowed
        // one, and test is wider than zuvi.test.
        QTest::newRow("wider than allowed") << "s=1; Domain=test" << login << "zuvi.test" << false << "" << ""
                                            << false;
        // A dot at the end is not dropped as leading ones are.
        QTest::newRow("trailing dot") << "s=1; Domain=quorel.zuvi.test." << login << kAllowed << false << "" << ""
                                      << false;
        QTest::newRow("another site") << "s=1; Domain=evil.test" << login << kAllowed << false << "" << ""
                                      << false;
        // A host cannot set cookies for a name below its own.
        QTest::newRow("sub-domain of host") << "s=1; Domain=a.quorel.zuvi.test" << login << kAllowed << false
                                            << "" << "" << false;
        QTest::newRow("empty domain is host-only") << "s=1; Domain=" << login << kAllowed << true << kSite
                                                   << "/login" << true;
        QTest::newRow("no host") << "s=1" << "file:///tmp/x" << kAllowed << false << "" << "" << false;
    }
    void acceptance()
    {
        QFETCH(QString, line);
        QFETCH(QString, url);
        QFETCH(QString, allowed);
        QFETCH(bool, accepted);
        // The parse result is dereferenced unchecked, so each line in the table has to be a valid
        // cookie.
        const auto stored = StoredWebCookie::fromCookie(*SetCookie::parse(line), QUrl(url), kNow, allowed);
        QCOMPARE(stored.has_value(), accepted);
        // A refused cookie has no fields to compare; the last three columns of such rows are
        // fillers.
        if (!stored)
            return;
        QTEST(stored->domain, "domain");
        QTEST(stored->path, "path");
        QTEST(stored->hostOnly, "hostOnly");
    }

    void expiry_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<qint64>("expiresInSeconds"); // -1: session cookie
        QTest::newRow("session") << "s=1" << qint64(-1);
        QTest::newRow("max-age") << "s=1; Max-Age=3600" << qint64(3600);
        QTest::newRow("max-age beats later expires") << "s=1; Max-Age=10; Expires=Fri, 01 Jan 2100 00:00:00 GMT"
                                                     << qint64(10);
        // Same attributes as the row above in the other order: Max-Age wins wherever it stands.
        QTest::newRow("max-age beats earlier expires") << "s=1; Expires=Fri, 01 Jan 2100 00:00:00 GMT; Max-Age=10"
                                                       << qint64(10);
        QTest::newRow("expires") << "s=1; Expires=Tue, 14 Nov 2023 23:13:20 GMT" << qint64(3600);
        // The number does not fit 64 bits. It is capped at 8640000000000 seconds, 100 million
        // days, rather than wrapped or ignored.
        QTest::newRow("huge max-age stays finite") << "s=1; Max-Age=99999999999999999999999" << qint64(8640000000000);
    }
    void expiry()
    {
        QFETCH(QString, line);
        QFETCH(qint64, expiresInSeconds);
        const auto stored = StoredWebCookie::fromCookie(*SetCookie::parse(line),
                                                        QUrl(u"https://quorel.zuvi.test/"_qs), kNow, kAllowed);
        QVERIFY(stored);
        if (expiresInSeconds < 0)
            QVERIFY(!stored->expiresAt);
        else
            QCOMPARE(stored->expiresAt, std::optional<Instant>(kNow.plusSeconds(expiresInSeconds)));
    }

    void jarReplacesAndDeletesByIdentity()
    {
        const QUrl url(u"https://quorel.zuvi.test/login/index.php"_qs);
        WebCookieJar jar;
        // u names no Path and takes /login from the URL, while s and t sit at /. The deletions
        // below depend on that difference.
        jar.store({cookie("s=1; Path=/"), cookie("t=1; Path=/"), cookie("u=1")}, url, kNow, kAllowed);
        QCOMPARE(jar.cookies().size(), 3);

        // A domain cookie for exactly the host shares the host-only cookie's
        // identity, so it replaces it, moving to the end of the jar.
        jar.store({cookie("s=2; Path=/; Domain=quorel.zuvi.test")}, url, kNow, kAllowed);
        QCOMPARE(jar.cookies().size(), 3);
        QCOMPARE(jar.cookies().last().value, QStringLiteral("2"));
        QVERIFY(!jar.cookies().last().hostOnly);

        // Max-Age 0 removes its namesake and stores nothing; another path is
        // another cookie.
        jar.store({cookie("t=x; Path=/; Max-Age=0"), cookie("u=x; Path=/; Max-Age=0")}, url, kNow, kAllowed);
        // Left are u at /login and the new s. Deleting u at / matched nothing.
        QCOMPARE(jar.cookies().size(), 2);
        QCOMPARE(jar.cookies()[0].name, QStringLiteral("u"));
        QCOMPARE(jar.cookies()[0].path, QStringLiteral("/login"));

        // Expired Expires deletes too.
        jar.store({cookie("u=x; Expires=Thu, 01 Jan 2015 00:00:00 GMT")}, url, kNow, kAllowed);
        // That line had no Path, so it fell back to /login and met the stored u. Now s alone
        // remains.
        QCOMPARE(jar.cookies().size(), 1);
    }

    // Dropping one host's cookies keeps those scoped to a wider domain;
    // replacing goes by name, domain and path.
    void jarDropsByExactDomainAndReplacesByIdentity()
    {
        WebCookieJar jar;
        // host is host-only and exact is a domain cookie, yet both are stored under mis.zuvi.test;
        // wide is stored under the parent.
        jar.store({cookie("host=1; Path=/"), cookie("exact=1; Path=/; Domain=mis.zuvi.test"),
                   cookie("wide=1; Path=/; Domain=zuvi.test")},
                  QUrl(u"https://mis.zuvi.test/"_qs), kNow, u"zuvi.test");
        jar.store({cookie("other=1; Path=/")}, QUrl(u"https://sso.zuvi.test/"_qs), kNow, u"zuvi.test");
        // A copy of host with another value keeps its identity, so the jar still holds four
        // cookies, now in the order exact, wide, other, host.
        StoredWebCookie replacement = jar.cookies()[0];
        replacement.value = QStringLiteral("2");
        jar.replace(replacement);
        QCOMPARE(jar.cookies().size(), 4);
        QCOMPARE(jar.cookies().last().value, QStringLiteral("2"));

        // Goes by equal domain text: host and exact leave, and wide stays although it would be
        // sent to that host too.
        jar.removeDomain(u"mis.zuvi.test");
        QStringList left;
        for (const StoredWebCookie &c : jar.cookies())
            left << c.name;
        QCOMPARE(left, QStringList({u"wide"_qs, u"other"_qs}));
    }

    void jarMatchesRequests()
    {
        WebCookieJar jar;
        // The other four each differ from root in one property (path, Secure, lifetime or domain),
        // so a name missing below points at one rule.
        jar.store({cookie("root=1; Path=/"), cookie("mod=1; Path=/mod"), cookie("sec=1; Path=/; Secure"),
                   cookie("short=1; Path=/; Max-Age=60"), cookie("wide=1; Path=/; Domain=zuvi.test")},
                  QUrl(u"https://quorel.zuvi.test/"_qs), kNow, u"zuvi.test");
        // Joins the names in the order matching() gives them, so the comparisons also fix that
        // order as the one of storing.
        auto names = [&](const char *url, Instant at) {
            QStringList out;
            for (const StoredWebCookie &c : jar.matching(QUrl(QString::fromUtf8(url)), at))
                out << c.name;
            return out.join(u',');
        };
        QCOMPARE(names("https://quorel.zuvi.test/mod/x", kNow), QStringLiteral("root,mod,sec,short,wide"));
        QCOMPARE(names("https://quorel.zuvi.test/module", kNow), QStringLiteral("root,sec,short,wide"));
        QCOMPARE(names("http://quorel.zuvi.test/mod", kNow), QStringLiteral("root,mod,short,wide"));
        // At exactly 60 seconds short is already gone: the moment of expiry counts as expired.
        QCOMPARE(names("https://QUOREL.zuvi.test/", kNow.plusSeconds(60)), QStringLiteral("root,sec,wide"));
        QCOMPARE(names("https://mis.zuvi.test/", kNow), QStringLiteral("wide"));
        // Host-only cookies do not reach even a sub-domain of the host that set them.
        QCOMPARE(names("https://a.quorel.zuvi.test/", kNow), QStringLiteral("wide"));

        // The header below is asked for at kNow, when short would still be valid, so its absence
        // shows that it was really deleted.
        jar.removeExpired(kNow.plusSeconds(60));
        QCOMPARE(jar.cookies().size(), 4);
        QCOMPARE(WebCookieJar::cookieHeader(jar.matching(QUrl(u"https://quorel.zuvi.test/mod"_qs), kNow)),
                 QStringLiteral("root=1; mod=1; sec=1; wide=1"));
    }
};

QTEST_GUILESS_MAIN(TstWebCookies)
#include "tst_web_cookies.moc"
