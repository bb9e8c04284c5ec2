/*
 * Runs the state behind the compose page without any window: prefilled fields, autosave, saving,
 * sending, leaving, attachments and recipient suggestions. A Fixture supplies a mail service, a
 * clock and a host that record what the page asks of them. Inputs go in through open(), and
 * results are read from the page, the recorded service calls and the toasts. Answers and failures
 * are queued before the call that uses them, and moving the clock needs settle() afterwards so
 * that the work it starts can finish.
 */
#include "mail/pages/compose_mail_page.h"
#include "mail/services/mail_recipient_directory.h"
#include "support/async_test.h"
#include "support/directory_sample.h"
#include "support/fake_clock.h"
#include "support/fake_mail_service.h"

#include <QTest>

using namespace velmira;
using namespace velmira::test;
using namespace std::chrono_literals;

namespace {

// Stands in for the dialogs, the file picker and the navigation. Questions are answered from
// queues, first in, first out, and an empty queue gives nullopt, as if the user had dismissed the
// dialog.
class FakeComposeHost final : public ComposeMailHost {
public:
    QStringList toasts; // "kind:text"
    QList<std::optional<ComposeExitChoice>> exitAnswers;
    int exitQuestions = 0;
    QList<std::optional<QList<mailcompose::PickedFile>>> picks;
    int pops = 0;

    // Kind and text are joined by a colon, so a toast without a kind is recorded with a leading
    // colon, as in ":请填写收件人".
    void toast(const QString &text, const QString &kind) override { toasts << kind + u':' + text; }
    QCoro::Task<std::optional<ComposeExitChoice>> askExit() override
    {
        ++exitQuestions;
        co_return exitAnswers.isEmpty() ? std::nullopt : exitAnswers.takeFirst();
    }
    // The flag is ignored, so both ways of picking files draw from the same queue.
    QCoro::Task<std::optional<QList<mailcompose::PickedFile>>> pickFiles(bool) override
    {
        co_return picks.isEmpty() ? std::nullopt : picks.takeFirst();
    }
    // Leaving is only counted. The page state stays alive, which lets a test go on using it after
    // it has asked to be closed.
    void pop() override { ++pops; }
};

// A resumed coroutine may post further events, so one pass is not enough for a chain of steps. No
// time passes here; what waits on the clock needs advance() first.
void settle()
{
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

// The page is declared last and so destroyed first, while the host and the clock it was given
// still exist.
struct Fixture {
    std::shared_ptr<FakeMailService> mail = std::make_shared<FakeMailService>();
    FakeClock clock;
    FakeComposeHost host;
    std::unique_ptr<ComposeMailPageState> page;

    ComposeMailInputs inputs()
    {
        ComposeMailInputs in;
        in.mailService = mail;
        in.credentials = MailAccessCredentials::fromUserId(QStringLiteral("alice"), QStringLiteral("pw"));
        return in;
    }
    // Opening again replaces the page but keeps the service, the clock and the host, so recorded
    // calls, toasts and counts add up over all pages of one fixture.
    void open(ComposeMailInputs in) { page = std::make_unique<ComposeMailPageState>(std::move(in), host, &clock); }
    QStringList drafts() const { return mail->calls.filter(QStringLiteral("saveDraft")); }
};

MailMessageDetail repliedMail()
{
    MailMessageDetail mail;
    mail.uid = 3;
    mail.subject = QStringLiteral("作业安排");
    mail.sender = QStringLiteral("王老师 <t@zuvi.edu.cn>");
    mail.to = QStringLiteral("alice@mail.zuvi.edu.cn");
    mail.text = QStringLiteral("请周五前提交");
    mail.messageId = QStringLiteral("<hw@zuvi.edu.cn>");
    return mail;
}

} // namespace

class ComposeMailPageTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void prefillAndTitle()
    {
        Fixture f;
        ComposeMailInputs reply = f.inputs();
        reply.replyTo = repliedMail();
        f.open(reply);
        QCOMPARE(f.page->title(), QStringLiteral("回复邮件"));
        QCOMPARE(f.page->to(), QStringLiteral("t@zuvi.edu.cn"));
        QCOMPARE(f.page->subject(), QStringLiteral("Re: 作业安排"));
        QCOMPARE(f.page->autofocusField(), QStringLiteral("body"));
        // The prefilled recipient, subject and quote are the starting point that changes are
        // measured against. Leaving an untouched reply therefore raises no question.
        QVERIFY(!f.page->hasChanges());
        QCOMPARE(f.page->quoteLines().size(), 3); // no time line without a date

        // A continued draft keeps all its recipients, each as its address.
        MailMessageDetail draft;
        draft.uid = 9;
        // A mail's uid holds only together with the validity number of its mailbox, so a continued
        // draft brings both.
        draft.mailboxUidValidity = 102;
        // The full-width comma separates recipients just as the ASCII one does, and the result is
        // joined with ", ".
        draft.to = QStringLiteral("Li <li@x.cn>，bob@x.cn");
        draft.cc = QStringLiteral("Zhang <z@x.cn>");
        draft.subject = QStringLiteral("草稿");
        ComposeMailInputs continued = f.inputs();
        continued.draft = draft;
        f.open(continued);
        QCOMPARE(f.page->title(), QStringLiteral("编辑草稿"));
        QCOMPARE(f.page->to(), QStringLiteral("li@x.cn, bob@x.cn"));
        QCOMPARE(f.page->cc(), QStringLiteral("z@x.cn"));
        // The draft has a Cc recipient, so the extra rows are open from the start and the
        // recipient is not hidden.
        QVERIFY(f.page->showCcBcc());
        // This wording stands in a mail without readable recipients. It is not an address, so the
        // To field stays empty.
        draft.to = QStringLiteral("未解析到收件人");
        continued.draft = draft;
        f.open(continued);
        QCOMPARE(f.page->to(), QString());
    }

    // A draft made from the forward of a very long mail is continued: the
    // editor holds its start, and saving it again keeps the whole text after
    // what the user changed.
    void aVeryLongDraftKeepsItsWholeTextWhenSavedAgain()
    {
        Fixture f;
        QString text = QStringLiteral("开头\n");
        // Three times the limit makes sure that most of the text cannot fit into the editor. The
        // closing 结尾 shows whether the very end survives.
        while (text.size() < 3 * mailcompose::kEditableBodyLimit)
            text += QStringLiteral("一行很长的日志 0123456789\n");
        text += QStringLiteral("结尾");
        MailMessageDetail draft;
        draft.uid = 9;
        draft.mailboxUidValidity = 102;
        draft.folder = MailFolder::drafts;
        draft.subject = QStringLiteral("Fwd: 日志");
        draft.text = text;
        ComposeMailInputs in = f.inputs();
        in.draft = draft;
        f.open(in);
        QVERIFY(f.page->body().size() <= mailcompose::kEditableBodyLimit);
        // The editor holds an unbroken start of the text, so the rest can be put behind it again
        // without a gap or an overlap.
        QVERIFY(text.startsWith(f.page->body()));
        QVERIFY(!f.page->heldBackNotice().isEmpty());
        // Holding text back is not an edit by the user.
        QVERIFY(!f.page->hasChanges());
        f.page->setBody(QStringLiteral("请看下面。") + f.page->body());
        awaitTask(f.page->saveDraftManually());
        QCOMPARE(f.mail->uids(MailFolder::drafts).size(), 1);
        // The stored draft is read back under the identity the page holds after saving, which also
        // checks that the page took over the new uid.
        const MailMessageDetail stored = awaitTask(f.mail->readMessage(
            f.inputs().credentials, f.page->draftUidValidity(), MailFolder::drafts, *f.page->draftUid(), false));
        QCOMPARE(stored.text, QStringLiteral("请看下面。") + text);
    }

    void autosaveReplacesTheDraftItSavedBefore()
    {
        Fixture f;
        f.open(f.inputs());
        f.clock.advance(60s);
        settle();
        QVERIFY(f.drafts().isEmpty()); // nothing changed
        f.page->setSubject(QStringLiteral("只有主题"));
        f.clock.advance(60s);
        settle();
        QCOMPARE(f.drafts(), QStringList{QStringLiteral("saveDraft replace=none subject=只有主题")});
        const qint64 first = *f.page->draftUid();
        f.clock.advance(60s);
        settle();
        // The text equals what was saved last, so this tick sends nothing.
        QCOMPARE(f.drafts().size(), 1); // saved: nothing new until typing
        f.page->setBody(QStringLiteral("正文"));
        f.clock.advance(60s);
        settle();
        // The second save names the first draft's uid as the one to replace, which is why the
        // folder still holds a single draft.
        QCOMPARE(f.drafts().last(), QStringLiteral("saveDraft replace=%1 subject=只有主题").arg(first));
        QCOMPARE(f.mail->uids(MailFolder::drafts).size(), 1);
        QVERIFY(f.host.toasts.isEmpty());

        // A failed autosave is silent and tries again next tick.
        f.page->setBody(QStringLiteral("正文2"));
        f.mail->failNext(QStringLiteral("saveDraft"), MailServiceException(QStringLiteral("x")));
        f.clock.advance(60s);
        settle();
        // The page still counts as changed after the failure, and that is what makes the next tick
        // save again.
        QVERIFY(f.page->hasChanges());
        f.clock.advance(60s);
        settle();
        QVERIFY(!f.page->hasChanges());
        QVERIFY(f.host.toasts.isEmpty());
    }

    void draftWithoutIdentityIsAddedAgainAndNotDeletedOnSend()
    {
        Fixture f;
        // The service stores the draft but does not tell its uid. The page then has nothing to
        // name for a later replace or delete.
        f.mail->draftsWithoutIdentity = true;
        ComposeMailInputs in = f.inputs();
        // With autosave off, the recorded saves are the manual ones alone.
        in.autoSaveDrafts = false;
        f.open(in);
        f.page->setTo(QStringLiteral("t@zuvi.edu.cn"));
        awaitTask(f.page->saveDraftManually());
        f.page->setBody(QStringLiteral("更多"));
        awaitTask(f.page->saveDraftManually());
        QCOMPARE(f.drafts(), (QStringList{"saveDraft replace=none subject=", "saveDraft replace=none subject="}));
        QCOMPARE(f.host.toasts, QStringList(2, QStringLiteral("success:草稿已保存")));
        awaitTask(f.page->sendEmail());
        // Without a known uid nothing is deleted after the send, as a guess could hit another
        // draft.
        QVERIFY(f.mail->calls.filter(QStringLiteral("deleteMessages")).isEmpty());
    }

    // Another client made the drafts mailbox anew while the page was open:
    // saving keeps the text as a new draft and says so, autosave included,
    // and the send removes that new draft.
    void aNewDraftsGenerationSavesTheTextAsANewDraft()
    {
        Fixture f;
        f.open(f.inputs());
        f.page->setTo(QStringLiteral("t@zuvi.edu.cn"));
        awaitTask(f.page->saveDraftManually());
        const qint64 before = *f.page->draftUid();
        // A new validity number makes every uid noted earlier meaningless. Replacing by the old
        // uid could hit a different mail, so the page has to add a new draft.
        f.mail->folder(MailFolder::drafts).uidValidity = 9;

        f.page->setBody(QStringLiteral("改过"));
        awaitTask(f.page->saveDraftManually());
        QCOMPARE(f.host.toasts.last(), QStringLiteral("warning:草稿箱已更新，已另存为新草稿。"));
        QCOMPARE(f.page->draftUidValidity(), std::optional<qint64>(9));
        QVERIFY(*f.page->draftUid() != before);
        QCOMPARE(f.mail->uids(MailFolder::drafts).size(), 2); // the earlier one left alone
        f.page->setBody(QStringLiteral("又改过"));
        awaitTask(f.page->saveDraftManually());
        // The page now knows the new uid and validity, so the next save is an ordinary one and the
        // warning is not repeated.
        QCOMPARE(f.host.toasts.last(), QStringLiteral("success:草稿已保存"));

        f.mail->folder(MailFolder::drafts).uidValidity = 10;
        f.page->setBody(QStringLiteral("自动保存"));
        f.clock.advance(60s);
        settle();
        // Autosave shows no toast in the other cases, but here it speaks up, because an earlier
        // draft stays behind.
        QCOMPARE(f.host.toasts.last(), QStringLiteral("warning:草稿箱已更新，已另存为新草稿。"));
        const qint64 latest = *f.page->draftUid();

        awaitTask(f.page->sendEmail());
        // The send deletes the draft saved last, under the newest validity, and not one of the
        // earlier ones.
        QVERIFY(f.mail->calls.filter(QStringLiteral("deleteMessages")).last().contains(QString::number(latest)));
        QVERIFY(!f.mail->uids(MailFolder::drafts).contains(latest));
    }

    void sendingAReplyAndRemovingTheContinuedDraft()
    {
        Fixture f;
        ComposeMailInputs in = f.inputs();
        MailMessageDetail replied = repliedMail();
        // A whole HTML document is quoted here, with head, style and line breaks between the tags,
        // so the test can see what is cut away before it goes into the reply.
        replied.html = QStringLiteral("<html><head><style>p{}</style></head>\n  <body><p>原文</p></body>\n</html>\n");
        in.replyTo = replied;
        f.open(in);
        f.page->setBody(QStringLiteral("收到"));
        awaitTask(f.page->sendEmail());
        QCOMPARE(f.mail->sent.size(), 1);
        const MailComposeData &sent = f.mail->sent[0];
        // The plain text holds only what was typed; the quoted original is looked for in the HTML
        // part below.
        QCOMPARE(sent.text, QStringLiteral("收到"));
        QCOMPARE(sent.inReplyTo, QStringLiteral("<hw@zuvi.edu.cn>"));
        // The mail replied to brings no references of its own, so the chain starts with its
        // message id, the same value as inReplyTo.
        QCOMPARE(sent.references, QStringLiteral("<hw@zuvi.edu.cn>"));
        // Only what stood inside the body tags is quoted, with the blanks around it trimmed, so
        // the paragraph is followed directly by the end of the quote.
        QVERIFY(sent.html->contains(QStringLiteral("\n  <p>原文</p>\n</blockquote>")));
        QCOMPARE(f.host.toasts, QStringList{QStringLiteral("success:邮件已发送")});
        QCOMPARE(f.host.pops, 1);

        // A continued draft is removed after the send, and only then.
        Fixture g;
        MailMessageDetail draftMail;
        draftMail.to = QStringLiteral("bob@x.cn");
        draftMail.subject = QStringLiteral("草稿");
        const qint64 uid = g.mail->add(MailFolder::drafts, draftMail, true);
        ComposeMailInputs continued = g.inputs();
        draftMail.uid = uid;
        // The uid and the validity are copied from the service, so the page's draft is the very
        // one stored there and can be deleted later.
        draftMail.mailboxUidValidity = g.mail->folder(MailFolder::drafts).uidValidity;
        continued.draft = draftMail;
        g.open(continued);
        // The first send fails. The draft must outlive that, as it may be the only stored copy of
        // the text.
        g.mail->failNext(QStringLiteral("sendEmail"), MailServiceException(QStringLiteral("邮箱服务返回错误：550")));
        awaitTask(g.page->sendEmail());
        QCOMPARE(g.host.toasts, QStringList{QStringLiteral(":发送失败：邮箱服务返回错误：550")});
        QVERIFY(!g.page->sending());
        QCOMPARE(g.mail->uids(MailFolder::drafts), QList<qint64>{uid});
        QVERIFY(!g.page->autoSaveRunning());
        // The mail goes out but its copy cannot be stored. That counts as sent: the draft is
        // deleted and the page closes, with a warning in place of the success toast.
        g.mail->sentCopyStored = false;
        awaitTask(g.page->sendEmail());
        QCOMPARE(g.mail->calls.filter(QStringLiteral("deleteMessages")),
                 QStringList{QStringLiteral("deleteMessages Drafts %1").arg(uid)});
        QCOMPARE(g.host.toasts.last(), QStringLiteral("warning:邮件已发送，但未能保存到“已发送”。"));
        QCOMPARE(g.host.pops, 1);

        Fixture h;
        h.open(h.inputs());
        awaitTask(h.page->sendEmail());
        QCOMPARE(h.host.toasts, QStringList{QStringLiteral(":请填写收件人")});
        // A missing recipient is found before anything is sent, so autosave keeps running. After
        // the failed send above it is stopped.
        QVERIFY(h.page->autoSaveRunning());
    }

    // A continued draft brings its attachments from the server; saving waits
    // for them, and one that cannot be brought is named, with the stored
    // draft left where it is.
    void continuedDraftAttachmentsArriveBeforeAnySave()
    {
        Fixture f;
        MailMessageDetail draftMail;
        draftMail.to = QStringLiteral("bob@x.cn");
        draftMail.bcc = QStringLiteral("Dean <dean@x.cn>");
        draftMail.folder = MailFolder::drafts;
        draftMail.subject = QStringLiteral("草稿");
        draftMail.attachments = {{QStringLiteral("a.pdf"), 0, QStringLiteral("application/pdf"), QStringLiteral("2")},
                                 {QStringLiteral("b.zip"), 0, QStringLiteral("application/zip"), QStringLiteral("3")}};
        const qint64 uid = f.mail->add(MailFolder::drafts, draftMail, true);
        draftMail.uid = uid;
        draftMail.mailboxUidValidity = f.mail->folder(MailFolder::drafts).uidValidity;
        // Bytes exist for part 2 only, so a.pdf can be fetched and b.zip, part 3, is reported as
        // not found.
        f.mail->attachmentBytes.insert(QString::number(uid) + QStringLiteral("/2"), "PDF");
        // Holding the downloads keeps the page in its loading state for as long as the test needs
        // to see that a save waits.
        f.mail->holdOperations << QStringLiteral("downloadAttachment");
        ComposeMailInputs continued = f.inputs();
        continued.draft = draftMail;
        f.open(continued);
        QCOMPARE(f.page->bcc(), QStringLiteral("dean@x.cn"));
        QVERIFY(f.page->showCcBcc());
        QVERIFY(f.page->loadingAttachments());

        f.page->setBody(QStringLiteral("改过"));
        bool saved = false;
        // The lambda is a temporary and captures nothing. Page and flag are passed as arguments,
        // which are copied into the coroutine's frame and so outlast the lambda.
        auto save = [](ComposeMailPageState *page, bool *done) -> QCoro::Task<> {
            co_await page->saveDraftManually();
            *done = true;
        }(f.page.get(), &saved);
        settle();
        QVERIFY(f.drafts().isEmpty());
        f.mail->releaseAll();
        settle();
        // The second release is for a download that starts only after the first has ended; it was
        // not yet held when the first release came.
        f.mail->releaseAll();
        awaitTask(std::move(save));
        QVERIFY(saved);
        QVERIFY(!f.page->loadingAttachments());
        QCOMPARE(f.page->attachments(), (QList<MailComposeAttachment>{{QStringLiteral("a.pdf"), "PDF"}}));
        QCOMPARE(f.host.toasts.first(),
                 QStringLiteral("warning:草稿中有附件未能带入：“b.zip”：未找到该附件。原草稿仍保留在草稿箱中，保存或发送不会删除它。"));
        // The stored draft with both files stays; the save adds a new one.
        QCOMPARE(f.drafts(), QStringList{QStringLiteral("saveDraft replace=none subject=草稿")});
        QVERIFY(f.mail->uids(MailFolder::drafts).contains(uid));

        awaitTask(f.page->sendEmail());
        QCOMPARE(f.mail->sent.size(), 1);
        QCOMPARE(f.mail->sent[0].bcc, QStringLiteral("dean@x.cn"));
        QCOMPARE(f.mail->sent[0].attachments.size(), 1);
        // The send does not delete the old draft either, as it still holds the file that could not
        // be brought along.
        QVERIFY(f.mail->uids(MailFolder::drafts).contains(uid));
    }

    void leaveChoices()
    {
        // Unchanged, or emptied: no dialog.
        Fixture f;
        f.open(f.inputs());
        awaitTask(f.page->leave());
        QCOMPARE(f.host.exitQuestions, 0);
        QCOMPARE(f.host.pops, 1);
        f.open(f.inputs());
        f.page->setSubject(QStringLiteral("x"));
        // A subject of blanks counts as empty, so typing and wiping it leaves nothing worth asking
        // about.
        f.page->setSubject(QStringLiteral("  "));
        awaitTask(f.page->leave());
        QCOMPARE(f.host.exitQuestions, 0);
        QVERIFY(f.drafts().isEmpty());

        // Keep editing: stays, autosave and the review frame stay off.
        Fixture g;
        ComposeMailInputs in = g.inputs();
        in.assistantReview = true;
        g.open(in);
        QVERIFY(g.page->assistantReviewActive());
        g.page->setBody(QStringLiteral("正文"));
        // One answer is used up by each of the four calls of leave() below: keep editing, a save
        // that fails, a save that works, and discard.
        g.host.exitAnswers << ComposeExitChoice::keepEditing << ComposeExitChoice::save << ComposeExitChoice::save
                           << ComposeExitChoice::discard;
        awaitTask(g.page->leave());
        QCOMPARE(g.host.pops, 0);
        QVERIFY(!g.page->assistantReviewActive());
        QVERIFY(!g.page->autoSaveRunning());
        // Save that fails: stays with a danger toast; then saves and closes.
        g.mail->failNext(QStringLiteral("saveDraft"), MailServiceException(QStringLiteral("邮箱连接中断，正在重新建立连接。"), true));
        awaitTask(g.page->leave());
        QCOMPARE(g.host.toasts.last(), QStringLiteral("danger:草稿保存失败：邮箱连接中断，正在重新建立连接。"));
        // A failed save must not close the page, or the text would be lost.
        QCOMPARE(g.host.pops, 0);
        awaitTask(g.page->leave());
        QCOMPARE(g.host.toasts.last(), QStringLiteral("success:草稿已保存"));
        QCOMPARE(g.host.pops, 1);
        QCOMPARE(g.mail->uids(MailFolder::drafts).size(), 1);

        // Discard deletes nothing.
        g.page->setBody(QStringLiteral("再改"));
        awaitTask(g.page->leave());
        QCOMPARE(g.host.pops, 2);
        // Discard throws away only the unsaved edit; the draft stored by the save before it stays
        // in the folder.
        QCOMPARE(g.mail->uids(MailFolder::drafts).size(), 1);
    }

    void attachmentsWithinTheBudget()
    {
        Fixture f;
        f.open(f.inputs());
        const qint64 mib = 1024 * 1024;
        // The first two files make 16 MiB. The third would bring the total to 22, over the limit
        // of 20, so it alone is left out and the others stay.
        f.host.picks << QList<mailcompose::PickedFile>{{QStringLiteral("a.pdf"), QByteArray(8 * mib, 'a')},
                                                        {QStringLiteral("b.pdf"), QByteArray(8 * mib, 'b')},
                                                        {QStringLiteral("c.pdf"), QByteArray(6 * mib, 'c')}};
        // At 11 MiB this file is over the limit for a single file, whatever room is left in the
        // total.
        f.host.picks << QList<mailcompose::PickedFile>{{QStringLiteral("big.bin"), QByteArray(11 * mib, 'x')}};
        awaitTask(f.page->pickComposeFiles(false));
        QCOMPARE(f.page->attachments().size(), 2);
        QCOMPARE(f.page->attachmentCountLabel(), QStringLiteral("2 个附件"));
        awaitTask(f.page->pickComposeFiles(false));
        QCOMPARE(f.host.toasts, QStringList{QStringLiteral(":附件需小于 10 MB，总大小不能超过 20 MB")});
        // The queue of picks is empty by now, so the host answers nullopt, and cancelling raises
        // no further toast.
        awaitTask(f.page->pickComposeFiles(true)); // cancelled
        QCOMPARE(f.host.toasts.size(), 1);
        QVERIFY(f.page->hasChanges());
        // The later entry goes first, because removing entry 0 would move the other one to its
        // place.
        f.page->removeAttachment(1);
        f.page->removeAttachment(0);
        // Changes are found by comparing with the starting state, so adding files and removing
        // them all leaves the page unchanged.
        QVERIFY(!f.page->hasChanges());
    }

    // A chip shows a picked file's name without bidirectional controls.
    void attachmentChipsShowNamesWithoutBidiControls()
    {
        Fixture f;
        f.open(f.inputs());
        // U+202E turns the direction of what follows, so this name would be drawn as
        // invoiceexe.pdf although it ends in .exe.
        f.host.picks << QList<mailcompose::PickedFile>{{QStringLiteral("invoice\u202Efdp.exe"), QByteArray("x")}};
        awaitTask(f.page->pickComposeFiles(false));
        QCOMPARE(f.page->attachmentList().value(0).toMap().value(QStringLiteral("name")).toString(),
                 QStringLiteral("invoicefdp.exe"));
    }

    void bodyCommands()
    {
        Fixture f;
        f.open(f.inputs());
        f.page->setBody(QStringLiteral("one\ntwo"));
        const QVariantMap edit = f.page->prefixLines(0, 7, QStringLiteral("numbered"));
        QCOMPARE(f.page->body(), QStringLiteral("1. one\n2. two"));
        // The selection covered all 7 characters. Each line gains 3, so its end moves to 7 + 6 =
        // 13, the end of the new text.
        QCOMPARE(edit.value(QStringLiteral("selectionEnd")).toInt(), 13);
        // A position of -1 means there is no cursor, and the text goes to the end.
        f.page->insertBodyText(-1, -1, QStringLiteral("🙂"));
        QCOMPARE(f.page->body(), QStringLiteral("1. one\n2. two🙂"));
    }

    // The To row over the gateway's directory: no list for the untouched
    // row, one office load shared by every search, the server asked from two
    // characters on, an unchanged text answered from the last list, only the
    // newest search publishing, and a chosen row replacing the whole text.
    void recipientSuggestions()
    {
        // Declared before the fixture, so the directory is still there when the page is destroyed.
        DirectoryPeer directory;
        Fixture f;
        ComposeMailInputs in = f.inputs();
        in.initialTo = QStringLiteral("a@zuvi.edu.cn");
        f.open(in);
        const auto emails = [](const QList<MailRecipientSuggestion> &list) {
            QStringList out;
            for (const MailRecipientSuggestion &s : list)
                out << s.email;
            return out;
        };

        // Apart from the blanks this is the text the row was opened with. It counts as untouched
        // and does not even load the offices.
        QVERIFY(awaitTask(f.page->searchRecipientOptions(QStringLiteral(" a@zuvi.edu.cn "))).isEmpty());
        QCOMPARE(directory.organizationLoads(), 0);

        // Emptied: offices first (by name), then persons; the server is not asked.
        QCOMPARE(emails(awaitTask(f.page->searchRecipientOptions(QString()))),
                 (QStringList{QStringLiteral("library@zuvi.edu.cn"), QStringLiteral("ar@zuvi.edu.cn"),
                              QStringLiteral("zhangmin@zuvi.edu.cn"), QStringLiteral("wangjg@zuvi.edu.cn")}));
        QCOMPARE(emails(awaitTask(f.page->searchRecipientOptions(QStringLiteral("图")))).value(0),
                 QStringLiteral("library@zuvi.edu.cn"));
        // The searches so far had no characters or just one, and were answered from the offices
        // and persons already loaded.
        QVERIFY(directory.gateway.teacherQueries().isEmpty());

        // Two overlapping searches: the older answer is dropped.
        directory.gateway.holdTeacherSearches(true);
        f.page->searchRecipients(QStringLiteral("wan"));
        // The trailing blank is cut before the query is sent, so the gateway sees "wang". That
        // also lets the same word be answered from the last list further down.
        f.page->searchRecipients(QStringLiteral("wang "));
        QTRY_COMPARE(directory.gateway.heldTeacherSearches(), 2);
        QVERIFY(f.page->searchingRecipients());
        // The newer search is answered first. The page stops searching at that point, though the
        // older request is still open.
        directory.gateway.releaseTeacherSearch(1);
        QTRY_VERIFY(!f.page->searchingRecipients());
        QCOMPARE(emails(f.page->shownRecipientOptions()),
                 (QStringList{QStringLiteral("wangxm@zuvi.edu.cn"), QStringLiteral("wangjg@zuvi.edu.cn")}));
        directory.gateway.releaseTeacherSearch(0);
        // The older answer changes nothing that could be waited for, so a real pause gives it time
        // to arrive.
        QTest::qWait(100);
        QCOMPARE(f.page->shownRecipientOptions().size(), 2);
        QVERIFY(!f.page->searchingRecipients());
        QCOMPARE(directory.gateway.teacherQueries(), (QStringList{"wan", "wang"}));

        QCOMPARE(awaitTask(f.page->searchRecipientOptions(QStringLiteral("wang"))).size(), 2);
        QCOMPARE(directory.gateway.teacherQueries().size(), 2);
        QCOMPARE(directory.organizationLoads(), 1);

        f.page->setTo(QStringLiteral("wang, li"));
        // The index counts in the list still shown for "wang", so 1 is its second row. The choice
        // replaces both entries typed before.
        f.page->chooseRecipient(1);
        QCOMPARE(f.page->to(), QStringLiteral("wangjg@zuvi.edu.cn"));
        QVERIFY(f.page->shownRecipientOptions().isEmpty());
        f.page.reset();

        // Offices that cannot be loaded: every search answers nothing.
        int loads = 0;
        MailRecipientDirectory::setAccessFactory([&loads] {
            CampusDirectoryAccess failing;
            failing.loadOrganizations = [&loads]() -> QCoro::Task<QList<CampusDirectoryOrganization>> {
                ++loads;
                throw std::runtime_error("directory unavailable");
                // The line after the throw is never reached, but a co_return makes the function a
                // coroutine. The error is then met where the task is awaited, not where the
                // function is called.
                co_return {};
            };
            return failing;
        });
        // The factory is process-wide and refers to the local counter. The guard clears it on each
        // way out, including the early return of a failed check.
        const auto restore = qScopeGuard([] { MailRecipientDirectory::setAccessFactory({}); });
        f.open(f.inputs());
        f.page->searchRecipients(QStringLiteral("wang"));
        // A failed load still ends the search, so the page does not stay in its searching state.
        QTRY_VERIFY(!f.page->searchingRecipients());
        QVERIFY(f.page->shownRecipientOptions().isEmpty());
        QVERIFY(awaitTask(f.page->searchRecipientOptions(QStringLiteral("ar"))).isEmpty());
        // The second search does not try the load again; the failed one is shared by the searches
        // of this page, as a successful one is.
        QCOMPARE(loads, 1);
        f.page.reset();
    }

    void ownedServiceIsClosedWithThePage()
    {
        Fixture f;
        ComposeMailInputs in = f.inputs();
        f.open(in);
        f.page.reset();
        // Closing may go on after the page is gone, so pending events are handled before the count
        // is read.
        settle();
        QCOMPARE(f.mail->closeCount, 0);
        // Only a page that was told it owns the service closes it. By default the service belongs
        // to the caller and has to stay usable after the page.
        in.ownsMailService = true;
        f.open(in);
        f.page.reset();
        settle();
        QCOMPARE(f.mail->closeCount, 1);
    }
};

// No test here creates a window, so an application object without GUI support is enough and the
// program runs without a display.
QTEST_GUILESS_MAIN(ComposeMailPageTest)
#include "tst_compose_mail_page.moc"
