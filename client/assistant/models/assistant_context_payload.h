#pragma once

#include "core/instant.h"
#include "core/json_value.h"

#include <QDate>
#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <optional>
#include <variant>

namespace velmira {

class JsonWriter;

// What the assistant is told about the student, source by source. The records
// only write JSON; whoever builds them has already trimmed and cut their
// texts, and the writers change nothing.

enum class AssistantContextSource {
    academicProfile,
    courses,
    termCourses,
    quorelCourseCatalog,
    quorelActivity,
    quorelQuizAttempt,
    deadlines,
    schedule,
    academicCalendar,
    examTimetable,
    mailSummaries,
    selectedMail,
    schoolActivities,
    taCourses,
    currentPage,
    currentLocation,
};

inline constexpr int kAssistantContextSourceCount = 16;

QString assistantContextSourceWireName(AssistantContextSource source);
// The source whose wire name equals the value; otherwise FormatError
// "不支持的Pirra上下文来源：" followed by the value as text.
AssistantContextSource parseAssistantContextSource(const JsonValue &value);
AssistantContextSource parseAssistantContextSource(QStringView wireName);

// A set of sources that remembers the order in which they were added.
class AssistantContextSourceSet {
public:
    AssistantContextSourceSet() = default;
    AssistantContextSourceSet(std::initializer_list<AssistantContextSource> sources);

    // False when the source was already there (the set keeps its first place).
    bool insert(AssistantContextSource source);
    bool contains(AssistantContextSource source) const { return m_sources.contains(source); }
    qsizetype size() const { return m_sources.size(); }
    bool isEmpty() const { return m_sources.isEmpty(); }
    const QList<AssistantContextSource> &values() const { return m_sources; }
    QList<AssistantContextSource>::const_iterator begin() const { return m_sources.begin(); }
    QList<AssistantContextSource>::const_iterator end() const { return m_sources.end(); }

    friend bool operator==(const AssistantContextSourceSet &, const AssistantContextSourceSet &) = default;

private:
    QList<AssistantContextSource> m_sources;
};

// "yyyy-MM-dd" from the date's own fields.
QString assistantDateOnlyString(QDate date);

// Profile and courses.

struct AssistantAcademicProfileContext {
    QString programmeCode;
    QString programmeName;
    QString year;
    void writeJson(JsonWriter &writer) const;
};

struct AssistantCourseContext {
    QString courseId; // decimal course-site id; empty for a timetable-only course
    QString name;
    QStringList teachers;
    void writeJson(JsonWriter &writer) const;
};

// One course of the selected semester's timetable.
struct AssistantTermCourseContext : AssistantCourseContext {
    std::optional<Instant> nextStartsAt;
    QString nextRoom; // written even when empty
    void writeJson(JsonWriter &writer) const;
};

// An element of the payload's "courses": a term course there writes its
// longer form.
using AssistantCourseListEntry = std::variant<AssistantCourseContext, AssistantTermCourseContext>;
const AssistantCourseContext &assistantCourseBase(const AssistantCourseListEntry &entry);

struct AssistantTermContext {
    QString label;
    Instant asOf;
    void writeJson(JsonWriter &writer) const;
};

// Course site.

struct AssistantDeadlineContext {
    QString itemId;
    QString title;
    QString courseName;
    QString activityType;
    Instant dueAt;
    QString courseId;
    QString courseModuleId;
    QString instanceId;
    void writeJson(JsonWriter &writer) const;
};

struct AssistantQuorelFileContext {
    QString name;
    QString mimeType;
    qint64 sizeBytes = 0;
    std::optional<Instant> modifiedAt;
    QString author; // empty for submission files, still written
    void writeJson(JsonWriter &writer) const;
};

struct AssistantQuorelModuleContext {
    QString moduleId;
    QString name;
    QString moduleType;
    QList<AssistantQuorelFileContext> files;
    void writeJson(JsonWriter &writer) const;
};

struct AssistantQuorelSectionContext {
    QString sectionId;
    QString name;
    QList<AssistantQuorelModuleContext> modules;
    void writeJson(JsonWriter &writer) const;
};

struct AssistantQuorelCourseContext {
    QString courseId;
    QString name;
    QString shortName;
    QString category;
    std::optional<Instant> startAt;
    std::optional<Instant> endAt;
    QStringList teachers;
    QList<AssistantQuorelSectionContext> sections;
    bool truncated = false;
    void writeJson(JsonWriter &writer) const;
};

struct AssistantQuorelCourseCatalogContext {
    QList<AssistantQuorelCourseContext> courses;
    bool complete = false;
    qint64 omittedCourseCount = 0;
    qint64 failedCourseCount = 0;
    bool truncated = false;
    void writeJson(JsonWriter &writer) const;
};

struct AssistantQuorelActivityContext {
    QString itemId;
    QString courseId;
    QString courseModuleId;
    QString instanceId;
    QString activityType;
    QString title;
    QString courseName;
    QString summary;
    std::optional<Instant> openAt;
    std::optional<Instant> dueAt;
    std::optional<Instant> closeAt;
    QString submissionStatus;
    bool canEditSubmission = false;
    bool supportsFileSubmission = false;
    bool supportsOnlineTextSubmission = false;
    qint64 maxFileSubmissions = 0;
    qint64 maxSubmissionSizeBytes = 0;
    QList<AssistantQuorelFileContext> files;
    void writeJson(JsonWriter &writer) const;
};

struct AssistantQuizAnswerOptionContext {
    QString value;
    QString label;
    void writeJson(JsonWriter &writer) const;
};

struct AssistantQuizAnswerFieldContext {
    QString name;
    QString kind; // "choice", "text" or "select"
    QString label;
    QStringList currentValues;
    QList<AssistantQuizAnswerOptionContext> options;
    qint64 maxLength = 0;
    bool multiple = false;
    void writeJson(JsonWriter &writer) const;
};

struct AssistantQuizQuestionContext {
    qint64 slot = 0;
    QString number;
    QString type;
    QString prompt;
    QString status;
    QList<AssistantQuizAnswerFieldContext> fields;
    void writeJson(JsonWriter &writer) const;
};

struct AssistantQuorelQuizAttemptContext {
    QString itemId;
    qint64 quizId = 0;
    qint64 attemptId = 0;
    QString state;
    bool canStart = false;
    bool canSave = false;
    bool canFinish = false;
    QString accessMessage;
    QList<AssistantQuizQuestionContext> questions;
    bool truncated = false;
    void writeJson(JsonWriter &writer) const;
};

// Timetable, exams, calendar and TA courses.

struct AssistantScheduleContext {
    QString courseId;
    QString courseName;
    QString room;
    Instant startsAt;
    Instant endsAt;
    void writeJson(JsonWriter &writer) const;
};

struct AssistantExamTimetableEntryContext {
    QString courseCode;
    QString courseName;
    Instant startsAt;
    Instant endsAt;
    QString room;
    QString seat;
    QString remark;
    void writeJson(JsonWriter &writer) const;
};

struct AssistantExamTimetableContext {
    QString semesterId;
    QString semesterName;
    QString availability; // "available", "empty" or "unavailable"
    QList<AssistantExamTimetableEntryContext> entries;
    void writeJson(JsonWriter &writer) const;
};

struct AssistantAcademicCalendarEventContext {
    QString kind;
    QString name;
    QDate startsOn;
    QDate endsOn;
    QString reason;                       // written only when not empty
    std::optional<qint64> sourceWeekday;  // a make-up day's weekday, 1 = Monday
    void writeJson(JsonWriter &writer) const;
};

struct AssistantAcademicCalendarDocumentContext {
    QString kind; // "academic_calendar" or "class_schedule"
    QString title;
    QString url;
    void writeJson(JsonWriter &writer) const;
};

struct AssistantAcademicCalendarContext {
    QString semesterTitle;
    QString timezone;
    bool appliesToSelectedSemester = false;
    QDate semesterStartsOn;
    QDate lastClassDay;
    QList<AssistantAcademicCalendarEventContext> events;
    QList<AssistantAcademicCalendarDocumentContext> documents;
    void writeJson(JsonWriter &writer) const;
};

struct AssistantTaCourseContext {
    QString id;
    QString title;
    QString location;
    qint64 weekday = 0;
    qint64 startMinutes = 0;
    qint64 endMinutes = 0;
    QString repeatType; // "weekly" or "singleWeek"
    std::optional<Instant> weekStart;
    qint64 entryRevision = 0;
    qint64 collectionRevision = 0;
    void writeJson(JsonWriter &writer) const;
};

// Mail, page and location.

struct AssistantMailSummaryContext {
    qint64 uid = 0;
    QString folder; // "inbox", "sent", "drafts" or "trash"
    std::optional<qint64> mailboxUidValidity;
    QString senderName;
    QString senderEmail;
    QString subject;
    Instant receivedAt;
    QString preview;
    void writeJson(JsonWriter &writer) const;

    friend bool operator==(const AssistantMailSummaryContext &, const AssistantMailSummaryContext &) = default;
};

struct AssistantMailAttachmentContext {
    QString partId;
    QString name;
    qint64 size = 0;
    QString mimeType;
    void writeJson(JsonWriter &writer) const;

    friend bool operator==(const AssistantMailAttachmentContext &, const AssistantMailAttachmentContext &) = default;
};

struct AssistantSelectedMailContext {
    qint64 uid = 0;
    QString folder;
    std::optional<qint64> mailboxUidValidity;
    QString senderName;
    QString senderEmail;
    QString subject;
    Instant receivedAt;
    QString bodyExcerpt;
    QList<AssistantMailAttachmentContext> attachments;
    void writeJson(JsonWriter &writer) const;

    friend bool operator==(const AssistantSelectedMailContext &, const AssistantSelectedMailContext &) = default;
};

struct AssistantCurrentPageContext {
    QString pageType;
    QString title;
    QString selectedItemId;
    QString summary;
    void writeJson(JsonWriter &writer) const;

    friend bool operator==(const AssistantCurrentPageContext &, const AssistantCurrentPageContext &) = default;
};

struct AssistantCurrentLocationContext {
    double latitude = 0;
    double longitude = 0;
    double accuracyMeters = 0;
    Instant observedAt;
    void writeJson(JsonWriter &writer) const;
};

// No page supplies school activities yet, so nothing on the wire fixes their
// form; this is the form a future supplier starts from.
struct AssistantSchoolActivityContext {
    QString title;
    QString summary;
    std::optional<Instant> startsAt;
    void writeJson(JsonWriter &writer) const;

    friend bool operator==(const AssistantSchoolActivityContext &, const AssistantSchoolActivityContext &) = default;
};

// The context sent with a chat request. A default-constructed payload is the
// one without sources: "version", an empty "sources" and seven empty arrays.
struct AssistantContextPayload {
    AssistantContextSourceSet sources;
    std::optional<AssistantAcademicProfileContext> academicProfile;
    QList<AssistantCourseListEntry> courses;
    std::optional<AssistantTermContext> term;
    QList<AssistantTermCourseContext> termCourses;
    std::optional<AssistantQuorelCourseCatalogContext> quorelCourseCatalog;
    std::optional<AssistantQuorelActivityContext> quorelActivity;
    std::optional<AssistantQuorelQuizAttemptContext> quorelQuizAttempt;
    QList<AssistantDeadlineContext> deadlines;
    QList<AssistantScheduleContext> schedule;
    std::optional<AssistantAcademicCalendarContext> academicCalendar;
    std::optional<AssistantExamTimetableContext> examTimetable;
    QList<AssistantMailSummaryContext> mailSummaries;
    std::optional<AssistantSelectedMailContext> selectedMail;
    QList<AssistantSchoolActivityContext> schoolActivities;
    QList<AssistantTaCourseContext> taCourses;
    std::optional<qint64> taCourseCollectionRevision;
    std::optional<AssistantCurrentPageContext> currentPage;
    std::optional<AssistantCurrentLocationContext> currentLocation;

    void writeJson(JsonWriter &writer) const;
    QString toJson() const;
};

// The answer to one client tool call of an agent turn.
struct AssistantAgentToolResult {
    QString callId;
    AssistantContextPayload context;

    void writeJson(JsonWriter &writer) const;
    QString toJson() const;
};

} // namespace velmira
