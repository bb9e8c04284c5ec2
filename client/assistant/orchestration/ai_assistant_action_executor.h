// Checks the assistant's confirmed actions against live data and hands them to the owning page.
#pragma once

#include "assistant/models/assistant_action.h"
#include "assistant/models/assistant_ta_course_intent.h"
#include "course_site/models/course_summary.h"
#include "mail/models/mail_models.h"
#include "course_site/models/quiz_attempt_data.h"
#include "course_site/models/timeline_detail_data.h"
#include "course_site/models/upload_file_payload.h"
#include "course_site/models/timeline_item.h"
#include "state/app_session_controller.h"
#include "state/root_shell_controller.h"

#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif
#include <QPointer>
#include <QUrl>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace velmira {

class Clock;
class MailAssistantIntentController;
class MailService;
class NavigatorKey;
class NavigatorRoute;
class RootNavigator;
class TaCourseController;

// The refusal of an assistant action; its text form is its message.
class AiAssistantActionException : public std::runtime_error {
public:
    explicit AiAssistantActionException(const QString &message)
        : std::runtime_error(message.toStdString()), m_message(message)
    {
    }
    QString message() const { return m_message; }

private:
    QString m_message;
};

enum class AssistantActionPreparationStatus { ready, stale, unsupported };

enum class AssistantActionHandoffKind {
    none,
    appTab,
    officialPage,
    assignmentDetail,
    assignmentFileUpload,
    courseDetail,
    courseBatchDownload,
    mailDetail,
    mailAttachment,
    mailMutation,
    campusPlace,
    mailCompose,
    assignmentOnlineText,
    taCourseManager,
    localNotification,
    quizMutation,
};

// Everything the receiving page needs, checked against live data; the
// hand-off never decides on the action's raw fields again.
struct PreparedAssistantAction {
    AssistantAction action;
    AssistantActionPreparationStatus status = AssistantActionPreparationStatus::stale;
    AssistantActionHandoffKind handoffKind = AssistantActionHandoffKind::none;
    QString summary;
    std::optional<AppSessionLease> lease;
    std::optional<MailAccessCredentials> mailCredentials;
    QString recipient;
    QString subject;
    QString body;
    std::optional<TimelineItem> timelineItem;
    std::optional<TimelineDetailData> timelineDetail;
    QString onlineText;
    std::vector<UploadFilePayload> uploadFiles;
    QUrl pageUri;
    QString pageTitle;
    std::optional<CourseSummary> course;
    std::optional<AppTab> appTab;
    std::optional<AssistantMailIntent> mailIntent;
    QString placeQuery;
    std::optional<AssistantTaCourseIntent> taCourseIntent;
    QString reminderTitle;
    QString reminderBody;
    std::optional<Instant> reminderAt;
    std::optional<QuizAttemptSnapshot> quizAttempt;
    std::vector<QuizAnswerDraft> quizDrafts;
};

// Runs the assistant actions the user confirmed: checks them against live
// data (prepare) and hands them to the page that owns the data. It never
// writes a mail, a submission or a TA course itself; a reminder it schedules
// through the session.
class AiAssistantActionExecutor {
public:
    using MailServiceFactory = std::function<std::shared_ptr<MailService>()>;
    using CloseAssistant = std::function<QCoro::Task<>()>;

    AiAssistantActionExecutor(NavigatorKey &navigatorKey, AppSessionController &session,
                              MailServiceFactory mailServiceFactory, CloseAssistant closeAssistant,
                              TaCourseController &taCourses, RootShellController &shell,
                              MailAssistantIntentController &mailIntents, Clock &clock);

    // Completes when the hand-off has: a pushed page closed again, a
    // request set, a reminder scheduled.
    QCoro::Task<> execute(AssistantAction action, bool userConfirmed);
    QCoro::Task<PreparedAssistantAction> prepare(AssistantAction action);

    // An address of the university's domain or one of its subdomains, with a
    // plain local part; the domain piece must be a host name, so nothing
    // else can ride along into the mail's headers.
    static bool isOfficialEmail(const QString &address, const QString &universityDomain);
    // The university domain of official addresses (the build's cookie domain).
    static QString universityDomain();

private:
    struct MailTarget {
        MailFolder folder;
        qint64 uid;
        qint64 uidValidity;
    };
    AppSessionLease validatedLease(const AssistantAction &action) const;
    TimelineItem validatedTimelineItem(const AssistantAction &action) const;
    CourseSummary validatedCourse(const AssistantAction &action) const;
    static MailTarget validatedMailFields(const AssistantAction &action);
    static MailTarget validatedMailIdentity(const AssistantAction &action);
    QCoro::Task<PreparedAssistantAction> prepareMailCompose(AssistantAction action, AppSessionLease lease,
                                                            PreparedAssistantAction prepared);
    static void requireAttachmentReference(const AssistantAction &action);
    static PreparedAssistantAction prepareMailMutation(const AssistantAction &action,
                                                       PreparedAssistantAction prepared);
    static PreparedAssistantAction prepareAppTab(const AssistantAction &action, PreparedAssistantAction prepared);
    PreparedAssistantAction prepareReminder(const AssistantAction &action, PreparedAssistantAction prepared) const;
    static PreparedAssistantAction prepareOfficialPage(const AssistantAction &action,
                                                       PreparedAssistantAction prepared);
    static PreparedAssistantAction prepareOfficialSystem(const AssistantAction &action,
                                                         PreparedAssistantAction prepared);
    PreparedAssistantAction prepareTaCourse(const AssistantAction &action, PreparedAssistantAction prepared) const;
    static std::vector<QuizAnswerDraft> validatedQuizDrafts(const AssistantAction &action,
                                                            const QuizAttemptSnapshot &attempt);
    QCoro::Task<PreparedAssistantAction> prepareSubmission(AssistantAction action, AppSessionLease lease,
                                                           PreparedAssistantAction prepared);
    QCoro::Task<PreparedAssistantAction> prepareQuiz(AssistantAction action, AppSessionLease lease,
                                                     PreparedAssistantAction prepared);
    QCoro::Task<> handoffQuizMutation(PreparedAssistantAction prepared);
    static TaCourseEntry taEntryFromAction(const AssistantAction &action, const QString &id, qint64 revision);

    QCoro::Task<> handoff(PreparedAssistantAction prepared);
    QCoro::Task<> pushPageAndWait(const AppSessionLease &lease,
                                  const std::function<NavigatorRoute *(RootNavigator &)> &push);
    QCoro::Task<> pushModulePageAndWait(const AppSessionLease &lease, QByteArray source, QString url,
                                        QVariantMap properties, QString name);
    QCoro::Task<> handoffMailMutation(PreparedAssistantAction prepared);
    QCoro::Task<> handoffCourse(PreparedAssistantAction prepared);
    QCoro::Task<> handoffReminder(PreparedAssistantAction prepared);
    QCoro::Task<> handoffSubmission(PreparedAssistantAction prepared);
    QCoro::Task<> handoffOpenMail(PreparedAssistantAction prepared, bool attachment);
    QCoro::Task<> handoffComposeMail(PreparedAssistantAction prepared);
    QCoro::Task<> closeAssistant();
    // The navigator when it is still mounted and the lease still active.
    RootNavigator *liveNavigator(const AppSessionLease &lease) const;
    void showMessage(const QString &text) const;

    QPointer<NavigatorKey> m_navigatorKey;
    QPointer<AppSessionController> m_session;
    MailServiceFactory m_mailServiceFactory;
    CloseAssistant m_closeAssistant;
    QPointer<TaCourseController> m_taCourses;
    QPointer<RootShellController> m_shell;
    QPointer<MailAssistantIntentController> m_mailIntents;
    Clock *m_clock;
};

} // namespace velmira
