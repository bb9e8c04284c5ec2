// The desktop mail list with 10,000 mails.
// 1. 10,000 search results of a fake mail service scrolled at a steady 40
//    pixels per frame: the time from each scroll step to its frame on screen
//    (median, p95, worst). Run under an X server; the aim is a p95 under
//    16.7 ms.
// 2. A session against Dovecot with a 10,000-mail inbox through the real
//    mail engine: first page shown, 150 rows scrolled with the wheel, a
//    search over the whole folder and one mail opened and closed; the
//    process's resident memory after each step and its growth over the
//    session. Aim: growth under 100 MB.
// 3. A mail to 10,000 people opened and its recipients expanded: the
//    resident memory it costs. Aim: flat (a few MB).
#ifndef Q_MOC_RUN
#include "mail/services/mail_service_io.h"
#include "support/fake_mail_service.h"
#include "support/first_frame_probe.h"
#include "support/frame_timing.h"
#include "support/mail_peers.h"
#include "support/mail_screen_scene.h"
#include "support/qml_scene.h"
#endif
#include "mail/pages/mail_screens.h"
#include "widgets/root_navigator.h"

#include <QElapsedTimer>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

#include <malloc.h>

#include <algorithm>

// Measures frame times and memory of the mail tab as a user would drive it. Each test sets up its
// own mailbox first, then builds the QML scene on it and takes the page's MailPageState from the
// "st" property. Steps go through that state or through input on the window, and a reading follows
// only after a wait. The checks cover that the steps were reached; the times and memory sizes are
// printed, not checked against the aims. The imports pull in statically linked QML modules, which
// the engine could not find otherwise.
Q_IMPORT_QML_PLUGIN(Velmira_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_ShellCorePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_AssistantScopesPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_MailPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_MotionPlugin)

using namespace velmira;
using namespace velmira::test;


// Qt Test runs these slots in the order they are declared, in one process. Memory kept from an
// earlier test is therefore already in a later one's first reading, and growth is taken between
// readings of the same test.
class BenchMailList : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void scrollTenThousandResults()
    {
        auto service = std::make_shared<FakeMailService>();
        service->fill(MailFolder::inbox, 10000, QStringLiteral("课程通知"));
        const FakeMailboxForScreens mailbox(service);
        const QmlScene scene = makeQmlScene(kMailTabScene);
        QVERIFY(scene);
        auto *state = scene.item(QStringLiteral("mailPage"))->property("st").value<MailPageState *>();
        QTRY_VERIFY(state && state->hasSnapshot());
        // The search text is part of the text given to fill(). Waiting for a count of 10,000 puts
        // every result in the list before the first timed frame.
        state->onSearchChanged(QStringLiteral("课程"));
        QTRY_COMPARE_WITH_TIMEOUT(state->visibleCount(), 10000, 10000);
        QQuickItem *list = scene.visibleItem(QStringLiteral("mail-list"));
        QVERIFY(list);

        // The position is set directly, without wheel or flick animation, so each frame gets the
        // same work. 600 steps of 40 pixels ask for 24,000 pixels of travel.
        const auto times = timeFrames(scene.window.get(), 600, [list](int) {
            list->setProperty("contentY", list->property("contentY").toReal() + 40);
        });
        if (!times)
            QFAIL("no frame");
        qInfo("mail list, 10000 rows, 600 scroll frames: median %.2f ms, p95 %.2f ms, worst %.2f ms", times->median,
              times->p95, times->worst);
    }

    void manyRecipientsMemory()
    {
        const MailAccessCredentials alice =
            MailAccessCredentials::fromUserId(QStringLiteral("alice"), QStringLiteral("secret-1"));
        DovecotPeer dovecot(trustedMailTestAuthority());
        QByteArray to = "To: ";
        // A comma, a line break and a space join the addresses, which folds the header: a line
        // that starts with a space continues the To field. The list begins "Student 0 <s0@…>",
        // then "Student 1 <s1@…>" on the next line, and comes to about 400 KB.
        for (int i = 0; i < 10000; ++i)
            to += (i ? ",\r\n " : "") + QByteArray("Student ") + QByteArray::number(i) + " <s" + QByteArray::number(i)
                + "@mail.zuvi.edu.cn>";
        dovecot.save(alice.email, QStringLiteral("INBOX"),
                     "From: office@zuvi.edu.cn\r\n" + to
                         + "\r\nSubject: All students\r\nDate: Mon, 2 Mar 2026 09:00:00 +0800\r\n\r\nHello.\r\n");
        MailServerSettings settings;
        settings.imapHost = DovecotPeer::host();
        settings.smtpHost = QStringLiteral("smtp.zuvi.test");
        settings.connectAddress = QStringLiteral("127.0.0.1");
        settings.imapConnectPort = dovecot.port();
        const FakeMailboxForScreens mailbox(std::make_shared<IoMailService>(settings), alice);
        // VmRSS is the current resident size and can fall again, unlike the peak in VmHWM, so the
        // differences below are printed with their sign.
        const auto rssMib = [] { return double(processMemoryKib("VmRSS")) / 1024.0; };

        QmlScene scene = makeQmlScene(kMailTabScene);
        QVERIFY(scene);
        auto *state = scene.item(QStringLiteral("mailPage"))->property("st").value<MailPageState *>();
        QTRY_VERIFY_WITH_TIMEOUT(state && state->hasSnapshot(), 60000);
        // The snapshot can be there before its rows are drawn. The pause keeps that work out of
        // the cost of opening the mail.
        QTest::qWait(300);
        const double listed = rssMib();
        state->tapRow(state->visibleMessages().first().uid);
        QTRY_VERIFY_WITH_TIMEOUT(scene.visibleItem(QStringLiteral("mail-detail-recipients")), 60000);
        QTest::qWait(300);
        const double opened = rssMib();
        // The recipients item shows that the mail is open and is also what gets clicked. The last
        // reading comes a fixed second after the click.
        scene.click(scene.visibleItem(QStringLiteral("mail-detail-recipients")));
        QTest::qWait(1000);
        const double expanded = rssMib();
        qInfo("10000 recipients: rss %.1f MiB listed, %+.1f opened, %+.1f expanded (%+.1f in all)", listed,
              opened - listed, expanded - opened, expanded - listed);
    }

    // Each reading is the baseline of the next step, so the order of the steps is part of the
    // result: first page, scrolled, searched, mail open, back on the list. The session's growth is
    // the last of these minus the first.
    void sessionMemoryAgainstDovecot()
    {
        constexpr int kMails = 10000;
        const MailAccessCredentials alice =
            MailAccessCredentials::fromUserId(QStringLiteral("alice"), QStringLiteral("secret-1"));
        DovecotPeer dovecot(trustedMailTestAuthority());
        dovecot.fillMaildir(alice.email, QStringLiteral("INBOX"), kMails);
        MailServerSettings settings;
        settings.imapHost = DovecotPeer::host();
        settings.smtpHost = QStringLiteral("smtp.zuvi.test");
        settings.connectAddress = QStringLiteral("127.0.0.1");
        settings.imapConnectPort = dovecot.port();
        const FakeMailboxForScreens mailbox(std::make_shared<IoMailService>(settings), alice);

        const auto rssMib = [] { return double(processMemoryKib("VmRSS")) / 1024.0; };
        // Bytes handed out by malloc, large blocks (mapped one by one) included.
        const auto heapMib = [] {
            // Read this beside the resident size: if that grows while the heap stays level, the
            // pages are more likely kept by the allocator than held by live objects.
            const struct mallinfo2 info = mallinfo2();
            return double(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
        };
        // Asks for 20 frames at least 20 ms apart, about 400 ms in all, while the event loop runs,
        // so pending drawing and deferred deletions are done before a reading.
        const auto settle = [](QmlScene &scene) {
            for (int i = 0; i < 20; ++i) {
                scene.window->update();
                QTest::qWait(20);
            }
        };

        QmlScene scene = makeQmlScene(kMailTabScene);
        QVERIFY(scene);
        auto *state = scene.item(QStringLiteral("mailPage"))->property("st").value<MailPageState *>();
        QTRY_VERIFY_WITH_TIMEOUT(state && state->hasSnapshot(), 120000);
        QQuickItem *list = nullptr;
        QTRY_VERIFY((list = scene.visibleItem(QStringLiteral("mail-list"))) != nullptr);
        settle(scene);
        const double rssFirst = rssMib();
        const double heapFirst = heapMib();
        qInfo("first page shown: rss %.1f MiB, heap %.1f MiB", rssFirst, heapFirst);

        int steps = 0;
        // The limit of 3000 steps ends the loop if the list stops moving; the row reached is
        // printed below. Waiting out each page load keeps wheel steps from being spent at the end
        // of the rows loaded so far.
        while (listIndexAt(list, 0) < 150 && steps < 3000) {
            wheelDown(scene.window.get(), list);
            ++steps;
            if (state->loadingMore())
                QTRY_VERIFY_WITH_TIMEOUT(!state->loadingMore(), 60000);
        }
        settle(scene);
        const int topRow = listIndexAt(list, 0);
        const double rssScrolled = rssMib();
        qInfo("scrolled with %d wheel steps to row %d, %lld rows loaded: rss %.1f MiB (+%.1f), heap %.1f MiB", steps,
              topRow, qint64(state->snapshot()->messages.size()), rssScrolled, rssScrolled - rssFirst, heapMib());

        state->onSearchChanged(QStringLiteral("通知"));
        // An idle state alone proves little, since searching() may also be false before the search
        // begins; results must be present too.
        QTRY_VERIFY_WITH_TIMEOUT(state->searchResults().has_value() && !state->searching(), 120000);
        settle(scene);
        const double rssSearched = rssMib();
        qInfo("search with %d results: rss %.1f MiB (+%.1f), heap %.1f MiB", state->visibleCount(), rssSearched,
              rssSearched - rssScrolled, heapMib());

        auto *navigator = qobject_cast<RootNavigator *>(scene.item(QStringLiteral("navigator")));
        QVERIFY(navigator);
        // Takes the row at half the list's height. A negative index means no row there, so it is
        // checked before at() uses it.
        const int opened = listIndexAt(list, list->height() / 2);
        QVERIFY(opened >= 0);
        state->tapRow(state->visibleMessages().at(opened).uid);
        QTRY_VERIFY_WITH_TIMEOUT(scene.visibleItem(QStringLiteral("mail-detail-expanded-header")), 60000);
        settle(scene);
        const double rssOpen = rssMib();
        qInfo("one mail open: rss %.1f MiB (+%.1f), heap %.1f MiB", rssOpen, rssOpen - rssSearched, heapMib());
        QVERIFY(navigator->popPage());
        // The reading must wait until only the root page is left, or the mail's page would still
        // count.
        QTRY_COMPARE(navigator->depth(), 1);
        settle(scene);
        const double rssBack = rssMib();
        qInfo("back on the list: rss %.1f MiB (%+.1f), heap %.1f MiB", rssBack, rssBack - rssOpen, heapMib());
        qInfo("session growth: rss %+.1f MiB, heap %+.1f MiB (aim: under 100 MB)", rssBack - rssFirst,
              heapMib() - heapFirst);

        // Where the growth sits: a second whole-folder search must not add
        // as much again, and what the allocator keeps for reuse shows once
        // it hands its free pages back.
        state->onSearchChanged(QStringLiteral("通知 1"));
        // Results of the first search may still be present, so the count tells the two apart. 1111
        // fits mails numbered 0 to 9999 whose number starts with 1: 1 + 10 + 100 + 1000.
        QTRY_VERIFY_WITH_TIMEOUT(state->visibleCount() == 1111 && !state->searching(), 120000);
        settle(scene);
        const double rssAgain = rssMib();
        qInfo("a second search (%d results): rss %.1f MiB (%+.1f)", state->visibleCount(), rssAgain,
              rssAgain - rssBack);
        // Trimming lowers the resident size but not the heap figure, which leaves out free blocks.
        // It comes last because it would distort the earlier comparisons.
        malloc_trim(0);
        qInfo("free heap pages handed back: rss %.1f MiB (%+.1f over the first page), heap %.1f MiB", rssMib(),
              rssMib() - rssFirst, heapMib());
    }
};

// The scenes need a GUI application; the guiless variant creates only a core one, which cannot
// show windows.
QTEST_MAIN(BenchMailList)
#include "bench_mail_list.moc"
