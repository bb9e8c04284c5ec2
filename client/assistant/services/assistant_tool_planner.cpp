/*
 * Decides from the wording of a question which context sources an assistant should consult. `plan`
 * lower-cases the question, reduces it to yes/no signals by keyword lists and a few regular
 * expressions, and combines those signals into narrower ones such as `scheduleWanted` or `taEdit`.
 * Independent rules then add sources to one set, so a question can trigger several of them and
 * repeated additions do no harm. Two steps must stay last: a question purely about the course
 * overview discards what was gathered, and a location request is added after that.
 */
#include "assistant/services/assistant_tool_planner.h"

#include "core/ecma_regex.h"

namespace velmira {

namespace {

using Source = AssistantContextSource;

// The keyword lists, by what they detect. Words are matched as substrings of
// the trimmed, lower-cased question: no word boundaries, so "reschedule"
// mentions "schedule".
const QStringList kCourseSite = {u"quorel"_qs, u"moodle"_qs};
// These phrases let a question name a kind of work just to exclude it, as in "do not read files",
// and still count as an overview question.
const QStringList kRestriction = {u"只读取"_qs, u"只列出"_qs, u"只使用"_qs, u"仅使用"_qs, u"不要使用"_qs, u"不要查询"_qs,
                                  u"不要读取"_qs, u"勿读取"_qs, u"overview only"_qs, u"course list only"_qs,
                                  u"only the course overview"_qs, u"use only"_qs, u"only use"_qs, u"do not query"_qs,
                                  u"don't query"_qs, u"do not use"_qs, u"don't use"_qs, u"do not read"_qs,
                                  u"don't read"_qs, u"do not load"_qs, u"don't load"_qs};
// Used only to tell whether a course-site question wants more than an overview; the sources for
// such work are chosen by other lists.
const QStringList kWork = {u"ddl"_qs, u"截止"_qs, u"作业"_qs, u"测验"_qs, u"课件"_qs, u"文件"_qs, u"老师"_qs,
                           u"教师"_qs, u"deadline"_qs, u"assignment"_qs, u"quiz"_qs, u"courseware"_qs,
                           u"file"_qs, u"teacher"_qs};
const QStringList kOverview = {u"课程概览"_qs, u"课程列表"_qs, u"课程名称"_qs, u"课程代码"_qs, u"course overview"_qs,
                               u"course list"_qs, u"course names"_qs, u"course ids"_qs, u"course codes"_qs};
const QStringList kProfile = {u"专业信息"_qs, u"专业代码"_qs, u"专业名称"_qs, u"年级"_qs, u"我的专业"_qs,
                              u"我们专业"_qs, u"本专业"_qs, u"结合专业"_qs, u"结合一下专业"_qs, u"专业导师"_qs,
                              u"专业老师"_qs, u"专业教师"_qs, u"my programme"_qs, u"my program"_qs,
                              u"our programme"_qs, u"our program"_qs, u"my major"_qs, u"our major"_qs,
                              u"my degree"_qs, u"my discipline"_qs, u"academic profile"_qs, u"programme code"_qs,
                              u"program code"_qs, u"programme name"_qs, u"program name"_qs, u"year level"_qs,
                              u"faculty for my major"_qs, u"supervisor for my"_qs, u"advisor for my"_qs};
// Has effect only together with kTeacherDetail, which has to match as well before a question
// counts as one about a teacher's details.
const QStringList kTeacher = {u"老师"_qs, u"教师"_qs, u"教授"_qs, u"导师"_qs, u"teacher"_qs, u"faculty"_qs,
                              u"professor"_qs, u"lecturer"_qs, u"supervisor"_qs, u"advisor"_qs};
const QStringList kTeacherDetail = {u"科研"_qs, u"研究方向"_qs, u"专业方向"_qs, u"时间安排"_qs, u"办公时间"_qs,
                                    u"个人介绍"_qs, u"简介"_qs, u"任职"_qs, u"research"_qs, u"specialism"_qs,
                                    u"specialization"_qs, u"availability"_qs, u"office hour"_qs, u"biography"_qs,
                                    u"profile"_qs};
const QStringList kOfficialCalendarDocument = {u"校历 pdf"_qs, u"校历pdf"_qs, u"官方校历文件"_qs,
                                               u"academic calendar pdf"_qs, u"official academic calendar"_qs,
                                               u"class schedule pdf"_qs, u"official class schedule"_qs};
// Too general alone: "link" or "pdf" may concern anything. It points to the official calendar only
// when kFirstSemester and kAcademicYear match too.
const QStringList kDocument = {u"pdf"_qs, u"document"_qs, u"official document"_qs, u"文件名"_qs, u"链接"_qs,
                               u"file name"_qs, u"filename"_qs, u"https link"_qs, u"link"_qs, u"url"_qs};
const QStringList kFirstSemester = {u"semester 1"_qs, u"semester i"_qs, u"s1"_qs, u"第一学期"_qs};
const QStringList kAcademicYear = {u"ay2026-27"_qs, u"ay 2026-27"_qs, u"2026-27"_qs, u"2026-2027"_qs};
const QStringList kCalendar = {u"校历"_qs, u"假期"_qs, u"补课"_qs, u"调休"_qs, u"reading week"_qs, u"阅读周"_qs,
                               u"academic calendar"_qs, u"make up class"_qs, u"holiday"_qs};
// Chinese forms only. The English ones are in `taPattern`, where word boundaries can be required.
const QStringList kTa = {u"ta课"_qs, u"ta 课"_qs, u"助教课"_qs, u"助教课程"_qs};
const QStringList kEdit = {u"新增"_qs, u"增加"_qs, u"创建"_qs, u"编辑"_qs, u"修改"_qs, u"删除"_qs, u"移除"_qs,
                           u"移动"_qs, u"移到"_qs, u"挪到"_qs, u"调到"_qs, u"改到"_qs, u"改为"_qs, u"改成"_qs,
                           u"变更"_qs, u"设为"_qs, u"调整"_qs};
// Counts only with a conflict word, and then lets a TA course edit read the schedule too.
const QStringList kOwnSchedule = {u"我的课表"_qs, u"和我的课表"_qs, u"与我的课表"_qs, u"我其他安排"_qs,
                                  u"我的其他安排"_qs};
const QStringList kConflict = {u"冲突"_qs, u"撞课"_qs, u"重叠"_qs};
const QStringList kTimetable = {u"课表"_qs, u"我的安排"_qs, u"安排我"_qs, u"我有什么课"_qs, u"我有啥课"_qs,
                                u"我的课程"_qs, u"我今天"_qs, u"我明天"_qs, u"今天我"_qs, u"明天我"_qs, u"几点"_qs,
                                u"timetable"_qs, u"my schedule"_qs, u"my classes"_qs, u"my class"_qs,
                                u"my agenda"_qs, u"what do i have"_qs, u"what's on my schedule"_qs,
                                u"what is on my schedule"_qs};
// Kept apart from kTimetable because "official class schedule" contains the first phrase yet asks
// for a document, not for the user's own timetable.
const QStringList kClassSchedule = {u"class schedule"_qs, u"course schedule"_qs};
const QStringList kTime = {u"今天"_qs, u"明天"_qs, u"本周"_qs, u"下周"_qs, u"接下来"_qs, u"要紧的"_qs,
                           u"待处理"_qs, u"日程"_qs, u"schedule"_qs, u"calendar"_qs, u"today"_qs, u"tomorrow"_qs,
                           u"this week"_qs, u"next week"_qs, u"what should i do next"_qs,
                           u"what should i deal with next"_qs};
const QStringList kSiteDeadline = {u"quorel ddl"_qs, u"quorel 截止"_qs, u"quorel deadline"_qs, u"quorel due"_qs};
// Words that show a calendar question also wants personal plans, so that "holiday" with "my
// schedule" still loads the schedule.
const QStringList kBeyondCalendar = {u"安排"_qs, u"日程"_qs, u"课程"_qs, u"课表"_qs, u"ddl"_qs, u"考试"_qs,
                                     u"what do i have"_qs, u"my schedule"_qs, u"my agenda"_qs, u"classes"_qs,
                                     u"deadlines"_qs, u"exams"_qs};
const QStringList kExam = {u"考试安排"_qs, u"考试时间"_qs, u"考试"_qs, u"期末考试"_qs, u"考场"_qs, u"座位"_qs,
                           u"exam timetable"_qs, u"exam schedule"_qs, u"final exam"_qs, u"exam room"_qs,
                           u"exam seat"_qs};
// Past-term words are spread over several lists: "last semester" stands here to keep current-term
// courses out and in kCatalogue to bring the catalogue in. A new phrase may need adding to both.
const QStringList kPast = {u"上学期"_qs, u"上一学期"_qs, u"去年"_qs, u"往年"_qs, u"历史课程"_qs, u"以前的课程"_qs,
                           u"last semester"_qs, u"previous term"_qs, u"last year"_qs, u"past course"_qs};
// The toolkit's own name appears in a few phrases users copy from the page.
const QStringList kCurrentPage = {u"当前页面"_qs, u"这个页面"_qs, u"当前打开"_qs, u"正在看的"_qs, u"这门课"_qs,
                                  u"这个作业"_qs, u"这个测验"_qs, u"这里"_qs, u"current page"_qs, u"this page"_qs,
                                  u"this course"_qs, u"this assignment"_qs, u"this quiz"_qs, u"当前 qml 页面"_qs,
                                  u"当前 qml 页面语义"_qs, u"current qml page"_qs, u"current qml page semantics"_qs};
const QStringList kCourse = {u"课程"_qs, u"老师"_qs, u"教师"_qs, u"教授"_qs, u"导师"_qs, u"办公室"_qs, u"办公地点"_qs,
                             u"这学期"_qs, u"本学期"_qs, u"上学期"_qs, u"上一学期"_qs, u"剩下的课"_qs, u"复习"_qs,
                             u"课件"_qs, u"课程资料"_qs, u"资料包"_qs, u"打包"_qs, u"zip"_qs, u"course"_qs,
                             u"class"_qs, u"teacher"_qs, u"faculty"_qs, u"professor"_qs, u"office"_qs,
                             u"semester"_qs, u"term"_qs};
// Narrower than kCourse: a bare "course" or "class" is missing here. The difference decides
// whether a question with a time word, which already loads the schedule, also needs the course
// list.
const QStringList kCourseList = {u"哪些课程"_qs, u"课程列表"_qs, u"所有课程"_qs, u"剩下的课"_qs, u"这学期"_qs,
                                 u"本学期"_qs, u"上学期"_qs, u"上一学期"_qs, u"去年"_qs, u"往年"_qs, u"历史课程"_qs,
                                 u"以前的课程"_qs, u"老师"_qs, u"教师"_qs, u"教授"_qs, u"导师"_qs, u"办公室"_qs,
                                 u"办公地点"_qs, u"课件"_qs, u"课程资料"_qs, u"资料包"_qs, u"打包"_qs, u"zip"_qs,
                                 u"which course"_qs, u"course list"_qs, u"all courses"_qs, u"semester"_qs,
                                 u"term"_qs, u"teacher"_qs, u"faculty"_qs, u"professor"_qs, u"lecturer"_qs,
                                 u"supervisor"_qs, u"advisor"_qs, u"office"_qs, u"courseware"_qs,
                                 u"course material"_qs};
const QStringList kCatalogue = {u"老师"_qs, u"教师"_qs, u"教授"_qs, u"导师"_qs, u"课件"_qs, u"讲义"_qs,
                                u"课程资料"_qs, u"章节"_qs, u"课程内容"_qs, u"文件清单"_qs, u"上学期"_qs,
                                u"上一学期"_qs, u"去年"_qs, u"往年"_qs, u"历史课程"_qs, u"以前的课程"_qs,
                                u"teacher"_qs, u"faculty"_qs, u"professor"_qs, u"lecturer"_qs, u"supervisor"_qs,
                                u"advisor"_qs, u"courseware"_qs, u"lecture note"_qs, u"course material"_qs,
                                u"module"_qs, u"section"_qs, u"last semester"_qs, u"previous term"_qs,
                                u"last year"_qs, u"past course"_qs};
const QStringList kDeadline = {u"ddl"_qs, u"截止"_qs, u"作业"_qs, u"提交"_qs, u"测验"_qs, u"待办"_qs, u"要紧的"_qs,
                               u"待处理"_qs, u"需要处理"_qs, u"assignment"_qs, u"quiz"_qs, u"deadline"_qs,
                               u"due"_qs, u"to-do"_qs, u"todo"_qs, u"upcoming work"_qs};
const QStringList kActivityDetail = {u"作业要求"_qs, u"作业内容"_qs, u"提交作业"_qs, u"上传作业"_qs, u"帮我提交"_qs,
                                     u"作业文件"_qs, u"文件提交"_qs, u"测验"_qs, u"assignment requirement"_qs,
                                     u"submit assignment"_qs, u"upload assignment"_qs, u"quiz"_qs};
const QStringList kQuizAnswer = {u"答题"_qs, u"作答"_qs, u"答案"_qs, u"保存答案"_qs, u"交卷"_qs, u"提交测验"_qs,
                                 u"完成测验"_qs, u"answer quiz"_qs, u"quiz answer"_qs, u"save answer"_qs,
                                 u"finish quiz"_qs, u"submit quiz"_qs};
// Paired with kSubmit to catch wordings that the fixed phrases miss: "finish the quiz" does not
// contain "finish quiz" but matches both lists.
const QStringList kQuiz = {u"测验"_qs, u"quiz"_qs};
const QStringList kSubmit = {u"提交"_qs, u"完成"_qs, u"submit"_qs, u"finish"_qs};
const QStringList kMail = {u"邮件"_qs, u"邮箱"_qs, u"收件箱"_qs, u"发给"_qs, u"回复"_qs, u"email"_qs, u"mail"_qs,
                           u"inbox"_qs};
const QStringList kCampusEvent = {u"活动"_qs, u"讲座"_qs, u"比赛"_qs, u"报名"_qs, u"activity"_qs, u"event"_qs};
// This list and kAssignment are consulted only when the question names the course site, so broad
// words such as "file" have no effect through them elsewhere.
const QStringList kMaterial = {u"内容"_qs, u"文件"_qs, u"课件"_qs, u"老师"_qs, u"教师"_qs, u"content"_qs, u"file"_qs,
                               u"material"_qs, u"teacher"_qs};
const QStringList kAssignment = {u"作业"_qs, u"提交"_qs, u"测验"_qs, u"assignment"_qs, u"quiz"_qs};
const QStringList kLocation = {u"我在哪"_qs, u"我现在在哪"_qs, u"当前位置"_qs, u"我的位置"_qs, u"定位"_qs, u"附近"_qs,
                               u"离我"_qs, u"current location"_qs, u"where am i"_qs, u"near me"_qs};

// Finds the pattern anywhere in the text; the whole question need not match.
bool matches(const QRegularExpression &pattern, const QString &text)
{
    return pattern.match(text).hasMatch();
}

} // namespace

// Stops at the first hit, so the order of words in a list does not affect the result. An empty
// list gives false.
bool AssistantToolPlanner::containsAny(QStringView text, const QStringList &words)
{
    for (const QString &word : words) {
        if (text.contains(word))
            return true;
    }
    return false;
}

AssistantToolPlan AssistantToolPlanner::plan(QStringView question, const AssistantContextSourceSet &allowed)
{
    // Function-local statics, so each pattern is built once, on the first call, and reused. The
    // singular and plural forms both match: "tutorial" and "tutorials".
    static const QRegularExpression taPattern = ecmaRegex(
        u"\\b(?:ta\\s+courses?|tutorials?|workshops?|lab\\s+sessions?|office\\s+hours?)\\b",
        QRegularExpression::CaseInsensitiveOption);
    // Word boundaries matter for such short verbs: as a plain substring, "add" would also be found
    // in "address".
    static const QRegularExpression editPattern =
        ecmaRegex(u"\\b(?:add|create|edit|update|delete|remove|move|reschedule|change)\\b",
                  QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression ownSchedulePattern =
        ecmaRegex(u"\\b(?:my\\s+schedule|my\\s+classes|personal\\s+schedule|my\\s+other\\s+plans)\\b",
                  QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression conflictPattern =
        ecmaRegex(u"\\b(?:conflicts?|clashes?|overlaps?)\\b", QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression yearPattern = ecmaRegex(u"\\b20\\d{2}\\b");

    // Every keyword must be written in lower case, since the text compared with it is; an entry
    // with a capital letter would never match.
    const QString t = question.toString().trimmed().toLower();
    const auto has = [&t](const QStringList &words) { return containsAny(t, words); };

    const bool site = has(kCourseSite);
    // "quorel course list" qualifies. "quorel course list and deadlines" does not, because it
    // names work, while "quorel course overview only, do not read files" does, because the
    // restriction outweighs "file".
    const bool overviewOnly = site && has(kOverview) && (!has(kWork) || has(kRestriction));
    const bool profile = has(kProfile);
    const bool teacherDetail = has(kTeacher) && has(kTeacherDetail);
    // Either a fixed phrase or all three weaker signals: "semester 1 ay2026-27 pdf" qualifies
    // through the second way.
    const bool officialDocument =
        has(kOfficialCalendarDocument) || (has(kDocument) && has(kFirstSemester) && has(kAcademicYear));
    const bool calendar = officialDocument || has(kCalendar);
    const bool ta = has(kTa) || matches(taPattern, t);
    // An edit verb counts only when TA courses are mentioned, so "move" in another question
    // changes nothing.
    const bool taEdit = ta && (has(kEdit) || matches(editPattern, t));
    const bool ownSchedule = has(kOwnSchedule) || matches(ownSchedulePattern, t);
    const bool clash = ownSchedule && (has(kConflict) || matches(conflictPattern, t));
    // For "official class schedule" the class-schedule phrase is ignored here. The word "schedule"
    // still sets `time`, but `calendarOnly` then keeps the personal schedule out, leaving the
    // academic calendar.
    const bool timetable = has(kTimetable) || (!officialDocument && has(kClassSchedule));
    // Teacher details and TA edits often mention a day without asking for an agenda, so their time
    // words are ignored.
    const bool time = has(kTime) && !teacherDetail && !taEdit;
    const bool siteDeadline = time && has(kSiteDeadline);
    const bool calendarOnly = calendar && !has(kBeyondCalendar);
    // A TA edit normally leaves the schedule out. "move my tutorial, does it clash with my
    // classes" brings it back, as both an own-schedule phrase and a conflict word are present.
    const bool scheduleWanted = (timetable || (time && !calendarOnly)) && (!taEdit || clash);
    const bool exam = has(kExam);
    // Any year from 2000 to 2099 standing as a word counts as past here, which keeps the
    // current-term courses from being added by the general course rule.
    const bool past = has(kPast) || matches(yearPattern, t);
    // TA, profile and official-document questions have their own rules, so general words like
    // "teacher" or "class" must not pull in the course list for them.
    const bool course = !ta && !profile && !officialDocument && has(kCourse);
    const bool courseList = has(kCourseList);
    const bool quiz = has(kQuizAnswer) || (has(kQuiz) && has(kSubmit));

    AssistantToolPlan result;
    AssistantContextSourceSet &plan = result.sources;
    // Sources passed here that are missing from `allowed` are silently dropped, so the rules below
    // need not test for permission themselves.
    const auto add = [&](std::initializer_list<Source> sources) {
        for (Source source : sources) {
            if (allowed.contains(source))
                plan.insert(source);
        }
    };

    if (profile)
        add({Source::academicProfile});
    if (has(kCurrentPage))
        add({Source::currentPage});
    // "courses today" is answered by the schedule alone, while "which courses today" also matches
    // kCourseList and gets the course sources.
    if (course && (!scheduleWanted || courseList)) {
        add({Source::courses});
        if (!past)
            add({Source::termCourses});
    }
    if (!profile && has(kCatalogue))
        add({Source::quorelCourseCatalog});
    if (has(kDeadline))
        add({Source::deadlines});
    if (has(kActivityDetail))
        add({Source::quorelActivity, Source::deadlines});
    if (quiz)
        add({Source::quorelQuizAttempt, Source::quorelActivity, Source::deadlines});
    // The second half covers course-list questions without a time word: "which courses do i have"
    // also gets the schedule, deadlines and term courses. A TA edit that reaches this point needs
    // the schedule for its conflict check, not the deadlines.
    if (scheduleWanted || (!teacherDetail && !past && course && courseList)) {
        add({Source::schedule});
        if (!taEdit)
            add({Source::deadlines});
        if (course && courseList)
            add({Source::termCourses});
    }
    // A quiz question with a time word, such as "submit quiz today", needs neither the calendar
    // nor the exam timetable for that word alone.
    if (calendar || (time && !quiz))
        add({Source::academicCalendar});
    if (exam || (time && !quiz && !officialDocument))
        add({Source::examTimetable});
    // Courses come along with the mail sources, even when the question names no course.
    if (has(kMail))
        add({Source::selectedMail, Source::mailSummaries, Source::courses, Source::termCourses});
    if (has(kCampusEvent))
        add({Source::schoolActivities});
    // "tutorials tomorrow" is left to the schedule, but an edit needs the TA courses even when the
    // schedule is loaded for a conflict check.
    if (ta && (!scheduleWanted || taEdit))
        add({Source::taCourses});
    if (site) {
        // For "quorel ddl today" the deadlines suffice; without a time word, "quorel ddl" adds the
        // courses as well.
        if (!siteDeadline)
            add({Source::courses});
        add({Source::deadlines});
        if (has(kMaterial))
            add({Source::quorelCourseCatalog});
        if (has(kAssignment))
            add({Source::quorelActivity});
    }
    // Throws away what the rules above collected. `plan` is a reference to the result's set, so
    // the `add` that follows fills the same, now empty, set.
    if (overviewOnly) {
        plan = AssistantContextSourceSet();
        add({Source::courses});
    }
    // Comes after the reset so that an overview question that also asks for a location keeps both.
    // The source is inserted directly, not through `add`, and the flag tells the caller that a
    // location was asked for.
    result.locationRequested = has(kLocation);
    if (result.locationRequested)
        plan.insert(Source::currentLocation);
    return result;
}

} // namespace velmira
