#pragma once

#include "core/async_outcome.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>
#include <type_traits>

// Callers: build the callable as a named value before `co_await`ing the task
// (`auto op = [..] {..}; co_await chain.run(std::move(op));`). GCC 12 frees
// lambda temporaries of a co_await expression too early; the project builds
// with clang, but these sources should stay safe under other toolchains.
namespace velmira {

// Runs operations strictly one after another, in call order. Each operation
// starts only after every earlier one has finished, successfully or not: a
// failure reaches only its own caller and never blocks the next operation.
class SerialChain {
public:
    SerialChain() { m_tail.setValue(); }
    SerialChain(const SerialChain &) = delete;
    SerialChain &operator=(const SerialChain &) = delete;

    // True while no operation is queued or running.
    bool isIdle() const { return m_tail.isSettled(); }

    // Completes when everything queued so far has finished.
    QCoro::Task<> whenIdle()
    {
        const AsyncOutcome<void> tail = m_tail;
        co_await tail;
    }

    // `operation` is a callable returning QCoro::Task<T>; it is kept alive
    // until it has finished.
    template <typename Operation>
    auto run(Operation operation) -> std::invoke_result_t<Operation &>
    {
        using Result = typename std::invoke_result_t<Operation &>::value_type;
        const AsyncOutcome<void> previous = m_tail;
        AsyncOutcome<void> done;
        m_tail = done;
        return runAfter<Result>(previous, done, std::move(operation));
    }

private:
    template <typename Result, typename Operation>
    static QCoro::Task<Result> runAfter(AsyncOutcome<void> previous, AsyncOutcome<void> done,
                                        Operation operation)
    {
        co_await previous; // never throws: tails are only ever settled with a value
        // Opens the chain for the next operation however this one ends.
        struct Release {
            AsyncOutcome<void> done;
            ~Release() { done.setValue(); }
        } release{done};
        co_return co_await operation();
    }

    AsyncOutcome<void> m_tail;
};

} // namespace velmira
