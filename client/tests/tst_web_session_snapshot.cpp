/*
 * Checks how a web session snapshot keeps what it is built from and how it turns its cookies into
 * a request header. The tests build cookies and snapshots from literals, with no network or
 * browser, and read them back through the accessors, toMap() or cookieHeaderFor(). The table tests
 * come in pairs: the slot ending in _data adds the rows, and Qt Test runs the slot of the same
 * name once for each row.
 */
#include "models/web_session_snapshot.h"

#include <QtTest>

#include <concepts>

using velmira::Instant;
using velmira::WebSessionCookie;
using velmira::WebSessionSnapshot;

namespace {

// Leaves hostOnly, secure, httpOnly, sameSite and expiresAt as the struct sets them, so a test
// that depends on one of these has to set it.
WebSessionCookie cookie(const QString &name, const QString &value)
{
    WebSessionCookie c;
    c.name = name;
    c.value = value;
    c.domain = QStringLiteral("quorel.zuvi.test");
    c.path = QStringLiteral("/");
    return c;
}

} // namespace

class TstWebSessionSnapshot : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void defaultsAndExplicitLists()
    {
        // The blanks around the URL must come back unchanged. With no options given, the same
        // untrimmed text becomes the single allowed origin.
        const auto plain = WebSessionSnapshot::create(QStringLiteral(" https://quorel.zuvi.test/ "), {});
        QCOMPARE(plain->baseUrl(), QStringLiteral(" https://quorel.zuvi.test/ "));
        QCOMPARE(plain->allowedOrigins(), QStringList{QStringLiteral(" https://quorel.zuvi.test/ ")});
        QVERIFY(plain->allowedDomains().isEmpty());
        QVERIFY(!plain->useEphemeralSession());

        // Equal contents still make another session: a browser view compares
        // snapshots by identity, so the type must offer no value equality.
        static_assert(!std::equality_comparable<WebSessionSnapshot>);
        QVERIFY(WebSessionSnapshot::create(plain->baseUrl(), plain->cookies()) != plain);

        // An empty list that is given differs from a list left out: allowedOrigins stays empty
        // here, while above the missing option fell back to the base URL.
        const auto closed = WebSessionSnapshot::create(
            QStringLiteral("https://mis.zuvi.test"), {},
            {.allowedOrigins = QStringList{}, .allowedDomains = QStringList{QStringLiteral("zuvi.test")},
             .useEphemeralSession = true});
        QVERIFY(closed->allowedOrigins().isEmpty());
        QCOMPARE(closed->allowedDomains(), QStringList{QStringLiteral("zuvi.test")});
        QVERIFY(closed->useEphemeralSession());
    }

    void listsAreCopiedAtConstruction()
    {
        QList<WebSessionCookie> cookies{cookie(QStringLiteral("a"), QStringLiteral("1"))};
        QStringList origins{QStringLiteral("https://quorel.zuvi.test")};
        const auto snapshot = WebSessionSnapshot::create(QStringLiteral("https://quorel.zuvi.test"), cookies,
                                                         {.allowedOrigins = origins});
        // QList shares its data until one side writes, so these writes detach the local lists. A
        // snapshot that only referred to them would now show two cookies, the value "changed" and
        // a second origin.
        cookies.append(cookie(QStringLiteral("b"), QStringLiteral("2")));
        cookies[0].value = QStringLiteral("changed");
        origins.append(QStringLiteral("https://evil.test"));
        QCOMPARE(snapshot->cookies().size(), 1);
        QCOMPARE(snapshot->cookies()[0].value, QStringLiteral("1"));
        QCOMPARE(snapshot->allowedOrigins().size(), 1);
    }

    void cookieMapKeepsItsOrder_data()
    {
        QTest::addColumn<QVariant>("expiresMicros"); // null: no expiry
        QTest::addColumn<QVariant>("expectedMillis");
        QTest::newRow("session cookie") << QVariant() << QVariant();
        // Microseconds are rounded down, not toward zero: -1 us gives -1 ms, where plain integer
        // division would give 0, and 1500 us gives 1 ms.
        QTest::newRow("1 us before the epoch") << QVariant(qint64(-1)) << QVariant(qint64(-1));
        QTest::newRow("1.5 ms after the epoch") << QVariant(qint64(1500)) << QVariant(qint64(1));
        QTest::newRow("exact millisecond") << QVariant(qint64(-2000)) << QVariant(qint64(-2));
    }
    void cookieMapKeepsItsOrder()
    {
        QFETCH(QVariant, expiresMicros);
        QFETCH(QVariant, expectedMillis);
        WebSessionCookie c = cookie(QStringLiteral("MoodleSession"), QStringLiteral("abc"));
        c.hostOnly = false;
        c.secure = true;
        c.httpOnly = true;
        // The row without an expiry leaves sameSite unset too, so that one row covers both null
        // entries.
        if (expiresMicros.isValid()) {
            c.expiresAt = Instant::fromMicros(expiresMicros.toLongLong());
            c.sameSite = QStringLiteral("lax");
        }
        const auto map = c.toMap();
        QStringList keys;
        for (const auto &[key, value] : map)
            keys.append(key);
        // The inner parentheses keep the commas of the braced list from splitting the macro's
        // arguments. The order counts as well as the names, since the checks below pick entries by
        // position.
        QCOMPARE(keys, (QStringList{"name", "value", "domain", "path", "hostOnly", "secure", "httpOnly",
                                    "sameSite", "expiresAt"}));
        QCOMPARE(map[0].second.toString(), QStringLiteral("MoodleSession"));
        QCOMPARE(map[4].second, QVariant(false));
        QCOMPARE(map[5].second, QVariant(true));
        QCOMPARE(map[8].second.isNull(), !expectedMillis.isValid());
        if (expectedMillis.isValid()) {
            QCOMPARE(map[8].second.toLongLong(), expectedMillis.toLongLong());
            QCOMPARE(map[7].second.toString(), QStringLiteral("lax"));
        } else {
            QVERIFY(map[7].second.isNull());
        }
    }

    void cookieHeader_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("header");
        QTest::addColumn<QString>("origin");
        // The cookies keep their list order and are joined with "; ". Values are written as they
        // are: the blank in "x y" is neither quoted nor encoded.
        const QString all = QStringLiteral("MoodleSession=abc; MOODLEID1_=x y; theme=dark");
        const QString base = QStringLiteral("https://quorel.zuvi.test");
        QTest::newRow("same origin, other path") << "https://quorel.zuvi.test/pluginfile.php/1/a.pdf" << all << base;
        // Scheme, host and port must match. Host names ignore case and 443 is the default port of
        // https, so this equals a base URL that names no port.
        QTest::newRow("default port written, host in capitals") << "https://QUOREL.zuvi.test:443/x" << all << base;
        QTest::newRow("plain http") << "http://quorel.zuvi.test/x" << QString() << QString();
        QTest::newRow("other port") << "https://quorel.zuvi.test:8443/x" << QString() << QString();
        QTest::newRow("other host") << "https://files.zuvi.test/x" << QString() << QString();
        QTest::newRow("not a URL") << "pluginfile.php/1" << QString() << QString();
    }
    void cookieHeader()
    {
        QFETCH(QString, target);
        QFETCH(QString, header);
        QFETCH(QString, origin);
        // Path, expiry and the secure flag never leave a cookie out; only a
        // blank name does.
        WebSessionCookie theme = cookie(QStringLiteral("theme"), QStringLiteral("dark"));
        theme.expiresAt = Instant::fromSeconds(1);
        theme.path = QStringLiteral("/elsewhere");
        theme.secure = true;
        const auto snapshot = WebSessionSnapshot::create(
            QStringLiteral("https://quorel.zuvi.test"),
            {cookie(QStringLiteral("MoodleSession"), QStringLiteral("abc")),
             cookie(QStringLiteral("  "), QStringLiteral("blank")),
             cookie(QStringLiteral("MOODLEID1_"), QStringLiteral("x y")), cookie(QString(), QStringLiteral("none")),
             theme});
        const auto result = snapshot->cookieHeaderFor(target);
        QCOMPARE(result.header, header);
        QCOMPARE(result.origin, origin);
    }

    void blankNamesGiveAnEmptyHeaderWithItsOrigin()
    {
        const auto snapshot = WebSessionSnapshot::create(
            QStringLiteral("https://quorel.zuvi.test/"),
            {cookie(QStringLiteral(" "), QStringLiteral("a")), cookie(QString(), QStringLiteral("b"))});
        const auto result = snapshot->cookieHeaderFor(QStringLiteral("https://quorel.zuvi.test/file"));
        // QString() compares equal to any empty string, so the header alone could not tell this
        // case from a refused target. The origin can: it is filled here, with the base URL exactly
        // as given, trailing slash included.
        QCOMPARE(result.header, QString());
        QCOMPARE(result.origin, QStringLiteral("https://quorel.zuvi.test/"));
    }
};

// GUILESS creates a QCoreApplication, so no display is needed. The .moc include below is required
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TstWebSessionSnapshot)
#include "tst_web_session_snapshot.moc"
