/*
 * Translates assistant actions between JSON and typed values, and gives the two enums involved
 * their wire names. Reading starts from the type, since it decides whether a course file scope is
 * allowed, then fills the remaining fields and builds the quiz answers one by one. An unknown
 * type, an unknown or misplaced scope, or a quiz answer outside its limits ends the whole read
 * with a FormatError, so the caller gets no half-filled action. Writing walks the fields through
 * one JsonWriter, and a copy function replaces selected fields without running the read checks
 * again.
 */
#include "assistant/models/assistant_action.h"

#include "core/display_text.h"
#include "core/format_error.h"
#include "core/json_writer.h"
#include "assistant/models/assistant_wire_readers.h"

#include <array>

namespace velmira {

namespace {

using namespace assistant_wire;

// An entry's position is the numeric value of its AssistantActionType, because the lookups cast
// between index and enum in both directions. Reordering entries here alone would therefore give
// actions another type's name. A surplus entry does not compile, but too few would leave null
// pointers at the end of the array.
constexpr std::array<const char16_t *, kAssistantActionTypeCount> kActionWireNames = {
    u"compose_email",
    u"submit_assignment",
    u"open_page",
    u"open_assignment",
    u"open_course",
    u"open_mail",
    u"show_campus_place",
    u"prepare_course_pack",
    u"download_attachment",
    u"batch_download_course_files",
    u"upload_assignment_file",
    u"start_quiz_attempt",
    u"save_quiz_answers",
    u"submit_quiz_attempt",
    u"delete_mail",
    u"restore_mail",
    u"open_app_tab",
    u"open_official_system",
    u"open_ta_course_manager",
    u"add_ta_course",
    u"update_ta_course",
    u"delete_ta_course",
    u"schedule_notification",
};

// Indexed by the numeric value of AssistantCourseFileScope, so the order must follow that enum,
// just as with the action names.
constexpr std::array<const char16_t *, 6> kScopeWireNames = {
    u"all", u"presentations", u"presentations_and_pdf", u"documents", u"media", u"archives",
};

// Scans the table for an exact, case-sensitive match and turns the position into the enum value:
// "delete_mail" sits at index 14 and gives AssistantActionType(14), while "Delete_Mail" gives
// nullopt.
std::optional<AssistantActionType> actionTypeNamed(QStringView name)
{
    for (std::size_t i = 0; i < kActionWireNames.size(); ++i) {
        if (name == QStringView(kActionWireNames[i]))
            return AssistantActionType(i);
    }
    return std::nullopt;
}

// Being noreturn, this lets both parse functions end with a call to it and no return statement
// after it.
[[noreturn]] void failUnsupportedAction(const QString &text)
{
    throw FormatError(QStringLiteral("不支持的Pirra动作：") + text);
}

} // namespace

// The cast to an unsigned index turns a negative value into a huge one, so the single upper-bound
// test covers both ends. A value outside the table yields a null string, which the parser would
// reject if it were read back.
QString assistantActionTypeWireName(AssistantActionType type)
{
    const auto index = std::size_t(type);
    return index < kActionWireNames.size() ? QString::fromUtf16(kActionWireNames[index]) : QString();
}

AssistantActionType parseAssistantActionType(const JsonValue &value)
{
    // A value that is not a string falls through to the same error as an unknown name, with its
    // display text in the message.
    if (value.isString()) {
        if (const auto type = actionTypeNamed(value.toString()))
            return *type;
    }
    failUnsupportedAction(value.displayText());
}

AssistantActionType parseAssistantActionType(QStringView wireName)
{
    if (const auto type = actionTypeNamed(wireName))
        return *type;
    failUnsupportedAction(wireName.toString());
}

QString assistantCourseFileScopeWireName(AssistantCourseFileScope scope)
{
    const auto index = std::size_t(scope);
    return index < kScopeWireNames.size() ? QString::fromUtf16(kScopeWireNames[index]) : QString();
}

// An absent value and an empty string both mean that no scope was given; writeJson produces the
// empty string for that case. Anything else must match a name exactly, so "media" gives index 4,
// while a number or an unknown word throws.
std::optional<AssistantCourseFileScope> parseOptionalAssistantCourseFileScope(const JsonValue &value)
{
    if (value.isAbsent() || (value.isString() && value.toString().isEmpty()))
        return std::nullopt;
    if (value.isString()) {
        for (std::size_t i = 0; i < kScopeWireNames.size(); ++i) {
            if (value.toString() == QStringView(kScopeWireNames[i]))
                return AssistantCourseFileScope(i);
        }
    }
    throw FormatError(QStringLiteral("不支持的课程文件范围：") + value.displayText());
}

AssistantQuizResponse AssistantQuizResponse::fromJson(const JsonValue &object)
{
    AssistantQuizResponse response;
    response.slot = requiredInt(object, u"slot");
    response.fieldName = requiredString(object, u"field_name").trimmed();
    response.value = requiredString(object, u"value");
    // The slot must lie in 1 to 10000, and the field name is measured after trimming, so one made
    // only of spaces fails. The value is kept untrimmed, and this check sets it an upper limit
    // only.
    if (response.slot < 1 || response.slot > 10000 || response.fieldName.isEmpty()
        || response.fieldName.size() > 160 || response.value.size() > 4000)
        throw FormatError(QStringLiteral("Pirra测验答案格式无效。"));
    return response;
}

void AssistantQuizResponse::writeJson(JsonWriter &writer) const
{
    writer.beginObject()
        .member(u"slot", slot)
        .member(u"field_name", fieldName)
        .member(u"value", value)
        .endObject();
}

QString AssistantQuizResponse::toJson() const
{
    JsonWriter writer;
    writeJson(writer);
    return writer.toString();
}

AssistantAction AssistantAction::fromJson(const JsonValue &object)
{
    AssistantAction a;
    a.type = parseAssistantActionType(object.value(u"type"));
    a.courseFileScope = parseOptionalAssistantCourseFileScope(object.value(u"course_file_scope"));
    // A batch download without a scope covers all files, so after this step such an action has
    // one. For other types a real scope is an error: "open_mail" with "media" throws, but with an
    // empty string it passes, since that was already read as no scope.
    if (a.type == AssistantActionType::batchDownloadCourseFiles) {
        if (!a.courseFileScope)
            a.courseFileScope = AssistantCourseFileScope::all;
    } else if (a.courseFileScope) {
        throw FormatError(QStringLiteral("Pirra课程文件动作范围无效。"));
    }

    a.title = requiredString(object, u"title");
    a.requiresConfirmation = requiredBool(object, u"requires_confirmation");

    a.targetId = optionalString(object, u"target_id");
    a.url = optionalString(object, u"url");
    a.recipient = optionalString(object, u"recipient");
    a.subject = optionalString(object, u"subject");
    a.body = optionalString(object, u"body");
    a.placeQuery = optionalString(object, u"place_query");
    a.actionId = optionalString(object, u"action_id");
    a.sessionOwner = optionalString(object, u"session_owner");
    a.targetIdentity = optionalString(object, u"target_identity");

    a.expiresAt = optionalDateTime(object, u"expires_at");
    a.mailUid = optionalPositiveInt(object, u"mail_uid");
    a.mailFolder = optionalString(object, u"mail_folder");
    a.mailboxUidValidity = optionalPositiveInt(object, u"mailbox_uid_validity");
    a.mailPartId = optionalString(object, u"mail_part_id");
    a.attachmentName = optionalString(object, u"attachment_name");
    a.taTitle = optionalString(object, u"ta_title");
    a.taLocation = optionalString(object, u"ta_location");
    a.taWeekday = optionalPositiveInt(object, u"ta_weekday");
    a.taStartMinutes = optionalNonNegativeInt(object, u"ta_start_minutes");
    a.taEndMinutes = optionalPositiveInt(object, u"ta_end_minutes");
    a.taRepeatType = optionalString(object, u"ta_repeat_type");
    a.taWeekStart = optionalDateTime(object, u"ta_week_start");
    a.taExpectedEntryRevision = optionalNonNegativeInt(object, u"ta_expected_entry_revision");
    a.taExpectedCollectionRevision = optionalNonNegativeInt(object, u"ta_expected_collection_revision");
    a.notificationTitle = optionalString(object, u"notification_title");
    a.notificationBody = optionalString(object, u"notification_body");
    // Unlike the other readers, this one receives no key, so the member it reads is chosen inside
    // the helper; writeJson writes the value as notification_at.
    a.notificationAt = optionalTimezoneAwareDateTime(object);
    a.quizAttemptId = optionalPositiveInt(object, u"quiz_attempt_id");
    // What the user reads, confirms or sends never carries the gateway's
    // direction controls: "提醒\u202e" would show the confirmation reversed
    // and go into a mail's subject as it is.
    for (QString *text : {&a.title, &a.subject, &a.body, &a.placeQuery, &a.taTitle,
                          &a.taLocation, &a.notificationTitle, &a.notificationBody})
        *text = withoutBidiControls(std::move(*text));

    // An absent list leaves quizResponses empty. One invalid answer throws out of the loop and
    // discards the entire action, not just that answer.
    const JsonValue &responses = object.value(u"quiz_responses");
    if (!responses.isAbsent()) {
        for (const JsonValue &element : objectList(responses))
            a.quizResponses.append(AssistantQuizResponse::fromJson(element));
    }
    return a;
}

// Plain text fields are written even when empty. localAttachments is neither written here nor read
// by fromJson, so it is lost when an action goes through JSON.
void AssistantAction::writeJson(JsonWriter &w) const
{
    w.beginObject();
    w.member(u"type", assistantActionTypeWireName(type));
    w.member(u"title", title);
    w.member(u"requires_confirmation", requiresConfirmation);
    w.member(u"target_id", targetId);
    w.member(u"url", url);
    w.member(u"recipient", recipient);
    w.member(u"subject", subject);
    w.member(u"body", body);
    w.member(u"place_query", placeQuery);
    w.member(u"action_id", actionId);
    w.member(u"session_owner", sessionOwner);
    w.member(u"target_identity", targetIdentity);
    w.optionalMember(u"expires_at", expiresAt);
    w.optionalMember(u"mail_uid", mailUid);
    w.member(u"mail_folder", mailFolder);
    w.optionalMember(u"mailbox_uid_validity", mailboxUidValidity);
    w.member(u"mail_part_id", mailPartId);
    w.member(u"attachment_name", attachmentName);
    // No scope is written as an empty string, which the parser reads back as none; for a batch
    // download fromJson then makes that all.
    w.member(u"course_file_scope",
             courseFileScope ? assistantCourseFileScopeWireName(*courseFileScope) : QString());
    w.member(u"ta_title", taTitle);
    w.member(u"ta_location", taLocation);
    w.optionalMember(u"ta_weekday", taWeekday);
    w.optionalMember(u"ta_start_minutes", taStartMinutes);
    w.optionalMember(u"ta_end_minutes", taEndMinutes);
    w.member(u"ta_repeat_type", taRepeatType);
    w.optionalMember(u"ta_week_start", taWeekStart);
    w.optionalMember(u"ta_expected_entry_revision", taExpectedEntryRevision);
    w.optionalMember(u"ta_expected_collection_revision", taExpectedCollectionRevision);
    w.member(u"notification_title", notificationTitle);
    w.member(u"notification_body", notificationBody);
    w.optionalMember(u"notification_at", notificationAt);
    w.optionalMember(u"quiz_attempt_id", quizAttemptId);
    // The array is written even without answers, and each answer adds its own complete object to
    // the same writer.
    w.key(u"quiz_responses").beginArray();
    for (const AssistantQuizResponse &response : quizResponses)
        response.writeJson(w);
    w.endArray();
    w.endObject();
}

QString AssistantAction::toJson() const
{
    JsonWriter writer;
    writeJson(writer);
    return writer.toString();
}

// An unset change keeps the current value. Text can be emptied by passing an empty string, but the
// expiry and the two revisions cannot be cleared this way, because an unset optional there means
// keep, not remove.
AssistantAction AssistantAction::copyWith(const AssistantActionChanges &changes) const
{
    AssistantAction copy = *this;
    if (changes.targetId)
        copy.targetId = *changes.targetId;
    if (changes.sessionOwner)
        copy.sessionOwner = *changes.sessionOwner;
    if (changes.targetIdentity)
        copy.targetIdentity = *changes.targetIdentity;
    if (changes.expiresAt)
        copy.expiresAt = changes.expiresAt;
    if (changes.taExpectedEntryRevision)
        copy.taExpectedEntryRevision = changes.taExpectedEntryRevision;
    if (changes.taExpectedCollectionRevision)
        copy.taExpectedCollectionRevision = changes.taExpectedCollectionRevision;
    if (changes.localAttachments)
        copy.localAttachments = *changes.localAttachments;
    return copy;
}

} // namespace velmira
