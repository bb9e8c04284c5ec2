/*
 * Carries out one action proposed by the assistant in two stages. `execute` checks the user's
 * confirmation, `prepare` checks the action against the current login and data and gathers what
 * its type needs in a PreparedAssistantAction, and `handoff` then opens a page, switches the tab
 * or calls the session. The lease captured by `validatedLease` travels with the prepared action
 * and is tested again after waits, because the login can end during any of them. A broken rule
 * throws AiAssistantActionException through `refuse`, whereas a login that ends midway makes the
 * action stop quietly.
 */
#include "assistant/orchestration/ai_assistant_action_executor.h"

#include "config/app_config.h"
#include "core/clock.h"
#include "core/failure_log.h"
#include "core/format_error.h"
#include "core/logging.h"
#include "assistant/services/assistant_action_runtime.h"
#include "assistant/services/assistant_tool_registry.h"
#include "mail/services/mail_attachment_store.h"
#include "mail/services/mail_service.h"
#include "services/official_url_policy.h"
#include "course_site/pages/course_page_routes.h"
#include "core/detached_task.h"
#include "mail/pages/compose_mail_controller.h"
#include "mail/pages/mail_detail_controller.h"
#include "timetable/pages/ta_course_manager_page.h"
#include "mail/state/mail_assistant_intent_controller.h"
#include "timetable/state/ta_course_controller.h"
#include "widgets/root_navigator.h"
#include "widgets/zuvi_notice.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QPair>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>

namespace velmira {

namespace {

using Type = AssistantActionType;
using Kind = AssistantActionHandoffKind;

// Being `[[noreturn]]`, it lets the code after a check use an optional or iterator without an else
// branch. Thrown inside a coroutine, the exception is kept in the task and comes out at the
// caller's `co_await`.
[[noreturn]] void refuse(const QString &message)
{
    throw AiAssistantActionException(message);
}

const QString kMailReference = QStringLiteral("邮件引用已失效，请刷新邮箱后重试。");
const QString kTaListChanged = QStringLiteral("TA 课列表已更新，请重新询问Pirra。");
const QString kTaDraftInvalid = QStringLiteral("Pirra返回的 TA 课草稿格式无效。");
const QString kNotHere = QStringLiteral("当前页面暂时无法执行该操作。");

// Trims before it measures, so surrounding blanks do not use up the bound, and text of blanks only
// comes out empty. Callers therefore test the result for emptiness, not the raw field. Lengths are
// UTF-16 units, and longer text is cut without an error.
QString limit(const QString &text, qsizetype bound)
{
    const QString trimmed = text.trimmed();
    return trimmed.size() > bound ? trimmed.left(bound) : trimmed;
}

// The pattern keeps out forms that `toLongLong` alone would accept, such as `+5`. A number too
// large for 64 bits passes the pattern but clears `ok`, so it reads as none as well.
std::optional<qint64> decimal(const QString &text)
{
    static const QRegularExpression digits(QStringLiteral("^-?[0-9]+$"));
    if (!digits.match(text).hasMatch())
        return std::nullopt;
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

std::optional<MailFolder> folderNamed(const QString &name)
{
    static const QList<std::pair<QString, MailFolder>> folders = {
        {QStringLiteral("inbox"), MailFolder::inbox},
        {QStringLiteral("sent"), MailFolder::sent},
        {QStringLiteral("drafts"), MailFolder::drafts},
        {QStringLiteral("trash"), MailFolder::trash},
    };
    for (const auto &[wire, folder] : folders) {
        if (wire == name)
            return folder;
    }
    return std::nullopt;
}

// Several action types share one hand-off and are told apart later by the action's type or by the
// prepared fields. The switch has no default, so a compiler that warns about unhandled enumerators
// points here when a type is added. A value that matches no case gets `none`, for which `handoff`
// does nothing.
Kind handoffKindOf(Type type)
{
    switch (type) {
    case Type::openAppTab: return Kind::appTab;
    case Type::openPage:
    case Type::openOfficialSystem: return Kind::officialPage;
    case Type::openAssignment: return Kind::assignmentDetail;
    case Type::uploadAssignmentFile: return Kind::assignmentFileUpload;
    case Type::openCourse:
    case Type::prepareCoursePack: return Kind::courseDetail;
    case Type::batchDownloadCourseFiles: return Kind::courseBatchDownload;
    case Type::openMail: return Kind::mailDetail;
    case Type::downloadAttachment: return Kind::mailAttachment;
    case Type::deleteMail:
    case Type::restoreMail: return Kind::mailMutation;
    case Type::showCampusPlace: return Kind::campusPlace;
    case Type::composeEmail: return Kind::mailCompose;
    case Type::submitAssignment: return Kind::assignmentOnlineText;
    case Type::openTaCourseManager:
    case Type::addTaCourse:
    case Type::updateTaCourse:
    case Type::deleteTaCourse: return Kind::taCourseManager;
    case Type::scheduleNotification: return Kind::localNotification;
    case Type::startQuizAttempt:
    case Type::saveQuizAnswers:
    case Type::submitQuizAttempt: return Kind::quizMutation;
    }
    return Kind::none;
}

// Carries only the action and the status, so whatever was gathered before the login ended is
// dropped. `execute` returns without a message when it gets one.
PreparedAssistantAction stale(const AssistantAction &action)
{
    PreparedAssistantAction prepared;
    prepared.action = action;
    prepared.status = AssistantActionPreparationStatus::stale;
    return prepared;
}

} // namespace

// The objects passed by reference are borrowed; only the two callbacks are kept by value. The
// clock is used without a null test, so it has to outlive this object.
AiAssistantActionExecutor::AiAssistantActionExecutor(NavigatorKey &navigatorKey, AppSessionController &session,
                                                     MailServiceFactory mailServiceFactory,
                                                     CloseAssistant closeAssistant, TaCourseController &taCourses,
                                                     RootShellController &shell,
                                                     MailAssistantIntentController &mailIntents, Clock &clock)
    : m_navigatorKey(&navigatorKey), m_session(&session), m_mailServiceFactory(std::move(mailServiceFactory)),
      m_closeAssistant(std::move(closeAssistant)), m_taCourses(&taCourses), m_shell(&shell),
      m_mailIntents(&mailIntents), m_clock(&clock)
{
}

QString AiAssistantActionExecutor::universityDomain()
{
    return AppConfig::zuviCookieDomain();
}

bool AiAssistantActionExecutor::isOfficialEmail(const QString &address, const QString &domain)
{
    const QStringList pieces = address.split(u'@');
    if (pieces.size() != 2)
        return false;
    static const QRegularExpression local(QStringLiteral("^[a-z0-9._%+-]{1,64}$"));
    // Labels of a-z, 0-9 and "-", joined by single dots: a comma, a blank or
    // a line break here would carry further recipients or headers.
    static const QRegularExpression host(QStringLiteral("^[a-z0-9-]+(\\.[a-z0-9-]+)*$"));
    const QString &domainPiece = pieces.at(1);
    if (!local.match(pieces.at(0)).hasMatch() || !host.match(domainPiece).hasMatch())
        return false;
    // The dot in front of `domain` is what limits the match to real subdomains: with `a.b` as the
    // domain, `m.a.b` passes and `ma.b` does not. `domain` must therefore come without a leading
    // dot. The patterns above know lower case only, so the caller lowers the address first.
    return domainPiece == domain || domainPiece.endsWith(u'.' + domain);
}

// Checks.

AppSessionLease AiAssistantActionExecutor::validatedLease(const AssistantAction &action) const
{
    // Captured once and passed along for the rest of the action. Later code asks this same lease
    // whether it is still active; capturing a new one after a wait could accept a different login
    // from the one checked here.
    const std::optional<AppSessionLease> lease = m_session ? m_session->captureSessionLease() : std::nullopt;
    if (!lease || !lease->isActive())
        refuse(QStringLiteral("当前登录状态无法执行该操作。"));
    if (AssistantActionRuntime::actionExpired(action, m_clock->now()))
        refuse(QStringLiteral("这个Pirra操作已过期，请重新询问。"));
    // Expiry is tested before ownership, so an old action from another account is reported as
    // expired.
    if (!AssistantActionRuntime::actionBelongsToLease(action, *lease))
        refuse(QStringLiteral("这个Pirra操作不属于当前登录账号，已阻止执行。"));
    return *lease;
}

// Finds the item by id, then compares the identity the action carries with one computed from the
// item as it is now, so a change that alters the identity since the assistant saw it is refused.
// The result is a copy, which stays valid when the session replaces its list during a later wait.
TimelineItem AiAssistantActionExecutor::validatedTimelineItem(const AssistantAction &action) const
{
    const std::optional<qint64> id = decimal(action.targetId);
    const std::vector<TimelineItem> &items = m_session->timeline();
    // An id that `decimal` could not read matches no item, so it ends in the same "not found"
    // refusal as an unknown id.
    const auto found = std::find_if(items.cbegin(), items.cend(),
                                    [&id](const TimelineItem &item) { return id && item.id == *id; });
    if (found == items.cend())
        refuse(QStringLiteral("没有找到对应的 DDL 或作业。"));
    if (action.targetIdentity.trimmed().isEmpty()
        || action.targetIdentity != AssistantActionRuntime::timelineIdentity(*found))
        refuse(QStringLiteral("这个 DDL 或作业已更新，请刷新后重试。"));
    return *found;
}

CourseSummary AiAssistantActionExecutor::validatedCourse(const AssistantAction &action) const
{
    const std::optional<qint64> id = decimal(action.targetId);
    const std::vector<CourseSummary> &courses = m_session->courses();
    const auto found = std::find_if(courses.cbegin(), courses.cend(),
                                    [&id](const CourseSummary &course) { return id && course.id == *id; });
    if (found == courses.cend())
        refuse(QStringLiteral("没有找到对应课程。"));
    // A blank identity is refused on its own, before the comparison, so an action that names only
    // an id is never enough to open a course.
    if (action.targetIdentity.trimmed().isEmpty()
        || action.targetIdentity != AssistantActionRuntime::courseIdentity(*found))
        refuse(QStringLiteral("这个课程引用已更新，请刷新后重试。"));
    return *found;
}

// As in IMAP, a UID names a message only within one folder and one UID validity value, so all
// three must be present and both numbers positive. This checks form only: `validatedMailIdentity`
// adds the identity of the mail, and `requireAttachmentReference` adds that of the attachment.
AiAssistantActionExecutor::MailTarget AiAssistantActionExecutor::validatedMailFields(const AssistantAction &action)
{
    const std::optional<MailFolder> folder = folderNamed(action.mailFolder);
    if (!folder || !action.mailUid || *action.mailUid <= 0 || !action.mailboxUidValidity
        || *action.mailboxUidValidity <= 0)
        refuse(kMailReference);
    return {*folder, *action.mailUid, *action.mailboxUidValidity};
}

AiAssistantActionExecutor::MailTarget AiAssistantActionExecutor::validatedMailIdentity(const AssistantAction &action)
{
    const MailTarget target = validatedMailFields(action);
    if (action.targetIdentity.trimmed().isEmpty()
        || action.targetIdentity
            != AssistantActionRuntime::mailIdentity(target.folder, target.uid, target.uidValidity))
        refuse(kMailReference);
    return target;
}

// Builds the entry from the assistant's draft and leaves id and revision to the caller: a fresh id
// and 0 for a new entry, the stored values for an update. An overlong title or location is cut,
// but a missing or out-of-range time refuses the whole draft.
TaCourseEntry AiAssistantActionExecutor::taEntryFromAction(const AssistantAction &action, const QString &id,
                                                           qint64 revision)
{
    TaCourseEntry entry;
    entry.id = id;
    entry.revision = revision;
    entry.title = limit(action.taTitle, 160);
    entry.location = limit(action.taLocation, 160);
    // Times are minutes since midnight. The end may be 1440, so a class from 22:00 to 24:00 is
    // 1320 to 1440. The end must be greater than the start, so an entry cannot run past midnight
    // into the next day.
    if (entry.title.isEmpty() || !action.taWeekday || *action.taWeekday < 1 || *action.taWeekday > 7
        || !action.taStartMinutes || *action.taStartMinutes < 0 || *action.taStartMinutes > 1439
        || !action.taEndMinutes || *action.taEndMinutes <= *action.taStartMinutes || *action.taEndMinutes > 1440)
        refuse(kTaDraftInvalid);
    entry.weekday = int(*action.taWeekday);
    entry.startMinutes = int(*action.taStartMinutes);
    entry.endMinutes = int(*action.taEndMinutes);
    if (action.taRepeatType == QLatin1String("weekly")) {
        entry.repeatType = TaCourseRepeatType::weekly;
    } else if (action.taRepeatType == QLatin1String("singleWeek")) {
        if (!action.taWeekStart)
            refuse(kTaDraftInvalid);
        entry.repeatType = TaCourseRepeatType::singleWeek;
        // The instant becomes local time before its date is taken. In a zone eight hours ahead of
        // UTC, midnight on a Monday is 16:00 on Sunday in UTC, and the UTC date could lead to the
        // wrong week.
        entry.weekStart =
            TaCourseEntry::normalizeWeekStart(action.taWeekStart->toDateTimeUtc().toLocalTime().date());
    } else {
        refuse(kTaDraftInvalid);
    }
    return entry;
}

// Turns the action into an intent for the course manager; nothing is changed here. The revision is
// read once and nothing is awaited afterwards, so the revision, the identity and the entry in the
// intent all describe the same state of the list.
PreparedAssistantAction AiAssistantActionExecutor::prepareTaCourse(const AssistantAction &action,
                                                                   PreparedAssistantAction prepared) const
{
    if (!m_taCourses)
        refuse(kNotHere);
    const qint64 revision = m_taCourses->revision();
    AssistantTaCourseIntent intent;
    intent.expectedCollectionRevision = revision;
    // Opening the manager changes no entry, so it skips the revision comparison below and takes
    // its identity from the current list instead of checking the one in the action.
    if (action.type == Type::openTaCourseManager) {
        intent.kind = AssistantTaCourseIntentKind::open;
        intent.targetIdentity = AssistantActionRuntime::taCourseCollectionIdentity(revision);
        prepared.taCourseIntent = intent;
        return prepared;
    }
    if (action.taExpectedCollectionRevision != revision)
        refuse(kTaListChanged);
    if (action.type == Type::addTaCourse) {
        intent.kind = AssistantTaCourseIntentKind::add;
        intent.targetIdentity = AssistantActionRuntime::taCourseCollectionIdentity(revision);
        if (action.targetIdentity != intent.targetIdentity)
            refuse(kTaListChanged);
        // A new entry gets its id here and revision 0; the `targetId` of the action plays no part
        // in an add.
        intent.entry = taEntryFromAction(action, TaCourseEntry::createId(), 0);
        prepared.taCourseIntent = intent;
        return prepared;
    }
    const QList<TaCourseEntry> &entries = m_taCourses->entries();
    const auto matches = [&action](const TaCourseEntry &e) { return e.id == action.targetId; };
    // Exactly one match is demanded, not at least one: with a duplicated id it would be unclear
    // which entry the user agreed to change or delete.
    if (std::count_if(entries.cbegin(), entries.cend(), matches) != 1)
        refuse(QStringLiteral("没有找到对应的 TA 课。"));
    const TaCourseEntry &current = *std::find_if(entries.cbegin(), entries.cend(), matches);
    intent.targetIdentity = AssistantActionRuntime::taCourseEntryIdentity(revision, current);
    // Both the entry's own revision and its identity must agree. The identity is computed from the
    // list revision and the stored entry, so it ties the action to the entry as it stands now.
    if (action.taExpectedEntryRevision != current.revision || action.targetIdentity != intent.targetIdentity)
        refuse(QStringLiteral("这条 TA 课已更新，请重新询问Pirra。"));
    intent.expectedEntryRevision = current.revision;
    if (action.type == Type::deleteTaCourse) {
        intent.kind = AssistantTaCourseIntentKind::remove;
        intent.entry = current;
    } else {
        intent.kind = AssistantTaCourseIntentKind::update;
        // Id and revision come from the stored entry, and the remaining fields from the draft. The
        // draft replaces the entry as a whole, so a field it leaves out is not filled in from
        // `current`. A delete carries the stored entry unchanged.
        intent.entry = taEntryFromAction(action, current.id, current.revision);
    }
    prepared.taCourseIntent = intent;
    return prepared;
}

// Runs the checks common to all types, then those of the one type, and returns what `handoff` will
// need. The action is taken by value because a coroutine keeps its parameters across waits, while
// a reference could outlive the caller's object.
QCoro::Task<PreparedAssistantAction> AiAssistantActionExecutor::prepare(AssistantAction action)
{
    const AssistantToolDefinition &definition = AssistantToolRegistry::definitionFor(action.type);
    // The registry decides which types need confirmation. An action of such a type that does not
    // say so itself is refused rather than corrected, since its own flag is what `execute` reads
    // when it asks for the user's consent.
    if (definition.requiresConfirmation && !action.requiresConfirmation)
        refuse(QStringLiteral("Pirra返回了未声明确认要求的操作，已阻止执行。"));
    const AppSessionLease lease = validatedLease(action);
    PreparedAssistantAction prepared;
    prepared.action = action;
    // Returned only after the lease check, so an expired or foreign action is refused even when
    // its type is unsupported.
    if (definition.executionMode == AssistantToolExecutionMode::unsupported) {
        prepared.status = AssistantActionPreparationStatus::unsupported;
        co_return prepared;
    }
    prepared.status = AssistantActionPreparationStatus::ready;
    prepared.handoffKind = handoffKindOf(action.type);
    prepared.lease = lease;

    switch (action.type) {
    case Type::composeEmail: co_return co_await prepareMailCompose(action, lease, prepared);
    case Type::openAssignment: prepared.timelineItem = validatedTimelineItem(action); co_return prepared;
    case Type::openCourse:
    case Type::batchDownloadCourseFiles: prepared.course = validatedCourse(action); co_return prepared;
    case Type::prepareCoursePack:
        prepared.course = validatedCourse(action);
        // `handoffCourse` shows this sentence before it closes the assistant. The other course
        // types leave the summary alone.
        prepared.summary = QStringLiteral("Pirra只会打开课程资料清单，不会自动批量下载。");
        co_return prepared;
    // Called only for the exception it may throw. The target is not stored, as `handoffOpenMail`
    // works it out again from the action.
    case Type::openMail: validatedMailIdentity(action); co_return prepared;
    case Type::showCampusPlace:
        prepared.placeQuery = limit(action.placeQuery, 160);
        if (prepared.placeQuery.isEmpty())
            refuse(QStringLiteral("Pirra没有提供要打开的校园地点。"));
        co_return prepared;
    case Type::downloadAttachment: requireAttachmentReference(action); co_return prepared;
    case Type::deleteMail:
    case Type::restoreMail: co_return prepareMailMutation(action, prepared);
    case Type::openAppTab: co_return prepareAppTab(action, prepared);
    case Type::openTaCourseManager:
    case Type::addTaCourse:
    case Type::updateTaCourse:
    case Type::deleteTaCourse: co_return prepareTaCourse(action, prepared);
    case Type::scheduleNotification: co_return prepareReminder(action, prepared);
    case Type::submitAssignment:
    case Type::uploadAssignmentFile: co_return co_await prepareSubmission(action, lease, prepared);
    case Type::startQuizAttempt:
    case Type::saveQuizAnswers:
    case Type::submitQuizAttempt: co_return co_await prepareQuiz(action, lease, prepared);
    case Type::openPage: co_return prepareOfficialPage(action, prepared);
    case Type::openOfficialSystem: co_return prepareOfficialSystem(action, prepared);
    }
    // Reached only by a type value that none of the cases names, since each case returns or
    // throws.
    refuse(kNotHere);
}

// A draft to an official address only, with the credentials it is sent with.
QCoro::Task<PreparedAssistantAction> AiAssistantActionExecutor::prepareMailCompose(AssistantAction action,
                                                                                    AppSessionLease lease,
                                                                                    PreparedAssistantAction prepared)
{
    // Lowered before the check because `isOfficialEmail` accepts lower case only. The trimmed and
    // lowered form is also what the draft is addressed to, so the address checked is the address
    // used.
    prepared.recipient = action.recipient.trimmed().toLower();
    prepared.subject = limit(action.subject, 300);
    prepared.body = limit(action.body, 8000);
    if (!isOfficialEmail(prepared.recipient, universityDomain()))
        refuse(QStringLiteral("邮件收件人需使用有效的 Zuvi 官方邮箱。"));
    if (prepared.subject.isEmpty() || prepared.body.isEmpty())
        refuse(QStringLiteral("邮件主题和正文不能为空。"));
    QPointer<AppSessionController> session = m_session;
    const std::optional<MailAccessCredentials> credentials = co_await session->loadMailAccessCredentials();
    // Asked before the credentials are looked at: if the login ended during the load, the action
    // stops quietly instead of reporting missing credentials for a session that is gone.
    if (!lease.isActive())
        co_return stale(action);
    if (!credentials)
        refuse(QStringLiteral("当前登录状态无法发送邮件。"));
    prepared.mailCredentials = credentials;
    co_return prepared;
}

// The identity covers the folder, both numbers and the part id, but not the file name. The name
// only has to be present here; `handoffOpenMail` compares it with the real attachment once the
// mail has been read.
void AiAssistantActionExecutor::requireAttachmentReference(const AssistantAction &action)
{
    const MailTarget target = validatedMailFields(action);
    const QString partId = limit(action.mailPartId, 160);
    if (partId.isEmpty() || limit(action.attachmentName, 255).isEmpty())
        refuse(QStringLiteral("附件引用不完整，请重新打开邮件后再试。"));
    if (action.targetIdentity
        != AssistantActionRuntime::mailAttachmentIdentity(target.folder, target.uid, target.uidValidity, partId))
        refuse(QStringLiteral("附件引用已失效，请重新打开邮件后再试。"));
}

// A deleted mail can only be restored, any other only deleted.
PreparedAssistantAction AiAssistantActionExecutor::prepareMailMutation(const AssistantAction &action,
                                                                       PreparedAssistantAction prepared)
{
    // The folder tested below is also part of the identity checked here, so a mail's reference
    // cannot be kept while its folder is exchanged for another.
    const MailTarget target = validatedMailIdentity(action);
    const bool restore = action.type == Type::restoreMail;
    if (restore && target.folder != MailFolder::trash)
        refuse(QStringLiteral("只有已删除邮箱中的邮件可以恢复。"));
    if (!restore && target.folder == MailFolder::trash)
        refuse(QStringLiteral("Pirra不能请求永久删除已删除邮箱中的邮件。"));
    prepared.mailIntent = AssistantMailIntent{restore ? AssistantMailIntentKind::restore
                                                       : AssistantMailIntentKind::delete_,
                                              target.folder, target.uid, target.uidValidity, action.targetIdentity};
    return prepared;
}

PreparedAssistantAction AiAssistantActionExecutor::prepareAppTab(const AssistantAction &action,
                                                                 PreparedAssistantAction prepared)
{
    static const QList<std::pair<QString, AppTab>> tabs = {
        {QStringLiteral("home"), AppTab::home},     {QStringLiteral("mail"), AppTab::mail},
        {QStringLiteral("quorel"), AppTab::quorel}, {QStringLiteral("schedule"), AppTab::schedule},
        {QStringLiteral("user"), AppTab::user},
    };
    // Ids are compared exactly, including case. An unknown or empty one leaves `appTab` unset and
    // is refused below, which is why the hand-off can use the tab without testing it.
    for (const auto &[id, tab] : tabs) {
        if (id == action.targetId)
            prepared.appTab = tab;
    }
    if (!prepared.appTab)
        refuse(QStringLiteral("Pirra返回了无效的应用页面。"));
    return prepared;
}

// A reminder of bounded size, between a minute and 366 days from now.
PreparedAssistantAction AiAssistantActionExecutor::prepareReminder(const AssistantAction &action,
                                                                   PreparedAssistantAction prepared) const
{
    prepared.reminderTitle = action.notificationTitle.trimmed();
    prepared.reminderBody = action.notificationBody.trimmed();
    prepared.reminderAt = action.notificationAt;
    if (prepared.reminderTitle.isEmpty() || prepared.reminderBody.isEmpty() || !prepared.reminderAt)
        refuse(QStringLiteral("提醒信息不完整，请让Pirra重新生成。"));
    // Longer texts are refused, not cut as `limit` would do, so the user never gets a shortened
    // reminder without being told.
    if (prepared.reminderTitle.size() > 160 || prepared.reminderBody.size() > 1000)
        refuse(QStringLiteral("提醒内容过长，请精简后重试。"));
    const Instant now = m_clock->now();
    // The lower bound is strict: a time exactly 60 seconds ahead is refused and 61 seconds is
    // accepted. The upper bound is inclusive, with 366 × 86400 = 31622400 seconds still allowed.
    if (!(*prepared.reminderAt > now.plusSeconds(60)))
        refuse(QStringLiteral("提醒时间必须至少晚于现在 1 分钟。"));
    if (*prepared.reminderAt > now.plusSeconds(31622400))
        refuse(QStringLiteral("提醒时间不能超过未来 366 天。"));
    return prepared;
}

PreparedAssistantAction AiAssistantActionExecutor::prepareOfficialPage(const AssistantAction &action,
                                                                       PreparedAssistantAction prepared)
{
    // The policy reports a bad address as FormatError, which is turned into this class's own
    // exception so that the user reads a sentence about the page. Other exceptions pass through
    // unchanged.
    try {
        prepared.pageUri = OfficialUrlPolicy::configured().requireZuviUrl(action.url);
    } catch (const FormatError &) {
        refuse(QStringLiteral("Pirra返回的页面需为 Zuvi 官方 HTTPS 页面。"));
    }
    prepared.pageTitle = limit(action.title, 80);
    if (prepared.pageTitle.isEmpty())
        prepared.pageTitle = QStringLiteral("Zuvi 官网");
    return prepared;
}

// The action only picks one of two keys; the address itself comes from the app's configuration. It
// still goes through the policy, so a failure there points to the configuration and gets its own
// sentence.
PreparedAssistantAction AiAssistantActionExecutor::prepareOfficialSystem(const AssistantAction &action,
                                                                         PreparedAssistantAction prepared)
{
    QString start;
    if (action.targetId == QLatin1String("portal")) {
        prepared.pageTitle = QStringLiteral("Zuvi Portal");
        start = AppConfig::zuviPortalBaseUrl();
    } else if (action.targetId == QLatin1String("mis")) {
        prepared.pageTitle = QStringLiteral("Zuvi MIS");
        start = AppConfig::zuviMisBaseUrl();
    } else {
        refuse(QStringLiteral("Pirra返回了无效的学校系统。"));
    }
    try {
        prepared.pageUri = OfficialUrlPolicy::configured().requireTrustedPageUrl(start);
    } catch (const FormatError &) {
        refuse(QStringLiteral("学校系统地址配置无效。"));
    }
    return prepared;
}

// Prepares both ways to hand in an assignment, online text and files. The assignment's detail is
// loaded now because the action cannot know whether it is still editable, which kinds it accepts
// and how large files may be. Nothing is submitted here.
QCoro::Task<PreparedAssistantAction> AiAssistantActionExecutor::prepareSubmission(AssistantAction action,
                                                                                   AppSessionLease lease,
                                                                                   PreparedAssistantAction prepared)
{
    const bool online = action.type == Type::submitAssignment;
    if (online) {
        prepared.onlineText = limit(action.body, 8000);
        if (prepared.onlineText.isEmpty())
            refuse(QStringLiteral("作业提交内容不能为空。"));
    }
    const TimelineItem item = validatedTimelineItem(action);
    QPointer<AppSessionController> session = m_session;
    const TimelineDetailData detail = co_await session->loadTimelineDetail(item);
    if (!lease.isActive() || !session)
        co_return stale(action);
    // Looked up a second time because the timeline may have changed while the detail was loading.
    // An item that vanished or changed meanwhile is refused, and otherwise the current copy is the
    // one handed on.
    prepared.timelineItem = validatedTimelineItem(action);
    const bool usable = detail.type == TimelineDetailType::assignment && detail.instanceId > 0 && detail.canEdit;
    if (online && !(usable && detail.onlineTextEnabled))
        refuse(QStringLiteral("该作业当前不支持在线文本提交。"));
    if (!online) {
        if (!(usable && detail.fileSubmissionEnabled))
            refuse(QStringLiteral("该作业当前不支持文件提交。"));
        // Only local file references count as files to upload; other attachments of the message
        // are passed over. A reference without usable content is left out, so the list may end up
        // empty, and the page then opens its file picker.
        for (const AssistantInputAttachment &attachment : action.localAttachments) {
            if (!attachment.isLocalFileReference())
                continue;
            UploadFilePayload file{attachment.name, attachment.localFilePath, std::nullopt};
            if (file.hasUsableContent())
                prepared.uploadFiles.push_back(file);
        }
        // Limits of 0 or less are not enforced, here and for the size below. With a limit of 2,
        // three usable files are refused together instead of being cut to two.
        if (detail.maxFileSubmissions > 0 && detail.maxFileSubmissions < qint64(prepared.uploadFiles.size()))
            refuse(QStringLiteral("该作业最多允许 %1 个文件。").arg(detail.maxFileSubmissions));
        for (const AssistantInputAttachment &attachment : action.localAttachments) {
            if (!attachment.isLocalFileReference())
                continue;
            // A local reference carries no bytes, so its recorded size is preferred, then the
            // recorded resource size, and the byte array only as the last resort. The limit
            // applies to each file, not to their sum.
            const qint64 size = attachment.localByteCount
                ? *attachment.localByteCount
                : attachment.resourceByteCount ? *attachment.resourceByteCount : attachment.bytes.size();
            if (detail.maxSubmissionSizeBytes > 0 && size > detail.maxSubmissionSizeBytes)
                refuse(QStringLiteral("选择的文件超过该作业允许的单文件大小。"));
        }
    }
    prepared.timelineDetail = detail;
    co_return prepared;
}

// Matches each proposed answer with the attempt as just loaded. It is all or nothing: one
// outdated, repeated or unfitting answer refuses the whole set, so a save or submission never goes
// out with part of the answers.
std::vector<QuizAnswerDraft> AiAssistantActionExecutor::validatedQuizDrafts(const AssistantAction &action,
                                                                            const QuizAttemptSnapshot &attempt)
{
    if (action.quizResponses.isEmpty())
        refuse(QStringLiteral("没有可处理的 Quiz 答案。"));
    std::vector<QuizAnswerDraft> drafts;
    QSet<QPair<qint64, QString>> seen;
    for (const AssistantQuizResponse &response : action.quizResponses) {
        const auto question = std::find_if(attempt.questions.cbegin(), attempt.questions.cend(),
                                           [&](const QuizQuestionData &q) { return q.slot == response.slot; });
        // Slot and field name together form the key, so one question may receive several answers
        // for different fields, but a second value for the same field is refused.
        const QPair<qint64, QString> key{response.slot, response.fieldName};
        if (question == attempt.questions.cend() || seen.contains(key))
            refuse(QStringLiteral("Quiz 答案包含失效或重复字段。"));
        seen.insert(key);
        const auto named = [&](const QuizAnswerField &f) { return f.name == response.fieldName; };
        if (std::count_if(question->fields.cbegin(), question->fields.cend(), named) != 1)
            refuse(QStringLiteral("Quiz 答案字段已变化，请重新生成答案。"));
        const QuizAnswerField &field = *std::find_if(question->fields.cbegin(), question->fields.cend(), named);
        // The value must be within the field's length. A field without options takes any such
        // text, while a field with options takes only a value equal to one of them.
        const bool fits = response.value.size() <= field.maxLength
            && (field.options.empty()
                || std::any_of(field.options.cbegin(), field.options.cend(),
                               [&](const QuizAnswerOption &o) { return o.value == response.value; }));
        if (!fits)
            refuse(QStringLiteral("Quiz 答案值不在当前允许范围内。"));
        drafts.push_back({int(response.slot), response.fieldName, response.value});
    }
    return drafts;
}

// Loads the attempt afresh and checks the action against it, since the quiz may have moved on
// since the assistant read it. Starting needs no answers and returns early; saving and submitting
// share the remaining checks and both need at least one answer.
QCoro::Task<PreparedAssistantAction> AiAssistantActionExecutor::prepareQuiz(AssistantAction action,
                                                                             AppSessionLease lease,
                                                                             PreparedAssistantAction prepared)
{
    const TimelineItem item = validatedTimelineItem(action);
    QPointer<AppSessionController> session = m_session;
    const QuizAttemptSnapshot attempt = co_await session->loadQuizAttempt(item);
    if (!lease.isActive() || !session)
        co_return stale(action);
    if (attempt.itemId != action.targetId)
        refuse(QStringLiteral("Quiz 活动标识已变化，请重新读取题目。"));
    prepared.timelineItem = item;
    prepared.quizAttempt = attempt;
    if (action.type == Type::startQuizAttempt) {
        // Starting is refused while an attempt is active, so a repeated action does not start a
        // second one.
        if (!attempt.canStart || attempt.hasActiveAttempt())
            refuse(QStringLiteral("Quiz 已经开始或当前无法开始。"));
        co_return prepared;
    }
    // Answers belong to one particular attempt. The action must name it and it must be the active
    // one, or answers worked out for an earlier attempt would land in a new one.
    if (!attempt.hasActiveAttempt() || !action.quizAttemptId || attempt.attemptId != *action.quizAttemptId)
        refuse(QStringLiteral("Quiz attempt 已变化，请重新生成答案。"));
    // Saving needs questions that can still be edited. Submitting needs only an existing attempt,
    // as its questions may already be closed for editing.
    const bool allowed = action.type == Type::saveQuizAnswers ? attempt.hasEditableQuestions : attempt.hasAttempt;
    if (!allowed)
        refuse(QStringLiteral("Quiz 当前不允许执行该操作。"));
    prepared.quizDrafts = validatedQuizDrafts(action, attempt);
    co_return prepared;
}

// Hand-off.

QCoro::Task<> AiAssistantActionExecutor::execute(AssistantAction action, bool userConfirmed)
{
    if (!m_navigatorKey || !m_navigatorKey->isMounted())
        refuse(kNotHere);
    const AssistantToolDefinition &definition = AssistantToolRegistry::definitionFor(action.type);
    if (definition.requiresConfirmation && !action.requiresConfirmation)
        refuse(QStringLiteral("Pirra返回了未声明确认要求的操作，已阻止执行。"));
    // Follows the action's own flag, so an action that asks for confirmation needs it even when
    // the registry does not demand it. The test above covers the opposite case.
    if (action.requiresConfirmation && !userConfirmed)
        refuse(QStringLiteral("该操作必须先由用户确认。"));
    const PreparedAssistantAction prepared = co_await prepare(std::move(action));
    switch (prepared.status) {
    // The empty text still raises the exception, so the caller learns that nothing was done but
    // gets no sentence to show. A stale action ends normally instead.
    case AssistantActionPreparationStatus::unsupported: refuse(QString());
    case AssistantActionPreparationStatus::stale: co_return;
    case AssistantActionPreparationStatus::ready: co_await handoff(prepared); co_return;
    }
}

// Without a callback there is nothing to close and it returns at once. The hand-offs wait here
// before opening their page, and must test the lease again afterwards.
QCoro::Task<> AiAssistantActionExecutor::closeAssistant()
{
    if (m_closeAssistant)
        co_await m_closeAssistant();
}

// Gives the navigator only while the login checked at the start still holds. The plain pointer is
// good until the next wait; after that it has to be fetched again, as the hand-offs do.
RootNavigator *AiAssistantActionExecutor::liveNavigator(const AppSessionLease &lease) const
{
    if (!m_navigatorKey || !lease.isActive())
        return nullptr;
    return m_navigatorKey->navigator();
}

// Does nothing for blank text or when there is no overlay to show it in. It does not look at the
// lease, so a caller that has waited checks that first.
void AiAssistantActionExecutor::showMessage(const QString &text) const
{
    RootNavigator *navigator = m_navigatorKey ? m_navigatorKey->navigator() : nullptr;
    if (!navigator || !navigator->overlay() || text.trimmed().isEmpty())
        return;
    ZuviToast::instance()->showInOverlay(navigator->overlay(), qmlEngine(navigator), text);
}

// Sends a ready action to its destination. `prepared` is held by value in the coroutine, so the
// lambdas below may capture by reference: they run while this coroutine is suspended and its
// locals still exist.
QCoro::Task<> AiAssistantActionExecutor::handoff(PreparedAssistantAction prepared)
{
    // Checked again because `prepare` may have waited for the network or the session. No error is
    // raised, as nobody is left to act on it.
    if (!prepared.lease || !prepared.lease->isActive() || !m_navigatorKey || !m_navigatorKey->isMounted())
        co_return;
    const AppSessionLease lease = *prepared.lease;

    switch (prepared.handoffKind) {
    case Kind::none: co_return;
    case Kind::appTab: {
        co_await closeAssistant();
        if (lease.isActive() && m_shell)
            m_shell->selectTab(*prepared.appTab);
        co_return;
    }
    case Kind::mailMutation: co_await handoffMailMutation(prepared); co_return;
    case Kind::assignmentDetail: {
        co_await closeAssistant();
        co_await pushPageAndWait(lease, [&](RootNavigator &navigator) {
            return course_page_routes::pushTimelineDetail(
                navigator, {.controller = m_session.data(), .item = *prepared.timelineItem});
        });
        co_return;
    }
    case Kind::courseDetail:
    case Kind::courseBatchDownload: co_await handoffCourse(prepared); co_return;
    case Kind::campusPlace: {
        co_await closeAssistant();
        // By module name: the campus screens link this area, not the other
        // way round.
        co_await pushModulePageAndWait(
            lease, "import Velmira.Campus\nCampusNavigationPage {}",
            QStringLiteral("qrc:/assistant/CampusNavigationPageRoute.qml"),
            {{QStringLiteral("initialQuery"), prepared.placeQuery}, {QStringLiteral("ownerId"), lease.username()}},
            QStringLiteral("CampusNavigationPage"));
        co_return;
    }
    case Kind::taCourseManager: {
        co_await closeAssistant();
        co_await pushPageAndWait(lease, [&](RootNavigator &navigator) -> NavigatorRoute * {
            if (!m_taCourses)
                return nullptr;
            return TaCourseManagerPageState::push(navigator, *m_taCourses, prepared.taCourseIntent);
        });
        co_return;
    }
    case Kind::mailDetail: co_await handoffOpenMail(prepared, false); co_return;
    case Kind::mailAttachment: co_await handoffOpenMail(prepared, true); co_return;
    case Kind::mailCompose: co_await handoffComposeMail(prepared); co_return;
    case Kind::localNotification: co_await handoffReminder(prepared); co_return;
    case Kind::assignmentFileUpload:
    case Kind::assignmentOnlineText: co_await handoffSubmission(prepared); co_return;
    case Kind::quizMutation: co_await handoffQuizMutation(prepared); co_return;
    case Kind::officialPage: {
        co_await closeAssistant();
        co_await pushModulePageAndWait(lease, "import Velmira.Web\nOfficialWebPage {}",
                                       QStringLiteral("qrc:/assistant/OfficialWebPageRoute.qml"),
                                       {{QStringLiteral("title"), prepared.pageTitle},
                                        {QStringLiteral("url"), prepared.pageUri.toString()},
                                        {QStringLiteral("sessionController"), QVariant::fromValue(m_session.data())}},
                                       QStringLiteral("OfficialWebPage"));
        co_return;
    }
    }
}

// Pushes one of the app's own pages after the assistant is closed and waits
// until it is closed again.
QCoro::Task<> AiAssistantActionExecutor::pushPageAndWait(const AppSessionLease &lease,
                                                         const std::function<NavigatorRoute *(RootNavigator &)> &push)
{
    // Fetched here and not passed in, because the caller has just waited for the assistant to
    // close and the navigator or the login may be gone by now.
    RootNavigator *navigator = liveNavigator(lease);
    if (!navigator)
        co_return;
    // The route is held weakly since the navigator owns its lifetime. A null result, such as the
    // one for a missing course list, simply ends the hand-off.
    QPointer<NavigatorRoute> route = push(*navigator);
    if (route)
        co_await route->whenEnded();
}

// Pushes a page of a module this area does not link, by the module's name,
// and waits until it is closed again.
QCoro::Task<> AiAssistantActionExecutor::pushModulePageAndWait(const AppSessionLease &lease, QByteArray source,
                                                               QString url, QVariantMap properties, QString name)
{
    RootNavigator *navigator = liveNavigator(lease);
    QQmlEngine *engine = navigator ? qmlEngine(navigator) : nullptr;
    if (!engine)
        co_return;
    // The component lives in the coroutine's frame, so it exists until the wait at the end is over
    // and the page has closed. The source is inline QML, and the address only serves as its base
    // for relative paths and in error messages.
    QQmlComponent component(engine);
    component.setData(source, QUrl(url));
    QPointer<NavigatorRoute> route = navigator->push(&component, properties, name);
    // A component that produced no route, for example because its module could not be loaded, is
    // reported to the user.
    if (!route)
        refuse(kNotHere);
    co_await route->whenEnded();
}

// The mail tab carries the deletion or restore out, once it is shown.
QCoro::Task<> AiAssistantActionExecutor::handoffMailMutation(PreparedAssistantAction prepared)
{
    const AppSessionLease lease = *prepared.lease;
    co_await closeAssistant();
    if (!lease.isActive())
        co_return;
    // Set before the tab is switched, so that the mail tab finds the request waiting when it is
    // shown.
    if (m_mailIntents)
        m_mailIntents->setPendingIntent(prepared.mailIntent);
    if (m_shell)
        m_shell->selectTab(AppTab::mail);
}

QCoro::Task<> AiAssistantActionExecutor::handoffCourse(PreparedAssistantAction prepared)
{
    const AppSessionLease lease = *prepared.lease;
    const bool batch = prepared.handoffKind == Kind::courseBatchDownload;
    // Shown before the assistant closes. Opening a course normally leaves the summary blank, and
    // `showMessage` skips blank text, so in practice only the course pack gets a message.
    if (!batch)
        showMessage(prepared.summary);
    co_await closeAssistant();
    co_await pushPageAndWait(lease, [&](RootNavigator &navigator) {
        CourseDetailPageInputs inputs;
        inputs.controller = m_session.data();
        inputs.course = *prepared.course;
        inputs.autoStartBatchDownload = batch;
        // The scope matters only when the download starts by itself; an action that names none
        // downloads everything.
        inputs.fileScope = batch ? prepared.action.courseFileScope.value_or(AssistantCourseFileScope::all)
                                 : AssistantCourseFileScope::all;
        return course_page_routes::pushCourseDetail(navigator, std::move(inputs));
    });
}

// The session schedules the reminder; the assistant stays open.
QCoro::Task<> AiAssistantActionExecutor::handoffReminder(PreparedAssistantAction prepared)
{
    const AppSessionLease lease = *prepared.lease;
    QPointer<AppSessionController> session = m_session;
    if (!session)
        co_return;
    // The session answers with the text of a refusal, or with nothing when the reminder is set.
    // The call takes the body first and the title last, and since both are text, swapping them
    // would compile without a complaint.
    const std::optional<QString> refusal =
        co_await session->scheduleAssistantReminder(prepared.reminderBody, *prepared.reminderAt,
                                                    prepared.reminderTitle);
    if (refusal)
        refuse(*refusal);
    if (liveNavigator(lease))
        showMessage(QStringLiteral("提醒已设置"));
}

// The assignment's page, filled with what was checked: the user submits there.
QCoro::Task<> AiAssistantActionExecutor::handoffSubmission(PreparedAssistantAction prepared)
{
    const AppSessionLease lease = *prepared.lease;
    const bool upload = prepared.handoffKind == Kind::assignmentFileUpload;
    co_await closeAssistant();
    co_await pushPageAndWait(lease, [&](RootNavigator &navigator) {
        TimelineDetailPageInputs inputs;
        inputs.controller = m_session.data();
        inputs.item = *prepared.timelineItem;
        // The detail the submission was checked against: the page shows
        // it as it is, or loads it again when it opens the picker.
        inputs.initialDetail = prepared.timelineDetail;
        inputs.initialOnlineText = prepared.onlineText;
        // The picker opens only for an upload that brought no usable file. Files that passed the
        // checks are filled in directly, and an online text never opens it.
        inputs.openFilePicker = upload && prepared.uploadFiles.empty();
        inputs.initialFiles = prepared.uploadFiles;
        return course_page_routes::pushTimelineDetail(navigator, std::move(inputs));
    });
}

// Reads the mail from the server before showing it, for a plain mail or for one of its
// attachments. The reference is checked three times: its form or identity first, then the mail
// that came back, and for an attachment its entry in that mail.
QCoro::Task<> AiAssistantActionExecutor::handoffOpenMail(PreparedAssistantAction prepared, bool attachment)
{
    const AppSessionLease lease = *prepared.lease;
    const AssistantAction action = prepared.action;
    const MailTarget target = attachment ? validatedMailFields(action) : validatedMailIdentity(action);
    const QString partId = action.mailPartId.trimmed();
    const QString fileName = action.attachmentName.trimmed();
    co_await closeAssistant();
    if (!liveNavigator(lease))
        co_return;
    QPointer<AppSessionController> session = m_session;
    if (!session)
        co_return;
    const std::optional<MailAccessCredentials> credentials = co_await session->loadMailAccessCredentials();
    if (!lease.isActive())
        co_return;
    if (!credentials)
        refuse(QStringLiteral("当前登录状态无法读取邮箱。"));

    // Created only once the credentials are at hand, so the earlier exits have no service to
    // close.
    const std::shared_ptr<MailService> service = m_mailServiceFactory();
    // Every way out of here closes the service: the detail page only borrows it.
    struct Closer {
        std::shared_ptr<MailService> service;
        ~Closer() { runClose(service); }
        static void runClose(std::shared_ptr<MailService> service)
        {
            // A destructor cannot wait, so closing runs as a detached task. The service is passed
            // as a parameter and not captured: parameters are moved into the coroutine's frame,
            // while captures would vanish with the temporary lambda at the first suspension.
            startDetached([](std::shared_ptr<MailService> s) -> QCoro::Task<> {
                try {
                    co_await s->close();
                } catch (...) {
                    // The action has its outcome; the service is gone all the same.
                    logCurrentFailure(lcMail, QStringLiteral("closing the mail service of an action"), QtInfoMsg);
                }
            }(std::move(service)), lcAssistant, "close");
        }
    } closer{service};

    const MailMessageDetail mail =
        co_await service->readMessage(*credentials, target.uidValidity, target.folder, target.uid);
    if (!lease.isActive())
        co_return;
    // Confirms that the answer is the message that was asked for before any of it is shown.
    if (mail.uid != target.uid || mail.folder != target.folder || mail.mailboxUidValidity != target.uidValidity)
        refuse(kMailReference);
    if (attachment) {
        const auto same = [&](const MailAttachment &a) {
            return a.fetchId.trimmed() == partId && a.fileName.trimmed() == fileName;
        };
        // Part id and file name must both agree with exactly one attachment. None means it has
        // changed, and several would leave the choice open.
        if (std::count_if(mail.attachments.cbegin(), mail.attachments.cend(), same) != 1)
            refuse(QStringLiteral("附件已变化，请重新打开邮件后再试。"));
    }
    RootNavigator *navigator = liveNavigator(lease);
    if (!navigator)
        co_return;
    MailDetailInputs inputs;
    inputs.initialDetail = mail;
    inputs.mailService = service;
    inputs.credentials = *credentials;
    if (attachment) {
        inputs.initialAttachmentPartId = partId;
        inputs.initialAttachmentName = fileName;
    }
    // The reply callback may run long after this point, so it holds the navigator weakly and does
    // nothing once that is gone. Service and credentials are copied into it for the same reason.
    QPointer<RootNavigator> replyNavigator(navigator);
    const MailAccessCredentials replyCredentials = *credentials;
    inputs.onReplyToDetail = [replyNavigator, service, replyCredentials](const MailMessageDetail &detail) {
        if (!replyNavigator)
            return;
        ComposeMailInputs reply;
        reply.mailService = service;
        reply.credentials = replyCredentials;
        reply.replyTo = detail;
        startDetached(ComposeMailController::push(replyNavigator.data(), std::move(reply)), lcAssistant, "push");
    };
    QPointer<NavigatorRoute> route = MailDetailController::push(navigator, std::move(inputs));
    // Waiting here keeps `closer` alive while the page is open. Returning earlier would close the
    // service while the page is still using it.
    if (route)
        co_await route->whenEnded();
}

QCoro::Task<> AiAssistantActionExecutor::handoffQuizMutation(PreparedAssistantAction prepared)
{
    // The assistant stays open: the outcome is shown over it.
    const AppSessionLease lease = *prepared.lease;
    QPointer<AppSessionController> session = m_session;
    if (!session)
        co_return;
    QString done;
    // Each call is awaited before its sentence is set, so a failure leaves as an exception and no
    // success message appears. Saving and submitting use the drafts and the attempt checked in
    // `prepareQuiz`, not the raw answers of the action.
    switch (prepared.action.type) {
    case Type::startQuizAttempt:
        co_await session->startQuizAttempt(*prepared.timelineItem);
        done = QStringLiteral("Quiz 已开始，可继续让Pirra读取题目");
        break;
    case Type::saveQuizAnswers:
        co_await session->saveQuizAttempt(prepared.quizDrafts, *prepared.quizAttempt);
        done = QStringLiteral("Quiz 答案已保存，尚未交卷");
        break;
    case Type::submitQuizAttempt:
        co_await session->finishQuizAttempt(prepared.quizDrafts, *prepared.quizAttempt);
        done = QStringLiteral("Quiz 已最终提交");
        break;
    default: refuse(QStringLiteral("Quiz 操作类型无效。"));
    }
    if (liveNavigator(lease))
        showMessage(done);
}

QCoro::Task<> AiAssistantActionExecutor::handoffComposeMail(PreparedAssistantAction prepared)
{
    const AppSessionLease lease = *prepared.lease;
    co_await closeAssistant();
    RootNavigator *navigator = liveNavigator(lease);
    if (!navigator)
        co_return;
    // Created after the navigator check, because from here on only the compose screen will close
    // it. No closer is needed, unlike in `handoffOpenMail`.
    const std::shared_ptr<MailService> service = m_mailServiceFactory();
    ComposeMailInputs inputs;
    inputs.mailService = service;
    // These were loaded while the draft was being checked, so the hand-off does not have to load
    // them a second time.
    if (prepared.mailCredentials)
        inputs.credentials = *prepared.mailCredentials;
    inputs.initialTo = prepared.recipient;
    inputs.initialSubject = prepared.subject;
    inputs.initialBody = prepared.body;
    inputs.ownsMailService = true;
    inputs.autoSaveDrafts = false;
    inputs.assistantReview = true;
    // Completes once the compose screen has closed; the screen closes the
    // service it owns.
    co_await ComposeMailController::push(navigator, std::move(inputs), QStringLiteral("ComposeMailPage"));
}

} // namespace velmira
