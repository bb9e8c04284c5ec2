/*
 * Turns SIGTERM and SIGINT into calls on the event loop: the signal handler writes a byte to one
 * end of a socket pair, and a notifier on the other end reads it and runs the stored callback. A
 * later install, once the pair exists, only swaps that callback.
 */
#include "core/logging.h"
#include "platform/termination_signals.h"

#include <QtGlobal>

#ifdef Q_OS_UNIX
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace velmira {

#ifdef Q_OS_UNIX

namespace {

int g_signalPipe[2] = {-1, -1};

std::function<void()> &callback()
{
    static std::function<void()> onRequest;
    return onRequest;
}

extern "C" void forwardTerminationSignal(int)
{
    // Only what is safe in a signal handler: one write, errno as it was.
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_signalPipe[1], &byte, 1);
    errno = saved;
}

} // namespace

void installTerminationHandler(std::function<void()> onRequest)
{
    callback() = std::move(onRequest);
    // After a failed socketpair both ends are -1 again, so a later call retries the setup.
    if (g_signalPipe[0] >= 0)
        return;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0) {
        qCWarning(lcApp, "termination signals: no pipe (%d); SIGTERM and SIGINT keep their default action", errno);
        g_signalPipe[0] = g_signalPipe[1] = -1;
        return;
    }
    // Without O_NONBLOCK the read loop below would hang the event loop once drained, and a full
    // buffer would block the signal handler.
    for (int fd : g_signalPipe)
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    auto *notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
        char bytes[64];
        ssize_t count = 0;
        while ((count = ::read(g_signalPipe[0], bytes, sizeof bytes)) > 0) {
            for (ssize_t i = 0; i < count; ++i) {
                if (callback())
                    callback()();
            }
        }
    });
    // Handlers go in last, so a signal finds the pair open.
    struct sigaction action = {};
    action.sa_handler = forwardTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT})
        ::sigaction(signal, &action, nullptr);
}

#else

void installTerminationHandler(std::function<void()> onRequest)
{
    Q_UNUSED(onRequest);
}

#endif

} // namespace velmira
