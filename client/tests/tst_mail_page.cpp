/*
 * Drives the mail page state through its public calls and checks what it shows, what it asks of
 * the mail service and what it asks of its host. Fixture wires a page to a fake service, a fake
 * clock and a recording host, then starts it. Tests hold, fail or release service answers and move
 * the clock by hand, so that late answers, delays and typing pauses happen in a chosen order.
 * Detached work advances only when events are processed, which is why settle() or an awaited task
 * comes before most checks. Each test builds its own Fixture, so nothing is carried from one to
 * the next.
 */
#include "mail/pages/mail_page.h"
#include "platform/app_lifecycle.h"
#include "assistant/services/assistant_action_runtime.h"
#include "mail/state/mail_assistant_intent_controller.h"
#include "support/async_test.h"
#include "support/fake_clock.h"
#include "support/fake_mail_service.h"

#include <QSet>
#include <QTest>

using namespace velmira;
using namespace velmira::test;
using namespace std::chrono_literals;

namespace {

// Stands in for the user interface around the page: it records requests and lets the test decide
// when a confirmation or a compose screen ends.
class FakeHost final : public MailPageHost {
public:
    QStringList toasts;
    QList<MailConfirmation> questions;
    // Answers given in order; when empty, confirmations wait for answer().
    QList<bool> answers;
    QList<MailComposeRequest> composes;
    QList<MailDetailRequest> details;
    // Callbacks wait here until runFrames() is called, so the test decides when a frame has
    // passed.
    QList<std::function<void()>> frames;
    // Holds copies of the outcomes that confirm() is awaiting. Setting a value on a copy resumes
    // the waiting coroutine, so the copies must share one state.
    QList<AsyncOutcome<bool>> pendingAnswers;
    // One outcome serves every compose screen of this host, and it is awaited only while
    // holdCompose is true.
    AsyncOutcome<void> composeClosed;
    bool holdCompose = false;

    void toast(const QString &text) override { toasts << text; }
    QCoro::Task<bool> confirm(MailConfirmation question) override
    {
        // The question is recorded before any wait, so a test can read its text while the answer
        // is still open.
        questions << question;
        if (!answers.isEmpty())
            co_return answers.takeFirst();
        AsyncOutcome<bool> pending;
        pendingAnswers << pending;
        co_return co_await pending;
    }
    // Answers the oldest open question first. One must be waiting, since takeFirst() requires a
    // list that is not empty.
    void answer(bool value)
    {
        AsyncOutcome<bool> pending = pendingAnswers.takeFirst();
        pending.setValue(value);
    }
    QCoro::Task<> openCompose(MailComposeRequest request) override
    {
        // Recorded before the wait, so the request can be inspected while the compose screen
        // counts as open.
        composes << request;
        if (holdCompose)
            co_await composeClosed;
    }
    QCoro::Task<> openDetail(MailDetailRequest request) override
    {
        details << request;
        co_return;
    }
    void afterFrame(std::function<void()> callback) override { frames << std::move(callback); }
    void runFrames()
    {
        // The list is emptied before the callbacks run, so one that calls afterFrame() again is
        // queued for the next run and does not change the list being walked.
        const QList<std::function<void()>> due = std::exchange(frames, {});
        for (const auto &frame : due)
            frame();
    }
};

MailAccessCredentials alice()
{
    return MailAccessCredentials::fromUserId(QStringLiteral("alice"), QStringLiteral("pw"));
}

// Keeps order and duplicates, so a comparison notices a reordered row and a set built from the
// result reveals a repeated one.
QList<qint64> uidsOf(const QList<MailMessageSummary> &rows)
{
    QList<qint64> uids;
    for (const MailMessageSummary &row : rows)
        uids << row.uid;
    return uids;
}

// Lets detached work run to its next wait.
void settle()
{
    // Handling one event can post another, so a single pass may stop too early. The fake clock is
    // not moved here; waits on it stay pending until a test advances it.
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

// Owns all that a page depends on. The callbacks given to the page capture this object's address,
// so a Fixture must stay where it was built while its page exists. Mail, credentials or failures
// that the first load should meet have to be set before create().
struct Fixture {
    std::shared_ptr<FakeMailService> mail = std::make_shared<FakeMailService>();
    FakeClock clock;
    FakeHost host;
    MailAssistantIntentController intents;
    // Read when the page asks for it, not when the page is built, so resetting it before the start
    // simulates a user who is not signed in.
    std::optional<MailAccessCredentials> credentials = alice();
    int credentialLoads = 0;
    AppLifecycle lifecycle;
    bool radarAvailable = false;
    int radarScans = 0;
    int backgroundRadarScans = 0;
    // Declared last and therefore destroyed first, while the clock, host, intents and lifecycle
    // that the page refers to still exist.
    std::unique_ptr<MailPageState> page;

    // With start false the page is built but loads nothing, which leaves the first load to the
    // test.
    void create(bool start = true)
    {
        MailPageState::Dependencies deps;
        deps.credentials = [this]() -> QCoro::Task<std::optional<MailAccessCredentials>> {
            // Counts calls, so a test can tell a kept copy of the credentials from a second load.
            ++credentialLoads;
            co_return credentials;
        };
        deps.radarReady = [this]() -> QCoro::Task<bool> { co_return radarAvailable; };
        deps.scanRadar = [this] { ++radarScans; };
        deps.scanRadarInBackground = [this](std::optional<MailInboxMark>) -> QCoro::Task<> {
            ++backgroundRadarScans;
            co_return;
        };
        deps.lifecycle = &lifecycle;
        // Each call returns the same fake, so its folders, recorded calls and planned failures
        // remain in the test's hands even if the page asks for a service again.
        deps.serviceFactory = [this] { return std::static_pointer_cast<MailService>(mail); };
        deps.clock = &clock;
        deps.intents = &intents;
        // The tests build their intents with this same function, so an identity matches unless a
        // test alters it.
        deps.mailIdentity = &AssistantActionRuntime::mailIdentity;
        // A fixed time keeps results from depending on the day the tests run.
        deps.now = [] { return QDateTime(QDate(2026, 3, 10), QTime(12, 0)); };
        page = std::make_unique<MailPageState>(std::move(deps), host);
        if (start) {
            page->start();
            settle();
        }
    }
};

} // namespace

class MailPageTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void refreshKeepsRowsAndDropsLateAnswers()
    {
        Fixture f;
        f.mail->fill(MailFolder::inbox, 30);
        f.mail->fill(MailFolder::sent, 4);
        f.create();
        QVERIFY(f.page->snapshot());
        // The folder holds 30 mails, but one page has 25 rows.
        QCOMPARE(f.page->visibleMessages().size(), 25);

        // Holding starts after the first load has finished, so there are already rows on screen to
        // keep.
        f.mail->holdOperations << QStringLiteral("fetchFolder");
        f.page->refresh();
        settle();
        // A reload of the same folder keeps the rows on screen.
        QVERIFY(f.page->loading());
        QCOMPARE(f.page->visibleMessages().size(), 25);

        f.page->selectFolder(int(MailFolder::sent));
        settle();
        QVERIFY(!f.page->snapshot()); // another folder: the loading panel
        f.page->selectFolder(int(MailFolder::inbox));
        settle();
        // Three requests are open: the inbox refresh, the sent folder, and the inbox again after
        // switching back.
        QCOMPARE(f.mail->heldCount(), 3);
        // This answer is for the folder now selected and is still dropped. Matching the folder
        // alone would not be enough; the answer must belong to the newest request.
        f.mail->releaseOldest(); // the first inbox refresh: stale
        f.mail->releaseOldest(); // the sent folder: stale
        settle();
        QVERIFY(f.page->loading());
        QVERIFY(!f.page->snapshot());
        f.mail->releaseOldest();
        settle();
        QVERIFY(!f.page->loading());
        QCOMPARE(f.page->snapshot()->folder, MailFolder::inbox);
        // Rows come newest first, so the last of the 30 filled mails leads the list.
        QCOMPARE(f.page->visibleMessages().first().subject, QStringLiteral("邮件 30"));

        // A failed refresh keeps the rows and shows the failure above them.
        f.mail->holdOperations.clear();
        // The exception is built without the retry flag. Only one failure is planned, so a
        // repeated request would have succeeded; seeing the error shows that none was made.
        f.mail->failNext(QStringLiteral("fetchFolder"), MailServiceException(QStringLiteral("邮箱服务返回错误：busy")));
        awaitTask(f.page->refreshFolder());
        QCOMPARE(f.page->errorMessageText(), QStringLiteral("邮箱服务返回错误：busy"));
        QCOMPARE(f.page->visibleMessages().size(), 25);
    }

    void retryableReadIsRepeatedOnceAfterClosing()
    {
        Fixture f;
        f.mail->fill(MailFolder::inbox, 3);
        // The second argument, true, marks the failure as worth a retry. It applies to one call,
        // so the repeated request succeeds and brings the 3 rows.
        f.mail->failNext(QStringLiteral("fetchFolder"),
                         MailServiceException(QStringLiteral("邮箱服务器连接失败，请检查网络后重试。"), true));
        // Not started, because the load at start would otherwise use up the planned failure.
        f.create(false);
        // The retry waits on the fake clock, so the clock has to move while the task is awaited; a
        // plain await would never see the 350 ms pass.
        awaitTaskAdvancing(f.clock, f.page->refreshFolder());
        // The connection is closed once between the two attempts, so the retry does not reuse the
        // one that failed.
        QCOMPARE(f.mail->closeCount, 1);
        QCOMPARE(f.clock.requestedDelays(), QList<std::chrono::milliseconds>{350ms});
        QCOMPARE(f.page->visibleMessages().size(), 3);

        // Without credentials nothing is asked of the server.
        Fixture g;
        // Must happen before create(), which starts the page and asks for the credentials.
        g.credentials.reset();
        g.create();
        QCOMPARE(g.page->errorMessageText(), QStringLiteral("请先登录后再读取邮箱。"));
        QVERIFY(g.mail->calls.isEmpty());
    }

    void pagesOf25And25And10ThenNoFooter()
    {
        Fixture f;
        f.mail->fill(MailFolder::inbox, 60);
        f.create();
        QVERIFY(f.page->hasMore());
        f.page->onScroll(100, 500); // far from the end: nothing
        settle();
        QCOMPARE(f.page->visibleMessages().size(), 25);
        // At 301 of 500 there are 199 left to scroll, near enough to load page 2; at 100 there
        // were 400 left and nothing happened.
        f.page->onScroll(301, 500);
        settle();
        QCOMPARE(f.page->visibleMessages().size(), 50);
        awaitTask(f.page->loadMore());
        QCOMPARE(f.page->visibleMessages().size(), 60);
        // All 60 of 60 mails are loaded (25 + 25 + 10), so no further page is offered.
        QVERIFY(!f.page->hasMore());
        QCOMPARE(f.mail->calls.filter(QStringLiteral("fetchFolder")),
                 (QStringList{"fetchFolder INBOX page=1 size=25", "fetchFolder INBOX page=2 size=25",
                              "fetchFolder INBOX page=3 size=25"}));
        const QList<qint64> uids = uidsOf(f.page->visibleMessages());
        // A set drops duplicates, so 60 entries mean that no UID was shown twice.
        QCOMPARE(QSet<qint64>(uids.begin(), uids.end()).size(), 60);
        QCOMPARE(f.page->snapshot()->total, 60);
    }

    void newMailBetweenPagesRepeatsNoRow()
    {
        Fixture f;
        f.mail->fill(MailFolder::inbox, 40);
        f.create();
        // Three new mails push the old ones down. Page 2 now covers places 26 to 43, 18 rows, of
        // which the first 3 are already on screen, so 15 are added to the 25.
        f.mail->fill(MailFolder::inbox, 3, QStringLiteral("新邮件"));
        awaitTask(f.page->loadMore());
        const QList<qint64> uids = uidsOf(f.page->visibleMessages());
        QCOMPARE(QSet<qint64>(uids.begin(), uids.end()).size(), uids.size());
        QCOMPARE(uids.size(), 40); // page 2 holds 3 rows shown already
    }

    void changedMailboxStopsPagingAndKeepsRows()
    {
        Fixture f;
        f.mail->fill(MailFolder::inbox, 30);
        f.create();
        // UIDs are valid only within one mailbox generation. With a new UIDVALIDITY, the rows of
        // page 2 could not be matched with those shown, so they are not merged and a refresh is
        // asked for.
        f.mail->folder(MailFolder::inbox).uidValidity = 999;
        awaitTask(f.page->loadMore());
        QCOMPARE(f.page->errorMessageText(), QStringLiteral("收件箱已更新，请刷新后重试。"));
        QCOMPARE(f.page->visibleMessages().size(), 25);
    }

    void unreadFilterWorksOnLoadedRows()
    {
        Fixture f;
        MailMessageDetail seen;
        seen.subject = QStringLiteral("已读");
        // The last argument stores the mail as seen, which leaves the inbox without unread mail.
        f.mail->add(MailFolder::inbox, seen, true);
        f.create();
        // The filter leaves no row visible although the folder is not empty, so the subtitle
        // speaks of unread mail.
        f.page->toggleUnreadOnly();
        QVERIFY(f.page->visibleMessages().isEmpty());
        QCOMPARE(f.page->emptySubtitle(), QStringLiteral("当前没有未读邮件。"));
    }

    void searchRunsOncePerBurstOfTyping()
    {
        Fixture f;
        f.mail->fill(MailFolder::inbox, 12);
        f.create();
        f.page->onSearchChanged(QStringLiteral("邮"));
        // Shorter than the 500 ms pause that a search waits for, so the next keystroke restarts
        // the wait.
        f.clock.advance(200ms);
        f.page->onSearchChanged(QStringLiteral("邮件"));
        f.clock.advance(200ms);
        f.page->onSearchChanged(QStringLiteral("邮件 1"));
        // 899 ms have passed since the first keystroke but only 499 ms since the last, and the
        // last one counts. One more millisecond starts the search.
        f.clock.advance(499ms);
        settle();
        QVERIFY(f.mail->calls.filter(QStringLiteral("searchFolder")).isEmpty());
        f.clock.advance(1ms);
        settle();
        // A single request carries the final text; the two earlier texts were never sent.
        QCOMPARE(f.mail->calls.filter(QStringLiteral("searchFolder")),
                 QStringList{QStringLiteral("searchFolder INBOX 邮件 1 scope=0")});
        QCOMPARE(f.page->visibleMessages().size(), 4); // 1, 10, 11, 12

        // Clearing brings the folder's rows back at once; blanks start nothing.
        f.page->onSearchChanged(QString());
        // No events are processed before this check, so the rows must come from the folder
        // snapshot still held and not from a new request.
        QCOMPARE(f.page->visibleMessages().size(), 12);
        f.page->onSearchChanged(QStringLiteral("   "));
        f.clock.advance(600ms);
        settle();
        QCOMPARE(f.mail->calls.filter(QStringLiteral("searchFolder")).size(), 1);

        // "按发件人" waits for an address; choosing it again searches the bar.
        f.page->onSearchChanged(QStringLiteral("邮件 2"));
        // The scope changes before the typing pause is over. No sender has been entered yet, so
        // the pending search must not go out even after 600 ms.
        f.page->onScopeChanged(int(MailSearchScope::from));
        f.clock.advance(600ms);
        settle();
        QCOMPARE(f.mail->calls.filter(QStringLiteral("searchFolder")).size(), 1);
        QVERIFY(f.page->showScopeArea());
        f.page->onSenderChanged(QStringLiteral("t2@"));
        // Typing a sender has the same 500 ms pause as the search bar.
        f.clock.advance(500ms);
        settle();
        QCOMPARE(f.mail->calls.filter(QStringLiteral("searchFolder")).last(),
                 QStringLiteral("searchFolder INBOX t2@ scope=2"));
        // Choosing the active scope again switches it off. The text in the bar is then searched
        // without moving the clock, so this path has no typing pause.
        f.page->onScopeChanged(int(MailSearchScope::from));
        settle();
        QCOMPARE(f.page->searchScope(), MailSearchScope::allText);
        QCOMPARE(f.mail->calls.filter(QStringLiteral("searchFolder")).last(),
                 QStringLiteral("searchFolder INBOX 邮件 2 scope=0"));
    }

    void searchAnswerAfterFolderSwitchIsDropped()
    {
        Fixture f;
        f.mail->fill(MailFolder::inbox, 5);
        f.create();
        // Only searches are held, so the sent folder can load while the search is still open.
        f.mail->holdOperations << QStringLiteral("searchFolder");
        f.page->onSearchChanged(QStringLiteral("邮件"));
        f.clock.advance(500ms);
        settle();
        QVERIFY(f.page->searching());
        f.page->selectFolder(int(MailFolder::sent));
        settle();
        f.mail->releaseAll();
        settle();
        // The late result belongs to the inbox and would show wrong rows under the sent folder; it
        // is dropped without a toast.
        QVERIFY(!f.page->searchResults());
        QVERIFY(f.host.toasts.isEmpty());
    }

    void selectAllIsTriState()
    {
        Fixture f;
        f.mail->fill(MailFolder::inbox, 5);
        f.create();
        const QList<qint64> uids = uidsOf(f.page->visibleMessages());
        // The states are 0 for no row, 1 for some and 2 for all; 3 of 5 selected rows give 1.
        QCOMPARE(f.page->selectAllState(), 0);
        for (int i = 0; i < 3; ++i)
            f.page->toggleSelectMessage(uids[i]);
        QCOMPARE(f.page->selectAllState(), 1);
        // From a partial selection the toggle first completes it; only from a full selection does
        // it clear.
        f.page->toggleSelectAll();
        QCOMPARE(f.page->selectAllState(), 2);
        // The selected UIDs come in the order of the visible rows.
        QCOMPARE(f.page->selectedUids(), uids);
        f.page->toggleSelectAll();
        QCOMPARE(f.page->selectAllState(), 0);

        f.page->longPress(uids[1]);
        QVERIFY(f.page->multiSelect());
        QCOMPARE(f.page->selectedUids(), QList<qint64>{uids[1]});
        // During multiple selection a tap adds the row to the selection and does not open the
        // mail.
        f.page->tapRow(uids[2]);
        QCOMPARE(f.page->selectedCount(), 2);
        // Leaving the mode also clears the selection, so a later action cannot hit rows picked
        // earlier.
        f.page->toggleMultiSelect();
        QCOMPARE(f.page->selectedCount(), 0);
    }

    void deleteConfirmedAfterFolderSwitchSendsNothing()
    {
        Fixture f;
        f.mail->fill(MailFolder::inbox, 3);
        f.create();
        f.page->toggleSelectMessage(f.page->visibleMessages().first().uid);
        // No answer is queued in the host, so the confirmation stays open while the test changes
        // folders.
        f.page->requestDelete();
        settle();
        QCOMPARE(f.host.questions.size(), 1);
        QCOMPARE(f.host.questions[0].message, QStringLiteral("删除已选中的 1 封邮件？"));
        f.page->selectFolder(int(MailFolder::sent));
        settle();
        // The user agrees only after the switch. UIDs belong to one folder, so the inbox UID could
        // name a different mail in the sent folder; the deletion must stop here.
        f.host.answer(true);
        settle();
        QVERIFY(f.mail->calls.filter(QStringLiteral("deleteMessages")).isEmpty());
    }

    void afterRemovalTheNextPageRereadsFromTheTop()
    {
        Fixture f;
        f.mail->fill(MailFolder::inbox, 60);
        f.mail->fill(MailFolder::trash, 4);
        f.create();
        f.page->searchResults(); // no search shown
        const QList<qint64> shown = uidsOf(f.page->visibleMessages());
        f.page->toggleSelectMessage(shown[0]);
        f.page->toggleSelectMessage(shown[1]);
        // Queued ahead, so confirm() returns at once and the awaited task can finish.
        f.host.answers << true;
        awaitTask(f.page->deleteSelected());
        QCOMPARE(f.mail->calls.last(), QStringLiteral("deleteMessages INBOX %1,%2").arg(shown[0]).arg(shown[1]));
        // The two rows are taken out locally, 25 - 2 = 23, without reading the folder again.
        QCOMPARE(f.page->visibleMessages().size(), 23);
        QCOMPARE(f.page->snapshot()->total, 60); // counters stay until the next read
        QVERIFY(!f.page->multiSelect());

        awaitTask(f.page->loadMore());
        // After the removal, the mails once at places 26 and 27 sit at 24 and 25, so asking for
        // page 2 of 25 would skip them. One read from the top with 23 + 25 = 48 rows closes the
        // gap.
        QCOMPARE(f.mail->calls.last(), QStringLiteral("fetchFolder INBOX page=1 size=48"));
        QCOMPARE(f.page->visibleMessages().size(), 48);
        awaitTask(f.page->loadMore());
        // The larger size is kept, as page 2 has to begin right after the 48 rows just read; it
        // adds the last 10 of 58.
        QCOMPARE(f.mail->calls.last(), QStringLiteral("fetchFolder INBOX page=2 size=48"));
        const QList<qint64> uids = uidsOf(f.page->visibleMessages());
        QCOMPARE(uids.size(), 58);
        QCOMPARE(QSet<qint64>(uids.begin(), uids.end()).size(), 58);
        QVERIFY(!f.page->hasMore());

        // Restoring in the trash removes the rows from the results too.
        f.page->selectFolder(int(MailFolder::trash));
        settle();
        f.page->onSearchChanged(QStringLiteral("邮件"));
        f.clock.advance(500ms);
        settle();
        const QList<qint64> trash = uidsOf(f.page->visibleMessages());
        // The 4 mails filled in plus the 2 deleted from the inbox, which shows that deletion moves
        // mail to the trash.
        QCOMPARE(trash.size(), 6);
        f.page->toggleSelectMessage(trash[0]);
        f.host.answers << true;
        awaitTask(f.page->restoreSelected());
        QCOMPARE(f.host.questions.last().confirmText, QStringLiteral("恢复"));
        // The account's own address goes along with the UID in the restore request.
        QCOMPARE(f.mail->calls.filter(QStringLiteral("restoreMessages")),
                 QStringList{QStringLiteral("restoreMessages %1 for=alice@%2").arg(trash[0]).arg(zuviMailDomain())});
        QVERIFY(!uidsOf(f.page->visibleMessages()).contains(trash[0]));
        // The folder itself now holds 5, but as after the deletion the total keeps the value of
        // the last read.
        QCOMPARE(f.page->snapshot()->total, 6);
    }

    void openingMarksSeenAndDraftsOpenForEditing()
    {
        Fixture f;
        f.mail->fill(MailFolder::inbox, 4);
        f.mail->fill(MailFolder::drafts, 2, QStringLiteral("草稿"));
        f.create();
        // This copy is taken before the tap, so it keeps the unread state and the order to compare
        // with later.
        const QList<MailMessageSummary> rows = f.page->visibleMessages();
        const MailMessageSummary unread = rows[0];
        QVERIFY(!unread.seen);
        f.page->tapRow(unread.uid);
        settle();
        // The row turns seen in the list without another folder read by the test.
        QVERIFY(f.page->visibleMessages()[0].seen);
        QCOMPARE(f.host.details.size(), 1);
        // The detail screen receives the whole visible list, in order, for moving between
        // neighbouring mails.
        QCOMPARE(uidsOf(f.host.details[0].browseOrder), uidsOf(rows));

        f.page->selectFolder(int(MailFolder::drafts));
        settle();
        // Keeps the compose screen open, so that the folder requests can be counted before it
        // closes.
        f.host.holdCompose = true;
        // Holding the read makes the stage visible in which a draft has been tapped but its text
        // has not arrived.
        f.mail->holdOperations << QStringLiteral("readMessage");
        const MailMessageSummary draft = f.page->visibleMessages()[0];
        f.page->tapRow(draft.uid);
        settle();
        QCOMPARE(f.page->openingDraftUid(), draft.uid);
        f.page->tapRow(f.page->visibleMessages()[1].uid); // ignored while reading
        f.mail->releaseAll();
        settle();
        QCOMPARE(f.host.composes.size(), 1);
        QCOMPARE(f.host.composes[0].draft->uid, draft.uid);
        // The baseline before closing. Exactly one more request must follow, because editing may
        // have changed the drafts on the server.
        const int fetches = int(f.mail->calls.filter(QStringLiteral("fetchFolder Drafts")).size());
        f.host.composeClosed.setValue();
        settle();
        QCOMPARE(f.mail->calls.filter(QStringLiteral("fetchFolder Drafts")).size(), fetches + 1);
        QVERIFY(!f.page->openingDraftUid());
    }

    void deleteIntentForASentMail()
    {
        Fixture f;
        f.mail->fill(MailFolder::inbox, 3);
        MailMessageDetail sentMail;
        // The blanks around the subject must be gone in the confirmation text.
        sentMail.subject = QStringLiteral("  课程反馈  ");
        sentMail.sender = QStringLiteral("alice@mail.zuvi.edu.cn");
        const qint64 uid = f.mail->add(MailFolder::sent, sentMail, true);
        const qint64 validity = f.mail->folder(MailFolder::sent).uidValidity;
        f.create();
        // The identity is computed from the same folder, UID and generation as the intent carries,
        // so this reference is valid.
        f.intents.setPendingIntent(AssistantMailIntent{AssistantMailIntentKind::delete_, MailFolder::sent, uid,
                                                       validity,
                                                       AssistantActionRuntime::mailIdentity(MailFolder::sent, uid,
                                                                                            validity)});
        // The queued frame callbacks run first, then settle() carries the intent on to the open
        // confirmation.
        f.host.runFrames();
        settle();
        QCOMPARE(f.page->selectedFolder(), MailFolder::sent);
        QCOMPARE(f.host.questions.size(), 1);
        QCOMPARE(f.host.questions[0].title, QStringLiteral("确认删除邮件"));
        QCOMPARE(f.host.questions[0].message, QStringLiteral("删除“课程反馈”？"));
        // The mail is read from the server before the user has answered the question.
        QVERIFY(f.mail->calls.contains(QStringLiteral("readMessage Sent Messages uid=%1").arg(uid)));
        f.host.answer(true);
        settle();
        QCOMPARE(f.host.toasts, QStringList{QStringLiteral("邮件已删除。")});
        // One read for switching to the sent folder and one after the deletion, which leaves the
        // list empty.
        QCOMPARE(f.mail->calls.filter(QStringLiteral("fetchFolder Sent Messages")).size(), 2);
        QVERIFY(f.page->visibleMessages().isEmpty());
        QVERIFY(!f.page->consumingIntent());
    }

    void invalidIntentsAreRefusedWithoutServerRequests()
    {
        Fixture f;
        f.mail->fill(MailFolder::inbox, 2);
        f.create();
        const int before = int(f.mail->calls.size());
        const qint64 validity = f.mail->folder(MailFolder::inbox).uidValidity;
        // The identity is correct, but restoring a mail that lies in the inbox makes no sense, so
        // the kind and folder together are refused.
        f.intents.setPendingIntent(AssistantMailIntent{AssistantMailIntentKind::restore, MailFolder::inbox, 1,
                                                       validity,
                                                       AssistantActionRuntime::mailIdentity(MailFolder::inbox, 1,
                                                                                            validity)});
        f.host.runFrames();
        settle();
        f.intents.setPendingIntent(
            AssistantMailIntent{AssistantMailIntentKind::delete_, MailFolder::inbox, 1, validity, QStringLiteral("x")});
        f.host.runFrames();
        settle();
        QCOMPARE(f.host.toasts, QStringList(2, QStringLiteral("邮件操作引用无效，请重新询问Pirra。")));
        // Both refusals come before any contact with the server, so the number of calls is
        // unchanged.
        QCOMPARE(f.mail->calls.size(), before);

        // A mailbox re-created since the request was made.
        f.intents.setPendingIntent(AssistantMailIntent{AssistantMailIntentKind::delete_, MailFolder::inbox, 1, 55,
                                                       AssistantActionRuntime::mailIdentity(MailFolder::inbox, 1, 55)});
        f.host.runFrames();
        settle();
        QCOMPARE(f.host.toasts.last(), QStringLiteral("邮箱内容已更新，请重新询问Pirra。"));
    }

    void assistantRowsPutTheNewestDraftsFirst()
    {
        Fixture f;
        f.mail->fill(MailFolder::inbox, 30);
        f.mail->fill(MailFolder::drafts, 15, QStringLiteral("草稿"));
        f.create();
        // The inbox shows 25 rows; the synchronous summaries are capped at 24.
        QCOMPARE(f.page->assistantMailSummaries().size(), 24);
        // This call also reads the drafts: 12 of the 15 come first, then 12 inbox rows, which
        // again makes 24.
        const QList<AssistantMailSummaryContext> rows = awaitTask(f.page->loadAssistantMailSummaries());
        QCOMPARE(rows.size(), 24);
        QCOMPARE(rows[0].folder, QStringLiteral("drafts"));
        QCOMPARE(rows[0].subject, QStringLiteral("草稿 15"));
        QCOMPARE(rows[11].folder, QStringLiteral("drafts"));
        QCOMPARE(rows[12].folder, QStringLiteral("inbox"));
        QCOMPARE(rows[12].senderName, QStringLiteral("王老师"));
        QCOMPARE(rows[12].senderEmail, QStringLiteral("t30@zuvi.edu.cn"));
        // Asks for just 12 drafts, the share they get in the list.
        QVERIFY(f.mail->calls.contains(QStringLiteral("fetchFolder Drafts page=1 size=12")));
    }

    void radarIsUnavailableInThisVersion()
    {
        Fixture f;
        f.create();
        // radarAvailable is false by default, so the page shows the message, stays on the mail
        // list and does not scan.
        awaitTask(f.page->selectRadar());
        QCOMPARE(f.host.toasts, QStringList{QStringLiteral("当前版本无法连接Pirra邮件分析服务。")});
        QVERIFY(!f.page->radarSelected());
        QCOMPARE(f.radarScans, 0);
    }

    // The radar catches up in the background after each inbox refresh that
    // lands and on each return to the foreground, and scans once when its
    // view is entered; nothing else asks for a scan.
    void radarScansFollowTheInboxAndTheForeground()
    {
        Fixture f;
        f.mail->fill(MailFolder::inbox, 3);
        f.mail->fill(MailFolder::drafts, 2);
        f.radarAvailable = true;
        f.create();
        // The first load at start counts as an inbox refresh that landed.
        QCOMPARE(f.backgroundRadarScans, 1);
        awaitTask(f.page->refreshFolder());
        QCOMPARE(f.backgroundRadarScans, 2);

        // Failed, stale and other folders' refreshes scan nothing.
        f.mail->failNext(QStringLiteral("fetchFolder"), MailServiceException(QStringLiteral("邮箱服务返回错误：busy")));
        awaitTask(f.page->refreshFolder());
        QVERIFY(!f.page->errorMessage()->isEmpty());
        f.mail->holdOperations << QStringLiteral("fetchFolder");
        // This inbox refresh becomes stale once the drafts are selected, so its answer must not
        // count as one that landed.
        f.page->refresh();
        settle();
        f.page->selectFolder(int(MailFolder::drafts));
        settle();
        // Cleared before the release, so later requests are answered normally; releaseAll() then
        // lets the two waiting ones go.
        f.mail->holdOperations.clear();
        f.mail->releaseAll();
        // Processes events until loading ends, as the released answers may need several rounds.
        QTRY_VERIFY(!f.page->loading());
        QCOMPARE(f.page->snapshot()->folder, MailFolder::drafts);
        QCOMPARE(f.backgroundRadarScans, 2);

        // Only a return to the foreground counts, not the page's own reload.
        for (AppLifecycleState state : {AppLifecycleState::inactive, AppLifecycleState::hidden,
                                        AppLifecycleState::paused, AppLifecycleState::detached})
            f.lifecycle.setState(state);
        QCOMPARE(f.backgroundRadarScans, 2);
        f.lifecycle.setState(AppLifecycleState::resumed);
        QCOMPARE(f.backgroundRadarScans, 3);
        QCOMPARE(f.page->snapshot()->folder, MailFolder::drafts);
        // Start, good refresh, failed refresh, held inbox refresh and drafts make 5; returning to
        // the foreground has added no folder request.
        QCOMPARE(f.mail->calls.filter(QStringLiteral("fetchFolder")).size(), 5);

        QCOMPARE(f.radarScans, 0);
        awaitTask(f.page->selectRadar());
        QVERIFY(f.page->radarSelected());
        QCOMPARE(f.radarScans, 1);
        // The radar view is already open, so selecting it again is not an entry and starts no
        // second scan.
        awaitTask(f.page->selectRadar());
        QCOMPARE(f.radarScans, 1);
        QCOMPARE(f.backgroundRadarScans, 3);

        // A page that is gone hears no more of the lifecycle.
        f.page.reset();
        f.lifecycle.setState(AppLifecycleState::inactive);
        f.lifecycle.setState(AppLifecycleState::resumed);
        QCOMPARE(f.backgroundRadarScans, 3);
    }

    // The credentials are read once and kept: handing them out again and
    // again leaves the page's own copy in place.
    void credentialsAreLoadedOnceAndKept()
    {
        Fixture f;
        f.mail->fill(MailFolder::inbox, 3);
        f.create();
        QCOMPARE(f.credentialLoads, 1);
        QVERIFY(f.page->canCompose());
        for (int i = 0; i < 3; ++i) {
            // Each round uses the credentials once more; checking after every one shows at once if
            // a use has taken them away from the page.
            awaitTask(f.page->refreshFolder());
            QVERIFY(f.page->canCompose());
            QVERIFY(f.page->errorMessage() == std::nullopt);
        }
        f.page->openCompose();
        // Checked without settle(): the request reaches the host within the call, since the
        // credentials are already at hand.
        QCOMPARE(f.host.composes.size(), 1);
        QCOMPARE(f.host.composes.last().credentials.email, alice().email);
        QCOMPARE(f.credentialLoads, 1);
    }

    // A radar item opens its inbox mail with the list's neighbours only when
    // the list behind the radar holds it; a reply opens the compose screen.
    void radarItemsOpenAsInboxMails()
    {
        Fixture f;
        f.mail->fill(MailFolder::inbox, 3);
        f.create();
        const QList<MailMessageSummary> rows = f.page->visibleMessages();
        // The row is in the loaded list, so all 3 rows are passed on as neighbours.
        awaitTask(f.page->openRadarMail(rows.at(1)));
        QCOMPARE(f.host.details.size(), 1);
        QCOMPARE(f.host.details.last().summary.uid, rows.at(1).uid);
        QCOMPARE(f.host.details.last().browseOrder.size(), 3);

        MailMessageSummary older = rows.first();
        // A copy of a real row under a UID the list does not hold. The mail still opens, but
        // without neighbours.
        older.uid = 9999;
        awaitTask(f.page->openRadarMail(older));
        QVERIFY(f.host.details.last().browseOrder.isEmpty());

        MailMessageDetail mail;
        mail.uid = rows.first().uid;
        mail.subject = QStringLiteral("课程通知");
        // The reply needs no detail screen first; the mail given here is handed on as replyTo
        // along with the page's credentials.
        awaitTask(f.page->replyToRadarMail(mail));
        QCOMPARE(f.host.composes.size(), 1);
        QCOMPARE(f.host.composes.last().replyTo->subject, QStringLiteral("课程通知"));
        QCOMPARE(f.host.composes.last().credentials.email, alice().email);

    }
};

QTEST_GUILESS_MAIN(MailPageTest)
#include "tst_mail_page.moc"
