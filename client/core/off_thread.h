#pragma once

#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace velmira {

// Runs `work` on the global thread pool and resumes the caller on its own
// thread with the result; what `work` throws is rethrown to the caller.
// `work` must own everything it reads (plain values, implicitly shared copies):
// the caller's thread goes on meanwhile.
template <typename Work>
auto runOffThread(Work work) -> QCoro::Task<std::invoke_result_t<Work &>>
{
    using Result = std::invoke_result_t<Work &>;
    struct Outcome {
        std::optional<Result> value;
        std::exception_ptr failure;
    };
    // The job and its future are named values: a temporary in the awaited
    // expression would live across the suspension.
    auto job = [work = std::move(work)]() mutable -> Outcome {
        Outcome outcome;
        try {
            outcome.value.emplace(work());
        } catch (...) {
            outcome.failure = std::current_exception();
        }
        return outcome;
    };
    QFuture<Outcome> future = QtConcurrent::run(std::move(job));
    Outcome outcome = co_await future;
    if (outcome.failure)
        std::rethrow_exception(outcome.failure);
    co_return std::move(*outcome.value);
}

} // namespace velmira
