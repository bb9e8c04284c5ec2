/*
 * Turns the assistant's context records into JSON and maps context sources to and from their wire
 * names. Writing runs top down through one shared JsonWriter: the payload opens the root object,
 * and each nested record adds one complete object to the place its parent has prepared, so the
 * order of calls is the order of members in the text. Lists are written even when empty, while
 * absent optional records leave no key behind. The writers neither check nor correct the data;
 * FormatError comes only from parsing a source name.
 */
#include "assistant/models/assistant_context_payload.h"

#include "core/format_error.h"
#include "core/json_writer.h"

#include <array>

namespace velmira {

namespace {

// Indexed by the enum's numeric value, so the order must match AssistantContextSource:
// mailSummaries is 10 and finds "mail_summaries" at index 10. A name too many fails to compile,
// but a name too few only leaves a null pointer at the end of the array. Swapping two entries
// would silently exchange their meanings in both directions.
constexpr std::array<const char16_t *, kAssistantContextSourceCount> kSourceWireNames = {
    u"academic_profile",
    u"courses",
    u"term_courses",
    u"quorel_course_catalog",
    u"quorel_activity",
    u"quorel_quiz_attempt",
    u"deadlines",
    u"schedule",
    u"academic_calendar",
    u"exam_timetable",
    u"mail_summaries",
    u"selected_mail",
    u"school_activities",
    u"ta_courses",
    u"current_page",
    u"current_location",
};

// Scans the table and turns the position of the match back into the enum value. The comparison is
// exact: "Courses" or " courses" finds nothing.
std::optional<AssistantContextSource> sourceNamed(QStringView name)
{
    for (std::size_t i = 0; i < kSourceWireNames.size(); ++i) {
        if (name == QStringView(kSourceWireNames[i]))
            return AssistantContextSource(i);
    }
    return std::nullopt;
}

// Declared noreturn so that both parsers may end with this call and need no return value after it.
[[noreturn]] void failUnsupportedSource(const QString &text)
{
    throw FormatError(QStringLiteral("不支持的Pirra上下文来源：") + text);
}

// Writes the key and an array even for an empty list, so a reader sees [] and not a missing
// member. T needs a writeJson that adds exactly one value; the records are written in list order.
template <typename T>
void listMember(JsonWriter &w, QStringView key, const QList<T> &records)
{
    w.key(key).beginArray();
    for (const T &record : records)
        record.writeJson(w);
    w.endArray();
}

// An absent record leaves out the key as well, rather than writing null. The test must come before
// the key, since a key without a value would break the object.
template <typename T>
void optionalRecordMember(JsonWriter &w, QStringView key, const std::optional<T> &record)
{
    if (record) {
        w.key(key);
        record->writeJson(w);
    }
}

// Adds members to an object the caller has already opened and leaves it open. That lets the term
// course append its own fields after the shared ones within the same object.
void writeCourseBase(JsonWriter &w, const AssistantCourseContext &course)
{
    w.member(u"course_id", course.courseId);
    w.member(u"name", course.name);
    w.member(u"teachers", course.teachers);
}

} // namespace

QString assistantContextSourceWireName(AssistantContextSource source)
{
    const auto index = std::size_t(source);
    // The cast to an unsigned type makes a negative value huge, so this one comparison catches
    // values out of range on both sides. Such a value gives a null string, not an exception.
    return index < kSourceWireNames.size() ? QString::fromUtf16(kSourceWireNames[index]) : QString();
}

AssistantContextSource parseAssistantContextSource(const JsonValue &value)
{
    // A number, null or other value that is not a string skips the lookup and ends in the same
    // error as an unknown name.
    if (value.isString()) {
        if (const auto source = sourceNamed(value.toString()))
            return *source;
    }
    failUnsupportedSource(value.displayText());
}

AssistantContextSource parseAssistantContextSource(QStringView wireName)
{
    if (const auto source = sourceNamed(wireName))
        return *source;
    failUnsupportedSource(wireName.toString());
}

AssistantContextSourceSet::AssistantContextSourceSet(std::initializer_list<AssistantContextSource> sources)
{
    // Goes through insert, so duplicates in the braces collapse: {courses, deadlines, courses}
    // becomes courses, deadlines.
    for (AssistantContextSource source : sources)
        insert(source);
}

// The linear search is cheap because uniqueness keeps the list no longer than the number of
// distinct sources. Equality compares the underlying lists, so two sets holding the same sources
// in a different order are not equal.
bool AssistantContextSourceSet::insert(AssistantContextSource source)
{
    if (m_sources.contains(source))
        return false;
    m_sources.append(source);
    return true;
}

// Pads with zeros to fixed widths, without any locale or time zone: 7 March 2025 gives
// "2025-03-07". An invalid QDate reports 0 for each field and so gives "0000-00-00", not an empty
// string; callers that mean "no date" must handle that beforehand.
QString assistantDateOnlyString(QDate date)
{
    return QStringLiteral("%1-%2-%3")
        .arg(date.year(), 4, 10, QLatin1Char('0'))
        .arg(date.month(), 2, 10, QLatin1Char('0'))
        .arg(date.day(), 2, 10, QLatin1Char('0'));
}

void AssistantAcademicProfileContext::writeJson(JsonWriter &w) const
{
    w.beginObject()
        .member(u"programme_code", programmeCode)
        .member(u"programme_name", programmeName)
        .member(u"year", year)
        .endObject();
}

void AssistantCourseContext::writeJson(JsonWriter &w) const
{
    w.beginObject();
    writeCourseBase(w, *this);
    w.endObject();
}

// Hides the base class's writeJson instead of overriding it, as that one is not virtual. Calling
// it through an AssistantCourseContext reference would therefore write the short form, without
// next_starts_at and next_room.
void AssistantTermCourseContext::writeJson(JsonWriter &w) const
{
    w.beginObject();
    writeCourseBase(w, *this);
    w.optionalMember(u"next_starts_at", nextStartsAt);
    w.member(u"next_room", nextRoom);
    w.endObject();
}

const AssistantCourseContext &assistantCourseBase(const AssistantCourseListEntry &entry)
{
    // The explicit return type makes both alternatives yield the same reference type, which
    // std::visit requires, and avoids copying the course. The result points into the entry and
    // must not outlive it.
    return std::visit([](const auto &course) -> const AssistantCourseContext & { return course; }, entry);
}

void AssistantTermContext::writeJson(JsonWriter &w) const
{
    w.beginObject().member(u"label", label);
    w.member(u"as_of", asOf);
    w.endObject();
}

void AssistantDeadlineContext::writeJson(JsonWriter &w) const
{
    w.beginObject()
        .member(u"item_id", itemId)
        .member(u"title", title)
        .member(u"course_name", courseName)
        .member(u"activity_type", activityType);
    w.member(u"due_at", dueAt);
    w.member(u"course_id", courseId)
        .member(u"course_module_id", courseModuleId)
        .member(u"instance_id", instanceId)
        .endObject();
}

void AssistantQuorelFileContext::writeJson(JsonWriter &w) const
{
    w.beginObject().member(u"name", name).member(u"mime_type", mimeType).member(u"size_bytes", sizeBytes);
    w.optionalMember(u"modified_at", modifiedAt);
    w.member(u"author", author).endObject();
}

void AssistantQuorelModuleContext::writeJson(JsonWriter &w) const
{
    w.beginObject().member(u"module_id", moduleId).member(u"name", name).member(u"module_type", moduleType);
    listMember(w, u"files", files);
    w.endObject();
}

void AssistantQuorelSectionContext::writeJson(JsonWriter &w) const
{
    w.beginObject().member(u"section_id", sectionId).member(u"name", name);
    listMember(w, u"modules", modules);
    w.endObject();
}

void AssistantQuorelCourseContext::writeJson(JsonWriter &w) const
{
    w.beginObject()
        .member(u"course_id", courseId)
        .member(u"name", name)
        .member(u"short_name", shortName)
        .member(u"category", category);
    w.optionalMember(u"start_at", startAt);
    w.optionalMember(u"end_at", endAt);
    w.member(u"teachers", teachers);
    listMember(w, u"sections", sections);
    w.member(u"truncated", truncated).endObject();
}

// Opens the deepest nesting here: courses hold sections, sections hold modules, modules hold
// files. The counts and flags are copied as they stand and not worked out from the list, so
// whoever fills the record must keep them in step with it. Each course carries a truncated flag of
// its own besides this one.
void AssistantQuorelCourseCatalogContext::writeJson(JsonWriter &w) const
{
    w.beginObject();
    listMember(w, u"courses", courses);
    w.member(u"complete", complete)
        .member(u"omitted_course_count", omittedCourseCount)
        .member(u"failed_course_count", failedCourseCount)
        .member(u"truncated", truncated)
        .endObject();
}

// The submission limits are written even when neither kind of submission is supported; a record
// left at its defaults then shows 0 for both.
void AssistantQuorelActivityContext::writeJson(JsonWriter &w) const
{
    w.beginObject()
        .member(u"item_id", itemId)
        .member(u"course_id", courseId)
        .member(u"course_module_id", courseModuleId)
        .member(u"instance_id", instanceId)
        .member(u"activity_type", activityType)
        .member(u"title", title)
        .member(u"course_name", courseName)
        .member(u"summary", summary);
    w.optionalMember(u"open_at", openAt);
    w.optionalMember(u"due_at", dueAt);
    w.optionalMember(u"close_at", closeAt);
    w.member(u"submission_status", submissionStatus)
        .member(u"can_edit_submission", canEditSubmission)
        .member(u"supports_file_submission", supportsFileSubmission)
        .member(u"supports_online_text_submission", supportsOnlineTextSubmission)
        .member(u"max_file_submissions", maxFileSubmissions)
        .member(u"max_submission_size_bytes", maxSubmissionSizeBytes);
    listMember(w, u"files", files);
    w.endObject();
}

void AssistantQuizAnswerOptionContext::writeJson(JsonWriter &w) const
{
    w.beginObject().member(u"value", value).member(u"label", label).endObject();
}

// The options array is present for each kind of field, so a text field without options still shows
// an empty one.
void AssistantQuizAnswerFieldContext::writeJson(JsonWriter &w) const
{
    w.beginObject()
        .member(u"name", name)
        .member(u"kind", kind)
        .member(u"label", label)
        .member(u"current_values", currentValues);
    listMember(w, u"options", options);
    w.member(u"max_length", maxLength).member(u"multiple", multiple).endObject();
}

// AssistantQuizResponse identifies an answer by the same pair, a slot and a field name, so both
// must go out unchanged for an answer to refer back to its question.
void AssistantQuizQuestionContext::writeJson(JsonWriter &w) const
{
    w.beginObject()
        .member(u"slot", slot)
        .member(u"number", number)
        .member(u"type", type)
        .member(u"prompt", prompt)
        .member(u"status", status);
    listMember(w, u"fields", fields);
    w.endObject();
}

// The quiz and attempt ids are numbers here, unlike the activity's text ids. An attempt_id still
// at its default is written as 0, not left out.
void AssistantQuorelQuizAttemptContext::writeJson(JsonWriter &w) const
{
    w.beginObject()
        .member(u"item_id", itemId)
        .member(u"quiz_id", quizId)
        .member(u"attempt_id", attemptId)
        .member(u"state", state)
        .member(u"can_start", canStart)
        .member(u"can_save", canSave)
        .member(u"can_finish", canFinish)
        .member(u"access_message", accessMessage);
    listMember(w, u"questions", questions);
    w.member(u"truncated", truncated).endObject();
}

void AssistantScheduleContext::writeJson(JsonWriter &w) const
{
    w.beginObject().member(u"course_id", courseId).member(u"course_name", courseName).member(u"room", room);
    w.member(u"starts_at", startsAt);
    w.member(u"ends_at", endsAt);
    w.endObject();
}

void AssistantExamTimetableEntryContext::writeJson(JsonWriter &w) const
{
    w.beginObject().member(u"course_code", courseCode).member(u"course_name", courseName);
    w.member(u"starts_at", startsAt);
    w.member(u"ends_at", endsAt);
    w.member(u"room", room).member(u"seat", seat).member(u"remark", remark).endObject();
}

// The availability is needed beside the entries, because an empty array alone could not tell
// "empty" from "unavailable".
void AssistantExamTimetableContext::writeJson(JsonWriter &w) const
{
    w.beginObject()
        .member(u"semester_id", semesterId)
        .member(u"semester_name", semesterName)
        .member(u"availability", availability);
    listMember(w, u"entries", entries);
    w.endObject();
}

// Both days are written as plain dates, even when the event starts and ends on the same day.
void AssistantAcademicCalendarEventContext::writeJson(JsonWriter &w) const
{
    w.beginObject()
        .member(u"kind", kind)
        .member(u"name", name)
        .member(u"starts_on", assistantDateOnlyString(startsOn))
        .member(u"ends_on", assistantDateOnlyString(endsOn));
    // Unlike the other texts written here, which appear even when empty, this one loses its key
    // too, so readers must accept its absence.
    if (!reason.isEmpty())
        w.member(u"reason", reason);
    w.optionalMember(u"source_weekday", sourceWeekday);
    w.endObject();
}

void AssistantAcademicCalendarDocumentContext::writeJson(JsonWriter &w) const
{
    w.beginObject().member(u"kind", kind).member(u"title", title).member(u"url", url).endObject();
}

void AssistantAcademicCalendarContext::writeJson(JsonWriter &w) const
{
    w.beginObject()
        .member(u"semester_title", semesterTitle)
        .member(u"timezone", timezone)
        .member(u"applies_to_selected_semester", appliesToSelectedSemester)
        .member(u"semester_starts_on", assistantDateOnlyString(semesterStartsOn))
        .member(u"last_class_day", assistantDateOnlyString(lastClassDay));
    listMember(w, u"events", events);
    listMember(w, u"documents", documents);
    w.endObject();
}

// Carries two revisions: the entry's own and that of the whole collection. AssistantAction has
// matching expected revision fields, so a proposed change can name the state it was based on.
void AssistantTaCourseContext::writeJson(JsonWriter &w) const
{
    w.beginObject()
        .member(u"id", id)
        .member(u"title", title)
        .member(u"location", location)
        .member(u"weekday", weekday)
        .member(u"start_minutes", startMinutes)
        .member(u"end_minutes", endMinutes)
        .member(u"repeat_type", repeatType);
    w.optionalMember(u"week_start", weekStart);
    w.member(u"entry_revision", entryRevision).member(u"collection_revision", collectionRevision).endObject();
}

// In IMAP a uid identifies a message only within one folder and one UIDVALIDITY value, so these
// three members belong together.
void AssistantMailSummaryContext::writeJson(JsonWriter &w) const
{
    w.beginObject().member(u"uid", uid).member(u"folder", folder);
    w.optionalMember(u"mailbox_uid_validity", mailboxUidValidity);
    w.member(u"sender_name", senderName).member(u"sender_email", senderEmail).member(u"subject", subject);
    w.member(u"received_at", receivedAt);
    w.member(u"preview", preview).endObject();
}

void AssistantMailAttachmentContext::writeJson(JsonWriter &w) const
{
    w.beginObject()
        .member(u"part_id", partId)
        .member(u"name", name)
        .member(u"size", size)
        .member(u"mime_type", mimeType)
        .endObject();
}

// Repeats the summary's identifying members and headers, but ends with a body excerpt and the
// attachments in place of the preview.
void AssistantSelectedMailContext::writeJson(JsonWriter &w) const
{
    w.beginObject().member(u"uid", uid).member(u"folder", folder);
    w.optionalMember(u"mailbox_uid_validity", mailboxUidValidity);
    w.member(u"sender_name", senderName).member(u"sender_email", senderEmail).member(u"subject", subject);
    w.member(u"received_at", receivedAt);
    w.member(u"body_excerpt", bodyExcerpt);
    listMember(w, u"attachments", attachments);
    w.endObject();
}

void AssistantCurrentPageContext::writeJson(JsonWriter &w) const
{
    w.beginObject()
        .member(u"page_type", pageType)
        .member(u"title", title)
        .member(u"selected_item_id", selectedItemId)
        .member(u"summary", summary)
        .endObject();
}

// The defaults 0, 0 are a real position on the map. An unknown location must therefore be
// expressed by leaving the payload's optional empty, not by a default record.
void AssistantCurrentLocationContext::writeJson(JsonWriter &w) const
{
    w.beginObject()
        .memberDouble(u"latitude", latitude)
        .memberDouble(u"longitude", longitude)
        .memberDouble(u"accuracy_meters", accuracyMeters);
    w.member(u"observed_at", observedAt);
    w.endObject();
}

void AssistantSchoolActivityContext::writeJson(JsonWriter &w) const
{
    w.beginObject().member(u"title", title).member(u"summary", summary);
    w.optionalMember(u"starts_at", startsAt);
    w.endObject();
}

// The sources list does not steer what follows: a record that is set is written even if its source
// is not listed, and a listed source may have no record. Whoever builds the payload has to keep
// the two in agreement.
void AssistantContextPayload::writeJson(JsonWriter &w) const
{
    w.beginObject();
    // The version is a JSON string, "3", not a number.
    w.member(u"version", QStringLiteral("3"));
    // Written by hand because the elements are enum values without a writeJson; they keep the
    // order in which they were inserted.
    w.key(u"sources").beginArray();
    for (AssistantContextSource source : sources)
        w.value(assistantContextSourceWireName(source));
    w.endArray();
    optionalRecordMember(w, u"academic_profile", academicProfile);
    w.key(u"courses").beginArray();
    // Visiting the variant picks the writeJson of the type actually held, so a term course keeps
    // its two extra members. Going through assistantCourseBase would drop them.
    for (const AssistantCourseListEntry &course : courses)
        std::visit([&w](const auto &c) { c.writeJson(w); }, course);
    w.endArray();
    optionalRecordMember(w, u"term", term);
    listMember(w, u"term_courses", termCourses);
    optionalRecordMember(w, u"quorel_course_catalog", quorelCourseCatalog);
    optionalRecordMember(w, u"quorel_activity", quorelActivity);
    optionalRecordMember(w, u"quorel_quiz_attempt", quorelQuizAttempt);
    listMember(w, u"deadlines", deadlines);
    listMember(w, u"schedule", schedule);
    optionalRecordMember(w, u"academic_calendar", academicCalendar);
    optionalRecordMember(w, u"exam_timetable", examTimetable);
    listMember(w, u"mail_summaries", mailSummaries);
    optionalRecordMember(w, u"selected_mail", selectedMail);
    listMember(w, u"school_activities", schoolActivities);
    listMember(w, u"ta_courses", taCourses);
    // Stands apart from the list, so the collection's revision can be given even when there are no
    // TA courses to carry it.
    w.optionalMember(u"ta_course_collection_revision", taCourseCollectionRevision);
    optionalRecordMember(w, u"current_page", currentPage);
    optionalRecordMember(w, u"current_location", currentLocation);
    w.endObject();
}

// Starts a fresh writer for a document of its own. To embed the payload in a larger object, call
// writeJson with that object's writer instead, as the tool result does.
QString AssistantContextPayload::toJson() const
{
    JsonWriter writer;
    writeJson(writer);
    return writer.toString();
}

void AssistantAgentToolResult::writeJson(JsonWriter &w) const
{
    // The chain ends on a key, so the very next call must write its value; the payload's object
    // fills that place.
    w.beginObject().member(u"call_id", callId).key(u"context");
    context.writeJson(w);
    w.endObject();
}

QString AssistantAgentToolResult::toJson() const
{
    JsonWriter writer;
    writeJson(writer);
    return writer.toString();
}

} // namespace velmira
