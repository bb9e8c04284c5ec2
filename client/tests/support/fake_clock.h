#pragma once

#include "core/async_outcome.h"
#include "core/clock.h"
#include "support/async_test.h"

#include <QList>

#include <chrono>
#include <vector>

namespace velmira::test {

// A clock whose time moves only when the test advances it. A delay completes
// (synchronously, inside advance) once the clock has reached its due time, so
// tests never sleep for real.
class FakeClock final : public Clock {
public:
    explicit FakeClock(Instant start = Instant::fromSeconds(1'700'000'000));

    Instant now() const override { return m_now; }
    QCoro::Task<> delay(std::chrono::milliseconds duration) override;

    // Moves time forward, completing due delays in the order of their due
    // times (equal ones in the order they were asked for); a delay asked for
    // while advancing is honoured too when it falls due within the advance.
    void advance(std::chrono::milliseconds duration);
    void setNow(Instant instant) { m_now = instant; }

    int pendingDelays() const { return int(m_waits.size()); }
    // Every duration asked for, in call order.
    const QList<std::chrono::milliseconds> &requestedDelays() const { return m_requested; }

private:
    struct Wait {
        Instant due;
        quint64 order;
        AsyncOutcome<void> outcome;
    };

    Instant m_now;
    quint64 m_nextOrder = 0;
    std::vector<Wait> m_waits;
    QList<std::chrono::milliseconds> m_requested;
};

// Runs `task` to its end like awaitTask, moving `clock` on by `step` whenever
// something waits on it, so that retry waits pass without real sleeping.
template <typename T>
T awaitTaskAdvancing(FakeClock &clock, QCoro::Task<T> task,
                     std::chrono::milliseconds step = std::chrono::milliseconds(50))
{
    QTimer ticker;
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, [&clock, step] {
        if (clock.pendingDelays() > 0)
            clock.advance(step);
    });
    ticker.start();
    return awaitTask(std::move(task));
}

} // namespace velmira::test
