/*
 * Builds one fixed table that says, for an action kind, how risky it is, which context sources it
 * draws on, what its target binds to, which fields the user reviews, and whether it is handed to a
 * page or carried out in the client. The table is made on the first lookup and shared by later
 * ones. A lookup uses the enum value as an index, so the order of the entries is part of the
 * contract and is checked at run time against the type stored in the entry.
 */
#include "assistant/services/assistant_tool_registry.h"

#include "core/format_error.h"

#include <vector>

namespace velmira {

namespace {

using T = AssistantActionType;
using S = AssistantContextSource;
using B = AssistantActionTargetBinding;
using R = AssistantActionRisk;
using M = AssistantToolExecutionMode;
using F = AssistantToolPreviewFieldSchema;

// Adding and updating an entry share this list, so a change here alters the review of both
// actions. Every field is required; the two texts are capped at 160, while the weekday, times,
// repeat type and week carry 0 because they have no length.
QList<F> taEntryFields()
{
    return {
        F{QStringLiteral("ta_title"), QStringLiteral("名称"), true, 160},
        F{QStringLiteral("ta_location"), QStringLiteral("地点"), true, 160},
        F{QStringLiteral("ta_weekday"), QStringLiteral("星期"), true, 0},
        F{QStringLiteral("ta_start_minutes"), QStringLiteral("开始时间"), true, 0},
        F{QStringLiteral("ta_end_minutes"), QStringLiteral("结束时间"), true, 0},
        F{QStringLiteral("ta_repeat_type"), QStringLiteral("重复方式"), true, 0},
        F{QStringLiteral("ta_week_start"), QStringLiteral("适用周"), true, 0},
    };
}

// Fixes the argument order for the table and leaves the note empty. Three of the arguments are
// plain flags or convert silently when swapped, which is why buildDefinitions() passes named
// constants where a flag is true.
AssistantToolDefinition def(T type, R risk, AssistantContextSourceSet sources, B binding, QList<F> preview,
                            bool carriesDraft, bool requiresConfirmation, M mode)
{
    return AssistantToolDefinition{type,         risk,         std::move(sources),  binding,
                                   std::move(preview), carriesDraft, requiresConfirmation, mode,
                                   QString()};
}

// Entries must be pushed in the order in which AssistantActionType declares its values, since
// definitionFor() indexes by the enum's number. An entry inserted in the wrong place makes the
// lookups of the kinds it displaces throw.
std::vector<AssistantToolDefinition> buildDefinitions()
{
    const bool draft = true;
    const bool confirm = true;
    std::vector<AssistantToolDefinition> d;
    // Reserving the full count avoids regrowth while pushing; it adds no elements, so size() still
    // counts just the entries pushed below.
    d.reserve(kAssistantActionTypeCount);
    d.push_back(def(T::composeEmail, R::high, {S::courses, S::termCourses, S::mailSummaries, S::selectedMail},
                    B::none,
                    {F{QStringLiteral("recipient"), QStringLiteral("收件人"), true, 254},
                     F{QStringLiteral("subject"), QStringLiteral("主题"), true, 300},
                     F{QStringLiteral("body"), QStringLiteral("正文"), true, 8000}},
                    draft, confirm, M::handoff));
    // High risk and a draft, yet a single reviewed field: the assignment itself comes from the
    // timeline binding, not from a field.
    d.push_back(def(T::submitAssignment, R::high, {S::deadlines}, B::timelineItem,
                    {F{QStringLiteral("body"), QStringLiteral("在线文本草稿"), true, 8000}}, draft, confirm,
                    M::handoff));
    d.push_back(def(T::openPage, R::low, {}, B::zuviHttpsUrl, {}, false, false, M::handoff));
    d.push_back(def(T::openAssignment, R::low, {S::deadlines}, B::timelineItem, {}, false, false, M::handoff));
    d.push_back(def(T::openCourse, R::low, {S::courses}, B::course, {}, false, false, M::handoff));
    d.push_back(def(T::openMail, R::medium, {S::mailSummaries, S::selectedMail}, B::mailStableIdentity, {}, false,
                    false, M::handoff));
    d.push_back(def(T::showCampusPlace, R::low, {S::currentLocation, S::currentPage}, B::campusQuery, {}, false,
                    false, M::handoff));
    d.push_back(def(T::prepareCoursePack, R::medium, {S::courses}, B::course, {}, false, confirm, M::handoff));
    // The attachment name is shown but not required, and there is no draft: the binding identifies
    // the file, and the name lets the user recognise it.
    d.push_back(def(T::downloadAttachment, R::medium, {S::selectedMail}, B::mailAttachmentIdentity,
                    {F{QStringLiteral("attachment_name"), QStringLiteral("附件"), false, 255}}, false, confirm,
                    M::handoff));
    d.push_back(def(T::batchDownloadCourseFiles, R::medium, {S::courses}, B::course, {}, false, confirm,
                    M::handoff));
    d.push_back(def(T::uploadAssignmentFile, R::high, {S::deadlines}, B::timelineItem, {}, false, confirm,
                    M::handoff));
    // The three quiz actions share the same source and binding and run inside the app, so the
    // confirmation is the user's one stop before they are carried out.
    d.push_back(def(T::startQuizAttempt, R::high, {S::quorelQuizAttempt}, B::timelineItem, {}, false, confirm,
                    M::executeInApp));
    d.push_back(def(T::saveQuizAnswers, R::high, {S::quorelQuizAttempt}, B::timelineItem, {}, false, confirm,
                    M::executeInApp));
    d.push_back(def(T::submitQuizAttempt, R::high, {S::quorelQuizAttempt}, B::timelineItem, {}, false, confirm,
                    M::executeInApp));
    d.push_back(def(T::deleteMail, R::high, {S::mailSummaries, S::selectedMail}, B::mailStableIdentity, {}, false,
                    confirm, M::handoff));
    d.push_back(def(T::restoreMail, R::high, {S::mailSummaries}, B::mailStableIdentity, {}, false, confirm,
                    M::handoff));
    d.push_back(def(T::openAppTab, R::low, {}, B::appTab, {}, false, false, M::handoff));
    d.push_back(def(T::openOfficialSystem, R::medium, {}, B::officialSystem, {}, false, false, M::handoff));
    d.push_back(def(T::openTaCourseManager, R::low, {}, B::none, {}, false, false, M::handoff));
    d.push_back(def(T::addTaCourse, R::high, {S::taCourses}, B::taCourseCollection, taEntryFields(), draft,
                    confirm, M::handoff));
    d.push_back(def(T::updateTaCourse, R::high, {S::taCourses}, B::taCourseEntry, taEntryFields(), draft,
                    confirm, M::handoff));
    // Unlike adding and updating, deletion shows just the title and place, both optional, because
    // the entry is identified by its binding and nothing new is written.
    d.push_back(def(T::deleteTaCourse, R::high, {S::taCourses}, B::taCourseEntry,
                    {F{QStringLiteral("ta_title"), QStringLiteral("将删除"), false, 160},
                     F{QStringLiteral("ta_location"), QStringLiteral("地点"), false, 160}},
                    false, confirm, M::handoff));
    d.push_back(def(T::scheduleNotification, R::high, {}, B::none,
                    {F{QStringLiteral("notification_title"), QStringLiteral("提醒标题"), false, 160},
                     F{QStringLiteral("notification_body"), QStringLiteral("提醒内容"), false, 1000},
                     F{QStringLiteral("notification_at"), QStringLiteral("提醒时间"), false, 0}},
                    false, confirm, M::executeInApp));
    return d;
}

} // namespace

const AssistantToolDefinition &AssistantToolRegistry::definitionFor(AssistantActionType type)
{
    // Initialised once, thread-safely, on the first call and kept until the program ends, so the
    // returned references stay valid for callers to hold.
    static const std::vector<AssistantToolDefinition> definitions = buildDefinitions();
    const auto index = std::size_t(type);
    // Two guards in one: a negative or too large value becomes an index past the end, and a value
    // in range whose entry has another type reveals a table out of step with the enum. The bounds
    // test must come first.
    if (index >= definitions.size() || definitions[index].type != type) {
        // A value without a wire name is reported by its number, so the message still identifies
        // it.
        const QString name = assistantActionTypeWireName(type);
        throw FormatError(QStringLiteral("不支持的Pirra动作：")
                          + (name.isEmpty() ? QString::number(int(type)) : name));
    }
    return definitions[index];
}

} // namespace velmira
