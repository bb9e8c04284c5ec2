/*
 * Checks how course content entries become a capped list of downloadable files, and how a first
 * selection is drawn from that list. Addresses are first reduced to one canonical form, which lets
 * buildPlan drop unusable entries and recognise duplicates. The extension helpers then sort files
 * into scopes, and the selection functions apply limits on count and bytes. The tests work on
 * values built in memory, without a network or state shared between them.
 */
#include "course_site/pages/course_download_plan.h"

#include <QtTest>

using namespace velmira;
namespace plan = velmira::course_download;

namespace {

const QString kBase = QStringLiteral("https://quorel.zuvi.test");

CourseModuleContent content(const QString &name, const QString &url, qint64 size = 0)
{
    CourseModuleContent c;
    c.fileName = name;
    c.fileUrl = url;
    c.fileSize = size;
    return c;
}

plan::File fileOf(const QString &name, qint64 size = 0)
{
    // The braces fill plan::File by position and four of the five values are strings, so
    // reordering its members could swap them without a compile error.
    return {kBase + "/pluginfile.php/" + name, name, "s", "m", size};
}

} // namespace

class TstCourseDownloadPlan : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void normalisation_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("expected");
        // The outer blanks, the webservice segment and the token are removed, v=2 survives, and
        // the missing forcedownload=1 is appended.
        QTest::newRow("web service path, token any case")
            << " https://quorel.zuvi.test/webservice/pluginfile.php/3/a.pdf?TOKEN=x&v=2 "
            << "https://quorel.zuvi.test/pluginfile.php/3/a.pdf?v=2&forcedownload=1";
        // An existing forcedownload keeps its position and changes its value from 0 to 1, so v=2
        // still follows it.
        QTest::newRow("forcedownload replaced in place, fragment dropped")
            << "https://quorel.zuvi.test/pluginfile.php/3/a.pdf?forcedownload=0&v=2#p"
            << "https://quorel.zuvi.test/pluginfile.php/3/a.pdf?forcedownload=1&v=2";
        QTest::newRow("site-relative") << "/pluginfile.php/3/%E8%AE%B2.pdf"
                                       << "https://quorel.zuvi.test/pluginfile.php/3/%E8%AE%B2.pdf?forcedownload=1";
        // Port 443 is the https default, so it matches the base address that names no port; the
        // result keeps it as written.
        QTest::newRow("explicit 443") << "https://quorel.zuvi.test:443/pluginfile.php/3/a.pdf"
                                      << "https://quorel.zuvi.test:443/pluginfile.php/3/a.pdf?forcedownload=1";
        // Decoding %26 would split the one item q=a%26b in two, so the query has to be carried
        // over in its encoded form.
        QTest::newRow("encoded items kept as sent") << "https://quorel.zuvi.test/pluginfile.php/3/a.pdf?q=a%26b"
                                                    << "https://quorel.zuvi.test/pluginfile.php/3/a.pdf?q=a%26b&forcedownload=1";
        // From here on the rows are rejected, which is reported as an empty string.
        QTest::newRow("other host") << "https://evil.zuvi.test/pluginfile.php/3/a.pdf" << "";
        QTest::newRow("user information") << "https://u:p@quorel.zuvi.test/pluginfile.php/3/a.pdf" << "";
        QTest::newRow("not a file path") << "https://quorel.zuvi.test/mod/resource/view.php?id=3" << "";
        QTest::newRow("blank") << "   " << "";
    }
    void normalisation()
    {
        QFETCH(QString, url);
        QFETCH(QString, expected);
        QCOMPARE(plan::normalizedFileUrl(url, kBase), expected);
    }

    void planCountsAndOrder()
    {
        std::vector<CourseContentSection> sections(2);
        sections[0].name = "第一章";
        sections[0].modules.resize(1);
        sections[0].modules[0].name = "讲义";
        // The second entry normalises to the same address as the first and is the one duplicate.
        // Both bad.pdf and none.pdf lack a usable address, yet ignored is 1, so the two are not
        // counted alike.
        sections[0].modules[0].contents = {content("a.pdf", "/pluginfile.php/1/a.pdf", 10),
                                           content("dup.pdf", "/webservice/pluginfile.php/1/a.pdf?token=t"),
                                           content("bad.pdf", "https://evil.zuvi.test/pluginfile.php/1/x"),
                                           content("none.pdf", "  "),
                                           content("neg.pdf", "/pluginfile.php/1/neg.pdf", -5)};
        sections[1].name = "第二章";
        sections[1].modules.resize(1);
        sections[1].modules[0].name = "资料";
        for (int i = 0; i < 110; ++i)
            sections[1].modules[0].contents.push_back(content(QString("f%1.txt").arg(i), QString("/pluginfile.php/2/f%1").arg(i)));
        const plan::Plan p = plan::buildPlan(sections, kBase);
        QCOMPARE(int(p.files.size()), 100);
        QCOMPARE(p.duplicates, 1);
        QCOMPARE(p.ignored, 1);
        // a.pdf, neg.pdf and the 110 text files make 112 distinct files; 100 are kept, which
        // leaves 12.
        QCOMPARE(p.omitted, 12);
        QCOMPARE(p.files[0].sectionName, QString("第一章"));
        QCOMPARE(p.files[0].moduleTitle, QString("讲义"));
        // neg.pdf comes second, and its reported size of -5 is stored as 0.
        QCOMPARE(p.files[1].knownSize, 0);
        QCOMPARE(p.files[2].fileName, QString("f0.txt"));
    }

    void scopesAndLabels()
    {
        QCOMPARE(plan::fileExtension(" Slides.PPTX "), QString("pptx"));
        QCOMPARE(plan::fileExtension("README."), QString());
        QCOMPARE(plan::fileExtension("README"), QString());
        QVERIFY(plan::matchesScope(fileOf("a.key"), AssistantCourseFileScope::presentations));
        QVERIFY(!plan::matchesScope(fileOf("a.pdf"), AssistantCourseFileScope::presentations));
        QVERIFY(plan::matchesScope(fileOf("a.pdf"), AssistantCourseFileScope::presentationsAndPdf));
        QVERIFY(plan::matchesScope(fileOf("a.csv"), AssistantCourseFileScope::documents));
        QVERIFY(plan::matchesScope(fileOf("a.webm"), AssistantCourseFileScope::media));
        QVERIFY(plan::matchesScope(fileOf("a.7z"), AssistantCourseFileScope::archives));
        QCOMPARE(plan::categoryLabel("a.pdf"), QString("PDF 课件/文档"));
        QCOMPARE(plan::categoryLabel("a.odp"), QString("演示文稿"));
        QCOMPARE(plan::categoryLabel("setup.exe"), QString("压缩包/安装文件"));
        // An extension without a category of its own is shown in upper case, while a name without
        // an extension gets the general label.
        QCOMPARE(plan::categoryLabel("data.h5"), QString("H5"));
        QCOMPARE(plan::categoryLabel("Makefile"), QString("其他文件"));
        QCOMPARE(plan::scopeLabel(AssistantCourseFileScope::presentationsAndPdf), QString("演示文稿与 PDF 课件"));
    }

    void preselectionStaysWithinTheLimits()
    {
        const qint64 mib = 1024 * 1024;
        std::vector<plan::File> files{fileOf("a.pdf", 300 * mib), fileOf("b.pdf", 300 * mib), fileOf("c.pdf", 0),
                                      fileOf("d.pdf", 212 * mib), fileOf("e.ppt", 1)};
        // A file that does not fit is passed over and the walk goes on, so c and d are still
        // reached after b. The size 0 of c adds nothing to the total.
        const auto taken = plan::boundedSafeSelection(files);
        QStringList names;
        for (const auto &f : taken)
            names << f.fileName;
        // b would pass 512 MiB; d fits exactly; e then would pass by one byte.
        QCOMPARE(names, (QStringList{"a.pdf", "c.pdf", "d.pdf"}));

        plan::Plan p;
        for (int i = 0; i < 120; ++i)
            p.files.push_back(fileOf(QString("f%1.%2").arg(i).arg(i % 2 ? "pptx" : "mp4")));
        // These files have size 0, so the count limit decides here, not the byte limit.
        QCOMPARE(int(plan::defaultSelection(p, AssistantCourseFileScope::all).size()), 100);
        const auto slides = plan::defaultSelection(p, AssistantCourseFileScope::presentations);
        QCOMPARE(int(slides.size()), 60);
        // Odd numbers are slides, which gives 60 of the 120 files, and order is kept, so f1 comes
        // first.
        QCOMPARE(slides.front().fileName, QString("f1.pptx"));
    }
};

QTEST_GUILESS_MAIN(TstCourseDownloadPlan)
#include "tst_course_download_plan.moc"
