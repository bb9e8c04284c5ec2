#pragma once

// A scope that names the helper event to report when an exception leaves
// it. It remembers how many exceptions were in flight when it was opened, so
// a scope left normally (also while an outer exception unwinds through a
// handler that succeeded) reports nothing. Nested scopes report innermost
// first, since inner ones are destroyed first.

#include "windows/front/helper_event_log.h"

#include <exception>
#include <utility>

namespace vornel::helper {

class FailureEvent {
public:
    FailureEvent(unsigned index, HelperEventReporter report)
        : m_index(index), m_report(std::move(report)), m_exceptionsAtEntry(std::uncaught_exceptions())
    {
    }
    ~FailureEvent()
    {
        if (std::uncaught_exceptions() > m_exceptionsAtEntry && m_report) {
            try {
                m_report(m_index);
            } catch (...) {
            }
        }
    }
    FailureEvent(const FailureEvent &) = delete;
    FailureEvent &operator=(const FailureEvent &) = delete;

    void set(unsigned index) noexcept { m_index = index; }
    unsigned index() const noexcept { return m_index; }
    // The slot the checks move as they pass their steps.
    unsigned *slot() noexcept { return &m_index; }

private:
    unsigned m_index;
    HelperEventReporter m_report;
    int m_exceptionsAtEntry;
};

} // namespace vornel::helper
