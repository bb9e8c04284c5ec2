/*
 * Answers the university client's calls from canned data, so a test runs without any site. The
 * fetch and prepare calls note themselves in m_log and then hand over to the matching Script,
 * whose next() picks the answer, the failure or the wait. The log entry is written before the
 * script is asked, so a call held at a gate can already be counted. The constructor gives each
 * script a standing success, and a test only scripts what should differ.
 */
#include "support/fake_zuvi_mis_client.h"

namespace velmira::test {

namespace {
// Any value other than mis is logged as "portal".
QString targetName(OfficialWebTarget target)
{
    return target == OfficialWebTarget::mis ? QStringLiteral("mis") : QStringLiteral("portal");
}
} // namespace

FakeZuviMisClient::FakeZuviMisClient()
{
    // The timetable and the exams name the same course, so the two standing answers fit together.
    timetable.setStanding(sampleTimetable(QStringLiteral("2026-1"), QStringLiteral("2026/27 Semester 1"),
                                          QStringLiteral("Linear Algebra")));
    exams.setStanding(sampleExams({QStringLiteral("Linear Algebra")}));
    PortalAccountProfile standingProfile;
    standingProfile.username = QStringLiteral("李雷");
    profile.setStanding(standingProfile);
    // The script's own value type is optional, so this stores an empty avatar as a real answer.
    // Without it next() would throw "no answer scripted".
    avatar.setStanding(std::nullopt);
    officialSession.setStanding(WebSessionSnapshot::create(QStringLiteral("https://mis.zuvi.test"), {}));
}

// Matches a whole entry or the operation followed by a space. count("fetchTimetable") finds
// "fetchTimetable alice", count("clearSession") finds the entry without an argument, and a mere
// prefix such as "fetchPortalAccount" finds nothing.
int FakeZuviMisClient::count(const QString &operation) const
{
    int n = 0;
    for (const QString &entry : m_log) {
        if (entry == operation || entry.startsWith(operation + u' '))
            ++n;
    }
    return n;
}

QCoro::Task<TimetableData> FakeZuviMisClient::fetchTimetable(QString username, QString)
{
    m_log.append(QStringLiteral("fetchTimetable ") + username);
    return timetable.next();
}

QCoro::Task<ExamTimetableData> FakeZuviMisClient::fetchExamTimetable(QString username, QString)
{
    m_log.append(QStringLiteral("fetchExamTimetable ") + username);
    return exams.next();
}

QCoro::Task<PortalAccountProfile> FakeZuviMisClient::fetchPortalAccountProfile(QString username, QString)
{
    m_log.append(QStringLiteral("fetchPortalAccountProfile ") + username);
    return profile.next();
}

// Logs the avatar URL, not the user as the other fetches do.
QCoro::Task<std::optional<QByteArray>> FakeZuviMisClient::fetchPortalAccountAvatar(QString avatarUrl, QString,
                                                                                  QString)
{
    m_log.append(QStringLiteral("fetchPortalAccountAvatar ") + avatarUrl);
    return avatar.next();
}

QCoro::Task<WebSessionSnapshotPtr> FakeZuviMisClient::prepareOfficialWebSession(QString, QString,
                                                                               OfficialWebTarget target)
{
    m_log.append(QStringLiteral("prepareOfficialWebSession ") + targetName(target));
    return officialSession.next();
}

// Has no script, so it can neither fail nor wait.
QCoro::Task<> FakeZuviMisClient::reconcileOfficialWebSession(QList<WebSessionCookie> cookies,
                                                            OfficialWebTarget target)
{
    m_log.append(QStringLiteral("reconcileOfficialWebSession ") + targetName(target));
    // Adds one element per call, even for an empty cookie list, so the index matches the order of
    // the calls.
    m_reconciled.append(cookies);
    co_return;
}

QCoro::Task<> FakeZuviMisClient::invalidateOfficialWebSession(OfficialWebTarget target)
{
    m_log.append(QStringLiteral("invalidateOfficialWebSession ") + targetName(target));
    co_return;
}

TimetableData sampleTimetable(const QString &semesterId, const QString &semesterName, const QString &courseName)
{
    TimetableData data;
    data.selectedSemesterId = semesterId;
    data.selectedSemesterName = semesterName;
    data.semesters.append(TimetableSemester{semesterId, semesterName, true});
    TimetableCourse course;
    course.code = QStringLiteral("MATH1001");
    course.name = courseName;
    course.teacher = QStringLiteral("王老师");
    TimetableMeeting meeting;
    meeting.weekday = 1;
    meeting.dayLabel = QStringLiteral("Mon");
    meeting.startLabel = QStringLiteral("8:00");
    meeting.endLabel = QStringLiteral("9:50");
    // Minutes since midnight that agree with the labels: 8 * 60 = 480 and 9 * 60 + 50 = 590.
    meeting.startMinutes = 480;
    meeting.endMinutes = 590;
    meeting.room = QStringLiteral("A101");
    course.meetings.append(meeting);
    data.courses.append(course);
    return data;
}

ExamTimetableData sampleExams(const QStringList &courseNames)
{
    ExamTimetableData data;
    data.availability = ExamTimetableAvailability::available;
    // The day numbers both code and date: two names give C10 on 10 January and C11 on 11 January.
    // More than 22 names would run past the 31st and yield invalid dates.
    int day = 10;
    for (const QString &name : courseNames) {
        ExamTimetableEntry entry;
        entry.courseCode = QStringLiteral("C") + QString::number(day);
        entry.courseName = name;
        entry.date = QDate(2027, 1, day++);
        entry.startMinutes = 540;
        entry.endMinutes = 660;
        entry.room = QStringLiteral("Hall");
        data.entries.append(entry);
    }
    return data;
}

} // namespace velmira::test
