#pragma once

#include "core/failure_log.h"

#include <QCoro/QCoroTask>

namespace velmira {

// Runs `task` without anyone awaiting it: for work whose owner reports its own
// failures, so an exception that escapes anyway is logged here rather than
// ending the program.
inline QCoro::Task<> runDetached(QCoro::Task<> task)
{
    try {
        co_await std::move(task);
    } catch (...) {
        logCurrentFailure(lcApp, QStringLiteral("a detached task"));
    }
}

} // namespace velmira
