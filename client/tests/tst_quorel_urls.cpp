/*
 * Checks how a course module is turned into the address a browser opens for it. moduleWithFiles
 * builds a module from a list of file URLs, and resourceActionUrl picks the first usable one,
 * drops the webservice part and the token, and makes it absolute against the site's base. Without
 * a usable file it falls back to the module's own URL, then to a path built from the module's name
 * and id. browserFileUrl is also checked alone on input that does not parse.
 */
#include "course_site/services/course_site_urls.h"

#include <QtTest>

using namespace velmira;

namespace {

const QString kBase = QStringLiteral("https://quorel.zuvi.test");

// The id and module name matter only in the last fallback, where they become
// /mod/resource/view.php?id=31.
CourseModule moduleWithFiles(const QStringList &fileUrls, const QString &url = {})
{
    CourseModule module;
    module.id = 31;
    module.moduleName = QStringLiteral("resource");
    module.url = url;
    for (const QString &fileUrl : fileUrls) {
        CourseModuleContent content;
        content.fileUrl = fileUrl;
        module.contents.push_back(content);
    }
    return module;
}

} // namespace

class TestQuorelUrls : public QObject {
    Q_OBJECT

private slots:
    void resourceActionUrl_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("moduleUrl");
        QTest::addColumn<QString>("expected");
        const QString view = kBase + "/mod/resource/view.php?id=31";
        // Removing the only parameter must take the "?" with it, too.
        QTest::newRow("token only: no query left")
            << QStringList{kBase + "/webservice/pluginfile.php/12/mod_resource/content/1/a.pdf?token=abc"} << view
            << kBase + "/pluginfile.php/12/mod_resource/content/1/a.pdf";
        // Only the token is removed; other parameters keep their place and value.
        QTest::newRow("forcedownload kept")
            << QStringList{kBase + "/webservice/pluginfile.php/12/a.pdf?forcedownload=1&token=abc"} << view
            << kBase + "/pluginfile.php/12/a.pdf?forcedownload=1";
        QTest::newRow("site path made absolute")
            << QStringList{"/webservice/pluginfile.php/5/b.pptx"} << view << kBase + "/pluginfile.php/5/b.pptx";
        // The slash between the base and the path has to be added here.
        QTest::newRow("relative path without slash")
            << QStringList{"pluginfile.php/5/c.docx"} << view << kBase + "/pluginfile.php/5/c.docx";
        QTest::newRow("blank file URLs skipped")
            << QStringList{"  ", kBase + "/pluginfile.php/7/d.pdf"} << view << kBase + "/pluginfile.php/7/d.pdf";
        QTest::newRow("no file URL: the view URL") << QStringList{" ", ""} << view << view;
        // This fallback stays a site path: the base is not put in front, unlike with relative file
        // URLs.
        QTest::newRow("no file, no URL: the site path") << QStringList{} << QString() << "/mod/resource/view.php?id=31";
        QTest::newRow("only the first webservice segment")
            << QStringList{kBase + "/webservice/pluginfile.php/webservice/pluginfile.php/x.pdf"} << view
            << kBase + "/pluginfile.php/webservice/pluginfile.php/x.pdf";
    }
    void resourceActionUrl()
    {
        QFETCH(QStringList, files);
        QFETCH(QString, moduleUrl);
        QFETCH(QString, expected);
        QCOMPARE(course_site_urls::resourceActionUrl(moduleWithFiles(files, moduleUrl), kBase), expected);
    }

    void unparsableUrlStaysAsItIs()
    {
        // Port 99999 is above the limit of 65535, so the URL does not parse. The input then comes
        // back whole, with its query untouched.
        const QString odd = QStringLiteral("https://quorel.zuvi.test:99999/x?token=1");
        QCOMPARE(course_site_urls::browserFileUrl(odd), odd);
    }
};

QTEST_GUILESS_MAIN(TestQuorelUrls)
#include "tst_quorel_urls.moc"
