/*
 * Turns each delay into a stored wait that advance() settles in due order, so a test decides when
 * time passes.
 */
#include "support/fake_clock.h"

#include <algorithm>

namespace velmira::test {

FakeClock::FakeClock(Instant start) : m_now(start) {}

QCoro::Task<> FakeClock::delay(std::chrono::milliseconds duration)
{
    m_requested.append(duration);
    AsyncOutcome<void> outcome;
    m_waits.push_back({m_now.plusMillis(std::max<qint64>(duration.count(), 0)), m_nextOrder++, outcome});
    co_await outcome;
}

void FakeClock::advance(std::chrono::milliseconds duration)
{
    const Instant target = m_now.plusMillis(std::max<qint64>(duration.count(), 0));
    for (;;) {
        auto next = std::min_element(m_waits.begin(), m_waits.end(), [](const Wait &a, const Wait &b) {
            return a.due != b.due ? a.due < b.due : a.order < b.order;
        });
        if (next == m_waits.end() || next->due > target)
            break;
        m_now = std::max(m_now, next->due);
        // Settling can resume code that calls delay() again and grows m_waits, so the outcome is
        // copied and the entry erased first, and the earliest wait is searched anew.
        AsyncOutcome<void> outcome = next->outcome;
        m_waits.erase(next);
        outcome.setValue();
    }
    m_now = target;
}

} // namespace velmira::test
