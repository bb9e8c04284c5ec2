/*
 * Times the building of the assistant's course catalogue from synthetic courses too large for its
 * byte budget. A helper fills one course's details, and the test pairs 24 of these with summaries
 * by position and hands both lists to the context builder. The first build is timed by hand and
 * checked for having dropped courses; the same call then repeats under the benchmark macro.
 */
#include "assistant/state/assistant_context_builder.h"

#include <QElapsedTimer>
#include <QtTest>

using namespace velmira;

namespace {

// A course as a full course site would list it: 12 sections of 6 modules
// of 5 files, every name long enough to matter for the byte budget.
AssistantCourseDetails fullCourse(int course)
{
    AssistantCourseDetails details;
    details.teachers = {QStringLiteral("王老师"), QStringLiteral("李老师")};
    for (int s = 0; s < 12; ++s) {
        CourseContentSection section;
        // Ids are composed by decimal place, so they stay distinct while a course has under 100
        // sections and a section under 10 modules: course 3, section 11, module 5 gives section
        // 311 and module 3115.
        section.id = course * 100 + s;
        section.name = QStringLiteral("第 %1 周：课程内容与课堂讨论").arg(s + 1);
        for (int m = 0; m < 6; ++m) {
            CourseModule module;
            module.id = section.id * 10 + m;
            module.name = QStringLiteral("讲义与课件 %1-%2（含补充阅读材料与习题解答）").arg(s + 1).arg(m + 1);
            module.moduleName = QStringLiteral("resource");
            for (int f = 0; f < 5; ++f) {
                CourseModuleContent file;
                // Each repeated character takes three bytes in UTF-8, so one file name alone
                // exceeds 600 bytes, and a course holds 12 x 6 x 5 = 360 of them.
                file.fileName = QStringLiteral("第%1周第%2讲附件%3：").arg(s).arg(m).arg(f) + QString(200, u'讲')
                    + QStringLiteral(".pdf");
                file.mimeType = QStringLiteral("application/pdf");
                file.fileSize = 2'000'000;
                file.timeModified = 1'772'000'000;
                file.author = QStringLiteral("课程助教");
                module.contents.push_back(file);
            }
            section.modules.push_back(module);
        }
        details.sections.push_back(section);
    }
    return details;
}

} // namespace

class BenchAssistantCatalog : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // 24 courses with details, built within the module and file budgets and
    // trimmed to the byte budget.
    void catalogueOf24Courses()
    {
        std::vector<CourseSummary> courses;
        std::vector<std::optional<AssistantCourseDetails>> details;
        for (int c = 0; c < 24; ++c) {
            CourseSummary course;
            course.id = 1000 + c;
            course.fullName = QStringLiteral("COMP%1 高级软件工程与系统设计 (2026-27 第一学期)").arg(1000 + c);
            course.shortName = QStringLiteral("COMP%1").arg(1000 + c);
            courses.push_back(course);
            // Pushed in step with the summary, since the two vectors are matched by index.
            details.push_back(fullCourse(c));
        }
        AssistantQuorelCourseCatalogContext catalog;
        QElapsedTimer timer;
        timer.start();
        catalog = AssistantContextBuilder::catalogFromDetails(courses, details, 0, false);
        qInfo("24-course catalogue built and trimmed in %lld ms: %lld courses kept, %lld omitted",
              timer.elapsed(), qint64(catalog.courses.size()), catalog.omittedCourseCount);
        // If the fixture ever fitted the budget, the figures would describe a build without
        // trimming; this makes such a run fail.
        QVERIFY(catalog.truncated && catalog.omittedCourseCount > 0);
        QBENCHMARK {
            AssistantContextBuilder::catalogFromDetails(courses, details, 0, false);
        }
    }
};

QTEST_GUILESS_MAIN(BenchAssistantCatalog)
#include "bench_assistant_catalog.moc"
