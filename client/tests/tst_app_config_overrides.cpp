/*
 * Checks AppConfig in a program whose settings are overridden at build time, some with good values
 * and some with bad ones. Good values must come through normalized, while a bad one must throw
 * FormatError from its own accessor and from those that derive a URL from it.
 */
#include "config/app_config.h"
#include "core/format_error.h"

#include <QtTest>

using velmira::AppConfig;
using velmira::FormatError;

// Built with overridden settings (see modules/config.cmake).
class TstAppConfigOverrides : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void overriddenValuesAreRead()
    {
        QCOMPARE(AppConfig::quorelBaseUrl(), QStringLiteral("https://Quorel.Zuvi.test:8443"));
        // Without a cookie domain of its own, the course site's host is used.
        QCOMPARE(AppConfig::quorelCookieDomain(), QStringLiteral("quorel.zuvi.test"));
        // The leave form is built on the portal base without the https test.
        QVERIFY(AppConfig::zuviLeaveApplicationUrl().startsWith(
            QStringLiteral("http://portal.zuvi.test/spa/workflow/static4form/index.html?_rdm=")));
        QCOMPARE(AppConfig::zuviRegistryHost(), QStringLiteral("registry.zuvi.test"));
    }

    void badSettingFailsAtEveryRead()
    {
        // The second pass shows that a failed read leaves nothing behind that a later read would
        // accept.
        for (int read = 0; read < 2; ++read) {
            QVERIFY_THROWS_EXCEPTION(FormatError, AppConfig::updateBaseUrl());
            try {
                // The manifest address is built on the update base, so the error names
                // UPDATE_BASE_URL.
                AppConfig::latestVersionManifestUrl();
                QFAIL("an http update site was accepted");
            } catch (const FormatError &error) {
                QCOMPARE(error.message(),
                         QStringLiteral("UPDATE_BASE_URL 必须是没有用户信息、查询参数或片段的有效 HTTPS Base URL。"));
            }
            try {
                AppConfig::zuviMailSmtpHost();
                QFAIL("a mail host with a port was accepted");
            } catch (const FormatError &error) {
                QCOMPARE(error.message(), QStringLiteral("ZUVI_MAIL_SMTP_HOST 必须是有效的邮件服务器主机名。"));
            }
        }
        // The same portal value that the leave form accepts is refused here for its http scheme.
        QVERIFY_THROWS_EXCEPTION(FormatError, AppConfig::zuviPortalBaseUrl());
    }
};

QTEST_GUILESS_MAIN(TstAppConfigOverrides)
#include "tst_app_config_overrides.moc"
