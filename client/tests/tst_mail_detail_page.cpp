/*
 * Drives the state object behind the mail detail page with no user interface, checking what it
 * asks of its host and of the mail service. A fixture stores one mail in a fake service, builds
 * the page's inputs and loads the page against a fake host that records toasts, opened paths,
 * questions and pops. Tests then call page actions and compare those records. The page exists only
 * after the fixture's `open()`, and callbacks queued for a later frame run only when a test calls
 * `runFrames()`.
 */
#include "mail/pages/mail_detail_page.h"
#include "mail/services/mail_attachment_store.h"
#include "support/async_test.h"
#include "support/fake_mail_service.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace velmira;
using namespace velmira::test;

namespace {

// Confirmations are answered from a list and frame callbacks are held back, so a test decides when
// each step proceeds and needs no window.
class FakeDetailHost final : public MailDetailHost {
public:
    QString cacheDir;
    QStringList toasts;
    QStringList opened;  // "file path mime" / "folder path"
    QList<MailConfirmation> questions;
    // Used up from the front, one per question. An empty list means refusal, so a test that sets
    // nothing gets the cancelled path.
    QList<bool> answers;
    bool current = true;
    int pops = 0;
    QList<std::function<void()>> frames;
    QList<std::pair<QString, QString>> forwards;
    bool assistantAvailable = false;

    void toast(const QString &text) override { toasts << text; }
    QCoro::Task<bool> confirm(MailConfirmation question) override
    {
        questions << question;
        co_return answers.isEmpty() ? false : answers.takeFirst();
    }
    bool isCurrent() const override { return current; }
    void pop() override { ++pops; }
    void afterFrame(std::function<void()> callback) override { frames << std::move(callback); }
    QCoro::Task<QString> attachmentCacheDirectory() override
    {
        QString directory = cacheDir; // co_return moves from what it is given
        co_return directory;
    }
    QCoro::Task<> openFile(QString path, QString mimeType) override
    {
        // Drops everything up to the first underscore of the file name, so the records don't
        // depend on the prefix of the cached file: `x_a_b.txt` is recorded as `a_b.txt`. A name
        // with no underscore would be recorded as empty.
        opened << QStringLiteral("file ") + QFileInfo(path).fileName().section(u'_', 1) + u' ' + mimeType;
        co_return;
    }
    QCoro::Task<> openFolder(QString path) override
    {
        opened << QStringLiteral("folder ") + path;
        co_return;
    }
    void openForward(QString subject, QString body) override { forwards.append({subject, body}); }
    void copyToClipboard(const QString &text) override { copied.append(text); }
    QStringList copied;
    bool openAssistant() override { return assistantAvailable; }
    void runFrames()
    {
        // The queue is emptied before anything runs, so a callback that asks for another frame
        // adds to the new list, to run at the next call, instead of changing the list being
        // iterated.
        const auto due = std::exchange(frames, {});
        for (const auto &frame : due)
            frame();
    }
};

MailAttachment attachment(const QString &name, const QString &part, const QString &type = QString())
{
    return {name, 10, type.isEmpty() ? QStringLiteral("application/octet-stream") : type, part};
}

// The page is given `host`, and the loader captures `this`, so the fixture must stay in place
// while the page lives. `page` is declared last and is therefore destroyed first.
struct Fixture {
    std::shared_ptr<FakeMailService> mail = std::make_shared<FakeMailService>();
    FakeDetailHost host;
    QTemporaryDir dir;
    qint64 uid = 0;
    std::unique_ptr<MailDetailPageState> page;

    Fixture()
    {
        host.cacheDir = dir.path();
        MailMessageDetail detail;
        // Blank but not empty: the page must show its no-subject text for it, while a forward
        // keeps the three spaces.
        detail.subject = QStringLiteral("   ");
        detail.sender = QStringLiteral("教务处 <ar@zuvi.edu.cn>");
        detail.to = QStringLiteral("alice@mail.zuvi.edu.cn");
        detail.text = QStringLiteral("正文");
        detail.messageId = QStringLiteral("<n@zuvi.edu.cn>");
        // The four entries cover separate cases: a type with a parameter that must be cut off
        // before opening, a program with an upper-case extension, and two files that share part 4.
        detail.attachments = {attachment(QStringLiteral("课表.pdf"), QStringLiteral("2"),
                                         QStringLiteral("application/pdf; name=x")),
                              attachment(QStringLiteral("setup.EXE"), QStringLiteral("3")),
                              attachment(QStringLiteral("a.txt"), QStringLiteral("4")),
                              attachment(QStringLiteral("b.txt"), QStringLiteral("4"))};
        uid = mail->add(MailFolder::inbox, detail);
        // Bytes are keyed by uid and part. Part 4 gets none, and the test that downloads `a.txt`
        // expects the not-found message.
        mail->attachmentBytes[QStringLiteral("%1/2").arg(uid)] = "%PDF";
        mail->attachmentBytes[QStringLiteral("%1/3").arg(uid)] = "MZ";
    }

    // Without an argument the row carries no mailbox generation. A value that differs from the
    // folder's, such as 77, makes the load end in the mismatch error.
    MailDetailInputs inputs(std::optional<qint64> summaryValidity = std::nullopt)
    {
        MailDetailInputs in;
        MailMessageSummary summary;
        summary.uid = uid;
        summary.folder = MailFolder::inbox;
        summary.mailboxUidValidity = summaryValidity;
        in.summary = summary;
        // Reads with the folder's present generation, so a mismatch comes from the value in the
        // row and not from the one passed to the service.
        in.detailLoader = [this, summary]() {
            return mail->readMessage(MailAccessCredentials(), mail->folder(MailFolder::inbox).uidValidity,
                                     summary.folder, summary.uid, true);
        };
        in.mailService = mail;
        in.credentials = MailAccessCredentials::fromUserId(QStringLiteral("alice"), QStringLiteral("pw"));
        in.attachmentStore = &IoMailAttachmentStore::instance();
        // The same domain as the sender's address, which is why the sender is expected not to
        // count as external.
        in.universityDomain = QStringLiteral("zuvi.edu.cn");
        return in;
    }
    void open(MailDetailInputs in)
    {
        page = std::make_unique<MailDetailPageState>(std::move(in), host);
        page->start();
        awaitTask(page->loadDetail());
    }
};

} // namespace

class MailDetailPageTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void loadChecksTheMailAgainstTheRow()
    {
        Fixture f;
        f.open(f.inputs());
        QVERIFY(f.page->loaded());
        QCOMPARE(f.page->displaySubject(), QStringLiteral("无主题邮件"));
        QCOMPARE(f.page->senderName(), QStringLiteral("教务处"));
        QVERIFY(!f.page->externalSender());

        Fixture g;
        g.open(g.inputs(77)); // the row saw another mailbox generation
        QVERIFY(!g.page->loaded());
        QCOMPARE(g.page->errorText(), MailDetailPageState::kMismatch);
    }

    void attachmentsOpenFromTheCacheAndProgramsNever()
    {
        Fixture f;
        f.open(f.inputs());
        awaitTask(f.page->downloadAndOpen(f.page->shown()->attachments[0]));
        QCOMPARE(f.host.opened, QStringList{QStringLiteral("file 课表.pdf application/pdf")});
        // The number of downloads so far is kept and compared after the second opening, so the
        // check is that no further one was made.
        const int downloads = int(f.mail->calls.filter(QStringLiteral("downloadAttachment")).size());
        awaitTask(f.page->downloadAndOpen(f.page->shown()->attachments[0]));
        QCOMPARE(f.mail->calls.filter(QStringLiteral("downloadAttachment")).size(), downloads); // cached

        awaitTask(f.page->downloadAndOpen(f.page->shown()->attachments[1]));
        QCOMPARE(f.host.opened.last(), QStringLiteral("folder ") + f.dir.path());
        QCOMPARE(f.host.toasts.last(), QStringLiteral("此附件可能包含可执行程序，已打开所在文件夹，请确认来源后再打开。"));
        // The PDF and the program: opening the PDF twice left a single file.
        QCOMPARE(QDir(f.dir.path()).entryList(QDir::Files).size(), 2); // downloaded and cached all the same

        awaitTask(f.page->downloadAndOpen(f.page->shown()->attachments[2]));
        QCOMPARE(f.host.toasts.last(), QStringLiteral("下载失败：未找到该附件。"));
    }

    void initialAttachmentOfTheHandOff()
    {
        // A program named by the hand-off is not opened either.
        Fixture f;
        MailDetailInputs in = f.inputs();
        // The spaces around the part id must not keep it from matching part 3.
        in.initialAttachmentPartId = QStringLiteral(" 3 ");
        f.open(in);
        // The fake host never runs queued callbacks by itself. What they start is not awaited
        // here, hence the retrying comparison that follows.
        f.host.runFrames();
        QTRY_COMPARE(f.host.opened, QStringList{QStringLiteral("folder ") + f.dir.path()});

        Fixture g;
        in = g.inputs();
        in.initialAttachmentPartId = QStringLiteral("4"); // two attachments share it
        g.open(in);
        g.host.runFrames();
        QCOMPARE(g.host.toasts, QStringList{QStringLiteral("附件已变化，请重新打开邮件后再试。")});
        // An ambiguous part id must be turned down before the service is asked for any bytes.
        QVERIFY(g.mail->calls.filter(QStringLiteral("downloadAttachment")).isEmpty());
    }

    void deleteAsksThenPopsAndReportsTheChange()
    {
        Fixture f;
        int changes = 0;
        MailDetailInputs in = f.inputs();
        in.onMailboxChanged = [&changes] { ++changes; };
        f.open(in);
        // No answer is queued yet, so the host refuses; the question itself is still recorded and
        // must quote the displayed subject, not the blank one.
        awaitTask(f.page->deleteOrRestore()); // cancelled
        QCOMPARE(f.host.questions[0].message, QStringLiteral("删除“无主题邮件”？"));
        QCOMPARE(f.host.pops, 0);
        f.host.answers << true;
        awaitTask(f.page->deleteOrRestore());
        // Two calls but one change and one pop, so the refused attempt reported nothing.
        QCOMPARE(changes, 1);
        QCOMPARE(f.host.pops, 1);
        QCOMPARE(f.mail->uids(MailFolder::trash).size(), 1);
    }

    void forwardReplyAndContexts()
    {
        Fixture f;
        f.open(f.inputs());
        f.page->forward();
        // One space from the prefix and three from the raw subject make four after the colon.
        QCOMPARE(f.host.forwards[0].first, QStringLiteral("Fwd:    "));
        QVERIFY(f.host.forwards[0].second.startsWith(
            QStringLiteral("\n\n---------- 转发的邮件 ----------\n发件人：教务处 <ar@zuvi.edu.cn>\n收件人：")));
        QVERIFY(f.host.forwards[0].second.endsWith(QStringLiteral("\n\n正文")));
        f.page->askAssistant();
        // Comparing the whole list also shows that forwarding raised no toast.
        QCOMPARE(f.host.toasts, QStringList{QStringLiteral("Pirra当前不可用。")});

        const auto page = f.page->currentPageContext();
        QCOMPARE(page->pageType, QStringLiteral("mail_detail"));
        QCOMPARE(page->selectedItemId, QString::number(f.uid));
        const auto selected = f.page->selectedMailContext();
        QCOMPARE(selected->senderEmail, QStringLiteral("ar@zuvi.edu.cn"));
        QCOMPARE(selected->attachments.size(), 4);
        QCOMPARE(selected->bodyExcerpt, QStringLiteral("正文"));

        // The limit is exclusive: an offset of 18 leaves the header expanded, 18.5 collapses it.
        f.page->onPlainScroll(18);
        QVERIFY(!f.page->collapsed());
        f.page->onPlainScroll(18.5);
        QVERIFY(f.page->collapsed());
    }
};

// Runs with a core application only, so code reached from these tests must not need a GUI
// application; the clipboard, for one, goes through the host.
QTEST_GUILESS_MAIN(MailDetailPageTest)
#include "tst_mail_detail_page.moc"
