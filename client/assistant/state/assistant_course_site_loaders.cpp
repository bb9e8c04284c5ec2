// The builder's course-site loaders: the catalogue, one activity and one quiz
// attempt, each bounded before it is sent.
#include "assistant/state/assistant_context_builder.h"

#include "core/async_outcome.h"
#include "core/clock.h"
#include "core/detached_task.h"
#include "core/failure_log.h"
#include "core/html_document.h"
#include "core/json_writer.h"
#include "core/logging.h"
#include "timetable/models/academic_calendar.h"
#include "course_site/models/course_content.h"
#include "timetable/models/timetable_data.h"
#include "course_site/models/course_summary.h"
#include "course_site/models/quiz_attempt_data.h"
#include "course_site/models/timeline_detail_data.h"
#include "course_site/models/timeline_item.h"
#include "state/app_session_controller.h"

#include <QDateTime>
#include <QRegularExpression>

#include <algorithm>
#include <chrono>

namespace velmira {

namespace {

// 96 * 1024 bytes, compared with the UTF-8 size of the encoded array, not with its number of
// characters.
constexpr qsizetype kMaxJsonBytes = 98304;
constexpr qint64 kMaxInt32 = 2147483647;

qint64 clamp(qint64 value, qint64 low, qint64 high)
{
    return std::clamp(value, low, high);
}

// Zero and negative seconds mean that no date is set, so they become none instead of an instant at
// or before 1970.
std::optional<Instant> epochInstant(qint64 seconds)
{
    return seconds > 0 ? std::optional<Instant>(Instant::fromSeconds(seconds)) : std::nullopt;
}

// Encodes the records just as they would be sent, as {"member":[...]}, so escaping, separators and
// multi-byte characters all count towards the size. Callers repeat it after each removal.
template <typename T>
qsizetype encodedArrayBytes(QStringView member, const QList<T> &records)
{
    JsonWriter writer;
    writer.beginObject().key(member).beginArray();
    for (const T &record : records)
        record.writeJson(writer);
    writer.endArray().endObject();
    return writer.toUtf8().size();
}

QString lowerTrimmed(const QString &text)
{
    return text.trimmed().toLower();
}

// Timeline items whose id in decimal is `id`.
std::vector<TimelineItem> itemsWithId(const AppSessionController &session, const QString &id)
{
    std::vector<TimelineItem> out;
    for (const TimelineItem &item : session.timeline()) {
        // Compared as text, so "007" does not find item 7. All matches are returned, which lets
        // callers refuse an id that names more than one item.
        if (QString::number(item.id) == id)
            out.push_back(item);
    }
    return out;
}

QString activityTypeOf(const TimelineItem &item)
{
    QString type = lowerTrimmed(item.moduleName);
    if (type.isEmpty())
        type = lowerTrimmed(item.activityType);
    if (type.isEmpty()) {
        // Last resort when both type fields are blank: an address containing "/mod/assign/" gives
        // "assign", and one without such a part gives "unknown".
        static const QRegularExpression mod(QStringLiteral("/mod/([^/]+)/"));
        const QRegularExpressionMatch match = mod.match(item.url);
        type = match.hasMatch() ? match.captured(1) : QStringLiteral("unknown");
    }
    return type.left(80);
}

std::optional<Instant> moduleDate(const CourseModule *module, const QStringList &keys)
{
    if (!module)
        return std::nullopt;
    for (const CourseModuleDate &date : module->dates) {
        // A key may match anywhere in the data id or the label, so "due" finds "duedate". The
        // module's order of dates decides which match wins, not the order of the keys, and a date
        // without a positive timestamp is passed over.
        const QString text = (date.dataId + u' ' + date.label).toLower();
        const bool named = std::any_of(keys.cbegin(), keys.cend(), [&text](const QString &k) { return text.contains(k); });
        if (named && date.timestamp > 0)
            return Instant::fromSeconds(date.timestamp);
    }
    return std::nullopt;
}

QString htmlText(const QString &html)
{
    if (html.trimmed().isEmpty())
        return QString();
    return HtmlDocument::parse(html).body().text().trimmed();
}

using CourseLoad = AssistantCourseDetails;

// Contents and teachers asked at once; settles `outcome` unless the time
// limit did first.
QCoro::Task<> loadCourse(QPointer<AppSessionController> session, qint64 courseId,
                         AsyncOutcome<std::optional<CourseLoad>> outcome)
{
    try {
        if (!session)
            throw AssistantContextLoadError(QStringLiteral("请先登录后查看课程内容。"));
        // QCoro tasks start when they are called, so both requests are under way before the first
        // co_await. If either one fails, the exception skips setValue and no half-filled details
        // are handed on.
        QCoro::Task<std::vector<CourseContentSection>> contents = session->loadCourseContents(courseId);
        QCoro::Task<QStringList> teachers = session->loadCourseTeacherNames(courseId);
        CourseLoad load;
        load.sections = co_await std::move(contents);
        load.teachers = co_await std::move(teachers);
        outcome.setValue(std::optional<CourseLoad>(std::move(load)));
    } catch (...) {
        // This task runs detached with nobody awaiting it, so the exception travels through
        // `outcome` to the catalogue loop, which does the waiting.
        outcome.setException(std::current_exception());
    }
}

QCoro::Task<> timeLimit(Clock *clock, AsyncOutcome<std::optional<CourseLoad>> outcome)
{
    // Nothing stops the delay when the course loads in time, so this setValue may come second and
    // relies on the first result standing. When it comes first, the empty optional marks the
    // course as not loaded.
    co_await clock->delay(std::chrono::seconds(5));
    outcome.setValue(std::optional<CourseLoad>());
}

QString errorText(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QString();
    }
}

bool isSessionFailure(const std::exception_ptr &error)
{
    // Session failures are recognised by their wording alone. The text thrown in loadCourse
    // contains the first phrase; rewording such messages without changing this test would turn an
    // expired sign-in into an ordinary failed course.
    const QString text = errorText(error);
    return text.contains(QStringLiteral("请先登录")) || text.contains(QStringLiteral("登录状态已变化"));
}

AssistantQuorelCourseContext courseRecord(const CourseSummary &course)
{
    using B = AssistantContextBuilder;
    AssistantQuorelCourseContext record;
    record.courseId = QString::number(course.id);
    record.name = B::limit(course.fullName, 240);
    record.shortName = B::limit(course.shortName, 120);
    record.category = B::limit(course.categoryName, 160);
    record.startAt = course.startDate;
    record.endAt = course.endDate;
    return record;
}

AssistantQuorelFileContext fileRecord(const QString &name, const QString &mime, qint64 size, qint64 modified,
                                      const QString &author)
{
    using B = AssistantContextBuilder;
    // Sizes are held within 0 to 2147483647, so a file of 3000000000 bytes is reported as
    // 2147483647 and a negative size as 0.
    return {B::limit(name, 255), B::limit(mime, 120), clamp(size, 0, kMaxInt32), epochInstant(modified),
            B::limit(author, 160)};
}

int courseInitialismLetters(const QString &text, QString *out)
{
    // Takes the first letter of each run of a-z: "Introduction to Computer Science" gives "itcs".
    // Digits and Chinese characters only separate runs, so "CS101A" gives "ca" and a purely
    // Chinese name gives none.
    static const QRegularExpression runs(QStringLiteral("[a-z]+"));
    QString initials;
    auto it = runs.globalMatch(text.toLower());
    while (it.hasNext())
        initials += it.next().captured(0).at(0);
    *out = initials;
    return int(initials.size());
}

bool compareChronologically(const CourseSummary &a, const CourseSummary &b)
{
    // The start date is the key, with the end date standing in when there is none. Courses with
    // neither sort after all dated ones and by full name among themselves, which keeps the
    // ordering consistent for the sort.
    const std::optional<Instant> ka = a.startDate ? a.startDate : a.endDate;
    const std::optional<Instant> kb = b.startDate ? b.startDate : b.endDate;
    if (!ka && !kb)
        return a.fullName < b.fullName;
    if (!ka || !kb)
        return kb.has_value() ? false : true;
    if (*ka != *kb)
        return *ka < *kb;
    return a.fullName < b.fullName;
}

} // namespace

// Course selection.

bool AssistantContextBuilder::needsQuorelCourseDetails(const QString &question)
{
    static const QStringList words = {
        u"老师"_qs, u"教师"_qs, u"教授"_qs, u"导师"_qs, u"课件"_qs, u"讲义"_qs, u"资料"_qs, u"文件"_qs, u"章节"_qs,
        u"活动"_qs, u"打包"_qs, u"下载"_qs, u"ppt"_qs, u"pptx"_qs, u"pdf"_qs, u"幻灯片"_qs, u"zip"_qs, u"teacher"_qs,
        u"professor"_qs, u"courseware"_qs, u"slides"_qs, u"presentation"_qs, u"material"_qs, u"file"_qs,
        u"section"_qs, u"module"_qs, u"download"_qs};
    const QString q = question.toLower();
    // Words match inside longer ones, so "files" is found through "file". A hit makes the
    // catalogue load sections and teachers for up to 12 courses instead of listing up to 24
    // summaries.
    return std::any_of(words.cbegin(), words.cend(), [&q](const QString &w) { return q.contains(w); });
}

std::vector<CourseSummary> AssistantContextBuilder::selectQuorelCourses(const QString &question) const
{
    std::vector<CourseSummary> candidates;
    // Needs a live session, which loadQuorelCourseCatalog checks before calling. Only the first 80
    // courses with a positive id are considered; every later rule chooses among these.
    for (const CourseSummary &course : m_session->courses()) {
        if (course.id > 0 && candidates.size() < 80)
            candidates.push_back(course);
    }
    const QString q = question.toLower();
    std::vector<CourseSummary> named;
    for (const CourseSummary &course : candidates) {
        const QString full = course.fullName.toLower();
        const QString shortName = course.shortName.toLower();
        QString fullInitials;
        QString shortInitials;
        // The minimum lengths matter because an empty text is contained in every question, and a
        // single letter in nearly every one. "Data Structures" is hit by its full name or by "ds"
        // in the question.
        const bool hit = (full.size() >= 3 && q.contains(full)) || (shortName.size() >= 3 && q.contains(shortName))
            || (courseInitialismLetters(course.fullName, &fullInitials) >= 2 && q.contains(fullInitials))
            || (courseInitialismLetters(course.shortName, &shortInitials) >= 2 && q.contains(shortInitials));
        if (hit)
            named.push_back(course);
    }
    // A named course outranks any period: if the question also says "last year", the period is
    // ignored.
    if (!named.empty())
        return named;

    const Instant now = m_clock->now();
    const int thisYear = now.toDateTimeUtc().date().year();
    std::optional<int> year;
    // The relative wording is tested first, so a question with both "last year" and a written year
    // uses last year. The current year is taken in UTC.
    if (q.contains(QStringLiteral("去年")) || q.contains(QStringLiteral("last year"))) {
        year = thisYear - 1;
    } else {
        // The lookarounds keep the pattern from matching inside longer numbers such as 120261.
        // Only the first match is tried: in 2026, "2027" is accepted, while "2028" leaves the year
        // unset and the question goes on to the previous-semester test.
        static const QRegularExpression yearPattern(QStringLiteral("(?<![0-9])(20[0-9]{2})(?![0-9])"));
        const QRegularExpressionMatch match = yearPattern.match(q);
        if (match.hasMatch()) {
            const int y = match.captured(1).toInt();
            if (y >= 2000 && y <= thisYear + 1)
                year = y;
        }
    }
    if (!year) {
        const QStringList previous = {u"上学期"_qs, u"上一学期"_qs, u"last semester"_qs, u"previous term"_qs};
        if (std::none_of(previous.cbegin(), previous.cend(), [&q](const QString &w) { return q.contains(w); }))
            return candidates;
        std::vector<CourseSummary> ended;
        for (const CourseSummary &course : candidates) {
            if (course.endDate && *course.endDate < now)
                ended.push_back(course);
        }
        // With no finished course to measure from, all candidates are returned rather than an
        // empty list.
        if (ended.empty())
            return candidates;
        std::stable_sort(ended.begin(), ended.end(),
                         [](const CourseSummary &a, const CourseSummary &b) { return *a.endDate > *b.endDate; });
        // 15552000 seconds are 180 days, counted back from the latest end date, which the sort put
        // in front. If that is 30 June 2026, the cutoff is 1 January: a course that ended on 15
        // January stays, one that ended on 20 December does not.
        const Instant cutoff = ended.front().endDate->plusSeconds(-15552000);
        std::vector<CourseSummary> out;
        for (const CourseSummary &course : ended) {
            if (*course.endDate > cutoff)
                out.push_back(course);
        }
        // Without an end date it cannot be told whether a course is over, so these are kept, but
        // placed after the courses known to have ended.
        for (const CourseSummary &course : candidates) {
            if (!course.endDate)
                out.push_back(course);
        }
        return out;
    }
    const Instant from = Instant::fromDateTime(QDateTime(QDate(*year, 1, 1), QTime(0, 0), Qt::UTC));
    const Instant to = Instant::fromDateTime(QDateTime(QDate(*year + 1, 1, 1), QTime(0, 0), Qt::UTC));
    std::vector<CourseSummary> dated;
    std::vector<CourseSummary> undated;
    const QString y = QString::number(*year);
    // For 2026 these are "2026", "2025-2026" and "2026-2027". They are looked for only in courses
    // that have no dates at all.
    const QStringList marks = {y, QString::number(*year - 1) + u'-' + y, y + u'-' + QString::number(*year + 1)};
    for (const CourseSummary &course : candidates) {
        if (course.startDate || course.endDate) {
            const Instant begin = course.startDate ? *course.startDate : *course.endDate;
            const Instant end = course.endDate ? *course.endDate : *course.startDate;
            // Tests for overlap with the year, whose end is exclusive, so a course from September
            // 2025 to January 2026 counts for both years. A course with only one date is treated
            // as a single point in time.
            if (begin < to && !(end < from))
                dated.push_back(course);
        } else {
            const QString text = course.fullName + u' ' + course.shortName + u' ' + course.categoryName;
            if (std::any_of(marks.cbegin(), marks.cend(), [&text](const QString &m) { return text.contains(m); }))
                undated.push_back(course);
        }
    }
    dated.insert(dated.end(), undated.begin(), undated.end());
    // Undated courses end up last, by full name. The result may be empty: unlike the
    // previous-semester path, a year without matching courses does not fall back to all
    // candidates.
    std::stable_sort(dated.begin(), dated.end(), compareChronologically);
    return dated;
}

// Catalogue.

QCoro::Task<AssistantQuorelCourseCatalogContext> AssistantContextBuilder::loadQuorelCourseCatalog(
    QString question, std::optional<bool> includeDetails)
{
    AssistantQuorelCourseCatalogContext catalog;
    if (!m_session)
        co_return catalog;
    const std::vector<CourseSummary> selected = selectQuorelCourses(question);
    const bool details = includeDetails.value_or(needsQuorelCourseDetails(question));
    // Details cost requests and space, so fewer courses are taken with them. With 30 selected and
    // details wanted, 12 are chosen, 18 are counted as omitted and the catalogue is marked
    // truncated.
    const std::size_t chosenCount = std::min<std::size_t>(selected.size(), details ? 12 : 24);
    qint64 omitted = qint64(selected.size() - chosenCount);
    bool truncated = chosenCount < selected.size();
    // The summaries already hold everything this form needs, so it returns without any request.
    if (!details) {
        for (std::size_t i = 0; i < chosenCount; ++i)
            catalog.courses.append(courseRecord(selected.at(i)));
        catalog.complete = !truncated;
        catalog.omittedCourseCount = clamp(omitted, 0, 1000);
        catalog.truncated = truncated;
        co_return catalog;
    }

    // From here on the coroutine uses only locals and a static method, so nothing after a co_await
    // reads the builder's members. The clock is a plain pointer and must outlive the detached
    // timers that use it.
    QPointer<AppSessionController> session = m_session;
    Clock *clock = m_clock;
    std::vector<std::optional<CourseLoad>> loads(chosenCount);
    // The next group starts only when every outcome of this one is settled: seven courses run as
    // 0-2, 3-5 and 6. Each load has a five-second limit, so twelve courses take about 20 seconds
    // at worst.
    for (std::size_t group = 0; group < chosenCount; group += 3) {
        std::vector<AsyncOutcome<std::optional<CourseLoad>>> outcomes;
        for (std::size_t i = group; i < std::min(group + 3, chosenCount); ++i) {
            AsyncOutcome<std::optional<CourseLoad>> outcome;
            // The vector, the load and the timer each hold a copy, and all must refer to the same
            // pending result: whichever task settles it first wakes the wait below.
            outcomes.push_back(outcome);
            startDetached(loadCourse(session, selected.at(i).id, outcome), lcAssistant, "loadCourse");
            startDetached(timeLimit(clock, outcome), lcAssistant, "timeLimit");
        }
        for (std::size_t k = 0; k < outcomes.size(); ++k) {
            std::optional<CourseLoad> load;
            try {
                const AsyncOutcome<std::optional<CourseLoad>> outcome = outcomes.at(k);
                load = co_await outcome;
            } catch (...) {
                // A lost sign-in would fail every other course as well, so it ends the whole
                // catalogue. Any other error leaves just this course's slot empty, as a timeout
                // does.
                if (isSessionFailure(std::current_exception()))
                    throw;
            }
            loads.at(group + k) = std::move(load);
        }
    }

    std::vector<CourseSummary> chosen(selected.begin(), selected.begin() + qsizetype(chosenCount));
    co_return catalogFromDetails(chosen, loads, omitted, truncated);
}

// `loads` must be as long as `chosen` and in the same order, since entry i of one belongs to entry
// i of the other.
AssistantQuorelCourseCatalogContext AssistantContextBuilder::catalogFromDetails(
    const std::vector<CourseSummary> &chosen, const std::vector<std::optional<AssistantCourseDetails>> &loads,
    qint64 omitted, bool truncated)
{
    AssistantQuorelCourseCatalogContext catalog;
    qint64 failed = 0;
    // These two counters run across all courses, while the ones inside the loop start again for
    // each course. Earlier courses therefore use up the shared budget first.
    int catalogModules = 0;
    int catalogFiles = 0;
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        if (!loads.at(i)) {
            // A failed course gets no record of its own and shows only in failedCourseCount; it
            // also keeps `complete` false.
            ++failed;
            continue;
        }
        const CourseLoad &load = *loads.at(i);
        AssistantQuorelCourseContext record = courseRecord(chosen.at(i));        for (int t = 0; t < load.teachers.size() && t < 8; ++t)
            record.teachers << limit(load.teachers.at(t), 160);
        int courseModules = 0;
        int courseFiles = 0;
        if (load.sections.size() > 10)
            record.truncated = true;
        for (std::size_t s = 0; s < load.sections.size() && s < 10; ++s) {
            const CourseContentSection &section = load.sections.at(s);
            AssistantQuorelSectionContext sectionRecord{QString::number(section.id), limit(section.name, 160), {}};
            for (const CourseModule &module : section.modules) {
                // At most 32 modules per course and 120 in all: three full courses use 96, so a
                // fourth can keep 24. Sections reached after that are still added with their names
                // but without modules.
                if (courseModules >= 32 || catalogModules >= 120) {
                    record.truncated = true;
                    continue;
                }
                ++courseModules;
                ++catalogModules;
                AssistantQuorelModuleContext moduleRecord{QString::number(module.id), limit(module.name, 240),
                                                          limit(module.moduleName, 80), {}};
                for (const CourseModuleContent &file : module.contents) {
                    // A file must fit three limits at once: 8 per module, 48 per course and 240 in
                    // the catalogue. A module with 10 files keeps the first 8 and marks its course
                    // as truncated.
                    if (courseFiles >= 48 || catalogFiles >= 240 || moduleRecord.files.size() >= 8) {
                        record.truncated = true;
                        continue;
                    }
                    ++courseFiles;
                    ++catalogFiles;
                    moduleRecord.files.append(
                        fileRecord(file.fileName, file.mimeType, file.fileSize, file.timeModified, file.author));
                }
                sectionRecord.modules.append(moduleRecord);
            }
            record.sections.append(sectionRecord);
        }
        truncated = truncated || record.truncated;
        catalog.courses.append(record);
    }
    // Whole courses are dropped from the end until the rest fits, so the courses chosen first
    // survive. Each one dropped joins those already omitted by the choice.
    while (!catalog.courses.isEmpty() && encodedArrayBytes(u"courses", catalog.courses) > kMaxJsonBytes) {
        catalog.courses.removeLast();
        ++omitted;
        truncated = true;
    }
    catalog.complete = failed == 0 && !truncated;
    catalog.omittedCourseCount = clamp(omitted, 0, 1000);
    catalog.failedCourseCount = clamp(failed, 0, 1000);
    catalog.truncated = truncated;
    return catalog;
}

// Activity.

QCoro::Task<AssistantQuorelActivityContext> AssistantContextBuilder::loadQuorelActivity(QString itemId)
{
    const QString id = itemId.trimmed();
    const std::vector<TimelineItem> items =
        m_session ? itemsWithId(*m_session, id) : std::vector<TimelineItem>();
    // No match, several matches and a missing session all end here, because details are loaded
    // only for an id that names exactly one item.
    if (items.size() != 1)
        throw AssistantContextLoadError(QStringLiteral("Quorel 活动稳定标识已失效。"));
    // A copy, because the session's timeline may change while the loads below are awaited.
    const TimelineItem item = items.front();
    QPointer<AppSessionController> session = m_session;
    const TimelineDetailData detail = co_await session->loadTimelineDetail(item);

    std::optional<CourseModule> module;
    // An address without a usable id gives 0, which the `cmid >= 1` tests below treat as no id.
    const qint64 cmid = courseModuleId(item.url).toLongLong();
    if (item.courseId >= 1 && session) {
        try {
            const std::vector<CourseContentSection> sections = co_await session->loadCourseContents(item.courseId);
            std::vector<CourseModule> first;
            std::vector<CourseModule> byId;
            for (const CourseContentSection &section : sections) {
                for (const CourseModule &m : section.modules) {
                    // The wide match accepts either number, the narrow one only the module id.
                    // With cmid 50 and instance 7, modules 50 and 61 that both have instance 7
                    // make the wide match ambiguous, and the narrow one settles on 50. If neither
                    // list holds exactly one module, the activity goes on without one.
                    if ((cmid >= 1 && m.id == cmid) || (item.instanceId >= 1 && m.instanceId == item.instanceId))
                        first.push_back(m);
                    if (cmid >= 1 && m.id == cmid)
                        byId.push_back(m);
                }
            }
            if (first.size() == 1)
                module = first.front();
            else if (byId.size() == 1)
                module = byId.front();
        } catch (...) {
            // The module only adds detail; the activity stands without it.
            logCurrentFailure(lcCourse, QStringLiteral("loading the module of an activity"), QtDebugMsg);
        }
    }
    // Points into the local `module`, so it stays valid to the end of the coroutine. It is null
    // when no module was found, and each use below allows for that.
    const CourseModule *m = module ? &*module : nullptr;

    AssistantQuorelActivityContext out;
    // The two file lists are not mixed: the module's contents are used only when the activity has
    // no introductory files. Either way the first 8 are taken.
    if (!detail.introFiles.empty()) {
        for (std::size_t i = 0; i < detail.introFiles.size() && i < 8; ++i) {
            const SubmissionFile &f = detail.introFiles.at(i);
            out.files.append(fileRecord(f.name, f.mimeType, f.size, f.timeModified, QString()));
        }
    } else if (m) {
        for (std::size_t i = 0; i < m->contents.size() && i < 8; ++i) {
            const CourseModuleContent &f = m->contents.at(i);
            out.files.append(fileRecord(f.fileName, f.mimeType, f.fileSize, f.timeModified, f.author));
        }
    }
    // The first text that is not blank wins: the detail's introduction, the module's description
    // with its HTML reduced to text, then the timeline item's description. The title below falls
    // back in the same order.
    QString description = detail.introText;
    if (description.trimmed().isEmpty())
        description = m ? htmlText(m->description) : QString();
    if (description.trimmed().isEmpty())
        description = item.description;
    out.summary = limit(description, 4000);
    out.openAt = epochInstant(detail.openDateSeconds);
    if (!out.openAt)
        out.openAt = moduleDate(m, {u"open"_qs, u"start"_qs});
    out.dueAt = epochInstant(detail.dueDateSeconds);
    if (!out.dueAt)
        out.dueAt = moduleDate(m, {u"due"_qs});
    // Only the due date has this third fallback, since the timeline item carries one too; opening
    // and closing dates stay empty when neither the detail nor the module gives them.
    if (!out.dueAt)
        out.dueAt = item.dueAt;
    out.closeAt = epochInstant(detail.cutoffDateSeconds);
    if (!out.closeAt)
        out.closeAt = moduleDate(m, {u"close"_qs, u"end"_qs});
    out.itemId = id;
    out.courseId = item.courseId >= 1 ? QString::number(item.courseId) : QString();
    // Once a module is found, its own numbers replace those from the address and the timeline
    // item, so the ids and the activity type describe the same module.
    out.courseModuleId = m ? QString::number(m->id) : courseModuleId(item.url);
    out.instanceId = m ? QString::number(m->instanceId)
                       : (item.instanceId >= 1 ? QString::number(item.instanceId) : QString());
    out.activityType = m && !lowerTrimmed(m->moduleName).isEmpty() ? lowerTrimmed(m->moduleName).left(80)
                                                                      : activityTypeOf(item);
    QString title = detail.title;
    if (title.trimmed().isEmpty())
        title = m ? m->name : QString();
    if (title.trimmed().isEmpty())
        title = item.name;
    out.title = limit(title, 300);
    out.courseName = limit(item.courseName, 240);
    out.submissionStatus = limit(detail.submissionStatus, 80);
    out.canEditSubmission = detail.canEdit;
    out.supportsFileSubmission = detail.fileSubmissionEnabled;
    out.supportsOnlineTextSubmission = detail.onlineTextEnabled;
    out.maxFileSubmissions = clamp(detail.maxFileSubmissions, 0, 100);
    out.maxSubmissionSizeBytes = clamp(detail.maxSubmissionSizeBytes, 0, kMaxInt32);
    co_return out;
}

// Academic calendar.

QCoro::Task<AssistantAcademicCalendarContext> AssistantContextBuilder::loadAcademicCalendar()
{
    // The copy lives in the coroutine frame, so the repository stays valid while its load is
    // awaited.
    const OfficialAcademicCalendarRepository repository = m_calendarRepository;
    const AcademicCalendarBundle bundle = co_await repository.loadBundle();
    // Read after the wait, so it reflects the session as it is then. The conditional yields a
    // temporary copy whose life the reference extends, which keeps the pointer passed to
    // contextFor valid.
    const std::optional<TimetableData> &timetable =
        m_session ? m_session->timetable() : std::optional<TimetableData>();
    const ZuviAcademicCalendarContext calendar =
        ZuviAcademicCalendar::contextFor(timetable ? &*timetable : nullptr);
    AssistantAcademicCalendarContext out;
    out.semesterTitle = limit(u"Semester 1 of AY2026-27", 160);
    out.timezone = QStringLiteral("Asia/Shanghai");
    out.appliesToSelectedSemester = calendar.applies;
    out.semesterStartsOn = calendar.semesterStarts;
    out.lastClassDay = calendar.lastClassDay;
    for (qsizetype i = 0; i < calendar.events.size() && i < 24; ++i) {
        const ZuviCalendarEvent &event = calendar.events.at(i);
        out.events.append({zuviCalendarEventKindName(event.kind), limit(event.name, 80), event.start, event.end,
                           limit(event.reason, 160),
                           event.sourceWeekday ? std::optional<qint64>(*event.sourceWeekday) : std::nullopt});
    }
    out.documents = {
        {QStringLiteral("academic_calendar"), limit(bundle.academicCalendar.fileName, 240),
         bundle.academicCalendar.uri.toString()},
        {QStringLiteral("class_schedule"), limit(bundle.classSchedule.fileName, 240),
         bundle.classSchedule.uri.toString()},
    };
    co_return out;
}

// Quiz attempt.

AssistantQuorelQuizAttemptContext AssistantContextBuilder::quizContext(const QuizAttemptSnapshot &snapshot)
{
    AssistantQuorelQuizAttemptContext out;
    out.itemId = snapshot.itemId;
    out.quizId = snapshot.quizId;
    out.attemptId = snapshot.attemptId;
    out.state = limit(snapshot.state, 80);
    out.canStart = snapshot.canStart;
    out.canSave = snapshot.hasEditableQuestions;
    out.canFinish = snapshot.hasAttempt;
    out.accessMessage = limit(snapshot.messages, 1000);

    // Anything the budgets leave out means the assistant has not seen the
    // attempt whole, and must not believe it has.
    bool leftOut = false;
    // Both budgets cover the whole attempt, on top of the limits of 20 fields per question and 40
    // options per field.
    int fieldBudget = 200;
    int optionBudget = 400;
    for (std::size_t q = 0; q < snapshot.questions.size() && q < 40; ++q) {
        const QuizQuestionData &question = snapshot.questions.at(q);
        AssistantQuizQuestionContext record{question.slot, limit(question.number, 40), limit(question.type, 80),
                                            limit(question.text, 4000), limit(question.state, 120), {}};
        // Fixed before the loop because fieldBudget falls inside it. Ten questions with 20 fields
        // each use up the 200; an eleventh is still listed, but with no fields, and sets `leftOut`
        // if it had some.
        const int fieldCount = std::max(0, std::min(fieldBudget, 20));
        leftOut = leftOut || int(question.fields.size()) > fieldCount;
        for (std::size_t f = 0; f < question.fields.size() && int(f) < fieldCount; ++f) {
            const QuizAnswerField &field = question.fields.at(f);
            --fieldBudget;
            AssistantQuizAnswerFieldContext fieldRecord;
            fieldRecord.name = limit(field.name, 160);
            fieldRecord.kind = field.kind == QuizAnswerFieldKind::choice   ? QStringLiteral("choice")
                             : field.kind == QuizAnswerFieldKind::select ? QStringLiteral("select")
                                                                           : QStringLiteral("text");
            fieldRecord.label = limit(field.label, 500);
            for (int v = 0; v < field.values.size() && v < 20; ++v)
                fieldRecord.currentValues << limit(field.values.at(v), 4000);
            leftOut = leftOut || field.values.size() > 20;
            // Options are shared in the same way: ten fields with 40 options each use up the 400,
            // and later fields keep their name and values but list no options.
            const int optionCount = std::max(0, std::min(optionBudget, 40));
            leftOut = leftOut || int(field.options.size()) > optionCount;
            for (std::size_t o = 0; o < field.options.size() && int(o) < optionCount; ++o) {
                --optionBudget;
                fieldRecord.options.append(
                    {limit(field.options.at(o).value, 500), limit(field.options.at(o).label, 500)});
            }
            fieldRecord.maxLength = clamp(field.maxLength, 1, 4000);
            fieldRecord.multiple = field.multiple;
            record.fields.append(fieldRecord);
        }
        out.questions.append(record);
    }
    // Removes whole questions from the end, so each question that remains keeps the fields it was
    // given.
    while (!out.questions.isEmpty() && encodedArrayBytes(u"questions", out.questions) > kMaxJsonBytes)
        out.questions.removeLast();
    // Comparing the counts catches both the limit of 40 questions and the removals for size;
    // `leftOut` covers fields, values and options, and the snapshot may already have been cut
    // before it came here.
    out.truncated = snapshot.truncated || out.questions.size() < qsizetype(snapshot.questions.size()) || leftOut;
    return out;
}

QCoro::Task<AssistantQuorelQuizAttemptContext> AssistantContextBuilder::loadQuorelQuizAttempt(QString itemId)
{
    const QString id = itemId.trimmed();
    const std::vector<TimelineItem> items =
        m_session ? itemsWithId(*m_session, id) : std::vector<TimelineItem>();
    if (items.size() != 1)
        throw AssistantContextLoadError(QStringLiteral("Quorel 测验稳定标识已失效。"));
    const TimelineItem item = items.front();
    // Checked before loading, so an item that is no quiz never reaches loadQuizAttempt. Any one of
    // the three texts is enough: an address with "/mod/quiz/" passes even when both names are
    // empty.
    if (!(item.activityType + u' ' + item.moduleName + u' ' + item.url).toLower().contains(QStringLiteral("quiz")))
        throw AssistantContextLoadError(QStringLiteral("该 Quorel 活动不是 Quiz。"));
    QPointer<AppSessionController> session = m_session;
    const QuizAttemptSnapshot snapshot = co_await session->loadQuizAttempt(item);
    co_return quizContext(snapshot);
}

} // namespace velmira
