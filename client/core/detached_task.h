#pragma once

#include "core/lifetime.h"

#include <QCoro/QCoroTask>

#include <QLoggingCategory>

#include <exception>
#include <functional>

namespace velmira {

// Runs `task` on without anyone awaiting it (see core/lifetime.h for the
// rules of work that outlives its caller). Its owner reports the failures the
// user must hear of; one that escapes anyway is logged with `category` under
// `operation` (a literal naming the work) instead of reaching the event loop,
// and an OperationCancelled ends it quietly.
//
// `category` is the area's category function, as given to qCWarning (lcMail).
void startDetached(QCoro::Task<> task, const QLoggingCategory &(*category)(), const char *operation);

// The same for a caller that waits yet wants no failure (QML awaiting a
// refresh whose failure the page shows itself): ends when `task` ends.
QCoro::Task<> loggingFailures(QCoro::Task<> task, const QLoggingCategory &(*category)(), const char *operation);

// For an owner that shows its work's failures itself: any failure of `task`
// is logged and handed to `report` while `alive` holds.
QCoro::Task<> reportingFailures(QCoro::Task<> task, Lifetime::Guard alive,
                                std::function<void(std::exception_ptr)> report,
                                const QLoggingCategory &(*category)(), const char *operation);

} // namespace velmira
