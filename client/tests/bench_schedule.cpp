// The schedule tab over a heavy week: about 60 class meetings, 20 TA entries,
// 150 deadlines and 10 exams. Reports the time of one rebuild of the week's
// state (everything the page draws, text fitting included) and the frame
// times while switching weeks and while scrolling, rendered offscreen; and
// the rebuild of a 120-course term's week. Aims:
// a rebuild well under one frame, frames within 16.7 ms at the 95th
// percentile.
#include "support/qml_scene.h"
#include "support/schedule_fixture.h"

#include <QElapsedTimer>
#include <QSGRendererInterface>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

#include <algorithm>

// Fills a test session with a heavy week and times it at two levels: the state object alone, then
// the real page in a window. The helpers build the fixtures, which are put on the peers before
// login; percentile condenses the samples into the printed medians and 95th percentiles. The
// checks only prove that the data arrived and was laid out, so a slow run still passes and its
// figures have to be read. The imports link in the static QML modules that the scene's import
// lines need.
Q_IMPORT_QML_PLUGIN(Velmira_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_ShellCorePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_PickersPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_MotionPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_SchedulePlugin)

using namespace velmira;
using namespace velmira::test;

namespace {

TimetableData heavyTimetable()
{
    TimetableData data = scheduleTimetable();
    // Only the courses and exams of the fixture timetable are replaced; whatever else it holds
    // stays as it was.
    data.courses.clear();
    // 20 courses with three meetings each, spread over the week and the day.
    for (int c = 0; c < 20; ++c) {
        QList<TimetableMeeting> meetings;
        for (int m = 0; m < 3; ++m) {
            // Steps of two days keep a course's three meetings on different weekdays, numbered 1
            // to 7. Course 6 meets on 7, 2 and 4.
            const int weekday = (c + 2 * m) % 7 + 1;
            // Minutes of the day, from 480 (08:00) to 1200 (20:00), so the latest meeting ends at
            // 21:50. Course 6, m = 1: 23 % 13 = 10, hence 1080, or 18:00.
            const int start = 480 + ((c * 3 + m * 5) % 13) * 60;
            meetings.append(scheduleMeeting(weekday, start, start + 110, QStringLiteral("R%1").arg(100 + c)));
        }
        // Titles alternate between Chinese and longer English ones, so that fitting the text meets
        // both scripts.
        data.courses.append(scheduleCourse(QStringLiteral("C%1").arg(1000 + c),
                                           c % 2 ? QStringLiteral("Advanced Topics in Course %1").arg(c)
                                                 : QStringLiteral("专业课程第%1号").arg(c),
                                           QStringLiteral("教师%1；Teacher %2").arg(c).arg(c + 1), meetings));
    }
    data.exams.clear();
    for (int e = 0; e < 10; ++e) {
        // Exams fall on 14 to 20 September and wrap after seven: e = 7 is on the 14th again, from
        // 900 to 960 (15:00 to 16:00). Their codes are those of the first ten courses.
        data.exams.append(scheduleExam(QStringLiteral("C%1").arg(1000 + e), QStringLiteral("考试%1").arg(e),
                                       QDate(2026, 9, 14 + e % 7), 540 + (e % 4) * 120, 600 + (e % 4) * 120,
                                       QStringLiteral("Hall"), QString::number(e)));
    }
    return data;
}

QList<QJsonObject> heavyEvents()
{
    QList<QJsonObject> events;
    for (int i = 0; i < 150; ++i) {
        // Spreads 21 or 22 deadlines over each day of the same week, at hours 8 to 22. For i = 10
        // that is 17 September, 8 + 70 % 15 = 18 hours and 130 % 60 = 10 minutes: 18:10.
        events.append(scheduleEvent(1000 + i, QStringLiteral("作业 %1").arg(i),
                                    campusInstant(2026, 9, 14 + i % 7, 8 + (i * 7) % 15, (i * 13) % 60),
                                    QStringLiteral("Course %1").arg(i % 9), i % 5 == 0));
    }
    return events;
}

// Sorts its own copy, so the caller's samples keep their order, and picks a measured value without
// interpolating. With 60 samples, p = 0.95 gives 0.95 * 59 + 0.5 = 56.55, index 56; p = 0.5 gives
// index 30, the upper of the middle two.
double percentile(QList<double> values, double p)
{
    // Without this the index would be -1. No samples therefore print as 0 ms, which the frame
    // count beside the figure gives away.
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    const qsizetype index = std::min<qsizetype>(values.size() - 1, qsizetype(p * double(values.size() - 1) + 0.5));
    return values[index];
}

// The two null properties are filled from C++ by name when the scene is made, and "page" is the
// name the benchmark looks the page up by; renaming one here means renaming it there.
const char *const kScene = R"QML(
import QtQuick
import Velmira.Theme
import Velmira.Schedule

Window {
    id: window
    property var session: null
    property var taCourses: null
    width: 1200
    height: 860
    ZuviTheme.theme: AppTheme.light
    SchedulePage {
        objectName: "page"
        anchors.fill: parent
        session: window.session
        taCourses: window.taCourses
    }
}
)QML";

} // namespace

class BenchSchedule : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void heavyWeek()
    {
        // Comes before the scene makes its window, because Qt Quick settles its graphics API with
        // the first window.
        useSoftwareRendering();
        ScheduleSession f(false);
        f.peers.mis->timetable.setStanding(heavyTimetable());
        f.peers.site.setTimelineEvents(heavyEvents());
        f.login();
        for (int t = 0; t < 20; ++t) {
            // Each entry lasts 50 minutes and starts between 600 and 1199. t = 17 gives weekday 4
            // and 629 % 600 = 29, so 629 to 679 (10:29 to 11:19).
            f.addTa(scheduleTaEntry(QStringLiteral("ta%1").arg(t), QStringLiteral("TA 辅导 %1").arg(t), t % 7 + 1,
                                    600 + (t * 37) % 600, 650 + (t * 37) % 600, QStringLiteral("D%1").arg(t)));
        }
        // Stops here if deadlines are absent, since the timings below would then describe a
        // lighter week.
        QCOMPARE(int(f.session->timeline().size()), 150);

        // One rebuild of the state, as every notification, tick and action
        // causes it.
        auto state = f.makeState();
        // No page is attached to this state, so the board width that a window would supply is set
        // by hand.
        state->setBoardWidth(1000);
        QList<double> rebuilds;
        for (int i = 0; i < 60; ++i) {
            QElapsedTimer timer;
            timer.start();
            state->refreshCurrentTime(); // a tick: the week is rebuilt
            const QVariantMap board = state->board();
            rebuilds.append(double(timer.nsecsElapsed()) / 1e6);
            // Checked after the sample is stored, so turning the blocks into a list is not part of
            // the measured time.
            QVERIFY(board.value(QStringLiteral("blocks")).toList().size() >= 60);
        }

        QmlScene scene = makeQmlScene(kScene, {{QStringLiteral("session"), QVariant::fromValue(f.session.get())},
                                               {QStringLiteral("taCourses"), QVariant::fromValue(f.taCourses.get())}});
        QVERIFY(scene);
        auto *page = scene.item(QStringLiteral("page"));
        // The page's own state, not the one timed above; shifting the week on the other would not
        // move this page.
        auto *pageState = page->property("pageState").value<SchedulePageState *>();
        // Waits until the board shows, which keeps the loading of the page out of the frame times.
        QTRY_VERIFY(scene.visibleItem(QStringLiteral("schedule-week-board")));
        QQuickItem *scroll = scene.item(QStringLiteral("schedule-scroll"));

        QList<double> frames;
        QElapsedTimer clock;
        const auto frameAfter = [&](const std::function<void()> &change) {
            // The spy has to exist before the change, or a quick swap could be missed. update()
            // asks for a frame even when the change alters nothing on screen, and a frame that
            // takes over a second is left out of the samples.
            QSignalSpy swapped(scene.window.get(), &QQuickWindow::frameSwapped);
            clock.start();
            change();
            scene.window->update();
            if (swapped.wait(1000))
                frames.append(double(clock.nsecsElapsed()) / 1e6);
        };
        // Goes one week forward and back in turn, so the filled week and its neighbour alternate
        // and the page ends where it began.
        for (int i = 0; i < 30; ++i)
            frameAfter([&] { pageState->shiftWeek(i % 2 ? -1 : 1); });
        // Copied before the clear, because frameAfter appends to the same list for the scrolling.
        QList<double> weekFrames = frames;
        frames.clear();
        const double maxY = std::max(0.0, scroll->property("contentHeight").toDouble() - scroll->height());
        // Two passes from the top to 29/30 of the way down. With maxY = 600, i = 15 scrolls to
        // 300, i = 29 to 580, and i = 30 jumps back to 0.
        for (int i = 0; i < 60; ++i)
            frameAfter([&] { scroll->setProperty("contentY", maxY * (i % 30) / 30.0); });
        const QList<double> scrollFrames = frames;

        // Printed with the figures because frame times from different renderers cannot be
        // compared.
        const QString renderer = scene.window->rendererInterface()->graphicsApi() == QSGRendererInterface::Software
                                     ? QStringLiteral("Qt Quick software renderer, offscreen")
                                     : QStringLiteral("other");
        qInfo().noquote() << QStringLiteral("renderer: %1").arg(renderer);
        qInfo().noquote() << QStringLiteral("state rebuild: median %1 ms, p95 %2 ms")
                                 .arg(percentile(rebuilds, 0.5), 0, 'f', 2)
                                 .arg(percentile(rebuilds, 0.95), 0, 'f', 2);
        qInfo().noquote() << QStringLiteral("week switch frames: median %1 ms, p95 %2 ms (%3 frames)")
                                 .arg(percentile(weekFrames, 0.5), 0, 'f', 2)
                                 .arg(percentile(weekFrames, 0.95), 0, 'f', 2)
                                 .arg(weekFrames.size());
        qInfo().noquote() << QStringLiteral("scroll frames: median %1 ms, p95 %2 ms (%3 frames)")
                                 .arg(percentile(scrollFrames, 0.5), 0, 'f', 2)
                                 .arg(percentile(scrollFrames, 0.95), 0, 'f', 2)
                                 .arg(scrollFrames.size());
    }

    // A 120-course term (48 classes a day, up to 7 at once): one rebuild of
    // the week's state at the widths of a large and a small window, the
    // day layout of overlapping classes included.
    void busyTerm()
    {
        ScheduleSession f(false);
        f.peers.mis->timetable.setStanding(busyTimetable(120));
        f.login();
        auto state = f.makeState();
        // Names the week to build explicitly, so that both widths are timed over the same classes.
        state->setVisibleWeekText(QStringLiteral("2026-10-12"));
        for (const double width : {1200.0, 900.0}) {
            state->setBoardWidth(width);
            // A fresh list for each width keeps the two sets of figures apart.
            QList<double> rebuilds;
            for (int i = 0; i < 60; ++i) {
                QElapsedTimer timer;
                timer.start();
                state->refreshCurrentTime();
                const QVariantMap board = state->board();
                rebuilds.append(double(timer.nsecsElapsed()) / 1e6);
                // An empty week would rebuild quickly and say nothing about overlapping classes.
                QVERIFY(!board.value(QStringLiteral("blocks")).toList().isEmpty());
            }
            qInfo().noquote() << QStringLiteral("120-course week at %1 px, state rebuild: median %2 ms, p95 %3 ms")
                                     .arg(width)
                                     .arg(percentile(rebuilds, 0.5), 0, 'f', 2)
                                     .arg(percentile(rebuilds, 0.95), 0, 'f', 2);
        }
    }
};

// The scene needs a GUI application, which this macro creates before the tests run.
QTEST_MAIN(BenchSchedule)
#include "bench_schedule.moc"
