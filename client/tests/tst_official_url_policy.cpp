// Which official pages open inside the client, and with which session.

#include "config/app_config.h"
#include "core/format_error.h"
#include "services/official_url_policy.h"

#include <QTest>

using namespace velmira;

namespace {

const OfficialUrlPolicy::Origins kOrigins{QStringLiteral("https://mis.uni.zuvi.test/"),
                                          QStringLiteral("https://portal.uni.zuvi.test"),
                                          QStringLiteral("https://app.zuvi.test/privacy/"),
                                          QStringLiteral("uni.zuvi.test")};

// Turns a thrown FormatError into its message, so an empty string means the call was accepted.
// Other exception types are not caught here and end the calling test as a failure.
QString refusal(const std::function<void()> &call)
{
    try {
        call();
    } catch (const FormatError &error) {
        return error.message();
    }
    return QString();
}

} // namespace

class TestOfficialUrlPolicy : public QObject {
    Q_OBJECT

private slots:
    // An empty second column means accepted. The two messages separate an address that is unusable
    // in itself (no HTTPS, user information, blank, too long) from a well-formed one that points
    // to a place not on the list.
    void trustedPages_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("refusal");
        const QString invalid = QStringLiteral("只能在应用内打开有效的 HTTPS 页面。");
        const QString notListed = QStringLiteral("该页面不在应用内网页允许列表中。");
        QTest::newRow("university page") << "https://news.uni.zuvi.test/a?b=1" << "";
        QTest::newRow("registered domain itself") << "https://uni.zuvi.test/" << "";
        QTest::newRow("university host, explicit 443") << "https://news.uni.zuvi.test:443/" << "";
        QTest::newRow("university host, other port") << "https://news.uni.zuvi.test:8443/" << notListed;
        // This host ends with the text uni.zuvi.test but not with .uni.zuvi.test, so a suffix
        // check that forgets the dot would let it through.
        QTest::newRow("look-alike host") << "https://evil-uni.zuvi.test/" << notListed;
        QTest::newRow("privacy page") << "https://app.zuvi.test/privacy/" << "";
        QTest::newRow("privacy origin, other page") << "https://app.zuvi.test/terms" << "";
        // Port 444 makes this another origin than the configured one, and app.zuvi.test does not
        // lie under uni.zuvi.test, so neither rule admits it.
        QTest::newRow("privacy site, other origin") << "https://app.zuvi.test:444/privacy/" << notListed;
        QTest::newRow("plain http") << "http://news.uni.zuvi.test/" << invalid;
        QTest::newRow("user information") << "https://me@news.uni.zuvi.test/" << invalid;
        QTest::newRow("empty") << "  " << invalid;
        // The part before the padding is 27 characters long, so 4070 letters bring the address to
        // 4097. The host is one accepted above, which leaves the length as the only ground for
        // refusal.
        QTest::newRow("too long") << "https://news.uni.zuvi.test/" + QString(4097 - 27, u'a') << invalid;
    }
    void trustedPages()
    {
        QFETCH(QString, url);
        QFETCH(QString, refusal);
        const OfficialUrlPolicy policy(kOrigins);
        // The leading :: is needed because the fetched column named refusal hides the function of
        // the same name inside this method.
        QCOMPARE(::refusal([&] { policy.requireTrustedPageUrl(url); }), refusal);
    }

    void zuviPagesExcludeThePrivacySite()
    {
        const OfficialUrlPolicy policy(kOrigins);
        // The same address passes requireTrustedPageUrl above; requireZuviUrl is narrower and
        // takes no page of the privacy site.
        QCOMPARE(refusal([&] { policy.requireZuviUrl("https://app.zuvi.test/privacy/"); }),
                 QStringLiteral("只能在应用内打开 Zuvi 官方 HTTPS 页面。"));
        QCOMPARE(refusal([&] { policy.requireZuviUrl("https://mis.uni.zuvi.test/x"); }), QString());
    }

    void targetsAndEntries_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<int>("target"); // -1: none
        QTest::addColumn<QString>("entry");
        // A bare origin is replaced by the system's entry page, while an address with a query or a
        // path of its own, as in the next two rows, is kept as it is.
        QTest::newRow("MIS origin") << "https://mis.uni.zuvi.test" << 0 << "https://mis.uni.zuvi.test/mis/usr/index.do";
        QTest::newRow("MIS with query") << "https://mis.uni.zuvi.test/?m=1" << 0 << "https://mis.uni.zuvi.test/?m=1";
        QTest::newRow("MIS page") << "https://MIS.uni.zuvi.test:443/mis/a.do" << 0
                                  << "https://MIS.uni.zuvi.test:443/mis/a.do";
        QTest::newRow("portal root") << "https://portal.uni.zuvi.test/" << 1
                                     << "https://portal.uni.zuvi.test/wui/index.html";
        QTest::newRow("other university page") << "https://news.uni.zuvi.test/" << -1 << "";
    }
    void targetsAndEntries()
    {
        QFETCH(QString, url);
        QFETCH(int, target);
        QFETCH(QString, entry);
        const OfficialUrlPolicy policy(kOrigins);
        const std::optional<OfficialWebTarget> found = policy.targetFor(QUrl(url));
        // The cast ties the rows to the enum's numbers, 0 for MIS and 1 for the portal; reordering
        // the enumerators breaks them.
        QCOMPARE(found ? int(*found) : -1, target);
        if (found)
            QCOMPARE(policy.authenticatedEntryFor(*found, QUrl(url)), QUrl(entry));
    }

    void entryMustBeOnTheSystemsOrigin()
    {
        const OfficialUrlPolicy policy(kOrigins);
        // The address is a valid MIS page; it is refused because the target given with it is the
        // portal.
        QCOMPARE(refusal([&] { policy.authenticatedEntryFor(OfficialWebTarget::portal, QUrl("https://mis.uni.zuvi.test/")); }),
                 QStringLiteral("认证页面与学校系统来源不匹配。"));
    }

    void equalSystemOriginsMeanMis()
    {
        OfficialUrlPolicy::Origins same = kOrigins;
        // With both origins equal, the address matches both systems. The path is the portal's
        // entry path, yet the answer must be MIS, so the path does not decide.
        same.portal = same.mis;
        const OfficialUrlPolicy policy(same);
        QCOMPARE(policy.targetFor(QUrl("https://mis.uni.zuvi.test/wui/index.html")), OfficialWebTarget::mis);
    }

    void publicSessions()
    {
        const OfficialUrlPolicy policy(kOrigins);
        const WebSessionSnapshotPtr university = policy.publicSessionFor(QUrl("https://News.uni.zuvi.test/a/b?c=1"));
        // The base is cut down to scheme and host, in lower case, without path or query.
        QCOMPARE(university->baseUrl(), QStringLiteral("https://news.uni.zuvi.test"));
        QVERIFY(university->cookies().isEmpty());
        QCOMPARE(university->allowedOrigins(), QStringList{"https://news.uni.zuvi.test"});
        QCOMPARE(university->allowedDomains(), QStringList{"uni.zuvi.test"});
        QVERIFY(university->useEphemeralSession());
        const WebSessionSnapshotPtr privacy = policy.publicSessionFor(QUrl("https://app.zuvi.test:443/privacy/"));
        // A port written in the address stays in the base, even when it is the default 443.
        QCOMPARE(privacy->baseUrl(), QStringLiteral("https://app.zuvi.test:443"));
        // The privacy host lies outside the registered domain, so its session gets no domain list,
        // unlike the university page above.
        QVERIFY(privacy->allowedDomains().isEmpty());
    }

    // The home tab opens pages of the public website as ordinary university
    // pages: the built-in website must lie in the built-in registered domain
    // and be neither the MIS nor the portal.
    void builtInWebsiteIsAnOrdinaryUniversityPage()
    {
        const OfficialUrlPolicy &policy = OfficialUrlPolicy::configured();
        // Nothing catches a refusal here, so a built-in address that breaks the rule fails the
        // test by its exception.
        const QUrl page = policy.requireZuviUrl(AppConfig::zuviWebsiteBaseUrl() + QStringLiteral("/campus_life/Campus_Map.htm"));
        QCOMPARE(policy.targetFor(page), std::nullopt);
    }
};

QTEST_GUILESS_MAIN(TestOfficialUrlPolicy)
#include "tst_official_url_policy.moc"
