/*
 * Feeds raw setting values to AppConfig's static normalizers and compares either the cleaned text
 * or the exact error message, then runs the built-in settings through the same rules. The
 * table-driven tests come in pairs: the slot ending in _data fills the rows, and its partner runs
 * once for each row. A null expected value marks a row that must be refused. Refusals arrive as
 * FormatError, which formatErrorOf turns into a string, so both outcomes can be checked with plain
 * comparisons.
 */
#include "config/app_config.h"
#include "core/format_error.h"

#include <QRegularExpression>
#include <QtTest>

#include <functional>

using velmira::AppConfig;
using velmira::FormatError;

namespace {

// Both message tails begin with a blank because the setting's name is put in front, as in
// "QUOREL_BASE_URL" followed by " 必须是…".
const QString kBaseUrlMessage = QStringLiteral(" 必须是没有用户信息、查询参数或片段的有效 HTTPS Base URL。");
const QString kMailHostMessage = QStringLiteral(" 必须是有效的邮件服务器主机名。");

// The message of the FormatError thrown by `call`, or a null string when it
// returned normally.
QString formatErrorOf(const std::function<void()> &call)
{
    try {
        // Only FormatError is turned into a string; an exception of another type leaves this
        // helper and fails the test.
        call();
    } catch (const FormatError &error) {
        return error.message();
    }
    return {};
}

} // namespace

class TstAppConfig : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void baseUrl_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("expected"); // null: rejected
        // All trailing slashes go, not just one, so a path can later be appended with a single
        // slash.
        QTest::newRow("two trailing slashes") << "https://quorel.zuvi.test//" << "https://quorel.zuvi.test";
        QTest::newRow("blanks and a path") << "  https://a.zuvi.test/updates/ \n" << "https://a.zuvi.test/updates";
        QTest::newRow("port") << "https://gw.zuvi.test:6538" << "https://gw.zuvi.test:6538";
        // The base URL keeps its capitals; only the final slash is dropped. Mail hosts and cookie
        // domains, by contrast, come back in lower case.
        QTest::newRow("scheme in capitals, as written") << "HTTPS://Quorel.Zuvi.test/" << "HTTPS://Quorel.Zuvi.test";
        // An at sign counts as user information only before the host; in the path it is ordinary
        // text and must be accepted.
        QTest::newRow("at sign in the path") << "https://a.zuvi.test/x@y" << "https://a.zuvi.test/x@y";
        QTest::newRow("query") << "https://a.zuvi.test/?x=1" << QString();
        // A bare question mark is already a query, though an empty one, so a check for non-empty
        // query text would not be enough to refuse it.
        QTest::newRow("empty query") << "https://a.zuvi.test/p?" << QString();
        QTest::newRow("fragment") << "https://a.zuvi.test#top" << QString();
        QTest::newRow("user information") << "https://user@a.zuvi.test" << QString();
        QTest::newRow("user and password") << "https://user:pw@a.zuvi.test/x" << QString();
        QTest::newRow("plain http") << "http://a.zuvi.test" << QString();
        QTest::newRow("no host") << "https:///path" << QString();
        // Without the two slashes the rest parses as a path, which leaves the URL with a valid
        // scheme but no host.
        QTest::newRow("no authority") << "https:a.zuvi.test" << QString();
        QTest::newRow("no scheme") << "a.zuvi.test" << QString();
        QTest::newRow("blank") << "   " << QString();
        QTest::newRow("only slashes") << "///" << QString();
    }
    void baseUrl()
    {
        QFETCH(QString, value);
        QFETCH(QString, expected);
        QString result;
        // The result is assigned inside the lambda, so it stays null when the call throws. The
        // name passed as second argument is the one the message must start with.
        const QString error = formatErrorOf([&] {
            result = AppConfig::normalizedHttpsBaseUrl(value, u"QUOREL_BASE_URL");
        });
        // Tests for null rather than empty, since null is the mark the data rows use for a
        // refusal.
        if (expected.isNull()) {
            QCOMPARE(error, QStringLiteral("QUOREL_BASE_URL") + kBaseUrlMessage);
        } else {
            QCOMPARE(error, QString());
            QCOMPARE(result, expected);
        }
    }

    void privacyUrl_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("expected");
        // Blanks are trimmed here too, but the final slash survives, unlike in a base URL.
        QTest::newRow("trailing slash kept") << " https://www.zuvi.test/privacy/ " << "https://www.zuvi.test/privacy/";
        QTest::newRow("query") << "https://www.zuvi.test/privacy?lang=zh" << QString();
        QTest::newRow("empty fragment") << "https://www.zuvi.test/privacy#" << QString();
        QTest::newRow("user information") << "https://u@www.zuvi.test/privacy/" << QString();
        QTest::newRow("plain http") << "http://www.zuvi.test/privacy/" << QString();
    }
    void privacyUrl()
    {
        QFETCH(QString, value);
        QFETCH(QString, expected);
        QString result;
        // No setting name is passed in this call; the message carries PRIVACY_POLICY_URL by
        // itself.
        const QString error = formatErrorOf([&] { result = AppConfig::normalizedHttpsUrl(value); });
        if (expected.isNull()) {
            QCOMPARE(error, QStringLiteral("PRIVACY_POLICY_URL 必须是没有用户信息、查询参数或片段的有效 HTTPS URL。"));
        } else {
            QCOMPARE(error, QString());
            QCOMPARE(result, expected);
        }
    }

    void mailHost_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("expected");
        QTest::newRow("capitals and blanks") << " IMAP.ZuviMail.TEST " << "imap.zuvimail.test";
        // The setting holds a bare host name, so a port is refused rather than cut off.
        QTest::newRow("port") << "imap.zuvimail.test:993" << QString();
        QTest::newRow("path") << "imap.zuvimail.test/inbox" << QString();
        QTest::newRow("trailing slash") << "imap.zuvimail.test/" << QString();
        QTest::newRow("user information") << "me@imap.zuvimail.test" << QString();
        QTest::newRow("query") << "imap.zuvimail.test?x" << QString();
        QTest::newRow("inner blank") << "imap zuvimail.test" << QString();
        QTest::newRow("scheme written in") << "https://imap.zuvimail.test" << QString();
        // Two blanks trim down to nothing, and an empty host is an error, not a way to leave the
        // setting unset.
        QTest::newRow("empty") << "  " << QString();
    }
    void mailHost()
    {
        QFETCH(QString, value);
        QFETCH(QString, expected);
        QString result;
        const QString error = formatErrorOf([&] {
            result = AppConfig::normalizedMailHost(value, u"ZUVI_MAIL_IMAP_HOST");
        });
        if (expected.isNull()) {
            QCOMPARE(error, QStringLiteral("ZUVI_MAIL_IMAP_HOST") + kMailHostMessage);
        } else {
            QCOMPARE(error, QString());
            QCOMPARE(result, expected);
        }
    }

    void cookieDomainAndBaseUrl()
    {
        // Blanks and every dot at either end are removed and the rest is lowered. Dots inside
        // stay, even doubled ones, and a value of dots alone gives an empty string without an
        // error.
        QCOMPARE(AppConfig::normalizedCookieDomain(u"  ..Zuvi.EDU.Test.. "), QStringLiteral("zuvi.edu.test"));
        QCOMPARE(AppConfig::normalizedCookieDomain(u"a..b"), QStringLiteral("a..b"));
        QCOMPARE(AppConfig::normalizedCookieDomain(u"..."), QString());
        QCOMPARE(AppConfig::normalizedBaseUrl(u" https://a.test/x/// "), QStringLiteral("https://a.test/x"));
    }

    void ssoServiceIds()
    {
        QCOMPARE(AppConfig::checkedSsoServiceId(u"abc123", u"K", 6), QStringLiteral("abc123"));
        // The last three values have the required six characters, so they fail for a capital, a
        // hyphen and a leading blank. The blank also shows that service ids are not trimmed first.
        for (QStringView bad : {u"abc12", u"abc1234", u"Abc123", u"abc-12", u" abc12"}) {
            const QString error = formatErrorOf([&] { AppConfig::checkedSsoServiceId(bad, u"K", 6); });
            QVERIFY2(error.startsWith(u"K "), qPrintable(bad.toString()));
        }
    }

    // The settings this program is built with must pass their own validators,
    // and the derived URLs follow them.
    void builtInSettingsAreValid()
    {
        // The return values are dropped because only the checks matter. The first bad setting ends
        // the lambda, so a failure reports one setting at a time, named in its message.
        const QString error = formatErrorOf([] {
            AppConfig::updateBaseUrl();
            AppConfig::syncServiceBaseUrl();
            AppConfig::quorelBaseUrl();
            AppConfig::zuviSsoBaseUrl();
            AppConfig::zuviPortalBaseUrl();
            AppConfig::zuviMisBaseUrl();
            AppConfig::zuviMailWebBaseUrl();
            AppConfig::zuviMailImapHost();
            AppConfig::zuviMailSmtpHost();
            AppConfig::zuviRegistryHost();
            AppConfig::zuviWebsiteBaseUrl();
            AppConfig::zuviStaffProfileHost();
            AppConfig::zuviGraduateSchoolHost();
            AppConfig::roririWebBaseUrl();
            AppConfig::normalizedHttpsUrl();
            AppConfig::zuviSsoMisServiceId();
            AppConfig::zuviSsoPortalServiceId();
        });
        QCOMPARE(error, QString());

        // QUrl::port() gives -1 when the URL names no port, so this setting must spell its port
        // out.
        QCOMPARE(QUrl(AppConfig::syncServiceBaseUrl()).port(), 6538);
        QVERIFY(AppConfig::normalizedHttpsUrl().endsWith(u'/'));
        QVERIFY(!AppConfig::quorelCookieDomain().isEmpty());
        QVERIFY(!AppConfig::zuviCookieDomain().isEmpty());
        QVERIFY(!AppConfig::zuviCookieDomain().startsWith(u'.'));

        const QUrl manifest = AppConfig::latestVersionManifestUrl();
        QCOMPARE(manifest.toString(), AppConfig::updateBaseUrl() + QStringLiteral("/latest.json"));
        QCOMPARE(manifest.scheme(), QStringLiteral("https"));

        // Fixes the shape of the two changing parts, 13 digits for _rdm and six lower-case hex
        // digits for _key, but not their values. The anchors make an extra or reordered parameter
        // fail.
        static const QRegularExpression leaveForm(QStringLiteral(
            R"(^/spa/workflow/static4form/index\.html\?_rdm=\d{13}#/main/workflow/req\?iscreate=1&workflowid=57&_key=[0-9a-f]{6}$)"));
        const QString leave = AppConfig::zuviLeaveApplicationUrl();
        const QString portal = AppConfig::normalizedBaseUrl(AppConfig::rawZuviPortalBaseUrl());
        // The prefix must be checked first: the next line cuts off portal.size() characters and
        // expects the remainder to begin at "/spa".
        QVERIFY2(leave.startsWith(portal), qPrintable(leave));
        QVERIFY2(leaveForm.match(leave.mid(portal.size())).hasMatch(), qPrintable(leave));
    }
};

// A core application is enough because nothing here opens a window.
QTEST_GUILESS_MAIN(TstAppConfig)
#include "tst_app_config.moc"
