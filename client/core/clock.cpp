#include "core/clock.h"

#include "core/async_outcome.h"

#include <QTimer>

#include <limits>

namespace velmira {

Instant SystemClock::now() const
{
    using namespace std::chrono;
    return Instant::fromMicros(
        duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

QCoro::Task<> SystemClock::delay(std::chrono::milliseconds duration)
{
    // QTimer takes an int of milliseconds: a longer wait goes in turns of at
    // most that, never through a cut-down (even negative) figure.
    constexpr std::chrono::milliseconds kLongest(std::numeric_limits<int>::max());
    while (duration > kLongest) {
        co_await delay(kLongest);
        duration -= kLongest;
    }
    AsyncOutcome<void> elapsed;
    // A precise timer never fires early; coarse timers may, and callers rely on
    // "at least this long".
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, [elapsed]() mutable { elapsed.setValue(); });
    timer.start(std::max(duration, std::chrono::milliseconds(0)));
    co_await elapsed;
}

SystemClock &SystemClock::instance()
{
    static SystemClock clock;
    return clock;
}

} // namespace velmira
