// The study window on a screen smaller than its usual size: run on an
// offscreen screen of 1280 × 800 (see the test's environment).

// moc cannot parse the coroutine headers; the test class needs none of them.
#ifndef Q_MOC_RUN
#include "app/study_window_app.h"
#include "platform/multi_window.h"
#include "assistant/services/ai_assistant_service.h"
#include "study/services/study_window_manager.h"
#include "support/async_test.h"
#include "support/session_services.h"
#include "support/shell_session_fixture.h"
#include "support/study_window_program.h"
#endif

#include <QGuiApplication>
#include <QQuickWindow>
#include <QScreen>
#include <QtTest>

using namespace velmira;
using velmira::test::awaitTask;
using velmira::test::ShellSessionPeers;

// Checks the size and position that a study window gets on screens of different sizes, in two
// ways. The table-driven placement test hands plain rectangles to studyWindowPlacement, so it
// needs no real screen of each size. The other test opens a study window through MultiWindow and
// StudyWindowManager, then compares what is shown with the primary screen's available area, which
// has to be 1280 × 800 for the test to pass.
class TstStudyWindowPlacement : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void placement_data()
    {
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QRect>("frame");
        QTest::addColumn<QSize>("minimum");
        // The frame is centred in the available area: (1920 - 1440) / 2 = 240 from the left and
        // (1080 - 900) / 2 = 90 from the top.
        QTest::newRow("roomy screen: the usual size, centred")
            << QRect(0, 0, 1920, 1080) << QRect(240, 90, 1440, 900) << QSize(980, 680);
        QTest::newRow("exactly the usual size") << QRect(0, 0, 1440, 900) << QRect(0, 0, 1440, 900) << QSize(980, 680);
        QTest::newRow("laptop: the whole screen") << QRect(0, 0, 1280, 800) << QRect(0, 0, 1280, 800)
                                                  << QSize(980, 680);
        QTest::newRow("laptop with a top bar") << QRect(0, 32, 1280, 768) << QRect(0, 32, 1280, 768) << QSize(980, 680);
        // Each axis is fitted by itself and then shifted by the screen's origin: the width shrinks
        // to 1366 at x = 1920, while the height stays 900 and is centred at (1000 - 900) / 2 = 50.
        QTest::newRow("second screen to the right, too narrow")
            << QRect(1920, 0, 1366, 1000) << QRect(1920, 50, 1366, 900) << QSize(980, 680);
        // The minimum size has to shrink too, or 980 × 680 would force the window past the edges
        // of this screen.
        QTest::newRow("below the minimum") << QRect(0, 0, 800, 600) << QRect(0, 0, 800, 600) << QSize(800, 600);
        // A default QRect is empty; it must give the usual size at the origin, not a window of no
        // size.
        QTest::newRow("no screen") << QRect() << QRect(0, 0, 1440, 900) << QSize(980, 680);
    }

    void placement()
    {
        QFETCH(QRect, available);
        QFETCH(QRect, frame);
        QFETCH(QSize, minimum);
        const StudyWindowPlacement placed = studyWindowPlacement(available);
        QCOMPARE(placed.frame, frame);
        QCOMPARE(placed.minimum, minimum);
    }

    // The window a study document opens in, on this process's 1280 × 800
    // screen: wholly on it, its tab strip and drag band at the top included.
    void studyWindowFitsTheSmallScreen()
    {
        const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
        QCOMPARE(available.size(), QSize(1280, 800));

        ShellSessionPeers peers;
        peers.saveAccount(ShellSessionPeers::kUser, ShellSessionPeers::kPassword);
        MultiWindow windows;
        // The lambda captures peers by reference; peers is declared before windows and so outlives
        // it.
        windows.setEntry([&](AppWindow &window, const QStringList &) {
            test::startStudyWindowApp(window, windows, peers, peers.preferences);
        });
        windows.startMainWindow({});
        AppWindow *study = awaitTask(StudyWindowManager::create(
            {AssistantStudyDocument::forSource(QStringLiteral("notes.pdf"),
                                               ShellSessionPeers::kSite + QStringLiteral("/pluginfile.php/1/notes.pdf"))},
            windows));
        QVERIFY(study);
        QQuickWindow *shown = study->quickWindow();
        QVERIFY(shown);
        QTRY_VERIFY(shown->isVisible());
        // Border included, as the system draws it.
        QTRY_COMPARE(shown->frameGeometry(), available);
        QVERIFY(shown->geometry().top() >= available.top());
        QVERIFY(shown->minimumWidth() <= available.width() && shown->minimumHeight() <= available.height());
        study->close();
    }
};

QTEST_MAIN(TstStudyWindowPlacement)
#include "tst_study_window_placement.moc"
