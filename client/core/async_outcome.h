#pragma once

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmira {

// A result that is settled once and that any number of coroutines can await;
// each awaiter gets its own copy of the value, or the stored exception again.
// Awaiters resume synchronously inside settle(), in the order they began to
// wait. Everything runs on one thread.
template <typename T>
class AsyncOutcome {
    struct State {
        bool settled = false;
        std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
        std::exception_ptr error;
        std::vector<std::coroutine_handle<>> waiters;
    };

public:
    AsyncOutcome() : m_state(std::make_shared<State>()) {}

    bool isSettled() const { return m_state->settled; }
    // The same outcome (copies share one state).
    bool sameAs(const AsyncOutcome &other) const { return m_state == other.m_state; }

    template <typename U = T>
        requires(!std::is_void_v<U>)
    void setValue(U value)
    {
        if (markSettled())
            return;
        m_state->value.emplace(std::move(value));
        resumeAll();
    }

    void setValue()
        requires std::is_void_v<T>
    {
        if (markSettled())
            return;
        resumeAll();
    }

    void setException(std::exception_ptr error)
    {
        if (markSettled())
            return;
        m_state->error = std::move(error);
        resumeAll();
    }

    auto operator co_await() const noexcept
    {
        struct Awaiter {
            std::shared_ptr<State> state;
            bool await_ready() const noexcept { return state->settled; }
            void await_suspend(std::coroutine_handle<> handle) { state->waiters.push_back(handle); }
            T await_resume() const
            {
                if (state->error)
                    std::rethrow_exception(state->error);
                if constexpr (!std::is_void_v<T>)
                    return *state->value;
            }
        };
        return Awaiter{m_state};
    }

private:
    // True when the outcome was already settled; a second settlement is ignored.
    bool markSettled()
    {
        if (m_state->settled)
            return true;
        m_state->settled = true;
        return false;
    }

    void resumeAll()
    {
        // Keep the state alive while waiters run: one of them may drop the last
        // other reference to it.
        const std::shared_ptr<State> keep = m_state;
        const std::vector<std::coroutine_handle<>> waiters = std::exchange(keep->waiters, {});
        for (std::coroutine_handle<> waiter : waiters)
            waiter.resume();
    }

    std::shared_ptr<State> m_state;
};

} // namespace velmira
