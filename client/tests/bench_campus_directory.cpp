// The campus directory page's derivation of one typed query: the shipped
// organisation document and 60 teachers found by the gateway, filtered,
// ranked, narrowed and grouped as one build of the page does. Reported with
// the alias caches cold (the first build) and warm (every later keystroke's
// build). Aim: warm under 16 ms.
#include "campus/pages/campus_directory_page.h"
#include "campus/services/campus_directory_service.h"

#include <QElapsedTimer>
#include <QtTest>

#include <algorithm>

using namespace velmira;

namespace {

// Builds the same 60 profiles on every run. The ten family and six given names cycle together and
// repeat after 30, so each full name occurs twice: indexes 0 and 30 are both 王小明, which the typed
// query spells in pinyin.
QList<OfficialTeacherProfile> sixtyTeachers(const QList<CampusDirectoryOrganization> &organizations)
{
    static const QStringList family{"王", "李", "张", "刘", "陈", "杨", "黄", "赵", "吴", "周"};
    static const QStringList given{"小明", "晓华", "建国", "丽娜", "思远", "雨桐"};
    QList<OfficialTeacherProfile> teachers;
    for (int i = 0; i < 60; ++i) {
        OfficialTeacherProfile p;
        p.name = family[i % family.size()] + given[i % given.size()];
        p.englishName = QStringLiteral("Teacher %1").arg(i);
        p.email = QStringLiteral("t%1@zuvi.edu.cn").arg(i);
        p.title = i % 3 ? QStringLiteral("副教授") : QStringLiteral("教授");
        p.position = i % 5 ? QString() : QStringLiteral("系主任");
        p.office = QStringLiteral("T%1-%2").arg(1 + i % 8).arg(100 + i);
        p.academicCn = QStringLiteral("公司金融、资产定价与行为经济学研究");
        p.academicEn = QStringLiteral("Corporate finance, asset pricing and behavioural economics");
        // Spreads the teachers over the organisations in turn, linked by Chinese name. The list
        // must not be empty, as its size is the divisor here.
        p.unitNames = {organizations[i % organizations.size()].chineseName};
        p.sections = {{QStringLiteral("代表性论文"),
                       {{QStringLiteral("论文 %1").arg(i), QStringLiteral("期刊文章摘要，第 %1 卷").arg(i), {}}}}};
        teachers << p;
    }
    return teachers;
}

// Runs one derivation and returns its time in milliseconds. Nanoseconds are read because whole
// milliseconds would be too coarse against a 16 ms aim, and they are read before the result is
// inspected. A query without matches only warns, as its time still counts as a sample.
double derive(const QList<CampusDirectoryOrganization> &organizations, const QList<OfficialTeacherProfile> &teachers,
              const QString &query)
{
    QElapsedTimer timer;
    timer.start();
    const CampusDirectoryView view =
        deriveCampusDirectoryView(organizations, CampusDirectoryCategory::college, query, teachers, {}, 1280);
    const double ms = timer.nsecsElapsed() / 1e6;
    if (view.groups.isEmpty() && view.organizations.isEmpty())
        qWarning("nothing matched %s", qPrintable(query));
    return ms;
}

} // namespace

class BenchCampusDirectory : public QObject {
    Q_OBJECT

private slots:
    void deriveTypedQuery()
    {
        const QList<CampusDirectoryOrganization> organizations =
            parseCampusDirectoryOrganizations(QString::fromUtf8(builtInCampusDirectoryDocument()));
        const QList<OfficialTeacherProfile> teachers = sixtyTeachers(organizations);
        // Must stay the first derivation in the process: any earlier call would fill the alias
        // caches and turn this figure into a warm one.
        const double cold = derive(organizations, teachers, QStringLiteral("wang xiaoming"));
        // Each keystroke of a name typed letter by letter.
        const QString typed = QStringLiteral("wangxiaoming");
        QList<double> warm;
        // Twenty rounds over the 12 prefixes, from "w" to "wangxiaoming", give 240 samples. Short
        // prefixes are included on purpose, since they can match far more entries than the full
        // name.
        for (int round = 0; round < 20; ++round) {
            for (qsizetype n = 1; n <= typed.size(); ++n)
                warm << derive(organizations, teachers, typed.left(n));
        }
        // The percentiles are read by position, so the sort has to come first: of 240 samples the
        // median is index 120, p95 index 228, and the last one is the worst.
        std::sort(warm.begin(), warm.end());
        const double median = warm[warm.size() / 2];
        const double p95 = warm[int(warm.size() * 0.95)];
        qInfo("directory derivation over %lld organisations and %lld teachers: cold %.2f ms, warm median %.2f ms, "
              "p95 %.2f ms, worst %.2f ms (aim warm < 16 ms)",
              qint64(organizations.size()), qint64(teachers.size()), cold, median, p95, warm.last());
        // Only the median decides; p95 and worst are reported but do not fail the run, so a single
        // scheduling hiccup is tolerated.
        QVERIFY(median < 16.0);
    }
};

QTEST_GUILESS_MAIN(BenchCampusDirectory)
#include "bench_campus_directory.moc"
