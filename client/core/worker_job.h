#pragma once

#include "core/failure_log.h"

#include <QString>
#include <QThreadPool>

#include <cstdio>
#include <utility>

namespace velmira {

// Runs `job` on the global thread pool with nobody waiting for it. An
// exception that leaves a pool thread ends the program (the pool rethrows
// it), so whatever `job` throws, running out of memory included, ends the
// job alone and is logged with `category` under `operation` (a literal).
template <typename Job>
void startOnWorker(Job job, QMessageLogger::CategoryFunction category, const char *operation)
{
    QThreadPool::globalInstance()->start([job = std::move(job), category, operation]() mutable {
        try {
            job();
        } catch (...) {
            try {
                logCurrentFailure(category, QString::fromLatin1(operation));
            } catch (...) {
                // Without memory even for the log line.
                std::fputs("velmira: a worker job failed\n", stderr);
            }
        }
    });
}

} // namespace velmira
