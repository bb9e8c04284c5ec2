// moc cannot parse the coroutine headers; the test class needs none of them.
#ifndef Q_MOC_RUN
#include "core/async_outcome.h"
#include "course_site/pages/course_detail_page.h"
#include "course_site/pages/course_page_routes.h"
#include "course_site/pages/timeline_detail_page.h"
#include "assistant/orchestration/ai_assistant_action_executor.h"
#include "assistant/services/assistant_action_runtime.h"
#include "mail/services/mail_service.h"
#include "mail/pages/compose_mail_controller.h"
#include "mail/pages/mail_detail_controller.h"
#include "mail/state/mail_assistant_intent_controller.h"
#include "state/root_shell_controller.h"
#include "timetable/state/ta_course_controller.h"
#include "support/async_test.h"
#include "support/error_message.h"
#include "support/fake_file_pickers.h"
#include "support/navigator_window.h"
#include "support/qml_scene.h"
#include "support/shell_session_fixture.h"
#include "widgets/root_navigator.h"
#include "widgets/zuvi_adaptive_modal.h"
#include "widgets/zuvi_notice.h"
#endif

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

#include <memory>

// Statically linked QML modules need these references: without them the linker may drop a plugin,
// and the QML import then fails only at run time. They have to stand outside any namespace.
Q_IMPORT_QML_PLUGIN(Velmira_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_ShellCorePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_AssistantScopesPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_MailPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_MotionPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_AppServicesPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_PickersPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_WebPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_CoursePageRoutesPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_CoursePagesPlugin)

using namespace velmira;
using velmira::test::awaitTask;
using velmira::test::FakeCourseSite;
using velmira::test::ShellSessionPeers;
using Type = AssistantActionType;

// Lets an action be a column of a QtTest data table, which stores its cells as metatypes. The
// macro has to be used at global scope, before the first use of the type as a column.
Q_DECLARE_METATYPE(velmira::AssistantAction)
Q_DECLARE_METATYPE(std::function<void(velmira::AssistantAction &)>)

namespace {

// A mail service that answers readMessage from a script and counts closes;
// a read can be held back to catch the hand-off waiting.
class FakeMailService final : public MailService {
public:
    // A test sets this or failure before the read; the read dereferences it unchecked, and failure
    // wins when both are set.
    std::optional<MailMessageDetail> mail;
    std::optional<QString> failure;
    // While this holds an unset outcome, a read stays suspended until the test sets its value.
    std::optional<AsyncOutcome<void>> gate;
    int closes = 0;
    int reads = 0;

    QCoro::Task<MailMessageDetail> readMessage(const MailAccessCredentials &, std::optional<qint64>, MailFolder,
                                               qint64, bool, std::shared_ptr<MailCancellation>) override
    {
        // Counted before the wait, so a test can tell that a read has begun while it is still held
        // back.
        ++reads;
        if (gate) {
            // The copy lives in the coroutine's frame, so the wait does not hang on the member
            // staying in place. Copies share one result: the test sets the value through the
            // member and this wait ends.
            const AsyncOutcome<void> wait = *gate;
            co_await wait;
        }
        // Looked at after the gate, so a held read can still be made to fail while it waits. As
        // this is a coroutine, the exception reaches the caller when the task is awaited.
        if (failure)
            throw MailServiceException(*failure);
        co_return *mail;
    }
    QCoro::Task<> close() override
    {
        // The tests read this count to tell who let go of the service: 1 when the executor closed
        // it, 0 when it was handed on.
        ++closes;
        co_return;
    }
    QCoro::Task<MailFolderSnapshot> fetchFolder(const MailAccessCredentials &, MailFolder, qint64,
                                                std::optional<qint64>, qint64,
                                                std::shared_ptr<MailCancellation>) override
    {
        // With no co_await or co_return this is a plain function, so the exception leaves at the
        // call itself and not at the await. The same goes for the other overrides that only throw;
        // a test that strays into one of them fails with "unused".
        throw MailServiceException(QStringLiteral("unused"));
    }
    QCoro::Task<QList<MailMessageSummary>> searchFolder(const MailAccessCredentials &, MailFolder, const QString &,
                                                        MailSearchScope) override
    {
        throw MailServiceException(QStringLiteral("unused"));
    }
    QCoro::Task<QByteArray> downloadAttachment(const MailAccessCredentials &, std::optional<qint64>, MailFolder,
                                               const QString &, qint64, std::shared_ptr<MailCancellation>) override
    {
        throw MailServiceException(QStringLiteral("unused"));
    }
    QCoro::Task<> markMessagesSeen(const MailAccessCredentials &, std::optional<qint64>, MailFolder,
                                   const QList<qint64> &) override
    {
        throw MailServiceException(QStringLiteral("unused"));
    }
    QCoro::Task<> deleteMessages(const MailAccessCredentials &, std::optional<qint64>, MailFolder,
                                 const QList<qint64> &) override
    {
        throw MailServiceException(QStringLiteral("unused"));
    }
    QCoro::Task<> restoreMessages(const MailAccessCredentials &, std::optional<qint64>, const QList<qint64> &,
                                  const QString &) override
    {
        throw MailServiceException(QStringLiteral("unused"));
    }
    QCoro::Task<std::optional<MailDraftIdentity>> saveDraft(const MailComposeData &, const MailAccessCredentials &,
                                                            std::optional<qint64>, std::optional<qint64>) override
    {
        throw MailServiceException(QStringLiteral("unused"));
    }
    QCoro::Task<MailSendOutcome> sendEmail(const MailComposeData &, const MailAccessCredentials &) override
    {
        throw MailServiceException(QStringLiteral("unused"));
    }
    // Monitoring succeeds without doing anything, so a caller that starts or stops it is not
    // thrown off by the fake.
    QCoro::Task<> startInboxMonitoring(const MailAccessCredentials &) override { co_return; }
    QCoro::Task<> stopInboxMonitoring() override { co_return; }
    // The reference is to a member, so it is valid only as long as the service is.
    MailInboxChanges &inboxChanges() override { return m_changes; }

private:
    MailInboxChanges m_changes;
};

// A logged-in session, a navigator in a real window and the executor wired to both. Member order
// matters: initialisers use the members above them, and destruction runs from the bottom up, so
// the executor goes before the session, shell and controllers it refers to. The lambdas hold this,
// so a fixture has to stay where it was built.
struct Fixture {
    ShellSessionPeers peers;
    std::unique_ptr<AppSessionController> session = peers.makeSession();
    RootShellController shell{{}};
    MailAssistantIntentController mailIntents;
    TaCourseController taCourses{*session, [this]() -> QCoro::Task<PreferenceStore *> { co_return &peers.preferences; }};
    NavigatorKey key;
    QQmlEngine engine;
    std::unique_ptr<QQuickWindow> window;
    // Shared with the executor through its factory, so the counters can still be read after the
    // executor has dropped its own pointer.
    std::shared_ptr<FakeMailService> mail = std::make_shared<FakeMailService>();
    // Counts how often the executor asked to close the assistant. A refused action is expected to
    // leave it at 0, and one that moves to another screen to make it 1.
    int closedAssistant = 0;
    // The factory hands out the same fake on each call, so counts add up over a fixture's life;
    // tests that need fresh counts make a new fixture. The clock is the one the tests read, so
    // expiry and reminder limits can be hit exactly.
    AiAssistantActionExecutor executor{key,
                                       *session,
                                       [this] { return std::static_pointer_cast<MailService>(mail); },
                                       [this]() -> QCoro::Task<> {
                                           ++closedAssistant;
                                           co_return;
                                       },
                                       taCourses,
                                       shell,
                                       mailIntents,
                                       peers.clock};

    Fixture()
    {
        // Made in the body because it needs both the engine and the key, and ahead of the login so
        // that the navigator is there before any action runs.
        window = velmira::test::makeNavigatorWindow(engine, key);
        // Blocks until the login is done. Without a session the executor turns actions away, as
        // the end of gatesComeBeforeAnyLease shows.
        awaitTask(session->login(ShellSessionPeers::kUser, ShellSessionPeers::kPassword));
    }
    // Left to the member order, the window would go only after the executor and the mail service.
    // Dropping it here ends the pages while everything they may refer to is still alive.
    ~Fixture() { window.reset(); }

    RootNavigator *navigator() const { return window->property("navigator").value<RootNavigator *>(); }

    // An action that passes the common gates: it declares that it needs confirmation and belongs
    // to the user who is logged in. Tests then fill in the target or spoil one field.
    AssistantAction action(Type type) const
    {
        AssistantAction a;
        a.type = type;
        a.requiresConfirmation = true;
        // The leading blank and the upper case are deliberate: each action that goes through also
        // shows that the owner is compared after trimming and without regard to case.
        a.sessionOwner = QStringLiteral(" ") + ShellSessionPeers::kUser.toUpper();
        return a;
    }
    // Adds a mail reference whose identity matches its folder, uid and validity, as an action made
    // from a current mailbox would have.
    AssistantAction mailAction(Type type, const QString &folder, qint64 uid, qint64 validity) const
    {
        AssistantAction a = action(type);
        a.mailFolder = folder;
        a.mailUid = uid;
        a.mailboxUidValidity = validity;
        // The list has to keep the order of MailFolder, since the index is cast to it: "trash" is
        // index 3 and becomes MailFolder(3). A name that is not in the list, such as "INBOX",
        // gives -1 and leaves the identity empty.
        if (const auto f = QList<QString>{"inbox", "sent", "drafts", "trash"}.indexOf(folder); f >= 0)
            a.targetIdentity = AssistantActionRuntime::mailIdentity(MailFolder(f), uid, validity);
        return a;
    }
    // Runs the action to its end and returns the text of the executor's exception, or an empty
    // string when it went through, so tests compare with QString() for success. It waits for the
    // whole task, so it does not suit an action that stays pending while its page is open.
    QString refusalOf(const AssistantAction &a, bool confirmed = true)
    {
        return velmira::test::messageOf<AiAssistantActionException>([&] { awaitTask(executor.execute(a, confirmed)); });
    }

    // Course 5 with one week of two files, and an assignment of it on the
    // timeline; both are in the session's lists.
    void serveCourseAndAssignment()
    {
        const QString site = ShellSessionPeers::kSite;
        // The handlers and records have to be in place before the two refreshes at the end, which
        // fill the session's lists from them.
        peers.site.onFunction(QStringLiteral("core_enrol_get_users_courses"),
                              [](const FakeCourseSite::RestCall &, const FakeCourseSite::User &) {
                                  return QJsonValue(QJsonArray{QJsonObject{{"id", 5}, {"fullname", "高等数学 A"}}});
                              });
        // The two files differ in kind and size so that a file scope can be told from the totals:
        // the slides alone are 4096 bytes, shown as 4.0 KB, and both files together are 6144.
        const QJsonArray contents{QJsonObject{
            {"id", 20}, {"section", 1}, {"name", "第一周"},
            {"modules", QJsonArray{QJsonObject{
                            {"id", 22}, {"instance", 5}, {"name", "讲义"}, {"modname", "resource"},
                            {"contents", QJsonArray{QJsonObject{{"filename", "第一讲.pptx"}, {"filesize", 4096},
                                                                {"fileurl", site + "/pluginfile.php/9/b.pptx"}},
                                                    QJsonObject{{"filename", "大纲.pdf"}, {"filesize", 2048},
                                                                {"fileurl", site + "/pluginfile.php/9/a.pdf"}}}}}}}}};
        // The array is captured by value, because the handler is called long after this function
        // has returned.
        peers.site.onFunction(QStringLiteral("core_course_get_contents"),
                              [contents](const FakeCourseSite::RestCall &, const FakeCourseSite::User &) {
                                  return QJsonValue(contents);
                              });
        // The numbers tie the records together: instance 7 is the assignment's id, 300 is its
        // module id in the address, the module and the assignment, and 5 is the course in each of
        // them. Changing one alone breaks the way from the timeline item to the assignment.
        peers.site.setTimelineEvents({QJsonObject{{"id", 88},
                                                  {"name", "论文初稿"},
                                                  {"modulename", "assign"},
                                                  {"instance", 7},
                                                  {"timesort", 1'900'000'000},
                                                  {"url", site + "/mod/assign/view.php?id=300"},
                                                  {"course", QJsonObject{{"id", 5}, {"fullname", "高等数学 A"}}}}});
        peers.site.addCourseModule({300, QStringLiteral("assign"), 7, 5});
        // Both the file and the online text plugin are enabled, so the same assignment serves the
        // text rows and the upload rows.
        peers.site.addAssignment(5, QJsonDocument::fromJson(R"({"id":7,"cmid":300,"course":5,"name":"论文初稿",
            "intro":"","configs":[{"plugin":"file","name":"enabled","value":"1"},
                                  {"plugin":"onlinetext","name":"enabled","value":"1"}]})").object());
        // Editable and still "new", so a hand-off that wants to submit finds the assignment open.
        peers.site.setSubmissionStatus(7, QJsonDocument::fromJson(R"({"lastattempt":{"canedit":true,
            "gradingstatus":"notgraded","submission":{"status":"new"}}})").object());
        // Courses and timeline are loaded here because the executor looks its targets up in the
        // session's lists; an id that is not in them is refused as not found.
        awaitTask(session->refreshCourses());
        awaitTask(session->refreshTimeline());
    }
    int restCalls(const QString &function) const { return int(peers.site.restCallsOf(function).size()); }
};

// The named item that is shown in the fixture's window, or null; the modals
// sit in the navigator's overlay, found through the visual tree.
QQuickItem *shownItem(const Fixture &f, const QString &name)
{
    // Walks the tree with an explicit stack, taking the last child first. Among siblings the later
    // one is therefore found first, which suits an overlay where newer items are added at the end.
    QList<QQuickItem *> pending{f.window->contentItem()};
    while (!pending.isEmpty()) {
        QQuickItem *current = pending.takeLast();
        // isVisible also takes the ancestors into account, so an item inside a hidden parent does
        // not count as shown.
        if (current->objectName() == name && current->isVisible())
            return current;
        pending.append(current->childItems());
    }
    return nullptr;
}

// A read result with one attachment. Its fetchId "2" is the part id the attachment test asks for,
// and its file name is what that test's outdated name is compared with. The uid is a parameter so
// that a test can serve a mail other than the one asked for.
MailMessageDetail mailDetail(qint64 uid, MailFolder folder, qint64 validity)
{
    MailMessageDetail d;
    d.uid = uid;
    d.folder = folder;
    d.mailboxUidValidity = validity;
    MailAttachment a;
    a.fileName = QStringLiteral("课表.pdf");
    a.fetchId = QStringLiteral("2");
    d.attachments = {a};
    return d;
}

} // namespace

class TstAiAssistantActionExecutor : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // QtTest calls this once before the first test and before any data function. It has to be that
    // early because Qt Quick's renderer must be chosen before the first window exists.
    void initTestCase() { velmira::test::useSoftwareRendering(); }

    // The host has to be the given domain or end in a dot and that domain, and the whole address
    // has to be well formed. The rows with a comma or a line break do end in a dot and the domain,
    // so a suffix test alone would let them through.
    void officialAddresses_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("official");
        QTest::newRow("domain") << QStringLiteral("a.b@zuvi.edu.cn") << true;
        QTest::newRow("subdomain") << QStringLiteral("x@mail.zuvi.edu.cn") << true;
        QTest::newRow("two at signs") << QStringLiteral("a@b@zuvi.edu.cn") << false;
        QTest::newRow("letters without the dot") << QStringLiteral("a@evilzuvi.edu.cn") << false;
        QTest::newRow("second recipient") << QStringLiteral("a@evil.example,b.zuvi.edu.cn") << false;
        QTest::newRow("header injection") << QStringLiteral("a@x\r\nbcc: y.zuvi.edu.cn") << false;
        QTest::newRow("empty label") << QStringLiteral("a@x..zuvi.edu.cn") << false;
        // The check expects lower case already. Preparation lowers the recipient first, which is
        // why a mixed-case address is still accepted in preparedValuesAreBounded.
        QTest::newRow("upper case") << QStringLiteral("A@zuvi.edu.cn") << false;
    }
    void officialAddresses()
    {
        QFETCH(QString, address);
        QFETCH(bool, official);
        QCOMPARE(AiAssistantActionExecutor::isOfficialEmail(address, QStringLiteral("zuvi.edu.cn")), official);
    }

    // The gates shared by all action types, each met with an otherwise valid action so that only
    // one of them can refuse. None of these refusals may close the assistant.
    void gatesComeBeforeAnyLease()
    {
        Fixture f;
        AssistantAction undeclared = f.mailAction(Type::deleteMail, QStringLiteral("inbox"), 42, 7);
        // The action's own declaration is checked apart from the user's consent: refusalOf passes
        // confirmed as true here, and the action is still refused.
        undeclared.requiresConfirmation = false;
        QCOMPARE(f.refusalOf(undeclared), QStringLiteral("Pirra返回了未声明确认要求的操作，已阻止执行。"));
        QCOMPARE(f.refusalOf(f.mailAction(Type::deleteMail, QStringLiteral("inbox"), 42, 7), false),
                 QStringLiteral("该操作必须先由用户确认。"));
        AssistantAction stranger = f.action(Type::openAppTab);
        stranger.targetId = QStringLiteral("mail");
        stranger.sessionOwner = QStringLiteral("someone-else");
        QCOMPARE(f.refusalOf(stranger), QStringLiteral("这个Pirra操作不属于当前登录账号，已阻止执行。"));
        AssistantAction expired = f.action(Type::openAppTab);
        expired.targetId = QStringLiteral("mail");
        // Set to this very instant, so the limit is exclusive: an action is already expired when
        // the clock reaches expiresAt.
        expired.expiresAt = f.peers.clock.now();
        QCOMPARE(f.refusalOf(expired), QStringLiteral("这个Pirra操作已过期，请重新询问。"));
        QCOMPARE(f.closedAssistant, 0);
        // The owner still matches after the logout, so this refusal comes from the session's state
        // and not from the ownership gate.
        awaitTask(f.session->logout());
        AssistantAction tab = f.action(Type::openAppTab);
        tab.targetId = QStringLiteral("mail");
        QCOMPARE(f.refusalOf(tab), QStringLiteral("当前登录状态无法执行该操作。"));
    }

    // One row for each way a type's own checks can refuse. The fixture here only supplies the
    // clock and the helpers; rows hold copies of the actions, and the test runs them against a
    // fixture of its own.
    void preparationRefusals_data()
    {
        QTest::addColumn<AssistantAction>("action");
        QTest::addColumn<QString>("message");
        Fixture f;
        // Starts from an action that passes the common gates and lets the row change what it
        // needs, so the expected text comes from the type's own check.
        const auto with = [&f](Type type, const std::function<void(AssistantAction &)> &change) {
            AssistantAction a = f.action(type);
            change(a);
            return a;
        };
        // Tab ids are matched with their case: "mail" is a valid one, "Mail" is not.
        QTest::newRow("bad tab") << with(Type::openAppTab, [](auto &a) { a.targetId = "Mail"; })
                                 << QStringLiteral("Pirra返回了无效的应用页面。");
        QTest::newRow("mail folder case") << f.mailAction(Type::deleteMail, QStringLiteral("INBOX"), 42, 7)
                                          << QStringLiteral("邮件引用已失效，请刷新邮箱后重试。");
        // The identity is worked out from the same 0, so it agrees with the fields; a validity of
        // 0 is refused in itself.
        QTest::newRow("no uidvalidity") << f.mailAction(Type::deleteMail, QStringLiteral("inbox"), 42, 0)
                                        << QStringLiteral("邮件引用已失效，请刷新邮箱后重试。");
        // The three fields are plausible, but "x" is not the identity they give. The identity
        // guards against a uid that has come to mean another mail.
        QTest::newRow("stale identity")
            << with(Type::deleteMail, [](auto &a) { a.mailFolder = "inbox"; a.mailUid = 1; a.mailboxUidValidity = 2; a.targetIdentity = "x"; })
            << QStringLiteral("邮件引用已失效，请刷新邮箱后重试。");
        // The reference is valid here, so the refusal comes from the pair of type and folder:
        // deleting from the trash would be final. The next row is the mirror case, since a restore
        // makes sense only from the trash.
        QTest::newRow("delete in trash") << f.mailAction(Type::deleteMail, QStringLiteral("trash"), 42, 7)
                                         << QStringLiteral("Pirra不能请求永久删除已删除邮箱中的邮件。");
        QTest::newRow("restore outside trash") << f.mailAction(Type::restoreMail, QStringLiteral("inbox"), 42, 7)
                                               << QStringLiteral("只有已删除邮箱中的邮件可以恢复。");
        // Starts as a valid mail reference. An attachment has an identity of its own that also
        // covers the part id, so the mail's identity is cleared and the row fails on that alone.
        AssistantAction attachment = f.mailAction(Type::downloadAttachment, QStringLiteral("inbox"), 42, 7);
        attachment.mailPartId = QStringLiteral("2");
        attachment.attachmentName = QStringLiteral("课表.pdf");
        attachment.targetIdentity.clear();
        QTest::newRow("attachment identity") << attachment << QStringLiteral("附件引用已失效，请重新打开邮件后再试。");
        // Reuses the action after the row above has taken its copy. The identity is still empty,
        // so getting the "incomplete" text shows that the completeness check comes before the
        // identity check.
        attachment.mailPartId = QStringLiteral(" ");
        QTest::newRow("attachment incomplete") << attachment << QStringLiteral("附件引用不完整，请重新打开邮件后再试。");
        // Subject and body are filled in, so only the recipient can be at fault.
        QTest::newRow("outside recipient")
            << with(Type::composeEmail, [](auto &a) { a.recipient = "a@evil.example,b.zuvi.edu.cn"; a.subject = "s"; a.body = "b"; })
            << QStringLiteral("邮件收件人需使用有效的 Zuvi 官方邮箱。");
        // The capital T passes, as the recipient is lowered before the check; the blank subject
        // then counts as empty.
        QTest::newRow("empty mail") << with(Type::composeEmail, [](auto &a) { a.recipient = "T@zuvi.edu.cn"; a.subject = " "; a.body = "b"; })
                                    << QStringLiteral("邮件主题和正文不能为空。");
        // The host begins with the right domain but ends in another one, so a prefix or substring
        // test would take it for official.
        QTest::newRow("page off the university") << with(Type::openPage, [](auto &a) { a.url = "https://zuvi.edu.cn.evil.example/"; })
                                                 << QStringLiteral("Pirra返回的页面需为 Zuvi 官方 HTTPS 页面。");
        // The host is right this time and only the scheme is wrong.
        QTest::newRow("plain http page") << with(Type::openPage, [](auto &a) { a.url = "http://www.zuvi.edu.cn/"; })
                                         << QStringLiteral("Pirra返回的页面需为 Zuvi 官方 HTTPS 页面。");
        QTest::newRow("unknown system") << with(Type::openOfficialSystem, [](auto &a) { a.targetId = "library"; })
                                        << QStringLiteral("Pirra返回了无效的学校系统。");
        QTest::newRow("no place") << with(Type::showCampusPlace, [](auto &a) { a.placeQuery = "  "; })
                                  << QStringLiteral("Pirra没有提供要打开的校园地点。");
        // An id that is no number gets the same answer as an unknown one, with no separate parse
        // error.
        QTest::newRow("timeline id not a number") << with(Type::openAssignment, [](auto &a) { a.targetId = "x1"; })
                                                  << QStringLiteral("没有找到对应的 DDL 或作业。");
        QTest::newRow("unknown course") << with(Type::openCourse, [](auto &a) { a.targetId = "999"; })
                                        << QStringLiteral("没有找到对应课程。");
        // The test's own fixture has its own clock, so these rows rely on both clocks showing the
        // same time. One second later in the test, 31622401 s would shrink to exactly 366 days and
        // be accepted.
        const Instant now = f.peers.clock.now();
        const auto reminder = [&](std::optional<Instant> at, QString title = "标题") {
            return with(Type::scheduleNotification, [=](auto &a) {
                a.notificationTitle = title;
                a.notificationBody = "内容";
                a.notificationAt = at;
            });
        };
        QTest::newRow("reminder incomplete") << reminder(std::nullopt) << QStringLiteral("提醒信息不完整，请让Pirra重新生成。");
        // The title of 161 characters is the only thing out of bounds; the time, an hour ahead, is
        // fine.
        QTest::newRow("reminder too long") << reminder(now.plusSeconds(3600), QString(161, u'长'))
                                           << QStringLiteral("提醒内容过长，请精简后重试。");
        // Exactly 60 seconds ahead is still refused, so the lower bound is exclusive.
        QTest::newRow("reminder in 60 s") << reminder(now.plusSeconds(60)) << QStringLiteral("提醒时间必须至少晚于现在 1 分钟。");
        // 366 * 86400 is 31622400, so this is one second too far. The exact limit is accepted in
        // preparedValuesAreBounded.
        QTest::newRow("reminder past 366 days") << reminder(now.plusSeconds(31622401))
                                                << QStringLiteral("提醒时间不能超过未来 366 天。");
        // A fresh collection is at revision 0, as the accepted add in preparedValuesAreBounded
        // shows, so expecting 5 means that the action was made from another list.
        QTest::newRow("TA list moved on") << with(Type::updateTaCourse, [](auto &a) { a.taExpectedCollectionRevision = 5; })
                                          << QStringLiteral("TA 课列表已更新，请重新询问Pirra。");
        QTest::newRow("single week without start")
            << with(Type::addTaCourse, [](auto &a) {
                   // Revision and identity match the fresh collection, and the draft has a title,
                   // a weekday and an end after its start. What is left to refuse is a single week
                   // with no week named.
                   a.taExpectedCollectionRevision = 0;
                   a.targetIdentity = AssistantActionRuntime::taCourseCollectionIdentity(0);
                   a.taTitle = "习题课"; a.taWeekday = 3; a.taStartMinutes = 540; a.taEndMinutes = 600;
                   a.taRepeatType = "singleWeek";
               })
            << QStringLiteral("Pirra返回的 TA 课草稿格式无效。");
    }
    void preparationRefusals()
    {
        QFETCH(AssistantAction, action);
        QFETCH(QString, message);
        Fixture f;
        QCOMPARE(f.refusalOf(action), message);
        // A refusal must leave nothing behind: no mail intent for the mail tab to find later, and
        // no page above the root.
        QVERIFY(!f.mailIntents.pendingIntent());
        QCOMPARE(f.navigator()->depth(), 1);
    }

    // Calls prepare alone, so values can be checked as they would be carried out, without opening
    // or sending anything.
    void preparedValuesAreBounded()
    {
        Fixture f;
        AssistantAction mail = f.action(Type::composeEmail);
        // Blanks around it and mixed case are cleaned up, and a subdomain of the official domain
        // is accepted.
        mail.recipient = QStringLiteral(" Teacher@Mail.Zuvi.edu.cn ");
        // One character over the limit. Unlike an over-long reminder, a long subject is cut to 300
        // and not refused.
        mail.subject = QString(301, u'题');
        mail.body = QStringLiteral("正文");
        const PreparedAssistantAction prepared = awaitTask(f.executor.prepare(mail));
        QCOMPARE(prepared.recipient, QStringLiteral("teacher@mail.zuvi.edu.cn"));
        QCOMPARE(prepared.subject.size(), 300);
        // Preparation also fetches the credentials, so the later step does not have to ask the
        // session for them again.
        QVERIFY(prepared.mailCredentials);

        AssistantAction page = f.action(Type::openPage);
        page.url = QStringLiteral("https://www.zuvi.edu.cn/news");
        const PreparedAssistantAction official = awaitTask(f.executor.prepare(page));
        QCOMPARE(official.pageUri, QUrl(QStringLiteral("https://www.zuvi.edu.cn/news")));
        QCOMPARE(official.pageTitle, QStringLiteral("Zuvi 官网"));
        AssistantAction mis = f.action(Type::openOfficialSystem);
        // A system action carries only an id and no address; the page title is looked up from that
        // id.
        mis.targetId = QStringLiteral("mis");
        QCOMPARE(awaitTask(f.executor.prepare(mis)).pageTitle, QStringLiteral("Zuvi MIS"));

        AssistantAction reminder = f.action(Type::scheduleNotification);
        reminder.notificationTitle = QStringLiteral("交作业");
        reminder.notificationBody = QStringLiteral("记得提交");
        // Exactly 366 days ahead, the last instant that is accepted.
        reminder.notificationAt = f.peers.clock.now().plusSeconds(31622400);
        QCOMPARE(awaitTask(f.executor.prepare(reminder)).status, AssistantActionPreparationStatus::ready);

        AssistantAction weekly = f.action(Type::addTaCourse);
        weekly.taExpectedCollectionRevision = 0;
        weekly.targetIdentity = AssistantActionRuntime::taCourseCollectionIdentity(0);
        weekly.taTitle = QStringLiteral(" 习题课 ");
        weekly.taWeekday = 3;
        weekly.taStartMinutes = 540;
        weekly.taEndMinutes = 600;
        weekly.taRepeatType = QStringLiteral("weekly");
        // A weekly course has no use for a week start, so the value given here has to be gone from
        // the prepared entry. For a single week the same field is required.
        weekly.taWeekStart = f.peers.clock.now();
        const PreparedAssistantAction ta = awaitTask(f.executor.prepare(weekly));
        QCOMPARE(ta.taCourseIntent->kind, AssistantTaCourseIntentKind::add);
        QCOMPARE(ta.taCourseIntent->entry->title, QStringLiteral("习题课"));
        QVERIFY(!ta.taCourseIntent->entry->weekStart);
    }

    void mailMutationSetsTheIntentThenTheTab()
    {
        Fixture f;
        // Records which controller signals first. The intent has to be pending before the tab
        // changes, so that whatever reacts to the new tab can already find it.
        QList<QString> order;
        QObject::connect(&f.mailIntents, &MailAssistantIntentController::changed, [&] { order << "intent"; });
        QObject::connect(&f.shell, &RootShellController::changed, [&] { order << "tab"; });
        const AssistantAction action = f.mailAction(Type::deleteMail, QStringLiteral("inbox"), 42, 7);
        // The task ends at once here: the executor leaves the deletion to the mail tab and does
        // not touch the mail service itself.
        QCOMPARE(f.refusalOf(action), QString());
        QCOMPARE(f.closedAssistant, 1);
        // The intent carries the full reference and its identity unchanged, so the receiver can
        // check again that it means the same mail.
        QCOMPARE(f.mailIntents.pendingIntent(),
                 (AssistantMailIntent{AssistantMailIntentKind::delete_, MailFolder::inbox, 42, 7, action.targetIdentity}));
        QCOMPARE(f.shell.selectedTab(), AppTab::mail);
        QCOMPARE(order.first(), QStringLiteral("intent"));
    }

    // The mail's own detail screen, with the mail the hand-off read.
    void openMailKeepsTheServiceWhileThePageIsOpen()
    {
        Fixture f;
        f.mail->mail = mailDetail(42, MailFolder::inbox, 7);
        // Kept and not awaited, because the task ends only when the page is closed; awaiting it
        // here would block for good. The QTRY macros run the event loop that moves it along.
        QCoro::Task<> running = f.executor.execute(f.mailAction(Type::openMail, QStringLiteral("inbox"), 42, 7), true);
        QTRY_VERIFY(f.navigator()->currentPage()
                    && f.navigator()->currentPage()->objectName() == QStringLiteral("mail-detail-page"));
        auto *controller = f.navigator()->currentPage()->property("controller").value<MailDetailController *>();
        QVERIFY(controller);
        QTRY_VERIFY(controller->state()->loaded());
        // One read for the hand-off and the page together: the page shows the mail it was given
        // and does not fetch it again.
        QCOMPARE(f.mail->reads, 1);
        // Still open while the page is up, since the page may need the service, for example for
        // attachments. It is closed once the page has gone and the task has run out.
        QCOMPARE(f.mail->closes, 0);
        QVERIFY(f.navigator()->popPage());
        awaitTask(std::move(running));
        QCOMPARE(f.mail->closes, 1);
    }

    // Every way out of an open-mail hand-off closes the service it made.
    void openMailClosesItsServiceOnEveryPath()
    {
        {
            Fixture f;
            f.mail->failure = QStringLiteral("未找到这封邮件，请先刷新后重试。");
            // The mail service's own exception comes through unwrapped. refusalOf looks for the
            // executor's exception type, so this case is caught by hand.
            try {
                awaitTask(f.executor.execute(f.mailAction(Type::openMail, QStringLiteral("inbox"), 42, 7), true));
                QFAIL("the read failure passed");
            } catch (const MailServiceException &e) {
                QCOMPARE(e.message(), QStringLiteral("未找到这封邮件，请先刷新后重试。"));
            }
            QCOMPARE(f.mail->closes, 1);
        }
        {
            Fixture f;
            // The server answers with uid 43 for a request for 42. The result is compared with the
            // reference before a page opens, and the service is closed all the same.
            f.mail->mail = mailDetail(43, MailFolder::inbox, 7);
            QCOMPARE(f.refusalOf(f.mailAction(Type::openMail, QStringLiteral("inbox"), 42, 7)),
                     QStringLiteral("邮件引用已失效，请刷新邮箱后重试。"));
            QCOMPARE(f.mail->closes, 1);
        }
        {
            Fixture f;
            f.mail->mail = mailDetail(42, MailFolder::inbox, 7);
            AssistantAction action = f.mailAction(Type::downloadAttachment, QStringLiteral("inbox"), 42, 7);
            action.mailPartId = QStringLiteral("2");
            // Part id and identity both match the mail, but its part "2" is now called something
            // else. The name is therefore compared after the read, on top of the identity.
            action.attachmentName = QStringLiteral("旧名字.pdf");
            action.targetIdentity =
                AssistantActionRuntime::mailAttachmentIdentity(MailFolder::inbox, 42, 7, QStringLiteral("2"));
            QCOMPARE(f.refusalOf(action), QStringLiteral("附件已变化，请重新打开邮件后再试。"));
            QCOMPARE(f.mail->closes, 1);
        }
        {
            // A logout while the mail is read ends quietly.
            Fixture f;
            f.mail->mail = mailDetail(42, MailFolder::inbox, 7);
            // The order makes the race repeatable: hold the read, wait until it has begun, log
            // out, then let it go. Releasing it before the logout would simply open the page.
            f.mail->gate = AsyncOutcome<void>();
            QCoro::Task<> running = f.executor.execute(f.mailAction(Type::openMail, QStringLiteral("inbox"), 42, 7), true);
            QTRY_COMPARE(f.mail->reads, 1);
            awaitTask(f.session->logout());
            f.mail->gate->setValue();
            // An exception from the task would surface here and fail the test, so the hand-off has
            // to notice the logout and return without one, and without opening a page.
            awaitTask(std::move(running));
            QCOMPARE(f.navigator()->depth(), 1);
            QCOMPARE(f.mail->closes, 1);
        }
    }

    // Unlike an open-mail hand-off, the executor gives the service away together with the page, so
    // it must not close it when the task ends. Closing it there would pull it from under its new
    // owner.
    void composeHandsTheServiceToThePage()
    {
        Fixture f;
        AssistantAction action = f.action(Type::composeEmail);
        action.recipient = QStringLiteral("teacher@zuvi.edu.cn");
        action.subject = QStringLiteral("请假");
        action.body = QStringLiteral("老师好");
        QCoro::Task<> running = f.executor.execute(action, true);
        // The page is pushed while the task runs, so the test waits for a page that has a
        // controller; the root page may be the current one until then.
        QTRY_VERIFY(f.navigator()->currentPage() && f.navigator()->currentPage()->property("controller").isValid());
        auto *compose = f.navigator()->currentPage()->property("controller").value<ComposeMailController *>();
        QVERIFY(compose);
        QCOMPARE(compose->state()->to(), QStringLiteral("teacher@zuvi.edu.cn"));
        QCOMPARE(compose->state()->subject(), QStringLiteral("请假"));
        QVERIFY(f.navigator()->popPage());
        awaitTask(std::move(running));
        QCOMPARE(f.mail->closes, 0); // the page owns it
    }

    // Every course and activity hand-off lands on the real page, under its
    // route name, with what the action carried, and the page then loads
    // from the course site.
    void courseAndActivityHandoffsOpenTheRealPages_data()
    {
        using Scope = AssistantCourseFileScope;
        // Enums travel as int and are cast back in the test.
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("scope"); // of the action; -1: none
        QTest::addColumn<QString>("body");
        QTest::addColumn<bool>("attach");
        QTest::addColumn<QString>("route");
        // Course page: the automatic start, its scope, the confirmation's
        // lead and the toast before the page.
        QTest::addColumn<bool>("automatic");
        QTest::addColumn<int>("pageScope");
        QTest::addColumn<QString>("lead");
        QTest::addColumn<QString>("toast");
        // Activity page: the detail handed in, the picker asked for.
        QTest::addColumn<bool>("preloaded");
        QTest::addColumn<bool>("picker");

        const QString course = course_page_routes::kCourseDetailRoute;
        const QString activity = course_page_routes::kTimelineDetailRoute;
        const int all = int(Scope::all);
        // The action names the media scope, yet the page has to get "all": only a batch download
        // passes its scope on.
        QTest::newRow("open course") << int(Type::openCourse) << int(Scope::media) << QString() << false << course
                                     << false << all << QString() << QString() << false << false;
        // The page opens as for a plain course, with no automatic start; the toast tells the user
        // that nothing is downloaded in bulk.
        QTest::newRow("course pack") << int(Type::prepareCoursePack) << -1 << QString() << false << course << false
                                     << all << QString() << QStringLiteral("Pirra只会打开课程资料清单，不会自动批量下载。")
                                     << false << false;
        // Of the two files only the .pptx falls under presentations, so the lead names one file of
        // 4096 bytes, which is 4.0 KB.
        QTest::newRow("batch download, slides") << int(Type::batchDownloadCourseFiles) << int(Scope::presentations)
                                                << QString() << false << course << true << int(Scope::presentations)
                                                << QStringLiteral("Pirra按“演示文稿”匹配了 1 个文件，已知总大小 4.0 KB。")
                                                << QString() << false << false;
        // No scope means all files, so both are matched. The test looks for the lead as a part of
        // the text, so the size need not be spelled out.
        QTest::newRow("batch download, no scope") << int(Type::batchDownloadCourseFiles) << -1 << QString() << false
                                                  << course << true << all << QStringLiteral("匹配了 2 个文件")
                                                  << QString() << false << false;
        // Plain viewing hands over no detail and the page loads it; the submitting rows below have
        // it preloaded, as the executor checks the assignment first.
        QTest::newRow("open assignment") << int(Type::openAssignment) << -1 << QString() << false << activity << false
                                         << all << QString() << QString() << false << false;
        QTest::newRow("online text") << int(Type::submitAssignment) << -1 << QStringLiteral("我的答案") << false
                                     << activity << false << all << QString() << QString() << true << false;
        QTest::newRow("upload with a file") << int(Type::uploadAssignmentFile) << -1 << QString() << true << activity
                                            << false << all << QString() << QString() << true << false;
        // With no file attached the page is told to open the picker on arrival; the row above
        // brings a file, so there the picker stays shut.
        QTest::newRow("upload, pick on arrival") << int(Type::uploadAssignmentFile) << -1 << QString() << false
                                                 << activity << false << all << QString() << QString() << true << true;
    }
    void courseAndActivityHandoffsOpenTheRealPages()
    {
        QFETCH(int, type);
        QFETCH(int, scope);
        QFETCH(QString, body);
        QFETCH(bool, attach);
        QFETCH(QString, route);
        QFETCH(bool, automatic);
        QFETCH(int, pageScope);
        QFETCH(QString, lead);
        QFETCH(QString, toast);
        QFETCH(bool, preloaded);
        QFETCH(bool, picker);

        Fixture f;
        // In place before the page opens, so a picker request is recorded here and no system
        // dialog blocks the run.
        velmira::test::FakeFilePickers pickers;
        f.serveCourseAndAssignment();
        QCOMPARE(f.session->courses().size(), 1u);
        QCOMPARE(f.session->timeline().size(), 1u);
        // A copy, so that a later refresh of the session's list cannot change what the page is
        // compared with.
        const TimelineItem item = f.session->timeline().front();

        AssistantAction action = f.action(Type(type));
        const bool coursePage = route == course_page_routes::kCourseDetailRoute;
        action.targetId = coursePage ? QStringLiteral("5") : QString::number(item.id);
        // The identity is worked out from the session's current entry, as the executor refuses one
        // that no longer fits.
        action.targetIdentity = coursePage ? AssistantActionRuntime::courseIdentity(f.session->courses().front())
                                           : AssistantActionRuntime::timelineIdentity(item);
        if (scope >= 0)
            action.courseFileScope = AssistantCourseFileScope(scope);
        action.body = body;
        // Declared outside the branch so that the file lasts to the end of the test: the page may
        // read it long after the action was built. The folder is deleted with this object.
        QTemporaryDir dir;
        if (attach) {
            QFile file(dir.filePath(QStringLiteral("报告.pdf")));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("%PDF");
            file.close();
            AssistantInputAttachment attachment;
            attachment.name = QStringLiteral("报告.pdf");
            attachment.localFilePath = file.fileName();
            // Has to agree with the four bytes of "%PDF" written above.
            attachment.localByteCount = 4;
            action.localAttachments = {attachment};
        }

        // Shown: the pages act after their first frame.
        f.window->show();
        // Rendering starts only once the window is exposed; without this wait the pages' first
        // frame, and what follows it, might not come in time.
        QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
        // Stays pending while the page is open, so it is awaited only after popPage at the end.
        QCoro::Task<> running = f.executor.execute(action, true);
        // The root page and the new one.
        QTRY_COMPARE(f.navigator()->depth(), 2);
        QCOMPARE(f.navigator()->routeNames().last(), route);
        QCOMPARE(f.closedAssistant, 1);
        QQuickItem *page = f.navigator()->currentPage();

        if (coursePage) {
            // What the executor handed over, kept apart from the state that the page builds from
            // it, so a failure shows which side is wrong.
            const std::optional<CourseDetailPageInputs> inputs = course_page_routes::courseDetailInputs(page);
            QVERIFY(inputs);
            QCOMPARE(inputs->controller, f.session.get());
            QCOMPARE(inputs->course.id, 5);
            QCOMPARE(inputs->course.fullName, QStringLiteral("高等数学 A"));
            QCOMPARE(inputs->autoStartBatchDownload, automatic);
            QCOMPARE(int(inputs->fileScope), pageScope);
            auto *state = page->property("pageState").value<CourseDetailPageState *>();
            QVERIFY(state);
            QCOMPARE(state->title(), QStringLiteral("高等数学 A"));
            QTRY_VERIFY(!state->loading());
            QCOMPARE(state->errorMessage(), QString());
            QCOMPARE(state->sections().size(), 1);
            // Opening the page and matching the files share one request; an automatic start must
            // not fetch the contents again.
            QCOMPARE(f.peers.site.restCallsOf(QStringLiteral("core_course_get_contents")).size(), 1);
            QCOMPARE(f.peers.site.restCallsOf(QStringLiteral("core_course_get_contents")).first().field(
                         QStringLiteral("courseid")),
                     QStringLiteral("5"));
            // The executor's notice sits in the navigator's overlay, above the page.
            QString shownToast;
            // The toast is found by its "message" property. With none on show the string stays
            // empty, which is what most rows expect.
            for (QQuickItem *child : f.navigator()->overlay()->childItems()) {
                if (child->isVisible() && child->property("message").isValid())
                    shownToast = child->property("message").toString();
            }
            QCOMPARE(shownToast, toast);
            if (automatic) {
                QTRY_VERIFY(!state->confirmation().isEmpty());
                QVERIFY2(state->confirmation().value(QStringLiteral("lead")).toString().contains(lead),
                         qPrintable(state->confirmation().value(QStringLiteral("lead")).toString()));
                QQuickItem *dialog = nullptr;
                // The assignment inside the condition keeps the item of the attempt that
                // succeeded; QTRY_VERIFY evaluates it again until it is not null. The state is
                // filled before the dialog is on screen, hence the second wait.
                QTRY_VERIFY((dialog = shownItem(f, QStringLiteral("course-download-confirmation-dialog"))));
                // Closed with a false result, and its disappearance awaited, so that no dialog is
                // left in the overlay when the page is popped.
                ZuviAdaptiveModal::instance()->close(dialog, false);
                QTRY_VERIFY(!shownItem(f, QStringLiteral("course-download-confirmation-dialog")));
            } else {
                // Something that must not happen cannot be polled for, as a QTRY check would pass
                // at once. The pause gives a wrongly started download time to show itself.
                QTest::qWait(200);
                QVERIFY(state->confirmation().isEmpty());
            }
        } else {
            const std::optional<TimelineDetailPageInputs> inputs = course_page_routes::timelineDetailInputs(page);
            QVERIFY(inputs);
            QCOMPARE(inputs->controller, f.session.get());
            QCOMPARE(inputs->item.id, item.id);
            QCOMPARE(inputs->item.name, QStringLiteral("论文初稿"));
            QCOMPARE(inputs->item.courseId, 5);
            QCOMPARE(inputs->initialDetail.has_value(), preloaded);
            if (preloaded)
                QCOMPARE(inputs->initialDetail->instanceId, 7);
            // Empty for the rows without an answer, so this also checks that no text is made up.
            QCOMPARE(inputs->initialOnlineText, body);
            QCOMPARE(inputs->openFilePicker, picker);
            QCOMPARE(inputs->initialFiles.size(), attach ? 1u : 0u);
            auto *state = page->property("pageState").value<TimelineDetailPageState *>();
            QVERIFY(state);
            QTRY_VERIFY(!state->loading());
            QCOMPARE(state->errorMessage(), QString());
            QCOMPARE(state->kind(), QStringLiteral("assignment"));
            QCOMPARE(state->initialOnlineText(), body);
            QCOMPARE(state->selectedFileNames(),
                     attach ? QStringList{QStringLiteral("报告.pdf")} : QStringList{});
            if (picker) {
                // The page asks after its first frame and its load, so the request has to be
                // waited for.
                QTRY_COMPARE(pickers.openRequests.size(), 1);
            } else {
                QTest::qWait(200);
                QCOMPARE(pickers.openRequests.size(), 0);
            }
            // One load in all: the executor's check or the page's own; the
            // picker's arrival loads again.
            QCOMPARE(f.peers.site.restCallsOf(QStringLiteral("mod_assign_get_submission_status")).size(),
                     picker ? 2 : 1);
        }
        // Closing the page is what lets the pending hand-off end; the await below would otherwise
        // never return.
        QVERIFY(f.navigator()->popPage());
        awaitTask(std::move(running));
        QCOMPARE(f.navigator()->depth(), 1);
    }

    // Quiz operations run through the session with the assistant left open.
    void quizStartRunsWithTheAssistantOpen()
    {
        Fixture f;
        // The timeline item points at quiz 60 through its instance, which is the key the quiz is
        // stored under below.
        f.peers.site.setTimelineEvents({QJsonObject{{QStringLiteral("id"), 77},
                                                    {QStringLiteral("name"), QStringLiteral("小测")},
                                                    {QStringLiteral("modulename"), QStringLiteral("quiz")},
                                                    {QStringLiteral("instance"), 60},
                                                    {QStringLiteral("timesort"), 1'900'000'000},
                                                    {QStringLiteral("course"), QJsonObject{{QStringLiteral("id"), 5}}}}});
        awaitTask(f.session->refreshTimeline());
        QCOMPARE(f.session->timeline().size(), 1u);
        FakeCourseSite::Quiz quiz;
        // One page without questions, enough for an attempt to start.
        quiz.pages = {QJsonArray{}};
        f.peers.site.setQuiz(60, quiz);

        AssistantAction start = f.action(Type::startQuizAttempt);
        start.targetId = QStringLiteral("77");
        start.targetIdentity = AssistantActionRuntime::timelineIdentity(f.session->timeline().front());
        // refusalOf can wait for the whole task here, because a quiz start opens no page.
        QCOMPARE(f.refusalOf(start), QString());
        QCOMPARE(f.peers.site.restCallsOf(QStringLiteral("mod_quiz_start_attempt")).size(), 1);
        QCOMPARE(f.closedAssistant, 0);
        // Started now: a second start is refused before anything is sent.
        QCOMPARE(f.refusalOf(start), QStringLiteral("Quiz 已经开始或当前无法开始。"));
        QCOMPARE(f.peers.site.restCallsOf(QStringLiteral("mod_quiz_start_attempt")).size(), 1);

        AssistantAction save = f.action(Type::saveQuizAnswers);
        save.targetId = start.targetId;
        save.targetIdentity = start.targetIdentity;
        // No attempt has this id, so answers meant for another attempt are refused and not saved
        // into the running one.
        save.quizAttemptId = 999;
        QCOMPARE(f.refusalOf(save), QStringLiteral("Quiz attempt 已变化，请重新生成答案。"));
        // The quiz is already started, yet the text is the one for an outdated item: the identity
        // is checked before the quiz's state.
        start.targetIdentity = QStringLiteral("stale");
        QCOMPARE(f.refusalOf(start), QStringLiteral("这个 DDL 或作业已更新，请刷新后重试。"));
    }

    void refusedReminderRaisesTheSessionsText()
    {
        Fixture f;
        AssistantAction action = f.action(Type::scheduleNotification);
        action.notificationTitle = QStringLiteral("交作业");
        action.notificationBody = QStringLiteral("记得提交");
        // An hour ahead and so within the time limits, which leaves the refused permission as the
        // reason for the failure.
        action.notificationAt = f.peers.clock.now().plusSeconds(3600);
        f.peers.notifications->setPermissionRefusal(QStringLiteral("通知权限未开启。"));
        const QString message = f.refusalOf(action);
        // Only the presence of a text is checked, not its wording. The assistant stays open so
        // that the user can read it there.
        QVERIFY(!message.isEmpty());
        QCOMPARE(f.closedAssistant, 0);
    }
};

// Makes a GUI application, which the windows and QML pages need; the core application of a guiless
// main would not do. The generated moc file has to be included here because the test class is
// declared in a source file.
QTEST_MAIN(TstAiAssistantActionExecutor)
#include "tst_ai_assistant_action_executor.moc"
