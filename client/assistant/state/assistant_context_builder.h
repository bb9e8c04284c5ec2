// Builds the assistant's context from the session, the TA courses and the page contexts.
#pragma once

#include "assistant/models/assistant_context_payload.h"
#include "timetable/services/official_academic_calendar_repository.h"
#include "course_site/models/course_content.h"
#include "course_site/models/course_summary.h"

#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>
#include <stdexcept>
#include <vector>

namespace velmira {

class AppSessionController;
struct QuizAttemptSnapshot;
class AssistantContextCoordinator;
class Clock;
class TaCourseController;
struct CourseContentSection;
struct CourseSummary;
struct TaCourseMutationResult;
struct TimetableCourse;
struct TimetableData;
struct TimetableMeeting;

// The records only asynchronous work can produce; the caller loads them and
// hands them to build.
struct AssistantContextInputs {
    std::optional<AssistantAcademicCalendarContext> academicCalendar;
    std::optional<AssistantCurrentLocationContext> currentLocation;
    std::optional<AssistantQuorelCourseCatalogContext> quorelCourseCatalog;
    std::optional<AssistantQuorelActivityContext> quorelActivity;
    std::optional<AssistantQuorelQuizAttemptContext> quorelQuizAttempt;
    std::optional<QList<AssistantMailSummaryContext>> mailSummaries;
};

// One course's loaded details for the catalogue.
struct AssistantCourseDetails {
    std::vector<CourseContentSection> sections;
    QStringList teachers;
};

// A course-site context that cannot be loaded for the id given (it names no
// single timeline item, or not a quiz).
class AssistantContextLoadError : public std::runtime_error {
public:
    explicit AssistantContextLoadError(const QString &message)
        : std::runtime_error(message.toStdString()), m_message(message)
    {
    }
    QString message() const { return m_message; }

private:
    QString m_message;
};

// Turns what the client already holds into the assistant's context payload.
// Keeps no state between calls: every call reads the session, the TA courses
// and the page contexts as they stand, and every "now" comes from the clock.
class AssistantContextBuilder {
public:
    AssistantContextBuilder(AppSessionController &session, AssistantContextCoordinator &coordinator,
                            TaCourseController &taCourses, Clock &clock,
                            OfficialAcademicCalendarRepository calendarRepository = OfficialAcademicCalendarRepository());

    // Fills exactly the members of the given sources.
    AssistantContextPayload build(const AssistantContextSourceSet &sources,
                                  const AssistantContextInputs &inputs = {}) const;
    // The sources that have data now.
    AssistantContextSourceSet availableSources() const;
    // The sources that may be offered to a planner: the available ones, then
    // those whose data is fetched on demand.
    AssistantContextSourceSet planningSources() const;

    QCoro::Task<TaCourseMutationResult> ensureTaCoursesLoaded();
    // The class-day calendar of the session's timetable with the official
    // calendar documents (never fails: the documents fall back to the
    // built-in addresses).
    QCoro::Task<AssistantAcademicCalendarContext> loadAcademicCalendar();

    // Course-site contexts loaded on demand, bounded before they are sent.
    // `includeDetails` none: details when the question asks for teachers,
    // files or sections.
    QCoro::Task<AssistantQuorelCourseCatalogContext> loadQuorelCourseCatalog(
        QString question, std::optional<bool> includeDetails = std::nullopt);
    QCoro::Task<AssistantQuorelActivityContext> loadQuorelActivity(QString itemId);
    QCoro::Task<AssistantQuorelQuizAttemptContext> loadQuorelQuizAttempt(QString itemId);

    // The enrolled courses a question is about.
    std::vector<CourseSummary> selectQuorelCourses(const QString &question) const;
    static bool needsQuorelCourseDetails(const QString &question);
    // The catalogue of the chosen courses from their loaded details (none for
    // a course that failed), within the module, file and size budgets.
    // `omitted` and `truncated` carry what the choice already left out.
    static AssistantQuorelCourseCatalogContext catalogFromDetails(
        const std::vector<CourseSummary> &chosen, const std::vector<std::optional<AssistantCourseDetails>> &details,
        qint64 omitted, bool truncated);
    // The quiz context of a snapshot, within the field, option and size budgets.
    static AssistantQuorelQuizAttemptContext quizContext(const QuizAttemptSnapshot &snapshot);
    QCoro::Task<QList<AssistantMailSummaryContext>> loadMailSummaries();

    // Trimmed, white-space runs made one blank, cut to `max` code units.
    static QString limit(QStringView text, qsizetype max);
    // Lower-cased, with every run of characters other than a-z, 0-9 and
    // U+3400..U+9FFF removed.
    static QString normalize(QStringView text);
    static bool courseMatches(const TimetableCourse &course, const QString &fullName, const QString &shortName);
    // The teacher text split at ";", "/", "；", "、" and line feeds; at most 8.
    static QStringList teacherNames(const QString &teacherText);
    // The integer "id" query parameter of an address, or the empty text.
    static QString courseModuleId(const QString &address);
    // The start of the meeting's next occurrence that has not ended by `now`.
    static std::optional<Instant> nextOccurrence(const TimetableData &timetable, Instant now,
                                                 const TimetableMeeting &meeting);

private:
    QString moodleCourseIdFor(const TimetableCourse &course) const;
    bool hasUserName() const;
    std::optional<AssistantAcademicProfileContext> academicProfile() const;
    QList<AssistantCourseListEntry> courses() const;
    QList<AssistantTermCourseContext> termCourses(Instant now) const;
    QList<AssistantDeadlineContext> deadlines(Instant now) const;
    QList<AssistantScheduleContext> schedule(Instant now) const;
    AssistantExamTimetableContext examTimetable() const;
    QList<AssistantTaCourseContext> taCourses() const;

    QPointer<AppSessionController> m_session;
    QPointer<AssistantContextCoordinator> m_coordinator;
    QPointer<TaCourseController> m_taCourses;
    Clock *m_clock;
    OfficialAcademicCalendarRepository m_calendarRepository;
};

} // namespace velmira
