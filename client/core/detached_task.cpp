/*
 * Awaits a task inside a wrapper coroutine, so an exception that escapes the task ends in the log
 * instead of travelling further. startDetached is loggingFailures with the returned task dropped;
 * reportingFailures also passes the exception to its owner.
 */
#include "core/detached_task.h"

#include "core/failure_log.h"

#include <exception>

namespace velmira {

QCoro::Task<> loggingFailures(QCoro::Task<> task, const QLoggingCategory &(*category)(), const char *operation)
{
    try {
        co_await std::move(task);
    } catch (const OperationCancelled &) {
    } catch (...) {
        logCurrentFailure(category, QString::fromLatin1(operation));
    }
}

QCoro::Task<> reportingFailures(QCoro::Task<> task, Lifetime::Guard alive,
                                std::function<void(std::exception_ptr)> report,
                                const QLoggingCategory &(*category)(), const char *operation)
{
    try {
        co_await std::move(task);
    } catch (...) {
        logCurrentFailure(category, QString::fromLatin1(operation));
        // Tested only after the await, since the owner may have gone meanwhile. Cancellation has
        // no handler of its own here, so it is logged and reported too.
        if (alive)
            report(std::current_exception());
    }
}

void startDetached(QCoro::Task<> task, const QLoggingCategory &(*category)(), const char *operation)
{
    // Dropped unfinished, the task runs on and frees itself when it ends.
    loggingFailures(std::move(task), category, operation);
}

} // namespace velmira
