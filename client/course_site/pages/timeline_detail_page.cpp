/*
 * Holds the state behind the activity detail page and the forum discussion page, with the text,
 * size and HTML helpers they share. Inputs arrive first, componentComplete() then shows a supplied
 * detail or starts a load, and changed() tells QML to read the properties again, which card() and
 * its helpers derive from the stored detail. Network calls, the file picker and page pushes run as
 * detached coroutines. Those that come back to the page's state take a lifetime guard before
 * suspending and test it before touching a member, since the page may be destroyed while they
 * wait. A submission ends by running the load again, so the status shown comes from the site and
 * is not assumed locally.
 */
#include "course_site/pages/timeline_detail_page.h"

#include "core/detached_task.h"
#include "core/failure_log.h"
#include "core/instant.h"
#include "core/logging.h"
#include "course_site/models/html_plain_text.h"
#include "platform/file_pickers.h"
#include "course_site/services/moodle_api_client.h"
#include "course_site/services/moodle_api_exception.h"
#include "state/app_session_controller.h"
#include "widgets/after_frame.h"
#include "widgets/root_navigator.h"
#include "widgets/zuvi_notice.h"

#include <QClipboard>
#include <QDateTime>
#include <QFileInfo>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QUrl>

namespace velmira {

namespace activity_detail {

QString formatDate(const std::optional<Instant> &instant, const QString &missing)
{
    if (!instant)
        return missing;
    return instant->toDateTimeUtc().toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

// Divides by 1024 until the value is below 1024 or GB is reached, so 2 TB reads "2048 GB".
QString formatBytes(qint64 bytes)
{
    if (bytes < 1)
        return QStringLiteral("未限制");
    static const char *const units[] = {"B", "KB", "MB", "GB"};
    double value = double(bytes);
    int unit = 0;
    while (value >= 1024 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    // One decimal is kept only below 10 and above plain bytes: 1536 gives "1.5 KB", 10240 gives
    // "10 KB" and 9 gives "9 B". The test comes before rounding, so 10199 bytes (9.96 KB) reads
    // "10.0 KB".
    const int decimals = value < 10 && unit > 0 ? 1 : 0;
    return QString::number(value, 'f', decimals) + u' ' + QLatin1String(units[unit]);
}

// Matches on a trimmed, lower-case key, so " NotSubmitted " is still recognised. A status not
// listed here is returned trimmed but in its own case, so an unfamiliar value stays visible
// instead of turning into "未知", which stands for an empty one.
QString displaySubmissionStatus(const QString &status)
{
    const QString key = status.trimmed().toLower();
    if (key.isEmpty())
        return QStringLiteral("未知");
    if (key == u"new" || key == u"notsubmitted" || key == u"noattempt")
        return QStringLiteral("未提交");
    if (key == u"submitted")
        return QStringLiteral("已提交");
    if (key == u"draft")
        return QStringLiteral("草稿");
    if (key == u"reopened")
        return QStringLiteral("已重新开启");
    return status.trimmed();
}

// Works like displaySubmissionStatus(): blank gives "未知", and an unlisted status passes through
// trimmed.
QString displayGradingStatus(const QString &status)
{
    const QString key = status.trimmed().toLower();
    if (key.isEmpty())
        return QStringLiteral("未知");
    if (key == u"notgraded")
        return QStringLiteral("未评分");
    if (key == u"graded")
        return QStringLiteral("已评分");
    if (key == u"grading" || key == u"inmarking")
        return QStringLiteral("评分中");
    return status.trimmed();
}

// The loaded detail's name wins over the name the page was opened with. A blank name in the detail
// falls back to the item's, so the title does not vanish when the load finishes.
QString pageTitle(const TimelineItem &item, const std::optional<TimelineDetailData> &detail)
{
    QString name = detail ? detail->item.name.trimmed() : QString();
    if (name.isEmpty())
        name = item.name.trimmed();
    return name.isEmpty() ? QStringLiteral("Timeline") : name + QStringLiteral(" · Timeline");
}

// True only for a loaded generic activity with a non-blank address. The other types have cards of
// their own, and before a detail arrives the answer is false.
bool shouldRenderMirror(const std::optional<TimelineDetailData> &detail)
{
    return detail && detail->type == TimelineDetailType::generic && !detail->item.url.trimmed().isEmpty();
}

// Script is covered by default-src 'none', as no script-src loosens it, while inline styles stay
// allowed because the page's own style block needs them. The policy has to come ahead of the body
// in the head, since a meta policy does not govern content parsed before it.
QString sandboxedHtmlDocument(const QString &bodyHtml, const QString &baseUrl)
{
    QString sources = QStringLiteral("data:");
    const QUrl base(baseUrl.trimmed());
    // An address without a host adds no origin, which leaves data: as the sole source.
    if (base.isValid() && !base.host().isEmpty()) {
        // Only scheme, host and port are copied. A path, query or user name in the base address
        // therefore never reaches the policy, and images from elsewhere on the same host still
        // load.
        QUrl origin;
        origin.setScheme(base.scheme().toLower());
        origin.setHost(base.host());
        const int defaultPort = base.scheme().compare(u"http", Qt::CaseInsensitive) == 0 ? 80 : 443;
        // A port is written only when it is explicit and not the scheme's default: for https 443
        // is dropped and 8443 is kept. A scheme other than http is compared with 443.
        if (base.port() != -1 && base.port() != defaultPort)
            origin.setPort(base.port());
        sources += u' ' + origin.toString(QUrl::FullyEncoded);
    }
    const QString policy = QStringLiteral("default-src 'none'; img-src %1; media-src %1; style-src 'unsafe-inline'; "
                                          "font-src data:; connect-src 'none'; frame-src 'none'; "
                                          "form-action 'none'; base-uri 'none'")
                               .arg(sources);
    // The policy is filled in before the body is appended, so a "%1" inside the activity's own
    // HTML is left as it is. Escaping protects the double-quoted attribute; the policy's single
    // quotes need none there.
    return QStringLiteral("<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
                          "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                          "<meta http-equiv=\"Content-Security-Policy\" content=\"%1\">\n"
                          "<style>\n"
                          "body { margin: 0; padding: 10px; color: #1E293B; font-family: -apple-system, "
                          "BlinkMacSystemFont, \"Segoe UI\", \"PingFang SC\", \"Hiragino Sans GB\", "
                          "\"Microsoft YaHei\", sans-serif; font-size: 14px; line-height: 1.45; "
                          "background: #FFFFFF; }\n"
                          "img, video, iframe { max-width: 100%; height: auto; }\n"
                          "table { width: 100%; max-width: 100%; border-collapse: collapse; }\n"
                          "a { color: #1D4E89; }\n"
                          "pre, code { white-space: pre-wrap; }\n"
                          "</style>\n</head>\n<body>\n")
               .arg(policy.toHtmlEscaped())
           + bodyHtml + QStringLiteral("\n</body>\n</html>\n");
}

// Percent-encodes the UTF-8 bytes, so "#", "%" and line breaks in the document cannot end or alter
// the address. The result is plain ASCII, which makes the Latin-1 conversion lossless.
QString htmlDataUrl(const QString &document)
{
    return QStringLiteral("data:text/html;charset=utf-8,")
           + QString::fromLatin1(QUrl::toPercentEncoding(document, "!*'()"));
}

// The limit applies to the encoded address, not the HTML. A common Chinese character takes three
// UTF-8 bytes and so nine characters once encoded, which means about 233,000 of them already fill
// the 2,097,152 allowed. An address of exactly that length still passes.
QString sandboxedHtmlPanelUrl(const QString &bodyHtml, const QString &baseUrl)
{
    constexpr qsizetype kMaxDataUrl = 2 * 1024 * 1024;
    const QString url = htmlDataUrl(sandboxedHtmlDocument(bodyHtml, baseUrl));
    return url.size() > kMaxDataUrl ? QString() : url;
}

// Title and address are taken by value so that they live in the coroutine's frame until the viewer
// closes. Without a navigator or an engine nothing is opened.
QCoro::Task<> openInSiteViewer(QQuickItem *page, AppSessionController *session, QString title, QString url)
{
    RootNavigator *nav = RootNavigator::of(page);
    QQmlEngine *engine = nav ? qmlEngine(nav) : nullptr;
    if (!engine)
        co_return;
    // The navigator owns the component only until a page exists.
    auto *component =
        new QQmlComponent(engine, QUrl(u"qrc:/qt-project.org/imports/Velmira/Web/pages/WebMirrorPage.qml"_qs), nav);
    NavigatorRoute *route = nav->push(component, {{u"sessionController"_qs, QVariant::fromValue(session)},
                                                  {u"title"_qs, title},
                                                  {u"url"_qs, url},
                                                  {u"showFileActions"_qs, true}});
    // A push that yields no page leaves nothing to tie the component to, so it is deleted here;
    // otherwise it would stay with the navigator for as long as that lives.
    if (!route || !route->page()) {
        delete component;
        co_return;
    }
    // From here the component is destroyed together with the page made from it, so repeated
    // openings do not pile up components on the navigator.
    component->setParent(route->page());
    co_await route->whenEnded();
}

} // namespace activity_detail

namespace {

const QString kTimelineDetailFailed = QStringLiteral("详情加载失败，请稍后重试。");

QVariantMap kv(const QString &label, const QString &value)
{
    return {{QStringLiteral("label"), label}, {QStringLiteral("value"), value}};
}

// Makes one row per file in the given order. openAttachment() uses its index directly on
// introFiles, so leaving a file out here would shift the rows against that list.
QVariantList fileRows(const std::vector<SubmissionFile> &files, bool sizeInParentheses)
{
    QVariantList rows;
    for (const SubmissionFile &file : files) {
        // A size of zero or less counts as unknown and stays empty. formatBytes() would call it
        // "未限制", which suits a limit but not a file.
        QString size = file.size > 0 ? activity_detail::formatBytes(file.size) : QString();
        QString line = QStringLiteral("• ") + file.name;
        if (sizeInParentheses && !size.isEmpty())
            line += QStringLiteral(" (%1)").arg(size);
        rows << QVariantMap{{QStringLiteral("name"), file.name},
                            {QStringLiteral("size"), size},
                            {QStringLiteral("line"), line},
                            {QStringLiteral("openable"), !file.url.trimmed().isEmpty()}};
    }
    return rows;
}

// Serves both as a row in the forum card and as the "discussion" property of the pushed page. That
// page reads "id" to load the posts and "subject" as its heading, so these two keys must keep
// their names.
QVariantMap discussionMap(const ForumDiscussion &d)
{
    QStringList tags;
    if (d.pinned)
        tags << QStringLiteral("Pinned");
    if (d.locked)
        tags << QStringLiteral("Locked");
    tags << QStringLiteral("回复 %1").arg(d.replyCount);
    // A time below 1 means none was given; without this test it would be shown as a date around
    // 1970.
    const std::optional<Instant> modified =
        d.timeModified >= 1 ? std::optional<Instant>(Instant::fromSeconds(d.timeModified)) : std::nullopt;
    return {{QStringLiteral("id"), d.id},
            {QStringLiteral("subject"), d.subject},
            {QStringLiteral("meta"), d.author + QStringLiteral(" · ")
                                         + activity_detail::formatDate(modified, QStringLiteral("未知时间"))},
            {QStringLiteral("excerpt"), d.excerpt},
            {QStringLiteral("tags"), tags.join(QStringLiteral(" · "))}};
}

} // namespace

TimelineDetailPageState::TimelineDetailPageState(QObject *parent) : QObject(parent) {}

// The lifetime ends first, so a coroutine or after-frame callback that resumes later finds its
// guard false and leaves the members alone.
TimelineDetailPageState::~TimelineDetailPageState()
{
    m_lifetime.end();
    m_registration.dispose();
}

// Accepts only a value of exactly the inputs type, and only before componentComplete(). A later
// write is ignored, as the load may already be using the item.
void TimelineDetailPageState::setInputsVariant(const QVariant &inputs)
{
    if (m_started || inputs.metaType() != QMetaType::fromType<TimelineDetailPageInputs>())
        return;
    m_inputs = inputs.value<TimelineDetailPageInputs>();
    m_session = m_inputs.controller;
    Q_EMIT changed();
}

QObject *TimelineDetailPageState::sessionObject() const
{
    return m_session.data();
}

// The old registration is disposed before the new one is made, so the page is not registered with
// two coordinators at once. Null and the coordinator already in use are ignored.
void TimelineDetailPageState::setContextCoordinator(AssistantContextCoordinator *coordinator)
{
    if (!coordinator || coordinator == m_registration.coordinator())
        return;
    m_registration.dispose();
    m_registration = registerCurrentPage(*coordinator, this);
    Q_EMIT changed();
}

// Built from the inputs and not from the loaded detail, so it can answer before or without a
// successful load.
AssistantCurrentPageContext TimelineDetailPageState::currentPageContext() const
{
    return {QStringLiteral("assignment"), m_inputs.item.name, QString::number(m_inputs.item.id),
            m_inputs.item.courseName};
}

// Runs once QML has set the initial properties, and from here on the inputs are fixed. A supplied
// detail is shown without a request, unless the file picker was asked for: that path needs a load,
// because the picker is scheduled from the end of loadTask().
void TimelineDetailPageState::componentComplete()
{
    m_started = true;
    m_selected = m_inputs.initialFiles;
    // The picker is left out when the caller already brought files.
    m_pendingInitialFileUpload = m_inputs.openFilePicker && m_selected.empty();
    if (!m_inputs.initialDetail || m_inputs.openFilePicker) {
        load();
        return;
    }
    m_detail = m_inputs.initialDetail;
    m_loading = false;
    Q_EMIT changed();
}

// A page can still exist after it has left its window, so both are tested. Coroutines check their
// own guard before calling this, because it reads members that are gone once the object is
// destroyed.
bool TimelineDetailPageState::isShown() const
{
    return m_lifetime.alive() && m_pageItem && m_pageItem->window();
}

void TimelineDetailPageState::toast(const QString &text) const
{
    if (m_pageItem)
        ZuviNoticeMessenger::showSnackBar(m_pageItem, ZuviMessageRequest{ZuviMessageContent::text(text)});
}

QString TimelineDetailPageState::baseUrl() const
{
    return m_session ? m_session->moodleClient().baseUrl() : QString();
}

QString TimelineDetailPageState::mirrorUrl() const
{
    return m_detail ? m_detail->item.url.trimmed() : QString();
}

// Empty until a detail is loaded, which sets "still unknown" apart from "generic".
QString TimelineDetailPageState::kind() const
{
    if (!m_detail)
        return QString();
    switch (m_detail->type) {
    case TimelineDetailType::assignment:
        return QStringLiteral("assignment");
    case TimelineDetailType::forum:
        return QStringLiteral("forum");
    case TimelineDetailType::mediasite:
        return QStringLiteral("mediasite");
    case TimelineDetailType::generic:
        break;
    }
    return QStringLiteral("generic");
}

// Builds the map anew on each read, with keys that depend on the activity type. "notices" and
// "rows" are present for each loaded type, and for a generic activity "rows" is empty.
QVariantMap TimelineDetailPageState::card() const
{
    if (!m_detail)
        return {};
    const TimelineDetailData &d = *m_detail;
    QVariantMap card{{QStringLiteral("notices"), d.notices}};
    QVariantList rows;
    switch (d.type) {
    case TimelineDetailType::assignment: {
        const QString missing = QStringLiteral("未提供");
        rows << kv(QStringLiteral("作业 ID"), QString::number(d.instanceId))
             << kv(QStringLiteral("作业名"), d.title.isEmpty() ? d.item.name : d.title)
             << kv(QStringLiteral("Opened"), activity_detail::formatDate(d.openDate(), missing))
             << kv(QStringLiteral("Due"), activity_detail::formatDate(d.dueDate(), missing))
             << kv(QStringLiteral("Cut-off"), activity_detail::formatDate(d.cutoffDate(), missing))
             << kv(QStringLiteral("Grading due"), activity_detail::formatDate(d.gradingDueDate(), missing));
        // Empty in two cases: there is no HTML, or its encoded address is too long. The text
        // fallback below has to tell them apart.
        const QString introUrl =
            d.introHtml.isEmpty() ? QString() : activity_detail::sandboxedHtmlPanelUrl(d.introHtml, baseUrl());
        card.insert(QStringLiteral("introHtmlUrl"), introUrl);
        // HTML is stripped to text only when the panel cannot show it and the site sent no plain
        // text. A plain text that was sent is used unchanged.
        card.insert(QStringLiteral("introText"),
                    introUrl.isEmpty() && !d.introHtml.isEmpty() && d.introText.isEmpty() ? stripHtml(d.introHtml)
                                                                                          : d.introText);
        card.insert(QStringLiteral("hasInstructions"),
                    !d.introHtml.isEmpty() || !d.introText.isEmpty() || !d.introFiles.empty());
        card.insert(QStringLiteral("attachments"), fileRows(d.introFiles, false));
        card.insert(QStringLiteral("status"),
                    QVariantList{kv(QStringLiteral("提交状态"), activity_detail::displaySubmissionStatus(d.submissionStatus)),
                                 kv(QStringLiteral("评分状态"), activity_detail::displayGradingStatus(d.gradingStatus)),
                                 kv(QStringLiteral("反馈"), d.feedbackText.isEmpty() ? QStringLiteral("暂无")
                                                                                     : d.feedbackText)});
        card.insert(QStringLiteral("fileSubmission"), d.fileSubmissionEnabled);
        card.insert(QStringLiteral("onlineText"), d.onlineTextEnabled);
        // Zero or less means no limit for the file count, and formatBytes() treats the size limit
        // the same way.
        card.insert(QStringLiteral("limits"),
                    QStringLiteral("最大文件数：%1，单文件大小：%2")
                        .arg(d.maxFileSubmissions > 0 ? QString::number(d.maxFileSubmissions) : QStringLiteral("未限制"),
                             activity_detail::formatBytes(d.maxSubmissionSizeBytes)));
        card.insert(QStringLiteral("submitted"), fileRows(d.submissionFiles, true));
        card.insert(QStringLiteral("editHint"), d.canEdit ? QStringLiteral("当前作业允许编辑提交")
                                                          : QStringLiteral("当前作业可能不允许编辑提交"));
        break;
    }
    case TimelineDetailType::forum: {
        rows << kv(QStringLiteral("Forum ID"), QString::number(d.forumId))
             << kv(QStringLiteral("Forum 名称"), d.forumName.isEmpty() ? d.item.name : d.forumName);
        if (!d.forumIntro.isEmpty())
            rows << kv(QStringLiteral("简介"), d.forumIntro);
        rows << kv(QStringLiteral("讨论权限"),
                   d.canStartDiscussion ? QStringLiteral("可发起讨论") : QStringLiteral("当前不可发起讨论"));
        QVariantList discussions;
        for (const ForumDiscussion &discussion : d.discussions)
            discussions << discussionMap(discussion);
        card.insert(QStringLiteral("discussions"), discussions);
        break;
    }
    case TimelineDetailType::mediasite:
        rows << kv(QStringLiteral("活动名"), d.item.name)
             << kv(QStringLiteral("模块类型"), d.item.moduleName.isEmpty() ? QStringLiteral("mediasite")
                                                                            : d.item.moduleName);
        if (!d.mediaSiteUrl.isEmpty())
            rows << kv(QStringLiteral("入口 URL"), d.mediaSiteUrl);
        if (!d.item.activityLabel.isEmpty())
            rows << kv(QStringLiteral("状态"), d.item.activityLabel);
        card.insert(QStringLiteral("copyable"), !d.mediaSiteUrl.isEmpty());
        break;
    case TimelineDetailType::generic:
        break;
    }
    // Inserted after the switch because the cases only append to the local list; inserting earlier
    // would store a copy without their rows.
    card.insert(QStringLiteral("rows"), rows);
    return card;
}

QStringList TimelineDetailPageState::selectedFileNames() const
{
    QStringList names;
    for (const UploadFilePayload &file : m_selected)
        names << file.name;
    return names;
}

// Needs a loaded detail with a real assignment id, at least one chosen file and no file submission
// under way. loadTask() empties the selection, so after a successful submission this stays false
// until files are picked again.
bool TimelineDetailPageState::canSubmitFiles() const
{
    return !m_fileBusy && m_detail && m_detail->instanceId >= 1 && !m_selected.empty() && m_detail->canEdit;
}

bool TimelineDetailPageState::canSubmitText() const
{
    return !m_textBusy && m_detail && m_detail->instanceId >= 1;
}

void TimelineDetailPageState::load()
{
    startDetached(loadTask(), lcApp, "loadTask");
}

// The previous detail is kept while loading and after a failure, so a failed reload sets the error
// message without discarding what was loaded before.
QCoro::Task<> TimelineDetailPageState::loadTask()
{
    const Lifetime::Guard alive = m_lifetime.guard();
    m_loading = true;
    m_error.clear();
    m_selected.clear();
    Q_EMIT changed();
    QPointer<AppSessionController> session = m_session;
    try {
        // A missing session is thrown so that it takes the same route as a failed request and ends
        // up in m_error.
        if (!session)
            throw MoodleApiException(QStringLiteral("请先登录后查看详情。"));
        TimelineDetailData detail = co_await session->loadTimelineDetail(m_inputs.item);
        // The guard is tested first on purpose: isShown() reads members, which may be done only
        // while the object is alive.
        if (!alive || !isShown())
            co_return;
        m_detail = std::move(detail);
    } catch (const MoodleApiException &e) {
        // Logged before the guard is tested, so a failure is recorded even when the page has gone.
        logCurrentFailure(lcCourse, QStringLiteral("loading a timeline item"));
        if (!alive || !isShown())
            co_return;
        m_error = e.message();
    } catch (...) {
        logCurrentFailure(lcCourse, QStringLiteral("loading a timeline item"));
        if (!alive || !isShown())
            co_return;
        m_error = kTimelineDetailFailed;
    }
    m_loading = false;
    Q_EMIT changed();
    // Reached after success and failure alike, so a request for the picker gets an answer in both
    // cases.
    scheduleInitialFileUpload();
}

// Puts the picker off until after a frame, and checks guard and window again then, as the page may
// close in between. Without a page item the request stays pending for the next load.
void TimelineDetailPageState::scheduleInitialFileUpload()
{
    if (!m_pendingInitialFileUpload || !m_pageItem)
        return;
    const Lifetime::Guard alive = m_lifetime.guard();
    runAfterFrame(m_pageItem, [this, alive] {
        if (alive && isShown())
            handleInitialFileUpload();
    });
}

void TimelineDetailPageState::handleInitialFileUpload()
{
    if (!m_pendingInitialFileUpload)
        return;
    // Cleared before anything else is done, so the reload after a submission does not open the
    // picker a second time.
    m_pendingInitialFileUpload = false;
    // Without a detail, as after a failed load, this is false and the user gets the notice below
    // instead of a picker.
    if (m_detail && m_detail->type == TimelineDetailType::assignment && m_detail->instanceId >= 1
        && m_detail->canEdit && m_detail->fileSubmissionEnabled) {
        pickFiles();
        return;
    }
    toast(QStringLiteral("该作业当前不支持文件提交。"));
}

void TimelineDetailPageState::pickFiles()
{
    startDetached(pickTask(), lcApp, "pickTask");
}

// A picker that fails or returns no paths leaves the earlier selection as it was. A successful
// pick replaces that selection and does not add to it.
QCoro::Task<> TimelineDetailPageState::pickTask()
{
    const Lifetime::Guard alive = m_lifetime.guard();
    QStringList paths;
    try {
        paths = co_await FilePickers::current().pickOpenFiles(m_pageItem, {QString(), {}, true});
    } catch (...) {
        co_return;
    }
    if (paths.isEmpty() || !alive || !isShown())
        co_return;
    std::vector<UploadFilePayload> picked;
    for (const QString &raw : paths) {
        const QString path = raw.trimmed();
        if (path.isEmpty())
            continue; // the picker hands out paths only, never bytes
        picked.push_back({QFileInfo(path).fileName(), path, std::nullopt});
    }
    // Paths came back but all of them were blank, which unlike a cancelled picker is reported to
    // the user.
    if (picked.empty()) {
        toast(QStringLiteral("选择的文件不可读取，请重试。"));
        co_return;
    }
    m_selected = std::move(picked);
    Q_EMIT changed();
}

void TimelineDetailPageState::submitFiles()
{
    if (!canSubmitFiles())
        return;
    startDetached(submitTask(Submission::files, m_detail->instanceId, QString()), lcApp, "submitTask");
}

// Both submissions: the busy flag of their kind, the session's call, then
// a reload that shows the site's new status.
QCoro::Task<> TimelineDetailPageState::submitTask(Submission kind, qint64 assignmentId, QString text)
{
    const Lifetime::Guard alive = m_lifetime.guard();
    // The reference points into this object, so after a suspension it may be used only once the
    // guard has been tested.
    bool &busy = kind == Submission::files ? m_fileBusy : m_textBusy;
    busy = true;
    Q_EMIT changed();
    QPointer<AppSessionController> session = m_session;
    bool reload = false;
    try {
        if (!session)
            throw MoodleApiException(QStringLiteral("请先登录后提交作业。"));
        if (kind == Submission::files)
            co_await session->submitAssignmentFiles(assignmentId, m_selected);
        else
            co_await session->submitAssignmentOnlineText(assignmentId, text);
        if (!alive || !isShown())
            co_return;
        toast(kind == Submission::files ? QStringLiteral("文件提交请求已发送，请稍后刷新查看状态。")
                                        : QStringLiteral("提交请求已发送，请稍后刷新查看状态。"));
        // Set only after the session call has succeeded, so a failed submission keeps the chosen
        // files for another try; loadTask() would clear them.
        reload = true;
    } catch (const MoodleApiException &e) {
        logCurrentFailure(lcCourse, QStringLiteral("submitting an assignment"));
        if (alive && isShown())
            toast(QStringLiteral("提交失败：") + e.message());
    } catch (...) {
        logCurrentFailure(lcCourse, QStringLiteral("submitting an assignment"));
        if (alive && isShown())
            toast(QStringLiteral("提交失败，请稍后重试。"));
    }
    // Awaited and not detached, so the busy flag holds until the new status has arrived and a
    // second submission of the same kind cannot start in between.
    if (reload)
        co_await loadTask();
    // Tested again because the reload has suspended since the last check.
    if (alive && isShown()) {
        busy = false;
        Q_EMIT changed();
    }
}

// The trimmed text is what gets sent, so spaces and line breaks around the user's input are
// dropped.
void TimelineDetailPageState::submitOnlineText(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || !canSubmitText())
        return;
    startDetached(submitTask(Submission::onlineText, m_detail->instanceId, trimmed), lcApp, "submitTask");
}

void TimelineDetailPageState::copyMediaSiteLink()
{
    if (!m_detail || m_detail->mediaSiteUrl.isEmpty())
        return;
    QGuiApplication::clipboard()->setText(m_detail->mediaSiteUrl);
    if (isShown())
        toast(QStringLiteral("Mediasite 链接已复制"));
}

// The discussion is handed over by value, so a reload that replaces m_detail cannot pull it away
// from the running task.
void TimelineDetailPageState::openDiscussion(int index)
{
    if (!m_detail || index < 0 || size_t(index) >= m_detail->discussions.size())
        return;
    startDetached(openDiscussionTask(m_detail->discussions[size_t(index)]), lcApp, "openDiscussionTask");
}

// Touches no member after its one suspension and therefore takes no guard. The component changes
// owner as in openInSiteViewer().
QCoro::Task<> TimelineDetailPageState::openDiscussionTask(ForumDiscussion discussion)
{
    RootNavigator *nav = RootNavigator::of(m_pageItem);
    QQmlEngine *engine = nav ? qmlEngine(nav) : nullptr;
    if (!engine)
        co_return;
    auto *component = new QQmlComponent(
        engine, QUrl(u"qrc:/qt-project.org/imports/Velmira/CoursePages/pages/ForumDiscussionPage.qml"_qs), nav);
    // The session travels as a plain QObject pointer, the type of the page's "controller"
    // property, whose setter casts it back.
    NavigatorRoute *route = nav->push(component, {{u"controller"_qs, QVariant::fromValue<QObject *>(m_session.data())},
                                                  {u"discussion"_qs, discussionMap(discussion)}});
    if (!route || !route->page()) {
        delete component;
        co_return;
    }
    component->setParent(route->page());
    co_await route->whenEnded();
}

// An index out of range or a file without an address does nothing. Name and address are copied
// into the viewer's parameters, so the reference to the stored file is not needed after the call.
void TimelineDetailPageState::openAttachment(int index)
{
    if (!m_detail || index < 0 || size_t(index) >= m_detail->introFiles.size())
        return;
    const SubmissionFile &file = m_detail->introFiles[size_t(index)];
    if (file.url.trimmed().isEmpty())
        return;
    startDetached(activity_detail::openInSiteViewer(m_pageItem, m_session.data(),
                                                 file.name.trimmed().isEmpty() ? QStringLiteral("资源详情") : file.name,
                                                 file.url.trimmed()), lcApp, "openInSiteViewer");
}

// ---- Forum discussion ---------------------------------------------------------

ForumDiscussionPageState::ForumDiscussionPageState(QObject *parent) : QObject(parent) {}

ForumDiscussionPageState::~ForumDiscussionPageState()
{
    m_lifetime.end();
}

QObject *ForumDiscussionPageState::controllerObject() const
{
    return m_session.data();
}

// An object of another type casts to null, and the next load then reports that a login is needed.
void ForumDiscussionPageState::setControllerObject(QObject *controller)
{
    m_session = qobject_cast<AppSessionController *>(controller);
    Q_EMIT changed();
}

// Stores the map without loading. The load starts at componentComplete(), when both the controller
// and the discussion have been set.
void ForumDiscussionPageState::setDiscussionMap(const QVariantMap &discussion)
{
    m_discussion = discussion;
    Q_EMIT changed();
}

bool ForumDiscussionPageState::isShown() const
{
    return m_lifetime.alive() && m_pageItem && m_pageItem->window();
}

// Keeps the order in which the session delivered the posts. A post without a subject takes the
// discussion's, and an empty body gets a placeholder.
QVariantList ForumDiscussionPageState::posts() const
{
    QVariantList list;
    for (const ForumPost &post : m_posts) {
        list << QVariantMap{
            {QStringLiteral("subject"), post.subject.isEmpty() ? subject() : post.subject},
            {QStringLiteral("meta"), post.author + QStringLiteral(" · ")
                                         + activity_detail::formatDate(post.timeCreatedAt(), QStringLiteral("未知时间"))},
            {QStringLiteral("privateReply"), post.isPrivateReply},
            {QStringLiteral("message"), post.message.isEmpty() ? QStringLiteral("（无正文）") : post.message}};
    }
    return list;
}

void ForumDiscussionPageState::load()
{
    startDetached(loadTask(), lcApp, "loadTask");
}

// Follows the pattern of the detail page's load: a local session pointer, then guard and window
// tested after each resumption. Posts already loaded are replaced only on success.
QCoro::Task<> ForumDiscussionPageState::loadTask()
{
    const Lifetime::Guard alive = m_lifetime.guard();
    m_loading = true;
    m_error.clear();
    Q_EMIT changed();
    QPointer<AppSessionController> session = m_session;
    try {
        if (!session)
            throw MoodleApiException(QStringLiteral("请先登录后查看讨论内容。"));
        // A map without a usable "id" converts to 0, and the request is still made with that
        // number.
        std::vector<ForumPost> posts =
            co_await session->loadForumDiscussionPosts(m_discussion.value(QStringLiteral("id")).toLongLong());
        if (!alive || !isShown())
            co_return;
        m_posts = std::move(posts);
    } catch (const MoodleApiException &e) {
        logCurrentFailure(lcCourse, QStringLiteral("loading a discussion"));
        if (!alive || !isShown())
            co_return;
        m_error = e.message();
    } catch (...) {
        logCurrentFailure(lcCourse, QStringLiteral("loading a discussion"));
        if (!alive || !isShown())
            co_return;
        m_error = QStringLiteral("讨论内容加载失败，请稍后重试。");
    }
    m_loading = false;
    Q_EMIT changed();
}

} // namespace velmira
