/*
 * Checks the functions that turn portal, timetable and sign-in data into the text on a student's
 * e-card. One test merges whole sources and shows which one wins for each value; the others feed
 * single rules for the identity line, college code, gender text and supported platforms. The tests
 * share no state and open no window, so each can run alone.
 */
#include "user/pages/student_ecard_page.h"

#include <QtTest>

using namespace velmira;

namespace {

// Everything after the name may be left out, and a test passes {} to skip a field in the middle.
// The arguments are nearly all strings, so a swapped pair would compile unnoticed.
PortalAccountProfile portal(const QString &name, const QString &level = {}, const QString &jobs = {},
                            const QString &college = {}, const QString &dept = {}, const QString &gender = {},
                            const QString &dorm = {})
{
    PortalAccountProfile p;
    p.username = name;
    p.studentLevel = level;
    p.jobs = jobs;
    p.college = college;
    p.departmentName = dept;
    p.gender = gender;
    p.dormitory = dorm;
    return p;
}

} // namespace

class TstStudentEcardData : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void fromSources()
    {
        // No profile, no timetable, a display name and a ten-digit user name.
        const StudentEcardData bare =
            StudentEcardData::fromSources(std::nullopt, u" 李雷 "_qs, {}, std::nullopt, u"2023001234"_qs);
        // The display name is trimmed and the user name serves as student id. Missing college and
        // gender become "--", while a missing dormitory stays empty.
        QCOMPARE(bare, (StudentEcardData{u"李雷"_qs, u"2023001234"_qs, u"--"_qs, u"Zuvi Student/STUDENT"_qs,
                                         u"--"_qs, QString()}));
        // Letters or five digits give no student id; "学生" when no name at all.
        QCOMPARE(StudentEcardData::fromSources(std::nullopt, {}, {}, std::nullopt, u"a2023001"_qs).studentId, QString());
        QCOMPARE(StudentEcardData::fromSources(std::nullopt, {}, {}, std::nullopt, u"12345@x"_qs).studentId, QString());
        // Seven digits would be long enough, but these are Arabic-Indic ones, and only ASCII
        // digits count.
        QCOMPARE(StudentEcardData::fromSources(std::nullopt, {}, {}, std::nullopt, u"١٢٣٤٥٦٧"_qs).studentId, QString());
        // The part before the @ is trimmed first; its six digits are then enough, where the five
        // above are not.
        QCOMPARE(StudentEcardData::fromSources(std::nullopt, {}, {}, std::nullopt, u" 202300 @mail"_qs).studentId,
                 u"202300"_qs);
        QCOMPARE(StudentEcardData::fromSources(std::nullopt, {}, {}, std::nullopt, {}).name, u"学生"_qs);
        // The timetable's profile comes before the user name and after the portal's name.
        TimetableProfile timetable;
        timetable.studentId = u"9988776655"_qs;
        timetable.name = u"韩梅梅"_qs;
        timetable.programme = u"BSc Data Science"_qs;
        const StudentEcardData full = StudentEcardData::fromSources(
            portal(u" 王芳 "_qs, u"Undergraduate"_qs, {}, {}, {}, u" M "_qs, u" 5号楼 302 "_qs), u"李雷"_qs, {},
            timetable, u"2023001234"_qs);
        // The portal has no college here, so FST comes from the timetable's programme, "BSc Data
        // Science". The gender and dormitory lose their outer spaces.
        QCOMPARE(full, (StudentEcardData{u"王芳"_qs, u"9988776655"_qs, u"FST"_qs, u"Zuvi Student UG/STUDENT"_qs,
                                         u"男/MALE"_qs, u"5号楼 302"_qs}));
    }

    // QtTest calls this first and then runs identityLine() once per row. The column names and
    // types must match the QFETCH lines there.
    void identityLine_data()
    {
        QTest::addColumn<QString>("level");
        QTest::addColumn<QString>("jobs");
        QTest::addColumn<QStringList>("codes");
        QTest::addColumn<QString>("expected");
        QTest::newRow("undergraduate any case") << u"UnderGraduate"_qs << QString() << QStringList() << u"Zuvi Student UG/STUDENT"_qs;
        QTest::newRow("rpg jobs") << QString() << u"RPG student"_qs << QStringList() << u"Zuvi Student RPG/STUDENT"_qs;
        QTest::newRow("rpg token only") << QString() << u"rpg"_qs << QStringList() << u"Zuvi Student RPG/STUDENT"_qs;
        // The three letters count only as a word of their own, not inside a longer one.
        QTest::newRow("rpg inside a word") << QString() << u"xrpgy"_qs << QStringList() << u"Zuvi Student/STUDENT"_qs;
        QTest::newRow("postgraduate") << u"Postgraduate"_qs << QString() << QStringList() << u"Zuvi Student PG/STUDENT"_qs;
        QTest::newRow("taught") << u"授课型研究生"_qs << QString() << QStringList() << u"Zuvi Student TPG/STUDENT"_qs;
        // The level and the jobs point to different answers; the doctorate wins.
        QTest::newRow("phd before undergraduate") << u"PhD"_qs << u"undergraduate tutor"_qs << QStringList()
                                                  << u"Zuvi Student RPG/STUDENT"_qs;
        QTest::newRow("code with 7") << QString() << QString() << QStringList{u"COMP7001"_qs} << u"Zuvi Student PG/STUDENT"_qs;
        // A code may be lower case, contain a space or end in a letter. One code starting with 1
        // is enough for UG, even beside a 6.
        QTest::newRow("codes 1 and 6") << QString() << QString() << QStringList{u"ge 1001"_qs, u"MATH6001A"_qs}
                                       << u"Zuvi Student UG/STUDENT"_qs;
        // A 6 alone decides nothing, so the line stays without a level.
        QTest::newRow("code 6 only") << QString() << QString() << QStringList{u"MATH6001"_qs} << u"Zuvi Student/STUDENT"_qs;
        // Both numbers start with 7, yet neither code counts: one has a single letter in front,
        // the other five digits.
        QTest::newRow("unmatched codes") << QString() << QString() << QStringList{u"X7001"_qs, u"COMP70011"_qs}
                                         << u"Zuvi Student/STUDENT"_qs;
    }
    void identityLine()
    {
        QFETCH(QString, level);
        QFETCH(QString, jobs);
        QFETCH(QStringList, codes);
        QFETCH(QString, expected);
        QCOMPARE(StudentEcardData::studentIdentity(level, jobs, codes), expected);
    }

    void collegeAndGender()
    {
        QCOMPARE(StudentEcardData::collegeCode(u"Faculty of SCIENCE and Technology"_qs), u"FST"_qs);
        QCOMPARE(StudentEcardData::collegeCode(u"会计学系"_qs), u"FBM"_qs);
        // The text names two schools, and computing wins over general education although it comes
        // second.
        QCOMPARE(StudentEcardData::collegeCode(u"School of General Education / 计算机"_qs), u"FST"_qs);
        QCOMPARE(StudentEcardData::collegeCode(u"sai"_qs), u"SAI"_qs);
        QCOMPARE(StudentEcardData::collegeCode(u"Music"_qs), u"--"_qs);
        QCOMPARE(StudentEcardData::collegeCode(u"  "_qs), u"--"_qs);
        QCOMPARE(StudentEcardData::displayGender(u"M"_qs), u"男/MALE"_qs);
        QCOMPARE(StudentEcardData::displayGender(u"1"_qs), u"女/FEMALE"_qs);
        // An unknown value is passed through, trimmed, rather than replaced by "--".
        QCOMPARE(StudentEcardData::displayGender(u" Other "_qs), u"Other"_qs);
        QCOMPARE(StudentEcardData::displayGender(QString()), u"--"_qs);
    }

    void supportsPlatform()
    {
        using P = StudentEcardPage::Platform;
        // Lists each platform with its answer: only the two phone systems are supported.
        for (const auto &[platform, expected] : QList<std::pair<P, bool>>{
                 {P::Android, true}, {P::Ios, true}, {P::Fuchsia, false}, {P::Linux, false}, {P::MacOs, false},
                 {P::Windows, false}})
            QCOMPARE(StudentEcardPage::supportsPlatform(platform), expected);
    }
};

// Creates just a QCoreApplication, so these tests need no display; anything that paints or opens a
// window would need QTEST_MAIN.
QTEST_GUILESS_MAIN(TstStudentEcardData)
#include "tst_student_ecard_data.moc"
