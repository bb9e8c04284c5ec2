/*
 * Loads, shows and edits the reviews of one teacher. Setting the teacher model creates the service
 * and starts load(), which fills m_page and m_mine together; the getters work out their maps and
 * lists from those two on each call. A change of scope and a saved edit both run load() again, and
 * a counter lets it discard answers that a newer load has overtaken. openEditor() shows a
 * TeacherReviewEditorState in a modal; that object checks the ratings, sends the draft through a
 * callback and keeps the result until edit() collects it.
 */
#include "campus/pages/teacher_reviews_section.h"

#include "core/detached_task.h"
#include "core/ecma_regex.h"
#include "core/failure_log.h"
#include "core/logging.h"
#include "campus/models/directory_search.h"
#include "campus/pages/official_teacher_detail_page.h"
#include "campus/services/teacher_review_service.h"
#include "services/usage_sync_service.h"
#include "state/app_session_controller.h"
#include "widgets/text_length_limiter.h"
#include "widgets/zuvi_adaptive_modal.h"
#include "widgets/zuvi_notice.h"

#include <QDateTime>
#include <QSet>

#include <cmath>

namespace velmira {

namespace {

// Empty unless a test sets it, and an empty factory sends makeService() on to the remote service.
TeacherReviewsSectionState::ServiceFactory &serviceFactory()
{
    static TeacherReviewsSectionState::ServiceFactory factory;
    return factory;
}

std::unique_ptr<TeacherReviewService> makeService(AppSessionController *session)
{
    if (serviceFactory())
        return serviceFactory()(session);
    RemoteUsageSyncService *usage = session ? session->usageSyncService() : nullptr;
    // Null is an accepted result: load() turns it into an error text, while loadMore() and
    // openEditor() do nothing without a service.
    if (!usage)
        return nullptr;
    // The device record the usage sync keeps is the one this service shares.
    RemoteTeacherReviewService::Options options;
    options.baseUrl = usage->baseUrl();
    return std::make_unique<RemoteTeacherReviewService>(usage->store(), usage->versionReader(), std::move(options));
}

// A missing average becomes a dash, so it cannot be mistaken for a real 0.0.
QString oneDecimal(const std::optional<double> &value)
{
    return value ? QString::number(*value, 'f', 1) : QStringLiteral("—");
}

// For example 3.5 gives 4, 3.4 gives 3, and 5.6 rounds to 6 and is then held to 5.
int starsFor(double value)
{
    // Halves away from zero, held to 0…5.
    return std::clamp(int(std::lround(value)), 0, 5);
}

// The own flag changes the key and the author text; the user's review has a fixed key, while the
// others are told apart by id.
QVariantMap entryData(const TeacherReviewEntry &entry, bool own)
{
    QStringList evidence;
    for (const TeacherReviewCourseEvidence &e : entry.courseEvidence)
        evidence << courseEvidenceLine(e);
    QVariantList aspects{
        QVariantMap{{QStringLiteral("label"), QStringLiteral("认真度")}, {QStringLiteral("value"), entry.teachingEngagement}},
        QVariantMap{{QStringLiteral("label"), QStringLiteral("给分")}, {QStringLiteral("value"), entry.gradingGenerosity}},
        QVariantMap{{QStringLiteral("label"), QStringLiteral("点名")}, {QStringLiteral("value"), entry.attendanceFrequency}}};
    // Workload is optional in a stored review, so its row is left out instead of being shown as
    // zero.
    if (entry.courseWorkload)
        aspects.append(QVariantMap{{QStringLiteral("label"), QStringLiteral("负担")},
                                   {QStringLiteral("value"), *entry.courseWorkload}});
    return {{QStringLiteral("id"), entry.id},
            {QStringLiteral("own"), own},
            {QStringLiteral("key"), own ? QStringLiteral("teacher-review-mine") : QStringLiteral("teacher-review-") + entry.id},
            {QStringLiteral("author"), own ? QStringLiteral("我的评价") : QStringLiteral("匿名同学")},
            {QStringLiteral("courseLinked"), entry.courseLinked},
            {QStringLiteral("hidden"), entry.isHidden()},
            {QStringLiteral("hiddenReason"), entry.hiddenReason},
            {QStringLiteral("date"), QDateTime::fromMSecsSinceEpoch(entry.updatedAt.millis()).toLocalTime().toString(
                                          QStringLiteral("yyyy-MM-dd"))},
            {QStringLiteral("overall"), entry.overallRating},
            {QStringLiteral("stars"), starsFor(double(entry.overallRating))},
            {QStringLiteral("evidence"), evidence},
            {QStringLiteral("aspects"), aspects},
            {QStringLiteral("comment"), entry.comment}};
}

} // namespace

// Empty parts are skipped so that no separator is left dangling: code "A1", no name and semester
// "S2" give "A1 · S2".
QString courseEvidenceLine(const TeacherReviewCourseEvidence &evidence)
{
    QStringList parts;
    for (const QString &part : {evidence.courseCode, evidence.courseName, evidence.semesterName}) {
        if (!part.isEmpty())
            parts << part;
    }
    return parts.join(QStringLiteral(" · "));
}

// Finds the timetable courses taught by this teacher, going by name alone. Without a timetable the
// result is empty.
QList<TeacherReviewCourseEvidence> teacherReviewCourseEvidence(const OfficialTeacherProfile &profile,
                                                               const std::optional<TimetableData> &timetable)
{
    QList<TeacherReviewCourseEvidence> out;
    if (!timetable)
        return out;
    // Static, so the pattern is built once. It takes the spaces around a separator with it: "甲、乙 /
    // 丙" splits into 甲, 乙 and 丙.
    static const QRegularExpression separators = ecmaRegex(u"\\s*(?:;|；|,|，|、|&|/)\\s*");
    for (const TimetableCourse &course : timetable->courses) {
        // At most eight courses are kept, in timetable order; later matches are left out.
        if (out.size() >= 8)
            break;
        for (const QString &part : course.teacher.split(separators)) {
            const QString name = part.trimmed();
            // A trailing separator leaves an empty part, which must not reach the name comparison.
            if (!name.isEmpty() && DirectorySearch::isExactTeacherName(profile, name)) {
                out.append({course.code, course.name, timetable->selectedSemesterId, timetable->selectedSemesterName});
                // One match is enough; going on could list the same course twice if the name is
                // repeated.
                break;
            }
        }
    }
    return out;
}

// Prefers the counts in the summary, and counts the loaded reviews itself when those add up to
// zero. No value means that the spread cannot be known.
std::optional<std::array<qint64, 5>> effectiveRatingCounts(const TeacherReviewPageData &page)
{
    const std::array<qint64, 5> &counts = page.summary.overallRatingCounts;
    qint64 sum = 0;
    for (qint64 count : counts)
        sum += count;
    if (sum > 0)
        return counts;
    // Counting the items is right only when they are the whole set: with 12 reviews in the summary
    // and 10 loaded, the bars would be misleading.
    if (page.summary.count != page.items.size())
        return std::nullopt;
    std::array<qint64, 5> made{};
    for (const TeacherReviewEntry &entry : page.items) {
        // Slot 0 holds one star and slot 4 five, so ratings 5, 5 and 3 give 0, 0, 1, 0, 2. The
        // range check also keeps the index inside the array.
        if (entry.overallRating >= 1 && entry.overallRating <= 5)
            ++made[entry.overallRating - 1];
    }
    return made;
}

// ---- Editor ------------------------------------------------------------------

TeacherReviewEditorState::TeacherReviewEditorState(std::optional<TeacherReviewEntry> own,
                                                   QList<TeacherReviewCourseEvidence> evidence, Submit submit,
                                                   QObject *parent)
    : QObject(parent), m_own(std::move(own)), m_evidence(std::move(evidence)), m_submit(std::move(submit))
{
    if (m_own) {
        // Zero stands for "not chosen". A stored rating outside 1 to 5, or a missing workload,
        // becomes 0 rather than the nearest valid value, so complete() stays false until the user
        // picks one.
        const auto clampRating = [](qint64 value) { return value >= 1 && value <= 5 ? int(value) : 0; };
        m_ratings = {clampRating(m_own->overallRating), clampRating(m_own->teachingEngagement),
                     clampRating(m_own->gradingGenerosity), clampRating(m_own->attendanceFrequency),
                     clampRating(m_own->courseWorkload.value_or(0))};
        m_comment = m_own->comment;
    }
}

TeacherReviewEditorState::~TeacherReviewEditorState()
{
    // A write may still be running when the editor goes; submit() sees the ended lifetime and
    // leaves the members alone.
    m_lifetime.end();
}

QStringList TeacherReviewEditorState::evidenceLines() const
{
    QStringList lines;
    for (const TeacherReviewCourseEvidence &e : m_evidence)
        lines << courseEvidenceLine(e);
    return lines;
}

QVariantList TeacherReviewEditorState::ratings() const
{
    // The row order must match m_ratings[1] to m_ratings[4]. The overall rating in slot 0 is not
    // part of this list, hence the i + 1 below.
    static const char *const titles[4][3] = {{"教学认真度", "较随意", "很认真"},
                                             {"给分宽松度", "严格", "宽松"},
                                             {"点名频率", "很少", "经常"},
                                             {"课程负担", "较轻", "较重"}};
    QVariantList out;
    for (int i = 0; i < 4; ++i) {
        out.append(QVariantMap{{QStringLiteral("title"), QString::fromUtf8(titles[i][0])},
                               {QStringLiteral("low"), QString::fromUtf8(titles[i][1])},
                               {QStringLiteral("high"), QString::fromUtf8(titles[i][2])},
                               {QStringLiteral("value"), m_ratings[i + 1]}});
    }
    return out;
}

void TeacherReviewEditorState::setComment(const QString &comment)
{
    // Held to the limit like the field: what was inserted is cut, whole
    // surrogate pairs only.
    const QString limited = limitEditedText(m_comment, comment, int(comment.size()), kMaxComment).text;
    // Compared after the cut, so input beyond the limit that changes nothing emits no signal.
    if (limited == m_comment)
        return;
    m_comment = limited;
    Q_EMIT changed();
}

bool TeacherReviewEditorState::complete() const
{
    // All five ratings are needed, including the workload, although a stored review may lack one.
    return std::all_of(m_ratings.begin(), m_ratings.end(), [](int r) { return r > 0; });
}

int TeacherReviewEditorState::aspectCount() const
{
    // Starts after slot 0, so the overall rating is not counted and the result runs from 0 to 4.
    return int(std::count_if(m_ratings.begin() + 1, m_ratings.end(), [](int r) { return r > 0; }));
}

void TeacherReviewEditorState::setRating(int index, int value)
{
    // Index 0 is the overall rating and 1 to 4 are the aspects. Zero is refused as a value, so a
    // rating once given can be changed but not withdrawn.
    if (index < 0 || index > 4 || value < 1 || value > 5)
        return;
    m_ratings[index] = value;
    // The error marks stay until the last missing rating is filled in, then go together.
    if (complete())
        m_showErrors = false;
    Q_EMIT changed();
}

void TeacherReviewEditorState::save()
{
    if (m_saving)
        return;
    // An incomplete form sends nothing; it turns on the error marks and waits for setRating() to
    // clear them.
    if (!complete()) {
        m_showErrors = true;
        Q_EMIT changed();
        return;
    }
    TeacherReviewDraft draft;
    // Carries the version this edit started from, or 0 when the user had no review yet.
    draft.expectedVersion = m_own ? m_own->version : 0;
    draft.overallRating = m_ratings[0];
    draft.teachingEngagement = m_ratings[1];
    draft.gradingGenerosity = m_ratings[2];
    draft.attendanceFrequency = m_ratings[3];
    draft.courseWorkload = m_ratings[4];
    // Trimmed in the draft alone, so the text in the field keeps its spaces if the write fails.
    draft.comment = m_comment.trimmed();
    draft.courseEvidence = m_evidence;
    // Set before the coroutine starts, so that a second press during the write meets the early
    // return above.
    m_saving = true;
    Q_EMIT changed();
    startDetached(submit(std::move(draft)), lcApp, "submit");
}

QCoro::Task<> TeacherReviewEditorState::submit(TeacherReviewDraft draft)
{
    const Lifetime::Guard alive = m_lifetime.guard();
    // A copy: it holds the service for as long as the write runs.
    const Submit write = m_submit;
    QString failure;
    try {
        TeacherReviewMineState state = co_await write(std::move(draft));
        // The service may have stored the review by now, but with the editor gone there is nowhere
        // to keep the answer.
        if (!alive)
            co_return;
        m_saved = std::move(state);
    } catch (const TeacherReviewException &error) {
        logCurrentFailure(lcCampus, QStringLiteral("submitting a teacher review"));
        failure = error.message();
    } catch (const UsageSyncException &error) {
        logCurrentFailure(lcCampus, QStringLiteral("submitting a teacher review"));
        failure = error.message();
    } catch (const std::exception &) {
        // Other errors get a fixed sentence in place of their technical text, which goes unseen by
        // the user.
        logCurrentFailure(lcCampus, QStringLiteral("submitting a teacher review"));
        failure = QStringLiteral("教师评价网络连接不稳定，请稍后重试。");
    }
    // The handlers above arrive here without having checked the guard, so it is tested again
    // before members are touched.
    if (!alive)
        co_return;
    // Cleared before saved() or failed() is emitted, so that a listener finds the editor ready for
    // another attempt.
    m_saving = false;
    Q_EMIT changed();
    if (m_saved)
        Q_EMIT saved();
    else
        Q_EMIT failed(failure);
}

// ---- Section -----------------------------------------------------------------

void TeacherReviewsSectionState::setServiceFactoryForTesting(ServiceFactory factory)
{
    // A section that already has its service keeps it; the factory matters when the next service
    // is made.
    serviceFactory() = std::move(factory);
}

TeacherReviewsSectionState::TeacherReviewsSectionState(QObject *parent) : QObject(parent) {}

TeacherReviewsSectionState::~TeacherReviewsSectionState()
{
    // Ended before dispose(), so a coroutine that resumes from here on finds its guard false and
    // leaves.
    m_lifetime.end();
    if (m_service)
        m_service->dispose();
}

void TeacherReviewsSectionState::setTeacherModel(QObject *model)
{
    if (model == m_teacherModel)
        return;
    m_teacherModel = model;
    Q_EMIT inputsChanged();
    // An object of another type is still stored and announced, but nothing is loaded for it and
    // reviewKey() and userName() then return empty strings.
    auto *detail = qobject_cast<OfficialTeacherDetailModel *>(model);
    if (!detail)
        return;
    // Made from the first session that yields one and kept across teachers. If none could be made,
    // the next model change tries again.
    if (!m_service)
        m_service = makeService(detail->session());
    // A new teacher or another user loads again; a new timetable alone not.
    if (reviewKey() != m_loadedKey || userName() != m_loadedUser)
        reload();
}

QString TeacherReviewsSectionState::reviewKey() const
{
    auto *detail = qobject_cast<OfficialTeacherDetailModel *>(m_teacherModel.data());
    return detail ? detail->profile().reviewKey() : QString();
}

QString TeacherReviewsSectionState::userName() const
{
    auto *detail = qobject_cast<OfficialTeacherDetailModel *>(m_teacherModel.data());
    // Trimmed, so a name made of spaces counts as signed out for load() and openEditor().
    return detail ? detail->userName().trimmed() : QString();
}

void TeacherReviewsSectionState::reload()
{
    startDetached(load(), lcApp, "load");
}

QCoro::Task<> TeacherReviewsSectionState::load()
{
    // Numbers this run; a later load() raises the member, and the comparison after the waits then
    // fails for this one.
    const quint64 counter = ++m_loadCounter;
    const Lifetime::Guard alive = m_lifetime.guard();
    const QString key = reviewKey();
    const QString user = userName();
    // Recorded at the start, not on success, so setting another model for the same teacher and
    // user does not repeat a failed load. An explicit reload() does.
    m_loadedKey = key;
    m_loadedUser = user;
    m_loading = true;
    m_error.reset();
    Q_EMIT changed();
    if (!m_service) {
        m_error = QStringLiteral("教师评价网络连接不稳定，请稍后重试。");
        m_loading = false;
        Q_EMIT changed();
        co_return;
    }
    // Both requests run at once; each is awaited whatever the other did.
    const std::shared_ptr<TeacherReviewService> service = m_service;
    QCoro::Task<TeacherReviewPageData> pageTask = service->loadReviews(key, m_courseLinkedOnly, 0);
    std::optional<QCoro::Task<TeacherReviewMineState>> mineTask;
    // Signed-out users have no review of their own to ask for, so the second request is not made.
    if (!user.isEmpty())
        mineTask.emplace(service->loadMine(user, key));
    std::exception_ptr failure;
    std::optional<TeacherReviewPageData> page;
    std::optional<TeacherReviewMineState> mine;
    try {
        page = co_await std::move(pageTask);
    } catch (...) {
        // Held back instead of thrown, so that the second task is still awaited before the failure
        // is dealt with.
        failure = std::current_exception();
    }
    if (mineTask) {
        try {
            mine = co_await std::move(*mineTask);
        } catch (...) {
            // The first failure is the one reported; a second one is dropped.
            if (!failure)
                failure = std::current_exception();
        }
    } else {
        // Being signed out is not an error: m_mine gets a fixed state that allows no review.
        mine = TeacherReviewMineState::cannotReview();
    }
    // If the scope is toggled during run 4, run 5 starts and the answer to run 4 ends here. It
    // leaves m_loading set, for run 5 to clear.
    if (!alive || counter != m_loadCounter)
        co_return;
    if (failure) {
        // Thrown again just to sort it by type, which an exception_ptr does not reveal by itself.
        try {
            std::rethrow_exception(failure);
        } catch (const TeacherReviewException &error) {
            logCurrentFailure(lcCampus, QStringLiteral("loading the teacher reviews"));
            m_error = error.message();
        } catch (const UsageSyncException &error) {
            logCurrentFailure(lcCampus, QStringLiteral("loading the teacher reviews"));
            m_error = error.message();
        } catch (const std::exception &error) {
            logCurrentFailure(lcCampus, QStringLiteral("loading the teacher reviews"));
            m_error = QString::fromUtf8(error.what());
        }
    } else {
        // Both are replaced in one step and only if both requests succeeded, so the list and the
        // user's own review come from the same load.
        m_page = std::move(page);
        m_mine = std::move(mine);
    }
    m_loading = false;
    Q_EMIT changed();
}

void TeacherReviewsSectionState::toggleScope()
{
    // Flipped first, because load() reads the flag when it builds its request. The list starts
    // again from offset 0.
    m_courseLinkedOnly = !m_courseLinkedOnly;
    reload();
}

bool TeacherReviewsSectionState::canLoadMore() const
{
    // A running fetchMore() does not make this false; loadMore() itself refuses to start a second
    // one.
    return !m_loading && !m_error && m_page && m_page->items.size() < m_page->total;
}

void TeacherReviewsSectionState::loadMore()
{
    if (!m_page || m_page->items.size() >= m_page->total || m_loadingMore || !m_service)
        return;
    startDetached(fetchMore(), lcApp, "fetchMore");
}

QCoro::Task<> TeacherReviewsSectionState::fetchMore()
{
    const Lifetime::Guard alive = m_lifetime.guard();
    // Read without raising it: adding to the list does not make a running load() stale, but a
    // load() started later makes this answer stale.
    const quint64 counter = m_loadCounter;
    const std::shared_ptr<TeacherReviewService> service = m_service;
    m_loadingMore = true;
    Q_EMIT changed();
    try {
        // The number of items held is the offset, so with 20 loaded the request starts at 20.
        TeacherReviewPageData more =
            co_await service->loadReviews(reviewKey(), m_courseLinkedOnly, m_page->items.size());
        if (!alive)
            co_return;
        // An answer for a list that a full load has replaced meanwhile is dropped.
        if (counter == m_loadCounter && m_page) {
            // Offsets shift when reviews are added between two requests, so pages can overlap.
            // Holding a, b, c and receiving c, d must give a, b, c, d.
            QSet<QString> ids;
            for (const TeacherReviewEntry &entry : m_page->items)
                ids.insert(entry.id);
            // Starts from the newer answer to take its summary and total, then puts the items
            // already shown in front.
            TeacherReviewPageData merged = more;
            merged.items = m_page->items;
            for (const TeacherReviewEntry &entry : more.items) {
                if (!ids.contains(entry.id)) {
                    ids.insert(entry.id);
                    merged.items.append(entry);
                }
            }
            m_page = std::move(merged);
        }
    } catch (const TeacherReviewException &error) {
        logCurrentFailure(lcCampus, QStringLiteral("loading more teacher reviews"));
        if (alive)
            toast(error.message(), QStringLiteral("danger"));
    } catch (const std::exception &error) {
        logCurrentFailure(lcCampus, QStringLiteral("loading more teacher reviews"));
        if (alive)
            toast(QString::fromUtf8(error.what()), QStringLiteral("danger"));
    }
    if (!alive)
        co_return;
    // Reached for a dropped answer and a failed request too; otherwise loadMore() would stay
    // blocked.
    m_loadingMore = false;
    Q_EMIT changed();
}

// Hidden once the user has a review. With nothing loading, no error and no reviews it is hidden as
// well, and the empty state offers the action through emptyAction().
bool TeacherReviewsSectionState::showHeaderButton() const
{
    if (m_mine && m_mine->review)
        return false;
    return m_loading || m_error || (m_page && m_page->summary.count >= 1);
}

bool TeacherReviewsSectionState::showSummary() const
{
    return m_page && m_page->summary.count >= 1;
}

// Stays while the course filter is on even with no results, or the user would lose this way back
// to the full list.
bool TeacherReviewsSectionState::showScopePicker() const
{
    return (m_page && m_page->summary.count >= 1) || m_courseLinkedOnly;
}

QVariantMap TeacherReviewsSectionState::summary() const
{
    if (!m_page)
        return {};
    const TeacherReviewSummary &s = m_page->summary;
    // A missing overall average is shown as 0.0 with no stars, unlike the aspect averages, which
    // become a dash.
    const double average = s.overallAverage.value_or(0.0);
    const QString averageText = QString::number(average, 'f', 1);
    return {{QStringLiteral("average"), averageText},
            {QStringLiteral("stars"), starsFor(average)},
            {QStringLiteral("count"), s.count},
            {QStringLiteral("linkedCount"), s.courseLinkedCount},
            {QStringLiteral("engagement"), oneDecimal(s.teachingEngagementAverage)},
            {QStringLiteral("generosity"), oneDecimal(s.gradingGenerosityAverage)},
            {QStringLiteral("attendance"), oneDecimal(s.attendanceFrequencyAverage)},
            {QStringLiteral("label"), QStringLiteral("综合评分 %1 分，共 %2 条评价，其中 %3 条课表匹配")
                                          .arg(averageText)
                                          .arg(s.count)
                                          .arg(s.courseLinkedCount)}};
}

QVariantList TeacherReviewsSectionState::distribution() const
{
    if (!m_page)
        return {};
    const std::optional<std::array<qint64, 5>> counts = effectiveRatingCounts(*m_page);
    if (!counts)
        return {};
    qint64 largest = 0;
    qint64 sum = 0;
    for (qint64 c : *counts) {
        largest = std::max(largest, c);
        sum += c;
    }
    // No rated reviews means no rows at all, rather than five empty bars.
    if (sum <= 0)
        return {};
    QVariantList rows;
    // Five stars come first. Bars are scaled to the largest count, not the total: with counts 0,
    // 0, 1, 0, 2 the five-star bar is 1.0 and the three-star bar 0.5.
    for (int star = 5; star >= 1; --star) {
        const qint64 count = (*counts)[star - 1];
        rows.append(QVariantMap{{QStringLiteral("star"), star},
                                {QStringLiteral("count"), count},
                                {QStringLiteral("fraction"), largest > 0 ? double(count) / double(largest) : 0.0}});
    }
    return rows;
}

QString TeacherReviewsSectionState::suspensionText() const
{
    if (!m_mine || !m_mine->suspendedUntil)
        return {};
    return QStringLiteral("评价功能暂停至 ") + formatTeacherReviewMinute(*m_mine->suspendedUntil);
}

QVariantMap TeacherReviewsSectionState::own() const
{
    if (!m_mine || !m_mine->review)
        return {};
    return entryData(*m_mine->review, true);
}

QVariantList TeacherReviewsSectionState::feed() const
{
    QVariantList out;
    if (!m_page)
        return out;
    // The user's review is returned by own(), so it is taken out of the feed to avoid showing it
    // twice. An empty id filters nothing.
    const QString ownId = m_mine && m_mine->review ? m_mine->review->id : QString();
    for (const TeacherReviewEntry &entry : m_page->items) {
        if (!ownId.isEmpty() && entry.id == ownId)
            continue;
        out.append(entryData(entry, false));
    }
    return out;
}

QString TeacherReviewsSectionState::emptyText() const
{
    return m_courseLinkedOnly ? QStringLiteral("暂无课表匹配评价") : QStringLiteral("暂无同学评价");
}

QString TeacherReviewsSectionState::emptyAction() const
{
    // Must test the same conditions in the same order as runEmptyAction(), or the button would do
    // something other than its label says.
    if (m_courseLinkedOnly)
        return QStringLiteral("查看全部");
    return editingAllowed() ? QStringLiteral("评价") : QString();
}

void TeacherReviewsSectionState::runEmptyAction()
{
    if (m_courseLinkedOnly)
        toggleScope();
    else if (editingAllowed())
        openEditor();
}

void TeacherReviewsSectionState::openEditor()
{
    if (userName().isEmpty()) {
        toast(QStringLiteral("登录后可评价"), QStringLiteral("warning"));
        return;
    }
    // One editor at a time; m_editor is reset in edit() once the modal has closed.
    if (m_editor || !m_service)
        return;
    startDetached(edit(), lcApp, "edit");
}

QCoro::Task<> TeacherReviewsSectionState::edit()
{
    auto *detail = qobject_cast<OfficialTeacherDetailModel *>(m_teacherModel.data());
    if (!detail)
        co_return;
    const Lifetime::Guard alive = m_lifetime.guard();
    const QString user = userName();
    const QString key = reviewKey();
    // Stays empty without a session, and the editor then opens with no course evidence.
    std::optional<TimetableData> timetable;
    if (detail->session())
        timetable = detail->session()->timetable();
    const std::shared_ptr<TeacherReviewService> service = m_service;
    // The callback holds copies of the service, user and key, so a draft goes to the teacher the
    // editor was opened for even if the model changes meanwhile. As a child of the section, the
    // editor is destroyed with it.
    auto *editor = new TeacherReviewEditorState(
        m_mine ? m_mine->review : std::nullopt, teacherReviewCourseEvidence(detail->profile(), timetable),
        [service, user, key](TeacherReviewDraft draft) { return service->saveReview(user, key, std::move(draft)); },
        this);
    connect(editor, &TeacherReviewEditorState::failed, this,
            [this](const QString &message) { toast(message, QStringLiteral("danger")); });
    m_editor = editor;
    Q_EMIT editorChanged();
    ZuviAdaptiveModalOptions options;
    options.contentKey = QStringLiteral("teacher-review-editor-modal");
    options.showDragHandle = true;
    const QString title = editor->editing() ? QStringLiteral("编辑教师评价") : QStringLiteral("发表教师评价");
    // Waits until the modal is finished. Without a component or page item there is no wait, and
    // the new editor is taken down again below.
    if (m_editorComponent && m_pageItem)
        co_await ZuviAdaptiveModal::show(m_editorComponent, m_pageItem, 760, 680, title, options);
    // Comes before any use of editor, which as a child is gone once the section is.
    if (!alive)
        co_return;
    // Copied out before the editor is released; no value means the modal closed without a
    // successful save.
    const std::optional<TeacherReviewMineState> saved = editor->savedState();
    m_editor = nullptr;
    Q_EMIT editorChanged();
    // Deleted later, after editorChanged() has let bindings move off the object.
    editor->deleteLater();
    if (!saved)
        co_return;
    // Shown at once from the answer to the save; the load below then brings the list and averages
    // up to date.
    m_mine = saved;
    toast(QStringLiteral("评价已保存"), QStringLiteral("success"));
    co_await load();
}

void TeacherReviewsSectionState::toast(const QString &text, const QString &kind)
{
    // Needs an item that is in a window; otherwise the message is dropped.
    if (m_pageItem && m_pageItem->window())
        ZuviToast::instance()->show(m_pageItem, text, zuviToastKindFromName(kind));
}

} // namespace velmira
