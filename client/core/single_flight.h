#pragma once

#include "core/async_outcome.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

// Callers: build the callable as a named value before `co_await`ing the task
// (`auto op = [..] {..}; co_await chain.run(std::move(op));`). GCC 12 frees
// lambda temporaries of a co_await expression too early; the project builds
// with clang, but these sources should stay safe under other toolchains.
namespace velmira {

// Concurrent callers share one pending operation: the first call starts it,
// calls made while it runs wait for the same result or the same exception, and
// the first call after it finished starts a new one.
template <typename T>
class SingleFlight {
public:
    using Operation = std::function<QCoro::Task<T>()>;

    SingleFlight() : m_core(std::make_shared<Core>()) {}
    SingleFlight(const SingleFlight &) = delete;
    SingleFlight &operator=(const SingleFlight &) = delete;

    bool isRunning() const { return m_core->pending.has_value(); }

    // `operation` is only called when nothing is pending.
    QCoro::Task<T> run(Operation operation)
    {
        AsyncOutcome<T> outcome;
        if (m_core->pending) {
            outcome = *m_core->pending;
        } else {
            m_core->pending = outcome;
            // May finish at once, clearing the slot again; `outcome` stays valid.
            drive(m_core, outcome, std::move(operation));
        }
        co_return co_await outcome;
    }

private:
    struct Core {
        std::optional<AsyncOutcome<T>> pending;
    };

    // The operation lives in this frame; the core is shared, so the helper may
    // be destroyed while the operation still runs.
    static QCoro::Task<> drive(std::shared_ptr<Core> core, AsyncOutcome<T> outcome, Operation operation)
    {
        std::exception_ptr error;
        std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
        try {
            if constexpr (std::is_void_v<T>) {
                co_await operation();
                value.emplace(true);
            } else {
                value.emplace(co_await operation());
            }
        } catch (...) {
            error = std::current_exception();
        }
        // Clear the slot before waking the waiters, so a waiter that calls run()
        // again starts a fresh operation.
        core->pending.reset();
        if (error) {
            outcome.setException(error);
        } else if constexpr (std::is_void_v<T>) {
            outcome.setValue();
        } else {
            outcome.setValue(std::move(*value));
        }
    }

    std::shared_ptr<Core> m_core;
};

} // namespace velmira
