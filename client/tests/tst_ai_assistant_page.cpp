// moc cannot parse the coroutine headers; the test class needs none of them.
#ifndef Q_MOC_RUN
#include "app/app_navigation_coordinator.h"
#include "assistant/pages/ai_assistant_page.h"
#include "platform/multi_window.h"
#include "assistant/services/ai_assistant_service.h"
#include "mail/state/mail_assistant_intent_controller.h"
#include "radar/state/mail_radar_background_coordinator.h"
#include "state/root_shell_controller.h"
#include "assistant/services/assistant_history_merge.h"
#include "timetable/state/ta_course_controller.h"
#include "support/async_test.h"
#include "support/counting_listener.h"
#include "support/fake_file_pickers.h"
#include "support/fake_known_folders.h"
#include "support/fake_secure_store.h"
#include "support/qml_warnings.h"
#include "support/shell_session_fixture.h"
#include "assistant/services/assistant_resource_library.h"
#include "theme/zuvi_theme_scope.h"
#include "assistant/widgets/assistant_context_scope.h"
#include "widgets/root_navigator.h"
#endif

#include <QClipboard>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

#include <memory>

// Drives the real assistant page in a real window against a scripted gateway and checks what a
// user would see and trigger. Fixture builds the signed-in session, the controllers and the
// coordinator. Its open() mounts the QML window and opens the page through that coordinator. Tests
// then script a gateway reply, type or click by item name, and wait for the controller state or
// the visible items to change. Texts containing markup are followed to the screen, often with a
// listener that counts connections to prove nothing was fetched.
Q_IMPORT_QML_PLUGIN(Velmira_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_ShellCorePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_AssistantScopesPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_MotionPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_TextInputPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_AssistantPlugin)

using namespace velmira;
using velmira::test::awaitTask;
using velmira::test::CountingListener;
using velmira::test::FakeGateway;
using velmira::test::ShellSessionPeers;

namespace {

// Makes a JSON string literal, surrounding quotes included, so results can be concatenated
// straight into the hand-written JSON below. Backslash, double quote and newline are the
// characters it escapes; other control characters go through unchanged, so keep them out of the
// texts passed in.
QByteArray quoted(const QString &text)
{
    QString escaped = text;
    // The backslash has to be doubled first. Done after the quotes, it would also double the
    // backslash just put before each quote: a"b would become a\\"b, and the string would end early
    // in the JSON.
    escaped.replace(QLatin1Char('\\'), QLatin1String("\\\\")).replace(QLatin1Char('"'), QLatin1String("\\\""));
    escaped.replace(QLatin1Char('\n'), QLatin1String("\\n"));
    return '"' + escaped.toUtf8() + '"';
}

// A chat answer with the given text, actions and suggestions.
QByteArray turnResult(const QString &answer, const QByteArray &actions = "[]", const QByteArray &suggestions = "[]",
                      const QByteArray &memorySuggestions = "[]")
{
    // Just the answer is escaped; the three lists are pasted in as they are, so callers must pass
    // complete JSON arrays. The remaining_tokens value of 1260000 is what the page later shows as
    // "1.3M", so changing it here breaks answerWithActionsLinkAndSuggestions.
    return "{\"request_id\":\"r1\",\"answer\":" + quoted(answer) + ",\"actions\":" + actions + ",\"suggestions\":" + suggestions
        + ",\"memory_suggestions\":" + memorySuggestions
        + R"(,"usage":{"input_tokens":10,"output_tokens":20,"total_tokens":30},)"
          R"("quota":{"period_start":"2026-12-01T00:00:00Z","period_end":"2027-01-01T00:00:00Z",)"
          R"("credit_balance_tokens":0,"used_tokens":30,"reserved_tokens":0,"remaining_tokens":1260000}})";
}

// The id is what ties the action to a link in the answer: an answer holding assistant-action:m1
// needs an action built here with id m1. The subject goes through quoted(), so it may hold markup.
QByteArray composeAction(const QString &id, const QString &subject)
{
    return "{\"type\":\"compose_email\",\"title\":\"写邮件\",\"requires_confirmation\":true,\"action_id\":"
        + quoted(id) + ",\"recipient\":\"teacher@example.edu\",\"subject\":" + quoted(subject)
        + ",\"body\":\"老师好\"}";
}

// The action id is always n1, so answers link to it as assistant-action:n1. The body holds a
// literal &lt; entity, which the confirmation has to show undecoded. The time is an ISO 8601
// string, which the callers derive from the fake clock.
QByteArray reminderAction(const QString &title, const QString &at)
{
    return "{\"type\":\"schedule_notification\",\"title\":" + quoted(title)
        + ",\"requires_confirmation\":true,\"action_id\":\"n1\",\"notification_title\":" + quoted(title)
        + ",\"notification_body\":\"&lt;交作业\",\"notification_at\":" + quoted(at) + "}";
}

// The uid 9, the folder inbox, the validity 3 and the part "2" repeat the selected mail that
// attachmentOpeningNeedsItsOwnConfirmation registers. Change them in both places together, or the
// action no longer points at that mail's attachment.
QByteArray attachmentAction(const QString &name)
{
    return R"({"type":"download_attachment","title":"打开附件","requires_confirmation":true,"action_id":"a1",)"
           R"("mail_uid":9,"mail_folder":"inbox","mailbox_uid_validity":3,"mail_part_id":"2","attachment_name":)"
        + quoted(name) + "}";
}

// Without the agent protocol, turns are plain chats the test can script.
QByteArray capabilities(int agentProtocol)
{
    // The agent protocol version is the one value that varies. Fixture passes 0 unless told
    // otherwise, and compactPageWithATurnInFlight passes 3 to have its turns answered by
    // scriptAgent instead of scriptChat.
    return R"({"available":true,"context_sources":["deadlines","schedule","selected_mail"],)"
           R"("actions":["open_page","compose_email","schedule_notification","download_attachment"],)"
           R"("stores_conversation_content":true,"purchase_api_available":false,)"
           R"("thinking_modes":["low","medium","high"],"agent_protocol_version":)"
        + QByteArray::number(agentProtocol) + "}";
}

// The two scopes are attached to the Item around the navigator, so pages pushed into the navigator
// are created beneath them. The library stays null unless a test makes one, and the alias lets
// open() reach the navigator from C++.
const char *const kWindowQml = R"QML(
import QtQuick
import QtQuick.Window
import Velmira.Theme
import Velmira.ShellCore
import Velmira.AssistantScopes
Window {
    id: window
    property var coordinator
    property var library: null
    property bool dark: false
    property alias navigator: navigator
    ZuviTheme.theme: dark ? AppTheme.dark : AppTheme.light
    Item {
        anchors.fill: parent
        AssistantContextScope.coordinator: window.coordinator
        AssistantResourceLibraryScope.controller: window.library
        RootNavigator { id: navigator; anchors.fill: parent; initialPage: Component { Item {} } }
    }
}
)QML";


// Members are built from top to bottom and destroyed in reverse, and many of them hold references
// to earlier ones. Keep each member below what its initializer uses: the session needs the peers,
// the assistant needs the context coordinator, the service, the session, the courses and the
// preferences.
struct Fixture {
    ShellSessionPeers peers;
    std::unique_ptr<AppSessionController> session = peers.makeSession();
    RootShellController shell{{}};
    MailAssistantIntentController mailIntents;
    // The callback gives the course controller the peers' preference store, which is a different
    // store from servicePreferences below. A test that wants every write to fail has to switch
    // both.
    TaCourseController taCourses{*session, [this]() -> QCoro::Task<PreferenceStore *> { co_return &peers.preferences; }};
    AssistantContextCoordinator contextCoordinator;
    InMemoryPreferenceStore servicePreferences;
    // The service talks to the address of the fake gateway, set in serviceOptions(), and shares
    // servicePreferences with the assistant controller below.
    RemoteAiAssistantService service{std::make_shared<velmira::test::FakeSecureStore>(), servicePreferences,
                                     [] { return AppPackageInfo{.version = QStringLiteral("1.0.0")}; }, serviceOptions()};
    // assistantOptions() runs here, while the fixture is still being constructed. It may use
    // peers.clock because peers is the first member and is complete by now; it must not touch
    // members declared further down.
    AiAssistantController assistant{contextCoordinator, service, *session, taCourses, servicePreferences,
                                    assistantOptions()};
    AssistantPresentationController presentation;
    NavigatorKey key;
    MultiWindow windows;
    QQmlEngine engine;
    std::unique_ptr<QQuickWindow> window;
    std::unique_ptr<AppNavigationCoordinator> coordinator;
    // Borrowed pointers into the window's object tree, filled in by open() and null before it.
    // They must not be used once the window is gone.
    AiAssistantPageState *state = nullptr;
    QQuickItem *page = nullptr;
    // The resource library, when a test gives the window one.
    QTemporaryDir libraryFolder;
    // The store is built from a reference to these folders and the library from the store.
    // Declaring the three in this order lets the library go first and the folders last.
    std::unique_ptr<velmira::test::FakeKnownFolders> folders;
    std::shared_ptr<FileSystemAssistantResourceLibraryStore> libraryStore;
    std::unique_ptr<AssistantResourceLibraryController> library;

    // Call this before open(), which hands library.get() to the window once, as an initial
    // property. Called later, the window would keep its null library and the library shortcut
    // would stay disabled.
    void makeLibrary()
    {
        folders = std::make_unique<velmira::test::FakeKnownFolders>(libraryFolder.path());
        libraryStore = std::make_shared<FileSystemAssistantResourceLibraryStore>(*folders, peers.clock);
        library = std::make_unique<AssistantResourceLibraryController>(*session, libraryStore);
    }

    explicit Fixture(int agentProtocol = 0)
    {
        // The capabilities are set before the login and before any page exists, so whichever of
        // them asks the gateway first already gets the version chosen for this test.
        peers.gateway.setCapabilities(capabilities(agentProtocol));
        // Built in the constructor body because it takes references to nearly every member above.
        // The destructor resets it first for the same reason. The environment gives it the fake
        // clock in place of real time.
        coordinator = std::make_unique<AppNavigationCoordinator>(
            assistant, presentation, mailIntents, key, shell, *session, taCourses,
            AppNavigationCoordinator::Environment{&windows, &peers.clock});
        awaitTask(session->login(ShellSessionPeers::kUser, ShellSessionPeers::kPassword));
    }

    ~Fixture()
    {
        // The coordinator goes before the window, and both go before the members they use.
        // Resetting the window here, not leaving it to the member order, matters for the library:
        // it is declared after the window and would otherwise be destroyed while the page could
        // still refer to it.
        coordinator.reset();
        window.reset();
        // The controller's last local save finishes on a worker thread and
        // resumes on this one: let it land before the stores go away.
        assistant.dispose();
        // qWait keeps the event loop turning while it waits. A plain sleep would block this
        // thread, and the save that has to resume on it could not finish.
        QTest::qWait(300);
    }

    static RemoteAiAssistantService::Options serviceOptions()
    {
        RemoteAiAssistantService::Options options;
        options.baseUrl = ShellSessionPeers::kGateway;
        return options;
    }

    // Uses the peers' clock, so a test that advances it also moves the times the controller gives
    // to conversations and messages.
    AiAssistantController::Options assistantOptions()
    {
        AiAssistantController::Options options;
        options.clock = &peers.clock;
        return options;
    }

    // Mounts the window and opens the assistant page through the coordinator.
    bool open(QSize size = {1200, 800}, bool dark = false)
    {
        QQmlComponent component(&engine);
        // The QML comes from memory; the URL just gives it a base for relative names and a file
        // name in error messages.
        component.setData(kWindowQml, QUrl(QStringLiteral("qrc:/tests/AssistantWindow.qml")));
        if (!QTest::qWaitFor([&component] { return !component.isLoading(); }, 5000))
            return false;
        // Initial properties are set before the bindings first run, so the scopes have their
        // coordinator from the start. If creation fails or the root is no window, the cast yields
        // null and the component's errors are printed.
        window.reset(qobject_cast<QQuickWindow *>(component.createWithInitialProperties(
            {{QStringLiteral("coordinator"), QVariant::fromValue(&contextCoordinator)},
             {QStringLiteral("library"), QVariant::fromValue(library.get())},
             {QStringLiteral("dark"), dark}})));
        if (!window) {
            qWarning() << component.errors();
            return false;
        }
        // Sized before it is shown, so the page is laid out for the requested width from its first
        // frame and does not cross a breakpoint on the way.
        window->resize(size);
        // The coordinator was given this key in the constructor and has no other link to the
        // navigator. The key must be in place before openAssistant() is called.
        window->property("navigator").value<RootNavigator *>()->setKey(&key);
        window->show();
        if (!QTest::qWaitForWindowExposed(window.get()))
            return false;
        coordinator->openAssistant();
        // The page is looked up at once, without waiting, so it has to exist when openAssistant()
        // returns. If it does not, state stays null and open() reports failure.
        page = window->findChild<QQuickItem *>(QStringLiteral("aiAssistantPage"));
        state = page ? page->findChild<AiAssistantPageState *>() : nullptr;
        // Ready means loaded and with the gateway's capabilities at hand; a message sent earlier
        // could not know which protocol to use. A missing page fails at once through the
        // short-circuit, without spending the ten seconds.
        const bool ready = state && QTest::qWaitFor(
            [this] { return !assistant.assistantLoading() && assistant.capabilities(); }, 10000);
        if (!ready)
            qWarning() << "not ready:" << bool(state) << assistant.assistantLoading() << assistant.errorMessage();
        return ready;
    }

    // Every item of that name in the visual tree (delegates included).
    QList<QQuickItem *> items(const QString &name) const
    {
        // Walks the visual children, since delegates made by views and repeaters need not be
        // QObject children that findChild would reach. The last child is taken first, so the
        // result is not in top-to-bottom order; sort it when the order matters, as
        // suggestionsAndBranches does.
        QList<QQuickItem *> found;
        QList<QQuickItem *> pending{window->contentItem()};
        while (!pending.isEmpty()) {
            QQuickItem *current = pending.takeLast();
            if (current->objectName() == name)
                found.append(current);
            pending.append(current->childItems());
        }
        return found;
    }
    // Returns the first match that is visible along with its ancestors and has a width, or null.
    // Opacity, clipping and scrolling are not looked at, so an item scrolled out of view still
    // counts as shown.
    QQuickItem *shown(const QString &name) const
    {
        for (QQuickItem *item : items(name)) {
            bool visible = item->isVisible();
            for (QQuickItem *up = item->parentItem(); visible && up; up = up->parentItem())
                visible = up->isVisible();
            // A collapsed item can still report itself visible; the width rules it out.
            if (visible && item->width() > 0)
                return item;
        }
        return nullptr;
    }
    // Clicks the item's centre in window coordinates: for an item 40 by 20 at (100, 50) that is
    // (120, 60). The item must not be null, so tests wait for shown() before clicking, and
    // whatever lies on top at that point receives the click.
    void click(QQuickItem *item) const
    {
        QTest::mouseClick(window.get(), Qt::LeftButton, {},
                          item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
    }
    QQuickItem *input() const { return shown(QStringLiteral("assistant-composer-input")); }
    // Replaces the whole text through the property instead of sending keys. It gives the composer
    // the focus that pressEnter() relies on, and puts the cursor at the end so that a key pressed
    // next appends.
    void type(const QString &text) const
    {
        input()->forceActiveFocus();
        input()->setProperty("text", text);
        input()->setProperty("cursorPosition", text.size());
    }
    // The key goes to the window and from there to whatever has focus, so call type() first. With
    // Shift it adds a line break instead of sending.
    void pressEnter(Qt::KeyboardModifiers modifiers = {}) const
    {
        QTest::keyClick(window.get(), Qt::Key_Return, modifiers);
    }
    // Sends a question through the composer and waits for the reply.
    void ask(const QString &question, const QByteArray &reply)
    {
        // The reply is queued before Enter is pressed, so the gateway has it ready whenever the
        // request arrives.
        peers.gateway.scriptChat({{FakeGateway::ChatStep::Kind::Status, 200, reply}});
        // A finished turn adds two messages, the question and the reply: with 4 before, the wait
        // ends at 6. Checking sending() alone would not do, since it can still be false right
        // after the key press, before the turn has begun.
        const int before = assistant.currentConversation() ? int(assistant.currentConversation()->messages.size()) : 0;
        type(question);
        pressEnter();
        QVERIFY(QTest::qWaitFor([&] {
            return !assistant.sending() && assistant.currentConversation()
                && assistant.currentConversation()->messages.size() >= before + 2;
        }, 15000));
    }
    // Returns the path written, or an empty string if saving failed, which is why tests check for
    // a non-empty result. The picture is not compared with anything; it is there for a person to
    // look at.
    QString screenshot(const QString &name) const
    {
        QTest::qWait(50);
        const QImage image = window->grabWindow();
        // The environment variable chooses the folder, which is created if needed; without it the
        // pictures go to the system's temporary folder.
        const QString folder = qEnvironmentVariable("VELMIRA_TEST_OUTPUT", QDir::tempPath());
        QDir().mkpath(folder);
        const QString path = QDir(folder).filePath(name);
        return image.save(path) ? path : QString();
    }
    // Looks for a visible item whose text property equals the given text exactly; a part of a
    // longer text does not match. It compares the property, not the pixels, so tests with image
    // markup also check that the listener saw no connection.
    bool textShown(const QString &text) const
    {
        QList<QQuickItem *> pending{window->contentItem()};
        while (!pending.isEmpty()) {
            QQuickItem *current = pending.takeLast();
            if (current->isVisible() && current->property("text").toString() == text)
                return true;
            pending.append(current->childItems());
        }
        return false;
    }
};

} // namespace

// Each test makes its own Fixture, so sessions, stores and scripted replies do not carry over from
// one test or data row to the next.
class AiAssistantPageTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // The graphics API has to be chosen before the first window is created. Software rendering
        // lets the window be shown and grabbed on a machine without a GPU.
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        test::failOnClientQmlWarnings();
    }

    // The rows sit on both sides of the two breakpoints, 700 and 1100. Below 700 there is none of
    // the three controls, from 700 to 1099 a back button and a history button, and from 1100 the
    // pane takes the place of the history button.
    void layoutsByWidth_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("back");
        QTest::addColumn<bool>("historyButton");
        QTest::addColumn<bool>("pane");
        QTest::newRow("699") << 699 << false << false << false;
        QTest::newRow("700") << 700 << true << true << false;
        QTest::newRow("1099") << 1099 << true << true << false;
        QTest::newRow("1100") << 1100 << true << false << true;
    }

    void layoutsByWidth()
    {
        QFETCH(int, width);
        QFETCH(bool, back);
        QFETCH(bool, historyButton);
        QFETCH(bool, pane);
        Fixture f;
        QVERIFY(f.open({width, 800}));
        // This first check retries while the layout settles; the ones after it then read the same
        // settled layout at once. The title is expected exactly where the pane is.
        QTRY_COMPARE(f.shown(QStringLiteral("assistant-desktop-back")) != nullptr, back);
        QCOMPARE(f.shown(QStringLiteral("assistant-desktop-history")) != nullptr, historyButton);
        QCOMPARE(f.shown(QStringLiteral("assistant-desktop-history-pane")) != nullptr, pane);
        QCOMPARE(f.shown(QStringLiteral("assistant-title")) != nullptr, pane);
        // Without a library scope the library shortcut is disabled.
        if (pane)
            QVERIFY(!f.shown(QStringLiteral("assistant-resource-heading"))->isEnabled());
        // The page registered its context once, under the scope's coordinator.
        QVERIFY(f.state->hasContextRegistration());
        // currentPage is dereferenced without a test, which is why the registration is verified
        // just before.
        QCOMPARE(f.contextCoordinator.snapshot().currentPage->pageType, QStringLiteral("ai_assistant"));
        // Escape closes the page only where it has a back button.
        f.page->forceActiveFocus();
        // The key reaches the page through the focus forced above. At 699 there is no back button,
        // so the page must still be presented; at the other three widths Escape closes it.
        QTest::keyClick(f.window.get(), Qt::Key_Escape);
        QTRY_COMPARE(f.presentation.isPresented(), !back);
    }

    // The behaviour is the same in both rows; running it twice gives a screenshot of each theme.
    void answerWithActionsLinkAndSuggestions_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }

    // A reply with one draft hands it over once by itself; its button and
    // its link each hand it over again; hostile texts stay text.
    void answerWithActionsLinkAndSuggestions()
    {
        QFETCH(bool, dark);
        CountingListener listener;
        Fixture f;
        QVERIFY(f.open({1200, 800}, dark));
        // Each entry holds the action's type and whether it came as confirmed. The callback
        // configured below records the hand-over and stops there, so no composer opens and the
        // count shows exactly how often the page handed something over.
        QList<std::pair<AssistantActionType, bool>> handed;
        AiAssistantPageInputs inputs;
        inputs.controller = &f.assistant;
        inputs.executeAction = [&handed](AssistantAction action, bool confirmed) -> QCoro::Task<> {
            handed.append({action.type, confirmed});
            co_return;
        };
        f.state->configure(inputs);

        // One arg() call fills both %1 places with the listener's address: once in an HTML image
        // tag inside a list item, once in a Markdown image. Loading either would open a connection
        // that the last check counts.
        const QString answer = QStringLiteral("## 邮件草稿\n已经准备好 **邮件**，可以[打开草稿](assistant-action:m1)。\n\n"
                                              "- <img src=\"%1\">\n- <b>粗体</b> &lt;\n\n![x](%1)")
                                   .arg(listener.url());
        f.ask(QStringLiteral("帮我写一封课程邮件"),
              turnResult(answer, "[" + composeAction(QStringLiteral("m1"), QStringLiteral("<b>主题</b>")) + "]",
                         R"([{"label":"再礼貌一点","message":"请再礼貌一点","kind":"submit"},)"
                         R"({"label":"其他","message":"","kind":"other"}])"));
        // Nothing has been clicked yet, so this one hand-over comes from the reply itself. It
        // arrives as confirmed although no dialog was shown, unlike the reminders and attachments
        // further down.
        QTRY_COMPARE(handed.size(), 1);
        QCOMPARE(handed.first(), std::make_pair(AssistantActionType::composeEmail, true));

        QTRY_VERIFY(f.shown(QStringLiteral("assistant-suggestion-0")));
        QVERIFY(f.shown(QStringLiteral("assistant-quota")));
        // The scripted quota leaves 1260000 tokens: 1.26 million, shown with one decimal as 1.3M.
        QCOMPARE(f.shown(QStringLiteral("assistant-quota"))->property("text").toString(), QStringLiteral("1.3M"));
        QVERIFY(f.textShown(QStringLiteral("<img src=\"%1\">").arg(listener.url())));
        QVERIFY(f.textShown(QStringLiteral("<b>粗体</b> &lt;")));
        QVERIFY(!f.screenshot(dark ? "assistant_page_answer_dark.png" : "assistant_page_answer_light.png").isEmpty());

        // Another notification of the same conversation hands nothing over.
        f.click(f.shown(QStringLiteral("assistant-response-like")));
        QTRY_COMPARE(f.assistant.currentConversation()->messages.last().feedback,
                     std::optional<AssistantMessageFeedback>(AssistantMessageFeedback::up));
        // Waiting for the feedback proves the conversation changed; the extra 50 ms let a second
        // hand-over triggered by that change arrive before the count is compared.
        QTest::qWait(50);
        QCOMPARE(handed.size(), 1);

        // The button is found by its position in the reply, the link below by the action id. Both
        // lead to the same draft, so the count goes from 1 to 2 to 3.
        f.click(f.shown(QStringLiteral("assistant-action-0")));
        QTRY_COMPARE(handed.size(), 2);
        f.click(f.shown(QStringLiteral("markdown-action-link-m1")));
        QTRY_COMPARE(handed.size(), 3);

        // An absence cannot be waited for, so a late image request gets 100 ms to reach the
        // listener before the count is read.
        QTest::qWait(100);
        QCOMPARE(listener.connections, 0);
    }

    // A right-to-left override in the gateway's texts would turn
    // "请提交\u202eGNP.exe" into "请提交exe.PNG" on screen: answers,
    // suggestions and memory suggestions show without it.
    void gatewayTextsShowWithoutDirectionControls()
    {
        Fixture f;
        QVERIFY(f.open({1200, 800}));
        const QString rlo(QChar(0x202E));
        f.ask(QStringLiteral("下一步做什么"),
              turnResult(QStringLiteral("请提交") + rlo + QStringLiteral("GNP.exe"), "[]",
                         R"([{"label":"看\u202eFDP.exe","message":"看看","kind":"submit"},{"label":"其他","message":"","kind":"other"}])",
                         R"([{"content":"我要交\u202eGNP.exe","status":"pending","memory_type":"persona"}])"));
        QTRY_VERIFY2(f.shown(QStringLiteral("assistant-suggestion-0")),
                     qPrintable(f.assistant.currentConversation()->messages.last().content));
        // The stored message keeps the character. It is taken out when the text is shown, so the
        // check on the visible texts below is not satisfied by a gateway reply that had lost it
        // earlier.
        QVERIFY(f.assistant.currentConversation()->messages.last().content.contains(rlo));
        // Collects the text of every visible item instead of looking for particular ones, so an
        // override left anywhere in the window fails the test. The three expected texts are then
        // searched as parts of the joined result.
        QStringList shown;
        QList<QQuickItem *> pending{f.window->contentItem()};
        while (!pending.isEmpty()) {
            QQuickItem *current = pending.takeLast();
            const QString text = current->property("text").toString();
            if (current->isVisible() && !text.isEmpty())
                shown << text;
            pending.append(current->childItems());
        }
        const QString all = shown.join(u'\n');
        QVERIFY2(!all.contains(rlo), qPrintable(all));
        QVERIFY2(all.contains(QStringLiteral("请提交GNP.exe")), qPrintable(all));
        QVERIFY2(all.contains(QStringLiteral("看FDP.exe")), qPrintable(all));
        QVERIFY2(all.contains(QStringLiteral("我要交GNP.exe")), qPrintable(all));
    }

    // What the user confirms or sends: the reminder's review, the draft handed
    // to the composer and the page's title come without direction controls.
    void confirmedAndSentTextsCarryNoDirectionControls()
    {
        Fixture f;
        QVERIFY(f.open({1200, 800}));
        // Keeps whole actions, not just their types, because the subject and body are compared as
        // they arrive at the hand-over.
        QList<AssistantAction> handed;
        AiAssistantPageInputs inputs;
        inputs.controller = &f.assistant;
        inputs.executeAction = [&handed](AssistantAction action, bool) -> QCoro::Task<> {
            handed.append(action);
            co_return;
        };
        f.state->configure(inputs);
        const QString rlo(QChar(0x202E));
        // One day after the fake clock's present: 86400000000 microseconds are 24 hours. Deriving
        // it from the clock keeps the reminder in the future whatever time the clock starts at.
        const QString at = Instant::fromMicros(f.peers.clock.now().micros() + 86400000000LL).toIso8601Utc();
        // Written out by hand because composeAction() has a fixed body, and here both the subject
        // and the body need the override character.
        const QByteArray draft = "{\"type\":\"compose_email\",\"title\":\"写邮件\",\"requires_confirmation\":true,"
                                 "\"action_id\":\"m1\",\"recipient\":\"teacher@example.edu\",\"subject\":"
            + quoted(QStringLiteral("作业") + rlo + QStringLiteral("fdp.exe")) + ",\"body\":"
            + quoted(QStringLiteral("老师好，附件") + rlo + QStringLiteral("GNP.exe")) + "}";
        f.ask(QStringLiteral("提醒我") + rlo + QStringLiteral("交作业"),
              turnResult(QStringLiteral("可以[设置提醒](assistant-action:n1)"),
                         "[" + reminderAction(QStringLiteral("交作业") + rlo + QStringLiteral("GNP.exe"), at) + ","
                             + draft + "]"));
        // The reply holds a reminder and a draft, yet one action is handed over: the draft goes by
        // itself, while the reminder waits for its confirmation. That makes first() the draft.
        QTRY_COMPARE(handed.size(), 1);
        QCOMPARE(handed.first().subject, QStringLiteral("作业fdp.exe"));
        QCOMPARE(handed.first().body, QStringLiteral("老师好，附件GNP.exe"));

        QQuickItem *title = f.shown(QStringLiteral("assistant-title"));
        QVERIFY(title);
        // The title is taken from the question, which was typed with the override between its two
        // halves. The title item exists in the wide layout, hence the window of 1200.
        QCOMPARE(title->property("text").toString(), QStringLiteral("提醒我交作业"));

        f.click(f.shown(QStringLiteral("markdown-action-link-n1")));
        QTRY_VERIFY(f.shown(QStringLiteral("zuvi-confirm-dialog-confirm")));
        const QString message = f.shown(QStringLiteral("zuvi-confirm-dialog-message"))->property("text").toString();
        QVERIFY2(!message.contains(rlo), qPrintable(message));
        // startsWith leaves the formatted time at the end unchecked. The &lt; in the body must
        // appear as typed, which shows that the message is not read as markup.
        QVERIFY2(message.startsWith(QStringLiteral("提醒标题：交作业GNP.exe\n提醒内容：&lt;交作业\n提醒时间：")),
                 qPrintable(message));
        f.click(f.shown(QStringLiteral("zuvi-confirm-dialog-cancel")));
    }

    void compactPageWithATurnInFlight_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }

    void compactPageWithATurnInFlight()
    {
        QFETCH(bool, dark);
        // Protocol 3 sends the turns through the agent stream, where a step can be left without an
        // end. Both replies are therefore scripted with scriptAgent.
        Fixture f(3);
        QVERIFY(f.open({600, 800}, dark));
        // The first turn completes, so there is a finished reply whose controls can be seen to
        // disappear once the second turn starts.
        f.peers.gateway.scriptAgent({{.kind = FakeGateway::AgentStep::Kind::Result}});
        f.type(QStringLiteral("第一轮"));
        f.pressEnter();
        QTRY_VERIFY_WITH_TIMEOUT(!f.assistant.sending() && f.shown(QStringLiteral("assistant-response-regenerate")), 15000);
        // A turn whose stream never answers stays in flight.
        FakeGateway::AgentStep silent;
        silent.kind = FakeGateway::AgentStep::Kind::Events;
        silent.end = FakeGateway::AgentStep::End::Silence;
        f.peers.gateway.scriptAgent({silent});
        f.type(QStringLiteral("再来一次"));
        f.pressEnter();
        QTRY_VERIFY(f.shown(QStringLiteral("assistant-thinking-row")));
        // The finished first turn is still in the conversation, but while another runs it offers
        // neither regenerating nor editing.
        QVERIFY(!f.shown(QStringLiteral("assistant-response-regenerate")));
        QVERIFY(!f.shown(QStringLiteral("assistant-user-edit")));
        // Enter while the turn runs sends nothing and keeps the text.
        f.type(QStringLiteral("等待中"));
        f.pressEnter();
        // An accepted Enter would have emptied the composer, so the remaining text shows that
        // nothing was sent. The silent turn is still open when the fixture is destroyed.
        QCOMPARE(f.input()->property("text").toString(), QStringLiteral("等待中"));
        QVERIFY(!f.screenshot(dark ? "assistant_page_compact_turn_dark.png" : "assistant_page_compact_turn_light.png")
                     .isEmpty());
    }

    // Reminders and attachment openings ask first, whatever started them.
    void reminderNeedsItsOwnConfirmation()
    {
        Fixture f;
        QVERIFY(f.open());
        // The page keeps the callbacks it got from the coordinator here, with no configure() call,
        // so the confirmed action really runs through to the notifications.
        f.ask(QStringLiteral("提醒我交作业"),
              turnResult(QStringLiteral("可以[设置提醒](assistant-action:n1)"),
                         "[" + reminderAction(QStringLiteral("<b>交作业</b>"),
                                              Instant::fromMicros(f.peers.clock.now().micros() + 86400000000LL)
                                                  .toIso8601Utc())
                             + "]"));
        QTRY_VERIFY(f.shown(QStringLiteral("assistant-action-0")));

        // The link is one tap: cancelling schedules nothing.
        f.click(f.shown(QStringLiteral("markdown-action-link-n1")));
        QTRY_VERIFY(f.shown(QStringLiteral("zuvi-confirm-dialog-confirm")));
        QCOMPARE(f.shown(QStringLiteral("zuvi-confirm-dialog-title"))->property("text").toString(),
                 QStringLiteral("确认设置提醒"));
        const QString message = f.shown(QStringLiteral("zuvi-confirm-dialog-message"))->property("text").toString();
        QVERIFY2(message.startsWith(QStringLiteral("提醒标题：<b>交作业</b>\n提醒内容：&lt;交作业\n提醒时间：")),
                 qPrintable(message));
        QVERIFY(!f.screenshot("assistant_page_reminder_review.png").isEmpty());
        f.click(f.shown(QStringLiteral("zuvi-confirm-dialog-cancel")));
        QTRY_VERIFY(!f.shown(QStringLiteral("zuvi-confirm-dialog-confirm")));
        // The dialog has closed by now; the wait leaves time for a reminder scheduled by mistake
        // to show up in the pending list.
        QTest::qWait(100);
        QVERIFY(f.peers.notifications->pending().isEmpty());
        QVERIFY(f.presentation.isPresented());

        // "确认" hands it to the real coordinator, which sets it.
        f.click(f.shown(QStringLiteral("assistant-action-0")));
        QTRY_VERIFY(f.shown(QStringLiteral("zuvi-confirm-dialog-confirm")));
        f.click(f.shown(QStringLiteral("zuvi-confirm-dialog-confirm")));
        // Setting the reminder is asynchronous, so the test waits up to five seconds for it. On a
        // timeout the controller's error message is printed as the likely cause.
        QVERIFY2(QTest::qWaitFor([&] { return !f.peers.notifications->pending().isEmpty(); }, 5000),
                 qPrintable(f.assistant.errorMessage()));
        QTRY_VERIFY(f.textShown(QStringLiteral("提醒已设置")));
    }

    // Opening a mail attachment asks first; cancelling hands nothing to the
    // coordinator, reads no mail and keeps the action; the sender's file name
    // shows as text.
    void attachmentOpeningNeedsItsOwnConfirmation()
    {
        CountingListener listener;
        Fixture f;
        // The file name is an image tag that points at the listener, so a dialog or button that
        // read it as markup would open a connection.
        const QString name = QStringLiteral("<img src=\"%1\">.pdf").arg(listener.url());
        AssistantContextContribution selected;
        // Supplies the mail that the action refers to: uid, folder, validity and part number are
        // those of attachmentAction(), and the attachment carries the same name.
        selected.selectedMail = [name]() -> std::optional<AssistantSelectedMailContext> {
            AssistantSelectedMailContext mail;
            mail.uid = 9;
            mail.folder = QStringLiteral("inbox");
            mail.mailboxUidValidity = 3;
            mail.subject = QStringLiteral("课程资料");
            mail.attachments = {AssistantMailAttachmentContext{QStringLiteral("2"), name, 1024,
                                                               QStringLiteral("application/pdf")}};
            return mail;
        };
        // The registration is kept in a local so that it lasts for the whole test, and it is made
        // before open() so the page finds the mail selected from the start.
        AssistantContextRegistration registration = f.contextCoordinator.registerContribution(selected);
        QVERIFY(f.open());
        QList<bool> handed;
        AiAssistantPageInputs inputs;
        inputs.controller = &f.assistant;
        AppNavigationCoordinator *coordinator = f.coordinator.get();
        // Records the hand-over and then passes it on to the real coordinator. While the question
        // is cancelled both the record and the list of mail calls must stay empty, so a path
        // around the question would be noticed at either end.
        inputs.executeAction = [&handed, coordinator](AssistantAction action, bool confirmed) -> QCoro::Task<> {
            handed.append(confirmed);
            co_await coordinator->executeAssistantAction(std::move(action), confirmed);
        };
        f.state->configure(inputs);

        f.ask(QStringLiteral("打开这封邮件的附件"),
              turnResult(QStringLiteral("可以[打开附件](assistant-action:a1)"), "[" + attachmentAction(name) + "]"));
        QTRY_VERIFY(f.shown(QStringLiteral("assistant-action-0")));
        f.click(f.shown(QStringLiteral("markdown-action-link-a1")));
        QTRY_VERIFY(f.shown(QStringLiteral("zuvi-confirm-dialog-cancel")));
        QCOMPARE(f.shown(QStringLiteral("zuvi-confirm-dialog-title"))->property("text").toString(),
                 QStringLiteral("确认打开附件"));
        QCOMPARE(f.shown(QStringLiteral("zuvi-confirm-dialog-message"))->property("text").toString(),
                 QStringLiteral("附件：") + name);
        QVERIFY(!f.screenshot("assistant_page_attachment_review.png").isEmpty());
        f.click(f.shown(QStringLiteral("zuvi-confirm-dialog-cancel")));
        QTRY_VERIFY(!f.shown(QStringLiteral("zuvi-confirm-dialog-cancel")));
        // Gives a hand-over or a mail request that started in spite of the cancel time to appear
        // before the two lists are checked.
        QTest::qWait(200);
        QVERIFY(handed.isEmpty());
        QVERIFY2(f.peers.mail->calls.isEmpty(), qPrintable(f.peers.mail->calls.join(u',')));
        QVERIFY(f.presentation.isPresented());
        QVERIFY(f.shown(QStringLiteral("assistant-action-0")));

        // Escape dismisses the question as a cancel does.
        f.click(f.shown(QStringLiteral("assistant-action-0")));
        QTRY_VERIFY(f.shown(QStringLiteral("zuvi-confirm-dialog-cancel")));
        QTest::keyClick(f.window.get(), Qt::Key_Escape);
        QTRY_VERIFY(!f.shown(QStringLiteral("zuvi-confirm-dialog-cancel")));
        QTest::qWait(100);
        QVERIFY(handed.isEmpty());
        QVERIFY(f.peers.mail->calls.isEmpty());

        // "确认" hands it over once, as confirmed by the user (recorded only:
        // the real hand-off would open the file on this machine).
        inputs.executeAction = [&handed](AssistantAction, bool confirmed) -> QCoro::Task<> {
            handed.append(confirmed);
            co_return;
        };
        // Configuring again replaces the forwarding callback on the same page, so the conversation
        // and its action button stay as they were.
        f.state->configure(inputs);
        f.click(f.shown(QStringLiteral("assistant-action-0")));
        QTRY_VERIFY(f.shown(QStringLiteral("zuvi-confirm-dialog-confirm")));
        f.click(f.shown(QStringLiteral("zuvi-confirm-dialog-confirm")));
        // The list must be exactly one true: a second hand-over or an unconfirmed one would make
        // it differ.
        QTRY_COMPARE(handed, QList<bool>{true});
        QCOMPARE(listener.connections, 0);
    }

    // Each row gives the reply to script, the controls expected beneath it and the one to press.
    // An empty press ends the test after the controls are checked.
    void rowControls_data()
    {
        const QString copy = QStringLiteral("assistant-response-copy");
        const QString regenerate = QStringLiteral("assistant-response-regenerate");
        const QString like = QStringLiteral("assistant-response-like");
        const QString dislike = QStringLiteral("assistant-response-dislike");
        const QString retry = QStringLiteral("assistant-message-retry");
        const QStringList answered{copy, regenerate, like, dislike};
        QTest::addColumn<QString>("reply"); // "answer", or the failure's retry policy
        QTest::addColumn<QStringList>("shown");
        QTest::addColumn<QString>("press");
        QTest::newRow("copy reply") << "answer" << answered << copy;
        QTest::newRow("copy question") << "answer" << answered << "assistant-user-copy";
        QTest::newRow("like, then undo") << "answer" << answered << like;
        QTest::newRow("dislike") << "answer" << answered << dislike;
        QTest::newRow("regenerate") << "answer" << answered << regenerate;
        QTest::newRow("retry a failure") << "new_request" << QStringList{copy, retry} << retry;
        QTest::newRow("failure not to repeat") << "do_not_retry" << QStringList{copy} << QString();
    }

    // Under each reply: which controls show, and what each does.
    void rowControls()
    {
        QFETCH(QString, reply);
        QFETCH(QStringList, shown);
        QFETCH(QString, press);
        Fixture f;
        QVERIFY(f.open());
        using Step = FakeGateway::ChatStep;
        const bool answered = reply == QLatin1String("answer");
        // For the failures the reply column doubles as the retry policy sent with the 400 error.
        // With new_request the retry button appears; with do_not_retry the copy button is all that
        // remains.
        f.peers.gateway.scriptChat(
            {answered ? Step{Step::Kind::Status, 200, turnResult(QStringLiteral("**答案** 第一版"))}
                      : Step{Step::Kind::Status, 400,
                             FakeGateway::typedError(QStringLiteral("invalid_request"), QStringLiteral("validation"), reply)}});
        f.type(QStringLiteral("问题"));
        f.pressEnter();
        const auto messages = [&f] {
            return f.assistant.currentConversation() ? f.assistant.currentConversation()->messages
                                                     : QList<AssistantStoredMessage>();
        };
        // While a branch is made the conversation may be briefly empty.
        const auto last = [&messages] {
            const QList<AssistantStoredMessage> all = messages();
            return all.isEmpty() ? AssistantStoredMessage() : all.last();
        };
        // A failed turn also ends with two messages, since the failure is stored as the reply. The
        // same wait therefore serves both kinds of row.
        QTRY_VERIFY_WITH_TIMEOUT(!f.assistant.sending() && messages().size() == 2, 15000);
        const AssistantStoredMessage first = last();
        QCOMPARE(first.isError, !answered);
        QVERIFY(!first.compactError);
        // Goes through all five controls, not just the expected ones, so a control that shows
        // where it should not fails as well as one that is absent.
        for (const char *key : {"assistant-response-copy", "assistant-response-regenerate", "assistant-response-like",
                                "assistant-response-dislike", "assistant-message-retry"}) {
            const QString name = QString::fromLatin1(key);
            QTRY_VERIFY2((f.shown(name) != nullptr) == shown.contains(name), key);
        }
        QVERIFY(f.shown(QStringLiteral("assistant-user-copy")));
        if (press.isEmpty())
            return;

        // Cleared so that text left over from an earlier row cannot satisfy the copy checks.
        QGuiApplication::clipboard()->clear();
        // Queued for every row, though just regenerate and retry ask for it. The count of chat
        // bodies at the end shows whether it was used.
        f.peers.gateway.scriptChat({{Step::Kind::Status, 200, turnResult(QStringLiteral("第二版"))}});
        f.click(f.shown(press));
        if (press == QLatin1String("assistant-response-copy")) {
            // The copy is the reply's Markdown source, asterisks included, not the text as
            // displayed.
            QTRY_COMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("**答案** 第一版"));
            QTRY_VERIFY(f.textShown(QStringLiteral("已复制")));
        } else if (press == QLatin1String("assistant-user-copy")) {
            QTRY_COMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("问题"));
        } else if (press == QLatin1String("assistant-response-like")) {
            QTRY_COMPARE(last().feedback, std::optional(AssistantMessageFeedback::up));
            f.click(f.shown(press)); // a second tap takes it back
            QTRY_COMPARE(last().feedback, std::optional<AssistantMessageFeedback>());
        } else if (press == QLatin1String("assistant-response-dislike")) {
            QTRY_COMPARE(last().feedback, std::optional(AssistantMessageFeedback::down));
        } else if (press == QLatin1String("assistant-response-regenerate")) {
            // A new branch with the new reply; the first stays one step back.
            QTRY_COMPARE_WITH_TIMEOUT(last().content, QStringLiteral("第二版"), 15000);
            QTRY_VERIFY(f.shown(QStringLiteral("assistant-branch-position")));
            QCOMPARE(f.shown(QStringLiteral("assistant-branch-position"))->property("text").toString(),
                     QStringLiteral("2/2"));
            // Still two messages: the new branch holds the question and its new reply, and the
            // first reply belongs to the other branch.
            QCOMPARE(messages().size(), 2);
        } else {
            // The retry replaces the failed reply in place.
            QTRY_COMPARE_WITH_TIMEOUT(last().content, QStringLiteral("第二版"), 15000);
            QCOMPARE(messages().size(), 2);
            QVERIFY(!last().isError);
            QTRY_VERIFY(!f.shown(QStringLiteral("assistant-message-retry")));
            QVERIFY(f.shown(QStringLiteral("assistant-response-like")));
        }
        // The first question is one request. Regenerate and retry add a second; copying and
        // feedback must not contact the chat again.
        const bool asksAgain = press.endsWith(QLatin1String("retry")) || press.endsWith(QLatin1String("regenerate"));
        QCOMPARE(f.peers.gateway.chatBodies().size(), asksAgain ? 2 : 1);
    }

    void composerLimitsAndAttachments()
    {
        Fixture f;
        QVERIFY(f.open());
        velmira::test::FakeFilePickers pickers;
        QTemporaryDir folder;
        // Makes a file of the given size in the temporary folder and returns its full path. The
        // contents do not matter, since the checks below concern the name, the extension and the
        // size.
        const auto file = [&folder](const QString &name, qint64 size) {
            QFile out(folder.filePath(name));
            out.open(QIODevice::WriteOnly);
            out.resize(size); // sparse: the 100 MB files take no space
            return out.fileName();
        };

        // Five picked: the first three are kept.
        pickers.answerOpen({file("<b>a &lt;.txt", 10), file("b.png", 20), file("c.md", 30), file("d.txt", 5),
                            file("e.txt", 5)});
        // Through the source sheet, which closes as the picker opens.
        f.click(f.shown(QStringLiteral("assistant-add-content")));
        QTRY_VERIFY(f.shown(QStringLiteral("assistant-attachment-source-files")));
        QVERIFY(!f.screenshot("assistant_page_sources.png").isEmpty());
        f.click(f.shown(QStringLiteral("assistant-attachment-source-files")));
        QTRY_VERIFY(!f.shown(QStringLiteral("assistant-attachment-source-modal")));
        QTRY_COMPARE(f.state->attachmentList().size(), 3);
        QTRY_VERIFY(f.textShown(QStringLiteral("<b>a &lt;.txt"))); // a name with markup stays text
        QCOMPARE(pickers.openRequests.first().extensions.size(), 22);
        QTRY_VERIFY(f.shown(QStringLiteral("assistant-attachment-2")));
        // Removes b.png, the second of three. c.md moves up to index 1 and two attachments remain,
        // which the refusals below count on.
        f.state->removeAttachment(1);
        QCOMPARE(f.state->attachmentList().at(1).name, QStringLiteral("c.md"));

        // Refusals reach the banner and leave the list as it was.
        const QList<std::pair<QStringList, QString>> refusals{
            {{file("big.txt", 300 * 1024)}, "big.txt 超过 256 KB。"},
            {{file("empty.md", 0)}, "empty.md 是空文件。"},
            {{file("tool.exe", 10)}, "tool.exe 的格式暂不支持。"},
            {{file("huge.PDF", 120LL << 20)}, "huge.PDF 超过 100 MB。"},
            {{file("x.txt", 1), file("y.txt", 1)}, "一次最多添加 3 个附件。"},
        };
        for (const auto &[paths, message] : refusals) {
            pickers.answerOpen(paths);
            f.state->pickFiles();
            QTRY_COMPARE(f.assistant.errorMessage(), message);
            QCOMPARE(f.state->attachmentList().size(), 2);
            QTRY_COMPARE(f.shown(QStringLiteral("assistant-error-text"))->property("text").toString(), message);
            // Clears the banner so that the next row waits for its own message and starts from a
            // page without an error.
            f.state->clearError();
        }
        // The camera is not there on a desktop.
        f.state->pickCamera();
        QTRY_COMPARE(f.assistant.errorMessage(), QStringLiteral("当前设备无法使用相机。"));
        f.state->clearError();

        // Typing stops at 4000; Shift+Enter at the limit does nothing.
        f.type(QString(3999, QLatin1Char('a')));
        f.pressEnter(Qt::ShiftModifier);
        QCOMPARE(f.input()->property("text").toString().size(), 4000);
        f.pressEnter(Qt::ShiftModifier);
        QCOMPARE(f.input()->property("text").toString().size(), 4000);
        // A real key press, because type() sets the property directly and would not go through the
        // handling of typed input.
        QTest::keyClick(f.window.get(), Qt::Key_B);
        QCOMPARE(f.input()->property("text").toString().size(), 4000);

        // Blanks with attachments send the attachments; the list empties.
        f.peers.gateway.scriptChat({{FakeGateway::ChatStep::Kind::Status, 200, turnResult(QStringLiteral("收到"))}});
        // Three blanks are no message by themselves; the two remaining attachments are what makes
        // this sendable. Both the list and the composer are empty afterwards.
        f.type(QStringLiteral("   "));
        f.pressEnter();
        QTRY_VERIFY(f.state->attachmentList().isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(!f.assistant.sending(), 15000);
        QCOMPARE(f.input()->property("text").toString(), QString());
    }

    // The widths choose the form of the modal: a dialog at 1200 and a bottom sheet at 600. The
    // theme changes along with them, so two rows cover both pairs.
    void memoriesSheetAndFailingStore_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("dark");
        QTest::newRow("dialog, light") << 1200 << false;
        QTest::newRow("bottom sheet, dark") << 600 << true;
    }

    // Memories: a failing store's text reaches the banner; hostile memories
    // show as text and fetch nothing; the sheet wears the page's theme.
    void memoriesSheetAndFailingStore()
    {
        QFETCH(int, width);
        QFETCH(bool, dark);
        CountingListener listener;
        Fixture f;
        QVERIFY(f.open({width, 800}, dark));
        const QString hostile = QStringLiteral("<img src=\"%1\"> <b>喜欢</b> &lt;早课").arg(listener.url());
        // Stored through the controller before the sheet is opened, so the list already has this
        // memory when it first appears.
        awaitTask(f.assistant.addMemory(hostile));
        // Below 700 the memory entry sits in the drawer, which has to be opened first; in the wide
        // layout it is directly in the side pane.
        if (width < 700) {
            f.click(f.shown(QStringLiteral("assistant-drawer-button")));
            QTRY_VERIFY(f.shown(QStringLiteral("assistant-memory-heading")));
        }
        f.click(f.shown(QStringLiteral("assistant-memory-heading")));
        QTRY_VERIFY(f.shown(QStringLiteral("assistant-memory-modal")));
        QVERIFY(f.shown(width < 700 ? QStringLiteral("zuvi-adaptive-modal-bottom-sheet")
                                    : QStringLiteral("zuvi-adaptive-modal-dialog")));
        QTRY_VERIFY(f.textShown(hostile));
        QVERIFY(f.shown(QStringLiteral("assistant-memory-sync-badge")));
        // The modal around the sheet wears the page's monochrome theme, not
        // the window's.
        QObject *pageTheme = qvariant_cast<QObject *>(f.page->property("pageTheme"));
        QVERIFY(pageTheme);
        // The first comparison finds the page's theme on the modal, the second shows that the
        // window has another one. Without the second, a modal that took the window's theme could
        // pass unnoticed.
        QCOMPARE(ZuviTheme::of(f.shown(QStringLiteral("assistant-memory-modal")))->theme(), pageTheme);
        QVERIFY(ZuviTheme::of(f.window->contentItem())->theme() != pageTheme);
        QVERIFY(!f.screenshot(QStringLiteral("assistant_page_memories_%1.png").arg(dark ? "dark" : "light")).isEmpty());

        // The editor opens over the list with its field focused.
        f.click(f.shown(QStringLiteral("assistant-memory-add")));
        QTRY_VERIFY(f.shown(QStringLiteral("assistant-memory-editor")));
        QTRY_VERIFY(f.shown(QStringLiteral("assistant-memory-field"))->hasActiveFocus());
        QVERIFY(!f.screenshot(QStringLiteral("assistant_page_memory_editor_%1.png").arg(dark ? "dark" : "light"))
                     .isEmpty());
        // The blanks around the text must be gone after saving, as the check for the bare text
        // below shows. The editor closes, but the list it was opened from stays.
        f.shown(QStringLiteral("assistant-memory-field"))->setProperty("text", QStringLiteral("  早起  "));
        f.click(f.shown(QStringLiteral("assistant-memory-save")));
        QTRY_VERIFY(!f.shown(QStringLiteral("assistant-memory-editor")));
        QTRY_COMPARE(f.assistant.memories().size(), 2);
        QVERIFY(f.textShown(QStringLiteral("早起")));
        QVERIFY(f.shown(QStringLiteral("assistant-memory-modal")));

        // The service and the session side use different preference stores. Failing both makes the
        // save fail whichever one it goes through.
        f.servicePreferences.setFailWrites(true);
        f.peers.preferences.setFailWrites(true);
        f.state->addMemory(QStringLiteral("新的记忆"));
        QTRY_COMPARE(f.assistant.errorMessage(), QStringLiteral("无法保存Pirra记忆。"));
        QTRY_VERIFY(f.textShown(QStringLiteral("无法保存Pirra记忆。")));
        QTest::qWait(100);
        QCOMPARE(listener.connections, 0);
    }

    // Memory suggestions under a reply, and editing a question into a branch.
    void suggestionsAndBranches()
    {
        Fixture f;
        QVERIFY(f.open());
        f.ask(QStringLiteral("我喜欢早上学习"),
              turnResult(QStringLiteral("记下了"), "[]", "[]",
                         R"([{"content":"<b>喜欢</b>早上学习","status":"pending","memory_type":"persona"},)"
                         R"({"content":"不喜欢晚课","status":"pending","memory_type":"persona"}])"));
        QTRY_VERIFY(f.shown(QStringLiteral("assistant-memory-suggestion-panel")));
        QVERIFY(f.textShown(QStringLiteral("<b>喜欢</b>早上学习")));
        // items() does not return rows from top to bottom, so the buttons are sorted by their
        // height on screen. The first one then belongs to the first suggestion, whose text is
        // compared after saving.
        QList<QQuickItem *> saves = f.items(QStringLiteral("assistant-memory-suggestion-save"));
        std::sort(saves.begin(), saves.end(),
                  [](QQuickItem *a, QQuickItem *b) { return a->mapToScene({}).y() < b->mapToScene({}).y(); });
        f.click(saves.first());
        QTRY_COMPARE(f.assistant.memories().size(), 1);
        QCOMPARE(f.assistant.memories().first().content, QStringLiteral("<b>喜欢</b>早上学习"));
        // Saving took the first suggestion off the panel, so one dismiss button is left.
        // Dismissing that one empties the panel and must not add a memory, hence still one below.
        QTRY_COMPARE(f.items(QStringLiteral("assistant-memory-suggestion-dismiss")).size(), 1);
        f.click(f.shown(QStringLiteral("assistant-memory-suggestion-dismiss")));
        QTRY_VERIFY(!f.shown(QStringLiteral("assistant-memory-suggestion-panel")));
        QCOMPARE(f.assistant.memories().size(), 1);

        // Editing the question branches the conversation; the switcher appears.
        QVERIFY(!f.shown(QStringLiteral("assistant-branch-position")));
        f.peers.gateway.scriptChat({{FakeGateway::ChatStep::Kind::Status, 200, turnResult(QStringLiteral("好的"))}});
        f.click(f.shown(QStringLiteral("assistant-user-edit")));
        QQuickItem *field = nullptr;
        // The doubled parentheses mark the assignment as intended; each retry looks the field up
        // again and keeps the pointer for the steps after it.
        QTRY_VERIFY((field = f.shown(QStringLiteral("assistant-edit-message-field"))));
        QCOMPARE(field->property("text").toString(), QStringLiteral("我喜欢早上学习"));
        QTRY_VERIFY(field->hasActiveFocus());
        QVERIFY(!f.screenshot("assistant_page_edit_message.png").isEmpty());
        // Sending blanks must do nothing: the field stays open, and the reply scripted above
        // remains for the real edit.
        field->setProperty("text", QStringLiteral("   "));
        f.click(f.shown(QStringLiteral("assistant-edit-message-send")));
        QVERIFY(f.shown(QStringLiteral("assistant-edit-message-field"))); // blanks keep it open
        field->setProperty("text", QStringLiteral("我喜欢晚上学习"));
        f.peers.clock.advance(std::chrono::minutes(1)); // the branch is the newer one
        f.click(f.shown(QStringLiteral("assistant-edit-message-send")));
        QTRY_VERIFY_WITH_TIMEOUT(f.shown(QStringLiteral("assistant-branch-position")), 15000);
        QTRY_COMPARE(f.shown(QStringLiteral("assistant-branch-position"))->property("text").toString(),
                     QStringLiteral("2/2"));
        // On the second of two branches there is no next one, so that button is disabled. Stepping
        // back shows 1/2, which proves the original question's branch was kept.
        QVERIFY(!f.shown(QStringLiteral("assistant-next-branch"))->isEnabled());
        f.click(f.shown(QStringLiteral("assistant-previous-branch")));
        QTRY_COMPARE(f.shown(QStringLiteral("assistant-branch-position"))->property("text").toString(),
                     QStringLiteral("1/2"));
    }

    void resourceLibrary()
    {
        Fixture f;
        // Has to come before open(), so that the window gets the library; the import below is also
        // done by then, and the page opens with one item to show.
        f.makeLibrary();
        QFile archive(f.libraryFolder.filePath(QStringLiteral("source.zip")));
        QVERIFY(archive.open(QIODevice::WriteOnly));
        // 1536 bytes are one and a half times 1024, which gives the "1.5 KB" expected twice below.
        archive.write(QByteArray(1536, 'P'));
        archive.close();
        awaitTask(f.library->initialize());
        // A source title as a course site could give it (the library makes
        // file names safe itself).
        CountingListener listener;
        const QString source = QStringLiteral("<img src=\"%1\"> <b>高数</b>").arg(listener.url());
        awaitTask(f.library->importCourseArchive(source, 1, QStringLiteral("<b>课件</b>.zip"),
                                                 {QStringLiteral("a.pdf")}, archive.fileName(), 1536));
        QVERIFY(f.open());
        QTRY_VERIFY(f.shown(QStringLiteral("assistant-resource-preview-0")));
        QVERIFY(f.shown(QStringLiteral("assistant-resource-heading"))->isEnabled());

        // One tap on the preview attaches a reference; nothing is uploaded.
        f.click(f.shown(QStringLiteral("assistant-resource-preview-0")));
        QTRY_COMPARE(f.state->attachmentList().size(), 1);
        // The attachment refers to the library item and does not carry the file itself, which the
        // page labels as a library reference.
        QVERIFY(f.state->attachmentList().first().isResourceReference());
        QVERIFY(f.textShown(QStringLiteral("资源库引用 · 1.5 KB")));

        // The sheet lists the item by its plain name; deleting asks first.
        f.click(f.shown(QStringLiteral("assistant-resource-heading")));
        QTRY_VERIFY(f.shown(QStringLiteral("assistant-resource-library-modal")));
        QTRY_VERIFY(f.textShown(QStringLiteral("1 项")));
        // The name is read back from the library, since it may differ from the name given at the
        // import. The source title is compared as given, markup included.
        QVERIFY(f.textShown(f.library->resources().first().fileName));
        QVERIFY(f.textShown(source + QStringLiteral(" · 1.5 KB")));
        QVERIFY(!f.screenshot("assistant_page_library.png").isEmpty());
        // The call starts the deletion but waits for the dialog; the item leaves the library once
        // the confirm button has been clicked.
        f.state->deleteResource(0);
        QTRY_VERIFY(f.shown(QStringLiteral("zuvi-confirm-dialog-confirm")));
        f.click(f.shown(QStringLiteral("zuvi-confirm-dialog-confirm")));
        QTRY_VERIFY(f.library->resources().isEmpty());
        QTRY_VERIFY(f.textShown(QStringLiteral("资源库为空")));
        QVERIFY(f.textShown(QStringLiteral("0 项")));
        QCOMPARE(listener.connections, 0);
    }

    // Two study conversations on one document make one row; choosing it
    // hands the document to the study-window callback.
    void studyHistory()
    {
        Fixture f;
        QVERIFY(f.open({1200, 800}));
        QList<QString> opened;
        AiAssistantPageInputs inputs;
        inputs.controller = &f.assistant;
        inputs.openStudyDocument = [&opened](AssistantStudyDocument document) -> QCoro::Task<> {
            opened.append(document.title);
            co_return;
        };
        f.state->configure(inputs);
        // Both calls give the same address and key, and it is by these that the two conversations
        // can be joined into one row.
        const auto document = [](const QString &title) {
            AssistantStudyDocument d;
            d.sourceUrl = QStringLiteral("https://courses.example.edu/file.pdf");
            d.key = QString(64, QLatin1Char('a'));
            d.title = title;
            return d;
        };
        for (int i = 0; i < 2; ++i) {
            const std::optional<QString> id =
                awaitTask(f.assistant.createStudyConversation(document(QStringLiteral("<b>讲义</b>"))));
            QVERIFY(id);
            AiAssistantSendOptions options;
            // Sends the question to the study conversation just made, not to whichever one is
            // current. The awaited send bypasses the composer, which is why ask() is not used
            // here.
            options.conversationId = *id;
            options.studyContext = AssistantStudyMessageContext{AssistantStudyEntryType::question, {1}, QStringLiteral("p1")};
            f.peers.gateway.scriptChat({{FakeGateway::ChatStep::Kind::Status, 200, turnResult(QStringLiteral("好"))}});
            awaitTask(f.assistant.send(QStringLiteral("第%1页讲了什么？").arg(i + 1), options));
            // Moves the fake clock on, so the two conversations get distinct times and their order
            // is settled.
            f.peers.clock.advance(std::chrono::minutes(1));
        }
        // Two conversations were stored, yet one document is listed, since both belong to the same
        // one.
        QTRY_COMPARE(f.state->studyDocumentCount(), 1);
        f.click(f.shown(QStringLiteral("assistant-study-mode-heading")));
        QTRY_VERIFY(f.textShown(QStringLiteral("<b>讲义</b>")));
        f.state->openStudyDocument(0);
        QTRY_COMPARE(opened, QList<QString>{QStringLiteral("<b>讲义</b>")});
    }

    // Titles are plain in the side pane and the drawer: one the gateway's
    // history carries fetches nothing, one cut from a question stays text.
    void historyDrawerAndSidePane()
    {
        CountingListener listener;
        Fixture f;
        const QString hostile = QStringLiteral("<img src=\"%1\"> &lt;旧对话").arg(listener.url());
        AssistantConversation remote;
        remote.id = QStringLiteral("remote-1");
        remote.title = hostile;
        remote.createdAt = Instant::fromSeconds(1'699'000'000);
        remote.updatedAt = Instant::fromSeconds(1'699'000'100);
        // A question and its reply, so the old conversation has the shape of a finished turn. Both
        // carry the creation time.
        for (const auto &[role, text] : {std::pair{"user", "旧问题"}, std::pair{"assistant", "旧回答"}}) {
            AssistantStoredMessage message;
            message.role = QString::fromLatin1(role);
            message.content = QString::fromUtf8(text);
            message.createdAt = remote.createdAt;
            remote.messages.append(message);
        }
        f.peers.gateway.history().version = 1;
        // Written with the client's own serializer, so the history has the format the client
        // reads. It must be in place before open(), as the first check expects the conversation's
        // row right after the page has loaded.
        f.peers.gateway.history().items = assistant_merge::conversationsJson({remote}).toUtf8();
        QVERIFY(f.open({1200, 800}));
        QTRY_VERIFY(f.shown(QStringLiteral("assistant-conversation-title-remote-1")));
        QCOMPARE(f.shown(QStringLiteral("assistant-conversation-title-remote-1"))->property("text").toString(), hostile);
        // Without a new conversation the question could be added to the remote one, and there
        // would be no second title to check.
        f.state->startNewConversation();
        f.ask(QStringLiteral("<b>第一段</b>"), turnResult(QStringLiteral("好的")));
        QTRY_VERIFY(f.shown(QStringLiteral("assistant-conversation-") + f.assistant.currentConversationId()));
        QCOMPARE(f.shown(QStringLiteral("assistant-conversation-title-") + f.assistant.currentConversationId())
                     ->property("text").toString(),
                 QStringLiteral("<b>第一段</b>"));
        QVERIFY(!f.screenshot("assistant_page_side_pane.png").isEmpty());
        // Resizes the open window from 1200 to 800, so the side pane has to give way to the
        // history button while the page is in use.
        f.window->resize(800, 800);
        QTRY_VERIFY(f.shown(QStringLiteral("assistant-desktop-history")));
        f.click(f.shown(QStringLiteral("assistant-desktop-history")));
        QObject *drawer = f.window->findChild<QObject *>(QStringLiteral("assistant-history-drawer"));
        // The drawer is a popup and not an item in the visual tree, so it is found as an object. A
        // position of 1.0 means it has slid fully open, and clicks then land where its items rest.
        QTRY_COMPARE(drawer->property("position").toDouble(), 1.0);
        QTRY_VERIFY(f.shown(QStringLiteral("assistant-clear-history")));
        QVERIFY(!f.shown(QStringLiteral("assistant-study-mode-heading"))); // window under 1100
        QVERIFY(f.textShown(hostile));
        QVERIFY(!f.screenshot("assistant_page_drawer.png").isEmpty());
        // Clearing asks first; cancelling keeps everything.
        f.click(f.shown(QStringLiteral("assistant-clear-history")));
        QTRY_VERIFY(f.shown(QStringLiteral("zuvi-confirm-dialog-cancel")));
        f.click(f.shown(QStringLiteral("zuvi-confirm-dialog-cancel")));
        QTest::qWait(50);
        // The remote conversation and the one just asked are both still there after the cancel.
        QCOMPARE(f.assistant.conversationHistory().size(), 2);
        QCOMPARE(listener.connections, 0);
    }
};

// Supplies main() with the application object the windows need. The generated .moc file is
// included below it because the Q_OBJECT class is declared in this source file and not in a
// header.
QTEST_MAIN(AiAssistantPageTest)
#include "tst_ai_assistant_page.moc"
