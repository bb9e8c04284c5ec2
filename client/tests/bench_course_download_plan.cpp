// The batch download's plan over a large course: 500 files in 25 sections,
// each listed twice (once in the webservice form with a token), so the
// normalisation, the de-duplication and the preselection all run in full.
#include "course_site/pages/course_download_plan.h"

#include <QElapsedTimer>
#include <QtTest>

using namespace velmira;

class BenchCourseDownloadPlan : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void fiveHundredFiles()
    {
        const QString base = QStringLiteral("https://quorel.zuvi.test");
        std::vector<CourseContentSection> sections;
        // 25 sections of 20 modules, each module holding one file in two forms, give 1,000 listed
        // entries for 500 distinct files.
        for (int s = 0; s < 25; ++s) {
            CourseContentSection section;
            section.sectionNumber = s;
            section.name = QStringLiteral("第%1周").arg(s + 1);
            for (int m = 0; m < 20; ++m) {
                // Numbers the modules across sections without gaps: section 24, module 19 is 499.
                // The number goes into the address, so no two modules share a file.
                const int n = s * 20 + m;
                CourseModule module;
                module.id = n + 1;
                module.moduleName = QStringLiteral("resource");
                module.name = QStringLiteral("讲义 %1").arg(n);
                for (const QString &form : {QStringLiteral("/webservice/pluginfile.php/%1/mod_resource/content/1/f%1.pdf?token=abc&x=%2"),
                                            QStringLiteral("/pluginfile.php/%1/mod_resource/content/1/f%1.pdf?x=%2")}) {
                    CourseModuleContent file;
                    file.fileName = QStringLiteral("第%1讲.pdf").arg(n);
                    // The first arg fills both %1 markers with the number, the second puts the
                    // percent-encoded character into the query. Apart from the webservice path and
                    // the token, the two addresses of a module are identical, which is what lets
                    // the plan recognise them as one file.
                    file.fileUrl = base + form.arg(n).arg(QStringLiteral("%E4%B8%AD"));
                    file.fileSize = 256 * 1024;
                    module.contents.push_back(file);
                }
                section.modules.push_back(module);
            }
            sections.push_back(section);
        }
        // Declared outside the loop so that the last round's results can be checked after the
        // timing ends.
        course_download::Plan plan;
        std::vector<course_download::File> selection;
        QElapsedTimer timer;
        timer.start();
        const int rounds = 20;
        for (int i = 0; i < rounds; ++i) {
            plan = course_download::buildPlan(sections, base);
            selection = course_download::defaultSelection(plan, AssistantCourseFileScope::all);
        }
        // Nanoseconds to milliseconds, then averaged over the 20 rounds: the figure is for one
        // plan with its preselection.
        const double ms = double(timer.nsecsElapsed()) / 1e6 / rounds;
        // The counts account for every entry: of 1,000 listed, 500 are duplicates; of the 500
        // left, 100 are kept and 400 omitted. The preselection with the widest scope then takes
        // all 100 kept files.
        QCOMPARE(plan.files.size(), size_t(100));
        QCOMPARE(plan.duplicates, 500);
        QCOMPARE(plan.omitted, 400);
        QCOMPARE(selection.size(), size_t(100));
        qInfo().noquote() << QStringLiteral("plan and preselection of 1,000 listed files: %1 ms").arg(ms, 0, 'f', 2);
    }
};

QTEST_GUILESS_MAIN(BenchCourseDownloadPlan)
#include "bench_course_download_plan.moc"
