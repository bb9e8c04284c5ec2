#pragma once

// Time and peak memory of one piece of work run in a child process of its
// own, so that its peak is its own and a crash, a stall or a runaway
// allocation is reported instead of ending the benchmark.

#include "support/process_status.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QtGlobal>

#include <cstdio>
#include <functional>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmira::test {

struct ChildMeasurement {
    bool started = false;  // false where no pipe to the child could be made
    bool finished = false; // the child reported and exited with 0
    int status = 0;        // the child's status as waitpid gave it
    double milliseconds = -1;
    qint64 peakKib = -1;
    QByteArray kept; // what the work returned, at most 159 bytes
};

// Forks a child held to `limitSeconds` and 6 GiB of address space. The child
// first calls `prepare`, whose cost does not count; then, with the peak
// reset, it times the work `prepare` returned.
inline ChildMeasurement measureInChild(unsigned limitSeconds,
                                       const std::function<std::function<QByteArray()>()> &prepare)
{
    struct Report {
        double milliseconds = -1;
        qint64 peakKib = -1;
        char kept[160] = {};
    };
    ChildMeasurement measurement;
    std::fflush(stdout);
    int fds[2];
    if (pipe(fds) != 0)
        return measurement;
    measurement.started = true;
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        // A runaway piece of work is stopped, whether it spins or allocates.
        alarm(limitSeconds);
        const rlim_t cap = rlim_t(6) << 30;
        const rlimit limit{cap, cap};
        setrlimit(RLIMIT_AS, &limit);
        const std::function<QByteArray()> work = prepare();
        QFile clear(QStringLiteral("/proc/self/clear_refs"));
        if (clear.open(QIODevice::WriteOnly))
            clear.write("5");
        clear.close();
        const qint64 before = processMemoryKib("VmRSS");
        QElapsedTimer timer;
        timer.start();
        const QByteArray kept = work();
        Report report;
        report.milliseconds = double(timer.nsecsElapsed()) / 1e6;
        report.peakKib = processMemoryKib("VmHWM") - before;
        qstrncpy(report.kept, kept.constData(), sizeof report.kept);
        [[maybe_unused]] const ssize_t written = write(fds[1], &report, sizeof report);
        _exit(0);
    }
    close(fds[1]);
    Report report;
    const ssize_t got = read(fds[0], &report, sizeof report);
    close(fds[0]);
    waitpid(child, &measurement.status, 0);
    measurement.finished = got == ssize_t(sizeof report) && WIFEXITED(measurement.status)
                           && WEXITSTATUS(measurement.status) == 0;
    measurement.milliseconds = report.milliseconds;
    measurement.peakKib = report.peakKib;
    measurement.kept = QByteArray(report.kept);
    return measurement;
}

} // namespace velmira::test
