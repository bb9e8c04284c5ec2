// moc cannot parse the coroutine headers; the test class needs none of them.
#ifndef Q_MOC_RUN
#include "app/study_window_app.h"
#include "core/preference_store.h"
#include "platform/multi_window.h"
#include "assistant/services/ai_assistant_service.h"
#include "assistant/services/assistant_local_stores.h"
#include "study/services/study_window_manager.h"
#include "services/usage_sync_service.h"
#include "support/async_test.h"
#include "support/fake_clock.h"
#include "support/fake_secure_store.h"
#include "support/qml_scene.h"
#include "support/session_services.h"
#include "support/shell_session_fixture.h"
#include "support/test_pdf.h"
#include "support/study_window_program.h"
#include "support/test_pptx.h"
#include "support/contrast.h"
#include "support/qml_warnings.h"
#endif

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <cmath>
#include <QTemporaryDir>
#include <QtTest>

using namespace velmira;
using velmira::test::contrast;
using velmira::test::lowContrastTexts;
using velmira::test::awaitTask;
using velmira::test::ShellSessionPeers;
using velmira::test::document;
using velmira::test::pdfOf;
using velmira::test::Program;

namespace {

// Drives study windows end to end against fake peers: a site that serves the documents, a gateway
// that records the chat bodies, and a preference store shared by the windows of one Program. A
// typical test registers a document's bytes, opens a window, waits until its StudyDocumentRuntime
// is ready, asks through the runtime or through QML items found by findItem, and checks what was
// sent, stored or shown. Much of this is asynchronous, so awaitTask and the QTRY macros stand
// between an action and its check. One test leaves the window out and steps StudyWorkspaceState
// with a fake clock.
const QString kPptxType = QStringLiteral("application/vnd.openxmlformats-officedocument.presentationml.presentation");

// Searches the window's visual tree for a visible item with this object name. A hidden match is
// passed over and the search goes on, so a null result means absent or not visible, and tests use
// it for both. A null window, or one without a QQuickWindow yet, also gives null, which lets
// QTRY_VERIFY poll it early.
QQuickItem *findItem(AppWindow *window, const QString &name)
{
    if (!window || !window->quickWindow())
        return nullptr;
    QList<QQuickItem *> pending{window->quickWindow()->contentItem()};
    while (!pending.isEmpty()) {
        // Taking from the end makes the list a stack, so the walk goes depth first and needs no
        // recursion.
        QQuickItem *item = pending.takeLast();
        if (item->objectName() == name && item->isVisible())
            return item;
        pending.append(item->childItems());
    }
    return nullptr;
}

// Saves what the window shows as an image and returns its path, or an empty string if saving
// failed; callers check for that. The window must not be null here, unlike in findItem.
QString screenshot(AppWindow *window, const QString &name)
{
    QQuickWindow *quick = window->quickWindow();
    QSignalSpy frames(quick, &QQuickWindow::frameSwapped);
    // An idle scene draws no new frames, so each round asks for one with update(). The loop ends
    // after three swapped frames or five rounds of 60 ms, whichever comes first, so a platform
    // that swaps no frames costs 300 ms and does not hang the test.
    for (int i = 0; i < 5 && frames.count() < 3; ++i) {
        quick->update();
        QTest::qWait(60);
    }
    const QImage image = quick->grabWindow();
    // VELMIRA_TEST_OUTPUT chooses the folder for the images; without it they go to the system's
    // temporary folder.
    const QString folder = qEnvironmentVariable("VELMIRA_TEST_OUTPUT", QDir::tempPath());
    QDir().mkpath(folder);
    const QString path = QDir(folder).filePath(name);
    return image.save(path) ? path : QString();
}

// Drags a tab of `window` by mouse to `screenPoint` and lets go there.
void dragTab(AppWindow *window, const QString &key, QPoint screenPoint)
{
    QQuickItem *tab = findItem(window, QStringLiteral("study-tab-") + key);
    // In a helper, QVERIFY returns from the helper only: the test is marked as failed, but the
    // caller runs on.
    QVERIFY(tab);
    QQuickWindow *quick = window->quickWindow();
    const QPoint start = tab->mapToScene(QPointF(tab->width() / 2, tab->height() / 2)).toPoint();
    // Mouse events take window coordinates, so the window's position is subtracted. For a window
    // at (0, 0), the screen point (1300, 40) stays (1300, 40), which lies outside a window 980
    // wide; that is how a drag reaches another window.
    const QPoint end = screenPoint - quick->geometry().topLeft();
    QTest::mousePress(quick, Qt::LeftButton, {}, start);
    // The pointer travels in twelve steps, with the event loop running between them, so the drag
    // is seen as a movement and not as a jump. At step 12 the sum is exactly `end`, the point
    // where the button is released.
    for (int step = 1; step <= 12; ++step) {
        QTest::mouseMove(quick, start + (end - start) * step / 12);
        QTest::qWait(10);
    }
    QTest::mouseRelease(quick, Qt::LeftButton, {}, end);
}

} // namespace

class TestStudyWorkspace : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this once before the first test, so the setting is in place before a window
    // loads its QML.
    void initTestCase() { test::failOnClientQmlWarnings(); }

    // The offsets count from the window's top left corner, and the window is 1000 wide. The rows
    // put the band's lower edge at 96 and the right edge at 1000, with both edges still inside:
    // 96.0 hits and 96.5 misses.
    void hitTestsUseTheTopBand_data()
    {
        QTest::addColumn<double>("dx");
        QTest::addColumn<double>("dy");
        QTest::addColumn<bool>("hit");
        QTest::newRow("top left") << 0.0 << 0.0 << true;
        QTest::newRow("band's edge") << 500.0 << 96.0 << true;
        QTest::newRow("just below") << 500.0 << 96.5 << false;
        QTest::newRow("right edge") << 1000.0 << 10.0 << true;
        QTest::newRow("right of it") << 1000.5 << 10.0 << false;
        QTest::newRow("above") << 10.0 << -1.0 << false;
    }
    void hitTestsUseTheTopBand()
    {
        QFETCH(double, dx);
        QFETCH(double, dy);
        Program program;
        const AssistantStudyDocument a = document(QStringLiteral("a.pdf"));
        program.serveCopy(a, pdfOf(2), "application/pdf");
        AppWindow *window = program.open({a}, QRect(100, 50, 1000, 700));
        // The hit test depends on where the window really is, so the requested frame has to be in
        // effect before asking.
        QTRY_COMPARE(window->frame(), QRect(100, 50, 1000, 700));
        // The method takes screen coordinates, hence the window's origin (100, 50) is added: the
        // row "band's edge" with 500 and 96 asks about the point (600, 146).
        const QVariant hit = awaitTask(program.windows.invokeMethod(
            window->windowId(), study_window_methods::hitTest, QVariantMap{{"x", 100 + dx}, {"y", 50 + dy}}));
        QTEST(hit.toBool(), "hit");
    }

    // Opening a document that some study window already holds must bring that window forward and
    // add no second one; a document that none holds gets a window of its own. The window count
    // after each open tells the two cases apart.
    void openFocusesTheWindowThatHoldsTheDocument()
    {
        Program program;
        const AssistantStudyDocument a = document(QStringLiteral("a.pdf"));
        const AssistantStudyDocument b = document(QStringLiteral("b.pdf"));
        program.serveCopy(a, pdfOf(2), "application/pdf");
        program.serveCopy(b, pdfOf(2), "application/pdf");
        AppWindow *first = program.open({a, b});
        awaitTask(program.appOf(first)->initialization());
        // The title names both documents, so it also shows that both tabs were taken in before b
        // is opened again.
        QCOMPARE(first->quickWindow()->title(), QStringLiteral("a.pdf和b.pdf"));
        awaitTask(StudyWindowManager::open(b, program.windows));
        QCOMPARE(program.studyWindows().size(), 1);
        QTRY_VERIFY(first->quickWindow()->isActive());
        // No copy of c.pdf is served, because this step only counts windows and never needs the
        // document's content.
        awaitTask(StudyWindowManager::open(document(QStringLiteral("c.pdf")), program.windows));
        QCOMPARE(program.studyWindows().size(), 2);
    }

    // Covers the three places where a dragged tab can be dropped: in its own window, on another
    // window's top band, and elsewhere. The steps build on each other: the second leaves `left`
    // with one tab, which is why the third empties it.
    void draggedTabsMoveBetweenWindows()
    {
        Program program;
        const AssistantStudyDocument a = document(QStringLiteral("a.pdf"));
        const AssistantStudyDocument b = document(QStringLiteral("b.pdf"));
        const AssistantStudyDocument c = document(QStringLiteral("c.pdf"));
        for (const auto &d : {a, b, c})
            program.serveCopy(d, pdfOf(3), "application/pdf");
        // Side by side: two windows of 980 pixels need more than 1,920.
        AppWindow *left = program.open({a, b}, QRect(0, 0, 980, 700));
        AppWindow *right = program.open({c}, QRect(1000, 0, 980, 700));
        awaitTask(program.appOf(left)->initialization());
        awaitTask(program.appOf(right)->initialization());
        QTRY_VERIFY(findItem(left, QStringLiteral("study-tab-") + a.key));
        QTRY_VERIFY(findItem(right, QStringLiteral("study-tab-") + c.key));
        // The drop points below are screen coordinates that assume this position, so a window that
        // is still moving would make them miss.
        QTRY_COMPARE(right->frame().topLeft(), QPoint(1000, 0));

        // Inside its own window: nothing changes.
        dragTab(left, a.key, QPoint(500, 400));
        // Nothing is expected to change, so there is no condition to wait for; the pause gives an
        // unwanted move time to show up.
        QTest::qWait(200);
        QCOMPARE(program.appOf(left)->tabs()->keys(), (QStringList{a.key, b.key}));

        // Onto the other window's top band: the tab moves there.
        dragTab(left, a.key, QPoint(1300, 40));
        // The point is (300, 40) inside the right window, within its top band. The moved tab goes
        // behind the existing one and becomes the active tab.
        QTRY_COMPARE(program.appOf(right)->tabs()->keys(), (QStringList{c.key, a.key}));
        QCOMPARE(program.appOf(left)->tabs()->keys(), QStringList{b.key});
        QCOMPARE(program.appOf(right)->tabs()->activeKeyText(), a.key);

        // Lower down on the other window: a new window opens for it.
        dragTab(left, b.key, QPoint(1300, 500));
        // Two windows are open both before and after this drag: `left` loses its last tab and goes
        // away while a new window appears. The count alone therefore can't show the change, and
        // the next line waits for `left` itself to be gone.
        QTRY_COMPARE(program.studyWindows().size(), 2);
        QTRY_VERIFY(left->isClosed() || !program.studyWindows().contains(left));
        bool found = false;
        // With `right` skipped, the new window is what remains. Its document is read from the
        // window's arguments, so this checks what the window was opened with and needs no wait for
        // its tabs to load.
        for (AppWindow *w : program.studyWindows()) {
            if (w != right)
                found = StudyWindowManager::decodeDocuments(w->arguments())->first() == b;
        }
        QVERIFY(found);
    }

    // The study window and the main window write to the same preferences file. Both go through one
    // store object here, and the file must end up with both keys: a write that replaced the whole
    // file with one side's values would lose the other.
    void layoutWidthAndALaterMainWindowPreferenceShareTheFile()
    {
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("preferences.json"));
        JsonFilePreferenceStore file(path);
        Program program(&file);
        const AssistantStudyDocument a = document(QStringLiteral("a.pdf"));
        program.serveCopy(a, pdfOf(2), "application/pdf");
        AppWindow *window = program.open({a});
        StudyWindowApp *app = program.appOf(window);
        awaitTask(app->initialization());
        app->workspaceObject()->dragAssistantDivider(-1000);
        QCOMPARE(app->workspaceObject()->assistantWidth(), 620.0);
        // The width is saved 250 ms after the drag. Advancing the fake clock by exactly that much
        // triggers the save without a real wait.
        program.peers.clock.advance(std::chrono::milliseconds(250));
        // Then the main window stores a preference of its own.
        QVERIFY(file.setString(QStringLiteral("app.appearance.theme_mode"), QStringLiteral("dark")));
        // The check below reads the file from disk and not the store's memory, so the values have
        // to be written out first.
        QVERIFY(file.flush());
        QFile stored(path);
        QVERIFY(stored.open(QIODevice::ReadOnly));
        const QByteArray text = stored.readAll();
        QVERIFY2(text.contains("zuvi.study.assistant_width.v1"), text.constData());
        QVERIFY(text.contains("app.appearance.theme_mode"));
    }

    // Asks one question in each of the three scopes, in one conversation, and compares the request
    // bodies with what the conversation keeps. The order matters: the later checks on stored
    // pages, message count and history rows add up all three questions.
    void questionsReachTheGatewayWithPagesImagesAndContexts()
    {
        Program program;
        const AssistantStudyDocument a = document(QStringLiteral("讲义.pdf"));
        program.serveCopy(a, pdfOf(30), "application/pdf");
        AppWindow *window = program.open({a});
        StudyDocumentRuntime *runtime = program.readyRuntime(window, a.key);
        QVERIFY(runtime);
        QCOMPARE(runtime->pageCount(), 30);

        // The current page.
        runtime->setQuestionText(QStringLiteral("  这一页讲什么？ "));
        awaitTask(runtime->ask());
        QCOMPARE(program.peers.gateway.chatBodies().size(), 1);
        auto body = JsonValue::parse(program.peers.gateway.chatBodies().last());
        QCOMPARE(body->value(u"mode").toString(), QStringLiteral("study"));
        // One page in scope means one attached image, and the message names that scope in words.
        QCOMPARE(body->value(u"attachments").size(), 1);
        QVERIFY(body->value(u"message").toString().contains(QStringLiteral("问答范围：本页")));
        // Sending empties the question's text, so the same question can't go out twice by pressing
        // send again.
        QVERIFY(runtime->questionText().isEmpty());

        // Selected pages.
        runtime->chooseSelectedPages({7, 3, 12});
        runtime->setQuestionText(QStringLiteral("比较这几页"));
        awaitTask(runtime->ask());
        body = JsonValue::parse(program.peers.gateway.chatBodies().last());
        QCOMPARE(body->value(u"attachments").size(), 3);
        QVERIFY(body->value(u"message").toString().contains(QStringLiteral("第 3 页 / 共 30 页")));

        // The whole document of 30 pages: all text, eight images.
        runtime->changeScope(2);
        runtime->setQuestionText(QStringLiteral("总结全文"));
        awaitTask(runtime->ask());
        body = JsonValue::parse(program.peers.gateway.chatBodies().last());
        // Images stop at eight, while the text part still covers page 30. The two limits are
        // separate, so a change to one must not cut the other.
        QCOMPARE(body->value(u"attachments").size(), 8);
        QVERIFY(body->value(u"message").toString().contains(QStringLiteral("提供页数：30")));
        const QString prompt = body->value(u"message").toString();
        QVERIFY(prompt.contains(QStringLiteral("第 30 页 / 共 30 页")));

        // What the conversation keeps: questions with their study contexts.
        const std::optional<AssistantConversation> conversation =
            program.appOf(window)->assistant()->conversationById(*runtime->boundConversationId());
        QVERIFY(conversation);
        QList<QList<qint64>> pages;
        // Only the student's messages are collected, since these carry the study context that is
        // read here. The result is one page list per question: {1}, then {3, 7, 12}, then 1 to 30.
        for (const AssistantStoredMessage &m : conversation->messages) {
            if (m.isUser())
                pages.append(m.studyContext->pages);
        }
        QList<qint64> all;
        for (int i = 1; i <= 30; ++i)
            all.append(i);
        QCOMPARE(pages, (QList<QList<qint64>>{{1}, {3, 7, 12}, all}));
        // Three questions and three answers make six messages, and the single history row shows
        // that all of them went into one conversation.
        QCOMPARE(runtime->questionMessages().size(), 6);
        QCOMPARE(runtime->historyRows().size(), 1);

        // The history lists the conversation; a new one starts empty.
        runtime->setHistoryShown(true);
        QTRY_VERIFY(findItem(window, QStringLiteral("study-question-history-") + *runtime->boundConversationId()));
        QVERIFY(!screenshot(window, QStringLiteral("study_window_question_history.png")).isEmpty());
        // Starting a new conversation also closes the history list, which was opened just above.
        awaitTask(runtime->newConversation());
        QVERIFY(runtime->questionMessages().isEmpty());
        QVERIFY(!runtime->historyShown());
    }

    // Two counts must differ here: the message states the real number of pages, 125, while the
    // stored context lists only pages 1 to 120. The cut drops the pages at the end, so the last
    // one kept is 120.
    void aLongDocumentsQuestionListsItsFirst120Pages()
    {
        Program program;
        const AssistantStudyDocument a = document(QStringLiteral("长文档.pdf"));
        program.serveCopy(a, pdfOf(125), "application/pdf");
        AppWindow *window = program.open({a});
        StudyDocumentRuntime *runtime = program.readyRuntime(window, a.key);
        QVERIFY(runtime);
        runtime->changeScope(2);
        runtime->setQuestionText(QStringLiteral("总结"));
        awaitTask(runtime->ask());
        const auto body = JsonValue::parse(program.peers.gateway.chatBodies().last());
        QVERIFY(body->value(u"message").toString().contains(QStringLiteral("提供页数：125")));
        // The conversation is copied out of the optional, so that the reference to its first
        // message stays valid.
        const AssistantConversation conversation =
            *program.appOf(window)->assistant()->conversationById(*runtime->boundConversationId());
        const AssistantStoredMessage &question = conversation.messages.first();
        QCOMPARE(question.studyContext->pages.size(), 120);
        QCOMPARE(question.studyContext->pages.last(), 120);
        // What is stored reads back: the question survives the next load.
        const AssistantConversation reread =
            AssistantConversation::fromJson(*JsonValue::parse(conversation.toJson().toUtf8()));
        QCOMPARE(reread.messages.size(), conversation.messages.size());
    }

    // A whole-file question over 3,000 pages reaches the gateway, carrying
    // what one question may and saying how much of the file that is; before,
    // the pages' labels alone outgrew the question's limit, and the student
    // was told that the question was too long, however often it was sent.
    void aWholeFileQuestionOnAVeryLongPdfIsSent()
    {
        Program program;
        const AssistantStudyDocument a = document(QStringLiteral("习题答案.pdf"));
        program.serveCopy(a, pdfOf(3000), "application/pdf");
        AppWindow *window = program.open({a});
        StudyDocumentRuntime *runtime = program.readyRuntime(window, a.key);
        QVERIFY(runtime);
        QCOMPARE(runtime->pageCount(), 3000);
        runtime->changeScope(2);
        runtime->setQuestionText(QStringLiteral("请按章节总结这份习题答案的解题思路"));
        awaitTask(runtime->ask());
        QCOMPARE(program.peers.gateway.chatBodies().size(), 1);
        const auto body = JsonValue::parse(program.peers.gateway.chatBodies().last());
        const QString prompt = body->value(u"message").toString();
        // The message as a whole, page labels and notice included, has to stay within the limit,
        // not just the pages' text.
        QVERIFY(prompt.size() <= assistant_gateway::kStudyChatMaxPromptLength);
        // The notice gives the full count, 3000, and then says that only some of these pages are
        // attached. The next check covers its other half: the remaining pages come without
        // content, and the answer should say which pages it rests on.
        QVERIFY(prompt.contains(QStringLiteral("提供页数：3000（本次附有其中 ")));
        QVERIFY(prompt.contains(QStringLiteral("页超出一次提问可携带的长度，未附内容；回答时请说明只依据了上面列出的页面。）")));
        QCOMPARE(body->value(u"attachments").size(), 8);
        QTRY_VERIFY(findItem(window, QStringLiteral("study-mode-question-field")));
        QTest::qWait(300);
        QVERIFY(!screenshot(window, QStringLiteral("study_window_long_pdf_question.png")).isEmpty());
    }

    // Checks two rules of StudyWorkspaceState without opening a window: drags are held within
    // bounds, and values reach the store only after 250 ms without a further drag. The stored 900
    // lies beyond the bound of 620 on purpose, to show that loading does not apply the bounds but
    // dragging does.
    void layoutValuesAreKeptAndSavedAfterAQuarterSecond()
    {
        InMemoryPreferenceStore store;
        QVERIFY(store.setDouble(StudyWorkspaceState::kAssistantWidthKey, 900));
        test::FakeClock clock;
        StudyWorkspaceTabController tabs({document(QStringLiteral("a.pdf"))});
        StudyWorkspaceState::Dependencies d;
        // The dependencies are passed as pointers to locals declared before `workspace`, so they
        // outlive it.
        d.tabs = &tabs;
        d.preferences = &store;
        d.clock = &clock;
        StudyWorkspaceState workspace(d);
        // Stored values are used as stored; a drag keeps the bounds.
        QCOMPARE(workspace.assistantWidth(), 900.0);
        QCOMPARE(workspace.thumbnailWidth(), 220.0);
        workspace.dragAssistantDivider(-1000);
        QCOMPARE(workspace.assistantWidth(), 620.0);
        workspace.dragThumbnailDivider(-500);
        workspace.dragOrganizationDivider(-30);
        // The visible width has already changed, but the store still holds 900: at 249 ms the
        // delay has not run out.
        clock.advance(std::chrono::milliseconds(249));
        QCOMPARE(store.getDouble(StudyWorkspaceState::kAssistantWidthKey), 900.0);
        // Another drag starts the delay afresh. At 249 + 249 = 498 ms nothing is stored yet,
        // although a delay counted from the first drag would have ended at 250; one more
        // millisecond completes the second delay, and the values are saved at 499.
        workspace.dragOrganizationDivider(-30);
        clock.advance(std::chrono::milliseconds(249));
        QCOMPARE(store.getDouble(StudyWorkspaceState::kAssistantWidthKey), 900.0);
        clock.advance(std::chrono::milliseconds(1));
        QCOMPARE(store.getDouble(StudyWorkspaceState::kAssistantWidthKey), 620.0);
        // One save writes all three values. The thumbnails started at 220, and 220 - 500 would be
        // negative, so the width is held at 150.
        QCOMPARE(store.getDouble(StudyWorkspaceState::kThumbnailWidthKey), 150.0);
        QCOMPARE(store.getDouble(StudyWorkspaceState::kOrganizationHeightKey), 256.0);
    }

    // Covers both ways out of the page selector: closing it changes nothing, while the done button
    // applies the choice and switches the scope. In between, it checks that a ninth page is
    // refused.
    void pageSelectorKeepsAtMostEightPages()
    {
        Program program;
        const AssistantStudyDocument a = document(QStringLiteral("习题.pdf"));
        program.serveCopy(a, pdfOf(12), "application/pdf");
        AppWindow *window = program.open({a});
        StudyDocumentRuntime *runtime = program.readyRuntime(window, a.key);
        QVERIFY(runtime);
        // Emits the item's clicked signal directly, so no mouse position is involved. The QVERIFY2
        // inside returns from the lambda only, though it still fails the test.
        const auto click = [window](const QString &name) {
            QQuickItem *item = findItem(window, name);
            QVERIFY2(item, qPrintable(name));
            QMetaObject::invokeMethod(item, "clicked");
        };
        // Dismissed: the scope stays.
        click(QStringLiteral("study-scope-1"));
        QTRY_VERIFY(findItem(window, QStringLiteral("study-page-selector-grid")));
        // findItem walks visual items only; the selector itself is looked up in the object tree,
        // while its grid is the visible part used to tell whether it is open.
        QObject *selector = window->quickWindow()->findChild<QObject *>(QStringLiteral("study-page-selector"));
        QVERIFY(selector);
        QMetaObject::invokeMethod(selector, "close");
        QTRY_VERIFY(!findItem(window, QStringLiteral("study-page-selector-grid")));
        QCOMPARE(runtime->scope(), StudyQuestionScope::currentPage);
        QVERIFY(runtime->selectedPages().isEmpty());

        click(QStringLiteral("study-scope-1"));
        QTRY_VERIFY(findItem(window, QStringLiteral("study-page-choice-2")));
        // Page 1 is already chosen when the selector opens, so clicks on 2 to 8 fill the eight
        // places and the click on 9 has no effect. That is why the result below is 1 to 8.
        for (int page = 2; page <= 9; ++page)
            click(QStringLiteral("study-page-choice-%1").arg(page));
        // Eight chosen: the ninth could not be added, the others are disabled.
        QTRY_COMPARE(findItem(window, QStringLiteral("study-page-selector-title"))->property("text").toString(),
                     QStringLiteral("选择页面  8 / 8"));
        QVERIFY(!findItem(window, QStringLiteral("study-page-choice-10"))->isEnabled());
        // Chosen pages stay enabled at the limit, while page 10, not chosen, is disabled.
        QVERIFY(findItem(window, QStringLiteral("study-page-choice-3"))->isEnabled());
        QVERIFY(!screenshot(window, QStringLiteral("study_window_page_selector.png")).isEmpty());
        click(QStringLiteral("study-page-selector-done"));
        QCOMPARE(runtime->selectedPages(), (QList<int>{1, 2, 3, 4, 5, 6, 7, 8}));
        QCOMPARE(runtime->scope(), StudyQuestionScope::selectedPages);
    }

    void organisationAndItsInstructions()
    {
        Program program;
        const AssistantStudyDocument a = document(QStringLiteral("讲义.pdf"));
        program.serveCopy(a, pdfOf(4), "application/pdf");
        AppWindow *window = program.open({a});
        StudyDocumentRuntime *runtime = program.readyRuntime(window, a.key);
        StudyWorkspaceState *workspace = program.appOf(window)->workspaceObject();
        // Instructions of nothing but spaces fall back to the default, so the prompt is never left
        // blank; other text is stored with its outer spaces removed.
        workspace->saveOrganizationPrompt(QStringLiteral("  "));
        QCOMPARE(workspace->organizationPrompt(), StudyWorkspaceState::kDefaultOrganizationPrompt);
        workspace->saveOrganizationPrompt(QStringLiteral(" 用表格 "));
        QCOMPARE(program.store->getString(StudyWorkspaceState::kOrganizationPromptKey), QStringLiteral("用表格"));
        awaitTask(runtime->organize());
        const auto body = JsonValue::parse(program.peers.gateway.chatBodies().last());
        // The saved instructions travel in the message under a heading of their own, which shows
        // that organize() reads the current value.
        QVERIFY(body->value(u"message").toString().contains(QStringLiteral("用户附加要求：用表格")));
        QVERIFY(runtime->organizationText().startsWith(QStringLiteral("回答：")));

        // Asking again asks for confirmation first; cancelling keeps the text.
        QQuickItem *run = findItem(window, QStringLiteral("study-organization-run"));
        QVERIFY(run);
        // With a result already there, the button's label changes to organising the page again;
        // pressing it then opens the confirmation and does not start at once.
        QVERIFY(run->property("text").toString().contains(QStringLiteral("重新整理本页")));
        QMetaObject::invokeMethod(run, "clicked");
        QTRY_VERIFY(findItem(window, QStringLiteral("study-organization-confirm-button")));
        QVERIFY(!screenshot(window, QStringLiteral("study_window_organisation_confirm.png")).isEmpty());
    }

    // Switched off in the main window, then a course document opened to
    // study: the window turns the assistant on again, as opening the
    // assistant page does, and the document is prepared.
    void aStudyWindowTurnsASwitchedOffAssistantOn()
    {
        Program program;
        // The switch has to be off before the window opens, since it is the start of the window
        // that turns it on again.
        program.setConsent(false);
        const AssistantStudyDocument a = document(QStringLiteral("a.pdf"));
        program.peers.web.on(a.sourceUrl, test::FakeWeb::reply(200, {}, pdfOf(2)));
        AppWindow *window = program.open({a});
        StudyWindowApp *app = program.appOf(window);
        awaitTask(app->initialization());
        QVERIFY(app->assistant()->assistantEnabled());
        // Both sides are checked: the assistant in this window, and the stored consent that other
        // windows read.
        QCOMPARE(program.consent(), std::optional<bool>(true));
        StudyDocumentRuntime *runtime = app->workspaceObject()->runtimeFor(a.key);
        runtime->prepare();
        awaitTask(runtime->preparationDone());
        QCOMPARE(runtime->preparationFailure(), QString());
        QCOMPARE(runtime->preparation(), QStringLiteral("ready"));
        // Being ready is not enough here: the gateway must also hold the document under its key.
        QVERIFY(program.peers.gateway.studyDocuments().contains(a.key));
        QTRY_VERIFY(!findItem(window, QStringLiteral("study-preparation-retry")));
    }

    // A course-site presentation saved with a password opens as far as a
    // study window can: the slide view says that a password locks it, as it
    // says of such a PDF, and offers no retry that could never help.
    void aPasswordProtectedPresentationSaysSo()
    {
        Program program;
        const AssistantStudyDocument a = document(QStringLiteral("第五讲.pptx"));
        program.peers.web.on(a.sourceUrl, test::FakeWeb::reply(200,
                                                               {{"Content-Type",
                                                                 "application/vnd.openxmlformats-officedocument."
                                                                 "presentationml.presentation"}},
                                                               test::makePasswordProtectedPptx()));
        AppWindow *window = program.open({a});
        StudyWindowApp *app = program.appOf(window);
        awaitTask(app->initialization());
        StudyDocumentRuntime *runtime = app->workspaceObject()->runtimeFor(a.key);
        runtime->prepare();
        awaitTask(runtime->preparationDone());
        // Preparation ends as ready although the slides can't be read; the failure belongs to the
        // slide view. This keeps the preparation's retry button away.
        QCOMPARE(runtime->preparation(), QStringLiteral("ready"));
        QTRY_VERIFY(findItem(window, QStringLiteral("study-pptx-failure")));
        QTRY_COMPARE(findItem(window, QStringLiteral("study-pptx-failure"))->property("text").toString(),
                     QStringLiteral("PPTX 无法读取：文件受密码保护"));
        QVERIFY(!findItem(window, QStringLiteral("study-preparation-retry")) ||
                !findItem(window, QStringLiteral("study-preparation-retry"))->isVisible());
        // A file that can't be read is not handed to the gateway.
        QVERIFY(!program.peers.gateway.studyDocuments().contains(a.key));
        QTest::qWait(200);
        QVERIFY(!screenshot(window, QStringLiteral("study_window_pptx_password.png")).isEmpty());
    }

    // Switched off in the main window while a study window is open: the
    // window follows the switch. A document opened there and a question
    // asked there send nothing and offer the way back on; "启用Pirra" turns
    // Pirra on (for every window), and the question goes out again. A
    // failed answer offers the button its text names, and the button sends
    // the question again.
    void anOpenWindowFollowsASwitchOffAndSendsAgain()
    {
        Program program;
        const AssistantStudyDocument a = document(QStringLiteral("a.pdf"));
        const AssistantStudyDocument b = document(QStringLiteral("b.pdf"));
        program.serveCopy(a, pdfOf(2), "application/pdf");
        program.serveCopy(b, pdfOf(2), "application/pdf");
        AppWindow *window = program.open({a});
        StudyDocumentRuntime *runtime = program.readyRuntime(window, a.key);
        QVERIFY(runtime);
        AiAssistantController *assistant = program.appOf(window)->assistant();
        // Types into the real field and presses the real send button, so the path through QML is
        // tested, not just runtime->ask(). It needs the field to be visible.
        const auto ask = [window](const QString &question) {
            QQuickItem *field = findItem(window, QStringLiteral("study-mode-question-field"));
            QVERIFY(field);
            field->setProperty("text", question);
            QMetaObject::invokeMethod(findItem(window, QStringLiteral("study-mode-question-send")), "clicked");
        };
        // With no rows this gives an empty map, whose "error" value reads as false, so the checks
        // below work before the first answer as well.
        const auto lastAnswer = [runtime] {
            const QVariantList rows = runtime->questionMessages();
            return rows.isEmpty() ? QVariantMap() : rows.last().toMap();
        };
        // A question passes through two phases, preparing and sending, and both must be over
        // before its result is read.
        const auto settled = [runtime] { return !runtime->preparingQuestion() && !runtime->conversationSending(); };
        // Counts requests by the gateway's host, so downloads from the course site don't disturb
        // the comparison.
        const auto gatewayRequests = [&program] {
            qsizetype count = 0;
            for (const test::RecordedRequest &request : program.peers.web.requests())
                count += request.url.host() == QUrl(program.peers.gateway.origin()).host();
            return count;
        };

        // The stored switch goes off, as 停用Pirra in the main window does.
        program.setConsent(false);
        QTRY_VERIFY(!assistant->assistantEnabled());
        QTRY_VERIFY(findItem(window, QStringLiteral("study-enable-assistant-button")));
        // The count is taken after the window has followed the switch, so that requests from
        // before don't blur the result.
        const qsizetype before = gatewayRequests();
        ask(QStringLiteral("这一页讲了什么？"));
        QTRY_VERIFY(settled());
        QCOMPARE(runtime->questionStatus(), QStringLiteral("请先阅读说明并启用Pirra。"));
        QVERIFY(runtime->questionMessages().isEmpty());
        // Hands b to the open window the way another window would, as a method call with the
        // document's fields, so b is added while the assistant is off.
        awaitTask(program.windows.invokeMethod(window->windowId(), study_window_methods::acceptDocument,
                                               QVariantMap{{QStringLiteral("key"), b.key},
                                                           {QStringLiteral("title"), b.title},
                                                           {QStringLiteral("source_url"), b.sourceUrl}}));
        StudyDocumentRuntime *second = program.appOf(window)->workspaceObject()->runtimeFor(b.key);
        QVERIFY(second);
        second->prepare();
        awaitTask(second->preparationDone());
        QCOMPARE(second->preparationFailure(), QStringLiteral("请先阅读说明并启用Pirra。"));
        QTest::qWait(200);
        QCOMPARE(gatewayRequests(), before);
        // Neither asking nor preparing turns the assistant on by itself; only the button does.
        QCOMPARE(program.consent(), std::optional<bool>(false));
        QVERIFY(!screenshot(window, QStringLiteral("study_window_switched_off.png")).isEmpty());

        QQuickItem *enable = findItem(window, QStringLiteral("study-enable-assistant-button"));
        QVERIFY(enable);
        QMetaObject::invokeMethod(enable, "clicked");
        QTRY_VERIFY(assistant->assistantEnabled() && !assistant->assistantLoading());
        QCOMPARE(program.consent(), std::optional<bool>(true));
        QTRY_VERIFY(!findItem(window, QStringLiteral("study-enable-assistant-button")));
        // The old notice must go away once its reason has gone.
        QTRY_COMPARE(runtime->questionStatus(), QString());
        // No second prepare() is called: turning the assistant on makes the document that was
        // refused prepare itself.
        QTRY_COMPARE(second->preparation(), QStringLiteral("ready"));
        // The questions below are checked on a's runtime, so a's tab must be the one shown before
        // ask() looks for the field.
        program.appOf(window)->workspaceObject()->tabs()->activate(a.key);
        QTRY_VERIFY(findItem(window, QStringLiteral("study-document-") + a.key));
        const qsizetype chats = program.peers.gateway.chatBodies().size();
        ask(QStringLiteral("这一页讲了什么？"));
        QTRY_COMPARE(program.peers.gateway.chatBodies().size(), chats + 1);
        QTRY_VERIFY(settled());
        QCOMPARE(lastAnswer().value(QStringLiteral("error")).toBool(), false);

        using Step = test::FakeGateway::ChatStep;
        // One step is scripted, so only the next chat request fails with 400; the retry after it
        // gets a normal answer.
        program.peers.gateway.scriptChat(
            {Step{Step::Kind::Status, 400,
                  test::FakeGateway::typedError(QStringLiteral("provider_failed"), QStringLiteral("provider"),
                                                QStringLiteral("new_request"))}});
        ask(QStringLiteral("再讲一遍"));
        QTRY_VERIFY(settled() && lastAnswer().value(QStringLiteral("error")).toBool());
        QQuickItem *retry = nullptr;
        // The assignment sits inside the condition so that each poll looks the item up again and
        // `retry` ends up pointing at the button that was found.
        QTRY_VERIFY((retry = findItem(window, QStringLiteral("study-question-retry-button"))) && retry->isVisible());
        QVERIFY(!screenshot(window, QStringLiteral("study_window_question_retry.png")).isEmpty());
        const qsizetype sent = program.peers.gateway.chatBodies().size();
        QMetaObject::invokeMethod(retry, "clicked");
        QTRY_COMPARE(program.peers.gateway.chatBodies().size(), sent + 1);
        QTRY_VERIFY(settled() && !lastAnswer().value(QStringLiteral("error")).toBool());
        // The answer sent again stays the answer to the same question.
        const QVariantList rows = runtime->questionMessages();
        // Two questions and two answers: the new answer took the place of the failed one and was
        // not added below it. Index 2 is therefore the second question, with its text unchanged.
        QCOMPARE(rows.size(), 4);
        QCOMPARE(rows.at(2).toMap().value(QStringLiteral("content")).toString(), QStringLiteral("再讲一遍"));
        QTRY_VERIFY(!findItem(window, QStringLiteral("study-question-retry-button"))
                    || !findItem(window, QStringLiteral("study-question-retry-button"))->isVisible());

        // A policy without advice of its own: the answer says to press the
        // button below it, and the button is there.
        program.peers.gateway.scriptChat(
            {Step{Step::Kind::Status, 503,
                  test::FakeGateway::typedError(QStringLiteral("service_unavailable"), QStringLiteral("provider"),
                                                QStringLiteral("retry"))}});
        ask(QStringLiteral("第三次"));
        QTRY_VERIFY(settled() && lastAnswer().value(QStringLiteral("error")).toBool());
        // The text tells the student to press the button below, so the text and the button have to
        // appear together.
        QVERIFY(lastAnswer().value(QStringLiteral("content")).toString().contains(QStringLiteral("可以点击下方按钮再次尝试")));
        QTRY_VERIFY((retry = findItem(window, QStringLiteral("study-question-retry-button"))) && retry->isVisible());
        const qsizetype third = program.peers.gateway.chatBodies().size();
        QMetaObject::invokeMethod(retry, "clicked");
        QTRY_COMPARE(program.peers.gateway.chatBodies().size(), third + 1);
        QTRY_VERIFY(settled() && !lastAnswer().value(QStringLiteral("error")).toBool());
    }

    // Two study windows, each with an assistant of its own over the
    // program's one preference store, while the gateway refuses history
    // writes: what is asked in one window stays stored when the other saves.
    // Tab and Shift+Tab leave the question field and type nothing into it;
    // the field shows the focus ring while it has the keyboard.
    void tabLeavesTheQuestionField()
    {
        Program program;
        const AssistantStudyDocument a = document(QStringLiteral("a.pdf"));
        program.serveCopy(a, pdfOf(2), "application/pdf");
        AppWindow *window = program.open({a});
        QVERIFY(program.readyRuntime(window, a.key));
        QQuickItem *field = findItem(window, QStringLiteral("study-mode-question-field"));
        QVERIFY(field);
        QQuickWindow *frame = field->window();
        // Each round takes the focus back first, because the key of the round before moved it
        // away.
        for (const Qt::Key key : {Qt::Key_Tab, Qt::Key_Backtab}) {
            field->forceActiveFocus(Qt::TabFocusReason);
            QTRY_VERIFY(field->hasActiveFocus());
            // The ring is looked up from the field's parent, as it does not have to be a child of
            // the field itself.
            QQuickItem *ring = field->parentItem()->findChild<QQuickItem *>(QStringLiteral("zuviFocusRing"));
            QVERIFY(ring && ring->isVisible());
            QTest::keyClick(frame, key);
            QVERIFY2(!field->hasActiveFocus(), key == Qt::Key_Tab ? "Tab" : "Shift+Tab");
        }
        // Checked once after both keys, as a tab character typed by either would still be in the
        // text.
        QVERIFY(!field->property("text").toString().contains(QLatin1Char('\t')));
    }

    // Two windows save their conversations into one local store. If a save wrote only what its own
    // assistant knows, the other window's question would vanish, so the test makes the first
    // window save again at the end and then looks for both documents.
    void questionsOfTwoWindowsStayStored()
    {
        Program program;
        const AssistantStudyDocument first = document(QStringLiteral("第一章.pdf"));
        const AssistantStudyDocument second = document(QStringLiteral("第二章.pdf"));
        program.serveCopy(first, pdfOf(2), "application/pdf");
        program.serveCopy(second, pdfOf(2), "application/pdf");
        // Far more failures than the test can use up, so the gateway's history stays out of it and
        // the local store is the only place where the conversations can survive.
        program.peers.gateway.history().failures = 1'000'000;
        // Reads through a new history store each time, so it sees what was really saved and not
        // what a window holds in memory. The owner is trimmed and lowercased to match the key used
        // for saving.
        const auto storedDocuments = [&program] {
            QStringList keys;
            const QString owner = ShellSessionPeers::kUser.trimmed().toLower();
            for (const AssistantConversation &c :
                 awaitTask(SharedPreferencesAssistantHistoryStore(*program.store).load(owner))) {
                if (c.studyDocument)
                    keys.append(c.studyDocument->key);
            }
            // Sorting makes the comparison independent of the order in which conversations are
            // stored. Keys are not merged, so a conversation stored twice would also fail it.
            keys.sort();
            return keys;
        };
        QList<StudyDocumentRuntime *> runtimes;
        for (const AssistantStudyDocument &doc : {first, second}) {
            AppWindow *window = program.open({doc});
            StudyDocumentRuntime *runtime = program.readyRuntime(window, doc.key);
            QVERIFY(runtime);
            runtimes.append(runtime);
            runtime->setQuestionText(QStringLiteral("这一页的重点是什么？"));
            awaitTask(runtime->ask());
            QCOMPARE(runtime->questionMessages().size(), 2);
        }
        // The first window saves again after the second.
        runtimes.first()->setQuestionText(QStringLiteral("再举一个例子"));
        awaitTask(runtimes.first()->ask());
        QStringList both{first.key, second.key};
        both.sort();
        QTRY_COMPARE(storedDocuments(), both);
        // Still empty, which confirms that the gateway took no history and that the result above
        // comes from the local store.
        QVERIFY(program.peers.gateway.history().items == "[]");
    }

    // In both themes every text of the window reads against what is behind
    // it: the composer's hint, the question scopes, the retry of a failed
    // document, the headers and the answers.
    void everyTextReadsInBothThemes_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void everyTextReadsInBothThemes()
    {
        QFETCH(bool, dark);
        Program program;
        // The theme is stored before the window opens, so that the window starts in it.
        program.store->setString(QStringLiteral("app.appearance.theme_mode"), dark ? QStringLiteral("dark") : QStringLiteral("light"));
        const AssistantStudyDocument good = document(QStringLiteral("第三章 导数.pdf"));
        const AssistantStudyDocument broken = document(QStringLiteral("缺失的讲义.pdf"));
        program.serveCopy(good, pdfOf(3), "application/pdf");
        // The 404 makes the second document's preparation fail, which brings up the retry view
        // that is measured in the second half.
        program.peers.web.on(broken.sourceUrl, test::FakeWeb::reply(404));
        AppWindow *window = program.open({good, broken}, QRect(0, 0, 1100, 760));
        StudyDocumentRuntime *runtime = program.readyRuntime(window, good.key);
        QVERIFY(runtime);
        QTRY_VERIFY(findItem(window, QStringLiteral("study-mode-question-field")));
        QTest::qWait(300);
        const QString suffix = dark ? QStringLiteral("_dark.png") : QStringLiteral("_light.png");
        QVERIFY(!screenshot(window, QStringLiteral("study_window_contrast") + suffix).isEmpty());
        QStringList low = lowContrastTexts(window->quickWindow());
        // On failure the message lists the texts that were too faint, so the cause can be read
        // from the test's output.
        QVERIFY2(low.isEmpty(), qPrintable(low.join(QStringLiteral("; "))));

        StudyDocumentRuntime *failing = program.appOf(window)->workspaceObject()->runtimeFor(broken.key);
        QVERIFY(failing);
        // Only what is shown can be measured, so the failed document's tab has to be active before
        // its contrast is checked.
        program.appOf(window)->workspaceObject()->tabs()->activate(broken.key);
        failing->prepare();
        awaitTask(failing->preparationDone());
        QTRY_VERIFY(findItem(window, QStringLiteral("study-preparation-retry")));
        QTest::qWait(300);
        QVERIFY(!screenshot(window, QStringLiteral("study_window_contrast_failed") + suffix).isEmpty());
        low = lowContrastTexts(window->quickWindow());
        QVERIFY2(low.isEmpty(), qPrintable(low.join(QStringLiteral("; "))));
    }

    void windowsSideBySideWithAnsweredQuestions_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    // Opens a PDF and a presentation in windows next to each other, asks one question in each, and
    // saves pictures of both in each theme. The checks cover the answers and the saving of the
    // pictures; how the pictures look is not compared.
    void windowsSideBySideWithAnsweredQuestions()
    {
        QFETCH(bool, dark);
        Program program;
        program.store->setString(QStringLiteral("app.appearance.theme_mode"), dark ? QStringLiteral("dark") : QStringLiteral("light"));
        const AssistantStudyDocument pdf = document(QStringLiteral("第三章 导数.pdf"));
        const AssistantStudyDocument pptx = document(QStringLiteral("第四讲 积分.pptx"));
        program.serveCopy(pdf, pdfOf(6), "application/pdf");
        program.serveCopy(pptx, test::makeTestPptx({QStringLiteral("定积分的定义"), QStringLiteral("换元法")}), kPptxType.toUtf8());
        // One after another: each window's assistant enrols on its own.
        AppWindow *left = nullptr;
        AppWindow *right = nullptr;
        // Each entry pairs the variable to fill with its document and frame. The variables are
        // passed by address, so both windows are still at hand after the loop for the screenshots.
        // The right frame starts at 1000, clear of the left one, which ends at 980.
        for (auto [slot, doc, frame] : {std::tuple{&left, pdf, QRect(0, 0, 980, 700)},
                                        std::tuple{&right, pptx, QRect(1000, 0, 980, 700)}}) {
            AppWindow *window = program.open({doc}, frame);
            *slot = window;
            StudyDocumentRuntime *runtime = program.readyRuntime(window, doc.key);
            QVERIFY(runtime);
            runtime->setQuestionText(QStringLiteral("这一页的重点是什么？"));
            awaitTask(runtime->ask());
            // One question and one answer; waiting for ask() first means the next window opens
            // only after this exchange is complete.
            QCOMPARE(runtime->questionMessages().size(), 2);
        }
        // The answers' Markdown lays out over a few frames.
        QTest::qWait(500);
        const QString suffix = dark ? QStringLiteral("_dark.png") : QStringLiteral("_light.png");
        QVERIFY(!screenshot(left, QStringLiteral("study_window_pdf") + suffix).isEmpty());
        QVERIFY(!screenshot(right, QStringLiteral("study_window_pptx") + suffix).isEmpty());
    }
};

QTEST_MAIN(TestStudyWorkspace)
#include "tst_study_workspace.moc"
