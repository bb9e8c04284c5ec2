// moc cannot parse the coroutine headers; the test class needs none of them.
#ifndef Q_MOC_RUN
#include "core/detached_task.h"
#include "core/logging.h"
#include "platform/multi_window.h"
#include "app/app_navigation_coordinator.h"
#include "assistant/services/assistant_action_runtime.h"
#include "assistant/services/ai_assistant_service.h"
#include "assistant/widgets/assistant_context_scope.h"
#include "assistant/widgets/assistant_resource_library_scope.h"
#include "widgets/root_navigator.h"
#include "mail/state/mail_assistant_intent_controller.h"
#include "radar/state/mail_radar_background_coordinator.h"
#include "timetable/state/ta_course_controller.h"
#include "state/root_shell_controller.h"
#include "support/study_window_answerer.h"
#include "support/fake_secure_store.h"
#include "support/async_test.h"
#include "support/navigator_window.h"
#include "support/shell_session_fixture.h"
#include "widgets/root_navigator.h"
#include "widgets/zuvi_notice.h"
#endif

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

#include <memory>

// Statically linked QML plugins must be referenced by name, or the linker may drop them and the
// engine cannot find their modules.
Q_IMPORT_QML_PLUGIN(Velmira_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_ShellCorePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_AssistantScopesPlugin)

using namespace velmira;
using velmira::test::awaitTask;
using velmira::test::ShellSessionPeers;

namespace {

// The main window's objects around one coordinator, with a real navigator in
// a window of its own and the session over the fake course site.
struct Fixture {
    // Members are built in the order declared and destroyed in reverse. The peers come first
    // because the session is made from them, and later members take references to earlier ones, so
    // moving a line can leave a reference to an object that does not exist yet.
    ShellSessionPeers peers;
    std::unique_ptr<AppSessionController> session = peers.makeSession();
    RootShellController shell{{}};
    MailAssistantIntentController mailIntents;
    // The preference store is handed over through a coroutine that finishes at once with a pointer
    // into peers, which keeps ownership.
    TaCourseController taCourses{*session, [this]() -> QCoro::Task<PreferenceStore *> { co_return &peers.preferences; }};
    AssistantContextCoordinator contextCoordinator;
    // A separate store from peers.preferences, shared by the service and the assistant controller.
    InMemoryPreferenceStore servicePreferences;
    RemoteAiAssistantService service{std::make_shared<velmira::test::FakeSecureStore>(), servicePreferences,
                                     [] { return AppPackageInfo{.version = QStringLiteral("1.0.0")}; }, serviceOptions()};
    AiAssistantController assistant{contextCoordinator, service, *session, taCourses, servicePreferences,
                                    assistantOptions()};
    AssistantPresentationController presentation;
    NavigatorKey key;
    MultiWindow windows;
    QQmlEngine engine;
    // Stays empty until mountNavigator() runs, so a test can also work without a navigator. It is
    // declared after the engine and so goes before it.
    std::unique_ptr<QQuickWindow> window;
    std::unique_ptr<AppNavigationCoordinator> coordinator;

    Fixture()
    {
        // Plays the part of the study window: when a new window's arguments decode to documents,
        // it answers for them. Windows with other arguments get no answer.
        windows.setEntry([](AppWindow &window, const QStringList &) {
            if (const auto documents = StudyWindowManager::decodeDocuments(window.arguments()))
                test::answerAsStudyWindow(window, *documents);
        });
        // Built last, once the window entry is set. It borrows the window manager and the fake
        // clock by pointer, so both must outlive it.
        coordinator = std::make_unique<AppNavigationCoordinator>(
            assistant, presentation, mailIntents, key, shell, *session, taCourses,
            AppNavigationCoordinator::Environment{&windows, &peers.clock});
    }

    static RemoteAiAssistantService::Options serviceOptions()
    {
        RemoteAiAssistantService::Options options;
        // Points the service at the gateway address of the test peers, so that turns are answered
        // by the fake gateway.
        options.baseUrl = ShellSessionPeers::kGateway;
        return options;
    }

    AiAssistantController::Options assistantOptions()
    {
        AiAssistantController::Options options;
        // The assistant and the coordinator run on the same fake clock.
        options.clock = &peers.clock;
        return options;
    }

    // Starts the assistant and runs one turn against the fake gateway.
    void ask(const QString &question)
    {
        awaitTask(assistant.initialize(true));
        // A turn needs the capabilities loaded by initialize(). If they are absent, the
        // controller's own error text is shown as the reason.
        QVERIFY2(assistant.capabilities().has_value(), qPrintable(assistant.errorMessage()));
        awaitTask(assistant.send(question));
    }

    ~Fixture()
    {
        // The coordinator goes first, while the window, the session and the controllers it was
        // given still exist; the window then goes before its engine.
        coordinator.reset();
        window.reset();
    }

    RootNavigator *mountNavigator()
    {
        // Filling the key is what makes a navigator available to the coordinator, which was given
        // the same key in the constructor.
        window = velmira::test::makeNavigatorWindow(engine, key);
        window->show();
        return key.navigator();
    }

    void login(const QString &user, const QString &password)
    {
        awaitTask(session->login(user, password));
        QVERIFY(session->isLoggedIn());
    }

    bool assistantShown() const
    {
        // Reads the navigator's real route list instead of the presentation flag, so tests can
        // check that the two agree. Without a navigator the answer is false.
        return key.navigator() && key.navigator()->routeNames().contains(AppNavigationCoordinator::kAssistantRouteName);
    }
};

// Runs openAssistant up to the point where the route is shown.
void openAssistant(Fixture &f)
{
    // The call is not awaited, yet the checks follow at once: the route must be pushed and the
    // presentation flag set before it returns.
    f.coordinator->openAssistant();
    QVERIFY(f.assistantShown());
    QVERIFY(f.presentation.isPresented());
}

// The last argument is what the action itself declares, not the user's consent, which goes
// separately to executeAssistantAction(). The owner is kUser, so a test that executes the action
// must be logged in as that user.
AssistantAction actionOf(AssistantActionType type, const QString &target, bool declaresConfirmation)
{
    AssistantAction action;
    action.type = type;
    action.targetId = target;
    action.requiresConfirmation = declaresConfirmation;
    action.sessionOwner = ShellSessionPeers::kUser;
    return action;
}

} // namespace

class TstAppNavigationCoordinator : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void openingWithoutANavigatorDoesNothing()
    {
        // With mountNavigator() left out, the key has no navigator; the call must finish normally
        // and must not mark the assistant as presented.
        Fixture f;
        awaitTask(f.coordinator->openAssistantAsync());
        QVERIFY(!f.presentation.isPresented());
    }

    void assistantOpensOnceAndCloses()
    {
        Fixture f;
        f.mountNavigator();
        f.login(ShellSessionPeers::kUser, ShellSessionPeers::kPassword);
        openAssistant(f);
        // A second open while shown pushes nothing.
        f.coordinator->openAssistant();
        // Comparing the whole list, rather than looking for the name, is what would reveal a
        // second copy of the route.
        QCOMPARE(f.key.navigator()->routeNames(), QStringList{AppNavigationCoordinator::kAssistantRouteName});
        awaitTask(f.coordinator->dismissAssistant());
        QVERIFY(!f.assistantShown());
        QVERIFY(!f.presentation.isPresented());
    }

    void sessionChangesCloseTheAssistant_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("staysOpen");
        QTest::newRow("sign out") << "logout" << false;
        QTest::newRow("another account") << "other" << false;
        // The session emits its change signal here while the account stays the same, so the signal
        // alone must not close the page.
        QTest::newRow("same account notifies") << "refresh" << true;
        QTest::newRow("assistant switched off") << "disable" << false;
    }
    void sessionChangesCloseTheAssistant()
    {
        QFETCH(QString, change);
        QFETCH(bool, staysOpen);
        Fixture f;
        f.mountNavigator();
        f.login(ShellSessionPeers::kUser, ShellSessionPeers::kPassword);
        // Waits for work still running after the login, so that it does not mix with the change
        // under test.
        QTRY_VERIFY(!f.session->isBusy());
        openAssistant(f);
        if (change == "logout") {
            awaitTask(f.session->logout());
        } else if (change == "other") {
            // Logs in over the existing session, with no logout between, so the change of account
            // itself has to close the page.
            awaitTask(f.session->login(ShellSessionPeers::kOtherUser, ShellSessionPeers::kOtherPassword));
            QVERIFY(f.session->isLoggedIn());
        } else if (change == "refresh") {
            QSignalSpy notified(f.session.get(), &AppSessionController::changed);
            awaitTask(f.session->refreshTimeline());
            // Without this check the row would also pass if the refresh had sent no signal at all.
            QVERIFY(notified.count() > 0);
        } else {
            awaitTask(f.assistant.disableAssistant());
        }
        QCOMPARE(f.assistantShown(), staysOpen);
    }

    // The home page's start-up leaves a switched-off account off; opening
    // the assistant turns it on again and keeps the page shown.
    void openingTheAssistantEnablesItAgain()
    {
        Fixture f;
        f.mountNavigator();
        f.login(ShellSessionPeers::kUser, ShellSessionPeers::kPassword);
        awaitTask(f.assistant.initialize());
        awaitTask(f.assistant.disableAssistant());
        // The second plain initialize() stands for another start-up. It must not undo the
        // switch-off, which the next line confirms before the page is opened.
        awaitTask(f.assistant.initialize());
        QVERIFY(!f.assistant.assistantEnabled());
        openAssistant(f);
        // Opening returns before loading has ended, so the state is polled until the capabilities
        // are there.
        QTRY_VERIFY(!f.assistant.assistantLoading() && f.assistant.capabilities().has_value());
        QVERIFY(f.assistant.assistantEnabled());
        QVERIFY(f.assistantShown());
    }

    // A turn that ends with a reply (an answer or an error message) counts
    // once; one that goes stale before its reply does not.
    void completedRepliesAreCounted_data()
    {
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<int>("completed");
        QTest::newRow("answer") << "answer" << 1;
        QTest::newRow("error reply") << "error" << 1;
        QTest::newRow("switched off during the turn") << "stale" << 0;
    }
    void completedRepliesAreCounted()
    {
        QFETCH(QString, outcome);
        QFETCH(int, completed);
        Fixture f;
        f.login(ShellSessionPeers::kUser, ShellSessionPeers::kPassword);
        using Step = velmira::test::FakeGateway::AgentStep;
        // The scripted step must be queued before the question is sent. Status 400 makes the turn
        // end in an error message, which still counts as a reply.
        if (outcome == "error")
            f.peers.gateway.scriptAgent({Step{.kind = Step::Kind::Status, .status = 400, .body = R"({"detail":"bad"})"}});
        if (outcome == "stale") {
            // Switches the assistant off from inside its own change signal, the moment a turn is
            // being sent. The task is started detached because a signal handler cannot wait for
            // it.
            QObject::connect(&f.assistant, &AiAssistantController::changed, &f.assistant, [&f] {
                if (f.assistant.sending())
                    startDetached(f.assistant.reportingFailures(f.assistant.disableAssistant()),
                                  lcAssistant, "disableAssistant");
            });
        }
        f.ask(QStringLiteral("你好"));
        QCOMPARE(f.coordinator->completedReplyCount(), completed);
        // The assistant page is never opened in this test, so a counted reply must also be marked
        // unread, and an uncounted one must not.
        QCOMPARE(f.presentation.hasUnreadReply(), completed > 0);
    }

    void confirmedActionsReachTheExecutor()
    {
        Fixture f;
        f.mountNavigator();
        f.login(ShellSessionPeers::kUser, ShellSessionPeers::kPassword);
        openAssistant(f);

        // Returns the refusal text, or a null string when the action ran. Other exception types
        // pass through and fail the test.
        const auto refusal = [&f](AssistantAction action, bool confirmed) {
            try {
                awaitTask(f.coordinator->executeAssistantAction(std::move(action), confirmed));
            } catch (const AiAssistantActionException &e) {
                return e.message();
            }
            return QString();
        };
        // The action declares that it needs confirmation but the user has not given it, so it is
        // refused.
        QCOMPARE(refusal(actionOf(AssistantActionType::deleteMail, {}, true), false),
                 QStringLiteral("该操作必须先由用户确认。"));
        // The reverse case: consent is given, but a delete that does not declare the need for it
        // is blocked all the same. Both flags have to be true for a delete.
        QCOMPARE(refusal(actionOf(AssistantActionType::deleteMail, {}, false), true),
                 QStringLiteral("Pirra返回了未声明确认要求的操作，已阻止执行。"));
        // Refused actions must leave the page open and the selected tab alone.
        QVERIFY(f.assistantShown());
        QCOMPARE(f.shell.selectedTab(), AppTab::home);

        // Opening a tab needs neither flag. The target id "schedule" picks the tab, and the
        // assistant page closes so that the tab can be seen.
        QCOMPARE(refusal(actionOf(AssistantActionType::openAppTab, QStringLiteral("schedule"), false), false),
                 QString());
        QCOMPARE(f.shell.selectedTab(), AppTab::schedule);
        QVERIFY(!f.assistantShown());
    }

    // A confirmed delete or restore reaches the mail tab as the window's one
    // pending mail intent, built from the action's mail fields.
    void mailMutationsBecomeThePendingMailIntent_data()
    {
        // The action type travels as an int and is cast back in the test.
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<bool>("withUidValidity");
        QTest::addColumn<QString>("refusal");

        const int del = int(AssistantActionType::deleteMail);
        const int restore = int(AssistantActionType::restoreMail);
        QTest::newRow("delete from the inbox") << del << "inbox" << true << QString();
        QTest::newRow("restore from the trash") << restore << "trash" << true << QString();
        QTest::newRow("delete from the trash")
            << del << "trash" << true << QStringLiteral("Pirra不能请求永久删除已删除邮箱中的邮件。");
        QTest::newRow("restore from the inbox")
            << restore << "inbox" << true << QStringLiteral("只有已删除邮箱中的邮件可以恢复。");
        // Folder names are matched with their case, so "INBOX" counts as an unknown folder and not
        // as the inbox.
        QTest::newRow("unknown folder") << del << "INBOX" << true << QStringLiteral("邮件引用已失效，请刷新邮箱后重试。");
        // A mail UID identifies a message only together with its mailbox's UIDVALIDITY, so the
        // reference is refused without it.
        QTest::newRow("no UIDVALIDITY") << del << "inbox" << false << QStringLiteral("邮件引用已失效，请刷新邮箱后重试。");
    }

    void mailMutationsBecomeThePendingMailIntent()
    {
        QFETCH(int, type);
        QFETCH(QString, folder);
        QFETCH(bool, withUidValidity);
        QFETCH(QString, refusal);

        Fixture f;
        f.mountNavigator();
        f.login(ShellSessionPeers::kUser, ShellSessionPeers::kPassword);
        // Set up before the action runs, so that it counts each intent change the action causes.
        QSignalSpy intentChanges(&f.mailIntents, &MailAssistantIntentController::changed);
        AssistantAction action = actionOf(AssistantActionType(type), {}, true);
        action.mailFolder = folder;
        action.mailUid = 42;
        if (withUidValidity)
            action.mailboxUidValidity = 7;
        const MailFolder mailFolder = folder == QLatin1String("trash") ? MailFolder::trash : MailFolder::inbox;
        // The identity is well formed in every row, even where the folder name is unknown or the
        // validity field is left unset. Those rows therefore fail because of that one field.
        action.targetIdentity = AssistantActionRuntime::mailIdentity(mailFolder, 42, 7);

        QString message;
        try {
            awaitTask(f.coordinator->executeAssistantAction(action, true));
        } catch (const AiAssistantActionException &e) {
            message = e.message();
        }
        QCOMPARE(message, refusal);
        // A refusal must leave no trace: no intent, no signal and no change of tab.
        if (!refusal.isEmpty()) {
            QVERIFY(!f.mailIntents.pendingIntent());
            QCOMPARE(intentChanges.count(), 0);
            QCOMPARE(f.shell.selectedTab(), AppTab::home);
            return;
        }
        const AssistantMailIntent expected{type == int(AssistantActionType::restoreMail)
                                               ? AssistantMailIntentKind::restore
                                               : AssistantMailIntentKind::delete_,
                                           mailFolder, 42, 7, action.targetIdentity};
        QCOMPARE(f.mailIntents.pendingIntent(), std::optional<AssistantMailIntent>(expected));
        // One signal for one action; a second would mean the intent was set or changed twice.
        QCOMPARE(intentChanges.count(), 1);
        QCOMPARE(f.shell.selectedTab(), AppTab::mail);
    }

    void studyDocumentFocusesItsOpenWindow()
    {
        Fixture f;
        f.mountNavigator();
        const AssistantStudyDocument document =
            AssistantStudyDocument::forSource(QStringLiteral("讲义"), QStringLiteral("https://quorel.zuvi.test/a.pdf"));
        awaitTask(f.coordinator->openStudyDocument(document));
        QCOMPARE(f.windows.windowIds().size(), 1);
        // The same document is asked for again, and the window count must stay at one.
        awaitTask(f.coordinator->openStudyDocument(document));
        QCOMPARE(f.windows.windowIds().size(), 1);
    }

    void failedStudyWindowShowsAToast()
    {
        Fixture f;
        RootNavigator *navigator = f.mountNavigator();
        // Closes each window as soon as it is reported open, which makes opening the study
        // document fail.
        connect(&f.windows, &MultiWindow::windowOpened, this, [&f](qint64 id) {
            if (AppWindow *window = f.windows.window(id))
                window->close();
        });
        awaitTask(f.coordinator->openStudyDocument(
            AssistantStudyDocument::forSource(QStringLiteral("讲义"), QStringLiteral("https://quorel.zuvi.test/a.pdf"))));
        // The toast is looked up on the main window's navigator, since the study window is already
        // closed by then.
        QQuickItem *card = ZuviToast::instance()->currentCard(navigator);
        QVERIFY(card);
        QCOMPARE(card->property("message").toString(), AppNavigationCoordinator::kStudyWindowFailureMessage);
    }
};

// Needs a GUI application, because the fixture shows a real QQuickWindow.
QTEST_MAIN(TstAppNavigationCoordinator)
#include "tst_app_navigation_coordinator.moc"
