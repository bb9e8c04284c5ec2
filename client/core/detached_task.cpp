#include "core/detached_task.h"

#include "core/lifetime.h"

#include <exception>

namespace velmira {

QCoro::Task<> loggingFailures(QCoro::Task<> task, const QLoggingCategory &(*category)(), const char *operation)
{
    try {
        co_await std::move(task);
    } catch (const OperationCancelled &) {
    } catch (const std::exception &error) {
        // The texts are the user's own messages (already Chinese sentences
        // for them), never credentials.
        qCWarning(category).noquote() << operation << "failed:" << QString::fromUtf8(error.what());
    } catch (...) {
        qCWarning(category).noquote() << operation << "failed with an exception of an unknown type";
    }
}

void startDetached(QCoro::Task<> task, const QLoggingCategory &(*category)(), const char *operation)
{
    // Dropped unfinished, the task runs on and frees itself when it ends.
    loggingFailures(std::move(task), category, operation);
}

} // namespace velmira
