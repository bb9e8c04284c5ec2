#pragma once

#include "core/instant.h"
#include "core/json_value.h"
#include "assistant/models/assistant_input_attachment.h"

#include <QList>
#include <QString>
#include <QStringView>
#include <QtGlobal>

#include <optional>

namespace velmira {

class JsonWriter;

// The kinds of operation the assistant may propose. The order is fixed: the
// tool registry and the action preparation dispatch on it.
enum class AssistantActionType {
    composeEmail,
    submitAssignment,
    openPage,
    openAssignment,
    openCourse,
    openMail,
    showCampusPlace,
    prepareCoursePack,
    downloadAttachment,
    batchDownloadCourseFiles,
    uploadAssignmentFile,
    startQuizAttempt,
    saveQuizAnswers,
    submitQuizAttempt,
    deleteMail,
    restoreMail,
    openAppTab,
    openOfficialSystem,
    openTaCourseManager,
    addTaCourse,
    updateTaCourse,
    deleteTaCourse,
    scheduleNotification,
};

inline constexpr int kAssistantActionTypeCount = 23;

// "compose_email" and so on.
QString assistantActionTypeWireName(AssistantActionType type);
// The kind whose wire name equals the value; otherwise FormatError
// "不支持的Pirra动作：" followed by the value as text.
AssistantActionType parseAssistantActionType(const JsonValue &value);
AssistantActionType parseAssistantActionType(QStringView wireName);

// The course files a batch download covers; the course page applies it.
enum class AssistantCourseFileScope {
    all,
    presentations,
    presentationsAndPdf,
    documents,
    media,
    archives,
};

QString assistantCourseFileScopeWireName(AssistantCourseFileScope scope);
// None for absent, null or the empty text; otherwise the scope whose wire name
// equals the value, or FormatError "不支持的课程文件范围：" with the value.
std::optional<AssistantCourseFileScope> parseOptionalAssistantCourseFileScope(const JsonValue &value);

// One answer of a quiz question.
struct AssistantQuizResponse {
    qint64 slot = 0;
    QString fieldName; // trimmed
    QString value;     // exactly as sent

    static AssistantQuizResponse fromJson(const JsonValue &object);
    void writeJson(JsonWriter &writer) const;
    QString toJson() const;

    friend bool operator==(const AssistantQuizResponse &, const AssistantQuizResponse &) = default;
};

// The fields `AssistantAction::copyWith` may replace. A field left unset keeps
// the action's current value, so nothing can be cleared back to none (the
// target id can still be set to the empty text).
struct AssistantActionChanges {
    std::optional<QString> targetId;
    std::optional<QString> sessionOwner;
    std::optional<QString> targetIdentity;
    std::optional<Instant> expiresAt;
    std::optional<qint64> taExpectedEntryRevision;
    std::optional<qint64> taExpectedCollectionRevision;
    std::optional<QList<AssistantInputAttachment>> localAttachments;
};

// One operation the assistant proposes in a reply. Nothing here performs it:
// the assistant engine binds it to the session (copyWith), the screens show
// it, and the action preparation checks it against live data.
struct AssistantAction {
    AssistantActionType type = AssistantActionType::openPage;
    QString title;
    bool requiresConfirmation = false;
    QString targetId;
    QString url;
    QString recipient;
    QString subject;
    QString body;
    QString placeQuery;
    QString actionId;
    QString sessionOwner;
    QString targetIdentity;
    std::optional<Instant> expiresAt;
    std::optional<qint64> mailUid;
    QString mailFolder;
    std::optional<qint64> mailboxUidValidity;
    QString mailPartId;
    QString attachmentName;
    std::optional<AssistantCourseFileScope> courseFileScope;
    QString taTitle;
    QString taLocation;
    std::optional<qint64> taWeekday;
    std::optional<qint64> taStartMinutes;
    std::optional<qint64> taEndMinutes;
    QString taRepeatType;
    std::optional<Instant> taWeekStart;
    std::optional<qint64> taExpectedEntryRevision;
    std::optional<qint64> taExpectedCollectionRevision;
    QString notificationTitle;
    QString notificationBody;
    std::optional<Instant> notificationAt;
    std::optional<qint64> quizAttemptId;
    QList<AssistantQuizResponse> quizResponses;
    // Assignment files picked on this device for an upload; set only by
    // copyWith, never written and never read.
    QList<AssistantInputAttachment> localAttachments;

    // Checks types and bounds only; what a kind needs is decided when the
    // action is prepared. Throws FormatError with the first fault met.
    static AssistantAction fromJson(const JsonValue &object);
    void writeJson(JsonWriter &writer) const;
    QString toJson() const;

    AssistantAction copyWith(const AssistantActionChanges &changes) const;

    friend bool operator==(const AssistantAction &, const AssistantAction &) = default;
};

} // namespace velmira
