// The activity operations of MoodleApiClient: details, submissions, forums
// and quizzes.

#include "core/http_multipart.h"
#include "course_site/services/moodle_activity_protocol.h"
#include "course_site/services/moodle_api_client.h"
#include "course_site/services/moodle_client_core.h"

#include "course_site/models/html_plain_text.h"
#include "course_site/models/lenient_json.h"

#include <QFile>
#include <QSet>

#include <algorithm>

namespace velmira {

using namespace moodle;

namespace {

// Upload answers are short lists of file records.
constexpr qint64 kUploadAnswerMaxBytes = qint64(1) << 20;

// Returns 0 when the site refuses the call, which lets resolveModuleInstanceId() go on to its next
// guess. Only MoodleApiException is absorbed; other exception types reach the caller.
QCoro::Task<qint64> askModuleInstance(CorePtr core, QString function, WsParams parameters, QString moduleName,
                                      QString token)
{
    try {
        const QJsonValue answer = co_await callWebService(core, function, std::move(parameters), token);
        co_return moduleInstanceFrom(answer, moduleName);
    } catch (const MoodleApiException &) {
        // An unreachable or unhelpful site only leaves the instance unknown.
        co_return 0;
    }
}

// Looks the instance up by the course-module id, the number that a module's page address carries.
QCoro::Task<qint64> instanceFromCourseModule(CorePtr core, qint64 courseModuleId, QString moduleName, QString token)
{
    QString function = QStringLiteral("core_course_get_course_module");
    WsParams parameters{{QStringLiteral("cmid"), courseModuleId}};
    co_return co_await askModuleInstance(core, function, std::move(parameters), moduleName, token);
}

// Reads the id as an instance of the named module type, so a positive result confirms that the
// site knows it.
QCoro::Task<qint64> instanceByInstance(CorePtr core, qint64 instanceId, QString moduleName, QString token)
{
    QString function = QStringLiteral("core_course_get_course_module_by_instance");
    WsParams parameters{{QStringLiteral("module"), moduleName}, {QStringLiteral("instance"), instanceId}};
    co_return co_await askModuleInstance(core, function, std::move(parameters), moduleName, token);
}

// Tries the likeliest source first: the course-module id in the item's address, then the item's
// own id read as a course module, then the same id read as an instance. That takes up to three
// requests, one after another, and 0 means that none of them gave an answer.
QCoro::Task<qint64> resolveModuleInstanceId(CorePtr core, TimelineItem item, QString moduleName, QString token)
{
    const qint64 courseModuleId = extractCourseModuleId(item.url);
    // An address without a usable id skips the first lookup.
    if (courseModuleId > 0) {
        const qint64 resolved = co_await instanceFromCourseModule(core, courseModuleId, moduleName, token);
        if (resolved > 0)
            co_return resolved;
    }
    if (item.instanceId > 0) {
        // Some events carry the course-module id where the instance belongs.
        const qint64 asCourseModule = co_await instanceFromCourseModule(core, item.instanceId, moduleName, token);
        if (asCourseModule > 0)
            co_return asCourseModule;
        const qint64 asInstance = co_await instanceByInstance(core, item.instanceId, moduleName, token);
        if (asInstance > 0)
            co_return asInstance;
    }
    co_return 0;
}

// The common starting point of the details below, and the whole answer when nothing more can be
// read.
TimelineDetailData blankDetail(const TimelineItem &item, TimelineDetailType type, QStringList notices)
{
    TimelineDetailData detail;
    detail.item = item;
    detail.type = type;
    detail.notices = std::move(notices);
    return detail;
}

// Assignments.

QCoro::Task<QJsonObject> fetchAssignmentSummary(CorePtr core, qint64 assignId, qint64 courseId, QString token)
{
    QString function = QStringLiteral("mod_assign_get_assignments");
    // Left empty when the course is unknown, which asks for assignments without a course filter.
    WsParams filtered;
    if (courseId > 0)
        filtered.emplace_back(QStringLiteral("courseids"), WsValue::List{WsValue(courseId)});
    const QJsonObject found = findAssignment(co_await callWebService(core, function, std::move(filtered), token),
                                             assignId);
    // Without a course id the first request was already unfiltered, so asking again would bring
    // nothing new. With one, a miss leads to a second request over all courses.
    if (!found.isEmpty() || courseId < 1)
        co_return found;
    // The site leaves some assignments out of their course's list.
    WsParams unfiltered;
    co_return findAssignment(co_await callWebService(core, function, std::move(unfiltered), token), assignId);
}

QCoro::Task<QJsonObject> fetchLastAttempt(CorePtr core, qint64 assignId, QString token)
{
    QString function = QStringLiteral("mod_assign_get_submission_status");
    WsParams parameters{{QStringLiteral("assignid"), assignId}};
    const QJsonObject answer = asJsonMap(co_await callWebService(core, function, std::move(parameters), token));
    const QJsonValue lastAttempt = answer.value(u"lastattempt");
    // A missing "lastattempt" yields an empty object rather than a failure, so the detail can
    // still be built.
    co_return lastAttempt.isObject() ? lastAttempt.toObject() : QJsonObject();
}

QCoro::Task<TimelineDetailData> fetchAssignmentDetail(CorePtr core, TimelineItem item, QString token)
{
    const qint64 assignId = co_await resolveModuleInstanceId(core, item, QStringLiteral("assign"), token);
    // Both requests below need the instance id, so without it the item is shown with a notice
    // only.
    if (assignId <= 0) {
        co_return blankDetail(item, TimelineDetailType::assignment,
                              {QStringLiteral("未能识别作业实例 ID，暂无法获取提交状态。")});
    }
    // Stays empty only when the site reports a problem with the assignment record, which selects
    // the reduced view at the end.
    std::optional<TimelineDetailData> detail;
    try {
        const QJsonObject assignment = co_await fetchAssignmentSummary(core, assignId, item.courseId, token);
        const QJsonObject lastAttempt = co_await fetchLastAttempt(core, assignId, token);
        detail = assignmentDetail(item, assignId, assignment, lastAttempt, token, core->base, core->baseUrl);
    } catch (const MoodleApiException &e) {
        // Other errors are passed on, so they are not mistaken for an unavailable assignment.
        if (!isAssignRecordError(e.message()))
            throw;
    }
    if (detail)
        co_return std::move(*detail);
    co_return blankDetail(item, TimelineDetailType::assignment,
                          {QStringLiteral("该 Timeline 事件的作业记录在服务端不可用，已切换为安全降级展示。")});
}

// The file name as browsers write it into a form part's header: UTF-8 in
// quotes, with the quote and line breaks percent-escaped so no name can end
// the header or the part.
QByteArray quotedFileName(const QString &name)
{
    QByteArray out = "\"";
    // Working byte by byte is sound in UTF-8, because the bytes of multi-byte characters are all
    // 0x80 or above and never equal a quote or a line break. A file called a"b.pdf is written as
    // "a%22b.pdf", quotes included.
    for (const char c : name.toUtf8()) {
        if (c == '"')
            out += "%22";
        else if (c == '\r')
            out += "%0D";
        else if (c == '\n')
            out += "%0A";
        else
            out += c;
    }
    return out + '"';
}

// Puts one file into the draft area itemId. Nothing is returned: submitFiles() needs only the item
// id, which names the area for all files of the submission.
QCoro::Task<void> uploadDraftFile(CorePtr core, qint64 itemId, UploadFilePayload payload, QString token)
{
    // Builds the exception without throwing it, so that both places that need it say the same
    // thing.
    const auto unreadable = [&]() {
        return MoodleApiException(QStringLiteral("文件 ") + payload.name + QStringLiteral(" 无法读取。"));
    };
    auto multipart = std::make_shared<HttpMultipartBody>();
    multipart->append({{"Content-Disposition", "form-data; name=\"license\""}}, "unknown");

    const HttpMultipartBody::Headers file{
        {"Content-Disposition", "form-data; name=\"file_1\"; filename=" + quotedFileName(payload.name)},
        {"Content-Type", "application/octet-stream"}};
    // A path wins over bytes when both are given. If that path cannot be opened the upload fails;
    // it does not fall back to the bytes.
    if (payload.path && !payload.path->trimmed().isEmpty()) {
        // Streamed from disk as the request goes out; the multipart owns the file.
        auto device = std::make_unique<QFile>(*payload.path);
        if (!device->open(QIODevice::ReadOnly))
            throw unreadable();
        multipart->append(file, std::move(device));
    } else if (payload.bytes && !payload.bytes->isEmpty()) {
        multipart->append(file, *payload.bytes);
    } else {
        // Neither a path nor any bytes: an empty part is never sent in place of a file.
        throw unreadable();
    }

    // The token and the target area travel in the query, while the multipart body carries just the
    // licence field and the file.
    FormFields query;
    query.set(QStringLiteral("token"), token);
    query.set(QStringLiteral("itemid"), QString::number(itemId));
    query.set(QStringLiteral("filepath"), QStringLiteral("/"));
    QUrl url(core->baseUrl + QStringLiteral("/webservice/upload.php"));
    url.setQuery(QString::fromLatin1(query.encoded()), QUrl::StrictMode);

    HttpRequest request;
    request.method = QByteArrayLiteral("POST");
    request.url = url;
    request.multipart = std::move(multipart);
    // No limit on the whole exchange (a large file on a slow line may take
    // long), only on silence, so a dead connection cannot hold the
    // submission for ever.
    request.limits.stall = core->uploadStallTimeout;
    // An answer above 1 MiB ends the exchange as TooLarge, which is reported below as an
    // unreadable answer.
    request.limits.maxBodyBytes = kUploadAnswerMaxBytes;
    std::optional<HttpResponse> response;
    try {
        response = co_await core->rest->send(std::move(request));
    } catch (const HttpTransportException &e) {
        // Every other failure of the exchange reaches the caller as it is.
        if (e.kind() != HttpTransportException::Kind::TooLarge)
            throw;
    }
    // Empty only after a TooLarge failure, since the handler above rethrows the other kinds.
    if (!response)
        throw MoodleApiException(QStringLiteral("服务端返回了不可解析的 JSON。"));
    checkUploadAnswer(response->status, response->body);
}

// Works in a fixed order: reserve a draft area, upload the files into it, then attach the area to
// the assignment. A failed upload throws before the last step, so the submission on the site is
// not changed by a partial set of files.
QCoro::Task<void> submitFiles(CorePtr core, qint64 assignmentId, std::vector<UploadFilePayload> files, QString token)
{
    // Done before the first request, so an empty selection leaves no unused draft area behind.
    std::erase_if(files, [](const UploadFilePayload &file) { return !file.hasUsableContent(); });
    if (files.empty())
        throw MoodleApiException(QStringLiteral("请至少选择一个有效文件再提交。"));

    QString draftFunction = QStringLiteral("core_files_get_unused_draft_itemid");
    WsParams noParameters;
    const QJsonValue draft = co_await callWebService(core, draftFunction, std::move(noParameters), token);
    const qint64 itemId = lenient::integer(draft.toObject().value(u"itemid"));
    // Without a valid id the uploads would have no common area for the save call to refer to.
    if (itemId <= 0)
        throw MoodleApiException(QStringLiteral("未能创建文件草稿空间，请稍后重试。"));

    // One file at a time; each is moved out of the vector, so its bytes are not copied again and
    // the list must not be read afterwards.
    for (UploadFilePayload &file : files)
        co_await uploadDraftFile(core, itemId, std::move(file), token);

    QString saveFunction = QStringLiteral("mod_assign_save_submission");
    // The files themselves are not named here: the draft area's id stands for all that was
    // uploaded into it.
    WsParams save{{QStringLiteral("assignmentid"), assignmentId},
                  {QStringLiteral("plugindata"), WsValue::Map{{QStringLiteral("files_filemanager"), itemId}}}};
    co_await callWebService(core, saveFunction, std::move(save), token);
}

QCoro::Task<void> submitOnlineText(CorePtr core, qint64 assignmentId, QString text, QString token)
{
    // Text of blanks alone counts as empty. The trimmed text is also what gets sent, so blank
    // lines at either end are lost.
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        throw MoodleApiException(QStringLiteral("提交内容不能为空。"));
    QString function = QStringLiteral("mod_assign_save_submission");
    WsValue::Map editor{{QStringLiteral("text"), trimmed}, {QStringLiteral("format"), 1}, {QStringLiteral("itemid"), 0}};
    WsParams parameters{{QStringLiteral("assignmentid"), assignmentId},
                        {QStringLiteral("plugindata"), WsValue::Map{{QStringLiteral("onlinetext_editor"), editor}}}};
    co_await callWebService(core, function, std::move(parameters), token);
}

// Forums.

QCoro::Task<TimelineDetailData> fetchForumDetail(CorePtr core, TimelineItem item, QString token)
{
    // The only lookup the forum view depends on. Each of the three requests after it has its own
    // handler, so a refusal by the site costs just that part of the page.
    const qint64 forumId = co_await resolveModuleInstanceId(core, item, QStringLiteral("forum"), token);
    if (forumId < 1)
        co_return blankDetail(item, TimelineDetailType::forum, {QStringLiteral("未能识别论坛实例 ID，已切换为基础展示。")});

    TimelineDetailData detail = blankDetail(item, TimelineDetailType::forum, {});
    detail.forumId = forumId;
    // The item's name holds until the forum record is found, and stays if the course is unknown or
    // does not list the forum.
    detail.forumName = item.name;
    if (item.courseId > 0) {
        try {
            QString function = QStringLiteral("mod_forum_get_forums_by_courses");
            WsParams parameters{{QStringLiteral("courseids"), WsValue::List{WsValue(item.courseId)}}};
            const QJsonValue answer = co_await callWebService(core, function, std::move(parameters), token);
            for (const QJsonObject &forum : extractForums(answer)) {
                // The answer covers the whole course, so the right forum is picked by its instance
                // id.
                if (lenient::integer(forum.value(u"id")) != forumId)
                    continue;
                detail.forumName = lenient::text(forum, {u"name"}, item.name);
                detail.forumIntro = stripHtml(lenient::text(forum, {u"intro", u"description"}));
                break;
            }
        } catch (const MoodleApiException &) {
            // The item's own name stands in.
        }
    }
    try {
        QString function = QStringLiteral("mod_forum_get_forum_access_information");
        WsParams parameters{{QStringLiteral("forumid"), forumId}};
        const QJsonObject answer = asJsonMap(co_await callWebService(core, function, std::move(parameters), token));
        detail.canStartDiscussion = lenient::flag(answer.value(u"canstartdiscussion"));
    } catch (const MoodleApiException &) {
        // When the site does not tell, starting a discussion is not offered.
        detail.canStartDiscussion = false;
    }
    try {
        QString function = QStringLiteral("mod_forum_get_forum_discussions_paginated");
        // Fetches one page with the ten most recently changed discussions; older ones are not
        // loaded.
        WsParams parameters{{QStringLiteral("forumid"), forumId},
                            {QStringLiteral("sortby"), QStringLiteral("timemodified")},
                            {QStringLiteral("sortdirection"), QStringLiteral("DESC")},
                            {QStringLiteral("page"), 0},
                            {QStringLiteral("perpage"), 10}};
        const QJsonObject answer = asJsonMap(co_await callWebService(core, function, std::move(parameters), token));
        detail.discussions = extractForumDiscussions(answer.value(u"discussions"));
    } catch (const MoodleApiException &) {
        // Leaves the list empty, so the notice below also appears when the request was refused.
        detail.discussions.clear();
    }
    if (detail.discussions.empty())
        detail.notices = {QStringLiteral("当前没有可见讨论，或课程暂未发布讨论帖。")};
    co_return detail;
}

QCoro::Task<std::vector<ForumPost>> fetchPosts(CorePtr core, qint64 discussionId, QString token)
{
    // An invalid id gives an empty list without asking the site.
    if (discussionId < 1)
        co_return std::vector<ForumPost>();
    QString function = QStringLiteral("mod_forum_get_discussion_posts");
    WsParams parameters{{QStringLiteral("discussionid"), discussionId}};
    co_return readForumPosts(asJsonMap(co_await callWebService(core, function, std::move(parameters), token)));
}

// Chooses the reader by the detected type. Types without one of their own leave the switch and
// share the basic answer at the end.
QCoro::Task<TimelineDetailData> fetchDetail(CorePtr core, TimelineItem item, QString token)
{
    switch (detailTypeOf(item)) {
    case TimelineDetailType::assignment:
        co_return co_await fetchAssignmentDetail(core, item, token);
    case TimelineDetailType::forum:
        co_return co_await fetchForumDetail(core, item, token);
    case TimelineDetailType::mediasite: {
        TimelineDetailData detail = blankDetail(item, TimelineDetailType::mediasite,
                                                {QStringLiteral("已支持识别 Mediasite 活动并展示基础信息。"),
                                                 QStringLiteral("后续将补齐播放/上传等原生交互能力。")});
        // May stay 0 when the lookup finds nothing; the name and address are filled in regardless.
        detail.instanceId = co_await resolveModuleInstanceId(core, item, QStringLiteral("mediasite"), token);
        detail.title = item.name;
        detail.mediaSiteUrl = item.url;
        co_return detail;
    }
    case TimelineDetailType::generic:
        break;
    }
    co_return blankDetail(item, TimelineDetailType::generic, {QStringLiteral("该事件类型暂未完全原生化，后续会继续搬运。")});
}

// Quizzes.

const QString kNoQuizInstance = QStringLiteral("该测验缺少有效的 Quiz 实例标识。");

// Reads an unfinished attempt, following the site's page links and gathering the questions into
// one snapshot. It takes item.instanceId as the quiz id directly, without the lookup that
// assignments and forums go through.
QCoro::Task<QuizAttemptSnapshot> readQuizAttempt(CorePtr core, TimelineItem item, QString token)
{
    const qint64 quizId = item.instanceId;
    if (quizId < 1)
        throw MoodleApiException(kNoQuizInstance);
    QuizAttemptSnapshot snapshot;
    snapshot.itemId = QString::number(item.id);
    snapshot.quizId = quizId;

    QString attemptsFunction = QStringLiteral("mod_quiz_get_user_attempts");
    WsParams attemptsParameters{{QStringLiteral("quizid"), quizId},
                                {QStringLiteral("status"), QStringLiteral("unfinished")},
                                {QStringLiteral("includepreviews"), 0}};
    const QJsonObject attempts =
        asJsonMap(co_await callWebService(core, attemptsFunction, std::move(attemptsParameters), token));
    const std::optional<QJsonObject> attempt = pickQuizAttempt(attempts);
    // No unfinished attempt is a normal state, not an error: the snapshot then offers a start and
    // carries the site's messages, with no questions.
    if (!attempt) {
        snapshot.state = QStringLiteral("not_started");
        snapshot.canStart = true;
        snapshot.messages = quizMessages(attempts);
        co_return snapshot;
    }
    const qint64 attemptId = lenient::integer(attempt->value(u"id"));
    // Reading the pages below, and saving or finishing later, all need this id.
    if (attemptId < 1)
        throw MoodleApiException(QStringLiteral("测验作答记录缺少有效标识。"));

    QStringList messages;
    // A slot that turns up again on a later page is skipped, so the first copy of a question wins
    // and each slot occurs once.
    QSet<int> seenSlots;
    qint64 page = 0;
    // Follows "nextpage" until it is negative or repeats the current page. With pages 0, 1 and 2,
    // the values 1, 2 and -1 end the loop after three requests.
    for (int pagesRead = 1;; ++pagesRead) {
        QString function = QStringLiteral("mod_quiz_get_attempt_data");
        WsParams parameters{{QStringLiteral("attemptid"), attemptId}, {QStringLiteral("page"), page}};
        const QJsonObject data = asJsonMap(co_await callWebService(core, function, std::move(parameters), token));
        const QString pageMessages = quizMessages(data);
        if (!pageMessages.trimmed().isEmpty())
            messages << pageMessages;
        for (const QJsonValue &value : data.value(u"questions").toArray()) {
            if (!value.isObject())
                continue;
            std::optional<QuizQuestionData> question = parseQuizQuestion(value.toObject());
            if (!question || seenSlots.contains(question->slot))
                continue;
            seenSlots.insert(question->slot);
            snapshot.questions.push_back(std::move(*question));
        }
        const qint64 next = lenient::integer(data.value(u"nextpage"));
        if (next < 0 || next == page)
            break;
        // Reached only when the site announces yet another page, so a quiz of exactly
        // kQuizMaxPages pages is not marked as truncated. The cap also ends a chain of page
        // numbers that runs in a circle.
        if (pagesRead == kQuizMaxPages) {
            snapshot.truncated = true;
            break;
        }
        page = next;
    }
    // Pages may deliver slots in any order; sorting puts the questions in slot order for whoever
    // shows them.
    std::stable_sort(snapshot.questions.begin(), snapshot.questions.end(),
                     [](const QuizQuestionData &a, const QuizQuestionData &b) { return a.slot < b.slot; });
    snapshot.attemptId = attemptId;
    snapshot.state = lenient::text(*attempt, {u"state"});
    snapshot.hasAttempt = true;
    snapshot.messages = messages.join(u' ').trimmed();
    // A question counts as editable when it has at least one field. An attempt made up of plain
    // text questions therefore reports false.
    snapshot.hasEditableQuestions = std::any_of(snapshot.questions.cbegin(), snapshot.questions.cend(),
                                                [](const QuizQuestionData &q) { return !q.fields.empty(); });
    co_return snapshot;
}

QCoro::Task<QuizAttemptSnapshot> beginQuizAttempt(CorePtr core, TimelineItem item, QString token)
{
    // Checked before the start request, so an unusable item never causes one.
    if (item.instanceId < 1)
        throw MoodleApiException(kNoQuizInstance);
    QString function = QStringLiteral("mod_quiz_start_attempt");
    WsParams parameters{{QStringLiteral("quizid"), item.instanceId}, {QStringLiteral("forcenew"), 0}};
    co_await callWebService(core, function, std::move(parameters), token);
    // The answer to the start request is not used. Reading the attempt back gives the same kind of
    // snapshot as an ordinary fetch, questions included.
    co_return co_await readQuizAttempt(core, item, token);
}

// Saving and finishing share this path. Both send the answers, so finishing does not need a save
// beforehand.
QCoro::Task<void> sendQuizAnswers(CorePtr core, std::vector<QuizAnswerDraft> drafts, QuizAttemptSnapshot snapshot,
                                  QString token, bool finish)
{
    // Prepared before any request, from the drafts together with the snapshot they were written
    // against, so an exception here leaves the attempt on the site as it was.
    WsValue::List data = validatedQuizData(snapshot, drafts);
    QString function = finish ? QStringLiteral("mod_quiz_process_attempt") : QStringLiteral("mod_quiz_save_attempt");
    WsParams parameters{{QStringLiteral("attemptid"), snapshot.attemptId}, {QStringLiteral("data"), std::move(data)}};
    // Only the finishing call takes these two parameters; a plain save keeps the attempt open.
    if (finish) {
        parameters.emplace_back(QStringLiteral("finishattempt"), 1);
        parameters.emplace_back(QStringLiteral("timeup"), 0);
    }
    co_await callWebService(core, function, std::move(parameters), token);
}

} // namespace

// Like the methods after it, this is no coroutine itself. The call copies the references into the
// by-value parameters of the coroutine, so the caller's item and token need not outlive the
// running task.
QCoro::Task<TimelineDetailData> MoodleApiClient::fetchTimelineDetail(const TimelineItem &item, const QString &token)
{
    return fetchDetail(m_core, item, token);
}

QCoro::Task<std::vector<ForumPost>> MoodleApiClient::fetchForumDiscussionPosts(qint64 discussionId,
                                                                               const QString &token)
{
    return fetchPosts(m_core, discussionId, token);
}

QCoro::Task<void> MoodleApiClient::submitAssignmentOnlineText(qint64 assignmentId, const QString &text,
                                                              const QString &token)
{
    return submitOnlineText(m_core, assignmentId, text, token);
}

QCoro::Task<void> MoodleApiClient::submitAssignmentFiles(qint64 assignmentId, const std::vector<UploadFilePayload> &files,
                                                         const QString &token)
{
    // Copies the whole list, including file contents held in memory; files given by path are
    // opened only when their turn comes.
    return submitFiles(m_core, assignmentId, files, token);
}

QCoro::Task<QuizAttemptSnapshot> MoodleApiClient::fetchQuizAttempt(const TimelineItem &item, const QString &token)
{
    return readQuizAttempt(m_core, item, token);
}

QCoro::Task<QuizAttemptSnapshot> MoodleApiClient::startQuizAttempt(const TimelineItem &item, const QString &token)
{
    return beginQuizAttempt(m_core, item, token);
}

QCoro::Task<void> MoodleApiClient::saveQuizAttempt(const std::vector<QuizAnswerDraft> &drafts,
                                                   const QuizAttemptSnapshot &snapshot, const QString &token)
{
    // Passing false keeps the attempt open for further changes.
    return sendQuizAnswers(m_core, drafts, snapshot, token, false);
}

QCoro::Task<void> MoodleApiClient::finishQuizAttempt(const std::vector<QuizAnswerDraft> &drafts,
                                                     const QuizAttemptSnapshot &snapshot, const QString &token)
{
    // Passing true hands the attempt in together with these answers.
    return sendQuizAnswers(m_core, drafts, snapshot, token, true);
}

} // namespace velmira
