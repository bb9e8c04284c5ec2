#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QQuickWindow>
#include <QSignalSpy>

#include <algorithm>
#include <functional>
#include <optional>

namespace velmira::test {

struct FrameTimes {
    double median = 0;
    double p95 = 0;
    double worst = 0;
};

// Runs `step` `count` times and times each from the step to the frame it
// causes on `window`; none when a step brings no frame within a second.
inline std::optional<FrameTimes> timeFrames(QQuickWindow *window, int count, const std::function<void(int)> &step)
{
    QList<double> frames;
    QElapsedTimer timer;
    for (int i = 0; i < count; ++i) {
        QSignalSpy swapped(window, &QQuickWindow::frameSwapped);
        timer.start();
        step(i);
        if (!swapped.wait(1000))
            return std::nullopt;
        frames << timer.nsecsElapsed() / 1e6;
    }
    std::sort(frames.begin(), frames.end());
    return FrameTimes{frames[frames.size() / 2], frames[int(frames.size() * 0.95)], frames.last()};
}

} // namespace velmira::test
