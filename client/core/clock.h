#pragma once

#include "core/instant.h"

#include <QCoro/QCoroTask>

#include <chrono>

namespace velmira {

// The time source and the timer wait of every component that waits or stamps
// times, so that tests can move time by hand instead of sleeping.
class Clock {
public:
    virtual ~Clock() = default;

    virtual Instant now() const = 0;
    // Completes after `duration`; a zero or negative duration completes at the
    // next turn of the event loop (the fake: at its next advance).
    virtual QCoro::Task<> delay(std::chrono::milliseconds duration) = 0;
};

// Wall-clock time and QTimer waits.
class SystemClock final : public Clock {
public:
    Instant now() const override;
    QCoro::Task<> delay(std::chrono::milliseconds duration) override;

    // One shared instance for code that is given no clock.
    static SystemClock &instance();
};

} // namespace velmira
