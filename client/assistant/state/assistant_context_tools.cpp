/*
 * Maps each tool name an agent turn may call onto one context source, loads what that source needs
 * and answers with a payload built for it alone. execute checks the name, arguments and consent,
 * waits for the session or TA data the source reads, puts records loaded on demand into
 * AssistantContextInputs and hands them to the builder; merge folds several such payloads into
 * one. Refused calls surface as AiAssistantToolExecutionException, while the location service
 * reports its own failures as AssistantLocationException.
 */
#include "assistant/state/assistant_context_tools.h"

#include "assistant/state/assistant_context_builder.h"
#include "state/app_session_controller.h"
#include "timetable/state/ta_course_controller.h"

namespace velmira {

namespace {

using Source = AssistantContextSource;

// Marked noreturn so callers can dereference an optional straight after `if (!x) fail(...)`
// without an else branch.
[[noreturn]] void fail(const QString &message)
{
    throw AiAssistantToolExecutionException(message);
}

// A text of 1 to `max` characters once trimmed, or none.
std::optional<QString> boundedText(const JsonValue &value, qsizetype max)
{
    if (!value.isString())
        return std::nullopt;
    const QString trimmed = value.toString().trimmed();
    // Text that is too long is refused, not cut: with `max` 120, 121 code units give none, while "
    // 42 " gives "42".
    if (trimmed.isEmpty() || trimmed.size() > max)
        return std::nullopt;
    return trimmed;
}

// The trimmed "item_id" when it is the arguments' only member.
std::optional<QString> itemIdArgument(const JsonValue &arguments)
{
    // An unexpected extra member refuses the whole call: {"item_id":"7","x":1} has size 2 and
    // gives none.
    if (arguments.size() != 1)
        return std::nullopt;
    return boundedText(arguments.value(u"item_id"), 120);
}

} // namespace

const QList<AssistantContextTool> &assistantContextTools()
{
    // Built on the first call and then shared, so the returned reference stays valid between
    // calls. Names must be unique, as the lookup by name stops at the first match.
    static const QList<AssistantContextTool> tools = {
        {u"get_academic_profile"_qs, Source::academicProfile, u"专业信息"_qs},
        {u"get_courses"_qs, Source::courses, u"课程概览"_qs},
        {u"get_term_courses"_qs, Source::termCourses, u"学期课程"_qs},
        {u"search_quorel_course_catalog"_qs, Source::quorelCourseCatalog, u"Quorel 课程活动索引"_qs},
        {u"get_quorel_activity"_qs, Source::quorelActivity, u"Quorel 活动详情"_qs},
        {u"get_quorel_quiz_attempt"_qs, Source::quorelQuizAttempt, u"Quorel Quiz 作答"_qs},
        {u"get_deadlines"_qs, Source::deadlines, u"课程 DDL"_qs},
        {u"get_schedule"_qs, Source::schedule, u"课表查询"_qs},
        {u"get_academic_calendar"_qs, Source::academicCalendar, u"校历日期"_qs},
        {u"get_exam_timetable"_qs, Source::examTimetable, u"考试安排"_qs},
        {u"get_mail_summaries"_qs, Source::mailSummaries, u"邮件摘要"_qs},
        {u"get_selected_mail"_qs, Source::selectedMail, u"当前邮件"_qs},
        {u"get_school_activities"_qs, Source::schoolActivities, u"校园活动"_qs},
        {u"get_ta_courses"_qs, Source::taCourses, u"TA 课程"_qs},
        {u"get_current_page"_qs, Source::currentPage, u"当前页面"_qs},
        {u"get_current_location"_qs, Source::currentLocation, u"当前位置"_qs},
    };
    return tools;
}

std::optional<AssistantContextTool> assistantContextToolNamed(const QString &name)
{
    // The comparison is exact, case included, so "Get_Courses" finds nothing.
    for (const AssistantContextTool &tool : assistantContextTools()) {
        if (tool.name == name)
            return tool;
    }
    return std::nullopt;
}

// Location.

QCoro::Task<AssistantCurrentLocationContext> GeolocatorAssistantLocationService::currentLocation()
{
    if (!m_source->serviceEnabled())
        throw AssistantLocationException(QStringLiteral("请先在系统设置中开启定位服务。"));
    LocationPermission permission = m_source->permission();
    // Only plain `denied` leads to a request. Its answer may be either kind of refusal, so both
    // tests below run on the updated value.
    if (permission == LocationPermission::denied)
        permission = m_source->requestPermission();
    if (permission == LocationPermission::denied)
        throw AssistantLocationException(QStringLiteral("未获得定位权限，无法查看当前位置。"));
    if (permission == LocationPermission::deniedForever)
        throw AssistantLocationException(QStringLiteral("定位权限已被永久拒绝，请在系统设置中开启。"));
    DevicePosition position;
    try {
        position = co_await m_source->readPosition();
    } catch (const AssistantLocationException &) {
        // Rethrown as it is to keep its specific message, which the catch-all below would replace
        // with the general one.
        throw;
    } catch (...) {
        throw AssistantLocationException(QStringLiteral("暂时无法读取当前位置，请稍后重试。"));
    }
    co_return AssistantCurrentLocationContext{position.latitude, position.longitude,
                                              position.accuracyMeters < 0 ? 0 : position.accuracyMeters,
                                              position.timestamp};
}

// Tools.

AssistantContextToolExecutor::AssistantContextToolExecutor(AssistantContextBuilder &builder,
                                                           AppSessionController &session,
                                                           AssistantLocationService &location)
    : m_builder(&builder), m_session(&session), m_location(&location)
{
}

QCoro::Task<AssistantAgentToolResult> AssistantContextToolExecutor::execute(
    AssistantAgentToolCall call, bool locationAllowed, std::function<void(const QString &)> progress)
{
    const std::optional<AssistantContextTool> tool = assistantContextToolNamed(call.name);
    if (!tool)
        fail(QStringLiteral("Pirra请求了客户端不支持的工具。"));
    const Source source = tool->source;
    const bool courseSiteTool = source == Source::quorelCourseCatalog || source == Source::quorelActivity
        || source == Source::quorelQuizAttempt;
    // The three course-site tools are exempt because they take arguments, and each checks its own
    // in the switch. For the other tools, a single member is enough to refuse the call.
    if (!courseSiteTool && call.arguments.size() != 0)
        fail(QStringLiteral("Pirra工具参数无效。"));
    if (progress)
        progress(QStringLiteral("Pirra正在调用「") + tool->label + QStringLiteral("」技能"));

    QPointer<AppSessionController> session = m_session;
    AssistantContextBuilder *builder = m_builder;
    // These sources are built from the timetable, so it has to be loaded before build reads it. If
    // the session is gone, the wait is skipped and the call goes on.
    if ((source == Source::academicProfile || source == Source::schedule || source == Source::termCourses
         || source == Source::examTimetable)
        && session)
        co_await session->ensureTimetableLoaded();
    // The schedule needs both the timetable and the TA courses, so it passes through both waits. A
    // failed TA load ends the call, so the agent never gets a schedule that silently lacks those
    // courses.
    if (source == Source::schedule || source == Source::taCourses) {
        const TaCourseMutationResult loaded = co_await builder->ensureTaCoursesLoaded();
        if (!loaded.isSuccess())
            fail(QStringLiteral("本机 TA 课程暂时无法读取，请稍后重试。"));
    }
    // Must follow the timetable wait above: asked earlier, a profile that is merely not loaded yet
    // would be reported as missing.
    if (source == Source::academicProfile && !builder->availableSources().contains(Source::academicProfile))
        fail(QStringLiteral("课表中暂时没有可识别的专业信息。"));

    AssistantContextInputs inputs;
    switch (source) {
    case Source::currentLocation:
        // Refused before the location service is touched, so a question that did not ask for the
        // position cannot raise a permission prompt.
        if (!locationAllowed)
            fail(QStringLiteral("这次问题没有明确请求当前位置，已拒绝定位工具。"));
        inputs.currentLocation = co_await m_location->currentLocation();
        break;
    case Source::academicCalendar: inputs.academicCalendar = co_await builder->loadAcademicCalendar(); break;
    case Source::quorelCourseCatalog: {
        const std::optional<QString> query = boundedText(call.arguments.value(u"query"), 300);
        const JsonValue &details = call.arguments.value(u"include_details");
        // `include_details` may be left out, but a value of another type, such as the text "yes",
        // refuses the call.
        if (!query || (!details.isAbsent() && !details.isBool()))
            fail(QStringLiteral("Pirra课程目录工具参数无效。"));
        // A definite flag is passed in every case, so the builder's own word test on the question
        // is not used on this path.
        inputs.quorelCourseCatalog = co_await builder->loadQuorelCourseCatalog(*query, details.toBool());
        break;
    }
    case Source::quorelActivity: {
        const std::optional<QString> id = itemIdArgument(call.arguments);
        if (!id)
            fail(QStringLiteral("Pirra活动详情工具参数无效。"));
        try {
            inputs.quorelActivity = co_await builder->loadQuorelActivity(*id);
        } catch (...) {
            // Whatever the cause, the agent gets one message telling it to read the activity index
            // again, since an item id can stop matching between two calls.
            fail(QStringLiteral("该 Quorel 活动已变化，请重新读取活动索引。"));
        }
        break;
    }
    case Source::quorelQuizAttempt: {
        const std::optional<QString> id = itemIdArgument(call.arguments);
        if (!id)
            fail(QStringLiteral("Pirra测验工具参数无效。"));
        try {
            inputs.quorelQuizAttempt = co_await builder->loadQuorelQuizAttempt(*id);
        } catch (...) {
            fail(QStringLiteral("该 Quiz 状态已变化，请重新读取活动索引。"));
        }
        break;
    }
    case Source::mailSummaries: inputs.mailSummaries = co_await builder->loadMailSummaries(); break;
    // The remaining sources need no input: build reads them from what the client already holds.
    default: break;
    }
    co_return AssistantAgentToolResult{call.callId, builder->build({source}, inputs)};
}

AssistantContextPayload AssistantContextToolExecutor::merge(const QList<AssistantContextPayload> &payloads)
{
    AssistantContextPayload merged;
    for (const AssistantContextPayload &payload : payloads) {
        for (Source source : payload.sources) {
            merged.sources.insert(source);
            // Runs for repeated sources too, so a later payload overwrites an earlier one: with
            // `courses` in two payloads, the source is listed once and the second list is kept. A
            // new source needs its own case here, or merge would list it without its data.
            switch (source) {
            case Source::academicProfile: merged.academicProfile = payload.academicProfile; break;
            case Source::courses: merged.courses = payload.courses; break;
            case Source::termCourses:
                merged.term = payload.term;
                merged.termCourses = payload.termCourses;
                break;
            case Source::quorelCourseCatalog: merged.quorelCourseCatalog = payload.quorelCourseCatalog; break;
            case Source::quorelActivity: merged.quorelActivity = payload.quorelActivity; break;
            case Source::quorelQuizAttempt: merged.quorelQuizAttempt = payload.quorelQuizAttempt; break;
            case Source::deadlines: merged.deadlines = payload.deadlines; break;
            case Source::schedule: merged.schedule = payload.schedule; break;
            case Source::academicCalendar: merged.academicCalendar = payload.academicCalendar; break;
            case Source::examTimetable: merged.examTimetable = payload.examTimetable; break;
            case Source::mailSummaries: merged.mailSummaries = payload.mailSummaries; break;
            case Source::selectedMail: merged.selectedMail = payload.selectedMail; break;
            case Source::schoolActivities: merged.schoolActivities = payload.schoolActivities; break;
            // The revision moves together with the list it describes; taking them from different
            // payloads would pair a list with the wrong revision.
            case Source::taCourses:
                merged.taCourses = payload.taCourses;
                merged.taCourseCollectionRevision = payload.taCourseCollectionRevision;
                break;
            case Source::currentPage: merged.currentPage = payload.currentPage; break;
            case Source::currentLocation: merged.currentLocation = payload.currentLocation; break;
            }
        }
    }
    return merged;
}

} // namespace velmira
